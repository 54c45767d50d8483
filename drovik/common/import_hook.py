"""Lets legacy scripts import the service's modules with or without the
top-level package name."""

import importlib
import os
import sys


def __getattr__(name):
    # Re-exports for older callers, resolved on first use.
    if name == "skip_if_binary":
        from drovik.common.context import skip_if_binary
        return skip_if_binary
    if name == "inside_the_binary":
        from drovik.common.system import inside_the_binary
        return inside_the_binary
    raise AttributeError("module {!r} has no attribute {!r}".format(__name__, name))


class PackageImporter(object):
    """Serves `pkg.x.y` as the top-level module `x.y` (legacy finder and loader)."""

    def __init__(self, pkg):
        self.pkg = pkg

    def __eq__(self, other):
        return isinstance(other, PackageImporter) and other.pkg == self.pkg

    def __ne__(self, other):
        return not self == other

    def __hash__(self):
        return hash(self.pkg)

    def realname(self, fullname):
        if fullname == self.pkg:
            return "__init__"
        return fullname[len(self.pkg) + 1:]

    def find_module(self, fullname, path=None):
        if fullname.split(".", 1)[0] != self.pkg:
            return None
        try:
            importlib.import_module(self.realname(fullname))
        except ImportError:
            return None
        return self

    def load_module(self, fullname):
        realname = self.realname(fullname)
        module = importlib.import_module(realname)
        if realname == "__init__":
            module.__path__ = [os.path.dirname(os.path.abspath(module.__file__))]
        sys.modules[fullname] = module
        return module

    def is_package(self, module):
        registered = sys.modules.get(module)
        filename = getattr(registered, "__file__", None) or ""
        return filename.endswith("__init__.py") or filename.endswith("__init__.pyc")


def setup_drovik_namespace():
    """Outside the single-file executable, puts PackageImporter("drovik") first on the meta path."""
    from drovik.common.system import inside_the_binary
    if inside_the_binary():
        return
    main = sys.modules.get("__main__")
    if getattr(main, "DISABLE_IMPORT_HOOK", False):
        return
    importer = PackageImporter("drovik")
    sys.meta_path[:] = [finder for finder in sys.meta_path if finder != importer]
    sys.meta_path.insert(0, importer)


def lookup_module(fullname):
    """The module registered under `fullname`, with or without the "drovik." prefix."""
    module = sys.modules.get(fullname)
    if module is not None:
        return module
    head, _, rest = fullname.partition(".")
    alternative = rest if head == "drovik" else "drovik." + fullname
    module = sys.modules.get(alternative)
    if module is None:
        raise KeyError(fullname)
    return module
