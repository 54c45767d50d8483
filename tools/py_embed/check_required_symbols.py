"""Fails when a Python program does not export a symbol that one of the shared objects
it stores takes from it (so_imports.py lists them, one link-options file per object).

Such a symbol is resolved when the object is loaded, at its first import: checked
here, a missing definition fails the build instead.

Usage: check_required_symbols.py PROGRAM RSP...
"""

import sys

import so_imports


def main():
    program, rsps = sys.argv[1], sys.argv[2:]
    if not rsps:
        return  # the program stores no shared object
    exported = so_imports.dynamic_symbols(program, undefined=False)
    missing = {}
    for rsp in rsps:
        for name in so_imports.read_link_options(rsp) - exported:
            missing.setdefault(name, rsp)
    if missing:
        raise SystemExit("%s does not export what its stored shared objects take from it:\n%s" % (
            program, "\n".join("  %s (%s)" % (name, missing[name]) for name in sorted(missing))))


if __name__ == "__main__":
    main()
