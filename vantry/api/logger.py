"""Client of the suite's logger service, with a direct-to-file fallback, one
function per log level and a handler for the standard logging machinery:

    debug("connected", source="copier")
    logging.getLogger("x").addHandler(VantryLoggingHandler(app="tool"))
"""

import functools
import logging
import os
import sys
import time
import warnings

from kernel.util.functional import singleton

daemonName = sys.argv[0] if sys.argv else ""

logLevelHelperFuncs = {}
_LEVELS = (("dump", -2), ("debug", -1), ("normal", 0), ("warning", 1), ("minor", 2), ("major", 3), ("critical", 4))
_LEVEL_TAGS = {0: "[----]", 9: "[PROT]", 10: "[DEBG]", 20: "[INFO]", 30: "[WARN]", 40: "[ERRR]", 50: "[CRIT]"}

_client = None


@singleton
def get_root():
    from api.srvmngr import getRoot
    return getRoot()


@singleton
def LoggerClass():
    from api.vantcore import ServiceManager
    return ServiceManager().get_service_python_api("vantry", "logger")


def Logger():
    global _client
    if _client is None:
        _client = LoggerClass()()
    return _client


def _format(app, level, source, message):
    now = time.time()
    heading = "%s.%03d %2s [%s%s]  " % (time.strftime("%Y-%m-%d %H:%M:%S", time.localtime(now)),
                                        int(now * 1000) % 1000, level, app, source)
    lines = str(message).strip().splitlines() or [""]
    out = [heading + " " + lines[0]]
    out += [" " * len(heading) + " " + line.rstrip() for line in lines[1:]]
    return "\n".join(out)


def _sourceText(source):
    return "" if source == "root" else ":%s" % (source,)


def _directLog(app, level, source, message, filename, failure):
    filename = filename or "logfile"
    if isinstance(level, int):
        level = _LEVEL_TAGS.get(level, level)
    try:
        root = get_root()
    except Exception:
        return
    try:
        text = _format(app, level, _sourceText(source), message)
    except Exception:
        text = ":".join(str(x) for x in (app, level, message))
    try:
        fd = os.open(os.path.join(root, "var", "log", filename), os.O_WRONLY | os.O_APPEND)
    except OSError:
        return
    try:
        f = os.fdopen(fd, "a")
    except Exception:
        os.close(fd)
        return
    try:
        with f:
            f.write('%s  [directly logged, because of "%s"] \n' % (text, failure))
    except Exception:
        pass


def raw(level, message, source=None, app="unknown", filename=None):
    """Sends one message to the logger service, or writes it to the suite's
    log directory when that fails."""
    source = daemonName if source is None else source
    try:
        if os.environ.get("VANTRY_LOG_STDOUT") == "1":
            print(_format(app, level, _sourceText(source), message))
        Logger().log(app, source, level, message, filename)
    except Exception as e:
        _directLog(app, level, source, message, filename, e)


def _levelFunction(name, level):
    def log(message, source=None, app="unknown", filename=None):
        return raw(level, message, source, app, filename)

    log.__name__ = name
    return log


def installLogLevelHelpers():
    for name, level in _LEVELS:
        logLevelHelperFuncs[name] = globals()[name] = _levelFunction(name, level)


installLogLevelHelpers()


class _BoundLogger(object):
    def __init__(self, **kwargs):
        for name, func in logLevelHelperFuncs.items():
            setattr(self, name, functools.partial(func, **kwargs))


def makeLogger(**kwargs):
    warnings.warn("makeLogger is deprecated, use constructLogger(app=XXX) instead, will be removed soon",
                  DeprecationWarning, stacklevel=2)
    return _BoundLogger(**kwargs)


class VantryLoggingHandler(logging.Handler):
    """Sends the records of the standard logging machinery to the logger service."""

    def __init__(self, app=None, filename=None, *args, **kwargs):
        logging.Handler.__init__(self, *args, **kwargs)
        if app is None:
            warnings.warn("Usage of VantryLoggingHandler without app= is deprecated. Use app= instead of source=",
                          DeprecationWarning, stacklevel=2)
            app = "unknown"
        self.app = app
        self.filename = filename

    def emit(self, record):
        raw(record.levelno, self.format(record), record.name, self.app, self.filename)

    def close(self):
        global _client
        logging.Handler.close(self)
        if _client is not None:
            client, _client = _client, None
            client.close()


def constructLogger(source="", app="unknown", filename=None):
    log = logging.getLogger(source)
    log.setLevel(logging.DEBUG)
    log.addHandler(VantryLoggingHandler(app=app, filename=filename))
    log.normal = log.info
    return log
