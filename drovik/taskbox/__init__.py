"""The task box: runs operations of task types inside tasks binaries.
Sub-modules load on first use."""

from drovik.common.lazy import package_exports
from drovik.taskbox.age import AGE, REQUIRED_AGE  # noqa: F401

__getattr__, __dir__ = package_exports(__name__, (
    "age", "binary", "client", "config", "errors", "model", "statistics", "utils", "worker"))
