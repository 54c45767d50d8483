"""The path type of the SDK."""

from pathlib import Path

__all__ = ["Path"]
