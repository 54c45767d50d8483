"""Compression types of stored resources and the random-access index of
gzip-compressed tars."""

from drovik.common.mossbin.compression.base import CompressionType, Index, archive_type  # noqa: F401
