"""Writes the dynamic list of a Python program: the symbols its executable exports.

Usage: export_list.py OUT_LIST --archive LIBPYTHON_A [--jobs N] [--cache DIR] --manifests MANIFEST...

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
import hashlib
import json
import os
import re
import subprocess
import tempfile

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


class FileFacts:
    """What nm and ldd tell of a file, kept in a directory between runs: every program
    of a tree stores mostly the same shared objects, and reading them all again for
    each program's list costs more than linking it. A fact is keyed by the file's path
    and what stat tells of its contents; a file that changes is read again."""

    def __init__(self, directory):
        self.directory = directory
        if directory:
            os.makedirs(directory, exist_ok=True)

    def get(self, kind, path, read):
        if not self.directory:
            return read(path)
        st = os.stat(path)
        key = "\0".join((kind, os.path.realpath(path), str(st.st_ino), str(st.st_size), str(st.st_mtime_ns)))
        entry = os.path.join(self.directory, hashlib.sha1(key.encode()).hexdigest() + ".json")
        try:
            with open(entry, encoding="utf-8") as f:
                return json.load(f)
        except (OSError, ValueError):
            pass
        value = read(path)
        value = sorted(value) if isinstance(value, set) else value
        # Programs are listed side by side: an entry appears whole or not at all.
        fd, tmp = tempfile.mkstemp(dir=self.directory)
        with os.fdopen(fd, "w", encoding="utf-8") as f:
            json.dump(value, f)
        os.replace(tmp, entry)
        return value


def stored_object_symbols(paths, jobs, facts=FileFacts(None)):
    """so_imports.program_symbols of each shared object and the symbols it defines,
    reading each shared library once (nm and ldd run a few at a time)."""
    def symbols(undefined):
        return lambda p: set(facts.get("undefined" if undefined else "defined", p,
                                       lambda q: so_imports.dynamic_symbols(q, undefined=undefined)))

    with concurrent.futures.ThreadPoolExecutor(jobs) as pool:
        undefined = list(pool.map(symbols(True), paths))
        defined = list(pool.map(symbols(False), paths))
        libraries = list(pool.map(lambda p: facts.get("libraries", p, so_imports.shared_libraries), paths))
        unique = sorted({lib for libs in libraries for lib in libs})
        library_symbols = dict(zip(unique, pool.map(symbols(False), unique)))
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
    ap.add_argument("--cache", help="directory that keeps what nm and ldd told between runs")
    args = ap.parse_args()
    facts = FileFacts(args.cache)
    names = set(facts.get("c_api", args.archive, c_api))
    paths = sorted({path for manifest in args.manifests for path in stored_shared_objects(manifest)})
    names |= stored_object_symbols(paths, args.jobs, facts)
    # Quoted: a name is matched as it stands, not as a pattern.
    write_if_changed(args.out, "{\n" + "".join('  "%s";\n' % name for name in sorted(names)) + "};\n")


if __name__ == "__main__":
    main()
