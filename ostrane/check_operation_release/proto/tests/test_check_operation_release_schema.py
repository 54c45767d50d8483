"""The release check's schema, holder and base class."""

from google.protobuf import json_format

from ostrane.check_operation_release.proto import zivozer_pb2
from ostrane.check_operation_release.proto.zivozer_zivozer import Zivozer, ZivozerBase
from zivozer.api import zivozer_pb2 as api_pb2
from zivozer.runtime import context as zcontext
from zivozer.runtime.python.base import ZivozerHolder


def test_schema_options_mark_the_zivozer_and_its_context():
    zivozer = zivozer_pb2.Zivozer.DESCRIPTOR
    assert zivozer.GetOptions().Extensions[api_pb2.zivozer_interface]
    assert zivozer_pb2.Context.DESCRIPTOR.GetOptions().Extensions[api_pb2.context]
    fields = zivozer.fields_by_name
    assert fields["input"].GetOptions().Extensions[api_pb2.input]
    assert fields["output"].GetOptions().Extensions[api_pb2.output]
    assert zivozer_pb2.Context.DESCRIPTOR.fields_by_name["kestrov"].GetOptions().Extensions[api_pb2.inject]
    assert [(f.name, f.number) for f in zivozer_pb2.DrovikBuildParams.DESCRIPTOR.fields][-1] == ("definition_flags", 9)
    assert zivozer_pb2.Input.DESCRIPTOR.fields_by_name["ci_context"].message_type.full_name == "ci.ZivozerContext"


def test_holder_and_base():
    assert issubclass(Zivozer, ZivozerHolder)
    assert Zivozer.name == "Zivozer"
    assert Zivozer._dvtask_import_path == "ostrane.check_operation_release.proto.zivozer_dvtask:ZivozerZivozer"
    assert (Zivozer.Input, Zivozer.Output, Zivozer.Context) == (zivozer_pb2.Input, zivozer_pb2.Output, zivozer_pb2.Context)
    assert Zivozer.Requirements is None
    impl = ZivozerBase(api_pb2.JobInstance(id="x"))
    assert ZivozerBase.__holder_cls__ is Zivozer and impl.zivozer_id == "x"
    assert isinstance(impl.input, zivozer_pb2.Input) and isinstance(impl.ctx, zivozer_pb2.Context)
    assert not hasattr(impl, "requirements")


def test_json_input_with_unknown_fields_parses():
    inp = json_format.Parse('{"ostraneQuota": {"quotaName": "q"}, "noSuchField": 1}', zivozer_pb2.Input(),
                            ignore_unknown_fields=True)
    assert inp.ostrane_quota.quota_name == "q"


def test_drovik_context_carries_the_vault_service():
    ctx = zcontext.setup(api_pb2.DROVIK, zivozer_pb2.Context.DESCRIPTOR)
    assert [e.name for e in ctx.entries] == ["executor", "sched", "mem", "spy", "kestrov"]
    service = api_pb2.LocalService()
    ctx.entries[4].any.Unpack(service)
    assert service.impl == "zivozer.services.kestrov:KestrovService"
    assert service.client == "zivozer.services.kestrov.proto.kestrov_pb2_grpc:KestrovStub"
