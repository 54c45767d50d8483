"""Text coercion and HTML escaping."""

import sys


def force_unicode(s, encoding="utf-8", errors="strict"):
    """Text as is; bytes decoded; other objects by their text form (an exception
    whose text cannot be made by the text of its arguments)."""
    if isinstance(s, str):
        return s
    if isinstance(s, (bytes, bytearray)):
        return bytes(s).decode(encoding, errors)
    try:
        return str(s)
    except UnicodeError:
        if isinstance(s, BaseException):
            return " ".join(force_unicode(arg, encoding, errors) for arg in s.args)
        raise


def force_unicode_safe(s):
    return force_unicode(s, errors="replace")


def escape(html):
    """The text with &, < and > escaped (quotes left alone)."""
    return force_unicode(html).replace("&", "&amp;").replace("<", "&lt;").replace(">", "&gt;")


def setup_default_encoding():
    """The embedded interpreter's default encoding is already UTF-8: nothing to do."""
    return sys.getdefaultencoding()
