import json
import os
import stat
import subprocess
import sys
import textwrap
import types

import pytest
from library.python.testing.trees import snapshot

STANDALONE = getattr(sys, 'is_standalone_binary', False)

# A stand-in for the resource module, as a source text: the same code serves the
# tests in this process and the console of a child program.
FAKE_RES = textwrap.dedent(
    '''
    MODULES = {
        'app.__init__': ('app/__init__.py', 'APP = 1\\n'),
        'app.mod': ('app/mod.py', 'X = "\\u00e9"\\n'),
        'six': ('contrib/python/six/py3/six.py', '# six\\n'),
        'os': ('contrib/tools/python3/src/Lib/os.py', '# os\\n'),
        'gen.proto_pb2': ('/-B/gen/proto_pb2.py', '# generated\\n'),
    }
    FILES = {
        b'app/data.txt': (b'app/data.txt', b'data'),
        b'contrib/python/six/py3/LICENSE': (b'contrib/python/six/py3/LICENSE', b'license'),
        b'contrib/python/six/py3/.dist-info/METADATA': (None, b'meta'),
        b'py/app/mod.py': (b'app/mod.py', b'skipped'),
    }
    py_prefix = b'py/'

    def iter_py_modules():
        return iter(list(MODULES))

    class importer(object):
        @staticmethod
        def get_filename(name):
            return MODULES[name][0]

        @staticmethod
        def get_source(name):
            return MODULES[name][1]

    def resfs_files(prefix=b''):
        return [name for name in FILES if name.startswith(prefix)]

    def resfs_src(key, resfs_file=False):
        return FILES[key.encode() if isinstance(key, str) else key][0]

    def resfs_read(path, builtin=None):
        return FILES[path.encode() if isinstance(path, str) else path][1]
    '''
)


def _fake_res():
    module = types.ModuleType('__res')
    exec(FAKE_RES, module.__dict__)
    return module


if '__res' not in sys.modules:
    sys.modules['__res'] = _fake_res()

from library.python.sfx import extract  # noqa: E402
from library.python.sfx import extract_program  # noqa: E402


@pytest.fixture
def res(monkeypatch):
    fake = _fake_res()
    monkeypatch.setattr(extract, '__res', fake)
    return fake


def test_extract_by_module_names(res, tmp_path):
    out = tmp_path / 'out'
    (out / 'app').mkdir(parents=True)
    (out / 'app' / 'mod.py').write_text('stale')
    source_map = extract.extract_sources(str(out))
    files = {name for name, (kind,) in snapshot(str(out), fields=('kind',)).items() if kind != stat.S_IFDIR}
    assert (out / 'app' / '__init__.py').read_text() == 'APP = 1\n'
    assert (out / 'app' / 'mod.py').read_bytes() == 'X = "\u00e9"\n'.encode('utf-8')
    assert (out / 'six.py').read_text() == '# six\n'
    assert 'os.py' not in files
    assert (out / 'gen' / 'proto_pb2.py').exists() and (out / 'gen' / '__init__.py').exists()
    # the dependency's data file lands beside its module; metadata keeps its path
    assert (out / 'LICENSE').read_text() == 'license'
    assert (out / 'contrib' / 'python' / 'six' / 'py3' / '.dist-info' / 'METADATA').read_text() == 'meta'
    assert (out / 'app' / 'data.txt').read_text() == 'data'
    assert source_map['app/mod.py'] == 'app/mod.py'
    assert source_map['LICENSE'] == 'contrib/python/six/py3/LICENSE'
    assert json.loads((out / 'source_map.json').read_text()) == source_map
    assert set(source_map) == set(files) - {'source_map.json'} - {
        p for p in files if p.endswith('__init__.py') and p not in source_map}
    # every directory that holds modules is a package
    for dirpath, _, names in os.walk(str(out)):
        if dirpath != str(out) and any(n.endswith('.py') for n in names):
            assert '__init__.py' in names


def test_extract_keep_src_path_and_links(res, tmp_path):
    root = tmp_path / 'src'
    (root / 'app').mkdir(parents=True)
    (root / 'app' / 'mod.py').write_text('on disk')
    out = tmp_path / 'out'
    source_map = extract.extract_sources(str(out), sym_source_root=str(root), keep_src_path=True,
                                         keep_python3_std_library=True)
    assert os.path.islink(str(out / 'app' / 'mod.py'))
    assert os.readlink(str(out / 'app' / 'mod.py')) == str(root / 'app' / 'mod.py')
    assert source_map['app/mod.py'] == 'app/mod.py'
    assert (out / 'contrib' / 'tools' / 'python3' / 'src' / 'Lib' / 'os.py').exists()
    assert (out / 'gen' / 'proto_pb2.py').read_text() == '# generated\n'


@pytest.mark.parametrize(
    'bad_src, message',
    [
        ('/abs/mod.py', "src path startswith '/'"),
        ('../escape.py', 'outside the output directory'),
        ('a/../../escape.py', 'outside the output directory'),
    ],
)
def test_refuses_paths_outside(res, tmp_path, bad_src, message):
    res.MODULES = {'evil': (bad_src, 'x')}
    out = tmp_path / 'out'
    with pytest.raises(RuntimeError, match=message):
        extract.extract_sources(str(out), keep_src_path=True)
    assert not (tmp_path / 'escape.py').exists()


@pytest.mark.parametrize('name', [b'../escape.txt', b'/tmp/escape.txt', b'a/../../escape.txt'])
def test_refuses_files_outside(res, tmp_path, name):
    res.MODULES = {}
    res.FILES = {name: (name, b'x')}
    with pytest.raises(RuntimeError, match='outside the output directory'):
        extract.extract_sources(str(tmp_path / 'out'))
    assert not (tmp_path / 'escape.txt').exists()


def test_helpers(tmp_path, res):
    path = str(tmp_path / 'a' / 'b' / 'f')
    assert extract.create_parents(path) == path and os.path.isdir(str(tmp_path / 'a' / 'b'))
    extract.create_inits(str(tmp_path))
    assert not (tmp_path / '__init__.py').exists()
    assert (tmp_path / 'a' / 'b' / '__init__.py').exists()
    assert list(extract.iter_py_fs())[0] == ('app/__init__.py', 'app.__init__')


def _fake_program(tmp_path):
    """A program that, like one built with the embedded interpreter, honours
    K_PYTHON_ENTRY_POINT=code:interact; it serves the fake resources."""
    lib = tmp_path / 'fake_lib'
    lib.mkdir()
    (lib / '__res.py').write_text(FAKE_RES)
    program = tmp_path / 'program'
    program.write_text(textwrap.dedent(
        '''\
        #!/bin/sh
        [ "$K_PYTHON_ENTRY_POINT" = "code:interact" ] || exit 3
        PYTHONPATH={lib} exec /usr/bin/python3.11 -c 'import code; code.interact()' "$@"
        '''.format(lib=lib)))
    program.chmod(program.stat().st_mode | stat.S_IXUSR)
    return str(program)


@pytest.mark.skipif(not os.path.exists('/usr/bin/python3.11'), reason='needs an interpreter to stand in for a program')
def test_extract_program_sources(tmp_path, capfd):
    out = tmp_path / 'out'
    out.mkdir()
    source_map = extract_program.extract_program_sources(_fake_program(tmp_path), str(out))
    assert source_map == json.loads((out / 'source_map.json').read_text())
    assert (out / 'app' / 'mod.py').exists() and (out / 'LICENSE').read_text() == 'license'


def test_extract_program_failure(tmp_path):
    failing = tmp_path / 'failing'
    failing.write_text('#!/bin/sh\ncat >/dev/null\necho broken\nexit 7\n')
    failing.chmod(0o755)
    with pytest.raises(subprocess.CalledProcessError) as e:
        extract_program.extract_program_sources(str(failing), str(tmp_path), sym_source_root='~/src', keep_src_path=True)
    assert e.value.returncode == 7
    assert e.value.cmd == [str(failing), str(tmp_path), os.path.expanduser('~/src'), '1']


def test_template():
    lines = extract_program.template.split('\n')
    assert lines[:3] == ['', 'import sys', 'exec(sys.stdin.read())']
    assert lines[-2:] == ['main()', '']


@pytest.mark.skipif(not STANDALONE, reason='reads the resources of the executable itself')
def test_extract_own_sources(tmp_path):
    out = tmp_path / 'out'
    out.mkdir()
    source_map = extract_program.extract_program_sources(sys.executable, str(out))
    assert source_map['library/python/sfx/extract.py'] == 'library/python/sfx/extract.py'
    assert 'def extract_sources' in (out / 'library' / 'python' / 'sfx' / 'extract.py').read_text()
