"""Task lifecycle operations, execution info, hints, searches, reports and
notifications of drovik.sdk2 against a loopback REST API."""

import logging
import socket

import pytest

from drovik import sdk2
from drovik.common import errors
from drovik.sdk2.internal.task import TaskMeta

from __tests__.drovik.common.tests import fakes
from __tests__.drovik.sdk2.tests import sample_dvtask  # noqa: F401  (registers SAMPLE_TASK)
from __tests__.drovik.sdk2.tests.sdk_fakes import body, clean_sdk, record, service  # noqa: F401


def _task(status="EXECUTING", **extra):
    return sdk2.Task.restore(data=record(7, "SAMPLE_TASK", status=status, **extra))


@pytest.mark.parametrize("operation, path, message", [
    ("stop", "stop", "Error occurred while stopping task #7: busy"),
    ("delete", "delete", "Error occurred while deleting task #7: busy"),
    ("resume", "resume", "Error occurred while resuming task #7: busy"),
    ("suspend", "suspend", "Error occurred while suspending task #7: busy"),
])
def test_batch_operations(service, clean_sdk, operation, path, message):  # noqa: F811
    task = _task()
    service.on("PUT", "batch/tasks/" + path, (200, [{"id": 7, "status": "SUCCESS"}]),
               (200, [{"id": 7, "status": "ERROR", "message": "busy"}]))
    getattr(task, operation)()
    assert body(service.last("PUT", "batch/tasks/" + path)) == [7]
    with pytest.raises(errors.TaskError, match=message):
        getattr(task, operation)()


def test_a_task_stops_itself_by_raising(service, clean_sdk):  # noqa: F811
    task = _task()
    TaskMeta._current.append(task)
    with pytest.raises(errors.TaskStop, match="Self stop"):
        task.stop()
    assert service.requests == []


def test_self_suspension_wakes_the_host_and_waits(service, clean_sdk, monkeypatch, tmp_path):  # noqa: F811
    listener = socket.socket()
    listener.bind(("127.0.0.1", 0))
    listener.listen(1)
    listener.settimeout(60)
    fakes.use_settings(monkeypatch, tmp_path, {
        "client": {"rest_url": service.url + "/api/v1.0", "port": listener.getsockname()[1]},
        "common": {"task": {"execution": {"timeout": 1}}}})
    try:
        task = _task()
        TaskMeta._current.append(task)
        service.on("PUT", "batch/tasks/suspend", (200, [{"id": 7, "status": "SUCCESS"}]))
        service.on("GET", "task/7", (200, record(7, "SAMPLE_TASK", status="SUSPENDING")),
                   (200, record(7, "SAMPLE_TASK", status="SUSPENDED")),
                   (200, record(7, "SAMPLE_TASK", status="EXECUTING")))
        task.suspend()
        listener.accept()[0].close()
    finally:
        listener.close()
    assert len([r for r in service.requests if r.method == "GET"]) == 3


def test_execution_info_hints_and_reload(service, clean_sdk):  # noqa: F811
    task = _task()
    with pytest.raises(errors.TaskError, match="Method allowed for current task only"):
        task.set_info("x")
    TaskMeta._current.append(task)
    service.on("PUT", "task/current/execution", (200, {}))
    task.set_info("<b>first</b>")
    info = task.set_info("<i>second</i>", do_escape=False)
    assert info.count('<div class="hr">') == 2 and "&lt;b&gt;first&lt;/b&gt;" in info
    assert info.endswith("</div><i>second</i>\n")
    assert body(service.last("PUT", "task/current/execution")) == {"description": info}

    service.on("POST", "task/7/hints", (200, {}))
    task.hint(["build", 5])
    assert body(service.last("POST", "task/7/hints")) == ["build", "5"]
    assert {"build", "5"} <= set(task.hints)

    service.on("GET", "task/7", (200, record(7, "SAMPLE_TASK", status="SUCCESS",
                                             input_parameters={"number": 11}, description="changed")))
    assert task.reload() is task
    assert task.status == "SUCCESS" and task.Parameters.number == 11 and task.Parameters.description == "changed"


def test_search_constraints(service, clean_sdk):  # noqa: F811
    task = _task()
    adapted = sdk2.Task.adapt_query_constraints({
        "input_parameters": {"owner": "team", "number": 3}, "description": "^build", "id": [3, "4"],
        "parent": task, "task_type": sample_dvtask.SampleTask, "extra_fields": ["context"]})
    assert adapted["owner"] == "team" and adapted["input_parameters"] == {"number": 3}
    assert (adapted["desc_re"], adapted["id"], adapted["parent"], adapted["type"]) == ("^build", "3,4", 7,
                                                                                      "SAMPLE_TASK")
    fields = adapted["fields"].split(",")
    assert "context" in fields and "input_parameters" in fields and "description" not in adapted
    for constraints, message in (({"parent": 7}, "`parent` must be instance of `Task`"),
                                 ({"task_type": "SAMPLE_TASK"}, "`task_type` must be subclass of `Task`")):
        with pytest.raises(ValueError, match=message):
            sdk2.Task.adapt_query_constraints(constraints)

    service.on("GET", "task", (200, {"items": [record(9, "SAMPLE_TASK", parent={"id": 7})], "total": 1}))
    children = list(task.find())
    query = service.last("GET", "task").query
    assert [int(c) for c in children] == [9]
    assert (query["parent"], query["children"][0].lower(), query["limit"]) == (["7"], "true", ["100"])
    with pytest.raises(ValueError, match="`parent` cannot be specified for this method"):
        task.find(parent=task)
    assert sample_dvtask.SampleTask.find().constraints["type"] == "SAMPLE_TASK"


def test_reports():
    class Reported(sdk2.Task):
        @sdk2.report("Summary")
        def summary(self):
            return "s"

        @sdk2.report(label="Details")
        def details(self):
            return "d"

    assert [(r.title, r.label, r.function_name) for r in Reported.__reports__.values()] == [
        ("Summary", "summary", "summary"), (None, "details", "details")]

    class Replaced(Reported):
        summary = None

        @sdk2.report("Other details", label="details")
        def more(self):
            return "m"

    assert list(Replaced.__reports__) == ["details"] and Replaced.__reports__["details"].function_name == "more"
    assert sdk2.report("Hidden")(None) is None
    with pytest.raises(ValueError, match="There's already a report with label same"):
        class Twice(sdk2.Task):
            @sdk2.report(label="same")
            def one(self):
                pass

            @sdk2.report(label="same")
            def two(self):
                pass


def test_notifications():
    note = sdk2.Notification(["SUCCESS", "FAILURE"], "alice", "email", check_status="CRIT")
    assert note.statuses == ["FAILURE", "SUCCESS"] and note.recipients == ["alice"]
    assert repr(note) == ("<Notification on ['FAILURE', 'SUCCESS'] for ['alice'] via 'email'> "
                          "with check status 'CRIT'")
    for kwargs, message in (({"transport": "pigeon"}, "transport"), ({"check_status": "BAD"}, "check status")):
        arguments = dict({"statuses": "SUCCESS", "recipients": [], "transport": "email"}, **kwargs)
        with pytest.raises(ValueError, match=message):
            sdk2.Notification(**arguments)


def test_checkpoints_before_the_timeout(service, clean_sdk, caplog):  # noqa: F811
    task = _task()
    assert task.timeout_checkpoints() == [10, 30, 60, 180, 300]
    with caplog.at_level(logging.WARNING):
        task.on_before_timeout(60)
        assert "[TC] 60 seconds left until task timeout" in caplog.text and "Dumping threads" not in caplog.text
        task.on_before_timeout(10)
    assert "[TC] Dumping threads tracebacks for debug purpose:" in caplog.text


def test_subtasks_inherit_from_their_parent(service, clean_sdk):  # noqa: F811
    from drovik.sdk2 import service_resources  # noqa: F401  (registers DROVIK_TASKS_BINARY)
    tasks_binary = sdk2.Resource.restore(data={"id": 50, "type": "DROVIK_TASKS_BINARY", "state": "READY",
                                               "task": {"id": 1}, "attributes": {}})
    parent = sdk2.Task.restore(data=dict(
        record(7, "SAMPLE_TASK", status="EXECUTING", description="parent work", owner="team",
               push_tasks_resource=True),
        requirements={"tasks_resource": 50, "ram": 1 << 30}))
    TaskMeta._current.append(parent)
    service.on("POST", "task", lambda request: (201, dict(record(12, "SAMPLE_TASK", parent={"id": 7}))))
    child = sample_dvtask.SampleTask(parent, number=1)
    sent = body(service.last("POST", "task"))
    assert sent["children"] is True and sent["requirements"] == {"tasks_resource": 50}
    assert (sent["description"], sent["owner"], sent["push_tasks_resource"]) == ("parent work", "team", True)
    assert child.id == 12 and child.parent is parent
    assert int(parent.Requirements.tasks_resource) == int(tasks_binary)
    with pytest.raises(errors.TaskError, match="`parent` must be None or current task object"):
        sample_dvtask.SampleTask(_other_task())
    # A resource given by the caller wins.
    sample_dvtask.SampleTask(parent, __requirements__={"tasks_resource": None})
    assert body(service.last("POST", "task"))["requirements"] == {"tasks_resource": None}


def _other_task():
    return sdk2.Task.restore(data=record(8, "SAMPLE_TASK", status="EXECUTING"))


def test_drafts_are_saved(service, clean_sdk):  # noqa: F811
    draft = sdk2.Task.restore(data=record(7, "SAMPLE_TASK", status="DRAFT", input_parameters={"number": 1}))
    draft.Parameters.number = 2
    draft.Requirements.cores = 3
    service.on("PUT", "task/7", (200, {}))
    assert draft.save() is draft
    sent = body(service.last("PUT", "task/7"))
    assert {"name": "number", "value": 2} in sent["custom_fields"]
    assert sent["requirements"]["cores"] == 3 and sent["requirements"]["ram"] == 4096 << 20


def test_current_task_from_the_service(service, clean_sdk, monkeypatch):  # noqa: F811
    from drovik.common.auth import OAuth
    from drovik.common.rest import Client
    monkeypatch.setattr(Client, "_external_auth", OAuth("session-token"))
    service.on("GET", "task/current", (200, dict(record(7, "SAMPLE_TASK", status="EXECUTING"),
                                                 context={"counter": 5})))
    current = sdk2.Task.current
    assert int(current) == 7 and current.Context.counter == 5 and sdk2.Task.current is current
    assert len([r for r in service.requests if r.path.endswith("task/current")]) == 1
    with pytest.raises(AttributeError, match="This property is immutable"):
        sdk2.Task.current = current


def test_current_task_refused_by_the_service(service, clean_sdk, monkeypatch):  # noqa: F811
    from drovik.common.auth import OAuth
    from drovik.common.rest import Client
    monkeypatch.setattr(Client, "_external_auth", OAuth("other-token"))
    service.on("GET", "task/current", (403, {"reason": "not a task session"}))
    assert sdk2.Task.current is None and sdk2.Task.current is None
    assert len(service.requests) == 1


def test_task_types_by_name(monkeypatch):
    from drovik.common import projects_handler
    assert "SAMPLE_TASK" in sdk2.Task and "NO_SUCH_TASK" not in sdk2.Task
    assert list(sample_dvtask.SampleTask) == [sample_dvtask.SampleTask]
    assert sample_dvtask.SampleTask in list(sdk2.Task)
    assert sdk2.Task["SAMPLE_TASK"] is sample_dvtask.SampleTask
    monkeypatch.setattr(projects_handler, "load_project_types", lambda reuse=False: {"OLD_STYLE": object()})
    wrapper = sdk2.Task["OLD_STYLE"]
    assert issubclass(wrapper, sdk2.OldTaskWrapper) and str(wrapper) == "OLD_STYLE"
    with pytest.raises(errors.UnknownTaskType, match="Unknown task type 'NOPE'"):
        sdk2.Task["NOPE"]


class _FinishingAgent(object):
    class InvalidResource(Exception):
        pass

    def __init__(self, fail=False):
        self.calls = []
        self.fail = fail

    def finished(self, drop_session=True, mark_as_ready=None):
        self.calls.append((drop_session, mark_as_ready))
        if self.fail:
            raise self.InvalidResource("resource #61 is gone")


@pytest.mark.parametrize("hook, args, mark", [
    ("on_success", ("EXECUTING",), True), ("on_failure", ("EXECUTING",), False),
    ("on_break", ("EXECUTING", "EXCEPTION"), False), ("on_wait", ("EXECUTING", "WAIT_TIME"), None),
])
def test_finishing_hooks(service, clean_sdk, hook, args, mark):  # noqa: F811
    task = _task()
    agent = _FinishingAgent()
    task.__dict__["_agentr"] = agent
    kept = sdk2.Resource.restore(data={"id": 61, "type": "SAMPLE_RESOURCE", "state": "NOT_READY", "task": {"id": 7},
                                       "attributes": {}})
    service.on("GET", "resource", (200, {"items": [
        {"id": 61, "type": "SAMPLE_RESOURCE", "state": "READY", "task": {"id": 7}, "attributes": {}},
        {"id": 62, "type": "SAMPLE_RESOURCE", "state": "BROKEN", "task": {"id": 7}, "attributes": {}}]}))
    getattr(task, hook)(*args)
    assert agent.calls == [(False, mark)]
    assert kept.state == "READY"
    query = service.last("GET", "resource").query
    assert (query["task_id"], query["limit"]) == (["7"], ["3000"])
    assert [r for r in service.requests if r.method == "GET"] == [service.last("GET", "resource")]


def test_agent_refusing_resources_fails_the_task(service, clean_sdk):  # noqa: F811
    task = _task()
    task.__dict__["_agentr"] = _FinishingAgent(fail=True)
    with pytest.raises(errors.TaskError, match="resource #61 is gone"):
        task.on_success("EXECUTING")


def test_private_context_names(service, clean_sdk):  # noqa: F811
    task = sdk2.Task.restore(data=record(7, "MANGLED_TASK", full_context={}))
    assert task.remember(3) == (3, 5)
    assert dict(iter(task.Context)) == {"__secret": 5, "__note": 3}
    assert task.Context.__getstate__() == {"__secret": 5, "__note": 3}
    del task.Context.missing
    with pytest.raises(AttributeError, match="Cannot delete internal attribute 'save'"):
        del task.Context.save


def test_fields_set_once(service, clean_sdk):  # noqa: F811
    task = _task()
    with pytest.raises(errors.TaskError, match="Agentr instance is not defined"):
        task.agentr
    for name in ("scheduler", "ramdrive", "log_resource"):
        setattr(task, name, 5)
        assert getattr(task, name) == 5
        with pytest.raises(AttributeError, match="This property is immutable"):
            setattr(task, name, 6)
    with pytest.raises(AttributeError):
        task.Parameters = sample_dvtask.SampleTask.Parameters(task)
    assert task.path("logs", "a.txt") == sdk2.Path(str(task.path()), "logs", "a.txt")
    assert str(task.path()).endswith("/7/0/7")


def test_mutable_parameters_and_hints(service, clean_sdk):  # noqa: F811
    task = sdk2.Task.restore(data=record(7, "HINTED_TASK", status="EXECUTING", input_parameters={"branch": "trunk"},
                                         hints=["manual", "trunk"]))
    assert sorted(task.hints) == ["manual", "trunk"]
    assert set(task.Parameters.__gethints__(no_explicit=True)) == {"trunk"}
    service.on("PUT", "task/7", (200, {}))
    task.Parameters.description = "renamed"
    task.Parameters.tags = ["nightly"]
    assert [body(r) for r in service.requests if r.method == "PUT"] == [{"description": "renamed"},
                                                                          {"tags": ["nightly"]}]
    with pytest.raises(AttributeError, match="`owner` is immutable"):
        task.Parameters.owner = "someone"
    with pytest.raises(AttributeError, match="Input parameters are readonly"):
        task.Parameters.branch = "other"
    TaskMeta._current.append(task)
    service.on("PUT", "task/current/output", (200, {}))
    task.Parameters.commit = "abc123"
    assert sorted(task.hints) == ["abc123", "manual", "trunk"]


def test_deduplication_hash(service, clean_sdk):  # noqa: F811
    import hashlib
    from drovik.sdk2.internal.parameters import DeduplicationUniqueness
    task = sdk2.Task.restore(data=record(7, "SAMPLE_TASK", status="EXECUTING", input_parameters={"number": 3}))
    assert dict(iter(task.Parameters)) == {"number": 3, "flag": False, "result": ""}
    expected = hashlib.md5(b"flag:False number:3 result:").hexdigest()
    assert DeduplicationUniqueness.hash(task) == expected
    assert DeduplicationUniqueness.cast({"key": "k", "excluded_statuses": ["FAILURE"]}) == {
        "key": "k", "excluded_statuses": ["FAILURE"]}
    assert DeduplicationUniqueness.cast({"key": "k"}) == {"key": "k", "excluded_statuses": ["DELETED"]}
    assert DeduplicationUniqueness.cast(None) == {"key": None, "excluded_statuses": ["DELETED"]}
    assert DeduplicationUniqueness.__decode__("text-key") == {"key": "text-key", "excluded_statuses": ["DELETED"]}
    with pytest.raises(ValueError, match="Wrong value: 5"):
        DeduplicationUniqueness.cast(5)
