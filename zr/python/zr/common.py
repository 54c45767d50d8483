"""The base error of the client (`ZrError`), its text form, and small helpers
for times, ids, environment overrides and waiting. Nothing here talks to the
network or needs a native module."""

import calendar
import copy
import ctypes
import datetime
import errno
import functools
import inspect
import json
import os
import re
import signal
import socket
import string
import sys
import time
import types
import warnings
from collections.abc import Mapping

ZR_DATETIME_FORMAT_STRING = "%Y-%m-%dT%H:%M:%S.%fZ"
ZR_NULL_TRANSACTION_ID = "0-0-0-0"
DEFAULT_DEPRECATION_MESSAGE = "{0} is deprecated and will be removed in the next major release, use {1} instead"

_ORIGIN_DATETIME_FORMAT = "%y-%m-%dT%H:%M:%S.%fZ"


class ZrDeprecationWarning(DeprecationWarning):
    """Deprecated parts of the client's interface."""


warnings.filterwarnings("default", category=ZrDeprecationWarning)


class PrettyPrintableDict(dict):
    """A map printed as indented JSON in error texts."""


def _utc_now_string():
    return datetime_to_string(datetime.datetime.utcnow())


class ZrError(Exception):
    """Base of every error of the client; a tree of errors with codes and attributes.

    The simplified form of an error is a map with "message", "code" and, when not
    empty, "attributes" and "inner_errors"."""

    _cached_fqdn = None

    def __init__(self, message="", code=1, inner_errors=None, attributes=None):
        super(ZrError, self).__init__(message)
        self.message = message
        self.code = code
        self.inner_errors = list(inner_errors) if inner_errors is not None else []
        self.attributes = dict(attributes) if attributes is not None else {}
        if "host" not in self.attributes:
            self.attributes["host"] = self._get_fqdn()
        if "datetime" not in self.attributes:
            self.attributes["datetime"] = _utc_now_string()

    @classmethod
    def _get_fqdn(cls):
        # Set without a lock: two threads looking it up get the same name.
        if ZrError._cached_fqdn is None:
            ZrError._cached_fqdn = socket.getfqdn()
        return ZrError._cached_fqdn

    def simplify(self):
        return _simplify_error(self)

    @classmethod
    def from_dict(cls, dict_):
        return cls(
            message=dict_.get("message", ""),
            code=dict_.get("code", 1),
            attributes=dict_.get("attributes"),
            inner_errors=[ZrError.from_dict(inner) for inner in dict_.get("inner_errors", [])],
        )

    def __reduce__(self):
        return (_rebuild_error, (self.__class__, self.__dict__.copy()))

    def find_matching_error(self, code=None, predicate=None):
        if (code is None) == (predicate is None):
            raise ValueError("Exactly one condition should be specified")
        if code is not None:

            def predicate(error):
                return int(error.code) == code

        for error in _iter_error_tree(self):
            if predicate(error):
                return error
        return None

    def contains_code(self, code):
        return self.find_matching_error(code=code) is not None

    def _contains_text(self, text):
        return self.find_matching_error(predicate=lambda error: text in str(error.message)) is not None

    def _matches_regexp(self, pattern):
        rx = re.compile(pattern)
        return self.find_matching_error(predicate=lambda error: rx.match(str(error.message)) is not None) is not None

    def contains_text(self, text):
        _warn_message_matching()
        return self._contains_text(text)

    def matches_regexp(self, pattern):
        _warn_message_matching()
        return self._matches_regexp(pattern)

    def is_retriable_archive_error(self):
        return self.contains_code(1911)

    def is_resolve_error(self):
        return self.contains_code(500)

    def is_already_exists(self):
        return self.contains_code(501)

    def is_access_denied(self):
        return self.contains_code(901)

    def is_account_limit_exceeded(self):
        return self.contains_code(902)

    def is_concurrent_transaction_lock_conflict(self):
        return self.contains_code(402)

    def is_cedar_transaction_lock_conflict(self):
        return self.contains_code(402)

    def is_tablet_transaction_lock_conflict(self):
        return self.contains_code(1700)

    def is_request_rate_limit_exceeded(self):
        declare_deprecated("is_request_rate_limit_exceeded", "is_request_queue_size_limit_exceeded")
        return self.contains_code(904)

    def is_request_queue_size_limit_exceeded(self):
        return self.contains_code(108) or self.contains_code(904)

    def is_safe_mode_enabled(self):
        return self.contains_code(906)

    def is_rpc_unavailable(self):
        return self.contains_code(105)

    def is_master_communication_error(self):
        return self.contains_code(712)

    def is_chunk_unavailable(self):
        return self.contains_code(716)

    def is_request_timed_out(self):
        return self.contains_code(3)

    def is_concurrent_operations_limit_reached(self):
        return self.contains_code(202)

    def is_master_disconnected(self):
        return self.contains_code(218)

    def is_no_such_transaction(self):
        return self.contains_code(11000)

    def is_no_such_job(self):
        return self.contains_code(203)

    def is_no_such_operation(self):
        return self.contains_code(1915)

    def is_shell_exited(self):
        return self.contains_code(1800) or self.contains_code(1801)

    def is_no_such_service(self):
        return self.contains_code(102)

    def is_transport_error(self):
        return self.contains_code(100)

    def is_no_such_tablet(self):
        return self.contains_code(1701)

    def is_tablet_not_mounted(self):
        return self.contains_code(1702)

    def is_no_such_cell(self):
        return self.contains_code(1721)

    def is_all_target_nodes_failed(self):
        return self.contains_code(700)

    def is_row_is_blocked(self):
        return self.contains_code(1712)

    def is_blocked_row_wait_timeout(self):
        return self.contains_code(1713)

    def is_tablet_in_intermediate_state(self):
        return self._matches_regexp("Tablet .* is in state .*")

    def is_no_such_attribute(self, attributes_list=None):
        def predicate(error):
            if int(error.code) == 1920:
                return attributes_list is None or error.attributes.get("attribute_name") in attributes_list
            message = str(error.message)
            return "Attribute" in message and "is not allowed" in message

        return self.find_matching_error(predicate=predicate)

    def __str__(self):
        return format_error(self)

    def __repr__(self):
        return "{0}({1})".format(self.__class__.__name__, _format_messages_flat(self))


def _rebuild_error(cls, state):
    error = cls.__new__(cls)
    Exception.__init__(error, state.get("message", ""))
    error.__dict__.update(state)
    return error


def _warn_message_matching():
    warnings.warn(
        "Matching errors by their messages using string patterns is highly discouraged. "
        "It is recommended to use contains_code(code) method instead. "
        "If there is no suitable error code, ask the system's maintainers for a new one.",
        ZrDeprecationWarning,
        stacklevel=3,
    )


def _as_error(error):
    if isinstance(error, ZrError):
        return error
    if isinstance(error, Mapping):
        return ZrError.from_dict(error)
    return ZrError(message=str(error), code=1)


def _iter_error_tree(error):
    """Pre-order: the error itself, then each inner error's subtree."""
    error = _as_error(error)
    yield error
    for inner in error.inner_errors:
        for item in _iter_error_tree(inner):
            yield item


def _simplify_error(error):
    if isinstance(error, ZrError):
        result = {"message": error.message, "code": error.code}
        if error.attributes:
            result["attributes"] = error.attributes
        if error.inner_errors:
            result["inner_errors"] = [_simplify_error(inner) for inner in error.inner_errors]
        return result
    if isinstance(error, Mapping):
        return error
    return {"message": str(error), "code": 1}


class ZrResponseError(ZrError):
    """An error received from the proxy or the native driver."""

    def __init__(self, underlying_error, *args, **kwargs):
        super(ZrResponseError, self).__init__("Received response with error", *args, **kwargs)
        self.error = underlying_error
        self.inner_errors = [underlying_error]

    @property
    def params(self):
        return self.attributes.get("params")

    @property
    def url(self):
        return self.attributes.get("url")

    @property
    def request_headers(self):
        return self.attributes.get("request_headers")

    @property
    def headers(self):
        return self.attributes.get("request_headers")

    @property
    def response_headers(self):
        return self.attributes.get("response_headers")

    def __reduce__(self):
        return (_rebuild_response_error, (self.__class__, self.message, self.attributes, self.error, self.inner_errors))


def _rebuild_response_error(cls, message, attributes, error, inner_errors):
    result = cls(error, attributes=attributes)
    result.message = message
    result.inner_errors = inner_errors
    Exception.__init__(result, message)
    return result


# What a process that restores another's failure without running code of its
# classes (zivozer's restore reads this table by its name, RESTORE, where its rules
# are written down) makes and shows of this module's errors in place of the code
# above: keep each entry beside a change of the code it stands for.
def _rebuilt_error(state):
    # _rebuild_error(cls, state): its text is the state's "message".
    if type(state) is not dict:
        return None
    return (state.get("message", ""),), state


def _rebuilt_response_error(message, attributes, error, inner_errors):
    # _rebuild_response_error(cls, ...): made by the class's constructor, which keeps
    # the code of every such error, then given the message and inner errors. The
    # constructor's own origin (this host, the time) is not added to attributes that
    # lack it.
    if attributes is not None and type(attributes) is not dict:
        return None
    return (message,), {"message": message, "code": 1, "inner_errors": inner_errors,
                        "attributes": dict(attributes) if attributes is not None else {}, "error": error}


RESTORE = {
    "_rebuild_error": {"made": _rebuilt_error, "again": lambda args, state: (state,)},
    "_rebuild_response_error": {
        "made": _rebuilt_response_error,
        "again": lambda args, state: (state.get("message", args[0] if args else ""), state.get("attributes"),
                                      state.get("error"), state.get("inner_errors", []))},
    # Its text and representation read only the error's message, code, attributes and
    # inner errors.
    "ZrError": {"shown": ("__str__", "__repr__")},
}


# Text form of errors.


def _error_fields(error):
    if isinstance(error, ZrError):
        return error.message, error.code, error.attributes, error.inner_errors
    if isinstance(error, Mapping):
        return error.get("message", ""), error.get("code", 1), error.get("attributes", {}), error.get("inner_errors", [])
    return str(error), 1, {}, []


def _format_messages(error, depth=0, result=None):
    """(depth, message) pairs; a transparent error adds no line and no depth."""
    if result is None:
        result = []
    message, _, attributes, inner_errors = _error_fields(error)
    if attributes.get("transparent"):
        child_depth = depth
    else:
        result.append((depth, message))
        child_depth = depth + 1
    for inner in inner_errors:
        _format_messages(inner, child_depth, result)
    return result


def _format_messages_flat(error):
    pieces = []
    current = 0
    for index, (depth, message) in enumerate(_format_messages(error)):
        if index > 0:
            if depth > current:
                pieces.append(" (" * (depth - current))
            elif depth < current:
                pieces.append(")" * (current - depth) + ", ")
            else:
                pieces.append(", ")
        pieces.append(repr(message))
        current = depth
    pieces.append(")" * current)
    return "".join(pieces)


def _escape_unprintable(value):
    return "".join(ch if ch in string.printable else "\\x{0:02x}".format(ord(ch)) for ch in value)


def _format_attribute_value(value, limit):
    if isinstance(value, PrettyPrintableDict):
        text = json.dumps(value, indent=2, default=str)
        text = text.replace("\n", "\n" + " " * 20)
    else:
        if isinstance(value, bytes):
            try:
                text = value.decode("utf-8")
            except UnicodeDecodeError:
                text = _escape_unprintable(value.decode("latin-1"))
        else:
            text = str(value)
        text = text.replace("\n", "\\n").replace("\t", "\\t")
    if limit is not None and len(text) > limit:
        text = text[:limit] + "...message truncated..."
    return text


def _format_attribute(name, value, limit):
    return "    {0:<15} {1}".format(name, _format_attribute_value(value, limit))


def _format_details(error, limit):
    message, code, attributes, inner_errors = _error_fields(error)
    lines = [str(message)]
    if code != 1:
        lines.append(_format_attribute("code", code, limit))
    shown = set()
    if "host" in attributes and "datetime" in attributes:
        date = attributes["datetime"]
        if isinstance(date, datetime.datetime):
            date = date.strftime(_ORIGIN_DATETIME_FORMAT)
        origin = "{0} on {1}".format(attributes["host"], date)
        if all(key in attributes for key in ("pid", "tid", "fid")):
            origin += " (pid %(pid)d, tid %(tid)x, fid %(fid)x)" % attributes
            shown.update(("pid", "tid", "fid"))
        lines.append(_format_attribute("origin", origin, limit))
        shown.update(("host", "datetime"))
    if "file" in attributes and "line" in attributes:
        lines.append(_format_attribute("location", "%(file)s:%(line)d" % attributes, limit))
        shown.update(("file", "line"))
    for name, value in attributes.items():
        if name in shown:
            continue
        lines.append(_format_attribute(name, value, limit))
    result = "\n".join(lines)
    for inner in inner_errors:
        result += "\n" + _format_details(inner, limit)
    return result


def format_error(error, attribute_length_limit=300):
    lines = ["    " * depth + str(message) for depth, message in _format_messages(error)]
    return "\n".join(lines) + "\n\n***** Details:\n" + _format_details(error, attribute_length_limit) + "\n"


def format_error_for_logging(error, attribute_length_limit=300):
    """The details block on one line (newlines written as the two characters "\\n")."""
    return _format_details(error, attribute_length_limit).replace("\n", "\\n")


# Deprecation helpers.


def declare_deprecated(functional_name, alternative_name, condition=None, message=None):
    if condition or condition is None:
        message = message or DEFAULT_DEPRECATION_MESSAGE.format(functional_name, alternative_name)
        warnings.warn(message, ZrDeprecationWarning, stacklevel=3)


def deprecated_with_message(message):
    def function_decorator(func):
        @functools.wraps(func)
        def deprecated_function(*args, **kwargs):
            warnings.warn(message, ZrDeprecationWarning, stacklevel=2)
            return func(*args, **kwargs)

        return deprecated_function

    return function_decorator


def deprecated(alternative):
    def function_decorator(func):
        return deprecated_with_message(DEFAULT_DEPRECATION_MESSAGE.format(func.__name__, alternative))(func)

    return function_decorator


# Small helpers.


def join_exceptions(*args):
    result = []
    for exception in args:
        if isinstance(exception, tuple):
            result += list(join_exceptions(*exception))
        else:
            result.append(exception)
    return tuple(result)


def which(name, flags=os.X_OK, custom_paths=None):
    result = []
    paths = list(custom_paths or []) + os.environ.get("PATH", "").split(os.pathsep)
    for dir_ in paths:
        path = os.path.join(dir_, name)
        if os.access(path, flags):
            result.append(path)
    return result


def unlist(list_):
    try:
        return list_[0] if len(list_) == 1 else list_
    except TypeError:
        return list_


def require(condition, exception_func):
    if not condition:
        raise exception_func()


def update_inplace(object, patch):
    if isinstance(patch, Mapping) and isinstance(object, Mapping):
        for key, value in patch.items():
            if key in object:
                object[key] = update_inplace(object[key], value)
            else:
                object[key] = value
    elif isinstance(patch, list) and isinstance(object, list):
        for index, value in enumerate(patch):
            if index < len(object):
                object[index] = update_inplace(object[index], value)
            else:
                object.append(value)
    else:
        object = patch
    return object


def update(object, patch):
    if object is None:
        return copy.deepcopy(patch)
    if patch is None:
        return copy.deepcopy(object)
    return update_inplace(copy.deepcopy(object), patch)


def flatten(obj, list_types=(list, tuple, set, frozenset, types.GeneratorType)):
    result = []
    stack = [iter([obj])]
    while stack:
        for item in stack[-1]:
            if isinstance(item, list_types):
                stack.append(iter(item))
                break
            result.append(item)
        else:
            stack.pop()
    return result


_FALSE_WORDS = ("", "0", "false")


def _env_bool(value):
    """A boolean environment value: "0", "false" in any case and the empty text
    are false; other integers by their value; any other text is true."""
    stripped = value.strip()
    if stripped.lower() in _FALSE_WORDS:
        return False
    try:
        return bool(int(stripped))
    except ValueError:
        return True


def update_from_env(variables):
    for key, value in os.environ.items():
        prefix = "ZR_"
        if not key.startswith(prefix):
            continue
        key = key[len(prefix):]
        if key not in variables:
            continue
        current = variables[key]
        if isinstance(current, bool):
            variables[key] = _env_bool(value)
        elif current is None:
            variables[key] = value
        else:
            variables[key] = type(current)(value)


def get_value(value, default):
    return default if value is None else value


def filter_dict(predicate, dictionary):
    return dict((key, value) for key, value in dictionary.items() if predicate(key, value))


def set_pdeathsig(signum=None):
    if not sys.platform.startswith("linux"):
        return
    if signum is None:
        signum = signal.SIGTERM
    try:
        from library.python.prctl.prctl import set_pdeathsig as _set  # noqa

        _set(signum)
        return
    except ImportError:
        pass
    PR_SET_PDEATHSIG = 1
    libc = ctypes.CDLL(None, use_errno=True)
    if libc.prctl(PR_SET_PDEATHSIG, signum, 0, 0, 0) != 0:
        err = ctypes.get_errno()
        raise OSError(err, os.strerror(err))


def remove_file(path, force=False):
    try:
        os.remove(path)
    except OSError:
        if not force:
            raise


def makedirp(path):
    try:
        os.makedirs(path)
    except OSError as err:
        if err.errno != errno.EEXIST or not os.path.isdir(path):
            raise


def touch(path):
    if not os.path.exists(path):
        dirname = os.path.dirname(path)
        if dirname:
            makedirp(dirname)
        with open(path, "w"):
            pass


def date_string_to_datetime(date):
    return datetime.datetime.strptime(date, ZR_DATETIME_FORMAT_STRING)


def date_string_to_timestamp(date):
    return calendar.timegm(date_string_to_datetime(date).timetuple())


def date_string_to_timestamp_mcs(time_str):
    dt = date_string_to_datetime(time_str)
    return calendar.timegm(dt.timetuple()) * 1000000 + dt.microsecond


def datetime_to_string(date, is_local=False):
    if is_local:
        date = datetime.datetime.utcfromtimestamp(time.mktime(date.timetuple()) + date.microsecond / 1e6)
    return date.strftime(ZR_DATETIME_FORMAT_STRING)


def make_non_blocking(fd):
    import fcntl

    flags = fcntl.fcntl(fd, fcntl.F_GETFL)
    fcntl.fcntl(fd, fcntl.F_SETFL, flags | os.O_NONBLOCK)


def to_native_str(string, encoding="utf-8", errors="strict"):
    if isinstance(string, bytes):
        return string.decode(encoding, errors)
    return string


def copy_docstring_from(documented_function):
    def decorator(func):
        func.__doc__ = documented_function.__doc__
        return func

    return decorator


def is_process_alive(pid):
    try:
        os.kill(pid, 0)
    except OSError as err:
        if err.errno == errno.ESRCH:
            return False
        if err.errno == errno.EPERM:
            return True
        raise
    return True


def uuid_to_parts(guid):
    id_parts = guid.split("-")
    id_hi = int(id_parts[2], 16) << 32 | int(id_parts[3], 16)
    id_lo = int(id_parts[0], 16) << 32 | int(id_parts[1], 16)
    return id_hi, id_lo


def parts_to_uuid(id_hi, id_lo):
    mask = 0xFFFFFFFF
    return "-".join("{0:x}".format(part) for part in (id_lo >> 32, id_lo & mask, id_hi >> 32, id_hi & mask))


def underscore_case_to_camel_case(str):
    result = []
    after_underscore = False
    for index, ch in enumerate(str):
        if ch == "_":
            if after_underscore:
                result.append("_")
            after_underscore = True
            continue
        if index == 0:
            result.append(ch.upper())
        elif after_underscore:
            if ch.isalpha():
                result.append(ch.upper())
            else:
                result.append("_" + ch)
        else:
            result.append(ch)
        after_underscore = False
    return "".join(result)


class WaitFailed(Exception):
    pass


def wait(predicate, error_message=None, iter=None, sleep_backoff=None, timeout=None, ignore_exceptions=False):
    if sleep_backoff is None:
        sleep_backoff = 0.3
    if iter is None:
        iter = 100

    def check():
        if not ignore_exceptions:
            return predicate()
        try:
            return predicate()
        except Exception:
            return False

    if timeout is None:
        for _ in range(iter):
            if check():
                return
            time.sleep(sleep_backoff)
        reported = iter * sleep_backoff
    else:
        start = time.monotonic()
        while time.monotonic() - start < timeout:
            if check():
                return
            time.sleep(sleep_backoff)
        reported = timeout

    if error_message is None:
        error_message = "Wait failed"
    if callable(error_message):
        error_message = error_message()
    raise WaitFailed(error_message + " (timeout = {0})".format(reported))


def get_arg_spec(func):
    return inspect.getfullargspec(func)
