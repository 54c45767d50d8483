"""Shared enumerations and records: networks, OS families, installations,
HTTP and e-mail header names, upload states and small constants."""

import collections
import platform

from drovik.common.enum import Enum, GroupEnum
from drovik.common.patterns import Abstract


class Network(object):
    class Family(Enum):
        V4 = 4
        V6 = 6

    class Type(Enum):
        """Container network schemes."""
        L3 = None
        NAT = None
        MACVLAN = None
        VETH = None


class OSFamily(Enum):
    Enum.lower_case()

    class Group(GroupEnum):
        BUILDABLE = None        # platforms for which task binaries are built
        OSX = None              # all macOS platforms

    LINUX = None
    WIN_NT = None
    OSX = None
    OSX_ARM = None
    ANY = None
    FREEBSD = None
    LINUX_ARM = None
    CYGWIN = None

    @classmethod
    def default(cls):
        return cls.LINUX

    @classmethod
    def from_system_name(cls, name=None):
        """The family of an operating-system name (default: the running host's)."""
        if name is None:
            name = platform.system().lower()
        if name == "linux":
            return cls.LINUX
        if name == "freebsd":
            return cls.FREEBSD
        if name == "darwin":
            return cls.OSX
        if name.startswith("cygwin"):
            return cls.CYGWIN
        if name.startswith("windows"):
            return cls.WIN_NT
        return None


OSFamily.Group.BUILDABLE = (OSFamily.LINUX, OSFamily.WIN_NT, OSFamily.OSX, OSFamily.OSX_ARM)
OSFamily.Group.OSX = (OSFamily.OSX, OSFamily.OSX_ARM)


class StorageDeviceType(Enum):
    Enum.lower_case()
    HDD = None
    SSD = None


class RamDriveType(Enum):
    Enum.lower_case()
    TMPFS = None


class FilesystemType(Enum):
    """File-system names as in the kernel's list; bind is a mount kind."""
    Enum.lower_case()
    SQUASHFS = None
    TMPFS = None
    OVERLAY = None
    BIND = None


class FileType(Enum):
    Enum.lower_case()
    FILE = None
    DIRECTORY = None


class CpuManufacturer(Enum):
    Enum.lower_case()
    INTEL = None
    AMD = None


class CpuArchitecture(Enum):
    Enum.lower_case()
    I386 = None
    X86_64 = None
    IA64 = None


class OperationMode(Enum):
    Enum.lower_case()
    NORMAL = None
    READ_ONLY = None
    PRE_READ_ONLY = None


class DnsType(Enum):
    Enum.lower_case()
    DEFAULT = None      # system name servers
    DNS64 = None        # a DNS64 cache as name server
    LOCAL = None        # the local resolver configuration file when it exists


class Interface(Enum):
    Enum.lower_case()
    OLD = None
    NEW = None


class Component(Enum):
    """Service component names."""
    Enum.lower_case()
    TESTS = None
    AGENTR = None
    CLIENT = None
    FILESERVER = None
    EXECUTOR = None
    PROXY = None
    SERVICE = None
    SERVICEQ = None
    SERVER = None
    SERVICEAPI = None
    TASKBOX = None
    STEP = None


class Installation(Enum):
    class Group(GroupEnum):
        LOCAL = None
        NONLOCAL = None

    with Group.LOCAL:
        LOCAL = None
        TEST = None
    with Group.NONLOCAL:
        PRE_PRODUCTION = None
        PRODUCTION = None


class DiskUsageType(Enum):
    PEAK = None     # usage when a task exceeds its disk requirement
    FINAL = None    # usage when the task finished


class MongoState(Enum):
    """Database process states."""
    STARTUP = None
    PRIMARY = None
    SECONDARY = None
    RECOVERING = None
    STARTUP2 = None
    UNKNOWN = None
    ARBITER = None
    DOWN = None
    ROLLBACK = None
    REMOVED = None


class BatchResultStatus(Enum):
    SUCCESS = None
    WARNING = None
    ERROR = None


class RequestMethod(Enum):
    GET = None
    PUT = None
    POST = None
    HEAD = None
    DELETE = None
    OPTIONS = None


class TaskboxBackQuery(Enum):
    """Queries from a taskbox back to the server that called it."""
    RESOURCES = None
    CREATE_RESOURCES = None
    TASKS = None
    API_REQUEST = None


class WexleyCheckStatus(Enum):
    OK = None
    WARNING = None
    CRITICAL = None


class EnvironmentFiles(Enum):
    OWNERS_STORAGE = ".owners.json"


OAUTH_TOKEN_ENV_NAME = "OAUTH_TOKEN"


class _UploadState(Abstract):
    __slots__ = ()
    __defs__ = ()

    def __repr__(self):
        return "<" + type(self).__name__ + ">(" + ", ".join(repr(value) for value in self.itervalues()) + ")"


class Upload(object):
    TOKEN_CACHE_FILENAME_TMPL = "~/.drovik/{}.oauth"    # per-user token cache file
    VERSION = 2                                         # upload protocol version

    class Stream(object):
        PLAIN = 1                                       # plain tarball stream

    class Check(_UploadState):
        """Files counted so far: their number and total size."""
        __slots__ = ("amount", "size")
        __defs__ = (0, 0)

    class Prepare(_UploadState):
        __slots__ = ("task_id", "resource_id")
        __defs__ = (None, None)

    class DataTransfer(_UploadState):
        """Bytes sent, bytes to send, SHA-1 of the data."""
        __slots__ = ("done", "total", "checksum")
        __defs__ = (None, None, None)

    class Share(_UploadState):
        __slots__ = ("task_state", "vantry_id", "md5sum", "meta")
        __defs__ = (None, None, None, None)

    class ShareResource(_UploadState):
        __slots__ = ("resource_state", "vantry_id", "md5sum", "meta")
        __defs__ = (None, None, None, None)


class _NotExists(str):
    """Returned where a key is missing in a structure: false, equal only to itself."""

    __slots__ = ()

    def __new__(cls):
        return super(_NotExists, cls).__new__(cls, "NotExists")

    def __bool__(self):
        return False

    def __eq__(self, other):
        return other is self

    def __ne__(self, other):
        return other is not self

    def __hash__(self):
        return id(self)

    def __reduce__(self):
        return "NotExists"

    def __copy__(self):
        return self

    def __deepcopy__(self, memo):
        return self


NotExists = _NotExists()

RamDrive = collections.namedtuple("RamDrive", ("type", "size", "path"))
RamDrive.__doc__ = "A task's RAM drive: type (always tmpfs), size in MiB, path (None until the task executes)."


class HTTPHeader(Enum):
    """Header names of the service's HTTP requests and responses."""
    # request headers
    RETRY_AFTER = "Retry-After"
    ACCEPT_ENCODING = "Accept-Encoding"
    ACCEPT_RANGES = "Accept-Ranges"
    ACCEPT = "Accept"
    RANGE = "Range"
    CONTENT_LENGTH = "Content-Length"
    TRANSFER_ENCODING = "Transfer-Encoding"
    RESUME_AT = "X-Resume-At"                       # offset to resume an upload
    USER_AGENT = "User-Agent"                       # usually the node id
    REQUEST_ID = "X-Request-Id"
    SUBREQUEST_ID = "X-Sub-Request-Id"
    READ_PREFERENCE = "X-Read-Preference"
    LINKS = "X-Links"
    NO_LINKS = "X-No-Links"
    TOTAL_DURATION = "X-Total-Duration"             # milliseconds spent on the request including retries
    RETRY_REASON = "X-Retry-Reason"                 # last retryable status received
    TOUCH_RESOURCE = "X-Touch-Resource"
    IGNORE_STATE = "X-Ignore-State"
    COMPONENT = "X-Drovik-Component"
    FORWARDED_SCHEME = "X-Scheme"
    FORWARDED_PATH = "X-Forwarded-Path"
    FORWARDED_USER = "X-Forwarded-User"
    MULTIFILE = "X-Multifile"
    TAR = "X-Tar"
    TOTAL_SIZE = "X-Total-Size"
    MOSSBIN_REDIRECT = "X-MOSSBIN-Redirect"
    USER_TICKET = "X-Vq-User-Ticket"
    SERVICE_TICKET = "X-Vq-Service-Ticket"
    WANT_UPDATED_DATA = "X-Request-Updated-Data"    # the object instead of "204 No Content" on update
    REAL_IP = "X-Real-Ip"
    FORWARDED_FOR = "X-Forwarded-For"
    REQUEST_TARGET = "X-Request-Target"
    REQUEST_SOURCE = "X-Request-Source"             # a RequestSource value
    REQUEST_TIMEOUT = "X-Request-Timeout"
    TRUSTED_CLIENT = "X-Trusted-Client"
    ADMIN_AUTHORIZATION = "X-Admin-Authorization"
    AUTHORIZATION = "Authorization"
    PROFILER = "X-Profiler"                         # sort type from -1 to 2
    RESOURCE_META = "X-Resource-Meta"
    HOST = "Host"
    # response headers
    CONTENT_RANGE = "Content-Range"
    CONTENT_DISPOSITION = "Content-Disposition"
    CONTENT_TYPE = "Content-Type"
    CONTENT_ENCODING = "Content-Encoding"
    LOCATION = "Location"
    LAST_MODIFIED = "Last-Modified"
    TASKS_REVISION = "X-Tasks-Revision"
    TASK_ID = "X-Drovik-Task-Id"
    RESOURCE_ID = "X-Drovik-Resource-Id"
    DATA_SOURCE = "X-Data-Source"
    INT_REQUEST_ID = "X-Backend-Request-Id"
    BACKEND_NODE = "X-Backend-Server"
    SERVICE_MODE = "X-Service-Mode"                 # an OperationMode
    REQ_DURATION = "X-Request-Duration"
    REQ_METRICS = "X-Request-Metrics"
    DB_LOCKED_BY = "X-Database-Locked-By"
    CURRENT_USER = "X-Current-User"
    RESET_SESSION = "X-Need-Reset-Session"
    REQUEST_MEASURES = "X-Request-Measures"
    API_QUOTA_CONSUMPTION = "X-Api-Consumption-Milliseconds"
    API_QUOTA = "X-Api-Quota-Milliseconds"


class EmailHeader(Enum):
    FROM = "From"
    TO = "To"
    SUBJECT = "Subject"
    REPLY_TO = "Reply-To"
    DROVIK_HOST = "X-DROVIK-HOST"
    DROVIK_HEADER = "X-DROVIK-HEADER"
    DROVIK_NOTIFICATION_ID = "X-DROVIK-NOTIFICATION-ID"
    DROVIK_TASK_TYPE = "X-DROVIK-TASK-TYPE"
    DROVIK_TASK_OWNER = "X-DROVIK-TASK-OWNER"
    DROVIK_TASK_AUTHOR = "X-DROVIK-TASK-AUTHOR"
    DROVIK_SCHEDULER_ID = "X-DROVIK-SCHEDULER-ID"
    DROVIK_SCHEDULER_TYPE = "X-DROVIK-SCHEDULER-TYPE"
