"""Executable look-up on the search path."""

import os

__all__ = ["resolveExecutablePath", "envSeparator"]

envSeparator = ":" if os.name == "posix" else ";"


def resolveExecutablePath(executable):
    """The path of the first executable of that name on PATH; None when there
    is none or PATH is not set."""
    for directory in os.environ.get("PATH", "").split(envSeparator):
        if not directory:
            continue
        path = os.path.join(directory, executable)
        if os.path.isfile(path) and os.access(path, os.X_OK):
            return path
    return None
