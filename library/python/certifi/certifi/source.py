"""certifi.where() for an interpreter without the built-in bundle: the file
certs/cacert.pem of the source tree. The tree is found from this module's own
path when it was loaded from disk, else from the source root the executable
is configured with; a relative location (the current directory) is never used."""

import os


def _source_root():
    if os.path.isabs(__file__):
        here = __file__
    else:
        try:
            import __res
        except ImportError:
            return None
        here = __res.source_tree_path(__file__)
        if not here:
            return None
        here = os.fsdecode(here)
    # the root above library/python/certifi/certifi/source.py
    return os.sep.join(os.path.normpath(here).split(os.sep)[:-5])


_root = _source_root()
pem = os.path.join(_root, 'certs', 'cacert.pem') if _root else None


def where():
    return pem
