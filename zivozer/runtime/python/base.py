"""Holders and base classes of Python zivozers.

A holder names a zivozer and its message classes and describes one invocation
as a job statement; implementations derive from the base, which can run a child
zivozer through the scheduler service and wait for its output.

A child's failure is raised again in the parent as the child's own exception
class and value, with a traceback rebuilt from the child's traceback text. The
result is data from another run, so it chooses no code here beyond the program's
own: the class is taken only from a module the program holds (a module it has
imported already or one of its stored modules) and must be an ordinary exception
class, and the value is read by an unpickler that builds plain values and that
one class and nothing else. A failure that cannot be restored so comes back as a
NonImportableException that carries the child's class name, text and traceback.
"""

import importlib
import io
import logging
import pickle
import sys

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
    text = remote_traceback.rstrip("\n")
    lines = text.split("\n")
    for index in range(len(lines) - 1, -1, -1):
        line = lines[index]
        if line == display:
            return ""
        if line.startswith(display + ": "):
            return "\n".join([line[len(display) + 2:]] + lines[index + 1:])
    return ""


class _Refused(Exception):
    """A child's exception class or value that is not restored here."""


def _stored_module_names():
    # The resource importer's set: stored modules, and "<package>.__init__" for
    # every stored package. Empty outside the program.
    try:
        import __res
    except ImportError:
        return frozenset()
    return __res.importer.memory


def _module_is_held(name):
    """Whether importing `name` takes a module that the program holds: one it has
    imported already, one of its built-in modules, or a stored module or package."""
    if name in sys.modules or name in sys.builtin_module_names:
        return True
    stored = _stored_module_names()
    return name in stored or name + ".__init__" in stored


def _exception_class(remote_type):
    """The exception class named by "<module path>:<class name>", from a module
    the program holds. The module and each package above it must be imported
    already or be held by the program; a package's __main__ is a program, never
    imported for this."""
    module_name, _, class_name = remote_type.partition(":")
    parts = module_name.split(".")
    if not class_name.isidentifier() or not all(part.isidentifier() for part in parts):
        raise _Refused("not a class path: {!r}".format(remote_type))
    for index, part in enumerate(parts):
        prefix = ".".join(parts[:index + 1])
        if prefix in sys.modules:
            continue
        if part == "__main__" or not _module_is_held(prefix):
            raise _Refused("module {} is not held by the program".format(module_name))
    cls = getattr(importlib.import_module(module_name), class_name, None)
    if not (isinstance(cls, type) and issubclass(cls, Exception)):
        raise _Refused("{} is not an exception class".format(remote_type))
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

    def find_class(self, module, name):
        cls = self._exc_class
        if module == cls.__module__ and name == cls.__qualname__:
            return cls
        raise _Refused("global {}.{} is not allowed in an exception value".format(module, name))

    def persistent_load(self, pid):
        raise _Refused("persistent references are not allowed in an exception value")


def _exception_value(data, exc_class):
    value = _ExceptionUnpickler(data, exc_class).load()
    if not isinstance(value, exc_class):
        raise _Refused("the value is a {}, not a {}".format(type(value).__name__, exc_class.__name__))
    return value


def _rebuilt_traceback(text):
    """A traceback object with the frames that the formatted traceback names, or
    None when it names none."""
    if not text:
        return None
    import tblib  # only a failed child needs it
    try:
        return tblib.Traceback.from_string(text, strict=False).as_traceback()
    except Exception:
        # No frames in the text, or frames that do not make a code object.
        return None


def exception_tuple(job_result):
    """(exception class, exception value, traceback) of a failed job result."""
    error = job_result.python_error
    tb = _rebuilt_traceback(error.tb)
    try:
        cls = _exception_class(error.et)
        return cls, _exception_value(error.ev, cls), tb
    except Exception as exc:
        logger.warning("Failed to recover base exception: %s", exc)
    value = NonImportableException(error.et, _remote_message(error.et, error.tb), error.tb)
    if error.tb and hasattr(value, "add_note"):
        value.add_note("Traceback of the zivozer run:\n" + error.tb.rstrip("\n"))
    return NonImportableException, value, tb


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
