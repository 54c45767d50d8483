"""`MetaBase`: a metaclass whose `__alterdict__` may rewrite a class's
namespace before the class is made."""

__all__ = ["MetaBase"]


class MetaBase(type):
    def __new__(mcs, name, bases, dict):
        mcs.__alterdict__(name, bases, dict)
        return type.__new__(mcs, name, bases, dict)

    @classmethod
    def __alterdict__(mcs, name, bases, dict):
        pass
