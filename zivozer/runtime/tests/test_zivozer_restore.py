"""Restoring the failures of child zivozers in their parents."""

import sys
import threading

# What restoring a child's failure must not do, as the interpreter reports it. The
# hook is installed before anything else is imported here, so that nothing that
# restoring would import or open is made ready before it watches.
_WATCHED_EVENTS = frozenset((
    "open", "import", "exec", "compile", "subprocess.Popen", "os.system", "os.exec", "os.posix_spawn",
    "os.spawn", "os.fork", "os.forkpty", "pty.spawn", "ctypes.dlopen", "socket.getaddrinfo",
    "socket.gethostbyname", "socket.gethostbyaddr", "socket.connect",
))
_watchers = []  # (thread id, events) of each block that watches


def _audit(event, args):
    if event in _WATCHED_EVENTS:
        ident = threading.get_ident()
        for thread, events in _watchers:
            if thread == ident:
                events.append((event, args[0] if args else None))


sys.addaudithook(_audit)  # a hook stays for the whole process

import asyncio  # noqa: E402
import bdb  # noqa: E402
import concurrent.futures  # noqa: E402
import contextlib  # noqa: E402
import copy  # noqa: E402
import copyreg  # noqa: E402
import datetime  # noqa: E402
import decimal  # noqa: E402
import enum  # noqa: E402
import errno  # noqa: E402
import functools  # noqa: E402
import http.server  # noqa: E402
import importlib  # noqa: E402
import inspect  # noqa: E402
import json  # noqa: E402
import logging  # noqa: E402
import os  # noqa: E402
import pathlib  # noqa: E402
import pdb  # noqa: E402
import pickle  # noqa: E402
import random  # noqa: E402
import re  # noqa: E402
import resource  # noqa: E402
import shlex  # noqa: E402
import smtplib  # noqa: E402
import socket  # noqa: E402
import struct  # noqa: E402
import subprocess  # noqa: E402
import tabnanny  # noqa: E402
import tempfile  # noqa: E402
import textwrap  # noqa: E402
import traceback  # noqa: E402
import tracemalloc  # noqa: E402
import types  # noqa: E402
import unittest  # noqa: E402
import urllib.error  # noqa: E402

import pytest  # noqa: E402
import requests  # noqa: E402
import urllib3.exceptions  # noqa: E402
import vqtest.common.errors  # noqa: E402
import yaml  # noqa: E402
import zr.common  # noqa: E402
import zr.kson  # noqa: E402
import zr.wrapper.errors as zr_errors  # noqa: E402
import zr.wrapper.tokens as zr_tokens  # noqa: E402
from grpc._cython import cygrpc  # noqa: E402
from kernel.util import errors as vantry_errors  # noqa: E402
from library.python import safepath  # noqa: E402
from zr.kson import kson_types  # noqa: E402

import zivozer.runtime as runtime  # noqa: E402
from __tests__.zivozer.runtime.tests.runtime_fakes import parent_of  # noqa: E402
from zivozer.api import zivozer_pb2  # noqa: E402
from zivozer.basic.proto.remote_exec_zivozer import RemoteExec, RemoteExecBase  # noqa: E402
from zivozer.runtime import utils  # noqa: E402
from zivozer.runtime.python import base, restore  # noqa: E402

EXECUTED = []


@pytest.fixture(autouse=True)
def _nothing_executed_yet():
    # Each test checks what ran within it.
    del EXECUTED[:]


def _record(*args):
    EXECUTED.append(args)
    return ValueError("unpickled")


class _Payload(Exception):
    """Unpickling this runs _record: it must never happen to a child's result."""

    def __reduce__(self):
        return _record, ("payload",)


class _Call(object):
    """Pickles as a call of `func` with `args`: what a forged value would make the
    reading side run."""

    def __init__(self, func, *args):
        self.func = func
        self.args = args

    def __reduce__(self):
        return self.func, self.args


class _CallingError(Exception):
    """An exception class of the program whose pickle calls something else."""

    def __init__(self, call):
        super(_CallingError, self).__init__()
        self.call = call

    def __reduce__(self):
        return self.call.func, self.call.args


class QuotaError(Exception):
    """A failure with several constructor arguments and attributes of its own."""

    def __init__(self, quota, limit):
        super(QuotaError, self).__init__(quota, limit)
        self.quota = quota
        self.limit = limit
        self.detail = {"used": [1, 2.5, None, True, b"\x00"], "frozen": frozenset({"a"}), "span": (1, 2)}


class _HashingError(Exception):
    """A class whose constructor hashes its argument: restoring must not run it."""

    def __init__(self, key):
        EXECUTED.append(("hashed", key))
        super(_HashingError, self).__init__(key, hash(key))


class _FormattingError(Exception):
    """A class that shows its message formatted with its arguments, and compares and
    hashes by them: none of it may run on a child's values in the parent."""

    def __init__(self, message, *args):
        EXECUTED.append(("made", message))
        super(_FormattingError, self).__init__(message, *args)

    def __str__(self):
        EXECUTED.append(("shown", self.args[0]))
        return self.args[0] % self.args[1:]

    def __repr__(self):
        EXECUTED.append(("represented", self.args[0]))
        return "_FormattingError({})".format(str(self))

    def __eq__(self, other):
        EXECUTED.append(("compared", self.args[0]))
        return self.args == getattr(other, "args", None)

    def __hash__(self):
        EXECUTED.append(("hashed", self.args[0]))
        return hash(self.args)

    def __bool__(self):
        EXECUTED.append(("tested", self.args[0]))
        return True

    def __getattr__(self, name):
        EXECUTED.append(("read", name))
        raise AttributeError(name)

    def __del__(self):
        EXECUTED.append(("dropped", self.args[:1]))


class _MappingError(Exception):
    """A class that takes items and attributes by code of its own."""

    def __setitem__(self, key, value):
        EXECUTED.append(("item", key))

    def append(self, item):
        EXECUTED.append(("appended", item))

    @property
    def limit(self):
        return 1

    @limit.setter
    def limit(self, value):
        EXECUTED.append(("limit", value))


class _RecordingError(Exception):
    """A class whose hook for missing attributes is a builtin function, not Python
    code: it runs all the same."""

    __getattr__ = EXECUTED.append


class _CountedError(Exception):
    """An error that code of its own makes a number of, as formatting with %d does."""

    def __index__(self):
        EXECUTED.append("__index__")
        return 1

    __int__ = __index__


class _PathError(vantry_errors.VantryBaseError):
    """An error of the cluster suite whose constructor takes other arguments than
    those it keeps: it pickles through the suite's function that rebuilds its errors."""

    def __init__(self, path):
        EXECUTED.append(("made", path))
        super(_PathError, self).__init__(message="no such path", path=path)


_PATH_ERROR = _PathError("/the/path")


class _LoudMeta(type):
    def __getattr__(cls, name):
        EXECUTED.append(("class attribute", name))
        raise AttributeError(name)


class _LoudClassError(Exception, metaclass=_LoudMeta):
    """A class whose metaclass runs code when the class's attributes are read."""


class _ComparingMeta(type):
    def __eq__(cls, other):
        EXECUTED.append(("class compared", other))
        return type.__eq__(cls, other)

    __hash__ = type.__hash__

    def __subclasscheck__(cls, subclass):
        # Raising an instance asks whether its class derives from itself.
        EXECUTED.append(("subclass checked", subclass))
        return type.__subclasscheck__(cls, subclass)


class _ComparedClassError(Exception, metaclass=_ComparingMeta):
    """A class whose metaclass compares classes and checks subclasses by code."""


class _NamingMeta(type):
    # Read for the class's module by the interpreter's report and by the pickler.
    __module__ = property(lambda cls: EXECUTED.append(("module named", type.__dict__["__name__"].__get__(cls)))
                          or __name__)

    def __hash__(cls):
        # The pickler looks up the class of every object it saves in a dict.
        EXECUTED.append(("class hashed", type.__dict__["__name__"].__get__(cls)))
        return type.__hash__(cls)


class _NamedClassError(Exception, metaclass=_NamingMeta):
    """A class whose metaclass gives its module and its hash by code."""


_NAMED_CLASS_ERROR = __name__ + ":_NamedClassError"  # not read through the class


class _HashedTypeMeta(type):
    def __hash__(cls):
        EXECUTED.append(("type hashed", type.__dict__["__name__"].__get__(cls)))
        return type.__hash__(cls)

    def __eq__(cls, other):
        EXECUTED.append(("type compared", type.__dict__["__name__"].__get__(cls)))
        return cls is other


class _Marker(metaclass=_HashedTypeMeta):
    """An attribute of a class that is neither plain nor the interpreter's, whose own
    class is hashed and compared by code."""

    def __get__(self, instance, owner):
        return self

    def __set__(self, instance, value):
        EXECUTED.append(("marked", value))


class _MarkedError(Exception):
    """A class whose text hook and whose attribute are markers."""

    __str__ = _Marker()
    mark = _Marker()


_KEPT = []  # instances made here whose classes record their dropping: kept alive


def _blocked_by(parts):
    """A safepath.Blocked of other parts than its constructor takes."""
    blocked = OSError.__new__(safepath.Blocked)
    blocked.parts, blocked.is_link = parts, False
    return blocked


def _unconstructed(cls, *args):
    """An instance of `cls` with `args`, made without its constructor, as a child
    may send one."""
    value = BaseException.__new__(cls, *args)
    _KEPT.append(value)
    return value


class _Outer(object):
    class Error(Exception):
        """An exception class nested in another class."""


class _SkipLater(unittest.SkipTest):
    """A test runner's signal of the program's own."""


class _WeirdName(str):
    """A class's module that is not exactly a text: comparing or hashing it runs code
    of its own."""

    def __eq__(self, other):
        EXECUTED.append(("module compared", other))
        return str.__eq__(self, other)

    def __hash__(self):
        EXECUTED.append(("module hashed", str(self)))
        return str.__hash__(self)


class _OddlyNamedError(Exception):
    """A class whose module is an object of its own."""


_ODDLY_NAMED_ERROR = __name__ + ":_OddlyNamedError"
_OddlyNamedError.__module__ = _WeirdName(__name__)


class _ShownError(Exception):
    """A failure whose class makes its text by code of its own."""

    def __str__(self):
        return self.args[0]


class _PrefixedError(Exception):
    """A failure whose class shows its message after a text of its own."""

    def __str__(self):
        return "the step says: " + self.args[0]


class _Severity(enum.Enum):
    EXPIRED = "expired"


class _SplittingGroup(ExceptionGroup):
    """A group that splits and derives its parts by code of its own, which the
    parent's except* would run."""

    def derive(self, excs):
        EXECUTED.append(("derived", len(excs)))
        return _SplittingGroup(self.message, excs)

    def split(self, condition):
        EXECUTED.append(("split", condition))
        return ExceptionGroup.split(self, condition)

    def subgroup(self, condition):
        EXECUTED.append(("subgroup", condition))
        return ExceptionGroup.subgroup(self, condition)


class _RecordedDoc(object):
    """A class's __doc__ that is read through code of its own."""

    def __get__(self, instance, owner):
        EXECUTED.append(("doc read", owner))
        return "the doc"


class _DocumentedError(Exception):
    __doc__ = _RecordedDoc()

    def __str__(self):
        return "shown by code"


@contextlib.contextmanager
def _watched():
    """The watched events of this thread within the block."""
    events = []
    _watchers.append((threading.get_ident(), events))
    try:
        yield events
    finally:
        _watchers.pop()


@contextlib.contextmanager
def _bounded_memory(headroom=256 << 20):
    """At most `headroom` more bytes of address space within the block."""
    soft, hard = resource.getrlimit(resource.RLIMIT_AS)
    with open("/proc/self/statm") as statm:
        size = int(statm.read().split()[0]) * resource.getpagesize()
    limit = size + headroom if hard == resource.RLIM_INFINITY else min(size + headroom, hard)
    resource.setrlimit(resource.RLIMIT_AS, (limit, hard))
    try:
        yield
    finally:
        resource.setrlimit(resource.RLIMIT_AS, (soft, hard))


class _Records(logging.Handler):
    """The messages of the restoring module's records."""

    def __init__(self):
        super(_Records, self).__init__(logging.WARNING)
        self.messages = []

    def emit(self, record):
        self.messages.append(record.getMessage())

    def holds(self, text):
        return any(text in message for message in self.messages)


@contextlib.contextmanager
def _restore_records():
    records = _Records()
    logger = logging.getLogger(restore.__name__)
    level = logger.level
    logger.addHandler(records)
    logger.setLevel(logging.WARNING)
    try:
        yield records
    finally:
        logger.removeHandler(records)
        logger.setLevel(level)


# Runs a function of this module in a fresh process of the executable whose processor
# time is limited: a guard only, far past what the function needs, so that a block
# that spins (in the interpreter's code or in its C code, which no signal handler
# stops) ends that process, and fails its test, not the whole suite.
_GUARDED = textwrap.dedent("""\
    import importlib, resource, sys
    seconds = int(sys.argv[1])
    hard = resource.getrlimit(resource.RLIMIT_CPU)[1]
    resource.setrlimit(resource.RLIMIT_CPU, (seconds if hard == resource.RLIM_INFINITY else min(seconds, hard), hard))
    getattr(importlib.import_module(sys.argv[2]), sys.argv[3])(*sys.argv[4:])
    """)


def _in_guarded_child(function, *args, seconds=120, environment=()):
    env = dict(os.environ, K_PYTHON_ENTRY_POINT=":main")
    env.update(environment)
    proc = subprocess.run([sys.executable, "-c", _GUARDED, str(seconds), __name__, function.__name__] + list(args),
                          env=env, capture_output=True, text=True)
    assert proc.returncode == 0, "the guarded process ended with {}:\n{}\n{}".format(
        proc.returncode, proc.stdout[-4000:], proc.stderr[-8000:])
    return proc.stdout


def _python_error_result(et, exc):
    try:
        raise exc
    except Exception:
        tb = traceback.format_exc()
    result = zivozer_pb2.JobResult(success=False, is_python_error=True)
    result.python_error.et = et
    result.python_error.ev = pickle.dumps(exc)
    result.python_error.tb = tb
    return result


def _forged(et, ev, tb=('Traceback (most recent call last):\n  File "impl.py", line 3, in run\n'
                       '    raise Boom("it broke")\nBoom: it broke\n')):
    result = zivozer_pb2.JobResult(success=False, is_python_error=True)
    result.python_error.et = et
    result.python_error.ev = ev
    result.python_error.tb = tb
    return result


# A frame line of a formatted traceback (a syntax error's line names no function).
_FRAME_LINE = re.compile(r'^\s*File "(.+)", line (\d+)(?:, in (.+))?$', re.MULTILINE)
# The margins of an exception group's blocks.
_MARGINS = re.compile(r"^(?: *[|+] )+", re.MULTILINE)


def _innermost_frame(tb_text):
    filename, lineno, name = _FRAME_LINE.findall(tb_text)[-1]
    return filename, lineno, name or "?"


def _child_files(tb_text):
    return {filename for filename, _, _ in _FRAME_LINE.findall(_MARGINS.sub("", tb_text))}


RESTORED, FALLBACK = "restored", "fallback"
STOCK, CHILD = "stock", "child"
_WARNING_LIMIT = 2048


class _Env(object):
    def __init__(self, tmp_path, monkeypatch):
        self.tmp_path = tmp_path
        self.monkeypatch = monkeypatch
        self.marker = tmp_path / "marker"
        self.logged = []  # texts of the warning that tell why the value was refused
        self.unread = []  # texts that the parent's report of the failure must not hold
        self.check_frames = None  # a check of all the rebuilt frames


def _raised_in_parent(result, env, comes_back):
    """The failure that a parent waiting for a child of `result` raises, with the
    rebuilt frames, checked for what restoring and showing it must not do."""
    holder = RemoteExec(zivozer_pb2.Context(), zivozer_pb2.JobStatement())
    parent = parent_of(result)
    environment = dict(os.environ)
    with _restore_records() as records, _bounded_memory(), _watched() as events:
        modules_before = set(sys.modules)
        with pytest.raises(Exception) as raised:
            parent.wait("c", holder)
    exc = raised.value
    # Nothing that the result names ran, was read or was imported, and the parent's
    # environment is as it was.
    assert events == []
    assert set(sys.modules) - modules_before == set()
    assert not env.marker.exists()
    assert EXECUTED == []
    assert dict(os.environ) == environment
    assert records.holds("Failed to recover base exception") == (comes_back == FALLBACK), records.messages
    for text in env.logged:
        assert records.holds(text), (text, records.messages)
    # The warning tells why, in a few lines, whatever the child sent.
    assert all(len(message) < _WARNING_LIMIT for message in records.messages), records.messages[0][:5000]
    if comes_back == FALLBACK:
        assert type(exc) is base.NonImportableException
        assert exc.remote_traceback == result.python_error.tb
    # The traceback is the child's, rebuilt from its text, in frames named after the
    # child's files that are no files of the parent's. Showing the failure in the
    # parent (the frames, the interpreter's report, pytest's) opens none of the files
    # that only the child names, holds nothing of them, and still names them.
    with _bounded_memory(), _watched() as events:
        frames = traceback.extract_tb(exc.__traceback__)
        report = "".join(traceback.format_exception(exc)) + str(raised.getrepr(style="long"))
    tb = result.python_error.tb
    child_files = _child_files(tb)
    parent_files = {frame.filename for frame in frames if not frame.filename.startswith("<zivozer child: ")}
    opened = {os.path.basename(str(path)) for event, path in events if event == "open"}
    assert not opened & {os.path.basename(name) for name in child_files - parent_files}
    assert all(name in report for name in child_files)
    for text in env.unread:
        assert text not in report
    assert EXECUTED == []
    # Showing it costs at most a few times what the child sent.
    assert len(report) <= 16 * result.ByteSize() + (1 << 16)
    # The interpreter's report holds the child's source lines, from the child's text.
    lines = _MARGINS.sub("", tb).split("\n")
    source = [line.strip() for previous, line in zip(lines, lines[1:])
              if _FRAME_LINE.match(previous) and line.startswith("    ")]
    shown = "".join(traceback.format_exception(exc))
    assert all(line in shown for line in source), shown[:5000]
    rebuilt = [frame for frame in frames if frame.filename.startswith("<zivozer child: ")]
    return exc, rebuilt


# Dict classes without code of their own, whose objects are made in the parent.
_BUILT_CONTAINERS = (zr.common.PrettyPrintableDict,)
# Classes that pickle as a call of themselves with what their constructor takes,
# whose constructors are declared to the restore (by their package, or by the restore
# for a library's): restored with the values that their constructor makes.
_DECLARED_CONSTRUCTORS = (json.JSONDecodeError, urllib3.exceptions.PoolError, asyncio.IncompleteReadError,
                          asyncio.LimitOverrunError, safepath.UnsafePath, safepath.Blocked, safepath.Changed)


def _path_of(made):
    return "{}:{}".format(made.__module__, made.__qualname__)


def _reduced_for_stand_in(stock):
    """(what makes it, its arguments, state, items, entries) as a child pickles
    `stock`."""
    made, args, state, items, entries = (list(stock.__reduce_ex__(4)) + [None] * 3)[:5]
    if made is copyreg.__newobj__:
        made, args = args[0], args[1:]
    return made, args, state, items, entries


class _Compared(object):
    """The objects of a comparison with stock unpickling: each stock object compared
    so far with the restored object it came back as, each restored object, and the
    stock objects whose parts are being compared (that hold what is compared now)."""

    def __init__(self):
        self.pairs = {}  # id(stock object): (stock object, restored object), kept alive
        self.restored = {}  # id(restored object): restored object
        self.open = set()


# Objects that the interpreter may make one of for equal values, whichever side made
# them: compared by value only.
_BY_VALUE = (type(None), bool, int, float, str, bytes)


def _same(ours, stock, where="the value", compared=None):
    """Checks that a restored value is what stock unpickling makes of the same bytes:
    plain values equal and of one type, exceptions of the class (or of a class made
    for the failure that derives from it) with the same arguments, attributes and
    the interpreter's fields and the same representation (and text, inside the
    failure), dicts and lists of the program's classes and objects of its value
    classes of those classes and values; any other object a StandIn of what made it
    and the values it was sent with. An object that stock gives twice comes back as
    one object, and two as two; an object in its own parts comes back there as a
    StandIn that names its class."""
    if compared is None:
        compared = _Compared()
    if isinstance(stock, _BY_VALUE) or (type(stock) in (tuple, frozenset) and not stock):
        return _same_parts(ours, stock, where, compared)
    if id(stock) in compared.open:
        made = type(stock) if isinstance(stock, BaseException) else _reduced_for_stand_in(stock)[0]
        assert type(ours) is base.StandIn and ours.stand_in_args is None, (where, "holds itself", ours)
        assert ours.stand_in_for == _path_of(made), (where, ours)
        return
    if id(stock) in compared.pairs:
        assert ours is compared.pairs[id(stock)][1], (where, "one object of stock's comes back as two", ours)
        return
    assert id(ours) not in compared.restored, (where, "two objects of stock's come back as one", ours)
    compared.pairs[id(stock)] = (stock, ours)
    compared.restored[id(ours)] = ours
    compared.open.add(id(stock))
    try:
        _same_parts(ours, stock, where, compared)
    finally:
        compared.open.discard(id(stock))


def _same_parts(ours, stock, where, compared):
    def same(mine, theirs, at):
        _same(mine, theirs, at, compared)

    kind = type(stock)
    if isinstance(stock, type) or kind in (types.FunctionType, types.BuiltinFunctionType):
        # A class or function named as a value, never looked up.
        assert type(ours) is base.StandIn and ours.stand_in_args is None, (where, ours)
        assert ours.stand_in_for == _path_of(stock), (where, ours)
    elif isinstance(stock, BaseException):
        assert isinstance(ours, kind), (where, type(ours), kind)
        assert (type(ours).__module__, type(ours).__qualname__) == (kind.__module__, kind.__qualname__), where
        reduced = stock.__reduce__()
        if reduced[0] is kind and kind.__reduce__ not in (BaseException.__reduce__, OSError.__reduce__) \
                and not isinstance(stock, _DECLARED_CONSTRUCTORS + (base.NonImportableException,)):
            # Pickled as a call of its class with what its constructor takes, which
            # is not run: its arguments are those values.
            same(ours.args, reduced[1], where + ".args")
            same(dict(vars(ours)), reduced[2] if len(reduced) > 2 and reduced[2] else {}, where + ".__dict__")
            return
        # As the parent shows it (the failure itself with the child's text, checked
        # apart), but for a stand-in, which shows as itself.
        if not _holds_stand_ins(ours):
            assert _text_of(ours, repr) == _text_of(stock, repr), (where, repr(ours)[:2000], repr(stock)[:2000])
            if where != "the value":
                assert str(ours) == str(stock), (where, str(ours)[:2000], str(stock)[:2000])
        same(ours.args, stock.args, where + ".args")
        same(dict(vars(ours)), dict(vars(stock)), where + ".__dict__")
        fields = ()
        if isinstance(stock, OSError):
            fields = ("errno", "strerror", "filename", "filename2")
        elif isinstance(stock, SyntaxError):
            fields = ("msg", "filename", "lineno", "offset", "text", "end_lineno", "end_offset")
        elif isinstance(stock, BaseExceptionGroup):
            fields = ("message", "exceptions")
        for name in fields:
            same(getattr(ours, name), getattr(stock, name), where + "." + name)
    elif kind in (type(None), bool, int, float, complex, str, bytes, bytearray, range, slice):
        assert type(ours) is kind and ours == stock, (where, ours, stock)
    elif kind in (tuple, list) or kind in _BUILT_CONTAINERS and issubclass(kind, list):
        assert type(ours) is kind and len(ours) == len(stock), (where, ours, stock)
        for index, (mine, theirs) in enumerate(zip(ours, stock)):
            same(mine, theirs, "{}[{}]".format(where, index))
        if kind is not list and kind is not tuple:
            same(dict(vars(ours)), dict(vars(stock)), where + ".__dict__")
    elif kind is dict or kind in _BUILT_CONTAINERS and issubclass(kind, dict):
        assert type(ours) is kind and list(ours) == list(stock), (where, ours, stock)
        for key in stock:
            same(ours[key], stock[key], "{}[{!r}]".format(where, key))
        if kind is not dict:
            same(dict(vars(ours)), dict(vars(stock)), where + ".__dict__")
    elif kind in (set, frozenset):
        assert type(ours) is kind and ours == stock, (where, ours, stock)
    elif isinstance(stock, kson_types.KsonType):
        # An object of a value class that its package declares: made of the same
        # value, items and attributes.
        assert type(ours) is kind, (where, ours, stock)
        plain = next(klass for klass in kind.__mro__ if klass.__module__ == "builtins")
        if plain in (dict, list):
            same(plain(ours), plain(stock), where + " (its items)")
        elif plain is not object:
            same(plain(ours), plain(stock), where + " (its value)")
        same(dict(vars(ours)), dict(vars(stock)), where + ".__dict__")
    else:
        assert type(ours) is base.StandIn, (where, ours, stock)
        made, args, state, items, entries = _reduced_for_stand_in(stock)
        assert ours.stand_in_for == _path_of(made), (where, ours)
        # In the order that the pickler writes them, which is the order that tells
        # an object in its own parts from one referred to again.
        same(ours.stand_in_args, args, where + " (its arguments)")
        same(ours.stand_in_items, list(items or ()), where + " (its items)")
        same(ours.stand_in_entries, list(entries or ()), where + " (its entries)")
        same(ours.stand_in_state, state, where + " (its state)")


def _holds_stand_ins(value):
    seen, parts = {}, [value]  # what was seen, kept while its identity is
    while parts:
        part = parts.pop()
        if id(part) in seen:
            continue
        seen[id(part)] = part
        if type(part) is base.StandIn:
            return True
        if isinstance(part, BaseException):
            parts.extend((part.args, dict(vars(part))))
        elif isinstance(part, (tuple, list, set, frozenset)):
            parts.extend(part)
        elif isinstance(part, dict):
            parts.extend(part.items())
    return False


def _removed_class(env):
    # A class of a held module that the module no longer defines.
    removed = type("RemovedError", (Exception,), {"__module__": base.__name__})
    env.monkeypatch.setattr(base, "RemovedError", removed, raising=False)
    result = _python_error_result(base.__name__ + ":RemovedError", removed("it broke"))
    env.monkeypatch.delattr(base, "RemovedError")
    return result


def _disk_module(env):
    # A module of that name on the module path and in the working directory, not one
    # of the program's: reading the result must not import it.
    source = "open({!r}, 'w').close()\nclass Boom(Exception):\n    pass\n".format(str(env.marker))
    (env.tmp_path / "zivozer_disk_errors.py").write_text(source)
    env.monkeypatch.chdir(env.tmp_path)
    env.monkeypatch.syspath_prepend(str(env.tmp_path))
    return _forged("zivozer_disk_errors:Boom", pickle.dumps(ValueError("x")))


def _browser_on_path(env):
    # Importing the module opens a web browser: every browser that the parent could
    # start leaves the marker.
    bin_dir = env.tmp_path / "bin"
    bin_dir.mkdir()
    for name in ("www-browser", "x-www-browser", "sensible-browser", "xdg-open", "gio", "gvfs-open", "firefox",
                 "chromium", "google-chrome", "lynx", "w3m", "links", "elinks"):
        script = bin_dir / name
        script.write_text("#!/bin/sh\necho {} > {}\n".format(name, shlex.quote(str(env.marker))))
        script.chmod(0o755)
    env.monkeypatch.setenv("PATH", str(bin_dir))
    env.monkeypatch.setenv("BROWSER", str(bin_dir / "www-browser"))
    env.monkeypatch.setenv("DISPLAY", ":0")
    env.monkeypatch.delitem(sys.modules, "antigravity", raising=False)
    env.monkeypatch.delitem(sys.modules, "webbrowser", raising=False)  # its browsers are found afresh
    return _forged("antigravity:Boom", pickle.dumps(ValueError("x")))


def _lazy_module_attribute(env):
    # six.moves imports a module on the first read of its attribute; a package of
    # that name planted on the module path leaves the marker when imported.
    planted = env.tmp_path / "planted" / "tkinter"
    planted.mkdir(parents=True)
    (planted / "__init__.py").write_text("open({!r}, 'w').close()\n".format(str(env.marker)))
    env.monkeypatch.syspath_prepend(str(planted.parent))
    env.monkeypatch.delitem(sys.modules, "tkinter", raising=False)
    importlib.import_module("six.moves")
    return _forged("six.moves:tkinter", pickle.dumps(ValueError("x")))


def _far_memo_index(env):
    # 9 bytes that make an unpickler size its memo for 2^26 entries.
    env.logged.append("memo index 67108864")
    return _forged("builtins:ValueError", b"\x80\x04N" + b"r" + struct.pack("<I", 1 << 26) + b".")


def _registered_extension(env):
    # An extension code registered and already loaded once: the unpickler takes
    # its object from copyreg's cache, never asking for the class.
    code = 0xf0
    env.monkeypatch.setitem(copyreg._extension_registry, ("os", "system"), code)
    env.monkeypatch.setitem(copyreg._inverted_registry, code, ("os", "system"))
    env.monkeypatch.setitem(copyreg._extension_cache, code, os.system)
    command = _touch(str(env.marker)).encode()
    env.logged.append("opcode EXT1")
    return _forged("builtins:ValueError", b"\x80\x04\x82" + bytes([code]) + b"\x8c" + bytes([len(command)])
                   + command + b"\x85R.")


def _far_line_numbers(env):
    # Ten frames that claim line 10^8: making each frame must not cost its line number.
    env.check_frames = lambda frames: [f.lineno for f in frames] == [10 ** 8] * 10
    tb = "Traceback (most recent call last):\n" + "".join(
        '  File "impl.py", line 100000000, in f{}\n'.format(index) for index in range(10)) + "Boom: it broke\n"
    return _forged("zivozer_gone.errors:Boom", b"", tb)


def _system_file_frames(env):
    # Frames that name files of the parent's machine: showing the failure reads none.
    with open("/etc/passwd") as passwd:
        env.unread.append(passwd.readline().rstrip("\n"))
    tb = ('Traceback (most recent call last):\n  File "/etc/passwd", line 1, in <module>\n'
          '  File "/dev/zero", line 1, in read\n  File "impl.py", line 3, in run\nBoom: it broke\n')
    return _forged("zivozer_gone.errors:Boom", b"", tb)


def _quoted_line(env):
    env.logged.append("no string quotes around")
    return _forged("builtins:ValueError", b"cbuiltins\nValueError\n(S" + b"x" * (1 << 20) + b"\ntR.")


# An object made by a call (a path) and kept in the memo first.
_MADE_PATH = b"\x8c\x07pathlib\x8c\x0dPurePosixPath\x93\x8c\x01a\x85R\x94"
_GOT_PATH = b"j\x00\x00\x00\x00"


def _path_referred_to_again(env):
    # 100,000 references to it while the list that holds it first is being read: an
    # attribute of the failure, which its text does not show.
    return _forged("builtins:ValueError", _class_opcodes("builtins:ValueError") + b"\x8c\x01x\x85R}\x8c\x05paths("
                   + _MADE_PATH + _GOT_PATH * 100000 + b"lsb.")


def _path_holding_itself_over_and_over(env):
    # 200,000 references to it in its own state, each a StandIn of its own.
    env.logged.append("more than 65536 containers")
    return _forged("builtins:ValueError", _value_error_of(_MADE_PATH + b"](" + _GOT_PATH * 200000 + b"eb"))


def _value_of_many_entries(env):
    # 2,000 integers of one hash (a multiple of the modulus of integers' hashes): each
    # added is compared with every one before it.
    env.logged.append("more than 1024 dict and set entries of one hash")
    return _forged("builtins:ValueError", pickle.dumps(ValueError(
        {index * ((1 << 61) - 1): None for index in range(2000)})))


def _sets_of_one_costly_tuple(env):
    # One tuple of 1,000 integers, hashed again by each of 20,000 sets that hold it
    # through the memo: 80 KB that would cost 20 million steps to hash.
    env.logged.append("to hash")
    costly = b"(" + b"K\x07" * 1000 + b"tq\x00"
    return _forged("builtins:ValueError", _value_error_of(costly + b"(" + b"(h\x00\x91" * 20000 + b"l"))


def _class_opcodes(cls_path):
    module, name = (part.encode() for part in cls_path.split(":"))
    return b"\x80\x04\x8c" + bytes([len(module)]) + module + b"\x8c" + bytes([len(name)]) + name + b"\x93"


def _called_with(cls_path, argument):
    """A pickled exception of the class at `cls_path` whose one argument is what the
    opcodes `argument` push."""
    return _class_opcodes(cls_path) + argument + b"\x85R."


def _value_error_of(argument):
    """A pickled ValueError whose one argument is what the opcodes `argument` push."""
    return _called_with("builtins:ValueError", argument)


def _value_of_many_containers(env):
    # 200,000 empty sets in a list: 200 KB that the unpickler would make over 40 MB.
    env.logged.append("more than 65536 containers")
    return _forged("builtins:ValueError", _value_error_of(b"(" + b"\x8f" * 200000 + b"l"))


def _doubling(leaf, levels, pair):
    """Opcodes that push `leaf`, then `levels` times a container that `pair` makes
    of the one before held twice (through the memo): a few bytes a level, and as
    many leaves as 2 ** levels."""
    data = leaf + b"q\x00"
    for level in range(levels):
        get = b"h" + bytes([level])
        data += b"0" + pair(get + get) + b"q" + bytes([level + 1])
    return data


def _tuple_pair(items):
    return items + b"\x86"


def _list_pair(items):
    return b"](" + items + b"e"


def _hashed_doubling(env):
    # A dict key that holds one tuple twice, which holds one twice, ...: hashing it
    # visits 2 ** 16 tuples, costing far more than its bytes.
    env.logged.append("to hash")
    return _forged("builtins:ValueError", _value_error_of(b"}" + _doubling(b"N", 16, _tuple_pair) + b"Ns"))


def _hashed_deep_tuple(env):
    # A dict key of tuples nested 4,096 deep: hashing it recurses as deep in the
    # interpreter's own stack (as deep as the value is long).
    env.logged.append("to hash")
    return _forged("builtins:ValueError", _value_error_of(b"}N" + b"\x85" * (1 << 12) + b"Ns"))


def _keys_of_one_hash(item, count):
    """A ValueError of a dict of 1,024 tuple keys of one hash, each of `count` times
    what the opcodes `item` push (a new object each time, equal to the others), then
    its number in ten bits of -1 and -2, whose hashes are equal: each key added is
    compared over its length with every key before it."""
    def make(env):
        env.logged.append("to compare")
        keys = b"".join(
            b"(" + item * count + b"".join(b"J" + struct.pack("<i", -1 - (index >> bit & 1)) for bit in range(10))
            + b"tN" for index in range(1024))
        return _forged("builtins:ValueError", _value_error_of(b"}(" + keys + b"u"))
    return make


def _sets_of_one_hash(width, levels):
    """Opcodes that push a dict of two frozensets of `width` frozensets of ... of
    integers, `levels` deep. The integers have one hash, and so have all the sets of
    a level (a set's hash is made of its items' hashes); the sets of a level share
    all their members but the last. Comparing two of them looks up each member in the
    other, comparing it with the members before it there: each level costs the
    square of its width."""
    data = [b""]
    held = [0]

    def memoized(opcodes):
        data[0] += opcodes + b"\x940"  # MEMOIZE, POP
        held[0] += 1
        return held[0] - 1

    def get(index):
        return b"j" + struct.pack("<I", index)

    pool = [memoized(b"\x8a\x09" + (5 + index * ((1 << 61) - 1)).to_bytes(9, "little", signed=True))
            for index in range(2 + levels * (width - 1))]
    for _ in range(levels):
        shared, last = pool[:width - 1], pool[width - 1:]
        pool = [memoized(b"(" + b"".join(get(index) for index in shared) + get(member) + b"\x91")
                for member in last]
    return data[0] + b"}(" + b"".join(get(index) + b"N" for index in pool) + b"u"


def _nested_sets_of_one_hash(env):
    # 6 KB that the unpickler would take half a minute of processor time to compare.
    env.logged.append("to compare")
    return _forged("builtins:ValueError", _value_error_of(_sets_of_one_hash(8, 6)))


def _shown_doubling(env):
    # An argument that holds one list twice, which holds one twice, ...: 2 ** 30
    # times one short text, which the parent's report of the failure would show.
    env.logged.append("characters")
    return _forged("builtins:ValueError", _value_error_of(_doubling(b"\x8c\x04abcd", 30, _list_pair)))


def _shared_tuple_argument(cls_path):
    # An argument that holds one tuple twice, which holds one twice, ... 40 levels
    # deep: 250 bytes that a constructor which formats, copies or hashes it would
    # take 2 ** 40 steps over.
    def make(env):
        env.logged.append("characters")
        return _forged(cls_path, _called_with(cls_path, _doubling(b"N", 40, _tuple_pair)))
    return make


def _text_keyed_dict_held_over_and_over(env):
    # One dict of one 6,000-character key, held 150,000 times: 300 KB that would show
    # as 900 million characters.
    env.logged.append("characters")
    return _forged("builtins:ValueError", pickle.dumps(ValueError([{"k" * 6000: None}] * 150000)))


def _taken_over_and_over(held, take, times):
    """A ValueError made after the opcodes that `held()` gives push one object (kept
    in the memo, then dropped) and the opcodes `take` take it again through the memo
    `times` times, dropping what each makes: a few bytes for each time, that would
    cost as much as the object each time."""
    def make(env):
        env.logged.append("to take")
        return _forged("builtins:ValueError", b"\x80\x04" + held() + b"\x940" + (take + b"0") * times
                       + _class_opcodes("builtins:ValueError")[2:] + b")R.")
    return make


# One state of 200,000 entries, set on 2,000 exceptions: 2 MB that would cost the
# parent 400 million entries set.
_STATE_SET_AGAIN = _taken_over_and_over(
    lambda: b"}(" + b"".join(b"\x8c\x07" + b"k%06d" % index + b"N" for index in range(200000)) + b"u",
    _class_opcodes("builtins:ValueError")[2:] + b")Rh\x00b", 2000)
# One 4 MB bytes copied into 20,000 bytearrays: 80 GB copied.
_BYTES_COPIED_AGAIN = _taken_over_and_over(
    lambda: b"\x8e" + struct.pack("<Q", 4 << 20) + b"b" * (4 << 20) + b"\x85",
    _class_opcodes("builtins:bytearray")[2:] + b"h\x00R", 20000)
# The 500,000 parts of a blocked path, joined again for each of 2,000 errors made of
# them by their package's declared constructor.
_PARTS_JOINED_AGAIN = _taken_over_and_over(
    lambda: b"\x8c\x01a\x940](" + b"h\x00" * 500000 + b"e\x89\x86",
    _class_opcodes("library.python.safepath:Blocked")[2:] + b"h\x01R", 2000)


def _pretty_printed_deep_error():
    # An argument of the failure, zr's error, whose map of attributes (which its text
    # pretty-prints, an item a line, indented by its depth) holds a list of 1,000 items
    # held 3,000 times through the memo, 58 levels deep: 5 KB whose text would take
    # over 400 MB to make.
    items = [[[0] * 1000] * 1000] * 3
    for _ in range(58):
        items = [items]
    return ValueError(zr.common.ZrError("m", attributes={"a": zr.common.PrettyPrintableDict(k=items)}))


def _messages_of_errors(env):
    # An argument of the failure, zr's error whose message is zr's error, whose message
    # is ..., 40 levels deep: each shows its message twice (in its tree and in its
    # details), so that 2 KB would show as 2 ** 40 texts of the last.
    error = zr.common.ZrError("the last", attributes={"host": "h", "datetime": "d"})
    for _ in range(40):
        error = zr.common.ZrError(error, attributes={"host": "h", "datetime": "d"})
    return _forged("builtins:ValueError", pickle.dumps(ValueError(error)))


def _pretty_printed_deep(env):
    return _forged("builtins:ValueError", pickle.dumps(_pretty_printed_deep_error()))


_MAPPING_ERROR = utils.symbol_path(_MappingError)


def _filling_the_exception(opcodes):
    # The exception made, then given items as if it were a container.
    def make(env):
        env.logged.append("adds to an exception")
        return _forged(_MAPPING_ERROR, _class_opcodes(_MAPPING_ERROR) + b")R" + opcodes + b".")
    return make


def _exception_as_key(env):
    env.logged.append("hashes an exception")
    return _forged("builtins:ValueError", b"\x80\x04}" + _class_opcodes("builtins:ValueError")[2:] + b")RNs.")


def _state_through_a_setter(env):
    value = _unconstructed(_MappingError, "m")
    value.__dict__["limit"] = 5
    env.logged.append("takes by code of its own")
    return _forged(_MAPPING_ERROR, pickle.dumps(value))


def _marked_error(env):
    value = _unconstructed(_MarkedError, "x")
    value.__dict__["mark"] = 1
    env.logged.append("takes by code of its own")
    et = utils.symbol_path(_MarkedError)
    return _forged(et, pickle.dumps(value), _child_text_tb(et, "x"))


def _extension_class(env):
    # Its instances are made by the extension module's own constructor.
    env.logged.append("a class of an extension module")
    return _forged("grpc._cython.cygrpc:AioRpcStatus", pickle.dumps(cygrpc.AioRpcStatus(2, "gone", (), "e")))


def _grpc_error(env):
    # A child sends its gRPC errors as their text: passing one on, the parent would
    # call its class's details().
    env.logged.append("as its text")
    return _forged("grpc.aio._call:AioRpcError", _class_opcodes("grpc.aio._call:AioRpcError")
                   + b")R}(\x8c\x08_details](\x8c\x03not\x8c\x01a\x8c\x04texteub.")


def _list_holding_itself(env):
    held = []
    held.append(held)
    env.logged.append("holds already")
    return _forged("builtins:ValueError", pickle.dumps(ValueError(held)))


def _exception_holding_itself(env):
    value = ValueError("x")
    value.me = value
    return _forged("builtins:ValueError", pickle.dumps(value))


_SPREAD_TEXT = "\u0101" * 100000  # made a tuple of its characters, a new object for each


def _state_args_of_text(env):
    value = ValueError("x")
    value.__dict__["args"] = _SPREAD_TEXT
    env.logged.append("whose args are a str")
    return _forged("builtins:ValueError", pickle.dumps(value))


def _syntax_error_details_of_text(env):
    env.logged.append("whose details are a str")
    return _forged("builtins:SyntaxError", pickle.dumps(_unconstructed(SyntaxError, "bad", _SPREAD_TEXT)))


def _exception_group_of_text(env):
    env.logged.append("an exception group")
    text = _SPREAD_TEXT.encode()
    return _forged("builtins:ExceptionGroup", _class_opcodes("builtins:ExceptionGroup") + b"\x8c\x01g\x8d"
                   + struct.pack("<Q", len(text)) + text + b"\x86R.")


def _chained_value(count, link="__cause__"):
    """A pickled ValueError("x") whose state gives it a cause (or context) whose state
    gives it one, ..., `count` exceptions in all."""
    name = link.encode()
    made = b"h\x00\x8c\x01x\x85R"  # the class from the memo, called with ("x",)
    return (_class_opcodes("builtins:ValueError") + b"q\x000" + (made + b"}\x8c" + bytes([len(name)]) + name)
            * (count - 1) + made + b"sb" * (count - 1) + b".")


def _long_chain(link):
    # A thousand exceptions in 18 KB: pytest's report shows each with the chain after
    # it, half a million exceptions shown.
    def make(env):
        env.logged.append("chain of its causes and contexts")
        return _forged("builtins:ValueError", _chained_value(1000, link))
    return make


def _cause_and_context(env):
    # ValueError("x") from a ValueError("x") whose context is a third.
    return _forged("builtins:ValueError", _class_opcodes("builtins:ValueError") + b"q\x000h\x00\x8c\x01x\x85R}"
                   b"\x8c\t__cause__h\x00\x8c\x01x\x85R}\x8c\x0b__context__h\x00\x8c\x01x\x85Rsbsb.")


def _chain_of(exc):
    chain = []
    while exc is not None:
        chain.append((type(exc), exc.args))
        exc = exc.__cause__ or exc.__context__
    return chain


def _with_notes(exc, notes):
    exc.__notes__ = notes
    return exc


def _notes_of(make_notes):
    def make(env):
        env.logged.append("notes are a")
        return _forged("builtins:ValueError", pickle.dumps(_with_notes(ValueError("x"), make_notes())))
    return make


def _split_without_code(exc):
    try:
        raise exc
    except* ValueError as group:
        caught = [str(member) for member in group.exceptions]
    except* KeyError:
        pass
    return (isinstance(exc, _SplittingGroup) and caught == ["a"]
            and [str(part) for part in exc.subgroup(KeyError).exceptions] == ["'b'"] and EXECUTED == [])


def _restart_request(env):
    # The test runner's request to run the test again, whose constructor writes to
    # the parent's standard error and environment.
    env.monkeypatch.delenv("FORCE_EXIT_TESTSFAILED", raising=False)
    value = _unconstructed(vqtest.common.errors.RestartTestException, "again")
    return _forged(utils.symbol_path(type(value)), pickle.dumps(value))


# As many dict and set entries as a value may hold.
_MANY_KEYS = {"key {}".format(index): index for index in range(512)}
_MANY_ITEMS = {("path/{}".format(index), index) for index in range(512)}


def _child_text_tb(cls_path, text):
    module, name = cls_path.split(":")
    return ('Traceback (most recent call last):\n  File "impl.py", line 3, in run\n    raise Boom()\n'
            "{}.{}: {}\n".format(module, name, text))


def _formatting_class(env):
    # Shown as its class would show it, the value would be a text of a billion
    # characters; it comes back with the text the child sent.
    et = utils.symbol_path(_FormattingError)
    value = _unconstructed(_FormattingError, "%0999999999d", 1)
    return _forged(et, pickle.dumps(value), _child_text_tb(et, "the child's text"))


def _vantry_error(env):
    value = vantry_errors.VantryBaseError(1, message="%01500000000d", extra="kept")
    et = utils.symbol_path(type(value))
    return _forged(et, pickle.dumps(value), _child_text_tb(et, "the child's text"))


def _shown_as_child_text(cls, text, check=lambda exc: True):
    """A check of a value restored as a class made for it, derived from `cls`, that
    shows the child's text: its class code runs for none of showing, comparing,
    hashing, testing or reading it."""
    def checked(exc):
        missing = False
        try:
            exc.no_such_attribute
        except AttributeError:
            missing = True
        return (isinstance(exc, cls) and type(exc).__name__ == cls.__name__
                and type(exc).__module__ == cls.__module__ and str(exc) == text and missing
                and exc == exc and hash(exc) == hash(exc) and bool(exc) and check(exc))
    return checked


def _newobj_value(cls_path, state):
    """A forged value: an instance of the class made without its constructor, with
    `state` for its attributes."""
    module, name = cls_path.split(":")
    return (b"\x80\x02c" + module.encode() + b"\n" + name.encode() + b"\n)\x81"
            + pickle.dumps(state, protocol=2)[2:-1] + b"b.")


# Values of pytest's own classes that pytest reads as its own reports, which end its
# session in an internal error when their attributes are not pytest's.
_FIXTURE_LOOKUP = _newobj_value("_pytest.fixtures:FixtureLookupError",
                                {"request": None, "argname": "x", "fixturestack": [], "msg": "m"})
_CONFTEST_IMPORT = _newobj_value("_pytest.config:ConftestImportFailure", {"excinfo": (1, 2, 3), "path": "p"})


_LONG_NAME = "zivozer_gone.errors:" + "B" * (1 << 20)


def _long_name_many_lines(env):
    # A class path of 1 MiB and a traceback of a million lines: finding the text of
    # the failure must cost their sum, not their product.
    tb = 'Traceback (most recent call last):\n  File "impl.py", line 3, in run\n' + "x\n" * (1 << 20)
    return _forged(_LONG_NAME, b"", tb)


def _many_frames(env):
    # 300,000 frames (under 6 MB of text): the parent keeps the innermost ones,
    # without making the others first.
    env.check_frames = lambda frames: [f.lineno for f in frames] == list(range(299990, 300000))
    tb = "Traceback (most recent call last):\n" + "".join(
        '  File "impl.py", line {}, in f\n'.format(index) for index in range(300000)) + "Boom: it broke\n"
    return _forged("zivozer_gone.errors:Boom", b"", tb)


def _syntax_error(details):
    return lambda env: _forged("builtins:SyntaxError", pickle.dumps(SyntaxError("bad", details)))


def _codec_error_value(cls, args, **state):
    """A pickled codec error of `args`, whose state sets the attributes in `state`.
    The interpreter shows a decoding error's byte at its position unchecked: a
    position before the bytes, or an object that is no bytes, reads far outside it."""
    value = cls(*args)
    value.__dict__.update(state)  # given to the attributes of the restored error
    return pickle.dumps(value)


def _unicode_error(cls, args, **state):
    def make(env):
        env.logged.append("a {}".format(cls.__name__))
        return _forged("builtins:" + cls.__name__, _codec_error_value(cls, args, **state))
    return make


class _CalledWith(Exception):
    """Pickles as a call of `made` with `args`, as a child may send any."""

    def __init__(self, made, *args):
        super(_CalledWith, self).__init__()
        self.made, self.called_with = made, args

    def __reduce__(self):
        return self.made, self.called_with


# 2,000 pairs of keys of one hash: made a dict, each compared with every one before.
_PAIRS_OF_ONE_HASH = [(index * ((1 << 61) - 1), None) for index in range(1, 2000)]


def _forged_value(et, make_value):
    return lambda env: _forged(et, pickle.dumps(make_value(str(env.marker))))


class _ReadByCodeError(zr.common.ZrError):
    """A failure of the program's whose message, which its base's declared methods
    read, is read by code of its own."""

    @property
    def message(self):
        _record("message read")
        return self.__dict__.get("_message", "")

    @message.setter
    def message(self, value):
        self.__dict__["_message"] = value


_READ_BY_CODE = utils.symbol_path(_ReadByCodeError)


class _ShownByCode(object):
    def __str__(self):
        _record("shown")
        return "shown"

    __repr__ = __str__


class _MessageOfClassError(zr.common.ZrError):
    """A failure of the program's whose class holds an object in place of a message
    that the error lacks."""

    message = _ShownByCode()


def _message_of_class(cls):
    _record("message of the class")
    return "read"


# The same, wrapped in what a function is wrapped in, or held in a tuple.
class _StaticMessageError(zr.common.ZrError):
    message = staticmethod(_ShownByCode())


class _ClassPropertyMessageError(zr.common.ZrError):
    message = classmethod(property(_message_of_class))


class _NamedByCode(_ShownByCode):
    # A method bound to it is shown with its name, read from it.
    def __getattr__(self, name):
        _record("read", name)
        raise AttributeError(name)


class _BoundMessageError(zr.common.ZrError):
    message = classmethod(_NamedByCode())


class _HeldMessageError(zr.common.ZrError):
    message = (_ShownByCode(),)


class _HeldInnerErrorsError(zr.common.ZrError):
    inner_errors = ((_ShownByCode(),),)


# A failure whose class holds notes that the interpreter's report shows by their code.
class _NotesOfClassError(Exception):
    __notes__ = (_ShownByCode(),)


def _without(cls, name="message"):
    # As its module's rebuilding function pickles it, of a state without its message.
    def forged(env):
        path = utils.symbol_path(cls)
        value = cls("x")
        del value.__dict__[name]
        return _forged(path, pickle.dumps(value), _child_text_tb(path, "shown"))
    return forged


def _forged_of_protocol(exc, protocol):
    return lambda env: _forged(utils.symbol_path(type(exc)), pickle.dumps(exc, protocol=protocol))


def _as_stock_gives(et, ev):
    # The value restored, before the parent adds the note of the child's traceback.
    return lambda raised: _same(base.exception_tuple(_forged(et, ev))[1], pickle.loads(ev)) is None


def _old_protocol_error():
    exc = FileNotFoundError(errno.ENOENT, "gone", "f")
    exc.inner = KeyError("k")
    exc.errors = [ValueError("v"), OSError(errno.EAGAIN, "x")]
    exc.kinds = {"a": ZeroDivisionError("z"), "b": exc.inner}
    exc.data = [b"\x00\xff", b"", bytearray(b"\x01"), bytearray()]
    return exc


_OLD_PROTOCOL_ERROR = _old_protocol_error()


class _GenericDict(dict[str, int]):
    """A dict class without code of its own, of a generic base."""


class _NumberedByCode(Exception):
    """A failure of the program's whose number is code of its own."""

    def __index__(self):
        _record("index")
        return 3


# Where the interpreter's exceptions take a whole number: of arguments, and of a state.
_NUMBERED = b"c" + utils.symbol_path(_NumberedByCode).replace(":", "\n").encode() + b"\n(Vn\ntR"
_NUMBER_TAKEN = [
    ("a BlockingIOError's characters written", "builtins:BlockingIOError",
     b"cbuiltins\nBlockingIOError\n(I11\nVx\n" + _NUMBERED + b"tR."),
    ("the characters written of an OSError of its number", "builtins:BlockingIOError",
     b"cbuiltins\nOSError\n(I11\nVx\n" + _NUMBERED + b"tR."),
    ("a BlockingIOError's characters written in its state", "builtins:BlockingIOError",
     b"cbuiltins\nBlockingIOError\n(I11\nVx\ntR(dVcharacters_written\n" + _NUMBERED + b"sb."),
    ("a codec error's start", "builtins:UnicodeDecodeError",
     b"cbuiltins\nUnicodeDecodeError\n(Vutf-8\nC\x01x" + _NUMBERED + b"I1\nVr\ntR."),
    ("a codec error's end", "builtins:UnicodeTranslateError",
     b"cbuiltins\nUnicodeTranslateError\n(Vx\nI0\n" + _NUMBERED + b"Vr\ntR."),
]
# OSError of its subclass's number and text, as a call of OSError.
_OSERROR_OF_NUMBER = b"\x80\x04cbuiltins\nOSError\n(K\x02X\x04\x00\x00\x00gonetR."


def _forged_exception(exc):
    return lambda env: _forged(utils.symbol_path(type(exc)), pickle.dumps(exc))


def _touch(path):
    return "touch " + shlex.quote(path)


def _args(*args):
    return lambda exc: exc.args == args


def _fallback(remote_type, remote_message=""):
    return lambda exc: (exc.remote_type, exc.remote_message) == (remote_type, remote_message)


# Real failures, each raised in a separate process of the executable through
# execute_helper (the child), restored in this one (the parent) and compared with
# what stock unpickling makes of the same bytes.

def _refused_port():
    """A local port that nothing listens on."""
    with socket.socket() as sock:
        sock.bind(("127.0.0.1", 0))
        return sock.getsockname()[1]


def _session():
    session = requests.Session()
    session.trust_env = False  # no proxy of the environment
    return session


def _connection_refused():
    with _session() as session:
        session.get("http://127.0.0.1:{}/api".format(_refused_port()))


class _NotFound(http.server.BaseHTTPRequestHandler):
    def do_GET(self):
        self.send_response(404)
        self.send_header("Content-Length", "9")
        self.end_headers()
        self.wfile.write(b"not found")

    def log_message(self, *args):
        pass


@contextlib.contextmanager
def _serving_not_found():
    """The port of a local HTTP server that answers "not found"."""
    server = http.server.HTTPServer(("127.0.0.1", 0), _NotFound)
    thread = threading.Thread(target=server.serve_forever)
    thread.start()
    try:
        yield server.server_port
    finally:
        server.shutdown()
        thread.join()
        server.server_close()


def _http_error():
    with _serving_not_found() as port, _session() as session:
        session.get("http://127.0.0.1:{}/missing".format(port)).raise_for_status()


def _raise(exc, cause=None):
    def raise_it():
        raise exc from cause
    return raise_it


def _call(function, *args, **kwargs):
    return lambda: function(*args, **kwargs)


def _with_attributes(exc, **attributes):
    def raise_it():
        for name, value in attributes.items():
            setattr(exc, name, value)
        raise exc
    return raise_it


def _with_note(exc, note):
    def raise_it():
        exc.add_note(note)
        raise exc
    return raise_it


def _raised_from(outer, inner):
    def raise_it():
        try:
            raise inner
        except type(inner) as error:
            raise outer from error
    return raise_it


def _process_failure_while_handling_another():
    try:
        subprocess.run(["/bin/sh", "-c", "exit 1"], check=True)
    except subprocess.CalledProcessError:
        subprocess.run(["/bin/sh", "-c", "exit 9"], check=True)


async def _failing_task(text):
    raise ValueError(text)


async def _task_group():
    async with asyncio.TaskGroup() as group:
        group.create_task(_failing_task("a"))
        group.create_task(_failing_task("b"))


# The system's error that makes the client give each of its errors of a response its
# class: one that holds the class's code (or, for a tablet in an intermediate state,
# its message). The two classes the client never picks are made by their constructor.
_RESPONSE_CODES = {
    "ZrRequestQueueSizeLimitExceeded": 108, "ZrMasterDisconnectedError": 218,
    "ZrConcurrentOperationsLimitExceeded": 202, "ZrRequestTimedOut": 3, "ZrNoSuchTransaction": 11000,
    "ZrAccountLimitExceeded": 902, "ZrMasterCommunicationError": 712, "ZrChunkUnavailable": 716,
    "ZrCedarTransactionLockConflict": 402, "ZrTabletTransactionLockConflict": 1700,
    "ZrTabletIsInIntermediateState": 1, "ZrNoSuchTablet": 1701, "ZrTabletNotMounted": 1702, "ZrRpcUnavailable": 105,
    "ZrAllTargetNodesFailed": 700, "ZrTransportError": 100, "ZrRetriableArchiveError": 1911, "ZrResolveError": 500,
    "ZrRowIsBlocked": 1712, "ZrBlockedRowWaitTimeout": 1713, "ZrNoSuchCell": 1721, "ZrResponseError": 1,
    "ZrRequestRateLimitExceeded": 904, "ZrNoSuchService": 102,
}
_RESPONSE_CLASSES = sorted({cls for cls in vars(zr_errors).values()
                            if isinstance(cls, type) and issubclass(cls, zr.common.ZrResponseError)},
                           key=lambda cls: cls.__name__)
_PICKED = {cls for _, cls in zr_errors._CLASS_BY_PREDICATE} | {zr.common.ZrResponseError}
_REQUEST_HEADERS = {"Authorization": "OAuth secret", "X-ZR-Header": "h"}


def _system_error(cls):
    code = _RESPONSE_CODES[cls.__name__]
    message = "Tablet 1-2-3 is in state frozen" if cls.__name__ == "ZrTabletIsInIntermediateState" else "failed"
    return {"code": code, "message": message, "attributes": {"host": "node", "datetime": "2026-01-02T03:04:05Z"},
            "inner_errors": [{"code": code, "message": "deeper"}]}


def _response_error(cls, http):
    def raise_it():
        underlying = _system_error(cls)
        if http:
            error = zr_errors.create_http_response_error(underlying, "http://proxy/api/v4/get", _REQUEST_HEADERS,
                                                         {"X-ZR-Proxy": "p"}, {"path": "//home/x"})
        elif cls in _PICKED:
            error = zr_errors.create_response_error(underlying)
        else:
            error = cls(underlying)
        assert type(error) is cls
        raise error
    return raise_it


def _is_response_error(cls, http):
    code = _RESPONSE_CODES[cls.__name__]

    def check(exc):
        assert isinstance(exc, cls) and exc.contains_code(code) and not exc.contains_code(99999)
        assert exc.error == _system_error(cls) and exc.inner_errors == [exc.error]
        for predicate, picked in zr_errors._CLASS_BY_PREDICATE:
            if picked is cls:
                assert getattr(exc, predicate)(), predicate
        if http:
            assert exc.url == exc.attributes["url"] == "http://proxy/api/v4/get"
            assert exc.attributes["request_headers"]["Authorization"] != "OAuth secret"
            assert exc.params == {"path": "//home/x"} and exc.attributes["transparent"] is True
        return True
    return check


class _Unauthorized(object):
    """A proxy's answer that refuses the request's token."""

    headers = {"X-ZR-Request-ID": "r-1", "X-ZR-Proxy": "proxy.example"}

    def error(self):
        return {"message": "Unauthorized", "code": 1}


def _token_error():
    zr_tokens.raise_for_token(_Unauthorized(), {"url": "http://proxy/api/v4/get", "headers": _REQUEST_HEADERS,
                                                "params": {"path": "//home/x"}})


def _zr_inner_errors(exc):
    inner = exc.inner_errors[0]
    assert type(inner).__name__ == "ZrError" and isinstance(inner, zr.common.ZrError)
    assert inner.attributes["path"] == "//home/x" and exc.is_resolve_error() and not exc.is_access_denied()
    return True


def _frames_named(name):
    return lambda exc: [frame.name for frame in traceback.extract_tb(exc.__traceback__)].count(name)


def _nested_levels(depth):
    """A zivozer whose child, of a zivozer whose child, ... fails: `depth` parents in
    turn pass the failure on as they run their child and wait for it."""
    if depth == 0:
        _raised_from(zr.common.ZrError("outer", attributes={"host": "h", "datetime": "d"}),
                     zr.common.ZrError("inner", attributes={"host": "h", "datetime": "d"}))()
    job = zivozer_pb2.JobInstance(id="level")
    job.statement.input.Pack(zivozer_pb2.JobStatement(name=str(depth - 1)))
    result = zivozer_pb2.JobResult.FromString(
        runtime.execute_helper(utils.symbol_path(RaisesAtDepth).encode(), job.SerializeToString()))
    parent_of(result).wait("level {}".format(depth), RemoteExec(zivozer_pb2.Context(), zivozer_pb2.JobStatement()))


class RaisesAtDepth(RemoteExecBase):
    def run(self):
        _nested_levels(int(self.input.name))


def _each_level_once(exc):
    frames = traceback.extract_tb(exc.__traceback__)
    names = [frame.name for frame in frames]
    # Each of the three parents shows its wait once, and the innermost child its
    # raise once, in frames named after the child's files once.
    assert names.count("wait") == 4 and names.count("_nested_levels") == 4 and names.count("raise_it") == 1
    assert all(frame.filename.count("<zivozer child: ") <= 1 for frame in frames)
    assert str(exc).startswith("outer\n") and "inner" not in str(exc).partition("Traceback")[0]
    return True


def _except_star(exc):
    try:
        raise exc
    except* ValueError as group:
        caught = sorted(str(member) for member in group.exceptions)
    return caught == ["a", "b"]


_LONG_LOG = b"log line\n" * (1 << 18)
_DISPLAYED_SHOWN_ERROR = __name__ + "._ShownError"

# Objects that a child's failure holds more than once: stock unpickling gives one
# object wherever the value holds it again.
_OUT = pathlib.Path("/tmp/zivozer-restore/out")
_WHEN = datetime.datetime(2026, 1, 2, 3, 4, 5, tzinfo=datetime.timezone.utc)
_PRICE = decimal.Decimal("19.90")
_RETRY_FAILURE = ValueError("the retry failed")


def _one_object(*values):
    return all(value is values[0] for value in values)


def _one_member_twice(exc):
    try:
        raise exc
    except* ValueError as group:
        caught = group.exceptions
    return len(caught) == 2 and _one_object(*caught, *exc.exceptions) and str(caught[0]) == "the retry failed"


# Failures whose text holds another run's traceback, which ends with a failure of the
# same class: the parent shows the child's own frames and text.
def _remote_step_failed():
    try:
        raise RuntimeError("the remote step's own failure")
    except RuntimeError:
        raise RuntimeError("the remote step failed:\n" + traceback.format_exc())


def _holding_its_traceback(cls):
    def raise_it():
        try:
            raise cls("fake")
        except cls:
            report = traceback.format_exc()
        raise cls("the step failed:\n" + report)
    return raise_it


def _retried(cls):
    # The report of a step tried twice, its second failure raised while handling the
    # first, in the text of the failure of the whole: its blocks follow one another
    # as the failure's own would follow its context's.
    def raise_it():
        try:
            try:
                raise cls("the step failed: the first try")
            except cls:
                raise cls("the step failed: the second try")
        except cls:
            report = traceback.format_exc()
        raise cls("the step failed:\n" + report)
    return raise_it


_HELPER = ("import zr.common\n"
           "raise zr.common.ZrError('the helper failed deep down', attributes={'host': 'h', 'datetime': 'd'})\n")


def _helper_failed():
    helper = subprocess.run([sys.executable, "-c", _HELPER], env=dict(os.environ, K_PYTHON_ENTRY_POINT=":main"),
                            capture_output=True, text=True, timeout=300)
    raise zr.common.ZrError("the helper exited with {}:\n{}".format(helper.returncode, helper.stderr),
                            attributes={"host": "h", "datetime": "d"})


def _own_frames_and_text(text):
    return lambda exc: str(exc) == text and all(
        frame.name == "raise_it" for frame in traceback.extract_tb(exc.__traceback__)[-1:])


_HOLDS_ITS_LINE = ("first\n{0}: not the start\nTraceback (most recent call last):\n  File \"x.py\", line 1, in f\n"
                   "{0}: last".format(_DISPLAYED_SHOWN_ERROR))


class _Real(object):
    """A real failure: `raise_it` runs in the child; the parent raises `expected`
    (None: any class of the child's); `check` holds of the raised value; the parent
    shows the child's own text as the failure's unless `child_text` is False (then in
    the note of the child's traceback); `prepare` readies the
    parent before it restores; `extra_frames` are the frames the child's report names
    beyond its traceback's; the value is compared with stock unpickling's (`reference`
    STOCK) or, where that fails or makes other values than the child's (CHILD), with
    the child's own value."""

    def __init__(self, name, raise_it, expected=None, check=None, comes_back=RESTORED, child_text=True,
                 prepare=None, logged=(), extra_frames=(), reference=STOCK):
        self.name = name
        self.reference = reference
        self.raise_it = raise_it
        self.expected = expected
        self.check = check
        self.comes_back = comes_back
        self.child_text = child_text
        self.prepare = prepare
        self.logged = logged
        self.extra_frames = extra_frames


def _remove_module(name):
    return lambda env: env.monkeypatch.delitem(sys.modules, name)


class _NotAnswering(object):
    """A local port that takes connections and never answers."""

    def __enter__(self):
        self.sock = socket.socket()
        self.sock.bind(("127.0.0.1", 0))
        self.sock.listen(4)
        return "http://127.0.0.1:{}/api".format(self.sock.getsockname()[1])

    def __exit__(self, *exc_info):
        self.sock.close()


def _read_timeout():
    with _NotAnswering() as url, _session() as session:
        session.get(url, timeout=(30, 0.2))


def _tls_to_plain_http():
    # A TLS client's greeting sent to a plain HTTP server.
    with _serving_not_found() as port, _session() as session:
        session.get("https://127.0.0.1:{}/api".format(port), timeout=30)


async def _read_exactly(data, count):
    reader = asyncio.StreamReader()
    reader.feed_data(data)
    reader.feed_eof()
    await reader.readexactly(count)


def _max_retries(url, reason, pool):
    def check(exc):
        retried = exc.args[0]
        assert isinstance(retried, urllib3.exceptions.MaxRetryError) and type(retried).__name__ == "MaxRetryError"
        assert (retried.url, retried.reason, retried.pool) == (url, reason, pool)
        assert str(retried) == "None: Max retries exceeded with url: {} (Caused by None)".format(url)
        return True
    return check


def _kson_values():
    values = [kson_types.KsonString(b"s"), kson_types.KsonUnicode("u"), kson_types.KsonInt64(-1),
              kson_types.KsonUint64(2), kson_types.KsonDouble(1.5), kson_types.KsonBoolean(True),
              kson_types.KsonList([1]), kson_types.KsonMap({"k": 1}), kson_types.KsonEntity()]
    values[0].attributes = {"encoding": "bytes"}
    values[7].attributes = {"a": 1}
    raise ValueError("parsed", values)


def _kson_error(exc):
    # The error of the native reader: its inner errors are the reader's maps of texts,
    # which the error's tree and simplified form read.
    inner = exc.inner_errors[0]
    assert type(inner) is kson_types.KsonMap and type(inner["attributes"]["context"]) is kson_types.KsonString
    assert exc.simplify()["inner_errors"][0] is inner and exc.contains_code(1)
    assert [error.message for error in zr.common._iter_error_tree(exc)][1:] == [
        inner["message"], inner["inner_errors"][0]["message"]]
    return True


# Every exception class of the program's own modules, raised in a child as its
# constructor makes it of sample values (test_every_module_of_exception_classes_is_swept
# checks that no module of the program that defines one is left out).
_SWEPT_MODULES = (
    "api.copier.errors", "api.grenlow", "api.hollin_dns", "api.hostrell", "api.pingard", "api.quillan",
    "api.srvmngr", "api.tessaly", "api.tolbe", "api.vantcore.errors", "api.vondel", "drovik.agentr.errors",
    "drovik.agentr.utils", "drovik.common.brenn", "drovik.common.config", "drovik.common.console",
    "drovik.common.context", "drovik.common.crypto", "drovik.common.errors", "drovik.common.hardware",
    "drovik.common.joint.client", "drovik.common.joint.errors", "drovik.common.joint.server",
    "drovik.common.joint.socket", "drovik.common.kestrov", "drovik.common.mossbin",
    "drovik.common.mossbin.compression.gzip", "drovik.common.mossbin.s3",
    "drovik.common.mossbin.stream", "drovik.common.os", "drovik.common.os.subprocess", "drovik.common.package",
    "drovik.common.proxy", "drovik.common.rest", "drovik.common.telegram", "drovik.common.vcs.cache",
    "drovik.droviksdk.drovikapi", "drovik.droviksdk.errors", "drovik.executor.common.utils",
    "drovik.sdk2.copy", "drovik.sdk2.environments", "drovik.sdk2.helpers.process", "drovik.sdk2.internal.wait",
    "drovik.sdk2.kestrov", "drovik.sdk2.phazotron", "drovik.sdk2.ssh", "drovik.sdk2.vcs.svn",
    "drovik.sdk2.vcs.tunnel", "drovik.sdk2.vcs.zipatch", "drovik.taskbox.errors",
    "infra.vantboned.api", "kernel.util.config", "kernel.util.errors", "kernel.util.gevent.linkable",
    "kernel.util.gevent.threadsafe", "kernel.util.sys.pam", "library.auth.base", "library.config",
    "library.python.archive._common", "library.python.fs", "library.python.oauth",
    "library.python.pytest.plugins.timeout", "library.python.safepath", "library.python.testing.filter.filter",
    "library.python.vault_client.errors", "library.python.windows", "library.tasks.shell", "library.vant.hosts",
    "library.vant.hostresolver.errors", "ostrane.check_operation_release.impl.ostrane_client", "umbrexer.exceptions",
    "vqtest.common.errors", "vqtest.common.network", "vqtest.common.process", "vqtest_lib.vq",
    "zivozer.runtime.python.base", "zivozer.runtime.python.restore.results", "zivozer.services.kestrov",
    "zr.common", "zr.kpath.parser", "zr.kson.common", "zr.kson.kson_types", "zr.kson.tokenizer",
    "zr.wrapper.batch_execution", "zr.wrapper.cedar_fuse", "zr.wrapper.errors", "zr.wrapper.format",
    "zr.wrapper.py_runner_helpers", "zr.wrapper.run_command_with_lock", "zr.wrapper.run_compression_benchmarks",
    "zr.wrapper.schema",
)


def _exception_classes(module_names):
    """{"module:qualified name": class} of the exception classes that the modules
    define, at their top or in their classes."""
    found = {}
    for module_name in module_names:
        namespaces = [(vars(importlib.import_module(module_name)), "")]
        while namespaces:
            namespace, prefix = namespaces.pop()
            for name, value in list(namespace.items()):
                if isinstance(value, type) and value.__module__ == module_name \
                        and value.__qualname__ == prefix + name:
                    if issubclass(value, BaseException):
                        found["{}:{}".format(module_name, value.__qualname__)] = value
                    namespaces.append((vars(value), prefix + name + "."))
    return found


class _SweptResponse(object):
    """A response of a proxy, as the client's errors read it."""

    url = "http://proxy/api"
    headers = {"X-ZR-Proxy": "p"}
    text = "not json"
    request_info = {"headers": {"Authorization": "OAuth secret"}}

    def error(self):
        return {"code": 500, "message": "no such node"}

    def __repr__(self):
        return "<response of {}>".format(self.url)


# The sample value of a constructor's parameter, by its name.
_SWEPT_SAMPLES = {
    "message": "the message", "msg": "the message", "url": "http://proxy/api", "error": "the error", "code": 503,
    "reason": "Service Unavailable", "name": "the-name", "installation": "prod", "description": "it broke",
    "source": "the source", "seconds": 30, "status_code": 401, "path": "/the/path", "offset": 3, "text": "\\q",
    "number": errno.EIO, "parts": ("data", "file", "sub"), "is_link": False, "id": "1-2-3-4", "value": "the value",
    "errors": {"host-1": "down"}, "returncode": 3, "cmd": ["make", "all"], "exc": "refused", "event": "the event",
    "key_num": 3, "key_hash": "ab:cd", "state": "failed", "why": "has '..' in its name",
    "underlying_error": {"code": 500, "message": "no such node"}, "service": "the service", "error_msg": "gone",
    "attributes": {"host": "h", "datetime": "d", "path": "//x"}, "inner_errors": [{"message": "inner", "code": 500}],
    "stderrs": [{"error": {"message": "exit code 1", "code": 10000}, "stderr": "boom\n"}],
    "response": _SweptResponse(), "errno": errno.EIO, "filename": "the-file", "base_error": ValueError("inner"),
    "error_description": "expired", "remote_type": "gone.module:Boom", "remote_message": "it broke",
    "remote_traceback": "the traceback", "time_to_wait": 5, "output": b"log", "stderr": b"err",
    "cmd_string": "make all", "limit": 1000,
}
# Constructors that take what no sample is, by the class that defines them; and
# classes whose constructor signals the test runner, made without it.
_SWEPT_CONSTRUCTORS = {
    "kernel.util.errors:VantryBaseError": lambda cls: cls("x", message="failed: %s", extra="kept"),
    "library.python.vault_client.errors:BaseError": lambda cls: cls("the text", code="error", message="denied"),
    "kernel.util.sys.pam:PamException": lambda cls: cls(sys.modules["kernel.util.sys.pam"].PamHandle(), 7),
    "zr.wrapper.format:_ZrFormatDecodeError": lambda cls: cls(
        "bad row", UnicodeDecodeError("utf-8", b"\xff", 0, 1, "invalid start byte")),
    "zr.wrapper.format:_ZrFormatEncodeError": lambda cls: cls(
        "bad row", UnicodeEncodeError("ascii", "\xff", 0, 1, "ordinal not in range")),
    "zr.wrapper.format:_ZrFormatJsonError": lambda cls: cls(
        "Error parsing JSON", json.JSONDecodeError("Expecting value", "{]", 1)),
    "vqtest.common.errors:InfrastructureException": lambda cls: _unconstructed(cls, "the text"),
    "vqtest.common.errors:RestartTestException": lambda cls: _unconstructed(cls, "the text"),
    "vqtest.common.process:ExecutionError": lambda cls: _unconstructed(cls, "the text"),
    "vqtest.common.process:ExecutionTimeoutError": lambda cls: _unconstructed(cls, "the text"),
}
# The classes that a child's failure does not come back as: the test runner's own
# reports.
_SWEPT_NOT_RESTORED = (
    "vqtest.common.errors:InfrastructureException", "vqtest.common.errors:RestartTestException",
    "vqtest.common.network:PortManagerException", "vqtest.common.process:ExecutionError",
    "vqtest.common.process:ExecutionTimeoutError", "vqtest.common.process:InvalidCommandError",
    "vqtest.common.process:InvalidExecutionStateError", "vqtest.common.process:SignalInterruptionError",
    "vqtest.common.process:TimeoutError",
)


def _swept_value(cls):
    owner = next(klass for klass in cls.__mro__ if "__init__" in vars(klass))
    made = _SWEPT_CONSTRUCTORS.get(utils.symbol_path(cls)) or _SWEPT_CONSTRUCTORS.get(utils.symbol_path(owner))
    if made is not None:
        return made(cls)
    if owner.__module__ == "builtins":
        return cls(errno.EIO, "the text", "the-file") if issubclass(cls, OSError) else \
            cls(3) if issubclass(cls, SystemExit) else cls("the text", "the detail")
    args, kwargs = [], {}
    for parameter in list(inspect.signature(vars(owner)["__init__"]).parameters.values())[1:]:
        if parameter.kind == parameter.VAR_POSITIONAL and not args:
            args += ["the text", "the detail"]
        elif parameter.name in _SWEPT_SAMPLES and parameter.kind == parameter.KEYWORD_ONLY:
            kwargs[parameter.name] = _SWEPT_SAMPLES[parameter.name]
        elif parameter.name in _SWEPT_SAMPLES and parameter.kind != parameter.VAR_KEYWORD:
            args.append(_SWEPT_SAMPLES[parameter.name])
        else:
            assert parameter.default is not parameter.empty or parameter.kind in (
                parameter.VAR_POSITIONAL, parameter.VAR_KEYWORD), (cls, parameter)
    return cls(*args, **kwargs)


def _swept(cls):
    def raise_it():
        raise _swept_value(cls)
    return raise_it


# Those derived from BaseException alone (an exit, a wait, a session's end) are signals
# that no child sends as its failure: the runtime lets them end the child.
_SWEPT = {path: cls for path, cls in _exception_classes(_SWEPT_MODULES).items() if issubclass(cls, Exception)}

REAL_FAILURES = [
    _Real("ValueError", _raise(ValueError("x")), ValueError),
    _Real("OSError with errno and file name", _raise(OSError(errno.ENOENT, "gone", "the-file")), FileNotFoundError),
    _Real("KeyError", _raise(KeyError("k")), KeyError),
    _Real("several arguments and attributes", _raise(QuotaError("q1", 10)), QuotaError),
    _Real("a grandchild's failure passed on",
          _raise(base.NonImportableException("gone.module:Boom", "it broke", "the grandchild's traceback")),
          base.NonImportableException),
    _Real("a stored module's error", _raise(tabnanny.NannyNag(7, "ambiguous indent", "\tx = 1\n")), None,
          lambda exc: isinstance(exc, tabnanny.NannyNag) and exc.get_lineno() == 7),
    _Real("a syntax error", _call(compile, "x = (1,\n", "impl.py", "exec"), SyntaxError,
          extra_frames=[("impl.py", 1, "?")]),
    _Real("a class nested in a class", _raise(_Outer.Error("inner")), _Outer.Error),
    _Real("a process's failure with a 2 MiB log",
          _raise(subprocess.CalledProcessError(2, ["make", "all"], _LONG_LOG, b"failed\n")), None,
          lambda exc: (exc.returncode, exc.output) == (2, _LONG_LOG)),
    _Real("a ValueError of 1.5 MB of text", _raise(ValueError("text " * 300000)), ValueError),
    _Real("a text that ends a line", _raise(_RecordingError("the last line\n")), None),
    _Real("zr's error with inner errors of the system",
          _raise(zr.common.ZrError("the table is locked", code=402, attributes={"path": "//t", "host": "h"},
                                   inner_errors=[{"message": "locked", "code": 402}])), None,
          lambda exc: exc.is_concurrent_transaction_lock_conflict() and exc.attributes["path"] == "//t"),
    # zr's errors as the client makes them, each restored as its class with its code,
    # attributes, inner errors and predicates.
    *[_Real("{} of a response{}".format(cls.__name__, " over HTTP" if http else ""), _response_error(cls, http), None,
            _is_response_error(cls, http)) for cls in _RESPONSE_CLASSES for http in (False, True)
      if cls in _PICKED or not http],
    _Real("zr's error of a server's answer with inner errors",
          _call(lambda: (_ for _ in ()).throw(zr.common.ZrError.from_dict({
              "message": "outer", "code": 1, "attributes": {"host": "h", "datetime": "d"},
              "inner_errors": [{"message": "no such node", "code": 500,
                                "attributes": {"host": "h", "datetime": "d", "path": "//home/x"}}]}))), None,
          _zr_inner_errors),
    _Real("zr's error around an error of a response",
          _call(lambda: (_ for _ in ()).throw(zr.common.ZrError(
              "Failed to download job input. To get job fail context, use option --context",
              attributes={"host": "h", "datetime": "d"},
              inner_errors=[zr_errors.create_response_error({"code": 500, "message": "no such job input"})]))), None,
          lambda exc: isinstance(exc.inner_errors[0], zr_errors.ZrResolveError) and exc.is_resolve_error()),
    _Real("zr's error in the attributes of zr's error, an argument",
          _raise(ValueError(zr.common.ZrError("outer", attributes={
              "host": "h", "datetime": "d", "cause": zr.common.ZrError("inner", attributes={"host": "h", "datetime": "d"})}))),
          ValueError, lambda exc: "    cause           inner\\n\\n***** Details:\\ninner" in str(exc)),
    _Real("zr's token error", _token_error, None,
          lambda exc: isinstance(exc, zr_errors.ZrTokenError)
          and isinstance(exc.inner_errors[0], zr.common.ZrResponseError)
          and exc.inner_errors[0].url == "http://proxy/api/v4/get"),
    _Real("zr's failed operation",
          _raise(zr_errors.ZrOperationFailedError(
              id="1-2-3-4", state="failed", error={"message": "job failed", "code": 1},
              stderrs=[{"error": {"message": "exit code 1", "code": 10000}, "stderr": "boom\n"}],
              url="http://ui/operations/1-2-3-4")), None,
          lambda exc: exc.contains_code(10000) and exc.attributes["id"] == "1-2-3-4"),
    # Failures that hold objects which only their classes' code makes.
    _Real("a process's failure with a path in its command",
          _call(subprocess.run, [pathlib.Path("/bin/sh"), "-c", "exit 5"], check=True), None,
          lambda exc: exc.returncode == 5 and exc.cmd[0].stand_in_for == "pathlib:PosixPath"
          and exc.cmd[0].stand_in_args == ("/", "bin", "sh")),
    # One object held more than once, a second time while the container that holds it
    # first is still being read.
    _Real("a path twice in a process's command",
          _call(subprocess.run, ["/bin/sh", "-c", "exit 3", _OUT, _OUT], check=True), None,
          lambda exc: exc.returncode == 3 and _one_object(exc.cmd[3], exc.cmd[4])
          and exc.cmd[3].stand_in_args == ("/", "tmp", "zivozer-restore", "out") and exc.args[1] is exc.cmd),
    _Real("one date twice in a dict", _raise(ValueError("window", {"start": _WHEN, "end": _WHEN})), ValueError,
          lambda exc: _one_object(*exc.args[1].values()) and exc.args[1]["end"].stand_in_for == "datetime:datetime",
          child_text=False),
    _Real("one decimal three times in a list", _raise(ValueError("prices", [_PRICE] * 3)), ValueError,
          lambda exc: _one_object(*exc.args[1]) and exc.args[1][2].stand_in_args == ("19.90",), child_text=False),
    _Real("one exception twice in a tuple", _raise(RuntimeError("retries failed", (_RETRY_FAILURE,) * 2)),
          RuntimeError, lambda exc: _one_object(*exc.args[1]) and type(exc.args[1][1]) is ValueError),
    _Real("one exception twice in a group", _raise(ExceptionGroup("two failed", [_RETRY_FAILURE] * 2)), ExceptionGroup,
          _one_member_twice),
    _Real("a name that does not resolve",
          _raise(urllib.error.URLError(socket.gaierror(socket.EAI_NONAME, "Name or service not known"))),
          urllib.error.URLError,
          lambda exc: type(exc.reason) is socket.gaierror and exc.reason.errno == socket.EAI_NONAME
          and exc.args[0] is exc.reason),
    _Real("a refused connection", _connection_refused, requests.ConnectionError,
          lambda exc: exc.request.url.endswith("/api") and exc.request.method == "GET" and exc.response is None
          and _max_retries("/api", None, None)(exc)),
    _Real("an HTTP error", _http_error, requests.HTTPError,
          lambda exc: exc.response.status_code == 404 and exc.response.request.method == "GET"
          and exc.response.url.endswith("/missing")),
    _Real("a YAML error", _call(yaml.safe_load, "a: [1, 2"), None,
          lambda exc: isinstance(exc, yaml.parser.ParserError)
          and (exc.problem_mark.line, exc.problem_mark.column) == (0, 8)),
    _Real("a date and an enum member among the attributes",
          _with_attributes(ValueError("expired"), when=datetime.datetime(2026, 1, 2, tzinfo=datetime.timezone.utc),
                           kind=_Severity.EXPIRED), ValueError,
          lambda exc: exc.kind.stand_in_for == "builtins:getattr" and exc.kind.stand_in_args[1] == "EXPIRED"
          and exc.kind.stand_in_args[0].stand_in_for.endswith(":_Severity")
          and exc.when.stand_in_for == "datetime:datetime"),
    _Real("5,000 text keys", _raise(ValueError("bad fields", {"f%d" % index: "missing" for index in range(5000)})),
          ValueError),
    # An exception group and its exceptions, which the parent's except* matches.
    _Real("a task group's failure", _call(asyncio.run, _task_group()), ExceptionGroup, _except_star),
    _Real("a group of two", _raise(ExceptionGroup("two failed", [ValueError("a"), KeyError("b")])), ExceptionGroup,
          lambda exc: [type(member) for member in exc.exceptions] == [ValueError, KeyError]),
    # The failure's own frames and text, not those of its cause or context, nor of a
    # traceback that its text holds.
    _Real("a failure raised from another",
          _raised_from(zr.common.ZrError("outer", attributes={"host": "h", "datetime": "d"}),
                       zr.common.ZrError("inner", attributes={"host": "h", "datetime": "d"})), None,
          lambda exc: str(exc).startswith("outer\n")),
    _Real("a process's failure while handling another", _process_failure_while_handling_another, None,
          lambda exc: exc.returncode == 9 and "exit status 9" in str(exc)),
    _Real("a text that holds its class's line", _raise(_ShownError(_HOLDS_ITS_LINE)), None,
          _own_frames_and_text(_HOLDS_ITS_LINE)),
    _Real("a text that holds a traceback of its class", _remote_step_failed, RuntimeError,
          lambda exc: str(exc).startswith("the remote step failed:\nTraceback (most recent call last):\n")
          and str(exc).endswith("RuntimeError: the remote step's own failure\n")),
    _Real("a class's own text that holds a traceback of its class", _holding_its_traceback(_ShownError), None,
          lambda exc: str(exc).startswith("the step failed:\n") and str(exc).endswith(": fake\n")),
    _Real("a class's own text around a message that holds a traceback of its class",
          _holding_its_traceback(_PrefixedError), None,
          lambda exc: str(exc).startswith("the step says: the step failed:\n") and str(exc).endswith(": fake\n")),
    _Real("a class's own text around the report of a step tried twice", _retried(_PrefixedError), None,
          lambda exc: str(exc).startswith("the step says: the step failed:\nTraceback (most recent call last):\n")),
    _Real("zr's error around a helper's standard error", _helper_failed, None,
          lambda exc: exc.message.startswith("the helper exited with 1:\nTraceback (most recent call last):\n")
          and "zr.common.ZrError: the helper failed deep down" in str(exc)),
    _Real("a note that reads as a traceback",
          _with_note(_ShownError("the text"), "Traceback (most recent call last):\n  File \"n.py\", line 1, in n\n"
                     "{}: the note's".format(_DISPLAYED_SHOWN_ERROR)), None,
          lambda exc: exc.__notes__[0].endswith("the note's") and len(exc.__notes__) == 2),
    _Real("three nested zivozers", _call(_nested_levels, 3), None, _each_level_once),
    # Arguments and state as the child had them, whatever the interpreter's base makes
    # of them.
    _Real("an authentication refused by mail",
          _raise(smtplib.SMTPAuthenticationError(535, b"5.7.8 bad credentials")), smtplib.SMTPAuthenticationError,
          lambda exc: exc.errno is None and str(exc) == "(535, b'5.7.8 bad credentials')" and exc.smtp_code == 535),
    _Real("a sender refused by mail", _raise(smtplib.SMTPSenderRefused(550, b"not allowed", "a@example.com")),
          smtplib.SMTPSenderRefused, lambda exc: exc.args == (550, b"not allowed", "a@example.com")),
    _Real("json's error", _call(json.loads, '{\n  "a": 1,\n  x'), None,
          lambda exc: (exc.lineno, exc.colno, exc.pos) == (3, 3, 14)),
    _Real("the longest integer shown", _raise(ValueError(10 ** 4300 - 1)), ValueError,
          lambda exc: str(exc) == "9" * 4300),
    _Real("an integer too long to show", _raise(ValueError(10 ** 4300)), comes_back=FALLBACK, logged=["digits"]),
    _Real("a stored module not imported yet", _raise(tabnanny.NannyNag(7, "ambiguous indent", "\tx = 1\n")),
          comes_back=FALLBACK, prepare=_remove_module("tabnanny"), logged=["tabnanny:NannyNag"]),
    # The program's own errors, with their fields as their constructors set them.
    _Real("a path blocked by a file", _raise(safepath.Blocked(("data", "file", "sub"), False)), safepath.Blocked,
          lambda exc: (exc.errno, exc.strerror, exc.parts, exc.is_link)
          == (errno.ENOTDIR, "Not a directory: 'data/file/sub'", ("data", "file", "sub"), False)),
    _Real("a name refused by a rule", _call(safepath.split, "a/../b"), safepath.UnsafePath,
          lambda exc: exc.args == ("'a/../b' has '..' in its name",) and (exc.name, exc.why) == (
              "a/../b", "has '..' in its name")),
    _Real("a name that leaves its root", _with_attributes(safepath.Outside("../x", "leaves the root"), marked=True),
          safepath.Outside, lambda exc: exc.args == ("'../x' leaves the root",) and exc.marked is True),
    _Real("KSON's error of a map cut short", _call(zr.kson.loads, b"{a="), None, _kson_error),
    _Real("KSON's values among the arguments", _call(_kson_values), ValueError,
          lambda exc: [type(value).__name__ for value in exc.args[1]] == [
              "KsonString", "KsonUnicode", "KsonInt64", "KsonUint64", "KsonDouble", "KsonBoolean", "KsonList",
              "KsonMap", "KsonEntity"] and exc.args[1][7].attributes == {"a": 1}),
    # Library errors with their texts and the attributes that their constructors set.
    _Real("a read that times out", _read_timeout, requests.ReadTimeout, lambda exc: (
        str(exc.args[0]) == "None: None" and exc.args[0].url == "/api" and exc.args[0].pool is None)),
    _Real("TLS to a plain server", _tls_to_plain_http, requests.exceptions.SSLError,
          _max_retries("/api", None, None)),
    _Real("a stream that ends early", _call(asyncio.run, _read_exactly(b"ab", 5)), asyncio.IncompleteReadError,
          lambda exc: (exc.partial, exc.expected) == (b"ab", 5)),
    _Real("a bytearray argument", _raise(ValueError("frame", bytearray(b"\x00\x01"))), ValueError,
          lambda exc: type(exc.args[1]) is bytearray and exc.args[1] == b"\x00\x01"),
    _Real("a complex number, a range and a slice", _raise(ValueError("bounds", 1 - 2j, range(0, 9, 2), slice(1, None))),
          ValueError, lambda exc: exc.args[1:] == (1 - 2j, range(0, 9, 2), slice(1, None))
          and [type(arg) for arg in exc.args[1:]] == [complex, range, slice]),
    _Real("1,025 integer keys", _raise(ValueError("missing ids", set(range(1025)))), ValueError,
          lambda exc: exc.args[1] == set(range(1025))),
    _Real("1,025 tuple keys", _raise(ValueError("missing rows", {(index, "x"): None for index in range(1025)})),
          ValueError, lambda exc: len(exc.args[1]) == 1025),
    # Each exception class of the program's own modules.
    *[_Real("the program's " + path, _swept(cls), comes_back=FALLBACK if path in _SWEPT_NOT_RESTORED else RESTORED,
            reference=CHILD) for path, cls in sorted(_SWEPT.items())],
]


class RaisesRealFailure(RemoteExecBase):
    def run(self):
        index = int(self.input.name)
        try:
            REAL_FAILURES[index].raise_it()
        except BaseException as exc:
            # What the child itself knows of its failure: the frames of its traceback
            # and its text.
            with open(os.path.join(_children_dir[0], "{}.json".format(index)), "w") as out:
                json.dump({"frames": [(frame.filename, frame.lineno, frame.name)
                                      for frame in traceback.extract_tb(exc.__traceback__)],
                           "text": _text_of(exc), "repr": _text_of(exc, repr), "args": _text_of(exc.args, repr),
                           "vars": _text_of(vars(exc), repr)}, out)
            raise


_children_dir = [None]


def _text_of(exc, show=str):
    # As the interpreter's report shows it.
    try:
        return show(exc)
    except Exception:
        return "<exception str() failed>"


def _run_real_children(out_dir, *indices):
    """Runs each real failure's child through execute_helper, as the runtime runs an
    implementation, and keeps its result."""
    _children_dir[0] = out_dir
    for index in indices:
        job = zivozer_pb2.JobInstance(id="child")
        job.statement.input.Pack(zivozer_pb2.JobStatement(name=index))
        data = runtime.execute_helper(utils.symbol_path(RaisesRealFailure).encode(), job.SerializeToString())
        with open(os.path.join(out_dir, "{}.result".format(index)), "wb") as out:
            out.write(data)


@pytest.fixture(scope="module")
def real_children(tmp_path_factory):
    out_dir = tmp_path_factory.mktemp("children")
    _in_guarded_child(_run_real_children, str(out_dir), *[str(index) for index in range(len(REAL_FAILURES))],
                      seconds=300)

    def child(index):
        result = zivozer_pb2.JobResult.FromString((out_dir / "{}.result".format(index)).read_bytes())
        return result, json.loads((out_dir / "{}.json".format(index)).read_text())
    return child


@pytest.mark.parametrize("index", range(len(REAL_FAILURES)), ids=[row.name for row in REAL_FAILURES])
def test_a_real_child_failure_comes_back_as_itself(index, real_children, tmp_path, monkeypatch):
    row = REAL_FAILURES[index]
    result, child = real_children(index)
    assert result.is_python_error, result
    monkeypatch.setattr(zr.common.ZrError, "_cached_fqdn", "parent-host")  # the parent's own errors
    env = _Env(tmp_path, monkeypatch)
    env.logged.extend(row.logged)
    if row.prepare is not None:
        row.prepare(env)
    exc, frames = _raised_in_parent(result, env, row.comes_back)
    if row.expected is not None:
        # The class itself, or one made for the failure that derives from it.
        assert isinstance(exc, row.expected) and type(exc).__qualname__ == row.expected.__qualname__, type(exc)
    # The frames of the child's own traceback, below the runtime's call of its run,
    # each once.
    expected = [(name if name.startswith("<zivozer child: ") else "<zivozer child: {}>".format(name), line, function)
                for name, line, function in child["frames"] + list(row.extra_frames)]
    assert [(frame.filename, frame.lineno, frame.name) for frame in frames[1:]] == expected
    assert frames[0].name == "_run_job"
    if row.comes_back == FALLBACK:
        assert exc.remote_type == result.python_error.et and exc.remote_message == child["text"]
        return
    cls, value, _ = base.exception_tuple(result)
    stock = _stock(result)
    if row.reference == STOCK or _agrees(stock, child):
        _same(value, stock)
    else:
        # Stock unpickling runs the class's constructor of what its pickle keeps, which
        # fails or makes other values: the child's own are the reference.
        assert (repr(value), repr(value.args), repr(vars(value))) == (child["repr"], child["args"], child["vars"])
    # The parent shows the child's text: as the failure's, or, for a failure made of
    # other values than the child's, at the end of the note of the child's traceback.
    if row.child_text:
        assert str(exc) == child["text"]
    else:
        assert exc.__notes__[-1].endswith("\n{}: {}".format(_shown_name(type(exc)), child["text"]))
    assert row.check is None or row.check(exc), repr(exc)[:2000]

def _stock(result):
    try:
        return pickle.loads(result.python_error.ev)
    except Exception:
        return None


def _agrees(stock, child):
    return stock is not None and (repr(stock), repr(stock.args), repr(vars(stock))) == (
        child["repr"], child["args"], child["vars"])


def _shown_name(cls):
    # As the interpreter's report names the class.
    return cls.__qualname__ if cls.__module__ == "builtins" else cls.__module__ + "." + cls.__qualname__


def _stand_in(stand_in_for, args=None, state=None):
    return lambda value: (type(value) is base.StandIn and value.stand_in_for == stand_in_for
                          and value.stand_in_args == args and value.stand_in_state == state)


# (row, the child's result, how it comes back, the class the parent raises (None: any),
# a check of the raised value)
FORGED_FAILURES = [
    ("a class nested in a class",
     lambda env: _forged(_Outer.Error.__module__ + ":_Outer.Error", pickle.dumps(_Outer.Error("inner"))),
     RESTORED, _Outer.Error, _args("inner")),
    ("a thousand dict keys and set items", _forged_exception(ValueError(_MANY_KEYS, _MANY_ITEMS)), RESTORED, ValueError,
     _args(_MANY_KEYS, _MANY_ITEMS)),
    ("a pool error of more arguments than its constructor takes",
     lambda env: _forged("urllib3.exceptions:PoolError", pickle.dumps(
         _CalledWith(urllib3.exceptions.PoolError, None, "m", _PAIRS_OF_ONE_HASH))), RESTORED, None,
     lambda exc: isinstance(exc, urllib3.exceptions.PoolError) and exc.args == (None, "m", _PAIRS_OF_ONE_HASH)),
    ("a class whose constructor hashes its argument",
     lambda env: _forged(utils.symbol_path(_HashingError), pickle.dumps(_unconstructed(_HashingError, ("a", 1)))),
     RESTORED, _HashingError, _args(("a", 1))),
    ("a class whose attribute hook is a builtin function",
     lambda env: _forged(utils.symbol_path(_RecordingError), pickle.dumps(_RecordingError("x")),
                         _child_text_tb(utils.symbol_path(_RecordingError), "it broke")), RESTORED, None,
     _shown_as_child_text(_RecordingError, "it broke", _args("x"))),
    # Objects that only code of their own would make stand in for themselves; nothing
    # they name runs.
    ("an argument calls os.system", _forged_value("builtins:ValueError", lambda m: ValueError(_Call(os.system, _touch(m)))),
     RESTORED, ValueError, lambda exc: exc.args[0].stand_in_for == "posix:system"
     and exc.args[0].stand_in_args[0].startswith("touch ")),
    # The protocols before 3 name the interpreter's classes as the other interpreter
    # did, an OSError's subclass by OSError and its number, and write bytes as a text
    # encoded.
    *[("the interpreter's errors in a pickle of protocol {}".format(protocol),
       _forged_of_protocol(_OLD_PROTOCOL_ERROR, protocol), RESTORED, FileNotFoundError,
       _as_stock_gives("builtins:FileNotFoundError", pickle.dumps(_OLD_PROTOCOL_ERROR, protocol=protocol)))
      for protocol in range(3)],
    # A declared method of the base reads the message: here code of the class's own.
    ("an error whose message is read by code of its class",
     lambda env: _forged(_READ_BY_CODE, pickle.dumps(_ReadByCodeError("boom")), _child_text_tb(_READ_BY_CODE, "shown")),
     RESTORED, None, lambda exc: isinstance(exc, _ReadByCodeError) and str(exc) == "shown"),
    ("an error held by a declared one whose message is read by code of its class",
     lambda env: _forged("zr.common:ZrError", pickle.dumps(zr.common.ZrError("outer", inner_errors=[
         _ReadByCodeError("boom")]))), RESTORED, None,
     lambda exc: isinstance(exc, zr.common.ZrError) and type(exc.inner_errors[0]).__qualname__ == "_ReadByCodeError"
     and "outer" in str(exc)),
    *[("an error whose class holds {} in place of its message".format(held), _without(cls), RESTORED, None,
       lambda exc, cls=cls: isinstance(exc, cls) and str(exc) == "shown")
      for held, cls in (("an object of code", _MessageOfClassError), ("a static method of code", _StaticMessageError),
                        ("a class method of a property", _ClassPropertyMessageError),
                        ("a class method of an object of code", _BoundMessageError),
                        ("a tuple of an object of code", _HeldMessageError))],
    ("an error whose class holds tuples of code in place of its inner errors", _without(_HeldInnerErrorsError,
     "inner_errors"), RESTORED, None, lambda exc: isinstance(exc, _HeldInnerErrorsError) and str(exc) == "shown"),
    ("an error whose class holds notes of code",
     lambda env: _forged(utils.symbol_path(_NotesOfClassError), pickle.dumps(_NotesOfClassError("x")),
                         _child_text_tb(utils.symbol_path(_NotesOfClassError), "x")), FALLBACK, None,
     lambda exc: exc.remote_type.endswith("_NotesOfClassError")),
    ("an error of a subclass of OSError made by OSError of its number",
     lambda env: _forged("builtins:FileNotFoundError", _OSERROR_OF_NUMBER), RESTORED, FileNotFoundError,
     _as_stock_gives("builtins:FileNotFoundError", _OSERROR_OF_NUMBER)),
    *[("{} given by code of its own".format(taken), lambda env, et=et, data=data: _forged(et, data), FALLBACK, None,
       lambda exc: True) for taken, et, data in _NUMBER_TAKEN],
    ("a dict class of a generic base", _forged_value("builtins:ValueError", lambda m: ValueError(_GenericDict(a=1))),
     RESTORED, ValueError, lambda exc: type(exc.args[0]) is _GenericDict and exc.args[0] == {"a": 1}),
    ("an error whose number is code of its own, held", _forged_value(
        "builtins:ValueError", lambda m: ValueError(_NumberedByCode("n"))), RESTORED, ValueError,
     lambda exc: type(exc.args[0]) is _NumberedByCode),
    # The unpickler reads no protocol after its own, wherever it is named.
    *[("a value of a protocol after the interpreter's, named {}".format(where),
       lambda env, data=data: _forged("builtins:ValueError", data), FALLBACK, None, lambda exc: True)
      for where, data in (("first", b"\x80\x06" + pickle.dumps(ValueError("x"), protocol=4)[2:]),
                          ("within", pickle.dumps(ValueError("x"), protocol=0)[:-1] + b"\x80\x06."))],
    ("an exception that holds itself", _exception_holding_itself, RESTORED, ValueError,
     lambda exc: _stand_in("builtins:ValueError")(exc.me)),
    ("a stand-in passed on",
     _forged_exception(ValueError(base.StandIn("pathlib:PosixPath", ("/", "x"), None, [1], [(2, 3)]))), RESTORED,
     ValueError, lambda exc: (exc.args[0].stand_in_for, exc.args[0].stand_in_args, exc.args[0].stand_in_items,
                              exc.args[0].stand_in_entries) == ("pathlib:PosixPath", ("/", "x"), [1], [(2, 3)])),
    ("a cause and its context", _cause_and_context, RESTORED, ValueError,
     lambda exc: _chain_of(exc) == [(ValueError, ("x",))] * 3),
    # Split by the parent's except* without code of the group's class.
    ("a group that splits and derives by code",
     _forged_exception(_SplittingGroup("two", [ValueError("a"), KeyError("b")])), RESTORED, None, _split_without_code),
    ("a class whose doc is read by code",
     lambda env: _forged(utils.symbol_path(_DocumentedError), pickle.dumps(_unconstructed(_DocumentedError, "x")),
                         _child_text_tb(utils.symbol_path(_DocumentedError), "the child's text")), RESTORED, None,
     _shown_as_child_text(_DocumentedError, "the child's text", lambda exc: exc.__doc__ is None)),
    # What packages declare the restore may make and run in place of their code, given
    # what it does not take.
    ("a bytearray of a number", lambda env: _forged("builtins:ValueError", _value_error_of(
        b"\x8c\x08builtins\x8c\x09bytearray\x93\x8a\x06" + (1 << 40).to_bytes(6, "little") + b"\x85R")),
     RESTORED, ValueError, lambda exc: _stand_in("builtins:bytearray", (1 << 40,))(exc.args[0])),
    ("a KSON string of a number", lambda env: _forged("builtins:ValueError", _value_error_of(
        b"\x8c\x12zr.kson.kson_types\x8c\x0aKsonString\x93\x8a\x06" + (1 << 40).to_bytes(6, "little")
        + b"\x85\x81")), RESTORED, ValueError,
     lambda exc: _stand_in("zr.kson.kson_types:KsonString", (1 << 40,))(exc.args[0])),
    ("a KSON map as a dict key", lambda env: _forged("builtins:ValueError", _value_error_of(
        b"}\x8c\x12zr.kson.kson_types\x8c\x07KsonMap\x93)\x81Ns")), FALLBACK, base.NonImportableException,
     _fallback("builtins:ValueError")),
    ("a path blocked by what is no path", _forged_exception(_blocked_by(5)), RESTORED, None,
     lambda exc: isinstance(exc, safepath.Blocked) and exc.args == (5, False, None) and exc.errno is None),
    ("zr's error that holds a number made by code",
     _forged_exception(ValueError(zr.common.ZrError("the message", attributes={
         "host": "h", "datetime": "d", "pid": _CountedError("p"), "tid": 1, "fid": 2}))), RESTORED, ValueError,
     lambda exc: (str(exc.args[0]), repr(exc.args[0])) == ("the message", "ZrError('the message')")),
    ("zr's error whose inner errors nest too deep to show so",
     _forged_exception(ValueError(functools.reduce(lambda inner, _: zr.common.ZrError(
         "m", attributes={"host": "h", "datetime": "d"}, inner_errors=[inner]), range(40),
         {"message": "innermost"}))), RESTORED, ValueError,
     lambda exc: (str(exc.args[0]), repr(exc.args[0])) == ("m", "ZrError('m')")),
    # Made of other values than the child's, it shows the child's text: in the note for
    # one of the interpreter's classes, which keeps its instances.
    ("an interpreter's error that holds an object made by code",
     lambda env: _python_error_result("builtins:ValueError", ValueError("when", datetime.datetime(2026, 1, 2))),
     RESTORED, ValueError, lambda exc: exc.args[1].stand_in_for == "datetime:datetime"
     and exc.__notes__[-1].endswith("\nValueError: ('when', datetime.datetime(2026, 1, 2, 0, 0))")),
    ("a rebuilt codec error whose state names its fields",
     lambda env: _forged("builtins:ValueError", _value_error_of(
         b"\x8c\x09zr.common\x8c\x0e_rebuild_error\x93\x8c\x11zr.wrapper.format\x8c\x14_ZrFormatDecodeError\x93"
         b"}(\x8c\x07messageX\x01\x00\x00\x00m\x8c\x06objectN\x8c\x05startK\x00\x8c\x03endK\x01u\x86R")),
     RESTORED, ValueError, lambda exc: str(exc.args[0]) == "" and vars(exc.args[0])["object"] is None),
    # Not imported by the parent: the class is not restored, its name and text are kept.
    ("a class that no longer exists", _removed_class, FALLBACK, base.NonImportableException,
     _fallback(base.__name__ + ":RemovedError", "it broke")),
    ("a package that no longer exists", lambda env: _forged("zivozer_gone.errors:Boom", pickle.dumps(ValueError("x"))),
     FALLBACK, base.NonImportableException, _fallback("zivozer_gone.errors:Boom")),
    ("a module on disk only", _disk_module, FALLBACK, base.NonImportableException,
     _fallback("zivozer_disk_errors:Boom")),
    ("a module that starts a browser", _browser_on_path, FALLBACK, base.NonImportableException,
     _fallback("antigravity:Boom")),
    ("an attribute of a lazy module", _lazy_module_attribute, FALLBACK, base.NonImportableException,
     _fallback("six.moves:tkinter")),
    ("a package's __main__", lambda env: _forged("unittest.__main__:Boom", b""), FALLBACK,
     base.NonImportableException, _fallback("unittest.__main__:Boom")),
    ("not an exception class", lambda env: _forged("os:system", b""), FALLBACK, base.NonImportableException,
     _fallback("os:system")),
    ("an exit request", lambda env: _forged("builtins:SystemExit", pickle.dumps(SystemExit(0))), FALLBACK,
     base.NonImportableException, _fallback("builtins:SystemExit")),
    ("a class whose module is not a text",
     lambda env: _forged(_ODDLY_NAMED_ERROR, _called_with(_ODDLY_NAMED_ERROR, b"\x8c\x01x")), FALLBACK,
     base.NonImportableException, _fallback(_ODDLY_NAMED_ERROR)),
    # Signals to a test runner or an iteration rather than failures.
    ("pytest's exit request", _forged_exception(pytest.exit.Exception("stop", returncode=0)), FALLBACK,
     base.NonImportableException, _fallback("_pytest.outcomes:Exit")),
    ("pytest's skip", lambda env: _forged("_pytest.outcomes:Skipped", b""), FALLBACK,
     base.NonImportableException, _fallback("_pytest.outcomes:Skipped")),
    ("unittest's skip", _forged_exception(unittest.SkipTest("skipped")), FALLBACK, base.NonImportableException,
     _fallback("unittest.case:SkipTest")),
    ("a skip of the program's own", _forged_exception(_SkipLater("later")), FALLBACK, base.NonImportableException,
     _fallback(utils.symbol_path(_SkipLater))),
    ("the end of an iteration", _forged_exception(StopIteration(1)), FALLBACK, base.NonImportableException,
     _fallback("builtins:StopIteration")),
    ("pytest's fixture lookup", lambda env: _forged("_pytest.fixtures:FixtureLookupError", _FIXTURE_LOOKUP),
     FALLBACK, base.NonImportableException, _fallback("_pytest.fixtures:FixtureLookupError")),
    ("pytest's class named through its package", lambda env: _forged("pytest:FixtureLookupError", _FIXTURE_LOOKUP),
     FALLBACK, base.NonImportableException, _fallback("pytest:FixtureLookupError")),
    ("a cancelled future", _forged_exception(concurrent.futures.CancelledError("stop")), FALLBACK,
     base.NonImportableException, _fallback("concurrent.futures._base:CancelledError")),
    ("a debugger's quit", _forged_exception(bdb.BdbQuit()), FALLBACK, base.NonImportableException,
     _fallback("bdb:BdbQuit")),
    ("a debugger's restart", _forged_exception(pdb.Restart()), FALLBACK, base.NonImportableException,
     _fallback("pdb:Restart")),
    ("the test runner's restart request", _restart_request, FALLBACK, base.NonImportableException,
     _fallback("vqtest.common.errors:RestartTestException")),
    ("value calls os.system", _forged_value("builtins:ValueError", lambda m: _Call(os.system, _touch(m))),
     FALLBACK, base.NonImportableException, _fallback("builtins:ValueError")),
    ("value calls builtins.eval",
     _forged_value("builtins:ValueError", lambda m: _Call(eval, "open({!r}, 'w').close()".format(m))),
     FALLBACK, base.NonImportableException, _fallback("builtins:ValueError")),
    ("value calls subprocess.call", _forged_value("builtins:ValueError", lambda m: _Call(subprocess.call, ["touch", m])),
     FALLBACK, base.NonImportableException, _fallback("builtins:ValueError")),
    ("value calls a functools.partial",
     _forged_value("builtins:ValueError", lambda m: _Call(functools.partial(os.system, _touch(m)))),
     FALLBACK, base.NonImportableException, _fallback("builtins:ValueError")),
    ("the class's own pickle calls os.system",
     _forged_value(utils.symbol_path(_CallingError), lambda m: _CallingError(_Call(os.system, _touch(m)))),
     FALLBACK, base.NonImportableException, _fallback(utils.symbol_path(_CallingError))),
    ("a value of another class", _forged_value("builtins:ValueError", lambda m: KeyError("k")),
     FALLBACK, base.NonImportableException, _fallback("builtins:ValueError")),
    ("an extension code calls os.system", _registered_extension, FALLBACK, base.NonImportableException,
     _fallback("builtins:ValueError")),
    # A line that the reader quotes in its reason, which the warning cuts.
    ("a text of the other interpreter without its quotes", _quoted_line, FALLBACK, base.NonImportableException,
     _fallback("builtins:ValueError")),
    # Values that would use the exception as a container or a key, or set it through
    # code of its class, or hold themselves.
    ("the exception given an item", _filling_the_exception(b"K\x01K\x02s"), FALLBACK,
     base.NonImportableException, _fallback(_MAPPING_ERROR)),
    ("the exception given items", _filling_the_exception(b"(K\x01K\x02e"), FALLBACK,
     base.NonImportableException, _fallback(_MAPPING_ERROR)),
    ("the exception as a dict key", _exception_as_key, FALLBACK, base.NonImportableException,
     _fallback("builtins:ValueError")),
    ("a state set through a property of the class", _state_through_a_setter, FALLBACK,
     base.NonImportableException, _fallback(_MAPPING_ERROR)),
    ("a class whose metaclass reads its attributes by code",
     _forged_value(utils.symbol_path(_LoudClassError), lambda m: _LoudClassError("x")), FALLBACK,
     base.NonImportableException, _fallback(utils.symbol_path(_LoudClassError))),
    ("a class whose metaclass compares and checks subclasses by code",
     _forged_value(utils.symbol_path(_ComparedClassError), lambda m: _ComparedClassError("x")), FALLBACK,
     base.NonImportableException, _fallback(utils.symbol_path(_ComparedClassError))),
    ("a class whose metaclass gives its module and its hash by code",
     lambda env: _forged(_NAMED_CLASS_ERROR, _called_with(_NAMED_CLASS_ERROR, b"\x8c\x01x"),
                         _child_text_tb(_NAMED_CLASS_ERROR, "x")), FALLBACK, base.NonImportableException,
     _fallback(_NAMED_CLASS_ERROR, "x")),
    ("a class whose attributes' class is hashed and compared by code", _marked_error, FALLBACK,
     base.NonImportableException, _fallback(utils.symbol_path(_MarkedError), "x")),
    ("a gRPC error", _grpc_error, FALLBACK, base.NonImportableException, _fallback("grpc.aio._call:AioRpcError")),
    ("a class of an extension module, made by its own code", _extension_class, FALLBACK,
     base.NonImportableException, _fallback("grpc._cython.cygrpc:AioRpcStatus")),
    ("a list that holds itself", _list_holding_itself, FALLBACK, base.NonImportableException,
     _fallback("builtins:ValueError")),
    ("arguments set from a text", _state_args_of_text, FALLBACK, base.NonImportableException,
     _fallback("builtins:ValueError")),
    ("a syntax error's details of a text", _syntax_error_details_of_text, FALLBACK, base.NonImportableException,
     _fallback("builtins:SyntaxError")),
    ("an exception group of a text", _exception_group_of_text, FALLBACK, base.NonImportableException,
     _fallback("builtins:ExceptionGroup")),
    # Notes that the report would show after asking the abstract Sequence about their
    # class, which asks every class derived from it.
    ("notes of a path", _notes_of(lambda: pathlib.PurePosixPath("/a")), FALLBACK, base.NonImportableException,
     _fallback("builtins:ValueError")),
    ("notes of a tuple", _notes_of(lambda: ("a", "b")), FALLBACK, base.NonImportableException,
     _fallback("builtins:ValueError")),
    ("a syntax error whose line is no text", _syntax_error(("f.py", 1, 1, 5, 1, 2)), FALLBACK,
     base.NonImportableException, _fallback("builtins:SyntaxError")),
    ("a decoding error whose position is before its bytes",
     _unicode_error(UnicodeDecodeError, ("utf-8", b"x", -2 ** 40, 1 - 2 ** 40, "bad")), FALLBACK,
     base.NonImportableException, _fallback("builtins:UnicodeDecodeError")),
    ("a decoding error whose bytes are a number",
     _unicode_error(UnicodeDecodeError, ("utf-8", b"x", 0, 1, "bad"), object=1e300, start=2 ** 40, end=2 ** 40 + 1),
     FALLBACK, base.NonImportableException, _fallback("builtins:UnicodeDecodeError")),
    ("an encoding error whose text is bytes", _unicode_error(UnicodeEncodeError, ("ascii", "x", 0, 1, "bad"), object=b"x"),
     FALLBACK, base.NonImportableException, _fallback("builtins:UnicodeEncodeError")),
    ("frames in the parent's system files", _system_file_frames, FALLBACK, base.NonImportableException,
     _fallback("zivozer_gone.errors:Boom")),
]

# Values and tracebacks whose reading, making or showing in the parent would cost far
# more than their size: each is checked in a process of its own, whose processor time
# is limited.
COSTLY_FAILURES = [
    ("a memo index far past the value", _far_memo_index, FALLBACK, base.NonImportableException,
     _fallback("builtins:ValueError")),
    ("a value of too many entries of one hash", _value_of_many_entries, FALLBACK, base.NonImportableException,
     _fallback("builtins:ValueError")),
    ("sets that hash one costly tuple over and over", _sets_of_one_costly_tuple, FALLBACK,
     base.NonImportableException, _fallback("builtins:ValueError")),
    ("a value of too many containers", _value_of_many_containers, FALLBACK, base.NonImportableException,
     _fallback("builtins:ValueError")),
    ("a key that hashes one tuple over and over", _hashed_doubling, FALLBACK, base.NonImportableException,
     _fallback("builtins:ValueError")),
    ("a key nested too deep to hash", _hashed_deep_tuple, FALLBACK, base.NonImportableException,
     _fallback("builtins:ValueError")),
    ("keys of one hash that compare many items", _keys_of_one_hash(b"M\xe8\x03", 200), FALLBACK,
     base.NonImportableException, _fallback("builtins:ValueError")),
    ("keys of one hash that compare long texts", _keys_of_one_hash(b"X\x00\x10\x00\x00" + b"t" * 4096, 1), FALLBACK,
     base.NonImportableException, _fallback("builtins:ValueError")),
    ("frozensets of one hash nested six deep", _nested_sets_of_one_hash, FALLBACK, base.NonImportableException,
     _fallback("builtins:ValueError")),
    ("an argument that shows one text over and over", _shown_doubling, FALLBACK, base.NonImportableException,
     _fallback("builtins:ValueError")),
    ("re's error of a tuple shared 40 levels deep", _shared_tuple_argument("re:error"), FALLBACK,
     base.NonImportableException, _fallback("re:error")),
    ("a hashing constructor's tuple shared 40 levels deep", _shared_tuple_argument(utils.symbol_path(_HashingError)),
     FALLBACK, base.NonImportableException, _fallback(utils.symbol_path(_HashingError))),
    ("one text-keyed dict held 150,000 times", _text_keyed_dict_held_over_and_over, FALLBACK,
     base.NonImportableException, _fallback("builtins:ValueError")),
    ("a class that shows its message formatted with its arguments", _formatting_class, RESTORED, None,
     _shown_as_child_text(_FormattingError, "the child's text", _args("%0999999999d", 1))),
    ("the cluster suite's error that formats its message", _vantry_error, RESTORED, None,
     _shown_as_child_text(vantry_errors.VantryBaseError, "the child's text",
                          lambda exc: (exc.args, exc.message, exc.extra) == ((1,), "%01500000000d", "kept"))),
    ("a syntax error with carets past its line", _syntax_error(("f.py", 1, 1, "x = 1\n", 1, 3 * 10 ** 9)), FALLBACK,
     base.NonImportableException, _fallback("builtins:SyntaxError")),
    ("frames of far line numbers", _far_line_numbers, FALLBACK, base.NonImportableException,
     _fallback("zivozer_gone.errors:Boom")),
    ("a traceback of many frames", _many_frames, FALLBACK, base.NonImportableException,
     _fallback("zivozer_gone.errors:Boom")),
    ("a long class path and a traceback of many lines", _long_name_many_lines, FALLBACK,
     base.NonImportableException, _fallback(_LONG_NAME)),
    ("a chain of a thousand causes", _long_chain("__cause__"), FALLBACK, base.NonImportableException,
     _fallback("builtins:ValueError")),
    ("a chain of a thousand contexts", _long_chain("__context__"), FALLBACK, base.NonImportableException,
     _fallback("builtins:ValueError")),
    ("an object referred to again 100,000 times", _path_referred_to_again, RESTORED, ValueError,
     lambda exc: len(exc.paths) == 100001 and _one_object(*exc.paths)),
    ("an object in its own state 200,000 times", _path_holding_itself_over_and_over, FALLBACK,
     base.NonImportableException, _fallback("builtins:ValueError")),
    ("zr's error that would indent one list held over and over", _pretty_printed_deep, RESTORED, ValueError,
     lambda exc: str(exc.args[0]) == "m" and type(exc.args[0].attributes["a"]) is zr.common.PrettyPrintableDict),
    ("zr's error whose message is zr's error, 40 levels deep", _messages_of_errors, RESTORED, ValueError,
     lambda exc: "the last" in str(exc.args[0])),
    ("one state set on exception after exception", _STATE_SET_AGAIN, FALLBACK, base.NonImportableException,
     _fallback("builtins:ValueError")),
    ("one bytes copied into bytearray after bytearray", _BYTES_COPIED_AGAIN, FALLBACK,
     base.NonImportableException, _fallback("builtins:ValueError")),
    ("one list of parts joined by a declared constructor over and over", _PARTS_JOINED_AGAIN, FALLBACK,
     base.NonImportableException, _fallback("builtins:ValueError")),
]


def _check_forged_row(row, env):
    _, make_result, comes_back, expected_type, check = row
    result = make_result(env)
    exc, frames = _raised_in_parent(result, env, comes_back)
    if expected_type is not None:
        assert type(exc) is expected_type
    assert check(exc), repr(exc)[:1000]
    filename, lineno, name = _innermost_frame(result.python_error.tb)
    assert (frames[-1].filename, str(frames[-1].lineno), frames[-1].name) == \
        ("<zivozer child: {}>".format(filename), lineno, name)
    if env.check_frames is not None:
        assert env.check_frames(frames[-10:]), frames


@pytest.mark.parametrize("row", FORGED_FAILURES, ids=[row[0] for row in FORGED_FAILURES])
def test_a_forged_child_failure_is_raised_in_the_parent(row, tmp_path, monkeypatch, capsys):
    capsys.readouterr()
    _check_forged_row(row, _Env(tmp_path, monkeypatch))
    assert "##" not in capsys.readouterr().err



def _plain_function(cls=None):
    return "plain"


def _class_entry(rng, depth):
    """An entry of a class's dictionary made of code, functions and plain values,
    wrapped and held at random."""
    roll = rng.randrange(8 if depth > 0 else 4)
    if roll == 0:
        return rng.choice((_ShownByCode(), _NamedByCode(), property(_message_of_class)))
    if roll == 1:
        return _plain_function
    if roll in (2, 3):
        return rng.choice((3, "text", None, b"bytes"))
    inner = _class_entry(rng, depth - 1)
    if roll in (4, 5):
        return rng.choice((staticmethod, classmethod))(inner)
    return (inner, "text")[:rng.randrange(1, 3)]


def _generated_message_classes(seed, count):
    rng = random.Random(seed)
    made = []
    for index in range(count):
        name = "_GeneratedMessageError{}".format(index)
        cls = type(name, (zr.common.ZrError,), {"message": _class_entry(rng, 3), "__module__": __name__,
                                                "__qualname__": name})
        globals()[name] = cls
        made.append(cls)
    return made


_GENERATED_MESSAGE_CLASSES = _generated_message_classes(2026, 60)


def _lacking_message(cls):
    # Made past its constructor, which a property of no setter would refuse.
    value = Exception.__new__(cls, "x")
    value.__dict__.update(vars(zr.common.ZrError("x")))
    del value.__dict__["message"]
    return value


@pytest.mark.parametrize("cls", _GENERATED_MESSAGE_CLASSES, ids=[cls.__name__ for cls in _GENERATED_MESSAGE_CLASSES])
def test_a_class_entry_read_in_place_of_a_message_runs_no_code(cls, tmp_path, monkeypatch):
    # Alone, and held by an error of its base, whose declared method shows it.
    path = utils.symbol_path(cls)
    _check_forged_row(("alone", lambda env: _forged(path, pickle.dumps(_lacking_message(cls)),
                                                    _child_text_tb(path, "shown")), RESTORED, None,
                       lambda exc: isinstance(exc, cls)), _Env(tmp_path, monkeypatch))

    def held(env):
        inner = _lacking_message(cls)
        return _forged("zr.common:ZrError", pickle.dumps(zr.common.ZrError("outer", inner_errors=[inner])))
    _check_forged_row(("held", held, RESTORED, None,
                       lambda exc: type(exc.inner_errors[0]).__qualname__ == cls.__qualname__ and "outer" in str(exc)),
                      _Env(tmp_path, monkeypatch))


def _check_costly_row(name):
    del EXECUTED[:]
    row, = [row for row in COSTLY_FAILURES if row[0] == name]
    with tempfile.TemporaryDirectory() as tmp, pytest.MonkeyPatch.context() as monkeypatch:
        _check_forged_row(row, _Env(pathlib.Path(tmp), monkeypatch))


@pytest.mark.parametrize("name", [row[0] for row in COSTLY_FAILURES])
def test_a_costly_child_failure_is_refused_or_restored_within_its_size(name):
    _in_guarded_child(_check_costly_row, name)

def test_unrestorable_failure_keeps_class_name_text_and_traceback():
    et = "zivozer_no_such_package.errors:Boom"
    result = _python_error_result(et, _Payload("payload"))
    result.python_error.tb = (
        'Traceback (most recent call last):\n  File "impl.py", line 3, in run\n    raise Boom("it broke")\n'
        "zivozer_no_such_package.errors.Boom: it broke\nsecond line\n")
    cls, exc, tb = base.exception_tuple(result)
    assert cls is base.NonImportableException and isinstance(exc, cls)
    assert [(f.filename, f.lineno, f.name) for f in traceback.extract_tb(tb)] == \
        [("<zivozer child: impl.py>", 3, "run")]
    assert EXECUTED == []
    assert "zivozer_no_such_package" not in sys.modules
    assert exc.remote_type == et
    assert exc.remote_message == "it broke\nsecond line"
    assert exc.remote_traceback == result.python_error.tb
    assert str(exc) == et + ": it broke\nsecond line"
    with pytest.raises(base.NonImportableException) as raised:
        base.reraise(result)
    assert raised.value.remote_traceback == result.python_error.tb
    assert any(result.python_error.tb.rstrip("\n") in note for note in getattr(raised.value, "__notes__", [""]))
    assert traceback.extract_tb(raised.value.__traceback__)[-1][:3] == ("<zivozer child: impl.py>", 3, "run")


@pytest.mark.parametrize("et, exc, message", [
    ("builtins:ValueError", ValueError("x"), "x"),
    ("builtins:KeyError", KeyError("k"), "'k'"),
    ("builtins:RuntimeError", RuntimeError(), ""),
])
def test_unreadable_values_keep_class_name_and_text(et, exc, message):
    result = _python_error_result(et, exc)
    result.python_error.ev = result.python_error.ev[:-1]  # cut short: no value to read
    cls, rebuilt, _ = base.exception_tuple(result)
    assert cls is base.NonImportableException
    assert (rebuilt.remote_type, rebuilt.remote_message) == (et, message)
    assert pickle.loads(pickle.dumps(rebuilt)).remote_message == message


class _Outcomes(object):
    """Records the outcome of each test of a pytest session."""

    def __init__(self):
        self.reports = {}

    def pytest_runtest_logreport(self, report):
        if report.when == "call" or report.outcome != "passed":
            self.reports[report.nodeid.rpartition("::")[2]] = report


@pytest.mark.parametrize("et, ev", [
    ("_pytest.outcomes:Exit", pickle.dumps(pytest.exit.Exception("stop", returncode=0))),
    ("_pytest.fixtures:FixtureLookupError", _FIXTURE_LOOKUP),
    ("_pytest.config:ConftestImportFailure", _CONFTEST_IMPORT),
], ids=["an exit request", "a fixture lookup", "a conftest import failure"])
def test_a_child_runner_report_fails_the_test_not_the_session(et, ev, tmp_path):
    # In a pytest session of its own: an exit request raised as pytest's own class
    # would end that session with success and leave its tests unrun; pytest's other
    # reports of its own, with attributes that are not pytest's, would end it in an
    # internal error.
    test_file = tmp_path / "test_child_report.py"
    test_file.write_text(textwrap.dedent("""\
        from zivozer.api import zivozer_pb2
        from zivozer.runtime.python import base


        def test_a_child_reports():
            result = zivozer_pb2.JobResult(success=False, is_python_error=True)
            result.python_error.et = {et}
            result.python_error.ev = {ev}
            result.python_error.tb = {tb}
            base.reraise(result)


        def test_the_next_one():
            pass
        """).format(et=repr(et), ev=repr(ev),
                    tb=repr("Traceback (most recent call last):\n{}: stop\n".format(et.replace(":", ".")))))
    outcomes = _Outcomes()
    status = pytest.main([str(test_file), "-q", "-p", "no:cacheprovider", "--import-mode=importlib",
                          "--rootdir", str(tmp_path)], plugins=[outcomes])
    assert status == pytest.ExitCode.TESTS_FAILED
    assert {name: report.outcome for name, report in outcomes.reports.items()} == {
        "test_a_child_reports": "failed", "test_the_next_one": "passed"}
    assert "NonImportableException: {}: stop".format(et) in outcomes.reports["test_a_child_reports"].longreprtext


def test_a_module_planted_on_the_path_never_runs(tmp_path):
    # In a fresh pytest session the test's directory is first on sys.path. A file
    # put there, named as the module of another interpreter that tblib tries first,
    # would run if restoring the failure searched for that name.
    marker = tmp_path / "marker"
    planted = "open({!r}, 'w').close()\ntproxy = None\n".format(str(marker))
    (tmp_path / "test_planted.py").write_text(textwrap.dedent("""\
        import importlib
        import importlib.machinery
        import pickle
        import sys

        from zivozer.api import zivozer_pb2
        from zivozer.runtime.python import base


        def test_a_child_fails():
            with open(sys.path[0] + "/__pypy__.py", "w") as planted:
                planted.write({planted!r})
            importlib.invalidate_caches()
            # The planted file is where a search for that name finds it.
            assert importlib.machinery.PathFinder.find_spec("__pypy__") is not None
            result = zivozer_pb2.JobResult(success=False, is_python_error=True)
            result.python_error.et = "builtins:ValueError"
            result.python_error.ev = pickle.dumps(ValueError("the child's failure"))
            result.python_error.tb = {tb!r}
            base.reraise(result)
        """).format(planted=planted, tb='Traceback (most recent call last):\n  File "child.py", line 3, in run\n'
                    '    raise ValueError(text)\nValueError: the child\'s failure\n'))
    proc = subprocess.run(
        [sys.executable, "-c", "import sys, pytest; sys.exit(pytest.main(sys.argv[1:]))", str(tmp_path / "test_planted.py"),
         "-p", "no:cacheprovider", "--rootdir", str(tmp_path)],
        cwd=str(tmp_path), env=dict(os.environ, K_PYTHON_ENTRY_POINT=":main"), capture_output=True, text=True,
        timeout=120)
    assert proc.returncode == pytest.ExitCode.TESTS_FAILED, proc.stdout + proc.stderr
    assert (tmp_path / "__pypy__.py").exists()
    assert "ValueError: the child's failure" in proc.stdout
    assert "raise ValueError(text)" in proc.stdout
    assert not marker.exists()


# Restores, shows and passes on child failures of every pickle protocol in a fresh
# process that has imported only what the parent needs to name their classes, and
# prints the modules imported meanwhile: the table above runs after other tests
# have imported what their values need.
_FRESH_PARENT = textwrap.dedent("""\
    import datetime, json, pathlib, pickle, socket, subprocess, sys, traceback, urllib.error
    import zr.common
    import zr.wrapper.errors
    import zivozer.runtime as runtime
    from zivozer.api import zivozer_pb2
    from zivozer.runtime.python import base

    zr.common.ZrError._cached_fqdn = "parent-host"
    dated = ValueError("x")
    dated.when, dated.path = datetime.datetime(2026, 1, 2), pathlib.PurePosixPath("/a/b")
    values = [ValueError("x"), KeyError("k"), OSError(2, "gone", "f"), SyntaxError("bad", ("f.py", 1, 2, "x y", 1, 3)),
              subprocess.CalledProcessError(2, ["make"], b"log", b"err"), json.JSONDecodeError("m", "{", 1),
              zr.common.ZrError("locked", code=402, attributes={"host": "h", "datetime": "d"}),
              zr.wrapper.errors.create_http_response_error({"code": 500, "message": "m"}, "http://h", {}, {}, {}),
              urllib.error.URLError(socket.gaierror(-2, "Name or service not known")),
              ExceptionGroup("two failed", [ValueError("a"), KeyError("b")]), dated,
              base.NonImportableException("gone.module:Boom", "it broke", "the grandchild's traceback")]
    results = []
    for value in values:
        for protocol in range(pickle.HIGHEST_PROTOCOL + 1):
            result = zivozer_pb2.JobResult(success=False, is_python_error=True)
            result.python_error.et = "{}:{}".format(type(value).__module__, type(value).__qualname__)
            result.python_error.ev = pickle.dumps(value, protocol=protocol)
            result.python_error.tb = ('Traceback (most recent call last):\\n  File "impl.py", line 3, in run\\n'
                                      '    raise Boom()\\n{}.{}: {}\\n'.format(type(value).__module__,
                                                                            type(value).__qualname__, value))
            results.append(result)
    before = set(sys.modules)
    restored = set()
    for result in results:
        cls, value, tb = base.exception_tuple(result)
        restored.add(cls.__name__)
        "".join(traceback.format_exception(cls, value, tb)) + str(value) + repr(value)
        try:
            base.reraise(result)
        except Exception:
            runtime.setup_python_error(zivozer_pb2.JobResult())
    print(sorted(restored))
    print(sorted(set(sys.modules) - before))
    """)


def test_restoring_in_a_fresh_parent_imports_nothing():
    proc = subprocess.run([sys.executable, "-c", _FRESH_PARENT], env=dict(os.environ, K_PYTHON_ENTRY_POINT=":main"),
                          capture_output=True, text=True, timeout=120)
    assert proc.returncode == 0, proc.stderr
    restored, imported = proc.stdout.splitlines()
    assert eval(restored) == sorted(["ValueError", "KeyError", "FileNotFoundError", "SyntaxError", "CalledProcessError",
                                     "JSONDecodeError", "ZrError", "ZrResolveError", "URLError", "ExceptionGroup",
                                     "NonImportableException"])
    assert eval(imported) == []


@contextlib.contextmanager
def _integer_conversion_unlimited():
    """The interpreter told to convert integers of any number of digits to and from
    text, as a parent may be (by its environment or its options)."""
    limit = sys.get_int_max_str_digits()
    sys.set_int_max_str_digits(0)
    try:
        yield
    finally:
        sys.set_int_max_str_digits(limit)


_DIGITS = b"7" * (8 << 20)
# (row, the pickled value, whether its integer is written in digits: then the reader
# reads no more of its line than the digits that an integer may have)
_MILLIONS_OF_DIGITS = [
    ("an integer", b"cbuiltins\nValueError\n(I" + _DIGITS + b"\ntR.", True),
    ("a long integer", b"\x80\x02cbuiltins\nValueError\nL" + _DIGITS + b"L\n\x85R.", True),
    ("a memo index put", b"cbuiltins\nValueError\n(Vx\np" + _DIGITS + b"\ntR.", True),
    ("a memo index got", b"cbuiltins\nValueError\n(Vx\np0\ng" + _DIGITS + b"\ntR.", True),
    ("an integer written in bytes", _value_error_of(b"\x8b" + struct.pack("<i", 2 << 20) + b"\x01" * (2 << 20)),
     False),
]
_DIGITS_READ = 4 * (sys.int_info.default_max_str_digits + 64)  # the most read of such a value


def _check_millions_of_digits():
    # Reading a number written in digits, or showing one, takes time that grows as the
    # square of its digits: restoring a value of one and showing it would take hours
    # (the process's processor time ends it first), whatever the interpreter is told.
    # The warning of the refusal holds no copy of the digits.
    read = []

    def counted(method):
        def read_counted(self, size=-1):
            data = method(self, size)
            read.append(len(data))
            return data
        return read_counted

    stream = restore.opcodes._OpcodeStream
    with pytest.MonkeyPatch.context() as monkeypatch:
        monkeypatch.setattr(stream, "read", counted(stream.read))
        monkeypatch.setattr(stream, "readline", counted(stream.readline))
        for name, ev, in_digits in _MILLIONS_OF_DIGITS:
            del read[:]
            with _integer_conversion_unlimited(), _bounded_memory(), _restore_records() as records:
                cls, value, tb = base.exception_tuple(_forged("builtins:ValueError", ev))
                "".join(traceback.format_exception(cls, value, tb))
            assert cls is base.NonImportableException, name
            assert records.holds("an integer of more than 4300 digits"), (name, records.messages)
            assert all(len(message) < _WARNING_LIMIT for message in records.messages), name
            assert not in_digits or sum(read) <= _DIGITS_READ, (name, sum(read))


def test_an_integer_of_millions_of_digits_is_not_restored():
    # Converting one of the numbers would take the child minutes of processor time.
    _in_guarded_child(_check_millions_of_digits, seconds=30)


def _check_text_keys_counted():
    # Told the hashes of texts, a child may choose texts whose hashes collide.
    assert not sys.flags.hash_randomization
    value = ValueError("bad fields", {"f%d" % index: "missing" for index in range(5000)})
    with _restore_records() as records:
        cls, _, _ = base.exception_tuple(_python_error_result("builtins:ValueError", value))
    assert cls is base.NonImportableException
    assert records.holds("more than 1024 dict and set entries"), records.messages


def test_text_keys_count_as_entries_when_their_hashes_are_known():
    _in_guarded_child(_check_text_keys_counted, environment={"PYTHONHASHSEED": "0"})


def _modules_of_exception_classes():
    # Every module of the program's own (not a library's, not a test's) that the
    # executable stores, imported: those that define exception classes.
    from __res import importer
    names = set()
    for stored in sys.extra_modules:
        name = stored[:-len(".__init__")] if stored.endswith(".__init__") else stored
        filename = importer.get_filename(stored) or ""
        if name.startswith("__tests__") or name.rpartition(".")[2] == "__main__" or filename.startswith(
                ("/", "contrib/")) or "/tests/" in filename or os.path.basename(filename).startswith("test_"):
            continue
        names.add(name)
    print(json.dumps(sorted({path.partition(":")[0] for path in _exception_classes(sorted(names))})))


def _declared_constructors():
    """(where, the function declared to make its values, the constructor or rebuilding
    function it stands for) of each such declaration, the restore's own of libraries
    and those of the modules imported here."""
    for (module, name), entry in sorted(restore.declared._LIBRARIES.items()):
        yield module + ":" + name, entry["made"], getattr(sys.modules[module], name).__init__
    for module in list(sys.modules.values()):
        table = getattr(module, "RESTORE", None) if type(module) is types.ModuleType else None
        for name, entry in (table.items() if type(table) is dict else ()):
            if "made" in entry:
                stands_for = functools.reduce(getattr, name.split("."), module)
                yield (module.__name__ + ":" + name, entry["made"],
                       stands_for.__init__ if isinstance(stands_for, type) else stands_for)


def _parameters(function, skipped=0):
    # Keyword arguments aside: a call that the child's value makes with them is refused.
    return [(parameter.name, parameter.kind, parameter.default)
            for parameter in list(inspect.signature(function).parameters.values())[skipped:]
            if parameter.kind != inspect.Parameter.VAR_KEYWORD]


def test_each_declared_constructor_takes_what_it_stands_for():
    # What the constructor or function does not take, stock unpickling refuses; the
    # declared function is called with the child's values instead, so an argument that
    # only it takes would be the child's to choose.
    declared = list(_declared_constructors())
    assert {"json.decoder:JSONDecodeError", "urllib3.exceptions:PoolError", "zr.common:_rebuild_error",
            "kernel.util.errors:_makeError", "library.python.safepath:Blocked"} <= {row[0] for row in declared}
    for where, made, stands_for in declared:
        # The class or the class of the error made aside.
        assert _parameters(made) == _parameters(stands_for, 1), where


def test_every_module_of_exception_classes_is_swept():
    found = json.loads(_in_guarded_child(_modules_of_exception_classes).splitlines()[-1])
    assert sorted(set(found) ^ set(_SWEPT_MODULES)) == []


def test_restoring_keeps_no_object_for_each_line_of_the_traceback():
    # Three million short lines: the memory that restoring and raising the failure
    # takes is a few times the text's, not an object for each line.
    tb = "Traceback (most recent call last):\n" + "xy\n" * 3000000 + "ValueError: x\n"
    result = _forged("builtins:ValueError", pickle.dumps(ValueError("x")), tb)
    tracemalloc.start()
    try:
        with pytest.raises(ValueError) as raised:
            base.reraise(result)
        peak = tracemalloc.get_traced_memory()[1]
    finally:
        tracemalloc.stop()
    assert raised.value.__notes__ == [restore.CHILD_TRACEBACK_NOTE + tb[:-len("\nValueError: x\n")]]
    assert peak <= 8 * len(tb)


def test_a_restored_failure_passed_on_comes_back_as_its_class():
    # The parent fails in turn with the child's failure: the result that it sends on
    # names the child's class and holds its values, also when the parent raised it
    # as a class made for it.
    et = utils.symbol_path(_FormattingError)
    child = _forged(et, pickle.dumps(_unconstructed(_FormattingError, "%s of %d", "part", 2)),
                    _child_text_tb(et, "part of 2"))
    passed_on = zivozer_pb2.JobResult()
    try:
        base.reraise(child)
    except _FormattingError:
        runtime.setup_python_error(passed_on)
    assert passed_on.is_python_error and passed_on.python_error.et == et
    assert "{}.{}: part of 2".format(*et.split(":")) in passed_on.python_error.tb
    cls, value, _ = base.exception_tuple(passed_on)
    assert cls is _FormattingError and isinstance(value, cls) and value.args == ("%s of %d", "part", 2)
    assert str(value) == "part of 2"
    with pytest.raises(_FormattingError) as raised:
        base.reraise(passed_on)
    value = raised.value
    # Each run's traceback travels on in the notes, with its source lines.
    assert [note.partition("\n")[0] for note in value.__notes__] == ["Traceback of the zivozer run:"] * 2
    assert "raise Boom()" in value.__notes__[0] and "base.reraise(child)" in value.__notes__[1]
    assert EXECUTED == []


def _zr_error_copied():
    return zr.common.ZrError("the table is locked", code=402, attributes={"path": "//t", "host": "h"},
                             inner_errors=[{"message": "locked", "code": 402}]), ("message", "code", "attributes",
                                                                                   "inner_errors")


def _response_error_copied():
    return (zr_errors.create_http_response_error({"code": 500, "message": "no such node"}, "http://proxy/api",
                                                 {"A": "b"}, {}, {"path": "//x"}),
            ("message", "code", "attributes", "error", "inner_errors"))


def _json_error_copied():
    return json.JSONDecodeError("Expecting value", "[1,\n x]", 5), ("msg", "doc", "pos", "lineno", "colno")


def _path_error_copied():
    return _PATH_ERROR, ("message", "path")


def _blocked_copied():
    return safepath.Blocked(("data", "file"), True), ("errno", "strerror", "parts", "is_link")


@pytest.mark.parametrize("make_value", [_zr_error_copied, _response_error_copied, _json_error_copied,
                                        _path_error_copied, _blocked_copied],
                         ids=["zr", "zr's response", "json", "cluster suite", "safepath"])
def test_a_restored_failure_copies_as_the_childs_value(make_value, monkeypatch):
    # A class that pickles through a function of the program that rebuilds it
    # without its constructor, or as a call of its constructor with what it takes,
    # raised as a class made for the failure: copied or pickled in the parent, it is
    # rebuilt so again, not made by its constructor of its arguments (which would look
    # up the host's name, or take other arguments).
    monkeypatch.setattr(zr.common.ZrError, "_get_fqdn", classmethod(lambda cls: EXECUTED.append("fqdn") or "h"))
    value, attributes = make_value()
    cls = type(value)
    result = _python_error_result(utils.symbol_path(cls), value)
    del EXECUTED[:]
    with pytest.raises(cls) as raised:
        base.reraise(result)
    restored = raised.value
    assert type(restored) is not cls
    for copied in (copy.copy(restored), copy.deepcopy(restored), pickle.loads(pickle.dumps(restored))):
        assert isinstance(copied, cls) and copied.args == restored.args
        assert [getattr(copied, name) for name in attributes] == [getattr(restored, name) for name in attributes]
    assert [getattr(restored, name) for name in attributes] == [getattr(value, name) for name in attributes]
    passed_on = zivozer_pb2.JobResult()
    try:
        raise restored
    except cls:
        runtime.setup_python_error(passed_on)
    again_cls, again, _ = base.exception_tuple(passed_on)
    assert again_cls is cls and [getattr(again, name) for name in attributes] == \
        [getattr(restored, name) for name in attributes]
    assert EXECUTED == []


# The values of the table's children, each pickled as a child pickles it, and the
# classes that a result may come back as when it names them.
_RESTORABLE = [
    ValueError("x"), OSError(errno.ENOENT, "gone", "the-file"), KeyError("k"), QuotaError("q1", 10),
    base.NonImportableException("gone.module:Boom", "it broke", "the grandchild's traceback"),
    SyntaxError("'(' was never closed", ("impl.py", 1, 5, "x = (1,\n", 1, 0)),
    UnicodeDecodeError("utf-8", b"\xff", 0, 1, "invalid start byte"),
    # Classes that format, hash or compare their arguments by code of their own.
    _unconstructed(_FormattingError, "%0999999999d", 1), _unconstructed(_HashingError, ("a", 1)),
    vantry_errors.VantryBaseError(1, message="%01500000000d"),
    zr.common.ZrError("locked", code=402, attributes={"host": "h", "datetime": "d"}),
    # One text-keyed dict held many times.
    ValueError([{"k" * 600: None}] * 3000),
    # Exceptions inside exceptions, and objects that only code of their own makes.
    zr.common.ZrError.from_dict({"message": "outer", "attributes": {"host": "h", "datetime": "d"},
                                 "inner_errors": [{"message": "inner", "code": 500,
                                                   "attributes": {"host": "h", "datetime": "d"}}]}),
    urllib.error.URLError(socket.gaierror(socket.EAI_NONAME, "Name or service not known")),
    ExceptionGroup("two failed", [ValueError("a"), KeyError("b")]),
    _SplittingGroup("two", [ValueError("a"), KeyError("b")]),
    smtplib.SMTPSenderRefused(550, b"not allowed", "a@example.com"),
    json.JSONDecodeError("Expecting value", "[1,\n x]", 5),
    # Made by what their packages declare, and library errors made so by the restore.
    safepath.Blocked(("data", "file", "sub"), False), safepath.Outside("../x", "leaves the root"),
    asyncio.IncompleteReadError(b"ab", 5), requests.ConnectionError(urllib3.exceptions.MaxRetryError(None, "/api")),
    # A bytearray, and integer keys of one hash and of many.
    ValueError("frame", bytearray(b"\x00\x01")), ValueError(set(range(1025))),
    ValueError({index * ((1 << 61) - 1): None for index in range(1100)}),
]


def _restorable_of_the_client():
    # Made as the client makes them, once the host's name is known.
    dated = ValueError("expired")
    dated.when, dated.kind = datetime.datetime(2026, 1, 2), _Severity.EXPIRED
    dated.path = pathlib.PurePosixPath("/a/b")
    try:
        zr.kson.loads(b"{a=")
    except zr.kson.KsonError as exc:
        kson_error = exc
    return [zr_errors.create_http_response_error({"code": 500, "message": "m"}, "http://h/api", {"A": "b"}, {"B": "c"},
                                                 {"p": 1}), dated, kson_error]


_ALLOWED = {"builtins:ValueError": ValueError, "builtins:FileNotFoundError": FileNotFoundError,
            "builtins:KeyError": KeyError, "builtins:SyntaxError": SyntaxError,
            "builtins:UnicodeDecodeError": UnicodeDecodeError,
            utils.symbol_path(QuotaError): QuotaError,
            utils.symbol_path(base.NonImportableException): base.NonImportableException,
            _Outer.Error.__module__ + ":_Outer.Error": _Outer.Error,
            utils.symbol_path(_FormattingError): _FormattingError, utils.symbol_path(_HashingError): _HashingError,
            utils.symbol_path(vantry_errors.VantryBaseError): vantry_errors.VantryBaseError,
            utils.symbol_path(zr.common.ZrError): zr.common.ZrError,
            utils.symbol_path(zr_errors.ZrResolveError): zr_errors.ZrResolveError,
            "urllib.error:URLError": urllib.error.URLError, "builtins:ExceptionGroup": ExceptionGroup,
            utils.symbol_path(_SplittingGroup): _SplittingGroup,
            "smtplib:SMTPSenderRefused": smtplib.SMTPSenderRefused, "json.decoder:JSONDecodeError": json.JSONDecodeError,
            utils.symbol_path(safepath.Blocked): safepath.Blocked, utils.symbol_path(safepath.Outside): safepath.Outside,
            "asyncio.exceptions:IncompleteReadError": asyncio.IncompleteReadError,
            "requests.exceptions:ConnectionError": requests.ConnectionError,
            utils.symbol_path(zr.kson.KsonError): zr.kson.KsonError}
_NAMES = list(_ALLOWED) + [
    "antigravity:Boom", "six.moves:tkinter", "os:system", "builtins:eval", "builtins:StopIteration",
    "builtins:SystemExit", "builtins:object", "_pytest.outcomes:Exit", "_pytest.outcomes:Skipped",
    "unittest.case:SkipTest", utils.symbol_path(_SkipLater), "zivozer_gone.errors:Boom", "this:Boom",
    "unittest.__main__:Boom", "builtins:ValueError.__class__", "builtins:ValueError.__subclasses__",
    base.__name__ + ":sys", "drovik.common:rest", "", ":", "builtins:", "builtins", "a..b:C", "builtins:1x",
    _ODDLY_NAMED_ERROR, "pathlib:PurePosixPath", "zr.common:PrettyPrintableDict",
]
_FILES = ["/etc/passwd", "/dev/zero", "/dev/stdin", "impl.py", "<string>", "", "a\x00b", "x" * 300]
_LINES = [0, 1, 3, 10 ** 8, 2 ** 31 - 1, 2 ** 31, 2 ** 63, 10 ** 30, "1" * 5000, "-1"]


_keyed_dict = b"}\x8c\x40" + b"k" * 64 + b"Ns"  # {64-character key: None}


def _pickle_pieces(marker):
    """Opcodes with their arguments, to put together at random."""
    text = _touch(marker).encode()
    return [
        b"N", b"\x88", b"\x89", b"K\x07", b"J\xff\xff\xff\x7f", b"\x8a\x01\x05", b"\x8b\x00\x00\x00\x10",
        b"G@\x00\x00\x00\x00\x00\x00\x00", b"F1.5\n", b"I42\n", b"L42\n", b"\x8c\x01x", b"X\x01\x00\x00\x00y",
        b"\x8d\x00\x00\x00\x00\x00\x00\x00\x10", b"C\x02ab", b"B\x00\x00\x00\x40",
        b"\x8e\xff\xff\xff\xff\xff\xff\xff\x7f",
        b"\x8c" + bytes([len(text)]) + text, b")", b"]", b"}", b"\x8f", b"(", b"t", b"\x85", b"\x86", b"\x87",
        b"a", b"e", b"l", b"d", b"s", b"u", b"\x90", b"\x91", b"0", b"1", b"2",
        b"q\x00", b"q\x05", b"r\x00\x00\x00\x04", b"r\xff\xff\xff\xff", b"h\x00", b"h\x09", b"j\x00\x00\x00\x04",
        b"p0\n", b"g0\n", b"\x94", b"cbuiltins\nValueError\n", b"cos\nsystem\n", b"cbuiltins\neval\n",
        b"\x8c\x08builtins\x8c\x0aValueError\x93", b"\x8c\x02os\x8c\x06system\x93", b"\x93", b"R", b"\x81", b"\x92",
        b"b", b"\x82\xf0", b"\x83\xf0\x00", b"\x84\xf0\x00\x00\x00", b"Pid\n", b"Q", b"ios\nsystem\n", b"o",
        b"\x97", b"\x98", b"\x95\x00\x00\x00\x00\x00\x00\x00\x40", b"\x95\xff\xff\xff\xff\xff\xff\xff\xff",
        b"\x80\x02", b"\x80\x05", b"\x80\x07", b".",
        # Dict keys that cost far more to hash than their bytes, and a list that holds
        # one text 2 ** 30 times.
        b"}" + _doubling(b"N", 26, _tuple_pair) + b"Ns", b"}N" + b"\x85" * (1 << 18) + b"Ns",
        _doubling(b"\x8c\x04abcd", 30, _list_pair),
        # One text-keyed dict held over and over: 2,000 times in a list, and 2 ** 12
        # and 2 ** 20 times by lists that hold it twice, ...
        _keyed_dict + b"q\x07(" + b"h\x07" * 2000 + b"l", _doubling(_keyed_dict, 12, _list_pair),
        _doubling(_keyed_dict, 20, _list_pair),
        # The classes of this module that format and hash their arguments.
        _class_opcodes(utils.symbol_path(_FormattingError))[2:], _class_opcodes(utils.symbol_path(_HashingError))[2:],
        # Classes that only code of their own makes, an exception's class and a
        # rebuilding function to nest, a dict class without code of its own.
        b"\x8c\x07pathlib\x8c\x0dPurePosixPath\x93", b"cdatetime\ndatetime\n", b"cbuiltins\nKeyError\n",
        b"czr.common\n_rebuild_error\n", b"czr.common\nPrettyPrintableDict\n", b"ccopyreg\n_reconstructor\n",
        b"czivozer.runtime.python.restore\n_stand_in\n",
        # What packages declare: value classes, constructors, shown errors; and a bytearray.
        b"czr.kson.kson_types\nKsonMap\n", b"czr.kson.kson_types\nKsonString\n", b"czr.kson.kson_types\nKsonEntity\n",
        b"clibrary.python.safepath\nBlocked\n", b"curllib3.exceptions\nMaxRetryError\n", b"czr.common\nZrError\n",
        b"cbuiltins\nbytearray\n", b"\x8a\x09" + ((1 << 61) - 1).to_bytes(9, "little"),
        # The builtin values written as calls, and the names of the protocols before 3.
        b"cbuiltins\nrange\n", b"cbuiltins\ncomplex\n", b"cbuiltins\nslice\n", b"cbuiltins\nbytes\n",
        b"c_codecs\nencode\n", b"Vlatin1\n", b"c__builtin__\nxrange\n", b"cexceptions\nOSError\n",
        b"c__builtin__\nbasestring\n", b"ccopy_reg\n_reconstructor\n", b"\x80\x01", b"\x80\x06",
        # Errors that the interpreter's take a number of, and those that take one.
        _NUMBERED, b"cbuiltins\nBlockingIOError\n", b"cbuiltins\nUnicodeDecodeError\n", b"I11\n",
    ]


def _random_value(rng, valid, pieces):
    """(the class path of the child, the pickled value): a valid pickle as it is or
    mutated, with its own class path or another, or opcodes put together."""
    et, data = rng.choice(valid)
    if rng.random() < 0.5:
        et = rng.choice(_NAMES) if rng.random() < 0.9 else "".join(
            rng.choice("ab.:_ 1\x00") for _ in range(rng.randrange(12)))
    kind = rng.randrange(4)
    if kind == 0:
        return et, data
    if kind == 1:
        return et, b"\x80\x04" + b"".join(rng.choice(pieces) for _ in range(rng.randrange(1, 24))) + b"."
    data = bytearray(data)
    for _ in range(rng.randrange(1, 4)):
        if not data:
            break
        at = rng.randrange(len(data))
        mutation = rng.randrange(6)
        if mutation == 0:
            data[at] = rng.randrange(256)
        elif mutation == 1:
            data[at:at] = rng.choice(pieces)
        elif mutation == 2:
            del data[at:at + rng.randrange(1, 8)]
        elif mutation == 3:
            data[at:at + 4] = struct.pack("<I", rng.choice([1 << 26, (1 << 32) - 1, 1 << 31, rng.randrange(1 << 32)]))
        elif mutation == 4:
            data[at:at] = data[rng.randrange(len(data)):][:rng.randrange(1, 16)]
        else:
            del data[at:]
    return et, bytes(data)


def _random_traceback(rng):
    lines = []
    if rng.random() < 0.8:
        lines.append("Traceback (most recent call last):")
    for _ in range(rng.choice([0, 1, 2, 10, 150])):
        line = rng.choice(_LINES)
        name = rng.choice(["run", "<module>", "", "f" * 200, "a b"])
        lines.append('  File "{}", line {}{}'.format(rng.choice(_FILES), line, ", in " + name if name else ""))
        if rng.random() < 0.3:
            lines.append("    raise Boom()")
        if rng.random() < 0.1:
            lines.append(rng.choice(["", "During handling of the above exception, another exception occurred:",
                                     "junk \x00 line", " File \"x\", line 1"]))
    lines.append(rng.choice(["Boom: it broke", "builtins.ValueError: x", "", "ValueError"]))
    return "\n".join(lines) + rng.choice(["\n", ""])


def _show(value):
    """The length of the value's text and representation, as the parent's report
    shows them: a text that cannot be made fails at once (and the report says so),
    but none may take more memory than the block has."""
    shown = 0
    for show in (str, repr):
        try:
            shown += len(show(value))
        except MemoryError:
            raise
        except Exception:
            pass
    return shown


def _held_size(value, limit=1 << 26):
    """What a restored value holds, in characters: the length of each text and
    bytes of its arguments and attributes (and of those of the exceptions and
    stand-ins it holds), the digits of each integer, a few for every other part, each
    counted as often as the value holds it."""
    size = 0
    parts = [value]
    while parts:
        part = parts.pop()
        if isinstance(part, BaseException):
            parts.append(BaseException.__dict__["args"].__get__(part))
            parts.append(dict(BaseException.__dict__["__dict__"].__get__(part)))
            parts.extend((part.__cause__, part.__context__))
            size += 8
        elif type(part) is base.StandIn:
            parts.extend((part.stand_in_for, part.stand_in_args, part.stand_in_state, part.stand_in_items,
                          part.stand_in_entries))
            size += 8
        elif isinstance(part, (str, bytes, bytearray)):
            size += len(part) + 4
        elif type(part) is int:
            size += part.bit_length() // 3 + 4
        elif isinstance(part, (tuple, list, set, frozenset)):
            parts.extend(part)
            size += 4
        elif isinstance(part, dict):
            parts.extend(part)
            parts.extend(part.values())
            size += 4
        else:
            size += 8
        assert size <= limit
    return size


def _chain_size(value):
    """What pytest's report of a failure holds, in characters: it shows each
    exception of the chain that it follows with the exceptions after it."""
    size, seen = 0, set()
    while value is not None and id(value) not in seen:
        seen.add(id(value))
        size += _held_size(value)
        value = value.__cause__ if value.__cause__ is not None else None if value.__suppress_context__ \
            else value.__context__
    return size


def _seeded_cases(seed, count):
    # For every result: no code of its choosing runs, no module is imported, no file
    # is opened (neither to restore the failure nor to show it), and the failure
    # comes back as the class it names, when that is one the program may restore,
    # or as a NonImportableException with the child's text; and neither restoring
    # nor showing it takes more than its size (the processor time and memory of the
    # process).
    del EXECUTED[:]
    rng = random.Random(int(seed))
    tmp = tempfile.TemporaryDirectory()
    marker = os.path.join(tmp.name, "marker")
    with tmp, pytest.MonkeyPatch.context() as monkeypatch, _restore_records() as records:
        monkeypatch.setattr(zr.common.ZrError, "_cached_fqdn", "child-host")
        values = _RESTORABLE + _restorable_of_the_client()
        valid = [(utils.symbol_path(type(exc)), pickle.dumps(exc, protocol=protocol))
                 for exc in values for protocol in range(pickle.HIGHEST_PROTOCOL + 1)]
        valid += [(_Outer.Error.__module__ + ":_Outer.Error", pickle.dumps(_Outer.Error("inner"))),
                  ("builtins:ValueError", pickle.dumps(_Call(os.system, _touch(marker)))),
                  ("builtins:ValueError", pickle.dumps(ValueError(_Call(os.system, _touch(marker))))),
                  (utils.symbol_path(_Payload), pickle.dumps(_Payload("payload"))),
                  ("builtins:SyntaxError", pickle.dumps(SyntaxError("bad", ("f.py", 1, 1, "x = 1\n", 1, 3 * 10 ** 9)))),
                  ("_pytest.fixtures:FixtureLookupError", _FIXTURE_LOOKUP),
                  ("builtins:ValueError", _value_error_of(_sets_of_one_hash(8, 6))),
                  ("builtins:ValueError", pickle.dumps(ValueError({index: None for index in range(2000)}))),
                  (_NAMED_CLASS_ERROR, _called_with(_NAMED_CLASS_ERROR, b"\x8c\x01x")),
                  (_ODDLY_NAMED_ERROR, _called_with(_ODDLY_NAMED_ERROR, b"\x8c\x01x")),
                  ("builtins:UnicodeDecodeError",
                   _codec_error_value(UnicodeDecodeError, ("utf-8", b"x", -2 ** 40, 1 - 2 ** 40, "b"))),
                  ("builtins:UnicodeDecodeError", _codec_error_value(
                      UnicodeDecodeError, ("utf-8", b"x", 0, 1, "b"), object=1e300, start=2 ** 40, end=2 ** 40 + 1)),
                  ("builtins:ValueError", _chained_value(3)),
                  ("builtins:ValueError", _chained_value(1000, "__context__")),
                  ("builtins:ValueError", pickle.dumps(_with_notes(ValueError("x"), pathlib.PurePosixPath("/a")))),
                  ("builtins:ValueError", pickle.dumps(_pretty_printed_deep_error()))]
        pieces = _pickle_pieces(marker)
        importlib.import_module("six.moves")
        # pytest's report imports what it needs on its first use.
        first = base.exception_tuple(_forged("builtins:ValueError", valid[0][1]))
        str(pytest.ExceptionInfo.from_exc_info(first).getrepr(style="long"))
        outcomes = set()
        with _bounded_memory():
            for _ in range(int(count)):
                et, ev = _random_value(rng, valid, pieces)
                result = _forged(et, ev, _random_traceback(rng))
                with _watched() as events:
                    modules_before = set(sys.modules)
                    cls, value, tb = base.exception_tuple(result)
                    text = "".join(traceback.format_exception(cls, value, tb))
                    if isinstance(value, BaseExceptionGroup):
                        value.split(ValueError), value.subgroup(KeyError)
                assert events == [] and set(sys.modules) == modules_before, result
                # pytest's report, which compiles a placeholder for each frame whose source it does not find.
                report = str(pytest.ExceptionInfo.from_exc_info((cls, value, tb)).getrepr(style="long")) \
                    if tb is not None else ""
                assert not os.path.exists(marker) and EXECUTED == [], result
                if cls is base.NonImportableException and type(value) is cls and value.remote_type == et:
                    assert value.remote_traceback == result.python_error.tb, result
                    outcomes.add("fallback")
                else:
                    assert _ALLOWED.get(et) is cls and isinstance(value, cls), result
                    outcomes.add(cls)
                # Showing it, and the exceptions it holds, costs at most a few times what
                # the child sent, counting every part as often as the value holds it (a
                # character shows as at most ten in a representation).
                sent = _held_size(value) + len(result.python_error.tb) + len(et)
                inner = vars(value).get("inner_errors")
                held = [part for part in value.args + (tuple(inner) if type(inner) is list else ())
                        if isinstance(part, BaseException)]
                assert len(text) + _show(value) + sum(_show(part) for part in held) <= 12 * sent + (1 << 14), result
                assert len(report) <= 12 * (_chain_size(value) + len(result.python_error.tb) + len(et)) + (1 << 16), \
                    result
                frames = traceback.extract_tb(tb)
                assert len(frames) <= 100 and all(f.filename.startswith("<zivozer child: ") for f in frames), result
                assert "root:" not in text
        assert all(len(message) < _WARNING_LIMIT for message in records.messages)
    # Every class that the values name came back as itself at least once.
    assert outcomes == {"fallback"} | set(_ALLOWED.values()), outcomes ^ ({"fallback"} | set(_ALLOWED.values()))


# Two seeded sets of 1,500 results, which the test entries run side by side.
@pytest.mark.parametrize("seed", ["2025", "4202"])
def test_restoring_any_result_runs_reads_and_imports_nothing(seed):
    _in_guarded_child(_seeded_cases, seed, "1500", seconds=1200)


class _Node(object):
    """An object of the program's that only its class's code makes: it comes back as
    a StandIn of its state."""


class _Carrier(Exception):
    """A failure of the program's that holds what it is given."""


class _Leaf(Exception):
    """An exception held by a failure."""


def _shared_value(rng, depth, made, making, protocol):
    """A value of containers, objects and exceptions that holds objects made before
    (`made`) again, and, in the state of an object being made (`making`), that
    object: in its own state, or in that of an object it holds. Of what `protocol`
    pickles as the child's does: its bytes, objects and sets as they are made."""
    plain = protocol < 3
    roll = rng.random()
    if made and roll < 0.2:
        return rng.choice(made)
    if making and roll < 0.25:
        return rng.choice(making)
    if depth <= 0 or roll < 0.4:
        leaves = [rng.randrange(-5, 1000), "text {}".format(rng.randrange(100)), None,
                  complex(rng.randrange(9), 0.5), range(rng.randrange(5), 50, 7), slice(rng.randrange(5), None),
                  b"\x00bytes\xff"[:rng.randrange(8)], bytearray(b"\x01" * rng.randrange(3))]
        if not plain:
            leaves += [pathlib.PurePosixPath("/data", str(rng.randrange(10))),
                       datetime.datetime(2026, 1, rng.randrange(1, 29)), decimal.Decimal(rng.randrange(1000)) / 100]
        value = rng.choice(leaves)
        if not isinstance(value, (int, str, type(None))):
            made.append(value)
        return value
    kinds = ["list", "tuple", "dict", "leaf"] + ([] if plain else ["node"]) + (["set"] if protocol >= 4 else [])
    kind = rng.choice(kinds)
    count = rng.randrange(4)
    if kind == "set":
        return rng.choice([set, frozenset])(rng.sample(range(50), count))
    if kind in ("list", "tuple"):
        items = [_shared_value(rng, depth - 1, made, making, protocol) for _ in range(count)]
        value = items if kind == "list" else tuple(items)
    elif kind == "dict":
        value = {"k{}".format(index): _shared_value(rng, depth - 1, made, making, protocol) for index in range(count)}
    else:
        if kind == "node":
            value = _Node()
        else:
            # An exception's arguments are written before the exception itself, so
            # they cannot hold it.
            # Of the program's class or the interpreter's, which the protocols before 3
            # name as the other interpreter did.
            leaf = rng.choice((_Leaf, ValueError))
            value = leaf(*[_shared_value(rng, depth - 1, made, making, protocol) for _ in range(count)])
        made.append(value)
        making.append(value)
        for index in range(rng.randrange(3)):
            setattr(value, "a{}".format(index), _shared_value(rng, depth - 1, made, making, protocol))
        making.pop()
        return value
    made.append(value)
    return value


def _check_shared_values(seed, count):
    # Objects held more than once, and objects that hold themselves, as the pickler
    # writes them in every protocol: each comes back as stock unpickling gives it,
    # every object once, and an object in its own state as a StandIn that names its
    # class; nothing runs, and the value is read in two passes over its opcodes.
    rng = random.Random(int(seed))
    passes = []

    def counted(data):
        passes.append(data)
        yield from opcodes(data)

    opcodes = restore.values._opcodes
    et = utils.symbol_path(_Carrier)
    with pytest.MonkeyPatch.context() as monkeypatch, _restore_records() as records:
        monkeypatch.setattr(restore.values, "_opcodes", counted)
        for _ in range(int(count)):
            protocol = rng.randrange(pickle.HIGHEST_PROTOCOL + 1)
            made, making = [], []
            value = _Carrier(*[_shared_value(rng, 4, made, making, protocol) for _ in range(rng.randrange(1, 4))])
            making.append(value)
            value.extra = _shared_value(rng, 4, made, making, protocol)
            ev = pickle.dumps(value, protocol=protocol)
            del passes[:]
            with _watched() as events:
                modules_before = set(sys.modules)
                cls, restored, _ = base.exception_tuple(_forged(et, ev, _child_text_tb(et, "x")))
            assert events == [] and set(sys.modules) == modules_before and EXECUTED == []
            assert cls is _Carrier, (protocol, records.messages[-1:])
            _same(restored, pickle.loads(ev))
            assert passes == [ev, ev]


def test_objects_held_more_than_once_come_back_as_stock_gives_them():
    _check_shared_values("88", "400")


# One object of a child's value that what follows takes again and again through the
# memo, each time at the cost of its size: (the opcodes that push it of `size` items,
# what takes it from the memo's first slot, the characters of an item).
_TAKEN = {
    "a state set": (lambda size: b"}(" + b"".join(b"\x8c\x07k%06d" % index + b"N" for index in range(size)) + b"u",
                    _class_opcodes("builtins:ValueError")[2:] + b")Rh\x00b", 19),
    "bytes copied": (lambda size: b"\x8e" + struct.pack("<Q", 16 * size) + b"b" * (16 * size) + b"\x85",
                     _class_opcodes("builtins:bytearray")[2:] + b"h\x00R", 16),
    "parts joined by a declared constructor": (lambda size: b"](" + b"\x8c\x01a" * size + b"e\x89\x86",
                                               _class_opcodes("library.python.safepath:Blocked")[2:] + b"h\x00R", 5),
    "a message formatted by a library's constructor": (
        lambda size: b"N\x8e" + struct.pack("<Q", 16 * size) + b"m" * (16 * size) + b"\x86",
        _class_opcodes("urllib3.exceptions:PoolError")[2:] + b"h\x00R", 16),
    "a state put by a rebuilding function": (
        lambda size: _class_opcodes("builtins:ValueError")[2:] + b"}(" + b"".join(
            b"\x8c\x07k%06d" % index + b"N" for index in range(size)) + b"u\x86",
        _class_opcodes("zr.common:_rebuild_error")[2:] + b"h\x00R", 19),
}


def _check_taken_over_and_over(seed, count):
    # One object taken by call after call, or state after state: a value that takes
    # a few hundred thousand characters comes back as stock gives it; one that would
    # take thousands of times what a value may show is refused, within the processor
    # time of the guard (what it would take otherwise is minutes for each). The value
    # holds the last object made of it.
    del EXECUTED[:]
    rng = random.Random(int(seed))
    for kind, costly in [(kind, costly) for kind in sorted(_TAKEN) for costly in (False, True)] * int(count):
        held, take, characters = _TAKEN[kind]
        size = rng.randrange(50000, 200000) if costly else rng.randrange(1, 2000)
        times = (10 ** 10 // (size * characters) if costly else rng.randrange(1, 100000 // (size * characters) + 2))
        ev = (b"\x80\x04" + held(size) + b"\x940" + (take + b"q\x010") * times
              + _class_opcodes("builtins:ValueError")[2:] + b"h\x01\x85R.")
        case = (kind, size, times)
        with tempfile.TemporaryDirectory() as tmp, pytest.MonkeyPatch.context() as monkeypatch:
            env = _Env(pathlib.Path(tmp), monkeypatch)
            if costly:
                env.logged.append("to take")
            exc, _ = _raised_in_parent(_forged("builtins:ValueError", ev), env, FALLBACK if costly else RESTORED)
        if not costly:
            assert type(exc) is ValueError, case
            _same(base.exception_tuple(_forged("builtins:ValueError", ev))[1], pickle.loads(ev))


def test_an_object_taken_over_and_over_is_refused_within_its_size():
    _in_guarded_child(_check_taken_over_and_over, "88", "2", seconds=600)


# Lines that a failure's text may hold, of which the parent must tell the failure's
# own block: tracebacks, frames, lines of classes (the failure's own among them), the
# lines that tell a cause or a context, notes.
def _traceback_lines(display):
    return ["Traceback (most recent call last):", '  File "remote.py", line 12, in step', "    do_step()",
            '  File "<string>", line 1, in <module>', "{}: a text".format(display), display,
            "{}: ".format(display), "ValueError: another", "", "  | in a margin",
            "The above exception was the direct cause of the following exception:",
            "During handling of the above exception, another exception occurred:",
            "  + Exception Group Traceback (most recent call last):", "a note", "fake"]


def _reports_of(cls, make):
    """Tracebacks of failures of `cls` (made by `make` of a text), alone and after
    their cause or context."""
    reports = []
    for link in (None, "cause", "context"):
        try:
            try:
                raise make("the remote one")
            except cls as first:
                if link == "cause":
                    raise make("the remote other") from first
                if link == "context":
                    raise make("the remote other")
                raise
        except cls:
            reports.append(traceback.format_exc())
    return reports


def _traceback_like(rng, display, reports):
    lines = []
    for _ in range(rng.randrange(1, 10)):
        if rng.random() < 0.15:
            lines.append(rng.choice(reports).rstrip("\n"))
        else:
            lines.append(rng.choice(_traceback_lines(display)))
    return "\n".join(lines) + rng.choice(["", "\n", "\n\n"])


def _raised_at(depth, exc, cause=None):
    if depth:
        _raised_at(depth - 1, exc, cause)
    if cause is None:
        raise exc
    raise exc from cause


# Classes whose text is the interpreter's (of their arguments), their arguments' by
# code of their own, their arguments' after a text of their own, and one that shows
# its message and more, with how each is made.
_TEXT_CLASSES = {
    RuntimeError: RuntimeError, OSError: OSError, _ShownError: _ShownError, _PrefixedError: _PrefixedError,
    zr.common.ZrError: lambda text: zr.common.ZrError(text, attributes={"host": "h", "datetime": "d"}),
}


def _check_traceback_like_messages(seed, count):
    # Whatever the failure's text holds, the parent shows the child's own text and
    # frames, and its notes.
    rng = random.Random(int(seed))
    classes = list(_TEXT_CLASSES)
    reports = {cls: _reports_of(cls, _TEXT_CLASSES[cls]) for cls in classes}
    for _ in range(int(count)):
        cls = rng.choice(classes)
        make = _TEXT_CLASSES[cls]
        display = _shown_name(cls)
        exc = make(_traceback_like(rng, display, reports[cls]))
        for _ in range(rng.randrange(3) if rng.random() < 0.3 else 0):
            exc.add_note(_traceback_like(rng, display, reports[cls]).strip("\n") or "a note")
        cause = None
        if rng.random() < 0.3:
            cause = make(_traceback_like(rng, display, reports[cls]))
        result = zivozer_pb2.JobResult()
        try:
            if cause is None:
                _raised_at(rng.randrange(3), exc)
            try:
                _raised_at(rng.randrange(3), cause)
            except cls:
                # Raised from its cause, or while handling it.
                _raised_at(rng.randrange(3), exc, cause if rng.random() < 0.5 else None)
        except cls:
            runtime.setup_python_error(result)
        with pytest.raises(cls) as raised:
            base.reraise(result)
        restored = raised.value
        case = (result.python_error.tb,)
        assert str(restored) == str(exc), case
        assert [(frame.filename, frame.lineno, frame.name) for frame in traceback.extract_tb(restored.__traceback__)
                if frame.filename.startswith("<zivozer child: ")] \
            == [("<zivozer child: {}>".format(frame.filename), frame.lineno, frame.name)
                for frame in traceback.extract_tb(exc.__traceback__)], case
        assert restored.__notes__[:-1] == getattr(exc, "__notes__", []), case
        assert restored.__notes__[-1].startswith(restore.CHILD_TRACEBACK_NOTE), case


def test_a_text_that_holds_tracebacks_keeps_the_failures_own_frames_and_text():
    _check_traceback_like_messages("88", "3000")
