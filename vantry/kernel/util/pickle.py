"""The standard pickle module with the highest protocol always, and
reducers for bound methods, plain lambdas and OSError (errno carried by its
symbolic name). Importing it registers the reducers process-wide.

`Unpickler` resolves stored globals only through the override registry: a
class must be registered with `register_unpickle_override` to be loaded
by it.
"""

import copyreg
import io
import sys
import errno as _errno
import marshal
import pickle as _pickle
import types
from pickle import *  # noqa: F401,F403
from pickle import PicklingError, UnpicklingError, HIGHEST_PROTOCOL  # noqa: F401

_overrides = {}


def register_unpickle_override(module, name, callback):
    """The stored global (module, name) resolves to callback from now on."""
    _overrides[(module, name)] = callback


def _byReference(func):
    """Whether the standard pickler can store a function by its name."""
    target = sys.modules.get(func.__module__)
    try:
        for part in func.__qualname__.split("."):
            target = getattr(target, part)
    except AttributeError:
        return False
    return target is func


class Pickler(_pickle.Pickler):
    """A pickler with the highest protocol that also stores plain lambdas."""

    def __init__(self, file, *args, **kwargs):
        kwargs.pop("protocol", None)
        _pickle.Pickler.__init__(self, file, HIGHEST_PROTOCOL, *args[1:], **kwargs)

    def reducer_override(self, obj):
        if type(obj) is types.FunctionType and not _byReference(obj):
            return _reduceFunction(obj)
        return NotImplemented


def dump(obj, file, *args, **kwargs):
    Pickler(file, *args, **kwargs).dump(obj)


def dumps(obj, *args, **kwargs):
    buffer = io.BytesIO()
    Pickler(buffer, *args, **kwargs).dump(obj)
    return buffer.getvalue()


class Unpickler(_pickle.Unpickler):
    """An unpickler that loads only the globals of the override registry."""

    def find_class(self, module, name):
        try:
            return _overrides[(module, name)]
        except KeyError:
            raise UnpicklingError("global '%s.%s' is not allowed" % (module, name))


def string_of_errno(errnum):
    return _errno.errorcode[errnum]


def errno_of_string(errstr):
    return getattr(_errno, errstr, None) if errstr in _errno.errorcode.values() else None


def _reduceMethod(method):
    obj, func = method.__self__, method.__func__
    name = func.__name__
    if name.startswith("__") and not name.endswith("__"):
        for cls in type(obj).__mro__:
            mangled = "_%s%s" % (cls.__name__.lstrip("_"), name)
            if getattr(cls, mangled, None) is func or cls.__dict__.get(mangled) is func:
                name = mangled
    return getattr, (obj, name)


def _unpickle_lambda(name, defaults, imports, code):
    import importlib
    names = dict((alias, importlib.import_module(module)) for alias, module in imports.items())
    return types.FunctionType(marshal.loads(code), names, name, defaults)


def _reduceFunction(func):
    # Called for functions the standard pickler cannot store by reference.
    name = func.__name__
    if name != "<lambda>":
        raise PicklingError("Can't pickle function object: {}".format(name))
    if func.__closure__:
        raise PicklingError("Can't pickle closures, only clean lambda allowed: {}".format(name))
    code = func.__code__
    local = set(code.co_varnames) | set(code.co_freevars) | set(code.co_cellvars)
    imports = dict((n, func.__globals__[n].__name__) for n in code.co_names
                   if n not in local and isinstance(func.__globals__.get(n), types.ModuleType))
    return _unpickle_lambda, (name, func.__defaults__, imports, marshal.dumps(code))


def _reduceOSError(err):
    if isinstance(err.errno, int):
        err.errno = string_of_errno(err.errno)
        err.args = (err.errno, err.strerror)
    return err.__reduce__()


def _makeOSErrorLoader(cls):
    def load(*args):
        err = cls(*args)
        if isinstance(err.errno, str):
            err.errno = errno_of_string(err.errno)
            err.args = (err.errno, err.strerror)
        return err
    return load


copyreg.pickle(types.MethodType, _reduceMethod)
copyreg.pickle(types.FunctionType, _reduceFunction)
copyreg.pickle(OSError, _reduceOSError)
for _name in ("EnvironmentError", "OSError", "IOError"):
    register_unpickle_override("exceptions", _name, _makeOSErrorLoader(OSError))
del _name
