"""The code of the modules every start imports, built into the program as static
objects: equal, field by field, to the code their stored bytes unmarshal to, run by
the importer, and showing the same file names and source lines in tracebacks."""

import _imp
import genericpath
import marshal
import math
import os
import posixpath
import subprocess
import sys
import traceback
import types

import pytest

import __res

START_MODULES = [
    "encodings.__init__", "codecs", "encodings.aliases", "encodings.utf_8", "io", "abc", "site", "os",
    "stat", "_collections_abc", "posixpath", "genericpath", "_sitebuiltins",
]

CODE_FIELDS = [
    "co_argcount", "co_posonlyargcount", "co_kwonlyargcount", "co_nlocals", "co_stacksize", "co_flags",
    "co_firstlineno", "co_code", "co_names", "co_varnames", "co_cellvars", "co_freevars", "co_filename",
    "co_name", "co_qualname", "co_linetable", "co_exceptiontable",
]


def stored_code(name):
    data = __res.find(b"resfs/file/py/" + name.replace(".", "/").encode() + b".py.vqpyc3")
    assert data, name
    return marshal.loads(data)


def assert_same(ours, stored, where):
    assert type(ours) is type(stored), where
    if isinstance(stored, types.CodeType):
        assert ours == stored, where
        for field in CODE_FIELDS:
            assert getattr(ours, field) == getattr(stored, field), (where, field)
        assert list(ours.co_lines()) == list(stored.co_lines()), where
        assert list(ours.co_positions()) == list(stored.co_positions()), where
        assert_same(ours.co_consts, stored.co_consts, where + "/" + stored.co_qualname)
    elif isinstance(stored, tuple):
        assert len(ours) == len(stored), where
        for i, (a, b) in enumerate(zip(ours, stored)):
            assert_same(a, b, "%s[%d]" % (where, i))
    elif isinstance(stored, float):
        # Bits, not ==: -0.0 and nan count.
        assert math.copysign(1, ours) == math.copysign(1, stored) and repr(ours) == repr(stored), where
    elif isinstance(stored, complex):
        assert_same(ours.real, stored.real, where)
        assert_same(ours.imag, stored.imag, where)
    else:
        assert ours == stored, where
        assert hash(ours) == hash(stored), where


@pytest.mark.parametrize("name", START_MODULES)
def test_static_code_equals_the_stored_code(name):
    ours = __res._static_code(name)
    assert isinstance(ours, types.CodeType)
    assert_same(ours, stored_code(name), name)
    # The importer hands out this very object, and ran it.
    assert __res.importer.get_code(name.replace(".__init__", "")) is ours
    module = sys.modules[name.replace(".__init__", "")]
    assert module.__file__ == ours.co_filename == "contrib/tools/python3/src/Lib/" + name.replace(".", "/") + ".py"


BUILTIN_BODIES = [
    "library/python/runtime_py3/__res.py", "library/python/runtime_py3/importer.py",
    "library/python/runtime_py3/sitecustomize.py",
]


@pytest.mark.parametrize("path", BUILTIN_BODIES)
def test_builtin_module_bodies_run_from_static_code(path):
    ours = __res._static_code(path)
    assert isinstance(ours, types.CodeType)
    assert_same(ours, marshal.loads(__res.find(b"resfs/file/" + path.encode() + b".vqpyc3")), path)
    assert ours.co_filename == path
    # What the body defined is the static code's.
    codes = [value for value in constants(ours) if isinstance(value, types.CodeType)]
    defined = {
        "library/python/runtime_py3/__res.py": __res.mod_path.__wrapped__,
        "library/python/runtime_py3/importer.py": __res.excepthook,
        "library/python/runtime_py3/sitecustomize.py": sys.modules["sitecustomize"].__getattr__,
    }[path]
    assert any(defined.__code__ is code for code in codes)


def test_other_modules_have_no_static_code():
    for name in ("json.__init__", "encodings", "no.such.module", "", "os.path"):
        assert __res._static_code(name) is None, name
    with pytest.raises(TypeError):
        __res._static_code(b"os")


def constants(value):
    """The value and every constant nested in it: items of tuples and frozen sets and
    the constants of code objects."""
    yield value
    if isinstance(value, (tuple, frozenset)):
        for item in value:
            yield from constants(item)
    elif isinstance(value, types.CodeType):
        yield from constants(value.co_consts)


def test_constants_of_every_kind():
    # The start modules hold each kind that needs a form of its own: frozen sets,
    # large integers, non-ASCII text, bytes, floats, nested tuples and code.
    found = [value for name in START_MODULES for value in constants(__res._static_code(name))]
    assert {frozenset, int, str, bytes, tuple, types.CodeType, type(None), bool, type(...)} <= {type(v) for v in found}
    # A frozen set looks its items up by the hashes of this process.
    sets = [value for value in found if isinstance(value, frozenset)]
    assert sets
    for s in sets:
        assert all(item in s for item in list(s)) and s == frozenset(list(s))


def frames(func, *args):
    try:
        func(*args)
    except Exception as e:
        return type(e), [(f.filename, f.lineno, f.name, f.line) for f in traceback.extract_tb(e.__traceback__)[1:]]
    raise AssertionError("no exception")


def stored_module(name):
    namespace = {"__name__": name, "__builtins__": __builtins__}
    exec(stored_code(name), namespace)
    return namespace


def test_tracebacks_show_the_same_file_names_and_lines():
    missing = os.path.join("/nonexistent", "no_such_file")
    stored_posixpath = stored_module("posixpath")
    cases = [
        # the function of the start module, the same function from the stored code, arguments
        (genericpath.getsize, stored_module("genericpath")["getsize"], (missing,)),
        (posixpath.join, stored_posixpath["join"], (1, "a")),
        (posixpath.relpath, stored_posixpath["relpath"], ("",)),
    ]
    for ours, stored, args in cases:
        expected = frames(stored, *args)
        got = frames(ours, *args)
        assert got == expected
        for filename, _, _, line in got[1]:
            assert filename.startswith("contrib/tools/python3/src/Lib/") and line
    assert frames(genericpath.getsize, missing)[1] == [
        ("contrib/tools/python3/src/Lib/genericpath.py", genericpath.getsize.__code__.co_firstlineno + 2,
         "getsize", "return os.stat(filename).st_size")]


@pytest.fixture
def frozen_modules():
    """The interpreter's deep-frozen modules besides the import bootstrap, which the
    program leaves off (its modules come from its resources)."""
    _imp._override_frozen_modules_for_tests(1)
    yield
    _imp._override_frozen_modules_for_tests(0)


def test_deep_frozen_modules_are_ready_when_first_asked_for(frozen_modules, capsys):
    # The interpreter's own static code: the import bootstrap, which every start imports,
    # and its test modules, which only this asks for. The names of each code object are
    # the interned strings, as the interpreter's start makes them.
    for name in ("_frozen_importlib", "__hello__", "__phello__", "__phello__.spam", "os"):
        code = _imp.get_frozen_object(name)
        assert _imp.get_frozen_object(name) is code
        for nested in (value for value in constants(code) if isinstance(value, types.CodeType)):
            for text in nested.co_names + nested.co_varnames:
                # A copy of the text finds the interned one: the name itself.
                assert len(text) < 2 or sys.intern("".join(list(text))) is text, (name, text)
    namespace = {"__name__": "__hello__"}
    exec(_imp.get_frozen_object("__hello__"), namespace)
    namespace["main"]()
    assert capsys.readouterr().out == "Hello world!\n"


def test_a_program_that_ran_a_deep_frozen_module_ends_cleanly():
    script = "import _imp; _imp._override_frozen_modules_for_tests(1); exec(_imp.get_frozen_object('__hello__'))"
    done = subprocess.run(
        [sys.executable, "-c", script], env=dict(os.environ, K_PYTHON_ENTRY_POINT=":main"),
        capture_output=True, text=True)
    assert (done.returncode, done.stdout, done.stderr) == (0, "Hello world!\n", "")
