"""Helpers of task code: process logs, progress, stages and core dumps.
Modules load on first use."""

import importlib

_MODULES = ("coredump_filter", "gdb", "process")
_NAMES = ("MemoizeCreator", "NoTimeout", "ProgressMeter", "set_parameter", "ProcessLog", "ProcessRegistry",
          "binary_resource_attrs")


def __getattr__(name):
    if name in _MODULES:
        module = importlib.import_module(__name__ + "." + name)
        globals()[name] = module
        return module
    if name in _NAMES:
        value = getattr(importlib.import_module(__name__ + ".process"), name)
        globals()[name] = value
        return value
    raise AttributeError("module {!r} has no attribute {!r}".format(__name__, name))


def __dir__():
    return sorted(set(globals()) | set(_MODULES) | set(_NAMES))
