"""The task box's request and response documents."""

import json

import pytest

from drovik import taskbox
from drovik.taskbox.client import protocol
from drovik.vqdrovik.database import mapping


def _model(acquires=None):
    lite = mapping.base.LiteDocument.generate_field_lite_class(mapping.Task)
    raw = {"_id": 7, "type": "SAMPLE", "author": "alice", "req": {"disk": 1, "ram": 2}}
    if acquires is not None:
        raw["req"]["sem"] = {"acquires": acquires}
    return lite(raw)


def test_ages():
    assert (taskbox.AGE, taskbox.REQUIRED_AGE) == (9, 1)


def test_request_key_order_and_round_trip():
    request = protocol.TaskboxRequest("update_parameters", model=_model(), arg=[{"a": 1}, {}],
                                      result_serializer=protocol.ParametersUpdateSerializer, request_id="r1")
    text = request.encode()
    assert "\n" not in text
    data = json.loads(text)
    assert list(data) == ["method", "model", "cls", "task_type", "read_only", "arg", "arg_serializer",
                          "result_serializer", "rid"]
    assert data["cls"] == "Task" and data["task_type"] is None and data["read_only"] is False
    assert json.loads(data["model"])["_id"] == 7
    assert data["arg_serializer"] == "IdentitySerializer" and data["result_serializer"] == "ParametersUpdateSerializer"

    decoded = protocol.TaskboxRequest.decode(text)
    assert decoded.method_name == "update_parameters" and decoded.request_id == "r1"
    assert decoded.model.type == "SAMPLE" and decoded.model.id == 7 and decoded.arg == [{"a": 1}, {}]
    assert isinstance(decoded.result_serializer, protocol.ParametersUpdateSerializer)

    response = protocol.TaskboxResponse(decoded.model, ["desc"], {"errors": {"x": "bad"}, "required": ["y"]}, None)
    back = protocol.TaskboxResponse.decode(response.encode(), request)
    assert back.changed_fields == ["desc"] and back.model.type == "SAMPLE"
    assert back.result == protocol.ParametersUpdateResult(errors={"x": "bad"}, required=["y"])
    assert protocol.TaskboxResponse.decode(
        protocol.TaskboxResponse(None, None, {}, None).encode(), request).model is None


@pytest.mark.parametrize("kwargs", [{}, {"model": _model(), "task_type": "SAMPLE"}])
def test_model_xor_task_type(kwargs):
    with pytest.raises(ValueError, match=r"Exactly one parameter \(model xor task_type\) must be defined"):
        protocol.TaskboxRequest("m", **kwargs).encode()


def test_task_type_request_is_read_only_and_rid_optional():
    data = json.loads(protocol.TaskboxRequest("parameters_meta", task_type="SAMPLE").encode())
    assert data["read_only"] is True and data["model"] is None and data["cls"] is None
    del data["rid"]
    assert protocol.TaskboxRequest.decode(json.dumps(data)).request_id is None
    with pytest.raises(ValueError, match="bust be an instance of `mapping.Template`"):
        protocol.TaskboxRequest("m", model=object()).encode()


@pytest.mark.parametrize("age, kept", [(8, False), (9, True), (None, True)])
def test_public_flag_only_for_young_binaries(age, kept):
    request = protocol.TaskboxRequest("on_save", model=_model([{"name": "s", "public": True}]), age=age)
    acquires = json.loads(json.loads(request.encode())["model"])["req"]["sem"]["acquires"]
    assert ("public" in acquires[0]) is kept and acquires[0]["name"] == "s"


def test_peer_given_names_are_checked():
    text = protocol.TaskboxRequest("m", task_type="T").encode()
    for key, value, error in (("arg_serializer", "TaskboxRequest", ValueError),
                              ("arg_serializer", "NoSuchSerializer", KeyError),
                              ("cls", "Client", ValueError)):
        data = json.loads(text)
        data[key] = value
        if key == "cls":
            data["model"] = "{}"
        with pytest.raises(error):
            protocol.TaskboxRequest.decode(json.dumps(data))


def test_serializers():
    assert protocol.IdentitySerializer()() .encode(3) == 3
    update = protocol.ParametersUpdateSerializer()
    value = protocol.ParametersUpdateResult(errors={}, required=[], input_updated=True)
    assert update.decode(update.encode(value)) == value
    metas = [mapping.TaskTemplate.Task.ParameterMeta(name="p", title="P")]
    encoded = protocol.TemplateParametersMeta().encode(metas)
    assert [m.name for m in protocol.TemplateParametersMeta().decode(encoded)] == ["p"]
    with pytest.raises(AssertionError):
        protocol.ListModelSerializer(mapping.Client).encode("not a list")
