"""Monotonic and per-thread CPU clocks.

On Linux and FreeBSD they read clock_gettime of the realtime library; on
macOS, Cygwin and other systems both are the wall clock (`time.time`).
"""

import ctypes
import os
import time

from kernel.util.sys.syslibs import librt, sysname

__all__ = ["monoTime", "threadCPUTime"]


class _Timespec(ctypes.Structure):
    _fields_ = [("tv_sec", ctypes.c_long), ("tv_nsec", ctypes.c_long)]


if os.name == "posix" and sysname != "darwin" and not sysname.startswith("cygwin"):
    __all__.append("clockGetTime")
    if sysname == "freebsd":
        CLOCK_MONOTONIC, CLOCK_THREAD_CPUTIME_ID = 4, 14
    else:
        CLOCK_MONOTONIC, CLOCK_THREAD_CPUTIME_ID = 1, 3

    _clockGetTime = None

    def clockGetTime(timerType):
        """Seconds of the given clock."""
        global _clockGetTime
        if _clockGetTime is None:
            fn = librt(True).clock_gettime
            fn.argtypes = [ctypes.c_int, ctypes.POINTER(_Timespec)]
            fn.restype = ctypes.c_int
            _clockGetTime = fn
        ts = _Timespec()
        if _clockGetTime(timerType, ctypes.byref(ts)) != 0:
            err = ctypes.get_errno()
            raise OSError(err, os.strerror(err))
        return ts.tv_sec + ts.tv_nsec * 1e-9

    def monoTime():
        return clockGetTime(CLOCK_MONOTONIC)

    def threadCPUTime():
        return clockGetTime(CLOCK_THREAD_CPUTIME_ID)
else:
    monoTime = time.time
    threadCPUTime = time.time
