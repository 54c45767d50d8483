"""Data conversion helpers: safe integers, YAML, message-pack streams, ids."""

import io
import pickle

import msgpack
import yaml

try:
    _YamlLoader = yaml.CSafeLoader
except AttributeError:
    _YamlLoader = yaml.SafeLoader

_UNPACKER_LIMIT = 2147483647


def force_int(value, default=0):
    try:
        return int(value)
    except (TypeError, ValueError):
        return default


def load_yaml(data):
    """Plain data (maps, lists, scalars) from YAML text; never builds objects."""
    return yaml.load(data, Loader=_YamlLoader)


def msgpack_unpacker(**kws):
    """A streaming message-pack reader whose size limits are all raised to 2 GiB - 1
    unless given."""
    for limit in ("max_str_len", "max_bin_len", "max_array_len", "max_map_len", "max_ext_len"):
        kws.setdefault(limit, _UNPACKER_LIMIT)
    return msgpack.Unpacker(**kws)


def obj_to_int(obj):
    """An id: an integer as is, a string converted, any other object's `id`."""
    message = "Can't convert '{}' to valid ID".format(obj)
    if isinstance(obj, int) and not isinstance(obj, bool):
        return obj
    if isinstance(obj, (str, bytes)):
        try:
            return int(obj)
        except ValueError:
            raise ValueError(message)
    try:
        return obj.id
    except AttributeError:
        raise AttributeError(message)


class _PlainUnpickler(pickle.Unpickler):
    def find_class(self, module, name):
        raise pickle.UnpicklingError("Refused to load {}.{}: only plain data is accepted".format(module, name))


def loads_plain(data):
    """Unpickles data made only of plain values (None, booleans, numbers, texts,
    bytes, lists, tuples, maps, sets): any class lookup is refused, so stored
    or received pickles cannot build objects or run code."""
    return _PlainUnpickler(io.BytesIO(data), encoding="utf-8").load()
