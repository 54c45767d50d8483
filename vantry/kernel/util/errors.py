"""The suite's base exception and chained tracebacks.

An exception may carry, in its attribute `_traceback`, the formatted frames of
the earlier exceptions that led to it; `raiseEx` builds such a chain and
`formatException` prints it as one traceback:

    try:
        inner()
    except IOError as e:
        raiseEx(VantryError("remote run failed"), e, "catching remote run")
"""

import linecache
import sys
import traceback

__all__ = ["raiseEx", "formatException", "saveTraceback", "getTraceback", "setTraceback"]

_TRACEBACK_ATTR = sys.intern("_traceback")
_HEADER = "Traceback (most recent call last):\n"
_TITLE_WIDTH = 68
_THIS_FILE = __file__[:-1] if __file__.endswith((".pyc", ".pyo")) else __file__


def _makeError(cls, args, state):
    """Rebuilds a pickled `VantryBaseError` without calling its constructor."""
    err = cls.__new__(cls)
    err.args = args
    err.__dict__.update(state)
    return err


class VantryBaseError(Exception):
    """Base of every error of the suite: keyword arguments become attributes,
    the message is formatted with the positional arguments, pickling keeps
    every attribute whatever the subclass's constructor takes."""

    def __init__(self, *args, **kwargs):
        assert "args" not in kwargs, "'args' is reserved"
        message = kwargs.pop("message", "")
        Exception.__init__(self, *args)
        self.message = message
        for name, value in kwargs.items():
            setattr(self, name, value)

    def __str__(self):
        try:
            text = self.message or ""
            if not self.args:
                return text
            try:
                return text % self.args
            except Exception:
                pass
            try:
                formatted = text.format(*self.args, **self.__dict__)
                if formatted != text:
                    return formatted
            except Exception:
                pass
            if text:
                text += "; "
            return text + "args: %r" % (self.args,)
        except Exception:
            return "CANT FORMAT EXCEPTION (%s: message:%s, args:%s)!! Use .args to examine!" % (
                type(self).__name__, getattr(self, "message", None), self.args)

    def __repr__(self):
        items = [repr(a) for a in self.args] + ["message=%r" % (self.message,)]
        return "%s(%s)" % (type(self).__name__, ", ".join(items))

    def __reduce__(self):
        return _makeError, (type(self), self.args, self.__dict__)


def _madeError(args, state):
    # _makeError(cls, args, state), as a process that restores another's failure
    # without running code of its classes makes it.
    if type(args) is not tuple or type(state) is not dict:
        return None
    return args, state


# What such a process (zivozer's restore reads this table by its name, where its rules
# are written down) makes and shows of the suite's errors in place of the code above.
RESTORE = {
    "_makeError": {"made": _madeError, "again": lambda args, state: (args, state)},
    # Its representation reads only its arguments and message; its text formats them.
    "VantryBaseError": {"shown": ("__repr__",)},
}


class VantryError(VantryBaseError):
    def __init__(self, message, *args, **kwargs):
        VantryBaseError.__init__(self, *args, message=message, **kwargs)


def _statementText(frame):
    """The source of the frame's current statement on one line."""
    filename = frame.f_code.co_filename
    first = last = frame.f_lineno
    try:
        positions = list(frame.f_code.co_positions())[frame.f_lasti // 2]
        if positions[0] is not None and positions[1] is not None:
            first, last = positions[0], positions[1]
    except (AttributeError, IndexError):
        pass
    lines = [linecache.getline(filename, n, frame.f_globals).strip() for n in range(first, last + 1)]
    return " ".join(line for line in lines if line).strip()


def sAssert(condition, msg=None, unwindFrames=1):
    """Raises AssertionError naming the failing statement and its position
    (`unwindFrames` frames above this call) when condition is false."""
    if condition:
        return
    frame = sys._getframe(0)
    for _ in range(unwindFrames):
        frame = frame.f_back if frame is not None else None
    if frame is None:
        raise AssertionError(msg)
    if msg is None:
        msg = _statementText(frame)
    raise AssertionError("Assertion `{0}` in {1} {2}:{3}".format(
        msg, frame.f_code.co_name, frame.f_code.co_filename, frame.f_lineno))


def sFail(msg=None):
    """Always raises, reporting the caller's position."""
    sAssert(False, msg, 2)


def _titleLine(title):
    if title is None:
        return "  " + "-" * _TITLE_WIDTH + "\n"
    text = " %s " % title
    fill = max(_TITLE_WIDTH - len(text), 0)
    return "  " + "-" * (fill // 2) + text + "-" * (fill - fill // 2) + "\n"


def _frameLines(tb):
    """Formatted frames of a traceback, cut at the first frame of this module."""
    frames = traceback.format_list(traceback.extract_tb(tb)) if tb is not None else []
    for i, text in enumerate(frames):
        if _THIS_FILE in text:
            return frames[:i]
    return frames


def getTraceback(err):
    return getattr(err, _TRACEBACK_ATTR, None)


def setTraceback(err, traceback):
    if traceback is None:
        if hasattr(err, _TRACEBACK_ATTR):
            delattr(err, _TRACEBACK_ATTR)
    else:
        setattr(err, _TRACEBACK_ATTR, traceback)


def saveTraceback(err, blocktitle=None, excInfo=None):
    """Puts the traceback of `err` (the exception being handled) under a title
    in front of its saved trace."""
    etype, value, tb = excInfo or sys.exc_info()
    block = []
    if etype is not None and value is not None and tb is not None and value is err:
        block = [_titleLine(blocktitle)] + _frameLines(tb)
    setTraceback(err, block + (getTraceback(err) or []))


def raiseEx(err, chainedErr, blocktitle=None):
    """Raises err with the trace of chainedErr (saved now when it is the
    exception being handled) in front of its own."""
    if sys.exc_info()[1] is chainedErr:
        saveTraceback(chainedErr, blocktitle)
    for e in (err, chainedErr):
        if getTraceback(e) is None:
            setTraceback(e, [])
    setTraceback(err, getTraceback(chainedErr) + getTraceback(err))
    raise err


def formatException(err=None, asList=False, excInfo=None):
    """The traceback of err (or of the exception being handled) with every
    chained block, as text or as a list of lines."""
    if err is None:
        etype, value, tb = excInfo or sys.exc_info()
        if etype is None or value is None or tb is None:
            raise AssertionError("Exception info not available")
        head = [_HEADER] + _frameLines(tb)
        tail = traceback.format_exception_only(etype, value)
        err = value
    else:
        head = [_HEADER]
        tail = ["%s: %s\n" % (type(err).__name__, err)]
    saved = getTraceback(err)
    if saved:
        if len(head) == 1 and len(tail) == 1:
            saved = saved[1:]
        head = head + list(saved)
    lines = head + tail
    return lines if asList else "".join(lines)
