"""Refuses interpreters the wrapper does not support."""

import sys

# The oldest Python 3 the wrapper runs on; the job runner carries code to the job's interpreter that keeps to it.
MINIMUM_VERSION = (3, 4)

if sys.version_info[0] == 3 and tuple(sys.version_info[:2]) < MINIMUM_VERSION:
    raise ImportError(
        "ZR API supports Python 3 only from version {0}.{1}, you are using Python {2}.{3}".format(
            MINIMUM_VERSION[0], MINIMUM_VERSION[1], sys.version_info[0], sys.version_info[1]
        )
    )
