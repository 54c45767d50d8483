"""The local domain: the executor, scheduler, memory and spy services inside the
process. Jobs run through the native dispatcher; each scheduled job runs on a
thread of its own."""

import logging
import threading
import traceback

import grpc
from google.protobuf import any_pb2, empty_pb2, json_format

from zivozer.api import (
    executor_pb2, executor_pb2_grpc, mem_pb2, mem_pb2_grpc, sched_pb2, sched_pb2_grpc, spy_pb2, spy_pb2_grpc,
    zivozer_pb2,
)
from zivozer.runtime import ServicerBase, utils

logger = logging.getLogger(__name__)


def _dispatch():
    from zivozer.runtime import dispatch
    return dispatch


class LocalExecutor(ServicerBase, executor_pb2_grpc.ExecutorServicer):
    """Runs jobs through the native dispatcher on the serving thread."""

    CONTEXT = executor_pb2.ExecutorContext

    def Execute(self, request, context):
        result = zivozer_pb2.JobResult()
        result.ParseFromString(_dispatch().dispatch(request.SerializeToString()))
        return result


class LocalMemory(ServicerBase, mem_pb2_grpc.MemoryServicer):
    """Values by key, kept as the protobuf JSON of the packed value."""

    CONTEXT = mem_pb2.MemoryContext

    def __init__(self):
        self._lock = threading.Lock()
        self._values = {}

    def Save(self, request, context):
        text = json_format.MessageToJson(request.Value)
        with self._lock:
            self._values[request.Key] = text
        return empty_pb2.Empty()

    def Load(self, request, context):
        with self._lock:
            text = self._values.get(request.Key)
        value = any_pb2.Any()
        if text is not None:
            json_format.Parse(text, value)
        return value


def _error_text(exc):
    if isinstance(exc, grpc.RpcError) and callable(getattr(exc, "details", None)):
        return exc.details() or str(exc)
    return "".join(traceback.format_exception_only(type(exc), exc)).strip()


class LocalScheduler(ServicerBase, sched_pb2_grpc.SchedulerServicer):
    """Runs each scheduled job on a thread of its own through the injected executor."""

    CONTEXT = sched_pb2.SchedulerContext

    def __init__(self):
        self._lock = threading.Lock()
        self._jobs = {}      # zivozer id -> JobInstance waiting for Schedule
        self._threads = {}   # zivozer id -> running thread; thread.status is its JobStatus
        self._run_id = None
        self.executor = None
        self.spy = None

    @staticmethod
    def _describe(name, message_class, message):
        holder = _dispatch().get_holder(name)
        return utils.message_repr(getattr(holder, message_class)(), message)

    def Instance(self, request, context):
        job = request
        with self._lock:
            if self._run_id is None:
                self._run_id = utils.generate_run_id()
            job.run_id = self._run_id
        job.id = utils.generate_zivozer_id()
        # The implementation completes the statement with its defaults and requirements.
        completed = zivozer_pb2.JobStatement()
        completed.ParseFromString(_dispatch().get_init_description(job.statement.SerializeToString()))
        job.statement.CopyFrom(completed)
        with self._lock:
            self._jobs[job.id] = job
        metadata = self._describe(job.statement.name, "Input", job.statement.input)
        self._whisper(job.id, spy_pb2.Event.SCHEDULED, run_id=job.run_id, name=job.statement.name,
                      parent=job.parent_id, metadata=metadata)
        return sched_pb2.ZivozerId(id=job.id)

    def Schedule(self, request, context):
        with self._lock:
            job = self._jobs.pop(request.id, None)
            if job is None:
                logger.error('No job description with ID "%s" has been found', request.id)
                return sched_pb2.ZivozerId()
            thread = threading.Thread(target=self._run, args=(job,), name="zivozer-" + job.id, daemon=True)
            thread.status = sched_pb2.JobStatus()
            self._threads[job.id] = thread
        thread.start()
        return request

    def _run(self, job):
        result = zivozer_pb2.JobResult()
        metadata = None
        try:
            self._whisper(job.id, spy_pb2.Event.LAUNCHED, run_id=job.run_id)
            result.CopyFrom(self.executor.execute(job))
        except Exception as e:
            logger.exception('Job "%s" (%s) failed in its scheduler thread', job.id, job.statement.name)
            result.success = False
            result.error = _error_text(e)
        else:
            try:
                metadata = self._describe(job.statement.name, "Output", result.output)
            except Exception:
                logger.exception('Cannot describe the output of job "%s"', job.id)
        try:
            state = spy_pb2.Event.SUCCESS if result.success else spy_pb2.Event.FAILURE
            self._whisper(job.id, state, run_id=job.run_id, metadata=metadata)
        except Exception:
            logger.exception('Cannot report the end of job "%s"', job.id)
        finally:
            # The job's status becomes ready whatever happened above: its waiters
            # must not wait for ever.
            with self._lock:
                status = threading.current_thread().status
                status.result.CopyFrom(result)
                status.ready = True

    def GetStatus(self, request_iterator, context):
        for zivozer_id in request_iterator:
            with self._lock:
                thread = self._threads.get(zivozer_id.id)
                status = sched_pb2.JobStatus()
                if thread is not None:
                    status.CopyFrom(thread.status)
            if thread is None:
                logger.error('No running job with the ID "%s" has been found', zivozer_id.id)
            yield status

    def WaitFor(self, request_iterator, context):
        for zivozer_id in request_iterator:
            with self._lock:
                thread = self._threads.get(zivozer_id.id)
            if thread is None:
                logger.error('No running job with the ID "%s" has been found', zivozer_id.id)
            else:
                thread.join()
        return empty_pb2.Empty()


class LocalSpy(ServicerBase, spy_pb2_grpc.SpyServicer):
    """Keeps the event log of the process's jobs."""

    CONTEXT = spy_pb2.SpyContext

    def __init__(self):
        self._lock = threading.Lock()
        self._log = spy_pb2.SpyLog()

    def Whisper(self, request, context):
        with self._lock:
            self._log.events.add().CopyFrom(request)
        return empty_pb2.Empty()

    def Query(self, request, context):
        with self._lock:
            log = spy_pb2.SpyLog()
            log.CopyFrom(self._log)
        return log
