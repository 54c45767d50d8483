"""Shared machinery of the stored documents: lenient document bases that take
their collection from the current request's read preference and comment
their queries, query-set extensions, aggregation, lightweight raw views and
the value fields shared by several documents."""

import copy
import datetime
import inspect
import json
import os
import threading

import mongoengine
from bson import json_util
from mongoengine import fields as _fields
from mongoengine.queryset import QuerySet as _QuerySet
from mongoengine.queryset import QuerySetManager

from drovik.common.types.database import ReadPreference

tls = threading.local()
_THIS_FILE = os.path.abspath(__file__)


def _utcnow():
    return datetime.datetime.utcnow()


def _request():
    return getattr(tls, "request", None)


def _caller():
    """File and line of the code that asked for `objects`, from its last "drovik/" directory."""
    for frame in inspect.stack()[2:]:
        path = os.path.abspath(frame.filename)
        if path == _THIS_FILE or "/mongoengine/" in path:
            continue
        index = path.rfind("drovik/")
        return "{}:{}".format(path[index:] if index >= 0 else path, frame.lineno)
    return None


def query_comment():
    request = _request()
    parts = []
    if request is not None and getattr(request, "id", None):
        parts.append("Reqid={}".format(str(request.id)[:8]))
    user = getattr(getattr(request, "user", None), "login", None) if request is not None else None
    if user:
        parts.append("User={}".format(user))
    caller = _caller()
    if caller:
        parts.append("Caller={}".format(caller))
    return ";".join(parts)


class QuerySet(_QuerySet):
    @property
    def _cursor(self):
        # Query comments are best effort: a driver without them still runs the query.
        comment, self._comment = self._comment, None
        try:
            cursor = super(QuerySet, self)._cursor
        finally:
            self._comment = comment
        if comment is not None and hasattr(cursor, "comment"):
            cursor.comment(comment)
        return cursor

    def limit(self, n):
        clone = super(QuerySet, self).limit(n)
        if clone._cursor_obj is not None:
            clone._cursor_obj.limit(n)
        return clone

    def count(self, with_limit_and_skip=False):
        if self._none or self._empty or (with_limit_and_skip and self._limit == 0):
            return 0
        if not with_limit_and_skip or not self._limit:
            return self._collection.count_documents(self._query)
        return super(QuerySet, self).count(with_limit_and_skip=True)

    def _db_path(self, name):
        document = self._document
        parts = name.split("__")
        path = []
        for part in parts:
            field = document._fields.get(part) if document is not None else None
            if field is None:
                path.append(part)
                document = None
                continue
            path.append(field.db_field)
            inner = getattr(field, "field", None) if isinstance(field, _fields.ListField) else field
            document = getattr(inner, "document_type", None) if isinstance(
                inner, _fields.EmbeddedDocumentField) else None
        return path

    def fast_scalar(self, *fields):
        """Raw values of the named fields (nesting with "__") by their stored paths."""
        if not fields:
            raise ValueError("`fields` cannot be empty")
        paths = [self._db_path(f) for f in fields]
        projection = {".".join(p): True for p in paths}
        cursor = self._collection.find(self._query, projection)
        if self._skip:
            cursor = cursor.skip(self._skip)
        if self._limit:
            cursor = cursor.limit(self._limit)
        if self._ordering:
            cursor = cursor.sort(self._ordering)

        def pick(raw, path):
            for key in path:
                if not isinstance(raw, dict) or key not in raw:
                    return None
                raw = raw[key]
            return raw

        for raw in cursor:
            values = tuple(pick(raw, p) for p in paths)
            yield values[0] if len(values) == 1 else values

    def lite(self):
        lite_class = LiteDocument.generate_field_lite_class(self._document)
        for raw in self._collection.find(self._query):
            yield lite_class(raw)


class _Manager(QuerySetManager):
    def __get__(self, instance, owner):
        queryset = super(_Manager, self).__get__(instance, owner)
        queryset._comment = query_comment() or None
        request = _request()
        timeout = getattr(request, "timeout", None) if request is not None else None
        if timeout:
            queryset._max_time_ms = int(timeout * 1000)
        return queryset


class ConnectionSwitcherMixin(object):
    """The collection comes from the connection of the current request's read preference."""

    @classmethod
    def _read_preference_alias(cls):
        request = _request()
        preference = getattr(request, "read_preference", None) if request is not None else None
        return preference or ReadPreference.PRIMARY

    @classmethod
    def _get_collection(cls):
        alias = cls._read_preference_alias()
        cache = cls.__dict__.get("_collections_by_alias")
        if cache is None:
            cache = {}
            type.__setattr__(cls, "_collections_by_alias", cache)
        collection = cache.get(alias)
        if collection is None:
            try:
                db = mongoengine.connection.get_db(alias)
            except mongoengine.connection.ConnectionFailure:
                db = mongoengine.connection.get_db()
            collection = cache[alias] = db[cls._get_collection_name()]
        return collection


class Aggregatable(object):
    @classmethod
    def aggregate(cls, pipeline, **kws):
        return list(cls._get_collection().aggregate(pipeline, **kws))

    @classmethod
    def set_plan_cache_filter(cls, query, indexes, sort=None):
        """Makes the database plan queries of the shape of `query` (sorted by id
        descending unless `sort` says otherwise) with the given indexes only."""
        collection = cls._get_collection()
        return collection.database.command(
            "planCacheSetFilter", collection.name, query=query, sort=sort or {"_id": -1}, indexes=list(indexes))


class Document(ConnectionSwitcherMixin, Aggregatable, mongoengine.Document):
    meta = {"abstract": True, "strict": False, "auto_create_index": False, "queryset_class": QuerySet}
    objects = _Manager()


class EmbeddedDocument(mongoengine.EmbeddedDocument):
    meta = {"abstract": True, "strict": False}
    # Inheritable embedded classes then store the chain of class names ("Base.Derived").
    _is_base_cls = False


class ReferenceField(_fields.IntField):
    """A reference to another entity by its integer id."""

    def __init__(self, **kwargs):
        kwargs.setdefault("min_value", 1)
        super(ReferenceField, self).__init__(**kwargs)


class ParameterValue(_fields.BaseField):
    """Any value that serialises to JSON."""

    def validate(self, value):
        try:
            json.dumps(value)
        except (TypeError, ValueError):
            self.error("Parameter value accepts only JSONified types")


class AttributeValueField(_fields.BaseField):
    """Text, integers, floats and booleans only."""

    def to_python(self, value):
        if isinstance(value, bytes):
            try:
                return value.decode("utf-8")
            except UnicodeDecodeError:
                return value
        return value

    def validate(self, value):
        if not isinstance(value, (str, int, float, bool)):
            self.error("Attribute value accepts only simple types: string, integer, float, boolean")


def _embedded_type(field):
    inner = field.field if isinstance(field, (_fields.ListField, _fields.MapField, _fields.DictField)) else field
    if isinstance(inner, _fields.EmbeddedDocumentField):
        return inner.document_type
    return None


class LiteDocument(object):
    """A raw document read through its class's field names, without building the
    mapper's objects; values are converted on first read and cached."""

    __document__ = None

    def __init__(self, raw=None):
        object.__setattr__(self, "_raw", raw if raw is not None else {})
        object.__setattr__(self, "_cache", {})
        object.__setattr__(self, "_changed", set())

    @classmethod
    def generate_field_lite_class(cls, document_class):
        lite = document_class.__dict__.get("__lite_class__")
        if lite is not None:
            return lite
        skip = set(dir(mongoengine.Document)) | set(dir(mongoengine.EmbeddedDocument)) | \
            set(dir(ConnectionSwitcherMixin)) | set(dir(Aggregatable))
        namespace = {"__document__": document_class}
        for klass in reversed(document_class.__mro__):
            for name, value in vars(klass).items():
                if name in skip or name.startswith("__") or name in document_class._fields:
                    continue
                if inspect.isfunction(value) or isinstance(value, (property, classmethod, staticmethod)) or \
                        inspect.isclass(value):
                    namespace[name] = value
        lite = type("Lite" + document_class.__name__, (cls,), namespace)
        type.__setattr__(document_class, "__lite_class__", lite)
        return lite

    def _field(self, name):
        fields = self.__document__._fields
        if name == "id" and "id" not in fields:
            name = self.__document__._meta.get("id_field") or "id"
        return fields.get(name)

    def __getattr__(self, name):
        cache = object.__getattribute__(self, "_cache")
        if name in cache:
            return cache[name]
        field = self._field(name)
        if field is None:
            raise AttributeError(name)
        raw = object.__getattribute__(self, "_raw")
        if field.db_field not in raw:
            default = field.default
            embedded = _embedded_type(field)
            if callable(default):
                value = default()
                if isinstance(value, mongoengine.EmbeddedDocument):
                    value = LiteDocument.generate_field_lite_class(type(value))({})
            elif embedded is not None and isinstance(field, _fields.EmbeddedDocumentField) and default is not None:
                value = LiteDocument.generate_field_lite_class(embedded)({})
            else:
                value = copy.deepcopy(default)
        else:
            value = self._convert(field, raw[field.db_field])
        cache[name] = value
        return value

    def _convert(self, field, value):
        if value is None:
            return None
        embedded = _embedded_type(field)
        if embedded is not None:
            lite = LiteDocument.generate_field_lite_class(embedded)
            if isinstance(field, _fields.ListField):
                return [lite(v) for v in value]
            if isinstance(field, (_fields.MapField, _fields.DictField)):
                return {k: lite(v) for k, v in value.items()}
            return lite(value)
        if isinstance(field, mongoengine.ReferenceField):
            target = field.document_type
            raw = target._get_collection().find_one({"_id": value.id if hasattr(value, "id") else value})
            return LiteDocument.generate_field_lite_class(target)(raw) if raw else None
        return field.to_python(value)

    def __setattr__(self, name, value):
        field = self._field(name)
        if field is None:
            return object.__setattr__(self, name, value)
        raw = object.__getattribute__(self, "_raw")
        if value is None:
            stored = None
        elif isinstance(value, LiteDocument):
            stored = value.to_mongo()
        elif isinstance(value, mongoengine.EmbeddedDocument):
            stored = value.to_mongo().to_dict()
        elif isinstance(value, (list, tuple)) and value and isinstance(value[0], (LiteDocument,
                                                                                  mongoengine.EmbeddedDocument)):
            stored = [v.to_mongo() if isinstance(v, LiteDocument) else v.to_mongo().to_dict() for v in value]
        elif isinstance(value, dict) and value and isinstance(next(iter(value.values())),
                                                              (LiteDocument, mongoengine.EmbeddedDocument)):
            stored = {k: v.to_mongo() if isinstance(v, LiteDocument) else v.to_mongo().to_dict()
                      for k, v in value.items()}
        elif isinstance(value, (mongoengine.Document, LiteDocument)) and \
                isinstance(field, mongoengine.ReferenceField):
            stored = value.pk if isinstance(value, mongoengine.Document) else value.pk_value
        elif isinstance(field, _fields.BinaryField):
            stored = field.to_mongo(value)
        else:
            stored = value
        raw[field.db_field] = stored
        object.__getattribute__(self, "_changed").add(field.db_field)
        cache = object.__getattribute__(self, "_cache")
        cache.pop(name, None)
        if value is None:
            cache[name] = None

    def to_mongo(self):
        return object.__getattribute__(self, "_raw")

    def to_json(self):
        return json_util.dumps(self.to_mongo())

    @classmethod
    def from_json(cls, text):
        return cls(json_util.loads(text))

    @property
    def pk_value(self):
        return self.to_mongo().get("_id")

    @property
    def changed_fields(self):
        return sorted(object.__getattribute__(self, "_changed"))

    def reload(self):
        raw = self.__document__._get_collection().find_one({"_id": self.pk_value})
        object.__setattr__(self, "_raw", raw or {})
        object.__setattr__(self, "_cache", {})
        object.__setattr__(self, "_changed", set())
        return self

    def delete(self):
        self.__document__._get_collection().delete_one({"_id": self.pk_value})
