"""The Python face of the native KSON module `kson_lib`.

An ImportError of the native module propagates: `zr.kson` and `zr.brisk` decide
what to do without it."""

try:
    from . import kson_lib as _lib  # noqa: F401
except ImportError:
    import kson_lib as _lib

load = _lib.load
loads = _lib.loads
dump = _lib.dump
dumps = _lib.dumps
loads_proto = _lib.loads_proto
dumps_proto = _lib.dumps_proto

# The Brisk half of the native module may be absent: its names are then missing here
# too, and zr.brisk stays unavailable.
for _name in (
    "load_brisk",
    "load_brisk_structured",
    "dump_brisk",
    "dump_brisk_structured",
    "BriskRecord",
    "BriskSchema",
    "BriskTableSwitch",
    "BriskOtherColumns",
):
    if hasattr(_lib, _name):
        globals()[_name] = getattr(_lib, _name)
del _name

if hasattr(_lib, "parse_kpath"):
    parse_kpath = _lib.parse_kpath

try:
    from .version import COMMIT, VERSION, __version__  # noqa: F401
except ImportError:
    VERSION = COMMIT = __version__ = "unknown"
