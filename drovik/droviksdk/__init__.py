"""The first generation of the task SDK, kept so that its task types still run.
Modules load on first use."""

from drovik.common.lazy import package_exports

__revision__ = 0
__modules__ = ("channel", "copy", "drovikapi", "environments", "errors", "network", "parameters", "paths",
               "process", "ssh", "svn", "task", "util")

__getattr__, __dir__ = package_exports(__name__, __modules__)
