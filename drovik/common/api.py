"""Declarations of the service's REST API: data types with validation, object
schemas, requests with their parameters and responses, and paths. They convert
values between wire form and program values and produce the API's Swagger 2.0
document.

    class V1(Api):
        swagger = "2.0"

    class Task(V1.Schema):
        id = Id("task id")
        tags = Array(String, "tags")

    class TaskItem(V1.Path("/task/{id}")):
        class Get(Get):
            '''Read a task.'''
            id = Id(scope=Scope.PATH)

            class Ok(Response):
                task = Task

A type declared by calling it (Integer(minimum=1)) is a subtype holding its
parameters; the attribute name it is given in a schema or request becomes
the parameter's name.
"""

import datetime
import http

import aniso8601

from drovik.common.enum import Enum as _Enum
from drovik.common.format import ident
from drovik.common.types.misc import NotExists
from drovik.common.types.user import Restriction


class Scope(_Enum):
    QUERY = "query"
    BODY = "body"
    PATH = "path"


class ArrayFormat(_Enum):
    CSV = "csv"
    MULTI = "multi"


class IntegerFormat(_Enum):
    I16 = "int16"
    I32 = "int32"
    I64 = "int64"


def is_empty(value):
    return value is None or value is NotExists


_SCHEMA_FIELDS = ("type", "title", "format", "description", "default", "minimum", "maximum", "required", "enum",
                  "items")


def _camel(name):
    head, *rest = name.split("_")
    return head + "".join(part.capitalize() for part in rest)


def _is_data_type(value):
    return isinstance(value, type) and isinstance(value, DataTypeMeta)


def _field(value, name):
    """A copy of a declared type bound to a parameter name."""
    if not value.__declared__:
        value = value()
    field = type(value)(value.__name__, (value,), {"__param_name__": name, "__declaration__": True,
                                                   "__module__": value.__module__})
    return field


class DataTypeMeta(type):
    """Calling a data type declares a subtype that holds its parameters."""

    def __new__(mcs, name, bases, namespace, **kwargs):
        declaration = namespace.pop("__declaration__", False)
        cls = super(DataTypeMeta, mcs).__new__(mcs, name, bases, namespace, **kwargs)
        cls.__declared__ = declaration or any(getattr(base, "__declared__", False) for base in bases)
        if not declaration:
            mcs._defined(cls)
        return cls

    @classmethod
    def _defined(mcs, cls):
        """Called for classes made by a class statement (not by declarations)."""

    def __call__(cls, *args, **kwargs):
        spec = [name for name, _ in cls.__param_spec__]
        if len(args) > len(spec):
            raise TypeError("{} takes at most {} parameters".format(cls.__name__, len(spec)))
        params = dict(cls.__params__)
        for name, value in zip(spec, args):
            params[name] = value
        for name, value in kwargs.items():
            if name not in spec:
                raise TypeError("{} has no parameter {!r}".format(cls.__name__, name))
            params[name] = value
        if params.get("description") is None:
            params["description"] = cls.__kind_doc__()
        return type(cls)(cls.__name__, (cls,), {"__params__": params, "__declaration__": True,
                                                "__module__": cls.__module__})

    def __bool__(cls):
        return bool(cls.__params__.get("required"))

    def __getattr__(cls, name):
        params = type.__getattribute__(cls, "__params__")
        if name in params:
            return params[name]
        raise AttributeError(name)

    def __iter__(cls):
        return iter(cls.render())


class DataType(metaclass=DataTypeMeta):
    """Any value."""

    __param_spec__ = (("description", None), ("required", False), ("scope", Scope.QUERY), ("default", None))
    __params__ = {"description": None, "required": False, "scope": Scope.QUERY, "default": None}
    __param_name__ = None
    __swagger_type__ = None
    PATH_PATTERN = r"[^/]+"

    @classmethod
    def __kind_doc__(cls):
        for klass in cls.__mro__:
            doc = klass.__dict__.get("__doc__")
            if doc:
                return doc.strip().split("\n")[0]
        return None

    @classmethod
    def _name(cls):
        return cls.__param_name__ if cls.__param_name__ is not None else cls.__name__

    @classmethod
    def _empty(cls, value):
        """(True, replacement) for an empty value, (False, None) otherwise."""
        if is_empty(value):
            if cls.__params__.get("required"):
                raise ValueError("`{}` is required".format(cls._name()))
            return True, cls.__params__.get("default")
        return False, None

    @classmethod
    def decode(cls, value):
        empty, default = cls._empty(value)
        return default if empty else cls._decode(value)

    @classmethod
    def encode(cls, value):
        empty, default = cls._empty(value)
        return default if empty else cls._encode(value)

    @classmethod
    def _decode(cls, value):
        return value

    @classmethod
    def _encode(cls, value):
        return cls._decode(value)

    @classmethod
    def _render_value(cls, name, value):
        if isinstance(value, type) and issubclass(value, DataType):
            return dict(value.render(schema_only=True))
        return value

    @classmethod
    def render(cls, schema_only=False):
        """(field, value) pairs of the type's Swagger description."""
        fields = []
        if not schema_only and cls.__param_name__ is not None:
            fields.append(("name", cls.__param_name__))
        if cls.__swagger_type__:
            fields.append(("type", cls.__swagger_type__))
        for name, _ in cls.__param_spec__:
            value = cls.__params__.get(name)
            if value is None or value is False or value == () or value == "":
                continue
            if name == "scope":
                name = "in"
            else:
                name = _camel(name)
            fields.append((name, cls._render_value(name, value)))
        if schema_only:
            fields = [(name, value) for name, value in fields if name in _SCHEMA_FIELDS]
        return fields


class String(DataType):
    """A string."""
    __swagger_type__ = "string"

    @classmethod
    def _decode(cls, value):
        return value if isinstance(value, str) else str(value)


def _parse_datetime(text):
    parsed = aniso8601.parse_datetime(text.replace(" ", "T"))
    return parsed.replace(tzinfo=None)


class DateTime(DataType):
    """A date and time in ISO 8601 format."""
    __swagger_type__ = "string"
    __param_spec__ = DataType.__param_spec__ + (("format", "date-time"),)
    __params__ = dict(DataType.__params__, format="date-time")

    @classmethod
    def _decode(cls, value):
        if isinstance(value, datetime.datetime):
            return value
        try:
            return _parse_datetime(str(value))
        except (ValueError, aniso8601.exceptions.ISOFormatError):
            raise ValueError("`{}` must be a datetime object".format(cls._name()))

    @classmethod
    def _encode(cls, value):
        if isinstance(value, str):
            try:
                _parse_datetime(value)
                return value
            except (ValueError, aniso8601.exceptions.ISOFormatError):
                pass
        elif isinstance(value, int) and not isinstance(value, bool):
            return datetime.datetime.utcfromtimestamp(value).isoformat() + "Z"
        elif isinstance(value, datetime.datetime):
            return value.isoformat() + "Z"
        raise ValueError("`{}` must be a datetime object".format(cls._name()))


class DateTimeRange(DataType):
    """A range of UTC dates in ISO 8601 format separated by `..`."""
    __swagger_type__ = "string"

    @classmethod
    def _decode(cls, value):
        parts = str(value).split("..")
        try:
            if len(parts) != 2:
                raise ValueError(value)
            return tuple(_parse_datetime(part) for part in parts)
        except (ValueError, aniso8601.exceptions.ISOFormatError):
            raise ValueError(
                "`{}` must be a range of UTC dates in ISO 8601 format separated by `..`".format(cls._name()))

    @classmethod
    def _encode(cls, value):
        if isinstance(value, str):
            cls._decode(value)
            return value
        if not isinstance(value, (list, tuple)) or len(value) != 2 \
                or not all(isinstance(item, datetime.datetime) for item in value):
            raise ValueError("`{}` must be a pair of two datetime objects".format(cls._name()))
        return "..".join(item.isoformat() + "Z" for item in value)


class Enum(DataType):
    """One of the listed values."""
    __swagger_type__ = "string"
    __param_spec__ = DataType.__param_spec__ + (("values", ()),)
    __params__ = dict(DataType.__params__, values=())

    @classmethod
    def _decode(cls, value):
        values = cls.__params__["values"]
        if value not in values:
            raise ValueError("`{}` must be one of the {}, passed {}".format(cls._name(), list(values), value))
        return value

    @classmethod
    def render(cls, schema_only=False):
        fields = [(name, value) for name, value in super(Enum, cls).render(schema_only=False) if name != "values"]
        fields.append(("enum", sorted(cls.__params__["values"])))
        if schema_only:
            fields = [(name, value) for name, value in fields if name in _SCHEMA_FIELDS]
        return fields


class Integer(DataType):
    """An integer."""
    __swagger_type__ = "integer"
    __param_spec__ = DataType.__param_spec__ + (("format", IntegerFormat.I64), ("minimum", None), ("maximum", None))
    __params__ = dict(DataType.__params__, format=IntegerFormat.I64, minimum=None, maximum=None)
    PATH_PATTERN = r"\d+"

    @classmethod
    def _decode(cls, value):
        minimum, maximum = cls.__params__["minimum"], cls.__params__["maximum"]
        try:
            number = int(value)
        except (TypeError, ValueError):
            raise ValueError("`{}` must be an integer, passed {!r}".format(cls._name(), value))
        if (minimum is not None and number < minimum) or (maximum is not None and number > maximum):
            raise ValueError("`{}` must be from {} to {}".format(cls._name(), minimum, maximum))
        return number


class Id(Integer):
    """An object id."""
    __params__ = dict(Integer.__params__, required=True, minimum=1)


class Number(DataType):
    """A number."""
    __swagger_type__ = "number"

    @classmethod
    def _decode(cls, value):
        if isinstance(value, (int, float)) and not isinstance(value, bool):
            return value
        try:
            return int(value)
        except (TypeError, ValueError):
            try:
                return float(value)
            except (TypeError, ValueError):
                raise ValueError("`{}` must be a number, passed {!r}".format(cls._name(), value))


_TRUE = frozenset(("yes", "y", "t", "true", "on", "1"))
_FALSE = frozenset(("no", "n", "f", "false", "off", "0"))


class Boolean(DataType):
    """A boolean."""
    __swagger_type__ = "boolean"

    @classmethod
    def _decode(cls, value):
        if isinstance(value, bool):
            return value
        text = str(value).strip().lower()
        if text in _TRUE:
            return True
        if text in _FALSE:
            return False
        raise ValueError("`{}` must be a boolean, passed {!r}".format(cls._name(), value))

    @classmethod
    def _encode(cls, value):
        return bool(value)


def _item_type(cls, kind):
    items = cls.__params__.get("items")
    assert _is_data_type(items), "Item's type must be specified for {}: {!r}".format(kind, items)
    if not items.__declared__:
        items = items()
    return items


class Array(DataType):
    """A list of values."""
    __swagger_type__ = "array"
    __param_spec__ = (("items", None),) + DataType.__param_spec__ + (("collection_format", ArrayFormat.CSV),)
    __params__ = dict(DataType.__params__, items=None, collection_format=ArrayFormat.CSV)

    @classmethod
    def _items(cls):
        items = _item_type(cls, "Array")
        if cls.__param_name__ is not None:
            items = _field(items, cls.__param_name__ + "[]")
        return items

    @classmethod
    def _decode(cls, value):
        items = cls._items()
        if cls.__params__["scope"] != Scope.BODY and cls.__params__["collection_format"] == ArrayFormat.CSV:
            if not isinstance(value, str):
                raise ValueError("Expected string in CSV format")
            value = [part for part in value.split(",") if part]
        elif not isinstance(value, (list, tuple)):
            value = [value]
        return [items.decode(item) for item in value]

    @classmethod
    def _encode(cls, value):
        items = cls._items()
        return [items.encode(item) for item in value]


class Map(DataType):
    """A map of values."""
    __swagger_type__ = "object"
    __param_spec__ = (("items", None),) + DataType.__param_spec__
    __params__ = dict(DataType.__params__, items=None)

    @classmethod
    def _decode(cls, value):
        items = _item_type(cls, "Map")
        if not isinstance(value, dict):
            raise ValueError("`{}` must be a dict: {!r}".format(cls._name(), value))
        return {key: items.decode(item) for key, item in value.items()}

    @classmethod
    def _encode(cls, value):
        items = _item_type(cls, "Map")
        return {key: items.encode(item) for key, item in value.items()}

    @classmethod
    def render(cls, schema_only=False):
        fields = []
        for name, value in super(Map, cls).render(schema_only=False):
            fields.append(("additionalProperties", value) if name == "items" else (name, value))
        if schema_only:
            fields = [(name, value) for name, value in fields if name in _SCHEMA_FIELDS + ("additionalProperties",)]
        return fields


class Object(DataType):
    """An object."""
    __swagger_type__ = "object"

    @classmethod
    def _decode(cls, value):
        if not isinstance(value, dict):
            raise ValueError("`{}` must be a dict: {!r}".format(cls._name(), value))
        return value


# Schemas -------------------------------------------------------------------

class SchemaMeta(DataTypeMeta):
    @classmethod
    def _defined(mcs, cls):
        if cls.__dict__.get("__root_schema__") or cls.__dict__.get("__api_base__"):
            return
        api = getattr(cls, "__api__", None)
        if api is None:
            raise TypeError("Do not use common.api.Schema directly")
        fields = {}
        for base in reversed(cls.__mro__[1:]):
            fields.update(getattr(base, "__fields__", {}))
        for name, value in list(cls.__dict__.items()):
            if _is_data_type(value) and not name.startswith("__"):
                field = _field(value, name.rstrip("_") or name)
                type.__setattr__(cls, name, field)
                fields[name] = field
        cls.__fields__ = fields
        if cls.__doc__:
            cls.__params__ = dict(cls.__params__, description=cls.__doc__.strip().split("\n")[0])
        registry = cls.__schema_registry__
        if cls.__name__ in registry:
            raise TypeError("schema duplication: {}".format(cls.__name__))
        registry[cls.__name__] = cls


class Schema(DataType, metaclass=SchemaMeta):
    """An object of named fields."""
    __root_schema__ = True
    __swagger_type__ = "object"
    __fields__ = {}

    @classmethod
    def ref(cls):
        """The schema's reference; using it marks the schema as used."""
        base = cls.__schema_base__
        base.__used_schemas__.add(cls.__schema_name__())
        return "#/definitions/" + cls.__schema_name__()

    @classmethod
    def __schema_name__(cls):
        klass = cls
        while klass.__declared__:
            klass = klass.__bases__[0]
        return klass.__name__

    @classmethod
    def _wire_fields(cls):
        return [(name, field.__param_name__, field) for name, field in cls.__fields__.items()]

    @classmethod
    def _decode(cls, value):
        if not isinstance(value, dict):
            raise ValueError("`{}` must be a dict (`{}`)".format(cls._name(), value))
        value = dict(value)
        obj = object.__new__(cls)
        for name, wire, field in cls._wire_fields():
            item = value.get(wire, field.__params__.get("default"))
            if is_empty(item):
                if field.__params__.get("required"):
                    raise ValueError("{}.{} is required and has no default value".format(cls.__schema_name__(), wire))
                continue
            object.__setattr__(obj, name, field.encode(item))
        return obj

    @classmethod
    def _encode(cls, value):
        return cls.encode_object(value)

    @classmethod
    def encode(cls, *args, **kws):
        """An object of the schema from one dictionary (or object) and keywords."""
        if len(args) == 1 and not kws and is_empty(args[0]):
            return cls._empty(args[0])[1]
        return cls.encode_object(*args, **kws)

    @classmethod
    def encode_object(cls, *args, **kws):
        selected = kws.pop("__selected_fields__", None)
        if len(args) > 1 or (args and not isinstance(args[0], (dict, Schema))):
            raise ValueError("Only one positional argument supported and it must be a dict")
        source = {}
        if args:
            source = dict(args[0]) if isinstance(args[0], Schema) else dict(args[0])
        source.update(kws)
        names = {name: (name, field) for name, _, field in cls._wire_fields()}
        names.update({wire: (name, field) for name, wire, field in cls._wire_fields()})
        extra = sorted(key for key in source if key not in names)
        if extra:
            raise ValueError("Extra fields for {} given: {}".format(cls.__schema_name__(), ", ".join(extra)))
        obj = object.__new__(cls)
        if selected is not None:
            object.__setattr__(obj, "__selected__", frozenset(selected))
        for key, value in source.items():
            name, field = names[key]
            if selected is not None and name not in selected and field.__param_name__ not in selected:
                continue
            encoded = field.encode(value)
            if not is_empty(encoded):
                object.__setattr__(obj, name, encoded)
        return obj

    @classmethod
    def create(cls, *args, **kws):
        if kws.pop("__filter_empty__", False):
            kws = {key: value for key, value in kws.items() if not is_empty(value)}
        return cls.encode_object(*args, **kws)

    def __iter__(self):
        selected = self.__dict__.get("__selected__")
        for name, wire, field in self._wire_fields():
            if selected is not None and name not in selected and wire not in selected:
                continue
            if name in self.__dict__:
                yield wire, self.__dict__[name]
            elif field.__params__.get("required"):
                raise ValueError("{}.{} is required and has no default value".format(self.__schema_name__(), wire))

    def __getstate__(self):
        return dict(self)

    def __setattr__(self, name, value):
        field = type(self).__fields__.get(name)
        if field is None:
            raise AttributeError("{} has no field {!r}".format(type(self).__name__, name))
        object.__setattr__(self, name, field.encode(value))

    def __getattr__(self, name):
        if name in type(self).__fields__:
            return None
        raise AttributeError(name)

    def __getitem__(self, name):
        return getattr(self, name)

    def __repr__(self):
        return "<{} {!r}>".format(type(self).__name__, dict(self.__dict__))

    @classmethod
    def render_schema(cls):
        """The schema's definition: its fields' properties and the required ones."""
        fields = [(name, value) for name, value in DataType.render.__func__(cls, schema_only=False)
                  if name not in ("name", "in")]
        properties = {}
        required = []
        for _, wire, field in cls._wire_fields():
            if issubclass(field, Schema) and not issubclass(field, InlineSchema):
                properties[wire] = {"$ref": field.ref()}
            elif issubclass(field, InlineSchema):
                properties[wire] = field.render_schema()
            else:
                properties[wire] = dict(field.render(schema_only=True))
            if field.__params__.get("required"):
                required.append(wire)
        result = dict(fields)
        result.pop("required", None)
        result["properties"] = properties
        if required:
            result["required"] = sorted(required)
        return result

    @classmethod
    def render(cls, schema_only=False):
        if schema_only:
            return [("$ref", cls.ref())]
        fields = [(name, value) for name, value in DataType.render.__func__(cls) if name != "type"]
        fields.append(("schema", {"$ref": cls.ref()}))
        return fields


class InlineSchema(Schema):
    """A schema rendered inline."""
    __root_schema__ = True
    __param_spec__ = (("schema", None),) + DataType.__param_spec__ + (("overrides", None),)
    __params__ = dict(DataType.__params__, schema=None, overrides=None)

    @classmethod
    def _target(cls):
        schema = cls.__params__["schema"]
        fields = dict(schema.__fields__)
        for name, value in (cls.__params__.get("overrides") or {}).items():
            fields[name] = _field(value, name.rstrip("_") or name)
        return fields

    @classmethod
    def _wire_fields(cls):
        return [(name, field.__param_name__, field) for name, field in cls._target().items()]

    @classmethod
    def __schema_name__(cls):
        return cls.__params__["schema"].__schema_name__()

    @classmethod
    def render(cls, schema_only=False):
        if schema_only:
            return list(cls.render_schema().items())
        fields = [(name, value) for name, value in DataType.render.__func__(cls)
                  if name not in ("type", "schema", "overrides")]
        fields.append(("schema", cls.render_schema()))
        return fields

    @classmethod
    def render_schema(cls):
        result = Schema.render_schema.__func__(cls)
        for key in ("schema", "overrides", "in"):
            result.pop(key, None)
        return result


# Responses and requests ----------------------------------------------------

def _status_by_name():
    table = {status.name: status.value for status in http.HTTPStatus}
    table.setdefault("UNAVAILABLE_FOR_LEGAL_REASONS", 451)
    return table


_STATUSES = _status_by_name()
_PHRASES = {status.value: status.phrase for status in http.HTTPStatus}
_PHRASES.setdefault(451, "Unavailable For Legal Reasons")


class Header(object):
    """A response header of a data type (a text means a string with that description)."""

    def __init__(self, item):
        self.type = String(item) if isinstance(item, str) else (item if item.__declared__ else item())


class ResponseMeta(type):
    def __new__(mcs, name, bases, namespace):
        cls = super(ResponseMeta, mcs).__new__(mcs, name, bases, namespace)
        if namespace.get("__root__"):
            return cls
        code = _STATUSES.get(ident(name))
        if code is None:
            raise TypeError("name {!r} does not correspond to any of known HTTP responses".format(name))
        schemas = [value for key, value in namespace.items() if _is_data_type(value) and not key.startswith("__")]
        if len(schemas) > 1:
            raise TypeError("Cannot define more than one schema for response")
        cls.__status__ = code
        cls.__schema__ = schemas[0] if schemas else None
        cls.__headers__ = [("-".join(part.capitalize() for part in key.split("_")), value)
                           for key, value in namespace.items() if isinstance(value, Header)]
        return cls


def _default_content():
    from drovik.common.rest import Client
    return Client.JSON


class _Content(object):
    __content__ = None

    @classmethod
    def content(cls):
        """The representation of the body: __content__, else the REST client's JSON."""
        return cls.__content__ or _default_content()


class Response(_Content, metaclass=ResponseMeta):
    """A response of a request, named after its HTTP status (Ok, NotFound ...)."""
    __root__ = True

    @classmethod
    def render(cls):
        result = {"description": (cls.__doc__ or _PHRASES.get(cls.__status__, "")).strip()}
        schema = cls.__schema__
        if schema is not None:
            if issubclass(schema, InlineSchema):
                result["schema"] = schema.render_schema()
            elif issubclass(schema, Schema):
                result["schema"] = {"$ref": schema.ref()}
            else:
                result["schema"] = dict(schema.render(schema_only=True))
        if cls.__headers__:
            result["headers"] = {name: dict(header.type.render(schema_only=True)) for name, header in cls.__headers__}
        return result


class RequestMeta(type):
    def __new__(mcs, name, bases, namespace):
        cls = super(RequestMeta, mcs).__new__(mcs, name, bases, namespace)
        params = []
        for base in reversed(cls.__mro__[1:]):
            for param in base.__dict__.get("__parameters__", ()):
                if all(param.__param_name__ != known.__param_name__ for known in params):
                    params.append(param)
        for key, value in list(namespace.items()):
            if _is_data_type(value) and not key.startswith("__"):
                field = _field(value, key.rstrip("_") or key)
                type.__setattr__(cls, key, field)
                params = [param for param in params if param.__param_name__ != field.__param_name__]
                params.append(field)
        cls.__parameters__ = params
        cls.__responses__ = [value for value in namespace.values()
                             if isinstance(value, type) and issubclass(value, Response)]
        return cls


class Request(_Content, metaclass=RequestMeta):
    __method__ = None
    __security__ = Restriction.AUTHENTICATED
    __allow_ro__ = False
    __operation_id__ = None

    @classmethod
    def render(cls):
        doc = (cls.__doc__ or "").strip().split("\n")
        result = {
            "summary": doc[0].strip(),
            "description": " ".join(line.strip() for line in doc[1:] if line.strip()),
            "operationId": cls.__operation_id__,
            "tags": [cls.__module__.rsplit(".", 1)[-1]],
            "parameters": [],
            "responses": {str(response.__status__): response.render() for response in cls.__responses__},
        }
        for param in cls.__parameters__:
            if issubclass(param, Schema) and not issubclass(param, InlineSchema):
                result["parameters"].append(dict(param.render()))
            elif param.__params__.get("scope") == Scope.BODY:
                rendered = dict((name, value) for name, value in param.render() if name in ("name", "in", "required",
                                                                                            "description"))
                rendered["schema"] = dict(param.render(schema_only=True))
                result["parameters"].append(rendered)
            else:
                result["parameters"].append(dict(param.render()))
        default = _default_content()
        content = cls.content()
        if content is not default:
            result["consumes"] = [content.content_type]
        produces = [response.content().content_type for response in cls.__responses__
                    if response.content() is not default]
        if produces:
            result["produces"] = sorted(set(produces))
        if cls.__security__ != Restriction.ANY:
            result["security"] = [{"oauth": [str(cls.__security__).lower()]}]
        return result


class Get(Request):
    __method__ = "GET"
    __security__ = Restriction.ANY


class Post(Request):
    __method__ = "POST"


class Put(Request):
    __method__ = "PUT"


class Delete(Request):
    __method__ = "DELETE"


# The API -------------------------------------------------------------------

class _PathMeta(type):
    def __new__(mcs, name, bases, namespace):
        cls = super(_PathMeta, mcs).__new__(mcs, name, bases, namespace)
        api = getattr(cls, "__api__", None)
        if api is None or namespace.get("__path_base__"):
            return cls
        path = cls.__path__
        registry = api.__dict__["__path_registry__"]
        if path in registry:
            raise TypeError("path duplication: {}".format(path))
        operations = {}
        for value in namespace.values():
            if isinstance(value, type) and issubclass(value, Request) and value.__method__:
                value.__operation_id__ = ident(name).lower() + "_" + value.__name__.lower()
                operations[value.__method__.lower()] = value
        cls.__operations__ = operations
        registry[path] = cls
        api.__dict__["__path_modules__"].add(cls.__module__)
        return cls


class ApiMeta(type):
    def __new__(mcs, name, bases, namespace):
        cls = super(ApiMeta, mcs).__new__(mcs, name, bases, namespace)
        cls.__path_registry__ = {}
        cls.__path_modules__ = set()
        cls.__schema_registry__ = {}
        cls.__used_schemas__ = set()
        cls.__schema__ = None
        cls.__dict_cache__ = None
        return cls

    @property
    def Schema(cls):
        if cls.__dict__.get("__schema__") is None:
            base = SchemaMeta("Schema", (Schema,), {
                "__api_base__": True, "__api__": cls, "__module__": cls.__module__,
                "__schema_registry__": cls.__schema_registry__, "__used_schemas__": cls.__used_schemas__,
            })
            base.__schema_base__ = base
            type.__setattr__(cls, "__schema__", base)
        return cls.__dict__["__schema__"]

    def Path(cls, path):
        return _PathMeta("Path", (object,), {"__api__": cls, "__path__": path, "__path_base__": True,
                                             "__module__": cls.__module__})

    @property
    def dict(cls):
        if cls.__dict__.get("__dict_cache__") is None:
            type.__setattr__(cls, "__dict_cache__", cls._build())
        return cls.__dict__["__dict_cache__"]

    def _build(cls):
        import sys
        result = {key: value for key, value in cls.__dict__.items() if not key.startswith("_")}
        paths = {}
        for path in sorted(cls.__path_registry__):
            path_cls = cls.__path_registry__[path]
            paths[path] = {method: request.render() for method, request in sorted(path_cls.__operations__.items())}
        result["paths"] = paths
        result["definitions"] = {name: cls.__schema_registry__[name].render_schema()
                                 for name in sorted(cls.__used_schemas__) if name in cls.__schema_registry__}
        tags = []
        for module in cls.__path_modules__:
            doc = getattr(sys.modules.get(module), "__doc__", None) or ""
            tags.append({"name": module.rsplit(".", 1)[-1], "description": doc.strip()})
        result["tags"] = sorted(tags, key=lambda tag: tag["name"])
        return result


class Api(metaclass=ApiMeta):
    """Root of an API description; its public class attributes head the document."""


def remap_query(query, list_query_map, save_query=False):
    """List-query parameters to query-builder parameters: (query, offset, limit)."""
    query = dict(query)
    limit = query.pop("limit", None)
    offset = query.pop("offset", None)
    limit = 1 if limit is None else limit
    offset = 0 if offset is None else offset
    result = {}
    order = query.pop("order", None)
    if order is not None:
        order_by = []
        for item in (order if isinstance(order, (list, tuple)) else [order]):
            sign, name = (item[0], item[1:]) if item[:1] in ("+", "-") else ("+", item)
            entry = list_query_map.get(name)
            if entry is not None:
                if entry[1] is None:
                    raise ValueError("Ordering by field `{}` is not supported".format(name))
                name = entry[1]
            order_by.append(sign + name)
        result["order_by"] = order_by
    for key, value in query.items():
        if value is None:
            continue
        entry = list_query_map.get(key)
        result[entry[0] if entry is not None else key] = value
    if save_query:
        result["limit"], result["offset"] = limit, offset
    return result, offset, limit


def filter_query(query, list_query_map):
    """The non-empty parameters the map knows, with limit and offset."""
    if query is None:
        return None
    result = {key: value for key, value in query.items() if key in list_query_map and value is not None}
    result["limit"] = query.get("limit") if query.get("limit") is not None else 1
    result["offset"] = query.get("offset") if query.get("offset") is not None else 0
    return result
