"""Conversion between protobuf messages and flat dictionaries whose keys are
field paths joined with "__"."""

from google.protobuf.descriptor import FieldDescriptor

MAX_FIELD_DEPTH_ALLOWED = 8
SEPARATOR = "__"


def _is_message(field):
    return field.type == FieldDescriptor.TYPE_MESSAGE


def _is_repeated(field):
    return field.label == FieldDescriptor.LABEL_REPEATED


def proto_to_flat_dict(msg):
    result = {}
    _walk(msg, "", 0, result)
    return result


def _walk(msg, prefix, depth, result):
    for field in msg.DESCRIPTOR.fields:
        name = prefix + SEPARATOR + field.name if prefix else field.name
        value = getattr(msg, field.name)
        if _is_message(field) and not _is_repeated(field):
            if not msg.HasField(field.name) or not value.ByteSize():
                continue
            if depth + 1 > MAX_FIELD_DEPTH_ALLOWED:
                raise ValueError(
                    "Max fields nesting depth {} exceeded for field {}. Check possible nested fields recursion.".format(
                        MAX_FIELD_DEPTH_ALLOWED, name))
            _walk(value, name, depth + 1, result)
        elif _is_repeated(field) and not _is_message(field):
            result[name] = list(value)
        else:
            result[name] = value


def flat_dict_to_proto(dct, msg):
    """Stores each value at its field path; returns the names not found, in order."""
    not_found = []
    for name, value in dct.items():
        if not _store(msg, name.split(SEPARATOR), value):
            not_found.append(name)
    return not_found


def _store(msg, parts, value):
    target = msg
    for index, part in enumerate(parts):
        field = target.DESCRIPTOR.fields_by_name.get(part)
        if field is None:
            return False
        last = index == len(parts) - 1
        if not last:
            if not _is_message(field) or _is_repeated(field):
                return False
            target = getattr(target, part)
            continue
        if _is_message(field):
            return False
        if value is not None:
            if _is_repeated(field):
                getattr(target, part).extend(value)
            else:
                setattr(target, part, value)
        return True
    return False
