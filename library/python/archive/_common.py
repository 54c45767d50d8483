"""What every part of the archive module shares: how a refusal is raised and shown, what reading or unpacking may
raise besides one, and the rule for a member's name."""

import os
import tarfile

# The kernel's limits: a path or a link's text is at most PATH_MAX - 1 bytes, a lookup follows at most 40 links.
PATH_MAX = 4095
MAX_LINKS = 40
# Names deeper than this are refused: os.walk and shutil.rmtree recurse once per directory.
MAX_DEPTH = 256
CLOEXEC = getattr(os, "O_CLOEXEC", 0)
# Directories walked into, never through a link.
DIR_FLAGS = os.O_RDONLY | os.O_DIRECTORY | os.O_NOFOLLOW | CLOEXEC
# Directories looked through when resolving links: O_PATH needs no read permission.
LOOKUP_FLAGS = (getattr(os, "O_PATH", 0) or os.O_RDONLY) | os.O_DIRECTORY | os.O_NOFOLLOW | CLOEXEC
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


def shown(text):
    """A name or a link's text as a refusal shows it: quoted, its first PATH_MAX characters."""
    return repr(text) if len(text) <= PATH_MAX else repr(text[:PATH_MAX]) + "..."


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
    """The components of a member's name (or link target) once normalised; () is the destination itself."""
    if not name:
        refuse(owner, "has an empty {}".format(what))
    if "\0" in name:
        refuse(owner, "has a NUL in its {}".format(what))
    if name.startswith("/"):
        refuse(owner, "has an absolute {}".format(what))
    parts = tuple(part for part in name.split("/") if part not in ("", "."))
    if ".." in parts:
        refuse(owner, "has '..' in its {}".format(what))
    if len(os.fsencode(joined(parts))) > PATH_MAX:
        refuse(owner, "has a {} longer than {} bytes".format(what, PATH_MAX))
    if len(parts) > MAX_DEPTH:
        refuse(owner, "has a {} more than {} directories deep".format(what, MAX_DEPTH))
    return parts


def lstat(fd, name):
    try:
        return os.stat(name, dir_fd=fd, follow_symlinks=False)
    except FileNotFoundError:
        return None


def identity(fd):
    st = os.fstat(fd)
    return st.st_dev, st.st_ino


def seekable(fileobj):
    try:
        return bool(fileobj.seekable())
    except Exception:       # no such method, or a closed file
        return False
