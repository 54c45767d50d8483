"""Changes to the standard library for the standalone executable.

Each patch replaces one exact piece of Debian's CPython 3.11 source; a piece
that is not found exactly once stops the build, so a changed interpreter
package is noticed at once instead of silently losing a change.
"""

_SITE_MAIN_OLD = """    orig_path = sys.path[:]
    known_paths = removeduppaths()
    if orig_path != sys.path:
        # removeduppaths() might make sys.path absolute.
        # fix __file__ and __cached__ of already imported modules too.
        abs_paths()

    known_paths = venv(known_paths)
    if ENABLE_USER_SITE is None:
        ENABLE_USER_SITE = check_enableusersite()
    known_paths = addusersitepackages(known_paths)
    known_paths = addsitepackages(known_paths)
    setquit()"""

_SITE_MAIN_NEW = """    # The standalone executable carries its modules inside itself: no
    # directory is added to the module path, no .pth file is read.
    if ENABLE_USER_SITE is None:
        ENABLE_USER_SITE = check_enableusersite()
    setquit()"""

_LINECACHE_OLD = """    if not filename or (filename.startswith('<') and filename.endswith('>')):
        return []

    fullname = filename
"""

_LINECACHE_NEW = """    if not filename or (filename.startswith('<') and filename.endswith('>')):
        return []

    if not os.path.isabs(filename):
        # Sources of embedded modules live among the executable's resources.
        import __res
        key = __res.importer.file_source(filename)
        if key:
            data = __res.find(key)
            assert data is not None, filename
            data = data.decode('UTF-8')
            lines = [line + '\\n' for line in data.splitlines()]
            cache[filename] = (len(data), None, lines, filename)
            return lines

    fullname = filename
"""

_GETTEXT_IMPORT_OLD = """import os
import re
import sys
"""

_GETTEXT_IMPORT_NEW = """import os
import re
import sys

try:
    import __res
except ImportError:
    __res = None
"""

_GETTEXT_FIND_OLD = """        if os.path.exists(mofile):"""
_GETTEXT_FIND_NEW = """        if (__res is not None and __res.resfs_src(mofile, resfs_file=True)) or os.path.exists(mofile):"""

_GETTEXT_TRANSLATION_OLD = """        if t is None:
            with open(mofile, 'rb') as fp:
                t = _translations.setdefault(key, class_(fp))"""
_GETTEXT_TRANSLATION_NEW = """        if t is None:
            mobytes = __res.resfs_read(mofile) if __res is not None else None
            if mobytes:
                import io
                t = _translations.setdefault(key, class_(io.BytesIO(mobytes)))
            else:
                with open(mofile, 'rb') as fp:
                    t = _translations.setdefault(key, class_(fp))"""

_CTYPES_INIT_OLD = """        if handle is None:
            self._handle = _dlopen(self._name, mode)
        else:
            self._handle = handle"""
_CTYPES_INIT_NEW = """        self._builtin = {}
        if handle is None:
            if isinstance(name, dict):
                # A table of functions linked into the executable
                # (library.python.symbols.module.find_library).
                self._builtin = name['symbols']
                self._name = name['name']
                self._handle = 0
            else:
                self._handle = _dlopen(self._name, mode)
        else:
            self._handle = handle"""

_CTYPES_GETITEM_OLD = """    def __getitem__(self, name_or_ordinal):
        func = self._FuncPtr((name_or_ordinal, self))"""
_CTYPES_GETITEM_NEW = """    def __getitem__(self, name_or_ordinal):
        if self._builtin:
            if name_or_ordinal not in self._builtin:
                raise AttributeError("function %r not found" % name_or_ordinal)
            func = self._FuncPtr(self._builtin[name_or_ordinal])
        else:
            func = self._FuncPtr((name_or_ordinal, self))"""

_CTYPES_WIN_OLD = """                if '/' in name or '\\\\' in name:"""
_CTYPES_WIN_NEW = """                if isinstance(name, str) and ('/' in name or '\\\\' in name):"""

_CTYPES_PYTHONAPI_OLD = """else:
    pythonapi = PyDLL(None)
"""
_CTYPES_PYTHONAPI_NEW = """else:
    try:
        pythonapi = PyDLL(None)
    except:
        try:
            from ctypes.util import find_library as _find_library
            pythonapi = PyDLL(_find_library('python'))
        except:
            pythonapi = PyDLL(dict(name='python', symbols={}))
"""

_CTYPES_UTIL_OLD = """################################################################
# test code
"""
_CTYPES_UTIL_NEW = """try:
    from library.python.symbols.module import find_library as _find_library
except ImportError:
    pass
else:
    _next_find_library = find_library

    def find_library(name):
        return _find_library(name, _next_find_library)

################################################################
# test code
"""

_SSL_DEFAULT_CERTS_OLD = """    def load_default_certs(self, purpose=Purpose.SERVER_AUTH):
        if not isinstance(purpose, _ASN1Object):
            raise TypeError(purpose)
        if sys.platform == "win32":
            for storename in self._windows_cert_stores:
                self._load_windows_store_certs(storename, purpose)
        self.set_default_verify_paths()
"""
_SSL_DEFAULT_CERTS_NEW = """    def load_default_certs(self, purpose=Purpose.SERVER_AUTH):
        # Only the executable's own bundle is trusted by default, never the
        # machine's trust store.
        if not isinstance(purpose, _ASN1Object):
            raise TypeError(purpose)
        self.load_verify_locations(cadata=builtin_cadata())
"""

_SSL_CADATA_OLD = """class SSLContext(_SSLContext):"""
_SSL_CADATA_NEW = """_builtin_cadata = None


def builtin_cadata():
    \"\"\"The trusted root certificates carried by the executable, as PEM text.\"\"\"
    global _builtin_cadata
    if _builtin_cadata is None:
        import __res
        data = __res.find(b'/builtin/cacert')
        # Comment lines may hold non-ASCII text; PEM itself is ASCII.
        _builtin_cadata = data.decode('ASCII', errors='ignore')
    return _builtin_cadata


class SSLContext(_SSLContext):"""

_MP_SPAWN_OLD = """    if getattr(sys, 'frozen', False):
        return ([sys.executable, '--multiprocessing-fork'] +"""
_MP_SPAWN_NEW = """    if getattr(sys, 'frozen', False) and not getattr(sys, 'is_standalone_binary', False):
        return ([sys.executable, '--multiprocessing-fork'] +"""

_MP_UTIL_OLD = """    passfds = tuple(sorted(map(int, passfds)))
    errpipe_read, errpipe_write = os.pipe()
    try:
        return _posixsubprocess.fork_exec(
            args, [path], True, passfds, None, None,"""
_MP_UTIL_NEW = """    passfds = tuple(sorted(map(int, passfds)))
    env = None
    if getattr(sys, 'is_standalone_binary', False):
        # The child runs the interpreter's own command line of the executable.
        env = [k + b'=' + v for k, v in os.environb.items()
               if b'=' not in k and k != b'K_PYTHON_ENTRY_POINT']
        env.append(b'K_PYTHON_ENTRY_POINT=:main')
    errpipe_read, errpipe_write = os.pipe()
    try:
        return _posixsubprocess.fork_exec(
            args, [path], True, passfds, None, env,"""

PATCHES = {
    "site.py": [(_SITE_MAIN_OLD, _SITE_MAIN_NEW)],
    "linecache.py": [(_LINECACHE_OLD, _LINECACHE_NEW)],
    "gettext.py": [
        (_GETTEXT_IMPORT_OLD, _GETTEXT_IMPORT_NEW),
        (_GETTEXT_FIND_OLD, _GETTEXT_FIND_NEW),
        (_GETTEXT_TRANSLATION_OLD, _GETTEXT_TRANSLATION_NEW),
    ],
    "ctypes/__init__.py": [
        (_CTYPES_INIT_OLD, _CTYPES_INIT_NEW),
        (_CTYPES_GETITEM_OLD, _CTYPES_GETITEM_NEW),
        (_CTYPES_WIN_OLD, _CTYPES_WIN_NEW),
        (_CTYPES_PYTHONAPI_OLD, _CTYPES_PYTHONAPI_NEW),
    ],
    "ctypes/util.py": [(_CTYPES_UTIL_OLD, _CTYPES_UTIL_NEW)],
    "ssl.py": [
        (_SSL_CADATA_OLD, _SSL_CADATA_NEW),
        (_SSL_DEFAULT_CERTS_OLD, _SSL_DEFAULT_CERTS_NEW),
    ],
    "multiprocessing/spawn.py": [(_MP_SPAWN_OLD, _MP_SPAWN_NEW)],
    "multiprocessing/util.py": [(_MP_UTIL_OLD, _MP_UTIL_NEW)],
}


def apply_patches(patches, rel_path, text):
    """Returns text with every (old, new) of patches applied, or None without patches."""
    if not patches:
        return None
    for old, new in patches:
        n = text.count(old)
        if n != 1:
            raise SystemExit("patches: %s: expected one match of %r, found %d" % (rel_path, old[:60], n))
        text = text.replace(old, new)
    return text


def apply(rel_path, text):
    """Returns the patched text of the stdlib file rel_path, or None when unchanged."""
    return apply_patches(PATCHES.get(rel_path), rel_path, text)


if __name__ == "__main__":
    import sys
    root = sys.argv[1] if len(sys.argv) > 1 else "/usr/lib/python3.11"
    for rel in PATCHES:
        with open(root + "/" + rel, encoding="utf-8") as f:
            apply(rel, f.read())
    print("all patches apply")
