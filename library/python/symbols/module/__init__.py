"""Tables of the functions linked into the executable, for ctypes:
find_library answers with a table instead of a file, and CDLL takes the
functions from it without loading anything."""

import subprocess

from collections import defaultdict

from .syms import load, syms


def gen_builtin():
    res = defaultdict(dict)

    for k, v in syms.items():
        mod, sym = k.split('|')

        res[mod][sym] = v

    return res


builtin_symbols = gen_builtin()
caps = builtin_symbols['_capability']


def find_library(name, find_next):
    subst = {
        'rt': 'c',
        'pthread': 'c',
        'm': 'c',
    }

    table = subst.get(name, name)
    builtin = builtin_symbols.get(table)

    if builtin:
        # A table over a library loaded on first call: load it now, so that one that
        # cannot be loaded fails here with the reason (OSError).
        load(table)
        return {
            'name': name,
            'symbols': builtin,
        }

    if 'musl' in caps:
        return None

    try:
        subprocess.Popen.__patched__

        return None
    except Exception:
        pass

    return find_next(name)
