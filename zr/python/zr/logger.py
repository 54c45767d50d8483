"""The package logger "Zr" (no propagation to the root logger)."""

import logging

from . import logger_config

logging.getLogger("zr.packages.requests.packages.urllib3").setLevel(logging.WARNING)

LOGGER = logging.getLogger("Zr")
LOGGER.propagate = False


def _level():
    if not logger_config.LOG_LEVEL:
        return logging.INFO
    name = logger_config.LOG_LEVEL.upper()
    if name == "TRACE":
        logger_config.LOG_LEVEL = "DEBUG"
        name = "DEBUG"
    if name == "NOTSET":
        raise Exception("LOG_LEVEL couldn't be defined as NOTSET")
    level = logging._nameToLevel.get(name)
    if level is None:
        raise KeyError(name)
    return level


LOGGER.setLevel(_level())

if logger_config.LOG_PATH is None:
    _handler = logging.StreamHandler()
else:
    _handler = logging.FileHandler(logger_config.LOG_PATH)
LOGGER.handlers = [_handler]

BASIC_FORMATTER = logging.Formatter(logger_config.LOG_PATTERN)
_handler.setFormatter(BASIC_FORMATTER)


def set_formatter(new_formatter):
    for handler in LOGGER.handlers:
        handler.setFormatter(new_formatter)


def debug(msg, *args, **kwargs):
    LOGGER.debug(msg, *args, **kwargs)


def info(msg, *args, **kwargs):
    LOGGER.info(msg, *args, **kwargs)


def warning(msg, *args, **kwargs):
    LOGGER.warning(msg, *args, **kwargs)


def error(msg, *args, **kwargs):
    LOGGER.error(msg, *args, **kwargs)


def exception(msg, *args, **kwargs):
    LOGGER.exception(msg, *args, **kwargs)


def log(level, msg, *args, **kwargs):
    LOGGER.log(level, msg, *args, **kwargs)
