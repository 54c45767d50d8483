"""A test module that fails to import when asked to (SAMPLE_BROKEN_IMPORT)."""

import os

_BROKEN = os.environ.get("SAMPLE_BROKEN_IMPORT")
if _BROKEN == "value":
    raise ValueError("broken on purpose")
if _BROKEN == "unicode":
    # Its class cannot be built from one message.
    raise UnicodeDecodeError("utf-8", b"\xff", 0, 1, "broken on purpose")


def test_imported():
    pass
