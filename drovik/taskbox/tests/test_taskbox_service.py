"""Task-box worker and its clients over joint RPC on a Unix socket: requests,
responses, back queries and waits."""

import json

import pytest

from drovik.common.joint import errors as joint_errors
from drovik.common.joint import server as joint_server
from drovik.taskbox.client import protocol, service
from drovik.taskbox.worker import server as worker_server
from drovik.vqdrovik.database import mapping

from __tests__.drovik.common.tests import fakes
from __tests__.drovik.common.tests.joint_fakes import ServerThread


class FakeBridge(object):
    """Stands for a local task bridge: changes the model, asks back, waits."""

    def __init__(self, model, request_id, taskbox):
        self.model = model
        self.request_id = request_id
        self.taskbox = taskbox

    def on_save(self):
        answer = self.taskbox.request("TASKS", [[1], 2])
        self.model.description = "saved with {}".format(answer)

    def report(self, name):
        return {"report": name, "rid": self.request_id}

    def on_enqueue(self):
        from drovik.sdk2.internal.wait import WaitTime
        raise WaitTime(30)


def _taskbox_settings(monkeypatch, tmp_path, data):
    fakes.use_settings(monkeypatch, tmp_path, data)
    from drovik.taskbox.config import Registry
    if Registry.instance is not None:
        del Registry.instance
    return Registry()


@pytest.fixture
def worker(monkeypatch, tmp_path):
    socket_path = str(tmp_path / "worker.sock")
    registry = _taskbox_settings(monkeypatch, tmp_path, {"taskbox": {"worker": {"server": {
        "unix": socket_path, "host": None, "port": None}}}})
    monkeypatch.setattr(worker_server.Server, "bridge_factory", staticmethod(FakeBridge))

    def make(ctx):
        rpc = worker_server.Server(registry, load_types=False)
        rpc.start = lambda: (joint_server.RPC.start(rpc), rpc)[1]
        rpc.stop = lambda graceful=False: joint_server.RPC.stop(rpc, graceful)
        return rpc
    thread = ServerThread(make, registry.taskbox.worker).start()
    yield socket_path
    thread.stop()
    fakes.reset_registry()


def _model():
    return mapping.base.LiteDocument.generate_field_lite_class(mapping.Task)({"_id": 4, "type": "SAMPLE",
                                                                             "desc": "old"})


def test_worker_call_with_a_back_query(worker):
    client = service.Worker(worker)
    request = protocol.TaskboxRequest("on_save", model=_model(), request_id="r-1")
    call = client.call(request.encode(), "r-1")
    generator = call.generator
    rtype, data = next(generator)
    assert (rtype, data) == ("TASKS", [[1], 2])
    with pytest.raises(StopIteration):
        generator.send(["task-json"])
    response = protocol.TaskboxResponse.decode(call.wait(), request)
    assert response.model.description == "saved with ['task-json']" and response.changed_fields == ["desc"]


def test_read_only_calls_and_waits(worker):
    client = service.Worker(worker)
    request = protocol.TaskboxRequest("report", model=_model(), read_only=True, arg="summary", request_id="r-2")
    response = protocol.TaskboxResponse.decode(client.call(request.encode(), "r-2").wait(), request)
    assert response.model is None and response.changed_fields is None
    assert response.result == {"report": "summary", "rid": "r-2"}

    request = protocol.TaskboxRequest("on_enqueue", model=_model())
    response = protocol.TaskboxResponse.decode(client.call(request.encode(), None).wait(), request)
    assert response.exc_info == {"type": "WaitTime", "args": {"time_to_wait": 30}}


class FakeDispatcherRPC(joint_server.RPC):
    """The dispatcher (outside this program): runs the bridge in place."""

    @joint_server.RPC.dupgenerator
    def call(self, tasks_binary_id, request_data, request_id=None, job=None):
        request = protocol.TaskboxRequest.decode(request_data)
        bridge = FakeBridge(request.model, request_id, worker_server.BackQuery(job))
        bridge.on_save()
        raise joint_errors.CallResult(protocol.TaskboxResponse(
            bridge.model, ["desc"], None, None).encode())
        yield


def test_dispatcher_client_answers_back_queries(monkeypatch, tmp_path):
    socket_path = str(tmp_path / "dispatcher.sock")
    registry = _taskbox_settings(monkeypatch, tmp_path, {"taskbox": {"dispatcher": {"server": {
        "unix": socket_path, "host": None, "port": None}}}})
    with ServerThread(FakeDispatcherRPC, registry.taskbox.dispatcher):
        dispatcher = service.Dispatcher()
        asked = []

        class Handler(object):
            def handle_request(self, rtype, data):
                asked.append((rtype, data))
                return "answered"
        dispatcher.back_query_handler = Handler()
        request = protocol.TaskboxRequest("on_save", model=_model())
        response = dispatcher.call(77, request, "rid")
        assert asked == [("TASKS", [[1], 2])] and response.model.description == "saved with answered"
        with pytest.raises(ValueError, match="Tasks binary id is '77', but must be an integer"):
            dispatcher.call("77", request, "rid")
    fakes.reset_registry()


def test_back_query_handler_refuses_unknown_types():
    from drovik.taskbox.errors import UnknownBackQueryType
    with pytest.raises(UnknownBackQueryType):
        service.BackQueryHandler().handle_request("NOPE", None)
    encoded = service.BackQueryHandler().api_request((1, "alice", "GET", "task", {}, {}))
    assert encoded[0] == "HttpExceptionResponse" and json.loads(encoded[1][2])["reason"]


def test_back_queries_act_for_the_calling_task_and_author_only():
    class Task(object):
        id, author = 4, "alice"

    calls = []

    class Handler(service.BackQueryHandler):
        def _api_call(self, task_id, author, method, path, params, headers):
            from drovik.web.response import HttpResponse
            calls.append((task_id, author, method, path))
            return HttpResponse(content="ok")

    cases = [
        # (task id, author given by the worker, refused)
        ((4, "alice"), False),
        (("4", "alice"), False),
        ((5, "alice"), True),
        ((4, "mallory"), True),
        ((None, "alice"), True),
    ]
    for (task_id, author), refused in cases:
        encoded = Handler(task=Task()).api_request((task_id, author, "GET", "task/5", {}, {}))
        if refused:
            assert encoded[0] == "HttpExceptionResponse" and encoded[1][0] == 403, (task_id, author)
            assert "refused" in json.loads(encoded[1][2])["reason"]
        else:
            assert encoded[0] != "HttpExceptionResponse", (task_id, author)
    # Accepted requests run as the bound task and author, whatever text the worker sent.
    assert calls == [(4, "alice", "GET", "task/5")] * 2
    # No task bound: nothing reaches the dispatcher.
    encoded = Handler().api_request((4, "alice", "GET", "task", {}, {}))
    assert encoded[1][0] == 403 and len(calls) == 2


def test_dispatcher_binds_back_queries_to_the_call_task(monkeypatch, tmp_path):
    socket_path = str(tmp_path / "dispatcher.sock")
    registry = _taskbox_settings(monkeypatch, tmp_path, {"taskbox": {"dispatcher": {"server": {
        "unix": socket_path, "host": None, "port": None}}}})
    with ServerThread(FakeDispatcherRPC, registry.taskbox.dispatcher):
        dispatcher = service.Dispatcher()
        model = _model()
        dispatcher.back_query_handler.tasks = lambda tids: []
        dispatcher.call(77, protocol.TaskboxRequest("on_save", model=model), "rid")
        assert dispatcher.back_query_handler.task is model
    fakes.reset_registry()


def test_statistics_names_and_collector():
    import logging
    from drovik.taskbox import statistics, utils
    assert list(statistics.TaskboxComponent) == ["dispatcher", "worker"]
    assert statistics.TaskboxRequestResult.INTERNAL_ERROR == "internal_error"
    now, sleeps, checkpoints = [100.3], [], []

    class Stats(object):
        def checkpoint(self):
            checkpoints.append(now[0])

    def sleep(seconds):
        sleeps.append(round(seconds, 3))
        now[0] += seconds
    utils.system_statistics_collector(Stats(), 1, logging.getLogger("t"), lambda: len(checkpoints) >= 3,
                                      sleep=sleep, clock=lambda: now[0])
    assert len(checkpoints) == 3 and sleeps[0] == 1.0
