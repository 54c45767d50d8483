"""Writes the Python sources and other files embedded in this program into a
directory tree, with source_map.json mapping each written file to its path in
the source repository. Runs inside the program being read: it needs only the
standard library, six and the resource module."""

import json
import os
import sys

import six

import __res

_STD_LIBRARY_PREFIX = 'contrib/tools/python3'
_GENERATED_PREFIX = '/-B/'


def _safe_relative(path):
    """The output path, refused when it would lead outside the output directory."""
    parts = path.replace(os.sep, '/').split('/')
    if not path or path.startswith(('/', os.sep)) or '..' in parts:
        raise RuntimeError('refusing to write outside the output directory: path = {}'.format(path))
    return path


def create_parents(path):
    parent = os.path.dirname(path)
    if parent and not os.path.exists(parent):
        os.makedirs(parent)
    return path


def create_inits(path):
    for root, _, files in os.walk(path):
        if root != path and '__init__.py' not in files:
            with open(os.path.join(root, '__init__.py'), 'w'):
                pass


def iter_py_fs():
    for module in __res.iter_py_modules():
        yield six.ensure_str(__res.importer.get_filename(module)), module


def iter_by_py_modules(keep_src_path=False, keep_python3_std_library=False):
    for src_path, module in iter_py_fs():
        if not keep_python3_std_library and src_path.startswith(_STD_LIBRARY_PREFIX):
            continue
        if keep_src_path:
            out_path = src_path[len(_GENERATED_PREFIX) :] if src_path.startswith(_GENERATED_PREFIX) else src_path
            if out_path.startswith('/'):
                raise RuntimeError("src path startswith '/': path = {}".format(out_path))
        else:
            out_path = module.replace('.', os.sep) + '.py'
        yield out_path, src_path, six.ensure_binary(__res.importer.get_source(module), 'utf-8')


def iter_by_other_resources(contrib_package_prefixes):
    for name in __res.resfs_files():
        name = six.ensure_str(name)
        if name.startswith(six.ensure_str(__res.py_prefix)):
            continue
        src_path = __res.resfs_src(name, resfs_file=True)
        src_path = six.ensure_str(src_path) if src_path is not None else name
        data = __res.resfs_read(name, builtin=True)
        out_path = name
        if out_path.startswith('contrib/') and '/.dist-info/' not in out_path:
            for prefix in contrib_package_prefixes:
                if out_path.startswith(prefix):
                    out_path = out_path[len(prefix) :]
        yield out_path, src_path, data


def _write(out_dir, out_path, src_path, data, sym_source_root, source_map):
    _safe_relative(out_path)
    source_map[out_path] = src_path
    dst = create_parents(os.path.join(out_dir, out_path))
    if os.path.lexists(dst):
        os.remove(dst)
    if sym_source_root and os.path.exists(os.path.join(sym_source_root, src_path)):
        os.symlink(os.path.join(sym_source_root, src_path), dst)
    else:
        with open(dst, 'wb') as f:
            f.write(data or b'')


def extract_sources(out_dir, sym_source_root=None, keep_src_path=False, keep_python3_std_library=False):
    source_map = {}
    contrib_package_prefixes = set()
    for out_path, src_path, data in iter_by_py_modules(keep_src_path, keep_python3_std_library):
        if src_path.startswith('contrib/') and len(out_path) <= len(src_path):
            contrib_package_prefixes.add(src_path[: len(src_path) - len(out_path)])
        _write(out_dir, out_path, src_path, data, sym_source_root, source_map)
    contrib_package_prefixes.discard('')

    create_inits(out_dir)

    for out_path, src_path, data in iter_by_other_resources(contrib_package_prefixes):
        _write(out_dir, out_path, src_path, data, sym_source_root, source_map)

    with open(os.path.join(out_dir, 'source_map.json'), 'w') as f:
        json.dump(source_map, f, indent=1, sort_keys=True)
    return source_map


def main():
    out_dir, sym_source_root, keep_src_path = (sys.argv[1:] + ['', '', ''])[:3]
    extract_sources(out_dir, sym_source_root=sym_source_root or None, keep_src_path=bool(keep_src_path))
