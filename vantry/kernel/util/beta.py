"""The beta level of a service (0 in production)."""

__all__ = ["set", "level", "args", "packageSuffix", "portOffset"]

_level = 0


def set(level=1):
    global _level
    _level = level


def level():
    return _level


def args():
    return "" if _level == 0 else " --beta"


def packageSuffix():
    return {0: "", 1: "-beta", 2: "-alpha"}.get(_level, "-eap")


def portOffset():
    from api.config import basePortOffset
    return _level + basePortOffset()
