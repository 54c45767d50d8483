"""Writes the link options that make a program define what an extension module's
shared object takes from it (k_py_native_module SHARED_OBJECT).

Usage: so_imports.py SHARED_OBJECT OUT_RSP

The shared object is loaded by the program on first import, and every symbol it
leaves undefined that none of its own shared libraries defines must come from the
program: the interpreter's API and the project's libraries. OUT_RSP gets one
"-Wl,--undefined=<symbol>" a line, so that the program's link pulls those
definitions in; check_required_symbols.py then fails the program's build when one
is still missing, instead of the import failing later. (LLVM's linker, which the
tree links with, has no --require-defined to do both.) Weak references are left
out: the loader accepts them unresolved.
"""

import re
import subprocess
import sys

from pyembed import write_if_changed

OPTION = "-Wl,--undefined="


def dynamic_symbols(path, undefined):
    option = "--undefined-only" if undefined else "--defined-only"
    out = subprocess.run(["nm", "-D", option, path], check=True, capture_output=True, text=True).stdout
    names = set()
    for line in out.splitlines():
        fields = line.split()
        if not fields:
            continue
        kind, name = fields[-2], fields[-1]
        if undefined and kind != "U":
            continue
        names.add(name.split("@")[0])
    return names


def shared_libraries(path):
    """Every shared library the object loads, as the dynamic loader finds them."""
    out = subprocess.run(["ldd", path], check=True, capture_output=True, text=True).stdout
    libs = []
    for line in out.splitlines():
        m = re.match(r"\s*\S+ => (/\S+) \(0x", line) or re.match(r"\s*(/\S+) \(0x", line)
        if m:
            libs.append(m.group(1))
        elif "not found" in line:
            raise SystemExit("so_imports: %s: %s" % (path, line.strip()))
    return libs


def program_symbols(so_path):
    """The symbols the shared object takes from the program that loads it."""
    needed = dynamic_symbols(so_path, undefined=True)
    for lib in shared_libraries(so_path):
        needed -= dynamic_symbols(lib, undefined=False)
    return needed


def write_link_options(out_path, symbols):
    write_if_changed(out_path, "".join("%s%s\n" % (OPTION, name) for name in sorted(symbols)))


def read_link_options(path):
    """The symbols of a file that write_link_options wrote."""
    with open(path, encoding="utf-8") as f:
        return {line.strip()[len(OPTION):] for line in f if line.startswith(OPTION)}


def main():
    so_path, out_path = sys.argv[1:3]
    write_link_options(out_path, program_symbols(so_path))


if __name__ == "__main__":
    main()
