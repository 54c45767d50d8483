"""zivozer.runtime.utils and its flat-dictionary conversion."""

import pytest

from zivozer.api import sched_pb2, zivozer_pb2
from zivozer.runtime import utils
from zivozer.runtime.utils import convert


def test_symbols_and_ids():
    assert utils.import_symbol("zivozer.runtime.utils.convert:proto_to_flat_dict") is convert.proto_to_flat_dict
    assert utils.symbol_path(convert.flat_dict_to_proto) == "zivozer.runtime.utils.convert:flat_dict_to_proto"
    ids = {utils.generate_zivozer_id() for _ in range(3)} | {utils.generate_run_id()}
    assert len(ids) == 4 and all(len(i) == 36 and i[14] == "4" for i in ids)


def test_message_repr_is_short_json_or_a_length():
    packed = zivozer_pb2.JobStatement().input
    packed.Pack(sched_pb2.ZivozerId(id="abc"))
    assert utils.message_repr(sched_pb2.ZivozerId(), packed) == '{\n  "id": "abc"\n}'
    packed.Pack(sched_pb2.ZivozerId(id="x" * 200))
    assert utils.message_repr(sched_pb2.ZivozerId(), packed) == "Long message ({} symbols)".format(len('{\n  "id": ""\n}') + 200)


def test_proto_to_flat_dict():
    result = zivozer_pb2.JobResult(success=True, error="e")
    result.python_error.et = "m:C"
    flat = convert.proto_to_flat_dict(result)
    assert flat["success"] is True and flat["error"] == "e"
    assert flat["python_error__et"] == "m:C" and flat["python_error__tb"] == ""
    assert "output__type_url" not in flat  # empty message fields are skipped
    statement = zivozer_pb2.JobStatement()
    statement.requirements.drovik.client_tags = "LINUX"
    assert convert.proto_to_flat_dict(statement)["requirements__drovik__client_tags"] == "LINUX"


def test_flat_dict_to_proto():
    statement = zivozer_pb2.JobStatement()
    missing = convert.flat_dict_to_proto({
        "requirements__disk": 1, "zz": 2, "requirements__cpu": None, "requirements": 3,
        "requirements__drovik__dns": "local", "name__x": 4, "name": "n",
    }, statement)
    assert missing == ["zz", "requirements", "name__x"]
    assert statement.requirements.disk == 1 and statement.requirements.cpu == 0
    assert statement.requirements.drovik.dns == "local" and statement.name == "n"


def test_flat_conversion_depth_limit(monkeypatch):
    monkeypatch.setattr(convert, "MAX_FIELD_DEPTH_ALLOWED", 1)
    statement = zivozer_pb2.JobStatement()
    statement.requirements.drovik.dns = "x"
    with pytest.raises(ValueError, match="Max fields nesting depth 1 exceeded for field requirements__drovik"):
        convert.proto_to_flat_dict(statement)
