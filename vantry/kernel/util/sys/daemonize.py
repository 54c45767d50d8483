"""Detaching the process from its terminal and parent."""

import os

__all__ = ["demonize"]


def _descriptorBound():
    try:
        import resource
    except ImportError:
        return 1024
    hard = resource.getrlimit(resource.RLIMIT_NOFILE)[1]
    return 1024 if hard == resource.RLIM_INFINITY else hard


def demonize(umask=0, pwd=None):
    """Double fork: True in the detached grandchild, False when a fork
    failed; the original process ends with SystemExit(0)."""
    if os.name != "posix":
        if pwd:
            os.chdir(pwd)
        os.umask(umask)
        return True
    bound = _descriptorBound()
    try:
        pid = os.fork()
    except OSError:
        return False
    if pid:
        raise SystemExit(0)
    os.setsid()
    try:
        pid = os.fork()
    except OSError:
        return False
    if pid:
        os._exit(0)
    if pwd:
        os.chdir(pwd)
    os.umask(umask)
    os.closerange(0, bound)
    os.open(os.devnull, os.O_RDWR)
    os.dup2(0, 1)
    os.dup2(0, 2)
    return True
