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
