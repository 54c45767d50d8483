"""Number of online processors."""

import os
import subprocess

__all__ = ["nCpu"]


def nCpu():
    """The number of online processors, at least 1."""
    sysconf = getattr(os, "sysconf", None)
    if sysconf is not None:
        if "SC_NPROCESSORS_ONLN" in getattr(os, "sysconf_names", {}):
            try:
                count = sysconf("SC_NPROCESSORS_ONLN")
            except (OSError, ValueError):
                count = 0
            if isinstance(count, int) and count > 0:
                return count
        else:
            try:
                return int(subprocess.check_output(["sysctl", "-n", "hw.ncpu"]))
            except (OSError, ValueError, subprocess.CalledProcessError):
                pass
    try:
        count = int(os.environ.get("NUMBER_OF_PROCESSORS", ""))
    except ValueError:
        count = 0
    return count if count > 0 else 1
