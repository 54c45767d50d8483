"""Requirements, parameters, context and caches of a task: the metaclasses that
turn class bodies into typed, validated, encodable declarations, and their
instances."""

import copy
import json
import logging

from drovik.common import errors
from drovik.common.types.misc import NotExists
from drovik.sdk2.internal.parameters import Deferred, InternalValue, Parameter, ServerValue

logger = logging.getLogger(__name__)
MB_SHIFT = 20


def _is_parameter(value):
    return isinstance(value, type) and issubclass(value, Parameter)


def _bind(parameter, name):
    if not parameter.__dict__.get("__declared__"):
        raise TypeError("Cannot use parameter class without instantiation: {}".format(parameter))
    if parameter.__dict__.get("__bound__") and parameter.name != name:
        raise TypeError("Cannot use parameter class without instantiation: {}".format(parameter))
    type.__setattr__(parameter, "name", name)
    type.__setattr__(parameter, "__bound__", True)
    return parameter


def _check_json(value):
    try:
        json.dumps(value)
    except (TypeError, ValueError):
        raise TypeError("Value {!r} is not serializable to JSON".format(value))


def _setting(path):
    from drovik.common.config import Registry
    value = Registry()
    for part in path.split("."):
        value = getattr(value, part)
    return value


# Caches -------------------------------------------------------------------------


class CachesMeta(type):
    def __new__(mcs, name, bases, namespace):
        own = {k: v for k, v in namespace.items() if not k.startswith("__")}
        body = {k: v for k, v in namespace.items() if k.startswith("__")}
        cls = super(CachesMeta, mcs).__new__(mcs, name, bases, body)
        base_values = None
        for base in bases:
            if isinstance(base, CachesMeta):
                base_values = base.__values__
        internal = not any(isinstance(b, CachesMeta) for b in bases)
        first = any(isinstance(b, CachesMeta) and b.__dict__.get("__internal_base__") for b in bases)
        if internal:
            cls.__internal_base__ = True
            cls.__values__ = None
        elif first and not own:
            cls.__values__ = None
        else:
            values = copy.deepcopy(base_values) if base_values is not None else {}
            values.update(own)
            cls.__values__ = values
        return cls

    def __bool__(cls):
        return cls.__values__ is not None

    def __iter__(cls):
        return iter(cls.__values__ or ())


class Caches(metaclass=CachesMeta):
    def __init__(self, values=NotExists):
        object.__setattr__(self, "_values", copy.deepcopy(type(self).__values__) if values is NotExists else values)

    def __bool__(self):
        return self._values is not None

    def __iter__(self):
        return iter(self._values or ())

    def __getattr__(self, name):
        values = object.__getattribute__(self, "_values") or {}
        if name in values:
            return values[name]
        raise AttributeError(name)

    def __setattr__(self, name, value):
        if self._values is None:
            object.__setattr__(self, "_values", {})
        self._values[name] = value

    def __delattr__(self, name):
        if name == "Ellipsis" or name is Ellipsis:
            object.__setattr__(self, "_values", None)
        elif self._values:
            self._values.pop(name, None)

    def __delitem__(self, name):
        if name is Ellipsis:
            object.__setattr__(self, "_values", None)
        elif self._values:
            self._values.pop(name, None)

    def __getstate__(self):
        return copy.deepcopy(self._values)


# Requirements -----------------------------------------------------------------------


class RequirementsMeta(type):
    def __new__(mcs, name, bases, namespace):
        declaring = any(isinstance(b, RequirementsMeta) and b.__dict__.get("__internal_base__") for b in bases)
        internal = not any(isinstance(b, RequirementsMeta) for b in bases)
        cls = super(RequirementsMeta, mcs).__new__(mcs, name, bases, dict(namespace))
        if internal:
            type.__setattr__(cls, "__internal_base__", True)
            type.__setattr__(cls, "__requirements__", {})
            type.__setattr__(cls, "__declared_class__", False)
            return cls
        base_reqs = {}
        for base in bases:
            if isinstance(base, RequirementsMeta):
                base_reqs.update(base.__requirements__)
        reqs = dict(base_reqs)
        defaults = {}
        if declaring and not base_reqs:
            for key, value in namespace.items():
                if _is_parameter(value):
                    reqs[key] = _bind(value, key)
                    type.__delattr__(cls, key)
        else:
            for key, value in namespace.items():
                if key.startswith("__") or key == "Caches":
                    continue
                if _is_parameter(value):
                    if key not in base_reqs or value != base_reqs[key]:
                        raise TypeError("Cannot define new requirement {!r} of type {!r}".format(key, value))
                    reqs[key] = _bind(value, key)
                elif key in base_reqs:
                    parameter = base_reqs[key]
                    if not parameter.__lazy_default__ and value is not None:
                        value = parameter.cast(value)
                    defaults[key] = value
        type.__setattr__(cls, "__requirements__", reqs)
        inherited = dict(getattr(cls, "__defaults__", {}))
        inherited.update(defaults)
        type.__setattr__(cls, "__defaults__", inherited)
        for key in reqs:
            if key in namespace and not _is_parameter(namespace[key]):
                type.__delattr__(cls, key)
        return cls

    def __iter__(cls):
        return iter(cls.__requirements__.values())

    def __getattr__(cls, name):
        reqs = type.__getattribute__(cls, "__dict__").get("__requirements__")
        for klass in cls.__mro__:
            reqs = klass.__dict__.get("__requirements__")
            if reqs and name in reqs:
                return reqs[name]
        raise AttributeError(name)

    def __setattr__(cls, name, value):
        raise AttributeError("Unsupported operation")


_LAZY_REQUIREMENT_DEFAULTS = {"disk_space": "common.task.execution.disk_required",
                              "ram": "common.task.execution.required_ram"}


class RequirementsBase(object, metaclass=RequirementsMeta):
    __defaults__ = {}

    def __init__(self, reqs=None, model=None, taskbox=None):
        if reqs is not None and model is not None:
            raise ValueError("Can't use both json state and model")
        object.__setattr__(self, "_values", {})
        object.__setattr__(self, "_locked", False)
        caches_cls = getattr(type(self), "Caches", None)
        object.__setattr__(self, "Caches", caches_cls() if caches_cls is not None else None)
        if reqs is not None:
            self._from_rest(dict(reqs))
        elif model is not None:
            self._from_model(model, taskbox)

    def _from_rest(self, reqs):
        names = type(self).__requirements__
        if "caches" in reqs and self.Caches is not None:
            object.__setattr__(self, "Caches", type(self.Caches)(reqs.pop("caches")))
        for key in ("ram", "disk_space"):
            if reqs.get(key):
                reqs[key] = reqs[key] >> MB_SHIFT
        if isinstance(reqs.get("ramdrive"), dict) and reqs["ramdrive"].get("size"):
            reqs["ramdrive"] = dict(reqs["ramdrive"], size=reqs["ramdrive"]["size"] >> MB_SHIFT)
        if isinstance(reqs.get("resources"), dict):
            reqs["resources"] = reqs["resources"].get("ids")
        for key, value in reqs.items():
            if key in names:
                self._values[key] = InternalValue(value)

    def _from_model(self, model, taskbox):
        req = model.requirements
        value = ServerValue
        values = {
            "host": req.host, "privileged": bool(req.privileged), "disk_space": req.disk_space, "ram": req.ram,
            "cores": req.cores or 0, "dns": req.dns, "caddock_layers": list(req.caddock_layers or []),
            "client_tags": req.client_tags,
            "semaphores": req.semaphores.to_mongo().to_dict() if req.semaphores else None,
            "ramdrive": {"type": req.ramdrive.type, "size": req.ramdrive.size} if req.ramdrive else None,
            "tasks_resource": req.tasks_resource.id if req.tasks_resource else None,
            "container_resource": req.container_resource, "resources": list(req.resources or []),
            "resources_space_reserve": [{"bucket": r.bucket, "size": r.size}
                                        for r in req.resources_space_reserve] if req.resources_space_reserve else None,
        }
        if self.Caches is not None:
            object.__setattr__(self, "Caches", type(self.Caches)(
                None if req.caches is None else {c.key: c.value for c in req.caches}))
        for key, item in values.items():
            if key in type(self).__requirements__ and item is not None:
                self._values[key] = value(item)

    def _default(self, name, parameter):
        defaults = type(self).__defaults__
        if name in defaults:
            return defaults[name]
        if name in _LAZY_REQUIREMENT_DEFAULTS and parameter.default_value is None:
            return _setting(_LAZY_REQUIREMENT_DEFAULTS[name])
        return parameter.default

    def __getattr__(self, name):
        parameter = type(self).__requirements__.get(name)
        if parameter is None:
            raise AttributeError(name)
        values = object.__getattribute__(self, "_values")
        if name not in values:
            return self._default(name, parameter)
        value = values[name]
        if isinstance(value, InternalValue):
            value = parameter.__decode__(value)
            values[name] = value
        if isinstance(value, Deferred):
            value = value()
            values[name] = value
        return value

    def __setattr__(self, name, value):
        parameter = type(self).__requirements__.get(name)
        if parameter is None:
            raise AttributeError("Unknown requirement {!r}".format(name))
        if self._locked and not parameter.__output__:
            raise AttributeError("Requirements are readonly")
        self._values[name] = parameter.cast(value)

    def __delattr__(self, name):
        raise AttributeError("Unsupported operation")

    def lock(self):
        """Makes the requirements read-only, but for output ones; later assignments raise AttributeError."""
        object.__setattr__(self, "_locked", True)

    def given(self):
        """The values set on this task, by name (defaults not included)."""
        return dict(self._values)

    def __getstate__(self, only=None):
        state = {}
        for name, parameter in type(self).__requirements__.items():
            if parameter.__static__ or (only is not None and name not in only):
                continue
            value = getattr(self, name)
            encoded = parameter.__encode__(value)
            if name in ("ram", "disk_space") and encoded:
                encoded = encoded << MB_SHIFT
            if name == "ramdrive" and isinstance(encoded, dict) and encoded.get("size"):
                encoded = dict(encoded, size=encoded["size"] << MB_SHIFT)
            state[name] = encoded
        if only is None or "caches" in only:
            state["caches"] = self.Caches.__getstate__() if self.Caches is not None else None
        return {"requirements": state}


# Parameters -------------------------------------------------------------------------


class _Block(object):
    """The view of a block of parameters included in another class."""

    def __init__(self, instance, names):
        object.__setattr__(self, "_instance", instance)
        object.__setattr__(self, "_names", names)

    def __getattr__(self, name):
        return getattr(self._instance, name)

    def __setattr__(self, name, value):
        setattr(self._instance, name, value)

    def __iter__(self):
        for name in self._names:
            parameter = type(self._instance).__parameters__[name]
            if not parameter.__static__:
                yield name, getattr(self._instance, name)


class _Deleted(object):
    def __init__(self, name):
        self.name = name


class ParametersMeta(type):
    def __new__(mcs, name, bases, namespace, **kwargs):
        from drovik.sdk2.internal.parameters import ChoicesScope, is_group
        # `with String(...) as p:` leaves the choices scope under the parameter's name; opening
        # the scope of a parameter declared under another name (`with p as scope:`) adds no name.
        named = {id(v) for v in namespace.values() if _is_parameter(v)}
        namespace = {k: (v.parameter if isinstance(v, ChoicesScope) else v) for k, v in namespace.items()
                     if not (isinstance(v, ChoicesScope) and id(v.parameter) in named)}
        internal = not any(isinstance(b, ParametersMeta) for b in bases)
        declaring = any(isinstance(b, ParametersMeta) and b.__dict__.get("__internal_base__") for b in bases) and \
            not any(isinstance(b, ParametersMeta) and b.__common_parameters_names__ for b in bases) and \
            not namespace.get("__block__")
        # Groups stay attributes of the class: headings, not parameters.
        body = {k: v for k, v in namespace.items() if (is_group(v) or not _is_parameter(v)) and
                not isinstance(v, ParametersMeta) and v is not None}
        cls = super(ParametersMeta, mcs).__new__(mcs, name, bases, body)
        if internal:
            type.__setattr__(cls, "__internal_base__", True)
            for attr, value in (("__parameters__", {}), ("__common_parameters_names__", ()),
                                ("__custom_parameters_names__", ()), ("__parameters_names__", ()),
                                ("__common_defaults__", {}), ("__deleted__", {})):
                type.__setattr__(cls, attr, value)
            return cls
        parameters, deleted, groups, own_groups = {}, {}, {}, {}
        common_names, custom_names, common_defaults = [], [], {}
        for base in reversed([b for b in bases if isinstance(b, ParametersMeta)]):
            parameters.update(base.__parameters__)
            deleted.update(base.__deleted__)
            groups.update(base.__dict__.get("__groups__") or {})
            common_names = list(base.__common_parameters_names__) or common_names
            custom_names = custom_names + [n for n in base.__custom_parameters_names__ if n not in custom_names]
            common_defaults.update(base.__common_defaults__)
        if declaring:
            for key, value in namespace.items():
                if _is_parameter(value):
                    parameters[key] = _bind(value, key)
                    common_names.append(key)
        else:
            positioned = []
            seen = set()
            for key, value in namespace.items():
                # Dunder names are the class's own machinery, unless they declare a parameter
                # (the zivozer task wrappers name their service parameters so).
                if key.startswith("__") and not _is_parameter(value):
                    continue
                if is_group(value):
                    own_groups[key] = value
                    continue
                if value is None and (key in parameters or key in groups):
                    removed = ([key] if key in parameters else []) + list(groups.pop(key, ()))
                    for n in removed:
                        parameters.pop(n, None)
                        deleted[n] = _Deleted(n)
                        if n in custom_names:
                            custom_names.remove(n)
                    continue
                if _is_parameter(value):
                    if key in common_names:
                        raise TypeError("Detected parameter duplication for {!r}: {} and {}".format(
                            key, parameters[key], value))
                    if key in seen:
                        raise TypeError("Detected parameter duplication for {!r}".format(key))
                    if not isinstance(value.description, str):
                        raise TypeError("Parameter '{}' does not have a label, or it is not a string".format(key))
                    seen.add(key)
                    parameters[key] = _bind(value, key)
                    positioned.append((value.__order__, key))
                    continue
                if isinstance(value, ParametersMeta):
                    block = [n for n in value.__custom_parameters_names__]
                    groups.update(value.__dict__.get("__groups__") or {})
                    order = getattr(value, "__order__", 0)
                    for i, n in enumerate(block):
                        parameters[n] = value.__parameters__[n]
                        positioned.append((order + float(i) / max(len(block), 1), n))
                    type.__setattr__(cls, key, property(lambda self, names=block: _Block(self, names)))
                    continue
                if key in common_names:
                    common_defaults[key] = parameters[key].cast(value) if value is not None else None
                    continue
                if key in parameters and _is_parameter(parameters[key]):
                    raise TypeError("Cannot override parameters with non-parameter values: {}".format(key))
            for _, key in sorted(positioned):
                if key in custom_names:
                    custom_names.remove(key)
                custom_names.append(key)
            for key, group in own_groups.items():
                names = [p.name for p in group if p.__dict__.get("__bound__") and p.name in parameters]
                _bind(group, key)
                type.__setattr__(group, "names", names)
                inherited = [n for n in groups.get(key, ()) if n in custom_names and n not in names]
                if inherited:
                    # A group extending a base class's group continues right after it.
                    for n in names:
                        custom_names.remove(n)
                    at = custom_names.index(inherited[-1]) + 1
                    custom_names[at:at] = names
                groups[key] = inherited + names
        for attr, value in (("__parameters__", parameters), ("__common_parameters_names__", tuple(common_names)),
                            ("__custom_parameters_names__", tuple(custom_names)),
                            ("__parameters_names__", tuple(common_names) + tuple(custom_names)),
                            ("__common_defaults__", common_defaults), ("__deleted__", deleted),
                            ("__groups__", groups)):
            type.__setattr__(cls, attr, value)
        return cls

    def __getattr__(cls, name):
        for klass in cls.__mro__:
            deleted = klass.__dict__.get("__deleted__")
            parameters = klass.__dict__.get("__parameters__")
            if parameters and name in parameters:
                return parameters[name]
            if deleted and name in deleted:
                raise AttributeError("Parameter '{}' was deleted".format(name))
        raise AttributeError(name)

    def __iter__(cls):
        return iter(cls.__parameters__[n] for n in cls.__custom_parameters_names__)

    def __setattr__(cls, name, value):
        raise AttributeError("Unsupported operation")

    def __call__(cls, *args, **kwargs):
        if args:
            return type.__call__(cls, *args, **kwargs)
        return cls._copy_block(**kwargs)

    def _copy_block(cls, prefix="", suffix="", label_substs=None):
        if label_substs is not None and not isinstance(label_substs, dict):
            raise TypeError("label_substs can be instance of dict or None")
        namespace, copies = {}, {}
        for name in cls.__custom_parameters_names__:
            parameter = cls.__parameters__[name]
            label = parameter.description
            if label_substs and isinstance(label, str):
                label = label.format(**label_substs)
            copied = type.__new__(type(parameter), parameter.__name__, (parameter,),
                                  {"__declared__": True, "__bound__": False, "description": label,
                                   "__type_id__": parameter.__type_id__, "__order__": parameter.__order__})
            namespace[prefix + name + suffix] = copies[parameter] = copied
        # Sub-field maps and groups name the copies.
        for parameter, copied in copies.items():
            if parameter.sub_fields:
                type.__setattr__(copied, "sub_fields", {k: tuple(copies.get(p, p) for p in v)
                                                        for k, v in parameter.sub_fields.items()})
        namespace["__block__"] = True
        block = ParametersMeta.__new__(ParametersMeta, cls.__name__, (ParametersBase,), namespace)
        type.__setattr__(block, "__groups__", {prefix + key + suffix: [prefix + n + suffix for n in names]
                                               for key, names in (cls.__dict__.get("__groups__") or {}).items()})
        from drovik.sdk2.internal.parameters import _counter
        type.__setattr__(block, "__order__", next(_counter))
        return block


class ParametersBase(object, metaclass=ParametersMeta):
    __mutable__ = ("description", "tags", "expires", "score")
    __immutable__ = ()
    __unused_template_parameters__ = ("uniqueness", "release_to")
    __parameters_database_map__ = {"expires": "expires_delta"}

    def __init__(self, task, params=None, model=None, taskbox=None):
        from drovik.sdk2.internal.task import Task
        if not isinstance(task, Task):
            raise TypeError("`task` must be instance of `Task`")
        if params is not None and model is not None:
            raise ValueError("Can't use both json params and model")
        object.__setattr__(self, "_task", task)
        object.__setattr__(self, "_values", {})
        object.__setattr__(self, "_locked", False)
        object.__setattr__(self, "_taskbox", taskbox)
        object.__setattr__(self, "__explicit_hints__", set())
        if params is not None:
            self._from_rest(params)
        elif model is not None:
            self._from_model(model, taskbox)

    def _from_rest(self, params):
        cls = type(self)
        if "hints" in params:
            self.__explicit_hints__.update(str(h) for h in params.pop("hints") or ())
        for name in list(params):
            parameter = cls.__parameters__.get(name)
            value = params[name]
            if parameter is None or name in cls.__immutable__:
                continue
            params.pop(name)
            if value is None:
                continue
            self._values[name] = value if isinstance(value, InternalValue) else parameter.cast(value)

    def _from_model(self, model, taskbox):
        cls = type(self)
        wrap = InternalValue if taskbox is not None else ServerValue
        parameters = model.parameters
        for item in list(parameters.input or ()) + list(parameters.output or ()) if parameters else ():
            if item.key in cls.__parameters__:
                self._values[item.key] = wrap(item.value, decode=True)
        settings_timeout = None
        try:
            settings_timeout = _setting("common.task.execution.timeout") * 3600
        except Exception:
            pass
        kill_timeout = model.kill_timeout if model.kill_timeout else settings_timeout
        if kill_timeout is not None:
            kill_timeout = min(kill_timeout, 604800)
        common = {
            "tags": list(model.tags or []), "expires": model.expires_delta, "priority": model.priority,
            "uniqueness": {"key": model.unique_key}, "fail_on_any_error": bool(model.fail_on_any_error),
            "dump_disk_usage": bool(model.dump_disk_usage), "owner": model.owner, "hidden": model.hidden,
            "tcpdump_args": model.tcpdump_args, "description": model.description,
            "suspend_on_status": list(model.suspend_on_status or []),
            "push_tasks_resource": model.push_tasks_resource, "score": model.score,
            "max_restarts": model.max_restarts, "kill_timeout": kill_timeout,
        }
        if model.notifications:
            from drovik.common.types.task import Status
            common["notifications"] = [
                {"statuses": sorted(Status.Group.collapse(n.statuses or ())), "recipients": list(n.recipients or ()),
                 "transport": n.transport, "check_status": n.check_status} for n in model.notifications]
        self.__explicit_hints__.update(list(model.hints or []) + list(model.explicit_hints or []))
        for name, value in common.items():
            if name in cls.__parameters__ and value is not None:
                self._values[name] = wrap(value)

    def lock(self):
        """Makes the input parameters read-only; output ones and the common ones of `__mutable__` (description,
        tags, expires, score) stay writable."""
        object.__setattr__(self, "_locked", True)

    def __getattr__(self, name):
        cls = type(self)
        parameter = cls.__parameters__.get(name)
        if parameter is None:
            raise AttributeError(name)
        values = object.__getattribute__(self, "_values")
        if name in values:
            value = values[name]
            if isinstance(value, InternalValue):
                value = self._decode(parameter, value)
                values[name] = value
            if isinstance(value, Deferred):
                value = value()
                values[name] = value
            return value
        if name in cls.__common_defaults__:
            return cls.__common_defaults__[name]
        if name in _LAZY_COMMON_DEFAULTS:
            return _LAZY_COMMON_DEFAULTS[name]()
        default = parameter.default
        if not parameter.__output__ and default is not None:
            values[name] = copy.deepcopy(default)
        return default

    @staticmethod
    def _decode(parameter, value):
        try:
            return parameter.__decode__(value)
        except Exception as ex:
            logger.error("Error while decoding value %r of parameter %r of type %r: %s", value, parameter.name,
                         parameter, ex)
            return value.value if isinstance(value, InternalValue) else value

    def __setattr__(self, name, value):
        from drovik.sdk2.internal.common import rest_client
        cls = type(self)
        parameter = cls.__parameters__.get(name)
        if parameter is None:
            raise AttributeError("Unknown parameter {!r}".format(name))
        common = name in cls.__common_parameters_names__
        if common and name in cls.__immutable__:
            raise AttributeError("`{}` is immutable".format(name))
        if self._locked and not parameter.__output__ and not (common and name in cls.__mutable__):
            raise AttributeError("Input parameters are readonly")
        cast = value if isinstance(value, InternalValue) else parameter.cast(value)
        decoded = self._decode(parameter, cast) if isinstance(cast, InternalValue) else cast
        task = self._task
        if parameter.__output__ and task is not None:
            if name in self._values and self._values[name] != decoded:
                raise ValueError("Output parameter {!r} is already set. Current value is {!r}, given: {!r}".format(
                    name, self._values[name], decoded))
            if task.current is not task and type(task).current is not task:
                raise AttributeError("Can set output parameters for current task only")
            try:
                rest_client().task.current.output.update([{"name": name, "value": parameter.__encode__(decoded),
                                                           "reset_on_restart": parameter.__reset_on_restart__}])
            except errors.InvalidRESTCall:
                pass
        elif common and name in cls.__mutable__ and task is not None and getattr(task, "id", None) and \
                self._taskbox is None:
            try:
                rest_client().task[task.id].update({name: parameter.__encode__(decoded)})
            except errors.InvalidRESTCall:
                pass
        self._values[name] = decoded

    def __delattr__(self, name):
        raise AttributeError("Unsupported operation")

    def __iter__(self):
        cls = type(self)
        for name in cls.__custom_parameters_names__:
            if not cls.__parameters__[name].__static__:
                yield name, getattr(self, name)

    def _encode(self, parameter, value):
        try:
            return parameter.__encode__(value)
        except Exception as ex:
            logger.error("Error while encoding value %r of parameter %r of type %r: %s", value, parameter.name,
                         parameter, ex)
            return value

    def __getstate__(self):
        cls = type(self)
        state = {}
        for name in cls.__common_parameters_names__:
            parameter = cls.__parameters__[name]
            if not parameter.__static__:
                state[name] = self._encode(parameter, getattr(self, name))
        custom, output = [], []
        for name in cls.__custom_parameters_names__:
            parameter = cls.__parameters__[name]
            if parameter.__static__:
                continue
            if parameter.__output__:
                if name in self._values:
                    output.append({"name": name, "value": self._encode(parameter, getattr(self, name))})
                continue
            value = getattr(self, name)
            if value is not None:
                custom.append({"name": name, "value": self._encode(parameter, value)})
        state["custom_fields"] = custom
        state["output"] = output
        return state

    def __gethints__(self, no_explicit=False):
        hints = set() if no_explicit else set(self.__explicit_hints__)
        cls = type(self)
        for name in cls.__custom_parameters_names__:
            parameter = cls.__parameters__[name]
            if not parameter.hint or (parameter.__output__ and name not in self._values):
                continue
            value = getattr(self, name)
            if value:
                hints.add(str(value))
        return hints


def _default_kill_timeout():
    return _setting("common.task.execution.timeout") * 3600


def _default_max_restarts():
    return _setting("common.task.execution.max_restarts")


_LAZY_COMMON_DEFAULTS = {"kill_timeout": _default_kill_timeout, "max_restarts": _default_max_restarts}


# Context ----------------------------------------------------------------------------


class ContextMeta(type):
    def __new__(mcs, name, bases, namespace):
        internal = not any(isinstance(b, ContextMeta) for b in bases)
        fixing = any(isinstance(b, ContextMeta) and b.__dict__.get("__internal_base__") for b in bases) and \
            not any(isinstance(b, ContextMeta) and b.__internal_names__ for b in bases)
        if internal:
            cls = super(ContextMeta, mcs).__new__(mcs, name, bases, namespace)
            cls.__internal_base__ = True
            cls.__internal_names__ = frozenset()
            cls.__defaults__ = {}
            return cls
        if fixing:
            cls = super(ContextMeta, mcs).__new__(mcs, name, bases, namespace)
            cls.__internal_names__ = frozenset(k for k in namespace if not k.startswith("__"))
            cls.__defaults__ = {}
            return cls
        internal_names = frozenset().union(*(b.__internal_names__ for b in bases if isinstance(b, ContextMeta)))
        defaults = {}
        for base in bases:
            if isinstance(base, ContextMeta):
                defaults.update(copy.deepcopy(base.__defaults__))
        body = {}
        mangle = "_{}__".format(name)
        for key, value in namespace.items():
            if key.startswith("__") and key.endswith("__"):
                body[key] = value
                continue
            if key in internal_names:
                raise TypeError("Cannot override internal attributes: {!r}".format(key))
            _check_json(value)
            if key.startswith(mangle):
                key = "__" + key[len(mangle):]
            defaults[key] = value
        cls = super(ContextMeta, mcs).__new__(mcs, name, bases, body)
        cls.__defaults__ = defaults
        return cls


class ContextBase(object, metaclass=ContextMeta):
    def __init__(self, task, **values):
        from drovik.sdk2.internal.task import Task
        if not isinstance(task, Task):
            raise TypeError("`task` must be instance of `Task`")
        state = copy.deepcopy(type(self).__defaults__)
        state.update(values)
        object.__setattr__(self, "_task", task)
        object.__setattr__(self, "_values", state)

    def _key(self, name):
        mangle = "_{}__".format(type(self._task).__name__)
        return "__" + name[len(mangle):] if name.startswith(mangle) else name

    def __getattr__(self, name):
        values = object.__getattribute__(self, "_values")
        return values.get(self._key(name), NotExists)

    def __setattr__(self, name, value):
        if name in type(self).__internal_names__:
            raise AttributeError("Cannot override internal attribute {!r}".format(name))
        _check_json(value)
        self._values[self._key(name)] = value

    def __delattr__(self, name):
        if name in type(self).__internal_names__:
            raise AttributeError("Cannot delete internal attribute {!r}".format(name))
        self._values.pop(self._key(name), None)

    def __contains__(self, name):
        return self._key(name) in self._values

    def __iter__(self):
        return iter(list(self._values.items()))

    def __getstate__(self):
        return dict(self._values)
