"""Standard-library behaviour that the standalone executable changes or relies on."""

import gettext
import io
import linecache
import os
import struct
import subprocess
import sys

import pytest

import __res


def test_linecache_reads_embedded_sources():
    lines = linecache.getlines('contrib/tools/python3/src/Lib/json/__init__.py')
    assert lines and any('def loads(' in line for line in lines)
    assert linecache.cache['contrib/tools/python3/src/Lib/json/__init__.py'][1] is None
    linecache.checkcache()
    assert 'contrib/tools/python3/src/Lib/json/__init__.py' in linecache.cache
    assert linecache.getlines('no/such/file.py') == []


def test_site_added_no_directory():
    assert not any(p.endswith(('site-packages', 'dist-packages')) for p in sys.path)
    assert all(os.path.isabs(p) for p in sys.path)


def _mo_file(messages):
    # A GNU message catalog with one message.
    keys = sorted(messages)
    ids = b''.join(k.encode() + b'\0' for k in keys)
    strs = b''.join(messages[k].encode() + b'\0' for k in keys)
    n = len(keys)
    header = 7 * 4
    koffsets, voffsets = [], []
    off = header + 16 * n
    for k in keys:
        koffsets += [len(k.encode()), off]
        off += len(k.encode()) + 1
    for k in keys:
        voffsets += [len(messages[k].encode()), off]
        off += len(messages[k].encode()) + 1
    return (struct.pack('Iiiiiii', 0x950412de, 0, n, header, header + 8 * n, 0, 0)
            + struct.pack('%di' % len(koffsets), *koffsets) + struct.pack('%di' % len(voffsets), *voffsets)
            + ids + strs)


def test_gettext_reads_catalogs_among_the_resources(monkeypatch, tmp_path):
    path = str(tmp_path / 'de' / 'LC_MESSAGES' / 'demo.mo')
    data = _mo_file({'hello': 'hallo'})
    real_find = __res.find

    def find(key):
        if key == b'resfs/src/resfs/file/' + path.encode():
            return b'locale/de/LC_MESSAGES/demo.mo'
        if key == b'resfs/file/' + path.encode():
            return data
        return real_find(key)

    monkeypatch.setattr(__res, 'find', find)
    gettext._translations.clear()
    assert gettext.find('demo', str(tmp_path), ['de']) == path
    assert not os.path.exists(path)
    t = gettext.translation('demo', str(tmp_path), ['de'])
    assert t.gettext('hello') == 'hallo'


def test_multiprocessing_spawn_command_line():
    from multiprocessing import spawn
    line = spawn.get_command_line(pipe_handle=5)
    assert os.fsdecode(line[0]) == sys.executable
    assert '-c' in line and line[-1] == '--multiprocessing-fork'


def _square(x):
    return x * x


@pytest.mark.parametrize('method', ['spawn', 'forkserver', 'fork'])
def test_multiprocessing_pool(method):
    import multiprocessing
    ctx = multiprocessing.get_context(method)
    with ctx.Pool(2) as pool:
        assert pool.map(_square, range(5)) == [0, 1, 4, 9, 16]


def test_subprocess_of_the_interpreter_command_line():
    out = subprocess.run([sys.executable, '-c', 'import sys, os; print(sys.is_standalone_binary, os.environ.get("K_PYTHON_ENTRY_POINT"))'],
                         env=dict(os.environ, K_PYTHON_ENTRY_POINT=':main'), capture_output=True, text=True, check=True)
    assert out.stdout.split() == ['True', 'None']


def test_stdlib_modules_come_from_the_resources():
    import asyncio
    import ctypes
    import decimal
    import json
    import sqlite3
    for mod in (asyncio, json):
        assert mod.__file__.startswith('contrib/tools/python3/src/Lib/')
        assert mod.__loader__ is __res.importer
    assert sqlite3.connect(':memory:').execute('select 6*7').fetchone() == (42,)
    assert str(decimal.Decimal('1.1') + decimal.Decimal('2.2')) == '3.3'
    assert ctypes.sizeof(ctypes.c_int) == 4
    assert io.open is open


def test_modules_reported_frozen_are_the_frozen_loaders():
    # What _imp.is_frozen reports must have come from the frozen loader, with
    # its state: the stored copies of the deep-frozen standard-library modules
    # (os, site, codecs, ...) are not reported as frozen.
    import _imp
    not_frozen_loaded = sorted(
        name for name, module in list(sys.modules.items())
        if module is not None and _imp.is_frozen(name)
        and getattr(getattr(module, '__spec__', None), 'loader_state', None) is None)
    assert not_frozen_loaded == []


def test_importlib_imports_afresh_from_its_source():
    # As test.support.import_helper.import_fresh_module('importlib', blocked=[the
    # frozen import bootstrap]) does: importlib._bootstrap._setup then fixes up
    # every module in sys.modules that _imp.is_frozen reports.
    import importlib
    blocked = ('_frozen_importlib', '_frozen_importlib_external')
    names = [n for n in sys.modules if n == 'importlib' or n.startswith('importlib.') or n in blocked]
    saved = {n: sys.modules.pop(n) for n in names}
    try:
        for name in blocked:
            sys.modules[name] = None
        fresh = importlib.import_module('importlib')
    finally:
        for name in [n for n in sys.modules if n == 'importlib' or n.startswith('importlib.') or n in blocked]:
            del sys.modules[name]
        sys.modules.update(saved)
    assert fresh is not importlib
    assert fresh._bootstrap.__name__ == 'importlib._bootstrap'
    assert fresh._bootstrap.__file__ == 'contrib/tools/python3/src/Lib/importlib/_bootstrap.py'
    assert fresh._bootstrap_external.__file__ == 'contrib/tools/python3/src/Lib/importlib/_bootstrap_external.py'
    assert sys.modules['importlib'] is importlib
