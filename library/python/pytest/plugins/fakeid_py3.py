"""Changes only the build fingerprint of test programs; not read at run time."""

fake_id = 10
