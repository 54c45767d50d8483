"""The exception builder: the child's exceptions made of plain values without code
of their classes.

An exception class is restored only if it is an ordinary exception class of the
program's: derived from Exception, named by texts, not a signal that a test runner,
a debugger, an executor or a generator takes as its own, and not one that a child
sends as its text. Each exception is made by the interpreter's own base class with
the child's arguments and given the child's state, without running code of its
class. Where a class would show or handle an exception by Python code of its own,
the exception is made of a class made for it that derives from the class and shows
the child's own text (an exception inside the failure, whose text the child did not
send, shows its arguments as the interpreter does, or by the methods that its
package declares it may be shown by); so is one made of other values than the
child's, which would show another text. An exception that the interpreter would
show by reading outside what it holds (a syntax error's carets, a codec error's
position) is refused. The program's functions that its exceptions pickle through,
and the constructors of classes that pickle as a call of themselves, are never
called: the exception is built from the same values as they would build it, by what
their packages declare in their place (see the declared module).
"""

from zivozer.runtime.python.restore.classes import (
    _ATTRIBUTE_DESCRIPTOR_TYPES, _MISSING, _class_entries, _derives, _exception_args, _exception_dict,
    _imported_class, _imported_function, _is_class_path, _is_code, _is_interpreter_class, _is_one_of,
    _set_args, _set_class, _type_dict, _type_flags, _type_module, _type_mro, _type_name, _type_qualname,
    _HEAP_TYPE)
from zivozer.runtime.python.restore.declared import (
    _MADE_FOR_FAILURES, _SHOWN_NAMES, _again, _declared_shown, _made, _mirror_of, _shown_by)
from zivozer.runtime.python.restore.results import NonImportableException, _Refused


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
# What a metaclass may define by code of its own: the making of classes, which
# restoring a failure does only for a class whose metaclass is the interpreter's.
# Everything else of a metaclass is reached by the parent: it reads the class's name
# and module through it to show the failure (a property under either name answers
# for the class), hashes the class to pickle it and asks whether the class derives
# from itself when raising it.
_CLASS_MAKING = ("__new__", "__init__", "__prepare__", "__init_subclass__", "mro")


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
        elif inert and name in _SHOWN_NAMES and _declared_shown(cls, name) is not None:
            overrides[name] = _shown_by(_declared_shown(cls, name), inert[0])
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
    # declared constructor takes, or as the interpreter pickles an exception (its
    # arguments, an OSError's file names, its attributes), of `cls`.
    function = _imported_function(*rebuilder) if rebuilder is not None else None
    again = _again(rebuilder) if rebuilder is not None else None
    interpreters = next(entry for entry in _class_entries(cls, "__reduce__") if not _is_code(entry))
    if function is None and interpreters is next(_class_entries(cls, "__reduce__")):
        again = None  # the class pickles as the interpreter's exceptions do

    def __reduce_ex__(self, protocol=None):
        args, state = _exception_args(self), _exception_dict(self)
        if again is not None and function is not None:
            return function, (cls,) + again(args, dict(state))
        if again is not None:
            return cls, again(args, dict(state)), (dict(state) if state else None)
        return (cls,) + interpreters(self)[1:]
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
    namespace = dict(info.overrides or {})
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
    made = type(_type_name(cls), (cls,), namespace)
    _MADE_FOR_FAILURES.add(made)
    return made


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


# The interpreter's exceptions read some of what they are given as a whole number (a
# BlockingIOError's count of characters written, a codec error's start and end), and
# ask an object of another class for its number through its __index__: where that is
# code of the object's class, it is refused as what the interpreter would run.
_TAKING_NUMBERS = (OSError, UnicodeError)


def _check_numbers(cls, items):
    if not any(_derives(_type_mro(cls), base) for base in _TAKING_NUMBERS):
        return
    for item in items:
        entry = next(_class_entries(type(item), "__index__"), None)
        if entry is not None and _is_code(entry):
            raise _Refused("an exception given an object of {}, whose number is code of its own".format(
                _type_qualname(type(item))))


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
            _check_numbers(cls, (item,))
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


def _is_stand_in_call(args):
    return (len(args) == 5 and type(args[0]) is str and type(args[1]) in (tuple, type(None))
            and type(args[3]) is list and type(args[4]) is list
            and all(type(entry) is tuple and len(entry) == 2 for entry in args[4]))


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
# One never given its fields (made without its constructor, as a rebuilding function
# of the program makes one) holds none, and shows as an empty text.
_CODEC_ERRORS = ((UnicodeDecodeError, bytes), (UnicodeEncodeError, str), (UnicodeTranslateError, str))


def _check_codec_error(value, fields_set=True):
    """Refuses a codec error whose text the interpreter would read outside its
    object; one whose fields were never set (`fields_set`) reads none."""
    if not fields_set:
        return
    mro = _type_mro(type(value))
    for cls, kind in _CODEC_ERRORS:
        if _derives(mro, cls):
            members = _type_dict(cls)
            failed_on, start = members["object"].__get__(value), members["start"].__get__(value)
            if type(failed_on) is not kind or start < 0:
                raise _Refused("a {} whose text would be read outside what it failed on (a {} at {})".format(
                    cls.__name__, type(failed_on).__name__, start))


def _nested_class(info, rebuilder):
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


def _new_exception(info, args, called):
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
        made = _made(info.mirror, args)
        if made is not None:
            args, state = made
            rebuilder = info.mirror
    target = _nested_class(info, rebuilder)
    _check_numbers(info.base, args)
    value = info.base.__new__(target, *args)
    if called and info.init_is_code and rebuilder is None:
        # The class's own constructor set the arguments as they came, not the
        # interpreter's: they are the child's.
        _set_args(value, args)
    elif called:
        # The interpreter's base given what the declared constructor gives it (an
        # OSError's number and text are read of them).
        info.base.__init__(value, *args)
    if state is not None:
        _set_state(value, type(value), state)
    return value, rebuilder


def _shown_as_child(value, info, rebuilder, text):
    """Makes the restored failure show the child's text: where its class would show
    it by code of its own, and where it shows another, made of other values than the
    child's (by a constructor that is not run, of what a pickle keeps of them)."""
    if info.kind == _NON_IMPORTABLE:
        return
    if info.overrides is not None:
        _set_class(value, _substitute(info, text, rebuilder))
    elif text is not None and info.kind == _ORDINARY and _may_derive(info.cls) and _shows_otherwise(value, text):
        _set_class(value, _substitute(info, text, rebuilder))


def _may_derive(cls):
    """Whether a class made for a failure may derive from `cls` without code of its
    own running, and an exception made of `cls` be given it (one of the interpreter's
    classes keeps its instances)."""
    return type(cls) is type and _type_flags(cls) & _HEAP_TYPE and not _is_code(
        next(_class_entries(cls, "__init_subclass__")))


def _shows_otherwise(value, text):
    # Its class shows it by the interpreter's code alone.
    try:
        return str(value) != text
    except Exception:
        return True
