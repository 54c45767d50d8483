"""The remote task bridge: requests per operation and the fields a worker's
answer may change in the server's document."""

import pytest

from drovik.taskbox.client import protocol
from drovik.taskbox.model import bridge, update
from drovik.vqdrovik.database import mapping

from __tests__.drovik.sdk2.tests.sdk_fakes import clean_sdk, service  # noqa: F401
from __tests__.drovik.vqdrovik.database.mapping.tests.conftest_mongo import mongo  # noqa: F401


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


# parameter updates --------------------------------------------------------------------


def _classes():
    from drovik import sdk2

    class Params(sdk2.Task.Parameters):
        count = sdk2.parameters.Integer("Count", required=True)
        mode = sdk2.parameters.String("Mode", default="fast")
        flag = sdk2.parameters.Bool("Flag", default=False)
        with flag as flag_scope:
            with flag_scope.value[True]:
                detail = sdk2.parameters.String("Shown with the flag")
        with sdk2.parameters.Output():
            result = sdk2.parameters.Integer("Result")
    return {pc.name: pc for pc in Params}


def test_update_parameters_rules():
    classes = _classes()
    pcs = list(classes.values())
    inputs, outputs = {}, {"result": 5}
    result = update.update_parameters_impl(pcs, {"count": "x", "nope": 1, "result": 3}, {"result": 5},
                                           inputs, outputs)
    assert result.errors == {"count": "ValueError: invalid literal for int() with base 10: 'x'",
                             "nope": "No task field 'nope' found"}
    assert inputs["count"] == "x" and outputs == {"result": 5} and result.required == []
    assert result.input_updated and result.output_updated

    from drovik.taskbox.errors import OutputParameterReassign
    with pytest.raises(OutputParameterReassign) as info:
        update.update_parameters_impl(pcs, {"count": 1}, {"result": 6}, inputs, outputs)
    assert info.value.args[0] == ["result"] and inputs["count"] == "x"

    inputs = {"detail": "d"}
    result = update.update_parameters_impl(pcs, {"flag": False}, {}, inputs, {})
    assert "detail" not in inputs
    inputs = {}
    update.update_parameters_impl(pcs, {"flag": True, "detail": "d"}, {}, inputs, {})
    assert inputs["detail"] == "d"
    result = update.update_parameters_impl(pcs, {"count": None}, {}, {}, {})
    assert result.errors == {"count": "Value is required"} and result.required == ["count"]


def test_local_bridge_runs_hooks_and_updates(monkeypatch):
    from drovik import sdk2
    from drovik.common import errors as ce
    from drovik.common.data import loads_plain
    from drovik.sdk2.internal.task import TaskMeta

    class BridgedTask(sdk2.Task):
        class Parameters(sdk2.Task.Parameters):
            count = sdk2.parameters.Integer("Count", default=1)

        def on_save(self):
            self.Context.saved_count = self.Parameters.count
            self.Parameters.description = "saved"
            self.Parameters.tags = ["saved"]
            self.Parameters.kill_timeout = 600
            self.Parameters.notifications = [
                sdk2.Notification(statuses=["FAILURE"], recipients=["alice"], transport="email")]
            self.Requirements.ram = 2048
            self.Requirements.cores = 3

        def hosts_match_score(self, clients):
            self.Parameters.description = "changed by a read-only call"
            return []

        @sdk2.report(title="Summary")
        def summary(self):
            return "s"

    monkeypatch.setitem(TaskMeta.__registry__, "BRIDGED_TASK", BridgedTask)
    monkeypatch.setattr(TaskMeta, "_current", [])
    lite = mapping.base.LiteDocument.generate_field_lite_class(mapping.Task)
    model = lite({"_id": 8, "type": "BRIDGED_TASK", "author": "alice", "req": {"disk": 1, "ram": 1},
                  "param": {"i": [{"k": "count", "v": 2}], "o": []}})
    # as in a worker: the task's REST calls would go back over the taskbox (none are made here)
    local = bridge.LocalTaskBridge(model, "r", setup_agentr=lambda task: None, taskbox=object())
    result = local.update_parameters(({"count": "7"}, {}))
    assert result.errors == {} and [(p.key, p.value) for p in model.parameters.input] == [("count", 7)]
    local.on_save()
    assert loads_plain(model.context)["saved_count"] == 7 and "ctx" in model.changed_fields
    # what the hook changed comes back: common fields, requirements, notifications, reports
    assert (model.description, model.tags, model.kill_timeout) == ("saved", ["SAVED"], 600)
    assert model.requirements.ram == 2048 and model.requirements.cores == 3
    assert [(n.transport, n.statuses, n.recipients) for n in model.notifications] == \
        [("email", ["FAILURE"], ["alice"])]
    assert [(r.label, r.title) for r in model.reports] == [("summary", "Summary")]
    # a read-only call leaves the model as it is
    model.description = "kept"
    local.hosts_match_score([])
    assert model.description == "kept"
    with pytest.raises(ce.UnknownTaskType, match="Unknown or unimplemented SDK2 task type <NOPE>"):
        bridge.LocalTaskBridge(lite({"type": "NOPE"}), None, None).cls


def _hinted_classes():
    from drovik import sdk2

    class Params(sdk2.Task.Parameters):
        branch = sdk2.parameters.String("Branch", hint=True)
        count = sdk2.parameters.Integer("Count", hint=True)
        labels = sdk2.parameters.JSON("Labels", hint=True)
        note = sdk2.parameters.String("Not a hint")
        with sdk2.parameters.Output():
            commit = sdk2.parameters.String("Commit", hint=True)
    return Params


def _hinted_model(monkeypatch, explicit, inputs, outputs):
    from drovik import sdk2
    from drovik.sdk2.internal.task import TaskMeta

    class HintedTask(sdk2.Task):
        Parameters = _hinted_classes()
    monkeypatch.setitem(TaskMeta.__registry__, "HINTED_TASK", HintedTask)
    raw = {"type": "HINTED_TASK", "h": ["stale"],
           "param": {"i": [{"k": k, "v": v} for k, v in inputs.items()],
                     "o": [{"k": k, "v": v} for k, v in outputs.items()]}}
    if explicit is not None:
        raw["eh"] = explicit
    return HintedTask.Parameters, lambda: _lite(dict(raw))


@pytest.mark.parametrize("explicit, inputs, outputs, hints", [
    # explicit hints first, then hinted values of inputs and outputs, each text once
    (["release"], {"branch": "trunk", "note": "n"}, {"commit": "abc"}, ["release", "trunk", "abc"]),
    (["trunk"], {"branch": "trunk"}, {"commit": "trunk"}, ["trunk"]),
    # falsy values give no hint; a complex value is decoded before it is judged
    ([], {"branch": "", "count": 0, "labels": "[]"}, {}, []),
    ([], {"count": 7, "labels": '["x"]'}, {}, ["7", "['x']"]),
    # a stored key of no parameter, or of the other direction, counts for nothing
    ([], {"gone": "old", "commit": "in the wrong list"}, {"branch": "wrong too"}, []),
    (None, {}, {}, []),
])
def test_hints_follow_the_stored_values(monkeypatch, explicit, inputs, outputs, hints):
    parameters, new_model = _hinted_model(monkeypatch, explicit, inputs, outputs)
    model = new_model()
    update.LocalUpdate.update_hints(parameters, model)
    assert model.hints == hints
    # the bridge applies the same rule
    model = new_model()
    bridge.LocalTaskBridge(model, None, None).update_hints()
    assert model.hints == hints


def test_hints_are_refreshed_when_parameters_change(monkeypatch):
    _, new_model = _hinted_model(monkeypatch, ["release"], {"branch": "trunk"}, {"commit": "abc"})
    model = new_model()
    local = bridge.LocalTaskBridge(model, None, None)
    local.validate_parameters(({"branch": "checked"}, {}))
    assert model.hints == ["stale"]
    local.update_parameters(({"branch": "new-branch", "count": 3}, {}))
    assert model.hints == ["release", "new-branch", "3", "abc"]


def test_common_field_rules(monkeypatch, tmp_path):
    from __tests__.drovik.common.tests import fakes
    fakes.use_settings(monkeypatch, tmp_path, {"common": {"installation": "LOCAL"}})
    try:
        task = _task()
        update.LocalUpdate.update_common_fields({
            "description": "d", "kill_timeout": "30", "hidden": 1, "tags": [["x1"], "y2"],
            "requirements": {"ram": 1073741824, "host": "Other-Host", "platform": "Linux", "dns": "dns64"}}, task)
        from drovik.common.config import Registry
        assert (task.description, task.kill_timeout, task.hidden, task.tags) == ("d", 30, True, ["X1", "Y2"])
        assert task.requirements.ram == 1024 and task.requirements.host == Registry().this.id
        assert task.requirements.platform == "linux"
        with pytest.raises(ValueError):
            update.LocalUpdate.update_common_fields({"requirements": {"dns": "bogus"}}, task)
        with pytest.raises(ValueError):
            update.LocalUpdate.update_tags(["bad tag!"], task)
        update.LocalUpdate.update_common_fields({"tasks_archive_resource": 55}, task)
        assert task.requirements.tasks_resource.id == 55 and task.tasks_archive_resource == 55
    finally:
        fakes.reset_registry()


def test_tasks_resource_attributes():
    resource = type("R", (), {"id": 3, "attributes": {"binary_age": "nine"}})()
    tasks_resource = mapping.Task.Requirements.TasksResource(id=1)
    with pytest.raises(ValueError, match="Tasks resource error: invalid 'binary_age' attribute: nine"):
        update.ServerSideUpdate.updated_tasks_resource_model(tasks_resource, resource)
    resource.attributes = {"binary_age": "9", "taskbox_enabled": "yes"}
    record = update.ServerSideUpdate.updated_tasks_resource_model(tasks_resource, resource)
    assert (record.id, record.age, record.taskbox_enabled) == (3, 9, True)


def test_parameter_groups_in_descriptions():
    from drovik import sdk2

    class Params(sdk2.Task.Parameters):
        with sdk2.parameters.Group("Main options"):
            first = sdk2.parameters.String("First")
            second = sdk2.parameters.Integer("Second", default=2)
        third = sdk2.parameters.String("Third")
    metas = update.LocalUpdate.parameters_meta_list(list(Params), mapping.ParametersMeta.ParameterMeta)
    assert [m.name for m in metas] == ["_grp_main_options", "first", "second", "", "third"]
    assert metas[0].type == "block" and metas[2].default == 2 and metas[3].title is None


def test_init_model_keeps_an_empty_tag_list(monkeypatch):
    from drovik import sdk2
    from drovik.sdk2.internal.task import TaskMeta

    class InitTask(sdk2.Task):
        class Parameters(sdk2.Task.Parameters):
            count = sdk2.parameters.Integer("Count", default=4)

        def on_save(self):
            pass
    monkeypatch.setitem(TaskMeta.__registry__, "INIT_TASK", InitTask)
    lite = mapping.base.LiteDocument.generate_field_lite_class(mapping.Task)
    for raw, tags in (({"type": "INIT_TASK", "tags": []}, []), ({"type": "INIT_TASK"}, None)):
        model = lite(dict(raw))
        bridge.LocalTaskBridge(model, None, None).init_model()
        assert [(p.key, p.value) for p in model.parameters.input] == [("count", 4)]
        assert model.default_hooks.on_save is False and model.default_hooks.on_create is True
        if tags is not None:
            assert model.tags == tags


def test_parameters_meta_is_stored_once_per_list(mongo):  # noqa: F811
    def answer(request):
        return None, None, mapping.ParametersMeta(params=[mapping.ParametersMeta.ParameterMeta(name="p")]), None
    first, second = _task(), _task()
    first.id, second.id = 11, 12
    for task in (first, second):
        task.save(validate=False)
        bridge.RemoteTaskBridge(task, None, dispatcher=FakeDispatcher(answer)).parameters_meta()
    assert mapping.ParametersMeta.objects.count() == 1
    assert first.parameters_meta.id == second.parameters_meta.id
    assert mapping.Task.objects(id=12).first().parameters_meta.id == first.parameters_meta.id


def test_reports_are_asked_for_once_and_stored(mongo):  # noqa: F811
    def answer(request):
        return None, None, [mapping.Task.ReportInfo(label="summary", title="Summary")], None
    task = _task()
    task.save(validate=False)
    dispatcher = FakeDispatcher(answer)
    remote = bridge.RemoteTaskBridge(task, None, dispatcher=dispatcher)
    for _ in range(2):
        assert [(r.label, r.title) for r in remote.reports()] == [("summary", "Summary")]
    assert len(dispatcher.calls) == 1 and dispatcher.calls[0][1].read_only
    assert [r.label for r in mapping.Task.objects(id=5).first().reports] == ["summary"]
    # a model that knows it has no reports asks for none either
    known = _task(reports=[])
    bridge.RemoteTaskBridge(known, None, dispatcher=dispatcher).reports()
    assert len(dispatcher.calls) == 1


def test_new_tags_are_counted_once(mongo):  # noqa: F811
    task = _task()
    update.ServerSideUpdate.update_tags(["a1", "b2"], task, login="alice")
    update.ServerSideUpdate.update_tags(["a1", "c3"], task)
    hits = {doc.tag: (doc.hits, doc.login) for doc in mapping.TaskTagCache.objects}
    assert hits == {"A1": (1, "alice"), "B2": (1, "alice"), "C3": (1, "anonymous")}
    other = _task()
    update.ServerSideUpdate.update_tags(["a1"], other)
    assert mapping.TaskTagCache.objects(tag="A1").first().hits == 2


def test_tasks_suggest(monkeypatch):
    from drovik import sdk2
    from drovik.common.format import suggest_color
    from drovik.sdk2.internal.task import TaskMeta

    class SuggestedTask(sdk2.Task):
        """Builds things."""
    monkeypatch.setattr(TaskMeta, "__registry__", {"SUGGESTED_TASK": SuggestedTask})
    lite = mapping.base.LiteDocument.generate_field_lite_class(mapping.Task)
    local = bridge.LocalTaskBridge(lite({"type": "SUGGESTED_TASK"}), None, None)
    [item] = local.tasks_suggest()
    assert item["type"] == "SUGGESTED_TASK" and item["color"] == suggest_color("SUGGESTED_TASK")
    with pytest.raises(KeyError, match="Task type NOPE not found."):
        local.tasks_suggest("NOPE")


class _TasksBinary(object):
    """A resolved tasks-binary resource: its id, arch and system attributes."""

    def __init__(self, resource_id, arch, **system_attributes):
        self.id = resource_id
        self.arch = arch
        self.system_attributes = system_attributes

    def __int__(self):
        return self.id


def _declared(tasks_resource):
    requirements = type("Requirements", (), {"__requirements__": {}, "Caches": None})()
    requirements.tasks_resource = tasks_resource
    return type("DeclaredTask", (), {"Requirements": requirements})()


@pytest.mark.parametrize("binary, platform, expected_platform, platforms", [
    # the binary's arch becomes the platform when none is asked for; its builds name the platforms
    (_TasksBinary(12, "linux", linux_platform="bin/l", osx_platform="bin/o", win_nt_platform=""),
     "", "linux", ["linux", "osx"]),
    (_TasksBinary(12, "osx", osx_arm_platform="bin/oa"), "any", "osx", ["osx_arm"]),
    # an asked platform stays; an any-arch binary asks for nothing
    (_TasksBinary(12, "linux"), "linux_ubuntu_16.04_xenial", "linux_ubuntu_16.04_xenial", []),
    (_TasksBinary(12, "any", linux_platform="bin/l"), "", "", ["linux"]),
    # no tasks binary: no platforms, no requirement record
    (None, "linux", "linux", []),
])
def test_platforms_derived_from_the_tasks_binary(binary, platform, expected_platform, platforms):
    task = _task()
    task.requirements.platform = platform
    task.requirements.platforms = ["stale"]
    update.LocalUpdate.update_requirements(_declared(binary), task)
    stored = task.requirements
    assert (stored.platform, list(stored.platforms or [])) == (expected_platform, platforms)
    if binary is None:
        assert stored.tasks_resource is None and task.tasks_archive_resource is None
    else:
        assert stored.tasks_resource.id == 12 and task.tasks_archive_resource == 12


def test_an_unresolved_tasks_binary_is_refused():
    with pytest.raises(ValueError, match="Tasks resource 404 not found"):
        update.LocalUpdate.update_requirements(_declared(404), _task())


# filling a new model from the class ---------------------------------------------------


def _lite(raw):
    return mapping.base.LiteDocument.generate_field_lite_class(mapping.Task)(raw)


_CONTAINER = {"id": 55, "type": "LXC_CONTAINER", "state": "READY", "file_name": "rootfs", "task": {"id": 1},
              "arch": "linux", "attributes": {"platform": "linux_ubuntu_16.04_xenial"}}


def _defaulted_class(notification_statuses=("BREAK",)):
    from drovik import sdk2
    from drovik.sdk2 import service_resources  # noqa: F401  (the container's resource type)

    notification = sdk2.Notification(statuses=["FINISH"], recipients=["alice"], transport="email")
    notification.statuses = list(notification_statuses) or notification.statuses

    class DefaultedTask(sdk2.Task):
        class Requirements(sdk2.Task.Requirements):
            ram = 4096
            cores = 4
            privileged = True
            client_tags = "LINUX"
            dns = "dns64"
            ramdrive = {"type": "tmpfs", "size": 512}
            semaphores = {"acquires": [{"name": "db", "weight": 2}]}

            class Caches(sdk2.Task.Requirements.Caches):
                tool = "1.2"

        class Parameters(sdk2.Task.Parameters):
            kill_timeout = 600
            expires = 3600
            notifications = [notification]
            image = sdk2.parameters.Container("Image", default=55)
            count = sdk2.parameters.Integer("Count", default=3)

        class Context(sdk2.Task.Context):
            step = 1
    return DefaultedTask


@pytest.mark.parametrize("raw, kept", [
    # a new model takes every default
    ({}, {}),
    # what the model holds stays
    ({"req": {"ram": 100, "cores": 2, "cr": 9, "disk": 1}, "kt": 30, "exd": 60},
     {"ram": 100, "cores": 2, "container_resource": 9, "kill_timeout": 30, "expires_delta": 60}),
])
def test_init_model_takes_the_class_defaults(monkeypatch, service, clean_sdk, raw, kept):  # noqa: F811
    from drovik.common.data import loads_plain
    from drovik.sdk2.internal.task import TaskMeta
    service.on("GET", "resource", (200, {"items": [_CONTAINER]}))       # the container's default resolved
    monkeypatch.setitem(TaskMeta.__registry__, "DEFAULTED_TASK", _defaulted_class(()))
    model = _lite(dict(raw, type="DEFAULTED_TASK"))
    bridge.LocalTaskBridge(model, None, None).init_model()
    req = model.requirements
    expected = {"ram": 4096, "cores": 4, "container_resource": 55, "kill_timeout": 600, "expires_delta": 3600}
    expected.update(kept)
    assert (req.ram, req.cores, req.container_resource, model.kill_timeout, model.expires_delta) == (
        expected["ram"], expected["cores"], expected["container_resource"], expected["kill_timeout"],
        expected["expires_delta"])
    assert (req.privileged, req.client_tags, req.dns) == (True, "LINUX", "dns64")
    assert (req.ramdrive.type, req.ramdrive.size) == ("tmpfs", 512)
    assert [(a.name, a.weight) for a in req.semaphores.acquires] == [("db", 2)]
    assert [(c.key, c.value) for c in req.caches] == [("tool", "1.2")]
    [notification] = model.notifications
    from drovik.common.types.task import Status
    assert sorted(notification.statuses) == sorted(Status.Group.FINISH) and notification.transport == "email"
    assert loads_plain(model.context) == {"step": 1}
    assert {p.key: p.value for p in model.parameters.input} == {"image": 55, "count": 3}


def test_init_model_refuses_unknown_notification_statuses(monkeypatch, service, clean_sdk):  # noqa: F811
    from drovik.sdk2.internal.task import TaskMeta
    service.on("GET", "resource", (200, {"items": [_CONTAINER]}))
    monkeypatch.setitem(TaskMeta.__registry__, "DEFAULTED_TASK", _defaulted_class(("NO_SUCH_STATUS",)))
    with pytest.raises(ValueError, match="Unknown task status 'NO_SUCH_STATUS'"):
        bridge.LocalTaskBridge(_lite({"type": "DEFAULTED_TASK"}), None, None).init_model()


def test_template_common_parameters_leave_out_the_unused_ones(monkeypatch):
    from drovik import sdk2
    from drovik.sdk2.internal.task import TaskMeta

    class TemplatedTask(sdk2.Task):
        pass
    monkeypatch.setitem(TaskMeta.__registry__, "TEMPLATED_TASK", TemplatedTask)
    local = bridge.LocalTaskBridge(_lite({"type": "TEMPLATED_TASK"}), None, None)
    names = [meta.name for meta in local.template_common_parameters_meta()]
    assert "description" in names and "kill_timeout" in names
    assert "uniqueness" not in names and "release_to" not in names


def test_hooks_run_under_timers_and_template_requirements(monkeypatch):
    from drovik import sdk2
    from drovik.sdk2.internal.task import TaskMeta
    from drovik.vqdrovik import context

    class TimedTask(sdk2.Task):
        def on_enqueue(self):
            self.Context.enqueued = True
    monkeypatch.setitem(TaskMeta.__registry__, "TIMED_TASK", TimedTask)
    monkeypatch.setattr(TaskMeta, "_current", [])
    installed = []
    local = bridge.LocalTaskBridge(_lite({"_id": 3, "type": "TIMED_TASK", "author": "alice",
                                          "req": {"disk": 1, "ram": 1}}), "rq", setup_agentr=installed.append)
    # inside a tasks binary each hook starts a new timer tree of the request
    local.on_enqueue()
    root = context.current.timer
    assert list(root) == ["LocalTaskBridge.on_enqueue"]
    assert list(root["LocalTaskBridge.on_enqueue"]) == ["task_from_model", "setup_agentr", "validate_params",
                                                        "on_enqueue"]
    local.on_save()
    root = context.current.timer
    assert list(root) == ["LocalTaskBridge.on_save"]
    assert list(root["LocalTaskBridge.on_save"]) == ["task_from_model", "on_save"]
    assert [task.id for task in installed] == [3]
    names = [meta.name for meta in local.template_requirements_meta()]
    assert "ram" in names and "client_tags" in names
    assert "environments" not in names and "resources" not in names
    assert isinstance(local, bridge.BaseTaskBridge) and isinstance(
        bridge.RemoteTaskBridge(_task(), None, dispatcher=object()), bridge.BaseTaskBridge)
    with pytest.raises(TypeError):
        bridge.BaseTaskBridge(_task(), None)
