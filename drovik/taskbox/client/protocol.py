"""The task box's request and response documents and the serializers of their
arguments and results."""

import collections
import json

from drovik.common import patterns
from drovik.taskbox import age as _age


def _mapping():
    from drovik.vqdrovik.database import mapping
    return mapping


class ParametersUpdateResult(patterns.Abstract):
    __slots__ = ("errors", "required", "input_updated", "output_updated")
    __defs__ = (None, None, None, None)


class Serializer(object):
    """Calling an instance returns it, so that a class or an instance may be
    passed where a serializer is expected."""

    def __call__(self):
        return self

    def encode(self, value):
        raise NotImplementedError

    def decode(self, value):
        raise NotImplementedError


class IdentitySerializer(Serializer):
    def encode(self, value):
        return value

    def decode(self, value):
        return value


class ModelSerializer(Serializer):
    MODEL_CLS = None

    def __init__(self, model_cls=None):
        self.model_cls = model_cls if model_cls is not None else self.MODEL_CLS

    def encode(self, value):
        return value.to_json()

    def decode(self, value):
        return self.model_cls.from_json(value)


class ListModelSerializer(ModelSerializer):
    def encode(self, value):
        assert isinstance(value, list)
        return [item.to_json() for item in value]

    def decode(self, value):
        assert isinstance(value, list)
        return [self.model_cls.from_json(item) for item in value]


class ParametersMetaSerializer(ModelSerializer):
    @patterns.classproperty
    def MODEL_CLS(cls):
        return _mapping().ParametersMeta


class TemplateParametersMeta(ListModelSerializer):
    @patterns.classproperty
    def MODEL_CLS(cls):
        return _mapping().TaskTemplate.Task.ParameterMeta


class ClientListSerializer(ListModelSerializer):
    @patterns.classproperty
    def MODEL_CLS(cls):
        return _mapping().Client

    def decode(self, value):
        assert isinstance(value, list)
        lite = _mapping().base.LiteDocument.generate_field_lite_class(self.model_cls)
        return [lite.from_json(item) for item in value]


class ReportsInfoSerializer(ListModelSerializer):
    @patterns.classproperty
    def MODEL_CLS(cls):
        return _mapping().Template.ReportInfo


class ParametersUpdateSerializer(Serializer):
    def encode(self, value):
        return dict(value)

    def decode(self, value):
        assert isinstance(value, dict)
        return ParametersUpdateResult(**value)


def _serializer(value):
    if value is None:
        return IdentitySerializer()
    return value()


def _serializer_by_name(name):
    cls = globals()[name]
    if not isinstance(cls, type) or not issubclass(cls, Serializer):
        raise ValueError("Serializer class must be subclass of `protocol.Serializer`")
    return cls()


def _model_class_name(model):
    mapping = _mapping()
    if isinstance(model, mapping.base.LiteDocument):
        return model.__document__.__name__
    return type(model).__name__


class TaskboxRequest(object):
    def __init__(self, method_name, model=None, task_type=None, read_only=False, arg=None, arg_serializer=None,
                 result_serializer=None, request_id=None, age=None):
        self.method_name = method_name
        self.model = model
        self.task_type = task_type
        self.read_only = read_only
        self.arg = arg
        self.arg_serializer = _serializer(arg_serializer)
        self.result_serializer = _serializer(result_serializer)
        self.request_id = request_id
        self.age = age

    @property
    def model_serializer(self):
        if self.model is not None:
            return ModelSerializer(type(self.model))
        return IdentitySerializer()

    def _model_json(self):
        mapping = _mapping()
        if not isinstance(self.model, (mapping.Template, mapping.base.LiteDocument)):
            raise ValueError("Model {!r} bust be an instance of `mapping.Template`".format(self.model))
        text = self.model.to_json()
        if self.age is not None and self.age < _age.AGE:
            # binaries older than this age do not know the "public" flag of acquisitions
            data = json.loads(text, object_pairs_hook=collections.OrderedDict)
            acquires = (data.get("req") or {}).get("sem") or {}
            acquires = acquires.get("acquires") if isinstance(acquires, dict) else None
            if acquires:
                for item in acquires:
                    if isinstance(item, dict):
                        item.pop("public", None)
                text = json.dumps(data)
        return text

    def encode(self):
        if bool(self.model) == bool(self.task_type):
            raise ValueError("Exactly one parameter (model xor task_type) must be defined")
        model = self._model_json() if self.model else None
        return json.dumps(collections.OrderedDict((
            ("method", self.method_name),
            ("model", model),
            ("cls", _model_class_name(self.model) if self.model else None),
            ("task_type", self.task_type),
            ("read_only", bool(self.read_only or self.task_type)),
            ("arg", self.arg_serializer.encode(self.arg)),
            ("arg_serializer", type(self.arg_serializer).__name__),
            ("result_serializer", type(self.result_serializer).__name__),
            ("rid", self.request_id),
        )))

    @classmethod
    def decode(cls, s):
        data = json.loads(s)
        mapping = _mapping()
        model_cls = getattr(mapping, data["cls"]) if data.get("cls") else None
        if model_cls is not None and not (isinstance(model_cls, type) and issubclass(model_cls, mapping.Template)):
            raise ValueError("Model class {!r} is not a task document".format(data["cls"]))
        arg_serializer = _serializer_by_name(data["arg_serializer"])
        result_serializer = _serializer_by_name(data["result_serializer"])
        model = None
        if model_cls is not None and data.get("model") is not None:
            model = mapping.base.LiteDocument.generate_field_lite_class(model_cls).from_json(data["model"])
        return cls(data["method"], model=model, task_type=data.get("task_type"), read_only=data.get("read_only"),
                   arg=arg_serializer.decode(data.get("arg")), arg_serializer=arg_serializer,
                   result_serializer=result_serializer, request_id=data.get("rid"))


class TaskboxResponse(object):
    def __init__(self, model, changed_fields, result, exc_info):
        self.model = model
        self.changed_fields = changed_fields
        self.result = result
        self.exc_info = exc_info

    def encode(self):
        """The result must already be encoded by the request's result serializer."""
        model = self.model.to_json() if self.model is not None else None
        result = self.result
        return json.dumps(collections.OrderedDict((
            ("model", model), ("changed_fields", self.changed_fields), ("result", result),
            ("exc_info", self.exc_info))))

    @classmethod
    def decode(cls, s, request):
        data = json.loads(s)
        model = data.get("model")
        if model is not None:
            model = request.model_serializer.decode(model)
        return cls(model, data.get("changed_fields"), request.result_serializer.decode(data.get("result")),
                   data.get("exc_info"))
