"""Base package of the task-execution service's Python code.

Every sub-module is reachable through a lazy alias right after importing the
package (``drovik.common.rest.Client``): the first attribute access imports
the real module, which then replaces the alias.
"""

import importlib
import sys
import types

__revision__ = 0

_ALIASES = (
    "kettra", "api", "atfork", "auth", "data", "encoding", "enum", "format", "itertools", "joint",
    "patterns", "test", "types", "vcs", "config", "context", "console", "crypto", "daemon", "errors",
    "fs", "hash", "hardware", "import_hook", "log", "math", "mossbin", "network", "oauth", "os",
    "package", "platform", "process", "profiler", "projects_handler", "proxy", "quicksearch", "random",
    "rest", "share", "statistics", "system", "telegram", "threading", "upload", "urls", "utils", "zk",
    "collections", "lazy", "brenn", "kestrov",
)


class AliasModule(types.ModuleType):
    """Stands for a sub-module until its first use; holds only the full name."""

    def __init__(self, name):
        super(AliasModule, self).__init__(name)
        object.__setattr__(self, "_AliasModule__fullname", name)

    def __repr__(self):
        return "<AliasModule {!r}>".format(object.__getattribute__(self, "_AliasModule__fullname"))

    def _AliasModule__load(self):
        fullname = object.__getattribute__(self, "_AliasModule__fullname")
        package, _, name = fullname.rpartition(".")
        module = importlib.import_module("." + name, package)
        setattr(sys.modules[package], name, module)
        return module

    def __getattribute__(self, attr):
        if attr == "__class__":
            # isinstance() asks proxies for their class: answering it must not
            # import the module (nor fail for one the program lacks).
            return AliasModule
        return getattr(AliasModule._AliasModule__load(self), attr)

    def __setattr__(self, attr, value):
        setattr(AliasModule._AliasModule__load(self), attr, value)

    def __delattr__(self, attr):
        delattr(AliasModule._AliasModule__load(self), attr)


def _alias_gevent_lock():
    """Makes the old and the new name of gevent's lock module interchangeable."""
    try:
        import gevent
    except ImportError:
        return
    try:
        import gevent.lock as module
        alias = "coros"
    except ImportError:
        import gevent.coros as module
        alias = "lock"
    sys.modules["gevent." + alias] = module
    setattr(gevent, alias, module)


_alias_gevent_lock()

for _name in _ALIASES:
    globals()[_name] = AliasModule(__name__ + "." + _name)
del _name
