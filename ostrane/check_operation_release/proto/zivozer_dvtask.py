"""Task-service wrapper of the release check (ostrane/check_operation_release/proto/zivozer.proto)."""

from drovik.sdk2 import parameters as sp
from ostrane.check_operation_release.proto.zivozer_zivozer import Zivozer
from zivozer.domain.drovik import BaseZivozer


class ZivozerZivozer(BaseZivozer):
    __holder_cls__ = Zivozer

    class Parameters(BaseZivozer.Parameters):
        with sp.Group("Zivozer input parameters") as ZivozerInputParameters:
            __zivozer_input__ = sp.JSON(
                "Zivozer input", required=True,
                description="Protobuf message is too complex to represent as separated fields. Json format is used")
