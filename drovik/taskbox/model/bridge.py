"""Task bridges: the server's operations on a task document that need the
task type's own code. The remote bridge sends each operation as a task-box
request to the dispatcher and merges the changed document back."""

import abc
import datetime
import logging
import pickle
import socket
import time

from drovik.taskbox.client import protocol
from drovik.taskbox.model import update as _update

logger = logging.getLogger("tb")

NOT_IMPLEMENTED = "Not implemented method. Please rebuild binary task."


class TaskboxSdkTaskWrapper(object):
    """Stands for the SDK's current task inside a worker."""

    def __init__(self):
        self.__dict__["task"] = None

    @property
    def __wrapped__(self):
        return self.__dict__["task"]

    def __getattr__(self, name):
        return getattr(self.__dict__["task"], name)

    def __setattr__(self, name, value):
        if name == "task":
            self.__dict__["task"] = value
        else:
            setattr(self.__dict__["task"], name, value)

    @classmethod
    def set_current_task(cls, task):
        from drovik.sdk2.internal.task import TaskMeta
        current = TaskMeta._current[0] if TaskMeta._current else None
        if isinstance(current, cls):
            current.task = task


def _field_names(document_class, cache={}):
    names = cache.get(document_class)
    if names is None:
        names = {field.db_field: (name, field) for name, field in document_class._fields.items()}
        cache[document_class] = names
    return names


def _document_class(obj):
    from drovik.vqdrovik.database.mapping import base
    return obj.__document__ if isinstance(obj, base.LiteDocument) else type(obj)


def copy_changed_fields(method_name, target, source, changed_fields):
    """Copies the changed stored fields of `source` into `target`, only those the
    operation may change; returns the paths that were left out."""
    refused = []
    for path in changed_fields or ():
        if not _update.writable(method_name, path):
            refused.append(path)
            continue
        segments = path.split(".")
        src, dst = source, target
        for index, segment in enumerate(segments):
            names = _field_names(_document_class(dst))
            if segment not in names:
                refused.append(path)
                break
            attr = names[segment][0]
            value = getattr(src, attr, None)
            if index == len(segments) - 1 or value is None or getattr(dst, attr, None) is None:
                setattr(dst, attr, None)
                setattr(dst, attr, value)
                break
            src, dst = value, getattr(dst, attr)
    if refused:
        logger.warning("Fields %s changed by %s are not applied", refused, method_name)
    return refused


class _RequestLogger(logging.LoggerAdapter):
    """Tags every line with the request it belongs to."""

    def process(self, msg, kwargs):
        return "[{}] {}".format(self.extra["rid"], msg), kwargs


class BaseTaskBridge(object, metaclass=abc.ABCMeta):
    """Binds a task's stored document (its model) to the task type's code."""

    def __init__(self, model, request_id, logger=None):
        self.model = model
        self.request_id = request_id
        self.logger = _RequestLogger(logger or logging.getLogger("tb"), {"rid": request_id})

    @abc.abstractmethod
    def init_model(self):
        pass

    @abc.abstractmethod
    def on_create(self):
        pass

    @abc.abstractmethod
    def on_save(self):
        pass

    @abc.abstractmethod
    def on_enqueue(self):
        pass

    @abc.abstractmethod
    def parameters_meta(self):
        pass

    @abc.abstractmethod
    def template_parameters_meta(self):
        pass

    @abc.abstractmethod
    def template_common_parameters_meta(self):
        pass

    @abc.abstractmethod
    def template_requirements_meta(self):
        pass

    @abc.abstractmethod
    def update_parameters(self, data):
        pass

    @abc.abstractmethod
    def validate_parameters(self, data):
        pass

    @abc.abstractmethod
    def reports(self):
        pass

    @abc.abstractmethod
    def report(self, report_name):
        pass

    @abc.abstractmethod
    def release_template(self):
        pass

    @abc.abstractmethod
    def hosts_match_score(self, clients):
        pass

    @abc.abstractmethod
    def dependent_resources(self):
        pass


class RemoteTaskBridge(BaseTaskBridge):
    def __init__(self, model, request_id, dispatcher=None):
        super(RemoteTaskBridge, self).__init__(model, request_id)
        if dispatcher is None:
            from drovik.taskbox.client.service import Dispatcher
            dispatcher = Dispatcher(task=model)
        self.dispatcher = dispatcher

    def _tasks_resource(self):
        requirements = getattr(self.model, "requirements", None)
        tasks_resource = getattr(requirements, "tasks_resource", None) if requirements is not None else None
        if tasks_resource is None:
            return None, None
        return tasks_resource.id, tasks_resource.age

    def _model_id(self):
        data = getattr(self.model, "_data", None)
        if isinstance(data, dict):
            # a stored document's sequence id is not generated just to be logged
            return data.get("id")
        return getattr(self.model, "id", None)

    @property
    def age(self):
        return self._tasks_resource()[1] or 0

    def _taskbox_call(self, method_name, model=None, read_only=False, arg=None, arg_serializer=None,
                      result_serializer=None):
        binary_id, age = self._tasks_resource()
        request = protocol.TaskboxRequest(
            method_name, model=model, task_type=None if model is not None else self.model.type, read_only=read_only,
            arg=arg, arg_serializer=arg_serializer, result_serializer=result_serializer, age=age)
        self.logger.info("Calling %s:%s for #%s", binary_id, method_name, self._model_id())
        started, start, result = datetime.datetime.utcnow(), time.time(), "success"
        try:
            if (age or 0) >= 4:
                response = self.dispatcher.call(binary_id, request, self.request_id)
            else:
                from drovik.common.types.misc import NotExists
                response = self.dispatcher.call(binary_id, request, NotExists)
        except Exception as ex:
            self.logger.error("Failed to call %s:%s for #%s: %s", binary_id, method_name, self._model_id(),
                         ex)
            result = "internal_error" if type(ex).__name__ in ("ServerError", "InternalError") else "error"
            raise
        finally:
            self._push_statistics(method_name, model, binary_id, age, started, start, result)
        if not request.read_only and response.changed_fields and response.model is not None:
            old_tags = list(getattr(self.model, "tags", None) or [])
            copy_changed_fields(method_name, self.model, response.model, response.changed_fields)
            self._postprocess(old_tags, response.changed_fields)
        if response.exc_info:
            from drovik.sdk2.internal.wait import Wait
            raise Wait.decode(response.exc_info)
        return response.result

    def _postprocess(self, old_tags, changed_fields):
        try:
            from drovik.taskbox.model.update import ServerSideUpdate
        except ImportError:
            return
        ServerSideUpdate.postprocess_common_fields(self.model, old_tags, changed_fields)

    def _push_statistics(self, method_name, model, binary_id, age, started, start, result):
        try:
            from drovik.common import statistics
            from drovik.common.types.statistics import SignalType
            signaler = statistics.Signaler.instance
            if signaler is None:
                return
            signaler.push({
                "type": SignalType.TASKBOX_CALL, "date": started, "timestamp": started, "method": method_name,
                "server": socket.gethostname(), "duration": int((time.time() - start) * 1000),
                "author": getattr(model, "author", None), "owner": getattr(model, "owner", None),
                "resource_id": binary_id, "result": result, "age": age})
        except Exception as ex:
            logger.debug("Cannot push statistics: %s", ex)

    def _default_hook(self, name):
        hooks = getattr(self.model, "default_hooks", None)
        return bool(hooks is not None and getattr(hooks, name, False))

    def init_model(self):
        return self._taskbox_call("init_model", model=self.model)

    def on_create(self):
        if not self._default_hook("on_create"):
            return self._taskbox_call("on_create", model=self.model)

    def on_save(self):
        if not self._default_hook("on_save"):
            return self._taskbox_call("on_save", model=self.model)

    def on_enqueue(self):
        if not self._default_hook("on_enqueue"):
            return self._taskbox_call("on_enqueue", model=self.model)

    def parameters_meta(self):
        """The description of the task type's parameters, kept once per distinct list."""
        import datetime
        if self.model.parameters_meta is not None:
            return self.model.parameters_meta
        meta = self._taskbox_call("parameters_meta", result_serializer=protocol.ParametersMetaSerializer)
        digest = meta.calculated_hash
        params = [p.to_mongo().to_dict() for p in meta.params or ()]
        stored = next((m for m in type(meta).objects(hash=digest)
                       if [p.to_mongo().to_dict() for p in m.params or ()] == params), None)
        if stored is None:
            meta.save()
            stored = meta
        else:
            stored.update(set__accessed=datetime.datetime.utcnow())
        self.model.parameters_meta = stored
        self._store(set__parameters_meta=stored)
        return stored

    def _store(self, **update):
        """Writes fields cached in the model into its stored task, when it is one."""
        if getattr(self.model, "pk", None) is not None and hasattr(type(self.model), "objects"):
            type(self.model).objects(pk=self.model.pk).update(**update)

    def _update_data(self, data):
        return tuple(data)[:2] if self.age < 5 else tuple(data)

    def update_parameters(self, data):
        return self._taskbox_call("update_parameters", model=self.model, arg=self._update_data(data),
                                  result_serializer=protocol.ParametersUpdateSerializer)

    def validate_parameters(self, data):
        return self._taskbox_call("validate_parameters", model=self.model, read_only=True,
                                  arg=self._update_data(data), result_serializer=protocol.ParametersUpdateSerializer)

    def update_hints(self):
        return self._taskbox_call("update_hints", model=self.model)

    def reports(self):
        """The task type's reports, asked for once and kept in the model and its stored task."""
        if self.age < 2:
            return []
        if self.model.reports is not None:
            return self.model.reports
        reports = self._taskbox_call("reports", read_only=True, result_serializer=protocol.ReportsInfoSerializer)
        self.model.reports = reports
        self._store(set__reports=reports)
        return reports

    def report(self, report_name):
        if self.age < 2:
            return NOT_IMPLEMENTED
        return self._taskbox_call("report", model=self.model, read_only=True, arg=report_name)

    def template_parameters_meta(self):
        return self._taskbox_call("template_parameters_meta", model=self.model, read_only=True,
                                  result_serializer=protocol.TemplateParametersMeta)

    def template_common_parameters_meta(self):
        return self._taskbox_call("template_common_parameters_meta", model=self.model, read_only=True,
                                  result_serializer=protocol.TemplateParametersMeta)

    def template_requirements_meta(self):
        return self._taskbox_call("template_requirements_meta", model=self.model, read_only=True,
                                  result_serializer=protocol.TemplateParametersMeta)

    def tasks_suggest(self, task_type=None):
        return self._taskbox_call("tasks_suggest", model=self.model, read_only=True, arg=task_type)

    def release_template(self):
        if self.age < 2:
            from drovik.sdk2.task import ReleaseTemplate
            return dict(ReleaseTemplate(message=NOT_IMPLEMENTED))
        return self._taskbox_call("release_template", model=self.model, read_only=True)

    def hosts_match_score(self, clients):
        return self._taskbox_call("hosts_match_score", model=self.model, read_only=True, arg=clients,
                                  arg_serializer=protocol.ClientListSerializer)

    def dependent_resources(self):
        return self._taskbox_call("dependent_resources", model=self.model, read_only=True,
                                  result_serializer=protocol.IdentitySerializer)


def BackQueryRestClient(backquery, task_id, author):
    """A REST client class whose requests travel back to the calling server."""
    from drovik.common.rest import Client

    class _BackQueryRestClient(Client):
        def _request(self, method, path, params=None, headers=None):
            name = getattr(method, "__name__", method)
            return backquery.api_request(task_id, author, name, path, params, dict(headers or {}))

    return _BackQueryRestClient


class LocalTaskBridge(BaseTaskBridge):
    """Runs the operations with the task code of this process."""

    def __init__(self, model, request_id, setup_agentr, taskbox=None):
        super(LocalTaskBridge, self).__init__(model, request_id)
        self.setup_agentr = setup_agentr
        self.taskbox = taskbox
        self._cls = None

    @property
    def cls(self):
        if self._cls is None:
            from drovik.common import errors as ce
            from drovik.sdk2.internal.task import TaskMeta
            cls = TaskMeta.__registry__.get(self.model.type)
            if cls is None:
                raise ce.UnknownTaskType("Unknown or unimplemented SDK2 task type <{}>".format(self.model.type))
            self._cls = cls
        return self._cls

    def _parameters_classes(self):
        return list(self.cls.Parameters)

    def _task(self):
        task = self.cls.from_model(self.model, taskbox=self.taskbox)
        TaskboxSdkTaskWrapper.set_current_task(task)
        return task

    def _call_task_method(self, task, method, arguments=(), read_only=False):
        from drovik.common.rest import DispatchedClient
        try:
            if self.taskbox is not None:
                with DispatchedClient as dispatch:
                    dispatch(BackQueryRestClient(self.taskbox, task.id, task.author))
                    return method(*arguments)
            return method(*arguments)
        finally:
            if not read_only:
                self._pull(task)

    def _pull(self, task):
        """The task's state into the model, in the order the rules expect."""
        local = _update.LocalUpdate
        local.update_common_fields(task.Parameters.__getstate__(), self.model)
        local.update_requirements(task, self.model)
        local.update_context(task, self.model)
        local.update_parameters(task, self.model)
        local.update_notifications(task, self.model)
        local.update_reports(task, self.model)

    def _timed_hook(self, name, task):
        """Runs the hook `name` under the request's timer "LocalTaskBridge.<name>"."""
        from drovik.common.system import inside_the_binary
        from drovik.vqdrovik import context
        run = context.timer_decorator("LocalTaskBridge." + name, reset=inside_the_binary())(self._run_hook)
        return run(name, task)

    def _run_hook(self, name, task):
        from drovik.vqdrovik import context
        timer = context.current.timer
        if task is None:
            with timer["task_from_model"]:
                task = self._task()
        else:
            TaskboxSdkTaskWrapper.set_current_task(task)
        if name == "on_enqueue":
            with timer["setup_agentr"]:
                self.setup_agentr(task)
            with timer["validate_params"]:
                self._check_parameters(task)
        with timer[name]:
            return self._call_task_method(task, getattr(task, name))

    def _check_parameters(self, task):
        """Logs the first stored value its parameter would refuse; the hook runs in any case."""
        for pc in self._parameters_classes():
            try:
                pc.cast(getattr(task.Parameters, pc.name))
            except (TypeError, ValueError) as ex:
                self.logger.warning("Invalid value %r for parameter %r found while enqueuing task #%s: %s",
                                    getattr(task.Parameters, pc.name, None), pc.name, task.id, ex)
                break

    def on_create(self, task=None):
        return self._timed_hook("on_create", task)

    def on_save(self, task=None):
        return self._timed_hook("on_save", task)

    def on_enqueue(self, task=None):
        return self._timed_hook("on_enqueue", task)

    def _stored(self, output):
        return _update.stored_parameters(self._parameters_classes(), self.model, output)

    def _update_parameters(self, data, validate_only):
        from drovik.vqdrovik.database import mapping
        data = tuple(data) + ({},) * (3 - len(tuple(data)))
        input_dict, output_dict = self._stored(False), self._stored(True)
        result = _update.update_parameters_impl(self._parameters_classes(), data[0], data[1], input_dict,
                                                output_dict, data[2])
        if not validate_only and (result.input_updated or result.output_updated):
            current = self.model.parameters
            records = {}
            for side, values, changed in (("input", input_dict, result.input_updated),
                                          ("output", output_dict, result.output_updated)):
                if changed:
                    records[side] = [mapping.Task.Parameters.Parameter(key=k, value=v) for k, v in values.items()]
                else:
                    records[side] = [mapping.Task.Parameters.Parameter(key=i.key, value=i.value)
                                     for i in (getattr(current, side, None) or [])] if current is not None else []
            self.model.parameters = mapping.Task.Parameters(**records)
            self.update_hints()
        return result

    def update_parameters(self, data):
        return self._update_parameters(data, validate_only=False)

    def validate_parameters(self, data):
        return self._update_parameters(data, validate_only=True)

    def reports(self):
        return _update.LocalUpdate.task_reports(self.cls)

    def parameters_meta(self):
        return _update.LocalUpdate.parameters_meta(self._parameters_classes())

    def template_parameters_meta(self):
        return _update.LocalUpdate.template_parameters_meta(self._parameters_classes())

    def template_common_parameters_meta(self):
        from drovik.vqdrovik.database import mapping
        parameters = self.cls.Parameters
        unused = set(getattr(parameters, "__unused_template_parameters__", ()) or ())
        return [_update.LocalUpdate.parameter_meta(mapping.TaskTemplate.Task.ParameterMeta,
                                                   parameters.__parameters__[name])
                for name in parameters.__common_parameters_names__ if name not in unused]

    def template_requirements_meta(self):
        from drovik.vqdrovik.database import mapping
        requirements = self.cls.Requirements
        unused = set(getattr(requirements, "__unused_template_requirements__", ()) or ())
        return [_update.LocalUpdate.parameter_meta(mapping.TaskTemplate.Task.ParameterMeta, pc)
                for name, pc in requirements.__requirements__.items() if name not in unused]

    def tasks_suggest(self, task_type=None):
        from drovik.common.format import suggest_color
        from drovik.sdk2.internal.task import TaskMeta
        registry = TaskMeta.__registry__
        if task_type is not None:
            if task_type not in registry:
                raise KeyError("Task type {} not found.".format(task_type))
            names = [task_type]
        else:
            names = sorted(registry)
        suggestions = []
        for name in names:
            cls = registry[name]
            parameters = cls.Parameters.__parameters__
            owners = parameters["owner"].default if "owner" in parameters else None
            tags = cls.Requirements.__parameters__.get("client_tags") \
                if hasattr(cls.Requirements, "__parameters__") else None
            suggestions.append({"type": name, "owners": getattr(cls, "owners", owners) or [],
                                "description": cls.description, "color": suggest_color(name),
                                "client_tags": str(tags.default) if tags is not None else None})
        return suggestions

    def update_hints(self):
        _update.LocalUpdate.update_hints(self._parameters_classes(), self.model)

    _COMMON_FIELDS = ("description", "owner", "max_restarts", "hidden", "priority", "kill_timeout",
                      "fail_on_any_error", "dump_disk_usage", "tcpdump_args", "suspend_on_status",
                      "push_tasks_resource", "score")
    _PLAIN_REQUIREMENTS = ("host", "disk_space", "ram", "cores", "privileged", "dns", "caddock_layers",
                           "container_resource")

    def _parameter_default(self, name):
        """The class's default of a common parameter, as a task of the class would read it."""
        from drovik.sdk2.internal import declarations
        parameters = self.cls.Parameters
        if name in parameters.__common_defaults__:
            return parameters.__common_defaults__[name]
        pc = parameters.__parameters__.get(name)
        if pc is None:
            return None
        if pc.default is None and name in declarations._LAZY_COMMON_DEFAULTS:
            return declarations._LAZY_COMMON_DEFAULTS[name]()
        return pc.default

    def _encoded_parameter_default(self, name):
        pc = self.cls.Parameters.__parameters__.get(name)
        default = self._parameter_default(name)
        return pc.__encode__(default) if pc is not None and default is not None else None

    def init_model(self):
        """Fills what the model lacks from the class's defaults."""
        from drovik import sdk2
        from drovik.vqdrovik.database import mapping
        model = self.model
        for name in self._COMMON_FIELDS:
            if name in self.cls.Parameters.__parameters__ and not getattr(model, name, None):
                default = self._parameter_default(name)
                if name == "priority" and default is not None:
                    default = int(default)
                setattr(model, name, default)
        if getattr(model, "tags", None) is None and "tags" in self.cls.Parameters.__parameters__:
            model.tags = list(self._parameter_default("tags") or [])
        if not getattr(model, "expires_delta", None):
            model.expires_delta = self._encoded_parameter_default("expires")
        hooks = mapping.Task.DefaultHooks()
        for hook in ("on_create", "on_save", "on_enqueue"):
            setattr(hooks, hook, getattr(self.cls, hook) is getattr(sdk2.Task, hook))
        model.default_hooks = hooks
        self._init_requirements()
        self._init_notifications()
        if not model.context:
            model.context = pickle.dumps(dict(self.cls.Context.__defaults__ or {}), protocol=2)
        self._init_parameters()
        model.reports = self.reports()

    def _init_requirements(self):
        from drovik.vqdrovik.database import mapping
        record = mapping.Template.Requirements
        stored = _update.LocalUpdate._requirements(self.model)
        requirements = self.cls.Requirements
        defaults = requirements()

        def encoded(name):
            pc = requirements.__requirements__.get(name)
            return pc.__encode__(getattr(defaults, name)) if pc is not None else None

        for name in self._PLAIN_REQUIREMENTS:
            if not getattr(stored, name, None):
                setattr(stored, name, encoded(name))
        if not stored.ramdrive:
            ramdrive = encoded("ramdrive")
            stored.ramdrive = record.RamDrive(type=ramdrive["type"], size=ramdrive["size"]) if ramdrive else None
        if not stored.client_tags:
            stored.client_tags = encoded("client_tags")
        semaphores = encoded("semaphores")
        if not stored.semaphores and semaphores is not None:
            semaphores = dict(semaphores)
            semaphores["acquires"] = [record.Semaphores.Acquire(**dict(item))
                                      for item in semaphores.get("acquires") or ()]
            stored.semaphores = record.Semaphores(**semaphores)
        caches = getattr(requirements, "Caches", None)
        if not stored.caches:
            stored.caches = [record.Cache(key=key, value=value) for key, value in caches.__values__.items()] \
                if caches else None
        tasks_resource = encoded("tasks_resource")
        if stored.tasks_resource is None and tasks_resource:
            stored.tasks_resource = record.TasksResource(id=int(tasks_resource))

    def _init_notifications(self):
        from drovik.common.types.task import Status
        from drovik.vqdrovik.database import mapping
        if self._parameter_default("notifications") is None or self.model.notifications:
            return
        known = set(Status)
        notifications = []
        for item in self._encoded_parameter_default("notifications") or ():
            statuses = []
            for status in sorted(Status.Group.expand(item.get("statuses") or ())):
                if status not in known:
                    raise ValueError("Unknown task status {!r}".format(status))
                statuses.append(str(status))
            notifications.append(mapping.Task.Notification(
                statuses=statuses, transport=item.get("transport") or "", recipients=list(item.get("recipients") or []),
                check_status=item.get("check_status")))
        self.model.notifications = notifications

    def _init_parameters(self):
        from drovik.sdk2 import parameters as sp
        from drovik.vqdrovik.database import mapping
        model = self.model
        stored = getattr(model, "parameters", None)
        if stored is not None and (getattr(stored, "input", None) or []):
            return
        inputs = []
        for pc in self._parameters_classes():
            if pc.dummy or pc.__output__:
                continue
            value = _update.encode_parameter(pc.__encode__(pc.default) if pc.default is not None else None,
                                             pc.__complex_type__)
            inputs.append(mapping.Task.Parameters.Parameter(key=pc.name, value=value))
            if issubclass(pc, sp.Container) and value and not model.requirements.container_resource:
                model.requirements.container_resource = int(value)
        if stored is None:
            model.parameters = mapping.Task.Parameters(input=inputs, output=[])
        else:
            stored.input = inputs

    def report(self, report_name):
        from drovik.taskbox.errors import UnknownReportName
        task = self._task()
        try:
            attribute = getattr(self.cls, "__report_methods__", {})[report_name]
            value = getattr(task, attribute)
        except (KeyError, AttributeError) as ex:
            raise UnknownReportName(str(ex))
        return value() if callable(value) else value

    def release_template(self):
        return dict(self._task().release_template)

    def hosts_match_score(self, clients):
        task = self._task()
        return self._call_task_method(task, task.hosts_match_score, (clients,), read_only=True)

    def dependent_resources(self):
        return dependent_resources_from_task(self._task())


def dependent_resources_from_task(task):
    from drovik.sdk2 import parameters as sp
    ids = set()
    classes = list(type(task.Parameters)) + list(type(task.Requirements).__dict__.get("__parameters__", {}).values())
    for pc in classes:
        if not (isinstance(pc, type) and issubclass(pc, sp.Resource)) or not getattr(pc, "register_dependency", True):
            continue
        if getattr(pc, "__parent_resource__", False):
            continue
        value = getattr(task.Parameters, pc.name, None)
        for item in value if isinstance(value, (list, tuple)) else [value]:
            if item is not None:
                ids.add(int(getattr(item, "id", item)))
    return list(ids)
