"""Helper packages of the client: the progress-bar library (tqdm) and the
importer switch for running outside the executable."""

import os
import sys


def is_torvane_python():
    """True inside the self-contained executable."""
    try:
        import __res  # noqa: F401

        return True
    except ImportError:
        return hasattr(sys, "extra_modules")


class PackagesImporter(object):
    """Puts this package's directory on the module search path, except inside the
    executable, where the modules are served from its resources."""

    def __init__(self):
        self._dir = os.path.dirname(os.path.abspath(globals().get("__file__") or "."))
        self._active = not is_torvane_python()

    def __enter__(self):
        if self._active:
            sys.path.insert(1, self._dir)
        return self

    def __exit__(self, *args):
        if self._active:
            for index in range(len(sys.path) - 1, -1, -1):
                if sys.path[index] == self._dir:
                    del sys.path[index]
                    break


with PackagesImporter():
    import tqdm  # noqa: F401
