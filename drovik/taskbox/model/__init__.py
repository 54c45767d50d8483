"""Task documents and task code: update rules and bridges. Names load on first use."""

import importlib

_NAMES = {"LocalTaskBridge": "bridge", "RemoteTaskBridge": "bridge", "TaskboxSdkTaskWrapper": "bridge"}
_MODULES = ("bridge", "update")


def __getattr__(name):
    if name in _MODULES:
        module = importlib.import_module(__name__ + "." + name)
        globals()[name] = module
        return module
    if name in _NAMES:
        value = getattr(importlib.import_module(__name__ + "." + _NAMES[name]), name)
        globals()[name] = value
        return value
    raise AttributeError("module {!r} has no attribute {!r}".format(__name__, name))


def __dir__():
    return sorted(set(globals()) | set(_MODULES) | set(_NAMES))
