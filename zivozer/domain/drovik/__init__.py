"""The task-service (Drovik) domain: child zivozers run as tasks of the
task-execution service.

Schedulers create, start and watch one service task per child zivozer; the
inside variant is used by code that itself runs in a task. `BaseZivozer` is the
task class every generated task wrapper derives from: inside a task it turns the
task's parameters into a zivozer input, runs the zivozer through the native
dispatcher and publishes its result and output as task parameters.

A child's result read back from a task is protobuf JSON: nothing in it is
unpickled. Tokens and secret values never reach a log line or an error text.
"""

import base64
import json
import logging
import threading
import time
import traceback

from google.protobuf import any_pb2, empty_pb2, json_format

from drovik import sdk2
from drovik.common import errors as dv_errors
from drovik.common.types import client as ctc
from drovik.common.types.task import Status
from drovik.sdk2 import parameters as sp
from zivozer.api import mem_pb2, mem_pb2_grpc, sched_pb2, sched_pb2_grpc, spy_pb2, zivozer_pb2
from zivozer.domain import oauth
from zivozer.domain.drovik import utils as dv_utils
from zivozer.runtime import ServicerBase
from zivozer.runtime import utils as zutils
from zivozer.runtime.python import base as zbase
from zivozer.runtime.utils import convert

logger = logging.getLogger(__name__)

PELKIN_TASK_TYPE = "PELKIN_2"
FINAL_STATUSES = frozenset(Status.Group.FINISH) | frozenset(Status.Group.BREAK)
STATUS_POLL_INTERVAL = 3


class ProtoFormat(object):
    BINARY = "binary"
    JSON = "json"


def _dispatch():
    from zivozer.runtime import dispatch

    return dispatch


def _current_task():
    return sdk2.Task.current


def _complete_statement(statement):
    """Merges the implementation's defaults and requirements into the statement."""
    completed = zivozer_pb2.JobStatement()
    completed.ParseFromString(_dispatch().get_init_description(statement.SerializeToString()))
    statement.MergeFrom(completed)


def _message_to_dict(message):
    return json_format.MessageToDict(message, preserving_proto_field_name=True)


def _input_of(statement):
    holder = _dispatch().get_holder(statement.name)
    message = holder.Input()
    statement.input.Unpack(message)
    return message


_task_classes = {}
_task_classes_lock = threading.Lock()


def drovik_task_cls(zivozer_name):
    """The generated task class of the implementation named `zivozer_name`."""
    with _task_classes_lock:
        cls = _task_classes.get(zivozer_name)
        if cls is None:
            impl = zutils.import_symbol(_dispatch().impl_class_path(zivozer_name))
            cls = _task_classes[zivozer_name] = impl.__holder_cls__.dvtask_cls
        return cls


def _requirements_fields(requirements):
    fields = {}
    if requirements.tmpfs:
        fields["ramdrive"] = {"type": "tmpfs", "size": requirements.tmpfs << 20}
    if requirements.ram:
        fields["ram"] = requirements.ram << 20
    if requirements.disk:
        fields["disk_space"] = requirements.disk << 20
    if requirements.cpu:
        fields["cores"] = requirements.cpu
    for name in ("container_resource", "client_tags", "dns"):
        value = getattr(requirements.drovik, name)
        if value:
            fields[name] = value
    return fields


class DrovikScheduler(ServicerBase, sched_pb2_grpc.SchedulerServicer):
    """Creating DrovikScheduler (or DrovikZivozerScheduler) gives the outside
    variant when no task runs in the process and the inside variant in a task."""

    CONTEXT = sched_pb2.SchedulerContext

    use_pelkin_default = True

    def __new__(cls, *args, **kwargs):
        if cls in (DrovikScheduler, DrovikZivozerScheduler):
            variant = DrovikInsideScheduler if _current_task() is not None else DrovikOutsideScheduler
            kwargs.setdefault("use_pelkin", cls.use_pelkin_default)
            instance = object.__new__(variant)
            instance.__init__(*args, **kwargs)
            return instance
        return object.__new__(cls)

    def __init__(self, proto_format=ProtoFormat.JSON, use_pelkin=True):
        if getattr(self, "_initialised", False):
            return
        self._initialised = True
        self.proto_format = proto_format
        self.use_pelkin = use_pelkin
        # Reentrant: resolving the tasks resource needs the owner.
        self._lock = threading.RLock()
        self._task_ids = {}      # zivozer id -> task id
        self._zivozer_ids = {}   # task id -> zivozer id
        self._run_id = None
        self._resolved = {}
        self.spy = None

    # Lazily resolved: the REST client, the owner and the tasks resource.

    def _resolve(self, name, make):
        with self._lock:
            if name not in self._resolved:
                self._resolved[name] = make()
            return self._resolved[name]

    @property
    def client(self):
        return self._resolve("client", self._make_client)

    @property
    def owner(self):
        return self._resolve("owner", self._make_owner)

    @property
    def tasks_resource(self):
        return self._resolve("tasks_resource", self._make_tasks_resource)

    def _run_id_for_new_job(self):
        with self._lock:
            if self._run_id is None:
                self._run_id = zutils.generate_run_id()
            return self._run_id

    def _custom_fields(self, job):
        statement = job.statement
        if self.use_pelkin:
            if self.proto_format == ProtoFormat.BINARY:
                request = base64.b64encode(job.SerializeToString()).decode("ascii")
            else:
                request = json_format.MessageToJson(job)
            return [{"name": "proto_format", "value": self.proto_format}, {"name": "request", "value": request}]
        fields = [
            {"name": "__zivozer_input__", "value": _message_to_dict(_input_of(statement))},
            {"name": "__zivozer_id__", "value": job.id},
            {"name": "__zivozer_name__", "value": statement.name},
            {"name": "__run_id__", "value": job.run_id},
        ]
        secret = self._task_secret()
        if secret:
            # The reference's text form only, never the secret's value.
            fields.append({"name": "__zivozer_secret__", "value": str(secret)})
        return fields

    def _task_secret(self):
        return None

    def _creation_request(self, job):
        statement = job.statement
        requirements = {"tasks_resource": self.tasks_resource, "caches": {}}
        requirements.update(_requirements_fields(statement.requirements))
        request = {
            "description": statement.name,
            "tags": ["ZIVOZER", statement.name],
            "requirements": requirements,
            "owner": self.owner,
            "priority": {"class": "SERVICE", "subclass": "HIGH"},
            "type": PELKIN_TASK_TYPE if self.use_pelkin else str(drovik_task_cls(statement.name)),
            "custom_fields": self._custom_fields(job),
        }
        if statement.requirements.ttl:
            request["kill_timeout"] = statement.requirements.ttl
        return request

    def Instance(self, request, context):
        job = request
        _complete_statement(job.statement)
        job.id = zutils.generate_zivozer_id()
        job.run_id = self._run_id_for_new_job()
        task = self.client.task.create(self._creation_request(job))
        task_id = task["id"]
        with self._lock:
            self._task_ids[job.id] = task_id
            self._zivozer_ids[task_id] = job.id
        logger.info("Drovik task created for zivozer '%s': %s", job.id, dv_utils.task_link(task_id))
        self._whisper(job.id, spy_pb2.Event.SCHEDULED, run_id=job.run_id, name=job.statement.name,
                      parent=job.parent_id)
        return sched_pb2.ZivozerId(id=job.id)

    def _task_id(self, zivozer_id):
        with self._lock:
            return self._task_ids[zivozer_id]

    def _parse_result(self, output_parameters):
        result = zivozer_pb2.JobResult()
        if self.use_pelkin and output_parameters.get("response"):
            response = output_parameters["response"]
            if self.proto_format == ProtoFormat.BINARY:
                result.ParseFromString(base64.b64decode(response))
            else:
                json_format.Parse(response if isinstance(response, str) else json.dumps(response), result)
        elif output_parameters.get("zivozer_result") is not None:
            value = output_parameters["zivozer_result"]
            json_format.Parse(value if isinstance(value, str) else json.dumps(value), result,
                              ignore_unknown_fields=True)
        return result

    def GetStatus(self, request_iterator, context):
        zivozer_ids = [ref.id for ref in request_iterator]
        task_ids = [self._task_id(zivozer_id) for zivozer_id in zivozer_ids]
        answer = self.client.task.read(id=",".join(str(task_id) for task_id in task_ids),
                                       fields="status,output_parameters", limit=len(task_ids))
        for task in answer["items"]:
            with self._lock:
                zivozer_id = self._zivozer_ids[task["id"]]
            status = sched_pb2.JobStatus(ready=task["status"] in FINAL_STATUSES)
            status.result.CopyFrom(self._parse_result(task.get("output_parameters") or {}))
            # Only a task in a final status has an outcome; one still running is
            # reported not ready and is not told to the spy.
            if status.ready:
                state = spy_pb2.Event.SUCCESS if status.result.success else spy_pb2.Event.FAILURE
                self._whisper(zivozer_id, state)
            yield status


class DrovikZivozerScheduler(DrovikScheduler):
    """Runs every child as its zivozer's own generated task type."""

    use_pelkin_default = False


class DrovikOutsideScheduler(DrovikScheduler):
    """The scheduler of code that runs outside the task service."""

    def __init__(self, proto_format=ProtoFormat.JSON, use_pelkin=True):
        if getattr(self, "_initialised", False):
            return
        super(DrovikOutsideScheduler, self).__init__(proto_format, use_pelkin)
        if use_pelkin:
            oauth.create_or_update_oauth_token()

    def _make_client(self):
        return oauth.drovik_client()

    def _make_owner(self):
        return dv_utils.drovik_owner()

    def _make_tasks_resource(self):
        return dv_utils.tasks_binary_resource(self.owner, not self.use_pelkin)

    def Schedule(self, request, context):
        task_id = self._task_id(request.id)
        answer = self.client.batch.tasks.start.update([task_id])
        result = answer[0] if answer else {}
        status = result.get("status")
        if status == "ERROR":
            raise RuntimeError("Failed to create task: {}".format(status))
        if status == "WARNING":
            logger.warning("Warning while starting task: %s", result.get("message"))
        logger.info("Task %s started", task_id)
        return request

    def WaitFor(self, request_iterator, context):
        for ref in request_iterator:
            task_id = self._task_id(ref.id)
            logger.info("Waiting for task {} in zivozer {}".format(task_id, ref.id))
            while True:
                status = self.client.task[task_id].read()["status"]
                if status in FINAL_STATUSES:
                    break
                time.sleep(STATUS_POLL_INTERVAL)
            if status != Status.SUCCESS:
                raise RuntimeError("The status of task {} in zivozer {} is {}".format(task_id, ref.id, status))
        return empty_pb2.Empty()


class DrovikInsideScheduler(DrovikScheduler):
    """The scheduler of code that runs in a task: children are subtasks."""

    def _make_client(self):
        return type(_current_task()).server

    def _make_owner(self):
        return _current_task().owner

    def _make_tasks_resource(self):
        resource = _current_task().Requirements.tasks_resource
        return int(resource) if resource is not None else None

    def _run_id_for_new_job(self):
        return _current_task().Parameters.__run_id__

    def _task_secret(self):
        return getattr(_current_task().Parameters, "__zivozer_secret__", None)

    def _creation_request(self, job):
        request = super(DrovikInsideScheduler, self)._creation_request(job)
        request["children"] = True
        return request

    def Schedule(self, request, context):
        task_id = self._task_id(request.id)
        child = _current_task().find(id=task_id).first()
        child.enqueue()
        self._whisper(request.id, spy_pb2.Event.LAUNCHED)
        return request

    def WaitFor(self, request_iterator, context):
        zivozer_ids = [ref.id for ref in request_iterator]
        task_ids = [self._task_id(zivozer_id) for zivozer_id in zivozer_ids]
        sdk2.WaitTask(task_ids, list(Status.Group.FINISH) + list(Status.Group.BREAK), wait_all=False)(
            _current_task())
        for zivozer_id in zivozer_ids:
            self._whisper(zivozer_id, spy_pb2.Event.FINISHED)
        return empty_pb2.Empty()


class DrovikInsideMemory(ServicerBase, mem_pb2_grpc.MemoryServicer):
    """Values kept in the running task's context, as protobuf JSON texts."""

    CONTEXT = mem_pb2.MemoryContext

    def Save(self, request, context):
        setattr(_current_task().Context, request.Key, json_format.MessageToJson(request.Value))
        return empty_pb2.Empty()

    def Load(self, request, context):
        value = any_pb2.Any()
        text = getattr(_current_task().Context, request.Key, None)
        if text is not None:
            json_format.Parse(text, value)
        return value


ZIVOZER_INPUT_GROUP = "Zivozer input parameters"
ZIVOZER_RUNTIME_GROUP = "Zivozer runtime parameters"


def _secret_description():
    return "Get a token with the scopes {} here: {}".format(", ".join(oauth.TOKEN_SCOPES), oauth.url_to_get_token())


class BaseZivozer(sdk2.Task):
    """The task class of the generated task wrappers: runs one zivozer in a task."""

    __holder_cls__ = None

    class Requirements(sdk2.Task.Requirements):
        cores = 1
        ram = 4096
        client_tags = ctc.Tag.LXC | ctc.Tag.CADDOCKD

        class Caches(sdk2.Requirements.Caches):
            pass

    class Parameters(sdk2.Task.Parameters):
        __zivozer_id__ = sp.String("Zivozer id", do_not_copy=True)
        __run_id__ = sp.String("Run id", do_not_copy=True)
        __zivozer_name__ = sp.String("Zivozer name", description="Parameter to run not default zivozer implementation")
        with sp.Group(ZIVOZER_RUNTIME_GROUP):
            __zivozer_secret__ = sp.KestrovSecret(
                "Secret with token (default key: {}) to get access to zivozer services.".format(
                    oauth.KESTROV_SECRET_DEFAULT_KEY_NAME),
                description=_secret_description())
        with sp.Group(ZIVOZER_INPUT_GROUP) as ZivozerInputParameters:
            __zivozer_input__ = sp.JSON("Zivozer input")
        with sp.Output(reset_on_restart=True):
            zivozer_result = sp.JSON("Zivozer result")
            __zivozer_output__ = sp.JSON("Zivozer output")

    class Context(sdk2.Task.Context):
        initial_input_parameters = None
        debug_messages = []

    # Parameters of the input group.

    @classmethod
    def _parameter(cls, name):
        return cls.Parameters.__parameters__.get(name)

    @classmethod
    def _fields_as_parameters(cls):
        """True when the class generates one parameter per input field."""
        parameter = cls._parameter("__zivozer_input__")
        return parameter is not None and not parameter.required

    def _input_group_names(self):
        parameters = type(self.Parameters).__parameters__
        input_group = self._parameter("__zivozer_input__").group
        return [name for name in type(self.Parameters).__custom_parameters_names__
                if name != "__zivozer_input__" and parameters[name].group == input_group
                and not parameters[name].__output__]

    def _debug(self, message):
        if getattr(self, "_saving", False):
            self.Context.debug_messages.append(message)
        else:
            logger.debug("%s", message)

    def _get_zivozer_input(self):
        holder = self.__holder_cls__
        message = holder.Input()
        parameter = self._parameter("__zivozer_input__")
        value = self.Parameters.__zivozer_input__
        if value != parameter.default:
            self._debug("Initialize parameters using '__zivozer_input__'")
            text = value if isinstance(value, str) else json.dumps(value)
            json_format.Parse(text, message, ignore_unknown_fields=True)
        if self._fields_as_parameters():
            updates = {}
            for name in self._input_group_names():
                current = getattr(self.Parameters, name)
                if current != self._parameter(name).default:
                    updates[name] = current
            self._debug("Parameters update dict: {!r}".format(updates))
            missing = convert.flat_dict_to_proto(updates, message)
            if missing:
                self._debug("Fields not found in zivozer input: {}".format(missing))
        return message

    def _zivozer_impl_name(self):
        if self.Parameters.__zivozer_name__:
            return self.Parameters.__zivozer_name__
        dispatch = _dispatch()
        dispatch.initialize_zivozer_registry()
        name = self.__holder_cls__.name
        implementations = dispatch.name_to_impl(name) or []
        if not implementations:
            raise ValueError("Unknown zivozer type {}".format(name))
        if len(implementations) > 1:
            raise ValueError("Uncertainty, found more than one implementation of zivozer {}: {}".format(
                name, implementations))
        logger.debug("Use specific implementation '%s' for zivozer '%s'", implementations[0], name)
        return implementations[0]

    def on_create(self):
        if not self.Parameters.__run_id__:
            self.Parameters.__run_id__ = zutils.generate_run_id()
        if not self.Parameters.__zivozer_id__:
            self.Parameters.__zivozer_id__ = zutils.generate_zivozer_id()

    def on_save(self):
        self._saving = True
        try:
            statement = zivozer_pb2.JobStatement(name=self._zivozer_impl_name())
            statement.input.Pack(self._get_zivozer_input())
            _complete_statement(statement)
        finally:
            self._saving = False
        completed = self.__holder_cls__.Input()
        statement.input.Unpack(completed)
        if self.Context.initial_input_parameters is None:
            self.Context.initial_input_parameters = self.Parameters.__zivozer_input__
        self.Parameters.__zivozer_input__ = _message_to_dict(completed)
        if self._fields_as_parameters():
            names = set(self._input_group_names())
            for name, value in convert.proto_to_flat_dict(completed).items():
                if name in names:
                    setattr(self.Parameters, name, value)
        self._copy_requirements(statement.requirements)

    def _copy_requirements(self, requirements):
        if requirements.disk:
            self.Requirements.disk_space = requirements.disk
        if requirements.cpu:
            self.Requirements.cores = requirements.cpu
        if requirements.ram:
            self.Requirements.ram = requirements.ram
        if requirements.tmpfs:
            self.Requirements.ramdrive = {"type": "tmpfs", "size": requirements.tmpfs}
        for name in ("container_resource", "client_tags", "dns"):
            value = getattr(requirements.drovik, name)
            if value:
                setattr(self.Requirements, name, value)

    def _job(self):
        from zivozer.runtime import context as zcontext

        job = zivozer_pb2.JobInstance(id=self.Parameters.__zivozer_id__, run_id=self.Parameters.__run_id__)
        job.statement.name = self._zivozer_impl_name()
        job.statement.ctx.CopyFrom(zcontext.setup(zivozer_pb2.DROVIK, self.__holder_cls__.Context.DESCRIPTOR))
        job.statement.input.Pack(self._get_zivozer_input())
        return job

    def on_execute(self):
        job = self._job()
        logger.debug("Zivozer job request:\n%s", json_format.MessageToJson(job))
        result = zivozer_pb2.JobResult()
        result.ParseFromString(_dispatch().dispatch(job.SerializeToString()))
        logger.debug("Zivozer job result:\n%s", json_format.MessageToJson(result))
        if not result.success:
            info = "Zivozer failed with error: {}".format(result.error)
            if result.is_python_error:
                exc_type, exc, _ = zbase.exception_tuple(result)
                info += "\n" + "".join(traceback.format_exception_only(exc_type, exc))
                if result.python_error.tb:
                    info += result.python_error.tb
            self.set_info(info)
        self.Parameters.zivozer_result = json_format.MessageToDict(result, preserving_proto_field_name=True)
        output = self.__holder_cls__.Output()
        if result.output.type_url:
            result.output.Unpack(output)
        self.Parameters.__zivozer_output__ = _message_to_dict(output)
        if not self._parameter("__zivozer_output__").required:
            self._publish_output_fields(output)
        if not result.success:
            if result.is_python_error:
                raise dv_errors.TaskFailure("Zivozer job has failed due to python zivozer exception (see above)")
            raise dv_errors.TaskFailure("Zivozer job has failed with error: {}".format(result.error))

    def _publish_output_fields(self, output):
        parameters = type(self.Parameters).__parameters__
        for name, value in convert.proto_to_flat_dict(output).items():
            parameter = parameters.get(name)
            if parameter is None:
                continue
            if not parameter.__output__:
                logger.error("Trying to set non-output parameter '%s'", name)
                continue
            if isinstance(value, bytes):
                # Text parameters carry bytes fields as in protobuf JSON: Base64.
                value = base64.b64encode(value).decode("ascii")
            logger.debug("%s = %s", name, value)
            setattr(self.Parameters, name, value)
