"""Resource limits and umask on FreeBSD, from the login classes of libutil."""

import ctypes
import ctypes.util
import resource

_NOT_SET, _UNKNOWN, _INFINITY = -2, -3, -1

# (RLIMIT name, capability, reader)
_CAPABILITIES = (
    ("RLIMIT_CORE", "coredumpsize", "size"), ("RLIMIT_CPU", "cputime", "num"),
    ("RLIMIT_FSIZE", "filesize", "size"), ("RLIMIT_DATA", "datasize", "size"),
    ("RLIMIT_STACK", "stacksize", "size"), ("RLIMIT_RSS", "memoryuse", "size"),
    ("RLIMIT_NPROC", "maxproc", "num"), ("RLIMIT_NOFILE", "openfiles", "num"),
    ("RLIMIT_MEMLOCK", "memorylocked", "size"), ("RLIMIT_VMEM", "vmemoryuse", "size"),
)


def _libs():
    libc = ctypes.CDLL(ctypes.util.find_library("c"))
    libutil = ctypes.CDLL(ctypes.util.find_library("util"))
    libc.getpwnam.restype = ctypes.c_void_p
    libc.getpwnam.argtypes = [ctypes.c_char_p]
    for name in ("login_getuserclass", "login_getpwclass"):
        getattr(libutil, name).restype = ctypes.c_void_p
        getattr(libutil, name).argtypes = [ctypes.c_void_p]
    for name in ("login_getcapsize", "login_getcapnum"):
        fn = getattr(libutil, name)
        fn.restype = ctypes.c_int64
        fn.argtypes = [ctypes.c_void_p, ctypes.c_char_p, ctypes.c_int64, ctypes.c_int64]
    libutil.login_close.argtypes = [ctypes.c_void_p]
    return libc, libutil


def _read(libutil, lc, reader, cap):
    return getattr(libutil, "login_getcap" + reader)(lc, cap.encode(), _NOT_SET, _UNKNOWN)


def getUmask(userclass, pwclass, libutil=None):
    if libutil is None:
        libutil = _libs()[1]
    mask = _read(libutil, pwclass, "num", "umask")
    if mask in (_NOT_SET, _UNKNOWN):
        mask = 0
    userMask = _read(libutil, userclass, "num", "umask")
    if userMask not in (_NOT_SET, _UNKNOWN):
        mask = userMask
    return mask


def getUserResourceLimits(user, umask=False, defaults=None):
    libc, libutil = _libs()
    record = libc.getpwnam(user.encode())
    userclass = libutil.login_getuserclass(record)
    pwclass = libutil.login_getpwclass(record)
    try:
        limits = {}
        for name, cap, reader in _CAPABILITIES:
            limit = getattr(resource, name, None)
            if limit is None:
                continue
            soft = hard = None
            unknown = False
            for lc in (pwclass, userclass):
                for suffix, sides in (("", "both"), ("-max", "hard"), ("-cur", "soft")):
                    value = _read(libutil, lc, reader, cap + suffix)
                    if value == _UNKNOWN:
                        unknown = True
                        break
                    if value == _NOT_SET:
                        continue
                    if value == _INFINITY:
                        value = resource.RLIM_INFINITY
                    if sides in ("both", "hard") and (hard is None or value <= hard):
                        hard = value
                    if sides in ("both", "soft") and (hard is None or value <= hard) and \
                            (soft is None or value <= soft):
                        soft = value
                if unknown:
                    break
            if not unknown and soft is not None:
                limits[limit] = (soft, hard)
        if umask:
            return limits, getUmask(userclass, pwclass, libutil)
        return limits
    finally:
        for lc in (userclass, pwclass):
            if lc:
                libutil.login_close(lc)
