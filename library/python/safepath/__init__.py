"""Paths that come from outside, and the calls that act on them without
following what another writer may put on the way.

    parts = safepath.split(name)                # UnsafePath when a rule refuses it
    with safepath.Resolver(root_fd).resolve(parts[:-1]) as place:
        ...                                     # act on parts[-1] in place.fd

A name from outside (an archive's member, a patch's action, a record's file
name) is a relative path below a root that the caller chose. `split` takes it
apart by one rule: it is text, holds no NUL, is not absolute, has no ".."
component, takes at most PATH_MAX bytes once "." and empty components are
dropped, no component takes more than NAME_MAX bytes and it is at most
MAX_DEPTH components deep. The first two limits are the kernel's, so that no
call refuses later, halfway through, what the rule let pass; the depth is
ours: the tree's users walk it recursively (os.walk, shutil.rmtree, the
interpreter's recursion stops at some thousand frames).

`Resolver` resolves components below the root as the kernel does, one lookup
at a time from directory descriptors, following the tree's own links (at most
MAX_LINKS, as the kernel) and refusing with `Outside` as soon as the walk
would leave the root. Where it ends (`Place`) is a descriptor of the directory
reached, which no later change of the names on the way redirects, and the
components below it that are not directories there.

`NewFile` replaces a name by a new file: written under a fresh name beside it,
then renamed over it, so that nothing is ever written through a link or into
a file that has other names. `open_regular` opens a regular file without
blocking, looked at first where the system lets it look without opening, and
judges what it opened by fstat: a FIFO, a device or a directory is not taken.
`others_may_write` says whether a user other than this one and root may write
a file by its mode and access ACL: write for all, or for a group someone else
may be in, or for another user or such a group by a named entry of the ACL.
`room_below` and `length_below` keep a name within PATH_MAX once it is joined
to the directory it lands in.

This module imports nothing outside the standard library, and its source keeps
to what Python 3.4 has: code that is carried to old interpreters carries it."""

import binascii
import errno
import os
import stat

__all__ = ["PATH_MAX", "NAME_MAX", "MAX_DEPTH", "MAX_LINKS", "DIR_FLAGS", "LOOKUP_FLAGS", "NEW_FILE_FLAGS",
           "UnsafePath", "Outside", "Blocked", "Changed", "Place", "Resolver", "NewFile", "split", "shown", "identity",
           "identity_of_path", "lstat_at", "resolve", "open_below", "open_regular", "group_of_others",
           "others_may_write", "room_below", "length_below"]

# The longest path the kernel takes, its terminating NUL aside (PATH_MAX - 1): also the longest text of a link.
PATH_MAX = 4095
# The longest name a directory holds, in bytes.
NAME_MAX = 255
# The deepest name taken from outside, in components: os.walk, shutil.rmtree and the tree's other users recurse
# once per directory, and the interpreter stops at some thousand frames.
MAX_DEPTH = 256
# The most links one lookup follows, as the kernel follows: more make a loop, or as good as one.
MAX_LINKS = 40

_CLOEXEC = getattr(os, "O_CLOEXEC", 0)
# A directory opened to list it or act in it, never through a link at its name.
DIR_FLAGS = os.O_RDONLY | os.O_DIRECTORY | os.O_NOFOLLOW | _CLOEXEC
# A directory opened to look names up in it: O_PATH needs no right to read it.
LOOKUP_FLAGS = (getattr(os, "O_PATH", 0) or os.O_RDONLY) | os.O_DIRECTORY | os.O_NOFOLLOW | _CLOEXEC
# A file made afresh: never one that something holds the name of already, never through a link.
NEW_FILE_FLAGS = os.O_WRONLY | os.O_CREAT | os.O_EXCL | os.O_NOFOLLOW | _CLOEXEC
_NOCTTY = getattr(os, "O_NOCTTY", 0)
_NONBLOCK = getattr(os, "O_NONBLOCK", 0)


def shown(text):
    """A name or a link's text as an error shows it: quoted, its first PATH_MAX characters."""
    if not isinstance(text, (str, bytes)):
        return repr(text)
    return repr(text) if len(text) <= PATH_MAX else repr(text[:PATH_MAX]) + "..."


def _refused(name, why):
    return "{} {}".format(shown(name), why)


class UnsafePath(ValueError):
    """A name from outside that a rule refuses. `name` is the name, `why` the rule's words, which follow a name
    ("has '..' in its name"); the message joins them."""

    def __init__(self, name, why):
        super(UnsafePath, self).__init__(_refused(name, why))
        self.name, self.why = name, why

    def __reduce__(self):
        # made again from what it was made of (its args are the joined message), so that a child's error
        # reaches its parent whole
        return type(self), (self.name, self.why), self.__dict__


class Outside(UnsafePath):
    """A name whose resolution leaves the root, follows more links than the kernel follows or takes ".." below a
    name that is not a directory there. `marked`: whether the way looked up one of the resolver's marked names."""

    marked = False


class Blocked(OSError):
    """A path runs through something that is not a directory: a link (`is_link`) or a file. `parts` are the
    components down to it; the message names them below `spelling`, the path of the directory they are below as
    the caller spells it, when it is given."""

    # what one pickled before the spelling was kept comes back without it
    spelling = None

    def __init__(self, parts, is_link, spelling=None):
        super(Blocked, self).__init__(errno.ENOTDIR, _not_a_directory(spelling, parts))
        self.parts, self.is_link, self.spelling = tuple(parts), is_link, spelling

    def __reduce__(self):
        # as UnsafePath's: OSError's own would call this constructor with (errno, message)
        return type(self), (self.parts, self.is_link, self.spelling), self.__dict__


class Changed(OSError):
    """A name that changed while it was read: another writer replaced, moved or removed it between two looks that
    had to agree (a link found there was no link once its text was read, a directory was not the one found
    before). `path`: the name as the caller spells it, which the message names."""

    def __init__(self, path):
        super(Changed, self).__init__(errno.ESTALE, "{} changed while it was read".format(shown(path)))
        self.path = path

    def __str__(self):
        return self.strerror

    def __reduce__(self):
        return type(self), (self.path,), self.__dict__


def _named(error, path):
    # the operating system's error `error`, naming `path` (the whole path, as the caller spells it)
    error.filename = path
    return error


def _spelt(spelling, parts):
    # the components `parts` below the directory the caller spells `spelling` (None: the components alone)
    return "/".join(parts) if spelling is None else os.path.join(spelling, *parts)


def _not_a_directory(spelling, parts):
    return "Not a directory: {}".format(shown(_spelt(spelling, parts)))


def _made_unsafe(name, why):
    if type(name) not in (str, bytes) or type(why) is not str:
        return None
    return (_refused(name, why),), {"name": name, "why": why}


def _made_blocked(parts, is_link, spelling=None):
    if type(parts) not in (tuple, list) or [part for part in parts if type(part) is not str] \
            or type(spelling) not in (str, type(None)):
        return None
    return (errno.ENOTDIR, _not_a_directory(spelling, parts)), {"parts": tuple(parts), "is_link": is_link,
                                                                "spelling": spelling}


def _made_changed(path):
    if type(path) not in (str, bytes):
        return None
    return (errno.ESTALE, "{} changed while it was read".format(shown(path))), {"path": path}


# How a process that restores another's failure without running code of its classes (zivozer's restore reads
# this table by its name, where its rules are written down) makes these errors of what they pickle: the
# arguments their constructors give the interpreter's class and the attributes they set.
RESTORE = {
    "UnsafePath": {"made": _made_unsafe, "again": lambda args, state: (state.get("name"), state.get("why"))},
    "Blocked": {"made": _made_blocked,
                "again": lambda args, state: (state.get("parts"), state.get("is_link"), state.get("spelling"))},
    "Changed": {"made": _made_changed, "again": lambda args, state: (state.get("path"),)},
}


_O_PATH = getattr(os, "O_PATH", 0)
# What a descriptor holds, by a name of it in /proc.
_HELD = "/proc/self/fd/{}"


def _held_name(fd):
    # the path of what the descriptor `fd` holds, as /proc tells it; None where it does not tell (no /proc, a
    # path longer than it tells, one it cannot spell from this process's root)
    try:
        name = os.readlink(_HELD.format(fd))
    except OSError:
        return None
    return name if name.startswith("/") else None


def _too_long(name, limit):
    # whether `name` takes more than `limit` bytes; a text of more than `limit` characters is not encoded
    return len(name) > limit or len(os.fsencode(name)) > limit


def split(name, what="name"):
    """The components of the relative path `name` from outside, "." and empty components dropped; () for a
    name of the root itself ("." or "./"). Raises UnsafePath, its `why` in words that follow a name and speak of
    `what` it is, for a name that is no text or no name of the file system (a lone surrogate that is no escape
    of a byte), empty, absolute, with a NUL or a ".." component, longer than PATH_MAX bytes, with a component
    longer than NAME_MAX bytes or more than MAX_DEPTH components deep. Work is linear in the name's length."""
    if not isinstance(name, str):
        raise UnsafePath(name, "has a {} that is no text".format(what))
    if not name:
        raise UnsafePath(name, "has an empty {}".format(what))
    if "\0" in name:
        raise UnsafePath(name, "has a NUL in its {}".format(what))
    if name.startswith("/"):
        raise UnsafePath(name, "has an absolute {}".format(what))
    parts = tuple(part for part in name.split("/") if part not in ("", "."))
    if ".." in parts:
        raise UnsafePath(name, "has '..' in its {}".format(what))
    if len(parts) > MAX_DEPTH:
        raise UnsafePath(name, "has a {} more than {} directories deep".format(what, MAX_DEPTH))
    try:
        if _too_long("/".join(parts), PATH_MAX):
            raise UnsafePath(name, "has a {} longer than {} bytes".format(what, PATH_MAX))
        for part in parts:
            if _too_long(part, NAME_MAX):
                raise UnsafePath(name, "has a component longer than {} bytes in its {}".format(NAME_MAX, what))
    except UnicodeError:
        raise UnsafePath(name, "has a {} that is no name of the file system".format(what))
    return parts


def identity(fd):
    """(device, inode) of what the descriptor `fd` holds."""
    status = os.fstat(fd)
    return status.st_dev, status.st_ino


def lstat_at(fd, name):
    """The status of `name` in the directory open as `fd`, a link not followed; None when nothing is there."""
    try:
        return os.stat(name, dir_fd=fd, follow_symlinks=False)
    except FileNotFoundError:
        return None


def open_below(fd, parts, make=None, flags=LOOKUP_FLAGS, spelling=None):
    """A new descriptor (of `flags`) of the directory `parts` below the directory open as `fd`, each component
    opened from the one before without following a link, and made (mode `make`) where missing when `make` is
    not None. Raises Blocked where a component is not a directory, and the error of the open or of the making
    otherwise (FileNotFoundError when it is missing and not to be made), each naming the components down to
    where it failed, below `spelling` (the path of `fd`'s directory as the caller spells it) when it is given."""
    current = os.dup(fd)
    try:
        for index, part in enumerate(parts):
            for attempt in (0, 1):
                try:
                    inner = os.open(part, flags, dir_fd=current)
                    break
                except OSError as ex:
                    if ex.errno == errno.ENOENT and make is not None and attempt == 0:
                        try:
                            os.mkdir(part, make, dir_fd=current)
                        except FileExistsError:
                            pass
                        except OSError as failed:
                            raise _named(failed, _spelt(spelling, parts[:index + 1]))
                        continue
                    if ex.errno in (errno.ELOOP, errno.ENOTDIR):
                        status = lstat_at(current, part)
                        raise Blocked(parts[:index + 1], status is not None and stat.S_ISLNK(status.st_mode),
                                      spelling)
                    raise _named(ex, _spelt(spelling, parts[:index + 1]))
            os.close(current)
            current = inner
    except BaseException:
        os.close(current)
        raise
    return current


class _Dir(object):
    """A directory below the root as a resolution reaches it: the one above (None for the root), its name there
    and its identity."""

    __slots__ = ("parent", "name", "identity")

    def __init__(self, parent, name, identity):
        self.parent, self.name, self.identity = parent, name, identity

    def parts(self):
        parts = []
        node = self
        while node.parent is not None:
            parts.append(node.name)
            node = node.parent
        parts.reverse()
        return tuple(parts)


class Place(object):
    """Where a resolution ended: `fd`, a descriptor (O_PATH where there is one) of the directory reached, which
    the place owns; `parts`, that directory's components from the root, which run through no link; `rest`, the
    components below it that are not directories there (the first a missing name or something else than a
    directory, the others names below it, not looked up); `followed`, the links followed; `marked`, whether the
    way looked up one of the resolver's marked names. Use it in a `with` block, or close it."""

    __slots__ = ("fd", "_node", "rest", "followed", "marked")

    def __init__(self, fd, node, rest, followed, marked=False):
        self.fd, self._node, self.rest, self.followed, self.marked = fd, node, rest, followed, marked

    def below(self, name, fd):
        """The Place of this directory's directory `name`, open as `fd` (which the new place owns), that the
        caller reached without following a link: a start for Resolver.resolve."""
        return Place(fd, _Dir(self._node, name, identity(fd)), (), 0)

    @property
    def parts(self):
        return self._node.parts()

    @property
    def identity(self):
        return self._node.identity

    @property
    def path(self):
        """All the components from the root, joined; "." for the root itself."""
        return "/".join(self.parts + self.rest) or "."

    def close(self):
        if self.fd is not None:
            os.close(self.fd)
            self.fd = None

    def __enter__(self):
        return self

    def __exit__(self, *exc_info):
        self.close()


# What a name looked up in a directory is.
DIRECTORY, LINK, OTHER, MISSING = "directory", "link", "other", "missing"

# Why a walk is refused: it climbs above the root, runs through an absolute link that spells no path inside it,
# takes ".." below a name that is not a directory there, goes round a loop of links, or follows more links than
# the kernel follows.
LEAVES, ABSOLUTE, BELOW, LOOP, TOO_MANY = "leaves", "absolute", "below", "loop", "too many"


class _Refusal(object):
    """Why a walk is refused, and every later walk through a link whose own walk met it: `kind`, one of the kinds
    above, and `why`, words that follow a name."""

    __slots__ = ("kind", "why")

    def __init__(self, kind, why):
        self.kind, self.why = kind, why


class _Lead(object):
    """Where a link's text leads, as its walk found: the directory reached (`node`, a _Dir), the components below
    it that are not directories there (`rest`) and how many links the walk followed (`links`)."""

    __slots__ = ("node", "rest", "links")

    def __init__(self, node, rest, links):
        self.node, self.rest, self.links = node, rest, links


class _Walk(object):
    """A text being walked: `link`, the key of the link whose text it is (None for the components resolved);
    `left`, its components not walked yet, the next one last; `before`, the links the resolution followed before
    it began; `marked`, whether it looked up a marked name."""

    __slots__ = ("link", "left", "before", "marked")

    def __init__(self, link, left, before, marked=False):
        self.link, self.left, self.before, self.marked = link, left, before, marked


class Resolver(object):
    """Resolves components below the directory open as `root_fd` (the caller's, never closed here) as the kernel
    resolves them: links on the way are followed, their text walked from the directory that holds them, ".."
    goes to the directory above the one reached. A walk that would leave the root (".." at the root, a link to
    an absolute path) raises Outside, and so does one that follows more than MAX_LINKS links or goes round a loop
    of links. An absolute link
    leads inside only when the resolver knows the root's own path, `root_path` (a path with no link on it, as
    realpath gives: it is checked to be the root), and the link's text begins with it.

    Below a name that is missing, or that is something else than a directory, the components are names, not
    looked up; a ".." there raises Outside (whatever a later change puts at that name decides where it would
    climb to), or with `climb_missing` steps back over the last such name, as os.path.realpath does.

    Each link's text is walked once: where it leads is kept (`known`, by the identity of the link's directory and
    its name), and a later walk through it goes there directly; what each lookup found is kept too (`found`), so
    that a walk that went there looks a name up again without opening a directory; only a name not looked up
    before has the directory opened again from the root, checked by its identity. What is kept holds while the
    tree does not change: a caller that changes a name, or knows it changed, `forget`s it, and with it where each
    link leads whose walk looked it up; a lookup that finds a name changed since it was found forgets it so
    too. Each component costs a lookup or two; the work of one resolution is bounded by the components given
    and the texts of the links met, each walked once (a link met again inside its own text makes a loop,
    refused at once), and so is the work of many while nothing changes: `walked` counts the components walked,
    `texts` those of the links' texts read, each link once, whatever walks it again after a change.

    `marked` holds names ((identity of a directory, name)) to watch for, and may grow: a resolution that looks
    one of them up, or follows a link whose own walk did (those links are gathered in `marked_links`), is
    marked (Place.marked, Outside.marked). `missing` holds names taken as missing whatever their directory
    holds, never looked up: a caller that checks paths before it acts takes the names that acts before them
    remove as gone. It may change: a name added or taken out is to be forgotten.

    A name found changed while it was read (by another writer of the tree) raises Changed, naming it below
    `spelling`, the root's path as the caller spells it (by default `root_path`)."""

    def __init__(self, root_fd, root_path=None, climb_missing=False, marked=(), missing=(), spelling=None):
        self.root_fd = root_fd
        self.spelling = root_path if spelling is None else spelling
        self.root = _Dir(None, None, identity(root_fd))
        self.root_parts = None
        if root_path is not None and root_path.startswith("/"):
            try:
                if identity_of_path(root_path) == self.root.identity:
                    self.root_parts = tuple(part for part in root_path.split("/") if part not in ("", "."))
            except OSError:
                pass
        self.climb_missing = climb_missing
        # (identity of a link's directory, its name) -> where its text leads (a _Lead), or the refusal every walk
        # through it meets (a _Refusal); None once forgotten, the link's text read before
        self.known = {}
        # (identity of a directory, name) -> the _Dir of the directory found there, or what else was (a kind)
        self.found = {}
        self.marked = set(marked)
        self.marked_links = set()
        self.missing = set(missing)
        # name -> the links whose walk looked it up (or followed a link that did), each listed once for a run of
        # lookups of it by one walk; identity of a directory (not the root's) -> the names found or looked up in it
        self._users, self._names = {}, {}
        self.walked = self.texts = 0

    def forget(self, key):
        """The name `key` ((identity of its directory, name)) changed: it is looked up again when a walk meets it,
        and so is every link whose walk looked it up or followed such a link (their texts are walked again); a
        directory found there is forgotten with all that was found below it, whose identities a new directory
        may come to have. Costs what it forgets."""
        pending, seen = [key], set()
        while pending:
            key = pending.pop()
            if key in seen:
                continue
            seen.add(key)
            if key in self.known:
                self.known[key] = None
            self.marked_links.discard(key)
            found = self.found.pop(key, None)
            pending.extend(self._users.pop(key, ()))
            if isinstance(found, _Dir):
                pending.extend((found.identity, name) for name in self._names.pop(found.identity, ()))

    def _found(self, key, node, kind, fd):
        """What a lookup of `key` in the directory `node` found (a kind; for a directory, `fd` is a descriptor of
        it), kept: the _Dir of a directory (the one found before, when it is that directory), else the kind. A
        name found changed since it was found before is forgotten first (see `forget`)."""
        previous = self.found.get(key)
        if kind == DIRECTORY:
            reached = identity(fd)
            if isinstance(previous, _Dir) and previous.identity == reached:
                return previous
            kind = _Dir(node, key[1], reached)
        elif kind == previous:
            return kind
        if previous is not None:
            self.forget(key)
        self.found[key] = kind
        self._named(key)
        return kind

    def _named(self, key):
        # the name `key` is kept, or the links that looked it up: to be forgotten with its directory
        if key[0] != self.root.identity:
            self._names.setdefault(key[0], []).append(key[1])

    def _depends(self, key, link):
        # where the link `link` leads depends on what the name `key` is
        users = self._users.get(key)
        if users is None:
            self._users[key] = [link]
            self._named(key)
        elif users[-1] != link:
            users.append(link)

    def look_up(self, fd, name):
        """What `name` is in the directory open as `fd`: (DIRECTORY, a new descriptor of it), or (LINK, None),
        (OTHER, None), (MISSING, None); a name longer than the file system takes (a link's text may hold one) is
        missing there, and always will be. A name that was no directory when it was opened and is one when it
        is looked at raises Changed."""
        try:
            return DIRECTORY, os.open(name, LOOKUP_FLAGS, dir_fd=fd)
        except OSError as ex:
            if ex.errno in (errno.ENOENT, errno.ENAMETOOLONG):
                return MISSING, None
            if ex.errno not in (errno.ELOOP, errno.ENOTDIR):
                raise
        status = lstat_at(fd, name)
        if status is None:
            return MISSING, None
        if stat.S_ISDIR(status.st_mode):
            raise Changed(name)
        return (LINK if stat.S_ISLNK(status.st_mode) else OTHER), None

    def _spelt(self, node, part=None):
        # the name `part` of the directory `node` (or that directory) as the caller spells it
        return _spelt(self.spelling, node.parts() + (() if part is None else (part,))) or "."

    def _changed(self, node, part=None):
        # the name `part` of the directory `node` (or that directory) changed while it was read
        return Changed(self._spelt(node, part))

    def _reopen(self, node):
        """The directory `node` opened again from the root, checked by its identity and to be where its components
        spell below the root, through no link: a writer who moved it, or a directory above it, and put a link to
        its new place where it was (maybe out of the tree) leads nothing there. Opened by that path in one call,
        the kernel following what it meets, and taken when /proc then calls it by that path; else (no /proc, a
        path longer than it tells, one it spells otherwise: through a link, or a name the file system spells in
        its own way) opened again one component at a time, never through a link."""
        parts = node.parts()
        root = _held_name(self.root_fd)
        if root is not None:
            fd = self._checked(node, os.open, "/".join(parts) or ".", LOOKUP_FLAGS, dir_fd=self.root_fd)
            if fd is not None:
                if _held_name(fd) == os.path.join(root, *parts):
                    return fd
                os.close(fd)
        return self._checked(node, open_below, self.root_fd, parts)

    def _checked(self, node, call, *args, **kwargs):
        # the descriptor `call` opens of the directory `node`, checked by its identity; None for a path longer than
        # an open takes, which open_below takes a component at a time
        try:
            fd = call(*args, **kwargs)
        except OSError as ex:
            if ex.errno == errno.ENAMETOOLONG and call is os.open:
                return None
            if ex.errno in (errno.ENOENT, errno.ENOTDIR, errno.ELOOP):
                raise self._changed(node)
            raise _named(ex, self._spelt(node))
        if identity(fd) != node.identity:
            os.close(fd)
            raise self._changed(node)
        return fd

    def resolve(self, parts, start=None, name=None, opened=True):
        """The Place that the components `parts` lead to from the root, or from the directory of the Place
        `start` (which stays open). `name` is what an Outside raised names (by default the components joined).
        Raises Outside as the class says, and the operating system's error where a lookup fails otherwise. With
        `opened` false, only where they lead is wanted: the Place may have no descriptor (fd None)."""
        name = "/".join(parts) if name is None else name
        node = self.root if start is None else start._node
        fd = os.dup(self.root_fd if start is None else start.fd)
        rest = []
        followed = 0
        # the texts being walked, innermost last
        first = _Walk(None, list(reversed(parts)), 0)
        walks = [first]
        walking = set()     # the keys of the links in `walks`
        # the walks given up for following too many links, while those begun inside them go on, and the refusal
        # that awaits the resolution then
        given_up, pending = [], None
        try:
            while walks:
                walk = walks[-1]
                if not walk.left:
                    walks.pop()
                    if walk.link is not None:
                        walking.discard(walk.link)
                        self.known[walk.link] = _Lead(node, tuple(rest), followed - walk.before)
                        if walk.marked:
                            self.marked_links.add(walk.link)
                    continue
                part = walk.left.pop()
                self.walked += 1
                if part in ("", "."):
                    continue
                if part == "..":
                    if rest:
                        if not self.climb_missing:
                            self._refuse(walks, given_up, followed, name, _Refusal(
                                BELOW, "takes '..' below {}, which is not a directory".format(shown(rest[0]))))
                        rest.pop()
                        continue
                    if node.parent is None:
                        self._refuse(walks, given_up, followed, name, _Refusal(LEAVES, "leads outside the root"))
                    if fd is not None:
                        try:
                            above = os.open("..", LOOKUP_FLAGS, dir_fd=fd)
                        except OSError as ex:
                            raise _named(ex, self._spelt(node, ".."))
                        os.close(fd)
                        fd = above
                        if identity(fd) != node.parent.identity:
                            # moved below another directory as it was climbed from
                            raise self._changed(node)
                    node = node.parent
                    continue
                if rest:
                    rest.append(part)
                    continue
                key = (node.identity, part)
                if key in self.marked:
                    self._mark(walks, given_up)
                if key in self.missing:
                    kind = MISSING
                else:
                    kind = self.found.get(key) if fd is None else None
                    if kind is None:
                        if fd is None:
                            fd = self._reopen(node)
                        try:
                            kind, inner = self.look_up(fd, part)
                        except Changed:
                            raise self._changed(node, part)
                        except OSError as ex:
                            raise _named(ex, self._spelt(node, part))
                        if kind == DIRECTORY:
                            os.close(fd)
                            fd = inner
                        kind = self._found(key, node, kind, fd)
                if walk.link is not None:
                    self._depends(key, walk.link)
                if isinstance(kind, _Dir):
                    node = kind
                    continue
                if kind != LINK:
                    rest.append(part)
                    continue
                if key in self.marked_links:
                    self._mark(walks, given_up)
                known = self.known.get(key)
                if known is None and key in walking:
                    # met again inside its own text: the kernel's walk would go round until it gave up
                    self._refuse(walks, given_up, followed, name, _Refusal(LOOP, "runs through links that make a loop"))
                if known is None:
                    followed += 1
                    if followed > MAX_LINKS:
                        pending = self._give_up(walks, given_up, walking, followed, name)
                    if fd is None:
                        fd = self._reopen(node)
                    try:
                        text = os.readlink(part, dir_fd=fd)
                    except OSError as ex:
                        # no link there any more, or nothing
                        if ex.errno in (errno.EINVAL, errno.ENOENT):
                            raise self._changed(node, part)
                        raise _named(ex, self._spelt(node, part))
                    if key not in self.known:
                        self.texts += text.count("/") + 1
                    if not text:
                        # the kernel finds nothing there
                        rest.append(part)
                        continue
                    components = text.split("/")
                    if text.startswith("/"):
                        components = [item for item in components if item not in ("", ".")]
                        head = self.root_parts
                        if head is None or tuple(components[:len(head)]) != head:
                            # refused for the link itself too, as if its walk had begun
                            self._refuse(walks + [_Walk(key, [], followed - 1, walk.marked)], given_up, followed,
                                         name, _Refusal(ABSOLUTE, "runs through a link to {}, outside the root".format(
                                             shown(text))))
                        components = components[len(head):]
                        node = self.root
                        os.close(fd)
                        fd = None
                    walks.append(_Walk(key, components[::-1], followed - 1))
                    walking.add(key)
                    continue
                if isinstance(known, _Refusal):
                    self._refuse(walks, given_up, followed, name, known)
                if followed + known.links > MAX_LINKS:
                    pending = self._give_up(walks, given_up, walking, followed + known.links, name)
                followed += known.links
                node, rest = known.node, list(known.rest)
                if fd is not None:
                    os.close(fd)
                    fd = None
            if pending is not None:
                self._refuse([], given_up, followed, name, pending)
            if fd is None and opened:
                fd = self._reopen(node)
        except BaseException:
            if fd is not None:
                os.close(fd)
            raise
        return Place(fd, node, tuple(rest), followed, first.marked)

    @staticmethod
    def _mark(walks, given_up):
        for walk in walks:
            walk.marked = True
        for walk in given_up:
            walk.marked = True

    def _give_up(self, walks, given_up, walking, followed, name):
        """Gives up the walks (the lowest) that have followed more than MAX_LINKS links once `followed` are: each
        is refused, while those begun inside them go on, so that each link's text is walked once however deep
        links nest; the resolution is refused once they end (the refusal is returned). When all are given up,
        refuses at once."""
        refusal = _Refusal(TOO_MANY, "follows more than {} links".format(MAX_LINKS))
        exceeded = 0
        while exceeded < len(walks) and followed - walks[exceeded].before > MAX_LINKS:
            exceeded += 1
        if exceeded == len(walks):
            self._refuse(walks, given_up, followed, name, refusal)
        for walk in walks[:exceeded]:
            if walk.link is not None:
                self.known[walk.link] = refusal
                walking.discard(walk.link)
        given_up.extend(walks[:exceeded])
        del walks[:exceeded]
        return refusal

    def _refuse(self, walks, given_up, followed, name, refusal):
        # the links whose own walk meets the refusal keep it, so that a later walk through them is refused at once:
        # every one on the way for a refusal of where the way leads, only those that followed more than MAX_LINKS
        # links themselves for one of how many links the resolution followed
        for walk in walks:
            if walk.link is not None and (refusal.kind != TOO_MANY or followed - walk.before > MAX_LINKS):
                self.known[walk.link] = refusal
            if walk.link is not None and walk.marked:
                self.marked_links.add(walk.link)
        for walk in given_up:
            if walk.link is not None and walk.marked:
                self.marked_links.add(walk.link)
        error = Outside(name, refusal.why)
        error.marked = (given_up or walks)[0].marked
        raise error


def identity_of_path(path):
    """(device, inode) of what `path` leads to."""
    status = os.stat(path)
    return status.st_dev, status.st_ino


def resolve(root, parts, climb_missing=False):
    """The Place that the components `parts` lead to below the directory `root` (a path; see Resolver, which is
    given its real path, so that an absolute link spelling a path inside it leads there)."""
    real = os.path.realpath(root)
    try:
        root_fd = os.open(real, LOOKUP_FLAGS)
    except OSError as ex:
        raise _named(ex, root)
    try:
        return Resolver(root_fd, real, climb_missing, spelling=root).resolve(parts)
    finally:
        os.close(root_fd)


class NewFile(object):
    """A new file in the directory open as `dir_fd` that takes the place of `name` when the `with` block ends
    without an error, and is removed when it ends with one:

        with NewFile(dir_fd, name) as new:
            new.write(data)         # or write to new.fd

    It is made under a fresh name (`prefix` and random hexadecimal digits, beside `name`), with O_EXCL and
    O_NOFOLLOW, mode `mode` narrowed by the umask (fchmod `fd` for more), then renamed over `name`: whatever
    held the name (a link, a file with other names, maybe outside) is replaced, never written through or into.
    The rename is the last step: a failure before it leaves the name as it was."""

    def __init__(self, dir_fd, name, mode=0o600, prefix=".new."):
        self.dir_fd, self.name, self.mode, self.prefix = dir_fd, name, mode, prefix
        self.fd = self.temporary = None

    def __enter__(self):
        for _ in range(100):
            temporary = self.prefix + binascii.hexlify(os.urandom(6)).decode("ascii")
            try:
                self.fd = os.open(temporary, NEW_FILE_FLAGS, self.mode, dir_fd=self.dir_fd)
            except FileExistsError:
                continue
            self.temporary = temporary
            return self
        raise FileExistsError(errno.EEXIST, "No free temporary name", self.name)

    def write(self, data):
        """Writes all of the bytes `data`."""
        view = memoryview(data)
        while view:
            view = view[os.write(self.fd, view):]

    def __exit__(self, exc_type, exc_value, traceback):
        try:
            os.close(self.fd)
            if exc_type is None:
                os.replace(self.temporary, self.name, src_dir_fd=self.dir_fd, dst_dir_fd=self.dir_fd)
                self.temporary = None
        finally:
            if self.temporary is not None:
                try:
                    os.unlink(self.temporary, dir_fd=self.dir_fd)
                except FileNotFoundError:
                    pass
        return False


def open_regular(path, flags=os.O_RDONLY, dir_fd=None, follow=True, mode=0o600):
    """(a descriptor, its fstat) of the regular file at `path` opened with `flags`, or None when what the name
    holds is something else: a FIFO (never waited for: the open does not block), a device (never made the
    controlling terminal), a directory, a socket. Judged on the open descriptor, which is then blocking as
    `flags` ask. With `follow` false a link at the name is not followed (the open raises ELOOP). O_TRUNC is
    applied only once the file is judged regular. What the open raises otherwise (nothing there, no right to
    open it) is raised."""
    truncate, nonblocking = flags & os.O_TRUNC, flags & _NONBLOCK
    flags = (flags & ~os.O_TRUNC) | _NONBLOCK | _NOCTTY | _CLOEXEC
    try:
        fd = _open_judged(path, flags, mode, dir_fd, follow)
        if fd is None:
            return None
    except OSError as ex:
        # a FIFO with no reader, a device with no driver, a socket; a directory opened for writing
        if ex.errno in (errno.ENXIO, errno.EISDIR, errno.ENODEV):
            return None
        raise
    try:
        status = os.fstat(fd)
        if not stat.S_ISREG(status.st_mode):
            os.close(fd)
            return None
        if _NONBLOCK and not nonblocking:
            _set_blocking(fd)
        if truncate:
            os.ftruncate(fd, 0)
    except BaseException:
        os.close(fd)
        raise
    return fd, status




def _open_judged(path, flags, mode, dir_fd, follow):
    """A descriptor of `path` opened with `flags` (open_regular's), or None when what the name holds is no regular
    file. Where O_PATH and /proc are there, the name is looked at first through an O_PATH descriptor, which opens
    nothing, and a regular file is opened again through /proc from that descriptor (the same file, whatever the
    name holds meanwhile): an open reaches a device's driver (a tape rewinds, a watchdog starts) and the writer of
    a FIFO waiting for a reader, however soon it is closed. Elsewhere, or for a file the open may make, the name is
    opened at once, and judged on the descriptor by the caller."""
    # a link at the name is not followed when `flags` say so either; the open through /proc follows its own link
    nofollow = (0 if follow else os.O_NOFOLLOW) | (flags & os.O_NOFOLLOW)
    flags &= ~os.O_NOFOLLOW
    if not _O_PATH or flags & os.O_CREAT:
        return os.open(path, flags | nofollow, mode, dir_fd=dir_fd)
    held = os.open(path, _O_PATH | _CLOEXEC | nofollow, dir_fd=dir_fd)
    try:
        status = os.fstat(held)
        if stat.S_ISLNK(status.st_mode):
            # what the open not following it raises
            raise OSError(errno.ELOOP, "Too many levels of symbolic links", path)
        if not stat.S_ISREG(status.st_mode):
            return None
        try:
            return os.open(_HELD.format(held), flags)
        except OSError as ex:
            if not (ex.errno == errno.ENOENT and not os.path.isdir(os.path.dirname(_HELD.format(held)))):
                # the error names the file, not the way through /proc
                raise OSError(ex.errno, ex.strerror, path)
        # no /proc: the name opened again, and judged on the descriptor by the caller
        return os.open(path, flags | nofollow, mode, dir_fd=dir_fd)
    finally:
        os.close(held)


def _set_blocking(fd):
    import fcntl
    fcntl.fcntl(fd, fcntl.F_SETFL, fcntl.fcntl(fd, fcntl.F_GETFL) & ~_NONBLOCK)


def group_of_others(gid, uid=None):
    """Whether a user other than `uid` (by default this process's effective user) and root may be in the group
    `gid`, as far as the group and user databases tell: a group they do not know, one that lists another member
    (in any entry of that number: a second line of the group file, another source, each makes its members part of
    the group), or the primary group of another user may hold anyone; and so may every group where the user
    database does not know `uid` (it does not tell the users of this system then: a container's users, given ids
    and groups that no entry names, share their groups unseen). Work: one pass over each database."""
    return _groups_of_others((gid,), uid)


def _groups_of_others(gids, uid=None):
    """Whether a user other than `uid` and root may be in one of the groups `gids` (see group_of_others). Work: a
    lookup of each group, one of each member it lists and one pass over each database, however many groups."""
    import grp
    import pwd
    gids = set(gids)
    if not gids:
        return False
    uid = os.geteuid() if uid is None else uid
    ours = (0, uid)
    try:
        pwd.getpwuid(uid)
        firsts = dict((gid, grp.getgrgid(gid)) for gid in gids)
    except KeyError:
        return True

    def listing_others(entry):
        for name in entry.gr_mem:
            try:
                if pwd.getpwnam(name).pw_uid not in ours:
                    return True
            except KeyError:
                return True
        return False
    if any(listing_others(first) for first in firsts.values()) or \
            any(entry.gr_gid in gids and tuple(entry) != tuple(firsts[entry.gr_gid]) and listing_others(entry)
                for entry in grp.getgrall()):
        return True
    return any(user.pw_gid in gids and user.pw_uid not in ours for user in pwd.getpwall())


# The access ACL's extended attribute; the tags of its entries that name a user or a group or stand for the owning
# group, and the bit of write in their permissions, as the kernel keeps them (version 2: a header of 4 bytes, then
# entries of a tag and permissions of 2 bytes each and an id of 4, little-endian).
_ACL_ACCESS = "system.posix_acl_access"
_ACL_USER, _ACL_GROUP_OBJ, _ACL_GROUP = 0x02, 0x04, 0x08
_ACL_WRITE = 0x02
_ACL_VERSION = 2
# what an ACL that cannot be read is taken to give: write to one more user than this one
_UNREAD_ACL = ([-1], [])


def _acl_writers(where, gid):
    """(uids, gids) to whom the access ACL of `where` (a descriptor, O_PATH too, or a path, followed) gives write,
    the owning group `gid` among the groups when its entry does, before the mask bounds them; None when it has no
    ACL (its group bits are then the owning group's own)."""
    getxattr = getattr(os, "getxattr", None)
    if getxattr is None:
        return None
    try:
        try:
            value = getxattr(where, _ACL_ACCESS)
        except OSError as ex:
            if not isinstance(where, int) or ex.errno != errno.EBADF:
                raise
            # a descriptor of O_PATH, read through its name in /proc
            value = getxattr("/proc/self/fd/{}".format(where), _ACL_ACCESS)
    except OSError as ex:
        if ex.errno in (errno.ENODATA, errno.ENOTSUP, errno.EOPNOTSUPP):
            return None
        return _UNREAD_ACL
    import struct
    if len(value) < 4 or (len(value) - 4) % 8 or struct.unpack_from("<I", value)[0] != _ACL_VERSION:
        return _UNREAD_ACL
    users, groups = [], []
    for offset in range(4, len(value), 8):
        tag, permissions, ident = struct.unpack_from("<HHI", value, offset)
        if not permissions & _ACL_WRITE:
            continue
        if tag == _ACL_USER:
            users.append(ident)
        elif tag == _ACL_GROUP:
            groups.append(ident)
        elif tag == _ACL_GROUP_OBJ:
            groups.append(gid)
    return users, groups


def others_may_write(status, uid=None, where=None):
    """Whether a user other than `uid` (by default this process's effective user) and root may write what has the
    status `status`, by its mode: it is writable by all, or by a group that another user may be in (see
    `group_of_others`). `where`, what has that status (a descriptor, O_PATH too, or a path, followed as os.stat
    follows it), lets its access ACL be read: with one, the mode's group bits are the ACL's mask, which may let
    named users and groups write as well as the owning group, each judged as that group is (an ACL that cannot be
    read counts as one letting another user write); without `where` the mode alone is judged. Its owner, who may
    change the mode, is the caller's to judge."""
    if status.st_mode & stat.S_IWOTH:
        return True
    if not status.st_mode & stat.S_IWGRP:
        # no write in the mask: no named user or group may write either
        return False
    uid = os.geteuid() if uid is None else uid
    writers = None if where is None else _acl_writers(where, status.st_gid)
    if writers is None:
        return group_of_others(status.st_gid, uid)
    users, groups = writers
    return any(user not in (0, uid) for user in users) or _groups_of_others(groups, uid)


def room_below(root):
    """How many bytes the components of a name below the directory `root` (a path) may take, each with the "/"
    before it, for the whole path to take at most PATH_MAX bytes: the kernel takes no longer one, and os.walk,
    shutil.rmtree and their like pass over what lies past it unseen. Of the path of `root` as given (made absolute)
    and as realpath spells it, the longer counts: the tree's users may be given either."""
    spelt = (os.path.abspath(root), os.path.realpath(root))
    return PATH_MAX - max(len(os.fsencode(path)) for path in spelt)


def length_below(parts):
    """The bytes that the components `parts` take below a directory, each with the "/" before it: what
    `room_below` must hold."""
    return sum(len(os.fsencode(part)) + 1 for part in parts)
