"""Monotonic and per-thread CPU clocks.

On Linux and FreeBSD they read clock_gettime; on macOS, Cygwin and other
systems both are the wall clock (`time.time`).
"""

import functools
import os
import time

from kernel.util.sys.syslibs import sysname

__all__ = ["monoTime", "threadCPUTime"]


if os.name == "posix" and sysname != "darwin" and not sysname.startswith("cygwin"):
    __all__.append("clockGetTime")
    if sysname == "freebsd":
        CLOCK_MONOTONIC, CLOCK_THREAD_CPUTIME_ID = 4, 14
    else:
        CLOCK_MONOTONIC, CLOCK_THREAD_CPUTIME_ID = 1, 3

    def clockGetTime(timerType):
        """Seconds of the given clock (clock_gettime through the interpreter's
        own binding: the same call without a foreign-function round trip)."""
        return time.clock_gettime(timerType)

    monoTime = functools.partial(time.clock_gettime, CLOCK_MONOTONIC)
    threadCPUTime = functools.partial(time.clock_gettime, CLOCK_THREAD_CPUTIME_ID)
else:
    monoTime = time.time
    threadCPUTime = time.time
