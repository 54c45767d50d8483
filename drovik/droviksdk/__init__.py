"""The first generation of the task SDK, kept so that its task types still run.
Modules load on first use."""

import importlib

__revision__ = 0
__modules__ = ("channel", "copy", "drovikapi", "environments", "errors", "network", "parameters", "paths",
               "process", "ssh", "svn", "task", "util")


def __getattr__(name):
    if name in __modules__:
        module = importlib.import_module(__name__ + "." + name)
        globals()[name] = module
        return module
    raise AttributeError("module {!r} has no attribute {!r}".format(__name__, name))


def __dir__():
    return sorted(set(globals()) | set(__modules__))
