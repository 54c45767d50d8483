"""Helpers of the core service-manager client: registry merging, slotted
configuration objects, error mapping, the RPC client and the manager's
directories."""

import copy
import errno
import functools
import os
import re
import sys
import types

from kernel.util.functional import singleton
from kernel.util.config import reachedSafely

from api.vantcore.errors import CallTimeout, NotRunningError, VantcoreError

__all__ = ["merge_recursive", "dict2slotted", "wrap_exception", "rpc_client", "get_vantcore_root",
           "get_data_root", "get_sock_path", "human_time", "Config"]


class Config(dict):
    """Base of the slotted configuration objects."""
    __slots__ = ()


def merge_recursive(base, other):
    """A deep copy of base with other merged in, key by key for mappings."""
    if not isinstance(other, dict):
        return other
    if not isinstance(base, dict):
        return copy.deepcopy(other)
    result = copy.deepcopy(base)
    for key, value in other.items():
        if isinstance(result.get(key), dict):
            result[key] = merge_recursive(result[key], value)
        else:
            result[key] = copy.deepcopy(value)
    return result


_NOT_IDENTIFIER_START = re.compile(r"^[^A-Za-z_]")
_NOT_IDENTIFIER_CHAR = re.compile(r"[^A-Za-z0-9_]")


def _fixKey(key):
    key = _NOT_IDENTIFIER_START.sub("_", key)
    return _NOT_IDENTIFIER_CHAR.sub("_", key) or "_"


def dict2slotted(dct, fix_keys=True, base=Config):
    """An object of a new subclass of `base` whose slots are the mapping's
    keys: items as given, attributes with nested mappings converted too."""
    keys = [str(k) for k in dct]
    if fix_keys:
        keys = [_fixKey(k) for k in keys]
    if not all(k.isidentifier() for k in keys):
        raise TypeError("Unable to set %r as class slots: not an identifier detected." % (keys,))
    cls = type(base.__name__, (base,), {"__slots__": tuple(dict.fromkeys(keys))})
    obj = cls(dct)
    for key, value in zip(keys, dct.values()):
        object.__setattr__(obj, key, dict2slotted(value, fix_keys, base) if isinstance(value, dict) else value)
    return obj


def _isKnown(err, known):
    return any(isinstance(err, k) if isinstance(k, type) else type(err).__name__ == k for k in known)


def wrap_exception(*known):
    """Maps failures of a manager operation onto the vantcore errors."""

    def decorator(func):
        @functools.wraps(func)
        def wrapper(*args, **kwargs):
            try:
                return func(*args, **kwargs)
            except Exception as err:
                tb = err.__traceback__
                name = type(err).__name__
                if isinstance(err, OSError):
                    if err.errno in (errno.ECONNREFUSED, errno.ENOENT):
                        raise NotRunningError(err, error=err).with_traceback(tb)
                    raise
                if _isKnown(err, known):
                    raise
                if name == "CallFail":
                    raise err.args[3].with_traceback(tb)
                if name == "CallTimeout":
                    raise CallTimeout(*err.args).with_traceback(tb)
                if isinstance(err, KeyError):
                    raise VantcoreError("KeyError: %s" % (err.args[0] if err.args else "")).with_traceback(tb)
                raise VantcoreError(str(err)).with_traceback(tb)

        return wrapper

    return decorator


def _namespacePackage(name):
    module = sys.modules.get(name)
    if module is None:
        module = sys.modules[name] = types.ModuleType(name)
    if not hasattr(module, "__path__"):
        module.__path__ = []
    parent, _, last = name.rpartition(".")
    if parent:
        setattr(sys.modules[parent], last, module)
    return module


@singleton
def rpc_client(gevent=False):
    """The installed suite's RPC client of the manager's socket."""
    for name in ("vq", "vq.vantry", "vq.vantry.services"):
        services = _namespacePackage(name)
    lib = os.path.join(get_vantcore_root(), "lib")
    if lib not in services.__path__:
        services.__path__.append(lib)
    if gevent:
        from vq.vantry.services.vantcore.rpc.gevent_client import RPCClientGevent as client
    else:
        from vq.vantry.services.vantcore.rpc.client import RPCClient as client
    return client(get_sock_path(), None)


def _moduleCandidates(moduleFile):
    """Paths of this module to search the manager's directories from. A
    relative path counts from the file-system root, never from the current
    directory (the program records sources relative to its source tree)."""
    path = moduleFile if os.path.isabs(moduleFile) else "/" + moduleFile
    path = os.path.normpath(path)
    candidates = [path]
    parts = path.split("/")
    if len(parts) > 1 and parts[1] == "vantry" and os.path.islink("/vantry"):
        candidates.append(os.path.join("/", os.readlink("/vantry"), *parts[2:]))
    candidates.append(os.path.realpath(path))
    return candidates


def _findUp(moduleFile, levels, errorText):
    for candidate in _moduleCandidates(moduleFile):
        directory = os.path.dirname(candidate)
        for _ in range(levels):
            directory = os.path.dirname(directory)
        while os.path.dirname(directory) != directory:
            found = os.path.join(directory, "vantcore")
            try:
                if reachedSafely(found):
                    return found
            except OSError:
                pass
            directory = os.path.dirname(directory)
    raise RuntimeError(errorText)


def _fromEnvironment(name):
    value = os.environ.get(name)
    return os.path.abspath(value) if value and os.path.exists(value) else None


@singleton
def get_vantcore_root():
    return _fromEnvironment("VANTCORE_ROOT_PATH") or _findUp(__file__, 2, "Cannot find vantcore root dir")


def get_data_root():
    return _fromEnvironment("VANTCORE_DATA_PATH") or _findUp(__file__, 4, "Cannot find vantcore data dir")


@singleton
def get_sock_path():
    return os.environ.get("VANTCORE_RPC_SOCK") or os.path.join(get_data_root(), "rpc.sock")


def human_time(s):
    """Seconds as "250ms", "59s", "2m05s", "1h02m05s" or "1d01h01m01s"."""
    if s < 0:
        return ""
    if s < 1:
        return "%dms" % (s * 1000)
    s = int(s)
    days, rest = divmod(s, 86400)
    hours, rest = divmod(rest, 3600)
    minutes, seconds = divmod(rest, 60)
    if s < 60:
        return "%ds" % seconds
    if s < 3600:
        return "%dm%.2ds" % (minutes, seconds)
    if s < 86400:
        return "%dh%.2dm%.2ds" % (hours, minutes, seconds)
    return "%dd%.2dh%.2dm%.2ds" % (days, hours, minutes, seconds)
