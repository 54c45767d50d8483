"""The cluster suite's client packages. In the standalone program an
installed suite on the host supplies the `api` and `library` modules that
the program does not carry (the program's own come first)."""

import os
import sys

if getattr(sys, "is_standalone_binary", False):
    __path__.append("/vantry/api")
    _supervisor = os.environ.get("VANTRY_SUPERVISOR_PATH")
    if _supervisor:
        __path__.append(os.path.join(_supervisor, "base/active/api"))
        __path__.append(os.path.join(_supervisor, "vantry/api"))
    import library
    library.__path__.append("/vantry/library")
    sys.path.append("/vantry")
