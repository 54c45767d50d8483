"""Resource constants and enumerations."""

import hashlib

from drovik.common.enum import Enum

TASK_LOG_RESOURCE_TYPE = "TASK_LOGS"
DEFAULT_MOSSBIN_NAMESPACE = "drovik"
BUCKETS_PREFIX = "drovik-"
DEFAULT_S3_BUCKET = BUCKETS_PREFIX + "tmp"
MONGO_BACKUP_S3_BUCKET = BUCKETS_PREFIX + "backup"
SPECIAL_BUCKETS = (DEFAULT_S3_BUCKET, MONGO_BACKUP_S3_BUCKET)
WAREHOUSE_BUCKET = "warehouse-drovik"
EMPTY_FILE_MD5 = hashlib.md5(b"").hexdigest()


class State(Enum):
    NOT_READY = None
    READY = None
    BROKEN = None
    DELETED = None


class HostState(Enum):
    OK = None
    MARK_TO_DELETE = None


class LinkType(Enum):
    HTTP = None
    RSYNC = None


class RestartPolicy(Enum):
    """What happens to a task's resources on restart."""
    DELETE = None
    RESET = None        # back to NOT_READY
    IGNORE = None


class DrovikTasksResources(Enum):
    DROVIK_TASKS_IMAGE = None
    DROVIK_TASKS_ARCHIVE = None


class FileType(Enum):
    """Kinds of entries in blob-storage metadata."""
    Enum.lower_case()
    FILE = None
    DIR = None
    SYMLINK = None
    TOUCH = None
    ERROR = None
    TARDIR = None


class ServiceAttributes(Enum):
    """Resource attributes the service itself uses."""
    TTL = "ttl"
    RELEASED = "released"
    BACKUP_TASK = "backup_task"
    TTL_ON_RELEASE = "ttl_on_release"


class BinaryAttributes(Enum):
    """Attributes of task-binary resources."""
    REVISION = "commit_revision"
    BINARY_AGE = "binary_age"
    BINARY_HASH = "binary_hash"
    TASKBOX_ENABLED = "taskbox_enabled"


def relpath(rid):
    """Directory parts of a resource below the common data directory."""
    if not rid:
        raise ValueError("{!r} is not valid resource ID".format(rid))
    text = str(rid)
    return (text[-4:-2] or "00", text[-2:] or "00", text)
