"""Conversions between bytes and text with fixed defaults (UTF-8, replacing errors)."""

from library.python.strings.strings import (  # noqa: F401
    DEFAULT_ENCODING,
    ENCODING_ERRORS_POLICY,
    encode,
    ensure_str_deep,
    fs_encoding,
    get_stream_encoding,
    guess_default_encoding,
    left_strip,
    locale_encoding,
    stringize_deep,
    to_basestring,
    to_str,
    to_unicode,
    unicodize_deep,
)
