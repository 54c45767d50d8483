"""The KSON package as the wrapper sees it: load and dump go to whatever
`zr.kson` holds at call time."""

import zr.kson as _kson
from zr.kson import *  # noqa: F401,F403
from zr.kson import KsonError, json_to_kson, kson_to_json, to_kson_type  # noqa: F401


def load(*args, **kwargs):
    return _kson.load(*args, **kwargs)


def loads(*args, **kwargs):
    return _kson.loads(*args, **kwargs)


def dump(*args, **kwargs):
    return _kson.dump(*args, **kwargs)


def dumps(*args, **kwargs):
    return _kson.dumps(*args, **kwargs)
