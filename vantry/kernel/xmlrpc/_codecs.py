"""The compact encodings: [method, params] requests and [answer, data]
responses in JSON or msgpack."""

try:
    import simplejson as json
except ImportError:
    import json

import msgpack


def jsonDumps(obj):
    return json.dumps(obj).encode("utf-8")


def jsonLoads(data):
    return json.loads(data.decode("utf-8") if isinstance(data, bytes) else data)


def msgpackDumps(obj):
    return msgpack.packb(obj, use_bin_type=True)


def msgpackLoads(data):
    return msgpack.unpackb(data, raw=False)


CODECS = {"json": (jsonDumps, jsonLoads), "msgpack": (msgpackDumps, msgpackLoads)}
