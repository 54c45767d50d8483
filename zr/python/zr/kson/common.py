"""The error of the KSON reader and writer."""

from zr.common import ZrError


class KsonError(ZrError):
    """A KSON parse or write failure; parse errors carry "line", "position" and
    "offset", write errors "row_index" and "row_key_path"."""
