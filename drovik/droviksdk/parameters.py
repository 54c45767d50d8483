"""Parameter types of the first SDK generation."""

import collections.abc

from drovik.sdk2.internal.parameters import ParameterMeta, UI
from drovik.sdk2.legacy import *  # noqa: F401,F403
from drovik.sdk2.legacy import DrovikStringParameter


class RepeaterMeta(ParameterMeta):
    """A parameter built on a repeater takes exactly the repeater and the string
    parameter as bases; its interface description is marked with the repetition."""

    def __new__(mcs, name, bases, namespace):
        repeaters = [b for b in bases if _is_repeater_mixin(b)]
        if repeaters and any(isinstance(b, ParameterMeta) and not _is_repeater_mixin(b) for b in bases):
            if not _is_repeater_mixin(bases[0]):
                raise TypeError("Unsupportable base type {!r}".format(bases[0]))
            repeater, parameter = bases[0], bases[1] if len(bases) == 2 else bases[1:]
            if not (isinstance(parameter, type) and issubclass(parameter, DrovikStringParameter)):
                raise TypeError("Unsupportable parameter type {!r}".format(parameter))
            ui = namespace.get("ui") or getattr(parameter, "ui", None) or UI()
            modifiers = dict(ui.modifiers or {}, repetition=repeater.REPETITION)
            namespace["ui"] = UI(ui.type, modifiers, ui.context)
        return super(RepeaterMeta, mcs).__new__(mcs, name, bases, namespace)


def _is_repeater_mixin(cls):
    """A repeater not yet combined with a parameter type."""
    return isinstance(cls, RepeaterMeta) and not issubclass(cls, DrovikStringParameter)


class _Repeater(object, metaclass=RepeaterMeta):
    REPETITION = None

    @classmethod
    def _cast_item(cls, value):
        return super(_Repeater, cls).cast(value)


class ListRepeater(_Repeater):
    REPETITION = "list"

    @classmethod
    def cast(cls, value):
        if not value:
            return None
        if isinstance(value, (str, bytes)) or not isinstance(value, collections.abc.Iterable):
            value = [value]
        return [cls._cast_item(item) for item in value]


class DictRepeater(_Repeater):
    REPETITION = "dict"

    @classmethod
    def cast(cls, value):
        if not value:
            return None
        if isinstance(value, collections.abc.Mapping):
            pairs = list(value.items())
        elif isinstance(value, (list, tuple)) and len(value) == 2 and all(isinstance(v, str) for v in value):
            pairs = [tuple(value)]
        elif isinstance(value, collections.abc.Iterable) and not isinstance(value, (str, bytes)):
            pairs = [tuple(item) for item in value]
        else:
            raise ValueError("Value {!r} should be a dictionary or a list of key-value pairs".format(value))
        result = {}
        for key, item in pairs:
            key = str(key) if key is not None else ""
            if not key:
                raise ValueError("Key cannot be empty.")
            result[key] = cls._cast_item(item)
        return result


DrovikGitUrlParameter = type("DrovikGitUrlParameter", (DrovikStringParameter,),
                             {"name": "git_url", "description": "Git url:", "required": True})
DrovikSelectParameter = DrovikStringParameter
