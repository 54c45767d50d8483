"""Writes the dynamic list of a Python program: the symbols its executable exports.

Usage: export_list.py OUT_LIST --archive LIBPYTHON_A [--jobs N] --manifests MANIFEST...

A program exports only what is looked up in it at run time, not every symbol:
- the interpreter's C API (every global Py*/_Py* symbol of LIBPYTHON_A): extension
  modules and ctypes.pythonapi look them up;
- for every shared object the program stores (the "py/so/" records of the resource
  groups' manifests: its own shared objects, the standard library's and the
  third-party extension modules) the symbols it takes from the program
  (so_imports.py), and the symbols it defines itself: where the program defines one
  too (a template's static data, a class's type information), the shared object
  binds to the program's, so that both use one copy.
The linker exports a listed symbol only where the program defines it; the symbols of
the program that its shared libraries refer to (the allocator's) it exports anyway.
"""

import argparse
import concurrent.futures
import re
import subprocess

import so_imports
from pyembed import write_if_changed

C_API = re.compile(r"_?Py")


def c_api(archive):
    out = subprocess.run(["nm", "--defined-only", "--extern-only", archive],
                         check=True, capture_output=True, text=True).stdout
    names = set()
    for line in out.splitlines():
        fields = line.split()
        if len(fields) == 3 and C_API.match(fields[2]):
            names.add(fields[2])
    return names


def stored_shared_objects(manifest):
    paths = []
    with open(manifest, encoding="utf-8") as f:
        for line in f:
            fields = line.rstrip("\n").split("\t")
            if len(fields) == 3 and fields[1].startswith("py/so/"):
                paths.append(fields[2])
    return paths


def stored_object_symbols(paths, jobs):
    """so_imports.program_symbols of each shared object and the symbols it defines,
    reading each shared library once (nm and ldd run a few at a time)."""
    with concurrent.futures.ThreadPoolExecutor(jobs) as pool:
        undefined = list(pool.map(lambda p: so_imports.dynamic_symbols(p, undefined=True), paths))
        defined = list(pool.map(lambda p: so_imports.dynamic_symbols(p, undefined=False), paths))
        libraries = list(pool.map(so_imports.shared_libraries, paths))
        unique = sorted({lib for libs in libraries for lib in libs})
        library_symbols = dict(zip(unique, pool.map(lambda p: so_imports.dynamic_symbols(p, undefined=False), unique)))
    names = set()
    for needed, own, libs in zip(undefined, defined, libraries):
        for lib in libs:
            needed = needed - library_symbols[lib]
        names |= needed | own
    return names


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("out")
    ap.add_argument("--archive", required=True)
    ap.add_argument("--manifests", nargs="*", default=[])
    ap.add_argument("--jobs", type=int, default=3)
    args = ap.parse_args()
    names = c_api(args.archive)
    paths = sorted({path for manifest in args.manifests for path in stored_shared_objects(manifest)})
    names |= stored_object_symbols(paths, args.jobs)
    # Quoted: a name is matched as it stands, not as a pattern.
    write_if_changed(args.out, "{\n" + "".join('  "%s";\n' % name for name in sorted(names)) + "};\n")


if __name__ == "__main__":
    main()
