"""Settings of the package logger; ZR_LOG_LEVEL, ZR_LOG_PATTERN and ZR_LOG_PATH
override them at import."""

from .common import update_from_env

LOG_LEVEL = None
LOG_PATTERN = "%(asctime)-15s\t%(levelname)s\t%(message)s"
LOG_PATH = None

update_from_env(globals())
