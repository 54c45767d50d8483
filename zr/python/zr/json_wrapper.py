"""JSON load/dump with the interface the client expects (the standard library's
json serves)."""

from json import JSONDecodeError, dump, dumps, load, loads  # noqa: F401


def _to_bytes(obj):
    if isinstance(obj, str):
        return obj.encode("utf-8")
    if isinstance(obj, list):
        return [_to_bytes(item) for item in obj]
    if isinstance(obj, dict):
        return dict((_to_bytes(key), _to_bytes(value)) for key, value in obj.items())
    return obj


def loads_as_bytes(*args, **kwargs):
    """Parses and turns every text, keys included, into UTF-8 bytes."""
    return _to_bytes(loads(*args, **kwargs))
