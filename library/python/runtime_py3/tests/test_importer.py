"""The resource importer, its installation, the package resource reader, the
built-in submodule finder and the source-tree finder."""

import importlib
import importlib.resources
import os
import pkgutil
import sys
import traceback

import pytest

import __res

importer = __res.importer


def test_installation():
    from importlib.machinery import BuiltinImporter, FrozenImporter, PathFinder
    # Test runners may put hooks of their own in front (pytest's assertion
    # rewriting); the interpreter's own finders all come after the importer.
    meta_path = sys.meta_path
    i = meta_path.index(importer)
    assert meta_path[i + 1] is __res.BuiltinSubmoduleImporter
    assert not {BuiltinImporter, FrozenImporter, PathFinder} & set(meta_path[:i])
    assert sys.executable == __res.executable and sys.executable in sys.path
    assert __res.executable_path_hook in sys.path_hooks
    assert sys.path_importer_cache[sys.executable] is importer
    assert sys.is_standalone_binary is True and sys.frozen is True
    assert sys.extra_modules is importer.memory
    assert sys.excepthook is __res.excepthook
    assert sys.modules['run_import_hook'] is __res
    import run_import_hook
    assert run_import_hook is __res


def test_module_is_created_once():
    del sys.modules['__res']
    try:
        again = importlib.import_module('__res')
        assert again is __res
        assert again.importer is importer
    finally:
        sys.modules['__res'] = __res


def test_memory_holds_modules_and_implied_packages():
    assert 'json.__init__' in importer.memory
    assert 'json.decoder' in importer.memory
    assert 'library.__init__' in importer.memory  # implied by library.python...
    assert 'library.python.symbols.module.__init__' in importer.memory
    assert importer.is_package('json') is True
    assert importer.is_package('json.decoder') is False
    with pytest.raises(ImportError):
        importer.is_package('no_such_module_here')


def test_memory_matches_its_definition():
    # Built in the order of a scan of the store: each stored module, then its packages,
    # then the packages of the built-in modules. A set built by the same additions
    # iterates in the same order.
    expected = set()
    for name in __res.iter_py_modules():
        expected.add(name)
        expected.update(prefix + '.__init__' for prefix in __res.iter_prefixes(name))
    for name in sys.builtin_module_names:
        expected.update(prefix + '.__init__' for prefix in __res.iter_prefixes(name))
    assert importer.memory == expected
    assert list(importer.memory) == list(expected)


def test_find_spec():
    spec = importer.find_spec('json.decoder', path=['/nowhere'])
    assert spec.loader is importer
    assert spec.origin == 'contrib/tools/python3/src/Lib/json/decoder.py'
    assert importer.find_spec('no_such_module_here') is None
    assert importer.find_module('json') is importer
    assert importer.find_module('no_such_module_here') is None


def test_package_attributes():
    import email.mime
    assert email.mime.__path__ == [sys.executable + '/email/mime']
    assert email.mime.__file__ == 'contrib/tools/python3/src/Lib/email/mime/__init__.py'
    assert email.mime.__loader__ is importer


def test_implied_package_runs_empty_code():
    import library
    assert library.__file__ == 'library'
    assert importer.get_source('library') == ''


def test_import_time_warnings_name_the_importing_module():
    import warnings
    sys.modules.pop('asynchat', None)
    sys.modules.pop('asyncore', None)
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter('always')
        import asynchat  # noqa: F401
    # asynchat warns about itself (attributed to its importer, this module) and
    # imports asyncore, which warns about itself (attributed to asynchat).
    where = {str(w.message).split()[1]: w.filename for w in caught if w.category is DeprecationWarning}
    assert where['asynchat'] == __file__
    assert where['asyncore'] == 'contrib/tools/python3/src/Lib/asynchat.py'



def test_get_filename_and_source():
    assert importer.get_filename('json') == 'contrib/tools/python3/src/Lib/json/__init__.py'
    assert 'JSONDecoder' in importer.get_source('json.decoder')
    assert importer.get_filename('library') == 'library'


def test_get_data():
    data = importer.get_data('library/python/certifi/.dist-info/METADATA')
    assert b'Name: certifi' in data
    assert importer.get_data('library\\python\\certifi\\.dist-info\\top_level.txt') == b'certifi\n'
    with pytest.raises(OSError) as e:
        importer.get_data('no\\such')
    assert e.value.args == (b'no/such',)


def test_file_source():
    key = importer.file_source('contrib/tools/python3/src/Lib/json/decoder.py')
    assert key == b'resfs/file/py/json/decoder.py'
    assert importer.file_source('library/python/certifi/.dist-info/METADATA') == \
        b'resfs/file/library/python/certifi/.dist-info/METADATA'
    assert importer.file_source('/abs/path.py') == b''
    assert importer.file_source('nothing') == b''


def test_traceback_shows_embedded_source_lines():
    import json
    try:
        json.loads('{')
    except ValueError:
        text = traceback.format_exc()
    assert 'contrib/tools/python3/src/Lib/json/decoder.py' in text
    assert 'return _default_decoder.decode(s)' in text


def test_traceback_through_the_importer_body():
    try:
        importer.get_code('no_such_module_here')
    except ImportError:
        text = traceback.format_exc()
    assert 'library/python/runtime_py3/importer.py' in text
    assert 'raise ImportError(fullname)' in text


def test_iter_modules():
    top = dict(importer.iter_modules())
    assert top['json'] is True and top['os'] is False
    json_children = list(importer.for_package('json').iter_modules('json.'))
    assert ('json.decoder', False) in json_children
    assert ('json.__init__', False) in json_children
    assert all(name.count('.') == 1 for name, _ in json_children)
    assert importer.for_package('json').memory is importer.memory
    names = {m.name for m in pkgutil.iter_modules(importlib.import_module('json').__path__)}
    assert {'decoder', 'encoder', 'scanner', 'tool'} <= names


def test_executable_path_hook():
    hook = __res.executable_path_hook
    assert hook(sys.executable) is importer
    copy = hook(sys.executable + '/a/b')
    assert copy is not importer and copy._package_prefix == 'a.b.'
    assert hook(sys.executable + '/')._package_prefix == '.'
    for bad in (sys.executable + 'x', '/elsewhere'):
        with pytest.raises(ImportError) as e:
            hook(bad)
        assert e.value.args == (bad,)


def test_resource_reader():
    reader = importer.get_resource_reader('certifi')
    assert reader.prefix == 'library/python/certifi/certifi/'
    assert importer.get_resource_reader('json.decoder') is None
    assert importer.get_resource_reader('no_such_module_here') is None

    import importlib.abc
    pkg_reader = importer.get_resource_reader('pytest')
    assert isinstance(pkg_reader, importlib.abc.ResourceReader)
    assert 'py.typed' in list(pkg_reader.contents())
    assert pkg_reader.is_resource('py.typed')
    assert not pkg_reader.is_resource('missing')
    assert pkg_reader.open_resource('py.typed').read() == b''
    with pytest.raises(FileNotFoundError) as e:
        pkg_reader.open_resource('missing')
    assert e.value.args == (pkg_reader.prefix + 'missing',)
    with pytest.raises(FileNotFoundError):
        pkg_reader.resource_path('py.typed')


def test_importlib_resources_reads_stored_data():
    assert importlib.resources.files('pytest').joinpath('py.typed').read_bytes() == b''
    assert importlib.resources.is_resource('pytest', 'py.typed')
    with importlib.resources.path('pytest', 'py.typed') as p:
        assert os.path.exists(p)
        kept = p
    assert not os.path.exists(kept)


def test_builtin_submodule_importer():
    finder = __res.BuiltinSubmoduleImporter
    spec = finder.find_spec('library.python.symbols.module.syms', [])
    assert spec.origin == 'built-in' and spec.loader is finder
    assert finder.find_spec('library.python.symbols.module.syms', None) is None
    assert finder.find_spec('json.decoder', []) is None


def test_stored_extension_modules_load_from_memory():
    import _ssl
    import _sqlite3  # noqa: F401  (its import is the check)
    import yaml._yaml
    assert _ssl.__spec__.origin == 'built-in'
    assert yaml._yaml.__name__ == 'yaml._yaml'
    assert sys.modules['yaml._yaml'] is yaml._yaml
    assert '_ssl' in sys.builtin_module_names


@pytest.fixture
def tree(tmp_path):
    root = tmp_path
    for rel in ['library/python/resource/extra.py',
                'library/python/resource/sub/__init__.py',
                'library/python/resource/sub/leaf.py',
                'library/python/resource/nested/vq.make',
                'library/python/resource/nested/mod.py']:
        p = root / rel
        p.parent.mkdir(parents=True, exist_ok=True)
        p.write_text('VALUE = %r\n' % rel)
    return __res.TorvaneSourceFinder(str(root))


def test_source_finder(tree):
    assert tree.is_package('') is True
    assert tree.is_package('library') is True
    assert tree.is_package('library.python.resource') is True
    assert tree.is_package('library.python.resource.extra') is False
    assert tree.get_module_path('library.python.resource.extra') == b'library/python/resource/extra.py'
    assert tree.get_module_path('library.python.resource.sub') is None
    assert tree.get_module_path('library.python.resource.sub.__init__') == b'library/python/resource/sub/__init__.py'
    with pytest.raises(ImportError):
        tree.is_package('library.python.resource.nested')  # a nested project
    assert tree.get_module_path('library.python.resource.missing') is None
    names = dict(tree.iter_modules('library.python.resource.', 'p.'))
    assert names['p.extra'] is False and names['p.sub'] is True
    assert 'p.nested' not in names


def _nested_error():
    def inner():
        raise KeyError('inner')

    def outer():
        inner()
    try:
        outer()
    except KeyError as e:
        return e


def test_excepthook_passes_its_caller_s_arguments_on(monkeypatch):
    # A limit its caller gives goes to traceback as it is; without one, sys.tracebacklimit
    # keeps the innermost frames. The interpreter's mark of an unhandled KeyboardInterrupt
    # is what it was before the call.
    import io
    error = _nested_error()
    monkeypatch.setattr(sys, 'tracebacklimit', 1, raising=False)
    cases = [
        # arguments after the exception's three, expected frames
        ((), {}, ['inner']),
        ((2,), {}, ['_nested_error', 'outer']),
        ((), {'limit': -2}, ['outer', 'inner']),
    ]
    for args, kws, frames in cases:
        out = io.StringIO()
        interrupted = __res._interrupt_mark(True)
        try:
            sys.excepthook(type(error), error, error.__traceback__, *args, file=out, **kws)
            assert __res._interrupt_mark() is True, (args, kws)
        finally:
            __res._interrupt_mark(interrupted)
        assert [line.split(' in ')[-1] for line in out.getvalue().splitlines() if line.startswith('  File')] == frames
