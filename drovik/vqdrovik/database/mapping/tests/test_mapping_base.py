"""drovik.vqdrovik.database.mapping: connections, errors, query sets, lite
documents and the stored documents, on an in-memory MongoDB."""

import datetime
import pickle
import types

import pytest
from mongoengine import ValidationError

from drovik.vqdrovik.database import mapping
from drovik.vqdrovik.database.mapping import base

from __tests__.drovik.vqdrovik.database.mapping.tests.conftest_mongo import mongo  # noqa: F401


@pytest.mark.parametrize("uri", ["mongodb://host", "mongodb://host/", "http://host/db", "", "mongodb://[host/db",
                                 "mongodb://host]/db", "mongodb://u@[::1/db"])
def test_invalid_uris(uri):
    with pytest.raises(Exception, match="Invalid database URI"):
        mapping.ensure_connection(uri)


def test_uri_from_a_file(tmp_path, mongo):  # noqa: F811
    (tmp_path / "uri").write_text("mongodb://localhost/from_file\n")
    mapping.disconnect()
    connections = mapping.ensure_connection("file://" + str(tmp_path / "uri"), is_mock=True)
    assert connections.rw[1] == "mongodb://localhost/from_file" and connections.ro[1] == connections.rw[1]


def test_collection_names_and_markers(mongo):  # noqa: F811
    assert mapping.UINotification._get_collection_name() == "u_i_notification"
    assert mapping.TaskStatusEvent._get_collection_name() == "task_status_event"
    task = _task()
    task.notifications = [mapping.Task.Notification(statuses=["SUCCESS"], transport="email", recipients=["me"])]
    task.save()
    raw = mapping.Task._get_collection().find_one({"_id": task.id})
    assert raw["noti"][0]["_cls"] == "BaseNotification.Notification"
    assert raw["exc"]["st"] == "DRAFT" and raw["req"]["disk"] == 10
    assert task.id >= 1 and isinstance(task.id, int)


def _task(**kwargs):
    values = dict(author="me", type="MY_TASK", priority=21, requirements=mapping.Task.Requirements(disk_space=10),
                  execution=mapping.Task.Execution(status="DRAFT", time=mapping.Task.Execution.Time(),
                                                   auto_restart=mapping.Task.Execution.AutoRestart()),
                  time=mapping.Task.Time())
    values.update(kwargs)
    return mapping.Task(**values)


def test_task_needs_its_execution(mongo):  # noqa: F811
    with pytest.raises(ValidationError):
        _task(execution=None).save()


def test_count_with_limit_zero_counts_all(mongo):  # noqa: F811
    for i in range(5):
        mapping.AutoEnum(name="e%d" % i, values=["a"]).save()
    assert mapping.AutoEnum.objects.limit(0).count() == 5
    assert mapping.AutoEnum.objects.limit(0).count(with_limit_and_skip=True) == 0
    assert mapping.AutoEnum.objects.limit(2).count(with_limit_and_skip=True) == 2
    assert mapping.AutoEnum.objects(name="none").count() == 0


def test_fast_scalar_reads_stored_paths(mongo):  # noqa: F811
    with_exec = _task()
    with_exec.save()
    mapping.Task._get_collection().insert_one({"_id": 999, "type": "BARE"})
    values = dict(mapping.Task.objects.order_by("id").fast_scalar("id", "execution__status"))
    assert values == {with_exec.id: "DRAFT", 999: None}
    assert list(mapping.Task.objects(id=999).fast_scalar("requirements__disk_space")) == [None]
    with pytest.raises(ValueError, match="`fields` cannot be empty"):
        list(mapping.Task.objects.fast_scalar())


def test_query_comment_outside_and_inside_a_request(mongo, monkeypatch):  # noqa: F811
    assert base.query_comment().startswith("Caller=")
    monkeypatch.setattr(base.tls, "request", types.SimpleNamespace(
        id="0123456789abcdef", user=types.SimpleNamespace(login="alice"), timeout=None,
        read_preference=None), raising=False)
    comment = base.query_comment()
    assert comment.startswith("Reqid=01234567;User=alice;Caller=")
    assert "drovik/" in comment


def test_retry_of_temporary_errors():
    from pymongo.errors import OperationFailure
    calls, warnings, pauses = [], [], []
    errors = [OperationFailure("could not contact primary")] * 3

    def fn():
        calls.append(1)
        if errors:
            raise errors.pop(0)
        return "done"

    now = [0.0]

    def sleep(seconds):
        pauses.append(seconds)
        now[0] += seconds

    assert mapping.retry_temporary_errors(fn, warnings.append, _sleep=sleep, _now=lambda: now[0]) == "done"
    assert len(calls) == 4 and len(warnings) == 3 and pauses[0] == 0.1 and len(pauses) == 2
    with pytest.raises(OperationFailure, match="other"):
        mapping.retry_temporary_errors(lambda: (_ for _ in ()).throw(OperationFailure("other")))
    endless = lambda: (_ for _ in ()).throw(OperationFailure("(not master)"))  # noqa: E731
    with pytest.raises(OperationFailure):
        mapping.retry_temporary_errors(endless, _sleep=sleep, _now=lambda: now[0], timeout=5)


@pytest.mark.parametrize("text, expected", [
    ("Exceeded memory limit for $group", True), ("command document too large", True), ("timeout", False)])
def test_query_errors(text, expected):
    from pymongo.errors import OperationFailure
    assert mapping.is_query_error(OperationFailure(text)) is expected
    assert mapping.is_query_error(ValueError(text)) is False


def test_lite_documents(mongo):  # noqa: F811
    task = _task(tags=["a"])
    task.save()
    lite = next(mapping.Task.objects(id=task.id).lite())
    assert type(lite).__name__ == "LiteTask"
    assert lite.id == task.id and lite.execution.status == "DRAFT" and lite.tags == ["a"]
    assert lite.hints == [] and lite.requirements.disk_space == 10
    assert callable(type(lite).clone) and lite.ctx == {}
    lite.description = "changed"
    lite.execution = mapping.Task.Execution(status="ENQUEUED", time=mapping.Task.Execution.Time(),
                                            auto_restart=mapping.Task.Execution.AutoRestart())
    assert lite.to_mongo()["desc"] == "changed" and lite.execution.status == "ENQUEUED"
    assert lite.changed_fields == ["desc", "exc"]
    lite.reload()
    assert lite.description is None and lite.changed_fields == []


def test_contexts_are_read_as_plain_data_only(mongo):  # noqa: F811
    import os
    plain = pickle.dumps({"system": {"fqdn": "h.example"}, "tasks": [1, 2]}, protocol=2)
    client = mapping.Client(hostname="h", platform="linux", context=plain, tags=["LXC"],
                            hardware=mapping.Client.Hardware(cpu=mapping.Client.Hardware.CPU(model="x", cores=2),
                                                             ram=1, disk_free=1))
    assert client.fqdn == "h.example" and client.lxc and not client.multislot
    hostile = pickle.dumps(types.SimpleNamespace(x=1)) + b""
    code = pickle.dumps(os.system)
    for payload in (hostile, code):
        with pytest.raises(pickle.UnpicklingError, match="only plain data"):
            mapping.Client(hostname="h", context=payload).info
        with pytest.raises(pickle.UnpicklingError):
            _task(context=payload).ctx
    shard = mapping.State.Shard(name="s1")
    shard.update_info({"load": 0.5})
    assert shard.info == {"load": 0.5}
    shard.information = pickle.dumps(datetime.datetime(2020, 1, 1))
    with pytest.raises(pickle.UnpicklingError):
        shard.info
    assert _task(context=pickle.dumps({"k": [1, "v"]}, protocol=0)).ctx == {"k": [1, "v"]}
