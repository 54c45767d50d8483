"""Terminal helpers: is a descriptor a terminal, bell, window title and size."""

import sys

from kernel.util.console.setproctitle import setProcTitle  # noqa: F401

__all__ = ["isTerminal", "getUserAttention", "setTerminalTitle", "getTerminalSize", "setProcTitle"]

DEFAULT_TERMINAL_SIZE = (25, 80)


def _stdoutFd():
    try:
        return sys.stdout.fileno()
    except (AttributeError, ValueError, OSError):
        return None


def isTerminal(fd=None):
    """True when the terminal attributes of fd (default: standard output) can be read."""
    if fd is None:
        fd = _stdoutFd()
        if fd is None:
            return False
    try:
        import termios
        termios.tcgetattr(fd)
        return True
    except Exception:
        return False


def _writeToTerminal(text):
    if isTerminal():
        sys.stdout.write(text)
        sys.stdout.flush()


def getUserAttention():
    _writeToTerminal("\x07")


def setTerminalTitle(title):
    _writeToTerminal("\x1b]0;" + title + "\x07")


def getTerminalSize():
    """(rows, columns) of the terminal on standard output; (25, 80) without one."""
    if not isTerminal():
        return DEFAULT_TERMINAL_SIZE
    try:
        import fcntl
        import struct
        import termios
        rows, columns = struct.unpack("hhhh", fcntl.ioctl(_stdoutFd(), termios.TIOCGWINSZ, b"\0" * 8))[:2]
    except Exception:
        return DEFAULT_TERMINAL_SIZE
    return (rows, columns) if rows > 0 and columns > 0 else DEFAULT_TERMINAL_SIZE
