"""Parameter types of tasks, requirements and resource attributes."""

import datetime
import json
import re
from urllib.parse import urlparse

from drovik.sdk2.internal.parameters import (UI, Deferred, DeduplicationUniqueness, GroupMeta,  # noqa
                                             InternalValue, Output, Parameter, ServerValue, sub_field_names)
from drovik.sdk2 import legacy

__all__ = ("Integer", "Float", "String", "JSON", "Quorbit", "Vault", "KestrovSecret", "KestrovSecretWithKey",
           "StrictString", "Info", "Bool", "Resource", "LastResource", "LastReleasedResource", "Container",
           "ParentResource", "Task", "Url", "SvnUrl", "TorvaneUrl", "CheckGroup", "RadioGroup", "List", "Dict",
           "Group", "Output", "Priority", "Notifications", "ClientTags", "CustomClientTags", "Environments",
           "RamDrive", "DnsType", "ReleaseTo", "Semaphores", "TaskTag", "Timedelta", "ResourcesSpaceReserve")

_TRUE = ("yes", "true", "on", "1", "y", "t")
_FALSE = ("no", "false", "off", "0", "n", "f")


def _unwrap(cls, value):
    return value(cls) if isinstance(value, InternalValue) else value


class Integer(legacy.DrovikIntegerParameter):
    ui = UI("integer")
    default_value = 0

    @classmethod
    def cast(cls, value):
        value = _unwrap(cls, value)
        return None if value is None else int(value)

    @classmethod
    def _sub_field_key(cls, value):
        return None if value is None else int(value)


class Float(legacy.DrovikFloatParameter):
    ui = UI("float")
    default_value = 0.0

    @classmethod
    def cast(cls, value):
        value = _unwrap(cls, value)
        return None if value is None else float(value)

    @classmethod
    def __decode__(cls, value):
        value = _unwrap(cls, value)
        try:
            return None if value is None else float(value)
        except (TypeError, ValueError):
            return value


class String(legacy.DrovikStringParameter):
    ui = UI("string")
    default_value = ""
    multiline = False
    choices = None

    @classmethod
    def cast(cls, value):
        """The text, stripped; None becomes "" unless the parameter is required."""
        value = _unwrap(cls, value)
        if value is None:
            return None if cls.required else ""
        return (value if isinstance(value, str) else str(value)).strip()

    @classmethod
    def _choice_key(cls, key):
        return key

    @classmethod
    def _set_choice_defaults(cls, keys):
        type.__setattr__(cls, "default_value", keys[0])

    @classmethod
    def _sub_field_key(cls, value):
        return str(value)

    @classmethod
    def get_custom_parameters(cls):
        return {"sub_fields": sub_field_names(cls), "values": cls.choices}


class JSON(String):
    ui = UI("string", {"format": "json"})
    multiline = True
    default_value = None
    __complex_type__ = True

    @classmethod
    def cast(cls, value):
        """A JSON text parsed, or any other value that serialises to JSON as it is (else TypeError); a blank text
        stays as it is."""
        value = _unwrap(cls, value)
        if isinstance(value, str) and value.strip():
            return json.loads(value)
        json.dumps(value)
        return value


class Quorbit(String):
    ui = UI("string", {"format": "quorbit"})


class Vault(String):
    @classmethod
    def cast(cls, value):
        """A `VaultItem` from "owner:name", "name", (owner, name) or (name,); an empty value is None. Anything else
        raises ValueError."""
        from drovik.sdk2.internal.vault import VaultItem
        value = _unwrap(cls, value)
        if isinstance(value, VaultItem) or value is None or value == "":
            return value or None
        if isinstance(value, (list, tuple)) and 1 <= len(value) <= 2:
            return VaultItem(*value)
        if isinstance(value, str):
            owner, sep, name = value.partition(":")
            return VaultItem(owner, name) if sep else VaultItem(value)
        raise ValueError("Vault key value in unrecognized format")

    @classmethod
    def __encode__(cls, value):
        return None if value is None else str(value)


class KestrovSecret(String):
    ui = UI("string", {"format": "kestrov"})
    default_value = None

    @classmethod
    def __decode__(cls, value):
        from drovik.sdk2.kestrov import Secret
        value = _unwrap(cls, value)
        if isinstance(value, Secret):
            return value
        if not isinstance(value, str) or not value:
            return None
        try:
            return Secret.__decode__(value)
        except ValueError:
            return value

    @classmethod
    def cast(cls, value):
        """A `kestrov.Secret` from one or from its text form; an empty value is None, anything else raises
        ValueError."""
        from drovik.sdk2.kestrov import Secret
        decoded = cls.__decode__(value)
        if decoded is not None and not isinstance(decoded, Secret):
            raise ValueError("Kestrov secret value is not recognized")
        return decoded

    @classmethod
    def __encode__(cls, value):
        return None if value is None else str(value)


class KestrovSecretWithKey(KestrovSecret):
    @classmethod
    def cast(cls, value):
        """As `KestrovSecret.cast`; the secret must name a default key (ValueError otherwise)."""
        secret = super(KestrovSecretWithKey, cls).cast(value)
        if secret is not None and not secret.default_key:
            raise ValueError("Key value was not found in secret data")
        return secret


class StrictString(String):
    regexp = None

    @classmethod
    def __declared_hook__(cls):
        if not cls.regexp:
            raise ValueError("regexp argument required")

    @classmethod
    def cast(cls, value):
        """The value as text when it matches `regexp` from its start (ValueError otherwise); None becomes "" unless
        the parameter is required."""
        value = _unwrap(cls, value)
        if value is None:
            return None if cls.required else ""
        value = str(value)
        if not re.match(cls.regexp, value):
            raise ValueError("'{}' doesn't match '{}'".format(value, cls.regexp))
        return value


class Info(legacy.DrovikInfoParameter):
    """A heading above the parameters declared after it; named after its class, in lower
    case, until the parameters class binds it to an attribute."""

    @classmethod
    def __declared_hook__(cls):
        if cls.name is None:
            type.__setattr__(cls, "name", cls.__name__.lower())


class Group(legacy.DrovikInfoParameter, metaclass=GroupMeta):
    """`with Group("Label") as g:` puts the parameters declared in the block
    under the heading "Label"; `g.names` are their names once bound."""

    @classmethod
    def __declared_hook__(cls):
        type.__setattr__(cls, "names", [])
        type.__setattr__(cls, "__members__", [])


class Bool(legacy.DrovikBoolParameter):
    ui = UI("boolean")
    default_value = False

    @classmethod
    def cast(cls, value):
        """True or False: texts as "yes"/"no", "true"/"false", "on"/"off", "1"/"0" (other texts raise ValueError),
        anything else by its truth."""
        value = _unwrap(cls, value)
        if isinstance(value, str):
            text = value.strip().lower()
            if text in _TRUE:
                return True
            if text in _FALSE:
                return False
            raise ValueError("Value {!r} is not a boolean".format(value))
        return bool(value)

    @classmethod
    def _sub_field_key(cls, value):
        return str(bool(value)).lower()


class Url(legacy.DrovikUrlParameter):
    ui = UI("string")
    default_value = ""

    @classmethod
    def cast(cls, value):
        """The URL, stripped; it must have a scheme (ValueError otherwise). An empty value is "", None when the
        parameter is required."""
        value = _unwrap(cls, value)
        if not value:
            return None if cls.required else ""
        value = str(value).strip()
        parsed = urlparse(value)
        if not parsed.scheme:
            raise ValueError("Invalid URL: {!r}".format(value))
        return value


# The monorepository's URLs: the unified form "torvane:/path[@revision]", the
# Mercurial mirror's "torvane-hg:/path[#revision]", orv's "torvane-orv:/path[#revision]"
# and the server form "svn+ssh://user@host/path[@revision]".
TORVANE_SCHEME = "torvane"
TORVANE_HG_SCHEME = "torvane-hg"
TORVANE_ORV_SCHEME = "torvane-orv"
TORVANE_TRUNK_URL = "torvane:/orv/trunk/torvane"
TORVANE_RW_HOST = "torvane-rw.drovik.local"
_SERVER_SCHEME = "svn+ssh"


def normalize_torvane_url(url):
    """A monorepository URL in its unified form: any scheme but the Mercurial and
    orv ones becomes "torvane" without user and host; repeated separators in the
    path collapse; "@HEAD" means no revision. Local paths stay as they are."""
    parsed = urlparse(url)
    if not parsed.scheme:
        return url
    if parsed.scheme in (TORVANE_SCHEME, TORVANE_HG_SCHEME, TORVANE_ORV_SCHEME) and parsed.netloc:
        raise ValueError("Torvane URL should not contain network location")
    path = re.sub("/+", "/", parsed.path)
    if parsed.scheme in (TORVANE_HG_SCHEME, TORVANE_ORV_SCHEME):
        return "{}:{}{}".format(parsed.scheme, path, "#" + parsed.fragment if parsed.fragment else "")
    if path.endswith("@HEAD"):
        path = path[:-len("@HEAD")]
    return "{}:{}".format(TORVANE_SCHEME, path or "/")


def torvane_rw_url(url, user=None):
    """The server form of a monorepository URL on the read-write server."""
    from drovik.common.config import Registry
    unified = normalize_torvane_url(url)
    if unified == url and not urlparse(url).scheme:
        return url
    if user is None:
        user = Registry().client.sdk.svn.torvane.ro.user
    path = unified[len(TORVANE_SCHEME) + 1:]
    return "{}://{}{}{}".format(_SERVER_SCHEME, "{}@".format(user) if user else "", TORVANE_RW_HOST, path)


class SvnUrl(Url, legacy.DrovikSvnUrlParameter):
    required = True
    name = "svn_url"
    description = "Svn url:"

    @classmethod
    def cast(cls, value):
        """As `Url.cast`, then a monorepository URL in the server form on the read-write server."""
        value = super(SvnUrl, cls).cast(value)
        return torvane_rw_url(value) if value else value


class TorvaneUrl(SvnUrl, legacy.DrovikTorvaneUrlParameter):
    name = "checkout_torvane_from_url"
    description = "Svn url for torvane:"
    default_value = TORVANE_TRUNK_URL

    @classmethod
    def cast(cls, value):
        """A monorepository URL in its unified form ("torvane:/path[@revision]"; the Mercurial and orv forms
        stay theirs); a URL of another scheme, or a malformed Mercurial or orv one, raises ValueError."""
        value = _unwrap(cls, value)
        text = (value or "").strip()
        for scheme, message in ((TORVANE_HG_SCHEME, "Invalid Torvane Hg URL"),
                                (TORVANE_ORV_SCHEME, "Invalid Torvane Orv URL")):
            if text.startswith(scheme):
                if urlparse(text).scheme != scheme:
                    raise ValueError(message)
                return normalize_torvane_url(text)
        text = super(TorvaneUrl, cls).cast(text)
        return normalize_torvane_url(text) if text else text


class CheckGroup(legacy.DrovikBoolGroupParameter):
    ui = UI("multiselect", {"checkboxes": True})
    description = "Check group:"
    default_value = []
    choices = None
    _strip_titles = True

    @classmethod
    def cast(cls, value):
        """The checked keys: a text split at blanks, or the non-empty items of a list; None stays None."""
        value = _unwrap(cls, value)
        if value is None:
            return None
        if isinstance(value, str):
            return value.split()
        return [v for v in value if v]

    @classmethod
    def _choice_key(cls, key):
        return str(key).strip()

    @classmethod
    def _set_choice_defaults(cls, keys):
        type.__setattr__(cls, "default_value", [str(k).strip() for k in keys])


class RadioGroup(legacy.DrovikRadioParameter):
    ui = UI("radio", None, {"values": {}})
    per_line = 1
    choices = None
    default_value = ""

    @classmethod
    def cast(cls, value):
        """One of the declared choices' keys (ValueError otherwise); an empty value is "", None when the parameter
        is required."""
        value = _unwrap(cls, value)
        if value in (None, ""):
            return None if cls.required else ""
        keys = [key for _, key in cls.choices or ()]
        if value not in keys:
            raise ValueError("Value {!r} is not in list of the parameter class values".format(value))
        return value

    @classmethod
    def _choice_key(cls, key):
        return key

    @classmethod
    def _set_choice_defaults(cls, keys):
        type.__setattr__(cls, "default_value", keys[0])

    @classmethod
    def _sub_field_key(cls, value):
        return str(value).lower() if isinstance(value, bool) else str(value)

    @classmethod
    def get_custom_parameters(cls):
        return {"per_line": cls.per_line, "values": cls.choices, "sub_fields": sub_field_names(cls)}


_REPEATABLE = (String, Integer, Float, Bool, Url)


class _Repeater(object):
    KIND = None

    def __new__(cls, label, value_type=None, default=None, required=False, description=None):
        value_type = value_type or String
        if not any(issubclass(value_type, t) for t in cls.ALLOWED):
            raise TypeError("{} supports only parameters of types: {}".format(
                cls.__name__, ", ".join(t.__name__ for t in cls.ALLOWED)))
        repeater = cls
        modifiers = dict(value_type.ui.modifiers or {}, repetition=cls.KIND)

        class Repeated(value_type):
            ui = UI(value_type.ui.type, modifiers, value_type.ui.context)
            choices = None
            __complex_type__ = repeater.KIND == "dict"

            @classmethod
            def cast(klass, value):
                return repeater.rule(klass, value_type, value)

        Repeated.__name__ = cls.__name__
        options = {"required": required, "default": default}
        if description is not None:
            options["description"] = description
        declared = Repeated(label, **options)
        if default is None:
            type.__setattr__(declared, "default_value", [] if cls.KIND == "list" else {})
        return declared


class List(_Repeater):
    KIND = "list"
    ALLOWED = _REPEATABLE

    @staticmethod
    def rule(klass, value_type, value):
        """The cast of a list parameter: every item cast by the item type; a single value is a list of one, None
        the default."""
        value = _unwrap(klass, value)
        if value is None:
            return list(klass.default_value or [])
        if not isinstance(value, (list, tuple)):
            value = [value]
        return [value_type.cast(v) for v in value]


class Dict(_Repeater):
    KIND = "dict"
    ALLOWED = _REPEATABLE

    @staticmethod
    def rule(klass, value_type, value):
        """The cast of a dict parameter: from a map, a JSON text, one (key, value) pair or a list of pairs; keys
        are cast as strings and may not be empty, values by the item type (ValueError otherwise). None is the
        default."""
        value = _unwrap(klass, value)
        if value is None:
            return dict(klass.default_value or {})
        if isinstance(value, str):
            value = json.loads(value)
        if isinstance(value, dict):
            pairs = list(value.items())
        elif isinstance(value, (list, tuple)) and len(value) == 2 and not isinstance(value[0], (list, tuple)):
            pairs = [tuple(value)]
        else:
            try:
                pairs = [tuple(p) for p in value]
            except TypeError:
                raise ValueError("Value {!r} should be a dictionary or a list of key-value pairs".format(value))
        result = {}
        for key, item in pairs:
            key = String.cast(key)
            if not key:
                raise ValueError("Key cannot be empty")
            result[key] = value_type.cast(item)
        return result


class Priority(Parameter):
    ui = UI(None)
    dummy = True
    required = True

    @classmethod
    def cast(cls, value):
        """A task priority (`Priority.make`) from its text, map or object form; None stays None."""
        from drovik.common.types.task import Priority as _Priority
        value = _unwrap(cls, value)
        return None if value is None else _Priority.make(value)

    @classmethod
    def __encode__(cls, value):
        return None if value is None else value.as_dict()


class Notifications(Parameter):
    ui = UI(None)
    dummy = True
    __complex_type__ = True

    @classmethod
    def cast(cls, value):
        """A list of `Notification`s from one or several, each given as one or as its keyword map; None stays None."""
        from drovik.sdk2.internal.task import Notification
        value = _unwrap(cls, value)
        if value is None:
            return None
        items = value if isinstance(value, (list, tuple)) else [value]
        return [Notification(**item) if isinstance(item, dict) else item for item in items]

    __decode__ = cast

    @classmethod
    def __encode__(cls, value):
        if value is None:
            return None
        return [{"statuses": sorted(n.statuses), "recipients": n.recipients, "transport": n.transport,
                 "check_status": n.check_status} for n in value]


class ClientTags(String):
    ui = UI("string")
    default_value = "GENERIC"

    @classmethod
    def _tags(cls):
        from drovik.common.types.client import Tag
        return Tag

    @classmethod
    def cast(cls, value):
        """A client tag query from its text (`Tag.Query`); an empty value is the default query."""
        value = _unwrap(cls, value)
        Tag = cls._tags()
        if not value:
            value = cls.default_value
        return value if isinstance(value, Tag.Query) else Tag.Query(value)

    @classmethod
    def __decode__(cls, value):
        value = _unwrap(cls, value)
        Tag = cls._tags()
        return Tag.Query(value) if isinstance(value, str) and value else value

    @classmethod
    def __encode__(cls, value):
        return None if value is None else str(value)


class CustomClientTags(ClientTags):
    default_value = None

    @classmethod
    def cast(cls, value):
        """A client tag query from its text; an empty value is kept (no default query)."""
        value = _unwrap(cls, value)
        if not value:
            return value
        Tag = cls._tags()
        return value if isinstance(value, Tag.Query) else Tag.Query(value)


class Environments(Parameter):
    __static__ = True
    dummy = True
    default_value = ()


class RamDrive(Parameter):
    __complex_type__ = True

    @classmethod
    def cast(cls, value):
        """A RAM drive from a map of type, size and path (or one as it is); None stays None, anything else raises
        ValueError."""
        from drovik.common.types.misc import RamDrive as _RamDrive
        value = _unwrap(cls, value)
        if value is None or isinstance(value, _RamDrive):
            return value
        if isinstance(value, dict):
            return _RamDrive(value.get("type"), value.get("size"), value.get("path"))
        raise ValueError("Wrong value: {!r}".format(value))

    __decode__ = cast

    @classmethod
    def __encode__(cls, value):
        return None if value is None else {"type": value.type, "size": value.size}


class DnsType(Parameter):
    ui = UI(None)

    @classmethod
    def _types(cls):
        from drovik.common.types.misc import DnsType as _DnsType
        return _DnsType

    @classmethod
    def cast(cls, value):
        """One of the DNS types; None is the default one, anything else raises ValueError."""
        value = _unwrap(cls, value)
        if value is None:
            return cls._types().DEFAULT
        if value not in set(cls._types()):
            raise ValueError("Wrong value: {!r}".format(value))
        return value


class ReleaseTo(Parameter):
    __static__ = True
    dummy = True

    @classmethod
    def cast(cls, value):
        """A list of texts (logins or groups) from one value or several; None stays None."""
        value = _unwrap(cls, value)
        if value is None:
            return None
        return [str(v) for v in (value if isinstance(value, (list, tuple)) else [value])]


class Semaphores(Parameter):
    __complex_type__ = True

    @classmethod
    def cast(cls, value):
        """Semaphores to acquire from a `Semaphores`, its map or its positional fields; an empty value is None."""
        from drovik.common.types.task import Semaphores as _Semaphores
        value = _unwrap(cls, value)
        if not value:
            return None
        if isinstance(value, _Semaphores):
            return value
        if isinstance(value, dict):
            return _Semaphores(**value)
        return _Semaphores(*value)

    __decode__ = cast

    @classmethod
    def __encode__(cls, value):
        return None if value is None else value.to_dict()

    @staticmethod
    def release():
        """Releases the semaphores the running task holds before it ends; returns the service's answer."""
        from drovik.sdk2.internal.common import rest_client
        return rest_client().task.current.semaphores.delete()


class TaskTag(String):
    @classmethod
    def cast(cls, value):
        """As `String.cast`; a tag that is not a valid task tag raises ValueError."""
        from drovik.common.types.task import TaskTag as _TaskTag
        value = super(TaskTag, cls).cast(value)
        if value and not _TaskTag.test(value):
            raise ValueError("Invalid task tag {!r}".format(value))
        return value


class Timedelta(Integer):
    default_value = None

    @classmethod
    def cast(cls, value):
        """A timedelta from seconds, or the time since a (UTC) datetime; None stays None."""
        value = _unwrap(cls, value)
        if value is None or isinstance(value, datetime.timedelta):
            return value
        if isinstance(value, datetime.datetime):
            return datetime.datetime.utcnow() - value
        return datetime.timedelta(seconds=int(value))

    __decode__ = cast

    @classmethod
    def __encode__(cls, value):
        if isinstance(value, datetime.timedelta):
            return int(value.total_seconds())
        return value


class ResourcesSpaceReserveValue(dict):
    """bucket -> size in bytes; immutable."""

    def __init__(self, mapping):
        for bucket, size in mapping.items():
            if not isinstance(bucket, str):
                raise ValueError("bucket must be string or None")
            if not isinstance(size, int) or isinstance(size, bool) or size < 0:
                raise ValueError("value must be non negative integer")
        super(ResourcesSpaceReserveValue, self).__init__(mapping)

    def _immutable(self, *args, **kwargs):
        raise NotImplementedError

    __setitem__ = __delitem__ = clear = pop = popitem = setdefault = update = _immutable


class ResourcesSpaceReserve(Parameter):
    __complex_type__ = True
    DEFAULT_BUCKET = "default"

    @classmethod
    def _build(cls, value):
        if value is None:
            return None
        if isinstance(value, int) and not isinstance(value, bool):
            return ResourcesSpaceReserveValue({cls.DEFAULT_BUCKET: value})
        if isinstance(value, list):
            return ResourcesSpaceReserveValue({item["bucket"]: item["size"] for item in value})
        if isinstance(value, dict):
            return ResourcesSpaceReserveValue(dict(value))
        raise ValueError("Wrong value: {!r}".format(value))

    @classmethod
    def cast(cls, value):
        """Reserved space by bucket (immutable, bytes) from a size (the default bucket), a map or a list of
        {"bucket", "size"}; a wrong value raises ValueError. None stays None."""
        return cls._build(_unwrap(cls, value))

    @classmethod
    def __decode__(cls, value):
        try:
            return cls._build(_unwrap(cls, value))
        except (ValueError, TypeError, KeyError):
            return None

    @classmethod
    def __encode__(cls, value):
        if not value:
            return None
        return [{"bucket": bucket, "size": size} for bucket, size in sorted(value.items())]


# Resources and tasks -----------------------------------------------------------------


def _type_names(values, base_getter, what):
    if values is None:
        return None
    single = not isinstance(values, (list, tuple))
    names = []
    for value in ([values] if single else values):
        if isinstance(value, str):
            names.append(value)
            continue
        base = base_getter()
        if not (isinstance(value, type) and issubclass(value, base)):
            raise TypeError("Value(s) of `{}_type` must be subclass of sdk2.{}, not a {!r}".format(
                what.lower(), what, value))
        names.append(str(value.name))
    return names[0] if single else names


def _resource_base():
    from drovik.sdk2.internal.resource import Resource as _Resource
    return _Resource


def _task_base():
    from drovik.sdk2.internal.task import Task as _Task
    return _Task


class Resource(legacy.ResourceSelector):
    ui = UI("resource", None, {"multiple": False, "states": ["READY"]})
    resource_type = None
    multiple = None
    state = None
    attrs = None
    register_dependency = True
    __lazy_default__ = True

    @classmethod
    def __declared_hook__(cls):
        type.__setattr__(cls, "resource_type", _type_names(cls.__dict__.get("resource_type", cls.resource_type),
                                                            _resource_base, "Resource"))

    @classmethod
    def _multiple(cls):
        return bool(cls._get_contexted_attribute("multiple", "multiple"))

    @classmethod
    def _ids(cls, value):
        if cls._multiple():
            if isinstance(value, str):
                value = [v for v in re.split(r"[,\s]+", value) if v]
            elif not isinstance(value, (list, tuple)):
                value = [value]
        else:
            if isinstance(value, (list, tuple)):
                if not value:
                    raise ValueError("Empty list supplied instead of a single resource")
                raise ValueError("This parameter does not accept multiple values")
            value = [value]
        try:
            return [int(v) for v in value]
        except (TypeError, ValueError):
            raise ValueError("Invalid resource id(s): {!r}".format(value))

    @classmethod
    def cast(cls, value):
        """The resource object (a list of them for a multiple parameter) from objects, ids or a text of ids; unknown
        ids, several values for a single parameter and resources of another type than `resource_type` (or a
        subtype) raise ValueError."""
        from drovik.sdk2.internal import resource as _resource
        value = _unwrap(cls, value)
        if value is None:
            return None
        objects = [v for v in (value if isinstance(value, (list, tuple)) else [value])
                   if isinstance(v, _resource.Resource)]
        if objects and len(objects) == (len(value) if isinstance(value, (list, tuple)) else 1):
            resources = objects
        else:
            ids = cls._ids(value)
            resources = _resource.Resource.restore_many(ids)
            missing = sorted(set(ids) - {int(r) for r in resources})
            if missing:
                raise ValueError("Unknown resources: {}".format(", ".join("#{}".format(i) for i in missing)))
        types = cls._get_contexted_attribute("resource_type", "types")
        if types:
            allowed = set([types] if isinstance(types, str) else types)
            for resource in resources:
                chain = {str(t.name) for t in type(resource).__mro__ if hasattr(t, "__attrs__")}
                if not chain & allowed:
                    expected = types if isinstance(types, str) else "one of {}".format(sorted(allowed))
                    raise ValueError("Resource #{} has type {!s}, but must be {!s} or its subclass".format(
                        resource.id, type(resource).name, expected))
        return resources if cls._multiple() else resources[0]

    @classmethod
    def __decode__(cls, value):
        value = _unwrap(cls, value)
        if value is None or not isinstance(value, (int, str, list, tuple)):
            return value

        def resolve():
            from drovik.sdk2.internal import resource as _resource
            ids = value if isinstance(value, (list, tuple)) else [value]
            found = {int(r): r for r in _resource.Resource.restore_many([int(i) for i in ids])}
            resolved = [found.get(int(i), i) for i in ids]
            return resolved if isinstance(value, (list, tuple)) else resolved[0]
        return Deferred(resolve)

    @classmethod
    def __encode__(cls, value):
        if value is None:
            return None
        if isinstance(value, (list, tuple)):
            return [int(v) for v in value]
        return int(value)

    @classmethod
    def get_custom_parameters(cls):
        result = {"multiple": cls._multiple(), "states": cls._get_contexted_attribute("state", "states"),
                  "types": cls._get_contexted_attribute("resource_type", "types")}
        if cls.attrs:
            result["attrs"] = json.dumps(cls.attrs)
        return result


class ParentResource(Resource):
    ui = UI(None)
    do_not_copy = True


def _set_deferred_default(cls, compute):
    if cls.__dict__.get("default_value") is None:
        type.__setattr__(cls, "default_value", Deferred(compute))
        type.__setattr__(cls, "__deferred_default__", True)


def _first_id(resource):
    return int(resource) if resource is not None else None


class LastResource(Resource):
    state = "READY"
    owner = None

    @classmethod
    def __declared_hook__(cls):
        super(LastResource, cls).__declared_hook__()
        if not cls.resource_type:
            raise ValueError("resource_type is required")
        _set_deferred_default(cls, cls._last)

    @classmethod
    def _last(cls):
        from drovik.sdk2.internal import resource as _resource
        constraints = {"resource_type": cls.resource_type, "state": cls.state}
        if cls.owner:
            constraints["owner"] = cls.owner
        if cls.attrs:
            constraints["attrs"] = json.dumps(cls.attrs)
        return _first_id(_resource.Resource.find(**constraints).first())


class LastReleasedResource(Resource, legacy.LastReleasedResource):
    required = True
    owner = None

    @classmethod
    def __declared_hook__(cls):
        super(LastReleasedResource, cls).__declared_hook__()
        types = cls.resource_type
        if isinstance(types, str) or (isinstance(types, list) and len(types) == 1):
            _set_deferred_default(cls, cls._last_released)

    @classmethod
    def _last_released(cls):
        from drovik.sdk2.internal import resource as _resource
        from drovik.sdk2.internal.common import rest_client
        type_name = cls.resource_type if isinstance(cls.resource_type, str) else cls.resource_type[0]
        query = {"resource_type": type_name, "limit": 1}
        if cls.owner:
            query["owner"] = cls.owner
        items = (rest_client().release.read(query) or {}).get("items") or ()
        if not items:
            return None
        release = items[0]
        task_id = release.get("task_id") or (release.get("task") or {}).get("id")
        if task_id is None:
            return None
        return _first_id(_resource.Resource.find(resource_type=type_name, task_id=task_id).first())


class Container(Resource, legacy.Container):
    ui = UI("container")
    required = True
    name = "_container"
    platform = "linux_ubuntu_12.04_precise"
    resource_type = "LXC_CONTAINER"

    @classmethod
    def __declared_hook__(cls):
        super(Container, cls).__declared_hook__()
        _set_deferred_default(cls, cls._released_container)

    @classmethod
    def _attrs(cls):
        attrs = {"released": "stable"}
        if cls.platform:
            attrs["platform"] = cls.platform
        return attrs

    @classmethod
    def _released_container(cls):
        from drovik.sdk2.internal import resource as _resource
        return _first_id(_resource.Resource.find(resource_type=cls.resource_type, state="READY",
                                                 attrs=json.dumps(cls._attrs())).first())

    @classmethod
    def cast(cls, value):
        """As `Resource.cast`; the container resource must have a Linux `platform` attribute (ValueError otherwise)."""
        from drovik.common.platform import get_platform_alias
        resource = super(Container, cls).cast(value)
        if resource is None:
            return None
        try:
            platform = getattr(resource, "platform")
        except AttributeError:
            platform = None
        if not platform:
            raise ValueError("Attribute 'platform' is not defined for resource #{}".format(resource.id))
        if "linux" not in get_platform_alias(platform):
            raise ValueError("Unknown linux platform {!r} of resource #{}".format(platform, resource.id))
        return resource


class Task(legacy.TaskSelector):
    ui = UI("task")
    task_type = None
    __lazy_default__ = True

    @classmethod
    def __declared_hook__(cls):
        type.__setattr__(cls, "task_type", _type_names(cls.__dict__.get("task_type", cls.task_type), _task_base,
                                                        "Task"))

    @classmethod
    def cast(cls, value):
        """The task object of an id; an unknown task raises ValueError. The task's type is not checked."""
        from drovik.common import errors
        from drovik.sdk2.internal import task as _task
        value = _unwrap(cls, value)
        if value is None:
            return None
        task_id = int(value)
        try:
            return _task.Task.restore(task_id=task_id)
        except errors.TaskNotFound:
            raise ValueError("Unknown task: #{}".format(task_id))

    @classmethod
    def __decode__(cls, value):
        value = _unwrap(cls, value)
        if value is None or not isinstance(value, (int, str)):
            return value

        def resolve():
            from drovik.sdk2.internal import task as _task
            try:
                return _task.Task.restore(task_id=int(value))
            except Exception:
                return value
        return Deferred(resolve)

    @classmethod
    def __encode__(cls, value):
        return None if value is None else int(value)

    @classmethod
    def get_custom_parameters(cls):
        from drovik.common.types.task import Status
        types = cls.task_type
        return {"type": ",".join([types] if isinstance(types, str) else types or []),
                "status": sorted(Status.Group.FINISH), "limit": 20}
