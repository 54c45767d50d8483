"""Caching decorators, integer packing into characters, daemon threads and
formatting of sizes, dates and durations for humans."""

import datetime
import functools
import os
import threading
import time

__all__ = ["cachingMethod", "clearCachingMethod", "cachingFunction", "clearCachingFunction",
           "intFromStr", "intToStr", "daemonthr", "safeOpen", "size2str", "dt2str", "ts2str",
           "td2str", "td2s"]

_CACHE_PREFIX = "cached__"
_FUNCTION_ATTR = _CACHE_PREFIX + "%s" % "result"


def cachingMethod(method):
    """Caches the result of a method without arguments on its instance."""
    attr = _CACHE_PREFIX + method.__name__

    @functools.wraps(method)
    def wrapper(self):
        try:
            return self.__dict__[attr]
        except KeyError:
            value = self.__dict__[attr] = method(self)
            return value

    return wrapper


def clearCachingMethod(method):
    """Forgets the result that `cachingMethod` stored for a bound method."""
    method.__self__.__dict__.pop(_CACHE_PREFIX + method.__name__, None)


def cachingFunction(function):
    """Caches the result of a function without arguments."""

    @functools.wraps(function)
    def wrapper():
        try:
            return getattr(wrapper, _FUNCTION_ATTR)
        except AttributeError:
            value = function()
            setattr(wrapper, _FUNCTION_ATTR, value)
            return value

    return wrapper


def clearCachingFunction(function):
    """Forgets the result stored by a `cachingFunction` wrapper."""
    try:
        delattr(function, _FUNCTION_ATTR)
    except AttributeError:
        pass


def intFromStr(s):
    """The integer whose little-endian bytes are the character codes of s."""
    value = 0
    for i, c in enumerate(s):
        value |= ord(c) << (8 * i)
    return value


def intToStr(digit, ln=None):
    """Inverse of `intFromStr`; with ln, exactly ln characters (cut or padded with NUL)."""
    chars = []
    while digit and (ln is None or len(chars) < ln):
        chars.append(chr(digit & 0xFF))
        digit >>= 8
    if ln is not None:
        chars.extend("\0" * (ln - len(chars)))
    return "".join(chars)


def daemonthr(target, *args, **kwargs):
    """A daemon thread running target(*args, **kwargs). The keywords "__name"
    (thread name) and "__start" (default true) are taken out of kwargs."""
    name = kwargs.pop("__name", "DaemonThread {}".format(target))
    start = kwargs.pop("__start", True)
    thread = threading.Thread(target=target, args=args, kwargs=kwargs, name=name)
    thread.daemon = True
    if start:
        thread.start()
    return thread


def safeOpen(path, mode):
    """open(), creating the missing parent directories when the first try fails."""
    try:
        return open(path, mode)
    except Exception:
        try:
            os.makedirs(os.path.dirname(path))
        except Exception:
            pass
        return open(path, mode)


_SIZE_UNITS = ["byte(s)"] + ["%siB" % c for c in "KMGTPEZY"]


def size2str(size):
    """A size in bytes as text with two decimals and a binary unit: 1536 -> 1.50KiB."""
    size = float(size)
    for unit in _SIZE_UNITS:
        if abs(size) < 0x400 or unit == _SIZE_UNITS[-1]:
            return "%.2f%s" % (size, unit)
        size /= 0x400


_DATE_FORMAT = "%Y-%m-%d %H:%M:%S"


def dt2str(x):
    return "None" if x is None else x.strftime(_DATE_FORMAT)


def ts2str(x):
    return "None" if x is None else time.strftime(_DATE_FORMAT, time.localtime(x))


def td2s(x):
    """Whole seconds of a timedelta (microseconds dropped)."""
    return x.seconds + x.days * 86400


_TD_WORDS = ("day", "hour", "minute", "second")


def td2str(delta, full=False):
    """A duration as "01h 02m 05s", or with full as "01 hour(s) 02 minute(s) 05 second(s)"."""
    if not isinstance(delta, datetime.timedelta):
        delta = datetime.timedelta(seconds=delta)
    minutes, seconds = divmod(delta.seconds, 60)
    hours, minutes = divmod(minutes, 60)
    parts = (delta.days, hours, minutes, seconds)
    if full:
        return " ".join("%02d %s(s)" % (value, word) for value, word in zip(parts, _TD_WORDS) if value)
    first = next((i for i, value in enumerate(parts[:3]) if value), 3)
    return " ".join("%02d%s" % (value, suffix) for value, suffix in zip(parts[first:], "dhms"[first:]))
