"""The legacy task base against loopback fakes: the service's REST API and its
XML-RPC endpoint on one HTTP server, the host agent over joint RPC and, for the
server's own records (DRAFT tasks, tasks without the agent), an in-memory database."""

import collections
import errno
import functools
import os
import pathlib
import random
import shutil
import signal
import stat
import tarfile
import threading
import types
import xmlrpc.client

import pytest

import library.python.safepath as safepath

from drovik.common import errors as ce
from drovik.droviksdk import task as legacy_task

from library.python.testing.trees import FIELDS, PLAIN_UID, as_user, hand_over, snapshot

from __tests__.drovik.common.tests import fakes
from __tests__.drovik.sdk2.tests.sdk_fakes import body, service  # noqa: F401  (fixture)
from __tests__.drovik.sdk2.tests.test_sdk2_task import _vault_record, vault_key  # noqa: F401  (fixture)
from __tests__.drovik.vqdrovik.database.mapping.tests.conftest_mongo import mongo  # noqa: F401  (fixture)

COMPLETED = ["DELETED", "FAILURE", "RELEASED", "SUCCESS"]
STOPPED = ["DELETED", "EXCEPTION", "EXPIRED", "FAILURE", "NOT_RELEASED", "NO_RES", "RELEASED", "STOPPED", "SUCCESS",
           "TIMEOUT"]
FINISHED = ["DELETED", "FAILURE", "NOT_RELEASED", "RELEASED", "SUCCESS"]

TRACE = "Thread 1 (LWP 42):\n#0  0x1 in main () at /src/util/a.cpp:3\n"


class XmlRpc(object):
    """The service's XML-RPC endpoint: each method answered by its handler (a value,
    a callable of the parameters, or a fault), every call kept."""

    def __init__(self):
        self.handlers = {}
        self.calls = []

    def __call__(self, request):
        params, method = xmlrpc.client.loads(request.body)
        self.calls.append((method,) + params)
        handler = self.handlers.get(method)
        if isinstance(handler, xmlrpc.client.Fault):
            return 200, xmlrpc.client.dumps(handler), {"Content-Type": "text/xml"}
        value = handler(*params) if callable(handler) else handler
        return 200, xmlrpc.client.dumps((value,), methodresponse=True, allow_none=True), {"Content-Type": "text/xml"}


class LogResource(object):
    def __init__(self, path):
        self.path = path
        self.proxy_url = "http://proxy.test/logs"
        os.makedirs(path, exist_ok=True)

    def abs_path(self):
        return self.path


World = collections.namedtuple("World", ("service", "rpc", "agent", "dirs", "task"))


@pytest.fixture
def world(service, monkeypatch, tmp_path):  # noqa: F811
    """Settings for all three fakes, a running fake agent and a maker of legacy
    tasks that are the current one and talk to the agent through their session."""
    from drovik.agentr import client as agentr_client, config as agent_config
    from drovik.common.rest import Client
    from drovik.droviksdk import channel, drovikapi
    from drovik.sdk2 import legacy
    from drovik.sdk2.helpers.process import ProcessRegistry
    from __tests__.drovik.agentr.tests.agent_fakes import FakeAgent
    from __tests__.drovik.common.tests.joint_fakes import ServerThread
    rpc = XmlRpc()
    service.on("POST", "/drovik/xmlrpc", rpc)
    dirs = {name: str(tmp_path / name) for name in ("tasks", "env", "cache", "cores", "code", "logs")}
    for path in dirs.values():
        os.makedirs(path)
    fakes.use_settings(monkeypatch, tmp_path, {
        "client": {"rest_url": service.url + "/api/v1.0", "xmlrpc_url": service.url + "/drovik/xmlrpc",
                   "tasks": {"data_dir": dirs["tasks"], "env_dir": dirs["env"], "build_cache_dir": dirs["cache"],
                             "coredumps_dir": dirs["cores"], "code_dir": dirs["code"]}},
        "common": {"task": {"execution": {"disk_required": 100, "required_ram": 2048, "max_restarts": 10,
                                          "timeout": 3}}},
        "agentr": {"daemon": {"server": {"unix": str(tmp_path / "agentr.sock")}}}})
    agent_config.Registry().reload()
    monkeypatch.setattr(channel.channel, "_local", threading.local())
    monkeypatch.setattr(channel.channel, "_rest", None)
    # a wrong answer of the fake fails the test instead of being retried for long
    monkeypatch.setattr(drovikapi.Drovik, "rest", property(lambda self: self.__dict__.setdefault(
        "_bounded_rest", Client(auth=self.auth, total_wait=5, ua="test"))))
    monkeypatch.setattr(ProcessRegistry, "_processes", [])
    agent = ServerThread(FakeAgent, agent_config.Registry().agentr.daemon, root=str(tmp_path)).start()

    def make(cls, task_id, parent_id=None, status="EXECUTING", with_agent=True):
        task = cls(task_id)
        task.status, task.parent_id, task.owner, task.author = status, parent_id, "team", "alice"
        if with_agent:
            task.agentr = agentr_client.Session("token-{}".format(task_id), 0, 0)
        task.log_resource = LogResource(os.path.join(dirs["logs"], str(task_id)))
        os.makedirs(task.abs_path(), exist_ok=True)
        monkeypatch.setattr(legacy, "current_task", task)
        return task

    try:
        yield World(service, rpc, agent.rpc, dirs, make)
    finally:
        agent.stop()
        agent_config.Registry().reload()


def rest_resource(resource_id, task_id, file_name, state="NOT_READY", **extra):
    data = {"id": resource_id, "type": "BUILD_OUTPUT", "description": "d", "file_name": file_name, "owner": "team",
            "task": {"id": task_id}, "state": state, "arch": "any", "attributes": {},
            "time": {"created": "2024-01-01T00:00:00Z"}, "http": {"proxy": "http://proxy.test/{}".format(resource_id)}}
    data.update(extra)
    return data


def write_in_task(task, relative, text):
    path = task.path(relative)
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "w") as out:
        out.write(text)


def agent_calls(world, name):
    return [args for method, args, _ in world.agent.calls if method == name]


class Parent(legacy_task.DrovikTask):
    type = "LEGACY_PARENT"


class Child(legacy_task.DrovikTask):
    type = "LEGACY_CHILD"


def test_parent_waits_for_a_child_that_fills_its_resource_then_releases(world):
    parent = world.task(Parent, 70)
    world.service.on("POST", "task", (201, {"id": 71}))
    world.service.on("PUT", "batch/tasks/start", (200, [{"id": 71, "status": "SUCCESS"}]))
    world.rpc.handlers["get_task"] = lambda task_id: {"id": int(task_id), "status": "ENQUEUED", "parent_id": 70}
    child_record = parent.create_subtask("LEGACY_CHILD", "build it", input_parameters={"target": "app"})
    assert body(world.service.last("POST", "task"))["context"] == {"target": "app"}
    world.rpc.handlers["wait_tasks"] = True
    with pytest.raises(ce.WaitTask):
        parent.wait_all_tasks_completed([child_record], state="children")
    assert world.rpc.calls[-1] == ("wait_tasks", 70, [71], COMPLETED, True)
    assert parent.ctx["WAIT_STATE"] == "children"

    # the child, on its host, fills the parent's not yet ready resource
    child = world.task(Child, 71, parent_id=70)
    write_in_task(child, "build/app", "binary")
    world.service.on("GET", "resource/501", (200, rest_resource(501, 70, "dist/app")))
    child.save_parent_task_resource("build/app", 501)
    destination = os.path.join(world.dirs["tasks"], "0", "7", "70", "dist", "app")
    assert open(destination).read() == "binary" and os.path.exists(child.path("build/app"))
    (path, meta, share), = agent_calls(world, "resource_register_meta")
    assert path == destination and meta["id"] == 501
    assert agent_calls(world, "resource_complete") == [(501, False)]

    # woken up, the parent finds nothing left to wait for and releases
    world.rpc.handlers["wait_tasks"] = xmlrpc.client.Fault(1, "NothingToWait: all tasks are done")
    with pytest.raises(ce.NothingToWait):
        parent.wait_all_tasks_completed([71])
    world.rpc.handlers["create_release"] = 900
    assert parent.create_release(70, "testing", subject="v1") == 900
    assert world.rpc.calls[-1] == ("create_release", "70", "testing", "v1", None, None, None, None,
                                   {"author": "alice"})


@pytest.mark.parametrize("record, error", [
    (rest_resource(502, 70, "x", state="READY"), "Cannot save out as parent task resource 502: it is in ready state"),
    (rest_resource(502, 69, "x"), "resource 502: resource task 69 is not parent task for 71"),
])
def test_parent_resource_refusals(world, record, error):
    child = world.task(Child, 71, parent_id=70)
    world.service.on("GET", "resource/502", (200, record))
    with pytest.raises(ce.TaskFailure, match=error):
        child.save_parent_task_resource("out", 502)
    assert agent_calls(world, "resource_complete") == []


def test_parent_resource_in_place_and_renamed(world):
    child = world.task(Child, 71, parent_id=70)
    parent_dir = os.path.join(world.dirs["tasks"], "0", "7", "70")
    os.makedirs(parent_dir)
    in_place = os.path.join(parent_dir, "data.txt")
    with open(in_place, "w") as out:
        out.write("kept")
    world.service.on("GET", "resource/503", (200, rest_resource(503, 70, "data.txt")))
    inode = os.stat(in_place).st_ino
    child.save_parent_task_resource(in_place, 503)
    # the data the agent completed is no longer the file the task goes on with
    assert os.stat(in_place).st_ino != inode and open(in_place).read() == "kept"
    # data named in place that is not there is no data kept: the error is raised
    world.service.on("GET", "resource/506", (200, rest_resource(506, 70, "missing.txt")))
    with pytest.raises(FileNotFoundError):
        child.save_parent_task_resource(os.path.join(parent_dir, "missing.txt"), 506)

    write_in_task(child, "out/report.html", "<p/>")
    world.service.on("GET", "resource/504", (200, rest_resource(504, 70, "res/old.html")),
                     (200, rest_resource(504, 70, "res/report.html")))
    world.service.on("PUT", "resource/504", (200, {}))
    child.save_parent_task_resource("out/report.html", 504, save_basename=True, move=True)
    assert body(world.service.last("PUT", "resource/504")) == {"file_name": "res/report.html"}
    assert open(os.path.join(parent_dir, "res", "report.html")).read() == "<p/>"
    assert not os.path.exists(child.path("out/report.html"))

    world.service.on("GET", "resource/505", (200, rest_resource(505, 70, "x", state="READY")))
    with pytest.raises(ce.TaskFailure, match="Cannot change file_name for resource 505. Resource must be in "
                                             "NOT_READY state not in READY."):
        child.change_resource_basename(505, "y")


def _parent_layout(world, tmp_path):
    """The parent's directory (made afresh) with a directory, a file and links that stay inside or lead
    outside, beside a directory outside with a file; returns both directories and a listing of the outside."""
    parent_dir = os.path.join(world.dirs["tasks"], "0", "7", "70")
    if os.path.isdir(parent_dir):
        shutil.rmtree(parent_dir)
    os.makedirs(os.path.join(parent_dir, "lib"))
    with open(os.path.join(parent_dir, "lib", "old"), "w") as out:
        out.write("old")
    with open(os.path.join(parent_dir, "file"), "w") as out:
        out.write("file")
    outside = tmp_path / "outside"
    if not outside.is_dir():
        outside.mkdir()
        (outside / "target").write_text("kept")
    os.symlink("lib", os.path.join(parent_dir, "in-link"))
    # the task's own layout: links that stay inside
    os.makedirs(os.path.join(parent_dir, "build.1"))
    os.symlink("build.1", os.path.join(parent_dir, "build"))
    os.makedirs(os.path.join(parent_dir, "sub", "real"))
    os.symlink("real", os.path.join(parent_dir, "sub", "inner"))
    os.symlink("..", os.path.join(parent_dir, "sub", "up"))
    os.symlink(str(outside), os.path.join(parent_dir, "out-link"))
    os.symlink(str(outside / "target"), os.path.join(parent_dir, "dest-link"))
    return parent_dir, outside


def _written_inside_without_links(parent_dir, path):
    relative = os.path.relpath(path, parent_dir)
    if os.path.isabs(relative) or relative.split(os.sep)[0] in (os.pardir, os.curdir):
        return False
    current = parent_dir
    for part in relative.split(os.sep):
        current = os.path.join(current, part)
        if os.path.islink(current):
            return False
    return os.path.isfile(path)


@pytest.mark.parametrize("file_name, written", [
    ("lib/app", "lib/app"),
    ("./res//app", "res/app"),
    # a link the file name names is replaced by the data, not written through
    ("dest-link", "dest-link"),
    ("in-link", "in-link"),
    ("ABSOLUTE/victim", None),
    ("../../../../victim", None),
    ("lib/../../../../../victim", None),
    ("lib/../app", None),
    ("out-link/victim", None),
    # through the task's own links that stay inside: where they lead (before, refused as running through a link)
    ("in-link/app", "lib/app"),
    ("build/app", "build.1/app"),
    ("build/new/app", "build.1/new/app"),
    ("sub/inner/app", "sub/real/app"),
    ("sub/up/lib/app", "lib/app"),
    ("sub/up/../victim", None),
    ("sub/up/out-link/victim", None),
    ("file/app", None),
    ("", None),
    (".", None),
    ("./", None),
    # no text (lone surrogates, as JSON escapes give them): no file is named so, the agent could not be told it
    ("res/\udcff\udc80", None),
    ("res/\ud800", None),
    ("\ud800/app", None),
])
@pytest.mark.parametrize("with_agent", [True, False], ids=["agent", "no-agent"])
def test_parent_resource_written_inside_its_directory_only(world, mongo, tmp_path, file_name, written,  # noqa: F811
                                                           with_agent):
    from drovik.vqdrovik.database import mapping
    mapping.Resource._get_collection().insert_one({"_id": 530, "state": "NOT_READY"})
    child = world.task(Child, 71, parent_id=70, with_agent=with_agent)
    write_in_task(child, "out/app", "binary")
    parent_dir, outside = _parent_layout(world, tmp_path)
    before = snapshot(str(tmp_path), parent_dir)
    file_name = file_name.replace("ABSOLUTE", str(tmp_path))
    world.service.on("GET", "resource/530", (200, rest_resource(530, 70, file_name)))
    if written is None:
        with pytest.raises(ce.TaskFailure, match="Cannot save out/app as parent task resource 530: its file name "):
            child.save_parent_task_resource("out/app", 530)
        assert agent_calls(world, "resource_complete") == []
        assert mapping.Resource._get_collection().find_one({"_id": 530})["state"] == "NOT_READY"
        assert os.path.isfile(os.path.join(parent_dir, "file")) and os.path.isdir(os.path.join(parent_dir, "lib"))
    else:
        child.save_parent_task_resource("out/app", 530)
        destination = os.path.join(parent_dir, written)
        assert not os.path.islink(destination) and open(destination).read() == "binary"
        if with_agent:
            assert [path for path, _, _ in agent_calls(world, "resource_register_meta")] == [destination]
        else:
            assert mapping.Resource._get_collection().find_one({"_id": 530})["state"] == "READY"
    assert not os.path.lexists(str(tmp_path / "victim")) and snapshot(str(tmp_path), parent_dir) == before
    assert os.path.islink(os.path.join(parent_dir, "out-link"))


@pytest.mark.parametrize("file_name, swapped", [
    ("lib/app", "lib"),
    ("lib/new/app", "lib"),
    # what the task's own link leads to
    ("build/app", "build.1"),
    ("sub/inner/app", "sub/real"),
])
@pytest.mark.parametrize("with_agent", [True, False], ids=["agent", "no-agent"])
def test_parent_resource_written_where_its_name_was_checked(world, mongo, tmp_path, monkeypatch,  # noqa: F811
                                                            file_name, swapped, with_agent):
    # another writer of the parent's directory swaps a directory on the way for a link out once the file name was
    # checked: the path was spelt again by a lookup of its own, through the link, and the data written outside
    from drovik.common import fs
    from drovik.vqdrovik.database import mapping
    mapping.Resource._get_collection().insert_one({"_id": 531, "state": "NOT_READY"})
    child = world.task(Child, 71, parent_id=70, with_agent=with_agent)
    write_in_task(child, "out/app", "binary")
    parent_dir, outside = _parent_layout(world, tmp_path)
    (outside / "app").write_text("kept")
    before = snapshot(str(outside))
    checked = fs.path_inside

    def swapping(root, name, *args):
        found = checked(root, name, *args)
        os.rename(os.path.join(parent_dir, swapped), os.path.join(parent_dir, swapped + ".moved"))
        os.symlink(str(outside), os.path.join(parent_dir, swapped))
        return found
    monkeypatch.setattr(fs, "path_inside", swapping)
    world.service.on("GET", "resource/531", (200, rest_resource(531, 70, file_name)))
    with pytest.raises(ce.TaskFailure, match="its file name .* runs through a link to .*, outside the root"):
        child.save_parent_task_resource("out/app", 531)
    monkeypatch.undo()
    assert snapshot(str(outside)) == before
    assert agent_calls(world, "resource_complete") == []
    assert mapping.Resource._get_collection().find_one({"_id": 531})["state"] == "NOT_READY"


@pytest.mark.parametrize("with_agent", [True, False], ids=["agent", "no-agent"])
def test_parent_resource_refused_when_a_link_on_the_way_changes_as_it_is_read(world, mongo, tmp_path,  # noqa: F811
                                                                              monkeypatch, with_agent):
    # once the file name was checked, another writer turns the task's link on the way into a directory between
    # the lookup that finds the link and the reading of its text: the error came out raw, not as a refusal
    from drovik.vqdrovik.database import mapping
    mapping.Resource._get_collection().insert_one({"_id": 532, "state": "NOT_READY"})
    child = world.task(Child, 71, parent_id=70, with_agent=with_agent)
    write_in_task(child, "out/app", "binary")
    parent_dir, _ = _parent_layout(world, tmp_path)
    readlink, read = os.readlink, []

    def reading(path, *args, **kwargs):
        read.append(path)
        if path == "in-link" and read.count(path) == 2:
            os.rename(os.path.join(parent_dir, "in-link"), os.path.join(parent_dir, "in-link.moved"))
            os.mkdir(os.path.join(parent_dir, "in-link"))
        return readlink(path, *args, **kwargs)
    monkeypatch.setattr(os, "readlink", reading)
    world.service.on("GET", "resource/532", (200, rest_resource(532, 70, "in-link/app")))
    with pytest.raises(ce.TaskFailure, match="its file name 'in-link/app': cannot look at its way below"):
        child.save_parent_task_resource("out/app", 532)
    monkeypatch.undo()
    assert read.count("in-link") == 2 and os.listdir(os.path.join(parent_dir, "in-link")) == []
    assert mapping.Resource._get_collection().find_one({"_id": 532})["state"] == "NOT_READY"


def _binaries_in(directory):
    """The regular files below `directory` (links not followed) that hold the child's data."""
    found = []
    for root, _, files in os.walk(directory):
        for name in files:
            path = os.path.join(root, name)
            if not os.path.islink(path) and open(path).read() == "binary":
                found.append(path)
    return found


@pytest.mark.parametrize("with_agent", [True, False], ids=["agent", "no-agent"])
def test_parent_resource_file_names_generated(world, mongo, tmp_path, with_agent):  # noqa: F811
    from drovik.vqdrovik.database import mapping
    resources = mapping.Resource._get_collection()
    child = world.task(Child, 71, parent_id=70, with_agent=with_agent)
    write_in_task(child, "out/app", "binary")
    components = ["lib", "old", "app", "file", "in-link", "out-link", "dest-link", "target", "..", ".", "",
                  "\udcff"]
    rng = random.Random(20261229)
    written = refused = 0
    for index in range(60):
        name = "/".join(rng.choice(components) for _ in range(rng.randint(1, 4)))
        name = rng.choice(["", "", "./", "/", str(tmp_path) + "/"]) + name
        parent_dir, outside = _parent_layout(world, tmp_path)
        resources.replace_one({"_id": 530}, {"_id": 530, "state": "NOT_READY"}, upsert=True)
        before = snapshot(str(tmp_path), parent_dir)
        completed = len(agent_calls(world, "resource_complete"))
        world.service.on("GET", "resource/530", (200, rest_resource(530, 70, name)))
        try:
            child.save_parent_task_resource("out/app", 530)
        except ce.TaskFailure:
            refused += 1
            assert len(agent_calls(world, "resource_complete")) == completed, name
            assert resources.find_one({"_id": 530})["state"] == "NOT_READY", name
            assert _binaries_in(parent_dir) == [], name
        else:
            written += 1
            if with_agent:
                path = agent_calls(world, "resource_register_meta")[-1][0]
            else:
                path, = _binaries_in(os.path.realpath(parent_dir))
                assert resources.find_one({"_id": 530})["state"] == "READY", name
            assert _written_inside_without_links(os.path.realpath(parent_dir), path), (name, path)
            assert open(path).read() == "binary", name
        assert snapshot(str(tmp_path), parent_dir) == before, name
    assert written and refused


@pytest.mark.parametrize("with_agent", [True, False], ids=["agent", "no-agent"])
@pytest.mark.parametrize("link, data", [
    ("OUTSIDE/target", "kept"),
    ("OUTSIDE/tree", {"f": "tree"}),
    # relative: moved as it is, it would lead elsewhere in the parent's directory, or nowhere
    ("app.real", "real"),
], ids=["outside-file", "outside-directory", "relative"])
def test_parent_resource_moved_from_a_link_is_its_data(world, mongo, tmp_path, with_agent, link, data):  # noqa: F811
    from drovik.vqdrovik.database import mapping
    mapping.Resource._get_collection().insert_one({"_id": 540, "state": "NOT_READY"})
    child = world.task(Child, 71, parent_id=70, with_agent=with_agent)
    parent_dir, outside = _parent_layout(world, tmp_path)
    (outside / "tree").mkdir(exist_ok=True)
    (outside / "tree" / "f").write_text("tree")
    write_in_task(child, "out/app.real", "real")
    os.symlink(link.replace("OUTSIDE", str(outside)), child.path("out/app"))
    before = snapshot(str(outside))
    world.service.on("GET", "resource/540", (200, rest_resource(540, 70, "res/app")))
    child.save_parent_task_resource("out/app", 540, move=True)
    destination = os.path.join(parent_dir, "res", "app")
    assert not os.path.islink(destination)
    if isinstance(data, dict):
        assert {name: open(os.path.join(destination, name)).read() for name in os.listdir(destination)} == data
    else:
        assert open(destination).read() == data
    # the link is what moved; what it leads to stays, its mode too
    assert not os.path.lexists(child.path("out/app")) and open(child.path("out/app.real")).read() == "real"
    assert snapshot(str(outside)) == before
    if with_agent:
        assert [path for path, _, _ in agent_calls(world, "resource_register_meta")] == [destination]
    else:
        assert mapping.Resource._get_collection().find_one({"_id": 540})["state"] == "READY"


@pytest.mark.parametrize("source, move, placed", [
    # the task's own link that stays inside: where it leads
    ("own/app", True, True),
    # a link that leads out of the task's directory (another writer of it may have put it there): what a move
    # would take away lies outside; a copy takes nothing away
    ("away/app", True, False),
    ("away/app", False, True),
    ("out/../away/app", True, False),
], ids=["own-link", "moved-from-outside", "copied-from-outside", "moved-from-outside-up"])
def test_parent_resource_moved_from_the_task_s_directory_only(world, tmp_path, source, move, placed):
    child = world.task(Child, 71, parent_id=70)
    parent_dir, outside = _parent_layout(world, tmp_path)
    write_in_task(child, "out/app", "binary")
    os.symlink("out", child.path("own"))
    (outside / "app").write_text("kept")
    os.symlink(str(outside), child.path("away"))
    before = snapshot(str(outside))
    world.service.on("GET", "resource/541", (200, rest_resource(541, 70, "res/app")))
    if placed:
        child.save_parent_task_resource(source, 541, move=move)
        assert open(os.path.join(parent_dir, "res", "app")).read() == ("binary" if source == "own/app" else "kept")
    else:
        with pytest.raises(ce.TaskFailure, match="Cannot move {} to parent task resource 541: it lies outside the "
                                                 "task's directory".format(source)):
            child.save_parent_task_resource(source, 541, move=move)
        assert agent_calls(world, "resource_complete") == []
    assert snapshot(str(outside)) == before
    assert os.path.lexists(child.path("out/app")) != (move and placed)


# names the three checks of a task's paths refuse by the rule for names from outside: each passed the check of
# realpath and a prefix, and a NUL made a bare ValueError
REFUSED_NAMES = {
    "dotdot": "out/../out/app",
    "deep": "/".join(["d"] * 300),
    "long-component": "n" * 300,
    "the-directory": ".",
    "longer-than-path-max": "/".join(["p" * 200] * 21),
    "nul": "out/a\0b",
    "outward-link": "away/app",
}


def _checks(world, tmp_path):
    """The task whose directory holds out/app, an own link to out and one leading outside, and the three checks
    of names: each runs one on a name and says whether it took it (or raises what it raised besides the refusal
    of its kind)."""
    child = world.task(Child, 71, parent_id=70)
    parent_dir, outside = _parent_layout(world, tmp_path)
    write_in_task(child, "out/app", "binary")
    os.symlink("out", child.path("own"))
    os.symlink(str(outside), child.path("away"))
    (outside / "app").write_text("kept")

    def created(name):
        try:
            child._check_resource_path(name)
            return True
        except ce.TaskFailure as ex:
            assert "It is not in current task directory" in str(ex)
            return False

    def moved(name):
        world.service.on("GET", "resource/542", (200, rest_resource(542, 70, "res/app")))
        try:
            child.save_parent_task_resource(name, 542, move=True)
            return True
        except ce.TaskFailure as ex:
            assert "Cannot move {} to parent task resource 542: it lies outside".format(name) in str(ex) or \
                str(ex) == "Cannot save {!r} as parent task resource 542: it has a NUL in its name".format(name)
            return False

    def removed(name):
        world.service.on("GET", "resource/543", (200, rest_resource(543, 71, name)))
        try:
            child.remove_resource_files(543)
            return True
        except ce.TaskError as ex:
            assert "Files of resource #543 lie outside its task's directory" in str(ex)
            return False
    return child, {"create_resource": created, "save_parent_task_resource": moved,
                   "remove_resource_files": removed}


@pytest.mark.parametrize("check", ["create_resource", "save_parent_task_resource", "remove_resource_files"])
@pytest.mark.parametrize("shape", sorted(REFUSED_NAMES))
def test_names_of_a_task_s_paths_keep_to_the_shared_rule(world, tmp_path, shape, check):
    child, checks = _checks(world, tmp_path)
    before = snapshot(str(tmp_path), skip=world.dirs["logs"])
    assert checks[check](REFUSED_NAMES[shape]) is False
    assert snapshot(str(tmp_path), skip=world.dirs["logs"]) == before


@pytest.mark.parametrize("check, name, gone", [
    ("create_resource", "out/app", None),
    ("create_resource", "own/app", None),
    ("create_resource", "TASK/out/app", None),
    ("save_parent_task_resource", "own/app", "out/app"),
    ("remove_resource_files", "own/app", "out/app"),
    ("remove_resource_files", "own", "own"),
    # a resource created by an absolute path in the task's directory has that path for its file name
    ("remove_resource_files", "TASK/out/app", "out/app"),
    # the directory's path followed by more than one "/", as a path joined by hand may be
    ("create_resource", "TASK//out/app", None),
    ("remove_resource_files", "TASK//out/app", "out/app"),
    # a path object, as task code builds paths (pathlib), relative and absolute
    ("create_resource", "PATH:out/app", None),
    ("create_resource", "PATH:TASK/out/app", None),
    ("save_parent_task_resource", "PATH:own/app", "out/app"),
], ids=["create", "create-through-own-link", "create-absolute", "move-through-own-link", "remove-through-own-link",
        "remove-own-link", "remove-absolute", "create-absolute-doubled-slash", "remove-absolute-doubled-slash",
        "create-path-object", "create-absolute-path-object", "move-path-object"])
def test_names_of_a_task_s_paths_inside_it_are_taken(world, tmp_path, check, name, gone):
    child, checks = _checks(world, tmp_path)
    given = name.replace("TASK", child.abs_path())
    if given.startswith("PATH:"):
        given = pathlib.Path(given[len("PATH:"):])
    assert checks[check](given) is True
    if gone is not None:
        assert not os.path.lexists(child.path(gone))
    assert os.path.isfile(str(tmp_path / "outside" / "app"))


def test_generated_names_of_a_task_s_paths(world, tmp_path):
    # seeded names of seeded components, through the task's links inside and out: each check takes a name only
    # where the kernel finds it inside the task's directory and refuses the others by its own error, and nothing
    # outside the task's directory changes
    child, checks = _checks(world, tmp_path)
    os.symlink("../../../../outside", child.path("up"))
    root = os.path.realpath(child.abs_path())
    components = ["out", "own", "away", "up", "app", "..", ".", "", "n" * 256, "a\0b", "missing"]
    rng = random.Random(20250617)
    outcomes = collections.Counter()
    for case in range(120):
        name = "/".join(rng.choice(components) for _ in range(rng.randint(1, 4)))
        check = rng.choice(["create_resource", "save_parent_task_resource", "remove_resource_files"])
        if check != "create_resource":
            # a move or a removal takes something away: the task's tree laid out again for each
            for entry in ("out", "own"):
                if not os.path.lexists(child.path(entry)):
                    if entry == "out":
                        write_in_task(child, "out/app", "binary")
                    else:
                        os.symlink("out", child.path("own"))
        outside = snapshot(str(tmp_path / "outside"))
        try:
            taken = checks[check](name)
        except OSError:
            taken = True        # taken by the check: nothing there to move, or no file
        assert snapshot(str(tmp_path / "outside")) == outside, (case, check, name)
        if taken and not (check == "save_parent_task_resource" and os.path.isabs(name)):
            # the kernel's own resolution: the name's directory lies in the task's directory (an absolute path
            # the task's code gives is its own to take data from)
            real = os.path.realpath(os.path.dirname(os.path.join(root, name)))
            assert real == root or real.startswith(root + os.sep), (case, check, name)
        outcomes[taken] += 1
    assert outcomes[True] and outcomes[False], outcomes


@pytest.mark.parametrize("source", ["file", "tree"])
@pytest.mark.parametrize("when", ["spelt", "copied"])
def test_moving_takes_nothing_through_a_link_put_on_the_way(scratch_dir, monkeypatch, source, when):
    # another writer of the task's directory swaps the directory that holds the data for a link to one outside
    # that holds data of the same name: once the path was spelt, the move took the data outside; once it was
    # copied across file systems, the removal that ends the move removed the data outside
    top = os.path.realpath(str(scratch_dir))
    outside, shared = _shared_destination(top)
    _lay_out_tree(outside, {"file": "canary", "tree/a": "canary"})
    before = snapshot(outside)
    task = os.path.join(top, "task")

    def swap():
        os.rename(task, task + ".moved")
        os.symlink(outside, task)
    rename = os.rename

    def renaming(old, new, *args, **kwargs):
        if old == "data":
            rename(old, new, *args, **kwargs)
            swap()
            return
        if new == "app":
            raise OSError(errno.EXDEV, "Invalid cross-device link")
        rename(old, new, *args, **kwargs)
    if when == "spelt":
        swap()
    else:
        monkeypatch.setattr(os, "rename", renaming)
    try:
        legacy_task._place(os.path.join(task, source), os.path.join(shared, "app"), True)
    except safepath.Blocked:
        assert when == "spelt"
    monkeypatch.undo()
    assert snapshot(outside) == before


@pytest.mark.parametrize("renamed", ["../../../../report.html", "out-link/report.html", "ABSOLUTE/report.html",
                                     "file/report.html"])
def test_parent_resource_renamed_by_the_service_inside_only(world, tmp_path, renamed):
    # the service answers the rename with a file name of its own: it is checked as the first one was
    child = world.task(Child, 71, parent_id=70)
    write_in_task(child, "out/report.html", "<p/>")
    parent_dir, outside = _parent_layout(world, tmp_path)
    before = snapshot(str(tmp_path), parent_dir)
    renamed = renamed.replace("ABSOLUTE", str(tmp_path))
    world.service.on("GET", "resource/550", (200, rest_resource(550, 70, "res/old.html")),
                     (200, rest_resource(550, 70, renamed)))
    world.service.on("PUT", "resource/550", (200, {}))
    with pytest.raises(ce.TaskFailure, match="Cannot save out/report.html as parent task resource 550: its file "):
        child.save_parent_task_resource("out/report.html", 550, save_basename=True, move=True)
    assert agent_calls(world, "resource_register_meta") == [] and agent_calls(world, "resource_complete") == []
    assert open(child.path("out/report.html")).read() == "<p/>"
    assert snapshot(str(tmp_path), parent_dir) == before and not os.path.lexists(str(tmp_path / "report.html"))


@pytest.mark.parametrize("task", [{"id": None}, {"id": 0}, None], ids=["no-id", "zero", "no-task"])
def test_parent_resource_of_a_task_without_a_parent_is_refused(world, mongo, task):  # noqa: F811
    from drovik.vqdrovik.database import mapping
    mapping.Resource._get_collection().insert_one({"_id": 560, "state": "NOT_READY"})
    orphan = world.task(Child, 71, with_agent=False)
    write_in_task(orphan, "out/app", "binary")
    world.service.on("GET", "resource/560", (200, rest_resource(560, 70, "app", task=task)))
    with pytest.raises(ce.TaskFailure, match="resource 560: resource task .* is not parent task for 71"):
        orphan.save_parent_task_resource("out/app", 560)
    assert mapping.Resource._get_collection().find_one({"_id": 560})["state"] == "NOT_READY"
    assert not os.path.lexists(os.path.join(world.dirs["tasks"], "0", "0", "0"))


@pytest.mark.parametrize("source, file_name, move", [
    ("PARENT/res/app", "res/app", False),
    ("out/app", "res/app", True),
    ("out/tree", "res/tree", True),
], ids=["in-place", "moved-file", "moved-directory"])
def test_parent_resource_made_read_only_without_touching_other_names(world, mongo, tmp_path, source,  # noqa: F811
                                                                     file_name, move):
    # data that shares its inode with a file outside (a cache's hard link) is made read-only as a copy of its own
    from drovik.vqdrovik.database import mapping
    mapping.Resource._get_collection().insert_one({"_id": 570, "state": "NOT_READY"})
    child = world.task(Child, 71, parent_id=70, with_agent=False)
    parent_dir, outside = _parent_layout(world, tmp_path)
    os.makedirs(os.path.join(parent_dir, "res"))
    os.makedirs(child.path("out/tree"))
    for linked in (os.path.join(parent_dir, "res", "app"), child.path("out/app"), child.path("out/tree/f")):
        os.link(str(outside / "target"), linked)
    before = snapshot(str(outside))
    world.service.on("GET", "resource/570", (200, rest_resource(570, 70, file_name)))
    child.save_parent_task_resource(source.replace("PARENT", parent_dir), 570, move=move)
    destination = os.path.join(parent_dir, file_name)
    data = os.path.join(destination, "f") if file_name.endswith("tree") else destination
    assert open(data).read() == "kept" and not os.stat(data).st_mode & stat.S_IWUSR
    assert snapshot(str(outside), fields=("kind", "mode"))["target"] == before["target"][:2]
    assert mapping.Resource._get_collection().find_one({"_id": 570})["state"] == "READY"


@pytest.mark.parametrize("swapped, planted", [
    # the data placed swapped for a link out by another writer of the resource's directory, before it is made
    # read-only: the file or the tree outside lost its write permission
    ("", "target"),
    ("", ""),
    # a directory of the data swapped for a link to the directory outside
    ("sub", ""),
    # the directory the data lies in swapped for a link to the directory outside, where the data's name is taken
    ("..", ""),
], ids=["data-for-a-file-link", "data-for-a-directory-link", "directory-below", "directory-above"])
def test_parent_resource_made_read_only_changes_no_mode_outside(world, mongo, tmp_path, swapped,  # noqa: F811
                                                                planted):
    from drovik.vqdrovik.database import mapping
    mapping.Resource._get_collection().insert_one({"_id": 571, "state": "NOT_READY"})
    child = world.task(Child, 71, parent_id=70, with_agent=False)
    parent_dir, outside = _parent_layout(world, tmp_path)
    (outside / "tree").mkdir()
    (outside / "tree" / "f").write_text("kept")
    write_in_task(child, "out/tree/sub/f", "data")
    before = snapshot(str(outside))
    destination = os.path.join(parent_dir, "res", "tree")
    own_inodes = legacy_task._own_inodes

    def swapping(path):
        own_inodes(path)
        moved = os.path.normpath(os.path.join(destination, swapped)) if swapped else destination
        os.rename(moved, moved + ".moved")
        os.symlink(os.path.join(str(outside), "" if swapped == ".." else planted or "tree"), moved)
    monkeypatch = pytest.MonkeyPatch()
    monkeypatch.setattr(legacy_task, "_own_inodes", swapping)
    world.service.on("GET", "resource/571", (200, rest_resource(571, 70, "res/tree")))
    try:
        child.save_parent_task_resource("out/tree", 571, move=True)
    except OSError:
        # the way to the data runs through a link
        assert swapped == ".."
    finally:
        monkeypatch.undo()
    assert snapshot(str(outside)) == before
    data = {"": destination + ".moved/sub/f", "sub": destination + "/sub.moved/f",
            "..": os.path.dirname(destination) + ".moved/tree/sub/f"}[swapped]
    # the data moved away is left as it is, what is still below the destination made read-only
    assert open(data).read() == "data" and bool(os.stat(data).st_mode & stat.S_IWUSR) == (swapped != "sub")


def test_data_made_read_only_as_the_permission_helper_makes_it(tmp_path):
    # the modes the helper of the tree's users gives, on a copy of the interpreter's email package with modes of
    # its own, a link to a file and one to a directory
    library = os.path.dirname(os.path.realpath("/usr/lib/python3.11/os.py"))
    trees = [os.path.join(os.path.realpath(str(tmp_path)), name) for name in ("reference", "held")]
    for tree in trees:
        shutil.copytree(os.path.join(library, "email"), tree, symlinks=True,
                        ignore=shutil.ignore_patterns("__pycache__"))
        os.chmod(os.path.join(tree, "mime"), 0o751)
        os.chmod(os.path.join(tree, "utils.py"), 0o600)
        os.symlink("utils.py", os.path.join(tree, "file-link"))
        os.symlink("mime", os.path.join(tree, "directory-link"))
    from drovik.sdk2 import paths
    paths.remove_write_permissions_for_path(trees[0])
    legacy_task._remove_write_permissions(trees[1])
    modes = [snapshot(tree, fields=("kind", "mode")) for tree in trees]
    assert modes[0] == modes[1] and len(modes[0]) > 20
    assert modes[1]["mime"] == (stat.S_IFDIR, 0o555)


@pytest.mark.parametrize("directory", [False, True], ids=["file", "directory"])
def test_parent_resource_copied_in_place_beside_what_lies_there(world, tmp_path, directory):
    # the copy that the task goes on with takes a name of its own: a link where one was to be is left alone
    child = world.task(Child, 71, parent_id=70)
    parent_dir, outside = _parent_layout(world, tmp_path)
    in_place = os.path.join(parent_dir, "res", "app")
    os.makedirs(in_place if directory else os.path.dirname(in_place))
    data = os.path.join(in_place, "f") if directory else in_place
    with open(data, "w") as out:
        out.write("binary")
    planted = ["app.{}.copy".format(os.getpid()), "app.{}.copy.old".format(os.getpid())]
    for name in planted:
        os.symlink(str(outside / "target"), os.path.join(parent_dir, "res", name))
    before = snapshot(str(outside))
    inode = os.stat(data).st_ino
    world.service.on("GET", "resource/580", (200, rest_resource(580, 70, "res/app")))
    child.save_parent_task_resource(in_place, 580)
    assert open(data).read() == "binary" and os.stat(data).st_ino != inode and snapshot(str(outside)) == before
    assert not os.path.islink(in_place) and os.path.isdir(in_place) == directory
    assert sorted(os.listdir(os.path.join(parent_dir, "res"))) == ["app"] + planted


@pytest.mark.parametrize("file_name, gone", [
    ("out/data", "out/data"),
    # through a link of the task's that stays inside: what it leads to
    ("inner/data", "out/data"),
    # a link named by the resource is removed, not what it leads to
    ("data-link", "data-link"),
    ("../../../../elsewhere", None),
    # a link outside the task's directory that leads into it lies outside: before, it was taken for its target
    # and removed
    ("../../../../inward", None),
    # nothing there to remove, as its directory is missing or a file: nothing removed, no error
    ("missing/data", ""),
    ("out/data/file/more", ""),
], ids=["inside", "through-inner-link", "link-itself", "outside", "outside-link-leading-in", "missing-directory",
        "file-on-the-way"])
def test_resource_files_removed_inside_their_task_only(world, tmp_path, file_name, gone):
    task = world.task(Parent, 70)
    write_in_task(task, "out/data/file", "x")
    os.symlink("out", task.path("inner"))
    os.symlink(os.path.join("out", "data"), task.path("data-link"))
    (tmp_path / "elsewhere").write_text("kept")
    os.symlink(task.path("out/data"), str(tmp_path / "inward"))
    world.service.on("GET", "resource/520", (200, rest_resource(520, 70, file_name)))
    if gone is not None:
        task.remove_resource_files(520)
        assert not (gone and os.path.lexists(task.path(gone))) and os.path.isdir(task.path("out"))
    else:
        with pytest.raises(ce.TaskError, match="Files of resource #520 lie outside its task's directory"):
            task.remove_resource_files(520)
        assert (tmp_path / "elsewhere").read_text() == "kept" and os.path.islink(str(tmp_path / "inward"))
    # what the resource did not name is kept
    assert os.path.islink(task.path("inner"))
    assert os.path.islink(task.path("data-link")) == (gone != "data-link")
    assert os.path.isfile(task.path("out/data/file")) == (gone != "out/data")
    world.agent.resources[520] = {"path": "/cache/520"}
    assert task.sync_resource(520) == "/cache/520"


@pytest.mark.parametrize("file_name, swapped", [
    ("out/data", "out"),
    ("out/deeper/data", "out/deeper"),
    ("out/deeper/data", "out"),
], ids=["parent", "deeper-parent", "grandparent"])
def test_resource_files_removed_where_they_were_checked(world, tmp_path, file_name, swapped):
    # another writer of the task's directory swaps a directory above the data for a link out once the path was
    # checked: the tree outside of the same name was given rights and removed
    task = world.task(Parent, 70)
    write_in_task(task, file_name + "/file", "x")
    outside = tmp_path / "outside"
    (outside / "deeper" / "data").mkdir(parents=True)
    (outside / "deeper" / "data" / "file").write_text("kept")
    (outside / "data").mkdir()
    (outside / "data" / "file").write_text("kept")
    os.chmod(str(outside / "data"), 0o500)
    os.chmod(str(outside / "deeper" / "data"), 0o500)
    before = snapshot(str(outside))
    world.service.on("GET", "resource/521", (200, rest_resource(521, 70, file_name)))
    checked, done = legacy_task._spelt_inside, []

    def swapping(root, name):
        # once the check spelt the path
        found = checked(root, name)
        if not done:
            done.append(found)
            os.rename(task.path(swapped), task.path(swapped) + ".moved")
            os.symlink(str(outside / os.path.relpath(swapped, "out")) if swapped != "out" else str(outside),
                       task.path(swapped))
        return found
    with pytest.MonkeyPatch.context() as patched:
        patched.setattr(legacy_task, "_spelt_inside", swapping)
        try:
            task.remove_resource_files(521)
        except OSError:
            pass
    assert done and snapshot(str(outside)) == before
    assert os.path.isfile(task.path(file_name.replace(swapped, swapped + ".moved", 1) + "/file"))


# what a file outside keeps when it loses names in a tree: all a snapshot shows but its link count
KEPT = tuple(field for field in FIELDS if field != "links")


def _lay_out_resource(top, shape, outside):
    """The resource's tree `shape` (path: "dir MODE", "file MODE", "hardlink" to `outside`, "pipelink" to a FIFO
    (0600) beside it, or "link" to it) below `top`; the modes are set deepest first, once all is made."""
    modes = []
    for name, what in sorted(shape.items()):
        path = os.path.join(top, name)
        kind, _, mode = what.partition(" ")
        if kind == "dir":
            os.makedirs(path, exist_ok=True)
        else:
            os.makedirs(os.path.dirname(path), exist_ok=True)
            if kind == "file":
                with open(path, "w") as out:
                    out.write(name)
            elif kind == "hardlink":
                os.link(outside, path)
            elif kind == "pipelink":
                pipe = os.path.join(os.path.dirname(outside), "pipe")
                if not os.path.lexists(pipe):
                    os.mkfifo(pipe, 0o600)
                    os.chmod(pipe, 0o600)
                os.link(pipe, path)
            else:
                os.symlink(outside, path)
        if mode:
            modes.append((path, int(mode, 8)))
    return modes


REMOVED_SHAPES = {
    "hard link and read-only file": {"data/blob": "hardlink", "data/ro": "file 0444"},
    "closed directories": {"data/a": "dir 0555", "data/a/f": "file 0444", "data/b": "dir 0000",
                           "data/b/c": "dir 0500", "data/b/c/blob": "hardlink"},
    "link out": {"data/out": "symlink", "data/d": "dir 0500", "data/d/blob": "hardlink"},
    "read-only top": {"data": "dir 0555", "data/blob": "hardlink", "data/x": "file 0400"},
}


def _hand_over(who, top, modes):
    """Sets the modes `modes` (deepest first) and, for the plain user, hands everything below `top` over to it."""
    if who == "a plain user":
        hand_over(top)
    for path, mode in sorted(modes, reverse=True):
        os.chmod(path, mode)


def _cached_blob(top, mode=None):
    """top/cache/blob, a file outside the resources (a build cache's), of `mode` if given."""
    outside = os.path.join(top, "cache", "blob")
    os.makedirs(os.path.dirname(outside))
    with open(outside, "w") as out:
        out.write("cached")
    if mode is not None:
        os.chmod(outside, mode)
    return outside


def _remove_as(who, data):
    """Removes `data` through the legacy removal as `who`."""
    with as_user(who):
        legacy_task._remove(data)


@pytest.mark.skipif(os.geteuid() != 0, reason="the plain user is taken on as root")
@pytest.mark.parametrize("who", ["this user", "a plain user"])
@pytest.mark.parametrize("shape", list(REMOVED_SHAPES))
def test_a_removal_changes_no_mode_of_what_stays(scratch_dir, monkeypatch, who, shape):
    # the removal gave every entry the top's mode with write for all: a file of the resource that is a hard link of
    # one outside (a build cache's blob) left that file world-writable and executable
    top = os.path.realpath(str(scratch_dir))
    outside = _cached_blob(top, 0o444)
    data = os.path.join(top, "task", "data")
    _hand_over(who, top, _lay_out_resource(os.path.join(top, "task"), REMOVED_SHAPES[shape], outside))
    before = snapshot(os.path.join(top, "cache"), fields=KEPT)
    chmods = []
    for name in ("chmod", "fchmod", "lchmod"):
        if hasattr(os, name):
            call = getattr(os, name)
            monkeypatch.setattr(os, name, lambda *args, _call=call, **kwargs: chmods.append(args) or _call(
                *args, **kwargs))
    _remove_as(who, data)
    monkeypatch.undo()
    assert not os.path.lexists(data) and os.listdir(os.path.join(top, "task")) == []
    after = snapshot(os.path.join(top, "cache"), fields=KEPT)
    # the file outside lost the name in the tree, nothing else
    assert after == before
    # a directory is given rights at most once, a file never
    directories = sum(1 for what in REMOVED_SHAPES[shape].values() if what.startswith("dir")) + 1
    assert len(chmods) <= directories, chmods


def _generated_resources(scratch_dir, who, seed, outside_modes, top_modes, directory_modes, file_modes):
    """40 seeded resources, each below a directory of its own (yielded with its number and its shape, see
    `_lay_out_resource`) beside a file outside, cache/blob, of one of `outside_modes`: data, a directory of one of
    `top_modes`, holds up to 12 directories, files (of the modes given), second names of the file outside (or of
    a FIFO beside it) and links to it, handed over to `who` (see `_hand_over`)."""
    rng = random.Random(seed)
    # drawn apart, so that the trees drawn stay those of the seed
    pipes = random.Random(seed + 1)
    _hand_over(who, str(scratch_dir), [])
    for case in range(40):
        top = os.path.join(str(scratch_dir), str(case))
        outside = _cached_blob(top, rng.choice(outside_modes))
        shape = {"data": "dir {:o}".format(rng.choice(top_modes))}
        names = ["data"]
        for index in range(rng.randint(1, 12)):
            parent = rng.choice([name for name in names if shape[name].startswith("dir")])
            name = "{}/{}".format(parent, index)
            names.append(name)
            shape[name] = rng.choice(["dir {:o}".format(rng.choice(directory_modes)),
                                      "file {:o}".format(rng.choice(file_modes)), "hardlink", "symlink"])
            if shape[name] == "hardlink" and pipes.random() < 0.3:
                shape[name] = "pipelink"
        _hand_over(who, top, _lay_out_resource(os.path.join(top, "task"), shape, outside))
        yield case, top, shape


@pytest.mark.skipif(os.geteuid() != 0, reason="the plain user is taken on as root")
@pytest.mark.parametrize("who", ["this user", "a plain user"])
def test_generated_removals_change_nothing_outside(scratch_dir, who):
    # seeded trees of directories, files and second names of files outside, of random modes: each is removed
    # whole and the files outside keep content, mode and owner
    for case, top, shape in _generated_resources(scratch_dir, who, 8203, [0o400, 0o444, 0o640, 0o755],
                                                 [0o500, 0o555, 0o700, 0o000], [0o000, 0o100, 0o500, 0o755],
                                                 [0o000, 0o444, 0o600]):
        before = snapshot(os.path.join(top, "cache"), fields=KEPT)
        _remove_as(who, os.path.join(top, "task", "data"))
        assert not os.path.lexists(os.path.join(top, "task", "data")), (case, shape)
        after = snapshot(os.path.join(top, "cache"), fields=KEPT)
        assert after == before, (case, shape)


def _made_read_only(data, linked_later=None):
    """What the legacy task does to the data it placed: second names replaced, then write taken away; with
    `linked_later`, a second name of that file outside is put at data/sub/later in between."""
    legacy_task._own_inodes(data)
    if linked_later is not None:
        os.link(linked_later, os.path.join(data, "sub", "later"))
    legacy_task._remove_write_permissions(data)


READ_ONLY_SHAPES = {
    # a directory a plain user cannot list: the second name in it was not replaced, and took the read-only mode
    "closed directory": {"data/sub": "dir 0300", "data/sub/blob": "hardlink", "data/f": "file 0644"},
    "closed directories": {"data/sub": "dir 0000", "data/sub/deeper": "dir 0100", "data/sub/deeper/blob": "hardlink"},
    "read-only top": {"data": "dir 0555", "data/sub": "dir 0500", "data/sub/blob": "hardlink"},
    # another writer of the data gives a file outside a name in it once the second names were replaced
    "second name given later": {"data/sub/f": "file 0644"},
    # a FIFO outside has no copy to take: its second name keeps the mode it has outside
    "second name of a fifo": {"data/sub/pipe": "pipelink", "data/f": "file 0644"},
}


@pytest.mark.skipif(os.geteuid() != 0, reason="the plain user is taken on as root")
@pytest.mark.parametrize("who", ["this user", "a plain user"])
@pytest.mark.parametrize("shape", list(READ_ONLY_SHAPES))
def test_data_made_read_only_changes_no_mode_of_other_names(scratch_dir, who, shape):
    top = os.path.realpath(str(scratch_dir))
    outside = _cached_blob(top, 0o644)
    data = os.path.join(top, "task", "data")
    _hand_over(who, top, _lay_out_resource(os.path.join(top, "task"), READ_ONLY_SHAPES[shape], outside))
    modes = {name: stat.S_IMODE(os.lstat(os.path.join(top, "task", name)).st_mode)
             for name in READ_ONLY_SHAPES[shape]}
    before = snapshot(os.path.join(top, "cache"), fields=KEPT)
    later = outside if shape == "second name given later" else None
    try:
        with as_user(who):
            _made_read_only(data, later)
        refused = False
    except PermissionError:
        # the plain user cannot replace the name given later in the directory already made read-only
        refused = True
    assert refused == (later is not None and who == "a plain user")
    assert snapshot(os.path.join(top, "cache"), fields=KEPT) == before
    if not refused:
        # everything of the data takes the top's mode without write, a copy of its own for each second name
        mode = modes["data"] & ~0o222 if "data" in modes else 0o555
        for root, dirs, files in os.walk(data):
            for name in dirs + files + ["."]:
                status = os.lstat(os.path.join(root, name))
                if READ_ONLY_SHAPES[shape].get(os.path.relpath(os.path.join(root, name), os.path.dirname(data))) \
                        == "pipelink":
                    assert (stat.S_IMODE(status.st_mode), status.st_nlink) == (0o600, 2), os.path.join(root, name)
                    continue
                assert (stat.S_IMODE(status.st_mode), status.st_nlink > 1 and not stat.S_ISDIR(status.st_mode)) == \
                    (mode, False), os.path.join(root, name)


@pytest.mark.skipif(os.geteuid() != 0, reason="the plain user is taken on as root")
@pytest.mark.parametrize("who", ["this user", "a plain user"])
def test_generated_data_made_read_only_changes_nothing_outside(scratch_dir, who):
    # seeded trees of directories of any mode, files and second names of files outside: made read-only, and the
    # files outside keep content, mode and owner
    for case, top, shape in _generated_resources(scratch_dir, who, 8207, [0o444, 0o640, 0o755], [0o555, 0o700, 0o755],
                                                 [0o000, 0o100, 0o300, 0o500, 0o755], [0o444, 0o600]):
        before = snapshot(os.path.join(top, "cache"), fields=KEPT)
        with as_user(who):
            _made_read_only(os.path.join(top, "task", "data"))
        assert snapshot(os.path.join(top, "cache"), fields=KEPT) == before, (case, shape)


# the os calls a walk over the data makes, any of which a full disk, a failing one or the descriptor limit can fail
WALK_CALLS = ("open", "listdir", "fstat", "chmod", "rename", "unlink", "read", "write", "utime")


def _failing_call(monkeypatch, index, error=errno.EIO):
    """Makes the `index`-th call (from 1) of the WALK_CALLS raise OSError(`error`); returns the list that holds
    the count of calls made and, once it failed, the failed call's name and arguments."""
    made = [0]
    for name in WALK_CALLS:
        def failing(*args, _call=getattr(os, name), _name=name, **kwargs):
            made[0] += 1
            if made[0] == index:
                made.append((_name,) + args)
                raise OSError(error, "failed for the test")
            return _call(*args, **kwargs)
        monkeypatch.setattr(os, name, failing)
    return made


CLOSED_SHAPE = {"data/sub": "dir 0000", "data/sub/deeper": "dir 0100", "data/sub/deeper/blob": "hardlink",
                "data/sub/f": "file 0644", "data/shut": "dir 0500", "data/shut/blob": "hardlink",
                "data/open": "dir 0755", "data/open/blob": "hardlink"}


def _lay_out_closed(scratch_dir, case):
    """CLOSED_SHAPE below a directory of its own, beside cache/blob, handed over to the plain user: the file
    outside, data and the modes of the data's directories."""
    top = os.path.join(os.path.realpath(str(scratch_dir)), str(case))
    outside = _cached_blob(top, 0o644)
    _hand_over("a plain user", top, _lay_out_resource(os.path.join(top, "task"), CLOSED_SHAPE, outside))
    names = ["data"] + [name for name, what in CLOSED_SHAPE.items() if what.startswith("dir")]
    return outside, os.path.join(top, "task", "data"), \
        {name: stat.S_IMODE(os.lstat(os.path.join(top, "task", name)).st_mode) for name in names}


@pytest.mark.skipif(os.geteuid() != 0, reason="the plain user is taken on as root")
def test_second_names_replaced_give_each_directory_its_mode_back_however_it_ends(scratch_dir, monkeypatch):
    # the plain user's directories it cannot list or write are given its rights while their files are looked at;
    # with each os call in turn failing, each has its mode back (one whose listing failed kept the rights), but
    # the one whose mode giving back is the call that fails, and the file outside keeps content and mode
    hand_over(str(scratch_dir))
    index = 0
    while True:
        index += 1
        outside, data, modes = _lay_out_closed(scratch_dir, index)
        before = snapshot(os.path.dirname(outside), fields=KEPT)
        made = _failing_call(monkeypatch, index)
        try:
            with as_user("a plain user"):
                legacy_task._own_inodes(data)
        except OSError as ex:
            assert ex.errno == errno.EIO and len(made) == 2, index
        finally:
            monkeypatch.undo()
        top = os.path.dirname(data)
        after = {name: stat.S_IMODE(os.lstat(os.path.join(top, name)).st_mode) for name in modes}
        if len(made) == 2 and made[1][0] == "chmod" and made[1][2] & stat.S_IRWXU != stat.S_IRWXU:
            # the failed call gave a directory its mode back
            assert [name for name in modes if after[name] != modes[name]] in ([], [
                name for name in modes if modes[name] == made[1][2] and after[name] != modes[name]][:1]), index
        else:
            assert after == modes, (index, made[1:])
        assert snapshot(os.path.dirname(outside), fields=KEPT) == before, index
        if len(made) == 1:
            break
    assert index > 20


@pytest.mark.skipif(os.geteuid() != 0, reason="the plain user is taken on as root")
@pytest.mark.parametrize("who", ["this user", "a plain user"])
def test_data_made_read_only_or_the_error_raised(scratch_dir, monkeypatch, who):
    # with each os call in turn failing, the data is read-only, or the error is raised: a walk that passed over a
    # directory it could not open or list for a failing disk or the descriptor limit left all below it writable,
    # and the resource was marked ready
    hand_over(str(scratch_dir))
    index = passed = 0
    while True:
        index += 1
        outside, data, modes = _lay_out_closed(scratch_dir, index)
        with as_user(who):
            legacy_task._own_inodes(data)
        made = _failing_call(monkeypatch, index, random.Random(index).choice([errno.EIO, errno.EMFILE]))
        try:
            with as_user(who):
                legacy_task._remove_write_permissions(data)
            raised = False
        except OSError as ex:
            raised = True
            assert ex.errno in (errno.EIO, errno.EMFILE) and len(made) == 2, index
        finally:
            monkeypatch.undo()
        if not raised:
            passed += 1
            for root, dirs, files in os.walk(data):
                for name in dirs + files + ["."]:
                    assert not os.lstat(os.path.join(root, name)).st_mode & 0o222, (index, made[1:], root, name)
        if len(made) == 1:
            break
    assert index > 20 and passed >= 1


@pytest.mark.parametrize("fails, error, raised", [
    ("open", errno.ENOENT, False),      # gone meanwhile
    ("open", errno.EACCES, False),      # out of reach, as os.walk passes over it
    ("open", errno.EMFILE, True),
    ("listing", errno.EACCES, False),
    ("listing", errno.EIO, True),
    ("listing", errno.ENFILE, True),
])
def test_walk_passes_over_what_is_gone_or_out_of_reach_only(scratch_dir, monkeypatch, fails, error, raised):
    data = os.path.join(str(scratch_dir), "data")
    os.makedirs(os.path.join(data, "sub", "deeper"))
    call = os.open

    def opening(path, flags, *args, **kwargs):
        if (path == "sub" and fails == "open") or (path == "." and fails == "listing" and seen and seen[-1] == "sub"):
            raise OSError(error, "failed for the test")
        return call(path, flags, *args, **kwargs)
    seen = []
    monkeypatch.setattr(os, "open", opening)
    try:
        legacy_task._walk_held(data, lambda fd, name, *_: seen.append(os.path.basename(name)))
        assert not raised and seen == ["data"] + (["sub"] if fails == "listing" else [])
    except OSError as ex:
        assert raised and ex.errno == error


def _swapping_when_named(monkeypatch, name, swap):
    """Calls `swap` once, the first time os.lstat or os.open is given a path whose last component is `name`: as
    another user writing in the resource may change it while the files are looked at."""
    done = []
    for call_name in ("lstat", "open"):
        call = getattr(os, call_name)

        def swapping(path, *args, _call=call, **kwargs):
            if not done and isinstance(path, str) and os.path.basename(path) == name:
                done.append(path)
                swap()
            return _call(path, *args, **kwargs)
        monkeypatch.setattr(os, call_name, swapping)
    return done


def _unshared_tree(top):
    # a resource whose files are second names of a cache's blob, and a directory beside it
    outside = os.path.join(top, "cache")
    os.makedirs(os.path.join(outside, "sub"))
    with open(os.path.join(outside, "blob"), "w") as out:
        out.write("cached")
    os.chmod(os.path.join(outside, "blob"), 0o444)
    data = os.path.join(top, "task", "data")
    os.makedirs(os.path.join(data, "sub", "deeper"))
    for name in ("top", "sub/blob", "sub/deeper/blob"):
        os.link(os.path.join(outside, "blob"), os.path.join(data, name))
    return outside, data


@pytest.mark.parametrize("swapped, when", [
    # a directory of the resource swapped for a link to the cache's directory once its files were listed: the
    # copy was made in the cache's directory, and took the place of what lay there under the name
    ("sub", "blob"),
    ("sub/deeper", "blob"),
    ("sub", "deeper"),
], ids=["directory", "deeper-directory", "directory-before-its-own"])
def test_unsharing_makes_and_replaces_nothing_outside(scratch_dir, monkeypatch, swapped, when):
    top = os.path.realpath(str(scratch_dir))
    outside, data = _unshared_tree(top)
    # a second name of the blob in the cache's directory, as a cache keeps them
    os.link(os.path.join(outside, "blob"), os.path.join(outside, "sub", "blob"))
    before = snapshot(outside, fields=KEPT)

    def swap():
        os.rename(os.path.join(data, swapped), os.path.join(data, "moved"))
        os.symlink(os.path.join(outside, "sub"), os.path.join(data, swapped))
    done = _swapping_when_named(monkeypatch, when, swap)
    legacy_task._own_inodes(data)
    monkeypatch.undo()
    assert done
    after = snapshot(outside, fields=KEPT)
    # the blob lost the names in the tree it was copied for, nothing else changed
    assert after == before
    assert sorted(os.listdir(os.path.join(outside, "sub"))) == ["blob"]
    with open(os.path.join(data, "top")) as source:
        assert source.read() == "cached" and os.fstat(source.fileno()).st_nlink == 1


def test_unsharing_keeps_what_a_copy_keeps(scratch_dir):
    # content, mode and times as shutil.copy2 gives them, the file its own; a file with one name, links and a
    # FIFO are left as they are
    top = os.path.realpath(str(scratch_dir))
    outside, data = _unshared_tree(top)
    os.utime(os.path.join(outside, "blob"), ns=(1000000000, 2000000000))
    os.symlink(os.path.join(outside, "blob"), os.path.join(data, "link"))
    os.mkfifo(os.path.join(data, "fifo"))
    with open(os.path.join(data, "own"), "w") as out:
        out.write("own")
    own = os.stat(os.path.join(data, "own")).st_ino
    shutil.copy2(os.path.join(outside, "blob"), os.path.join(top, "reference"))
    legacy_task._own_inodes(data)
    reference = os.stat(os.path.join(top, "reference"))
    for name in ("top", "sub/blob", "sub/deeper/blob"):
        status = os.stat(os.path.join(data, name))
        assert (status.st_mode, status.st_mtime_ns, status.st_nlink) == \
            (reference.st_mode, reference.st_mtime_ns, 1), name
        assert open(os.path.join(data, name)).read() == "cached"
    assert os.readlink(os.path.join(data, "link")) == os.path.join(outside, "blob")
    assert stat.S_ISFIFO(os.lstat(os.path.join(data, "fifo")).st_mode)
    assert os.stat(os.path.join(data, "own")).st_ino == own
    assert os.stat(os.path.join(outside, "blob")).st_nlink == 1
    assert sorted(os.listdir(data)) == ["fifo", "link", "own", "sub", "top"]


def test_generated_unsharing_swaps_change_nothing_outside(scratch_dir, monkeypatch):
    # seeded trees of second names of the cache's blob, a directory of each swapped for a link to the cache's
    # directory at a seeded point of the walk: nothing in the cache is made, replaced or changed
    rng = random.Random(8206)
    for case in range(40):
        top = os.path.join(os.path.realpath(str(scratch_dir)), str(case))
        outside, data = _unshared_tree(top)
        directories = ["sub", "sub/deeper"]
        for index in range(rng.randint(0, 6)):
            parent = rng.choice(directories)
            name = "{}/{}".format(parent, index)
            if rng.random() < 0.4:
                os.mkdir(os.path.join(data, name))
                directories.append(name)
            else:
                os.link(os.path.join(outside, "blob"), os.path.join(data, name))
        swapped = rng.choice(directories)
        when = rng.choice(["blob", "deeper"] + [str(index) for index in range(6)])
        before = snapshot(outside, fields=KEPT)

        def swap():
            os.rename(os.path.join(data, swapped), os.path.join(data, "moved"))
            os.symlink(os.path.join(outside, "sub"), os.path.join(data, swapped))
        _swapping_when_named(monkeypatch, when, swap)
        try:
            legacy_task._own_inodes(data)
        finally:
            monkeypatch.undo()
        after = snapshot(outside, fields=KEPT)
        assert after == before, (case, swapped, when)
        assert os.listdir(os.path.join(outside, "sub")) == [], (case, swapped, when)


def _shared_destination(top):
    # data to place, a directory others may write where it goes, with something at its name already, and a file
    # and a directory outside
    outside = os.path.join(top, "outside")
    _lay_out_tree(outside, {"victim": "canary", "dir/kept": "canary"})
    _lay_out_tree(os.path.join(top, "task"), {"file": "data", "tree/a": "data", "tree/sub/b": "data"})
    shared = os.path.join(top, "parent", "res")
    _lay_out_tree(shared, {"app": "old"})
    os.chmod(shared, 0o777)
    return outside, shared


def _lay_out_tree(root, files):
    for rel, content in files.items():
        os.makedirs(os.path.dirname(os.path.join(root, rel)), exist_ok=True)
        with open(os.path.join(root, rel), "w") as out:
            out.write(content)


@pytest.mark.parametrize("source", ["file", "tree"])
@pytest.mark.parametrize("move", [False, True], ids=["copied", "moved"])
@pytest.mark.parametrize("planted", ["victim", "dir"])
def test_placing_writes_nothing_through_a_link_put_at_the_name(scratch_dir, monkeypatch, source, move, planted):
    # another writer of the destination's directory puts a link out at the destination's name once what lay there
    # is removed: the copy was written through it into the file outside, the move went into the directory outside
    top = os.path.realpath(str(scratch_dir))
    outside, shared = _shared_destination(top)
    destination = os.path.join(shared, "app")
    before = snapshot(outside)
    remove = legacy_task._remove

    def removing(path, *spelt):
        remove(path, *spelt)
        if os.path.basename(path) == "app":
            os.symlink(os.path.join(outside, planted), destination)
    monkeypatch.setattr(legacy_task, "_remove", removing)
    try:
        legacy_task._place(os.path.join(top, "task", source), destination, move)
        placed = True
    except NotADirectoryError:
        # a tree is not renamed over a link
        placed = False
    monkeypatch.undo()
    assert snapshot(outside) == before
    assert placed == (source == "file")
    if placed:
        assert not os.path.islink(destination) and open(destination).read() == "data"
    assert os.path.lexists(os.path.join(top, "task", source)) != move or not placed
    assert [name for name in os.listdir(shared) if name != "app"] == []


@pytest.mark.parametrize("change", ["swapped", "unremovable"])
def test_placing_leaves_what_a_writer_changed_of_its_private_directory(scratch_dir, monkeypatch, caplog, change):
    # once the data took its name, another writer swaps the private directory it was put together in for a link
    # out, or keeps it from being removed: the data stays placed, nothing outside goes, the directory is left
    top = os.path.realpath(str(scratch_dir))
    outside, shared = _shared_destination(top)
    before = snapshot(outside)
    rename, remove = os.rename, legacy_task._remove

    def renaming(source, target, *args, **kwargs):
        rename(source, target, *args, **kwargs)
        if target == "app" and change == "swapped":
            private = [name for name in os.listdir(shared) if name.startswith("private.")][0]
            rename(os.path.join(shared, private), os.path.join(shared, "moved"))
            os.symlink(os.path.join(outside, "dir"), os.path.join(shared, private))

    def removing(path, *spelt):
        if os.path.basename(path).startswith("private."):
            raise PermissionError(13, "Permission denied", path)
        remove(path)
    monkeypatch.setattr(os, "rename", renaming)
    if change == "unremovable":
        monkeypatch.setattr(legacy_task, "_remove", removing)
    with caplog.at_level("WARNING"):
        legacy_task._place(os.path.join(top, "task", "tree"), os.path.join(shared, "app"), False)
    monkeypatch.undo()
    assert snapshot(outside) == before and open(os.path.join(shared, "app", "sub", "b")).read() == "data"
    assert len(os.listdir(shared)) == (3 if change == "swapped" else 2)
    assert any("Cannot remove the directory" in record.getMessage() for record in caplog.records) == \
        (change == "unremovable")


def _messages_layout(top):
    """A task's directory below `top`, as a plain user's, with data whose directory "locked" is root's (the plain
    user cannot remove what it holds) and a tree with a directory closed to its owner (mode 0000), and a canary
    beside; returns the task's directory."""
    task = os.path.join(top, "task")
    _lay_out_tree(os.path.join(top, "outside"), {"victim": "canary"})
    _lay_out_tree(task, {"out/res/a": "data", "out/res/locked/file": "data", "out/dest/locked/file": "old",
                         "tree/a": "data", "tree/sub/closed/zero": "data", "file": "data", "read-only/res/a": "data"})
    hand_over(top)
    for name in ("out/res/locked", "out/dest/locked"):
        for path in (os.path.join(task, name), os.path.join(task, name, "file")):
            os.chown(path, 0, 0)
    os.chmod(os.path.join(task, "tree", "sub", "closed"), 0)
    os.chmod(os.path.join(task, "read-only"), 0o555)
    return task


# (what is done in the task's directory `task` as a plain user, what its error or warning names)
MESSAGE_SHAPES = {
    # the warning named "/proc/self/fd/22/private.vbo8cn44", and the old data was left there, which no message named
    "unshare-data-holding-a-root-owned-directory": (
        lambda task: legacy_task._unshare(os.path.join(task, "out", "res")),
        lambda task: [os.path.join(task, "out", name) for name in os.listdir(os.path.join(task, "out"))
                      if name.startswith("private.")] + ["old/locked/file"]),
    # "Permission denied: 'file'"
    "remove-data-holding-a-root-owned-directory": (
        lambda task: legacy_task._remove_real(os.path.join(task, "out", "res")),
        lambda task: [os.path.join(task, "out", "res", "locked", "file")]),
    "place-over-data-holding-a-root-owned-directory": (
        lambda task: legacy_task._place(os.path.join(task, "file"), os.path.join(task, "out", "dest"), False),
        lambda task: [os.path.join(task, "out", "dest", "locked", "file")]),
    # shutil.Error naming "/proc/self/fd/21/copy/sub/closed/zero"
    "copy-of-a-tree-with-a-closed-directory": (
        lambda task: legacy_task._place(os.path.join(task, "tree"), os.path.join(task, "out", "copy"), False),
        lambda task: [os.path.join(task, "tree", "sub", "closed"), os.path.join(task, "out", "private."),
                      "data/sub/closed"]),
    # no private directory can be made beside the data: "Permission denied: '/proc/self/fd/23/private.doyi2p_g'"
    "place-into-a-directory-closed-to-writing": (
        lambda task: legacy_task._place(os.path.join(task, "file"), os.path.join(task, "read-only", "dest"), False),
        lambda task: [os.path.join(task, "read-only", "private.")]),
    "unshare-in-a-directory-closed-to-writing": (
        lambda task: legacy_task._unshare(os.path.join(task, "read-only", "res")),
        lambda task: [os.path.join(task, "read-only", "private.")]),
    # FileNotFoundError naming "1"
    "a-missing-task-directory": (
        lambda task: legacy_task._place(os.path.join(task, "tasks", "1", "2", "data"), os.path.join(task, "x"),
                                        False),
        lambda task: [os.path.join(task, "tasks") + "'"]),
}


@pytest.mark.skipif(os.geteuid() != 0, reason="root's directory is made for the plain user")
@pytest.mark.parametrize("shape", list(MESSAGE_SHAPES))
def test_errors_and_warnings_name_the_paths_as_the_caller_spells_them(scratch_dir, caplog, shape):
    # each names the path given joined with the part below it, never a way through /proc/self/fd, and what is
    # left that the call did not mean to leave is named; nothing beside the task's directory changes
    top = os.path.realpath(str(scratch_dir))
    task = _messages_layout(top)
    call, named = MESSAGE_SHAPES[shape]
    before = snapshot(os.path.join(top, "outside"))
    with caplog.at_level("WARNING"), as_user("a plain user"):
        try:
            call(task)
            said = []
        except (OSError, shutil.Error) as ex:
            said = [str(ex)]
    said += [record.getMessage() for record in caplog.records if record.levelname == "WARNING"]
    assert said and all("/proc/self/fd" not in text for text in said), said
    for path in named(task):
        assert any(path in text for text in said), (path, said)
    assert snapshot(os.path.join(top, "outside")) == before
    os.chmod(os.path.join(task, "tree", "sub", "closed"), 0o700)


@pytest.mark.skipif(os.geteuid() != 0, reason="root's directories are made for the plain user")
def test_generated_trees_fail_with_messages_that_name_what_they_leave(scratch_dir, caplog):
    # seeded trees holding root's directories and directories closed to their owner, unshared, removed, copied
    # and moved over seeded destinations as a plain user: every error and warning names paths below the task's
    # directory as they are given, none through /proc/self/fd, and every private directory left is named
    rng = random.Random(89606)
    os.chmod(str(scratch_dir), 0o755)
    failures = 0
    calls = [lambda task, data, dest: legacy_task._unshare(data),
             lambda task, data, dest: legacy_task._remove_real(data),
             lambda task, data, dest: legacy_task._place(data, dest, False),
             lambda task, data, dest: legacy_task._place(data, dest, True)]
    for case in range(60):
        top = os.path.join(os.path.realpath(str(scratch_dir)), str(case))
        task = os.path.join(top, "task")
        files = {}
        for index in range(rng.randint(1, 6)):
            files["/".join(rng.choice(["a", "b", "c"]) for _ in range(rng.randint(1, 3))) + "/f%d" % index] = "d"
        for tree in ("out/data", "out/dest"):
            _lay_out_tree(os.path.join(task, tree), {name: content for name, content in files.items()
                                                   if rng.random() < 0.7} or {"f": "d"})
        hand_over(top)
        for root, dirs, _ in os.walk(task):
            for name in dirs:
                if root != task and rng.random() < 0.2:
                    if rng.random() < 0.5:
                        os.chown(os.path.join(root, name), 0, 0)
                        for entry in os.listdir(os.path.join(root, name)):
                            os.lchown(os.path.join(root, name, entry), 0, 0)
                    else:
                        os.chmod(os.path.join(root, name), 0)
        if rng.random() < 0.2:
            # no private directory can be made beside the data
            os.chmod(os.path.join(task, "out"), 0o555)
        caplog.clear()
        with caplog.at_level("WARNING"), as_user("a plain user"):
            try:
                rng.choice(calls)(task, os.path.join(task, "out", "data"), os.path.join(task, "out", "dest"))
                said = []
            except (OSError, shutil.Error) as ex:
                said = [str(ex)]
                failures += 1
        said += [record.getMessage() for record in caplog.records if record.levelname == "WARNING"]
        assert all("/proc/self/fd" not in text and task in text for text in said), (case, said)
        left = [name for name in os.listdir(os.path.join(task, "out")) if name.startswith("private.")]
        assert all(any(os.path.join(task, "out", name) in text for text in said) for name in left), (case, said)
        for root, dirs, _ in os.walk(top):
            for name in dirs:
                os.chmod(os.path.join(root, name), 0o755)
    assert failures > 10, failures


def test_unsharing_a_tree_writes_nothing_where_a_writer_swaps_a_name_made(scratch_dir, monkeypatch):
    # another writer of the directory swaps each directory made there for a link out as soon as it appears: the
    # copy was written through the link into the directory outside
    top = os.path.realpath(str(scratch_dir))
    outside, shared = _shared_destination(top)
    _lay_out_tree(os.path.join(shared, "tree"), {"a": "data", "sub/b": "data"})
    before = snapshot(outside)
    mkdir, swapped = os.mkdir, []

    def making(path, *args, **kwargs):
        mkdir(path, *args, **kwargs)
        if isinstance(path, str) and os.path.dirname(os.path.realpath(path)) == os.path.realpath(shared):
            os.rename(path, path + ".moved")
            os.symlink(os.path.join(outside, "dir"), path)
            swapped.append(path)
    monkeypatch.setattr(os, "mkdir", making)
    try:
        legacy_task._unshare(os.path.join(shared, "tree"))
    except OSError:
        pass
    monkeypatch.undo()
    assert swapped and snapshot(outside) == before
    assert {name: open(os.path.join(shared, "tree", name)).read() for name in ("a", "sub/b")} == \
        {"a": "data", "sub/b": "data"}


@pytest.mark.parametrize("planted", [
    # the copy could not take the name, nor the data moved aside take it back: the private directory the data was
    # moved to was removed with it
    "tree/planted",
    "tree",
], ids=["a-directory-with-a-file", "a-file"])
def test_unsharing_a_tree_keeps_the_data_a_writer_keeps_from_its_name(scratch_dir, monkeypatch, caplog, planted):
    # another writer of the directory puts something at the data's name once the data has moved aside for its
    # copy: the data stays where it moved, which the error and a warning name, and nothing else is left there (the
    # copy that could not take the name is no data of its own)
    top = os.path.realpath(str(scratch_dir))
    _, shared = _shared_destination(top)
    tree = os.path.join(shared, "tree")
    _lay_out_tree(tree, {"a": "data", "sub/b": "data"})
    rename, renamed = legacy_task._rename_held, []

    def renaming(name, new_name, *args):
        rename(name, new_name, *args)
        if not renamed:
            renamed.append(name)
            _lay_out_tree(shared, {planted: "planted"})
    monkeypatch.setattr(legacy_task, "_rename_held", renaming)
    with caplog.at_level("WARNING"), pytest.raises(OSError) as error:
        legacy_task._unshare(tree)
    kept = [os.path.join(shared, name, "old") for name in os.listdir(shared) if name.startswith("private.")]
    assert len(kept) == 1 and kept[0] in str(error.value), (kept, str(error.value))
    assert any(kept[0] in record.getMessage() for record in caplog.records if record.levelname == "WARNING")
    assert {name: open(os.path.join(kept[0], name)).read() for name in ("a", "sub/b")} == \
        {"a": "data", "sub/b": "data"}
    assert os.listdir(os.path.dirname(kept[0])) == ["old"]


def test_unsharing_a_tree_keeps_what_a_copy_keeps(scratch_dir):
    # the tree takes a copy of its own in its place, links in it kept as links, nothing left beside it
    top = os.path.realpath(str(scratch_dir))
    outside, shared = _shared_destination(top)
    tree = os.path.join(shared, "tree")
    _lay_out_tree(tree, {"a": "data", "sub/b": "data"})
    os.link(os.path.join(outside, "victim"), os.path.join(tree, "hard"))
    os.symlink("../a", os.path.join(tree, "sub", "link"))
    os.chmod(os.path.join(tree, "sub"), 0o555)
    inode = os.stat(os.path.join(tree, "a")).st_ino
    legacy_task._unshare(tree)
    assert os.stat(os.path.join(tree, "a")).st_ino != inode
    assert os.readlink(os.path.join(tree, "sub", "link")) == "../a"
    assert stat.S_IMODE(os.stat(os.path.join(tree, "sub")).st_mode) == 0o555
    assert os.stat(os.path.join(outside, "victim")).st_nlink == 1
    assert open(os.path.join(tree, "hard")).read() == "canary"
    assert sorted(os.listdir(shared)) == ["app", "tree"]


@pytest.mark.skipif(os.geteuid() != 0, reason="the plain user is taken on as root")
@pytest.mark.parametrize("who", ["this user", "a plain user"])
@pytest.mark.parametrize("how", ["copied", "moved", "unshared"])
def test_read_only_trees_placed_and_unshared_as_they_are(scratch_dir, who, how):
    # a directory moved to another directory needs write for whoever moves it: a plain user's read-only tree, or
    # its copy put together in a private directory, could not be renamed into place, and the data was not placed
    # (a copy of it was, before) nor kept in place with a copy of its own
    top = os.path.realpath(str(scratch_dir))
    source = os.path.join(top, "child", "out", "app")
    _lay_out_tree(source, {"a": "data", "sub/b": "data"})
    os.makedirs(os.path.join(top, "parent", "res"))
    if who == "a plain user":
        hand_over(top)
    for name, mode in (("sub/b", 0o444), ("sub", 0o500), (".", 0o555)):
        os.chmod(os.path.join(source, name), mode)
    fields = ("kind", "mode", "owner", "content")
    before = snapshot(source, fields=fields)
    destination = source if how == "unshared" else os.path.join(top, "parent", "res", "app")
    with as_user(who):
        if how == "unshared":
            legacy_task._unshare(source)
        else:
            legacy_task._place(source, destination, how == "moved")
    assert snapshot(destination, fields=fields) == before
    assert os.path.lexists(source) == (how != "moved")
    assert sorted(os.listdir(os.path.dirname(destination))) == ["app"]


@pytest.mark.skipif(os.geteuid() != 0, reason="the plain user is taken on as root")
def test_generated_read_only_trees_placed_and_unshared_by_a_plain_user(scratch_dir):
    # seeded trees of directories a copy can read (of modes with and without write), files and links, copied,
    # moved or unshared by the plain user that owns them: each arrives as it was, beside a file outside that
    # keeps content, mode and owner
    rng = random.Random(8213)
    hand_over(str(scratch_dir))
    fields = ("kind", "mode", "owner", "content")
    for case in range(30):
        top = os.path.join(os.path.realpath(str(scratch_dir)), str(case))
        outside = _cached_blob(top)
        source = os.path.join(top, "child", "app")
        directories, modes = [source], []
        os.makedirs(source)
        os.makedirs(os.path.join(top, "parent"))
        for index in range(rng.randint(1, 10)):
            path = os.path.join(rng.choice(directories), str(index))
            kind = rng.choice(["dir", "file", "link"])
            if kind == "dir":
                os.mkdir(path)
                directories.append(path)
            elif kind == "file":
                with open(path, "w") as out:
                    out.write(path)
                modes.append((path, rng.choice([0o444, 0o600, 0o755])))
            else:
                os.symlink(rng.choice([outside, "0", ".."]), path)
        modes.extend((path, rng.choice([0o500, 0o555, 0o700, 0o755])) for path in directories)
        hand_over(top)
        for path, mode in sorted(modes, reverse=True):
            os.chmod(path, mode)
        before, kept = snapshot(source, fields=fields), snapshot(os.path.dirname(outside))
        how = rng.choice(["copied", "moved", "unshared"])
        destination = source if how == "unshared" else os.path.join(top, "parent", "app")
        with as_user("a plain user"):
            if how == "unshared":
                legacy_task._unshare(source)
            else:
                legacy_task._place(source, destination, how == "moved")
        assert snapshot(destination, fields=fields) == before, (case, how)
        assert os.path.lexists(source) == (how != "moved"), (case, how)
        assert snapshot(os.path.dirname(outside)) == kept, (case, how)


@pytest.mark.parametrize("tree", [False, True], ids=["file", "tree"])
@pytest.mark.parametrize("swapped", ["res", "res/sub"])
def test_unsharing_replaces_nothing_through_a_link_put_on_the_way(scratch_dir, tree, swapped):
    # once the data's path was spelt, another writer of the parent's directory swaps a directory on the way for a
    # link to a directory outside that holds data of the same name: that data was replaced by copies of this user's
    top = os.path.realpath(str(scratch_dir))
    parent, outside = os.path.join(top, "parent"), os.path.join(top, "outside")
    data = {"res/sub/deeper/app/f": "data"} if tree else {"res/sub/deeper/app": "data"}
    for root in (parent, outside):
        _lay_out_tree(root, data)
    os.link(os.path.join(outside, *list(data)[0].split("/")), os.path.join(top, "second name"))
    before = snapshot(outside)
    os.rename(os.path.join(parent, swapped), os.path.join(parent, swapped + ".moved"))
    os.symlink(os.path.join(outside, swapped), os.path.join(parent, swapped))
    with pytest.raises(safepath.Blocked):
        legacy_task._unshare(os.path.join(parent, "res", "sub", "deeper", "app"))
    assert snapshot(outside) == before


class _Listing(object):
    # what os.scandir gives, read whole (as copytree reads it)
    def __init__(self, entries):
        self.entries = entries

    def __enter__(self):
        return iter(self.entries)

    def __exit__(self, *exc_info):
        return False

    def __iter__(self):
        return iter(self.entries)


@pytest.mark.parametrize("swapped, planted", [
    ("tree/a", "outside/victim"),
    ("tree/a", os.devnull),
    ("tree/sub", "outside/dir"),
], ids=["file-for-a-link-out", "file-for-a-link-to-a-device", "directory-for-a-link-out"])
def test_copies_open_nothing_a_writer_swaps_in_once_listed(scratch_dir, monkeypatch, swapped, planted):
    # another writer of the data swaps an entry for a link once the copy listed its directory: the copy opened
    # what the link leads to, a file or a directory outside or a device, and placed what it read there
    top = os.path.realpath(str(scratch_dir))
    outside, shared = _shared_destination(top)
    before = snapshot(outside)
    entry = os.path.join(top, "task", swapped)
    scandir, listdir, done = os.scandir, os.listdir, []

    def swap(names):
        if not done and os.path.basename(entry) in names:
            done.append(entry)
            os.rename(entry, entry + ".moved")
            os.symlink(os.path.join(top, planted), entry)

    def scanning(*args):
        with scandir(*args) as entries:
            entries = list(entries)
        swap([found.name for found in entries])
        return _Listing(entries)

    def listing(*args):
        names = listdir(*args)
        swap(names)
        return names
    monkeypatch.setattr(os, "scandir", scanning)
    monkeypatch.setattr(os, "listdir", listing)
    destination = os.path.join(shared, "app")
    legacy_task._place(os.path.join(top, "task", "tree"), destination, False)
    monkeypatch.undo()
    assert done and snapshot(outside) == before
    # nothing read through the link: the link copied as a link, the files placed hold the data's content only
    placed = snapshot(destination, fields=("kind", "content")) if os.path.lexists(destination) else {}
    assert os.path.islink(os.path.join(destination, os.path.relpath(entry, os.path.join(top, "task", "tree"))))
    assert all(content == b"data" for kind, content in placed.values() if stat.S_ISREG(kind)), placed


@pytest.mark.skipif(os.geteuid() != 0, reason="another user's file is made as root")
@pytest.mark.parametrize("copied", [
    lambda data, destination: legacy_task._own_inodes(data),
    lambda data, destination: legacy_task._unshare(os.path.join(data, "tool")),
    lambda data, destination: legacy_task._unshare(data),
    lambda data, destination: legacy_task._place(data, destination, False),
    lambda data, destination: legacy_task._place(os.path.join(data, "tool"), destination, False),
], ids=["second-names", "file", "tree", "tree-placed", "file-placed"])
def test_copies_keep_no_set_id_bits_of_another_owner(scratch_dir, copied):
    # another user's set-user-ID and set-group-ID program, a second name of it in the data: root's copy of it was
    # a set-ID program of root's; root's own keeps its bits
    top = os.path.realpath(str(scratch_dir))
    data = os.path.join(top, "data")
    _lay_out_tree(data, {"tool": "#!/bin/sh\n", "own": "#!/bin/sh\n"})
    os.chown(os.path.join(data, "tool"), PLAIN_UID, PLAIN_UID)
    os.link(os.path.join(data, "tool"), os.path.join(top, "second"))
    os.link(os.path.join(data, "own"), os.path.join(top, "own second"))
    for name in ("tool", "own"):
        os.chmod(os.path.join(data, name), 0o6755)
    destination = os.path.join(top, "placed")
    copied(data, destination)
    for where in (data, destination):
        if os.path.isdir(where):
            tool, own = (os.stat(os.path.join(where, name)) for name in ("tool", "own"))
        elif os.path.lexists(where):
            tool, own = os.stat(where), None
        else:
            continue
        assert (tool.st_uid, stat.S_IMODE(tool.st_mode)) in ((PLAIN_UID, 0o6755), (0, 0o755)), where
        assert own is None or stat.S_IMODE(own.st_mode) == 0o6755
    assert stat.S_IMODE(os.stat(os.path.join(top, "second")).st_mode) == 0o6755


def test_resource_files_removed_keep_the_modes_of_other_names(world, tmp_path):
    # the row of the removal through the service's record: a hard link to a file outside and a file of mode 0444
    task = world.task(Parent, 70)
    write_in_task(task, "out/data/ro", "x")
    os.chmod(task.path("out/data/ro"), 0o444)
    (tmp_path / "cached").write_text("cached")
    os.chmod(str(tmp_path / "cached"), 0o644)
    os.link(str(tmp_path / "cached"), task.path("out/data/blob"))
    world.service.on("GET", "resource/521", (200, rest_resource(521, 70, "out/data")))
    task.remove_resource_files(521)
    assert not os.path.lexists(task.path("out/data"))
    assert stat.S_IMODE(os.stat(str(tmp_path / "cached")).st_mode) == 0o644
    assert (tmp_path / "cached").read_text() == "cached"


WAITS = [
    ("wait_task_completed", (5,), {}, [5], COMPLETED, True),
    ("wait_all_tasks_completed", ([5, 6],), {}, [5, 6], COMPLETED, True),
    ("wait_all_tasks_stop_executing", ([5],), {}, [5], STOPPED, True),
    ("wait_any_task_completed", ([5, 6],), {}, [5, 6], FINISHED, False),
    ("wait_any_task_completed", ([5, 6],), {"wait_for_unknown": True}, [5, 6], STOPPED, False),
]


@pytest.mark.parametrize("method, args, kwargs, ids, statuses, wait_all", WAITS)
def test_wait_helpers_ask_the_server(world, method, args, kwargs, ids, statuses, wait_all):
    task = world.task(Parent, 90)
    world.rpc.handlers["wait_tasks"] = True
    with pytest.raises(ce.WaitTask):
        getattr(task, method)(*args, state="s1", **kwargs)
    assert world.rpc.calls == [("wait_tasks", 90, ids, statuses, wait_all)]
    assert task.ctx["WAIT_STATE"] == "s1"


def test_restart_once(world):
    task = world.task(Parent, 90)
    world.rpc.handlers["wait_tasks"] = True
    world.service.on("GET", "task/5", (200, {"id": 5, "status": "EXCEPTION"}))
    world.service.on("GET", "task/6", (200, {"id": 6, "status": "SUCCESS"}))
    world.service.on("PUT", "batch/tasks/start", (200, [{"id": 5, "status": "SUCCESS"}]))
    with pytest.raises(ce.WaitTask):
        task.wait_all_tasks_completed_restart_once([5, 6])
    assert world.rpc.calls[-1] == ("wait_tasks", 90, [5, 6], STOPPED, True)
    assert world.service.last("PUT", "batch/tasks/start") is None
    with pytest.raises(ce.WaitTask):
        task.wait_all_tasks_completed_restart_once([5, 6])
    assert body(world.service.last("PUT", "batch/tasks/start")) == {"id": [5]}
    assert world.rpc.calls[-1] == ("wait_tasks", 90, [5, 6], COMPLETED, True)
    requests = len(world.service.requests)
    assert task.wait_all_tasks_completed_restart_once([5, 6]) is None     # restarted once only
    assert len(world.service.requests) == requests

    # without tasks: the children, straight to the restart
    other = world.task(Parent, 91)
    world.rpc.handlers["list_tasks_legacy"] = [6]
    world.rpc.handlers["wait_tasks"] = xmlrpc.client.Fault(1, "NothingToWait")
    assert other.wait_all_tasks_completed_restart_once(None) is None
    assert world.rpc.calls[-2][:2] == ("list_tasks_legacy", {"parent_id": 91, "hidden": True, "show_childs": True,
                                                             "load": False})


def test_postprocess_kills_registered_processes_still_running(world, monkeypatch):
    from drovik.droviksdk import process
    task = world.task(Parent, 80)
    sleeping = process.run_process(["sleep", "1000"], wait=False)
    terminated = process.run_process(["sleep", "1000"], wait=False, time_to_kill=5)
    finished = process.run_process(["true"])
    assert sleeping.poll() is None and terminated.poll() is None
    # the grace period after SIGTERM ends when the process is reaped
    monkeypatch.setattr(process, "time", types.SimpleNamespace(sleep=lambda seconds: terminated.wait(),
                                                               time=process.time.time))
    task.postprocess()
    assert (sleeping.returncode, terminated.returncode, finished.returncode) == (-signal.SIGKILL, -signal.SIGTERM, 0)
    assert agent_calls(world, "register_process") == [(sleeping.pid,), (terminated.pid,), (finished.pid,)]
    assert sleeping.rpid == 10000 + sleeping.pid
    assert task.ctx["__coredumps_info"] == []


def _gdb_toolkit(world, tmp_path):
    """A GDB tool environment: its resource listed by the service, its tarball served by the agent."""
    script = tmp_path / "toolkit" / "gdb" / "bin" / "gdb"
    script.parent.mkdir(parents=True)
    script.write_text("#!/bin/sh\nprintf '{}'\n".format(TRACE.replace("\n", "\\n")))
    script.chmod(0o755)
    tarball = str(tmp_path / "gdb.tar.gz")
    with tarfile.open(tarball, "w:gz") as archive:
        archive.add(str(tmp_path / "toolkit" / "gdb"), "gdb")
    world.service.on("GET", "resource", (200, {"items": [rest_resource(
        300, 1, "gdb.tar.gz", state="READY", type="GDB_TOOLKIT",
        attributes={"released": "stable", "version": "8.0.1", "platform": "any"})], "total": 1}))
    world.agent.resources[300] = {"path": tarball}


def test_core_dumps_after_execution(world, tmp_path, monkeypatch):
    from drovik.droviksdk import process
    from drovik.sdk2.helpers import gdb
    # a core is taken once its size stays the same between two looks
    monkeypatch.setattr(gdb, "get_core_path", functools.partial(gdb.get_core_path, sleep=lambda seconds: None))
    monkeypatch.setenv("PATH", os.environ["PATH"])           # the GDB environment joins the search path
    _gdb_toolkit(world, tmp_path)
    task = world.task(Parent, 81)
    from_core_dir = process.run_process(["sh", "-c", "true"])
    from_agent = process.run_process(["true"])
    core_dir_file = os.path.join(world.dirs["cores"], "sh.{}.11".format(from_core_dir.pid))
    with open(core_dir_file, "wb") as out:
        out.write(b"core")
    agent_core = str(tmp_path / "agent-core")
    with open(agent_core, "wb") as out:
        out.write(b"other core")
    world.agent.cores[from_agent.rpid] = agent_core

    task.postprocess()
    info = task.ctx["__coredumps_info"]
    assert [(i["pid"], i["core_file"]) for i in info] == [(from_core_dir.pid, "sh.{}.11".format(from_core_dir.pid)),
                                                          (from_agent.pid, "agent-core")]
    registered = {args[1]: args for args in agent_calls(world, "resource_register")}
    assert registered["FILTERED_GDB_TRACEBACK"][4] == {"ttl": "120"}
    assert [i["core_resource"] for i in info] == [r["id"] for r in world.agent.resources.values()
                                                  if r.get("type") == "CORE_DUMP"]
    # the agent linked the core from the host's core directory into the task, and it left that directory
    assert agent_calls(world, "hard_link") == [(core_dir_file, task.path("sh.{}.11".format(from_core_dir.pid)))]
    assert not os.path.exists(core_dir_file)
    assert agent_calls(world, "resource_sync") == [(300, True, False)]     # one GDB environment for both
    name = "sh.{}.11".format(from_core_dir.pid)
    assert open(os.path.join(task.log_path(), name + ".gdb.out.log")).read() == TRACE
    assert os.path.exists(task.path(name + ".gdb_traceback.filtered.html"))
    for line in ("Coredump file {} (4) for process {} was found".format(name, from_core_dir.pid),
                 "GDB traceback is available in task logs:<br />",
                 "href=\"http://proxy.test/logs/{}.gdb.out.log\"".format(name),
                 "GDB filtered traceback is also available:<br />",
                 "COREDUMP was saved as resource:{}<hr/>".format(info[0]["core_resource"])):
        assert line in task.info


def test_core_dumps_without_gdb_are_kept_or_dropped(world, tmp_path):
    from drovik.droviksdk import process
    world.service.on("GET", "resource", (200, {"items": [], "total": 0}))       # no GDB toolkit anywhere
    task = world.task(Parent, 82)
    task.save_gdb_coredump_files = False
    crashed = process.run_process(["true"])
    world.agent.cores[crashed.rpid] = str(tmp_path / "core")
    (tmp_path / "core").write_bytes(b"core")
    task.postprocess()
    assert task.ctx["__coredumps_info"][0]["core_resource"] is None
    assert agent_calls(world, "resource_register") == [] and os.path.exists(str(tmp_path / "core"))


class Backed(legacy_task.ForcedBackupTask):
    executions = 0

    def on_execute(self):
        type(self).executions += 1
        self.mark_resource_ready(601, force_backup=True)


def test_forced_backups_are_waited_for_then_checked(world, caplog, monkeypatch):
    monkeypatch.setattr(Backed, "executions", 0)
    task = world.task(Backed, 60)
    completed = []
    task.on_backup_completed = lambda: completed.append(True)
    world.service.on("GET", "resource/601", (200, rest_resource(601, 60, "out")))
    world.service.on("POST", "resource/601/backup", (201, {"id": 901}))
    world.rpc.handlers["wait_tasks"] = True
    with pytest.raises(ce.WaitTask):
        task.on_execute()
    assert task.ctx["__force_backup_tasks"] == [901] and world.rpc.calls[-1] == ("wait_tasks", 60, [901], STOPPED, True)
    world.service.on("GET", "task/901", (200, {"id": 901, "status": "EXECUTING"}))
    with pytest.raises(ce.WaitTask):
        task.on_execute()                                   # not done yet: waits again
    world.service.on("GET", "task/901", (200, {"id": 901, "status": "FAILURE"}))
    task.on_execute()
    assert Backed.executions == 1 and completed == [True] and "__force_backup_tasks" not in task.ctx
    assert "Backup failed: task #901 has status 'FAILURE'" in caplog.text


def test_small_members(world, monkeypatch, vault_key):
    from drovik.common.types.misc import OSFamily
    from drovik.sdk2 import legacy
    from drovik.sdk2.helpers.process import SingleFileStorage

    class Typed(legacy_task.DrovikTask):
        input_parameters = [type("P", (legacy.DrovikStringParameter,), {"name": "p", "default_value": "x"})]

        def initCtx(self):
            return {"extra": 1}

    task = world.task(Typed, 50)
    assert task.get_default_parameters() == {"p": "x", "extra": 1}
    assert task.release_template.subject is None and task.torvane_info() == (None, None, None)
    assert task.client_info is task.client_info and task.client_info["tasks_dir"] == world.dirs["tasks"]
    assert task.is_arch_compatible("any") and not task.is_arch_compatible(
        next(str(f) for f in OSFamily if str(f) not in (str(OSFamily.from_system_name()), "any")))
    assert task.coredump_dir == world.dirs["cores"]
    with task.current_action("Building"):
        assert list(world.agent.progress.values())[0][0] == "Building"
    assert world.agent.progress == {}
    world.service.on("GET", "vault/data", (200, _vault_record(vault_key[0], b"secret-value")))
    assert task.get_vault_data("o", "n") == "secret-value"
    assert world.service.last("GET", "vault/data").query == {"owner": ["o"], "name": ["n"]}

    # owners come from the task code's owners file, which the program binary does not read
    owners = os.path.join(world.dirs["code"], "projects", ".owners.json")
    os.makedirs(os.path.dirname(owners))
    with open(owners, "w") as out:
        out.write('{"%s": ["alice"]}' % Typed.__module__.replace(".", "/"))
    monkeypatch.setattr(SingleFileStorage, "_instances", {})
    assert Typed.owners == []
    monkeypatch.setattr(SingleFileStorage, "_instances", {})
    monkeypatch.setattr("drovik.common.system.inside_the_binary", lambda: False)
    assert Typed.owners == ["alice"] and legacy_task.DrovikTask.owners == []


def test_environments_are_prepared(world, monkeypatch):
    prepared = []

    class Tool(object):
        def prepare(self):
            prepared.append("prepare")

        def touch(self):
            prepared.append("touch")

    class WithTools(legacy_task.DrovikTask):
        environment = (Tool(), Tool)

    monkeypatch.delenv("VQ_CACHE_DIR", raising=False)
    task = world.task(WithTools, 51)
    task.prepare_environment()
    assert prepared == ["prepare", "touch"] * 2
    assert os.environ["VQ_CACHE_DIR"] == os.path.join(world.dirs["cache"], "vq")
    monkeypatch.delenv("VQ_CACHE_DIR")
    task.privileged = True
    task.prepare_environment()
    assert "VQ_CACHE_DIR" not in os.environ


# The server's records: DRAFT tasks and tasks without the agent -------------------------------------------------


def _tasks(mapping, statuses):
    mapping.Task._get_collection().insert_many([{"_id": k, "exc": {"st": v}} for k, v in statuses.items()])


@pytest.mark.parametrize("statuses, wait_all, pending", [
    ({1: "SUCCESS", 2: "EXECUTING"}, True, [2]),
    ({1: "SUCCESS", 2: "EXECUTING"}, False, None),          # one of any is there already
    ({1: "SUCCESS", 2: "FAILURE"}, True, None),
    ({1: "EXECUTING", 2: "ENQUEUED"}, False, [1, 2]),
])
def test_draft_task_waits_through_a_trigger(mongo, statuses, wait_all, pending):  # noqa: F811
    from drovik.vqdrovik.database import mapping
    _tasks(mapping, statuses)
    task = legacy_task.DrovikTask(10)
    expected = ce.NothingToWait if pending is None else ce.WaitTask
    with pytest.raises(expected):
        task.wait_tasks([1, 2], legacy_task.COMPLETED_STATUSES, wait_all)
    trigger = mapping.TaskStatusTrigger._get_collection().find_one({"_id": 10})
    if pending is None:
        assert trigger is None
    else:
        assert (trigger["targets"], trigger["statuses"], trigger["wait_all"]) == (pending, COMPLETED, wait_all)


def test_draft_task_waits_for_time_and_registers_dependencies(mongo):  # noqa: F811
    from drovik.sdk2 import legacy
    from drovik.vqdrovik.database import mapping
    _tasks(mapping, {10: "DRAFT"})

    class Selecting(legacy_task.DrovikTask):
        input_parameters = [
            type("Many", (legacy.ResourceSelector,), {"name": "many"}),
            type("One", (legacy.ResourceSelector,), {"name": "one"}),
            type("Quiet", (legacy.ResourceSelector,), {"name": "quiet", "register_dependency": False}),
            type("Text", (legacy.DrovikStringParameter,), {"name": "text"}),
        ]

    task = Selecting(10)
    task.ctx.update({"many": "3, 4", "one": 5, "quiet": 6, "text": "7"})
    task.on_enqueue()
    assert mapping.Task._get_collection().find_one({"_id": 10})["req"]["res"] == [3, 4, 5]
    with pytest.raises(ce.WaitTime):
        task.wait_time(60)
    trigger = mapping.TimeTrigger._get_collection().find_one({"_id": 10})
    assert trigger["time"] > trigger["ctime"]


@pytest.mark.parametrize("state, error", [
    ("NOT_READY", None), ("READY", None), ("BROKEN", "Cannot mark the resource ready: Resource #7 is BROKEN"),
    (None, "Invalid resource_id: 7"),
])
def test_resource_ready_without_the_agent(mongo, state, error):  # noqa: F811
    from drovik.vqdrovik.database import mapping
    if state is not None:
        mapping.Resource._get_collection().insert_one({"_id": 7, "state": state})
    task = legacy_task.DrovikTask(1)
    if error:
        with pytest.raises(ce.TaskFailure, match=error):
            task.mark_resource_ready(7)
    else:
        task.mark_resource_ready(7)
        assert mapping.Resource._get_collection().find_one({"_id": 7})["state"] == "READY"


def test_parent_resource_without_the_agent(world, mongo):  # noqa: F811
    from drovik.vqdrovik.database import mapping
    mapping.Resource._get_collection().insert_one({"_id": 510, "state": "NOT_READY"})
    child = world.task(Child, 71, parent_id=70, with_agent=False)
    write_in_task(child, "out/lib.so", "lib")
    world.service.on("GET", "resource/510", (200, rest_resource(510, 70, "lib/lib.so")))
    child.save_parent_task_resource("out/lib.so", 510)
    destination = os.path.join(world.dirs["tasks"], "0", "7", "70", "lib", "lib.so")
    assert open(destination).read() == "lib" and not os.stat(destination).st_mode & stat.S_IWUSR
    assert mapping.Resource._get_collection().find_one({"_id": 510})["state"] == "READY"
