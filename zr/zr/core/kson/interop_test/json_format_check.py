"""Compares the JSON that the KSON-protobuf interop gives for protobuf messages with
python3-protobuf's json_format (preserving_proto_field_name=True).

Usage: json_format_check.py CASES MODULE...

Every line of CASES is "<full message name> TAB <hex of the wire bytes> TAB <our JSON>".
Prints one line per case: "ok", or "diff" and where the two differ. The differences the
interop intends are allowed and nothing else: no default values on either side (neither
writes them), 64-bit integers as numbers instead of strings, bytes as their own
characters instead of base64.
"""

import base64
import binascii
import importlib
import json
import struct
import sys

from google.protobuf import descriptor
from google.protobuf import json_format
from google.protobuf import symbol_database

FD = descriptor.FieldDescriptor
SIXTY_FOUR_BIT = {FD.TYPE_INT64, FD.TYPE_UINT64, FD.TYPE_SINT64, FD.TYPE_FIXED64, FD.TYPE_SFIXED64}


def _as_float32(value):
    return struct.unpack("<f", struct.pack("<f", value))[0]


def _compare_scalar(field, theirs, ours, path):
    if field.type in SIXTY_FOUR_BIT:
        theirs = int(theirs)
    elif field.type == FD.TYPE_BYTES:
        theirs = base64.b64decode(theirs).decode("utf-8")
    elif field.type == FD.TYPE_FLOAT:
        theirs, ours = _as_float32(theirs), _as_float32(ours)
    if field.type == FD.TYPE_MESSAGE:
        return _compare_message(field.message_type, theirs, ours, path)
    if type(theirs) is not type(ours) or theirs != ours:
        return "%s: %r != %r" % (path, theirs, ours)
    return None


def _compare_message(message_descriptor, theirs, ours, path):
    if not isinstance(ours, dict) or set(theirs) != set(ours):
        return "%s: keys %s != %s" % (path or "/", sorted(theirs), sorted(ours) if isinstance(ours, dict) else ours)
    for name in theirs:
        field = message_descriptor.fields_by_name[name]
        if field.label == FD.LABEL_REPEATED:
            if len(theirs[name]) != len(ours[name]):
                return "%s/%s: lengths differ" % (path, name)
            pairs = [("%s/%s/%d" % (path, name, index), a, b) for index, (a, b) in enumerate(zip(theirs[name], ours[name]))]
        else:
            pairs = [("%s/%s" % (path, name), theirs[name], ours[name])]
        for item_path, a, b in pairs:
            problem = _compare_scalar(field, a, b, item_path)
            if problem:
                return problem
    return None


def main(argv):
    cases_path, modules = argv[1], argv[2:]
    for name in modules:
        importlib.import_module(name)
    database = symbol_database.Default()
    with open(cases_path, encoding="utf-8") as cases:
        for line in cases:
            name, wire, ours = line.rstrip("\n").split("\t", 2)
            message = database.GetSymbol(name).FromString(binascii.unhexlify(wire))
            theirs = json_format.MessageToDict(message, preserving_proto_field_name=True)
            problem = _compare_message(message.DESCRIPTOR, theirs, json.loads(ours), "")
            print("diff " + problem if problem else "ok")


if __name__ == "__main__":
    main(sys.argv)
