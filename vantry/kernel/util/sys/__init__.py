"""The kernel's system helpers: system libraries, processor count, users and
privileges, daemonisation, non-blocking pipes and directory helpers."""

from kernel.util.sys.ncpu import *  # noqa: F401,F403
from kernel.util.sys.dirut import *  # noqa: F401,F403
from kernel.util.sys.daemonize import *  # noqa: F401,F403
from kernel.util.sys.syslibs import getLib, libc, librt  # noqa: F401
from kernel.util.sys.user import *  # noqa: F401,F403
from kernel.util.sys.pipenblock import *  # noqa: F401,F403
