"""Parameter types that ask the service for their defaults or read the resources
they are given (container, last released resource), the monorepository URL
types, and the owners of a task type."""

import json
import os

import pytest

from drovik import sdk2
from drovik.sdk2 import parameters as sp
from drovik.sdk2 import service_resources  # noqa: F401  (registers LXC_CONTAINER)

from __tests__.drovik.common.tests import fakes
from __tests__.drovik.sdk2.tests import sample_dvtask
from __tests__.drovik.sdk2.tests.sdk_fakes import clean_sdk, service  # noqa: F401

RO_USER = "robot-reader"


@pytest.fixture
def settings(service, monkeypatch, tmp_path):  # noqa: F811
    code_dir = tmp_path / "code" / "tasks"
    (code_dir / "projects").mkdir(parents=True)
    fakes.use_settings(monkeypatch, tmp_path, {
        "client": {"rest_url": service.url + "/api/v1.0", "tasks": {"code_dir": str(code_dir)},
                   "sdk": {"svn": {"torvane": {"ro": {"user": RO_USER}}}}}})
    return code_dir


def _resource(rid, rtype, **attributes):
    return {"id": rid, "type": rtype, "state": "READY", "attributes": attributes, "task": {"id": 1},
            "file_name": "f"}


def _listing(*records):
    by_id = {r["id"]: r for r in records}

    def answer(request):
        if "id" in request.query:
            ids = [int(i) for i in request.query["id"][0].split(",")]
            return 200, {"items": [by_id[i] for i in ids if i in by_id], "total": len(ids)}
        wanted = {k: v[0] for k, v in request.query.items() if k not in ("limit", "offset", "order")}
        items = [r for r in records if all(str(r.get(k, r["attributes"].get(k))) == v for k, v in wanted.items()
                                           if k in ("type", "state"))]
        return 200, {"items": items[:1], "total": len(items)}
    return answer


@pytest.mark.parametrize("parameter, value, expected", [
    (sp.TorvaneUrl, "svn+ssh://someone@rw.example//orv//trunk/torvane@123", "torvane:/orv/trunk/torvane@123"),
    (sp.TorvaneUrl, " torvane:/orv/trunk/torvane/util@HEAD ", "torvane:/orv/trunk/torvane/util"),
    (sp.TorvaneUrl, "https://mirror.example/orv/tags/t1/torvane", "torvane:/orv/tags/t1/torvane"),
    (sp.TorvaneUrl, "torvane-hg:/orv//trunk#abc123", "torvane-hg:/orv/trunk#abc123"),
    (sp.TorvaneUrl, "torvane-orv:/orv/trunk#77", "torvane-orv:/orv/trunk#77"),
    (sp.SvnUrl, "torvane:/orv/branches/b1/torvane@7",
     "svn+ssh://{}@{}/orv/branches/b1/torvane@7".format(RO_USER, sp.TORVANE_RW_HOST)),
    (sp.SvnUrl, "svn://other@host.example/orv/trunk", "svn+ssh://{}@{}/orv/trunk".format(RO_USER, sp.TORVANE_RW_HOST)),
])
def test_monorepository_urls(settings, parameter, value, expected):
    assert parameter("u").cast(value) == expected


@pytest.mark.parametrize("value, message", [
    ("torvane-hgx:/orv/trunk", "Invalid Torvane Hg URL"),
    ("torvane-orvx:/orv/trunk", "Invalid Torvane Orv URL"),
    ("torvane-hg://host.example/orv/trunk", "should not contain network location"),
    ("torvane://host.example/orv/trunk", "should not contain network location"),
    ("no scheme", "Invalid URL"),
])
def test_monorepository_url_refusals(settings, value, message):
    with pytest.raises(ValueError, match=message):
        sp.TorvaneUrl("u").cast(value)


def test_torvane_url_defaults_to_the_trunk():
    assert sp.TorvaneUrl("u").default == sp.TORVANE_TRUNK_URL == "torvane:/orv/trunk/torvane"
    assert sp.TorvaneUrl.name == "checkout_torvane_from_url" and sp.SvnUrl.name == "svn_url"


def test_container_default_and_checks(settings, service, clean_sdk):  # noqa: F811
    records = [_resource(11, "LXC_CONTAINER", platform="linux_ubuntu_16.04_xenial", released="stable"),
               _resource(12, "LXC_CONTAINER", released="stable"),
               _resource(13, "LXC_CONTAINER", platform="osx_10.13_high_sierra"),
               _resource(14, "SAMPLE_RESOURCE", platform="linux")]
    service.on("GET", "resource", _listing(*records))
    container = sp.Container("c")
    default = container.default
    assert int(default) == 11 and default.platform == "linux_ubuntu_16.04_xenial"
    query = service.requests[0].query
    assert (query["type"], query["state"], query["limit"]) == (["LXC_CONTAINER"], ["READY"], ["1"])
    assert json.loads(query["attrs"][0]) == {"released": "stable", "platform": "linux_ubuntu_12.04_precise"}
    assert int(container.cast(11)) == 11
    for rid, message in ((12, "Attribute 'platform' is not defined for resource #12"),
                         (13, "Unknown linux platform 'osx_10.13_high_sierra' of resource #13"),
                         (14, "must be LXC_CONTAINER")):
        with pytest.raises(ValueError, match=message):
            container.cast(rid)


def test_last_released_resource_default(settings, service, clean_sdk):  # noqa: F811
    service.on("GET", "release", (200, {"items": [{"task_id": 5, "status": "stable"}]}), (200, {"items": []}))
    service.on("GET", "resource", _listing(_resource(21, "SAMPLE_RESOURCE"), _resource(22, "SAMPLE_RESOURCE")))
    last = sp.LastReleasedResource("r", resource_type=sample_dvtask.SampleResource, owner="team")
    assert int(last.default) == 21
    release_query = service.last("GET", "release").query
    assert release_query == {"resource_type": ["SAMPLE_RESOURCE"], "limit": ["1"], "owner": ["team"]}
    resource_query = service.requests[1].query
    assert (resource_query["type"], resource_query["task_id"]) == (["SAMPLE_RESOURCE"], ["5"])
    # No release of the type: no default; several types: never asked.
    assert sp.LastReleasedResource("r", resource_type=sample_dvtask.SampleResource).default is None
    asked = len(service.requests)
    both = sp.LastReleasedResource("r", resource_type=[sample_dvtask.SampleResource, service_resources.CoreDump])
    assert both.default is None and len(service.requests) == asked


def test_owners_of_a_task_type(settings):
    module_path = __name__.replace(".", "/")
    with open(os.path.join(str(settings), "projects", ".owners.json"), "w") as f:
        json.dump({module_path: ["alice", "group-b"]}, f)

    class Owned(sdk2.Task):
        pass

    class Declared(sdk2.Task):
        __owners__ = ["carol"]

    assert Owned.owners == ["alice", "group-b"] and Declared.owners == ["carol"]
    os.unlink(os.path.join(str(settings), "projects", ".owners.json"))
    assert Owned.owners == ["alice", "group-b"]  # read once
    Owned.owners = ["dave"]
    assert Owned.owners == ["dave"]

    class Unlisted(sdk2.Task):
        pass
    assert Unlisted.owners is None


def test_resource_type_from_the_stored_descriptions(clean_sdk):  # noqa: F811
    from __tests__.drovik.vqdrovik.database.mapping.tests.conftest_mongo import import_mongomock
    import_mongomock()
    from drovik.vqdrovik.database import mapping
    mapping.disconnect()
    mapping.ensure_connection("mongodb://localhost/sdk_meta_test", is_mock=True)
    try:
        meta = mapping.ResourceMeta(resource_meta=mapping.ResourceMeta.Meta(
            name="STORED_ONLY_TYPE", releasable=True, executable=True, share=False,
            attributes={"flavour": {"class_name": "String", "description": "Flavour", "default": "plain",
                                    "required": False}}))
        meta.save()
        document = mapping.Resource(type="STORED_ONLY_TYPE", name="n", path="p", owner="o", task_id=7, arch="any",
                                    time=mapping.Resource.Time(), state="READY", size=3,
                                    resource_meta=[meta.hash])
        document.save()
        restored = sdk2.Resource.from_model(mapping.Resource.from_json(document.to_json()))
        klass = type(restored)
        assert str(klass.name) == "STORED_ONLY_TYPE" and klass.releasable and klass.executable and not klass.share
        assert restored.flavour == "plain" and restored.size == 3 << 10 and restored.task_id == 7
        # Without stored descriptions the type comes from the registry by name.
        assert type(sdk2.Resource.from_model(document)) is klass
    finally:
        mapping.disconnect()


class _Agent(object):
    def __init__(self):
        self.registered = []

    def resource_register_meta(self, path, meta, share, service, add_source):
        self.registered.append(path)


def test_resources_handed_over_by_the_parent(service, clean_sdk):  # noqa: F811
    from drovik.common import errors
    from drovik.sdk2.internal.task import TaskMeta
    from __tests__.drovik.sdk2.tests.sdk_fakes import record
    service.on("GET", "task/7", (200, record(7, "SAMPLE_TASK", status="EXECUTING")))
    child = sdk2.Task.restore(data=record(8, "CHILD_TASK", status="EXECUTING", parent={"id": 7},
                                          input_parameters={"handed": 42}))
    agent = _Agent()
    child.__dict__["_agentr"] = agent
    TaskMeta._current.append(child)

    def resource(rid, task_id, **attributes):
        return sdk2.Resource.restore(data={"id": rid, "type": "SAMPLE_RESOURCE", "state": "NOT_READY",
                                           "task": {"id": task_id}, "file_name": "out{}".format(rid),
                                           "attributes": attributes})
    marked, handed, kept, foreign = resource(41, 7, from_task="8"), resource(42, 7), resource(43, 7), resource(44, 9)
    for ok in (marked, handed):
        data = sdk2.ResourceData(ok)
        assert str(data.path).endswith("8/out{}".format(ok.id)) and agent.registered[-1] == str(data.path)
    for refused in (kept, foreign):
        with pytest.raises(errors.InvalidResource, match="Resource #{} from task #{} is in state NOT_READY".format(
                refused.id, refused.task_id)):
            sdk2.ResourceData(refused)


@pytest.mark.parametrize("file_name", ["../7/out", "/etc/hostname", "out/../../x", "a/../../../x", "lnk/out", ".",
                                       None, "lnk", "lnk/.", "a/lnk", "inner", "a/inner"]
                         + list(fakes.generated_paths(2031, 60, ["..", ".", "", "out", "lnk", "a", "inner"])))
def test_a_resources_path_from_the_service_stays_in_the_tasks_directory(service, clean_sdk, file_name):  # noqa: F811
    from drovik.common import errors
    from drovik.sdk2.internal.task import TaskMeta
    from __tests__.drovik.sdk2.tests.sdk_fakes import record
    service.on("GET", "task/7", (200, record(7, "SAMPLE_TASK", status="EXECUTING")))
    child = sdk2.Task.restore(data=record(8, "CHILD_TASK", status="EXECUTING", parent={"id": 7}))
    child.__dict__["_agentr"] = _Agent()
    TaskMeta._current.append(child)
    root = str(child.path())
    os.makedirs(root)
    outside = os.path.dirname(root)
    # links the task's data hold: to outside, and to a directory of its own
    os.makedirs(os.path.join(root, "a", "out"))
    for directory in (root, os.path.join(root, "a")):
        os.symlink(outside, os.path.join(directory, "lnk"))
        os.symlink(os.path.join(root, "a", "out"), os.path.join(directory, "inner"))
    resource = sdk2.Resource.restore(data={"id": 41, "type": "SAMPLE_RESOURCE", "state": "NOT_READY",
                                           "task": {"id": 7}, "file_name": file_name,
                                           "attributes": {"from_task": "8"}})
    try:
        path = str(sdk2.ResourceData(resource).path)
    except errors.InvalidResource as ex:
        assert "has no path inside the task's directory" in str(ex)
        return
    # a path that is taken lies below the task's directory, through its own links that stay inside
    relative = os.path.relpath(path, root)
    assert not relative.startswith(os.pardir) and relative != os.curdir and not os.path.isabs(relative)
    assert os.pardir not in relative.split(os.sep)
    way = root
    for part in relative.split(os.sep):
        way = os.path.join(way, part)
        assert os.path.realpath(way).startswith(os.path.realpath(root) + os.sep)
    # and what task code writes there stays in the directory, a link there included
    assert os.path.realpath(path).startswith(os.path.realpath(root) + os.sep)


@pytest.mark.parametrize("file_name, taken", [
    ("build/out", True), ("build", True), ("sub/inner/x", True), ("sub/inner", True), ("build/new/deeper", True),
    ("sub/up/build/out", True), ("sub/up/../x", False), ("build/escape/x", False), ("sub/abs/x", False),
], ids=lambda value: str(value))
def test_a_resources_path_runs_through_the_tasks_own_links(service, clean_sdk, file_name, taken):  # noqa: F811
    # the task's own layout (`build -> build.1`, `sub/inner -> real`) was refused as running through a link
    from drovik.common import errors
    from drovik.sdk2.internal.task import TaskMeta
    from __tests__.drovik.sdk2.tests.sdk_fakes import record
    service.on("GET", "task/7", (200, record(7, "SAMPLE_TASK", status="EXECUTING")))
    child = sdk2.Task.restore(data=record(8, "CHILD_TASK", status="EXECUTING", parent={"id": 7}))
    child.__dict__["_agentr"] = _Agent()
    TaskMeta._current.append(child)
    root = str(child.path())
    for directory in ("build.1", "sub/real"):
        os.makedirs(os.path.join(root, directory))
    for name, text in (("build", "build.1"), ("sub/inner", "real"), ("sub/up", ".."), ("build.1/escape", "../.."),
                       ("sub/abs", os.path.dirname(root))):
        os.symlink(text, os.path.join(root, name))
    resource = sdk2.Resource.restore(data={"id": 41, "type": "SAMPLE_RESOURCE", "state": "NOT_READY",
                                           "task": {"id": 7}, "file_name": file_name,
                                           "attributes": {"from_task": "8"}})
    if not taken:
        with pytest.raises(errors.InvalidResource, match="has no path inside the task's directory"):
            sdk2.ResourceData(resource)
        return
    path = str(sdk2.ResourceData(resource).path)
    assert path == os.path.join(root, file_name) and child._agentr.registered == [path]
    assert os.path.realpath(path).startswith(os.path.realpath(root) + os.sep)


def test_resource_searches(service, clean_sdk):  # noqa: F811
    from drovik.common import errors
    from __tests__.drovik.sdk2.tests.sdk_fakes import record
    task = sdk2.Task.restore(data=record(7, "SAMPLE_TASK", status="EXECUTING"))
    service.on("GET", "resource", (200, {"items": [_resource(5, "SAMPLE_RESOURCE")], "total": 31}))
    query = sample_dvtask.SampleResource.find(task=task, state=["READY", "BROKEN"], id=[5, 6], dependant=task,
                                              owner="team")
    assert [int(r) for r in query.limit(3)] == [5]
    listing = service.requests[-1]
    assert listing.path == "/api/v2/resource"
    assert (listing.headers["x-no-links"], listing.headers["x-resource-meta"]) == ("1", "1")
    assert {k: v[0] for k, v in listing.query.items() if k not in ("limit", "offset")} == {
        "type": "SAMPLE_RESOURCE", "task_id": "7", "state": "READY,BROKEN", "id": "5,6", "dependant": "7",
        "owner": "team"}
    # Totals come from the default API version.
    assert query.count == 31 and service.requests[-1].path == "/api/v1.0/resource"
    for constraints, message in (({"task": 7}, "`task` must be instance of `Task`"),
                                 ({"dependant": 7}, "`dependant` must be instance of `Task`"),
                                 ({"resource_type": 5}, "`resource_type` must be string or subclass")):
        with pytest.raises(ValueError, match=message):
            sdk2.Resource.find(**constraints)
    service.on("GET", "resource/77", (404, {"reason": "gone"}))
    with pytest.raises(errors.ResourceNotFound, match="Resource #77 not found"):
        sdk2.Resource[77]
    with pytest.raises(ValueError, match="Only one argument should be specified"):
        sdk2.Resource.restore(data={"id": 1}, resource_id=1)


def test_resource_types_fetched_inside_a_task(service, clean_sdk):  # noqa: F811
    from drovik.common import errors
    from drovik.sdk2.internal.task import TaskMeta
    from __tests__.drovik.sdk2.tests.sdk_fakes import record
    with pytest.raises(errors.UnknownResourceType):
        sdk2.Resource["REMOTE_ONLY_TYPE"]
    TaskMeta._current.append(sdk2.Task.restore(data=record(7, "SAMPLE_TASK", status="EXECUTING")))
    metas = [{"name": "REMOTE_ONLY_TYPE", "parent": "SAMPLE_RESOURCE", "releaseable": True, "share": False,
              "attributes": {"color": {"class_name": "String", "description": "Color", "default": "red",
                                       "required": False}, "ttl": {"value": 3}}},
             {"name": "SAMPLE_RESOURCE", "parent": None, "attributes": {"ttl": {"value": 14}}}]
    service.on("GET", "resource/meta_list/REMOTE_ONLY_TYPE", (200, metas))
    service.on("GET", "resource/meta_list/MISSING_TYPE", (404, {"reason": "none"}))
    remote = sdk2.Resource["REMOTE_ONLY_TYPE"]
    assert issubclass(remote, sample_dvtask.SampleResource) and remote.releasable and not remote.share
    assert (remote.color, remote.ttl) == ("red", 3)
    assert sdk2.Resource["REMOTE_ONLY_TYPE"] is remote
    with pytest.raises(errors.UnknownResourceType, match="Unknown resource type 'MISSING_TYPE'"):
        sdk2.Resource["MISSING_TYPE"]
    legacy = remote.to_dict()
    assert legacy["name"] == b"REMOTE_ONLY_TYPE" and legacy["releasable"] is True and legacy["share"] is False


def test_choices_sub_fields_and_groups():
    class Params(sdk2.Task.Parameters):
        with sp.String("Mode") as mode:
            mode.values.fast = "Fast"
            mode.values.slow = mode.Value("Slow", default=True)
            mode.values.other = None
            with mode.value.fast:
                threads = sp.Integer("Threads")
        with sp.Group("Build") as build:
            target = sp.String("Target")
            with sp.CheckGroup("Checks") as checks:
                checks.values.lint = checks.Value(" Lint ", checked=True)
                checks.values.tests = checks.Value("Tests", checked=True)
        tail = sp.Bool("Tail")

    assert Params.__custom_parameters_names__ == ("mode", "threads", "target", "checks", "tail")
    mode = Params.mode
    assert mode.choices == (("Fast", "fast"), ("Slow", "slow"), ("other", "other")) and mode.default == "slow"
    assert sp.sub_field_names(mode) == {"fast": ("threads",)}
    assert mode.get_custom_parameters()["sub_fields"] == {"fast": ("threads",)}
    assert Params.checks.default == ["lint", "tests"] and Params.checks.choices[0] == ("Lint", "lint")
    assert Params.build.names == ["target", "checks"] and list(Params.build) == [Params.target, Params.checks]
    assert Params.target.group == "Build"
    with pytest.raises(RuntimeError, match="Modification of group content outside of initial place"):
        with Params.build:
            sp.String("Late")
    with pytest.raises(ValueError, match="Parameter can has only one default value"):
        with sp.RadioGroup("R") as radio:
            radio.values.a = radio.Value("A", default=True)
            radio.values.b = radio.Value("B", default=True)

    class Extended(Params):
        with sp.Group("Build") as build:
            platform = sp.String("Platform")
        last = sp.Integer("Last")
    assert Extended.__custom_parameters_names__ == ("mode", "threads", "target", "checks", "platform", "tail",
                                                     "last")
    assert Extended.__groups__["build"] == ["target", "checks", "platform"]

    class Without(Extended):
        build = None
    assert Without.__custom_parameters_names__ == ("mode", "threads", "tail", "last")
    with pytest.raises(AttributeError, match="Parameter 'platform' was deleted"):
        Without.platform


def test_scope_of_a_parameter_declared_earlier_adds_no_name():
    class Params(sdk2.Task.Parameters):
        flag = sp.Bool("Flag")
        with flag as flag_scope:
            with flag_scope.value[True]:
                detail = sp.String("Detail")
    assert Params.__custom_parameters_names__ == ("flag", "detail")
    assert sp.sub_field_names(Params.flag) == {"true": ("detail",)}


def test_groups_are_headings_of_the_legacy_kind():
    from drovik.sdk2 import legacy

    class Params(sdk2.Task.Parameters):
        with sp.Group("Build", collapse=True) as build:
            target = sp.String("Target")
        other = sp.Integer("Other")
        with build:     # the class is not bound yet: the group may still grow
            flavour = sp.String("Flavour")
        notes = sp.Info("Notes")
    for heading in (Params.build, sp.Group, sp.Info):
        assert issubclass(heading, legacy.DrovikInfoParameter) and heading.ui.type == "block" and heading.dummy
    assert Params.build.name == "build" and Params.build.description == "Build" and Params.build.collapse
    assert Params.build.names == ["target", "flavour"] and Params.flavour.group == "Build"
    assert Params.__custom_parameters_names__ == ("target", "other", "flavour", "notes")
    assert sp.Group("Fresh").names == [] and not sp.Group("Fresh").collapse
    # An Info heading is named after its class until bound to an attribute.
    class Banner(sp.Info):
        pass
    assert sp.Info("Heading").name == "info" and Banner("Heading").name == "banner"
    assert Params.notes.name == "notes"
    with pytest.raises(TypeError, match="unexpected keyword argument `names`"):
        sp.Group("Bad", names=["x"])
    with pytest.raises(TypeError, match="Cannot use parameter class without instantiation"):
        with sp.Group:
            pass


class _RegisteringAgent(object):
    def __init__(self):
        self.registered, self.updated = [], []

    def resource_register(self, path, type_name, description, arch, attributes, **kwargs):
        self.registered.append((path, arch, attributes, kwargs))
        return {"id": 70, "type": type_name, "state": "NOT_READY", "file_name": path, "task": {"id": 7},
                "attributes": attributes, "arch": arch}

    def resource_update(self, resource_id, path=None):
        self.updated.append((resource_id, path))


def test_resources_made_for_the_parent_and_their_paths(service, clean_sdk):  # noqa: F811
    from drovik.common import errors
    from drovik.sdk2.internal.task import TaskMeta
    from __tests__.drovik.sdk2.tests.sdk_fakes import record
    service.on("GET", "task/7", (200, record(7, "SAMPLE_TASK", status="EXECUTING")))
    child = sdk2.Task.restore(data=record(8, "SAMPLE_TASK", status="EXECUTING", parent={"id": 7}))
    agent = _RegisteringAgent()
    child.__dict__["_agentr"] = agent
    TaskMeta._current.append(child)
    made = sample_dvtask.SampleResource(child.parent, "for the parent", "out/p", arch="linux")
    path, arch, attributes, kwargs = agent.registered[0]
    assert (path, arch, kwargs["for_parent"], attributes["from_task"]) == ("out/p", "linux", True, 8)
    made.path = "out/q"
    assert agent.updated == [(70, "out/q")] and made.path == sdk2.Path("out/q")
    with pytest.raises(ValueError, match="arch must be one of"):
        sample_dvtask.SampleResource(child, "x", "p", arch="solaris")
    with pytest.raises(errors.TaskError, match="task must be current task or its parent"):
        sample_dvtask.SampleResource(sdk2.Task.restore(data=record(9, "SAMPLE_TASK")), "x", "p")
    foreign = sdk2.Resource.restore(data={"id": 71, "type": "SAMPLE_RESOURCE", "state": "NOT_READY",
                                          "task": {"id": 9}, "attributes": {}})
    ready = sdk2.Resource.restore(data={"id": 72, "type": "SAMPLE_RESOURCE", "state": "READY", "task": {"id": 8},
                                        "attributes": {}})
    for resource, message in ((foreign, "Cannot change path of non-own resource."),
                              (ready, "Cannot change path of non-NOT_READY resource.")):
        with pytest.raises(errors.TaskError, match=message):
            resource.path = "elsewhere"


@pytest.mark.parametrize("parameter, value, expected, encoded", [
    (sp.JSON("j"), '{"a": [1, 2]}', {"a": [1, 2]}, {"a": [1, 2]}),
    (sp.ClientTags("c"), "", "GENERIC", "GENERIC"),
    (sp.ClientTags("c"), "linux & ~multislot", None, "LINUX & ~MULTISLOT"),
    (sp.RamDrive("r"), {"type": "tmpfs", "size": 1024}, None, {"type": "tmpfs", "size": 1024}),
    (sp.DnsType("d"), None, "default", "default"),
    (sp.TaskTag("t"), " release/1.2 ", "release/1.2", "release/1.2"),
    (sp.Notifications("n"), {"statuses": "SUCCESS", "recipients": "a", "transport": "email"}, None,
     [{"statuses": ["SUCCESS"], "recipients": ["a"], "transport": "email", "check_status": None}]),
    (sp.ReleaseTo("r"), "stable", ["stable"], ["stable"]),
])
def test_service_value_types(parameter, value, expected, encoded):
    cast = parameter.cast(value)
    if expected is not None:
        assert (str(cast) if isinstance(expected, str) else cast) == expected
    assert parameter.__encode__(cast) == encoded


@pytest.mark.parametrize("parameter, value, message", [
    (sp.JSON("j"), "{broken", "Expecting"), (sp.JSON("j"), {1, 2}, "not JSON serializable"),
    (sp.RamDrive("r"), 5, "Wrong value: 5"), (sp.DnsType("d"), "weird", "Wrong value: 'weird'"),
    (sp.TaskTag("t"), "bad tag!", "not a valid task tag"),
    (sp.Notifications("n"), {"statuses": "SUCCESS", "recipients": [], "transport": "pigeon"}, "transport"),
])
def test_service_value_refusals(parameter, value, message):
    with pytest.raises((TypeError, ValueError), match=message):
        parameter.cast(value)


def test_task_parameters(service, clean_sdk):  # noqa: F811
    from __tests__.drovik.sdk2.tests.sdk_fakes import record
    parameter = sp.Task("Source task", task_type=[sample_dvtask.SampleTask, "OTHER_TASK"])
    assert parameter.task_type == ["SAMPLE_TASK", "OTHER_TASK"]
    custom = parameter.get_custom_parameters()
    assert custom["type"] == "SAMPLE_TASK,OTHER_TASK" and custom["limit"] == 20 and "SUCCESS" in custom["status"]
    service.on("GET", "task/5", (200, record(5, "SAMPLE_TASK")))
    service.on("GET", "task/6", (404, {"reason": "none"}))
    task = parameter.cast("5")
    assert int(task) == 5 and parameter.__encode__(task) == 5
    with pytest.raises(ValueError, match="Unknown task: #6"):
        parameter.cast(6)
    with pytest.raises(TypeError, match="Value\\(s\\) of `task_type` must be subclass of sdk2.Task"):
        sp.Task("t", task_type=int)


def test_copied_blocks_rename_sub_fields_and_groups():
    class Block(sdk2.Task.Parameters):
        with sp.Bool("Enabled {what}") as enabled:
            with enabled.value[True]:
                level = sp.Integer("Level of {what}")
        with sp.Group("Options") as options:
            extra = sp.String("Extra")

    class Params(sdk2.Task.Parameters):
        first = Block(prefix="a_", label_substs={"what": "alpha"})
        second = Block(suffix="_b")

    assert Params.__custom_parameters_names__ == ("a_enabled", "a_level", "a_extra", "enabled_b", "level_b",
                                                  "extra_b")
    assert sp.sub_field_names(Params.a_enabled) == {"true": ("a_level",)}
    assert sp.sub_field_names(Params.enabled_b) == {"true": ("level_b",)}
    assert sp.sub_field_names(Block.enabled) == {"true": ("level",)}
    assert (Params.a_level.description, Params.level_b.description) == ("Level of alpha", "Level of {what}")
    assert Params.__groups__ == {"a_options": ["a_extra"], "options_b": ["extra_b"]}
    with pytest.raises(TypeError, match="label_substs can be instance of dict or None"):
        Block(label_substs="what")


def test_notifications_of_a_stored_task(clean_sdk):  # noqa: F811
    from drovik.common.types.task import Status
    from __tests__.drovik.vqdrovik.database.mapping.tests.conftest_mongo import import_mongomock
    import_mongomock()
    from drovik.vqdrovik.database import mapping
    from __tests__.drovik.vqdrovik.database.mapping.tests.test_mapping_base import _task
    finish = sorted(Status.Group.FINISH)
    document = _task(id=31, type="SAMPLE_TASK", notifications=[
        mapping.Task.Notification(transport="email", recipients=["alice"], statuses=finish + ["EXECUTING"],
                                  check_status="CRIT")])
    note, = sdk2.Task.from_model(document).Parameters.notifications
    assert sorted(note.statuses) == sorted(finish + ["EXECUTING"])
    assert (note.recipients, note.transport, note.check_status) == (["alice"], "email", "CRIT")
    assert sdk2.Task.from_model(_task(id=32, type="SAMPLE_TASK")).Parameters.notifications is None


def test_resource_attributes_and_identity(service, clean_sdk):  # noqa: F811
    import pickle
    resource = sdk2.Resource.restore(data={"id": 81, "type": "SAMPLE_RESOURCE", "state": "READY", "task": {"id": 7},
                                           "attributes": {"type": "debug", "ttl": "inf"}})
    assert resource.type_ == "debug" and resource.ttl == float("inf") and type(resource).name == "SAMPLE_RESOURCE"
    assert dict(resource) == {"type": "debug", "ttl": float("inf")}
    service.on("DELETE", "resource/81/attribute/type", (200, {}))
    del resource.type_
    assert service.last("DELETE", "resource/81/attribute/type") is not None and dict(resource) == {"ttl": float("inf")}
    resource.description = "local only"
    resource.releasers = ["alice"]
    assert resource.description == "local only" and [r.method for r in service.requests] == ["DELETE"]
    assert pickle.loads(pickle.dumps(resource)) is resource and int(resource) == 81
    assert repr(resource) == "<Resource SAMPLE_RESOURCE:81>"
    with pytest.raises(ValueError, match="Value should be either 'inf' or a positive number < 1000"):
        resource.ttl = 0
