"""Restoring a child zivozer's failure in its parent.

A child's failure is raised again in the parent as the child's own exception
class and value, with a traceback rebuilt from the child's traceback text. The
result is data from another run, so restoring it runs nothing of its choosing,
imports nothing, reads no file and costs no more than its size.

Its parts, each with its rules:
- opcodes: the pickled value read opcode by opcode, each opcode's cost bounded;
- values: the value made of plain values, exceptions and StandIns, each part
  counted before it is made;
- classes: classes found and inspected without running code of theirs;
- declared: what the program's packages declare of their errors in place of their
  code (how they are rebuilt and shown), and the restore of the libraries';
- exceptions: the child's exceptions made without code of their classes;
- tracebacks: the failure's own block of the traceback text, its frames and note;
- results: NonImportableException, which a failure that cannot be restored comes
  back as, and StandIn, which an object that only code of its own makes is kept as.
"""

import logging

from zivozer.runtime.python.restore.classes import _derives, _exception_dict, _type_mro
from zivozer.runtime.python.restore.exceptions import _GROUP, _SYNTAX, _exception_class, _shown_as_child
# A StandIn pickles as a call of _stand_in, which its pickle names as this package's.
from zivozer.runtime.python.restore.results import NonImportableException, StandIn, _stand_in  # noqa: F401
from zivozer.runtime.python.restore.tracebacks import (
    CHILD_TRACEBACK_NOTE, _add_child_source, _display_name, _failure_block, _rebuilt_traceback, _text)
from zivozer.runtime.python.restore.values import _exception_value

logger = logging.getLogger(__name__)

# The most of the reason for a refusal that its warning shows: a reason may quote what
# the child sent (a line of its pickle, its class path) whole.
_REASON_LIMIT = 1024


def _reason(exc):
    text = _text(exc)
    if text is None:
        return type(exc).__name__
    if len(text) > _REASON_LIMIT:
        return "{}... ({} characters more)".format(text[:_REASON_LIMIT], len(text) - _REASON_LIMIT)
    return text


def _restored(job_result):
    """(exception class, exception value, traceback, the child's traceback before
    its text, or None for a failure that is not restored)."""
    error = job_result.python_error
    display = _display_name(error.et)
    cls = None
    try:
        cls = _exception_class(error.et)
        value, info, rebuilder = _exception_value(error.ev, cls)
        # What the restored value shows, before a class made for it shows the child's
        # text: its text, or, for a class that makes its text by code of its own, the
        # text of its arguments.
        shown = _text(value)
        block = _failure_block(display, error.tb, _exception_dict(value).get("__notes__"), info.kind == _GROUP,
                               shown)
        _shown_as_child(value, info, rebuilder, block.text)
        frames_text = block.before
        if block.text is not None and info.kind != _SYNTAX and _text(value) != block.text:
            # Made of other values than the child's (by a constructor that is not run),
            # it shows otherwise: the note ends with the failure as the child showed it.
            frames_text += "\n" + block.shown
    except Exception as exc:
        logger.warning("Failed to recover base exception: %s", _reason(exc))
        group = cls is not None and _derives(_type_mro(cls), BaseExceptionGroup)
        block = _failure_block(display, error.tb, None, group)
        value = NonImportableException(error.et, block.text or "", error.tb)
        if error.tb:
            value.add_note(CHILD_TRACEBACK_NOTE + error.tb.rstrip("\n"))
        cls = NonImportableException
        frames_text = None
    return cls, value, _rebuilt_traceback(block.frames), frames_text


def exception_tuple(job_result):
    """(exception class, exception value, traceback) of a failed job result."""
    return _restored(job_result)[:3]


def reraise(job_result):
    """Raises the failure of a job result with the child's traceback."""
    _, value, tb, frames_text = _restored(job_result)
    if frames_text is not None:
        _add_child_source(value, frames_text)
    raise BaseException.with_traceback(value, tb)
