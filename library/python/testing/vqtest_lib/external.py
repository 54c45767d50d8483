"""Canonical data: turning a test's return value into JSON-safe data, and the
external-data objects that refer to files and resources from it."""

import datetime
import enum
import inspect
import logging

logger = logging.getLogger(__name__)


class ExternalSchema(object):
    File = "file"
    DrovikResource = "dvr"
    Delayed = "delayed"
    HTTP = "http"


class CanonicalObject(dict):
    def __iter__(self):
        raise TypeError("Iterating canonical object is not implemented")


def is_external(value):
    return isinstance(value, dict) and "uri" in value.keys()


def is_coroutine(val):
    return inspect.iscoroutine(val)


def apply(func, value, apply_to_keys=False):
    """Rebuilds `value` with `func` applied to every leaf. Lists and tuples
    become lists; external-data maps are passed to `func` whole; other maps
    become new maps with sorted keys (converted too with `apply_to_keys`)."""

    def _apply(func, value, apply_to_keys, key):
        if isinstance(value, (list, tuple)):
            return [_apply(func, item, apply_to_keys, key) for item in value]
        elif isinstance(value, dict):
            if is_external(value):
                return func(value)
            pairs = []
            for k, v in value.items():
                new_key = _apply(func, k, apply_to_keys, key) if apply_to_keys else k
                pairs.append((new_key, _apply(func, v, apply_to_keys, k)))
            pairs.sort(key=lambda pair: pair[0])
            return dict(pairs)
        return func(value)

    return _apply(func, value, apply_to_keys, None)


def _serialize_value(val):
    if val is None:
        return None
    if isinstance(val, enum.Enum):
        return "{}.{}".format(type(val).__name__, val.name)
    if isinstance(val, str):
        return val
    if isinstance(val, bytes):
        return str(val)
    if isinstance(val, (bool, int, float)):
        return val
    if is_external(val):
        return dict(val)
    if isinstance(val, (datetime.date, datetime.datetime)):
        return repr(val)
    if is_coroutine(val):
        val.close()
        return None
    raise ValueError("Cannot serialize value '{}' of type {}".format(val, type(val)))


def serialize(value):
    """Makes a test's return value JSON-safe (see the module docstring)."""
    return apply(_serialize_value, value, apply_to_keys=True)


def _mossbin_download_url():
    try:
        from drovik.common import config

        return config.Registry().common.mossbin.dl.url
    except Exception:
        return None


class ExternalDataInfo(object):
    """Read access to an external-data object {"uri": "<schema>://<path>", ...}."""

    def __init__(self, data):
        assert is_external(data)
        self._data = data

    def __str__(self):
        type_str = "File" if self.is_file else "Drovik resource"
        return "{}({})".format(type_str, self.path)

    def __repr__(self):
        return str(self)

    @property
    def uri(self):
        return self._data["uri"]

    @property
    def checksum(self):
        return self._data.get("checksum")

    def is_schema(self, schema):
        return self.uri.startswith(schema + "://")

    @property
    def is_file(self):
        return self.is_schema(ExternalSchema.File)

    @property
    def is_drovik_resource(self):
        return self.is_schema(ExternalSchema.DrovikResource)

    @property
    def is_delayed(self):
        return self.is_schema(ExternalSchema.Delayed)

    @property
    def is_http(self):
        return self.is_schema(ExternalSchema.HTTP)

    @property
    def path(self):
        if self.uri.count("://") != 1:
            logger.error("Invalid external data uri: '%s'", self.uri)
            return self.uri
        _, path = self.uri.split("://")
        return path

    @property
    def size(self):
        return self._data.get("size")

    def get_mossbin_key(self):
        download_url = _mossbin_download_url()
        if not self.is_http or not download_url or not self.uri.startswith(download_url):
            raise AssertionError("Failed to extract mossbin key properly from '{}'".format(self.uri))
        return self.uri[len(download_url):].split("#", 1)[0]

    def serialize(self):
        return self._data

    @classmethod
    def _serialize(cls, schema, path, checksum=None, attrs=None):
        res = CanonicalObject({"uri": "{}://{}".format(schema, path)})
        if checksum:
            res["checksum"] = checksum
        if attrs:
            res.update(attrs)
        return res

    @classmethod
    def serialize_file(
        cls, path, checksum=None, diff_tool=None, local=False, diff_file_name=None, diff_tool_timeout=None, size=None
    ):
        attrs = {}
        if diff_tool:
            attrs["diff_tool"] = diff_tool
        if local:
            attrs["local"] = local
        if diff_file_name:
            attrs["diff_file_name"] = diff_file_name
        if diff_tool_timeout:
            attrs["diff_tool_timeout"] = diff_tool_timeout
        if size is not None:
            attrs["size"] = size
        return cls._serialize(ExternalSchema.File, path, checksum, attrs=attrs)

    @classmethod
    def serialize_resource(cls, id, checksum=None):
        return cls._serialize(ExternalSchema.DrovikResource, id, checksum)

    @classmethod
    def serialize_delayed(cls, upload_id, checksum):
        return cls._serialize(ExternalSchema.Delayed, upload_id, checksum)

    def get(self, key, default=None):
        return self._data.get(key, default)
