"""The remote task bridge: requests per operation and the fields a worker's
answer may change in the server's document."""

import pytest

from drovik.taskbox.client import protocol
from drovik.taskbox.model import bridge, update
from drovik.vqdrovik.database import mapping


def _task(**extra):
    requirements = mapping.Task.Requirements(
        disk_space=10, ram=20, tasks_resource=mapping.Task.Requirements.TasksResource(id=77, age=extra.pop("age", 9)))
    return mapping.Task(id=5, type="SAMPLE", author="alice", owner="team", description="old", priority=1,
                        requirements=requirements, tags=["A"], **extra)


class FakeDispatcher(object):
    """Answers every call with `answer(request)`: (model, changed fields, result, exc_info)."""

    def __init__(self, answer):
        self.answer = answer
        self.calls = []

    def call(self, binary_id, request, request_id):
        decoded = protocol.TaskboxRequest.decode(request.encode())
        self.calls.append((binary_id, decoded, request_id))
        model, changed, result, exc_info = self.answer(decoded)
        result = request.result_serializer.encode(result)
        return protocol.TaskboxResponse.decode(
            protocol.TaskboxResponse(model, changed, result, exc_info).encode(), request)


def _worker_changes(request):
    model = request.model
    model.description = "new"
    model.author = "mallory"
    model.type = "OTHER"
    model.requirements.ram = 99
    model.hints = ["h1"]
    result = {"errors": {}} if request.method_name == "update_parameters" else None
    return model, ["author", "desc", "h", "req.ram", "type"], result, None


@pytest.mark.parametrize("method, applied", [
    ("on_save", {"description": "new", "ram": 99, "hints": ["h1"]}),
    ("update_hints", {"description": "old", "ram": 20, "hints": ["h1"]}),
    ("update_parameters", {"description": "old", "ram": 20, "hints": ["h1"]}),
])
def test_only_writable_fields_are_copied_back(method, applied):
    task = _task()
    remote = bridge.RemoteTaskBridge(task, "rid-1", dispatcher=FakeDispatcher(_worker_changes))
    if method == "update_parameters":
        remote.update_parameters(({"p": 1}, {}, {}))
    else:
        getattr(remote, method)()
    assert (task.description, task.requirements.ram, task.hints) == (
        applied["description"], applied["ram"], applied["hints"])
    assert (task.author, task.type) == ("alice", "SAMPLE")


def test_read_only_requests_change_nothing_and_ages_shape_requests():
    task = _task(age=4)
    dispatcher = FakeDispatcher(lambda request: (request.model, ["desc"], {"errors": {}}, None))
    remote = bridge.RemoteTaskBridge(task, "rid-2", dispatcher=dispatcher)
    result = remote.validate_parameters(({"p": 1}, {"o": 2}, {"ram": 1}))
    assert isinstance(result, protocol.ParametersUpdateResult) and task.description == "old"
    binary_id, request, rid = dispatcher.calls[-1]
    assert binary_id == 77 and rid == "rid-2" and request.read_only
    assert request.arg == [{"p": 1}, {"o": 2}]          # binaries younger than age 5 get two parts

    old = bridge.RemoteTaskBridge(_task(age=1), None, dispatcher=dispatcher)
    calls = len(dispatcher.calls)
    assert old.report("r") == bridge.NOT_IMPLEMENTED and old.reports() == []
    assert len(dispatcher.calls) == calls


def test_default_hooks_are_skipped_and_waits_raised():
    task = _task(default_hooks=mapping.Task.DefaultHooks(on_save=True))
    dispatcher = FakeDispatcher(lambda request: (None, None, None, None))
    remote = bridge.RemoteTaskBridge(task, None, dispatcher=dispatcher)
    remote.on_save()
    assert dispatcher.calls == []
    from drovik.sdk2.internal.wait import WaitTime
    waiting = FakeDispatcher(lambda request: (None, None, None, WaitTime(30).encode()))
    with pytest.raises(WaitTime):
        bridge.RemoteTaskBridge(task, None, dispatcher=waiting).on_enqueue()


def test_update_rules():
    assert update.encode_parameter([], True) == "[]" and update.encode_parameter("", True) == ""
    assert update.decode_parameter(float("nan"), False) == "nan"
    assert update.decode_parameter("[1]", True) == [1] and update.decode_parameter("", True) == ""
    assert update.writable("on_enqueue", "req.tr.id") and not update.writable("on_enqueue", "author")
    assert not update.writable("report", "desc")
