"""Helpers of task code: process logs, progress, stages and core dumps.
Modules load on first use."""

import importlib

_MODULES = ("coredump_filter", "gdb")


def __getattr__(name):
    if name in _MODULES:
        module = importlib.import_module(__name__ + "." + name)
        globals()[name] = module
        return module
    raise AttributeError("module {!r} has no attribute {!r}".format(__name__, name))


def __dir__():
    return sorted(set(globals()) | set(_MODULES))
