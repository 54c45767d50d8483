"""What every part of the archive module shares: how a refusal is raised and shown, what reading or unpacking may
raise besides one, and the rule for a member's name (library.python.safepath's, with its limits)."""

import os
import tarfile

from .. import safepath
# the rules and calls shared with the other users of safepath, by their own names (a name or a link's text as a
# refusal shows it: `shown`)
from ..safepath import DIR_FLAGS, NAME_MAX, NEW_FILE_FLAGS, PATH_MAX, Blocked, identity, lstat_at, shown  # noqa: F401

CLOEXEC = getattr(os, "O_CLOEXEC", 0)
# How many of the links a refusal names.
NAMED = 20


def _failures():
    errors = (OSError, ValueError, EOFError, OverflowError, tarfile.TarError)
    try:
        import zlib
        errors += (zlib.error,)
    except ImportError:
        pass
    try:
        import lzma
        errors += (lzma.LZMAError,)
    except ImportError:
        pass
    return errors


# What reading or unpacking a member may raise besides a refusal.
FAILURES = _failures()


class Refused(tarfile.TarError):
    """A member refused, or a header that cannot be read; the message names the member."""


def cut(text):
    """`text` whole up to PATH_MAX characters, else its start and "..."."""
    return text if len(text) <= PATH_MAX else text[:PATH_MAX] + "..."


def listed(names):
    """Names as a refusal lists them: the first NAMED, in order, and how many more."""
    text = ", ".join(shown(name) for name in names[:NAMED])
    if len(names) > NAMED:
        text += " and {} more".format(len(names) - NAMED)
    return text


def refuse(name, why):
    raise Refused("Member {} {}".format(shown(name), why))


def joined(parts):
    return "/".join(parts)


def split(owner, name, what="name"):
    """The components of a member's name (or link target) once normalised, by the rule for names from outside;
    () is the destination itself. A name the rule refuses is a refusal of the member `owner`."""
    try:
        return safepath.split(name, what)
    except safepath.UnsafePath as ex:
        refuse(owner, ex.why)


def seekable(fileobj):
    try:
        return bool(fileobj.seekable())
    except Exception:       # no such method, or a closed file
        return False
