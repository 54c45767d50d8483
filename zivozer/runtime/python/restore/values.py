"""The value builder: the pickled value of a child's exception made as the
unpickler would make it, each part counted before it is made.

The value is built of plain values (None, booleans, numbers, texts, bytes and
bytearrays, tuples, lists, dicts and sets, ranges and slices), of exceptions made by
the exception builder, of objects of the program's dict and list classes that have no code of their
own and of the value classes that its packages declare, and of StandIns for every
other object. Nothing that the value names is called: a class or function
named is looked up (by the rules of the classes module) and stands in for itself
as a value. The value must end with one exception of the child's class.
"""

import pickle
import sys

# The unpickler's table of the names that the pickles of the other interpreter's
# protocols give the interpreter's classes and modules.
import _compat_pickle

from zivozer.runtime.python.restore.classes import (
    _derives, _exception_cause, _exception_context, _imported_class, _is_class_path, _path_text, _type_mro,
    _type_qualname)
from zivozer.runtime.python.restore.declared import _VALUE_BASES, _instance_dict, _made, _made_base, _rebuilding
from zivozer.runtime.python.restore.exceptions import (
    _ClassInfo, _check_codec_error, _check_exception_class, _check_syntax_error, _is_stand_in_call,
    _new_exception, _nested_class, _set_args, _set_state, _update_state)
from zivozer.runtime.python.restore.opcodes import _INT_DIGITS_LIMIT, _INT_LIMIT, _OPCODES_LIMIT, _opcodes
from zivozer.runtime.python.restore.results import _STAND_IN_PATH, StandIn, _Refused, _stand_in


# The most that the pickled value of a child's exception may make the reader do,
# besides its opcodes and their digits (counted by the opcode reader), counted
# before it makes anything:
# - containers and objects: each costs some hundred times the one or two bytes of
#   its opcode (an empty set over 200 bytes);
_CONTAINERS_LIMIT = 1 << 16
# - the classes and functions named, each looked up in its module and, for an
#   exception's class, given a class made for the failure;
_GLOBALS_LIMIT = 256
_NAME_LIMIT = 256  # the characters of a module's name or a qualified name
# - dictionary and set entries whose hashes the child can choose: of one full hash in
#   one dict or set (colliding hashes make each entry cost up to the number of its
#   hash already held; entries of other hashes are told apart by their hash alone),
#   and, of texts and bytes when the interpreter is told their hashes (they differ
#   from process to process otherwise), in all;
_HASHED_ENTRIES_LIMIT = 1024
# - the work of hashing the entries, counted as below, in all: through the memo one
#   entry costly to hash may be added over and over;
_HASH_WORK_LIMIT = 1 << 22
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
# - and what the calls and states take, in all: each call reads its arguments and each
#   state is read as it is set (copied, checked and set entry by entry, joined or
#   formatted by a declared constructor), so through the memo one large argument or
#   state taken over and over costs each time; counted by their size as they show, at
#   most a few times what the value may show, as the arguments of an exception hold
#   the exceptions it holds, and those their own.
_TAKEN_LIMIT = 4 * _VALUE_SIZE_LIMIT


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
    its limit), the counted entries of a dict or set by their full hash (None: none
    yet), whether another object holds it already, whether it may be hashed, and what
    more its kind needs (`_Named`, `_Making`, or the parts of a short tuple)."""

    __slots__ = ("kind", "value", "size", "cost", "compared", "hashes", "held", "hashable", "extra")

    def __init__(self, kind, value, size, cost=1, compared=None, hashable=True):
        self.kind = kind
        self.value = value
        self.size = size
        self.cost = cost
        self.compared = cost if compared is None else compared
        self.hashes = None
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


class _ValueReader(object):
    """Reads a pickled exception value as the unpickler would, making each part only
    after counting what it costs, and refuses a value that does more than make plain
    values, exceptions and StandIns of them, and end with one exception of the
    child's class.

    A container or object is complete before another object holds it (as the pickler
    writes them): so the size of each is known when it is held, and nothing holds
    itself. A reference to an exception or object that is made by a call and not yet
    held is one of two: one that it holds of itself, read from its own state or
    items, is a StandIn that names its class; any other (a second reference, read
    while the container that holds the first is still being filled) finds its making
    over, and is the object itself, as the unpickler makes it. Which it is, a first
    pass over the opcodes tells (`_references_to_themselves`). Lengths that the data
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
        self.hash_work = 0
        self.compare_work = 0
        self.taken = 0
        self.randomized = bool(sys.flags.hash_randomization)
        self.exceptions = {}  # the part of each exception made, by its identity
        # The exceptions made by a rebuilding function's declaration, whose own fields
        # (the interpreter's) are never set, as their state goes to their dictionary;
        # by their identity, and kept while their identity is.
        self.fields_unset = {}
        self.own_references = _references_to_themselves(data)
        self.at = 0  # the number of the opcode followed
        self.protocol = 0  # as its PROTO opcode gives it; none before protocol 2

    def read(self):
        """The part that the value ends with."""
        try:
            for self.at, (name, arg) in enumerate(_opcodes(self.data)):
                if self.step(name, arg):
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
                _check_codec_error(part.value, id(part.value) not in self.fields_unset)
            except _Refused as exc:
                self.stand_in_for(part, str(exc))

    def stand_in_for(self, part, reason):
        """Makes the exception of `part` a StandIn of its class, arguments and state."""
        making = part.extra
        part.kind = _OBJECT
        part.value = StandIn(_path_text(making.path), making.args, making.state)
        part.hashable = True
        making.reason = reason

    def count_hashed(self, parts, name, hashes):
        """Counts `parts` as added to a dict or set whose entries are counted by their
        full hash in `hashes` (a dict, or None for none yet); returns the counts."""
        for part in parts:
            if not part.hashable:
                raise _Refused("{} hashes {} in the exception value".format(name, _KIND_NAMES[part.kind]))
            if part.kind >= _GLOBAL:
                continue  # hashed by its identity, which the child cannot choose
            text = type(part.value) in (str, bytes)
            if text and self.randomized:
                continue  # a hash that the child cannot know, let alone choose
            if part.cost > _HASH_COST_LIMIT:
                raise _Refused("an exception value with a dict or set entry that costs over {} steps "
                               "to hash".format(_HASH_COST_LIMIT))
            self.hash_work += part.cost
            if self.hash_work > _HASH_WORK_LIMIT:
                raise _Refused("an exception value whose dict and set entries could cost over {} steps "
                               "to hash".format(_HASH_WORK_LIMIT))
            if hashes is None:
                hashes = {}
            full = hash(part.value)
            same = hashes.get(full, 0)
            self.compare_work += same * part.compared
            if self.compare_work > _COMPARE_WORK_LIMIT:
                raise _Refused("an exception value whose dict and set entries could cost over {} steps "
                               "to compare".format(_COMPARE_WORK_LIMIT))
            if same >= _HASHED_ENTRIES_LIMIT:
                raise _Refused("an exception value with more than {} dict and set entries of one hash".format(
                    _HASHED_ENTRIES_LIMIT))
            hashes[full] = same + 1
            self.hashed += text
            if self.hashed > _HASHED_ENTRIES_LIMIT:
                raise _Refused("an exception value with more than {} dict and set entries".format(
                    _HASHED_ENTRIES_LIMIT))
        return hashes

    def sized(self, size):
        if size > _VALUE_SIZE_LIMIT:
            raise _Refused("the exception value shows as more than {} characters".format(_VALUE_SIZE_LIMIT))
        return size

    def took(self, part):
        """Counts what a call's arguments or a state cost to take."""
        self.taken += part.size
        if self.taken > _TAKEN_LIMIT:
            raise _Refused("an exception value whose calls and states could cost over {} steps to take".format(
                _TAKEN_LIMIT))

    def counted_object(self):
        self.containers += 1
        if self.containers > _CONTAINERS_LIMIT:
            raise _Refused("an exception value with more than {} containers".format(_CONTAINERS_LIMIT))

    def container(self, kind, items, name):
        self.counted_object()
        counted = None
        if kind == _DICT:
            counted = self.count_hashed(items[0::2], name, None)
        elif kind == _FROZENSET:
            self.count_hashed(items, name, None)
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
        part.hashes = counted
        if kind == _TUPLE and len(items) <= _TUPLE_PARTS:
            part.extra = tuple(items)
        return part

    # The opcodes.

    def step(self, name, arg):
        """Follows one opcode; True at the end of the value."""
        if name in _NO_EFFECT:
            if name == "PROTO":
                if arg > pickle.HIGHEST_PROTOCOL:
                    raise _Refused("an exception value of pickle protocol {}".format(arg))
                self.protocol = arg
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
            self.push(self.again(self.top(name)))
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
            self.push(self.again(part))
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

    def again(self, part):
        """The part that a second reference to `part` pushes: the part itself, or, for
        an exception or object that is not yet held, one that it holds of itself."""
        if part.kind in (_MADE, _OBJECT) and part.extra.open:
            if self.at in self.own_references:
                return self.reference_to(part)
            # Nothing that follows gives it state or items: its making is over.
            self.close(part)
        return part

    def reference_to(self, part):
        """A part that stands for an exception or object in its own state or items: a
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
            target.hashes = self.count_hashed(items[0::2], name, target.hashes)
        elif kind == _SET and not stand_in:
            target.hashes = self.count_hashed(items, name, target.hashes)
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
        path = _current_name(module, qualname) if self.protocol < 3 else (module, qualname)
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
        if path == _STAND_IN_PATH or _rebuilding(path):
            return _FOUND_REBUILDER, None
        value_of = _BUILTIN_VALUES.get(path)
        if value_of is not None:
            return _FOUND_BUILTIN_VALUE, value_of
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
        base = _made_base(cls)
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
        self.took(args)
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
                part.value, making.rebuilder = _new_exception(found, args.value, name == "REDUCE")
                self.exceptions[id(part.value)] = part
            except Exception as exc:
                self.stand_in_for(part, str(exc))
            return self.push(part)
        made = found(args.value) if kind == _FOUND_BUILTIN_VALUE and name == "REDUCE" else None
        if made is not None:
            value, cost, compared = made
            return self.push(_Part(_SCALAR, value, size, min(cost or 1, _COST_CAP), compared,
                                   hashable=cost is not None))
        made = _made_object(found, args.value) if kind == _FOUND_CONTAINER and name != "REDUCE" else None
        if made is not None:
            base = found[1]
            making.fill = _DICT if base is dict else _LIST if base is list else None
            part = _Part(_OBJECT, made, size, hashable=False)
        else:
            making.reason = found if kind == _FOUND_OTHER else "{} made of arguments".format(_path_text(named.path))
            making.fill = _OBJECT
            part = _Part(_OBJECT, StandIn(_path_text(named.path), args.value), size)
        part.extra = making
        self.push(part)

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
            made = _made(path, args.value[1:]) if kind == _FOUND_EXCEPTION else None
            if kind == _FOUND_OTHER:
                making.reason = found
            elif made is not None:
                exc_args, state = made
                making.info, making.state, making.built, making.reason = found, state, True, None
                part = _Part(_MADE, None, size, hashable=False)
                part.extra = making
                try:
                    value = found.base.__new__(_nested_class(found, path))
                    _set_args(value, exc_args)
                    _update_state(value, state)
                    part.value = value
                    self.exceptions[id(value)] = part
                    self.fields_unset[id(value)] = value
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
        self.took(state)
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


# The opcodes that take items from the top of the stack and push one, with the number
# of items they take.
_PUSHING = dict.fromkeys(_TEXT_OPCODES | _BYTES_OPCODES | _OLD_STRING_OPCODES | _INT_OPCODES | set(_NEW_CONTAINERS)
                         | {"FLOAT", "BINFLOAT", "NEWTRUE", "NEWFALSE", "NONE", "GLOBAL"}, 0)
_PUSHING.update(_FIXED_TUPLES, STACK_GLOBAL=2, **_CALLS)


def _references_to_themselves(data):
    """The numbers of the opcodes (GET and DUP) that push a reference to an exception
    or object made by a call, while it is on the stack, whose next opcode to reach it
    there gives it state or items (BUILD, APPEND, SETITEM, ...): those are what it
    holds of itself, as the pickler writes an object's state and items right after
    the object, and any other reference to it after them. Only the shape of the
    stack is followed, a few steps for each opcode and item; where the value is no
    pickle or is refused, the pass ends, and the reader refuses it there or before."""
    stack = []  # the number of each item, as it was pushed
    marks = []
    memo = {}
    memo_len = 0
    made = set()  # the items on the stack made by a call
    waiting = {}  # item: the numbers of the opcodes that pushed a reference to it
    own = set()
    pushed = 0

    def taken(count):
        # The items taken from the top of the stack, which nothing else reaches there.
        for item in stack[len(stack) - count:]:
            made.discard(item)
            waiting.pop(item, None)
        del stack[len(stack) - count:]

    def given(item):
        # The item given state or items: the references read meanwhile are its own.
        own.update(waiting.pop(item, ()))

    try:
        for index, (name, arg) in enumerate(_opcodes(data)):
            fence = marks[-1] if marks else 0
            takes = _PUSHING.get(name)
            if takes is not None:
                if len(stack) - takes < fence:
                    break
                taken(takes)
                stack.append(pushed)
                if name in _CALLS:
                    made.add(pushed)
                pushed += 1
            elif name in _NO_EFFECT:
                pass
            elif name == "MARK":
                marks.append(len(stack))
            elif name in _MARKED_CONTAINERS or name == "POP_MARK":
                if not marks:
                    break
                taken(len(stack) - marks.pop())
                if name != "POP_MARK":
                    stack.append(pushed)
                    pushed += 1
            elif name == "POP":
                if len(stack) == fence and marks:
                    marks.pop()
                elif len(stack) > fence:
                    taken(1)
                else:
                    break
            elif name in _PUT_OPCODES or name == "MEMOIZE":
                at = memo_len if name == "MEMOIZE" else arg
                if len(stack) <= fence or not 0 <= at < _OPCODES_LIMIT:
                    break
                memo_len += at not in memo
                memo[at] = stack[-1]
            elif name in _GET_OPCODES or name == "DUP":
                if name == "DUP":
                    if len(stack) <= fence:
                        break
                    item = stack[-1]
                else:
                    item = memo.get(arg)
                    if item is None:
                        break
                if item in made:
                    waiting.setdefault(item, []).append(index)
                stack.append(pushed)
                pushed += 1
            elif name in _FILLING or name == "BUILD":
                kind, marked = _FILLING.get(name, (None, False))
                if marked:
                    if not marks:
                        break
                    taken(len(stack) - marks.pop())
                else:
                    takes = 2 if kind == _DICT else 1
                    if len(stack) - takes - 1 < fence:
                        break
                    taken(takes)
                if len(stack) <= (marks[-1] if marks else 0):
                    break
                given(stack[-1])
            else:
                break  # STOP, or an opcode that the reader refuses
    except Exception:
        pass  # no pickle, or too long: the reader refuses it
    return own


_FOUND_EXCEPTION, _FOUND_REBUILDER, _FOUND_CONTAINER, _FOUND_BUILTIN_VALUE, _FOUND_OTHER = range(5)


# The interpreter's values that the pickler writes as a call of their class with plain
# values (bytes and a bytearray of the protocols before 4, a complex number, a range, a
# slice), made as the class makes them of those: (the value, what hashing it costs and
# comparing it with an entry of the same hash, None when it is not hashed), or None for
# other arguments, of which a StandIn is made.

def _digits_cost(numbers):
    return 1 + sum(number.bit_length() // 30 for number in numbers)


def _bytes_of(args):
    # Empty, as the protocols before 3 write it.
    return (b"", 1, 1) if not args else None


def _encoded(args):
    # The bytes of the protocols before 3: their text of one character a byte, encoded.
    if len(args) == 2 and type(args[0]) is str and type(args[1]) is str and args[1] == "latin1":
        try:
            data = args[0].encode("latin-1")
        except UnicodeEncodeError:
            return None
        return data, 1, 1 + len(data) // _TEXT_COMPARED
    return None


def _bytearray_of(args):
    if not args or len(args) == 1 and type(args[0]) is bytes:
        return bytearray(*args), None, None
    return None


def _complex_of(args):
    if len(args) == 2 and all(type(part) is float for part in args):
        return complex(*args), 1, 1
    return None


def _range_of(args):
    if len(args) == 3 and all(type(part) is int for part in args) and args[2]:
        # Hashed and compared by its length, start and step.
        cost = 3 * _digits_cost(args)
        return range(*args), cost, cost
    return None


def _slice_of(args):
    if len(args) == 3 and all(part is None or type(part) is int for part in args):
        return slice(*args), None, None
    return None


_BUILTIN_VALUES = {("builtins", "bytes"): _bytes_of, ("_codecs", "encode"): _encoded,
                   ("builtins", "bytearray"): _bytearray_of, ("builtins", "complex"): _complex_of,
                   ("builtins", "range"): _range_of, ("builtins", "slice"): _slice_of}


def _current_name(module, qualname):
    """The module and name that the unpickler reads a class or function of the
    protocols before 3 as: the other interpreter's names of the interpreter's own."""
    mapped = _compat_pickle.NAME_MAPPING.get((module, qualname))
    if mapped is not None:
        return mapped
    return _compat_pickle.IMPORT_MAPPING.get(module, module), qualname


def _made_object(found, args):
    """An object of the program's class `found[0]`, made as the interpreter makes one
    of its base `found[1]` of `args`: none, or one of the kind that the base holds (a
    copy); None for other arguments."""
    cls, base = found
    if not args:
        return base.__new__(cls)
    kind = _VALUE_BASES[base]
    if kind is not None and len(args) == 1 and type(args[0]) is kind:
        return base.__new__(cls, args[0])
    return None


def _made_by_number(part, cls):
    """Whether the exception of `part`, made by another class's code than `cls`'s, is
    one of `cls` itself: the interpreter's OSError, called with a number that one of
    its subclasses stands for, makes one of that subclass (as the pickles of the
    protocols before 3 name those subclasses)."""
    return part.extra.info.overrides is None and type(part.value) is cls


def _exception_value(data, cls):
    """The exception of class `cls` that the child's pickled value makes."""
    info = _ClassInfo(cls)
    part = _ValueReader(data, info).read()
    if part.kind != _MADE or part.extra.info is not info and not _made_by_number(part, cls):
        reason = part.extra.reason if part.kind == _OBJECT and part.extra.info is info else None
        if reason is not None:
            raise _Refused(reason)
        raise _Refused("the value is {}, not an exception of {}".format(
            _KIND_NAMES[part.kind] if part.kind != _OBJECT else "an object of " + part.value.stand_in_for,
            _type_qualname(cls)))
    return part.value, info, part.extra.rebuilder
