"""Records the order in which the sample suite's conftests were loaded."""

LOADED = []
