"""Log files of the service: rotated at midnight and compressed, reopened on
SIGHUP, exception statistics sent as signals, per-component loggers, message
templates with tracking ids, the time since the previous record, and a filter
that hides vault secrets in log records."""

import functools
import http.client
import io
import logging
import logging.handlers
import os
import signal
import sys
import threading
import time
import datetime

from drovik.common.auth import SENSITIVE_HEADERS

DEFAULT_FORMAT = "%(asctime)s %(levelname)-6s (%(name)s) %(message)s"
_MASK = "********"


# Credentials in HTTP debug output ------------------------------------------------

def mask_headers(headers):
    """(name, value) pairs or a mapping with the values of credential headers masked."""
    items = headers.items() if hasattr(headers, "items") else headers
    masked = [(name, _MASK if str(name).lower() in SENSITIVE_HEADERS else value) for name, value in items]
    return dict(masked) if hasattr(headers, "items") else masked


class _HttpDebug(object):
    patched = False
    logger = logging.getLogger("http.client")


def enable_http_debug(logger=None):
    """Logs every HTTP request line, header and reply of the interpreter's HTTP
    client at debug level, with credential headers (Authorization, cookies,
    service and user tickets) masked. (The client's own debugging prints them.)"""
    if logger is not None:
        _HttpDebug.logger = logger
    if _HttpDebug.patched:
        return
    _HttpDebug.patched = True
    connection, response = http.client.HTTPConnection, http.client.HTTPResponse
    putrequest, putheader, begin = connection.putrequest, connection.putheader, response.begin

    def logged_putrequest(self, method, url, *args, **kwargs):
        _HttpDebug.logger.debug("send: %s %s (host %s)", method, url, self.host)
        return putrequest(self, method, url, *args, **kwargs)

    def logged_putheader(self, header, *values):
        name = header.decode("latin-1") if isinstance(header, bytes) else str(header)
        shown = _MASK if name.lower() in SENSITIVE_HEADERS else \
            ", ".join(value.decode("latin-1") if isinstance(value, bytes) else str(value) for value in values)
        _HttpDebug.logger.debug("send header: %s: %s", name, shown)
        return putheader(self, header, *values)

    def logged_begin(self):
        begin(self)
        _HttpDebug.logger.debug("reply: %s %s", self.status, self.reason)
        for name, value in mask_headers(list(self.headers.items())):
            _HttpDebug.logger.debug("header: %s: %s", name, value)

    connection.putrequest = logged_putrequest
    connection.putheader = logged_putheader
    response.begin = logged_begin


# Log files ------------------------------------------------------------------------

class _Escaping(object):
    """A log file's stream that takes every text: a name the file system holds in bytes that are no text of its
    encoding (os.fsdecode makes lone surrogates of them, and messages name paths) is written escaped, where a
    stream of the strict kind would drop the whole record with a "Logging error"."""

    def _open(self):
        return io.open(self.baseFilename, self.mode, encoding=self.encoding, errors="backslashreplace")


class FileHandler(_Escaping, logging.FileHandler):
    """logging.FileHandler, writing names that are no text escaped (see _Escaping)."""


class WatchedFileHandler(_Escaping, logging.handlers.WatchedFileHandler):
    """logging.handlers.WatchedFileHandler, writing names that are no text escaped (see _Escaping)."""


# Rotation ------------------------------------------------------------------------

class GZipTimedRotatingFileHandler(_Escaping, logging.handlers.TimedRotatingFileHandler):
    """Rotated at the given time by one process only (a file lock beside the log);
    rotated files but the newest are compressed in the background."""

    def __init__(self, filename, when="midnight", interval=1, backupCount=14, encoding=None, delay=False,
                 utc=False, atTime=None):
        super(GZipTimedRotatingFileHandler, self).__init__(filename, when, interval, backupCount, encoding, delay,
                                                           utc, atTime)
        self.compressors = []

    def _rotated_name(self):
        now = int(time.time())
        then = self.rolloverAt - self.interval
        if self.utc:
            parts = time.gmtime(then)
        else:
            parts = time.localtime(then)
            dst_now, dst_then = time.localtime(now)[-1], parts[-1]
            if dst_now != dst_then:
                parts = time.localtime(then + (3600 if dst_now else -3600))
        return self.rotation_filename(self.baseFilename + "." + time.strftime(self.suffix, parts))

    def doRollover(self):
        from drovik.common.threading import FLock
        if self.stream:
            self.stream.close()
            self.stream = None
        with FLock(os.path.join(os.path.dirname(self.baseFilename), "rollover.lock")):
            rotated = self._rotated_name()
            if os.path.exists(rotated) or os.path.exists(rotated + ".gz"):
                # Another process has rotated the file already.
                now = int(time.time())
                rollover = self.computeRollover(now)
                while rollover <= now:
                    rollover += self.interval
                self.rolloverAt = rollover
                if not self.delay:
                    self.stream = self._open()
            else:
                super(GZipTimedRotatingFileHandler, self).doRollover()
        self._compress_rotated()

    def _rotated_files(self):
        directory, base = os.path.split(self.baseFilename)
        prefix = base + "."
        return sorted(os.path.join(directory, name) for name in os.listdir(directory) if name.startswith(prefix))

    def _compress_rotated(self):
        from drovik.common.fs import gzip_file
        plain = [path for path in self._rotated_files() if not path.endswith(".gz")]
        for path in plain[:-1]:
            thread = threading.Thread(target=_compress_quietly, args=(gzip_file, path), name="log compressor")
            thread.daemon = True
            thread.start()
            self.compressors.append(thread)

    def getFilesToDelete(self):
        files = self._rotated_files()
        if len(files) <= self.backupCount:
            return []
        return files[:len(files) - self.backupCount]


def _compress_quietly(gzip_file, path):
    try:
        gzip_file(path, path + ".gz", remove_source=True)
    except OSError:
        pass


# Reopening on SIGHUP --------------------------------------------------------------

class _Sighup(object):
    installed = False


def _all_loggers():
    manager = logging.Logger.manager
    return [logging.getLogger()] + [logger for logger in list(manager.loggerDict.values())
                                    if isinstance(logger, logging.Logger)]


def reopen_log_files():
    for logger in _all_loggers():
        for handler in list(logger.handlers):
            if not isinstance(handler, logging.FileHandler):
                continue
            with handler.lock:
                logger.info("Rotating log %s", handler.baseFilename)
                handler.close()
                # A file rotated away is continued in a new one, never truncated.
                handler.mode = handler.mode.replace("w", "a")
                handler.stream = handler._open()


def _on_sighup(signum, frame):
    try:
        import gevent.monkey
        cooperative = gevent.monkey.is_module_patched("threading")
    except ImportError:
        cooperative = False
    if cooperative:
        import gevent
        gevent.spawn(reopen_log_files)
    else:
        thread = threading.Thread(target=reopen_log_files, name="log reopener")
        thread.daemon = True
        thread.start()


def _install_sighup(handler_arg):
    try:
        import gevent
    except ImportError:
        raise NotImplementedError("gevent cannot be loaded - class cannot be instantiated.")
    del gevent  # needed only to be importable
    if _Sighup.installed or threading.current_thread() is not threading.main_thread():
        return
    reopen = isinstance(handler_arg, logging.Handler) and \
        not isinstance(handler_arg, logging.handlers.WatchedFileHandler)
    signal.signal(signal.SIGHUP, _on_sighup if reopen else signal.SIG_IGN)
    _Sighup.installed = True


def setup_log(log_file_or_handler, log_level, log_name=None, without_signals=False, format=None):
    _install_sighup(log_file_or_handler)
    if isinstance(log_file_or_handler, logging.Handler):
        handler = log_file_or_handler
    else:
        handler = GZipTimedRotatingFileHandler(log_file_or_handler, when="midnight", backupCount=14)
    handler.setFormatter(logging.Formatter(format or DEFAULT_FORMAT))
    logger = logging.getLogger(log_name)
    logger.addHandler(handler)
    logger.propagate = False
    if not without_signals:
        logger.addHandler(ExceptionSignalsSenderHandler())
    logger.setLevel(logging.getLevelName(log_level) if isinstance(log_level, str) else log_level)
    return logger


# Exception statistics ----------------------------------------------------------------

class ExceptionSignalsSenderHandler(logging.Handler):
    """Counts the exceptions logged: each becomes an exception-statistics signal."""

    def __init__(self, registry=None):
        super(ExceptionSignalsSenderHandler, self).__init__(logging.INFO)
        self.registry = registry

    @staticmethod
    def _exception_class(record):
        if record.exc_info and record.exc_info[0] is not None:
            return record.exc_info[1] if record.exc_info[1] is not None else record.exc_info[0]
        args = record.args if isinstance(record.args, tuple) else (record.args,)
        for arg in args or ():
            if isinstance(arg, BaseException):
                return arg
        return None

    def emit(self, record):
        try:
            exception = self._exception_class(record)
            if exception is None or getattr(exception, "__muted__", False):
                return
            name = (exception if isinstance(exception, type) else type(exception)).__name__
            try:
                from drovik.common.statistics import Signaler
            except ImportError:
                return
            signaler = Signaler.instance
            if signaler is None or not getattr(signaler, "component", None):
                return
            from drovik.common.types.statistics import SignalType
            settings = self.registry
            if settings is None:
                from drovik.common.config import Registry
                settings = Registry()
            signaler.push({
                "type": SignalType.EXCEPTION_STATISTICS,
                "timestamp": datetime.datetime.utcnow(),
                "exc_type": name,
                "client_tags": list(getattr(settings.client, "tags", None) or []),
                "client_id": settings.this.id,
                "component": signaler.component,
            })
        except Exception:
            self.handleError(record)


# Component loggers ---------------------------------------------------------------

def _settings():
    from drovik.common.config import Registry
    return Registry()


def _file_logger(path, level, log_name):
    logger_name = log_name or os.path.basename(path).split(".")[0]
    return setup_log(path, level, logger_name)


@functools.lru_cache(maxsize=None)
def get_server_log(log_name=None, log_level=None):
    settings = _settings().server.log
    name = log_name + ".log" if log_name else settings.name
    return _file_logger(os.path.join(settings.root, name), log_level or settings.level, log_name)


@functools.lru_cache(maxsize=None)
def get_core_log(log_name=None, log_level=None):
    from drovik.common.fs import make_dirs
    settings = _settings()
    directory = os.path.join(settings.server.log.root, "core")
    make_dirs(directory)
    name = "{}.log".format(log_name)
    return _file_logger(os.path.join(directory, name), log_level or settings.server.services.log.level, log_name)


@functools.lru_cache(maxsize=None)
def get_client_log(log_name=None, log_level=None, log_root=None):
    settings = _settings().client.log
    name = log_name + ".log" if log_name else settings.name
    return _file_logger(os.path.join(log_root or settings.root, name), log_level or settings.level, log_name)


class LogLazyLoader(object):
    """Builds its logger with func(*args) on first use."""

    def __init__(self, func, args):
        self.__func = func
        self.__args = args
        self.__logger = None

    def __getattr__(self, name):
        if name.startswith("_LogLazyLoader__"):
            raise AttributeError(name)
        if self.__logger is None:
            self.__logger = self.__func(*self.__args)
        return getattr(self.__logger, name)


class MessageAdapter(logging.LoggerAdapter):
    """Every message becomes fmt % data with the message under "message"."""

    def __init__(self, logger, fmt="%(message)s", data=None):
        data = dict(data or {})
        data.pop("message", None)
        super(MessageAdapter, self).__init__(logger, data)
        self.fmt = fmt

    def log(self, level, msg, *args, **kwargs):
        if not self.isEnabledFor(level):
            return
        text = (str(msg) % args) if args else str(msg)
        message = self.fmt % dict(self.extra, message=text)
        kwargs.setdefault("stacklevel", 2)
        self.logger.log(level, "%s", message, **kwargs)

    @property
    def handlers(self):
        return self.logger.handlers

    @handlers.setter
    def handlers(self, value):
        self.logger.handlers = value

    @property
    def propagate(self):
        return self.logger.propagate

    @propagate.setter
    def propagate(self, value):
        self.logger.propagate = value

    def getChild(self, suffix, propagate=None):
        child = self.logger.getChild(suffix)
        child.handlers = list(self.logger.handlers)
        if propagate is not None:
            child.propagate = propagate
        return MessageAdapter(child, self.fmt, self.extra)


def tracking_logger(logger, track_id):
    return MessageAdapter(logger, "{t:%(track_id)s} %(message)s", {"track_id": track_id})


class TimeDeltaMeasurer(logging.Filter):
    """Adds `delta`, the seconds since the previous record it saw."""

    def __init__(self, name=""):
        super(TimeDeltaMeasurer, self).__init__(name)
        self._last = None

    def filter(self, record):
        record.delta = 0 if self._last is None else record.created - self._last
        self._last = record.created
        return True


class VaultFilter(logging.Filter):
    """Replaces every value of a vault secret in log records by its record id."""

    def __init__(self, name=""):
        super(VaultFilter, self).__init__(name)
        self.records = {}

    def add_record(self, vid, data):
        self.records[vid] = data

    def update_records(self, other):
        if other is not None:
            self.records.update(other.records)

    def filter_message(self, message, escape=False):
        template = "&ltvault record #{}&gt" if escape else "<vault record #{}>"
        binary = isinstance(message, bytes)
        # Longer values first: a value inside another one must not cut it apart.
        for vid, value in sorted(self.records.items(), key=lambda item: -len(str(item[1]))):
            try:
                if binary:
                    secret = value if isinstance(value, bytes) else str(value).encode("utf-8")
                    replacement = template.format(vid).encode("utf-8")
                else:
                    secret = value if isinstance(value, str) else (
                        value.decode("utf-8") if isinstance(value, bytes) else str(value))
                    replacement = template.format(vid)
            except (UnicodeError, TypeError):
                continue
            if secret:
                message = message.replace(secret, replacement)
        return message

    def filter(self, record):
        try:
            message = record.getMessage()
        except Exception:
            # The arguments do not match the template: keep both, filtered.
            message = "{} % {!r}".format(record.msg, record.args)
        record.msg = self.filter_message(message)
        record.args = ()
        if record.exc_info:
            text = logging.Formatter().formatException(record.exc_info)
            record.exc_text = self.filter_message(text)
            record.exc_info = None
        elif record.exc_text:
            record.exc_text = self.filter_message(record.exc_text)
        return True

    @staticmethod
    def filter_from_logger(logger):
        for handler in getattr(logger, "handlers", ()):
            vault_filter = getattr(handler, "vault_filter", None)
            if vault_filter is not None:
                return vault_filter
        return None

    @classmethod
    def filter_message_from_logger(cls, logger, message, escape=False):
        vault_filter = cls.filter_from_logger(logger)
        return vault_filter.filter_message(message, escape) if vault_filter is not None else message


# Scripts -----------------------------------------------------------------------------

_SCRIPT_LEVELS = {logging.DEBUG: "DBG", logging.INFO: "INF", logging.WARNING: "WRN", logging.ERROR: "ERR",
                  logging.CRITICAL: "CRI", logging.NOTSET: "---"}
_SCRIPT_BACKUPS = 9


def script_log(verbosity, basedir, fname):
    """Logging of stand-alone scripts: a file (the last ten kept) and, with a
    verbosity, coloured standard error. Returns the log file's path."""
    from drovik.common.fs import make_dirs
    make_dirs(basedir)
    path = os.path.join(basedir, fname)
    if os.path.exists(path):
        oldest = "{}.{}".format(path, _SCRIPT_BACKUPS)
        if os.path.exists(oldest):
            os.unlink(oldest)
        for index in range(_SCRIPT_BACKUPS - 1, 0, -1):
            source = "{}.{}".format(path, index)
            if os.path.exists(source):
                os.rename(source, "{}.{}".format(path, index + 1))
        os.rename(path, path + ".1")
    for level, name in _SCRIPT_LEVELS.items():
        logging.addLevelName(level, name)
    root = logging.getLogger()
    root.setLevel(logging.DEBUG)
    file_handler = FileHandler(path)
    file_handler.setLevel(logging.DEBUG)
    file_handler.setFormatter(logging.Formatter(DEFAULT_FORMAT))
    root.addHandler(file_handler)
    if verbosity:
        import colorlog
        console = logging.StreamHandler(sys.stderr)
        console.setLevel(logging.INFO if verbosity == 1 else logging.DEBUG)
        console.setFormatter(colorlog.ColoredFormatter(
            "%(cyan)s%(asctime)s%(log_color)s%(bold)s%(levelname)4s%(reset)s "
            "%(bold)s%(cyan)s[%(name)s]%(reset)s %(message)s",
            log_colors={"DBG": "black", "INF": "green", "WRN": "yellow", "ERR": "red", "CRI": "red"},
        ))
        root.addHandler(console)
        if verbosity > 2:
            enable_http_debug()
    return path
