"""Restoring a child zivozer's failure in its parent.

A child's failure is raised again in the parent as the child's own exception
class and value, with a traceback rebuilt from the child's traceback text. The
result is data from another run, so restoring it runs nothing of its choosing,
imports nothing, reads no file and costs no more than its size.

The pickled value is read here, opcode by opcode, each part counted before it is
made. It is built of plain values (None, booleans, numbers, texts, bytes, tuples,
lists, dicts and sets) and of exceptions of ordinary exception classes, each made
by the interpreter's own base class with the child's arguments and given the
child's state, without running code of its class. A class is taken only from a
module the program has imported already, looked up in the module's own
dictionary, and must not be one that a test runner, a debugger, an executor or a
generator takes as a signal. Where a class would show or handle an exception by
Python code of its own, the exception is made of a class made for it that derives
from the class and shows the child's own text (an exception inside the failure,
whose text the child did not send, shows its arguments as the interpreter does).
Any other object of the value, one that could not be made without running code of
its class (a path, a date, an enum member, a library's object), is kept as a
StandIn that names its class and holds the plain values it was sent with.

The rebuilt frames are those of the failure's own block of the traceback text,
named so that no file is opened to show them, and a note carries the child's
traceback with its source lines. A failure that cannot be restored so comes back
as a NonImportableException that carries the child's class name, text and
traceback.
"""

import builtins
import codecs
import collections
import io
import logging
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
        # The notes travel too: passed on, the failure is shown with them, and they are
        # told apart from its text by the next parent.
        return type(self), (self.remote_type, self.remote_message, self.remote_traceback), (self.__dict__ or None)


class StandIn(object):
    """An object of a child's failure that is not made in the parent: `stand_in_for`
    names what would have made it ("module:qualified name" of its class or of the
    function called), `stand_in_args` holds the arguments it was made with (None for
    a reference to the class or function itself, not called), `stand_in_state` the
    state it was given (None if none), `stand_in_items` the items and
    `stand_in_entries` the (key, value) pairs added to it. The entries of a state
    that is a dict (or of a (dict, slots) pair) read as its attributes."""

    __slots__ = ("stand_in_for", "stand_in_args", "stand_in_state", "stand_in_items", "stand_in_entries")

    def __init__(self, stand_in_for, stand_in_args=None, stand_in_state=None, stand_in_items=None,
                 stand_in_entries=None):
        self.stand_in_for = stand_in_for
        self.stand_in_args = stand_in_args
        self.stand_in_state = stand_in_state
        self.stand_in_items = [] if stand_in_items is None else stand_in_items
        self.stand_in_entries = [] if stand_in_entries is None else stand_in_entries

    def __getattr__(self, name):
        if not name.startswith("__"):
            state = StandIn.stand_in_state.__get__(self)
            parts = state if type(state) is tuple and len(state) == 2 else (state,)
            for part in parts:
                if type(part) is dict and name in part:
                    return part[name]
        raise AttributeError(name)

    def __repr__(self):
        module, _, qualname = self.stand_in_for.partition(":")
        shown = [module + "." + qualname if qualname else module]
        if self.stand_in_args is not None:
            args = self.stand_in_args
            shown.append("(" + ", ".join(repr(arg) for arg in args) + ")" if type(args) is tuple else repr(args))
        if self.stand_in_state is not None:
            shown.append(" with state " + repr(self.stand_in_state))
        if self.stand_in_items:
            shown.append(" with items " + repr(self.stand_in_items))
        if self.stand_in_entries:
            shown.append(" with entries " + repr(self.stand_in_entries))
        return "<stand-in for {}>".format("".join(shown))

    def __reduce__(self):
        return _stand_in, (self.stand_in_for, self.stand_in_args, self.stand_in_state, self.stand_in_items,
                           self.stand_in_entries)


def _stand_in(stand_in_for, args, state, items, entries):
    """A StandIn of the values it was pickled with: a stand-in passed on comes back as
    itself."""
    return StandIn(stand_in_for, args, state, items, entries)


def _display_name(remote_type):
    # The name the interpreter prints for the class (module omitted for builtins).
    module, _, name = remote_type.partition(":")
    if not name:
        return remote_type
    if module in ("builtins", "__main__"):
        return name
    return module + "." + name


class _Refused(Exception):
    """A child's exception class or value that is not restored here."""


# The most that the pickled value of a child's exception may make the reader do,
# counted before it makes anything:
# - opcodes, so that its memo and its stack stay within a number that the reader
#   visits; the bytes themselves are not limited, as a long text or bytes is one
#   opcode, read at the speed of a copy;
_OPCODES_LIMIT = 1 << 20
# - containers and objects: each costs some hundred times the one or two bytes of
#   its opcode (an empty set over 200 bytes);
_CONTAINERS_LIMIT = 1 << 16
# - the classes and functions named, each looked up in its module and, for an
#   exception's class, given a class made for the failure;
_GLOBALS_LIMIT = 256
_NAME_LIMIT = 256  # the characters of a module's name or a qualified name
# - dictionary and set entries whose hashes the child can choose (colliding hashes
#   make each entry cost up to the number already held): every one but texts and
#   bytes, whose hashes differ from process to process unless the interpreter is told
#   otherwise;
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
#   integer of the value a few characters more than its length, every other part a
#   few characters, each counted as often as the value holds it. Through the memo a
#   few bytes hold one part many times over, or a list that holds one twice, which
#   holds one twice, ..., as many times as the bytes allow doublings; the text, the
#   representation and the interpreter's report of the failure cost at most a few
#   times this size. The same limit holds what an exception shows as with the
#   exceptions that follow it in its chain of causes and contexts: its state holds
#   them, and each is counted there once, but pytest's report shows every exception
#   of the chain with the chain after it, so that a chain shows as the square of its
#   length; counted as the sum of the sizes of the exceptions of its longest chain.
_VALUE_SIZE_LIMIT = 16 << 20
# - and the digits of an integer: reading one written in digits and showing one take
#   time that grows as the square of its digits. The interpreter refuses to convert
#   more than these by default, but may be told otherwise.
_INT_DIGITS_LIMIT = sys.int_info.default_max_str_digits
_INT_LIMIT = 10 ** _INT_DIGITS_LIMIT  # the least integer of more digits

# The kinds of the parts of a value: plain values, a class or function named, an
# exception made, and another object made (a StandIn, or an instance of a dict or
# list class without code of its own).
_NONE, _SCALAR, _TUPLE, _LIST, _DICT, _SET, _FROZENSET, _GLOBAL, _MADE, _OBJECT = range(10)
_KIND_NAMES = ("None", "a scalar", "a tuple", "a list", "a dict", "a set", "a frozenset", "a class or function",
               "an exception", "an object")
_CONTAINER_SIZE = 16  # its brackets and separators, and the walk into it
_TUPLE_PARTS = 8  # the items of a tuple kept as parts: the arguments of a rebuilding function


class _Part(object):
    """One object of the value as the reader made it: its kind, the object, the
    characters it shows as (at most one more than the size limit), what hashing it
    and comparing it with an entry of the same hash cost (each at most one more than
    its limit), the counted entries of a dict or set, whether another object holds it
    already, whether it may be hashed, and what more its kind needs (`_Named`,
    `_Making`, or the parts of a short tuple)."""

    __slots__ = ("kind", "value", "size", "cost", "compared", "length", "held", "hashable", "extra")

    def __init__(self, kind, value, size, cost=1, compared=None, hashable=True):
        self.kind = kind
        self.value = value
        self.size = size
        self.cost = cost
        self.compared = cost if compared is None else compared
        self.length = 0
        self.held = False
        self.hashable = hashable
        self.extra = None


class _Named(object):
    """A class or function that the value names: its module and qualified name, what
    it is found to be when called, and the StandIn that stands for it as a value."""

    __slots__ = ("path", "found", "reference")

    def __init__(self, path):
        self.path = path
        self.found = None
        self.reference = None


class _Making(object):
    """An exception or object made by the value: what made it (its path, and the
    class's _ClassInfo for an exception), the arguments and state it was made with,
    the rebuilding function or mirrored constructor that made it, whether it is still
    being made (nothing holds it yet), whether its state is set, how items are added
    to it (`_DICT`, `_LIST`, `_OBJECT` for both, None: they are not), and why it is a
    StandIn if it is one; for an exception, also what the exceptions that follow it in
    its chain show as."""

    __slots__ = ("path", "info", "args", "state", "rebuilder", "open", "built", "fill", "reason", "chain")

    def __init__(self, path, args=None):
        self.path = path
        self.info = None
        self.args = args
        self.state = None
        self.rebuilder = None
        self.open = True
        self.built = False
        self.fill = None
        self.reason = None
        self.chain = 0


_COST_CAP = _HASH_COST_LIMIT + 1
_COMPARED_CAP = _COMPARE_WORK_LIMIT + 1
_TEXT_OPCODES = frozenset(("UNICODE", "SHORT_BINUNICODE", "BINUNICODE", "BINUNICODE8"))
_BYTES_OPCODES = frozenset(("BINBYTES", "SHORT_BINBYTES", "BINBYTES8", "BYTEARRAY8"))
# Texts of the other interpreter, which the unpickler decodes as ASCII.
_OLD_STRING_OPCODES = frozenset(("STRING", "BINSTRING", "SHORT_BINSTRING"))
_INT_OPCODES = frozenset(("INT", "BININT", "BININT1", "BININT2", "LONG", "LONG1", "LONG4"))
_PUT_OPCODES = frozenset(("PUT", "BINPUT", "LONG_BINPUT"))
_GET_OPCODES = frozenset(("GET", "BINGET", "LONG_BINGET"))
_FIXED_TUPLES = {"EMPTY_TUPLE": 0, "TUPLE1": 1, "TUPLE2": 2, "TUPLE3": 3}
_NEW_CONTAINERS = {"EMPTY_LIST": _LIST, "EMPTY_DICT": _DICT, "EMPTY_SET": _SET}
_MARKED_CONTAINERS = {"TUPLE": _TUPLE, "LIST": _LIST, "DICT": _DICT, "FROZENSET": _FROZENSET}
# Opcodes that add to a container or object made before: the container's kind, and
# whether the items follow a mark.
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


class _ValueReader(object):
    """Reads a pickled exception value as the unpickler would, making each part only
    after counting what it costs, and refuses a value that does more than make plain
    values, exceptions and StandIns of them, and end with one exception of the
    child's class.

    A container or object is complete before another object holds it (as the pickler
    writes them): so the size of each is known when it is held, and nothing holds
    itself. A reference to an exception or object made before its state is set (one
    that would hold itself) is a StandIn that names its class. Lengths that the data
    claims are checked by `pickletools` against the bytes present, so none is
    allocated before."""

    def __init__(self, data, top_info):
        self.data = data
        self.top_info = top_info
        self.infos = [top_info]  # the classes prepared, found by identity
        self.named = {}  # (module, qualified name): _Named
        self.stack = []
        self.marks = []
        self.memo = {}
        self.memo_len = 0
        self.containers = 0
        self.hashed = 0
        self.compare_work = 0
        self.randomized = bool(sys.flags.hash_randomization)
        self.exceptions = {}  # the part of each exception made, by its identity

    def read(self):
        """The part that the value ends with."""
        count = 0
        try:
            for opcode, arg, _ in pickletools.genops(_OpcodeStream(self.data)):
                count += 1
                if count > _OPCODES_LIMIT:
                    raise _Refused("an exception value of more than {} opcodes".format(_OPCODES_LIMIT))
                if self.step(opcode.name, arg):
                    return self.stack[0]
        except _Refused:
            raise
        except Exception as exc:
            raise _Refused("not a pickle: {}".format(exc))
        raise _Refused("an exception value without its end")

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

    def push(self, part):
        self.stack.append(part)

    # What each part may take part in.

    def hold(self, parts):
        """Marks `parts` as held by a container, call or state that the opcode makes
        or fills; returns the characters they show as and the objects to hold. An
        exception or object held is complete: its state can no longer be set. A class
        or function named is held as its StandIn."""
        size = 0
        values = []
        for part in parts:
            if part.kind >= _GLOBAL:
                if part.kind == _GLOBAL:
                    values.append(self.reference(part.extra))
                    part.held = True
                    size += part.size
                    continue
                self.close(part)
            part.held = True
            size += part.size
            values.append(part.value)
        return size, values

    def close(self, part):
        """Ends the making of an exception or object: an exception that the
        interpreter would show by reading outside what it holds becomes a StandIn."""
        making = part.extra
        if not making.open:
            return
        making.open = False
        if part.kind == _MADE:
            try:
                _check_syntax_error(part.value)
                _check_codec_error(part.value)
            except _Refused as exc:
                self.stand_in_for(part, str(exc))

    def stand_in_for(self, part, reason):
        """Makes the exception of `part` a StandIn of its class, arguments and state."""
        making = part.extra
        part.kind = _OBJECT
        part.value = StandIn(_path_text(making.path), making.args, making.state)
        part.hashable = True
        making.reason = reason

    def count_hashed(self, parts, name, entries):
        """Counts `parts` as added to a dict or set that holds `entries` counted
        already; returns the entries counted then."""
        for part in parts:
            if not part.hashable:
                raise _Refused("{} hashes {} in the exception value".format(name, _KIND_NAMES[part.kind]))
            if self.randomized and type(part.value) in (str, bytes):
                continue  # a hash that the child cannot know, let alone choose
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
        return entries

    def sized(self, size):
        if size > _VALUE_SIZE_LIMIT:
            raise _Refused("the exception value shows as more than {} characters".format(_VALUE_SIZE_LIMIT))
        return size

    def counted_object(self):
        self.containers += 1
        if self.containers > _CONTAINERS_LIMIT:
            raise _Refused("an exception value with more than {} containers".format(_CONTAINERS_LIMIT))

    def container(self, kind, items, name):
        self.counted_object()
        counted = 0
        if kind == _DICT:
            counted = self.count_hashed(items[0::2], name, 0)
        elif kind == _FROZENSET:
            self.count_hashed(items, name, 0)
        held, values = self.hold(items)
        size = self.sized(_CONTAINER_SIZE + held)
        cost = compared = 1
        hashable = True
        if kind == _TUPLE:
            value = tuple(values)
            cost = min(1 + sum(part.cost for part in items), _COST_CAP)
            compared = min(1 + sum(part.compared for part in items), _COMPARED_CAP)
            hashable = all(part.hashable for part in items)
        elif kind == _FROZENSET:
            value = frozenset(values)
            cost = min(1 + len(items), _COST_CAP)
            compared = min(1 + len(items) * sum(part.compared for part in items), _COMPARED_CAP)
        elif kind == _LIST:
            value = values
            hashable = False
        elif kind == _DICT:
            value = dict(zip(values[0::2], values[1::2]))
            hashable = False
        else:
            value = set(values)
            hashable = False
        part = _Part(kind, value, size, cost, compared, hashable)
        part.length = counted
        if kind == _TUPLE and len(items) <= _TUPLE_PARTS:
            part.extra = tuple(items)
        return part

    # The opcodes.

    def step(self, name, arg):
        """Follows one opcode; True at the end of the value."""
        if name in _NO_EFFECT:
            if name == "FRAME" and arg > len(self.data):
                raise _Refused("a frame of {} bytes in an exception value of {}".format(arg, len(self.data)))
        elif name in _TEXT_OPCODES:
            self.push(_Part(_SCALAR, arg, self.sized(len(arg) + 4), compared=1 + len(arg) // _TEXT_COMPARED))
        elif name in _BYTES_OPCODES:
            self.push(_Part(_SCALAR, arg, self.sized(len(arg) + 16), compared=1 + len(arg) // _TEXT_COMPARED,
                            hashable=name != "BYTEARRAY8"))
        elif name in _OLD_STRING_OPCODES:
            if not arg.isascii():
                raise _Refused("a text of the other interpreter that is not ASCII in the exception value")
            self.push(_Part(_SCALAR, arg, self.sized(len(arg) + 4), compared=1 + len(arg) // _TEXT_COMPARED))
        elif name in _INT_OPCODES:
            if not -_INT_LIMIT < arg < _INT_LIMIT:
                raise _Refused("an integer of more than {} digits in an exception value".format(_INT_DIGITS_LIMIT))
            bits = arg.bit_length()
            self.push(_Part(_SCALAR, arg, self.sized(bits // 3 + 4), min(1 + bits // 30, _COST_CAP)))
        elif name in ("FLOAT", "BINFLOAT"):
            self.push(_Part(_SCALAR, arg, 32))
        elif name in ("NEWTRUE", "NEWFALSE"):
            self.push(_Part(_SCALAR, name == "NEWTRUE", 8))
        elif name == "NONE":
            self.push(_Part(_NONE, None, 8))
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
            if part.kind in (_MADE, _OBJECT) and part.extra.open:
                # Referred to while it is made (from its own state, as the pickler writes
                # a value that holds itself).
                part = self.reference_to(part)
            self.push(part)
        elif name in _FIXED_TUPLES:
            self.push(self.container(_TUPLE, self.take(_FIXED_TUPLES[name], name), name))
        elif name in _NEW_CONTAINERS:
            self.push(self.container(_NEW_CONTAINERS[name], (), name))
        elif name in _MARKED_CONTAINERS:
            kind = _MARKED_CONTAINERS[name]
            items = self.take_marked(name)
            if kind == _DICT and len(items) % 2:
                raise _Refused("DICT of an odd number of items in the exception value")
            self.push(self.container(kind, items, name))
        elif name in _FILLING:
            self.fill(name)
        elif name == "GLOBAL":
            module, _, qualname = arg.partition(" ")
            self.push(self.global_part(module, qualname))
        elif name == "STACK_GLOBAL":
            module, qualname = self.take(2, name)
            if type(module.value) is not str or type(qualname.value) is not str:
                raise _Refused("STACK_GLOBAL of names that are not texts in the exception value")
            self.push(self.global_part(module.value, qualname.value))
        elif name in _CALLS:
            self.call(name, self.take(_CALLS[name], name))
        elif name == "BUILD":
            self.build(self.take(2, name))
        elif name == "STOP":
            if self.marks or len(self.stack) != 1:
                raise _Refused("an exception value that does not end with the exception alone")
            part = self.stack[0]
            if part.kind in (_MADE, _OBJECT):
                self.close(part)
            return True
        else:
            raise _Refused("opcode {} is not allowed in an exception value".format(name))
        return False

    def count_chain(self, part):
        """Counts what the exception of `part`, whose state is set, shows as with the
        exceptions that follow it in its chain of causes and contexts."""
        following = 0
        for link in (_exception_cause(part.value), _exception_context(part.value)):
            if link is not None:
                linked = self.exceptions[id(link)]  # made before, as its state holds it
                following = max(following, linked.size + linked.extra.chain)
        part.extra.chain = following
        if part.size + following > _VALUE_SIZE_LIMIT:
            raise _Refused("the exception value shows as more than {} characters with the chain of its causes "
                           "and contexts".format(_VALUE_SIZE_LIMIT))

    def memo_index(self, index):
        if not 0 <= index < _OPCODES_LIMIT:
            raise _Refused("memo index {} in an exception value".format(index))

    def reference_to(self, part):
        """A part that stands for an exception or object whose making is not over: a
        StandIn that names its class."""
        self.counted_object()
        path = part.extra.path
        reference = _Part(_OBJECT, StandIn(_path_text(path)), 16 + len(path[0]) + len(path[1]))
        reference.extra = _Making(path)
        reference.extra.open = False
        return reference

    def fill(self, name):
        kind, marked = _FILLING[name]
        if marked:
            items = self.take_marked(name)
        else:
            items = self.take(2 if kind == _DICT else 1, name)
        target = self.top(name)
        if target.kind == _OBJECT:
            mode = target.extra.fill if target.extra.open else None
            if mode is None or (mode != _OBJECT and (mode == _DICT) != (kind == _DICT)):
                raise _Refused("{} adds to {} that takes no such items in the exception value".format(
                    name, _KIND_NAMES[target.kind]))
        elif target.kind != kind:
            raise _Refused("{} adds to {} in the exception value".format(name, _KIND_NAMES[target.kind]))
        if target.held or any(part is target for part in items):
            raise _Refused("{} adds to a container that the exception value holds already".format(name))
        if kind == _DICT and len(items) % 2:
            raise _Refused("{} of an odd number of items in the exception value".format(name))
        stand_in = type(target.value) is StandIn
        if kind == _DICT and not stand_in:
            target.length = self.count_hashed(items[0::2], name, target.length)
        elif kind == _SET and not stand_in:
            target.length = self.count_hashed(items, name, target.length)
        held, values = self.hold(items)
        target.size = self.sized(target.size + held)
        value = target.value
        if stand_in:
            if kind == _DICT:
                value.stand_in_entries.extend(zip(values[0::2], values[1::2]))
            else:
                value.stand_in_items.extend(values)
        elif kind == _DICT:
            for index in range(0, len(values), 2):
                dict.__setitem__(value, values[index], values[index + 1])
        elif kind == _LIST:
            list.extend(value, values)
        else:
            value.update(values)

    def global_part(self, module, qualname):
        if len(module) > _NAME_LIMIT or len(qualname) > _NAME_LIMIT:
            raise _Refused("a name of more than {} characters in the exception value".format(_NAME_LIMIT))
        path = (module, qualname)
        named = self.named.get(path)
        if named is None:
            if len(self.named) >= _GLOBALS_LIMIT:
                raise _Refused("an exception value that names more than {} classes and functions".format(
                    _GLOBALS_LIMIT))
            named = self.named[path] = _Named(path)
        part = _Part(_GLOBAL, None, 16 + len(module) + len(qualname))
        part.extra = named
        return part

    def reference(self, named):
        if named.reference is None:
            self.counted_object()
            named.reference = StandIn(_path_text(named.path))
        return named.reference

    def found(self, named):
        """What a class or function named is, when called: (_FOUND_EXCEPTION, its
        _ClassInfo), (_FOUND_REBUILDER, None), (_FOUND_CONTAINER, (the class, the
        interpreter's dict or list it derives from)) or (_FOUND_OTHER, why what it
        makes is a StandIn)."""
        if named.found is None:
            named.found = self.find(named.path)
        return named.found

    def find(self, path):
        if path in _REBUILDERS:
            return _FOUND_REBUILDER, None
        cls = _imported_class(*path) if _is_class_path(*path) else None
        if cls is None:
            return _FOUND_OTHER, "no class {} in a module the program has imported".format(_path_text(path))
        if _derives(_type_mro(cls), BaseException):
            for info in self.infos:
                if info.cls is cls:
                    return _FOUND_EXCEPTION, info
            try:
                _check_exception_class(cls, _path_text(path))
                info = _ClassInfo(cls)
            except _Refused as exc:
                return _FOUND_OTHER, str(exc)
            self.infos.append(info)
            return _FOUND_EXCEPTION, info
        base = _plain_container_base(cls)
        if base is not None:
            return _FOUND_CONTAINER, (cls, base)
        return _FOUND_OTHER, "{} would run code of its own to make its object".format(_path_text(path))

    def call(self, name, items):
        callee, args = items[0], items[1]
        if callee.kind != _GLOBAL:
            raise _Refused("{} calls {} in the exception value".format(name, _KIND_NAMES[callee.kind]))
        if args.kind != _TUPLE:
            raise _Refused("{} with arguments that are {}".format(name, _KIND_NAMES[args.kind]))
        if name == "NEWOBJ_EX" and (items[2].kind != _DICT or items[2].value):
            raise _Refused("NEWOBJ_EX with keyword arguments in the exception value")
        self.counted_object()
        args.held = True
        size = self.sized(_CONTAINER_SIZE + callee.size + args.size)
        named = callee.extra
        kind, found = self.found(named)
        if kind == _FOUND_REBUILDER:
            return self.push(self.rebuilt(named.path, args, size, name))
        making = _Making(named.path, args.value)
        if kind == _FOUND_EXCEPTION:
            making.info = found
            part = _Part(_MADE, None, size, hashable=False)
            part.extra = making
            try:
                part.value, making.rebuilder = self.new_exception(found, args.value, name == "REDUCE")
                self.exceptions[id(part.value)] = part
            except Exception as exc:
                self.stand_in_for(part, str(exc))
            return self.push(part)
        if kind == _FOUND_CONTAINER and name != "REDUCE" and not args.value:
            cls, base = found
            making.fill = _DICT if base is dict else _LIST
            part = _Part(_OBJECT, base.__new__(cls), size, hashable=False)
        else:
            making.reason = found if kind == _FOUND_OTHER else "{} made of arguments".format(_path_text(named.path))
            making.fill = _OBJECT
            part = _Part(_OBJECT, StandIn(_path_text(named.path), args.value), size)
        part.extra = making
        self.push(part)

    def nested_class(self, info, rebuilder):
        """The class that an exception of `info`'s class is made of inside a failure:
        the class itself, or one made for it that shows its arguments as the
        interpreter does."""
        if info.overrides is None:
            return info.cls
        for key, cls in info.made:
            if key == rebuilder:
                return cls
        made = _substitute(info, None, rebuilder)
        info.made.append((rebuilder, made))
        return made

    def new_exception(self, info, args, called):
        """(an exception of `info`'s class with `args`, as the class would make it when
        called (`called`) or made by its `__new__` alone, the mirrored constructor that
        made it); its state is set later."""
        if info.kind == _NON_IMPORTABLE:
            if len(args) > 3 or not all(type(arg) is str for arg in args):
                raise _Refused("a NonImportableException of arguments that are no texts")
            return NonImportableException(*args), None
        if info.kind == _GROUP and (len(args) != 2 or type(args[1]) not in (list, tuple)):
            raise _Refused("an exception group whose exceptions are not a list")
        if info.kind == _SYNTAX and len(args) == 2 and type(args[1]) not in (tuple, list):
            # Its details are made a tuple of their items: a text of a character a part.
            raise _Refused("a syntax error whose details are a {}".format(type(args[1]).__name__))
        state = rebuilder = None
        if called and info.mirror is not None:
            made = _MIRRORED[info.mirror][0](args)
            if made is not None:
                args, state = made
                rebuilder = info.mirror
        target = self.nested_class(info, rebuilder)
        value = info.base.__new__(target, *args)
        if called and (info.init_is_code or state is not None):
            # The class's own constructor set the arguments as they came, not the
            # interpreter's: they are the child's.
            _set_args(value, args)
        elif called:
            info.base.__init__(value, *args)
        if state is not None:
            _set_state(value, type(value), state)
        return value, rebuilder

    def rebuilt(self, path, args, size, name):
        """The part made by a call of a rebuilding function of the program: an
        exception of the class it is given, built as the function would build it, or a
        StandIn of the call when the class or the arguments are not what it takes."""
        making = _Making(path, args.value)
        making.rebuilder = path
        making.reason = "a call of {} with other arguments than it takes".format(_path_text(path))
        parts = args.extra
        if name == "REDUCE" and parts is not None and path == _STAND_IN_PATH:
            if _is_stand_in_call(args.value):
                making.built = True
                part = _Part(_OBJECT, _stand_in(*args.value), size)
                part.extra = making
                return part
        elif name == "REDUCE" and parts and parts[0].kind == _GLOBAL:
            kind, found = self.found(parts[0].extra)
            rest = args.value[1:]
            if kind == _FOUND_OTHER:
                making.reason = found
            elif kind == _FOUND_EXCEPTION and _fits(path, rest):
                exc_args, state = _REBUILT[path][0](*rest)
                making.info, making.state, making.built, making.reason = found, state, True, None
                part = _Part(_MADE, None, size, hashable=False)
                part.extra = making
                try:
                    value = found.base.__new__(self.nested_class(found, path))
                    _set_args(value, exc_args)
                    _update_state(value, state)
                    part.value = value
                    self.exceptions[id(value)] = part
                except Exception as exc:
                    self.stand_in_for(part, str(exc))
                return part
        making.fill = _OBJECT
        part = _Part(_OBJECT, StandIn(_path_text(path), args.value), size)
        part.extra = making
        return part

    def build(self, items):
        target, state = items
        if target.kind not in (_MADE, _OBJECT):
            raise _Refused("BUILD sets the state of {} in the exception value".format(_KIND_NAMES[target.kind]))
        making = target.extra
        if not making.open or making.built or target.held:
            raise _Refused("an exception value that sets the state of an object made before, or twice")
        held, (value,) = self.hold((state,))
        target.size = self.sized(target.size + held)
        making.state = value
        making.built = True
        making.fill = None
        if target.kind == _MADE:
            if state.kind not in (_DICT, _NONE):
                raise _Refused("an exception state that is {}, not a dict".format(_KIND_NAMES[state.kind]))
            if value:
                try:
                    _set_state(target.value, type(target.value), value)
                except _Refused as exc:
                    self.stand_in_for(target, str(exc))
            if target.kind == _MADE:
                self.count_chain(target)
        elif type(target.value) is StandIn:
            target.value.stand_in_state = value
        elif state.kind != _NONE:
            namespace = _instance_dict(target.value)
            if state.kind != _DICT or namespace is None or not all(type(key) is str for key in value):
                raise _Refused("a state that the object {} cannot take".format(_path_text(making.path)))
            namespace.update(value)
        self.push(target)


_FOUND_EXCEPTION, _FOUND_REBUILDER, _FOUND_CONTAINER, _FOUND_OTHER = range(4)


def _path_text(path):
    return "{}:{}".format(*path)


def _is_class_path(module_name, qualname):
    return all(part.isidentifier() for part in module_name.split(".") + qualname.split("."))


# Attributes of classes read through the descriptors of `type` itself: a metaclass
# of the program's may define its own attribute hooks, and none of them runs here.
_type_dict = type.__dict__["__dict__"].__get__
_type_mro = type.__dict__["__mro__"].__get__
_type_module = type.__dict__["__module__"].__get__
_type_qualname = type.__dict__["__qualname__"].__get__
_type_name = type.__dict__["__name__"].__get__
_type_flags = type.__dict__["__flags__"].__get__
_HEAP_TYPE = 1 << 9  # a class made at run time (by a class statement), not one of the interpreter's
# And of exceptions, through BaseException's own descriptors.
_exception_args = BaseException.__dict__["args"].__get__
_set_args = BaseException.__dict__["args"].__set__
_exception_dict = BaseException.__dict__["__dict__"].__get__
_exception_cause = BaseException.__dict__["__cause__"].__get__
_exception_context = BaseException.__dict__["__context__"].__get__
_set_class = object.__dict__["__class__"].__set__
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


def _imported_function(module_name, name):
    module = sys.modules.get(module_name)
    function = module.__dict__.get(name) if type(module) is types.ModuleType else None
    return function if type(function) is types.FunctionType else None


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
    if not _is_class_path(module_name, qualname):
        raise _Refused("not a class path: {!r}".format(remote_type))
    cls = _imported_class(module_name, qualname)
    if cls is None:
        raise _Refused("no class {} in a module the program has imported".format(remote_type))
    _check_exception_class(cls, remote_type)
    return cls


def _check_exception_class(cls, remote_type):
    """Refuses a class that is not an ordinary exception class of the program's."""
    mro = _type_mro(cls)
    if not _derives(mro, Exception):
        raise _Refused("{} is not an exception class".format(remote_type))
    for ancestor in mro:
        # Read and compared as a text only: an object of another class there would be
        # compared, hashed or shown by code of its own.
        if type(_type_module(ancestor)) is not str or type(_type_qualname(ancestor)) is not str:
            raise _Refused("{} has a class whose module or name is not a text".format(remote_type))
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
        if module.partition(".")[0] in _TEST_RUNNER_PACKAGES:
            raise _Refused("{} is a class of the test runner's {}, a report of its own rather than a "
                           "failure".format(remote_type, module))


# What of a class the parent's handling of a failure reaches: raising it, showing it
# (its text, its representation, the interpreter's report, pytest's), pickling it
# again when the parent fails in turn, copying it, testing it for truth, comparing
# and hashing it, reading and setting its attributes, dropping it, and splitting an
# exception group (except* calls the group's split, which calls its derive). The
# attributes of the interpreter's exception classes (`args`, `errno`, `filename`,
# `__traceback__`, ...) are reached too. Where a class of the program defines one of
# them in Python, the child's failure is made of a class made for it that derives
# from that class and puts the interpreter's own in its place, or the child's text
# for its text.
_REACHED_NAMES = frozenset((
    "__str__", "__repr__", "__format__", "__reduce__", "__reduce_ex__", "__getstate__", "__setstate__",
    "__getattribute__", "__getattr__", "__setattr__", "__delattr__", "__dir__", "__hash__", "__eq__", "__ne__",
    "__bool__", "__len__", "__del__", "__class__", "__notes__", "with_traceback", "add_note", "__copy__",
    "__deepcopy__", "split", "subgroup", "derive",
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


def _overrides(cls):
    """The entries that a class made for a failure of `cls` puts in place of what the
    parent would reach of `cls` in Python, or None when it reaches none."""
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
        return None
    if type(cls) is not type:
        raise _Refused("{} shows its values by code of its own and has a metaclass of its own".format(
            _type_qualname(cls)))
    if _is_code(next(_class_entries(cls, "__init_subclass__"))):
        raise _Refused("{} shows its values by code of its own and runs code for its subclasses".format(
            _type_qualname(cls)))
    return overrides


_ORDINARY, _NON_IMPORTABLE, _GROUP, _SYNTAX = range(4)


class _ClassInfo(object):
    """An exception class as it is restored: the interpreter's class it is made
    with, what a class made for it overrides (None: it is made of itself), whether
    its constructor is code of its own, the constructor that is mirrored for it, and
    the classes made for it so far (by rebuilding function)."""

    __slots__ = ("cls", "base", "overrides", "init_is_code", "mirror", "kind", "made")

    def __init__(self, cls):
        self.cls = cls
        mro = _type_mro(cls)
        if cls is NonImportableException:
            self.kind = _NON_IMPORTABLE
            self.base, self.overrides, self.init_is_code, self.mirror = Exception, None, True, None
            self.made = []
            return
        self.kind = _GROUP if _derives(mro, BaseExceptionGroup) else _SYNTAX if _derives(mro, SyntaxError) \
            else _ORDINARY
        self.overrides = _overrides(cls)
        self.base = _interpreter_base(cls)
        self.init_is_code = _is_code(next(_class_entries(cls, "__init__")))
        self.mirror = _mirror_of(cls)
        self.made = []


def _child_text(text):
    def __str__(self):
        return text
    return __str__


def _reduced_as(cls, rebuilder):
    # Pickled as the child's value was: through the rebuilding function of the program
    # that it names (which builds the exception without its constructor, that a copy or
    # another reader would run otherwise), as a call of the class with what its
    # constructor takes, or as the interpreter pickles an exception, of `cls`: its
    # arguments and its attributes.
    if rebuilder in _MIRRORED:
        function = cls
        again = _MIRRORED[rebuilder][1]
    else:
        function = _imported_function(*rebuilder) if rebuilder is not None else None
        again = _REBUILT[rebuilder][1] if function is not None else None

    def __reduce_ex__(self, protocol=None):
        args, state = _exception_args(self), _exception_dict(self)
        if again is not None:
            call = again(args, dict(state))
            return function, call if function is cls else (cls,) + call
        return cls, args, (dict(state) if state else None)
    return __reduce_ex__


def _missing_attribute(self, name):
    raise AttributeError(name)


def _true(self):
    return True


def _dropped(self):
    pass


def _substitute(info, text, rebuilder):
    """A class made for a failure of `info`'s class: it derives from the class, shows
    `text` as its text (or, for None, its arguments as the interpreter does) and
    reaches the interpreter's own methods and attributes in place of those of the
    class. It pickles as an instance of the class, through `rebuilder` (the path of a
    rebuilding function, of a mirrored constructor, or None)."""
    cls = info.cls
    namespace = dict(info.overrides)
    namespace.update({
        "__module__": _type_module(cls), "__qualname__": _type_qualname(cls), "__slots__": (),
        "__reduce_ex__": _reduced_as(cls, rebuilder), "__reduce__": _reduced_as(cls, rebuilder),
    })
    if text is not None:
        namespace["__str__"] = _child_text(text)
    # Read from its own dictionary, and kept only as a text: the class's __doc__ may
    # be an object of a class of the program's, which `type` and an instance would
    # ask for the text.
    doc = _type_dict(cls).get("__doc__")
    namespace["__doc__"] = doc if type(doc) is str else None
    return type(_type_name(cls), (cls,), namespace)


def _is_data_descriptor(entry):
    return any("__set__" in _type_dict(klass) or "__delete__" in _type_dict(klass)
               for klass in _type_mro(type(entry)))


def _check_notes(state):
    """Refuses notes that are not a list, as adding a note makes them: the report
    shows others after asking the abstract Sequence whether it holds their class,
    which asks every class derived from it, by the code of their metaclasses."""
    notes = state.get("__notes__", None)
    if notes is not None and type(notes) is not list:
        raise _Refused("an exception state whose notes are a {}".format(_type_name(type(notes))))


def _set_state(value, cls, state):
    """Sets the attributes of `state` on `value` as the interpreter's own
    BaseException.__setstate__ would, but refuses a name that a descriptor of
    Python code would take: the interpreter's descriptors (`__traceback__`,
    `errno`, ...) check what they are set to, every other name goes to the
    instance's dictionary."""
    _check_notes(state)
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


def _update_state(value, state):
    """Puts the entries of `state` in the dictionary of `value`, as a rebuilding
    function of the program does (past any descriptor of its class)."""
    if not all(type(name) is str for name in state):
        raise _Refused("an exception state with a name that is not a text")
    _check_notes(state)
    _exception_dict(value).update(state)


# Functions of the program that its exceptions pickle through, each rebuilding an
# exception of the class given first from plain values: how it would build it from
# its arguments after the class, as (the exception's arguments, its state), and its
# arguments after the class that rebuild an exception of those arguments and state.
# None of them is called: the exception is built from the same values, as the
# function would build it, without running code of the class.
_REBUILT = {
    # zr's errors: (class, state); the text is the state's "message".
    ("zr.common", "_rebuild_error"): (
        lambda state: ((state.get("message", ""),), state),
        lambda args, state: (state,)),
    # zr's errors of a response: (class, message, attributes, the response's error,
    # inner errors), made by the class's constructor, which keeps the code of every
    # such error.
    ("zr.common", "_rebuild_response_error"): (
        lambda message, attributes, error, inner_errors: ((message,), {
            "message": message, "code": 1, "inner_errors": inner_errors,
            "attributes": dict(attributes) if attributes is not None else {}, "error": error}),
        lambda args, state: (state.get("message", args[0] if args else ""), state.get("attributes"),
                             state.get("error"), state.get("inner_errors", []))),
    # The cluster suite's errors: (class, args, state).
    ("kernel.util.errors", "_makeError"): (
        lambda args, state: (args, state),
        lambda args, state: (args, state)),
}
# The kinds of the arguments after the class that each takes.
_REBUILT_SHAPES = {
    ("zr.common", "_rebuild_error"): (dict,),
    ("zr.common", "_rebuild_response_error"): (object, (dict, type(None)), object, object),
    ("kernel.util.errors", "_makeError"): (tuple, dict),
}
_STAND_IN_PATH = (__name__, "_stand_in")
_REBUILDERS = frozenset(_REBUILT) | {_STAND_IN_PATH}


def _fits(path, args):
    shape = _REBUILT_SHAPES[path]
    return len(args) == len(shape) and all(kind is object or type(arg) in (kind if type(kind) is tuple else (kind,))
                                           for arg, kind in zip(args, shape))


def _is_stand_in_call(args):
    return (len(args) == 5 and type(args[0]) is str and type(args[1]) in (tuple, type(None))
            and type(args[3]) is list and type(args[4]) is list
            and all(type(entry) is tuple and len(entry) == 2 for entry in args[4]))


def _json_error(args):
    # json's error is pickled as a call of its class with what its constructor takes
    # (the problem, the document, the position), which computes the rest from them.
    if len(args) != 3 or type(args[0]) is not str or type(args[1]) is not str or type(args[2]) is not int:
        return None
    msg, doc, pos = args
    lineno = doc.count("\n", 0, pos) + 1
    colno = pos - doc.rfind("\n", 0, pos)
    message = "%s: line %d column %d (char %d)" % (msg, lineno, colno, pos)
    return (message,), {"msg": msg, "doc": doc, "pos": pos, "lineno": lineno, "colno": colno}


# Classes whose pickle is a call of the class with what their constructor takes, and
# whose constructor is mirrored here: how it makes (arguments, state) of what it
# takes, or None when it takes other values, and what it takes again of them.
_MIRRORED = {
    ("json.decoder", "JSONDecodeError"): (
        _json_error,
        lambda args, state: (state.get("msg"), state.get("doc"), state.get("pos"))),
}


def _mirror_of(cls):
    """The mirrored constructor that a call of `cls` makes its exception with: when
    its constructor and its pickling are those of a mirrored class."""
    for path in _MIRRORED:
        mirrored = _imported_class(*path)
        if mirrored is not None and _derives(_type_mro(cls), mirrored):
            own = _type_dict(mirrored)
            if all(next(_class_entries(cls, name), None) is own.get(name) for name in ("__init__", "__reduce__")):
                return path
    return None


def _plain_container_base(cls):
    """The interpreter's dict or list that `cls` derives from, when no class of its
    MRO has code of its own and its metaclass is the interpreter's: an instance is
    made of it as the interpreter makes one of its base. None for any other class."""
    if type(cls) is not type:
        return None
    base = None
    for klass in _type_mro(cls):
        if _type_flags(klass) & _HEAP_TYPE:
            for name, entry in _type_dict(klass).items():
                # The interpreter's descriptors of the instance's dictionary and weak
                # references, and the names of its slots that pickling keeps there.
                own_slot = _is_one_of(type(entry), _ATTRIBUTE_DESCRIPTOR_TYPES) and entry.__objclass__ is klass
                slot_names = name == "__slotnames__" and type(entry) is list and all(type(n) is str for n in entry)
                if _is_code(entry) and not own_slot and not slot_names:
                    return None
        elif not _is_interpreter_class(klass):
            return None
        elif base is None:
            base = klass
    return base if base is dict or base is list else None


def _instance_dict(value):
    """The dictionary of an instance of a dict or list class of the program, through
    the descriptor that the interpreter made for it in the class, or None."""
    for klass in _type_mro(type(value)):
        entry = _type_dict(klass).get("__dict__")
        if entry is not None:
            if type(entry) is types.GetSetDescriptorType and entry.__objclass__ is klass:
                return entry.__get__(value)
            return None
    return None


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


def _exception_value(data, cls):
    """The exception of class `cls` that the child's pickled value makes."""
    info = _ClassInfo(cls)
    part = _ValueReader(data, info).read()
    if part.kind != _MADE or part.extra.info is not info:
        reason = part.extra.reason if part.kind == _OBJECT and part.extra.info is info else None
        if reason is not None:
            raise _Refused(reason)
        raise _Refused("the value is {}, not an exception of {}".format(
            _KIND_NAMES[part.kind] if part.kind != _OBJECT else "an object of " + part.value.stand_in_for,
            _type_qualname(cls)))
    return part.value, info, part.extra.rebuilder


def _shown_as_child(value, info, rebuilder, text):
    """Makes the restored failure show the child's text, where its class would show
    it by code of its own."""
    if info.overrides is not None and info.kind != _NON_IMPORTABLE:
        _set_class(value, _substitute(info, text, rebuilder))


# The traceback text. The interpreter's report of a failure ends with the failure's
# own block: "Traceback (most recent call last):", its frames (each line indented),
# the line of its class and text, its text's other lines and its notes; the blocks of
# its cause or context come before it. An exception group's own block is indented by
# a margin, its first line marked, and its exceptions follow it.
_HEADER = "Traceback (most recent call last):"
_GROUP_HEADER = "  + Exception Group Traceback (most recent call last):"
_GROUP_MARGIN = "  | "
_GROUP_MARGINS = re.compile(r"^  \| ", re.MULTILINE)


class _Block(object):
    """The failure's own block of a traceback text: the text of its frames, the text
    before its own line (its cause's and context's blocks and its frames, for the
    note), its text (None when its own line is not found) and its own line with it."""

    __slots__ = ("frames", "before", "text", "shown")

    def __init__(self, frames, before, text, shown=None):
        self.frames = frames
        self.before = before
        self.text = text
        self.shown = shown


def _line_at(text, start, line, end):
    """The start of the last line of text[:end] that is `line`, from `start` on, or -1."""
    while end > start:
        found = text.rfind(line, start, end)
        if found < 0:
            return -1
        after = found + len(line)
        if (found == 0 or text[found - 1] == "\n") and (after == len(text) or text[after] == "\n"):
            return found
        end = found
    return -1


def _first_unindented(text, start, end):
    """The start of the first line of text[start:end] that does not begin with a
    space, or `end`."""
    while start < end:
        if text[start] != " ":
            return start
        line_end = text.find("\n", start, end)
        if line_end < 0:
            return end
        start = line_end + 1
    return end


def _own_line_text(text, start, end, display, prefix):
    """The text of the failure when the line at `start` is its own ("<class>: <text>",
    `prefix` being "<class>: ", or "<class>" alone), up to `end`; else None."""
    line_end = text.find("\n", start, end)
    line_end = end if line_end < 0 else line_end
    if text.startswith(prefix, start, line_end):
        return text[start + len(prefix):end]
    if line_end - start == len(display) and text.startswith(display, start):
        return ""
    return None


def _notes_end(text, end, notes):
    """Where the failure's text ends in text[:end]: before its notes, as the report
    shows them, when the failure holds them as a list of texts."""
    if type(notes) is list and notes and all(type(note) is str for note in notes):
        shown = "\n" + "\n".join(notes)
        if text.endswith(shown, 0, end):
            return end - len(shown)
    return end


def _without_last_break(text):
    return text[:-1] if text.endswith("\n") else text


def _own_block(display, tb, notes):
    """The failure's own block: that of the last traceback header whose first
    unindented line is the failure's own line, its text read forward from there to
    its notes (so the header of a traceback that its text holds is passed over).
    Without one, the frames of the last header's block, and the text after the last
    own line of all (a failure with no frames)."""
    body = _without_last_break(tb)
    end = _notes_end(body, len(body), notes)
    prefix = display + ": "
    frames = None
    header = end
    while True:
        header = _line_at(body, 0, _HEADER, header)
        if header < 0:
            break
        start = min(header + len(_HEADER) + 1, end)
        own = _first_unindented(body, start, end)
        if frames is None:
            frames = body[start:own]
        text = _own_line_text(body, own, end, display, prefix) if display and own < end else None
        if text is not None:
            return _Block(body[start:own], body[:max(own - 1, 0)], text, body[own:end])
    own, text = _last_own_line(body, end, display, prefix)
    if text is None:
        return _Block(frames or "", body, None)
    return _Block(frames or "", body[:max(own - 1, 0)], text, body[own:end])


def _last_own_line(body, end, display, prefix):
    """(the start of the last line of body[:end] that is a failure's own line, the
    text after it), read from the last line up in place (a text of many short lines
    is not made an object for each); (-1, None) without one."""
    stop = end
    while display:
        start = body.rfind("\n", 0, stop) + 1
        text = _own_line_text(body, start, end, display, prefix)
        if text is not None:
            return start, text
        if not start:
            break
        stop = start - 1
    return -1, None


def _own_group_block(display, tb, notes):
    """The own block of an exception group: the lines in the margin that follow the
    last header of a group at the top, without the margin. The text before its own
    line and its exceptions' blocks after it are its note."""
    body = _without_last_break(tb)
    header = _line_at(body, 0, _GROUP_HEADER, len(body))
    if header < 0:
        return None
    start = min(header + len(_GROUP_HEADER) + 1, len(body))
    block_end = start
    while block_end < len(body) and body.startswith(_GROUP_MARGIN, block_end):
        line_end = body.find("\n", block_end)
        block_end = len(body) if line_end < 0 else line_end + 1
    block = _without_last_break(_GROUP_MARGINS.sub("", body[start:block_end]))
    end = _notes_end(block, len(block), notes)
    own = _first_unindented(block, 0, end)
    text = _own_line_text(block, own, end, display, display + ": ") if own < end else None
    if text is None:
        return _Block(block[:own], body, None)
    own_raw = start + own + len(_GROUP_MARGIN) * block.count("\n", 0, own)
    before = body[:max(own_raw - 1, 0)]
    if block_end < len(body):
        before += "\n" + body[block_end:]
    return _Block(block[:own], before, text, block[own:end])


def _text(value):
    try:
        return str(value)
    except Exception:
        return None


def _failure_block(display, tb, notes, group):
    block = _own_group_block(display, tb, notes) if group else None
    return block if block is not None else _own_block(display, tb, notes)


# Frames rebuilt from a child's traceback: the innermost ones, with line numbers
# that a traceback holds (a C int).
_TRACEBACK_FRAMES_LIMIT = 100
_FRAME_NAME_PREFIX = "<zivozer child: "


def _child_frame():
    # The code of every rebuilt frame, renamed after the child's file and function.
    # It never runs: a frame is taken from a generator that is not started.
    yield


def _frame_file_name(filename):
    """The file name of a rebuilt frame: the child's path in angle brackets, which
    linecache and the interpreter take for a name that is no file, so formatting
    the failure in the parent reads nothing from the parent's disk. A frame that the
    child rebuilt in turn from its own child keeps its name."""
    if filename.startswith(_FRAME_NAME_PREFIX) and filename.endswith(">"):
        return filename
    return "{}{}>".format(_FRAME_NAME_PREFIX, filename)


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


def _rebuilt_traceback(frames_text):
    """A traceback object with the frames that the text of a block's frames names
    (at most the innermost `_TRACEBACK_FRAMES_LIMIT`), or None when it names none.
    Making a frame costs the same whatever its line number: nothing is compiled or
    run. Only the frames kept are parsed: tblib makes an object of some hundred times
    the bytes of its line for every frame that it parses."""
    if not frames_text:
        return None
    lines = _frame_lines(frames_text, tblib.FRAME_RE)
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


CHILD_TRACEBACK_NOTE = "Traceback of the zivozer run:\n"


def _add_child_source(value, frames_text):
    """Adds to a restored failure a note of the child's own traceback up to its
    text: its frames with their source lines, which the rebuilt frames cannot show
    (their files are not read). Nothing is added to a value whose notes are not a
    list, as the child sent them."""
    if not frames_text.strip():
        return
    notes = _exception_dict(value).get("__notes__", _MISSING)
    if notes is _MISSING or type(notes) is list:
        BaseException.add_note(value, CHILD_TRACEBACK_NOTE + frames_text)


def _restored(job_result):
    """(exception class, exception value, traceback, the child's traceback before
    its text, or None for a failure that is not restored)."""
    error = job_result.python_error
    display = _display_name(error.et)
    cls = None
    try:
        cls = _exception_class(error.et)
        value, info, rebuilder = _exception_value(error.ev, cls)
        block = _failure_block(display, error.tb, _exception_dict(value).get("__notes__"), info.kind == _GROUP)
        _shown_as_child(value, info, rebuilder, block.text)
        frames_text = block.before
        if block.text is not None and info.kind != _SYNTAX and _text(value) != block.text:
            # Made of other values than the child's (by a constructor that is not run),
            # it shows otherwise: the note ends with the failure as the child showed it.
            frames_text += "\n" + block.shown
    except Exception as exc:
        logger.warning("Failed to recover base exception: %s", exc)
        group = cls is not None and _derives(_type_mro(cls), BaseExceptionGroup)
        block = _failure_block(display, error.tb, None, group)
        value = NonImportableException(error.et, block.text or "", error.tb)
        if error.tb:
            value.add_note(CHILD_TRACEBACK_NOTE + error.tb.rstrip("\n"))
        cls = NonImportableException
        frames_text = None
    return cls, value, _rebuilt_traceback(block.frames), frames_text


def exception_tuple(job_result):
    """(exception class, exception value, traceback) of a failed job result."""
    return _restored(job_result)[:3]


def reraise(job_result):
    """Raises the failure of a job result with the child's traceback."""
    _, value, tb, frames_text = _restored(job_result)
    if frames_text is not None:
        _add_child_source(value, frames_text)
    raise BaseException.with_traceback(value, tb)
