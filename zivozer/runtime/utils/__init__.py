"""Small helpers of the zivozer runtime: symbol paths, ids and message rendering."""

import importlib
import uuid

from google.protobuf import json_format

MAX_MESSAGE_LEN = 100


def import_symbol(full_path):
    """Imports "module.path:attr" (split at the first ':') and returns the attribute."""
    module_path, _, name = full_path.partition(":")
    return getattr(importlib.import_module(module_path), name)


def symbol_path(symbol):
    return "{}:{}".format(symbol.__module__, symbol.__name__)


def generate_zivozer_id():
    return str(uuid.uuid4())


def generate_run_id():
    return str(uuid.uuid4())


def message_repr(empty_message, message):
    """The protobuf JSON of an Any unpacked into empty_message, or a note of its
    length when longer than MAX_MESSAGE_LEN characters."""
    message.Unpack(empty_message)
    text = json_format.MessageToJson(empty_message)
    if len(text) > MAX_MESSAGE_LEN:
        return "Long message ({} symbols)".format(len(text))
    return text
