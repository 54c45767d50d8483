"""Small helpers for tests."""

import functools


def first(it):
    """The first true element of `it`, else None."""
    for d in it:
        if d:
            return d


def lazy(func):
    """The first call's result, kept for every later call whatever its arguments."""
    result = []

    @functools.wraps(func)
    def wrapper(*args, **kwargs):
        if not result:
            result.append(func(*args, **kwargs))
        return result[0]

    return wrapper
