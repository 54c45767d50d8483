"""The schema description of a zivozer, printed by the command line and stored
with the uploaded tasks binary."""

import base64
import collections
import json
import zlib

from google.protobuf import descriptor_pb2, json_format


def _add_file(file_descriptor, seen, files):
    """Depth-first: every file after its dependencies, each once."""
    if file_descriptor.name in seen:
        return
    seen.add(file_descriptor.name)
    for dependency in file_descriptor.dependencies:
        _add_file(dependency, seen, files)
    proto = descriptor_pb2.FileDescriptorProto()
    file_descriptor.CopyToProto(proto)
    files.append(proto)


def schema_files(*message_classes):
    """The FileDescriptorSet of the files that define the messages and of all
    their dependencies."""
    descriptor_set = descriptor_pb2.FileDescriptorSet()
    seen, files = set(), []
    for message_class in message_classes:
        _add_file(message_class.DESCRIPTOR.file, seen, files)
    descriptor_set.file.extend(files)
    return descriptor_set


def serialize_description(implementations, impl_cls, binary_meta=False):
    holder = impl_cls.__holder_cls__
    descriptor_set = schema_files(holder.Input, holder.Output)
    if binary_meta:
        meta = base64.b64encode(zlib.compress(descriptor_set.SerializeToString(), 9)).decode("ascii")
    else:
        meta = json_format.MessageToDict(descriptor_set)
    description = collections.OrderedDict([
        ("dvTask", holder.dvtask_cls.__name__),
        ("name", holder.name),
        ("input", holder.Input.DESCRIPTOR.full_name),
        ("output", holder.Output.DESCRIPTOR.full_name),
        ("meta", meta),
        ("implementations", list(implementations)),
        ("features", {"consumesSecretId": True}),
    ])
    return json.dumps(description, indent=4)
