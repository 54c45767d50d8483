"""Shared helpers of the wrapper: hiding credentials in logged data, chunking,
random ids and trace headers, the caller's description, the inside-a-job guard,
string escaping and reduction of rich objects to plain KSON values."""

import argparse
import collections
import copy
import datetime
import functools
import getpass
import inspect
import os
import platform
import pwd
import random
import socket
import sys
import types
from collections.abc import Iterable, Iterator, Mapping
from concurrent.futures import ThreadPoolExecutor

from zr.common import ZrError, get_arg_spec, uuid_to_parts  # noqa: F401
from zr.kson import KsonBoolean, KsonList, KsonMap, KsonType, KsonUint64

MB = 1024 * 1024
GB = 1024 * MB

# The prefix every OAuth token of the system carries: values that start with it
# are hidden in logged and attached copies of parameters and arguments.
OAUTH_TOKEN_PREFIX = "zroa-"

# Where users ask for an explicit permission to call the system from jobs.
ADMINISTRATORS_CONTACT = "the cluster administrators"

HIDDEN_HEADER_VALUE = "x" * 32
AUTH_HEADERS = ("Authorization", "X-Vq-Service-Ticket")


def _empty_generator():
    return
    yield


EMPTY_GENERATOR = _empty_generator()

HashPair = collections.namedtuple("HashPair", ["lo", "hi"])


# Credentials in logged data.


def hide_auth_headers(headers):
    """A copy of the headers with the values of the credential headers (any letter case) hidden; None stays
    None."""
    if headers is None:
        return headers
    result = dict(headers)
    lowered = dict((name.lower(), name) for name in result)
    for name in AUTH_HEADERS:
        key = lowered.get(name.lower())
        if key is not None:
            result[key] = HIDDEN_HEADER_VALUE
    return result


def hide_auth_headers_in_request_info(request_info):
    """A copy of the request description with credentials hidden in its request and response headers."""
    keys = [key for key in ("headers", "request_headers", "response_headers") if key in request_info]
    if not keys:
        return request_info
    result = dict(request_info)
    for key in keys:
        result[key] = hide_auth_headers(result[key])
    return result


def hide_fields(object, fields, prefixes, hidden_value="hidden"):
    """Hides, in place and at any depth of maps and lists, the values under the keys `fields` and the texts
    (or bytes) that start with one of `prefixes`, putting `hidden_value` in their place; returns `object`."""
    def is_hidden(value):
        if isinstance(value, bytes):
            value = value.decode("utf-8", "replace")
        return isinstance(value, str) and any(value.startswith(prefix) for prefix in prefixes)

    if isinstance(object, Mapping):
        for key in list(object):
            value = object[key]
            if key in fields or is_hidden(value):
                object[key] = hidden_value
            else:
                hide_fields(value, fields, prefixes, hidden_value)
    elif isinstance(object, list):
        for index, value in enumerate(object):
            if is_hidden(value):
                object[index] = hidden_value
            else:
                hide_fields(value, fields, prefixes, hidden_value)
    return object


def hide_secure_vault(params):
    """A deep copy of operation parameters with the secure vault and every token-like text hidden."""
    return hide_fields(copy.deepcopy(params), fields=("secure_vault",), prefixes=(OAUTH_TOKEN_PREFIX,))


def hide_arguments(args):
    """A deep copy of command-line arguments with every token-like text hidden."""
    return hide_fields(copy.deepcopy(args), fields=(), prefixes=(OAUTH_TOKEN_PREFIX,))


# Chunking.


def merge_blobs_by_size(blobs, chunk_size):
    """Joins consecutive byte strings into blobs of at least `chunk_size` bytes (the last one may be smaller)."""
    buffer = []
    size = 0
    try:
        for blob in blobs:
            buffer.append(blob)
            size += len(blob)
            if size >= chunk_size:
                yield b"".join(buffer)
                buffer = []
                size = 0
    except GeneratorExit:
        return
    if buffer:
        yield b"".join(buffer)


def chunk_iter_list(lines, chunk_size):
    """The items in lists of `chunk_size` (the last one may be shorter)."""
    chunk = []
    for line in lines:
        chunk.append(line)
        if len(chunk) >= chunk_size:
            yield chunk
            chunk = []
    if chunk:
        yield chunk


def chunk_iter_stream(stream, chunk_size):
    """The stream's content in reads of `chunk_size`, until it ends."""
    while True:
        chunk = stream.read(chunk_size)
        if not chunk:
            break
        yield chunk


def chunk_iter_rows(stream, chunk_size):
    """The rows of a row stream joined into blobs of at least `chunk_size` bytes."""
    return merge_blobs_by_size(stream._read_rows(), chunk_size)


def chunk_iter_string(string, chunk_size):
    """Slices of `chunk_size` characters (bytes) of `string`."""
    for index in range(0, len(string), chunk_size):
        yield string[index : index + chunk_size]


def get_stream_size_or_none(stream):
    """The length of a text or byte string, None for any other stream."""
    if isinstance(stream, (bytes, str)):
        return len(stream)
    return None


# Small functions.


def compose(*functions):
    """The composition: `compose(f, g)(x)` is `f(g(x))`."""
    def composition(*args, **kwargs):
        result = functions[-1](*args, **kwargs)
        for function in reversed(functions[:-1]):
            result = function(result)
        return result

    return composition


def parse_bool(word):
    """True or False from a boolean or the texts "true"/"false" (any case); anything else raises ZrError."""
    if isinstance(word, (bool, KsonBoolean)):
        return bool(word)
    if isinstance(word, (str, bytes)):
        text = word.decode("utf-8", "replace") if isinstance(word, bytes) else word
        if text.lower() == "true":
            return True
        if text.lower() == "false":
            return False
    raise ZrError("Cannot parse boolean from %s" % (word,))


def is_prefix(list_a, list_b):
    return len(list_a) <= len(list_b) and list(list_b[: len(list_a)]) == list(list_a)


def prefix(iterable, n):
    """The first `n` items of `iterable`, as a list."""
    result = []
    for index, item in enumerate(iterable):
        if index >= n:
            break
        result.append(item)
    return result


def dict_depth(obj):
    """How deep maps nest in `obj` (0 for a non-map, 1 for a flat map)."""
    if not isinstance(obj, Mapping):
        return 0
    return 1 + max([dict_depth(value) for value in obj.values()] or [0])


def first_not_none(iter):
    """The first true item (not merely the first that is not None), or None."""
    for item in iter:
        if item:
            return item
    return None


def merge_dicts(*dicts):
    result = {}
    for dict_ in dicts:
        result.update(dict_)
    return result


def total_seconds(td):
    return td.total_seconds()


def time_option_to_milliseconds(td):
    """A timedelta in milliseconds (a float); None is 0, a number is taken as milliseconds already."""
    if td is None:
        return 0
    if isinstance(td, datetime.timedelta):
        return td.total_seconds() * 1000.0
    return td


def _random(generator):
    return generator if generator is not None else random


def generate_int64(generator=None):
    return _random(generator).randint(-(2**63), 2**63 - 1)


def generate_uuid(generator=None):
    """A random id in the system's form: four hexadecimal 32-bit parts joined by "-"."""
    generator = _random(generator)
    return "-".join("{0:x}".format(generator.randint(0, 2**32 - 1)) for _ in range(4))


def generate_traceparent(generator=None):
    """A random W3C trace context header value, sampled."""
    generator = _random(generator)
    return "00-%016x%016x-%016x-01" % tuple(generator.randint(0, 2**64 - 1) for _ in range(3))


def get_version():
    """The client's version with the revision or commit it was built from, as far as known; "unknown" when
    neither is."""
    try:
        from .version import VERSION as version
    except ImportError:
        version = None
    suffix = None
    try:
        import library.python.svn_version as svn_version

        revision = svn_version.svn_revision()
        if revision != -1:
            suffix = "r" + str(revision)
        else:
            commit = svn_version.commit_id()
            if commit:
                suffix = "git:" + commit[:10]
    except Exception:
        pass
    if version and suffix:
        return "{0} ({1})".format(version, suffix)
    return version or suffix or "unknown"


def get_python_version():
    return sys.version_info[:3]


def get_platform():
    """A description of the operating system and its release; None for an unknown system."""
    if sys.platform.startswith("linux"):
        try:
            import distro

            return "{0} {1} ({2})".format(distro.name(), distro.version(), distro.codename())
        except ImportError:
            return platform.system()
    if sys.platform == "darwin":
        return "Mac OS " + platform.mac_ver()[0]
    if sys.platform.startswith("win"):
        return "Windows {0} {1}".format(platform.release(), platform.version())
    return None


def get_user_info():
    """{"user": login}, or {"user_id": uid} when the login cannot be found."""
    try:
        return {"user": pwd.getpwuid(os.getuid()).pw_name}
    except (KeyError, AttributeError):
        try:
            return {"user": getpass.getuser()}
        except Exception:
            return {"user_id": os.getuid()}


def get_started_by_short():
    """The process id and the user."""
    return merge_dicts({"pid": os.getpid()}, get_user_info())


def _cut_arguments(args, limit):
    if limit is None:
        return args
    result = []
    total = 0
    for arg in args:
        if total + len(arg) > limit:
            result.append(arg[: limit - total] + "...truncated")
            break
        result.append(arg)
        total += len(arg)
    return result


def get_started_by(command_length_limit=None):
    """What operations record as "started_by": host, process, command line (token-like arguments hidden, cut
    to `command_length_limit` characters), client and Python versions, user, platform and, in the
    self-contained executable, its main module."""
    python_version = "{0}.{1}.{2}".format(*get_python_version())
    command = [str(arg) for arg in hide_arguments(list(sys.argv))]
    started_by = {
        "hostname": socket.getfqdn(),
        "pid": os.getpid(),
        "command": _cut_arguments(command, command_length_limit),
        "wrapper_version": get_version(),
        "python_version": python_version,
    }
    if is_torvane_python():
        try:
            import __res

            main = __res.find("PY_MAIN")
            if isinstance(main, bytes):
                main = main.decode("utf-8")
            started_by["torvane_main_module"] = main
        except Exception:
            pass
    started_by = merge_dicts(started_by, get_user_info())
    platform_name = get_platform()
    if platform_name is not None:
        started_by["platform"] = platform_name
    return started_by


def is_inside_job():
    """Whether this process runs as a job of the cluster (ZR_FORBID_REQUESTS_FROM_JOB, when set, decides)."""
    forbid = os.environ.get("ZR_FORBID_REQUESTS_FROM_JOB")
    if forbid is not None:
        return bool(int(forbid))
    return "ZR_JOB_ID" in os.environ


def forbidden_inside_job(func):
    """Decorator: inside a job the call raises ZrError unless ZR_ALLOW_HTTP_REQUESTS_TO_ZR_FROM_JOB allows it."""
    @functools.wraps(func)
    def wrapper(*args, **kwargs):
        allowed = os.environ.get("ZR_ALLOW_HTTP_REQUESTS_TO_ZR_FROM_JOB")
        if is_inside_job() and not (allowed and int(allowed)):
            raise ZrError(
                "HTTP requests to ZR are forbidden inside jobs by default. "
                "Did you forget to guard the code that runs ZR operations by "
                "'if __name__ == \"__main__\"'? "
                "An explicit permission to make such requests can be obtained from " + ADMINISTRATORS_CONTACT
            )
        return func(*args, **kwargs)

    return wrapper


class DoNotReplaceAction(argparse.Action):
    def __call__(self, parser, namespace, values, option_string=None):
        if not getattr(namespace, self.dest, None):
            setattr(namespace, self.dest, values)


def round_up_to(num, divider):
    if num % divider == 0:
        return num
    return (num // divider + 1) * divider


def get_disk_size(filepath, round=4 * 1024):
    """The file's size rounded up to blocks of `round` bytes, as a file system would hold it."""
    size = os.path.getsize(filepath)
    if size == 0:
        return 0
    return round_up_to(size, round)


def get_binary_std_stream(stream):
    return stream.buffer


def get_disk_space_from_resources(resources):
    """The disk space of job resources: "disk_space", else the default medium's of "disk_space_per_medium",
    else 0."""
    if "disk_space" in resources:
        return resources["disk_space"]
    if "disk_space_per_medium" in resources:
        return resources["disk_space_per_medium"].get("default", 0)
    return 0


def set_param(params, name, value, transform=None):
    """Sets `params[name]` to `value` (through `transform`) unless `value` is None; returns `params`."""
    if value is not None:
        params[name] = transform(value) if transform is not None else value
    return params


def remove_nones_from_dict(obj):
    """A deep copy of the map without the keys whose values are None, in nested maps too."""
    result = copy.deepcopy(obj)
    for key in list(result):
        value = result[key]
        if value is None:
            del result[key]
        elif isinstance(value, dict):
            result[key] = remove_nones_from_dict(value)
    return result


def is_torvane_python():
    """Whether this runs inside the self-contained executable."""
    from zr.packages import is_torvane_python as check

    return check()


def uuid_hash_pair(uuid):
    """The id's two 64-bit halves as KSON unsigned integers, low first."""
    id_hi, id_lo = uuid_to_parts(uuid)
    return HashPair(KsonUint64(id_lo), KsonUint64(id_hi))


def object_type_from_uuid(uuid):
    """The object type the id encodes (its third part's low 16 bits)."""
    return int(uuid.split("-")[2], 16) & 0xFFFF


def is_master_transaction(transaction_id):
    """Whether the transaction id is one of the master (not tablet) transactions."""
    return object_type_from_uuid(transaction_id) in (1, 4)


ThreadPoolHelper = ThreadPoolExecutor

_OCTAL = "01234567"
_HEX = "0123456789abcdefABCDEF"


def escape_c(string):
    """The text escaped as a C string literal, without the quotes ("??" escaped against trigraphs)."""
    result = []
    last = len(string) - 1
    for index, ch in enumerate(string):
        following = string[index + 1] if index < last else "\0"
        code = ord(ch)
        if ch == '"':
            result.append('\\"')
        elif ch == "\\":
            result.append("\\\\")
        elif 32 <= code <= 126 and not (ch == "?" and following == "?"):
            result.append(ch)
        elif ch == "\r":
            result.append("\\r")
        elif ch == "\n":
            result.append("\\n")
        elif ch == "\t":
            result.append("\\t")
        elif code < 8 and following not in _OCTAL:
            result.append("\\%d" % code)
        elif following not in _HEX:
            result.append("\\x%02X" % code)
        else:
            result.append("\\%03o" % code)
    return "".join(result)


def simplify_structure(obj):
    """A plain copy of a value for KSON: lists and maps copied deeply (KSON types kept, with their attributes),
    objects with `to_kson_type()` replaced by its result."""
    attributes = None
    if isinstance(obj, KsonType) and obj.has_attributes():
        attributes = simplify_structure(obj.attributes)

    if isinstance(obj, list):
        items = [simplify_structure(item) for item in obj]
        result = KsonList(items) if isinstance(obj, KsonType) else items
    elif isinstance(obj, Mapping):
        items = [(key, simplify_structure(value)) for key, value in obj.items()]
        result = KsonMap(items) if isinstance(obj, KsonType) else dict(items)
    elif hasattr(obj, "to_kson_type") and callable(obj.to_kson_type):
        return obj.to_kson_type()
    else:
        result = copy.copy(obj)

    if attributes is not None:
        result.attributes = attributes
    return result


class NullContext(object):
    def __enter__(self):
        return self

    def __exit__(self, *args):
        return False


def format_disk_space(num, suffix="B"):
    """The size with a binary unit, e.g. "1.5KiB"."""
    for unit in ["", "Ki", "Mi", "Gi", "Ti", "Pi", "Ei", "Zi"]:
        if abs(num) < 1024.0:
            return "%3.1f%s%s" % (num, unit, suffix)
        num /= 1024.0
    return "%.1f%s%s" % (num, "Yi", suffix)


def is_of_iterable_type(obj):
    """Whether `obj` is a list, generator, iterator or any other iterable (texts included)."""
    return isinstance(obj, (list, types.GeneratorType, Iterator, Iterable))


ROOT_CERTIFICATE_RESOURCE = "/zr/CorvithInternalRootCA.crt"


def load_certificate(path=None):
    """The root certificate to trust: `path` when given, else the executable's stored one (its content) or
    the file next to this module (its path)."""
    if path is not None:
        return path
    if is_torvane_python():
        from library.python import resource

        return resource.find(ROOT_CERTIFICATE_RESOURCE)
    return os.path.join(os.path.dirname(os.path.abspath(__file__)), os.path.basename(ROOT_CERTIFICATE_RESOURCE))


def _get_arg_spec(func):
    return inspect.getfullargspec(func)
