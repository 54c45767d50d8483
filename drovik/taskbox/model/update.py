"""Rules that move data between a task's stored document and task code:
parameter value encoding, common fields, and which stored fields each
task-box operation may change."""

import datetime
import json
import re
import logging
import math

logger = logging.getLogger(__name__)

# Stored (database) names of the task document's fields that task code may set
# through the common parameters.
COMMON_FIELDS = frozenset((
    "desc", "owner", "hid", "pr", "kt", "fae", "ddu", "tda", "mr", "uk", "suspend_st", "ptr", "kestrov", "tags",
    "eh", "exd", "expires_at", "score", "tar",
))
_HOOK_FIELDS = COMMON_FIELDS | {"req", "ctx", "param", "noti", "rs", "h", "pm"}

# The stored fields a worker's answer may change, per operation; anything else it
# reports as changed is left as the server has it.
WRITABLE_FIELDS = {
    "init_model": _HOOK_FIELDS | {"hooks"},
    "on_create": _HOOK_FIELDS,
    "on_save": _HOOK_FIELDS,
    "on_enqueue": _HOOK_FIELDS,
    "update_parameters": frozenset(("param", "h")),
    "update_hints": frozenset(("h",)),
}


def writable(method_name, field_path):
    """Whether a worker's answer to `method_name` may change the stored field `field_path`."""
    return field_path.split(".", 1)[0] in WRITABLE_FIELDS.get(method_name, frozenset())


def encode_parameter(value, complex_type):
    if complex_type and value not in ("", None):
        return json.dumps(value)
    return value


def decode_parameter(value, complex_type):
    if complex_type and isinstance(value, str) and value:
        return json.loads(value)
    if isinstance(value, float) and (math.isnan(value) or math.isinf(value)):
        return str(value)
    return value


def stored_parameters(parameters, model, output):
    """The stored values (encoded) of the input or output parameters of the classes in
    `parameters`; stored keys of no such parameter, and None values, left out."""
    classes = {pc.name: pc for pc in parameters}
    stored = getattr(model, "parameters", None)
    records = getattr(stored, "output" if output else "input", None) if stored is not None else None
    return {item.key: item.value for item in records or ()
            if item.key in classes and bool(classes[item.key].__output__) == output and item.value is not None}


def ramdrive_getter(data):
    if not data:
        return None
    from drovik.vqdrovik.database import mapping
    ramdrive = mapping.Template.Requirements.RamDrive(**dict(data))
    ramdrive.validate()
    ramdrive.size = int(ramdrive.size) >> 20
    return ramdrive


def _to_bool(value):
    return bool(value)


def _lower_or_empty(value):
    return str(value).lower() if value else ""


def _flatten(items):
    for item in items or ():
        if isinstance(item, (list, tuple, set)):
            yield from _flatten(item)
        else:
            yield item


def _local_installation():
    from drovik.common.config import Registry
    return str(Registry().common.installation) in ("LOCAL", "TEST")


def _host_id():
    from drovik.common.config import Registry
    return Registry().this.id


_PLAIN_FIELDS = (
    ("enable_kestrov", _to_bool), ("kill_timeout", int), ("fail_on_any_error", _to_bool),
    ("dump_disk_usage", _to_bool), ("tcpdump_args", None), ("description", None), ("hidden", _to_bool),
    ("owner", None), ("max_restarts", int), ("unique_key", None), ("suspend_on_status", None),
    ("push_tasks_resource", None),
)


def _mapping():
    from drovik.vqdrovik.database import mapping
    return mapping


def _is_container(pc):
    from drovik.sdk2 import parameters
    return isinstance(pc, type) and issubclass(pc, parameters.Container)


class LocalUpdate(object):
    @classmethod
    def update_tags(cls, tags, target):
        from drovik.common.types.task import TaskTag
        tags = [str(t).upper() for t in _flatten(tags)]
        for tag in tags:
            TaskTag.test(tag)
        target.tags = tags
        return tags

    @classmethod
    def set_expires(cls, expires, model):
        model.expires_delta = expires
        model.expires_at = None if expires is None else \
            datetime.datetime.utcnow() + datetime.timedelta(seconds=int(expires))

    @classmethod
    def set_explicit_hints(cls, hints, model):
        model.explicit_hints = [str(h) for h in hints or () if str(h)]

    @classmethod
    def update_hints(cls, parameters, model):
        """`hints` = the explicit hints, then the text of every stored input or output
        value that is truthy and whose parameter (of the classes in `parameters`) is
        marked as a hint, each text once."""
        classes = {pc.name: pc for pc in parameters}
        hints = list(getattr(model, "explicit_hints", None) or [])
        for output in (False, True):
            for name, value in stored_parameters(classes.values(), model, output).items():
                pc = classes[name]
                value = decode_parameter(value, pc.__complex_type__)
                if pc.hint and value and str(value) not in hints:
                    hints.append(str(value))
        model.hints = hints

    @classmethod
    def _requirements(cls, model):
        if model.requirements is None:
            model.requirements = _mapping().Template.Requirements(disk_space=0, ram=0)
        return model.requirements

    @classmethod
    def _update_requirement(cls, model, name, value):
        from drovik.common.types.client import Tag
        from drovik.common.types.misc import DnsType
        requirements = cls._requirements(model)
        if name in ("disk_space", "ram"):
            value = int(value) >> 20
        elif name == "platform":
            value = _lower_or_empty(value)
        elif name == "host":
            value = _host_id() if _local_installation() else _lower_or_empty(value)
        elif name == "cores":
            value = int(value) if value is not None else None
        elif name == "dns":
            if value not in set(str(v) for v in DnsType):
                raise ValueError("{!r} is not a valid {}".format(value, DnsType.__name__))
        elif name == "cpu_model":
            value = _lower_or_empty(value)
        elif name == "privileged":
            value = bool(value)
        elif name == "client_tags":
            if not value:
                return
            value = str(Tag.Query.cast(value))
        elif name == "caddock_layers":
            value = list(_flatten(value))
        elif name == "ramdrive":
            value = ramdrive_getter(value)
        elif name == "container_resource":
            value = int(value) if value else None
        elif name == "semaphores":
            value = _mapping().Template.Requirements.Semaphores(**dict(value)) if value else None
        elif name == "resources_space_reserve":
            value = [_mapping().Template.Requirements.BucketReserve(bucket=b, size=s)
                     for b, s in (dict(value).items() if isinstance(value, dict) else value)] if value else None
        elif name == "caches":
            if value is None:
                requirements.caches = None
                return
            value = [_mapping().Template.Requirements.Cache(key=k, value=v) for k, v in dict(value).items()]
        else:
            return
        setattr(requirements, name, value)

    @classmethod
    def update_common_fields(cls, data, model):
        for name, convert in _PLAIN_FIELDS:
            if name in data:
                value = data[name]
                setattr(model, name, convert(value) if convert is not None and value is not None else value)
        requirements = data.get("requirements") or {}
        for name, value in requirements.items():
            cls._update_requirement(model, name, value)
        if "tags" in data:
            cls.update_tags(data["tags"], model)
        if "hints" in data:
            cls.set_explicit_hints(data["hints"], model)
        if "expires" in data:
            cls.set_expires(None if data["expires"] is None else int(data["expires"]), model)
        if "tasks_archive_resource" in data and "tasks_resource" not in requirements:
            cls._update_tasks_resource(data["tasks_archive_resource"], model)
        if data.get("score") is not None:
            model.score = data["score"]
        if data.get("priority"):
            from drovik.common.types.task import Priority
            priority = data["priority"]
            model.priority = int(Priority(*priority) if isinstance(priority, (list, tuple)) else Priority(priority))

    @classmethod
    def _update_tasks_resource(cls, resource_id, model):
        model.tasks_archive_resource = None
        requirements = cls._requirements(model)
        current = requirements.tasks_resource
        if not resource_id or current is None or current.id != int(resource_id):
            model.parameters_meta = None
            model.reports = None
        requirements.tasks_resource = None
        if resource_id:
            requirements.tasks_resource = _mapping().Template.Requirements.TasksResource(id=int(resource_id))
            model.tasks_archive_resource = int(resource_id)

    @classmethod
    def update_requirements(cls, task, model):
        from mongoengine import fields as mf
        requirements = task.Requirements
        tasks_resource = getattr(requirements, "tasks_resource", None)
        cls._update_tasks_resource(int(tasks_resource) if tasks_resource else None, model)
        stored = cls._requirements(model)
        stored.platforms = None
        if tasks_resource:
            if isinstance(tasks_resource, int):
                raise ValueError("Tasks resource {} not found".format(tasks_resource))
            arch = str(getattr(tasks_resource, "arch", "") or "")
            if arch and arch != "any" and stored.platform in (None, "", "any"):
                stored.platform = arch
            system = dict(getattr(tasks_resource, "system_attributes", None) or {})
            for name in ("linux_platform", "osx_platform", "osx_arm_platform", "win_nt_platform"):
                if system.get(name):
                    stored.platforms = (stored.platforms or []) + [name[:-len("_platform")]]
        fields = (getattr(stored, "__document__", None) or type(stored))._fields
        for name, pc in type(requirements).__requirements__.items():
            if pc.dummy or pc.__static__ or name in ("tasks_resource", "caches") or name not in fields:
                continue
            value = pc.__encode__(getattr(requirements, name))
            field = fields[name]
            if isinstance(field, mf.EmbeddedDocumentField) and value:
                value = field.document_type(**value) if isinstance(value, dict) else value
            elif isinstance(field, mf.ListField) and isinstance(field.field, mf.EmbeddedDocumentField) and value:
                kind = field.field.document_type
                value = [kind(**item) if isinstance(item, dict) else item for item in value]
            setattr(stored, name, value)
        caches = getattr(requirements, "Caches", None)
        cls._update_requirement(model, "caches", caches.__getstate__() if caches is not None else None)

    @classmethod
    def update_parameters(cls, task, model):
        mapping = _mapping()
        inputs, outputs = [], []
        values = task.Parameters
        for pc in type(values).__parameters__.values():
            if pc.dummy or pc.__static__ or (pc.__output__ and pc.name not in values._values):
                continue
            if pc.name in type(values).__common_parameters_names__:
                continue
            value = values._encode(pc, getattr(values, pc.name))
            if _is_container(pc):
                cls._requirements(model).container_resource = int(value) if value else value
            record = mapping.Task.Parameters.Parameter(key=pc.name, value=encode_parameter(value, pc.__complex_type__))
            (outputs if pc.__output__ else inputs).append(record)
        if "enable_kestrov" in type(values).__parameters__:
            model.enable_kestrov = bool(getattr(values, "enable_kestrov"))
        if model.parameters is None:
            model.parameters = mapping.Task.Parameters()
        model.parameters.input = inputs
        model.parameters.output = outputs

    @classmethod
    def update_context(cls, task, model):
        import pickle
        context = {}
        if model.context:
            from drovik.common.data import loads_plain
            context = loads_plain(model.context) or {}
        context.update(task.Context.__getstate__())
        model.context = pickle.dumps(context, protocol=2)

    @classmethod
    def update_notifications(cls, task, model):
        notification = _mapping().Task.Notification
        model.notifications = [
            notification(transport=n.transport, statuses=list(n.statuses), recipients=list(n.recipients),
                         check_status=n.check_status)
            for n in (getattr(task.Parameters, "notifications", None) or ())]

    @classmethod
    def task_reports(cls, task_cls):
        report_info = _mapping().Task.ReportInfo
        return [report_info(label=label, title=str(getattr(info, "title", info)))
                for label, info in (getattr(task_cls, "__reports__", None) or {}).items()]

    @classmethod
    def update_reports(cls, task, model):
        model.reports = cls.task_reports(type(task))

    @staticmethod
    def parameter_meta(parameter_meta_class, pc, short=False):
        meta = parameter_meta_class()
        if not short:
            meta.type = pc.ui.type if pc.ui else None
            meta.modifiers = dict(pc.ui.modifiers or {}) if pc.ui else {}
        meta.name = pc.name
        meta.output = bool(pc.__output__)
        meta.complex = bool(pc.__complex_type__)
        if not pc.__deferred_default__:
            default = pc.default_value
            if default is not None:
                default = pc.__encode__(default)
            meta.default = encode_parameter(default, pc.__complex_type__)
        if short:
            return meta
        import inspect
        meta.required = bool(pc.required)
        meta.title = str(pc.description) if pc.description is not None else None
        meta.description = inspect.cleandoc(pc.__doc__) if pc.__doc__ and pc.__doc__ != type(pc).__doc__ else None
        meta.do_not_copy = bool(pc.do_not_copy)
        custom = dict(pc.get_custom_parameters() or {})
        custom.pop("sub_fields", None)
        meta.context = custom
        if getattr(pc, "multiline", None):
            meta.modifiers = dict(meta.modifiers or {}, multiline=pc.multiline)
        if pc.sub_fields:
            meta.sub_fields = {str(k): [getattr(n, "name", n) for n in v] for k, v in pc.sub_fields.items()}
        return meta

    @classmethod
    def parameters_meta_list(cls, parameters_classes, parameter_meta_class, short=False):
        result, group = [], None
        for pc in parameters_classes:
            own = getattr(pc, "group", None)
            if not short:
                if own is not None and own != group:
                    group = own
                    if (pc.ui.type if pc.ui else None) != "block":
                        result.append(parameter_meta_class(
                            name="_grp_" + re.sub(r"[^a-z0-9]", "_", str(own).lower()), title=str(own),
                            type="block", required=False))
                elif own is None and group is not None:
                    group = None
                    result.append(parameter_meta_class(name="", title=None, type="block", required=False))
            result.append(cls.parameter_meta(parameter_meta_class, pc, short))
        return result

    @classmethod
    def parameters_meta(cls, parameters_classes, short=False):
        mapping = _mapping()
        return mapping.ParametersMeta(params=cls.parameters_meta_list(
            parameters_classes, mapping.ParametersMeta.ParameterMeta, short))

    @classmethod
    def template_parameters_meta(cls, parameters_classes):
        mapping = _mapping()
        return [meta for meta in cls.parameters_meta_list(
            [pc for pc in parameters_classes if not pc.__output__], mapping.TaskTemplate.Task.ParameterMeta)
            if meta.name and meta.title]


ANONYMOUS_LOGIN = "anonymous"


def _update_tags_cache(old_tags, tags, login=None):
    """Counts each new tag once more and marks every tag as used now."""
    cache = _mapping().TaskTagCache
    now = datetime.datetime.utcnow()
    for tag in tags or ():
        if tag not in (old_tags or ()):
            cache.objects(tag=tag).update_one(set_on_insert__login=login or ANONYMOUS_LOGIN,
                                              set_on_insert__created=now, inc__hits=1, upsert=True)
    if tags:
        cache.objects(tag__in=list(tags)).update(set__accessed=now)


class ServerSideUpdate(LocalUpdate):
    TASKS_RESOURCE_TYPES = ("DROVIK_TASKS_ARCHIVE", "DROVIK_TASKS_IMAGE", "DROVIK_TASKS_BINARY")

    @classmethod
    def update_tags(cls, tags, target, login=None):
        old = list(target.tags or [])
        tags = LocalUpdate.update_tags(tags, target)
        _update_tags_cache(old, tags, login)
        return tags

    @classmethod
    def validate_tasks_resource(cls, resource_id):
        resource = _mapping().Resource.objects(id=int(resource_id)).first()
        if resource is None:
            raise ValueError("Tasks resource error: there is no tasks resource with id={!r}".format(resource_id))
        if resource.type not in cls.TASKS_RESOURCE_TYPES:
            raise ValueError("Tasks resource error: incompatible type {!r}, must be one of {}".format(
                resource.type, ", ".join(cls.TASKS_RESOURCE_TYPES)))
        return resource

    @staticmethod
    def updated_tasks_resource_model(tasks_resource, resource):
        tasks_resource.id = resource.id
        tasks_resource.taskbox_enabled = False
        tasks_resource.age = 0
        attributes = {a.key: a.value for a in (getattr(resource, "attributes", None) or [])} \
            if isinstance(getattr(resource, "attributes", None), list) else dict(resource.attributes or {})
        if "taskbox_enabled" in attributes:
            text = str(attributes["taskbox_enabled"]).strip().lower()
            if text not in ("yes", "no", "true", "false", "1", "0"):
                raise ValueError("Tasks resource error: invalid '{}' attribute: {}".format(
                    "taskbox_enabled", attributes["taskbox_enabled"]))
            tasks_resource.taskbox_enabled = text in ("yes", "true", "1")
        if "binary_age" in attributes:
            try:
                tasks_resource.age = int(attributes["binary_age"])
            except (TypeError, ValueError):
                raise ValueError("Tasks resource error: invalid '{}' attribute: {}".format(
                    "binary_age", attributes["binary_age"]))
        return tasks_resource

    @classmethod
    def update_tasks_resource(cls, resource_id, model):
        requirements = cls._requirements(model)
        current = requirements.tasks_resource
        if not resource_id or current is None or current.id != resource_id:
            model.parameters_meta = None
            model.reports = None
        if resource_id is None:
            requirements.tasks_resource = None
            return
        resource = cls.validate_tasks_resource(resource_id)
        if requirements.tasks_resource is None:
            requirements.tasks_resource = _mapping().Template.Requirements.TasksResource(id=int(resource_id))
        cls.updated_tasks_resource_model(requirements.tasks_resource, resource)

    @classmethod
    def postprocess_common_fields(cls, model, old_tags, changed_fields=None):
        changed = set(changed_fields or ())
        if "tags" in changed:
            _update_tags_cache(old_tags, model.tags)
        if "req.tr" in changed or "req.tr.id" in changed:
            tasks_resource = model.requirements.tasks_resource if model.requirements is not None else None
            cls.update_tasks_resource(tasks_resource.id if tasks_resource is not None else None, model)


def _visible(parameter, values, key):
    """Whether the sub-field list under `key` of `parameter` is shown for its current value."""
    value = values.get(parameter.name, parameter.default)
    if value == key:
        return True
    return key in ("true", "false") and str(value).lower() == key


def update_parameters_impl(parameters_classes, input_updates, output_updates, input_dict, output_dict,
                           requirements_updates=None):
    """Applies parameter updates to the stored input and output values (dictionaries
    name -> stored value); returns the update result. A changed value of an output
    parameter that already has one raises `OutputParameterReassign` and changes nothing."""
    from drovik.taskbox.client.protocol import ParametersUpdateResult
    from drovik.taskbox.errors import OutputParameterReassign
    classes = {pc.name: pc for pc in parameters_classes}
    result = ParametersUpdateResult(errors={})
    input_updates = dict(input_updates or {})
    output_updates = dict(output_updates or {})
    if requirements_updates and "container_resource" in requirements_updates:
        from drovik.sdk2 import parameters as sp
        for pc in parameters_classes:
            if issubclass(pc, sp.Container):
                input_updates.setdefault(pc.name, requirements_updates["container_resource"])
                break
    required, reassigned = set(), []
    new_input, new_output = {}, {}
    for updates, output in ((input_updates, False), (output_updates, True)):
        for name, value in updates.items():
            pc = classes.get(name)
            if pc is None:
                result.errors[name] = "No task field '{}' found".format(name)
                continue
            if bool(pc.__output__) != output:
                continue
            if not output and pc.required:
                required.add(name)
            stored = value
            try:
                cast = pc.cast(value)
                if cast is None and not output and pc.required:
                    result.errors[name] = "Value is required"
                stored = pc.__encode__(cast) if cast is not None else cast
            except (ValueError, TypeError) as ex:
                result.errors[name] = "{}: {}".format(type(ex).__name__, ex)
            stored = encode_parameter(stored, pc.__complex_type__)
            if output:
                current = output_dict.get(name)
                if current is not None:
                    decoded = decode_parameter(current, pc.__complex_type__)
                    if decoded is not None and decoded != decode_parameter(stored, pc.__complex_type__):
                        reassigned.append(name)
                new_output[name] = stored
            else:
                new_input[name] = stored
    if reassigned:
        raise OutputParameterReassign(sorted(reassigned))
    input_dict.update(new_input)
    output_dict.update(new_output)
    dropped_input = dropped_output = False
    values = dict(input_dict, **output_dict)
    values = {k: decode_parameter(v, classes[k].__complex_type__) if k in classes else v for k, v in values.items()}
    hidden = set(pc.name for pc in parameters_classes if pc.dummy)
    for pc in parameters_classes:
        for key, names in (pc.sub_fields or {}).items():
            if not _visible(pc, values, key):
                hidden.update(getattr(n, "name", n) for n in names)
    for name in hidden:
        if name in input_dict:
            del input_dict[name]
            dropped_input = True
        if name in output_dict:
            del output_dict[name]
            dropped_output = True
    result.required = sorted(n for n in required if input_dict.get(n) is None)
    result.input_updated = bool(new_input) or dropped_input
    result.output_updated = bool(new_output) or dropped_output
    return result
