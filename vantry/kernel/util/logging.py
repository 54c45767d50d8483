"""The suite's logging module: everything of the standard `logging` and
`logging.handlers`, plus the PROTOCOL level (9), level-name themes, a
formatter that formats each record attribute alone, a colouring formatter,
a message adapter and a one-call set-up:

    from kernel.util import logging
    log = logging.initialize()          # stderr, coloured on a terminal
    logging.getLogger("a.b").info("hi") # 2024-01-02 03:04:05.006 [I] [a.b    ]  hi
"""

import logging as _logging
import logging.handlers as _handlers
import sys as _sys
import time as _time
import types as _types

for _module in (_logging, _handlers):
    globals().update((k, v) for k, v in vars(_module).items()
                     if not k.startswith("_") and not isinstance(v, _types.ModuleType))
handlers = _handlers
del _module

protocolLevel = 9
_logging.addLevelName(protocolLevel, "PROTOCOL")

_CANONICAL = (("PROTOCOL", protocolLevel), ("DEBUG", _logging.DEBUG), ("INFO", _logging.INFO),
              ("WARNING", _logging.WARNING), ("ERROR", _logging.ERROR), ("CRITICAL", _logging.CRITICAL),
              ("NOTSET", _logging.NOTSET))

_levelNameAliases = {
    protocolLevel: ("P", "PRT", "PROT", "PROTOCOL"),
    _logging.DEBUG: ("D", "DBG", "DEBG", "DEBUG"),
    _logging.INFO: ("I", "INF", "INFO", "NORMAL"),
    _logging.WARNING: ("W", "WRN", "WARN", "WARNING"),
    _logging.ERROR: ("E", "ERR", "ERRR", "ERROR"),
    _logging.CRITICAL: ("C", "CRI", "CRIT", "CRITICAL"),
    _logging.NOTSET: ("-", "---", "----", "NOTSET"),
}
_THEMES = {1: 0, 3: 1, 4: 2, None: 3}


def renameLevels(chars=None):
    """Names the levels after a theme: 1, 3 or 4 characters, or None for full names."""
    if chars not in _THEMES:
        raise AssertionError("We only support unlimited and 1-3-4 char themes")
    for _, level in _CANONICAL:
        _logging.addLevelName(level, _levelNameAliases[level][_THEMES[chars]])


def _proto(self, msg, *args, **kwargs):
    if self.isEnabledFor(protocolLevel):
        self._log(protocolLevel, msg, args, **kwargs)


if not hasattr(_logging.Logger, "proto"):
    _logging.Logger.proto = _proto
if not hasattr(_logging.Logger, "normal"):
    _logging.Logger.normal = _logging.Logger.info
_logging._levelNameAliases = _levelNameAliases
_logging.renameLevels = renameLevels

_PART_SETTINGS = (
    ("fmtName", "%(name)s"), ("fmtLevelno", "%(levelno)d"), ("fmtLevelname", "%(levelname)s"),
    ("fmtPathname", "%(pathname)s"), ("fmtFilename", "%(filename)s"), ("fmtModule", "%(module)s"),
    ("fmtLineno", "%(lineno)d"), ("fmtFuncName", "%(funcName)s"), ("fmtCreated", "%(created)f"),
    ("fmtAsctime", "%(datetime)s,%(msecs)03d"), ("fmtDatetime", "%Y-%m-%d %H:%M:%S"),
    ("fmtMsecs", "%(msecs)d"), ("fmtRelativeCreated", "%(relativeCreated)d"), ("fmtThread", "%(thread)d"),
    ("fmtThreadName", "%(threadName)s"), ("fmtProcess", "%(process)d"),
    ("fmtProcessName", "%(processName)s"), ("fmtHost", "%(host)s"), ("fmtMessage", "%(message)s"),
)
_SIMPLE_PARTS = ("name", "levelno", "levelname", "pathname", "filename", "module", "lineno", "funcName",
                 "created", "msecs", "relativeCreated", "thread", "threadName", "process", "processName",
                 "host", "message")


def _partMethodName(part):
    return "format" + part[0].upper() + part[1:]


class ExtendedFormatter(_logging.Formatter):
    """Formats every record attribute with its own setting (fmtName,
    fmtLevelname, ...), then fills the line format `fmt` with the finished
    parts, so `fmt` must use the string conversion for every part."""

    def __init__(self, fmt="%(asctime)s - %(levelname)s - %(name)s - %(message)s", **settings):
        _logging.Formatter.__init__(self)
        self.fmt = fmt
        for name, default in _PART_SETTINGS:
            setattr(self, name, settings.pop(name, default))
        if settings:
            raise TypeError("unknown formatter settings: %s" % ", ".join(sorted(settings)))

    def formatTime(self, record, datefmt=None):
        when = _time.strftime(datefmt or self.fmtDatetime, _time.localtime(record.created))
        return self.fmtAsctime % {"datetime": when, "msecs": record.msecs}

    def formatSimple(self, record, part):
        setting = getattr(self, "fmt" + part[0].upper() + part[1:], None)
        if setting is None:
            setting = "%%(%s)s" % part
        return setting % {part: getattr(record, part)}

    def formatAsctime(self, record):
        return self.formatTime(record)

    def formatException(self, ei):
        from kernel.util.errors import formatException
        text = formatException(excInfo=ei)
        return text[:-1] if text.endswith("\n") else text

    def prepare(self, record):
        record.message = record.getMessage()
        parts = {}
        if "%(asctime)" in self.fmt:
            record.asctime = parts["asctime"] = self.formatTime(record)
        if not hasattr(record, "host"):
            record.host = "localhost"
        if record.exc_text:
            message = str(record.message)
            if not message.endswith("\n"):
                message += "\n"
            record.message = message + record.exc_text
        for attr in list(record.__dict__):
            if attr in parts or "%%(%s)" % attr not in self.fmt:
                continue
            method = getattr(self, _partMethodName(attr), None)
            if method is None:
                method = _types.MethodType(lambda self, record, _attr=attr: self.formatSimple(record, _attr), self)
                setattr(self, _partMethodName(attr), method)
            parts[attr] = method(record)
        return parts

    def format(self, record):
        return self.fmt % self.prepare(record)


def _simplePartMethod(part):
    return lambda self, record: self.formatSimple(record, part)


for _part in _SIMPLE_PARTS:
    setattr(ExtendedFormatter, _partMethodName(_part), _simplePartMethod(_part))
del _part


class ColoredFormatter(ExtendedFormatter):
    """`ExtendedFormatter` that colours parts and levels on a terminal.

    Keywords "color<Part>" and "level<Level>" take a colour name, "+" for
    bold (colorName="cyan+"); hungryLevels maps a level to the parts that
    take its colour ("full": the whole line)."""

    COLORS = dict((name, 30 + i) for i, name in enumerate(
        ("BLACK", "RED", "GREEN", "YELLOW", "BLUE", "MAGENTA", "CYAN", "WHITE")))
    COLOR_SEQ = "\033[0;%dm"
    BOLD_COLOR_SEQ = "\033[1;%dm"
    RESET_SEQ = "\033[m"
    ALIASES = dict((alias, level) for level, names in _levelNameAliases.items() for alias in names)
    ALIASES.update({"NORMAL": _logging.INFO, "UNKNOWN": _logging.NOTSET})

    def __init__(self, useColors=True, hungryLevels=None, **kwargs):
        colorKeywords = dict((k, kwargs.pop(k)) for k in list(kwargs) if k.startswith(("color", "level")))
        ExtendedFormatter.__init__(self, **kwargs)
        from kernel.util.console import isTerminal
        self.useColors = bool(useColors) and isTerminal()
        self.colorMap = {
            "levels": {
                protocolLevel: ("WHITE", True), _logging.DEBUG: ("BLACK", True), _logging.INFO: ("GREEN", False),
                _logging.WARNING: ("YELLOW", True), _logging.ERROR: ("RED", False),
                _logging.CRITICAL: ("RED", True),
            },
            "parts": {"asctime": ("BLACK", True), "name": ("CYAN", True), "host": ("BLACK", True)},
        }
        self.hungryLevels = {_logging.CRITICAL: ["full"], _logging.ERROR: ["message", "levelname"]}
        for key, value in colorKeywords.items():
            info = (value.rstrip("+").upper(), value.endswith("+"))
            if key.startswith("color"):
                self.colorMap["parts"][key[len("color"):].lower()] = info
            else:
                self.colorMap["levels"][self.ALIASES[key[len("level"):].upper()]] = info
        for level, parts in (hungryLevels or {}).items():
            self.hungryLevels[self.ALIASES[level.upper()]] = list(parts)

    def colorize(self, string, info):
        color, isBold = info
        return (self.BOLD_COLOR_SEQ if isBold else self.COLOR_SEQ) % self.COLORS[color] + string + self.RESET_SEQ

    def format(self, record):
        if record.exc_info and not record.exc_text:
            record.exc_text = self.formatException(record.exc_info)
        if not self.useColors:
            return ExtendedFormatter.format(self, record)
        parts = self.prepare(record)
        level = self.ALIASES.get(record.levelname, record.levelno)
        levelColor = self.colorMap["levels"].get(level)
        hungry = self.hungryLevels.get(level, ["levelname"]) if levelColor else []
        if "full" in hungry:
            return self.colorize(self.fmt % parts, levelColor)
        colored = dict(parts)
        for part, info in self.colorMap["parts"].items():
            if part in parts:
                colored[part] = self.colorize(parts[part], levelColor if part in hungry else info)
        if levelColor:
            for part in ["levelname"] + list(hungry):
                if part in parts:
                    colored[part] = self.colorize(colored[part], levelColor)
        return self.fmt % colored


class MessageAdapter(_logging.LoggerAdapter):
    """Logs every message through the format `fmt` filled with fixed data."""

    def __init__(self, logger, fmt="%(message)s", data=None):
        data = {} if data is None else data
        assert "message" not in data, "data must not hold the key 'message'"
        _logging.LoggerAdapter.__init__(self, logger, data)
        self.fmt = fmt

    def process(self, msg, kwargs):
        values = dict(self.extra)
        values["message"] = msg
        return self.fmt % values, kwargs

    def getChild(self, suffix):
        return type(self)(self.logger.getChild(suffix), self.fmt, dict(self.extra))


_NOT_GIVEN = object()


def _streamIsTerminal(handler):
    if not isinstance(handler, _logging.StreamHandler):
        return False
    from kernel.util.console import isTerminal
    try:
        return isTerminal(handler.stream.fileno())
    except (AttributeError, ValueError, OSError):
        return False


def initialize(logger=_NOT_GIVEN, level=_NOT_GIVEN, levelChars=_NOT_GIVEN, handler=_NOT_GIVEN,
               formatter=_NOT_GIVEN, appendHost=False):
    """Sets a logger (default: the root) up with a coloured stream handler on
    standard error; each argument left out takes its default, None leaves
    that setting as it is."""
    if logger is _NOT_GIVEN:
        logger = _logging.getLogger()
    if level is _NOT_GIVEN:
        logger.setLevel(_logging.DEBUG)
    elif level is not None:
        logger.setLevel(level)
    if levelChars is _NOT_GIVEN:
        renameLevels(1)
    elif levelChars is not None:
        renameLevels(levelChars)
    if handler is _NOT_GIVEN:
        handler = _logging.StreamHandler(_sys.stderr)
        handler.setLevel(protocolLevel)
    elif handler is None:
        raise AssertionError("Need handler")
    if appendHost:
        fmt = "%(asctime)s %(host)s %(levelname)s %(name)s  %(message)s"
    else:
        fmt = "%(asctime)s %(levelname)s %(name)s  %(message)s"
    if formatter is _NOT_GIVEN:
        formatter = ColoredFormatter(
            useColors=_streamIsTerminal(handler), fmt=fmt, fmtName="[%(name)-7s]",
            fmtLevelname="[%(levelname)-1s]", fmtAsctime="%(datetime)s.%(msecs)003d",
            hungryLevels={"info": ["message"], "debug": ["message"], "protocol": ["message"],
                          "warning": ["message"], "error": ["message", "name"]})
    if formatter:
        handler.setFormatter(formatter)
    logger.addHandler(handler)
    return logger
