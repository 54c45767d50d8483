# Body of the built-in module __res, first half: resource access, source-root
# discovery and the resource file-system functions.
#
# The module's native part runs this code in the module's namespace while the
# interpreter initialises, after it has bound utf_8_decode, utf_8_encode and
# the store functions count, key_by_index and find. Only built-in and frozen
# bootstrap modules are available here: no os, no open, no site.

# marshal, the loader helpers and path_sep serve importer.py, the second half of the
# module; they are imported here to keep the order in which the interpreter loads
# its modules at start.
import marshal  # noqa: F401
import sys

from _codecs import utf_8_decode, utf_8_encode
from _frozen_importlib import _call_with_frames_removed, spec_from_loader, BuiltinImporter  # noqa: F401
from _frozen_importlib_external import _os, _path_isfile, _path_isabs, path_sep, _path_join, _path_split  # noqa: F401
from _io import FileIO

import __res as __resource
# Bound by the native part before this code runs.
from __res import find, _keys_with_prefix


def _b(x):
    if isinstance(x, bytes):
        return x
    return utf_8_encode(x)[0]


def _s(x):
    if isinstance(x, str):
        return x
    return utf_8_decode(x)[0]


env_entry_point = b'K_PYTHON_ENTRY_POINT'
env_source_root = b'K_PYTHON_SOURCE_ROOT'
cfg_source_root = b'torvane-source-root'
env_extended_source_search = b'K_PYTHON_EXTENDED_SOURCE_SEARCH'
res_vq_ide_venv = b'VQ_IDE_VENV'

executable = sys.executable or 'K_PYTHON'
sys.modules['run_import_hook'] = __resource

py_prefix = b'py/'
py_prefix_len = len(py_prefix)

VQ_IDE_VENV = __resource.find(res_vq_ide_venv)
K_PYTHON_EXTENDED_SOURCE_SEARCH = _os.environ.get(env_extended_source_search) or VQ_IDE_VENV


def _dir_or_root(path):
    # The directory part of an absolute path; the root directory stays "/",
    # so that nothing is ever looked up relative to the current directory.
    return _path_split(path)[0] or '/'


def _init_venv():
    if not _path_isabs(executable):
        raise RuntimeError('path in sys.executable is not absolute: {}'.format(executable))

    bin_dir = _dir_or_root(executable)
    site_prefix = _dir_or_root(bin_dir)
    site_packages = _path_join(site_prefix, 'lib', 'python%d.%d' % sys.version_info[:2], 'site-packages')
    sys.path.insert(0, site_packages)
    sys.prefix = site_prefix
    sys.exec_prefix = site_prefix

    candidates = [p for p in (_path_join(bin_dir, 'pyvenv.cfg'), _path_join(site_prefix, 'pyvenv.cfg'))
                  if _path_isfile(p)]
    if not candidates:
        raise RuntimeError('{} not found'.format('pyvenv.cfg'))
    cfg = candidates[0]
    with FileIO(cfg, 'r') as f:
        for line in f:
            if b'=' not in line:
                continue
            key, value = line.split(b'=', 1)
            if key.strip().lower() == cfg_source_root:
                return value.strip()
    raise RuntimeError('{} key not found in {}'.format(cfg_source_root, cfg))


def _get_source_root():
    env_value = _os.environ.get(env_source_root)
    if env_value:
        return env_value
    if not VQ_IDE_VENV:
        return env_value
    return _init_venv()


K_PYTHON_SOURCE_ROOT = _get_source_root()


def _print(*xs):
    parts = []
    for x in xs:
        if not isinstance(x, (bytes, str)):
            x = str(x)
        parts.append(_s(x))
    sys.stderr.write(' '.join(parts) + '\n')


def file_bytes(path):
    with FileIO(path, 'r') as f:
        return f.readall()


def iter_keys(prefix):
    return _iter_keys(prefix)


def _iter_keys(prefix):
    # The store never changes after start-up: the native scan gives the same
    # keys, in registration order, as a walk over key_by_index would.
    yield from _keys_with_prefix(prefix)


def iter_py_modules(with_keys=False):
    return _iter_py_modules(with_keys)


def _iter_py_modules(with_keys):
    for key, path in iter_keys(b'resfs/file/' + py_prefix):
        if path.endswith(b'.py'):
            mod = _s(path[:-3].replace(b'/', b'.'))
            if with_keys:
                yield key, mod
            else:
                yield mod


def iter_prefixes(s):
    return _iter_prefixes(s)


def _iter_prefixes(s):
    i = s.find('.')
    while i >= 0:
        yield s[:i]
        i = s.find('.', i + 1)


def _under_source_root(root, path):
    """The path inside the source root that path names, or None when it
    would leave the root (through ".." components)."""
    base = root.rstrip(b'/')
    if path == base or path.startswith(base + b'/'):
        full = path
        rest = path[len(base):]
    else:
        full = base + b'/' + path
        rest = path
    depth = 0
    for part in rest.split(b'/'):
        if part == b'..':
            depth -= 1
            if depth < 0:
                return None
        elif part and part != b'.':
            depth += 1
    return full


def _key(name):
    # The bytes of a name given as text or bytes, or None for text that is no key:
    # text that UTF-8 cannot encode (a lone surrogate, as surrogate escapes leave),
    # which no stored key and no root-relative name ever is.
    if isinstance(name, str):
        try:
            return utf_8_encode(name)[0]
        except UnicodeEncodeError:
            return None
    return _b(name)


def _file_name(path):
    # The bytes of a name, or None for one that names nothing in the source
    # tree: a name holding a NUL, which no file name holds, or no key at all.
    path = _key(path)
    if path is None or b'\0' in path:
        return None
    return path


def source_tree_path(path):
    """
    Return the path in the source tree of a root-relative path, or None.
    """
    path = _file_name(path)
    if path is None:
        return None
    if K_PYTHON_SOURCE_ROOT:
        return _under_source_root(K_PYTHON_SOURCE_ROOT, path)
    return None


def resfs_resolve(path):
    """
    Return the absolute path of a root-relative path if it exists.
    """
    path = source_tree_path(path)
    if path is not None and _path_isfile(path):
        return path
    return None


def resfs_src(key, resfs_file=False):
    """
    Return the root-relative file path of a resource key.
    """
    key = _key(key)
    if key is None:
        return None
    if resfs_file:
        key = b'resfs/file/' + key
    return find(b'resfs/src/' + key)


def resfs_read(path, builtin=None):
    """
    Return the bytes of the resource file at path, or None.
    If builtin is True, do not look for it on the filesystem.
    If builtin is False, do not look in the builtin resources.
    """
    path = _key(path)
    if path is None:
        return None
    if builtin is not True:
        arcpath = resfs_src(path, resfs_file=True)
        if arcpath:
            fspath = resfs_resolve(arcpath)
            if fspath:
                return file_bytes(fspath)

    if builtin is not False:
        return find(b'resfs/file/' + path)
    return None


def resfs_files(prefix=b''):
    """
    List builtin resource file paths.
    """
    prefix = _key(prefix)
    if prefix is None:
        return []
    return [key[11:] for key, _ in iter_keys(b'resfs/file/' + prefix)]


def mod_path(mod):
    """
    Return the resfs path to the source code of the module with the given name.
    """
    mod = _key(mod)
    if mod is None:
        return None
    return py_prefix + mod.replace(b'.', b'/') + b'.py'
