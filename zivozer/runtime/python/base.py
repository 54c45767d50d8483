"""Holders and base classes of Python zivozers.

A holder names a zivozer and its message classes and describes one invocation
as a job statement; implementations derive from the base, which can run a child
zivozer through the scheduler service and wait for its output. A child's failure
is raised again in the parent as the child's own exception (see
zivozer.runtime.python.restore, whose names that callers use are here too).
"""

from google.protobuf import empty_pb2

from drovik.common.patterns import classproperty
from zivozer.api import zivozer_pb2
from zivozer.runtime import utils
from zivozer.runtime.python.restore import NonImportableException, StandIn, exception_tuple, reraise

__all__ = ["NonImportableException", "StandIn", "ZivozerBase", "ZivozerHolder", "exception_tuple", "reraise"]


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
