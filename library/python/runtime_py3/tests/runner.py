"""A small runner of the embedded test modules (the modules whose names begin
with "__tests__."), used by the tests of the runtime until the program's own
test runner takes over: pytest runs them from the modules already loaded
from the resources, without any file on disk.

Usage: K_PYTHON_ENTRY_POINT=library.python.runtime_py3.tests.runner:main <exe> [PREFIX ...] [-- pytest options]
"""

import importlib
import os
import sys


def _embedded_modules(prefixes):
    names = sorted(m for m in sys.extra_modules
                   if m.startswith('__tests__.') and not m.endswith('.__init__'))
    if prefixes:
        names = [m for m in names if any(m.startswith('__tests__.' + p) for p in prefixes)]
    return names


class _EmbeddedCollector:
    def __init__(self, names):
        self.names = names

    def pytest_collection(self, session):
        import pytest
        config = session.config
        items = []
        for name in self.names:
            module = importlib.import_module(name)
            node = pytest.Module.from_parent(session, path=config.rootpath / module.__file__)
            node.obj = module
            items.extend(session.genitems(node))
        session.items = items
        session.testscollected = len(items)
        config.hook.pytest_collection_modifyitems(session=session, config=config, items=items)
        config.hook.pytest_collection_finish(session=session)
        return True


def main():
    args = sys.argv[1:]
    options = []
    if '--' in args:
        i = args.index('--')
        args, options = args[:i], args[i + 1:]
    names = _embedded_modules(args)
    if not names:
        sys.stderr.write('no embedded test modules match %r\n' % (args,))
        sys.exit(5)
    import pytest
    rootdir = os.environ.get('K_PYTHON_SOURCE_ROOT') or os.getcwd()
    code = pytest.main(['-p', 'no:cacheprovider', '--rootdir', rootdir] + options,
                       plugins=[_EmbeddedCollector(names)])
    sys.exit(int(code))
