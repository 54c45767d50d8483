"""Text helpers of the test library."""


def to_utf8(value):
    """The value's text form."""
    return str(value)


def to_str(s):
    """Texts are already text in this interpreter: the value itself."""
    return s


def trim_string(s, max_bytes):
    """Cuts a text (or bytes) so that its UTF-8 form has at most `max_bytes`
    bytes, on a character boundary."""
    if isinstance(s, str):
        if len(s) * 4 <= max_bytes:
            # A character takes at most 4 bytes in UTF-8.
            return s
        encoded = s.encode("utf-8")
        if len(encoded) <= max_bytes:
            return s
        return encoded[:max_bytes].decode("utf-8", errors="ignore")
    if isinstance(s, bytes):
        if len(s) <= max_bytes:
            return s
        return trim_string(s.decode("utf-8", errors="ignore"), max_bytes).encode("utf-8")
    raise TypeError("a string is expected")
