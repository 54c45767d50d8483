"""KPath parsing: a path, optionally preceded by a KSON attribute map and followed
by a column selection and row ranges."""

from .parser import KPathError, RichKPath, parse_kpath, tokenize  # noqa: F401
