"""certifi.where() for an interpreter without the built-in bundle: the file
certs/cacert.pem of the source tree. The tree is found from this module's own
path when it was loaded from disk, else from the source root the executable
is configured with; a relative location (the current directory) is never used."""

import os


def _source_root():
    here = os.path.abspath(__file__) if os.path.isabs(__file__) else None
    if here:
        return os.sep.join(here.split(os.sep)[:-5])
    try:
        import __res
    except ImportError:
        return None
    root = __res.K_PYTHON_SOURCE_ROOT
    return os.fsdecode(root) if root else None


_root = _source_root()
pem = os.path.join(_root, 'certs', 'cacert.pem') if _root else None


def where():
    return pem
