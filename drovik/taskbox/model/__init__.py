"""Task documents and task code: update rules and bridges. Names load on first use."""

from drovik.common.lazy import package_exports

__getattr__, __dir__ = package_exports(__name__, ("bridge", "update"), {
    name: "bridge" for name in ("LocalTaskBridge", "RemoteTaskBridge", "TaskboxSdkTaskWrapper")})
