"""The system's C and realtime libraries through ctypes, loaded once."""

import ctypes
import ctypes.util
import os
import sys

from kernel.util.functional import singleton

sysname = os.uname()[0].lower() if hasattr(os, "uname") else sys.platform


def getLib(libNames, useErrNo=False):
    """Loads each name in turn and returns the last one that loaded."""
    lib = None
    for name in libNames:
        try:
            lib = ctypes.CDLL(name, use_errno=useErrNo)
        except OSError:
            pass
    if lib is None:
        raise EnvironmentError("Cant find lib {0}".format(", ".join(libNames)))
    return lib


@singleton
def libc(useErrNo=False):
    if getattr(sys, "is_standalone_binary", False):
        return getLib([ctypes.util.find_library("c")], useErrNo)
    if sysname == "darwin":
        return getLib(["libSystem.dylib", "libSystem.B.dylib"], useErrNo)
    if sysname.startswith("cygwin"):
        return getLib(["cygwin.dll", "cygwin1.dll"], useErrNo)
    return getLib(["libc.so", "libc.so.6"], useErrNo)


@singleton
def librt(useErrNo=False):
    if getattr(sys, "is_standalone_binary", False) or sysname == "freebsd":
        return libc(useErrNo)
    return getLib(["librt.so", "librt.so.1"], useErrNo)
