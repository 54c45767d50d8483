"""The first SDK generation: process runner, API wrapper, task base."""

import os

import pytest

from drovik.common import errors as ce
from drovik.droviksdk import drovikapi, process
from drovik.droviksdk import task as legacy_task
from drovik.droviksdk.errors import DrovikSubprocessError, DrovikSubprocessTimeoutError

from __tests__.drovik.common.tests import fakes
from __tests__.drovik.sdk2.tests.sdk_fakes import body, service  # noqa: F401


def _out(proc):
    return proc.stdout.read().decode().strip()


def test_text_commands_split_unless_shell_is_asked(tmp_path):
    assert _out(process.run_process("echo $((1+2))", shell=True, outs_to_pipe=True)) == "3"
    assert _out(process.run_process("echo $((1+2))  'a b'", outs_to_pipe=True)) == "$((1+2)) a b"
    assert _out(process.run_process(["echo", "x;y"], outs_to_pipe=True)) == "x;y"
    with pytest.raises(DrovikSubprocessError, match="died with exit code 3") as info:
        process.run_process(["sh", "-c", "exit 3"])
    assert info.value.returncode == 3
    assert process.run_process(["sh", "-c", "exit 3"], check=False).returncode == 3
    with pytest.raises(DrovikSubprocessTimeoutError, match="interrupted by timeout 0.2"):
        process.run_process(["sleep", "30"], timeout=0.2, timeout_sleep=0.05)
    with pytest.raises(ce.TaskError, match="cmd parameter is empty"):
        process.run_process("")
    with pytest.raises(ce.TaskError, match="Incorrect cmd parameter type"):
        process.run_process(5)
    with pytest.raises(ce.TaskError, match="Work dir for subprocess is not a folder"):
        process.run_process(["true"], work_dir=str(tmp_path / "none"))


def test_log_files_are_unique(tmp_path, monkeypatch):
    monkeypatch.chdir(tmp_path)
    first = process.run_process(["echo", "one"], log_prefix="step")
    second = process.run_process(["echo", "two"], log_prefix="step")
    assert os.path.basename(first.stdout_path) == "step.out.txt"
    assert os.path.basename(second.stdout_path) == "step.out.1.txt"
    assert open(second.stdout_path).read() == "two\n"


@pytest.mark.parametrize("abi, family, ok", [(9, "linux", False), (0, "linux", True), (0, "darwin", False),
                                             (9, "freebsd", True)])
def test_binary_arch(tmp_path, abi, family, ok):
    path = tmp_path / "bin"
    path.write_bytes(b"\x7fELF\x02\x01\x01" + bytes([abi]) + b"\0" * 2100)
    assert process.check_binary_arch(str(path), family) is ok
    small = tmp_path / "small"
    small.write_bytes(b"\x7fELF\x02\x01\x01\x09")
    assert process.check_binary_arch(str(small), "linux")


def test_kill_process_and_environment():
    import subprocess
    proc = subprocess.Popen(["sleep", "30"])
    assert process.kill_process(proc, time_to_kill=2) and proc.returncode is not None
    with process.CustomOsEnviron({"DV_TEST_VAR": "1"}):
        assert os.environ["DV_TEST_VAR"] == "1"
    assert "DV_TEST_VAR" not in os.environ


def test_api_wrapper_urls_and_ids():
    assert drovikapi.Drovik("h", 8080).url == "http://h:8080/drovik/xmlrpc"
    assert drovikapi.Drovik("h").url == "https://h/drovik/xmlrpc"
    assert drovikapi.Drovik("h", 80).url == "http://h/drovik/xmlrpc"
    assert drovikapi.Drovik("https://x/y").url == "https://x/y"
    assert drovikapi.Drovik._to_id("12") == 12
    with pytest.raises(drovikapi.DrovikAPIValidateException, match="Can't convert 'x' to valid ID"):
        drovikapi.Drovik._to_id("x")
    drovikapi.DrovikValidator.check_task_id(5)
    with pytest.raises(drovikapi.DrovikAPIValidateException):
        drovikapi.DrovikValidator.check_release_status("gold")


def test_create_task_drops_private_context(service, monkeypatch):  # noqa: F811
    service.on("POST", "task", (201, {"id": 9}))
    service.on("PUT", "batch/tasks/start", (200, [{"id": 9, "status": "SUCCESS"}]))
    monkeypatch.setattr(drovikapi.Drovik, "get_task", lambda self, task_id: task_id)
    wrapper = drovikapi.Drovik(url="http://unused")
    assert wrapper.create_task("T", "me", "d", context={"__private": 1, "x": 2}, execution_space=3) == 9
    sent = body(service.last("POST", "task"))
    assert sent["context"] == {"x": 2} and sent["requirements"]["disk_space"] == 3 << 20
    service.on("PUT", "batch/tasks/start", (200, [{"id": 9, "status": "ERROR", "message": "no"}]))
    with pytest.raises(ce.TaskNotEnqueued, match="Task #9 is not enqueued: no"):
        wrapper.create_task("T", "me", "d")


@pytest.mark.parametrize("installation, auth, types, allowed", [
    # without the server's authentication the installation decides and nothing is listed
    ("LOCAL", False, None, True),
    ("TEST", False, None, True),
    ("PRODUCTION", False, None, False),
    # alice is among the releasers of every releasable resource; types that cannot be released do not count
    ("PRODUCTION", True, ["TEST_TASK_RESOURCE"], True),
    ("PRODUCTION", True, ["TEST_TASK_RESOURCE", "TEST_TASK_RESOURCE_2"], True),
    # a type this process does not know: who may release it cannot be told
    ("PRODUCTION", True, ["TEST_TASK_RESOURCE", "TEST_TASK_RESOURCE_2", "NO_SUCH_TYPE"], False),
    ("PRODUCTION", True, ["NO_SUCH_TYPE", "TEST_TASK_RESOURCE"], False),
    # one releasable resource she may not release: a type for others, a type without releasers
    ("PRODUCTION", True, ["TEST_TASK_RESOURCE", "TORVANE_API_CLIENT"], False),
    ("PRODUCTION", True, ["LXC_CONTAINER"], False),
    # nothing to release
    ("PRODUCTION", True, ["TEST_TASK_RESOURCE_2", "NO_SUCH_TYPE"], False),
    ("PRODUCTION", True, ["TEST_TASK_RESOURCE_2"], False),
    ("PRODUCTION", True, [], False),
    # more resources than one page holds: the last one counts as much as the first
    ("PRODUCTION", True, ["TEST_TASK_RESOURCE"] * 3001, True),
    ("PRODUCTION", True, ["TEST_TASK_RESOURCE"] * 3000 + ["TORVANE_API_CLIENT"], False),
    # the server counts a resource that is gone when its page is read (None): what it was is unknown
    ("PRODUCTION", True, ["TEST_TASK_RESOURCE"] * 3000 + [None], False),
])
def test_release_permissions(service, monkeypatch, tmp_path, installation, auth, types, allowed):  # noqa: F811
    from drovik.droviksdk.channel import channel
    from drovik.sdk2 import service_resources  # noqa: F401  (the resource types below)
    fakes.use_settings(monkeypatch, tmp_path, {"client": {"rest_url": service.url + "/api/v1.0"},
                                               "common": {"installation": installation},
                                               "server": {"auth": {"enabled": auth}}})
    monkeypatch.setattr(channel, "_rest", None)       # made anew for this test's service
    listed = [_rest_resource(i, name) for i, name in enumerate(types or ()) if name]

    def resources(request):
        offset, limit = int(request.query.get("offset", ["0"])[0]), int(request.query["limit"][0])
        return 200, {"items": listed[offset:offset + limit], "total": len(types)}
    service.on("GET", "resource", resources)
    assert legacy_task.DrovikTask(123).check_release_permissions("alice") is allowed
    if types is None:
        assert service.requests == []
    else:
        # a page of 3,000, and the next one from the 3,001st resource on
        first = {"limit": ["3000"], "task_id": ["123"]}
        assert [r.query for r in service.requests] == [first] + ([dict(first, offset=["3000"])]
                                                                 if len(types) > 3000 else [])


def test_task_paths_waits_and_subtasks(monkeypatch, tmp_path):
    fakes.use_settings(monkeypatch, tmp_path, {"client": {"tasks": {"data_dir": str(tmp_path)}},
                                               "common": {"task": {"execution": {"disk_required": 1,
                                                                                 "required_ram": 1,
                                                                                 "max_restarts": 1}}}})
    try:
        task = legacy_task.DrovikTask(123)
        assert task.path() == task.abs_path() and task.abs_path().startswith(str(tmp_path))
        with pytest.raises(ce.TaskError, match="absolute"):
            task.path("/etc")
        with pytest.raises(ValueError, match="Empty statuses list to wait for"):
            task.wait_tasks([1], ["EXECUTING", "ENQUEUING"], True)
        os.makedirs(task.abs_path())
        os.symlink("/etc", os.path.join(task.abs_path(), "out"))
        with pytest.raises(ce.TaskFailure, match="It is not in current task directory"):
            task._check_resource_path("out/passwd")

        created = []

        class FakeWrapper(object):
            def create_task(self, *args, **kwargs):
                created.append(kwargs)
                return type("T", (), {"id": 5})()
        from drovik.droviksdk import channel
        monkeypatch.setattr(channel.DrovikChannel, "drovik", property(lambda self: FakeWrapper()))
        task.priority = 3
        task.create_subtask("CHILD", "d", priority=9)
        task.create_subtask("CHILD", "d", priority=1)
        assert [c["priority"] for c in created] == [3, 1]
        fresh = legacy_task.DrovikTask()
        assert fresh.status == "DRAFT" and fresh.can_restart() and not fresh.is_finished()
    finally:
        fakes.reset_registry()


def test_repeater_parameters():
    from drovik.droviksdk import parameters as lp
    from drovik.sdk2.legacy import DrovikIntegerParameter

    class Pairs(lp.DictRepeater, lp.DrovikStringParameter):
        pass

    class Items(lp.ListRepeater, lp.DrovikStringParameter):
        pass

    class MoreItems(Items):
        pass
    assert Pairs.cast(("k", "v")) == {"k": "v"} and Pairs.cast([("a", "1"), ("b", "2")]) == {"a": "1", "b": "2"}
    assert Pairs.cast({"x": "y"}) == {"x": "y"} and Pairs.ui.modifiers["repetition"] == "dict"
    with pytest.raises(ValueError, match="Key cannot be empty."):
        Pairs.cast({"": "v"})
    with pytest.raises(ValueError, match="should be a dictionary or a list of key-value pairs"):
        Pairs.cast(5)
    assert Items.cast(["a", "b"]) == ["a", "b"] and Items.cast("") is None
    assert Items.ui.modifiers["repetition"] == "list" and MoreItems.ui.modifiers["repetition"] == "list"
    assert "repetition" not in (lp.DrovikStringParameter.ui.modifiers or {})
    with pytest.raises(TypeError, match="Unsupportable parameter type"):
        class Bad(lp.ListRepeater, DrovikIntegerParameter):
            pass
    with pytest.raises(TypeError, match="Unsupportable base type"):
        class Reversed(lp.DrovikStringParameter, lp.DictRepeater):
            pass
    with pytest.raises(TypeError, match="Unsupportable parameter type"):
        class Crowded(lp.ListRepeater, lp.DrovikStringParameter, DrovikIntegerParameter):
            pass
    assert lp.DrovikGitUrlParameter.name == "git_url" and lp.DrovikGitUrlParameter.required


def test_legacy_stages_count_in_the_context():
    task = legacy_task.DrovikTask(1)
    runs = []
    for _ in range(3):
        with task.memoize_stage.prepare(max_runs=2):
            runs.append(1)
    assert len(runs) == 2
    assert task.ctx["__stage_prepare_exec_count__"] == 2 and task.ctx["__stage_prepare_skip_count__"] == 1


def test_forced_backups_are_checked_once(caplog):
    task = legacy_task.ForcedBackupTask(1)
    completed = []
    task.on_backup_completed = lambda: completed.append(True)
    task.ctx[legacy_task.FORCE_BKUP_CTX] = [10, 11]
    task.check_backups({10: "SUCCESS", 11: "FAILURE"})
    assert completed == [True] and legacy_task.FORCE_BKUP_CTX not in task.ctx
    assert "Backup failed: task #11 has status 'FAILURE'" in caplog.text


class _XmlRpc(object):
    def __init__(self, answers):
        self.calls = []
        self.answers = answers

    def __getattr__(self, name):
        def call(*args):
            self.calls.append((name,) + args)
            return self.answers.get(name)
        return call


def test_xmlrpc_wrapper_calls_by_name_with_ids_as_text(monkeypatch):
    wrapper = drovikapi.Drovik(url="http://unused")
    wrapper._server = _XmlRpc({"list_tasks_legacy": [{"id": 3, "status": "FINISHED", "ctx": '{"a": 1}'}],
                               "ping": "OK"})
    assert wrapper.ping()
    wrapper.set_resource_attribute(7, "ttl")
    wrapper.drop_resource_attribute("8", "ttl")
    wrapper.get_resource_hosts(9, get_all_hosts=True)
    wrapper.set_task_priority(4, 100)
    tasks = wrapper.list_tasks(task_type="T", status="FINISHED", children=False, limit=5)
    assert [(t.id, t.ctx, t.is_ok(), t.is_done()) for t in tasks] == [(3, {"a": 1}, True, True)]
    assert wrapper._server.calls[1:5] == [("set_resource_attr", "7", "ttl", ""), ("drop_resource_attr", "8", "ttl"),
                                          ("get_resource_hosts", "9", True), ("set_task_priority", "4", 100)]
    assert wrapper._server.calls[5] == ("list_tasks_legacy", {"task_type": "T", "hidden": True, "show_childs": False,
                                                              "status": "FINISHED", "limit": 5, "load": True})
    with pytest.raises(drovikapi.DrovikAPIValidateException):
        wrapper.list_tasks(status="SHINY")
    wrapper._server.answers["list_tasks_legacy"] = None
    assert wrapper.list_tasks(get_id_only=True) == []

    # deleting regardless of last use goes through the running task's agent
    from drovik.droviksdk.channel import channel
    deleted = []
    agent = type("Agent", (), {"resource_delete": lambda self, rid: deleted.append(rid)})()
    monkeypatch.setattr(type(channel), "task", property(lambda self: type("T", (), {"agentr": agent, "id": 5})()))
    assert wrapper.delete_resource(11, ignore_last_usage_time=True) is None and deleted == [11]
    wrapper.delete_resource(12)
    assert wrapper._server.calls[-1] == ("delete_resource", "12")
    with pytest.raises(drovikapi.DrovikAPIException, match="Task can only change self context"):
        drovikapi.DrovikRest(url="http://unused").set_task_context_value(6, "k", "v")


class _Rest(object):
    """The REST paths the legacy suspend uses: the batch operation and the task's status."""

    def __init__(self, batch_answer, statuses):
        self.batch_answer = batch_answer
        self.statuses = list(statuses)
        self.suspended = []
        rest = self

        class Batch(object):
            def update(self, ids):
                rest.suspended.extend(ids)
                return rest.batch_answer

        class Task(object):
            def read(self):
                return {"status": rest.statuses.pop(0)}

        self.batch = type("B", (), {"tasks": type("T", (), {"suspend": Batch()})()})()
        self.task = type("Tasks", (), {"__getitem__": lambda self, tid: Task()})()


@pytest.mark.parametrize("answer, statuses, error", [
    ([{"status": "SUCCESS"}], ["SUSPENDING", "SUSPENDED", "EXECUTING"], None),
    ([{"status": "ERROR", "message": "not now"}], [], "Unable to suspend the task: not now"),
    ([], [], "Unable to suspend the task: No result"),
])
def test_legacy_suspend(monkeypatch, tmp_path, answer, statuses, error):
    import socket
    from drovik.common import itertools as citertools
    from drovik.droviksdk.channel import DrovikChannel
    listener = socket.socket()
    listener.bind(("127.0.0.1", 0))
    listener.listen(1)
    fakes.use_settings(monkeypatch, tmp_path, {"client": {"port": listener.getsockname()[1]}})
    rest = _Rest(answer, statuses)
    monkeypatch.setattr(DrovikChannel, "rest", property(lambda self: type("W", (), {"rest": rest})()))
    waited = []

    def waiter(tick, max_tick, max_wait, checker, **kwargs):
        waited.append((tick, max_tick, max_wait))
        while not checker():
            pass
        return True, 0
    monkeypatch.setattr(citertools, "progressive_waiter", waiter)
    try:
        task = legacy_task.DrovikTask(31)
        task.ctx["kill_timeout"] = 120
        if error:
            with pytest.raises(ce.TaskError, match=error):
                task.suspend()
            assert waited == []
            return
        task.suspend()
        assert rest.suspended == [31] and rest.statuses == [] and waited == [(0.1, 30, 120)]
        listener.settimeout(60)
        listener.accept()[0].close()          # the host's client service was woken
    finally:
        listener.close()
        fakes.reset_registry()


def _rest_resource(resource_id, type_name, **extra):
    data = {"id": resource_id, "type": type_name, "description": "built", "file_name": "out/bin", "owner": "team",
            "task": {"id": 123}, "state": "READY", "md5": "0cc1", "vantry_id": "vevuviver:ab", "size": 5000,
            "arch": "linux-4.4.7-1.ng-x86_64-with-ubuntu-16.04-xenial", "attributes": {"released": "stable"},
            "time": {"created": "2024-01-01T01:00:00+01:00"},
            "http": {"proxy": "http://proxy/{}".format(resource_id), "links": ["http://h1/x", "http://h2/x"]}}
    data.update(extra)
    return data


def test_rest_resources_become_legacy_records(service, tmp_path):  # noqa: F811
    from drovik.sdk2 import service_resources
    binary, archive = str(service_resources.DrovikTasksBinary.name), str(service_resources.DrovikTasksArchive.name)
    service.on("GET", "resource/7", (200, _rest_resource(7, binary)))
    service.on("GET", "resource/8", (200, _rest_resource(8, archive, state="NOT_READY", http=None, md5=None)))
    service.on("GET", "resource/9", (200, _rest_resource(9, "NEVER_DECLARED", arch=None, state="BROKEN")))
    rest = drovikapi.DrovikRest()

    first = rest.get_resource("7")
    assert (first.id, first.type, first.task_id, first.file_name, first.owner, first.description) == \
        (7, binary, 123, "out/bin", "team", "built")
    assert (first.url, first.proxy_url, first.file_md5, first.vantry_id) == \
        ("http://h1/x", "http://proxy/7", "0cc1", "vevuviver:ab")
    # the platform gives the arch; the size is in KiB; the time is in seconds since the epoch (UTC)
    assert (first.arch, first.size, first.timestamp, first.complete) == ("linux", 4, 1704067200, 1)
    assert (first.host, first.rsync, first.attributes) == ("", "", {"released": "stable"})
    assert first.is_ready() and first.is_ok() and not first.is_broken()
    assert first.path == os.path.join(str(tmp_path / "tasks"), "3", "2", "123", "out", "bin")

    # a type stored on any arch, no links, no md5: empty texts where nothing is known
    second = rest.get_resource(8)
    assert (second.arch, second.url, second.proxy_url, second.file_md5, second.complete) == ("any", "", "", "", 0)
    assert second.is_ok() and not second.is_ready()
    # a type this process does not know; no arch stands for any
    third = rest.get_resource(9)
    assert (third.type, third.arch) == ("UNKNOWN_RESOURCE", "any")
    assert third.is_broken() and not third.is_ok()

    assert rest.get_resource(404) is None       # no such resource (the fake answers 404)
    service.on("GET", "resource/10", (500, {"reason": "down"}))
    from drovik.common.rest import Client
    with pytest.raises(Client.HTTPError):
        rest.get_resource(10)
    with pytest.raises(drovikapi.DrovikAPIValidateException):
        rest.get_resource("seven")


def _query(service, path):
    return {k: v if len(v) > 1 else v[0] for k, v in service.last("GET", path).query.items()}


def test_rest_resource_and_release_listings(service):  # noqa: F811
    import json
    rest = drovikapi.DrovikRest()
    service.on("GET", "resource", (200, {"items": [_rest_resource(1, "A_TYPE"), _rest_resource(2, "B_TYPE")]}))
    found = rest.list_resources("A_TYPE", omit_failed=True, task_id=5, attribute_name="released",
                                attribute_value="stable", all_attrs={"ttl": "inf"}, limit=0, order_by="-id",
                                owner="team", offset=3, hidden=True, host="ignored")
    assert [r.id for r in found] == [1, 2]
    query = _query(service, "resource")
    assert json.loads(query.pop("attrs")) == {"released": "stable", "ttl": "inf"}
    assert query == {"limit": "3000", "type": "A_TYPE", "order": "-id", "offset": "3", "task_id": "5",
                     "state": "READY,NOT_READY", "owner": "team"}

    # any of the attributes; a plain status is validated; the default limit
    from drovik.sdk2 import service_resources
    rest.list_resources(service_resources.LxcContainer, status="BROKEN", any_attrs={"a": "1", "b": "2"}, arch="linux")
    query = _query(service, "resource")
    assert json.loads(query.pop("attrs")) == {"a": "1", "b": "2"}
    assert query == {"limit": "10", "type": "LXC_CONTAINER", "state": "BROKEN", "any_attr": "True", "arch": "linux"}
    with pytest.raises(drovikapi.DrovikAPIValidateException):
        rest.list_resources(status="GONE")
    service.on("GET", "resource", (200, {"items": []}))
    assert rest.list_resources() == []

    service.on("GET", "release", (200, {"items": [
        {"id": 4, "task_id": 77, "author": "alice", "status": "testing", "subject": "v1.2",
         "time": {"created": "1970-01-02T00:00:00Z"}, "resources": [{"id": 1}]}]}))
    release, = rest.list_releases(resource_type="A_TYPE", release_status="testing", limit=0, task_id=77)
    assert (release.id, release.task_id, release.owner, release.status, release.subject, release.timestamp,
            release.resources) == (4, 77, "alice", "testing", "v1.2", 86400, [{"id": 1}])
    assert _query(service, "release") == {"limit": "3000", "resource_type": "A_TYPE", "release_status": "testing",
                                          "task_id": "77", "include_broken": "False"}
    with pytest.raises(drovikapi.DrovikAPIValidateException):
        rest.list_releases(release_status="gold")
    # a record in an unknown release status is refused as well
    service.on("GET", "release", (200, {"items": [{"id": 5, "status": "shiny"}]}))
    with pytest.raises(drovikapi.DrovikAPIValidateException):
        rest.list_releases()


def test_xmlrpc_wrapper_reads_resources_through_the_channels_rest(service, monkeypatch):  # noqa: F811
    from drovik.droviksdk.channel import channel
    monkeypatch.setattr(channel, "_rest", None)       # made anew for this test's service
    service.on("GET", "resource/7", (200, _rest_resource(7, "X")))
    service.on("GET", "release", (200, {"items": []}))
    service.on("GET", "resource", (200, {"items": [_rest_resource(1, "X")]}))
    wrapper = drovikapi.Drovik(url="http://unused")
    assert wrapper.get_resource(7).id == 7
    assert wrapper.list_releases() == [] and _query(service, "release")["release_status"] == "stable"
    assert [r.id for r in wrapper.list_resources(task_id=1)] == [1]
