"""Generates the resource manifest of the embedded standard library.

Usage: gen_stdlib.py OUT_DIR [--lib /usr/lib/python3.11] [--jobs N]

Sources come from Debian's CPython 3.11 and are stored under the source path
contrib/tools/python3/src/Lib/...; the few modules that must behave
differently in a standalone executable are patched on the way
(stdlib_patches.py). Extension modules that Debian ships as shared objects in
lib-dynload are stored too and entered as built-in modules.
"""

import argparse
import os
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import pyembed  # noqa: E402
import stdlib_patches  # noqa: E402

SKIP_DIRS = {"test", "tests", "idle_test", "__pycache__", "lib-dynload", "site-packages", "dist-packages"}
SKIP_FILES = {"sitecustomize.py", "EXTERNALLY-MANAGED", "LICENSE.txt"}
# Part of the interpreter's frozen import bootstrap, which provides it whatever
# the configuration: a stored copy would be a module that _imp.is_frozen reports
# without the frozen loader's state, which importlib refuses when it is set up
# afresh from its source.
FROZEN_BOOTSTRAP = {"zipimport.py"}
# Test helpers and samples shipped as extension modules.
SKIP_EXTENSIONS = {"_ctypes_test", "_testbuffer", "_testcapi", "_testclinic", "_testimportmultiple",
                   "_testinternalcapi", "_testmultiphase", "_xxsubinterpreters", "_xxtestfuzz",
                   "xxlimited", "xxlimited_35"}

# Modules the import test skips ("py/no_check_imports/" record of the group).
NO_CHECK_IMPORTS = [
    # Windows only.
    "asyncio.windows_*", "distutils._msvccompiler", "distutils.msvc9compiler", "encodings.mbcs",
    "encodings.oem", "multiprocessing.popen_spawn_win32",
    # Need a Debian package that the executable does not carry (python3-tk, python3-gdbm).
    "turtle", "dbm.gnu",
    # Opens a web browser when imported.
    "antigravity",
    # A Python 2 leftover importing pgen2 as a top-level package.
    "lib2to3.pgen2.conv",
]


# The modules of the standard library that every start of the interpreter imports, in
# the order it imports them: their stored code lies together at the head of the group.
START_MODULES = [
    "encodings.__init__", "codecs", "encodings.aliases", "encodings.utf_8", "io", "abc", "site", "os",
    "stat", "_collections_abc", "posixpath", "genericpath", "_sitebuiltins",
]


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("out_dir")
    ap.add_argument("--lib", default="/usr/lib/python3.11")
    ap.add_argument("--group", default="py_stdlib")
    ap.add_argument("--jobs", type=int, default=4)
    args = ap.parse_args()
    pyembed.check_interpreter()

    m = pyembed.Manifest(args.out_dir, args.group)
    lib = args.lib.rstrip("/")
    for dirpath, dirnames, filenames in os.walk(lib):
        rel_dir = os.path.relpath(dirpath, lib)
        rel_dir = "" if rel_dir == "." else rel_dir
        dirnames[:] = sorted(d for d in dirnames
                             if d not in SKIP_DIRS and not d.startswith("config-") and "." not in d)
        for name in sorted(filenames):
            if name in SKIP_FILES or name.endswith((".pth", ".pyc")):
                continue
            if not rel_dir and name in FROZEN_BOOTSTRAP:
                continue
            rel = os.path.join(rel_dir, name) if rel_dir else name
            path = os.path.join(dirpath, name)
            if os.path.islink(path) and not os.path.exists(path):
                continue
            src_path = pyembed.STDLIB_ROOT + "/" + rel
            if name.endswith(".py"):
                modname = rel[:-3].replace("/", ".")
                with open(path, "rb") as f:
                    raw = f.read()
                patched = stdlib_patches.apply(rel, raw.decode("utf-8"))
                if patched is not None:
                    m.add_module(modname, src_path, text=patched)
                else:
                    m.add_module(modname, src_path, file=path)
            else:
                m.add_file(src_path, src_path, file=path)
    m.place_modules_first(START_MODULES)
    m.add_namespace(pyembed.STDLIB_ROOT, ".")
    m.add_no_check_imports(pyembed.STDLIB_ROOT, NO_CHECK_IMPORTS)

    # lib2to3 reads its grammars as pickles through pkgutil.get_data when the
    # text grammar is not a file on disk, which it never is here.
    if os.path.isfile(os.path.join(lib, "lib2to3", "Grammar.txt")):
        import warnings
        with warnings.catch_warnings():
            warnings.simplefilter("ignore")
            from lib2to3.pgen2 import driver, pgen
        for name in ("Grammar.txt", "PatternGrammar.txt"):
            pickle_name = os.path.basename(driver._generate_pickle_name(name))
            out = os.path.join(args.out_dir, "lib2to3", pickle_name)
            os.makedirs(os.path.dirname(out), exist_ok=True)
            pgen.generate_grammar(os.path.join(lib, "lib2to3", name)).dump(out)
            src_path = pyembed.STDLIB_ROOT + "/lib2to3/" + pickle_name
            m.add_file(src_path, src_path, file=out)

    dynload = os.path.join(lib, "lib-dynload")
    suffix = ".cpython-311-x86_64-linux-gnu.so"
    for name in sorted(os.listdir(dynload)):
        if name.endswith(suffix):
            mod = name[:-len(suffix)]
            if mod not in SKIP_EXTENSIONS:
                m.add_extension(mod, os.path.join(dynload, name))

    m.compile_all(args.jobs)
    m.write()


if __name__ == "__main__":
    main()
