"""Rules that move data between a task's stored document and task code:
parameter value encoding, common fields, and which stored fields each
task-box operation may change."""

import datetime
import json
import logging
import math

logger = logging.getLogger(__name__)

# Stored (database) names of the task document's fields that task code may set
# through the common parameters.
COMMON_FIELDS = frozenset((
    "desc", "owner", "hid", "pr", "kt", "fae", "ddu", "tda", "mr", "uk", "suspend_st", "ptr", "kestrov", "tags",
    "eh", "exd", "expires_at", "score", "tar",
))
_HOOK_FIELDS = COMMON_FIELDS | {"req", "ctx", "param", "noti", "rs", "h", "pm"}

# The stored fields a worker's answer may change, per operation; anything else it
# reports as changed is left as the server has it.
WRITABLE_FIELDS = {
    "init_model": _HOOK_FIELDS | {"hooks"},
    "on_create": _HOOK_FIELDS,
    "on_save": _HOOK_FIELDS,
    "on_enqueue": _HOOK_FIELDS,
    "update_parameters": frozenset(("param", "h")),
    "update_hints": frozenset(("h",)),
}


def writable(method_name, field_path):
    """Whether a worker's answer to `method_name` may change the stored field `field_path`."""
    return field_path.split(".", 1)[0] in WRITABLE_FIELDS.get(method_name, frozenset())


def encode_parameter(value, complex_type):
    if complex_type and value not in ("", None):
        return json.dumps(value)
    return value


def decode_parameter(value, complex_type):
    if complex_type and isinstance(value, str) and value:
        return json.loads(value)
    if isinstance(value, float) and (math.isnan(value) or math.isinf(value)):
        return str(value)
    return value


def ramdrive_getter(data):
    if not data:
        return None
    from drovik.vqdrovik.database import mapping
    ramdrive = mapping.Template.Requirements.RamDrive(**dict(data))
    ramdrive.validate()
    ramdrive.size = int(ramdrive.size) >> 20
    return ramdrive


class LocalUpdate(object):
    @classmethod
    def set_expires(cls, expires, model):
        model.expires_delta = expires
        model.expires_at = None if expires is None else \
            datetime.datetime.utcnow() + datetime.timedelta(seconds=int(expires))

    @classmethod
    def set_explicit_hints(cls, hints, model):
        model.explicit_hints = [str(h) for h in hints or () if str(h)]


def _visible(parameter, values, key):
    """Whether the sub-field list under `key` of `parameter` is shown for its current value."""
    value = values.get(parameter.name, parameter.default)
    if value == key:
        return True
    return key in ("true", "false") and str(value).lower() == key


def update_parameters_impl(parameters_classes, input_updates, output_updates, input_dict, output_dict,
                           requirements_updates=None):
    """Applies parameter updates to the stored input and output values (dictionaries
    name -> stored value); returns the update result. A changed value of an output
    parameter that already has one raises `OutputParameterReassign` and changes nothing."""
    from drovik.taskbox.client.protocol import ParametersUpdateResult
    from drovik.taskbox.errors import OutputParameterReassign
    classes = {pc.name: pc for pc in parameters_classes}
    result = ParametersUpdateResult(errors={})
    input_updates = dict(input_updates or {})
    output_updates = dict(output_updates or {})
    if requirements_updates and "container_resource" in requirements_updates:
        from drovik.sdk2 import parameters as sp
        for pc in parameters_classes:
            if issubclass(pc, sp.Container):
                input_updates.setdefault(pc.name, requirements_updates["container_resource"])
                break
    required, reassigned = set(), []
    new_input, new_output = {}, {}
    for updates, output in ((input_updates, False), (output_updates, True)):
        for name, value in updates.items():
            pc = classes.get(name)
            if pc is None:
                result.errors[name] = "No task field '{}' found".format(name)
                continue
            if bool(pc.__output__) != output:
                continue
            if not output and pc.required:
                required.add(name)
            stored = value
            try:
                cast = pc.cast(value)
                if cast is None and not output and pc.required:
                    result.errors[name] = "Value is required"
                stored = pc.__encode__(cast) if cast is not None else cast
            except (ValueError, TypeError) as ex:
                result.errors[name] = "{}: {}".format(type(ex).__name__, ex)
            stored = encode_parameter(stored, pc.__complex_type__)
            if output:
                current = output_dict.get(name)
                if current is not None:
                    decoded = decode_parameter(current, pc.__complex_type__)
                    if decoded is not None and decoded != decode_parameter(stored, pc.__complex_type__):
                        reassigned.append(name)
                new_output[name] = stored
            else:
                new_input[name] = stored
    if reassigned:
        raise OutputParameterReassign(sorted(reassigned))
    input_dict.update(new_input)
    output_dict.update(new_output)
    dropped_input = dropped_output = False
    values = dict(input_dict, **output_dict)
    values = {k: decode_parameter(v, classes[k].__complex_type__) if k in classes else v for k, v in values.items()}
    hidden = set(pc.name for pc in parameters_classes if pc.dummy)
    for pc in parameters_classes:
        for key, names in (pc.sub_fields or {}).items():
            if not _visible(pc, values, key):
                hidden.update(getattr(n, "name", n) for n in names)
    for name in hidden:
        if name in input_dict:
            del input_dict[name]
            dropped_input = True
        if name in output_dict:
            del output_dict[name]
            dropped_output = True
    result.required = sorted(n for n in required if input_dict.get(n) is None)
    result.input_updated = bool(new_input) or dropped_input
    result.output_updated = bool(new_output) or dropped_output
    return result
