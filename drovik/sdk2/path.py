"""The path type of task code: the interpreter's standard one."""

from pathlib import Path  # noqa: F401

__all__ = ("Path",)
