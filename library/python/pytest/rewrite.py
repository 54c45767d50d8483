"""Assertion rewriting for test modules that live in the program's resources.

pytest's own hook only rewrites source files found on disk. This subclass
takes the sources from the resource importer instead; the runner puts it in
place of pytest's class before pytest installs its hook.
"""

import ast
import importlib.util
import sys
from pathlib import Path

from _pytest.assertion import rewrite as _rewrite

_TESTS_PREFIX = "__tests__."
_CONFTEST_SUFFIX = ".conftest"


def _importer():
    import __res

    return __res.importer


def _rewrite_test(config, name):
    """Returns the rewritten code of module `name`, or None when there is no
    source or it does not parse (the ordinary import then reports the error)."""
    importer = _importer()
    source = importer.get_source(name)
    if not source:
        return None
    path = importer.get_filename(name)
    if isinstance(source, str):
        source_bytes = source.encode("utf-8")
    else:
        source_bytes = source
    try:
        tree = ast.parse(source_bytes, filename=path)
    except SyntaxError:
        return None
    _rewrite.rewrite_asserts(tree, source_bytes, path, config)
    try:
        return compile(tree, path, "exec", dont_inherit=True)
    except SyntaxError:
        return None


class AssertionRewritingHook(_rewrite.AssertionRewritingHook):
    """Meta-path finder and loader that rewrites the asserts of test modules,
    conftests and modules pytest marked for rewriting, reading them from the
    resources. Used on the interpreter's main thread only."""

    def __init__(self, *args, **kwargs):
        # Rewritten code waiting to be loaded: module name -> code object.
        self.modules = {}
        super().__init__(*args, **kwargs)

    def __contains__(self, name):
        return name in self.modules

    def _is_rewrite_target(self, name):
        if name.startswith(_TESTS_PREFIX) or name.endswith(_CONFTEST_SUFFIX):
            return True
        state = self.config.stash[_rewrite.assertstate_key]
        return self._is_marked_for_rewrite(name, state)

    def _find_code(self, name):
        if name in self.modules:
            return self.modules[name]
        if self._writing_pyc or not self._is_rewrite_target(name):
            return None
        try:
            if _importer().is_package(name):
                return None
        except ImportError:
            return None
        state = self.config.stash[_rewrite.assertstate_key]
        state.trace("rewriting {!r} from resources".format(name))
        # pytest's bookkeeping: module name -> file path.
        self._rewritten_names[name] = Path(_importer().get_filename(name))
        code = _rewrite_test(self.config, name)
        if code is None:
            return None
        self.modules[name] = code
        return code

    def find_module(self, name, path=None):
        if self._find_code(name) is None:
            return None
        return self

    def find_spec(self, name, path=None, target=None):
        code = self._find_code(name)
        if code is None:
            return None
        return importlib.util.spec_from_file_location(name, code.co_filename, loader=self)

    def is_package(self, name):
        return _importer().is_package(name)

    def get_source(self, name):
        return _importer().get_source(name)

    def _exec_waiting(self, module):
        name = module.__name__
        code = self.modules.pop(name)
        module.__file__ = code.co_filename
        module.__cached__ = None
        module.__loader__ = self
        module.__spec__ = importlib.util.spec_from_file_location(name, code.co_filename, loader=self)
        try:
            exec(code, module.__dict__)
        except BaseException:
            sys.modules.pop(name, None)
            raise

    def load_module(self, module):
        # Legacy loader protocol: the argument is the module's name.
        name = module if isinstance(module, str) else module.__name__
        if name not in self.modules and self._find_code(name) is None:
            raise ImportError("cannot rewrite module {}".format(name), name=name)
        mod = sys.modules.get(name)
        if mod is None:
            import types

            mod = types.ModuleType(name)
            sys.modules[name] = mod
        self._exec_waiting(mod)
        return sys.modules.get(name, mod)

    def exec_module(self, module):
        if module.__name__ in self.modules:
            self._exec_waiting(module)
        else:
            super().exec_module(module)
