"""drovik.sdk2: task classes, declarations, parameter types, waits, vault
records and resources against a loopback REST API."""

import base64
import datetime
import logging
import pickle
import types

import pytest

from drovik import sdk2
from drovik.common import errors
from drovik.common.types.misc import NotExists
from drovik.sdk2 import parameters as sp
from drovik.sdk2.internal.task import TaskMeta

from __tests__.drovik.sdk2.tests import sample_dvtask
from __tests__.drovik.sdk2.tests.sdk_fakes import body, clean_sdk, record, service  # noqa: F401


def test_package_loads_lazily():
    import os
    import subprocess
    import sys
    code = ("import sys\nfrom drovik import sdk2\n"
            "print(sorted(m for m in sys.modules if m.startswith('drovik.')))\n"
            "sdk2.Resource\n"
            "print('drovik.sdk2.internal.resource' in sys.modules, 'drovik.sdk2.task' in sys.modules)\n")
    proc = subprocess.run([sys.executable, "-c", code], env=dict(os.environ, K_PYTHON_ENTRY_POINT=":main"),
                          capture_output=True, text=True, timeout=120)
    assert proc.returncode == 0, proc.stderr
    first, second = proc.stdout.splitlines()
    assert first == "['drovik.sdk2']" and second == "True False"
    assert sdk2.Task is sdk2.task.Task and sdk2.Resource is sdk2.resource.Resource
    with pytest.raises(AttributeError):
        sdk2.NoSuchName


def test_every_exported_module_imports():
    import importlib
    for name in sdk2._MODULES:
        module = getattr(sdk2, name)
        assert module is importlib.import_module(module.__name__), name
    assert sdk2.svn.Svn is importlib.import_module("drovik.sdk2.vcs.svn").Svn


def test_type_names_and_registration():
    assert str(sample_dvtask.SampleTask) == "SAMPLE_TASK" and sample_dvtask.SampleTask.type == "SAMPLE_TASK"
    assert repr(sample_dvtask.NamedTask) == "<Task type 'NAMED_SAMPLE'>"
    assert sdk2.Task["SAMPLE_TASK"] is sample_dvtask.SampleTask and "NAMED_SAMPLE" in sdk2.Task

    class LocalTask(sdk2.Task):
        pass
    assert "LOCAL_TASK" not in sdk2.Task and str(LocalTask) == "LOCAL_TASK"
    with pytest.raises(TypeError, match="Invalid attribute's 'name' value in class 'Bad': 'lower'"):
        class Bad(sdk2.Task):
            name = "lower"
    with pytest.raises(TypeError, match="'save' cannot be overridden"):
        class Overriding(sdk2.Task):
            def save(self):
                pass

    class Hooked(sdk2.Task):
        def on_execute(self):
            pass
    assert Hooked.on_execute is not sdk2.Task.on_execute


def test_requirements_declarations():
    assert sample_dvtask.SampleTask.Requirements.ram == sdk2.Task.Requirements.ram
    with pytest.raises(TypeError, match="Cannot define new requirement 'gpu'"):
        class Requirements(sdk2.Task.Requirements):
            gpu = sp.Integer("GPUs")
    with pytest.raises(AttributeError, match="Unsupported operation"):
        sdk2.Task.Requirements.ram = 5


def test_requirements_state(service, clean_sdk):  # noqa: F811
    reqs = sample_dvtask.SampleTask.Requirements()
    assert reqs.ram == 4096 and reqs.disk_space == 100
    state = reqs.__getstate__()["requirements"]
    assert state["ram"] == 1 << 32 and state["disk_space"] == 100 << 20
    with pytest.raises(AttributeError, match="Unknown requirement 'gpu'"):
        reqs.gpu = 1
    restored = sample_dvtask.SampleTask.Requirements({"ram": 1 << 30, "resources": {"ids": []}, "other": 1})
    assert restored.ram == 1024
    restored.lock()
    with pytest.raises(AttributeError, match="Requirements are readonly"):
        restored.cores = 4


def test_caches():
    assert sdk2.Task.Requirements.Caches.__values__ is None

    class Own(sdk2.Task.Requirements.Caches):
        pass

    class One(sdk2.Task.Requirements.Caches):
        svn = "trunk"
    assert Own.__values__ == {} and One.__values__ == {"svn": "trunk"}
    caches = One()
    caches.git = "x"
    assert sorted(caches) == ["git", "svn"]
    del caches[...]
    assert not caches and caches.__getstate__() is None


@pytest.mark.parametrize("declare, message", [
    (lambda: sp.Integer("x", defualt=1), r"Integer\(\) got an unexpected keyword argument `defualt`. Did you mean "
                                         r"`default`\?"),
    (lambda: sp.StrictString("x"), "regexp argument required"),
])
def test_declaration_errors(declare, message):
    with pytest.raises((TypeError, ValueError), match=message):
        declare()


@pytest.mark.parametrize("parameter, value, expected", [
    (sp.Bool("b"), "off", False), (sp.Bool("b"), "Yes", True), (sp.Bool("b"), "T", True),
    (sp.Integer("i"), "12", 12), (sp.String("s"), "  x ", "x"), (sp.String("s"), None, ""),
    (sp.Dict("d", sp.Integer), ("a", "2"), {"a": 2}), (sp.List("l", sp.Integer), "3", [3]),
    (sp.Timedelta("t"), "3600", datetime.timedelta(hours=1)),
    (sp.ResourcesSpaceReserve("r"), 44040192, {"default": 42 << 20}),
    (sp.ResourcesSpaceReserve("r"), [{"bucket": "b", "size": 5}], {"b": 5}),
    (sp.CheckGroup("c"), "a b  c", ["a", "b", "c"]),
    (sp.Vault("v"), "owner:name", sdk2.VaultItem("owner", "name")),
])
def test_casts(parameter, value, expected):
    assert parameter.cast(value) == expected


@pytest.mark.parametrize("parameter, value, message", [
    (sp.Bool("b"), "maybe", "not a boolean"), (sp.Dict("d"), ("", "v"), "Key cannot be empty"),
    (sp.Dict("d"), 5, "should be a dictionary"), (sp.ResourcesSpaceReserve("r"), {"b": -1}, "non negative"),
    (sp.KestrovSecret("k"), "not-a-secret", "Kestrov secret value is not recognized"),
    (sp.KestrovSecretWithKey("k"), "sec-abc", "Key value was not found"),
    (sp.StrictString("s", regexp="^[a-z]+$"), "ABC", "doesn't match"),
])
def test_cast_refusals(parameter, value, message):
    with pytest.raises((TypeError, ValueError), match=message):
        parameter.cast(value)


def test_encodings():
    assert sp.Timedelta.__encode__(datetime.timedelta(hours=1)) == 3600 and sp.Timedelta.__encode__(5) == 5
    reserve = sp.ResourcesSpaceReserve.cast([{"bucket": "a", "size": 1}, {"bucket": "b", "size": 2}])
    assert sp.ResourcesSpaceReserve.__decode__(sp.ResourcesSpaceReserve.__encode__(reserve)) == reserve
    with pytest.raises(NotImplementedError):
        reserve["c"] = 3
    assert sp.Vault.__encode__(sdk2.VaultItem("n")) == "n" and str(sdk2.VaultItem("o", "n")) == "o:n"


def test_resource_parameter_ids(service, clean_sdk):  # noqa: F811
    single = sp.Resource("r")
    with pytest.raises(ValueError, match="Empty list supplied instead of a single resource"):
        single.cast([])
    multiple = sp.Resource("r", multiple=True)
    service.on("GET", "resource", (200, {"items": [
        {"id": i, "type": "SAMPLE_RESOURCE", "attributes": {}} for i in (1, 2, 3)]}))
    resources = multiple.cast("1, 2 3")
    assert [int(r) for r in resources] == [1, 2, 3]
    assert service.requests[-1].query["id"] == ["1,2,3"] and service.requests[-1].path == "/api/v2/resource"
    service.on("GET", "resource", (200, {"items": [{"id": 4, "type": "SAMPLE_RESOURCE", "attributes": {}}]}))
    with pytest.raises(ValueError, match="Unknown resources: #5, #6"):
        multiple.cast([4, 6, 5])


def test_parameter_order_and_blocks():
    class Block(sdk2.Task.Parameters):
        first = sp.String("First")
        second = sp.Integer("Second")

    class Params(sdk2.Task.Parameters):
        a = sp.String("A")
        block = Block(prefix="p_")
        z = sp.Bool("Z")
    assert Params.__custom_parameters_names__ == ("a", "p_first", "p_second", "z")
    assert Params.__common_parameters_names__[:3] == ("description", "max_restarts", "kill_timeout")

    class Reduced(Params):
        a = None
    assert Reduced.__custom_parameters_names__ == ("p_first", "p_second", "z")
    with pytest.raises(AttributeError, match="Parameter 'a' was deleted"):
        Reduced.a
    with pytest.raises(TypeError, match="does not have a label"):
        class NoLabel(sdk2.Task.Parameters):
            x = sp.Integer()


def _task(service, type_name="SAMPLE_TASK", **extra):
    return sdk2.Task.restore(data=record(7, type_name, **extra))


def test_restore_caches_until_the_record_changes(service, clean_sdk):  # noqa: F811
    service.on("GET", "task/7", (200, record(7, "SAMPLE_TASK")), (200, record(7, "SAMPLE_TASK",
                                                                                updated="2024-02-02T00:00:00Z")))
    first = sdk2.Task[7]
    assert type(first) is sample_dvtask.SampleTask and first.Requirements.ram == 4096
    assert sdk2.Task.restore(data=record(7, "SAMPLE_TASK")) is first
    changed = sdk2.Task.restore(data=record(7, "SAMPLE_TASK", updated="2024-02-02T00:00:00Z"))
    assert changed is not first and changed.updated == datetime.datetime(2024, 2, 2)
    assert repr(changed) == "<Task SAMPLE_TASK:7>" and int(changed) == 7
    assert pickle.loads(pickle.dumps(changed)) is changed
    service.on("GET", "task/8", (404, {"reason": "none"}))
    with pytest.raises(errors.TaskNotFound, match="Task #8 not found"):
        sdk2.Task[8]


def test_outside_the_service_there_is_no_current_task(service, clean_sdk):  # noqa: F811
    assert sdk2.Task.current is None and sdk2.Task.current is None
    assert not [r for r in service.requests if r.path.endswith("task/current")]


def test_create_a_task(service, clean_sdk):  # noqa: F811
    service.on("POST", "task", lambda request: (201, dict(record(11, "SAMPLE_TASK"), id=11)))
    task = sample_dvtask.SampleTask(None, __requirements__={"cores": 4}, number=3, extra_value="ctx")
    sent = body(service.last("POST", "task"))
    assert sent["type"] == "SAMPLE_TASK" and sent["children"] is False
    assert sent["custom_fields"] == [{"name": "number", "value": 3}]
    assert sent["requirements"] == {"cores": 4}
    assert sent["context"] == {"counter": 0, "extra_value": "ctx"}
    assert task.id == 11 and task.Parameters.number == 3 and task.Context.extra_value == "ctx"
    assert task.Context.unknown is NotExists


def test_context_rules(service, clean_sdk):  # noqa: F811
    task = _task(service, full_context={"counter": 2})
    assert task.Context.counter == 2 and "counter" in task.Context
    with pytest.raises(TypeError):
        task.Context.bad = {1, 2}
    with pytest.raises(AttributeError, match="Cannot override internal attribute 'save'"):
        task.Context.save = 1
    with pytest.raises(errors.TaskError, match="Can save context of the current task only"):
        task.Context.save()
    with pytest.raises(TypeError, match="Cannot override internal attributes: 'save'"):
        class Context(sdk2.Task.Context):
            save = 1
    with pytest.raises(TypeError):
        class NotJson(sdk2.Task.Context):
            value = object()


@pytest.mark.parametrize("status, message, outcome", [
    ("SUCCESS", "", None), ("WARNING", "queued late", None), ("ERROR", "no quota", errors.TaskNotEnqueued)])
def test_enqueue(service, clean_sdk, caplog, status, message, outcome):  # noqa: F811
    task = _task(service)
    service.on("PUT", "batch/tasks/start", (200, [{"id": 7, "status": status, "message": message}]))
    with caplog.at_level(logging.WARNING):
        if outcome is None:
            assert task.enqueue() is task
        else:
            with pytest.raises(outcome, match="Task #7 is not enqueued: no quota"):
                task.enqueue()
    assert body(service.last("PUT", "batch/tasks/start")) == [7]
    if status == "WARNING":
        assert "Task #7 is enqueued with warning: queued late" in caplog.text


def test_parameters_lock_outside_drafts(service, clean_sdk):  # noqa: F811
    task = _task(service, status="EXECUTING", input_parameters={"number": 5})
    assert task.Parameters.number == 5
    with pytest.raises(AttributeError, match="Input parameters are readonly"):
        task.Parameters.number = 6
    with pytest.raises(AttributeError, match="Unknown parameter 'nope'"):
        task.Parameters.nope = 1
    with pytest.raises(errors.TaskError, match="Cannot save task in status 'EXECUTING'"):
        task.save()


def test_output_parameters(service, clean_sdk):  # noqa: F811
    task = _task(service, status="EXECUTING")
    TaskMeta._current.append(task)
    service.on("PUT", "task/current/output", (200, {}))
    task.Parameters.result = "done"
    task.Parameters.result = "done"
    with pytest.raises(ValueError, match="Output parameter 'result' is already set"):
        task.Parameters.result = "other"
    assert body(service.last("PUT", "task/current/output")) == [
        {"name": "result", "value": "done", "reset_on_restart": False}]


def test_query_paging(service, clean_sdk):  # noqa: F811
    items = [record(i, "SAMPLE_TASK") for i in range(1, 251)]

    def answer(request):
        limit, offset = int(request.query["limit"][0]), int(request.query["offset"][0])
        return 200, {"items": items[offset:offset + limit], "total": len(items)}
    service.on("GET", "task", answer)
    query = sample_dvtask.SampleTask.find()
    with pytest.raises(ValueError, match="limit must be explicitly specified"):
        list(query)
    found = list(query.limit(0))
    assert len(found) == 250 and [r.query["limit"] for r in service.requests] == [["100"], ["250"]]
    assert service.requests[0].query["type"] == ["SAMPLE_TASK"]
    ordered = query.order(-sdk2.Task.id).limit(5)
    list(ordered)
    assert service.requests[-1].query["order"] == ["-id"] and query._order is None
    with pytest.raises(TypeError, match="cannot order by"):
        query.order("id")


def test_waits(service, clean_sdk):  # noqa: F811
    with pytest.raises(errors.NothingToWait):
        sdk2.WaitTime(0)(None)
    assert service.requests == []
    with pytest.raises(ValueError, match="Empty statuses list to wait for"):
        sdk2.WaitTask([1], ["EXECUTING", "ENQUEUING"])
    wait = sdk2.WaitTask([1, 2], ["SUCCESS", "FAILURE"], wait_all=False, timeout=60)
    assert sdk2.Wait.decode(wait.encode()) == wait
    with pytest.raises(ValueError, match="Unknown Wait type: Other"):
        sdk2.Wait.decode({"type": "Other", "args": {}})
    service.on("POST", "task/current/trigger/task", (406, {"reason": "done already"}))
    with pytest.raises(errors.NothingToWait):
        wait(None)
    service.on("POST", "task/current/trigger/time", (409, {"reason": "exists"}))
    with pytest.raises(errors.TriggerAlreadyExists):
        sdk2.WaitTime(30)(None)
    assert body(service.last("POST", "task/current/trigger/time")) == {"period": 30}
    with pytest.raises(ValueError, match="No targets specified"):
        sdk2.WaitOutput({}, True)
    assert not isinstance(wait, Exception) and isinstance(wait, BaseException)


def _vault_record(key, plain, record_id="v1"):
    from drovik.common.crypto import AES
    data = AES(key).encrypt(plain, use_base64=False)
    return {"data": base64.b64encode(data).decode(), "owner": "o", "name": "n", "id": record_id,
            "description": "about"}


@pytest.fixture
def vault_key(monkeypatch):
    from drovik.common.crypto import AES
    from drovik.sdk2.internal import vault
    key = AES.generate_key()
    monkeypatch.setattr(vault._VaultMeta, "_key", None)
    sdk2.Vault.vault_key = key
    with pytest.raises(AttributeError, match="Cannot modify vault_key"):
        sdk2.Vault.vault_key = key
    filter_ = vault.VaultFilter()
    handler = logging.NullHandler()
    handler.vault_filter = filter_
    logging.getLogger().addHandler(handler)
    yield key, filter_
    logging.getLogger().removeHandler(handler)


@pytest.mark.parametrize("plain, masked", [(b"12345", False), (b"123456", True)])
def test_vault_values_are_masked(service, vault_key, plain, masked):  # noqa: F811
    key, filter_ = vault_key
    service.on("GET", "vault/data", (200, _vault_record(key, plain)))
    value = sdk2.Vault.data("o", "n")
    assert value == plain.decode() and value.description == "about"
    assert service.requests[-1].query == {"name": ["n"], "owner": ["o"]}
    assert ("v1" in filter_.records) is masked


def test_vault_batch_and_errors(service, vault_key):  # noqa: F811
    key, _ = vault_key
    service.on("PUT", "batch", (200, [{"status": 200, "response": _vault_record(key, b"secret-1")},
                                     {"status": 404, "response": {"reason": "missing"}}]))
    with sdk2.Vault.batch:
        first = sdk2.Vault.data("n1")
        second = sdk2.VaultItem("o", "n2").data()
        with pytest.raises(errors.VaultError, match="Vault future is not completed"):
            first.result()
    assert first.result() == "secret-1"
    with pytest.raises(errors.VaultNotFound):
        second.result()
    service.on("GET", "vault/data", (403, {"reason": "no"}))
    with pytest.raises(errors.VaultNotAllowed):
        sdk2.Vault.data("x")


def test_kestrov_accessor(service):  # noqa: F811
    from drovik.sdk2 import kestrov
    with pytest.raises(ValueError, match="token: `sdk2.kestrov.Secret` expected, got str"):
        kestrov.Kestrov(token="sec-abc")
    assert service.requests == []
    service.on("POST", "kestrov/secrets/data", (200, {"items": [
        {"values": [{"key": "k", "value": base64.b64encode(b"hello").decode(), "encoding": "base64"}],
         "version": "ver-1"}]}))
    accessor = kestrov.Kestrov(token=kestrov.Secret("sec-abc", "ver-1", "k"))
    assert accessor.get_decoded("token") == {"k": b"hello"} and accessor.token.version == "ver-1"
    assert body(service.last("POST", "kestrov/secrets/data")) == {"secrets": [{"id": "sec-abc", "version": "ver-1"}]}
    with pytest.raises(AttributeError):
        accessor.other
    service.on("POST", "kestrov/secrets/data", (403, {"reason": "not delegated"}))
    with pytest.raises(kestrov.Kestrov.Error, match="Cannot fetch secret values: not delegated"):
        kestrov.Secret("sec-abc").data()


def test_resource_types():
    assert sample_dvtask.SampleResource.ttl == 14
    with pytest.raises(ValueError, match="Value should be either 'inf' or a positive number < 1000"):
        class TooLong(sdk2.Resource):
            ttl = 1000

    class Forever(sdk2.Resource):
        __abstract__ = True
        ttl = "inf"
    assert Forever.ttl == float("inf")
    assert sdk2.Resource["SAMPLE_RESOURCE"] is sample_dvtask.SampleResource
    with pytest.raises(errors.UnknownResourceType, match="Unknown resource type 'NOPE'"):
        sdk2.Resource["NOPE"]
    with pytest.raises(TypeError, match="Attribute type .* is not supported"):
        class WrongAttribute(sdk2.Resource):
            __abstract__ = True
            count = sp.Integer("Count")
    metas = type(sample_dvtask.SampleResource).__getstate__(sample_dvtask.SampleResource)
    assert metas[0]["name"] == "SAMPLE_RESOURCE" and metas[0]["attributes"] == {"ttl": {"value": 14}}


def test_resource_attribute_writes_switch_to_update(service, clean_sdk):  # noqa: F811
    resource = sdk2.Resource.restore(data={"id": 3, "type": "SAMPLE_RESOURCE", "attributes": {"ttl": "5"},
                                           "state": "READY", "task": {"id": 7}, "file_name": "out"})
    assert resource.ttl == 5 and resource.path == sdk2.Path("out") and resource.task_id == 7
    service.on("POST", "resource/3/attribute", (409, {"reason": "exists"}))
    service.on("PUT", "resource/3/attribute/foo", (200, {}))
    resource.foo = 12
    assert resource.foo == "12"
    assert body(service.last("PUT", "resource/3/attribute/foo")) == {"value": "12"}
    with pytest.raises(AttributeError, match="'bar' is not an attribute of SAMPLE_RESOURCE"):
        resource.bar


def test_stored_task_context_is_plain_data(service, clean_sdk):  # noqa: F811
    from __tests__.drovik.vqdrovik.database.mapping.tests.conftest_mongo import import_mongomock
    import_mongomock()
    from drovik.vqdrovik.database import mapping
    mapping.disconnect()
    mapping.ensure_connection("mongodb://localhost/sdk_test", is_mock=True)
    try:
        def document(context):
            return mapping.Task(
                id=21, author="alice", type="SAMPLE_TASK", priority=21, kill_timeout=1000000,
                requirements=mapping.Task.Requirements(disk_space=10, ram=512),
                execution=mapping.Task.Execution(status="DRAFT", time=mapping.Task.Execution.Time(),
                                                 auto_restart=mapping.Task.Execution.AutoRestart()),
                time=mapping.Task.Time(), context=context,
                parameters=mapping.Task.Parameters(input=[mapping.Task.Parameters.Parameter(key="number", value=4)]))
        task = sdk2.Task.from_model(document(pickle.dumps({"counter": 3}, protocol=2)))
        assert task.Context.counter == 3 and task.Parameters.number == 4 and task.Requirements.ram == 512
        assert task.Parameters.kill_timeout == 604800 and task.current is task
        hostile = pickle.dumps(types.SimpleNamespace(counter=1))
        with pytest.raises(pickle.UnpicklingError, match="only plain data"):
            sdk2.Task.from_model(document(hostile))
    finally:
        mapping.disconnect()


def test_release_email_and_marks(service, clean_sdk, monkeypatch, tmp_path):  # noqa: F811
    from __tests__.drovik.common.tests import fakes
    import drovik.sdk2.service_resources  # noqa: F401
    fakes.use_settings(monkeypatch, tmp_path, {
        "client": {"rest_url": service.url + "/api/v1.0"},
        "server": {"web": {"address": {"host": "drovik.example", "show_port": False}}}})
    task = _task(service, status="RELEASING")
    service.on("GET", "resource", (200, {"total": 1, "items": [
        {"id": 31, "type": "TEST_TASK_RESOURCE", "state": "READY", "arch": "linux", "file_name": "bin/tool",
         "size": 4096, "md5": "abc", "vantry_id": None, "http": {"proxy": "http://proxy/31"}, "attributes": {}},
        {"id": 32, "type": "SAMPLE_RESOURCE", "state": "READY", "attributes": {}}]}))
    assert task.release_email({"email_notifications": {"to": [], "cc": []}}) is None
    subject, body_text, recipients = task.release_email({
        "email_notifications": {"to": [], "cc": ["qa"]}, "release_status": "stable", "release_subject": "v1",
        "releaser": "alice", "release_comments": ""})
    assert subject == "[stable] v1" and recipients == ["qa"]
    lines = body_text.split("\n")
    assert lines[:2] == ["Author: alice", "Drovik task: https://drovik.example/task/7/view"]
    assert " * TEST_TASK_RESOURCE - id:31 [linux]:" in lines
    assert "     File name:         bin/tool, 4KB (md5: abc)" in lines
    assert "     Vantry ID:         N/A" in lines and "SAMPLE_RESOURCE" not in body_text
    assert lines[-3:] == ["--", "Drovik", "https://drovik.example"]
    service.on("POST", "resource/31/attribute", (201, {}))
    marked = task.mark_released_resources("stable")
    assert [int(r) for r in marked] == [31]
    written = [body(r) for r in service.requests if r.method == "POST" and r.path.endswith("resource/31/attribute")]
    assert {"name": "released", "value": "stable"} in written and {"name": "ttl", "value": "inf"} in written


class Agent(object):
    """The host agent's session as task code sees it."""

    def __init__(self):
        self.calls = []

    def resource_register(self, path, type_name, description, arch, attributes, **kwargs):
        self.calls.append(("register", path, type_name, attributes, kwargs))
        return {"id": 40, "type": type_name, "state": "NOT_READY", "file_name": path, "task": {"id": 7},
                "attributes": attributes, "arch": arch, "description": description}

    def resource_sync(self, resource_id, **kwargs):
        self.calls.append(("sync", resource_id, kwargs))
        return "/cache/{}".format(resource_id)

    def resource_register_meta(self, path, meta, share, service, add_source):
        self.calls.append(("meta", path, add_source))

    def resource_complete(self, resource_id, broken=False):
        self.calls.append(("complete", resource_id, broken))
        return {"id": resource_id, "type": "SAMPLE_RESOURCE", "state": "BROKEN" if broken else "READY",
                "attributes": {}}


def test_resources_are_created_through_the_agent(service, clean_sdk):  # noqa: F811
    task = _task(service, status="EXECUTING")
    agent = Agent()
    task.__dict__["_agentr"] = agent
    TaskMeta._current.append(task)
    resource = sample_dvtask.SampleResource(task, "built", "out/bin", foo=5)
    _, path, type_name, attributes, kwargs = agent.calls[0]
    assert (path, type_name) == ("out/bin", "SAMPLE_RESOURCE")
    assert attributes == {"ttl": 14, "foo": "5"} and kwargs["for_parent"] is False and kwargs["share"] is True
    assert kwargs["resource_meta"][0]["name"] == "SAMPLE_RESOURCE"
    assert resource.id == 40 and resource.foo == "5"
    with pytest.raises(AttributeError, match="Unknown attribute 'foo'"):
        class Strict(sdk2.Resource):
            __default_attribute__ = None
        Strict(task, "x", "p", foo=1)
    data = sdk2.ResourceData(resource)
    assert isinstance(data.path, sdk2.Path) and str(data.path).endswith("7/out/bin")
    assert agent.calls[-1] == ("meta", str(data.path), False)
    data.ready()
    assert resource.state == "READY"
    ready = sdk2.ResourceData(resource, fastbone=True)
    assert ready.path == sdk2.Path("/cache/40") and agent.calls[-1] == ("sync", 40, {"fastbone": True})
    other = sdk2.Resource.restore(data={"id": 41, "type": "SAMPLE_RESOURCE", "state": "NOT_READY",
                                        "task": {"id": 99}, "attributes": {}})
    with pytest.raises(errors.InvalidResource, match="Resource #41 from task #99 is in state NOT_READY"):
        sdk2.ResourceData(other)


def test_tasks_binary_resource_takes_the_binarys_own_attributes(service, clean_sdk, tmp_path):  # noqa: F811
    from drovik.sdk2 import helpers
    binary = tmp_path / "tasks-binary"
    binary.write_text("#!/bin/sh\n[ \"$1 $2\" = 'content --self-info' ] || exit 3\n"
                      "printf '{\"resource_attributes\": {\"entry\": \"%s\", \"ttl\": \"30\", \"home\": \"%s\"}}' "
                      "\"$K_PYTHON_ENTRY_POINT\" \"$HOME\"\n")
    binary.chmod(0o755)
    task = _task(service, status="EXECUTING")
    agent = Agent()
    task.__dict__["_agentr"] = agent
    TaskMeta._current.append(task)
    resource = helpers.binary_resource("tasks code", str(binary), attrs={"ttl": "14"})
    _, path, type_name, attributes, kwargs = agent.calls[0]
    assert (path, type_name, resource.id) == (str(binary), "DROVIK_TASKS_BINARY", 40)
    # only the entry point is in the binary's environment; given attributes win over the binary's
    assert attributes == {"entry": "drovik.taskbox.binary:main", "ttl": 14, "home": ""}


def test_kestrov_values_are_masked(service, vault_key):  # noqa: F811
    from drovik.sdk2 import kestrov
    _, filter_ = vault_key
    secret_text = "пароль-42"
    service.on("POST", "kestrov/secrets/data", (200, {"items": [{"values": [
        {"key": "password", "value": base64.b64encode(secret_text.encode("utf-8")).decode(), "encoding": "base64"},
        {"key": "pin", "value": "12345"}], "version": "ver-2"}]}))
    secret = kestrov.Secret("sec-abc", None, "password")
    assert secret.value(auto_decode=True) == secret_text.encode("utf-8")
    assert secret.value() == base64.b64encode(secret_text.encode("utf-8")).decode()
    assert secret.data()["pin"] == "12345" and secret.data().version == "ver-2"
    assert filter_.records["password"] == secret_text.encode("utf-8")
    assert filter_.records["password__escaped__"] == secret_text.encode("unicode_escape")
    assert "pin" not in filter_.records


def test_helper_scripts_live_in_the_task_directory(service, clean_sdk, tmp_path):  # noqa: F811
    from drovik.sdk2 import phazotron
    task = _task(service)
    assert task.synchrophazotron == tmp_path / "tasks" / "7" / "0" / "7" / "synchrophazotron"
    assert task.orvaphazotron == task.path("orvaphazotron") and task.synchrophazotron is task.synchrophazotron
    # The executor's server writes the scripts exactly there and hands the helpers to the task.
    directory = task.path()
    directory.mkdir(parents=True)
    server = phazotron.Server(str(tmp_path / "phazotron.sock"), str(directory))
    helpers = {name: kind(server) for name, kind in (("synchrophazotron", phazotron.Synchrophazotron),
                                                     ("orvaphazotron", phazotron.Orvaphazotron))}
    for name, helper in helpers.items():
        assert helper.script == str(getattr(task, name)) and (directory / name).is_file()
        task.__dict__[name] = helper
        assert getattr(task, name) is helper
    with pytest.raises(TypeError, match="'orvaphazotron' cannot be overridden"):
        class Own(sdk2.Task):
            orvaphazotron = None


def test_memoized_stages_of_a_task(service, clean_sdk, monkeypatch):  # noqa: F811
    from drovik.common import auth
    from drovik.common.rest import Client
    task = _task(service, status="EXECUTING")
    service.on("GET", "task/7/context", (200, {}))
    assert task.memoize_stage is task.memoize_stage
    ran = []
    for _ in range(3):      # outside a task session: counted in the context only
        with task.memoize_stage.build(max_runs=2):
            ran.append("build")
    assert ran == ["build"] * 2 and task.Context.__stage_build_exec_count__ == 2
    assert task.Context.__stage_build_skip_count__ == 1 and not service.last("PUT", "task/current/context")

    TaskMeta._current.append(task)
    service.on("PUT", "task/current/context", (200, {}))
    with task.memoize_stage.other():        # the current task, but not in its own session
        pass
    assert task.Context.__stage_other_exec_count__ == 1 and not service.last("PUT", "task/current/context")
    monkeypatch.setattr(Client, "_external_auth", auth.Session(None, "task-session"))
    with task.memoize_stage["build"](max_runs=3):
        ran.append("again")
    assert ran[-1] == "again" and body(service.last("PUT", "task/current/context"))["__stage_build_exec_count__"] == 3
    # Counted on leaving: a wait counts as a run, an error does not.
    for raised, counted in ((ValueError("broken"), 0), (sdk2.WaitTime(30), 1)):
        with pytest.raises(type(raised)):
            with task.memoize_stage.fetch(commit_on_entrance=False):
                raise raised
        assert (task.Context.__stage_fetch_exec_count__ or 0) == counted
    with task.memoize_stage.fetch(commit_on_entrance=False):
        ran.append("fetch")
    assert ran[-1] == "again" and task.Context.__stage_fetch_skip_count__ == 1
