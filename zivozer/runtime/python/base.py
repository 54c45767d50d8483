"""Holders and base classes of Python zivozers.

A holder names a zivozer and its message classes and describes one invocation
as a job statement; implementations derive from the base, which can run a child
zivozer through the scheduler service and wait for its output.

A child's failure is raised again in the parent as the child's own exception
class and value, with a traceback rebuilt from the child's traceback text. The
result is data from another run, so restoring it runs nothing of its choosing,
imports nothing, reads no file and costs no more than its size: the class is
taken only from a module the program has imported already, looked up in the
module's own dictionary, and must be an ordinary exception class, not one that a
test runner, a debugger, an executor or a generator takes as a signal; the value
is scanned before it is read by an unpickler that builds plain values and that one
class and nothing else, and what it holds must show as no more text than a limit;
the rebuilt frames are named so that no file is opened to show them. A failure
that cannot be restored so comes back as a NonImportableException that carries
the child's class name, text and traceback.
"""

import array
import collections
import gc
import io
import logging
import pickle
import pickletools
import sys
import types

from google.protobuf import empty_pb2

from drovik.common.patterns import classproperty
from zivozer.api import zivozer_pb2
from zivozer.runtime import utils

logger = logging.getLogger(__name__)


class NonImportableException(Exception):
    """The failure of a remote zivozer run: `remote_type` (the class as its module
    path, ':' and name), `remote_message` (its text) and `remote_traceback`."""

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


def _remote_message(remote_type, remote_traceback):
    """The exception's text, read from the last "<class>: <text>" block of the
    formatted traceback."""
    display = _display_name(remote_type)
    if not display:
        return ""
    prefix = display + ": "
    text = remote_traceback.rstrip("\n")
    lines = text.split("\n")
    for index in range(len(lines) - 1, -1, -1):
        line = lines[index]
        if line == display:
            return ""
        if line.startswith(prefix):
            return "\n".join([line[len(prefix):]] + lines[index + 1:])
    return ""


class _Refused(Exception):
    """A child's exception class or value that is not restored here."""


# The most that is read of a child's exception value, and of the dictionary and
# set entries it builds: colliding hashes make each entry cost up to the number
# already held, so the entries, not only the bytes, keep loading linear.
_VALUE_BYTES_LIMIT = 1 << 20
_HASHED_ENTRIES_LIMIT = 1024
# The most work that hashing one of those entries may take, counted in the objects
# and integer digits that its hash visits. A tuple is hashed afresh from its items
# each time, so through the memo a few bytes make a tuple whose hash visits one tuple
# 2 ** n times, or tuples nested as deep as the value is long, which the interpreter
# hashes by recursing as deep in its own stack.
_HASH_COST_LIMIT = 1024
# The most containers the value may build. A container costs the unpickler some
# hundred times the one or two bytes of its opcode (an empty set over 200 bytes),
# so the bytes alone would let a value of the size limit take a few hundred MiB.
_CONTAINERS_LIMIT = 1 << 16

# The opcodes of plain values: None, booleans, numbers, text, bytes, tuples,
# lists, dicts and sets, with the memo and the stack operations that join them.
_PLAIN_OPCODES = frozenset((
    "PROTO", "FRAME", "STOP", "MARK", "POP", "POP_MARK", "DUP", "MEMOIZE",
    "PUT", "BINPUT", "LONG_BINPUT", "GET", "BINGET", "LONG_BINGET",
    "NONE", "NEWTRUE", "NEWFALSE", "INT", "BININT", "BININT1", "BININT2", "LONG", "LONG1", "LONG4",
    "FLOAT", "BINFLOAT", "STRING", "BINSTRING", "SHORT_BINSTRING", "UNICODE", "SHORT_BINUNICODE",
    "BINUNICODE", "BINUNICODE8", "BINBYTES", "SHORT_BINBYTES", "BINBYTES8", "BYTEARRAY8",
    "EMPTY_TUPLE", "TUPLE", "TUPLE1", "TUPLE2", "TUPLE3", "EMPTY_LIST", "APPEND", "APPENDS", "LIST",
    "EMPTY_DICT", "DICT", "SETITEM", "SETITEMS", "EMPTY_SET", "ADDITEMS", "FROZENSET",
))
# The one path that makes the exception itself, each step at most once: the class
# (the only global), its call and its state.
_CLASS_OPCODES = {
    "GLOBAL": "global", "STACK_GLOBAL": "global",
    "REDUCE": "call", "NEWOBJ": "call", "NEWOBJ_EX": "call",
    "BUILD": "state",
}
_PUT_OPCODES = frozenset(("PUT", "BINPUT", "LONG_BINPUT"))
_GET_OPCODES = frozenset(("GET", "BINGET", "LONG_BINGET"))
_TUPLE_OPCODES = frozenset(("TUPLE", "TUPLE1", "TUPLE2", "TUPLE3"))
_LONG_OPCODES = frozenset(("INT", "LONG", "LONG1", "LONG4"))
_CONTAINER_OPCODES = _TUPLE_OPCODES | frozenset(
    ("EMPTY_LIST", "LIST", "EMPTY_DICT", "DICT", "EMPTY_SET", "FROZENSET"))


def _hashed_items(name, items):
    """The items that the opcode `name` hashes, of those it takes from the stack."""
    if name == "SETITEM":
        return items[1:2]
    if name in ("SETITEMS", "DICT"):
        return items[0::2]
    if name in ("ADDITEMS", "FROZENSET"):
        return items
    return ()


def _check_value_pickle(data):
    """Refuses a pickled exception value that does more than build plain values
    and one instance of one class, or whose loading would cost more than its size:
    over the size limit, a memo index past the number of opcodes (the unpickler
    sizes its memo by the index), more containers or more dictionary and set
    entries than their limits,
    an entry that costs more to hash than the limit, or a stack that the opcodes do
    not fit. Lengths that the data claims are checked by the scan against the bytes
    present, so none is allocated before.

    The scan keeps, for each item of the stack and of the memo, what hashing it
    costs: the 30-bit digits of an integer, one more than the sum of its items'
    for a tuple (whose hash the interpreter makes afresh from them), one more than
    its size for a frozenset, and 1 for anything else (a text caches its hash; a
    list, a dict or a set cannot be hashed)."""
    if len(data) > _VALUE_BYTES_LIMIT:
        raise _Refused("the exception value has {} bytes, over the limit of {}".format(
            len(data), _VALUE_BYTES_LIMIT))
    steps = collections.Counter()
    stack, marks = [], []
    # The memo, by index: 0 for an index not set, else the cost of hashing the item.
    # An index is below the number of opcodes, so below the number of bytes.
    memo = array.array("H", bytes(2 * len(data)))
    memo_len = 0
    memo_index = -1
    hashed = 0
    containers = 0
    count = 0
    cost_cap = _HASH_COST_LIMIT + 1
    try:
        for opcode, arg, _ in pickletools.genops(data):
            count += 1
            name = opcode.name
            if name in _CLASS_OPCODES:
                step = _CLASS_OPCODES[name]
                steps[step] += 1
                if steps[step] > 1:
                    raise _Refused("an exception value with more than one {} opcode".format(step))
            elif name not in _PLAIN_OPCODES:
                raise _Refused("opcode {} is not allowed in an exception value".format(name))
            elif name in _PUT_OPCODES or name in _GET_OPCODES:
                if not 0 <= arg < len(data):
                    raise _Refused("memo index {} in an exception value of {} bytes".format(arg, len(data)))
                memo_index = max(memo_index, arg)
            elif name == "FRAME" and arg > len(data):
                raise _Refused("a frame of {} bytes in an exception value of {}".format(arg, len(data)))
            # The items that the opcode takes: above its mark, and those below the
            # mark that it takes too (the list of APPENDS, ...).
            fence = marks[-1] if marks else 0
            before = opcode.stack_before
            if pickletools.markobject in before:
                if not marks:
                    raise _Refused("{} without a mark in the exception value".format(name))
                mark = marks.pop()
                start = mark - before.index(pickletools.markobject)
                items, targets = stack[mark:], stack[start:mark]
                fence = marks[-1] if marks else 0
            elif name == "POP" and len(stack) == fence and marks:
                marks.pop()  # POP of an empty stack drops the mark
                continue
            else:
                start = len(stack) - len(before)
                items, targets = stack[start:], []
            if start < fence or (name in _PUT_OPCODES and len(stack) == fence):
                raise _Refused("{} finds too few items on the stack of the exception value".format(name))
            del stack[start:]
            for cost in _hashed_items(name, items):
                hashed += 1
                if cost > _HASH_COST_LIMIT:
                    raise _Refused("an exception value with a dict or set entry that costs over {} steps "
                                   "to hash".format(_HASH_COST_LIMIT))
            if hashed > _HASHED_ENTRIES_LIMIT:
                raise _Refused("an exception value with more than {} dict and set entries".format(
                    _HASHED_ENTRIES_LIMIT))
            if name in _CONTAINER_OPCODES:
                containers += 1
                if containers > _CONTAINERS_LIMIT:
                    raise _Refused("an exception value with more than {} containers".format(_CONTAINERS_LIMIT))
            # The items that it leaves.
            after = opcode.stack_after
            if pickletools.markobject in after:
                marks.append(len(stack))
            elif name in _TUPLE_OPCODES:
                stack.append(min(1 + sum(items), cost_cap))
            elif name == "FROZENSET":
                stack.append(min(1 + len(items), cost_cap))
            elif name in _LONG_OPCODES:
                stack.append(min(1 + int(arg).bit_length() // 30, cost_cap))
            elif name == "DUP" or name == "MEMOIZE":
                stack.extend(items * len(after))
            elif name in _GET_OPCODES:
                stack.append(memo[arg] or 1)
            else:
                stack.extend(targets or [1] * len(after))
            if name in _PUT_OPCODES or name == "MEMOIZE":
                index = memo_len if name == "MEMOIZE" else arg  # as the unpickler numbers them
                memo_len += not memo[index]
                memo[index] = stack[-1]
    except _Refused:
        raise
    except Exception as exc:
        raise _Refused("not a pickle: {}".format(exc))
    if memo_index >= count:
        raise _Refused("memo index {} in an exception value of {} opcodes".format(memo_index, count))


# Attributes of classes read through the descriptors of `type` itself: a metaclass
# of the program's may define its own attribute hooks, and none of them runs here.
_type_dict = type.__dict__["__dict__"].__get__
_type_mro = type.__dict__["__mro__"].__get__
_type_module = type.__dict__["__module__"].__get__
_type_qualname = type.__dict__["__qualname__"].__get__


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
# as a failure: raised in the parent, they would quit its debugging session (a
# doctest run under pytest ends the session), turn its task into a cancelled one or
# end its iteration. Each is refused with its subclasses, when its module is imported
# (a class of the others cannot derive from it).
_CONTROL_FLOW_SIGNALS = (
    ("builtins", "StopIteration"),
    ("builtins", "StopAsyncIteration"),
    ("bdb", "BdbQuit"),
    ("concurrent.futures._base", "CancelledError"),
)
# Packages of test runners, which take an exception of their own classes as a report
# of their own (an exit request, a skip, a missing fixture, a conftest that failed to
# import) and read its attributes as theirs: one of a child would end the parent's
# test session with success or in an internal error, or skip its test. Every class
# of theirs is refused, and every class derived from one.
_TEST_RUNNER_PACKAGES = frozenset(("_pytest", "pytest", "unittest"))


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
    if Exception not in mro:
        raise _Refused("{} is not an exception class".format(remote_type))
    for module, name in _CONTROL_FLOW_SIGNALS:
        signal = _imported_class(module, name)
        if signal is not None and signal in mro:
            raise _Refused("{} is a {}.{}, a signal to the runner rather than a failure".format(
                remote_type, module, name))
    for ancestor in mro:
        module = _type_module(ancestor)
        if type(module) is str and module.partition(".")[0] in _TEST_RUNNER_PACKAGES:
            raise _Refused("{} is a class of the test runner's {}, a report of its own rather than a "
                           "failure".format(remote_type, module))
    return cls


class _ExceptionUnpickler(pickle.Unpickler):
    """Reads the pickled value of one exception class. The only global it resolves
    is that class (the callable of the exception's reduce); every other name is
    refused, so the rest of the pickle can only be plain values built by the pickle
    opcodes themselves: None, booleans, numbers, text, bytes, tuples, lists, dicts
    and sets."""

    def __init__(self, data, exc_class):
        super(_ExceptionUnpickler, self).__init__(io.BytesIO(data), fix_imports=False)
        self._exc_class = exc_class
        self._exc_path = (_type_module(exc_class), _type_qualname(exc_class))

    def find_class(self, module, name):
        if (module, name) == self._exc_path:
            return self._exc_class
        raise _Refused("global {}.{} is not allowed in an exception value".format(module, name))

    def persistent_load(self, pid):
        raise _Refused("persistent references are not allowed in an exception value")


# The most text that showing a child's exception value may take (its text, its
# representation and the interpreter's report of it), counted as the characters of
# its parts, each part as often as the value holds it: through the memo a few bytes
# hold one part many times over, or a list that holds one twice, which holds one
# twice, ..., as many times as the bytes allow doublings.
_VALUE_SHOWN_LIMIT = 4 << 20
_PLAIN_CONTAINERS = frozenset((tuple, list, dict, set, frozenset))
_NUMBER_FIELDS = ("lineno", "offset", "end_lineno", "end_offset")
_LINE_NUMBER_LIMIT = 2 ** 31 - 1


def _syntax_error_carets(value):
    """The carets that the traceback module shows under the line of a syntax error
    (from its offset to its end offset, as many as they are apart), or 0 for any
    other value. Its line must be a text and its numbers integers that a C int holds,
    since the traceback module computes with them unchecked."""
    if not any(cls is SyntaxError for cls in _type_mro(type(value))):
        return 0
    text = SyntaxError.__dict__["text"].__get__(value)
    numbers = [SyntaxError.__dict__[name].__get__(value) for name in _NUMBER_FIELDS]
    if text is not None and type(text) is not str:
        raise _Refused("a syntax error whose line is a {}".format(type(text).__name__))
    for name, number in zip(_NUMBER_FIELDS, numbers):
        if number is not None and (type(number) is not int or abs(number) > _LINE_NUMBER_LIMIT):
            raise _Refused("a syntax error whose {} is not a line or column number".format(name))
    offset, end_offset = numbers[1], numbers[3]
    if text is None or offset is None:
        return 0
    end = end_offset if end_offset not in (None, 0) else offset
    if end == offset or end == -1:
        end = offset + 1
    return max(0, end - offset)


def _check_value_shown(value):
    """Refuses an exception value that would show as more text than the limit: the
    lengths of its texts and bytes, the digits of its integers and a few characters
    for every other part, each counted as often as the value holds it, and the
    carets of a syntax error. A container met again inside itself counts as the
    few characters that repr shows for it. Every part counts, so the walk ends
    within a number of steps that the limit sets."""
    shown = _syntax_error_carets(value)
    walks = [iter(gc.get_referents(value))]
    held = [id(value)]
    within = {id(value)}
    while walks:
        for part in walks[-1]:
            kind = type(part)
            entered = False
            if kind is str or kind is bytes or kind is bytearray:
                shown += len(part) + 4
            elif kind is int:
                shown += part.bit_length() // 3 + 4
            elif kind in _PLAIN_CONTAINERS and id(part) not in within:
                shown += 16  # its brackets and separators, and the walk into it
                entered = True
            else:
                shown += 8  # None, a float, the class, the value itself again, ...
            if shown > _VALUE_SHOWN_LIMIT:
                raise _Refused("the exception value shows as more than {} characters".format(_VALUE_SHOWN_LIMIT))
            if entered:
                walks.append(iter(gc.get_referents(part)))
                held.append(id(part))
                within.add(id(part))
                break
        else:
            walks.pop()
            within.discard(held.pop())


def _exception_value(data, exc_class):
    _check_value_pickle(data)
    value = _ExceptionUnpickler(data, exc_class).load()
    if exc_class not in _type_mro(type(value)):
        raise _Refused("the value is a {}, not a {}".format(type(value).__name__, exc_class.__name__))
    _check_value_shown(value)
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


def _frame_lines(text, frame_line):
    """The innermost `_TRACEBACK_FRAMES_LIMIT` lines of the text that tblib's
    non-strict parser reads as frames (`frame_line` is its pattern), of those with
    a line number that a traceback holds."""
    lines = collections.deque(maxlen=_TRACEBACK_FRAMES_LIMIT)
    for line in text.splitlines():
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
    import tblib  # only a failed child needs it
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


def exception_tuple(job_result):
    """(exception class, exception value, traceback) of a failed job result."""
    error = job_result.python_error
    try:
        cls = _exception_class(error.et)
        value = _exception_value(error.ev, cls)
    except Exception as exc:
        logger.warning("Failed to recover base exception: %s", exc)
        cls = NonImportableException
        value = NonImportableException(error.et, _remote_message(error.et, error.tb), error.tb)
        if error.tb and hasattr(value, "add_note"):
            value.add_note("Traceback of the zivozer run:\n" + error.tb.rstrip("\n"))
    return cls, value, _rebuilt_traceback(error.tb)


def reraise(job_result):
    """Raises the failure of a job result with the child's traceback."""
    _, value, tb = exception_tuple(job_result)
    raise value.with_traceback(tb)


class ZivozerHolder(object):
    """Names a zivozer and its message classes."""

    name = None
    Context = empty_pb2.Empty
    Input = None
    Output = None
    Requirements = None
    _dvtask_import_path = None

    @classproperty
    def dvtask_cls(cls):
        return utils.import_symbol(cls._dvtask_import_path)

    def __init__(self, ctx_msg, inp):
        self.ctx_msg = ctx_msg
        self.inp = inp

    @property
    def statement(self):
        statement = zivozer_pb2.JobStatement(name=self.name)
        statement.input.Pack(self.inp)
        statement.ctx.CopyFrom(self.ctx_msg)
        return statement


class ZivozerBase(object):
    """Base of zivozer implementations; built from a JobInstance or a JobStatement."""

    __holder_cls__ = None

    def __init__(self, model):
        if isinstance(model, zivozer_pb2.JobInstance):
            self.zivozer_id = model.id
            self.__statement = model.statement
        elif isinstance(model, zivozer_pb2.JobStatement):
            self.zivozer_id = ""
            self.__statement = model
        else:
            raise AssertionError(str(type(model)))

    def run(self):
        raise NotImplementedError("not implemented")

    @classmethod
    def setup_default_input(cls, input):
        pass

    @classmethod
    def setup_requirements(cls, requirements, input):
        pass

    def wait(self, description, zivozer, scheduler=None):
        """Runs the holder instance `zivozer` as a child and returns its output."""
        job = zivozer_pb2.JobInstance(parent_id=self.zivozer_id, description=description)
        job.statement.CopyFrom(zivozer.statement)
        sched = scheduler if scheduler is not None else self.ctx.sched
        instance_id = sched.instance(job)
        self.ctx.mem.save(description, instance_id)
        sched.schedule(instance_id)
        sched.wait_for(instance_id)
        result = next(iter(sched.status(instance_id))).result
        if not result.success:
            if result.is_python_error:
                reraise(result)
            raise Exception("Zivozer failed with error: {}".format(result.error))
        output = zivozer.Output()
        result.output.Unpack(output)
        return output
