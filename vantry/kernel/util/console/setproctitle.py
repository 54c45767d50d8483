"""Setting the process title shown by process listings."""

import os

_PR_SET_NAME = 15


def setProcTitle(s):
    """Sets the title through the process-title package when it is installed,
    else through the system library (on Linux, which has no setproctitle, the
    name of the calling thread: the process name when called on the main one)."""
    try:
        import setproctitle as _package  # imported only now: it rewrites the argument area
    except ImportError:
        _package = None
    if _package is not None:
        return _package.setproctitle(s)
    if os.name != "posix":
        return None
    from kernel.util.sys import libc
    from kernel.util.sys.syslibs import sysname
    if sysname.startswith("cygwin"):
        return None
    lib = libc()
    title = s.encode("utf-8") if isinstance(s, str) else s
    fn = getattr(lib, "setproctitle", None)
    if fn is not None:
        fn(b"-%s", title)
    elif sysname.startswith("linux"):
        from kernel.util.sys.syslibs import getLib
        getLib(["libc.so.6"]).prctl(_PR_SET_NAME, title[:15], 0, 0, 0)
    return None
