"""Zivozers that may still run under the interpreter of major version 2: the
maker's older ones, by name. Under version 2 no other registered zivozer is
allowed; under this program's interpreter the check does nothing."""

import sys

PYTHON2_ZIVOZERS = frozenset([
    "RemoteExec",
])


def check():
    if sys.version_info[0] != 2:
        return
    from zivozer.runtime import dispatch

    dispatch.initialize_zivozer_registry()
    new = sorted(set(dispatch.list_zivozer_names() or []) - PYTHON2_ZIVOZERS)
    assert not new, "New python2-zivozers detected: {}. Please migrate them to Python 3.".format(new)


check()
