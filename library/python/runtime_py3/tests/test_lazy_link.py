"""The libraries a program loads on first call, found at run time in a version other
than the build's: a stand-in on the library path (built from the library's own list
of functions, less one, --test-param lazy_link_stand_ins=DIR) lacks a function. One
the program does not call costs nothing; one that a built-in module calls fails that
module's import with ImportError, and one of a ctypes table fails the finding of the
table with OSError; the process goes on. (One called elsewhere ends the process at the
call, naming it: library/python/runtime_py3/main/tests/lazy_link_test.cpp.)"""

import os
import subprocess
import sys

import pytest

import vqtest.common as vc

# Each statement runs on its own; an ImportError or OSError is printed, and the script
# goes on.
SCRIPT = """
import sys
stand_in = sys.argv[1]
for statement in sys.argv[3:]:
    try:
        exec(statement)
    except ImportError as error:
        print("ImportError", error.name, error)
    except OSError as error:
        print("OSError", error)
import ctypes
print("next", stand_in in open("/proc/self/maps").read(), not hasattr(ctypes.CDLL(stand_in), sys.argv[2]))
"""

EXPAT = ["import pyexpat; parser = pyexpat.ParserCreate(); seen = []; "
         "parser.StartElementHandler = lambda name, attributes: seen.append(name); "
         "parser.Parse(b'<a><b/></a>', True); print(seen)"]
ZLIB = ["import zlib; print(zlib.decompress(zlib.compress(b'x' * 1000)) == b'x' * 1000)",
        "import binascii; print(binascii.crc32(b'abc'))"]
UUID = ["import ctypes, ctypes.util; uuid = ctypes.create_string_buffer(16); "
        "ctypes.CDLL(ctypes.util.find_library('uuid')).uuid_generate_time(uuid); print(uuid.raw != bytes(16))"]

# The library's soname, the function its stand-in lacks, the statements and their
# output: for an import that fails, (module,); for a ctypes table that cannot be
# found, ("table", name).
CASES = [
    # Not called by the program (a function of a later release of the library).
    ("libexpat.so.1", "XML_SetBillionLaughsAttackProtectionMaximumAmplification", EXPAT, ["['a', 'b']"]),
    ("libexpat.so.1", "XML_ParserCreate_MM", EXPAT, [("pyexpat",)]),
    ("libz.so.1", "gzopen", ZLIB, ["True", "891568578"]),
    # Called by zlib and binascii; the next one by zlib only.
    ("libz.so.1", "crc32", ZLIB, [("zlib",), ("binascii",)]),
    ("libz.so.1", "deflateInit2_", ZLIB, [("zlib",), "891568578"]),
    ("libuuid.so.1", "uuid_parse", UUID, ["True"]),
    # A function of the ctypes table: finding the table looks up all of its functions.
    ("libuuid.so.1", "uuid_generate_time", UUID, [("table", "uuid")]),
]


@pytest.fixture(scope="module")
def stand_ins():
    path = vc.get_param("lazy_link_stand_ins")
    if not path:
        pytest.skip("needs --test-param lazy_link_stand_ins=DIR (a tree whose programs load libraries on first call)")
    return path


@pytest.mark.parametrize("soname, function, statements, expected", CASES, ids=[case[1] for case in CASES])
def test_a_library_that_lacks_a_function(stand_ins, soname, function, statements, expected):
    directory = os.path.join(stand_ins, function)
    stand_in = os.path.join(directory, soname)
    assert os.path.exists(stand_in), "no stand-in %s: the build's list of cases differs from this one" % stand_in
    env = dict(os.environ, K_PYTHON_ENTRY_POINT=":main", LD_LIBRARY_PATH=directory)
    result = subprocess.run([sys.executable, "-c", SCRIPT, stand_in, function] + statements, env=env,
                            capture_output=True, text=True, timeout=300)
    undefined = "%s: undefined symbol: %s" % (stand_in, function)
    missing = "cannot load %s: %s" % (soname, undefined)

    def line(entry):
        if isinstance(entry, str):
            return entry
        if entry[0] == "table":
            return "OSError cannot load the library of table %s: %s" % (entry[1], undefined)
        return "ImportError %s cannot load module %s: %s" % (entry[0], entry[0], missing)

    # A library a table could not take is closed again; one the program took stays.
    mapped = not any(entry[0] == "table" for entry in expected if not isinstance(entry, str))
    assert (result.returncode, result.stderr) == (0, "")
    assert result.stdout.splitlines() == [line(entry) for entry in expected] + ["next %s True" % mapped]
