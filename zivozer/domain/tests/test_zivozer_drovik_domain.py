"""The task-service domain against a loopback task service whose tasks run
their generated task class in process: a zivozer run through the command line's
run in the DROVIK domain, the creation request, statuses of unfinished and
finished tasks, the tasks resource and the task wrapper's parameters."""

import argparse
import json
import logging
import sys
import uuid

import pytest

if not getattr(sys, "is_standalone_binary", False):
    pytest.skip("the native dispatcher lives in the executable", allow_module_level=True)

from __tests__.drovik.sdk2.tests.sdk_fakes import clean_sdk, service  # noqa: E402,F401
from __tests__.zivozer.domain.tests import dv_fakes, leaf  # noqa: E402
from zivozer.api import sched_pb2, spy_pb2, zivozer_pb2  # noqa: E402
from zivozer.domain import drovik as dv  # noqa: E402
from zivozer.domain import oauth  # noqa: E402
from zivozer.domain.drovik import utils as dv_utils  # noqa: E402

TOKEN = "dv-token-" + uuid.uuid4().hex


@pytest.fixture
def tasks(service, clean_sdk, monkeypatch):  # noqa: F811
    monkeypatch.setattr(oauth, "token", TOKEN)
    monkeypatch.setenv("ZIVOZER_DROVIK_ID", "777")
    leaf.install(monkeypatch)
    fake = dv_fakes.TaskService(service)
    yield fake
    fake.join()


def _run_args(quota):
    return argparse.Namespace(zivozer="OstraneCheckOperationRelease", domain="DROVIK",
                              input=json.dumps({"ostrane_quota": {"quota_name": quota}}), server=False)


def test_a_zivozer_runs_as_a_task_of_its_generated_type(tasks, capsys, caplog):
    from ostrane.check_operation_release.proto.zivozer_dvtask import ZivozerZivozer
    from zivozer.cli import main as cli

    caplog.set_level(logging.DEBUG)
    quota = "ok-" + uuid.uuid4().hex[:8]
    try:
        child = cli.run(_run_args(quota), logging.getLogger("zivozer"))
    except RuntimeError:
        pytest.fail("the task failed: {}".format(tasks.infos))
    assert child.success and child.output.type_url.endswith("/ostrane.check_operation_release.Output")
    assert json.loads(capsys.readouterr().out)["success"] is True

    request = tasks.created[-1]
    assert request["type"] == str(ZivozerZivozer.name)
    assert request["tags"] == ["ZIVOZER", "OstraneCheckOperationRelease"]
    assert request["requirements"] == {"tasks_resource": "777", "caches": {}}
    assert request["priority"] == {"class": "SERVICE", "subclass": "HIGH"}
    fields = {f["name"]: f["value"] for f in request["custom_fields"]}
    assert fields["__zivozer_input__"] == {"ostrane_quota": {"quota_name": quota}}
    assert fields["__zivozer_name__"] == "OstraneCheckOperationRelease"
    assert fields["__zivozer_id__"] and fields["__run_id__"]
    task = tasks.tasks[max(tasks.tasks)]
    assert task["status"] == "SUCCESS", tasks.infos
    assert task["output_parameters"]["zivozer_result"]["success"] is True
    assert task["output_parameters"]["__zivozer_output__"] == {}

    quota = "fail-" + uuid.uuid4().hex[:8]
    with pytest.raises(RuntimeError, match="^Zivozer failed with error: $"):
        cli.run(_run_args(quota), logging.getLogger("zivozer"))
    task_id = max(tasks.tasks)
    assert tasks.tasks[task_id]["status"] == "FAILURE"
    info, failure = tasks.infos[task_id]
    assert "</div>Zivozer failed with error: \nValueError: quota " + quota + "\nTraceback (most recent call last):" in info
    assert failure == "Zivozer job has failed due to python zivozer exception (see above)"
    result = tasks.tasks[task_id]["output_parameters"]["zivozer_result"]
    assert result["is_python_error"] and result["python_error"]["et"] == "builtins:ValueError"
    assert TOKEN not in caplog.text


class Spy(object):
    def __init__(self):
        self.events = []

    def whisper(self, *args, **kwargs):
        self.events.append(args)


def _scheduler(client, use_pelkin=False):
    scheduler = dv.DrovikOutsideScheduler(use_pelkin=False)
    scheduler.use_pelkin = use_pelkin
    scheduler._resolved.update(client=client, owner="team", tasks_resource=55)
    scheduler.spy = Spy()
    return scheduler


def test_only_tasks_in_a_final_status_have_an_outcome(service, clean_sdk):  # noqa: F811
    from drovik.common.rest import Client

    done = zivozer_pb2.JobResult(success=True)
    items = [{"id": 1, "status": "EXECUTING", "output_parameters": {}},
             {"id": 2, "status": "FAILURE", "output_parameters": {}},
             {"id": 3, "status": "SUCCESS", "output_parameters": {"zivozer_result": {"success": True}}},
             {"id": 4, "status": "TIMEOUT", "output_parameters": {}}]
    service.on("GET", "task", (200, {"items": items}))
    scheduler = _scheduler(Client(service.url + "/api/v1.0"))
    for number in range(1, 5):
        scheduler._task_ids["z{}".format(number)] = number
        scheduler._zivozer_ids[number] = "z{}".format(number)
    statuses = list(scheduler.GetStatus(iter(sched_pb2.ZivozerId(id="z{}".format(n)) for n in range(1, 5)), None))
    assert [s.ready for s in statuses] == [False, True, True, True]
    assert statuses[2].result == done and not statuses[1].result.success
    # The running task is not reported as failed.
    assert scheduler.spy.events == [("z2", spy_pb2.Event.FAILURE), ("z3", spy_pb2.Event.SUCCESS),
                                    ("z4", spy_pb2.Event.FAILURE)]
    query = service.last("GET", "task").query
    assert query["id"] == ["1,2,3,4"] and query["limit"] == ["4"]
    with pytest.raises(KeyError):
        list(scheduler.GetStatus(iter([sched_pb2.ZivozerId(id="unknown")]), None))


def test_creation_request_of_a_legacy_task():
    scheduler = _scheduler(None, use_pelkin=True)
    job = zivozer_pb2.JobInstance(id="z", run_id="r")
    job.statement.name = "RemoteExec"
    job.statement.requirements.ram = 2048
    job.statement.requirements.tmpfs = 512
    job.statement.requirements.ttl = 60
    job.statement.requirements.drovik.client_tags = "LXC"
    request = scheduler._creation_request(job)
    assert request["requirements"] == {"tasks_resource": 55, "caches": {}, "ram": 2147483648, "client_tags": "LXC",
                                       "ramdrive": {"type": "tmpfs", "size": 536870912}}
    assert request["type"] == "PELKIN_2" and request["kill_timeout"] == 60 and request["owner"] == "team"
    fields = {f["name"]: f["value"] for f in request["custom_fields"]}
    assert fields["proto_format"] == "json"
    parsed = zivozer_pb2.JobInstance()
    from google.protobuf import json_format
    json_format.Parse(fields["request"], parsed)
    assert parsed == job


def test_custom_tasks_resource_skips_the_upload(monkeypatch):
    monkeypatch.setenv("ZIVOZER_DROVIK_ID", "4242")
    monkeypatch.setattr(oauth, "get_token", lambda: pytest.fail("no token is needed"))
    monkeypatch.setattr(dv_utils, "_upload", lambda *args: pytest.fail("nothing is uploaded"))
    assert dv_utils.tasks_binary_resource("me", True) == "4242"
    monkeypatch.delenv("ZIVOZER_DROVIK_ID")
    monkeypatch.setattr(oauth, "get_token", lambda: None)
    with pytest.raises(RuntimeError, match=r"^Failed to get Drovik OAuth token. Is there valid ssh-key in ssh-agent\?$"):
        dv_utils.tasks_binary_resource("me", True)


def test_task_wrappers_declare_their_parameters():
    from ostrane.check_operation_release.proto.zivozer_dvtask import ZivozerZivozer
    from zivozer.basic.proto.remote_exec_dvtask import ZivozerRemoteExec
    from zivozer.basic.proto.remote_exec_zivozer import RemoteExec

    parameters = ZivozerZivozer.Parameters
    assert parameters.__zivozer_input__.required and parameters.__zivozer_input__.group == "Zivozer input parameters"
    assert parameters.__zivozer_input__.__doc__ == \
        "Protobuf message is too complex to represent as separated fields. Json format is used"
    assert [p.name for p in parameters.ZivozerInputParameters] == ["__zivozer_input__"]
    assert parameters.__zivozer_id__.do_not_copy and parameters.__run_id__.do_not_copy
    assert parameters.zivozer_result.__output__ and parameters.zivozer_result.__reset_on_restart__
    assert ZivozerRemoteExec.__holder_cls__ is RemoteExec and RemoteExec.dvtask_cls is ZivozerRemoteExec
    remote = ZivozerRemoteExec.Parameters
    assert remote.__zivozer_input__.group == "RemoteExec input parameters"
    outputs = [name for name in remote.__custom_parameters_names__ if remote.__parameters__[name].__output__]
    assert set(outputs) == {"zivozer_result", "__zivozer_output__", "output__type_url", "output__value", "success",
                            "error", "is_python_error", "python_error__et", "python_error__ev", "python_error__tb"}
    requirements = dv.BaseZivozer.Requirements()
    assert requirements.ram == 4096 and requirements.cores == 1


def test_implementation_name_of_a_task(monkeypatch):
    from ostrane.check_operation_release.proto.zivozer_dvtask import ZivozerZivozer
    from zivozer.runtime import dispatch

    task = object.__new__(ZivozerZivozer)
    task.__dict__["Parameters"] = type("P", (), {"__zivozer_name__": ""})()
    monkeypatch.setattr(dispatch, "name_to_impl", lambda name: ["A", "B"])
    with pytest.raises(ValueError, match=r"^Uncertainty, found more than one implementation of zivozer Zivozer: "
                                         r"\['A', 'B'\]$"):
        task._zivozer_impl_name()
    monkeypatch.setattr(dispatch, "name_to_impl", lambda name: None)
    with pytest.raises(ValueError, match="^Unknown zivozer type Zivozer$"):
        task._zivozer_impl_name()
    monkeypatch.setattr(dispatch, "name_to_impl", lambda name: ["Only"])
    assert task._zivozer_impl_name() == "Only"


def test_inside_memory_keeps_values_in_the_task_context(monkeypatch):
    from zivozer.api import mem_pb2

    task = type("Task", (), {})()
    task.Context = type("Context", (), {})()
    monkeypatch.setattr(dv, "_current_task", lambda: task)
    memory = dv.DrovikInsideMemory()
    saved = mem_pb2.SaveMessage(Key="child")
    saved.Value.Pack(sched_pb2.ZivozerId(id="z-1"))
    memory.Save(saved, None)
    assert json.loads(task.Context.child)["id"] == "z-1"
    loaded = sched_pb2.ZivozerId()
    assert memory.Load(mem_pb2.LoadMessage(Key="child"), None).Unpack(loaded) and loaded.id == "z-1"
    assert memory.Load(mem_pb2.LoadMessage(Key="never"), None).type_url == ""


def test_saving_a_task_publishes_the_completed_input(monkeypatch):
    from zivozer.basic.proto.remote_exec_dvtask import ZivozerRemoteExec

    given = {"name": "Inner", "unknown": 1}
    task = object.__new__(ZivozerRemoteExec)
    task.__dict__["Requirements"] = ZivozerRemoteExec.Requirements({})
    task.__dict__["Parameters"] = ZivozerRemoteExec.Parameters(
        task, {"__zivozer_input__": given, "__zivozer_name__": "RemoteExec"})
    task.__dict__["Context"] = ZivozerRemoteExec.Context(task)
    completed = zivozer_pb2.JobStatement(name="RemoteExec")
    completed.input.Pack(zivozer_pb2.JobStatement(name="Inner", requirements=zivozer_pb2.Requirements(ram=64)))
    completed.requirements.ram = 2048
    completed.requirements.tmpfs = 16
    seen = []

    def get_init_description(data):
        seen.append(zivozer_pb2.JobStatement.FromString(data))
        return completed.SerializeToString()

    from zivozer.runtime import dispatch
    monkeypatch.setattr(dispatch, "get_init_description", get_init_description)
    task.on_save()
    sent = zivozer_pb2.JobStatement()
    assert seen[0].name == "RemoteExec" and seen[0].input.Unpack(sent) and sent.name == "Inner"
    assert task.Context.initial_input_parameters == given
    # 64-bit integers are texts in protobuf JSON.
    assert task.Parameters.__zivozer_input__ == {"name": "Inner", "requirements": {"ram": "64"}}
    assert task.Requirements.ram == 2048 and task.Requirements.ramdrive.size == 16
    assert task.Context.debug_messages == ["Initialize parameters using '__zivozer_input__'"]


def test_inside_a_task_children_are_subtasks(monkeypatch):
    from drovik import sdk2
    from zivozer.basic.proto.remote_exec_dvtask import ZivozerRemoteExec

    created, enqueued, waits = [], [], []

    class Tasks(object):
        def create(self, request):
            created.append(request)
            return {"id": 9}

    class Child(object):
        def enqueue(self):
            enqueued.append(9)

    class Found(object):
        def first(self):
            return Child()

    class Current(object):
        server = type("Server", (), {"task": Tasks()})()
        owner = "team"

        def __init__(self):
            self.Parameters = type("P", (), {"__run_id__": "run-in", "__zivozer_secret__": "sec-1#token"})()
            self.Requirements = type("R", (), {"tasks_resource": 12})()

        def find(self, id):
            assert id == 9
            return Found()

    class Wait(object):
        def __init__(self, tasks, statuses, wait_all=True):
            self.args = (tasks, set(statuses), wait_all)

        def __call__(self, task):
            waits.append(self.args)

    current = Current()
    monkeypatch.setattr(dv, "_current_task", lambda: current)
    monkeypatch.setattr(sdk2, "WaitTask", Wait)
    scheduler = dv.DrovikZivozerScheduler()
    assert type(scheduler) is dv.DrovikInsideScheduler and not scheduler.use_pelkin
    scheduler.spy = Spy()
    job = zivozer_pb2.JobInstance(parent_id="parent")
    job.statement.name = "RemoteExec"
    job.statement.input.Pack(zivozer_pb2.JobStatement(name="Inner"))
    zivozer_id = scheduler.Instance(job, None).id
    request = created[0]
    assert request["children"] is True and request["type"] == str(ZivozerRemoteExec.name)
    assert request["requirements"]["tasks_resource"] == 12 and request["owner"] == "team"
    fields = {f["name"]: f["value"] for f in request["custom_fields"]}
    assert fields["__run_id__"] == "run-in" and fields["__zivozer_secret__"] == "sec-1#token"
    assert fields["__zivozer_input__"] == {"name": "Inner"}
    scheduler.Schedule(sched_pb2.ZivozerId(id=zivozer_id), None)
    scheduler.WaitFor(iter([sched_pb2.ZivozerId(id=zivozer_id)]), None)
    assert enqueued == [9]
    assert waits == [([9], set(dv.FINAL_STATUSES), False)]
    assert [event[:2] for event in scheduler.spy.events] == [
        (zivozer_id, spy_pb2.Event.SCHEDULED), (zivozer_id, spy_pb2.Event.LAUNCHED),
        (zivozer_id, spy_pb2.Event.FINISHED)]
