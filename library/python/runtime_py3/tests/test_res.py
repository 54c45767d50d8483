"""Resource access and resource file-system functions of __res."""

import gettext
import linecache
import os
import random
import sys

import pytest

import __res
import library.python.resource as resource


def test_count_and_key_by_index_cover_the_store_in_order():
    n = __res.count()
    keys = [__res.key_by_index(i) for i in range(n)]
    assert len(set(keys)) == n
    assert keys == [k for k, _ in __res.iter_keys(b'')]
    assert all(rest == key for key, rest in __res.iter_keys(b''))


@pytest.mark.parametrize('arg, expected', [
    (2.9, 2),
    (True, 1),
])
def test_key_by_index_converts_like_an_unsigned_size(arg, expected):
    assert __res.key_by_index(arg) == __res.key_by_index(expected)


@pytest.mark.parametrize('arg, error, text', [
    (-1, OverflowError, "can't convert negative value to size_t"),
    (2 ** 64, OverflowError, 'Python int too large to convert to C unsigned long'),
    ('1', TypeError, 'an integer is required'),
    (None, TypeError, 'an integer is required'),
])
def test_key_by_index_rejects(arg, error, text):
    with pytest.raises(error, match=text):
        __res.key_by_index(arg)


def test_key_by_index_past_the_end():
    with pytest.raises(IndexError):
        __res.key_by_index(__res.count())


def test_every_stored_file_has_its_source_record():
    files = {k[len(b'resfs/file/'):] for k, _ in __res.iter_keys(b'resfs/file/')}
    records = {k[len(b'resfs/src/resfs/file/'):] for k, _ in __res.iter_keys(b'resfs/src/')}
    assert files == records
    assert not [k for k, _ in __res.iter_keys(b'resfs/src/') if not k.startswith(b'resfs/src/resfs/file/')]
    # Every module source has its compiled code, except the entry-point helper.
    sources = {f for f in files if f.startswith(b'py/') and f.endswith(b'.py')}
    missing = {f for f in sources if f + b'.vqpyc3' not in files}
    assert missing == {b'py/library/python/runtime_py3/entry_points.py'}


def test_find_accepts_text_bytes_and_bytearray():
    value = __res.find(b'PY_MAIN')
    assert value
    assert __res.find('PY_MAIN') == value == __res.find(bytearray(b'PY_MAIN'))
    assert __res.find(b'no/such/key') is None
    with pytest.raises(TypeError, match='expected bytes, int found'):
        __res.find(1)


def test_conversions():
    b = b'abc'
    assert __res._b(b) is b
    assert __res._b('\u00e9') == b'\xc3\xa9'
    with pytest.raises(TypeError):
        __res._b(1)
    assert __res._s(b'xy\xe2\x82') == 'xy'
    with pytest.raises(UnicodeDecodeError):
        __res._s(b'\xff')


def test_print_writes_one_line(capsys):
    __res._print(b'a', 'b', 3)
    __res._print()
    assert capsys.readouterr().err == 'a b 3\n\n'


def test_constants():
    assert __res.py_prefix == b'py/' and __res.py_prefix_len == 3
    assert __res.env_entry_point == b'K_PYTHON_ENTRY_POINT'
    assert __res.VQ_IDE_VENV is None
    assert __res.executable == sys.executable


def test_iter_prefixes():
    assert list(__res.iter_prefixes('a.b.c')) == ['a', 'a.b']
    assert list(__res.iter_prefixes('abc')) == []
    assert list(__res.iter_prefixes('.a')) == ['']
    assert list(__res.iter_prefixes('a..b')) == ['a', 'a.']
    assert list(__res.iter_prefixes('a.')) == ['a']


def test_iter_py_modules_and_mod_path():
    mods = set(__res.iter_py_modules())
    assert 'library.python.runtime_py3.entry_points' in mods
    assert 'json.__init__' in mods
    pairs = dict(__res.iter_py_modules(with_keys=True))
    assert pairs[b'resfs/file/py/library/python/runtime_py3/entry_points.py'] == 'library.python.runtime_py3.entry_points'
    assert not any(k.endswith(b'.vqpyc3') for k in pairs)
    assert __res.mod_path('library.python.runtime_py3.entry_points') == b'py/library/python/runtime_py3/entry_points.py'
    assert __res.mod_path(b'a.b') == __res.mod_path('a.b') == b'py/a/b.py'
    assert __res.mod_path('') == b'py/.py'


def test_resfs_src_and_read():
    assert __res.resfs_src('py/gettext.py', resfs_file=True) == b'contrib/tools/python3/src/Lib/gettext.py'
    assert __res.resfs_src('py/gettext.py') is None
    src = __res.resfs_read('py/library/python/runtime_py3/entry_points.py', builtin=True)
    assert b'def run_constructors' in src
    assert __res.resfs_read('py/library/python/runtime_py3/entry_points.py', builtin=False) is None
    assert __res.resfs_read('no/such/file') is None


def test_resfs_files():
    files = __res.resfs_files('py/')
    assert files == __res.resfs_files(b'py/')
    assert files and all(f.startswith(b'py/') for f in files)
    assert len(__res.resfs_files()) >= len(files)
    assert __res.resfs_files('library/python/certifi/') == [
        b'library/python/certifi/.dist-info/METADATA', b'library/python/certifi/.dist-info/top_level.txt']


def test_compiled_only_where_stored():
    # entry_points is stored as source only; its code is compiled at import.
    assert __res.find(b'resfs/file/py/library/python/runtime_py3/entry_points.py.vqpyc3') is None
    import library.python.runtime_py3.entry_points as ep
    assert ep.__file__ == 'library/python/runtime_py3/entry_points.py'
    # Compiled modules name their source path, not the compiled file's.
    assert __res.find(b'resfs/file/py/library/python/resource/__init__.py.vqpyc3')
    import library.python.resource as r
    assert r.__file__ == 'library/python/resource/__init__.py'


@pytest.fixture
def source_root(tmp_path, monkeypatch):
    root = tmp_path / 'root'
    (root / 'pkg').mkdir(parents=True)
    (root / 'pkg' / 'file.txt').write_bytes(b'on disk')
    (tmp_path / 'outside.txt').write_bytes(b'secret')
    (tmp_path / 'rootkit').mkdir()
    (tmp_path / 'rootkit' / 'x.txt').write_bytes(b'neighbour')
    monkeypatch.setattr(__res, 'K_PYTHON_SOURCE_ROOT', os.fsencode(root))
    return root


def test_resfs_resolve_without_source_root(monkeypatch):
    monkeypatch.setattr(__res, 'K_PYTHON_SOURCE_ROOT', None)
    assert __res.resfs_resolve(os.fsencode(sys.executable)) is None
    assert __res.resfs_resolve('pkg/file.txt') is None


def test_resfs_resolve_inside_the_source_root(source_root):
    root = os.fsencode(source_root)
    assert __res.resfs_resolve('pkg/file.txt') == root + b'/pkg/file.txt'
    assert __res.resfs_resolve(root + b'/pkg/file.txt') == root + b'/pkg/file.txt'
    assert __res.resfs_resolve('pkg/./sub/../file.txt') is None  # no such directory "sub"
    assert __res.resfs_resolve('pkg') is None  # a directory
    assert __res.resfs_resolve('pkg/missing.txt') is None


CLIMBING_OUT = ['../outside.txt', 'pkg/../../outside.txt', '{root}/../outside.txt']


def test_source_tree_path_names_files_that_need_not_exist(source_root, monkeypatch):
    root = os.fsencode(source_root)
    assert __res.source_tree_path('pkg/missing.txt') == root + b'/pkg/missing.txt'
    assert __res.source_tree_path(root + b'/pkg') == root + b'/pkg'
    assert __res.source_tree_path(b'pkg/sub/../file.txt') == root + b'/pkg/sub/../file.txt'
    assert [__res.source_tree_path(path.format(root=source_root)) for path in CLIMBING_OUT] == [None] * 3
    monkeypatch.setattr(__res, 'K_PYTHON_SOURCE_ROOT', None)
    assert __res.source_tree_path('pkg/file.txt') is None


@pytest.mark.parametrize('path', CLIMBING_OUT + ['{root}kit/x.txt'])
def test_resfs_resolve_never_leaves_the_source_root(source_root, path):
    path = path.format(root=source_root)
    assert __res.resfs_resolve(path) is None
    with pytest.raises(OSError):
        __res.importer.get_data(path)


def test_resfs_read_prefers_the_source_tree(source_root, monkeypatch):
    real_find = __res.find

    def find(key):
        if key == b'resfs/src/resfs/file/stored/file.txt':
            return b'pkg/file.txt'
        if key == b'resfs/file/stored/file.txt':
            return b'stored'
        return real_find(key)

    monkeypatch.setattr(__res, 'find', find)
    assert __res.resfs_read('stored/file.txt') == b'on disk'
    assert __res.resfs_read('stored/file.txt', builtin=1) == b'on disk'
    assert __res.resfs_read('stored/file.txt', builtin=True) == b'stored'
    assert __res.resfs_read('stored/file.txt', builtin=False) == b'on disk'


def test_file_bytes(tmp_path):
    p = tmp_path / 'f'
    p.write_bytes(b'\x00data')
    assert __res.file_bytes(str(p)) == b'\x00data'
    with pytest.raises(FileNotFoundError):
        __res.file_bytes(str(tmp_path / 'missing'))
    with pytest.raises(IsADirectoryError):
        __res.file_bytes(str(tmp_path))


@pytest.fixture
def venv(tmp_path, monkeypatch):
    bin_dir = tmp_path / 'opt' / 'bin'
    bin_dir.mkdir(parents=True)
    monkeypatch.setattr(__res, 'executable', str(bin_dir / 'prog'))
    monkeypatch.setattr(sys, 'path', list(sys.path))
    monkeypatch.setattr(sys, 'prefix', sys.prefix)
    monkeypatch.setattr(sys, 'exec_prefix', sys.exec_prefix)
    return tmp_path / 'opt'


def test_init_venv_reads_the_source_root(venv):
    (venv / 'bin' / 'pyvenv.cfg').write_bytes(b'home = /x\n#torvane-source-root = /no\n Torvane-Source-Root = /src/root=1 \n')
    (venv / 'pyvenv.cfg').write_bytes(b'torvane-source-root = /other\n')
    assert __res._init_venv() == b'/src/root=1'
    assert sys.path[0] == str(venv / 'lib' / ('python%d.%d' % sys.version_info[:2]) / 'site-packages')
    assert sys.prefix == sys.exec_prefix == str(venv)


def test_init_venv_first_file_decides(venv):
    (venv / 'bin' / 'pyvenv.cfg').write_bytes(b'home = /x\n')
    (venv / 'pyvenv.cfg').write_bytes(b'torvane-source-root = /other\n')
    with pytest.raises(RuntimeError, match="b'torvane-source-root' key not found in .*bin/pyvenv.cfg"):
        __res._init_venv()


def test_init_venv_needs_an_absolute_executable(venv, monkeypatch):
    monkeypatch.setattr(__res, 'executable', 'K_PYTHON')
    with pytest.raises(RuntimeError, match='path in sys.executable is not absolute: K_PYTHON'):
        __res._init_venv()


def test_init_venv_at_the_root_never_uses_the_current_directory(tmp_path, monkeypatch):
    monkeypatch.setattr(__res, 'executable', '/prog')
    monkeypatch.setattr(sys, 'path', list(sys.path))
    monkeypatch.setattr(sys, 'prefix', sys.prefix)
    monkeypatch.setattr(sys, 'exec_prefix', sys.exec_prefix)
    monkeypatch.chdir(tmp_path)
    (tmp_path / 'pyvenv.cfg').write_bytes(b'torvane-source-root = /planted\n')
    try:
        result = __res._init_venv()
    except RuntimeError as e:
        assert 'pyvenv.cfg not found' in str(e) or 'key not found in /pyvenv.cfg' in str(e)
    else:
        assert result != b'/planted'
    assert all(os.path.isabs(p) for p in sys.path)


@pytest.mark.parametrize('env, ide, expected', [
    (b'/src', None, b'/src'),
    (b'/src', b'1', b'/src'),
    (None, None, None),
    (b'', None, b''),
])
def test_get_source_root(monkeypatch, env, ide, expected):
    environ = dict(__res._os.environ)
    environ.pop(b'K_PYTHON_SOURCE_ROOT', None)
    if env is not None:
        environ[b'K_PYTHON_SOURCE_ROOT'] = env
    monkeypatch.setattr(__res._os, 'environ', environ)
    monkeypatch.setattr(__res, 'VQ_IDE_VENV', ide)
    assert __res._get_source_root() == expected


def test_get_source_root_in_ide_mode_reads_pyvenv(venv, monkeypatch):
    (venv / 'bin' / 'pyvenv.cfg').write_bytes(b'torvane-source-root=/from/cfg\n')
    environ = dict(__res._os.environ)
    environ[b'K_PYTHON_SOURCE_ROOT'] = b''
    monkeypatch.setattr(__res._os, 'environ', environ)
    monkeypatch.setattr(__res, 'VQ_IDE_VENV', b'1')
    assert __res._get_source_root() == b'/from/cfg'


def _call(func, *args, **kwargs):
    return lambda: func(*args, **kwargs)


@pytest.mark.parametrize('call, text', [
    (_call(__res.resfs_read), 'resfs_read() takes at least 1 positional argument (0 given)'),
    (_call(__res.resfs_read, b'a', None, 3), 'resfs_read() takes at most 2 positional arguments (3 given)'),
    (_call(__res.resfs_read, builtin=True), 'resfs_read() takes at least 1 positional argument (0 given)'),
    (_call(__res.resfs_read, b'a', path=b'b'), "resfs_read() got multiple values for keyword argument 'path'"),
    (_call(__res.resfs_src, b'a', nope=1), "resfs_src() got an unexpected keyword argument 'nope'"),
    (_call(__res.resfs_files, b'a', b'b'), 'resfs_files() takes at most 1 positional argument (2 given)'),
    (_call(__res.importer.find_spec), 'find_spec() takes at least 1 positional argument (0 given)'),
    (_call(__res.importer.get_resource_reader, 'a', 'b'), 'get_resource_reader() takes exactly one argument (2 given)'),
    (_call(__res.mod_path, mod='x'), 'mod_path() takes no keyword arguments'),
    (_call(__res.mod_path), 'mod_path() takes exactly one argument (0 given)'),
    (_call(__res.source_tree_path, path='x'), 'source_tree_path() takes no keyword arguments'),
])
def test_argument_errors(call, text):
    with pytest.raises(TypeError) as e:
        call()
    assert str(e.value) == text


def test_keywords_are_accepted_and_inner_type_errors_pass_through():
    assert __res.resfs_read(path=b'library/python/certifi/.dist-info/top_level.txt', builtin=True) == b'certifi\n'
    assert __res.iter_py_modules(with_keys=False) is not None
    with pytest.raises(TypeError) as e:
        __res.resfs_read(12)
    assert 'positional argument' not in str(e.value)


def _names_and_keys():
    """Pairs of a name that cannot be a key (text with a lone surrogate, as surrogate
    escapes leave of bytes that are not UTF-8) and the stored resource path it was made
    from, drawn with a fixed seed: the surrogate put anywhere in the path, in place of one
    of its characters or after it, and whole names of surrogate escapes (of lone
    continuation bytes, which no UTF-8 text holds)."""
    rng = random.Random(87)
    stored = sorted(k[len(b'resfs/file/'):].decode() for k, _ in __res.iter_keys(b'resfs/file/'))
    pairs = []
    for path in rng.sample(stored, 60):
        at = rng.randrange(len(path) + 1)
        surrogate = chr(rng.randrange(0xdc80, 0xdd00))
        pairs.append((path[:at] + surrogate + path[at + rng.randint(0, 1):], path))
    pairs += [(os.fsdecode(bytes(rng.randrange(0x80, 0xc0) for _ in range(rng.randint(1, 8)))), None)
              for _ in range(20)]
    pairs += [('\udc80', None), ('py/\udcff.py', None), ('gone\udc80.py', None)]
    return pairs


# What each function that takes a name answers for one that cannot be a key: no resource.
NO_KEY_ANSWERS = [
    ('find', __res.find, None),
    ('resfs_src', __res.resfs_src, None),
    ('resfs_src of a file', lambda n: __res.resfs_src(n, resfs_file=True), None),
    ('resfs_read', __res.resfs_read, None),
    ('resfs_read builtin', lambda n: __res.resfs_read(n, builtin=True), None),
    ('resfs_read source tree', lambda n: __res.resfs_read(n, builtin=False), None),
    ('resfs_files', __res.resfs_files, []),
    ('mod_path', __res.mod_path, None),
    ('resfs_resolve', __res.resfs_resolve, None),
    ('source_tree_path', __res.source_tree_path, None),
    ('file_source', __res.importer.file_source, b''),
    ('find_spec', __res.importer.find_spec, None),
    ('static code', __res._static_code, None),
    ('linecache', lambda n: linecache.getline(n, 1), ''),
    ('resource.find', resource.find, None),
    ('resource.iterkeys', lambda n: list(resource.iterkeys(n)), []),
    ('resource.resfs_files', resource.resfs_files, []),
    ('resource.resfs_file_exists', resource.resfs_file_exists, False),
    ('gettext.find in such a directory', lambda n: gettext.find('messages', n, ['de']), None),
]


def test_a_name_that_cannot_be_a_key_is_no_resource(source_root, monkeypatch):
    # Nothing is looked up for it (no store lookup, no file read), every function answers
    # "no resource", and the name it was made from still finds its file.
    __res.importer.file_source('')  # the line cache's table of embedded sources, made once
    lookups = []
    find = __res.find
    monkeypatch.setattr(__res, 'find', lambda key: lookups.append(key) or find(key))
    monkeypatch.setattr(__res, 'file_bytes', lambda path: lookups.append(path) or b'')
    for name, path in _names_and_keys():
        for what, call, answer in NO_KEY_ANSWERS:
            assert call(name) == answer, (what, name)
        with pytest.raises(OSError):
            __res.importer.get_data(name)
        assert lookups == [], name
        if path is not None:
            assert __res.resfs_read(path, builtin=True) == find(b'resfs/file/' + path.encode()) is not None
            assert len(lookups) == 1
            del lookups[:]
