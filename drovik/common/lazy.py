"""Deferred values and lazy module loaders, for breaking import cycles."""

import importlib


class Deferred(object):
    """Calling it returns builder(), built on the first call only."""

    _UNSET = object()

    def __init__(self, builder, value_repr="<>"):
        self.__builder = builder
        self.__value_repr = value_repr
        self.__value = self._UNSET

    def __call__(self):
        if self.__value is self._UNSET:
            self.__value = self.__builder()
        return self.__value

    def __repr__(self):
        return "<" + type(self).__name__ + ":" + self.__value_repr + ">"


class DeferredProxy(object):
    """Forwards attribute, item, iteration and membership operations to builder(),
    built on first use (a result of None counts as not built)."""

    def __init__(self, builder):
        object.__setattr__(self, "_DeferredProxy__builder", builder)
        object.__setattr__(self, "_DeferredProxy__obj", None)

    def __target(self):
        obj = object.__getattribute__(self, "_DeferredProxy__obj")
        if obj is None:
            obj = object.__getattribute__(self, "_DeferredProxy__builder")()
            object.__setattr__(self, "_DeferredProxy__obj", obj)
        return obj

    def __getattr__(self, name):
        return getattr(self.__target(), name)

    def __setattr__(self, name, value):
        setattr(self.__target(), name, value)

    def __getitem__(self, key):
        return self.__target()[key]

    def __setitem__(self, key, value):
        self.__target()[key] = value

    def __iter__(self):
        return iter(self.__target())

    def __contains__(self, item):
        return item in self.__target()


class LazyLoader(object):
    """Stands for the module named `module` or, with `symbol`, for that attribute of it."""

    def __init__(self, module, symbol=None):
        self.__module = module
        self.__symbol = symbol

    def __target(self):
        target = importlib.import_module(self.__module)
        if self.__symbol is not None:
            target = getattr(target, self.__symbol)
        return target

    def __getattr__(self, name):
        if name.startswith("_LazyLoader__"):
            raise AttributeError(name)
        return getattr(self.__target(), name)

    def __call__(self, *args, **kwargs):
        return self.__target()(*args, **kwargs)


def package_exports(package, modules=(), names=None):
    """`__getattr__` and `__dir__` of a package whose sub-modules (`modules`) and
    names (`names`: name -> sub-module holding it) load on first use:

        __getattr__, __dir__ = package_exports(__name__, ("a", "b"), {"Thing": "a"})
    """
    modules = tuple(modules)
    names = dict(names or {})

    def __getattr__(name):
        namespace = vars(importlib.import_module(package))
        if name in modules:
            value = importlib.import_module(package + "." + name)
        elif name in names:
            value = getattr(importlib.import_module(package + "." + names[name]), name)
        else:
            raise AttributeError("module {!r} has no attribute {!r}".format(package, name))
        namespace[name] = value
        return value

    def __dir__():
        return sorted(set(vars(importlib.import_module(package))) | set(modules) | set(names))

    return __getattr__, __dir__
