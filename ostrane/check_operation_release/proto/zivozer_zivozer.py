"""Holder and base class of the operation-release check zivozer
(ostrane/check_operation_release/proto/zivozer.proto)."""

from ostrane.check_operation_release.proto import zivozer_pb2
from zivozer.runtime.python import base


class Zivozer(base.ZivozerHolder):
    name = "Zivozer"
    _dvtask_import_path = "ostrane.check_operation_release.proto.zivozer_dvtask:ZivozerZivozer"
    Input = zivozer_pb2.Input
    Output = zivozer_pb2.Output
    Context = zivozer_pb2.Context


class ZivozerBase(base.ZivozerBase):
    __holder_cls__ = Zivozer

    def __init__(self, model):
        self.input = Zivozer.Input()
        self.output = Zivozer.Output()
        self.ctx = Zivozer.Context()
        super(ZivozerBase, self).__init__(model)
