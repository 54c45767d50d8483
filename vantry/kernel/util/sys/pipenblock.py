"""Pipes whose ends do not block."""

import os

__all__ = ["pipeNBlock"]


def pipeNBlock():
    """(read end, write end) of a new pipe, both O_NONBLOCK on POSIX."""
    r, w = os.pipe()
    if os.name == "posix":
        import fcntl
        for fd in (r, w):
            fcntl.fcntl(fd, fcntl.F_SETFL, os.O_NONBLOCK)
    return r, w
