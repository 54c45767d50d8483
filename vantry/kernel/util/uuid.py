"""Random identifiers."""

import random

__all__ = ["genuuid"]


def genuuid():
    text = "%032x" % random.getrandbits(128)
    return "-".join((text[:8], text[8:12], text[12:16], text[16:20], text[20:]))
