"""The ZR domain: child zivozers run as single-job vanilla operations of ZR.

`ZrScheduler` uploads the job description and the program, starts an operation
whose only job runs the program with the entry point zivozer.domain.zr.main,
and reads the job's result back from the job's standard error as protobuf JSON
(nothing in it is unpickled).

The module-wide client `ZR_CLIENT` is made on first use, not at import: making
it needs the zivozer token, which may ask the user.
"""

import json
import logging
import os
import sys
import tempfile
import threading

from google.protobuf import empty_pb2, json_format

from zivozer.api import sched_pb2, sched_pb2_grpc, spy_pb2, zivozer_pb2
from zivozer.runtime import ServicerBase, utils

logger = logging.getLogger(__name__)

os.environ["ZR_ALLOW_HTTP_REQUESTS_TO_ZR_FROM_JOB"] = "1"

# The cluster used when neither ZR_CLUSTER_NAME nor ZR_PROXY is set: a
# deployment setting without a built-in value.
DEFAULT_CLUSTER = None

ENTRY_POINT = "zivozer.domain.zr.main:main"
SPEC_FILE = "spec.json"
BINARY_FILE = "zivozer"
TMPFS_PATH = "tmpfs"
FAILED_ERROR = "ZR task failed"
# Milliseconds between two looks at the operations being waited for.
TRACKER_POLL_PERIOD = 1000

_client_lock = threading.Lock()
_client = []


def cluster_name():
    return os.environ.get("ZR_CLUSTER_NAME") or os.environ.get("ZR_PROXY") or DEFAULT_CLUSTER


def _make_client():
    import zr.wrapper as zr_wrapper
    from zivozer.domain.oauth import get_token

    return zr_wrapper.ZrClient(proxy=cluster_name(), token=get_token())


def get_client():
    """The module-wide ZR client, made on first use."""
    with _client_lock:
        if not _client:
            _client.append(_make_client())
        return _client[0]


def __getattr__(name):
    if name == "ZR_CLIENT":
        return get_client()
    raise AttributeError("module {!r} has no attribute {!r}".format(__name__, name))


def _dispatch():
    from zivozer.runtime import dispatch

    return dispatch


def upload_job_instance_spec(zr_client, instance):
    """Uploads the job instance as protobuf JSON; returns its ZR path."""
    with tempfile.NamedTemporaryFile("w", suffix=".json", prefix="zivozer_spec_", delete=False) as stream:
        json.dump(json_format.MessageToDict(instance), stream)
        path = stream.name
    try:
        return zr_client.smart_upload_file(path)
    finally:
        os.unlink(path)


def _program_path(zr_client):
    binary = os.environ.get("ZIVOZER_BINARY")
    if binary:
        return binary
    return zr_client.smart_upload_file(sys.executable)


def _file_path(path, name, executable=False):
    from zr.wrapper.kpath import FilePath

    attributes = {"file_name": name}
    if executable:
        attributes["executable"] = True
    return FilePath(str(path), attributes=attributes)


def build_operation_spec(spec_path, binary_path, requirements, token):
    """The vanilla operation that runs one job."""
    from zr.wrapper.spec_builders import VanillaSpecBuilder

    environment = {"ZIVOZER_BINARY": str(binary_path), "K_PYTHON_ENTRY_POINT": ENTRY_POINT,
                   "ZR_CLUSTER_NAME": cluster_name() or ""}
    task = {
        "job_count": 1,
        "command": "./{} {}".format(BINARY_FILE, SPEC_FILE),
        "environment": environment,
        "file_paths": [_file_path(binary_path, BINARY_FILE, executable=True), _file_path(spec_path, SPEC_FILE)],
    }
    if requirements.cpu:
        task["cpu_limit"] = requirements.cpu
    if requirements.ram:
        task["memory_limit"] = requirements.ram << 20
    if requirements.tmpfs:
        task["tmpfs_path"] = TMPFS_PATH
        task["tmpfs_size"] = requirements.tmpfs << 20
        environment["TMPFS_PATH"] = TMPFS_PATH
    if requirements.disk:
        task["disk_space_limit"] = requirements.disk << 20
    spec = {"secure_vault": {"pelkin_oauth_token": token}, "fail_on_job_restart": True}
    if requirements.disk:
        spec["scheduling_tag_filter"] = "caddock"
    return VanillaSpecBuilder().task("task", task).spec(spec)


def parse_records(stderr):
    """The job result of the last "result" record of a job's standard error."""
    result = None
    if isinstance(stderr, bytes):
        stderr = stderr.decode("utf-8", "replace")
    for line in (stderr or "").splitlines():
        try:
            record = json.loads(line)
        except ValueError:
            continue
        if isinstance(record, dict) and record.get("type") == "result":
            result = zivozer_pb2.JobResult()
            json_format.Parse(record.get("value") or "{}", result, ignore_unknown_fields=True)
    return result


class ZrScheduler(ServicerBase, sched_pb2_grpc.SchedulerServicer):
    CONTEXT = sched_pb2.SchedulerContext

    def __init__(self):
        self._lock = threading.Lock()
        self._jobs = {}         # zivozer id -> JobInstance waiting for Schedule
        self._operations = {}   # zivozer id -> operation id
        self._run_id = None
        self.spy = None

    def Instance(self, request, context):
        logger.debug("Instance")
        job = request
        with self._lock:
            if self._run_id is None:
                self._run_id = utils.generate_run_id()
            job.run_id = self._run_id
        job.id = utils.generate_zivozer_id()
        completed = zivozer_pb2.JobStatement()
        completed.ParseFromString(_dispatch().get_init_description(job.statement.SerializeToString()))
        job.statement.MergeFrom(completed)
        with self._lock:
            self._jobs[job.id] = job
        self._whisper(job.id, spy_pb2.Event.SCHEDULED, run_id=job.run_id, name=job.statement.name,
                      parent=job.parent_id)
        return sched_pb2.ZivozerId(id=job.id)

    def Schedule(self, request, context):
        with self._lock:
            job = self._jobs.pop(request.id, None)
        if job is None:
            logger.error('No job description with ID "%s" has been found', request.id)
            return sched_pb2.ZivozerId()
        logger.debug("Schedule")
        from zivozer.domain.oauth import get_token

        client = get_client()
        spec_path = upload_job_instance_spec(client, job)
        builder = build_operation_spec(spec_path, _program_path(client), job.statement.requirements, get_token())
        operation = client.run_operation(builder, sync=False)
        logger.debug("Operation %s started", operation.id)
        with self._lock:
            self._operations[job.id] = operation.id
        self._whisper(job.id, spy_pb2.Event.LAUNCHED)
        return request

    def _operation(self, zivozer_id):
        from zr.wrapper.operation_commands import Operation

        with self._lock:
            operation_id = self._operations[zivozer_id]
        return Operation(operation_id, client=get_client())

    def GetStatus(self, request_iterator, context):
        for ref in request_iterator:
            operation = self._operation(ref.id)
            state = operation.get_state()
            status = sched_pb2.JobStatus()
            if not state.is_finished():
                yield status
                continue
            status.ready = True
            if state.is_unsuccessfully_finished():
                status.result.success = False
                status.result.error = FAILED_ERROR
                self._whisper(ref.id, spy_pb2.Event.FAILURE)
                yield status
                continue
            jobs = operation.get_jobs_with_error_or_stderr()
            assert len(jobs) == 1, "Expected one job with standard error in operation {}, found {}".format(
                operation.id, len(jobs))
            result = parse_records(jobs[0].get("stderr"))
            if result is None:
                status.result.success = False
                status.result.error = "No result in the job's standard error"
            else:
                status.result.CopyFrom(result)
            self._whisper(ref.id, spy_pb2.Event.SUCCESS if status.result.success else spy_pb2.Event.FAILURE)
            yield status

    def WaitFor(self, request_iterator, context):
        from zr.wrapper.operations_tracker import OperationsTracker

        # Served on a worker thread: no signal handler of its own.
        with OperationsTracker(poll_period=TRACKER_POLL_PERIOD, abort_on_sigint=False, print_progress=False) as tracker:
            for ref in request_iterator:
                operation = self._operation(ref.id)
                logger.info("Waiting for operation {}".format(operation.id))
                tracker.add(operation)
                self._whisper(ref.id, spy_pb2.Event.FINISHED)
            # A failed operation is reported by GetStatus ("ZR task failed"), not here.
            tracker.wait_all(check_result=False)
        return empty_pb2.Empty()
