"""A proxy that behaves as the object it holds, and can be pointed at
another object later (through its own attribute dictionary, key "obj")."""

import operator

__all__ = ["ObjProxy"]


class ObjProxy(object):
    def __init__(self, obj):
        self.__dict__["obj"] = obj

    def __getattr__(self, name):
        return getattr(self.__dict__["obj"], name)

    def __setattr__(self, name, value):
        setattr(self.__dict__["obj"], name, value)

    def __delattr__(self, name):
        delattr(self.__dict__["obj"], name)

    def __hash__(self):
        return hash(self.__dict__["obj"])

    def __repr__(self):
        return repr(self.__dict__["obj"])

    def __str__(self):
        return str(self.__dict__["obj"])

    def __bool__(self):
        return bool(self.__dict__["obj"])

    def __iter__(self):
        return iter(self.__dict__["obj"])

    def __divmod__(self, other):
        return divmod(self.__dict__["obj"], other)

    def __rdivmod__(self, other):
        return divmod(other, self.__dict__["obj"])


def _unary(fn):
    return lambda self: fn(self.__dict__["obj"])


def _binary(fn):
    return lambda self, other: fn(self.__dict__["obj"], other)


def _reflected(fn):
    return lambda self, other: fn(other, self.__dict__["obj"])


def _inplace(fn):
    def method(self, other):
        self.__dict__["obj"] = fn(self.__dict__["obj"], other)
        return self
    return method


for _name in ("len", "int", "float", "index", "neg", "pos", "abs", "invert"):
    setattr(ObjProxy, "__%s__" % _name,
            _unary({"len": len, "int": int, "float": float, "abs": abs}.get(_name) or getattr(operator, _name)))
for _name in ("getitem", "delitem", "contains", "eq", "ne", "lt", "le", "gt", "ge"):
    setattr(ObjProxy, "__%s__" % _name, _binary(getattr(operator, _name)))
ObjProxy.__setitem__ = lambda self, key, value: operator.setitem(self.__dict__["obj"], key, value)
for _name, _fn in (("add", operator.add), ("sub", operator.sub), ("mul", operator.mul),
                   ("truediv", operator.truediv), ("floordiv", operator.floordiv), ("mod", operator.mod),
                   ("pow", operator.pow), ("lshift", operator.lshift), ("rshift", operator.rshift),
                   ("and", operator.and_), ("or", operator.or_), ("xor", operator.xor)):
    setattr(ObjProxy, "__%s__" % _name, _binary(_fn))
    setattr(ObjProxy, "__r%s__" % _name, _reflected(_fn))
    setattr(ObjProxy, "__i%s__" % _name, _inplace(getattr(operator, "i" + _name)))
del _name, _fn
