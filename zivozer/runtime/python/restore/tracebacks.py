"""The text and frames: the child's traceback text read for the failure's own
block, its frames rebuilt and its source kept in a note.

The rebuilt frames are those of the failure's own block of the traceback text, at
most the innermost `_TRACEBACK_FRAMES_LIMIT`, named so that no file is opened to
show them; a note carries the child's traceback with its source lines, which the
rebuilt frames cannot show. Finding the block and the frames costs the text's
length: no object is made for each of its lines.
"""

import collections
import re
import types

# tblib is imported with the package: the module of another interpreter that it tries
# first is marked absent by the executable's startup, so it is never searched for on
# sys.path, where a file of that name in a test's directory would run.
import tblib

from zivozer.runtime.python.restore.classes import _MISSING, _exception_dict
from zivozer.runtime.python.restore.exceptions import _LINE_NUMBER_LIMIT
from zivozer.runtime.python.restore.results import _PACKAGE


def _display_name(remote_type):
    # The name the interpreter prints for the class (module omitted for builtins).
    module, _, name = remote_type.partition(":")
    if not name:
        return remote_type
    if module in ("builtins", "__main__"):
        return name
    return module + "." + name


# The traceback text. The interpreter's report of a failure ends with the failure's
# own block: "Traceback (most recent call last):", its frames (each line indented),
# the line of its class and text, its text's other lines and its notes; the blocks of
# its cause or context come before it, each followed by the lines that tell how the
# next follows it. An exception group's own block is indented by a margin, its first
# line marked, and its exceptions follow it. The failure's text may hold any lines,
# another traceback's among them: its own block is the one whose own line and text
# are the failure's text, when that is known (see _own_block).
_HEADER = "Traceback (most recent call last):"
_CHAIN_LINES = ("\n\nThe above exception was the direct cause of the following exception:\n\n",
                "\n\nDuring handling of the above exception, another exception occurred:\n\n")
# The characters of the start of a text that a class makes by code of its own that
# are compared with its arguments' text.
_HINT_LIMIT = 256
_GROUP_HEADER = "  + Exception Group Traceback (most recent call last):"
_GROUP_MARGIN = "  | "
_GROUP_MARGINS = re.compile(r"^  \| ", re.MULTILINE)


class _Block(object):
    """The failure's own block of a traceback text: the text of its frames, the text
    before its own line (its cause's and context's blocks and its frames, for the
    note), its text (None when its own line is not found) and its own line with it."""

    __slots__ = ("frames", "before", "text", "shown")

    def __init__(self, frames, before, text, shown=None):
        self.frames = frames
        self.before = before
        self.text = text
        self.shown = shown


def _line_at(text, start, line, end):
    """The start of the last line of text[:end] that is `line`, from `start` on, or -1."""
    while end > start:
        found = text.rfind(line, start, end)
        if found < 0:
            return -1
        after = found + len(line)
        if (found == 0 or text[found - 1] == "\n") and (after == len(text) or text[after] == "\n"):
            return found
        end = found
    return -1


def _first_unindented(text, start, end):
    """The start of the first line of text[start:end] that does not begin with a
    space, or `end`."""
    while start < end:
        if text[start] != " ":
            return start
        line_end = text.find("\n", start, end)
        if line_end < 0:
            return end
        start = line_end + 1
    return end


def _own_line_text(text, start, end, display, prefix):
    """The text of the failure when the line at `start` is its own ("<class>: <text>",
    `prefix` being "<class>: ", or "<class>" alone), up to `end`; else None."""
    line_end = text.find("\n", start, end)
    line_end = end if line_end < 0 else line_end
    if text.startswith(prefix, start, line_end):
        return text[start + len(prefix):end]
    if line_end - start == len(display) and text.startswith(display, start):
        return ""
    return None


def _notes_end(text, end, notes):
    """Where the failure's text ends in text[:end]: before its notes, as the report
    shows them, when the failure holds them as a list of texts."""
    if type(notes) is list and notes and all(type(note) is str for note in notes):
        shown = "\n" + "\n".join(notes)
        if text.endswith(shown, 0, end):
            return end - len(shown)
    return end


def _without_last_break(text):
    return text[:-1] if text.endswith("\n") else text


def _own_block(display, tb, notes, shown=None):
    """The failure's own block. When `shown` is the failure's text, it is the block
    whose own line and text are that text, under a header, at the end of the text
    before the failure's notes. Else (a text that its class makes by code of its own,
    of which `shown` is its arguments' text, or a value made of other values than the
    child's) it is one of the blocks whose first unindented line after their header
    is an own line of the failure's class: of those that begin the text or follow the
    lines of a cause or context, and are not within the arguments' text (where the
    text holds it with the last header), the last whose text begins as `shown` does, else the
    last whose own line holds the first line of `shown` (what such a class shows
    mostly begins with its message, or holds it there), else the last of them;
    else the last block of all (a text that holds a traceback of its class, with no
    block but the failure's before it). Its text is read forward to its notes.
    Without any, the frames of the last header's block, and the text after the last
    own line of all (a failure with no frames)."""
    body = _without_last_break(tb)
    end = _notes_end(body, len(body), notes)
    prefix = display + ": "
    if display and shown is not None:
        block = _block_showing(body, end, display, prefix, shown)
        if block is not None:
            return block
    start_of_text = shown[:_HINT_LIMIT] if shown else None
    first_line = start_of_text.partition("\n")[0] if shown else None
    found = [None, None, None, None]  # (frames, own line) of the last block of each preference
    frames = None
    header = end
    within = None
    while display and found[0] is None:
        header = _line_at(body, 0, _HEADER, header)
        if header < 0:
            break
        if within is None:
            within = _arguments_text_at(body, end, shown, header)
        start = min(header + len(_HEADER) + 1, end)
        own = _first_unindented(body, start, end)
        if frames is None:
            frames = body[start:own]
        line_end = _own_line_end(body, own, end, display, prefix) if own < end else -1
        if line_end >= 0:
            text = own + len(prefix)
            if within[0] <= header < within[1] or not (
                    header == 0 or any(body.endswith(lines, 0, header) for lines in _CHAIN_LINES)):
                rank = 3  # within a text: a traceback that the text holds
            elif start_of_text and body.startswith(start_of_text, text, end):
                rank = 0
            elif first_line and body.find(first_line, text, line_end) >= 0:
                rank = 1
            else:
                rank = 2
            if found[rank] is None:
                found[rank] = (start, own)
    for chosen in found:
        if chosen is not None:
            start, own = chosen
            return _Block(body[start:own], body[:max(own - 1, 0)], _own_line_text(body, own, end, display, prefix),
                          body[own:end])
    if frames is None:
        header = _line_at(body, 0, _HEADER, end)
        if header >= 0:
            start = min(header + len(_HEADER) + 1, end)
            frames = body[start:_first_unindented(body, start, end)]
    own, text = _last_own_line(body, end, display, prefix)
    if text is None:
        return _Block(frames or "", body, None)
    return _Block(frames or "", body[:max(own - 1, 0)], text, body[own:end])


def _arguments_text_at(body, end, shown, last_header):
    """(start, end) of the arguments' text `shown` where body[:end] holds it with its
    last header line at `last_header`, the last header of the text; (0, 0) when it does
    not. A text that its class makes of its message (before or after a text of its
    own) holds the message whole; a traceback that the message holds is there, with
    every block of it, its cause's and context's too, and the failure's own block
    before it. Read by one comparison of the arguments' text, wherever the child
    put its lines."""
    last = _line_at(shown, 0, _HEADER, len(shown)) if shown else -1
    at = last_header - last
    if last < 0 or at < 0 or at + len(shown) > end or not body.startswith(shown, at):
        return 0, 0
    return at, at + len(shown)


def _own_line_end(body, start, end, display, prefix):
    """The end of the line at `start` when it is an own line of the failure's class
    ("<class>: <text>" or "<class>" alone), else -1."""
    line_end = body.find("\n", start, end)
    line_end = end if line_end < 0 else line_end
    own = body.startswith(prefix, start, line_end) or (
        line_end - start == len(display) and body.startswith(display, start))
    return line_end if own else -1


def _block_showing(body, end, display, prefix, shown):
    """The block whose own line and text, up to `end`, are "<class>: <shown>" (or the
    class alone for an empty text), under a header; None without one."""
    own = end - len(shown) - len(prefix) if shown else end - len(display)
    if own < 0 or (own and body[own - 1] != "\n"):
        return None
    if not (body.startswith(prefix, own) and body.startswith(shown, own + len(prefix), end) if shown
            else body.startswith(display, own, end)):
        return None
    # The frames are the indented lines right above the own line, the header above them.
    start = own
    while start > 0:
        line = body.rfind("\n", 0, start - 1) + 1
        if body.startswith(" ", line, start):
            start = line
            continue
        if start - 1 - line == len(_HEADER) and body.startswith(_HEADER, line):
            return _Block(body[start:own], body[:max(own - 1, 0)], shown, body[own:end])
        break
    return None


def _last_own_line(body, end, display, prefix):
    """(the start of the last line of body[:end] that is a failure's own line, the
    text after it), read from the last line up in place (a text of many short lines
    is not made an object for each); (-1, None) without one."""
    stop = end
    while display:
        start = body.rfind("\n", 0, stop) + 1
        text = _own_line_text(body, start, end, display, prefix)
        if text is not None:
            return start, text
        if not start:
            break
        stop = start - 1
    return -1, None


def _own_group_block(display, tb, notes):
    """The own block of an exception group: the lines in the margin that follow the
    last header of a group at the top, without the margin. The text before its own
    line and its exceptions' blocks after it are its note."""
    body = _without_last_break(tb)
    header = _line_at(body, 0, _GROUP_HEADER, len(body))
    if header < 0:
        return None
    start = min(header + len(_GROUP_HEADER) + 1, len(body))
    block_end = start
    while block_end < len(body) and body.startswith(_GROUP_MARGIN, block_end):
        line_end = body.find("\n", block_end)
        block_end = len(body) if line_end < 0 else line_end + 1
    block = _without_last_break(_GROUP_MARGINS.sub("", body[start:block_end]))
    end = _notes_end(block, len(block), notes)
    own = _first_unindented(block, 0, end)
    text = _own_line_text(block, own, end, display, display + ": ") if own < end else None
    if text is None:
        return _Block(block[:own], body, None)
    own_raw = start + own + len(_GROUP_MARGIN) * block.count("\n", 0, own)
    before = body[:max(own_raw - 1, 0)]
    if block_end < len(body):
        before += "\n" + body[block_end:]
    return _Block(block[:own], before, text, block[own:end])


def _text(value):
    try:
        return str(value)
    except Exception:
        return None


def _failure_block(display, tb, notes, group, shown=None):
    block = _own_group_block(display, tb, notes) if group else None
    return block if block is not None else _own_block(display, tb, notes, shown)


# Frames rebuilt from a child's traceback: the innermost ones, with line numbers
# that a traceback holds (a C int).
_TRACEBACK_FRAMES_LIMIT = 100
_FRAME_NAME_PREFIX = "<zivozer child: "


def _child_frame():
    # The code of every rebuilt frame, renamed after the child's file and function.
    # It never runs: a frame is taken from a generator that is not started.
    yield


def _frame_file_name(filename):
    """The file name of a rebuilt frame: the child's path in angle brackets, which
    linecache and the interpreter take for a name that is no file, so formatting
    the failure in the parent reads nothing from the parent's disk. A frame that the
    child rebuilt in turn from its own child keeps its name."""
    if filename.startswith(_FRAME_NAME_PREFIX) and filename.endswith(">"):
        return filename
    return "{}{}>".format(_FRAME_NAME_PREFIX, filename)


# What str.splitlines splits a text at, as tblib splits the traceback.
_LINE_BREAK = re.compile("\r\n|[\n\r\x0b\x0c\x1c\x1d\x1e\x85\u2028\u2029]")


def _lines(text):
    """The lines of `text`, as str.splitlines makes them, one at a time."""
    start = 0
    for match in _LINE_BREAK.finditer(text):
        yield text[start:match.start()]
        start = match.end()
    if start < len(text):
        yield text[start:]


def _frame_lines(text, frame_line):
    """The innermost `_TRACEBACK_FRAMES_LIMIT` lines of the text that tblib's
    non-strict parser reads as frames (`frame_line` is its pattern), of those with
    a line number that a traceback holds."""
    lines = collections.deque(maxlen=_TRACEBACK_FRAMES_LIMIT)
    for line in _lines(text):
        line = line.rstrip()
        match = frame_line.match(line)
        if match is not None:
            lineno = match.group("tb_lineno")
            if len(lineno) <= len(str(_LINE_NUMBER_LIMIT)) and 0 < int(lineno) <= _LINE_NUMBER_LIMIT:
                lines.append(line)
    return lines


def _rebuilt_traceback(frames_text):
    """A traceback object with the frames that the text of a block's frames names
    (at most the innermost `_TRACEBACK_FRAMES_LIMIT`), or None when it names none.
    Making a frame costs the same whatever its line number: nothing is compiled or
    run. Only the frames kept are parsed: tblib makes an object of some hundred times
    the bytes of its line for every frame that it parses."""
    if not frames_text:
        return None
    lines = _frame_lines(frames_text, tblib.FRAME_RE)
    if not lines:
        return None
    parsed = tblib.Traceback.from_string("\n".join(lines), strict=False)
    frames = []
    while parsed is not None:
        code = parsed.tb_frame.f_code
        frames.append((code.co_filename, parsed.tb_lineno, code.co_name or "?"))
        parsed = parsed.tb_next
    namespace = {"__name__": _PACKAGE}
    tb = None
    for filename, lineno, name in reversed(frames):
        code = _child_frame.__code__.replace(
            co_filename=_frame_file_name(filename), co_name=name, co_qualname=name, co_firstlineno=lineno)
        frame = types.FunctionType(code, namespace)().gi_frame
        tb = types.TracebackType(tb, frame, -1, lineno)
    return tb


CHILD_TRACEBACK_NOTE = "Traceback of the zivozer run:\n"


def _add_child_source(value, frames_text):
    """Adds to a restored failure a note of the child's own traceback up to its
    text: its frames with their source lines, which the rebuilt frames cannot show
    (their files are not read). Nothing is added to a value whose notes are not a
    list, as the child sent them."""
    if not frames_text.strip():
        return
    notes = _exception_dict(value).get("__notes__", _MISSING)
    if notes is _MISSING or type(notes) is list:
        BaseException.add_note(value, CHILD_TRACEBACK_NOTE + frames_text)
