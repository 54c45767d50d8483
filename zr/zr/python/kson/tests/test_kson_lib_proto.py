import pytest

import kson_lib
from zivozer.api import zivozer_pb2
from zr.kson.common import KsonError


def messages():
    requirements = zivozer_pb2.Requirements(disk=10, cpu=-2, ram=2 ** 40, ttl=7)
    requirements.drovik.client_tags = "tag \u00e9"
    requirements.drovik.container_resource = 5
    result = zivozer_pb2.JobResult(success=True, error="boom")
    result.python_error.et = "ValueError"
    result.python_error.ev = b"\x00\xff"
    context = zivozer_pb2.Context()
    context.entries.add(name="a", service_name_ctx="s")
    context.entries.add(name="b")
    return [requirements, result, context, zivozer_pb2.ServiceRef(address="host:1"), zivozer_pb2.PythonError()]


def test_round_trip_through_every_format():
    for message in messages():
        for kson_format in ("text", "pretty", "binary"):
            kson = kson_lib.dumps_proto(message, kson_format=kson_format)
            assert kson_lib.loads_proto(kson, proto_class=type(message)) == message
        text = kson_lib.dumps_proto(message, kson_format="text")
        assert kson_lib.loads_proto(text, type(message)) == message
        assert kson_lib.dumps_proto(message) == kson_lib.dumps_proto(message, kson_format="binary")


def test_values_and_options():
    kson = kson_lib.dumps_proto(zivozer_pb2.ServiceRef(address="h"), kson_format="text")
    assert kson_lib.loads(kson) == {"address": "h"}
    target = zivozer_pb2.ServiceRef()
    assert kson_lib.loads_proto(b'{address="x";client="c"}', proto_object=target) is target
    assert target.client == "c"
    with pytest.raises(KsonError) as info:
        kson_lib.loads_proto(b'{address="x";bogus=1}', zivozer_pb2.ServiceRef)
    assert info.value.message == b"Kson loads_proto failed"
    assert kson_lib.loads_proto(b'{address="x";bogus=1}', zivozer_pb2.ServiceRef, True).address == "x"
    limited = kson_lib.dumps_proto(zivozer_pb2.ServiceRef(address="a" * 100, client="c"), kson_format="text", output_limit=20)
    assert len(limited) < 40
    assert kson_lib.loads(limited)["address"].startswith("aaa")
    with pytest.raises(TypeError):
        kson_lib.dumps_proto(zivozer_pb2.ServiceRef(), output_limit=None)


def test_argument_errors():
    message = zivozer_pb2.ServiceRef()
    for args, kwargs in (((b"{}",), {}), ((b"{}", zivozer_pb2.ServiceRef), {"proto_object": message})):
        with pytest.raises(RuntimeError, match="^Exactly one argument: 'proto_class' or 'proto_object' must be given$"):
            kson_lib.loads_proto(*args, **kwargs)
    with pytest.raises(TypeError):
        kson_lib.loads_proto(b"{}", message)
    with pytest.raises(TypeError):
        kson_lib.loads_proto("{}", zivozer_pb2.ServiceRef)
    with pytest.raises(RuntimeError, match="^There is no field DESCRIPTOR$"):
        kson_lib.loads_proto(b"{}", proto_object=object())
    with pytest.raises(RuntimeError, match="^There is no field SerializeToString$"):
        kson_lib.dumps_proto(object())
    with pytest.raises(KsonError) as info:
        kson_lib.dumps_proto(message, kson_format="Text")
    assert info.value.message == b"Kson dumps_proto failed"


class _Descriptor(object):
    def __init__(self, file, full_name):
        self.file = file
        self.full_name = full_name


class _FakeMessage(object):
    def __init__(self, descriptor):
        self.DESCRIPTOR = descriptor

    def SerializeToString(self):
        return b""

    def ParseFromString(self, data):
        pass


def test_message_missing_from_the_pool_raises_kson_error():
    # A file of the same name is already known, but the message is not in it.
    kson_lib.dumps_proto(zivozer_pb2.ServiceRef())
    fake = _FakeMessage(_Descriptor(zivozer_pb2.ServiceRef.DESCRIPTOR.file, "zivozer.NoSuchMessage"))
    with pytest.raises(KsonError) as info:
        kson_lib.dumps_proto(fake)
    assert info.value.message == b"Kson dumps_proto failed"
    assert b"zivozer.NoSuchMessage" in info.value.inner_errors[0]["message"]
    with pytest.raises(KsonError) as info:
        kson_lib.loads_proto(b"{}", proto_object=fake)
    assert info.value.message == b"Kson loads_proto failed"
