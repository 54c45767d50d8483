"""Task-service wrapper of the RemoteExec zivozer (zivozer/basic/proto/remote_exec.proto)."""

from drovik.sdk2 import parameters as sp
from zivozer.basic.proto.remote_exec_zivozer import RemoteExec
from zivozer.domain.drovik import BaseZivozer


class ZivozerRemoteExec(BaseZivozer):
    __holder_cls__ = RemoteExec

    class Parameters(BaseZivozer.Parameters):
        with sp.Group("RemoteExec input parameters") as ZivozerInputParameters:
            __zivozer_input__ = sp.JSON(
                "Zivozer input", required=True,
                description="Protobuf message is too complex to represent as separated fields. Json format is used")
        with sp.Output():
            output__type_url = sp.String("output__type_url")
            output__value = sp.String("output__value")
            success = sp.Bool("success")
            error = sp.String("error")
            is_python_error = sp.Bool("is_python_error")
            python_error__et = sp.String("python_error__et")
            python_error__ev = sp.String("python_error__ev")
            python_error__tb = sp.String("python_error__tb")
