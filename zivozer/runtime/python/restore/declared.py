"""What the program's packages declare of their errors for the restore, and what the
restore declares itself of the libraries'.

A module whose errors are made or shown by code of its own declares, beside that
code, what the restore may do in its place: a module-level dict named RESTORE, read
from the module's own dictionary once the program has imported the module (the
restore imports nothing). Its keys are names of the module: a function's, or a
class's qualified name. Each value is a dict of some of:

- "made": for a function that the module's errors pickle through (called with the
  error's class and further arguments), or for a class that pickles as a call of
  itself with what its constructor takes: a function of those further arguments, or
  of the constructor's, and of no others (what those do not take, the unpickler
  refuses), that gives (args, state) of the error they would make: the
  arguments that the interpreter's base class is given (OSError's number and text
  among them) and the attributes set; or None when they are not what it takes. It is
  given the child's values, so it reads their types and makes texts of plain values
  only, and calls nothing of theirs.
- "again": a function of (args, state) that gives those further arguments, or the
  constructor's, again: a restored error copied or pickled is rebuilt as the child's
  was.
- "shown": the names of the class's own methods among "__str__" and "__repr__" that
  the parent may run on a restored error of the class: they read only what the error
  holds. They run only while the error holds plain values, StandIns, and errors and
  objects whose code is the interpreter's or declared, few enough to show indented by
  their depth (see `_holds_declared_only`), and within at most one other declared
  method showing an error (see `_shown_by`).
- "value": True for a class of objects that the restore may make as the interpreter
  makes one of its base (object, dict, list, bytes, str, int or float) of the same
  argument, items and attributes: its code reads only what its object holds.

A declaration holds for the class that makes it and for a class derived from it that
keeps the declared code: one that defines its constructor, its pickling or a shown
method again is declared by its own entry or not at all. No function that a
declaration names is called while the module's own code is not what the child's
value names (a function is looked up in the module as the child's value names it).
"""

import sys
import threading
import types
import weakref

from zivozer.runtime.python.restore.classes import (
    _ATTRIBUTE_DESCRIPTOR_TYPES, _HEAP_TYPE, _class_entries, _derives, _exception_args, _exception_dict,
    _imported_function, _is_code, _is_interpreter_class, _is_one_of, _type_dict, _type_flags, _type_module,
    _type_mro, _type_qualname)
from zivozer.runtime.python.restore.results import StandIn

_TABLE = "RESTORE"


# The libraries' errors that pickle as a call of their class with what its
# constructor takes (which computes their text and attributes of it), declared here
# as their modules would declare them.

def _json_error(msg, doc, pos):
    if type(msg) is not str or type(doc) is not str or type(pos) is not int:
        return None
    lineno = doc.count("\n", 0, pos) + 1
    colno = pos - doc.rfind("\n", 0, pos)
    message = "%s: line %d column %d (char %d)" % (msg, lineno, colno, pos)
    return (message,), {"msg": msg, "doc": doc, "pos": pos, "lineno": lineno, "colno": colno}


def _pool_text(pool, message):
    # urllib3's errors of a connection pool: the pool's text before the message.
    return "%s: %s" % (pool, message)


# Each takes what its class's constructor takes, and no more: what a constructor does
# not take, the unpickler would refuse, and an argument of the restore's own here would
# be the child's to choose. The attributes are in the order that the constructors set
# them.

def _pool_error(pool, message):
    return (_pool_text(pool, message),), {"pool": pool}


def _request_error(pool, url, message):
    return (_pool_text(pool, message),), {"url": url, "pool": pool}


def _max_retry_error(pool, url, reason=None):
    message = "Max retries exceeded with url: %s (Caused by %r)" % (url, reason)
    return (_pool_text(pool, message),), {"reason": reason, "url": url, "pool": pool}


def _host_changed_error(pool, url, retries=3):
    message = "Tried to open a foreign host with url: %s" % (url,)
    return (_pool_text(pool, message),), {"url": url, "pool": pool, "retries": retries}


def _incomplete_read_error(partial, expected):
    if type(partial) not in (bytes, bytearray) or (expected is not None and type(expected) is not int):
        return None
    shown = "undefined" if expected is None else repr(expected)
    return ("%d bytes read on a total of %s expected bytes" % (len(partial), shown),), {
        "partial": partial, "expected": expected}


def _limit_overrun_error(message, consumed):
    return (message,), {"consumed": consumed}


def _request_exception(*args):
    # requests' errors: their arguments go to OSError's constructor, which reads a
    # number, a text and file names of them; the response and the request are
    # attributes, pickled with the others.
    return args, {"response": None, "request": None}


_LIBRARIES = {
    ("json.decoder", "JSONDecodeError"): {
        "made": _json_error, "again": lambda args, state: (state.get("msg"), state.get("doc"), state.get("pos"))},
    ("urllib3.exceptions", "PoolError"): {
        "made": _pool_error, "again": lambda args, state: (None, None)},
    ("urllib3.exceptions", "RequestError"): {
        "made": _request_error, "again": lambda args, state: (None, state.get("url"), None)},
    ("urllib3.exceptions", "MaxRetryError"): {
        "made": _max_retry_error, "again": lambda args, state: (None, state.get("url"), None)},
    ("urllib3.exceptions", "HostChangedError"): {
        "made": _host_changed_error, "again": lambda args, state: (None, state.get("url"), None)},
    ("requests.exceptions", "RequestException"): {
        "made": _request_exception, "again": lambda args, state: args},
    ("asyncio.exceptions", "IncompleteReadError"): {
        "made": _incomplete_read_error, "again": lambda args, state: (state.get("partial"), state.get("expected"))},
    ("asyncio.exceptions", "LimitOverrunError"): {
        "made": _limit_overrun_error,
        "again": lambda args, state: (args[0] if args else None, state.get("consumed"))},
}


def _declaration(module_name, name):
    """What the module `module_name` (or the restore, for a library) declares of its
    `name`, or None."""
    declared = _LIBRARIES.get((module_name, name))
    if declared is not None:
        return declared
    module = sys.modules.get(module_name)
    if type(module) is not types.ModuleType:
        return None
    table = module.__dict__.get(_TABLE)
    entry = table.get(name) if type(table) is dict else None
    return entry if type(entry) is dict else None


def _declared_function(module_name, name, key):
    entry = _declaration(module_name, name)
    function = entry.get(key) if entry is not None else None
    return function if type(function) is types.FunctionType else None


def _owner(cls, name):
    """The class of `cls`'s MRO whose own dictionary gives `cls` its `name`."""
    for klass in _type_mro(cls):
        if name in _type_dict(klass):
            return klass
    return None


def _path_of(klass):
    # Read as texts only: a module of another class would be hashed and compared by
    # code of its own.
    module = _type_module(klass)
    return (module, _type_qualname(klass)) if type(module) is str else None


def _rebuilding(path):
    """Whether the function at `path`, that an error pickles through, is one whose
    module declares how the restore rebuilds its errors."""
    return _imported_function(*path) is not None and all(
        _declared_function(*path, key) is not None for key in ("made", "again"))


def _mirror_of(cls):
    """The path of the class whose declared constructor a call of `cls` makes its
    exception with, when `cls` keeps that class's constructor and pickling; or None."""
    owner = _owner(cls, "__init__")
    if owner is None or _is_interpreter_class(owner):
        return None
    path = _path_of(owner)
    if path is None or any(_declared_function(*path, key) is None for key in ("made", "again")):
        return None
    for name in ("__reduce__", "__reduce_ex__"):
        if next(_class_entries(cls, name)) is not next(_class_entries(owner, name)):
            return None
    return path


def _made(path, args):
    """(args, state) of the exception that the declared function at `path` makes of
    `args`, or None when they are not what it takes."""
    made = _declared_function(*path, "made")
    try:
        result = made(*args)
    except Exception:
        return None
    if type(result) is not tuple or len(result) != 2 or type(result[0]) is not tuple or type(result[1]) is not dict:
        return None
    return result


def _again(path):
    return _declared_function(*path, "again")


_SHOWN_NAMES = ("__str__", "__repr__")


def _declared_shown(cls, name):
    """The method `name` of `cls` that its owner declares the parent may run, or None."""
    owner = _owner(cls, name)
    if owner is None or not _type_flags(owner) & _HEAP_TYPE:
        return None
    path = _path_of(owner)
    entry = _declaration(*path) if path is not None else None
    shown = entry.get("shown") if entry is not None else None
    function = _type_dict(owner)[name]
    if type(shown) is not tuple or name not in shown or type(function) is not types.FunctionType:
        return None
    return function


def _is_declared_value(klass):
    path = _path_of(klass)
    entry = _declaration(*path) if path is not None else None
    return entry is not None and entry.get("value") is True


# The interpreter's bases that objects of a declared value class are made of, and the
# kind of the one argument each may be made of (as it holds it).
_VALUE_BASES = {object: None, dict: None, list: None, bytes: bytes, str: str, int: int, float: float}


def _made_base(cls):
    """The interpreter's class that an object of the program's class `cls` is made of
    (as the interpreter makes one of its own): dict or list for a class without code
    of its own, any of `_VALUE_BASES` for a class that a declared value class gives
    all its code; None for any other class, or one whose metaclass is not the
    interpreter's."""
    if type(cls) is not type:
        return None
    base = None
    declared = False
    for klass in _type_mro(cls):
        if _type_flags(klass) & _HEAP_TYPE:
            if _is_declared_value(klass):
                declared = True
                continue
            for name, entry in _type_dict(klass).items():
                if _is_code(entry) and not _is_own_layout(klass, name, entry):
                    return None
        elif not _is_interpreter_class(klass):
            return None
        elif base is None:
            base = klass
    return base if _is_one_of(base, tuple(_VALUE_BASES) if declared else (dict, list)) else None


def _is_own_layout(klass, name, entry):
    # The interpreter's descriptors of the instance's dictionary and weak references and
    # of the class's slots, the names of its slots that pickling keeps there, and the
    # bases that its class statement named (a generic dict[str, int]), which only the
    # making of classes reads.
    own_slot = _is_one_of(type(entry), _ATTRIBUTE_DESCRIPTOR_TYPES) and entry.__objclass__ is klass
    slot_names = name == "__slotnames__" and type(entry) is list and all(type(n) is str for n in entry)
    named_bases = name == "__orig_bases__" and type(entry) is tuple
    return own_slot or slot_names or named_bases


# What code the parent runs on what an error holds when it shows it by a declared
# method, at most this deep: a method that shows an error's inner errors indented by
# their depth shows a few characters more for each level.
_SHOWN_DEPTH_LIMIT = 64
# And the characters of that indentation, in all: a declared method may show every part
# of what the error holds on a line of its own, indented by a few characters for each
# level that holds it (zr's errors pretty-print a map of their attributes so), each
# time the error holds it; through the memo a few bytes hold one list of many items as
# many times as the value's size allows, as deep as the depth limit. Counted as
# `_INDENT` characters a level, at most the most that a value may show (the size limit
# of the value builder), beyond which the error is shown by the interpreter's method.
_INDENT = 4
_SHOWN_INDENT_LIMIT = (16 << 20) // _INDENT
_PLAIN_VALUES = (type(None), bool, int, float, complex, str, bytes, bytearray)
_ITEMS = (tuple, list, set, frozenset)
_NOT_HELD = frozenset(("args", "__dict__", "__traceback__"))
_NOT_REACHED = frozenset(("__init__", "__new__", "__init_subclass__", "__class_getitem__", "__subclasshook__"))
# The classes made for failures' exceptions, whose own entries are the restore's.
_MADE_FOR_FAILURES = weakref.WeakSet()


def _declares(module_name):
    """Whether the module `module_name` declares what the restore does of its errors:
    its classes' code that a declared method reaches is its to vouch for."""
    module = sys.modules.get(module_name) if type(module_name) is str else None
    return type(module) is types.ModuleType and type(module.__dict__.get(_TABLE)) is dict


# What a static or class method gives when read: what it wraps, or what that gives
# when it is a descriptor itself (a class method of a property runs the property).
_static_wrapped = staticmethod.__dict__["__func__"].__get__
_class_wrapped = classmethod.__dict__["__func__"].__get__


def _reaches_code(klass, name, entry):
    # An attribute of the class that runs code when an error's attribute of its name is
    # read (a property, a descriptor of a class of the program's), or that the reader is
    # given in place of one the error lacks and shows by code (an object of the
    # program's, a class, a container of them). A function (or a static or class
    # method of one) read so is only bound, a slot is the interpreter's, and a plain
    # value is what it is.
    if not _is_code(entry) or _is_own_layout(klass, name, entry):
        return False
    # Told by identity: a dict would hash the entry's class through its metaclass.
    if type(entry) is staticmethod:
        entry = _static_wrapped(entry)
    elif type(entry) is classmethod:
        entry = _class_wrapped(entry)
    return type(entry) is not types.FunctionType


def _runs_declared_code_only(cls, seen):
    """Whether every special method of `cls` is the interpreter's, put in place by the
    restore (in a class made for a failure), or declared by its class, and no other
    attribute of its classes reaches code when read (see `_reaches_code`) but those of
    a module that declares its errors: shown or reached by the code of a
    declared method, which reads the error's attributes, none runs code of a class of
    the child's choosing."""
    known = seen.get(id(cls))
    if known is not None:
        return known
    seen[id(cls)] = False
    if type(cls) is not type:
        return False
    mro = _type_mro(cls)
    made = cls in _MADE_FOR_FAILURES
    found = set()
    for klass in mro:
        if not _type_flags(klass) & _HEAP_TYPE:
            if not _is_interpreter_class(klass):
                return False
            continue
        declared_value = _is_declared_value(klass)
        vouched = declared_value or (made and klass is cls) or _declares(_type_module(klass))
        for name, entry in _type_dict(klass).items():
            if type(name) is not str or name in found:
                continue
            found.add(name)
            special = name.startswith("__") and name.endswith("__")
            if not special:
                if not vouched and _reaches_code(klass, name, entry):
                    return False
                continue
            if not _is_code(entry) or name in _NOT_REACHED or _is_own_layout(klass, name, entry):
                continue
            if (made and klass is cls) or declared_value or _declared_shown(cls, name) is entry:
                continue
            return False
    seen[id(cls)] = True
    return True


def _held(value, seen):
    """What `value` holds that a declared method may reach, or None when it may run
    other code."""
    kind = type(value)
    if _is_one_of(kind, _PLAIN_VALUES):
        return ()
    if _is_one_of(kind, _ITEMS):
        return value
    if kind is dict:
        return list(dict.keys(value)) + list(dict.values(value))
    if kind is StandIn:
        return [StandIn.__dict__[name].__get__(value) for name in StandIn.__slots__]
    mro = _type_mro(kind)
    if _derives(mro, BaseException):
        if not _runs_declared_code_only(kind, seen):
            return None
        held = [_exception_args(value)] + list(dict.values(_exception_dict(value)))
        # And what the interpreter's exception classes hold in their own fields (an
        # OSError's file name, a cause), which their text may show.
        for klass in mro:
            if not _type_flags(klass) & _HEAP_TYPE and _derives(_type_mro(klass), BaseException):
                for name, entry in _type_dict(klass).items():
                    if _is_one_of(type(entry), _ATTRIBUTE_DESCRIPTOR_TYPES) and name not in _NOT_HELD:
                        try:
                            held.append(entry.__get__(value))
                        except AttributeError:
                            pass
        return held
    # An object of a dict or list class without code of its own, or of a declared
    # value class: its items and attributes.
    base = _made_base(kind)
    if base is None:
        return None
    held = []
    if base is dict:
        held += list(dict.keys(value)) + list(dict.values(value))
    elif base is list:
        held += list.copy(value)
    namespace = _instance_dict(value)
    if namespace is not None:
        held += list(dict.values(namespace))
    return held


def _instance_dict(value):
    """The dictionary of an object of a class of the program, through the descriptor
    that the interpreter made for it in the class, or None."""
    for klass in _type_mro(type(value)):
        entry = _type_dict(klass).get("__dict__")
        if entry is not None:
            if type(entry) is types.GetSetDescriptorType and entry.__objclass__ is klass:
                return entry.__get__(value)
            return None
    return None


_HOLDING_NONE = (None, 0, 1, 0)


def _holds_declared_only(value):
    """Whether the restored error `value` holds, through its arguments and attributes
    at most `_SHOWN_DEPTH_LIMIT` deep, only plain values, StandIns and objects whose
    code is the interpreter's, the restore's or declared: what a declared method of its
    class may show of it, and whether it may show them, each part indented for each
    level that holds it, within `_SHOWN_INDENT_LIMIT` levels in all. Each object is
    read once, after what it holds: its height (the levels below it), its parts (itself
    and each part it holds, as often as it holds it) and their levels below it, so the
    walk costs the objects held."""
    classes = {}
    done = {}  # id: (the object, kept while its id is read; its height, parts, levels) of those that hold any
    open_ = set()  # the ids of the objects whose parts are being read: those that hold the one read
    stack = [(value, None)]
    while stack:
        item, held = stack.pop()
        key = id(item)
        if held is None:
            known = done.get(key)
            if known is not None:
                if len(open_) + known[1] > _SHOWN_DEPTH_LIMIT:
                    return False
                continue
            if key in open_ or len(open_) > _SHOWN_DEPTH_LIMIT:
                return False  # an object that holds itself, or too deep
            held = _held(item, classes)
            if held is None:
                return False
            if not held:
                continue  # a plain value or an empty container: one part, of no height
            open_.add(key)
            stack.append((item, held))
            stack.extend((part, None) for part in held)
            continue
        open_.discard(key)
        height, parts, levels = 0, 1, 0
        for part in held:
            _, part_height, part_parts, part_levels = done.get(id(part), _HOLDING_NONE)
            height = max(height, part_height + 1)
            parts = min(parts + part_parts, _SHOWN_INDENT_LIMIT + 1)
            levels = min(levels + part_levels + part_parts, _SHOWN_INDENT_LIMIT + 1)
        done[key] = (item, height, parts, levels)
    return done[id(value)][3] <= _SHOWN_INDENT_LIMIT


# How many declared methods may be showing errors at once in a thread, one within
# another: what one shows may hold errors that their own declared methods show, each as
# often as the one shows it (zr's error shows its message twice, in its tree and in its
# details), so that through errors nested in errors the text would grow as those counts
# multiplied, level after level. One deeper is shown by the interpreter's method, and so
# is what it holds.
_SHOWN_NESTING_LIMIT = 2
_showing = threading.local()


def _shown_by(function, fallback):
    """A method that shows an error by the declared `function` while the error holds
    what it may show, and fewer than `_SHOWN_NESTING_LIMIT` declared methods are
    showing errors that hold it; by the interpreter's `fallback` otherwise."""
    def shown(self):
        nesting = getattr(_showing, "nesting", 0)
        if nesting >= _SHOWN_NESTING_LIMIT or not _holds_declared_only(self):
            return fallback(self)
        _showing.nesting = nesting + 1
        try:
            return function(self)
        finally:
            _showing.nesting = nesting
    shown.__name__ = function.__name__
    return shown
