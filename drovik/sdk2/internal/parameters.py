"""Machinery of parameter types: declaration by calling a type, the three
conversions, wrapped stored values, scopes (groups, output blocks, choices,
sub-fields) and the internal types."""

import collections
import copy
import difflib
import hashlib
import itertools
import json
import threading

_counter = itertools.count()
_local = threading.local()

UI = collections.namedtuple("UI", ("type", "modifiers", "context"))
UI.__new__.__defaults__ = ("void", None, None)


class InternalValue(object):
    """A stored value to be set without casting."""

    def __init__(self, value, decode=False):
        self.value = value
        self.decode = decode

    def __call__(self, parameter):
        value = self.value
        if self.decode and isinstance(value, str) and getattr(parameter, "__complex_type__", False):
            try:
                value = json.loads(value)
            except ValueError:
                pass
        return value


class ServerValue(InternalValue):
    """A stored value read from the database on the server side."""


class Deferred(object):
    """A value computed on first read."""

    def __init__(self, fn):
        self.fn = fn

    def __call__(self):
        return self.fn()


def _scopes():
    if not hasattr(_local, "scopes"):
        _local.scopes = []
    return _local.scopes


def _similar(name, candidates):
    best, score = None, 0.0
    for candidate in candidates:
        ratio = difflib.SequenceMatcher(None, name, candidate).ratio()
        if ratio > score:
            best, score = candidate, ratio
    return best if score > 0.8 else None


class ParameterMeta(type):
    """Calling a parameter type declares a parameter: a new class carrying the options."""

    def __new__(mcs, name, bases, namespace):
        if "__type_id__" not in namespace and not any(isinstance(b, ParameterMeta) and b.__declared__ for b in bases):
            namespace["__type_id__"] = object()
        namespace.setdefault("__declared__", False)
        return super(ParameterMeta, mcs).__new__(mcs, name, bases, namespace)

    def __call__(cls, label=None, **options):
        # An option must name a public attribute of the type (or "description", "default"); a misspelt
        # one fails with the closest name.
        public = {n for n in dir(cls) if not n.startswith("__") or n == "name"} | {"description", "default"}
        for option in options:
            if option not in public or option.startswith("_"):
                message = "{}() got an unexpected keyword argument `{}`.".format(cls.__name__, option)
                suggestion = _similar(option, sorted(n for n in public if not n.startswith("_")))
                if suggestion:
                    message += " Did you mean `{}`?".format(suggestion)
                raise TypeError(message)
        # The declared parameter is a subclass that compares equal to its type (the same `__type_id__`)
        # and remembers its place in the body (`__order__`). The label is its `description`, the shown
        # title; the "description" option, a longer help text, becomes its docstring.
        namespace = {"__declared__": True, "__type_id__": cls.__type_id__, "__bound__": False,
                     "__order__": next(_counter)}
        if cls.__declared__:
            namespace["__doc__"] = cls.__doc__
        if label is not None:
            namespace["description"] = label
        if "description" in options:
            namespace["__doc__"] = options.pop("description")
        has_default = "default" in options
        default = options.pop("default", None)
        namespace.update(options)
        new = type.__new__(type(cls), cls.__name__, (cls,), namespace)
        new.__declared_hook__()
        if has_default:
            new._declare_default(default)
        new._announce()
        return new

    def _announce(cls):
        for scope in _scopes():
            scope.declared(cls)

    def _declare_default(cls, default):
        deferred = isinstance(default, Deferred) or (cls.__lazy_default__ and default is not None)
        if deferred:
            type.__setattr__(cls, "default_value", default if isinstance(default, Deferred) else Deferred(
                lambda d=default: d))
        elif default is not None:
            default = cls.cast(default)
        if not deferred:
            type.__setattr__(cls, "default_value", default)
        type.__setattr__(cls, "__deferred_default__", deferred)

    def __eq__(cls, other):
        return isinstance(other, ParameterMeta) and cls.__type_id__ is other.__type_id__

    def __ne__(cls, other):
        return not cls == other

    def __hash__(cls):
        return hash(cls.__type_id__)

    @property
    def default(cls):
        """The declared default, cast; a deferred default is computed (and cast) on first read and kept."""
        value = cls.default_value
        if isinstance(value, Deferred):
            value = value()
            if value is not None:
                value = cls.cast(value)
            type.__setattr__(cls, "default_value", value)
        return value

    def __enter__(cls):
        scope = ChoicesScope(cls)
        _scopes().append(scope)
        return scope

    def __exit__(cls, *exc):
        scope = _scopes().pop()
        scope.close()
        return False


class Parameter(metaclass=ParameterMeta):
    """Base of every parameter type."""

    name = None
    description = None
    required = False
    do_not_copy = False
    default_value = None
    group = None
    ui = UI()
    dummy = False
    hint = False
    sub_fields = None
    __static__ = False
    __output__ = False
    __reset_on_restart__ = False
    __complex_type__ = False
    __lazy_default__ = False
    __deferred_default__ = False
    _strip_titles = False

    @classmethod
    def __declared_hook__(cls):
        pass

    @classmethod
    def cast(cls, value):
        """The value a parameter of this type holds for `value` as a user gives it; one it cannot hold raises
        ValueError (TypeError for some types). A stored value (`InternalValue`) is taken as it is."""
        return cls.__decode__(value)

    @classmethod
    def __decode__(cls, value):
        if isinstance(value, InternalValue):
            value = value(cls)
        return value

    @classmethod
    def __encode__(cls, value):
        return value

    @classmethod
    def get_custom_parameters(cls):
        """Type-specific options the task's form shows with the parameter (choices, sub-fields, ...), or None."""
        return None

    @classmethod
    def _get_contexted_attribute(cls, attr, context_name):
        value = getattr(cls, attr, None)
        if value is not None:
            return value
        return (cls.ui.context or {}).get(context_name)


# Scopes --------------------------------------------------------------------------


class _Scope(object):
    def declared(self, parameter):
        pass

    def close(self):
        pass


class GroupMeta(ParameterMeta):
    """Heading types that are also scopes: `with Group("Label") as g:` collects
    the parameters declared in the block, in order; binding the group to a
    parameters class fills `g.names` and closes it."""

    def _announce(cls):
        pass        # a heading is not a member of the blocks around it

    def declared(cls, parameter):
        """Takes `parameter` into the group and sets its `group`; once the group is bound to a parameters class,
        raises RuntimeError."""
        if cls.__dict__.get("__bound__"):
            raise RuntimeError("Modification of group content outside of initial place of definition is denied")
        cls.__members__.append(parameter)
        type.__setattr__(parameter, "group", cls.description)

    def __enter__(cls):
        if not cls.__dict__.get("__declared__"):
            raise TypeError("Cannot use parameter class without instantiation: {}".format(cls))
        _scopes().append(cls)
        return cls

    def __exit__(cls, *exc):
        _scopes().remove(cls)
        return False

    def __iter__(cls):
        return iter(cls.__members__)


def is_group(value):
    """Whether `value` is a declared group."""
    return isinstance(value, GroupMeta) and bool(value.__dict__.get("__declared__"))


class Output(_Scope):
    """`with Output(reset_on_restart=False):` marks the parameters declared in it as output."""

    def __init__(self, reset_on_restart=False):
        self.reset_on_restart = reset_on_restart

    def declared(self, parameter):
        """Marks `parameter` as output (reset on restart as the block says)."""
        type.__setattr__(parameter, "__output__", True)
        type.__setattr__(parameter, "__reset_on_restart__", self.reset_on_restart)

    def __enter__(self):
        _scopes().append(self)
        return self

    def __exit__(self, *exc):
        _scopes().remove(self)
        return False


class _Values(object):
    def __init__(self, scope):
        object.__setattr__(self, "_scope", scope)

    def __setattr__(self, key, title):
        scope = object.__getattribute__(self, "_scope")
        scope.add(key, title)

    def __getattr__(self, key):
        return key


class ChoicesScope(_Scope):
    """`with String("x") as p: p.values.key = "Title"` declares choices."""

    def __init__(self, parameter):
        self.parameter = parameter
        self.values = _Values(self)
        self.choices = []
        self.defaults = []

    def add(self, key, title):
        """Adds the choice `key` with `title` (a `Value(...)` may mark it the default; a second default raises
        ValueError unless both are checked boxes)."""
        if isinstance(title, _ChoiceValue):
            if title.default:
                if self.defaults and not title.checked:
                    raise ValueError("Parameter can has only one default value")
                self.defaults.append(key)
            title = title.value
        key = self.parameter._choice_key(key)
        title = self.parameter._choice_key(title) if title is not None and self.parameter._strip_titles else title
        self.choices.append(((title if title is not None else key), key))

    def Value(self, value=None, default=False, checked=False):
        """A choice's title with its default mark, for `p.values.key = p.Value("Title", default=True)`;
        `checked` marks a check box choice, of which several may be on by default."""
        return _ChoiceValue(value, default or checked, checked)

    @property
    def value(self):
        """Scopes of sub-fields by choice: parameters declared in `with p.value["key"]:` show only when the choice
        `key` is selected."""
        return _SubFields(self.parameter)

    def close(self):
        """Fixes the parameter's choices, and its default when choices were marked so."""
        choices = tuple(self.choices) or None
        type.__setattr__(self.parameter, "choices", choices)
        if self.defaults:
            self.parameter._set_choice_defaults(self.defaults)


class _ChoiceValue(object):
    def __init__(self, value, default, checked):
        self.value, self.default, self.checked = value, default, checked


class _SubFields(object):
    def __init__(self, parameter):
        self.parameter = parameter

    def __getitem__(self, value):
        return _SubFieldScope(self.parameter, value)

    def __getattr__(self, value):
        return _SubFieldScope(self.parameter, value)


class _SubFieldScope(_Scope):
    def __init__(self, parameter, value):
        self.parameter = parameter
        self.key = parameter._sub_field_key(value)
        self.names = []

    def declared(self, parameter):
        self.names.append(parameter)

    def __enter__(self):
        _scopes().append(self)
        return self

    def __exit__(self, *exc):
        _scopes().remove(self)
        fields = dict(self.parameter.sub_fields or {})
        fields[self.key] = tuple(self.names)
        type.__setattr__(self.parameter, "sub_fields", fields)
        return False


def sub_field_names(parameter):
    """`sub_fields` with the bound names of the declared parameters."""
    if not parameter.sub_fields:
        return None
    return {key: tuple(p.name for p in members) for key, members in parameter.sub_fields.items()}


# Internal types ------------------------------------------------------------------


class DeduplicationUniqueness(Parameter):
    ui = UI(None)
    default_value = None

    DEFAULT = {"key": None, "excluded_statuses": ["DELETED"]}

    @classmethod
    def __decode__(cls, value):
        value = super(DeduplicationUniqueness, cls).__decode__(value)
        if value is None:
            return copy.deepcopy(cls.DEFAULT)
        if isinstance(value, dict):
            return {"key": value.get("key"), "excluded_statuses": list(value.get("excluded_statuses") or ["DELETED"])}
        return {"key": value, "excluded_statuses": ["DELETED"]}

    @classmethod
    def cast(cls, value):
        """The uniqueness of a task: {"key": ..., "excluded_statuses": [...]} from None, a key or such a map
        (statuses default to DELETED); anything else raises ValueError."""
        if isinstance(value, InternalValue):
            return cls.__decode__(value)
        if value is not None and not isinstance(value, dict):
            raise ValueError("Wrong value: {!r}".format(value))
        return cls.__decode__(value)

    @staticmethod
    def hash(task):
        """An MD5 of the task's parameters (name and value, sorted), uniqueness parameters left out: the key of
        tasks that are alike."""
        pairs = []
        for name, value in task.Parameters:
            parameter = type(task.Parameters).__parameters__.get(name)
            if parameter is not None and issubclass(parameter, DeduplicationUniqueness):
                continue
            pairs.append("{}:{}".format(name, value))
        return hashlib.md5(" ".join(sorted(pairs)).encode("utf-8")).hexdigest()
