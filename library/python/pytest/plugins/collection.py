"""Collection of test modules from the program's resources instead of files.

`CollectionPlugin` replaces the session's collection by a generator of
`LoadedModule` (and `DoctestModule`) nodes over the built-in "__tests__."
modules; pytest's own collection hooks do not run for them.
"""

import json
import logging
import os
import sys
from pathlib import Path

import _pytest.python
import _pytest.doctest
from _pytest.compat import legacy_path
from _pytest.stash import Stash

from library.python.testing.filter import filter as test_filter

_TESTS_PREFIX = "__tests__."

logger = logging.getLogger(__name__)


def _doctests_enabled():
    return os.environ.get("VQ_PYTEST_DISABLE_DOCTEST", "no") == "no"


def _reraise_with_note(exc, note):
    """Raises `exc` again as a new exception of the same class whose text ends
    with `note`, keeping the original traceback.

    Exception classes that cannot be built from one message (such as
    UnicodeDecodeError) get a RuntimeError chained to the original instead.
    """
    text = "{}\n{}".format(exc, note)
    try:
        new_exc = type(exc)(text)
    except Exception:
        raise RuntimeError(text) from exc
    raise new_exc.with_traceback(exc.__traceback__) from None


class LoadedModule(_pytest.python.Module):
    """A pytest module node over a module built into the program."""

    def __init__(self, parent, name, **kwargs):
        self.name = name + ".py"
        self.session = parent
        self.parent = parent
        self.config = parent.config
        self.keywords = {}
        self.own_markers = []
        self.extra_keyword_matches = set()
        self.path = Path(os.getcwd())
        if not isinstance(getattr(type(self), "fspath", None), property):
            self.fspath = legacy_path(self.path)
        self.stash = Stash()
        self._store = self.stash
        self.namespace = kwargs.get("namespace", True)

    @classmethod
    def from_parent(cls, parent, **kwargs):
        return cls._create(parent=parent, **kwargs)

    @property
    def _nodeid(self):
        if os.environ.get("CONFTEST_LOAD_POLICY") == "LOCAL":
            return self._getobj().__file__
        return self.name

    @property
    def nodeid(self):
        return self._nodeid

    def _module_name(self):
        name = self.name[: -len(".py")]
        if self.namespace:
            return _TESTS_PREFIX + name
        return name

    def _getobj(self):
        module_name = self._module_name()
        try:
            __import__(module_name)
        except Exception as e:
            msg = 'Failed to load module "{}" and obtain list of tests due to an error'.format(module_name)
            logger.exception("%s: %s", msg, e)
            _reraise_with_note(e, msg)
        return sys.modules[module_name]


class DoctestModule(LoadedModule):
    """The doctests of a built-in module."""

    def collect(self):
        import doctest

        try:
            module = self._getobj()
            finder = doctest.DocTestFinder()
            optionflags = _pytest.doctest.get_optionflags(self)
            runner = _pytest.doctest._get_runner(
                verbose=False,
                optionflags=optionflags,
                checker=_pytest.doctest._get_checker(),
            )
            for test in finder.find(module, self.name[: -len(".py")]):
                if test.examples:
                    yield _pytest.doctest.DoctestItem.from_parent(self, name=test.name, runner=runner, dtest=test)
        except Exception as e:
            msg = "DoctestModule failed, probably you can add NO_DOCTESTS() macro to vq.make"
            logger.exception(msg)
            _reraise_with_note(e, msg)


def pytest_ignore_collect(module, session, filenames_from_full_filters, accept_filename_predicate):
    """True when `module` is to be skipped."""
    if session.config.option.mode == "list":
        return not accept_filename_predicate(module.name)

    if filenames_from_full_filters is not None and module.name not in filenames_from_full_filters:
        return True

    test_file_filters = getattr(session.config.option, "test_file_filter", None)
    if not test_file_filters:
        return False
    if isinstance(test_file_filters, str):
        test_file_filters = [test_file_filters]
    return module.name not in {name.replace("/", ".") for name in test_file_filters}


class CollectionPlugin(object):
    def __init__(self, test_modules, doctest_modules):
        self._test_modules = test_modules
        self._doctest_modules = doctest_modules

    def pytest_sessionstart(self, session):
        def collect(*args, **kwargs):
            accept_filename_predicate = test_filter.make_py_file_filter(session.config.option.test_filter)
            full_test_names_file_path = session.config.option.test_list_path
            filenames_filter = None

            if full_test_names_file_path and os.path.exists(full_test_names_file_path):
                with open(full_test_names_file_path, "r") as afile:
                    # Chunks of full test names; keep the files of this chunk's tests.
                    full_names_filter = set(json.load(afile)[int(session.config.option.modulo_index)])
                    filenames_filter = set(map(lambda x: x.split("::")[0], full_names_filter))

            for test_module in self._test_modules:
                module = LoadedModule.from_parent(name=test_module, parent=session)
                if not pytest_ignore_collect(module, session, filenames_filter, accept_filename_predicate):
                    yield module

                if _doctests_enabled():
                    module = DoctestModule.from_parent(name=test_module, parent=session)
                    if not pytest_ignore_collect(module, session, filenames_filter, accept_filename_predicate):
                        yield module

            if _doctests_enabled():
                for doctest_module in self._doctest_modules:
                    yield DoctestModule.from_parent(name=doctest_module, parent=session, namespace=False)

        session.collect = collect
