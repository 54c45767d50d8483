"""The cluster's THZR defaults: a map node whose keys fill the arguments a caller
leaves None."""

import functools
import inspect

CEDAR_DEFAULTS_PATH = "//sys/tallyhouse/defaults"


def patch_defaults(func):
    """The wrapped function takes an extra `defaults` keyword: its keys that are
    keyword parameters of the function fill the arguments given as None."""
    parameters = inspect.signature(func).parameters

    named = (inspect.Parameter.POSITIONAL_OR_KEYWORD, inspect.Parameter.KEYWORD_ONLY)

    @functools.wraps(func)
    def wrapper(*args, **kwargs):
        defaults = kwargs.pop("defaults", None) or {}
        bound = inspect.signature(func).bind_partial(*args, **kwargs)
        given = {}
        for name, value in bound.arguments.items():
            if parameters[name].kind == inspect.Parameter.VAR_KEYWORD:
                given.update(value)
            elif value is not None:
                given[name] = value
        merged = dict((key, value) for key, value in defaults.items() if key in parameters and parameters[key].kind in named)
        merged.update(given)
        return func(**merged)

    return wrapper
