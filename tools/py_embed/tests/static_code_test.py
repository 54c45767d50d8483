"""The static code writer: a fixture module holding constants of every kind and code of
every shape is written as static objects, compiled with the importer's lookup into an
interpreter linked like the programs; the code it gives equals, field by
field, the code the compiled module unmarshals to, and runs alike.

Usage: static_code_test.py SOURCE_ROOT CC CXX (with the build's interpreter, /usr/bin/python3.11):
builds the fixture interpreter and runs this file's tests in it (--inside).
"""

import marshal
import os
import subprocess
import sys
import sysconfig
import tempfile
import types
import unittest

FIXTURE = r'''
import sys

NUMBERS = (0, 1, -1, -5, -6, 256, 257, 2 ** 30 - 1, 2 ** 30, -2 ** 30, 2 ** 64 + 1, -(2 ** 200) + 7,
           0.0, -0.0, 1.5, -2.25e-300, 5e-324, 1e400, -1e400, 1e400 - 1e400, 1j, -2.5j, 1.5 + 2j, -0.0j)
TEXTS = ("", "a", "~", "\x7f", "\x80", "\xe9", "\xff", "caf\xe9", "\u20ac", "\u0100x", "\uffff",
         "\U0001f600x", "\ud800", "a\x00b", "a" * 300, "quote\"back\\slash?")
DATA = (b"", b"\x00", b"a", b"\xff", b"a\x00b\xff", b"??=" * 3, bytes(range(256)))
NESTED = ((1, (2, ())), (), None, True, False, ...)


def members(x):
    return x in {1, "a", 2.5, b"b", (1, 2)}, x not in frozenset({"only"})


def shapes(a, /, b, *args, c=3, d, **kw):
    cell = a

    def inner(e=None):
        nonlocal cell
        cell = (cell, b, e)
        return cell

    try:
        inner(d)
        raise KeyError(b)
    except KeyError as err:
        caught = err.args
    finally:
        kw["done"] = True
    return cell, caught, args, c, kw, [i * a for i in range(3)], (lambda: b)()


def counting(n):
    for i in range(n):
        yield i * i


class Kind:
    attribute = "\u20ac"

    def method(self, value=-0.0):
        return (self.attribute, value, __class__.__name__)


def run():
    return (NUMBERS, TEXTS, DATA, NESTED, members(1), members("zz"),
            shapes(2, "b", 9, d="d", z=1), list(counting(4)), Kind().method(), sys.maxsize > 0)
'''

# The interpreter with the fixture's static code as the built-in module static_fixture,
# whose get(name) is the importer's look-up.
MAIN = r'''
#include <library/python/runtime_py3/static_code.h>

extern "C" KStaticCodeGroup fixture_static_code;

namespace {
NPyRuntime::TStaticCodeRegistration Registration(&fixture_static_code);

PyObject* Get(PyObject*, PyObject* name)
{
    Py_ssize_t size = 0;
    const char* text = PyUnicode_AsUTF8AndSize(name, &size);
    if (!text) {
        return nullptr;
    }
    PyObject* code = NPyRuntime::FindStaticCode(text, static_cast<size_t>(size));
    if (!code && !PyErr_Occurred()) {
        Py_RETURN_NONE;
    }
    return code;
}

PyMethodDef Methods[] = {{"get", Get, METH_O, nullptr}, {nullptr, nullptr, 0, nullptr}};
PyModuleDef Definition = {PyModuleDef_HEAD_INIT, "static_fixture", nullptr, -1, Methods};

PyObject* Init()
{
    return PyModule_Create(&Definition);
}
}

int main(int argc, char** argv)
{
    PyImport_AppendInittab("static_fixture", Init);
    return Py_BytesMain(argc, argv);
}
'''

FIXTURE_FILE = "fixture/dir/static_fixture.py"
SECOND = "X = ('caf\\xe9', 2 ** 64 + 1)"


def fixture_code():
    return compile(FIXTURE, FIXTURE_FILE, "exec", dont_inherit=True)


def second_code():
    return compile(SECOND, "second.py", "exec", dont_inherit=True)


CODE_FIELDS = [
    "co_argcount", "co_posonlyargcount", "co_kwonlyargcount", "co_nlocals", "co_stacksize", "co_flags",
    "co_firstlineno", "co_code", "co_names", "co_varnames", "co_cellvars", "co_freevars", "co_filename",
    "co_name", "co_qualname", "co_linetable", "co_exceptiontable",
]


def same(test, ours, stored, where):
    test.assertIs(type(ours), type(stored), where)
    if isinstance(stored, types.CodeType):
        for field in CODE_FIELDS:
            test.assertEqual(getattr(ours, field), getattr(stored, field), (where, field))
        test.assertEqual(list(ours.co_positions()), list(stored.co_positions()), where)
        same(test, ours.co_consts, stored.co_consts, where + "/" + stored.co_qualname)
        # Code holding a nan equals only itself.
        if stored == marshal.loads(marshal.dumps(stored)):
            test.assertEqual(ours, stored, where)
    elif isinstance(stored, tuple):
        test.assertEqual(len(ours), len(stored), where)
        for i, (a, b) in enumerate(zip(ours, stored)):
            same(test, a, b, "%s[%d]" % (where, i))
    elif isinstance(stored, (float, complex)):
        # The text shows the sign of zeros; nan != nan.
        test.assertEqual(repr(ours), repr(stored), where)
    else:
        test.assertEqual(ours, stored, where)
        test.assertEqual(hash(ours), hash(stored), where)


class StaticCodeTest(unittest.TestCase):
    """Run inside the fixture interpreter."""

    @classmethod
    def setUpClass(cls):
        import static_fixture
        cls.fixture = static_fixture

    def test_static_code_equals_the_unmarshalled_code(self):
        ours = self.fixture.get("fixture.__init__")
        same(self, ours, marshal.loads(marshal.dumps(fixture_code())), "fixture")
        # Looked up again: the same object, prepared once.
        self.assertIs(self.fixture.get("fixture.__init__"), ours)
        same(self, self.fixture.get("second"), second_code(), "second")
        for name in ("fixture", "secon", "second.__init__", ""):
            self.assertIsNone(self.fixture.get(name), name)

    def test_static_code_runs_alike(self):
        results, traces = [], []
        for code in (self.fixture.get("fixture.__init__"), fixture_code()):
            namespace = {"__name__": "fixture"}
            exec(code, namespace)
            results.append(repr(namespace["run"]()))
            # Again, through the specialised instructions.
            for _ in range(20):
                self.assertEqual(repr(namespace["run"]()), results[-1])
            # Traced: calls, lines and returns, where the first traceable instruction
            # and the line table tell.
            events = []

            def trace(frame, event, arg):
                events.append((event, frame.f_code.co_name, frame.f_lineno))
                return trace

            sys.settrace(trace)
            try:
                namespace["run"]()
            finally:
                sys.settrace(None)
            traces.append(events)
        self.assertEqual(results[0], results[1])
        self.assertIn("nan", results[0])
        self.assertEqual(traces[0], traces[1])

    def test_names_are_interned(self):
        # Attribute and global look-ups compare the names of the code by identity.
        code = self.fixture.get("fixture.__init__")
        shapes = next(c for c in code.co_consts if getattr(c, "co_name", None) == "shapes")
        for name in code.co_names + shapes.co_varnames + shapes.co_cellvars:
            self.assertIs(sys.intern(name), name)


def build_and_run(root, cc, cxx):
    sys.path.insert(0, os.path.join(root, "tools", "py_embed"))
    import static_code
    with tempfile.TemporaryDirectory() as work:
        c_file = os.path.join(work, "code.c")
        with open(c_file, "w") as f:
            f.write(static_code.c_unit("fixture_static_code", [("fixture.__init__", marshal.loads(marshal.dumps(fixture_code()))),
                                                               ("second", second_code())]))
        main = os.path.join(work, "main.cpp")
        with open(main, "w") as f:
            f.write(MAIN)
        include = ["-I" + sysconfig.get_paths()["include"], "-I" + root]
        objects = []
        for compiler, source, flags in ((cc, c_file, ["-Wall", "-Werror"]),
                                        (cxx, main, ["-std=c++20"]),
                                        (cxx, os.path.join(root, "library/python/runtime_py3/static_code.cpp"),
                                         ["-std=c++20"])):
            obj = os.path.join(work, os.path.basename(source) + ".o")
            subprocess.run([compiler, "-c", "-O1"] + flags + include + [source, "-o", obj], check=True)
            objects.append(obj)
        program = os.path.join(work, "fixture_python")
        libpython = os.path.join(sysconfig.get_config_var("LIBPL"), "libpython3.11.a")
        subprocess.run([cxx, "-no-pie"] + objects + [libpython, "-lexpat", "-lz", "-lm", "-ldl", "-lpthread",
                                                      "-o", program], check=True)
        return subprocess.run([program, "-I", os.path.abspath(__file__), "--inside"]).returncode


if __name__ == "__main__":
    if sys.argv[1:] == ["--inside"]:
        del sys.argv[1]
        unittest.main()
    else:
        sys.exit(build_and_run(*sys.argv[1:4]))
