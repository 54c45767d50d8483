"""Restoring a child zivozer's failure in its parent.

A child's failure is raised again in the parent as the child's own exception
class and value, with a traceback rebuilt from the child's traceback text. The
result is data from another run, so restoring it runs nothing of its choosing,
imports nothing, reads no file and costs no more than its size: the class is
taken only from a module the program has imported already, looked up in the
module's own dictionary, and must be an ordinary exception class, not one that a
test runner, a debugger, an executor or a generator takes as a signal; the value
is scanned before it is read, and must build plain values and, from them, one
exception of that class, and show as no more text than a limit, counting every
part as often as the value holds it. The exception is built without running code
of its class: made by the interpreter's own base class with the child's arguments
and given the child's state. Where the class would show it or handle it by Python
code of its own, it is raised as a class made for it that derives from the class
and shows the child's own text. The rebuilt frames are named so that no file is
opened to show them, and a note carries the child's traceback with its source
lines. A failure that cannot be restored so comes back as a NonImportableException
that carries the child's class name, text and traceback.
"""

import builtins
import codecs
import collections
import io
import logging
import pickle
import pickletools
import re
import sys
import types

import tblib

logger = logging.getLogger(__name__)


# Restoring a failure imports nothing: what it needs is taken with this module. That is
# tblib (imported above; the module of another interpreter that it tries first is marked
# absent by the executable's startup, so it is never searched for on sys.path, where a
# file of that name in a test's directory would run) and the codec of protocol 0's texts,
# which pickletools looks up through the codec registry (the registry imports a codec's
# module at its first lookup).
codecs.lookup("raw-unicode-escape")


class NonImportableException(Exception):
    """The failure of a remote zivozer run: `remote_type` (the class as its module
    path, ':' and name), `remote_message` (its text) and `remote_traceback`."""

    # Results have always named the class by the module that holds the zivozer base
    # classes, which holds it still: readers of either module find it by that name.
    __module__ = "zivozer.runtime.python.base"

    def __init__(self, remote_type="", remote_message="", remote_traceback=""):
        super(NonImportableException, self).__init__(remote_type, remote_message)
        self.remote_type = remote_type
        self.remote_message = remote_message
        self.remote_traceback = remote_traceback

    def __str__(self):
        if self.remote_type:
            return "{}: {}".format(self.remote_type, self.remote_message)
        return self.remote_message

    def __reduce__(self):
        return type(self), (self.remote_type, self.remote_message, self.remote_traceback)


def _display_name(remote_type):
    # The name the interpreter prints for the class (module omitted for builtins).
    module, _, name = remote_type.partition(":")
    if not name:
        return remote_type
    if module in ("builtins", "__main__"):
        return name
    return module + "." + name


def _last_exception_block(remote_type, remote_traceback):
    """(the text of the formatted traceback before its last "<class>: <text>"
    block, the exception's text in that block); all the text and "" when there is
    none. The lines are looked at from the last one up, in place: a traceback of
    many short lines is not made an object for each. The block ends with the line
    break that the report puts after it; the exception's text keeps its own."""
    text = remote_traceback.rstrip("\n")
    block_end = len(remote_traceback) - 1 if remote_traceback.endswith("\n") else len(remote_traceback)
    display = _display_name(remote_type)
    if display:
        prefix = display + ": "
        end = len(text)
        while True:
            start = text.rfind("\n", 0, end) + 1
            if end - start == len(display) and text.startswith(display, start):
                return text[:max(start - 1, 0)], ""
            if text.startswith(prefix, start, end):
                return text[:max(start - 1, 0)], remote_traceback[start + len(prefix):block_end]
            if not start:
                break
            end = start - 1
    return text, ""


def _remote_message(remote_type, remote_traceback):
    """The exception's text, read from the last "<class>: <text>" block of the
    formatted traceback."""
    return _last_exception_block(remote_type, remote_traceback)[1]


class _Refused(Exception):
    """A child's exception class or value that is not restored here."""


# The most that the pickled value of a child's exception may make the unpickler
# do, counted before it reads anything:
# - opcodes, so that its memo (sized by the highest index) and its stack stay
#   within a number that the scan visits; the bytes themselves are not limited, as
#   a long text or bytes is one opcode, read at the speed of a copy;
_OPCODES_LIMIT = 1 << 20
# - containers: each costs the unpickler some hundred times the one or two bytes of
#   its opcode (an empty set over 200 bytes);
_CONTAINERS_LIMIT = 1 << 16
# - dictionary and set entries: colliding hashes make each entry cost up to the
#   number already held;
_HASHED_ENTRIES_LIMIT = 1024
# - the work of hashing one entry, counted in the objects and integer digits that
#   its hash visits: a tuple is hashed afresh from its items each time, so through
#   the memo a few bytes make a tuple whose hash visits one tuple 2 ** n times, or
#   tuples nested as deep as the value is long, which the interpreter hashes by
#   recursing as deep in its own stack;
_HASH_COST_LIMIT = 1024
# - the work of comparing entries: entries of one hash are compared as each is
#   added with those before it, over their length, and a tuple's hash is made of
#   its items' (-1 and -2 have one hash, so (t, -1) and (t, -2) have one), so a dict
#   of n keys may cost n times their length; counted as the entries before the one
#   added in its dict or set times what comparing it with any other may cost: a
#   tuple its items', a frozenset its items' times their number (each is looked up
#   in the other set among up to all of its items, and sets of as many items of one
#   hash have one hash, so that sets nested in sets square the cost at each level),
#   a text or bytes one for every 64 characters, an integer its digits;
_COMPARE_WORK_LIMIT = 1 << 24
_TEXT_COMPARED = 64  # the characters compared at the cost of one object
# - and the size of the value as it shows, in characters: every text, bytes and
#   integer of the exception's arguments and state a few characters more than its
#   length, every other part a few characters, each counted as often as the value
#   holds it. Through the memo a few bytes hold one part many times over, or a list
#   that holds one twice, which holds one twice, ..., as many times as the bytes
#   allow doublings; the text, the representation and the interpreter's report of
#   the failure cost at most a few times this size.
_VALUE_SIZE_LIMIT = 16 << 20
# - and the digits of an integer: reading one written in digits and showing one take
#   time that grows as the square of its digits. The interpreter refuses to convert
#   more than these by default, but may be told otherwise.
_INT_DIGITS_LIMIT = sys.int_info.default_max_str_digits
_INT_BITS_LIMIT = (10 ** _INT_DIGITS_LIMIT).bit_length()  # of the longest integer of those digits

# What the scan keeps of each object that the unpickler would make: plain values,
# the exception's class, a function of the program that rebuilds one of its
# exceptions from plain values, and the exception made (its call and its state).
_NONE, _SCALAR, _TUPLE, _LIST, _DICT, _SET, _FROZENSET, _CLASS, _REBUILDER, _MADE = range(10)
_KIND_NAMES = ("None", "scalar", "tuple", "list", "dict", "set", "frozenset", "the exception's class",
               "a rebuilding function", "the exception itself")
_HASHABLE_KINDS = frozenset((_NONE, _SCALAR, _TUPLE, _FROZENSET))
_CONTAINER_SIZE = 16  # its brackets and separators, and the walk into it

# Functions of the program that its exceptions pickle through, each rebuilding an
# exception of the class given first from plain values, with the kinds of the other
# arguments. Neither is called: the exception is built from the same values, as the
# function would build it, without running code of the class.
_REBUILDERS = {
    # zr's errors: (class, state); the text is the state's "message".
    ("zr.common", "_rebuild_error"): (_DICT,),
    # The cluster suite's errors: (class, args, state).
    ("kernel.util.errors", "_makeError"): (_TUPLE, _DICT),
}


class _Part(object):
    """What the scan knows of one object of the value: its kind, the characters it
    shows as (at most one more than the size limit), what hashing it and comparing it
    with an entry of the same hash cost (each at most one more than its limit), its
    number of items, whether it is held already by another, and, for a short text,
    the text (a global's name)."""

    __slots__ = ("kind", "size", "cost", "compared", "length", "held", "text", "shape")

    def __init__(self, kind, size, cost=1, length=0, text=None, shape=None, compared=None):
        self.kind = kind
        self.size = size
        self.cost = cost
        self.compared = cost if compared is None else compared
        self.length = length
        self.held = False
        self.text = text
        self.shape = shape  # the kinds of a rebuilding function's arguments after the class


_SIZE_CAP = _VALUE_SIZE_LIMIT + 1
_COST_CAP = _HASH_COST_LIMIT + 1
_COMPARED_CAP = _COMPARE_WORK_LIMIT + 1
_TEXT_OPCODES = frozenset(("UNICODE", "SHORT_BINUNICODE", "BINUNICODE", "BINUNICODE8"))
_BYTES_OPCODES = frozenset(("STRING", "BINSTRING", "SHORT_BINSTRING", "BINBYTES", "SHORT_BINBYTES", "BINBYTES8",
                            "BYTEARRAY8"))
_INT_OPCODES = frozenset(("INT", "BININT", "BININT1", "BININT2", "LONG", "LONG1", "LONG4"))
_PUT_OPCODES = frozenset(("PUT", "BINPUT", "LONG_BINPUT"))
_GET_OPCODES = frozenset(("GET", "BINGET", "LONG_BINGET"))
_FIXED_TUPLES = {"EMPTY_TUPLE": 0, "TUPLE1": 1, "TUPLE2": 2, "TUPLE3": 3}
_NEW_CONTAINERS = {"EMPTY_LIST": _LIST, "EMPTY_DICT": _DICT, "EMPTY_SET": _SET}
_MARKED_CONTAINERS = {"TUPLE": _TUPLE, "LIST": _LIST, "DICT": _DICT, "FROZENSET": _FROZENSET}
# Opcodes that add to a container made before: the container's kind, and whether
# the items follow a mark.
_FILLING = {"APPEND": (_LIST, False), "APPENDS": (_LIST, True), "SETITEM": (_DICT, False),
            "SETITEMS": (_DICT, True), "ADDITEMS": (_SET, True)}
_CALLS = {"REDUCE": 2, "NEWOBJ": 2, "NEWOBJ_EX": 3}
_NO_EFFECT = frozenset(("PROTO", "FRAME"))


class _OpcodeStream(io.BytesIO):
    """The pickled bytes as pickletools reads them, with the line that follows the
    opcode of an integer written in digits (protocol 0's) read only as long as its
    digits may be, so that too many are refused before they are converted."""

    _INTEGERS_IN_DIGITS = (b"I", b"L")

    def __init__(self, data):
        super(_OpcodeStream, self).__init__(data)
        self._size = len(data)
        self._last = b""  # the last byte read alone: an opcode, or a one-byte argument

    def read(self, size=-1):
        data = super(_OpcodeStream, self).read(size)
        self._last = data if size == 1 else b""
        return data

    def readline(self, size=-1):
        if self._last not in self._INTEGERS_IN_DIGITS:
            return super(_OpcodeStream, self).readline(size)
        self._last = b""
        line = super(_OpcodeStream, self).readline(_INT_DIGITS_LIMIT + 3)  # a sign, an L, the line break
        if not line.endswith(b"\n") and self.tell() < self._size:
            raise _Refused("an integer of more than {} digits in an exception value".format(_INT_DIGITS_LIMIT))
        return line


class _ValueScan(object):
    """Follows the opcodes of a pickled exception value as the unpickler would, on
    what it knows of each object (`_Part`), and refuses a value that does more than
    build plain values (None, booleans, numbers, texts, bytes, tuples, lists, dicts
    and sets) and, from them, one exception of the one class: through that class's
    call (its reduce) and state, or through a rebuilding function of the program.
    The exception's class is called, or the function, and the exception built, by
    the opcodes of that path and by nothing else: none adds to it, hashes it or
    holds it in another object, and none holds the class elsewhere.

    A container is complete before another object holds it (as the pickler writes
    them): so the size of an object is known when it is held, and no value holds
    itself. Lengths that the data claims are checked by `pickletools` against the
    bytes present, so none is allocated before."""

    def __init__(self, data, exc_path):
        self.data = data
        self.exc_path = exc_path
        self.stack = []
        self.marks = []
        self.memo = {}
        self.memo_len = 0
        self.top_index = -1
        self.globals = set()
        self.steps = set()
        self.containers = 0
        self.hashed = 0
        self.compare_work = 0

    def run(self):
        count = 0
        try:
            for opcode, arg, _ in pickletools.genops(_OpcodeStream(self.data)):
                count += 1
                if count > _OPCODES_LIMIT:
                    raise _Refused("an exception value of more than {} opcodes".format(_OPCODES_LIMIT))
                if self.step(opcode.name, arg):
                    break
        except _Refused:
            raise
        except Exception as exc:
            raise _Refused("not a pickle: {}".format(exc))
        if self.top_index >= count:
            raise _Refused("memo index {} in an exception value of {} opcodes".format(self.top_index, count))

    # The stack.

    def fence(self):
        return self.marks[-1] if self.marks else 0

    def take(self, count, name):
        """The `count` items on top of the stack, above the last mark."""
        if len(self.stack) - count < self.fence():
            raise _Refused("{} finds too few items on the stack of the exception value".format(name))
        items = self.stack[len(self.stack) - count:]
        del self.stack[len(self.stack) - count:]
        return items

    def take_marked(self, name):
        """The items above the last mark, and the mark."""
        if not self.marks:
            raise _Refused("{} without a mark in the exception value".format(name))
        mark = self.marks.pop()
        items = self.stack[mark:]
        del self.stack[mark:]
        return items

    def top(self, name):
        if len(self.stack) <= self.fence():
            raise _Refused("{} finds too few items on the stack of the exception value".format(name))
        return self.stack[-1]

    # What each part may take part in.

    def hold(self, parts, name):
        """Marks `parts` as held by a container that the opcode makes or fills, and
        returns the characters they show as."""
        size = 0
        for part in parts:
            if part.kind >= _CLASS or part.shape is not None:
                raise _Refused("{} puts {} in a container of the exception value".format(
                    name, _KIND_NAMES[part.kind if part.kind >= _CLASS else _CLASS]))
            part.held = True
            size += part.size
        return size

    def hash(self, parts, name, entries=0):
        """Counts `parts` as added to a dict or set that holds `entries` already."""
        for part in parts:
            if part.kind not in _HASHABLE_KINDS or part.shape is not None:
                raise _Refused("{} hashes {} in the exception value".format(name, _KIND_NAMES[part.kind]))
            if part.cost > _HASH_COST_LIMIT:
                raise _Refused("an exception value with a dict or set entry that costs over {} steps "
                               "to hash".format(_HASH_COST_LIMIT))
            self.compare_work += entries * part.compared
            if self.compare_work > _COMPARE_WORK_LIMIT:
                raise _Refused("an exception value whose dict and set entries could cost over {} steps "
                               "to compare".format(_COMPARE_WORK_LIMIT))
            entries += 1
            self.hashed += 1
        if self.hashed > _HASHED_ENTRIES_LIMIT:
            raise _Refused("an exception value with more than {} dict and set entries".format(
                _HASHED_ENTRIES_LIMIT))

    def sized(self, size):
        if size > _VALUE_SIZE_LIMIT:
            raise _Refused("the exception value shows as more than {} characters".format(_VALUE_SIZE_LIMIT))
        return size

    def container(self, kind, items, name, hashed=()):
        self.containers += 1
        if self.containers > _CONTAINERS_LIMIT:
            raise _Refused("an exception value with more than {} containers".format(_CONTAINERS_LIMIT))
        self.hash(hashed, name)
        size = self.sized(_CONTAINER_SIZE + self.hold(items, name))
        cost = compared = 1
        if kind == _TUPLE:
            cost = min(1 + sum(part.cost for part in items), _COST_CAP)
        elif kind == _FROZENSET:
            cost = min(1 + len(items), _COST_CAP)
        if kind == _TUPLE:
            compared = min(1 + sum(part.compared for part in items), _COMPARED_CAP)
        elif kind == _FROZENSET:
            compared = min(1 + len(items) * sum(part.compared for part in items), _COMPARED_CAP)
        return _Part(kind, size, cost, len(items), compared=compared)

    def push(self, part):
        self.stack.append(part)

    # The opcodes.

    def step(self, name, arg):
        """Follows one opcode; True at the end of the value."""
        if name in _NO_EFFECT:
            if name == "FRAME" and arg > len(self.data):
                raise _Refused("a frame of {} bytes in an exception value of {}".format(arg, len(self.data)))
        elif name in _TEXT_OPCODES:
            self.push(_Part(_SCALAR, self.sized(len(arg) + 4), text=arg if len(arg) <= 256 else None,
                            compared=1 + len(arg) // _TEXT_COMPARED))
        elif name in _BYTES_OPCODES:
            self.push(_Part(_SCALAR, self.sized(len(arg) + 16), compared=1 + len(arg) // _TEXT_COMPARED))
        elif name in _INT_OPCODES:
            number = int(arg)
            if number.bit_length() > _INT_BITS_LIMIT:
                raise _Refused("an integer of more than {} digits in an exception value".format(_INT_DIGITS_LIMIT))
            self.push(_Part(_SCALAR, self.sized(number.bit_length() // 3 + 4),
                            min(1 + number.bit_length() // 30, _COST_CAP)))
        elif name in ("FLOAT", "BINFLOAT", "NEWTRUE", "NEWFALSE"):
            self.push(_Part(_SCALAR, 32))
        elif name == "NONE":
            self.push(_Part(_NONE, 8))
        elif name == "MARK":
            self.marks.append(len(self.stack))
        elif name == "POP":
            if len(self.stack) == self.fence() and self.marks:
                self.marks.pop()  # POP of an empty stack drops the mark
            else:
                self.take(1, name)
        elif name == "POP_MARK":
            self.take_marked(name)
        elif name == "DUP":
            self.push(self.top(name))
        elif name in _PUT_OPCODES or name == "MEMOIZE":
            index = self.memo_len if name == "MEMOIZE" else arg  # as the unpickler numbers them
            self.memo_index(index)
            self.memo_len += index not in self.memo
            self.memo[index] = self.top(name)
        elif name in _GET_OPCODES:
            self.memo_index(arg)
            part = self.memo.get(arg)
            if part is None:
                raise _Refused("memo index {} is not set in the exception value".format(arg))
            if part.kind == _MADE:
                raise _Refused("the exception value refers to the exception itself")
            self.push(part)
        elif name in _FIXED_TUPLES:
            self.tuple(self.take(_FIXED_TUPLES[name], name), name)
        elif name in _NEW_CONTAINERS:
            self.push(self.container(_NEW_CONTAINERS[name], (), name))
        elif name in _MARKED_CONTAINERS:
            kind = _MARKED_CONTAINERS[name]
            items = self.take_marked(name)
            if kind == _TUPLE:
                self.tuple(items, name)
            elif kind == _DICT:
                if len(items) % 2:
                    raise _Refused("DICT of an odd number of items in the exception value")
                self.push(self.container(_DICT, items, name, items[0::2]))
            else:
                self.push(self.container(kind, items, name, items if kind == _FROZENSET else ()))
        elif name in _FILLING:
            self.fill(name)
        elif name == "GLOBAL":
            module, _, qualname = arg.partition(" ")
            self.push(self.global_part(module, qualname))
        elif name == "STACK_GLOBAL":
            module, qualname = self.take(2, name)
            if module.text is None or qualname.text is None:
                raise _Refused("STACK_GLOBAL of names that are not short texts in the exception value")
            self.push(self.global_part(module.text, qualname.text))
        elif name in _CALLS:
            self.call(name, self.take(_CALLS[name], name))
        elif name == "BUILD":
            self.build(self.take(2, name))
        elif name == "STOP":
            if self.marks or len(self.stack) != 1 or self.stack[0].kind != _MADE:
                raise _Refused("an exception value that does not end with the exception alone")
            return True
        else:
            raise _Refused("opcode {} is not allowed in an exception value".format(name))
        return False

    def memo_index(self, index):
        if not 0 <= index < _OPCODES_LIMIT:
            raise _Refused("memo index {} in an exception value".format(index))
        self.top_index = max(self.top_index, index)

    def tuple(self, items, name):
        if any(part.kind == _CLASS for part in items):
            # The arguments of a rebuilding function: the class, then plain values.
            if items[0].kind != _CLASS:
                raise _Refused("a tuple that holds the exception's class after other items")
            part = self.container(_TUPLE, items[1:], name)
            part.shape = tuple(item.kind for item in items[1:])
            self.push(part)
        else:
            self.push(self.container(_TUPLE, items, name))

    def fill(self, name):
        kind, marked = _FILLING[name]
        if marked:
            items = self.take_marked(name)
            target = self.top(name)
        else:
            items = self.take(2 if kind == _DICT else 1, name)
            target = self.top(name)
        if target.kind != kind:
            raise _Refused("{} adds to {} in the exception value".format(name, _KIND_NAMES[target.kind]))
        if target.held or any(part is target for part in items):
            raise _Refused("{} adds to a container that the exception value holds already".format(name))
        if kind == _DICT:
            if len(items) % 2:
                raise _Refused("{} of an odd number of items in the exception value".format(name))
            self.hash(items[0::2], name, target.length // 2)
        elif kind == _SET:
            self.hash(items, name, target.length)
        target.size = self.sized(target.size + self.hold(items, name))
        target.length += len(items)

    def global_part(self, module, qualname):
        if (module, qualname) == self.exc_path:
            kind = _CLASS
        elif (module, qualname) in _REBUILDERS:
            kind = _REBUILDER
        else:
            raise _Refused("global {}.{} is not allowed in an exception value".format(module, qualname))
        if kind in self.globals:
            raise _Refused("an exception value that names {} twice".format(_KIND_NAMES[kind]))
        self.globals.add(kind)
        return _Part(kind, 0, text=(module, qualname))

    def call(self, name, items):
        if "call" in self.steps:
            raise _Refused("an exception value with more than one call")
        self.steps.add("call")
        callee, args = items[0], items[1]
        if args.kind != _TUPLE:
            raise _Refused("{} with arguments that are {}".format(name, _KIND_NAMES[args.kind]))
        if callee.kind == _REBUILDER:
            if name != "REDUCE" or args.shape != _REBUILDERS[callee.text]:
                raise _Refused("a call of {}.{} with other arguments than an exception's".format(*callee.text))
        elif callee.kind != _CLASS:
            raise _Refused("{} calls {} in the exception value".format(name, _KIND_NAMES[callee.kind]))
        elif args.shape is not None:
            raise _Refused("the exception's class called with itself")
        if name == "NEWOBJ_EX" and (items[2].kind != _DICT or items[2].length):
            raise _Refused("NEWOBJ_EX with keyword arguments in the exception value")
        args.held = True
        self.push(_Part(_MADE, args.size))

    def build(self, items):
        made, state = items
        if made.kind != _MADE:
            raise _Refused("BUILD sets the state of {} in the exception value".format(_KIND_NAMES[made.kind]))
        if "state" in self.steps:
            raise _Refused("an exception value with more than one state")
        self.steps.add("state")
        if state.kind not in (_DICT, _NONE):
            raise _Refused("an exception state that is {}, not a dict".format(_KIND_NAMES[state.kind]))
        state.held = True
        made.size = self.sized(made.size + state.size)
        self.push(made)


def _check_value_pickle(data, exc_path):
    """Refuses a pickled exception value that does more than build plain values and
    one exception of the class at `exc_path` (module, qualified name), or whose
    loading or showing would cost more than the limits."""
    _ValueScan(data, exc_path).run()


# Attributes of classes read through the descriptors of `type` itself: a metaclass
# of the program's may define its own attribute hooks, and none of them runs here.
_type_dict = type.__dict__["__dict__"].__get__
_type_mro = type.__dict__["__mro__"].__get__
_type_module = type.__dict__["__module__"].__get__
_type_qualname = type.__dict__["__qualname__"].__get__
_type_name = type.__dict__["__name__"].__get__
_type_doc = type.__dict__["__doc__"].__get__
_type_flags = type.__dict__["__flags__"].__get__
_HEAP_TYPE = 1 << 9  # a class made at run time (by a class statement), not one of the interpreter's
# And of exceptions, through BaseException's own descriptors.
_exception_args = BaseException.__dict__["args"].__get__
_exception_dict = BaseException.__dict__["__dict__"].__get__
_BUILTINS = vars(builtins)


def _is_interpreter_class(klass):
    # One of the interpreter's own classes: not made at run time, and a builtin under
    # its name (the classes of extension modules are not made at run time either).
    return not _type_flags(klass) & _HEAP_TYPE and _BUILTINS.get(_type_name(klass)) is klass


def _is_one_of(cls, classes):
    # Found by identity: `cls in classes` compares the classes through their
    # metaclass's __eq__, and a set would hash them through its __hash__.
    return any(klass is cls for klass in classes)


def _derives(mro, cls):
    return _is_one_of(cls, mro)


def _imported_class(module_name, qualname):
    """The class `qualname` of the module `module_name`, or None. The module must
    be imported already and be a plain module (a lazy or proxy module is a subclass
    of the module type); the names are looked up in the module's and the classes'
    own dictionaries, so nothing is imported, loaded or computed to find them."""
    module = sys.modules.get(module_name)
    if type(module) is not types.ModuleType:
        return None
    namespace = module.__dict__
    found = None
    for name in qualname.split("."):
        found = namespace.get(name)
        if not issubclass(type(found), type):
            return None
        namespace = _type_dict(found)
    return found


# Exceptions that debuggers, executors and generators take as a signal rather than
# as a failure: raised in the parent, they would quit or restart its debugging
# session (a doctest run under pytest ends the session), turn its task into a
# cancelled one or end its iteration. Each is refused with its subclasses, when its
# module is imported (a class of the others cannot derive from it).
_CONTROL_FLOW_SIGNALS = (
    ("builtins", "StopIteration"),
    ("builtins", "StopAsyncIteration"),
    ("bdb", "BdbQuit"),
    ("pdb", "Restart"),
    ("concurrent.futures._base", "CancelledError"),
)
# Failures that a child sends on as their text, never as a Python error (see
# setup_python_error): passing one on, the parent would read its text through its
# class's own details().
_SENT_AS_TEXT = (("grpc", "RpcError"),)
# Packages of test runners, which take an exception of their own classes as a report
# of their own (an exit request, a skip, a missing fixture, a conftest that failed to
# import, a request to run the test again) and read its attributes as theirs: one of
# a child would end the parent's test session with success or in an internal error,
# skip its test or signal the runner above it. Every class of theirs is refused, and
# every class derived from one.
_TEST_RUNNER_PACKAGES = frozenset(("_pytest", "pytest", "unittest", "vqtest"))


def _exception_class(remote_type):
    """The exception class named by "<module path>:<qualified class name>", from a
    module the program has imported."""
    module_name, _, qualname = remote_type.partition(":")
    if not all(part.isidentifier() for part in module_name.split(".") + qualname.split(".")):
        raise _Refused("not a class path: {!r}".format(remote_type))
    cls = _imported_class(module_name, qualname)
    if cls is None:
        raise _Refused("no class {} in a module the program has imported".format(remote_type))
    mro = _type_mro(cls)
    if not _derives(mro, Exception):
        raise _Refused("{} is not an exception class".format(remote_type))
    for module, name in _CONTROL_FLOW_SIGNALS:
        signal = _imported_class(module, name)
        if signal is not None and _derives(mro, signal):
            raise _Refused("{} is a {}.{}, a signal to the runner rather than a failure".format(
                remote_type, module, name))
    for module, name in _SENT_AS_TEXT:
        sent = _imported_class(module, name)
        if sent is not None and _derives(mro, sent):
            raise _Refused("{} is a {}.{}, which a child sends as its text".format(remote_type, module, name))
    for ancestor in mro:
        module = _type_module(ancestor)
        if type(module) is str and module.partition(".")[0] in _TEST_RUNNER_PACKAGES:
            raise _Refused("{} is a class of the test runner's {}, a report of its own rather than a "
                           "failure".format(remote_type, module))
    return cls


class _Made(object):
    """What the unpickler makes of the exception: the arguments of its call and its
    state, of which the exception is built afterwards. The unpickler is given this
    class in place of the exception's, so loading runs no code of the exception's
    class whatever the opcodes (the scan lets through only the call and the state)."""

    __slots__ = ("args", "state", "rebuilder")

    def __new__(cls, *args, **kwargs):
        made = object.__new__(cls)
        made.args = args
        made.state = None
        made.rebuilder = None  # the rebuilding function that the value names, if any
        return made

    def __setstate__(self, state):
        self.state = state


# For each rebuilding function: how it would build the exception from its arguments
# after the class, as (the exception's arguments, its state), and its arguments after
# the class that rebuild an exception of those arguments and state.
_REBUILT = {
    ("zr.common", "_rebuild_error"): (lambda state: ((state.get("message", ""),), state),
                                      lambda args, state: (state,)),
    ("kernel.util.errors", "_makeError"): (lambda args, state: (args, state),
                                           lambda args, state: (args, state)),
}


class _Rebuilder(object):
    """What the unpickler calls in place of a rebuilding function of the program."""

    __slots__ = ("path",)

    def __init__(self, path):
        self.path = path

    def __call__(self, cls, *rest):
        args, state = _REBUILT[self.path][0](*rest)
        made = _Made(*args)
        made.state = state
        made.rebuilder = self.path
        return made


class _ExceptionUnpickler(pickle.Unpickler):
    """Reads the pickled value of one exception class, once `_ValueScan` has let it
    through: the class and the rebuilding functions resolve to stand-ins that keep
    the call's arguments and the state; every other name is refused."""

    def __init__(self, data, exc_path):
        super(_ExceptionUnpickler, self).__init__(io.BytesIO(data), fix_imports=False)
        self._exc_path = exc_path

    def find_class(self, module, name):
        if (module, name) == self._exc_path:
            return _Made
        if (module, name) in _REBUILT:
            return _Rebuilder((module, name))
        raise _Refused("global {}.{} is not allowed in an exception value".format(module, name))

    def persistent_load(self, pid):
        raise _Refused("persistent references are not allowed in an exception value")


# What of a class the parent's handling of a failure reaches: raising it, showing it
# (its text, its representation, the interpreter's report, pytest's), pickling it
# again when the parent fails in turn, copying it, testing it for truth, comparing
# and hashing it, reading and setting its attributes, and dropping it. The
# attributes of the interpreter's exception classes (`args`, `errno`, `filename`,
# `__traceback__`, ...) are reached too. Where a class of the program defines one of
# them in Python, the child's failure is raised as a class made for it that derives
# from that class and puts the interpreter's own in its place, or the child's text
# for its text.
_REACHED_NAMES = frozenset((
    "__str__", "__repr__", "__format__", "__reduce__", "__reduce_ex__", "__getstate__", "__setstate__",
    "__getattribute__", "__getattr__", "__setattr__", "__delattr__", "__dir__", "__hash__", "__eq__", "__ne__",
    "__bool__", "__len__", "__del__", "__class__", "__notes__", "with_traceback", "add_note", "__copy__",
    "__deepcopy__",
))
# Entries of a class's dictionary that run no code of the class's choosing: the
# methods and descriptors of the interpreter's own classes, and plain values. Any
# other callable (a function, a property, a builtin function such as print put
# there, a method of an extension module's class, ...) is code.
_DESCRIPTOR_TYPES = (
    types.WrapperDescriptorType, types.MethodDescriptorType, types.GetSetDescriptorType,
    types.MemberDescriptorType, types.ClassMethodDescriptorType,
)
_PLAIN_TYPES = (type(None), bool, int, float, str, bytes, tuple)
_ATTRIBUTE_DESCRIPTOR_TYPES = (types.GetSetDescriptorType, types.MemberDescriptorType)
# What a metaclass may define by code of its own: the making of classes, which
# restoring a failure does only for a class whose metaclass is the interpreter's.
# Everything else of a metaclass is reached by the parent: it reads the class's name
# and module through it to show the failure (a property under either name answers
# for the class), hashes the class to pickle it and asks whether the class derives
# from itself when raising it.
_CLASS_MAKING = ("__new__", "__init__", "__prepare__", "__init_subclass__", "mro")
_MISSING = object()


def _class_entries(cls, name):
    """The entries for `name` in the dictionaries of the classes of `cls`'s MRO, in
    its order."""
    for klass in _type_mro(cls):
        namespace = _type_dict(klass)
        if name in namespace:
            yield namespace[name]


def _is_code(entry):
    kind = type(entry)
    if _is_one_of(kind, _DESCRIPTOR_TYPES):
        return not _is_interpreter_class(entry.__objclass__)
    return not _is_one_of(kind, _PLAIN_TYPES)


def _check_metaclass(cls):
    """Refuses a class whose metaclass has code of its own for more than making
    classes."""
    for klass in _type_mro(type(cls)):
        if _is_interpreter_class(klass):
            continue
        for name, entry in _type_dict(klass).items():
            if _is_code(entry) and not (type(name) is str and name in _CLASS_MAKING):
                raise _Refused("{} has a metaclass that defines {!r} by code of its own".format(
                    _type_qualname(cls), name))


def _reached_names(cls):
    names = set(_REACHED_NAMES)
    for klass in _type_mro(cls):
        if _is_interpreter_class(klass):
            for name, entry in _type_dict(klass).items():
                if _is_one_of(type(entry), _ATTRIBUTE_DESCRIPTOR_TYPES):
                    names.add(name)
    return names


def _child_text(text):
    def __str__(self):
        return text
    return __str__


def _imported_function(module_name, name):
    module = sys.modules.get(module_name)
    function = module.__dict__.get(name) if type(module) is types.ModuleType else None
    return function if type(function) is types.FunctionType else None


def _reduced_as(cls, rebuilder):
    # Pickled as the child's value was: through the rebuilding function of the program
    # that it names (which builds the exception without its constructor, that a copy or
    # another reader would run otherwise), or as the interpreter pickles an exception,
    # of `cls`: its arguments and its attributes.
    function = _imported_function(*rebuilder) if rebuilder is not None else None

    def __reduce_ex__(self, protocol=None):
        args, state = _exception_args(self), _exception_dict(self)
        if function is not None:
            return function, (cls,) + _REBUILT[rebuilder][1](args, dict(state))
        return cls, args, (dict(state) if state else None)
    return __reduce_ex__


def _missing_attribute(self, name):
    raise AttributeError(name)


def _true(self):
    return True


def _dropped(self):
    pass


def _restored_class(cls, text, rebuilder):
    """The class that the child's failure is raised as: `cls` itself when nothing of
    it that the parent reaches is Python code, else a class made for this failure
    that derives from `cls`, shows `text` as its text and reaches the interpreter's
    own methods and attributes in place of those of `cls`. It pickles as an instance
    of `cls`, through `rebuilder` (the path of a rebuilding function, or None)."""
    _check_metaclass(cls)
    overrides = {}
    for name in _reached_names(cls):
        entries = list(_class_entries(cls, name))
        if not entries or not _is_code(entries[0]):
            continue
        inert = [entry for entry in entries if not _is_code(entry)]
        if name == "__getattr__":
            overrides[name] = _missing_attribute
        elif name in ("__bool__", "__len__"):
            overrides["__bool__"] = _true
        elif name == "__del__":
            overrides[name] = _dropped
        elif inert:
            overrides[name] = inert[0]
        else:
            raise _Refused("{} defines {} in Python".format(_type_qualname(cls), name))
    if not overrides:
        return cls
    if type(cls) is not type:
        raise _Refused("{} shows its values by code of its own and has a metaclass of its own".format(
            _type_qualname(cls)))
    if _is_code(next(_class_entries(cls, "__init_subclass__"))):
        raise _Refused("{} shows its values by code of its own and runs code for its subclasses".format(
            _type_qualname(cls)))
    namespace = dict(overrides)
    namespace.update({
        "__module__": _type_module(cls), "__qualname__": _type_qualname(cls), "__slots__": (),
        "__str__": _child_text(text), "__reduce_ex__": _reduced_as(cls, rebuilder),
        "__reduce__": _reduced_as(cls, rebuilder),
    })
    doc = _type_doc(cls)
    if type(doc) is str:
        namespace["__doc__"] = doc
    return type(_type_name(cls), (cls,), namespace)


def _interpreter_base(cls):
    """The first of the interpreter's own classes in `cls`'s MRO: the one whose
    allocation and arguments the exception is made with. A class of an extension
    module before it is refused: its instances are made by that module's code."""
    for klass in _type_mro(cls):
        if not _type_flags(klass) & _HEAP_TYPE:
            if not _is_interpreter_class(klass):
                raise _Refused("{} is made by the code of {}, a class of an extension module".format(
                    _type_qualname(cls), _type_qualname(klass)))
            return klass
    raise _Refused("{} has no base of the interpreter's".format(_type_qualname(cls)))


def _is_data_descriptor(entry):
    return any("__set__" in _type_dict(klass) or "__delete__" in _type_dict(klass)
               for klass in _type_mro(type(entry)))


def _set_state(value, cls, state):
    """Sets the attributes of `state` on `value` as the interpreter's own
    BaseException.__setstate__ would, but refuses a name that a descriptor of
    Python code would take: the interpreter's descriptors (`__traceback__`,
    `errno`, ...) check what they are set to, every other name goes to the
    instance's dictionary."""
    namespace = _exception_dict(value)
    for name, item in state.items():
        if type(name) is not str:
            raise _Refused("an exception state with a {} for a name".format(type(name).__name__))
        entry = next(_class_entries(cls, name), _MISSING)
        if name == "args" and type(item) is not tuple:
            # Made a tuple of its items: a text of a character a part.
            raise _Refused("an exception state whose args are a {}".format(type(item).__name__))
        if entry is _MISSING or not _is_data_descriptor(entry):
            namespace[name] = item
        elif _is_one_of(type(entry), _ATTRIBUTE_DESCRIPTOR_TYPES) and not _is_code(entry) \
                and name not in ("__dict__", "__class__", "__weakref__"):
            entry.__set__(value, item)
        else:
            raise _Refused("an exception state sets {}, which {} takes by code of its own".format(
                name, _type_qualname(cls)))


def _built_exception(cls, made, text):
    """The exception of class `cls` that the child's value describes. It is made by
    the allocation and the constructor of the interpreter's base of `cls`, which
    take the arguments as they are, and given the state; no code of `cls` or of its
    Python bases runs. The one class of the program that is built by its own
    constructor is NonImportableException, which keeps texts and shows them."""
    args, state = made.args, made.state
    if type(args) is not tuple:
        raise _Refused("exception arguments that are a {}".format(type(args).__name__))
    mro = _type_mro(cls)
    if cls is NonImportableException:
        if len(args) > 3 or not all(type(arg) is str for arg in args):
            raise _Refused("a NonImportableException of arguments that are no texts")
        value = NonImportableException(*args)
    elif _derives(mro, BaseExceptionGroup):
        raise _Refused("an exception group, whose exceptions are no plain values")
    elif _derives(mro, SyntaxError) and len(args) == 2 and type(args[1]) not in (tuple, list):
        # Its details are made a tuple of their items: a text of a character a part.
        raise _Refused("a syntax error whose details are a {}".format(type(args[1]).__name__))
    else:
        target = _restored_class(cls, text, made.rebuilder)
        base = _interpreter_base(cls)
        value = base.__new__(target, *args)
        base.__init__(value, *args)
    if state:
        _set_state(value, type(value), state)
    return value


_NUMBER_FIELDS = ("lineno", "offset", "end_lineno", "end_offset")
_LINE_NUMBER_LIMIT = 2 ** 31 - 1
# The most carets that a syntax error may show past the end of its line (an end
# offset on a later line than its start).
_CARETS_PAST_LINE = 1024


def _check_syntax_error(value):
    """Refuses a syntax error whose carets (from its offset to its end offset, as
    many as they are apart) the traceback module would show far past its line, or
    whose line is no text or whose numbers are no C int, since the traceback module
    computes with them unchecked."""
    if not _derives(_type_mro(type(value)), SyntaxError):
        return
    text = SyntaxError.__dict__["text"].__get__(value)
    numbers = [SyntaxError.__dict__[name].__get__(value) for name in _NUMBER_FIELDS]
    if text is not None and type(text) is not str:
        raise _Refused("a syntax error whose line is a {}".format(type(text).__name__))
    for name, number in zip(_NUMBER_FIELDS, numbers):
        if number is not None and (type(number) is not int or abs(number) > _LINE_NUMBER_LIMIT):
            raise _Refused("a syntax error whose {} is not a line or column number".format(name))
    offset, end_offset = numbers[1], numbers[3]
    if text is None or offset is None:
        return
    end = end_offset if end_offset not in (None, 0) else offset
    if end == offset or end == -1:
        end = offset + 1
    if end - offset > len(text) + _CARETS_PAST_LINE:
        raise _Refused("a syntax error with {} carets under a line of {} characters".format(end - offset, len(text)))


# The interpreter's errors of codecs, with the class of what they failed on: their
# text is made by reading that object at their start unchecked, so an object of
# another class, or a start before it, reads outside it (and may end the process).
_CODEC_ERRORS = ((UnicodeDecodeError, bytes), (UnicodeEncodeError, str), (UnicodeTranslateError, str))


def _check_codec_error(value):
    """Refuses a codec error whose text the interpreter would read outside its
    object."""
    mro = _type_mro(type(value))
    for cls, kind in _CODEC_ERRORS:
        if _derives(mro, cls):
            members = _type_dict(cls)
            failed_on, start = members["object"].__get__(value), members["start"].__get__(value)
            if type(failed_on) is not kind or start < 0:
                raise _Refused("a {} whose text would be read outside what it failed on (a {} at {})".format(
                    cls.__name__, type(failed_on).__name__, start))


def _without_notes(text, state):
    """The exception's text in the child's traceback without the notes that follow
    it there, when the state holds them as a list of texts."""
    notes = state.get("__notes__") if type(state) is dict else None
    if type(notes) is list and notes and all(type(note) is str for note in notes):
        shown = "\n" + "\n".join(notes)
        if text.endswith(shown):
            return text[:-len(shown)]
    return text


def _exception_value(data, exc_class, text):
    exc_path = (_type_module(exc_class), _type_qualname(exc_class))
    _check_value_pickle(data, exc_path)
    made = _ExceptionUnpickler(data, exc_path).load()
    if type(made) is not _Made:
        raise _Refused("the value is a {}, not an exception".format(type(made).__name__))
    value = _built_exception(exc_class, made, _without_notes(text, made.state))
    _check_syntax_error(value)
    _check_codec_error(value)
    return value


# Frames rebuilt from a child's traceback: the innermost ones, with line numbers
# that a traceback holds (a C int).
_TRACEBACK_FRAMES_LIMIT = 100


def _child_frame():
    # The code of every rebuilt frame, renamed after the child's file and function.
    # It never runs: a frame is taken from a generator that is not started.
    yield


def _frame_file_name(filename):
    """The file name of a rebuilt frame: the child's path in angle brackets, which
    linecache and the interpreter take for a name that is no file, so formatting
    the failure in the parent reads nothing from the parent's disk."""
    return "<zivozer child: {}>".format(filename)


# What str.splitlines splits a text at, as tblib splits the traceback.
_LINE_BREAK = re.compile("\r\n|[\n\r\x0b\x0c\x1c\x1d\x1e\x85\u2028\u2029]")


def _lines(text):
    """The lines of `text`, as str.splitlines makes them, one at a time."""
    start = 0
    for match in _LINE_BREAK.finditer(text):
        yield text[start:match.start()]
        start = match.end()
    if start < len(text):
        yield text[start:]


def _frame_lines(text, frame_line):
    """The innermost `_TRACEBACK_FRAMES_LIMIT` lines of the text that tblib's
    non-strict parser reads as frames (`frame_line` is its pattern), of those with
    a line number that a traceback holds."""
    lines = collections.deque(maxlen=_TRACEBACK_FRAMES_LIMIT)
    for line in _lines(text):
        line = line.rstrip()
        match = frame_line.match(line)
        if match is not None:
            lineno = match.group("tb_lineno")
            if len(lineno) <= len(str(_LINE_NUMBER_LIMIT)) and 0 < int(lineno) <= _LINE_NUMBER_LIMIT:
                lines.append(line)
    return lines


def _rebuilt_traceback(text):
    """A traceback object with the frames that the formatted traceback names (at
    most the innermost `_TRACEBACK_FRAMES_LIMIT`), or None when it names none.
    Making a frame costs the same whatever its line number: nothing is compiled
    or run. Only the frames kept are parsed: tblib makes an object of some hundred
    times the bytes of its line for every frame that it parses."""
    if not text:
        return None
    lines = _frame_lines(text, tblib.FRAME_RE)
    if not lines:
        return None
    parsed = tblib.Traceback.from_string("\n".join(lines), strict=False)
    frames = []
    while parsed is not None:
        code = parsed.tb_frame.f_code
        frames.append((code.co_filename, parsed.tb_lineno, code.co_name or "?"))
        parsed = parsed.tb_next
    namespace = {"__name__": __name__}
    tb = None
    for filename, lineno, name in reversed(frames):
        code = _child_frame.__code__.replace(
            co_filename=_frame_file_name(filename), co_name=name, co_qualname=name, co_firstlineno=lineno)
        frame = types.FunctionType(code, namespace)().gi_frame
        tb = types.TracebackType(tb, frame, -1, lineno)
    return tb


_CHILD_TRACEBACK_NOTE = "Traceback of the zivozer run:\n"


def _add_child_source(value, frames_text):
    """Adds to a restored failure a note of the child's own traceback up to its
    text: its frames with their source lines, which the rebuilt frames cannot show
    (their files are not read). Nothing is added to a value whose notes are not a
    list, as the child sent them."""
    if not frames_text.strip():
        return
    notes = _exception_dict(value).get("__notes__", _MISSING)
    if notes is _MISSING or type(notes) is list:
        BaseException.add_note(value, _CHILD_TRACEBACK_NOTE + frames_text)


def _restored(job_result):
    """(exception class, exception value, traceback, the child's traceback before
    its text, or None for a failure that is not restored)."""
    error = job_result.python_error
    frames_text, message = _last_exception_block(error.et, error.tb)
    try:
        cls = _exception_class(error.et)
        value = _exception_value(error.ev, cls, message)
    except Exception as exc:
        logger.warning("Failed to recover base exception: %s", exc)
        cls = NonImportableException
        value = NonImportableException(error.et, message, error.tb)
        if error.tb:
            value.add_note(_CHILD_TRACEBACK_NOTE + error.tb.rstrip("\n"))
        frames_text = None
    return cls, value, _rebuilt_traceback(error.tb), frames_text


def exception_tuple(job_result):
    """(exception class, exception value, traceback) of a failed job result."""
    return _restored(job_result)[:3]


def reraise(job_result):
    """Raises the failure of a job result with the child's traceback."""
    _, value, tb, frames_text = _restored(job_result)
    if frames_text is not None:
        _add_child_source(value, frames_text)
    raise BaseException.with_traceback(value, tb)
