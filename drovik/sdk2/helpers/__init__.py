"""Helpers of task code: process logs, progress, stages and core dumps.
Modules load on first use."""

from drovik.common.lazy import package_exports

_EXPORTS = {name: "process" for name in ("MemoizeCreator", "NoTimeout", "ProgressMeter", "set_parameter",
                                          "ProcessLog", "ProcessRegistry", "SingleFileStorage", "binary_resource",
                                          "binary_resource_attrs")}
# the platform's process module, every Popen of the process logged once it is asked for
_EXPORTS["subprocess"] = "popen"

__getattr__, __dir__ = package_exports(__name__, ("coredump_filter", "gdb", "popen", "process"), _EXPORTS)
