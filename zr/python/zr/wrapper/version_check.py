"""Refuses interpreters the wrapper does not support."""

import sys

if sys.version_info[0] == 3 and sys.version_info[1] < 4:
    raise ImportError(
        "ZR API supports Python 3 only from version 3.4, you are using Python {0}.{1}".format(*sys.version_info[:2])
    )
