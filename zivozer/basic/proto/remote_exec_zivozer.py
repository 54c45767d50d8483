"""Holder and base class of the RemoteExec zivozer (zivozer/basic/proto/remote_exec.proto)."""

from zivozer.api import zivozer_pb2
from zivozer.basic.proto import remote_exec_pb2
from zivozer.runtime.python.base import ZivozerBase, ZivozerHolder


class RemoteExec(ZivozerHolder):
    name = "RemoteExec"
    _dvtask_import_path = "zivozer.basic.proto.remote_exec_dvtask:ZivozerRemoteExec"
    Input = zivozer_pb2.JobStatement
    Output = zivozer_pb2.JobResult
    Context = remote_exec_pb2.RemoteExecContext
    Requirements = zivozer_pb2.Requirements


class RemoteExecBase(ZivozerBase):
    __holder_cls__ = RemoteExec

    def __init__(self, model):
        self.input = RemoteExec.Input()
        self.output = RemoteExec.Output()
        self.ctx = RemoteExec.Context()
        self.requirements = RemoteExec.Requirements()
        super(RemoteExecBase, self).__init__(model)
