"""Holders and base classes of Python zivozers.

A holder names a zivozer and its message classes and describes one invocation
as a job statement; implementations derive from the base, which can run a child
zivozer through the scheduler service and wait for its output.

A child's failure comes back as a NonImportableException that carries the
child's exception class name, text and traceback. Nothing in a child's result is
unpickled and no module it names is imported: the result is data from another
run and must not decide what code runs here.
"""

import logging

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


def exception_tuple(job_result):
    """(exception class, exception value, traceback) of a failed job result."""
    error = job_result.python_error
    exc = NonImportableException(error.et, _remote_message(error.et, error.tb), error.tb)
    if error.tb and hasattr(exc, "add_note"):
        exc.add_note("Traceback of the zivozer run:\n" + error.tb.rstrip("\n"))
    return NonImportableException, exc, None


def reraise(job_result):
    _, exc, _ = exception_tuple(job_result)
    raise exc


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
