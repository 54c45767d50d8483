"""Text formatting: tables, sizes, times, identifiers, host lists with braces,
tokens in logs and colours derived from texts.

    str2size("15K")                        # 15360
    size2str(1536)                         # "1.50KiB"
    td2str(3661)                           # "01h 01m 01s"
    ident("CamelCase2SnakeCase4ALL")       # "CAMEL_CASE_2_SNAKE_CASE_4_ALL"
    brace_expansion(["a{1,2}b{p,q}"])      # ["a1bp", "a2bp", "a1bq", "a2bq"]
"""

import datetime
import re
import string
import traceback

from kernel.util.misc import dt2str, size2str as _size2str, td2str  # noqa: F401

_ANSI_COLOR = re.compile(r"\x1b\[[0-9;]*m")


def print_table(data, printer=print):
    """Prints rows of strings framed by "|" and "+"-"-" rules; a row of None is
    a rule, a None cell after the first is blank with a blank separator."""
    widths = []
    for row in data:
        if row is None:
            continue
        for index, cell in enumerate(row):
            size = len(_ANSI_COLOR.sub("", cell)) if cell is not None else 0
            if index < len(widths):
                widths[index] = max(widths[index], size)
            else:
                widths.append(size)
    rule = "+" + "+".join("-" * (width + 2) for width in widths) + "+"
    printer(rule)
    for row in data:
        if row is None:
            printer(rule)
            continue
        line = ""
        for index, width in enumerate(widths):
            cell = row[index] if index < len(row) else None
            text = cell if cell is not None else ""
            line += ("|" if index == 0 or cell is not None else " ")
            line += " " + text + " " * (width - len(_ANSI_COLOR.sub("", text))) + " "
        printer(line + "|")
    printer(rule)


SIZE_SUFFIXES = ("B", "K", "M", "G", "T")


def str2size(value):
    """A size in bytes from a number or a text with a binary suffix: "1.5M" is 1572864."""
    if isinstance(value, (int, float)):
        return int(value)
    if value and value[-1] in SIZE_SUFFIXES:
        return int(float(value[:-1]) * 1024 ** SIZE_SUFFIXES.index(value[-1]))
    return int(value)


_SIZE_UNITS = " KMGTPEZY"


def size2str(size, till=None):
    """A size in bytes as text with two decimals and a binary unit; `till` (one
    letter of " KMGTPEZY") stops the division at that unit."""
    if till is None:
        return _size2str(size)
    size = float(size)
    for unit in _SIZE_UNITS:
        if abs(size) < 1024 or unit == till or unit == _SIZE_UNITS[-1]:
            break
        size /= 1024
    return "%.2fbyte(s)" % size if unit == " " else "%.2f%siB" % (size, unit)


TIME_FORMAT = "%Y-%m-%d %H:%M:%S"


def str2dt(s):
    return None if s == "None" else datetime.datetime.strptime(s, TIME_FORMAT)


def utcdt2iso(v=None):
    """ISO 8601 text of a date-time (default: now in UTC) followed by "Z"."""
    if v is None:
        v = datetime.datetime.utcnow()
    return v.isoformat() + "Z"


def rst2html(txt):
    """The body HTML of the reStructuredText rendering of txt when the setting
    server.web.rst2html is on; else txt as text. Directives that read files or
    pass raw markup through are off: the text may come from users."""
    from drovik.common.config import Registry
    from drovik.common.encoding import force_unicode

    if not Registry().server.web.rst2html:
        return force_unicode(txt)
    from docutils.core import publish_parts
    from docutils.writers import html4css1

    class _BodyWriter(html4css1.Writer):
        # Only the body is wanted: no page template (a file) is read.
        def apply_template(self):
            return ""

    overrides = {
        "input_encoding": "unicode", "output_encoding": "unicode", "_disable_config": True,
        "file_insertion_enabled": False, "raw_enabled": False, "report_level": 5, "halt_level": 5,
        "stylesheet_path": "", "stylesheet": "", "embed_stylesheet": False,
    }
    return publish_parts(force_unicode(txt), writer=_BodyWriter(), settings_overrides=overrides)["body"]


def format_exception():
    """The current exception's traceback as text, undecodable bytes replaced."""
    return traceback.format_exc().encode("utf-8", "replace").decode("utf-8", "replace")


def ident(name):
    """CamelCase to UPPER_SNAKE_CASE; an all-upper-case name is returned as is."""
    if name.isupper():
        return name
    upper, lower, digits = string.ascii_uppercase, string.ascii_lowercase, string.digits
    out = []
    state = 0
    for char in name:
        if char == "_":
            out.append("_")
            state = 1
        elif char in digits:
            if state == 0:
                raise ValueError("Invalid identifier: {!r}".format(name))
            out.append("_" + char if state in (3, 4) else char)
            state = 2
        elif char in upper:
            out.append("_" + char if state in (2, 4) else char)
            state = 1 if state == 0 else 3
        elif char in lower:
            out.append(char.upper())
            state = 1 if state == 0 else 4
        else:
            raise ValueError("Invalid identifier: {!r}".format(name))
    return "".join(out)


_TOKEN_MASK = "********"


def obfuscate_token(token):
    """The form in which a token may appear in logs: a fixed mask for text or
    bytes (no character of the token shows), any other value unchanged."""
    if isinstance(token, (str, bytes)):
        return _TOKEN_MASK
    return token


_BRACES = re.compile(r"([^{]*){(?:(?:((?:0*)(\d+))\.\.((?:0*)(\d+)))|([^{}\s]+))}([^{}]*)")


def _range(first, last):
    a, b = int(first), int(last)
    padded = any(bound.startswith("0") and len(bound) > 1 for bound in (first, last))
    width = max(len(first), len(last)) if padded else min(len(first), len(last))
    step = 1 if a <= b else -1
    return [str(number).zfill(width) for number in range(a, b + step, step)]


def _expand_word(word):
    matches = list(_BRACES.finditer(word))
    if not matches or "".join(m.group(0) for m in matches) != word:
        return [word]  # no braces, or a form that is not supported (nested braces)
    results = [""]
    for m in matches:
        prefix, first, last, items, suffix = m.group(1), m.group(2), m.group(4), m.group(6), m.group(7)
        values = _range(first, last) if items is None else items.split(",")
        elements = [prefix + value + suffix for value in values]
        results = [done + element for element in elements for done in results]
    return results


def brace_expansion(argv, join=None):
    """Expands shell-like braces in host lists: "node{01..03}" gives node01,
    node02, node03; successive groups multiply, the later varying slowest."""
    result = []
    for arg in argv:
        for word in arg.split():
            result.extend(_expand_word(word))
    return join.join(result) if join is not None else result


def suggest_color(octets):
    """A colour derived from a text: "#" and the CRC-24 (RFC 4880) of its code
    points as six upper-case hexadecimal digits."""
    crc = 0xB704CE
    for char in octets:
        crc ^= (char if isinstance(char, int) else ord(char)) << 16
        for _ in range(8):
            crc <<= 1
            if crc & 0x1000000:
                crc ^= 0x1864CFB
    return "#%06X" % (crc & 0xFFFFFF)
