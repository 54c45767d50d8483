"""The native symbol registry seen through ctypes."""

import ctypes
import ctypes.util
import os
import subprocess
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


IDENTIFY = """
def loaded():
    with open("/proc/self/maps") as maps:
        text = maps.read()
    return [("/" + lib) in text for lib in ("libmagic", "liblzma", "libbz2")]

start = loaded()
import ctypes, ctypes.util, sys
imported = loaded()[0]
lib = ctypes.CDLL(ctypes.util.find_library("magic"))
found = loaded()
lib.magic_open.restype = ctypes.c_void_p
lib.magic_open.argtypes = [ctypes.c_int]
lib.magic_load.argtypes = [ctypes.c_void_p, ctypes.c_char_p]
for name in ("magic_file", "magic_buffer"):
    getattr(lib, name).restype = ctypes.c_char_p
lib.magic_file.argtypes = [ctypes.c_void_p, ctypes.c_char_p]
lib.magic_buffer.argtypes = [ctypes.c_void_p, ctypes.c_char_p, ctypes.c_size_t]
lib.magic_close.argtypes = [ctypes.c_void_p]
MAGIC_MIME_TYPE = 0x10
cookie = lib.magic_open(MAGIC_MIME_TYPE)
assert cookie and lib.magic_load(cookie, None) == 0
mimes = []
for path in sys.argv[1:]:
    with open(path, "rb") as f:
        data = f.read()
    mimes.append((lib.magic_file(cookie, path.encode()).decode(), lib.magic_buffer(cookie, data, len(data)).decode()))
lib.magic_close(cookie)
print(start, imported, found, mimes)
"""


def test_libmagic_is_loaded_on_first_use_and_identifies_files(scratch_dir):
    # The start maps neither libmagic nor the libraries under it (ctypes.util's own
    # imports load the latter); finding the table loads it, and its functions
    # identify files and buffers.
    samples = [
        (b"\x89PNG\r\n\x1a\n\x00\x00\x00\rIHDR\x00\x00\x00\x01\x00\x00\x00\x01\x08\x06\x00\x00\x00", "image/png"),
        (b"%PDF-1.4\n%\xe2\xe3\xcf\xd3\n", "application/pdf"),
        (b"\x1f\x8b\x08\x00\x00\x00\x00\x00\x00\x03", "application/gzip"),
        (b"plain words\n", "text/plain"),
    ]
    paths = []
    for i, (data, _) in enumerate(samples):
        path = os.path.join(scratch_dir, "sample%d" % i)
        with open(path, "wb") as f:
            f.write(data)
        paths.append(path)
    env = dict(os.environ, K_PYTHON_ENTRY_POINT=":main")
    out = subprocess.run([sys.executable, "-c", IDENTIFY] + paths, env=env, check=True,
                         stdout=subprocess.PIPE, text=True).stdout
    expected = [(mime, mime) for _, mime in samples]
    assert out.strip() == "[False, False, False] False [True, True, True] %r" % (expected,)



LAZILY_LINKED = """
def loaded(lib):
    with open("/proc/self/maps") as maps:
        return ("/" + lib + ".so") in maps.read()

start = [loaded(lib) for lib in ("libz", "libexpat", "libuuid", "libdouble-conversion")]
results = []
import zlib
results.append((zlib.decompress(zlib.compress(b"x" * 1000)) == b"x" * 1000, loaded("libz")))
import xml.parsers.expat
parser = xml.parsers.expat.ParserCreate()
seen = []
parser.StartElementHandler = lambda name, attributes: seen.append(name)
parser.Parse(b"<a><b/></a>", True)
results.append((seen == ["a", "b"], loaded("libexpat")))
import ctypes, ctypes.util
uuid = ctypes.create_string_buffer(16)
ctypes.CDLL(ctypes.util.find_library("uuid")).uuid_generate_time(uuid)
results.append((uuid.raw != bytes(16), loaded("libuuid")))
print(start, results)
"""


def test_libraries_the_program_calls_are_loaded_on_first_call():
    # The program defines the functions of these libraries as jumps that load the
    # library on the first call: an empty start maps none of them, and each works once
    # called (libdouble-conversion serves the core library's number formatting).
    env = dict(os.environ, K_PYTHON_ENTRY_POINT=":main")
    out = subprocess.run([sys.executable, "-c", LAZILY_LINKED], env=env, check=True,
                         stdout=subprocess.PIPE, text=True).stdout
    assert out.strip() == "[False, False, False, False] [(True, True), (True, True), (True, True)]"
