"""Task-box worker and its clients over joint RPC on a Unix socket: requests,
responses, back queries and waits."""

import json

import pytest

from drovik.common.joint import errors as joint_errors
from drovik.common.joint import server as joint_server
from drovik import sdk2
from drovik.taskbox.client import protocol
from drovik.taskbox.client import service as tb_service
from drovik.taskbox.worker import server as worker_server
from drovik.vqdrovik.database import mapping

from __tests__.drovik.common.tests import fakes
from __tests__.drovik.common.tests.joint_fakes import ServerThread
from __tests__.drovik.sdk2.tests import sample_dvtask
from __tests__.drovik.sdk2.tests.sdk_fakes import clean_sdk, service  # noqa: F401
from __tests__.drovik.vqdrovik.database.mapping.tests.conftest_mongo import mongo  # noqa: F401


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


def _serve_worker(monkeypatch, tmp_path):
    """A worker on a Unix socket in a thread of its own: (socket path, server thread)."""
    socket_path = str(tmp_path / "worker.sock")
    registry = _taskbox_settings(monkeypatch, tmp_path, {"taskbox": {"worker": {"server": {
        "unix": socket_path, "host": None, "port": None}}}})

    def make(ctx):
        rpc = worker_server.Server(registry, load_types=False)
        rpc.start = lambda: (joint_server.RPC.start(rpc), rpc)[1]
        rpc.stop = lambda graceful=False: joint_server.RPC.stop(rpc, graceful)
        return rpc
    return socket_path, ServerThread(make, registry.taskbox.worker).start()


@pytest.fixture
def worker(monkeypatch, tmp_path):
    monkeypatch.setattr(worker_server.Server, "bridge_factory", staticmethod(FakeBridge))
    socket_path, thread = _serve_worker(monkeypatch, tmp_path)
    yield socket_path
    thread.stop()
    fakes.reset_registry()


def _model():
    return mapping.base.LiteDocument.generate_field_lite_class(mapping.Task)({"_id": 4, "type": "SAMPLE",
                                                                             "desc": "old"})


def test_worker_call_with_a_back_query(worker):
    client = tb_service.Worker(worker)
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
    client = tb_service.Worker(worker)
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
        dispatcher = tb_service.Dispatcher()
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
        tb_service.BackQueryHandler().handle_request("NOPE", None)
    encoded = tb_service.BackQueryHandler().api_request((1, "alice", "GET", "task", {}, {}))
    assert encoded[0] == "HttpExceptionResponse" and json.loads(encoded[1][2])["reason"]


def test_back_queries_act_for_the_calling_task_and_author_only():
    class Task(object):
        id, author = 4, "alice"

    calls = []

    class Handler(tb_service.BackQueryHandler):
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
        dispatcher = tb_service.Dispatcher()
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


# task code in a worker ----------------------------------------------------------------


class RegisteringTask(sdk2.Task):
    """Registers a resource while it is enqueued: the server creates it."""

    def on_enqueue(self):
        made = sample_dvtask.SampleResource(self, "made in a worker", "out/file", arch="linux")
        self.Context.made = made.id


class ParentRegisteringTask(sdk2.Task):
    """Registers a resource for its parent while it is enqueued."""

    def on_enqueue(self):
        made = sample_dvtask.SampleResource(self.parent, "made for the parent", "out/p")
        self.Context.made = [made.id, made.task_id, made.from_task, made.ttl]


@pytest.fixture
def task_worker(monkeypatch, tmp_path, clean_sdk):  # noqa: F811
    """A worker that runs bridge operations with the task code of this process."""
    from drovik.sdk2.internal.task import TaskMeta
    from drovik.taskbox.model.bridge import TaskboxSdkTaskWrapper
    monkeypatch.setitem(TaskMeta.__registry__, "REGISTERING_TASK", RegisteringTask)
    monkeypatch.setitem(TaskMeta.__registry__, "PARENT_REGISTERING_TASK", ParentRegisteringTask)
    monkeypatch.setattr(TaskMeta, "_current", [TaskboxSdkTaskWrapper()])     # as the worker installs it
    socket_path, thread = _serve_worker(monkeypatch, tmp_path)
    yield socket_path
    thread.stop()
    fakes.reset_registry()


def test_task_code_in_a_worker_registers_resources_through_the_server(task_worker):
    from drovik.common.data import loads_plain
    model = mapping.base.LiteDocument.generate_field_lite_class(mapping.Task)({
        "_id": 9, "type": "REGISTERING_TASK", "author": "alice", "owner": "team", "req": {"disk": 1, "ram": 1},
        "exc": {"st": "ENQUEUING"}})
    request = protocol.TaskboxRequest("on_enqueue", model=model, request_id="r-9")
    call = tb_service.Worker(task_worker).call(request.encode(), "r-9")
    generator = call.generator
    asked = [next(generator)]
    created = {"id": 71, "type": "SAMPLE_RESOURCE", "state": "NOT_READY", "file_name": "out/file",
               "task": {"id": 9}, "arch": "linux", "attributes": {}}
    with pytest.raises(StopIteration):
        asked.append(generator.send(json.dumps(created)))
    [(rtype, data)] = asked
    assert rtype == "CREATE_RESOURCES"
    assert {k: data[k] for k in ("type", "name", "file_name", "owner", "task_id", "arch")} == {
        "type": "SAMPLE_RESOURCE", "name": "made in a worker", "file_name": "out/file", "owner": "team",
        "task_id": 9, "arch": "linux"}
    assert data["resource_meta"][0]["name"] == "SAMPLE_RESOURCE"
    response = protocol.TaskboxResponse.decode(call.wait(), request)
    assert loads_plain(response.model.context)["made"] == 71


def _task_model(task_id, parent_id=None, task_type="SAMPLE_TASK"):
    raw = {"_id": task_id, "type": task_type, "author": "alice", "owner": "team", "req": {"disk": 1, "ram": 1},
           "exc": {"st": "ENQUEUING"}}
    if parent_id is not None:
        raw["pid"] = parent_id
    return mapping.base.LiteDocument.generate_field_lite_class(mapping.Task)(raw)


def _stored_attributes(document):
    return {a.key: a.value for a in document.attributes}


def test_server_creates_resources_that_task_code_registers(mongo, clean_sdk):  # noqa: F811
    """The CREATE_RESOURCES back query stores the resource for the call's task or its
    parent and answers the resource's API entry, from which the SDK builds the object."""
    from drovik.sdk2.internal.resource import ResourceMeta
    sdk_meta = json.loads(json.dumps(ResourceMeta.__getstate__(sample_dvtask.SampleResource)))
    base = {"type": "SAMPLE_RESOURCE", "name": "made in a worker", "file_name": "out/file", "owner": "team",
            "attrs": {"ttl": 14}}
    cases = [
        # (extra data, parent of the call's task, owning task, "from_task", arch)
        ({"for_parent": True, "arch": "linux", "resource_meta": sdk_meta}, 7, 7, 8, "linux"),
        ({"task_id": 7, "attrs": {"ttl": 14, "from_task": 8}}, 7, 7, 8, "any"),     # as a worker sends it
        ({"task_id": 8, "resource_meta": sdk_meta}, 7, 8, None, "any"),
        ({}, None, 8, None, "any"),
    ]
    for extra, parent_id, owner_id, from_task, arch in cases:
        row = (extra, parent_id)
        handler = tb_service.BackQueryHandler(task=_task_model(8, parent_id))
        answer = handler.handle_request("CREATE_RESOURCES", dict(base, **extra))
        entry = json.loads(answer)
        document = mapping.Resource.objects(id=entry["id"]).first()
        assert document is not None, row
        assert (document.task_id, document.owner, document.type, document.name, document.path, document.arch,
                document.state) == (owner_id, "team", "SAMPLE_RESOURCE", "made in a worker", "out/file", arch,
                                    "NOT_READY"), row
        assert _stored_attributes(document) == dict({"ttl": 14}, **({"from_task": from_task} if from_task else {}))
        stored_metas = [mapping.ResourceMeta.objects.get(hash=h).resource_meta.name for h in document.resource_meta]
        assert stored_metas == ["SAMPLE_RESOURCE"], row

        assert (entry["type"], entry["description"], entry["file_name"], entry["owner"], entry["task"]["id"],
                entry["arch"], entry["state"]) == ("SAMPLE_RESOURCE", "made in a worker", "out/file", "team",
                                                   owner_id, arch, "NOT_READY"), row
        assert entry["attributes"] == _stored_attributes(document) and entry["resource_meta"] == sdk_meta, row
        resource = sdk2.Resource.restore(data=entry)
        assert (type(resource), resource.id, resource.task_id, str(resource.path), resource.from_task,
                resource.ttl) == (sample_dvtask.SampleResource, document.id, owner_id, "out/file", from_task, 14)
        assert abs(resource.created - document.time.created).total_seconds() < 0.001, row
    # Every resource above has one type description: it is stored once.
    assert mapping.ResourceMeta.objects.count() == 1


def test_server_refuses_resources_of_other_tasks(mongo):  # noqa: F811
    from drovik.taskbox.errors import TBException
    data = {"type": "SAMPLE_RESOURCE", "name": "n", "file_name": "p", "attrs": {}}
    cases = [
        # (call's task, extra data, error, message)
        (_task_model(6), {"for_parent": True}, AssertionError, "^Task #6 does not have a parent$"),
        (_task_model(8, 7), {"task_id": 99}, TBException, "Task #8 cannot create resources of task #99"),
        (None, {}, TBException, "only during a task's call"),
    ]
    for task, extra, error, message in cases:
        with pytest.raises(error, match=message):
            tb_service.BackQueryHandler(task=task).handle_request("CREATE_RESOURCES", dict(data, **extra))
    assert mapping.Resource.objects.count() == 0


def test_task_code_in_a_worker_creates_a_resource_for_its_parent(task_worker, mongo):  # noqa: F811
    """Task code that registers a resource for its parent inside a worker gets it from
    the server: the resource document belongs to the parent and names the task."""
    from drovik.common.data import loads_plain
    from __tests__.drovik.sdk2.tests.sdk_fakes import record
    # The parent, known to the worker's task code (held: the SDK keeps its objects weakly).
    parent = sdk2.Task.restore(data=record(7, "SAMPLE_TASK", status="EXECUTING", owner="parents"))
    model = _task_model(8, 7, "PARENT_REGISTERING_TASK")
    request = protocol.TaskboxRequest("on_enqueue", model=model, request_id="r-8")
    handler = tb_service.BackQueryHandler(task=model)
    call = tb_service.Worker(task_worker).call(request.encode(), "r-8")
    generator = call.generator
    rtype, data = next(generator)
    assert rtype == "CREATE_RESOURCES"
    with pytest.raises(StopIteration):
        generator.send(handler.handle_request(rtype, data))
    response = protocol.TaskboxResponse.decode(call.wait(), request)
    made, task_id, from_task, ttl = loads_plain(response.model.context)["made"]
    document = mapping.Resource.objects.get(id=made)
    assert (document.task_id, document.owner, document.path, document.name) == (7, "team", "out/p",
                                                                                "made for the parent")
    assert _stored_attributes(document) == {"ttl": 14, "from_task": 8}
    assert (task_id, from_task, ttl) == (7, 8, 14) and parent.id == 7


class _RecordingBackQuery(object):
    def __init__(self):
        self.created = []

    def create_resource(self, data):
        self.created.append(data)
        return {"id": 72}


def test_worker_agent_session_creates_resources_only(service, clean_sdk):  # noqa: F811
    from __tests__.drovik.sdk2.tests.sdk_fakes import record
    service.on("GET", "task/7", (200, record(7, "SAMPLE_TASK", status="EXECUTING", owner="parents")))
    child = sdk2.Task.restore(data=record(8, "SAMPLE_TASK", status="EXECUTING", parent={"id": 7}))
    orphan = sdk2.Task.restore(data=record(6, "SAMPLE_TASK", status="EXECUTING"))
    backquery = _RecordingBackQuery()
    agent = worker_server.AgentR(backquery, child)
    assert agent.resource_register("p", "SAMPLE_RESOURCE", "for the parent", None, {"a": "1"},
                                   for_parent=True) == {"id": 72}
    [data] = backquery.created
    assert (data["task_id"], data["owner"], data["arch"], data["attrs"]) == (7, "team", "any",
                                                                             {"a": "1", "from_task": 8})
    with pytest.raises(AssertionError, match="Task #6 does not have a parent"):
        worker_server.AgentR(backquery, orphan).resource_register("p", "T", "d", None, {}, for_parent=True)
    for refused in (lambda: agent.resource_sync(5), lambda: agent.meta, lambda: agent.logdir,
                    lambda: agent.resource_complete(72)):
        with pytest.raises(NotImplementedError, match="Method '.+' is not allowed in this context"):
            refused()
    child.agentr = agent                                # the SDK takes it as an agent session


def test_service_logger_counts_logged_exceptions(service, monkeypatch, tmp_path):  # noqa: F811
    import logging
    import types
    from drovik.common import log as common_log
    from drovik.common.statistics import ClientSignalHandler, Signaler
    from drovik.taskbox import utils
    from __tests__.drovik.sdk2.tests.sdk_fakes import body
    token_file = tmp_path / "token"
    token_file.write_text("service-token\n")
    fakes.use_settings(monkeypatch, tmp_path, {
        "client": {"rest_url": service.url + "/api/v1.0", "auth": {"oauth_token": "file://" + str(token_file)}},
        "common": {"statistics": {"enabled": True}}, "server": {"statistics": {"update_interval": 600}}})
    service.on("POST", "statistics/exceptionstatistics", (200, {}))
    root = logging.getLogger()
    monkeypatch.setattr(root, "handlers", list(root.handlers))      # restored as they are now
    monkeypatch.setattr(root, "level", root.level)
    if Signaler.instance is not None:
        del Signaler.instance
    Signaler.handlers.clear()
    try:
        utils.setup_logger(types.SimpleNamespace(root=str(tmp_path / "logs"), level="INFO"), "dispatcher")
        signaler = Signaler.instance
        assert (signaler.component, signaler.update_interval) == ("taskbox", 600)
        assert any(isinstance(h, ClientSignalHandler) for h in Signaler.handlers["exceptionstatistics"])
        assert any(isinstance(h, common_log.ExceptionSignalsSenderHandler) for h in root.handlers)
        try:
            raise ValueError("broken")
        except ValueError:
            logging.getLogger("dispatcher").exception("Failed")
        signaler.wait()
        [sent] = body(service.last("POST", "statistics/exceptionstatistics"))
        assert (sent["exc_type"], sent["component"]) == ("ValueError", "taskbox")
        assert service.last("POST", "statistics/exceptionstatistics").headers["authorization"] == \
            "OAuth service-token"
        assert "Failed" in (tmp_path / "logs" / "dispatcher.log").read_text()
    finally:
        if Signaler.instance is not None:
            Signaler.instance.reset()
            del Signaler.instance
        Signaler.handlers.clear()
        fakes.reset_registry()
