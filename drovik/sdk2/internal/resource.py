"""Resource types and resource objects: the metaclass with typed attributes and
the registry of types, restoring resources from the REST API, attribute
writes, and the data of a resource on the host."""

import copy
import logging
import os
import weakref
from pathlib import Path

from drovik.common import errors
from drovik.common.types.resource import RestartPolicy
from drovik.sdk2.internal.common import SortedField, Type, rest_client
from drovik.sdk2.internal.parameters import Parameter

logger = logging.getLogger(__name__)
RESOURCE_HEADERS = {"X-No-Links": "1", "X-Resource-Meta": "1"}
_FLAGS = ("releaseable", "releasable", "any_arch", "releasers", "executable", "auto_backup", "calc_md5",
          "release_subscribers", "share")


def _attribute_types():
    from drovik.sdk2 import resource as public
    return public.Attributes.TYPES


def _is_parameter(value):
    return isinstance(value, type) and issubclass(value, Parameter)


class ResourceMeta(Type):
    __registry__ = {}
    __reserved__ = set()
    __cache__ = weakref.WeakValueDictionary()

    def __new__(mcs, name, bases, namespace):
        abstract = namespace.pop("__abstract__", False)
        resource_bases = [b for b in bases if isinstance(b, ResourceMeta)]
        if len(bases) > 1:
            raise TypeError("Multiple inheritance for resource types is not supported")
        base = resource_bases[0] if resource_bases else None
        attrs = dict(base.__attrs__) if base is not None else {}
        internal = base is None
        if base is not None:
            root = _root()
            for key, value in namespace.items():
                if root is not None and isinstance(root.__dict__.get(key), (property, SortedField)) and \
                        not key.startswith("__"):
                    raise TypeError("Cannot override base property {!r}".format(key))
        # What a type's body holds, name by name (a trailing underscore dropped, for names such as
        # `type_`): an inherited attribute given a plain value keeps its type with that value as default;
        # a parameter type declares a new attribute (of the `Attributes` types only); anything else is
        # ordinary class content. The internal root takes its whole body as class content.
        body = {}
        for key, value in namespace.items():
            attr_name = key[:-1] if key.endswith("_") and not key.startswith("_") else key
            if key.startswith("__") or internal:
                body[key] = value
                continue
            if attr_name in attrs:
                if _is_parameter(value):
                    raise TypeError("Value of attribute {!r} must be of type {!r}".format(attr_name,
                                                                                         attrs[attr_name]))
                parameter = attrs[attr_name]
                declared = type.__new__(type(parameter), parameter.__name__, (parameter,), {
                    "__declared__": True, "__type_id__": parameter.__type_id__, "name": attr_name})
                type.__setattr__(declared, "default_value", None if value is None else parameter.cast(value))
                attrs[attr_name] = declared
                continue
            if _is_parameter(value):
                if not any(value == t for t in _attribute_types()):
                    raise TypeError("Attribute type {!r} is not supported".format(value))
                type.__setattr__(value, "name", attr_name)
                attrs[attr_name] = value
                continue
            body[key] = value
        cls = super(ResourceMeta, mcs).__new__(mcs, name, bases, body)
        type.__setattr__(cls, "__attrs__", attrs)
        type.__setattr__(cls, "__abstract__", abstract)
        type.__setattr__(cls, "__own_attrs__", {k: v for k, v in attrs.items()
                                                if base is None or base.__attrs__.get(k) is not v})
        cls._register()
        return cls

    def _register(cls):
        # The SDK's own abstract bases reserve their names; any concrete type is registered by name.
        type_name = str(cls.name)
        if cls.__abstract__:
            if cls.__module__.startswith("drovik.sdk2"):
                ResourceMeta.__reserved__.add(type_name)
            return
        if type_name in ResourceMeta.__reserved__:
            raise TypeError("Resource class name ({}) cannot be in: {}".format(type_name,
                                                                              sorted(ResourceMeta.__reserved__)))
        registered = ResourceMeta.__registry__.get(type_name)
        if registered is not None and registered is not cls:
            raise errors.ResourceDuplicationError("Resource name {} duplicated: {}.{}, {}.{}".format(
                type_name, cls.__module__, cls.__name__, registered.__module__, registered.__name__))
        ResourceMeta.__registry__[type_name] = cls

    def __getattr__(cls, name):
        attrs = type.__getattribute__(cls, "__dict__").get("__attrs__")
        if attrs is None:
            for klass in cls.__mro__:
                attrs = klass.__dict__.get("__attrs__")
                if attrs is not None:
                    break
        if attrs and name in attrs:
            return attrs[name].default
        raise AttributeError(name)

    @property
    def releasable(cls):
        """Whether resources of the type may be released: the nearest `releasable` or `releaseable` the class or
        a base sets, else False."""
        return cls._releasable()

    def __str__(cls):
        return str(cls.name)

    def __repr__(cls):
        return "<Resource type {!r}>".format(str(cls.name))

    def __eq__(cls, other):
        return isinstance(other, ResourceMeta) and str(cls.name) == str(other.name)

    def __ne__(cls, other):
        return not cls == other

    def __hash__(cls):
        return hash(str(cls.name))

    def __contains__(cls, name):
        return name in ResourceMeta.__registry__

    def __iter__(cls):
        if cls.__abstract__:
            return iter(list(ResourceMeta.__registry__.values()))
        return iter([cls])

    def __getitem__(cls, key):
        try:
            resource_id = int(key)
        except (TypeError, ValueError):
            resource_id = None
        if resource_id is not None:
            return cls.restore(resource_id=resource_id)
        registered = ResourceMeta.__registry__.get(key)
        if registered is not None:
            return registered
        from drovik.sdk2.internal.task import TaskMeta
        if not TaskMeta._current:
            raise errors.UnknownResourceType("Unknown resource type {!r}".format(key))
        from drovik.common.rest import Client
        try:
            metas = rest_client().resource.meta_list[key].read()
        except Client.HTTPError as ex:
            if ex.status == 404:
                raise errors.UnknownResourceType("Unknown resource type {!r}".format(key))
            raise
        return ResourceMeta.__setstate__(cls, metas)

    # Type descriptions --------------------------------------------------------------

    def __getstate__(cls):
        metas = []
        for klass in cls.__mro__:
            if not isinstance(klass, ResourceMeta) or str(klass.name) in ResourceMeta.__reserved__ and \
                    klass is not cls:
                break
            parent = klass.__bases__[0] if klass.__bases__ and isinstance(klass.__bases__[0], ResourceMeta) else None
            attributes = {}
            for name, parameter in klass.__own_attrs__.items():
                if parent is not None and name in parent.__attrs__:
                    attributes[name] = {"value": parameter.default_value}
                else:
                    attributes[name] = {"class_name": type(parameter).__name__ if False else _type_name(parameter),
                                        "description": parameter.description, "default": parameter.default_value,
                                        "required": parameter.required}
            meta = {"name": str(klass.name), "parent": str(parent.name) if parent is not None else None,
                    "on_restart": klass.restart_policy, "attributes": attributes}
            for flag in _FLAGS:
                meta[flag] = getattr(klass, flag, None)
            default_attribute = klass.__dict__.get("__default_attribute__")
            if default_attribute is not None:
                meta["default_attribute"] = _type_name(default_attribute)
            metas.append(meta)
            if str(klass.name) in ResourceMeta.__reserved__:
                break
        return metas

    def __setstate__(cls, metas):
        if metas and metas[0]["name"] in ResourceMeta.__registry__:
            return ResourceMeta.__registry__[metas[0]["name"]]
        from drovik.sdk2 import resource as public
        built = None
        for meta in reversed(metas):
            if meta["name"] in ResourceMeta.__registry__:
                built = ResourceMeta.__registry__[meta["name"]]
                continue
            if meta["name"] in ResourceMeta.__reserved__:
                built = _reserved(meta["name"])
                continue
            parent = built
            if parent is None:
                parent = Resource[meta["parent"]] if meta.get("parent") else public.Resource
            namespace = {"name": meta["name"], "__module__": __name__}
            for flag in _FLAGS:
                if flag in meta and flag != "releasable":
                    namespace[flag] = meta[flag]
            for attr, info in (meta.get("attributes") or {}).items():
                if "value" in info and attr in parent.__attrs__:
                    namespace[attr] = info["value"]
                elif "class_name" in info:
                    attr_type = public.Attributes.by_name(info["class_name"])
                    namespace[attr] = attr_type(info.get("description"), default=info.get("default"),
                                                required=bool(info.get("required")))
            try:
                built = type(parent)(str(meta["name"]), (parent,), namespace)
            except errors.ResourceDuplicationError:
                built = ResourceMeta.__registry__[meta["name"]]
        return built

    # Restoring ----------------------------------------------------------------------

    def data(cls, resource_id):
        """The resource's record from the service, with its type description; an unknown id raises
        ResourceNotFound."""
        from drovik.common.rest import Client
        client = rest_client()
        try:
            return (client.resource[resource_id] << _headers()).read()
        except Client.HTTPError as ex:
            if ex.status == 404:
                raise errors.ResourceNotFound("Resource #{} not found".format(resource_id))
            raise

    def restore(cls, data=None, resource_id=None, model=None):
        """The resource object of a REST record (`data`), an id (`resource_id`) or a database document (`model`);
        exactly one of them, else ValueError. A cached object is returned as it is; otherwise it is built
        (reading the record for an id) and cached."""
        if sum(x is not None for x in (data, resource_id, model)) != 1:
            raise ValueError("Only one argument should be specified")
        rid = data["id"] if data is not None else (model.id if model is not None else resource_id)
        cached = ResourceMeta.__cache__.get(int(rid))
        if cached is not None:
            return cached
        if model is not None:
            resource = cls.from_model(model)
        else:
            resource = cls.from_json(data if data is not None else cls.data(rid))
        ResourceMeta.__cache__[int(resource.id)] = resource
        return resource

    def restore_cached(cls, ids):
        """(the cached objects of `ids`, the ids of those not cached)."""
        cached, missing = [], []
        for rid in ids:
            resource = ResourceMeta.__cache__.get(int(rid))
            (cached.append(resource) if resource is not None else missing.append(int(rid)))
        return cached, missing

    def restore_many(cls, ids):
        """The objects of `ids`: cached ones, the rest read in one request. Unknown ids are left out, and the
        order is not that of `ids`."""
        cached, missing = cls.restore_cached(ids)
        if missing:
            client = rest_client(version=2)
            answer = (client.resource << _headers(meta=False)).read({
                "id": ",".join(str(i) for i in missing), "order": "id", "limit": len(missing)})
            for item in answer.get("items") or ():
                cached.append(cls.restore(data=item))
        return cached

    def from_json(cls, record):
        """A new resource object from a REST record (not cached), of the type the record names: inside a running
        task built from the record's type description when it has one, otherwise the registered class or
        `UnknownResource`. A record without a type raises KeyError."""
        from drovik.sdk2.internal.task import TaskMeta
        if TaskMeta._current and record.get("resource_meta"):
            klass = ResourceMeta.__setstate__(cls, record["resource_meta"])
        else:
            if "type" not in record:
                logger.error("Resource data does not contain required key. Data content:\n%s", record)
                raise KeyError("Resource data does not contain required key. See more info in logs")
            klass = ResourceMeta.__registry__.get(record["type"]) or _unknown()
        resource = object.__new__(klass)
        resource.__setstate__(record)
        return resource

    def from_model(cls, model):
        """A new resource object from a database document (not cached), of the type its stored description
        builds, else the registered class or `UnknownResource`."""
        stored = getattr(model, "resource_meta_objects", None)
        if stored:
            klass = ResourceMeta.__setstate__(cls, [_stored_meta(document) for document in stored])
        else:
            klass = ResourceMeta.__registry__.get(model.type) or _unknown()
        resource = object.__new__(klass)
        resource.__setstate_from_model__(model)
        return resource

    def find(cls, resource_type=None, **constraints):
        """A lazy query of resources matching `constraints`, of `resource_type` (a class or a name) or, by
        default, of this class when it is a registered concrete type. `task` and `dependant` take task objects,
        `id` and `state` one value or several; a wrong kind raises ValueError."""
        from drovik.sdk2.internal.common import Query
        from drovik.sdk2.internal.task import Task
        if resource_type is None and not cls.__abstract__ and str(cls.name) in ResourceMeta.__registry__:
            resource_type = cls
        if resource_type is not None:
            if isinstance(resource_type, ResourceMeta):
                resource_type = str(resource_type.name)
            elif not isinstance(resource_type, str):
                raise ValueError("`resource_type` must be string or subclass of `Resource`")
            constraints["type"] = resource_type
        if "id" in constraints:
            ids = constraints["id"]
            constraints["id"] = ",".join(str(int(i)) for i in (ids if isinstance(ids, (list, tuple)) else [ids]))
        if "task" in constraints:
            tasks = constraints.pop("task")
            tasks = tasks if isinstance(tasks, (list, tuple)) else [tasks]
            if not all(isinstance(t, Task) for t in tasks):
                raise ValueError("`task` must be instance of `Task`")
            constraints["task_id"] = ",".join(str(t.id) for t in tasks)
        if "state" in constraints and isinstance(constraints["state"], (list, tuple)):
            constraints["state"] = ",".join(constraints["state"])
        if "dependant" in constraints:
            if not isinstance(constraints["dependant"], Task):
                raise ValueError("`dependant` must be instance of `Task`")
            constraints["dependant"] = constraints["dependant"].id
        v2 = rest_client(version=2)
        default = rest_client()
        return Query(v2.resource << _headers(), lambda item: cls.restore(data=item), constraints,
                     count_base=default.resource << _headers())

    @property
    def description(cls):
        """The type's docstring rendered from reStructuredText to HTML; computed once."""
        from drovik.common.format import rst2html
        cached = cls.__dict__.get("__description__")
        if cached is None:
            cached = rst2html(cls.__doc__ or "")
            type.__setattr__(cls, "__description__", cached)
        return cached


def _stored_meta(document):
    """The type description of a stored `ResourceMeta` document in the form of
    the class's meta list."""
    meta = document.resource_meta.to_mongo(use_db_field=False).to_dict()
    meta.setdefault("releaseable", meta.get("releasable"))
    return meta


def _headers(meta=True):
    from drovik.common.rest import Client
    mode = Client.HEADERS()
    mode["X-No-Links"] = "1"
    if meta:
        mode["X-Resource-Meta"] = "1"
    return mode


def _type_name(parameter):
    for klass in parameter.__mro__:
        if not klass.__dict__.get("__declared__"):
            return klass.__name__
    return parameter.__name__


def _root():
    return globals().get("Resource")


def _reserved(name):
    for klass in _all_resource_classes():
        if str(klass.name) == name:
            return klass
    return None


def _all_resource_classes():
    pending = [Resource]
    while pending:
        klass = pending.pop()
        yield klass
        pending.extend(klass.__subclasses__())


def _unknown():
    from drovik.sdk2.service_resources import UnknownResource
    return UnknownResource


class Resource(object, metaclass=ResourceMeta):
    """Base of resource types."""

    __abstract__ = True
    releaseable = False
    any_arch = True
    executable = False
    auto_backup = False
    calc_md5 = True
    deprecated = False
    releasers = None
    release_subscribers = None
    share = True
    shard = False
    service = False
    __default_attribute__ = None

    @classmethod
    def _releasable(cls):
        for klass in cls.__mro__:
            for flag in ("releasable", "releaseable"):
                if flag in klass.__dict__:
                    return bool(klass.__dict__[flag])
        return False

    # Fields -----------------------------------------------------------------------

    def _init(self):
        self.__dict__.update(_fields={}, _attributes={}, _meta={})

    def _field(name):
        return SortedField(lambda self: self.__dict__["_fields"].get(name), name)

    id = _field("id")
    state = _field("state")
    created = _field("created")
    accessed = _field("accessed")
    updated = _field("updated")
    expires = _field("expires")
    client = SortedField(lambda self: None, "client")
    del _field

    @SortedField
    def task(self):
        """The task that made the resource, restored on first read; None when unknown."""
        task = self.__dict__.get("_task")
        if task is None and self.task_id is not None:
            from drovik.sdk2.internal.task import Task
            task = Task.restore(task_id=self.task_id)
            self.__dict__["_task"] = task
        return task

    @property
    def type(self):
        return type(self)

    owner = property(lambda self: self._fields.get("owner"))
    task_id = property(lambda self: self._fields.get("task_id"))
    arch = property(lambda self: self._fields.get("arch"))
    size = property(lambda self: self._fields.get("size"))
    vantry_id = property(lambda self: self._fields.get("vantry_id"))
    md5 = property(lambda self: self._fields.get("md5"))
    rights = property(lambda self: self._fields.get("rights"))
    url = property(lambda self: self._fields.get("url"))
    http_proxy = property(lambda self: self._fields.get("http_proxy"))
    system_attributes = property(lambda self: self._fields.get("system_attributes"), lambda self, value: None)

    @property
    def description(self):
        """The resource's description; setting it changes this object only."""
        return self._fields.get("description")

    @description.setter
    def description(self, value):
        self._fields["description"] = value

    @property
    def path(self):
        """The data's path relative to the task's directory. Only the task that made the resource (or made it for
        its parent) may change it, and only while the resource is NOT_READY (TaskError otherwise)."""
        value = self._fields.get("path")
        return Path(value) if value else value

    @path.setter
    def path(self, value):
        from drovik.sdk2.internal.task import Task
        current = Task.current
        own = current is not None and (self.task_id == current.id or self._attribute("from_task") == current.id)
        if not own:
            raise errors.TaskError("Cannot change path of non-own resource.")
        if self.state != "NOT_READY":
            raise errors.TaskError("Cannot change path of non-NOT_READY resource.")
        current.agentr.resource_update(self.id, path=str(value))
        self._fields["path"] = value

    def __int__(self):
        return int(self.id)

    def __index__(self):
        return int(self.id)

    def __reduce__(self):
        return (_restore_resource, (self.id,))

    def __repr__(self):
        return "<Resource {}:{}>".format(type(self).name, self.id)

    # Attributes -------------------------------------------------------------------

    @classmethod
    def _attribute_type(cls, name):
        parameter = cls.__attrs__.get(name)
        if parameter is None:
            parameter = cls.__default_attribute__
        return parameter

    def _attribute(self, name):
        return self.__dict__.get("_attributes", {}).get(name)

    def __getattr__(self, name):
        if name.startswith("__") or name.startswith("_"):
            raise AttributeError(name)
        attr = name[:-1] if name.endswith("_") else name
        attributes = self.__dict__.get("_attributes", {})
        if attr in attributes:
            return attributes[attr]
        parameter = type(self).__attrs__.get(attr)
        if parameter is not None:
            return parameter.default
        raise AttributeError("{!r} is not an attribute of {}".format(attr, type(self).name))

    def __setattr__(self, name, value):
        # The class's own `description` (its documentation) hides the object's
        # property from a plain lookup on the class.
        field = any(isinstance(klass.__dict__.get(name), property) for klass in type(self).__mro__)
        if name in ("releasers",) or field or name.startswith("_"):
            object.__setattr__(self, name, value)
            return
        attr = name[:-1] if name.endswith("_") else name
        parameter = type(self)._attribute_type(attr)
        if parameter is None:
            raise AttributeError("{!r} is not an attribute of {}".format(attr, type(self).name))
        value = parameter.cast(value)
        existing = attr in self._attributes
        self._attributes[attr] = value
        encoded = parameter.__encode__(value)
        self._write_attribute(attr, encoded, existing)

    def _write_attribute(self, name, value, existing):
        from drovik.common.rest import Client
        client = rest_client()
        for _ in range(5):
            try:
                if existing:
                    client.resource[self.id].attribute[name].update({"value": value})
                else:
                    client.resource[self.id].attribute.create({"name": name, "value": value})
                return
            except Client.HTTPError as ex:
                if ex.status == 409 and not existing:
                    existing = True
                elif ex.status == 404 and existing:
                    existing = False
                else:
                    raise

    def __delattr__(self, name):
        attr = name[:-1] if name.endswith("_") else name
        rest_client().resource[self.id].attribute[attr].delete()
        self._attributes.pop(attr, None)

    def __iter__(self):
        return iter(list(self._attributes.items()))

    # Restoring --------------------------------------------------------------------

    def __setstate__(self, record):
        if record.get("type") != str(type(self).name) and type(self).__name__ != "UnknownResource":
            raise errors.TaskError("Record of type {!r} does not describe resource type {!r}".format(
                record.get("type"), str(type(self).name)))
        from drovik.sdk2.internal.task import _parse_time
        self._init()
        record = dict(record)
        self._meta.update(record)
        fields = {k: v for k, v in record.items()
                  if k not in ("attributes", "http", "rsync", "sources", "time", "file_name", "task")}
        fields["task_id"] = (record.get("task") or {}).get("id")
        fields["path"] = record.get("file_name")
        fields["http_proxy"] = (record.get("http") or {}).get("proxy")
        for name in ("accessed", "created", "expires", "updated"):
            fields[name] = _parse_time((record.get("time") or {}).get(name))
        self._fields.update(fields)
        for name, value in (record.get("attributes") or {}).items():
            parameter = type(self)._attribute_type(name)
            if parameter is None:
                self._attributes[name] = value
                continue
            try:
                self._attributes[name] = parameter.cast(value)
            except (TypeError, ValueError) as ex:
                raise TypeError("Value {!r} of attribute {!r} cannot be casted to {!r}: {}".format(
                    value, name, parameter, ex))

    def __setstate_from_model__(self, model):
        self._init()
        self._fields.update(id=model.id, path=model.path, description=model.name, owner=model.owner,
                            task_id=model.task_id, state=model.state, arch=model.arch,
                            created=model.time.created, accessed=model.time.accessed, updated=model.time.updated,
                            expires=model.time.expires, size=(model.size or 0) << 10, vantry_id=model.vantry_id,
                            md5=model.md5)
        for attribute in model.attributes or ():
            parameter = type(self)._attribute_type(attribute.key)
            self._attributes[attribute.key] = parameter.__decode__(attribute.value) if parameter else attribute.value

    def reload(self, data=None):
        """Takes the fields and attributes of `data`, or of the record read again from the service; returns the
        resource."""
        self.__setstate__(data if data is not None else type(self).data(self.id))
        return self

    # Creation ---------------------------------------------------------------------

    def __init__(self, task, description, path, arch=None, system_attributes=None, **attrs):
        from drovik.common.types.misc import OSFamily
        from drovik.sdk2.internal.task import Task
        current = Task.current
        # A stand-in for the current task (as in a taskbox worker) names the task it stands for.
        current = getattr(current, "__wrapped__", current)
        parent = current.parent if current is not None else None
        if current is None or (task is not current and task is not parent):
            raise errors.TaskError("task must be current task or its parent")
        cls = type(self)
        if arch is None:
            arch = OSFamily.ANY if cls.any_arch else OSFamily.from_system_name()
        if arch not in set(OSFamily):
            raise ValueError("arch must be one of {!r}".format(sorted(OSFamily)))
        values = {}
        for name, parameter in cls.__attrs__.items():
            if not parameter.__static__ and parameter.default is not None and name not in attrs:
                values[name] = parameter.default
        for name, value in attrs.items():
            name = name[:-1] if name.endswith("_") else name
            parameter = cls._attribute_type(name)
            if parameter is None:
                raise AttributeError("Unknown attribute {!r}".format(name))
            try:
                values[name] = parameter.cast(value)
            except (TypeError, ValueError) as ex:
                raise TypeError("Value {!r} of attribute {!r} cannot be casted to {!r}: {}".format(
                    value, name, parameter, ex))
        for_parent = task is parent
        if for_parent:
            values["from_task"] = current.id
        encoded = {k: cls._attribute_type(k).__encode__(v) for k, v in values.items()
                   if not cls._attribute_type(k).__static__}
        from drovik.sdk2.resource import ServiceResource
        record = current.agentr.resource_register(
            str(path), str(cls.name), description, arch, encoded, share=cls.share,
            service=issubclass(cls, ServiceResource), for_parent=for_parent,
            resource_meta=ResourceMeta.__getstate__(cls), system_attributes=system_attributes)
        self.__setstate__(record)
        ResourceMeta.__cache__[int(self.id)] = self

    @classmethod
    def to_dict(cls):
        """The type's flags as the legacy SDK describes resource types."""
        return {"name": str(cls.name).encode("utf-8"), "releaseable": cls.releaseable,
                "releasable": cls._releasable(), "any_arch": cls.any_arch, "releasers": cls.releasers,
                "executable": cls.executable, "auto_backup": cls.auto_backup, "calc_md5": cls.calc_md5,
                "on_restart": cls.restart_policy, "release_subscribers": cls.release_subscribers,
                "share": cls.share, "description": cls.__doc__}


def _restore_resource(resource_id):
    return Resource.restore(resource_id=resource_id)


class ResourceData(object):
    """A resource's data on this host."""

    def __init__(self, resource, fastbone=None):
        from drovik.sdk2.internal.task import Task
        self.resource = resource
        current = Task.current
        if resource.state == "READY":
            kwargs = {"fastbone": fastbone} if fastbone is not None else {}
            self.path = Path(current.agentr.resource_sync(resource.id, **kwargs))
            return
        own = current is not None and resource.task_id == current.id
        if not own and not _is_parent_resource(resource, current):
            raise errors.InvalidResource("Resource #{} from task #{} is in state {} and cannot be synchronized".format(
                resource.id, resource.task_id, resource.state))
        # the path comes with the service's record of the resource (a parent task may have set it): it must name
        # a place below this task's directory, the task's own links followed as the kernel follows them (and the
        # data there, when a link, leads inside it too: task code writes through it)
        from drovik.common import fs
        root = str(current.path())
        try:
            path = fs.path_inside(root, str(resource.path) if resource.path else None, fs.LINKS_TO_THE_END)
        except ValueError as ex:
            raise errors.InvalidResource("Resource #{} from task #{} has no path inside the task's directory: {}".format(
                resource.id, resource.task_id, ex))
        self.path = Path(path)
        from drovik.sdk2.service_resources import TaskLogs
        current.agentr.resource_register_meta(str(self.path), ResourceMeta.__getstate__(type(resource)), resource.share,
                                              resource.service, isinstance(resource, TaskLogs))

    def ready(self):
        """Marks the resource READY through the agent and reloads it from the agent's answer."""
        from drovik.sdk2.internal.task import Task
        self.resource.reload(Task.current.agentr.resource_complete(self.resource.id))

    def broken(self):
        """Marks the resource BROKEN through the agent."""
        from drovik.sdk2.internal.task import Task
        Task.current.agentr.resource_complete(self.resource.id, broken=True)

    def mount(self, name=None):
        """Mounts the data (an image) through the agent, at the directory `name` when given; returns the mount
        point. Data that is not on the host raises TaskError."""
        from drovik.sdk2.internal.task import Task
        if not self.path:
            raise errors.TaskError("Resource #{} from task #{} is in state {} and cannot be mounted as image".format(
                self.resource.id, self.resource.task_id, self.resource.state))
        return Path(Task.current.agentr.mount_image(str(self.path), dirname=name))


def _is_parent_resource(resource, current):
    if current is None:
        return False
    parent = current.parent
    if parent is None or resource.task_id != parent.id:
        return False
    if resource._attribute("from_task") == current.id:
        return True
    from drovik.sdk2.parameters import ParentResource
    for name, parameter in type(current.Parameters).__parameters__.items():
        if isinstance(parameter, type) and issubclass(parameter, ParentResource):
            value = getattr(current.Parameters, name)
            values = value if isinstance(value, (list, tuple)) else [value]
            if any(v is not None and int(v) == resource.id for v in values):
                return True
    return False


del copy, os, RestartPolicy
