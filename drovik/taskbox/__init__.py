"""The task box: runs operations of task types inside tasks binaries.
Sub-modules load on first use."""

import importlib

from drovik.taskbox.age import AGE, REQUIRED_AGE  # noqa: F401

_MODULES = ("age", "binary", "client", "errors", "model", "bridge", "config", "statistics", "utils", "worker")


def __getattr__(name):
    if name in _MODULES:
        module = importlib.import_module(__name__ + "." + name)
        globals()[name] = module
        return module
    raise AttributeError("module {!r} has no attribute {!r}".format(__name__, name))


def __dir__():
    return sorted(set(globals()) | set(_MODULES))
