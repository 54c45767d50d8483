"""Task classes: the metaclass with the registry of task types, restoring and
caching task objects, creating tasks and subtasks, the lifecycle operations
and reports."""

import collections
import datetime
import functools
import html
import inspect
import json
import logging
import os
import socket
import weakref
from pathlib import Path

import aniso8601

from drovik.common import errors
from drovik.common.types.task import Status
from drovik.sdk2.internal.common import SDK_API_VERSION, SortedField, Type, dual_method, overridable, rest_client

logger = logging.getLogger(__name__)

DVTASK_SUFFIX = "_dvtask"
ReportInfo = collections.namedtuple("ReportInfo", ("title", "label", "function_name"))
ReleaseTemplate = collections.namedtuple("ReleaseTemplate", ("cc", "subject", "message", "types"))
ReleaseTemplate.__new__.__defaults__ = (None, None, None, ["stable", "prestable", "testing", "unstable", "cancelled"])


def _parse_time(text):
    if not text:
        return None
    value = aniso8601.parse_datetime(text) if isinstance(text, str) else text
    return value.replace(tzinfo=None) if value.tzinfo is None else \
        value.astimezone(datetime.timezone.utc).replace(tzinfo=None)


class Notification(object):
    def __init__(self, statuses, recipients, transport, check_status=None):
        from drovik.common.types.notification import Transport, WexleyStatus
        expanded = Status.Group.expand(statuses if isinstance(statuses, (list, tuple, set)) else [statuses])
        self.statuses = sorted(s for s in expanded if s in set(Status))
        if transport not in set(Transport):
            raise ValueError("Unknown notification transport {!r}".format(transport))
        self.transport = transport
        if check_status is not None and check_status not in set(WexleyStatus):
            raise ValueError("Unknown monitoring check status {!r}".format(check_status))
        self.check_status = check_status
        self.recipients = list(recipients) if isinstance(recipients, (list, tuple, set)) else [recipients]

    def __repr__(self):
        return "<Notification on {!r} for {!r} via {!r}> with check status {!r}".format(
            self.statuses, self.recipients, self.transport, self.check_status)


def report(title=None, label=None):
    """Decorator for a method in a task class body: the service shows its value on the task's page under
    `title`, with `label` (default the function's name, lower-cased; unique within a body, else ValueError).
    Applied to None it returns None, which is how a subclass hides an inherited report."""
    def decorator(func):
        if func is None:
            return None
        frame = inspect.currentframe().f_back
        reports = frame.f_locals.setdefault("__reports__", collections.OrderedDict())
        key = (label or func.__name__).lower()
        if key in reports:
            raise ValueError("There's already a report with label {}".format(key))
        reports[key] = ReportInfo(title, key, func.__name__)
        return func
    return decorator


def header():
    """`report` with title "Header" and label "header"."""
    return report("Header", "header")


def footer():
    """`report` with title "Footer" and label "footer"."""
    return report("Footer", "footer")


class _ImmutableMap(collections.OrderedDict):
    def __init__(self, items=()):
        super(_ImmutableMap, self).__init__()
        for key, value in (items.items() if hasattr(items, "items") else items):
            collections.OrderedDict.__setitem__(self, key, value)

    def _refuse(self, *args, **kwargs):
        raise TypeError("immutable map")

    __setitem__ = __delitem__ = update = pop = popitem = clear = setdefault = _refuse


def _recorded_owners(module):
    """The owners recorded for a task module in the owners file of the task code's
    "projects" directory (a JSON map from module path to owners)."""
    from drovik.common.config import Registry
    from drovik.common.types.misc import EnvironmentFiles
    code_dir = Registry().client.tasks.code_dir
    if not code_dir:
        return None
    path = os.path.join(str(code_dir), "projects", EnvironmentFiles.OWNERS_STORAGE)
    try:
        with open(path) as f:
            recorded = json.load(f)
    except (IOError, OSError, ValueError):
        return None
    return recorded.get(module.replace(".", "/")) if isinstance(recorded, dict) else None


class TaskMeta(Type):
    __registry__ = {}
    __cache__ = weakref.WeakValueDictionary()
    __overridable__ = {"__module__", "__doc__", "__reports__", "__qualname__"}
    _current = []
    _current_fixed = []

    def __new__(mcs, name, bases, namespace):
        own_reports = namespace.pop("__reports__", collections.OrderedDict())
        # A value wrapped in `overridable` makes its name overridable for every class from then on
        # (the set is process-wide); the body keeps the bare value.
        for key, value in list(namespace.items()):
            if isinstance(value, overridable):
                TaskMeta.__overridable__.add(key)
                namespace[key] = value.value
        # Only the internal base itself and a class whose only base it is (the public `Task`) may
        # redefine what the internal base defines. Any other task class (a user's) may redefine an
        # overridable name only; of the dunders, those the internal base does not define are free, the
        # others (`__init__`, `__setattr__`, ...) are not.
        internal = [b for b in bases if isinstance(b, TaskMeta) and b.__dict__.get("__internal_base__")]
        if bases not in ((object,), ()) and not (internal and bases == (internal[0],)) and \
                any(isinstance(b, TaskMeta) for b in bases):
            base = _internal_base()
            for key in namespace:
                if key in TaskMeta.__overridable__ or key.startswith("__") and key.endswith("__") and \
                        key not in base.__dict__:
                    continue
                if key in base.__dict__:
                    raise TypeError("{!r} cannot be overridden".format(key))
        # Reports by label: the bases' in base order, then the body's own. A label met again with
        # another function replaces the earlier report and moves to the end; the same function keeps
        # its place. A body that sets a report's function name to None hides that report.
        reports = collections.OrderedDict()
        for base in bases:
            for key, info in (getattr(base, "__reports__", None) or {}).items():
                if key in reports and reports[key].function_name != info.function_name:
                    del reports[key]
                reports[key] = info
        for key, info in own_reports.items():
            if key in reports and reports[key].function_name != info.function_name:
                del reports[key]
            reports[key] = info
        for key, value in namespace.items():
            if value is None:
                for label in [l for l, info in reports.items() if info.function_name == key]:
                    del reports[label]
        namespace["__reports__"] = _ImmutableMap(reports)
        cls = super(TaskMeta, mcs).__new__(mcs, name, bases, namespace)
        cls._register()
        return cls

    def _register(cls):
        if cls.__dict__.get("__internal_base__") or cls.__dict__.get("__abstract__"):
            return
        # Task code is what the projects handler loads: a package's "__init__" or a "*_dvtask" module.
        # A class defined anywhere else (a test, a helper module) stays out of the registry.
        module = inspect.getmodule(cls)
        filename = os.path.basename(getattr(module, "__file__", "") or "").split(".")[0]
        if filename != "__init__" and not filename.endswith(DVTASK_SUFFIX):
            return
        type_name = str(cls.name)
        if type_name == "TASK":
            raise TypeError("Tasks of type `TASK` are forbidden")
        registered = TaskMeta.__registry__.get(type_name)
        same_code = registered is not None and (registered.__module__, registered.__qualname__) == (
            cls.__module__, cls.__qualname__)
        if registered is not None and registered is not cls and not same_code:
            raise TypeError("Task name duplicate {}: {}.{} and {}.{}".format(
                type_name, cls.__module__, cls.__name__, registered.__module__, registered.__name__))
        TaskMeta.__registry__[type_name] = cls

    def __str__(cls):
        return str(cls.name)

    def __repr__(cls):
        return "<Task type {!r}>".format(str(cls.name))

    @property
    def description(cls):
        """The type's description as HTML: as set, else `__htmldoc__`, else the class docstring rendered from
        reStructuredText; computed once."""
        cached = cls.__dict__.get("__description__")
        if cached is None:
            cached = cls.__dict__.get("__htmldoc__")
            if cached is None:
                from drovik.common.format import rst2html
                cached = rst2html(cls.__doc__ or "SDK2 task")
            type.__setattr__(cls, "__description__", cached)
        return cached

    @description.setter
    def description(cls, value):
        type.__setattr__(cls, "__description__", value)

    @property
    def owners(cls):
        """The type's owners: as set, else the module's entry in the owners file of the task code; read once."""
        if "__owners__" not in cls.__dict__:
            type.__setattr__(cls, "__owners__", _recorded_owners(cls.__module__))
        return cls.__dict__["__owners__"]

    @owners.setter
    def owners(cls, value):
        type.__setattr__(cls, "__owners__", value)

    @property
    def type(cls):
        """The type name, as `name` (on a task object `type` is the class)."""
        return cls.name

    def __getitem__(cls, key):
        try:
            task_id = int(key)
        except (TypeError, ValueError):
            task_id = None
        if task_id is not None:
            return cls.restore(task_id=task_id)
        registered = TaskMeta.__registry__.get(key)
        if registered is not None:
            return registered
        from drovik.common.projects_handler import load_project_types
        legacy = (load_project_types(reuse=True) or {}).get(key)
        if legacy is not None:
            from drovik.sdk2.task import OldTaskWrapper
            return TaskMeta.__new__(type(OldTaskWrapper), str(key), (OldTaskWrapper,),
                                    {"name": str(key), "__module__": __name__, "__abstract__": True})
        raise errors.UnknownTaskType("Unknown task type {!r}".format(key))

    def __contains__(cls, name):
        return name in TaskMeta.__registry__

    def __iter__(cls):
        if cls.__dict__.get("__internal_base__") or cls.__dict__.get("__public_base__"):
            return iter(list(TaskMeta.__registry__.values()))
        return iter([cls] if str(cls.name) in TaskMeta.__registry__ else [])

    @property
    def _sdk_server(cls):
        return rest_client(SDK_API_VERSION)

    @property
    def server(cls):
        """A REST client of the service's default API version."""
        return rest_client()

    def data(cls, task_id):
        """The task's record from the service; an unknown id raises TaskNotFound."""
        from drovik.common.rest import Client
        try:
            return cls._sdk_server.task[task_id].read()
        except Client.HTTPError as ex:
            if ex.status == 404:
                raise errors.TaskNotFound("Task #{} not found".format(task_id))
            raise

    def _class_for(cls, type_name):
        return TaskMeta.__registry__.get(type_name) or (cls if str(cls.name) == type_name else None) or \
            _task_class_by_name(type_name)

    def restore(cls, data=None, task_id=None, model=None):
        """The task object of a REST record (`data`), an id (`task_id`) or a database document (`model`); exactly one
        of them, else ValueError. The cached object is returned while the update time it was built from still
        holds; otherwise the object is built again (reading the record for an id) and cached."""
        if sum(x is not None for x in (data, task_id, model)) != 1:
            raise ValueError("Only one agrument can be specified")
        if data is not None:
            task_id, updated = data["id"], _parse_time((data.get("time") or {}).get("updated"))
        elif model is not None:
            task_id, updated = model.id, model.time.updated if model.time else None
        else:
            updated = None
        cached = TaskMeta.__cache__.get(int(task_id))
        if cached is not None and (updated is None or (cached.updated and updated.replace(tzinfo=None) ==
                                                      cached.updated.replace(tzinfo=None))):
            return cached
        if model is not None:
            task = cls.from_model(model)
        else:
            task = cls.from_json(data if data is not None else cls.data(task_id))
        TaskMeta.__cache__[int(task.id)] = task
        return task

    def from_json(cls, data):
        """A new task object of the class registered for the record's type, built from the REST record (not cached)."""
        klass = cls._class_for(data["type"])
        task = object.__new__(klass)
        task.__setstate__(data)
        return task

    def from_model(cls, model, taskbox=None):
        """A new task object of the class registered for the document's type, built from the database document on
        the server side (not cached); `taskbox` is kept on the object."""
        klass = cls._class_for(model.type)
        task = object.__new__(klass)
        task.__setstate_from_model__(model, taskbox)
        return task

    @property
    def current(cls):
        """The task running in this process, or None (outside the service, or when the service refuses). Asked of
        the service once per process; the answer, None too, is kept. Settable once, before it was first read;
        later assignments raise AttributeError."""
        if TaskMeta._current:
            return TaskMeta._current[0]
        if TaskMeta._current_fixed:
            return None
        from drovik.common.rest import Client
        if Client._external_auth is None:
            return None
        TaskMeta._current_fixed.append(True)
        try:
            data = cls._sdk_server.task.current.read()
        except Client.HTTPError as ex:
            if ex.status == 403:
                return None
            raise
        data["full_context"] = data.get("context") or {}
        task = cls.restore(data=data)
        TaskMeta._current.append(task)
        return task

    @current.setter
    def current(cls, task):
        if TaskMeta._current or TaskMeta._current_fixed:
            raise AttributeError("This property is immutable")
        TaskMeta._current.append(task)

    def find(cls, task_type=None, **constraints):
        """A lazy query of tasks matching `constraints` (see `adapt_query_constraints`), of `task_type` or, by
        default, of this class when it is a registered type."""
        from drovik.sdk2.internal.common import Query
        if task_type is None and str(cls.name) in TaskMeta.__registry__ and \
                TaskMeta.__registry__[str(cls.name)] is cls:
            task_type = cls
        if task_type is not None:
            constraints["task_type"] = task_type
        return Query(cls._sdk_server.task, lambda item: cls.restore(data=item),
                     cls.adapt_query_constraints(constraints))

    def adapt_query_constraints(cls, constraints):
        """The REST query of the SDK's constraints: common parameters among `input_parameters` move to the top,
        `description` becomes a regular expression, `id` a comma-joined list, `parent` (a task object) and
        `task_type` (a task class) ids and a type name, and "fields" lists what the records must hold (plus
        `extra_fields`). A `parent` or `task_type` of the wrong kind raises ValueError."""
        from drovik.sdk2.task import Parameters as _CommonParameters
        constraints = dict(constraints)
        params = dict(constraints.pop("input_parameters", None) or {})
        for name in list(params):
            if name in _CommonParameters.__common_parameters_names__:
                constraints[name] = params.pop(name)
        if params:
            constraints["input_parameters"] = params
        if "description" in constraints:
            constraints["desc_re"] = constraints.pop("description")
        if "id" in constraints:
            ids = constraints["id"]
            constraints["id"] = ",".join(str(int(i)) for i in (ids if isinstance(ids, (list, tuple)) else [ids]))
        if "parent" in constraints:
            parent = constraints["parent"]
            if not isinstance(parent, _internal_base()):
                raise ValueError("`parent` must be instance of `Task`")
            constraints["parent"] = parent.id
        if "task_type" in constraints:
            task_type = constraints.pop("task_type")
            if not (isinstance(task_type, type) and issubclass(task_type, _internal_base())):
                raise ValueError("`task_type` must be subclass of `Task`")
            constraints["type"] = str(task_type.name)
        fields = ["type", "author", "owner", "parent", "requirements", "description", "status", "max_restarts",
                  "priority", "se_tag", "notifications", "time", "input_parameters", "output_parameters", "tags",
                  "hints", "scheduler"] + list(constraints.pop("extra_fields", None) or ())
        constraints["fields"] = ",".join(sorted(set(fields)))
        return constraints


def _internal_base():
    return Task


def _task_class_by_name(type_name):
    raise errors.UnknownTaskType("Unknown task type {!r}".format(type_name))


_SETTABLE_ONCE = ("scheduler", "ramdrive", "log_resource", "current")


class Task(object, metaclass=TaskMeta):
    __internal_base__ = True
    name = "TASK"

    Requirements = None
    Parameters = None
    Context = None

    # Fields --------------------------------------------------------------------

    def _init_fields(self):
        self.__dict__.update(_id=None, _status=None, _author=None, _parent_id=None, _created=None, _updated=None,
                             _info="", _scheduler=None, _ramdrive=None, _agentr=None, _log_resource=None,
                             _current=None, container=None)

    @SortedField
    def id(self):
        return self.__dict__.get("_id")

    @property
    def type(self):
        return type(self)

    @SortedField
    def status(self):
        return self.__dict__.get("_status")

    @SortedField
    def author(self):
        return self.__dict__.get("_author")

    @SortedField
    def owner(self):
        return self.Parameters.owner

    @SortedField
    def parent(self):
        """The parent task, restored when read, or None."""
        parent_id = self.__dict__.get("_parent_id")
        return None if parent_id is None else Task.restore(task_id=parent_id)

    @SortedField
    def host(self):
        return self.Requirements.host

    @SortedField
    def hidden(self):
        return self.Parameters.hidden

    @SortedField
    def created(self):
        return self.__dict__.get("_created")

    @SortedField
    def updated(self):
        return self.__dict__.get("_updated")

    @property
    def info(self):
        """The task's execution info (HTML), as `set_info` builds it."""
        return self.__dict__.get("_info", "")

    def _once(name):
        def getter(self):
            if name == "current":
                value = self.__dict__.get("_current")
                if value is None:
                    value = type(self).current
                    self.__dict__["_current"] = value
                return value
            return self.__dict__.get("_" + name)

        def setter(self, value):
            if self.__dict__.get("_" + name) is not None:
                raise AttributeError("This property is immutable")
            self.__dict__["_" + name] = value
        return property(getter, setter)

    scheduler = _once("scheduler")
    ramdrive = _once("ramdrive")
    log_resource = _once("log_resource")
    current = _once("current")
    del _once

    @property
    def agentr(self):
        """The executor's agent session; reading it before the executor set it raises TaskError, and only a
        `Session` may be assigned (TypeError)."""
        value = self.__dict__.get("_agentr")
        if value is None:
            raise errors.TaskError("Agentr instance is not defined")
        return value

    @agentr.setter
    def agentr(self, value):
        try:
            from drovik.agentr.client import Session
        except ImportError:
            Session = None
        if Session is not None and not isinstance(value, Session):
            raise TypeError("Value {!r} must be an instance of {}.{}".format(value, Session.__module__,
                                                                           Session.__name__))
        self.__dict__["_agentr"] = value

    def __setattr__(self, name, value):
        if name in ("Requirements", "Parameters", "Context"):
            current = self.__dict__.get(name, getattr(type(self), name))
            if not isinstance(current, type):
                raise AttributeError("{} is already set".format(name))
            self.__dict__[name] = value
            return
        object.__setattr__(self, name, value)

    def __getattribute__(self, name):
        value = object.__getattribute__(self, name)
        if name == "Context" and isinstance(value, _DeferredContext):
            value = value.load(self)
        return value

    def __int__(self):
        return int(self.id)

    def __index__(self):
        return int(self.id)

    def __getstate__(self):
        return self.id

    def __reduce__(self):
        return (_restore_task, (self.id,))

    def __repr__(self):
        return "<Task {}:{}>".format(type(self).name, self.id)

    # Creation and restoring ----------------------------------------------------

    def __init__(self, parent, __requirements__=None, **parameters):
        cls = type(self)
        current = cls.current
        if parent is not None and parent is not current:
            raise errors.TaskError("`parent` must be None or current task object")
        self._init_fields()
        if parent is not None:
            parameters.setdefault("description", parent.Parameters.description)
            parameters.setdefault("owner", parent.Parameters.owner)
            parameters.setdefault("priority", parent.Parameters.priority)
            if parent.Parameters.push_tasks_resource and "tasks_resource" not in (__requirements__ or {}):
                from drovik.sdk2.service_resources import DrovikTasksBinary
                tasks_resource = parent.Requirements.tasks_resource
                if isinstance(tasks_resource, DrovikTasksBinary):
                    __requirements__ = dict(__requirements__ or {}, tasks_resource=int(tasks_resource))
                    parameters.setdefault("push_tasks_resource", parent.Parameters.push_tasks_resource)
        requirements = cls.Requirements()
        given_requirements = dict(__requirements__ or {})
        for name, value in given_requirements.items():
            setattr(requirements, name, value)
        given_names = set(parameters)
        remaining = dict(parameters)
        params = cls.Parameters(self, remaining)
        context = cls.Context(self, **remaining)
        body = params.__getstate__()
        body["custom_fields"] = [f for f in body["custom_fields"] if f["name"] in given_names]
        body["requirements"] = requirements.__getstate__(only=set(given_requirements))["requirements"]
        if params.__explicit_hints__:
            body["hints"] = sorted(params.__explicit_hints__)
        body.update(type=str(cls.name), context=context.__getstate__(), children=parent is not None)
        response = cls._sdk_server.task.create(body)
        self._set_fields(response)
        self.__dict__["Requirements"] = cls.Requirements(response.get("requirements") or {})
        self.__dict__["Parameters"] = params
        self.__dict__["Context"] = context
        TaskMeta.__cache__[int(self.id)] = self

    def _set_fields(self, record):
        time = record.get("time") or {}
        self.__dict__.update(
            _parent_id=(record.get("parent") or {}).get("id"), _id=record.get("id"), _status=record.get("status"),
            _author=record.get("author"), _info=(record.get("results") or {}).get("info") or "",
            _created=_parse_time(time.get("created")), _updated=_parse_time(time.get("updated")),
            _scheduler=(record.get("scheduler") or {}).get("id"))

    def __setstate__(self, record):
        from drovik.sdk2.internal.parameters import InternalValue
        cls = type(self)
        if record.get("type") != str(cls.name):
            raise errors.TaskError("Record of type {!r} does not describe task type {!r}".format(
                record.get("type"), str(cls.name)))
        self._init_fields()
        self._set_fields(record)
        self.__dict__["Requirements"] = cls.Requirements(record.get("requirements") or {})
        values = {}
        from drovik.sdk2.task import OldTaskWrapper
        if not issubclass(cls, OldTaskWrapper) and record.get("input_parameters") is not None:
            for source in ("input_parameters", "output_parameters"):
                for name, value in (record.get(source) or {}).items():
                    values[name] = None if value is None else InternalValue(value)
        for name in cls.Parameters.__common_parameters_names__:
            parameter = cls.Parameters.__parameters__[name]
            if not parameter.__static__ and record.get(name) is not None:
                values[name] = InternalValue(record[name])
        params = cls.Parameters(self, values)
        derived = params.__gethints__(no_explicit=True)
        params.__explicit_hints__.update(h for h in record.get("hints") or () if h not in derived)
        self.__dict__["Parameters"] = params
        if "full_context" in record:
            self.__dict__["Context"] = cls.Context(self, **(record.get("full_context") or {}))
        else:
            self.__dict__["Context"] = _DeferredContext()
        self._lock()

    def __setstate_from_model__(self, model, taskbox=None):
        from drovik.common.data import loads_plain
        from drovik.sdk2.task import OldTaskWrapper
        cls = type(self)
        if model.type != str(cls.name):
            raise errors.TaskError("Document of type {!r} does not describe task type {!r}".format(
                model.type, str(cls.name)))
        self._init_fields()
        self.__dict__.update(
            _id=model.id, _parent_id=model.parent_id, _author=model.author, _scheduler=model.scheduler,
            _created=model.time.created if model.time else None, _updated=model.time.updated if model.time else None,
            _status=model.execution.status if model.execution else Status.DRAFT,
            _info=(model.execution.description if model.execution else None) or "", _current=self)
        self.__dict__["Requirements"] = cls.Requirements(model=model, taskbox=taskbox)
        if issubclass(cls, OldTaskWrapper):
            self.__dict__["Parameters"] = cls.Parameters(self, {})
        else:
            self.__dict__["Parameters"] = cls.Parameters(self, model=model, taskbox=taskbox)
        # The stored context is read as plain data: a pickle that names a class is refused.
        context = loads_plain(model.context) if model.context else {}
        self.__dict__["Context"] = cls.Context(self, **(context or {}))
        self.__dict__["__taskbox__"] = taskbox
        self._lock()

    def _lock(self):
        status = self.status
        if status != Status.DRAFT:
            self.Parameters.lock()
        if status != Status.ENQUEUING and not Status.can_switch(status, Status.ENQUEUING):
            self.Requirements.lock()

    # Operations ----------------------------------------------------------------

    def save(self):
        """Stores the parameters and requirements of a DRAFT task (TaskError in any other status); returns the task."""
        if self.status != Status.DRAFT:
            raise errors.TaskError("Cannot save task in status {!r}".format(self.status))
        body = self.Parameters.__getstate__()
        body.update(self.Requirements.__getstate__())
        type(self)._sdk_server.task[self.id].update(body)
        return self

    def _batch(self, operation):
        results = type(self)._sdk_server.batch.tasks[operation].update([self.id]) or []
        result = results[0] if results else {"status": "ERROR", "message": "No result"}
        return result.get("status"), result.get("message")

    def enqueue(self):
        """Asks the service to start the task. A warning is logged and tolerated; a refusal raises TaskNotEnqueued.
        Returns the task."""
        status, message = self._batch("start")
        if status != "SUCCESS":
            level = logging.WARNING if status == "WARNING" else logging.ERROR
            logger.log(level, "Task #%d is %s with %s: %s", self.id,
                       "enqueued" if status == "WARNING" else "not enqueued", str(status).lower(), message)
            if status == "ERROR":
                raise errors.TaskNotEnqueued("Task #{} is not enqueued: {}".format(self.id, message))
        return self

    def stop(self):
        """Stops the task; the running task stopping itself raises TaskStop instead, and a refusal raises TaskError."""
        if type(self).current is self:
            raise errors.TaskStop("Self stop")
        status, message = self._batch("stop")
        if status != "SUCCESS":
            raise errors.TaskError("Error occurred while stopping task #{}: {}".format(self.id, message))

    def delete(self):
        """Deletes the task; a refusal raises TaskError."""
        status, message = self._batch("delete")
        if status != "SUCCESS":
            raise errors.TaskError("Error occurred while deleting task #{}: {}".format(self.id, message))

    def resume(self):
        """Resumes the suspended task; a refusal raises TaskError."""
        status, message = self._batch("resume")
        if status != "SUCCESS":
            raise errors.TaskError("Error occurred while resuming task #{}: {}".format(self.id, message))

    def suspend(self):
        """Suspends the task; a refusal raises TaskError. The running task suspending itself wakes the host's
        client and waits (up to its kill timeout) until the service shows it suspending no longer."""
        status, message = self._batch("suspend")
        if status != "SUCCESS":
            raise errors.TaskError("Error occurred while suspending task #{}: {}".format(self.id, message))
        if type(self).current is self:
            from drovik.common.config import Registry
            from drovik.common.itertools import progressive_waiter
            try:
                socket.create_connection(("127.0.0.1", Registry().client.port), timeout=5).close()
            except Exception as ex:
                logger.error("Error waking up client instance: %s", ex)
            logger.info("Waiting for suspend")
            progressive_waiter(0.1, 30, self.Parameters.kill_timeout, lambda: type(self).data(self.id)["status"]
                               not in (Status.SUSPENDING, Status.SUSPENDED))

    def reload(self):
        """Reads the task again from the service: fields, requirements, parameters and, on first use, the context.
        Returns the task."""
        for name in ("Requirements", "Parameters", "Context"):
            self.__dict__.pop(name, None)
        self.__setstate__(type(self).data(self.id))
        return self

    def hint(self, hints):
        """Adds one hint or several (made text) to the task on the service and to its explicit hints."""
        values = [str(h) for h in (hints if isinstance(hints, (list, tuple, set)) else [hints])]
        type(self).server.task[self.id].hints.create(values)
        self.Parameters.__explicit_hints__.update(values)

    @property
    def hints(self):
        """The task's hints: the explicit ones and those its parameters derive."""
        return self.Parameters.__gethints__()

    def set_info(self, info, do_escape=True):
        """Appends `info` to the task's execution info under the current time, with vault secrets masked and, with
        `do_escape`, HTML escaped; returns the whole info. Only the running task may (TaskError otherwise)."""
        from drovik.common.log import VaultFilter
        if type(self).current is not self:
            raise errors.TaskError("Method allowed for current task only")
        logger.info("Task #%s info added: %s", self.id, info)
        text = info if isinstance(info, str) else str(info)
        text = VaultFilter.filter_message_from_logger(logging.getLogger(), text)
        if do_escape:
            text = html.escape(text)
        now = datetime.datetime.now().strftime("%Y-%m-%d %H:%M:%S")
        self.__dict__["_info"] = self.info + "<div class=\"hr\">{}</div>{}\n".format(now, text)
        type(self)._sdk_server.task.current.execution.update({"description": self.info})
        return self.info

    def path(self, *parts):
        """The task's data directory on this host, with `parts` joined to it."""
        from drovik.common.config import Registry
        from drovik.common.types.task import relpath
        return Path(Registry().client.tasks.data_dir, *(list(relpath(self.id)) + [str(p) for p in parts]))

    def _helper_script(kind):
        @functools.cached_property
        def script(self):
            from drovik.sdk2 import phazotron
            return self.path(getattr(phazotron, kind).script_name())
        script.__doc__ = "Path of the {} helper script in the task's directory; while the task runs, the " \
                         "executor puts the helper itself here.".format(kind)
        return script

    synchrophazotron = _helper_script("Synchrophazotron")
    orvaphazotron = _helper_script("Orvaphazotron")
    del _helper_script

    @functools.cached_property
    def memoize_stage(self):
        """Stages that run a limited number of times: `with self.memoize_stage.build(max_runs=2):`."""
        from drovik.sdk2.helpers.process import MemoizeCreator
        return MemoizeCreator(self)

    def log_path(self, *parts):
        """The agent session's log directory with `parts` joined to it."""
        return os.path.join(self.agentr.logdir, *parts)

    @dual_method
    def find(self, task_type=None, **constraints):
        """Through a task object: a query of its children, all of them (limit 0); `parent` may not be given
        (ValueError). Through a class: `TaskMeta.find`."""
        if "parent" in constraints:
            raise ValueError("`parent` cannot be specified for this method, use `<TaskClass>.find()`")
        constraints.update(parent=self, children=True)
        return type(type(self)).find(type(self), task_type, **constraints).limit(0)

    # Hooks ---------------------------------------------------------------------

    def _finish(self, mark_as_ready):
        from drovik.sdk2.internal.resource import Resource
        try:
            self.agentr.finished(drop_session=False, mark_as_ready=mark_as_ready)
            for record in type(self).server.resource.read({"task_id": self.id, "limit": 3000}).get("items") or ():
                Resource.restore(data=record).reload(record)
        except Exception as ex:
            # The agent reports resources it cannot finish with its own error class.
            if type(ex).__name__ == "InvalidResource":
                raise errors.TaskError(repr(ex))
            raise

    def on_create(self):
        """Hook: the service created the task. Does nothing by default."""
        pass

    def on_save(self):
        """Hook: a DRAFT task was updated. Does nothing by default."""
        pass

    def on_enqueue(self):
        """Hook: the task is about to be enqueued. Does nothing by default."""
        pass

    def on_prepare(self):
        """Hook: the host prepares to execute the task. Does nothing by default."""
        pass

    def on_execute(self):
        """Hook: the task's work, on the host; runs again after every wait that ends. Does nothing by default."""
        pass

    def on_finish(self, prev_status, status):
        """Hook: the task is about to finish, moving from `prev_status` to `status`. Does nothing by default."""
        pass

    def on_success(self, prev_status):
        """Hook: the task goes to SUCCESS. By default ends the agent session with its resources marked ready and
        reloads them."""
        self._finish(True)

    def on_failure(self, prev_status):
        """Hook: the task goes to FAILURE. By default ends the agent session with its resources not ready and
        reloads them."""
        self._finish(False)

    def on_break(self, prev_status, status):
        """Hook: the task goes to a status of the BREAK group. By default as `on_failure`."""
        self._finish(False)

    def on_timeout(self, prev_status):
        """Hook: the task goes to TIMEOUT. Does nothing by default."""
        pass

    def on_before_timeout(self, seconds):
        """Hook: `seconds` are left before the task is killed for its time-out, at each of `timeout_checkpoints()`.
        By default logs a warning, and at the last checkpoint every thread's stack too."""
        logger.warning("[TC] %s seconds left until task timeout", seconds)
        if seconds == min(self.timeout_checkpoints()):
            from drovik.common.threading import dump_threads
            logger.warning("[TC] Dumping threads tracebacks for debug purpose:")
            dump_threads(logger)

    def on_terminate(self):
        """Hook: execution is being stopped forcibly (called from the signal handler). Does nothing by default."""
        pass

    def on_wait(self, prev_status, status):
        """Hook: the task goes to a status of the WAIT group. By default ends the agent session and lets the
        agent decide whether its resources are ready."""
        self._finish(None)

    def on_release(self, parameters):
        """Hook: a release of the task was submitted with `parameters`. By default sends the release e-mail and
        marks the released resources with the release status."""
        logger.debug("Release parameters: %r", parameters)
        self._send_release_email(parameters)
        self.mark_released_resources(parameters.get("release_status"))

    def _releasable_ready_resources(self):
        from drovik.sdk2.internal.resource import Resource
        return [r for r in Resource.find(task=self, state="READY").limit(0) if type(r)._releasable()]

    def mark_released_resources(self, status, ttl="inf"):
        """Marks the task's READY resources of releasable types as released with `status`: their time to live
        becomes the type's `ttl_on_release`, else its `ttl`, else `ttl`, and `backup_task` is set when unset.
        Returns those resources."""
        resources = self._releasable_ready_resources()
        for resource in resources:
            resource.ttl = type(resource).ttl_on_release or type(resource).ttl or ttl
            resource.released = status
            if resource.backup_task is None:
                resource.backup_task = True
        return resources

    def release_email(self, parameters):
        """(subject, body, recipients) of the release e-mail, or None without recipients."""
        from drovik.common.urls import get_resource_link, server_url
        notifications = parameters.get("email_notifications") or {}
        recipients = list(notifications.get("to") or [])
        cc = list(notifications.get("cc") or [])
        if not recipients:
            recipients, cc = cc, []
        if not recipients:
            return None
        status = parameters.get("release_status")
        subject = parameters.get("release_subject") or ""
        if status:
            subject = "[{}] {}".format(status, subject)
        url = server_url()
        blocks = []
        for resource in self._releasable_ready_resources():
            blocks.append("\n".join([
                " * {} - id:{} [{}]".format(type(resource).name, resource.id, resource.arch or "any") +
                ":\n     File name:         {}, {}KB (md5: {})".format(resource.path, (resource.size or 0) >> 10,
                                                                      resource.md5),
                "     Resource page:     {}".format(get_resource_link(resource.id)),
                "     HTTP download URL: {}".format(resource.http_proxy),
                "     Vantry ID:         {}".format(resource.vantry_id or "N/A")]) + "\n")
        body = "\n".join([
            "Author: {}\nDrovik task: {}/task/{}/view\n".format(parameters.get("releaser"), url, self.id),
            parameters.get("release_comments") or " ",
            "Resources:\n" + "\n".join(blocks),
            "--\nDrovik\n{}".format(url)])
        return subject, body, recipients + cc

    def _send_release_email(self, parameters):
        from drovik.common.types.notification import Charset, Transport, Type as NotificationType, View
        try:
            email = self.release_email(parameters)
            if email is None:
                logger.info("No recipients specified for the release.")
                return
            subject, body, recipients = email
            type(self).server.notification.create({
                "subject": subject, "body": body, "recipients": recipients, "transport": Transport.EMAIL,
                "type": NotificationType.TEXT, "charset": Charset.UTF, "task_id": self.id,
                "view": View.RELEASE_REPORT})
        except Exception:
            logger.exception("Cannot send the release e-mail")

    def timeout_checkpoints(self):
        """Seconds before the kill by time-out at which `on_before_timeout` runs."""
        return [10, 30, 60, 180, 300]


class _DeferredContext(object):
    """The context of a restored task, read from the service on first use."""

    def load(self, task):
        data = rest_client(SDK_API_VERSION).task[task.id].context.read()
        context = type(task).Context(task, **(data or {}))
        task.__dict__["Context"] = context
        return context


def _restore_task(task_id):
    return Task.restore(task_id=task_id)
