"""The SDK of task code of the task-execution service. Modules load on first use:

    from drovik import sdk2
    class MyTask(sdk2.Task): ...
"""

import importlib

_MODULES = ("copy", "helpers", "os", "parameters", "path", "phazotron", "resource", "service_resources",
            "statistics", "svn", "ssh", "task", "paths", "kestrov", "environments", "legacy")
_NAMES = {
    "task": ("Requirements", "Parameters", "Context", "Notification", "OldTaskWrapper", "Task", "ServiceTask",
             "ReleaseTemplate", "Vault", "VaultItem", "Wait", "WaitTime", "WaitTask", "WaitOutput", "report",
             "header", "footer"),
    "resource": ("Resource", "ServiceResource", "AbstractResource", "Attributes", "ResourceData"),
    "path": ("Path",),
}
_OWNER = {name: module for module, names in _NAMES.items() for name in names}
# Exported modules that live deeper in the package.
_PATHS = {"svn": "vcs.svn"}


def __getattr__(name):
    if name in _MODULES:
        module = importlib.import_module(__name__ + "." + _PATHS.get(name, name))
        globals()[name] = module
        return module
    module_name = _OWNER.get(name)
    if module_name is not None:
        value = getattr(importlib.import_module(__name__ + "." + module_name), name)
        globals()[name] = value
        return value
    raise AttributeError("module {!r} has no attribute {!r}".format(__name__, name))


def __dir__():
    return sorted(set(globals()) | set(_MODULES) | set(_OWNER))
