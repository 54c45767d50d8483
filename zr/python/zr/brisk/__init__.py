"""Brisk entry points of the native module, when it can be imported
(`AVAILABLE`)."""

import sys

AVAILABLE = False

_MISSING_NATIVE_NAMES = ("zr_kson_bindings", "kson_lib", "zr_kson_bindings.kson_lib")

_bindings = None
try:
    import zr_kson_bindings as _bindings
except ImportError as _error:
    if not (isinstance(_error, ModuleNotFoundError) and _error.name in _MISSING_NATIVE_NAMES):
        print("Warning! Failed to import brisk bindings: " + str(_error), file=sys.stderr)
else:
    # The native module may carry its KSON half only.
    if not (hasattr(_bindings, "load_brisk") and hasattr(_bindings, "dump_brisk")):
        _bindings = None


def _missing(name):
    def missing(*args, **kwargs):
        raise NotImplementedError("The Brisk bindings have no " + name)

    return missing


if _bindings is not None:
    load = _bindings.load_brisk
    dump = _bindings.dump_brisk
    # The structured (typed) entry points may be absent from the bindings.
    load_structured = getattr(_bindings, "load_brisk_structured", None) or _missing("load_brisk_structured")
    dump_structured = getattr(_bindings, "dump_brisk_structured", None) or _missing("dump_brisk_structured")
    BriskRecord = _bindings.BriskRecord
    BriskSchema = _bindings.BriskSchema
    BriskTableSwitch = _bindings.BriskTableSwitch
    BriskOtherColumns = _bindings.BriskOtherColumns
    AVAILABLE = True
