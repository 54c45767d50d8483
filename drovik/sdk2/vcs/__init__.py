"""Version-control clients of task code; modules load on first use."""

from drovik.common.lazy import package_exports

__getattr__, __dir__ = package_exports(__name__, ("svn", "git", "hg", "tunnel", "zipatch"))
