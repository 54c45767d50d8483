"""The native symbol registry seen through ctypes."""

import ctypes
import ctypes.util
import sys

import pytest

import library.python.symbols.module as symbols


def test_syms_module():
    mod = sys.modules['library.python.symbols.module.syms']
    assert mod.__name__ == 'syms'
    assert symbols.syms is mod.syms
    keys = list(symbols.syms)
    assert len(keys) == 57
    assert keys[0] == 'c|calloc'
    assert keys[-2:] == ['_capability|linux', '_capability|_sentinel']
    assert set(symbols.caps) == {'linux', '_sentinel'}
    libraries = []
    for key in keys:
        library = key.split('|')[0]
        if library not in libraries:
            libraries.append(library)
    assert libraries == ['c', 'python', 'uuid', 'magic', '_capability']


@pytest.mark.parametrize('name, size', [('c', 36), ('m', 36), ('rt', 36), ('pthread', 36),
                                        ('python', 5), ('uuid', 1), ('magic', 13), ('_capability', 2)])
def test_find_library_tables(name, size):
    found = ctypes.util.find_library(name)
    assert found['name'] == name
    assert len(found['symbols']) == size


def test_find_library_falls_through():
    assert symbols.find_library('zz_no_such_library', lambda name: 'next:' + name) == 'next:zz_no_such_library'


def test_cdll_over_a_table():
    libc = ctypes.CDLL(ctypes.util.find_library('c'))
    assert libc._handle == 0 and libc._name == 'c'
    assert 'handle 0 ' in repr(libc)
    strtod = libc.strtod
    strtod.restype = ctypes.c_double
    strtod.argtypes = [ctypes.c_char_p, ctypes.c_void_p]
    assert strtod(b'2.5', None) == 2.5
    assert strtod.__name__ == 'strtod'
    with pytest.raises(AttributeError, match="function 'puts' not found"):
        libc.puts
    assert not hasattr(libc, 'puts')


def test_errno_location_is_per_thread_errno():
    libc = ctypes.CDLL(ctypes.util.find_library('c'))
    loc = libc['__errno_location']
    loc.restype = ctypes.POINTER(ctypes.c_int)
    ctypes.set_errno(0)
    assert loc().contents.value == 0


def test_pythonapi():
    assert ctypes.pythonapi.Py_IncRef
