"""Zipatch: a zip archive of file operations listed in "actions.json", with the
content of stored files under "files/".

Zipatches come from outside (a review, a URL, a resource): an action acts only
inside the tree it is applied to. Its path keeps to the rule for names from
outside (library.python.safepath: no ".." component, no deeper nor longer than
the rule takes); its parent directory is resolved through the tree's own links,
found inside the tree and held by a descriptor, in which the action acts by
name; its last component is never followed. What is read from a
zipatch is bounded by its own size, whatever its headers declare (see
`_Members`); its action list is read an action at a time, in memory bounded by
the longest action an action list may hold (see `_Text`)."""

import filecmp
import json
import logging
import os
import re
import stat
import struct
import sys
import zipfile
import zlib

import library.python.safepath as safepath

logger = logging.getLogger("vcs.zipatch")

ACTIONS_FILE = "actions.json"
FILES_DIR = "files"
_EXEC_BITS = stat.S_IXUSR | stat.S_IXGRP | stat.S_IXOTH
# the most bytes deflate makes of one: a length and a distance code of a bit each give 258 bytes
_DEFLATE_MOST = 1032
# the action list, read piece by piece in each pass over it: room for some million actions
_ACTIONS_MOST = 64 << 20
# one action's text, in bytes: room for a path the kernel takes and its member's name, each escaped many times
# over, and for a path much longer, refused as a path
_ACTION_MOST = 1 << 19
# the values one action may hold (one with all the fields an action has holds 16, separators counted) and how
# deep they may nest
_VALUES_MOST = 1024
_DEPTH_MOST = 64
_NOT_WHITESPACE = re.compile(rb"[^ \t\n\r]")
# a token of JSON text after white space: a string, an opening or a closing bracket, a separator, or the run of
# a number or a literal
_TOKEN = re.compile(rb'[ \t\n\r]*+(?:(?P<string>"(?:[^"\\]++|\\.)*+")|(?P<open>[\[{])|(?P<close>[\]}])|'
                    rb'(?P<separator>[,:])|(?P<scalar>[^ \t\n\r"\[\]{},:]++))', re.DOTALL)
# an object that holds no list or object, as an action is: short enough, it holds no more values than one may
_FLAT = re.compile(rb'\{(?:[^"\[\]{}]++|"(?:[^"\\]++|\\.)*+")*+\}', re.DOTALL)
_FLAT_MOST = 2048
_DECODER = json.JSONDecoder()
# the most read from a zipatch, or decompressed, at once
_CHUNK = 1 << 16
# a member's local header: signature, versions and flags, method, time, date, CRC, sizes, name and extra lengths
_LOCAL_HEADER = struct.Struct("<4s5H3L2H")
_LOCAL_SIGNATURE = b"PK\x03\x04"
# the flags of traditional and of strong encryption
_ENCRYPTED = 0x41


class ZipatchError(Exception):
    pass


def _refused(path, why=""):
    shown = path if not isinstance(path, str) or len(path) <= 256 else path[:64] + "..."
    return ZipatchError("Refused action path {!r}{}".format(shown, why))


def _parts(path):
    """The components of an action's path, by the rule for names from outside (library.python.safepath: no NUL,
    no ".." component, not absolute, no longer nor deeper than the rule takes, each component a name a directory
    holds, "." and empty components dropped); a path naming the tree itself is refused too."""
    try:
        parts = safepath.split(path, "path")
    except safepath.UnsafePath as ex:
        raise _refused(path, ": it {}".format(ex.why))
    if not parts:
        raise _refused(path, ": it names the tree itself")
    return parts


def _make_tree(dirpath):
    """Makes the tree `dirpath` and the directories above it that are missing (a zipatch may be applied
    where nothing is yet); returns those made, deepest first. The tree made is the one used, where realpath
    puts it: a ".." after a link climbs from where the link leads, a link whose target is missing leads to
    the directories made, and nothing is made beside the tree's own path."""
    made = []
    missing = os.path.realpath(dirpath)
    while not os.path.lexists(missing):
        made.append(missing)
        missing = os.path.dirname(missing)
    for index in range(len(made) - 1, -1, -1):
        try:
            os.mkdir(made[index])
        except BaseException:
            _remove_made(made[index + 1:])
            raise
    return made


def _remove_made(made):
    # the directories `_make_tree` made, deepest first, as long as they are empty
    for directory in made:
        try:
            os.rmdir(directory)
        except OSError:
            break


class _Costly(ZipatchError):
    pass


class _Tree(object):
    """The tree a zipatch is applied to, reached from its directory's descriptor: every action acts in the
    directory its path's parent resolves to, held by a descriptor, so that no name changed on the way after
    the check redirects it.

    One resolver resolves every path, in the checks and as the actions run, so that each link's text is walked
    once, not once for each action through it: the names the checks take as gone (see `_Checks`) are taken as
    gone until the actions run (`run`), then forgotten, and so is each name an action changes (`changed`), with
    where the links that looked it up lead; their texts are walked again when a path runs through them. The
    checks forget each name an action will change too, so that they cost what the actions will. The checks walk
    at most _WALKS_MOST components for each component of the paths resolved and of the links' texts read (each
    link once), the checks and the actions together three times as many: more, as a tree whose long links look
    up names that the actions change again and again makes them, fails the action whose resolution passed the
    bound (_Costly), in the checks but under a writer that changes the tree meanwhile."""

    def __init__(self, dirpath):
        self.dirpath = dirpath
        self.root = os.path.realpath(dirpath)
        self.fd = os.open(self.root, safepath.LOOKUP_FLAGS)
        self.resolver = safepath.Resolver(self.fd, self.root, climb_missing=True, spelling=dirpath)
        # whether the actions run (else they are checked), and the components of the paths resolved
        self.running, self.given = False, 0

    def close(self):
        os.close(self.fd)

    def take_as_gone(self, identity, name):
        """The checks take the name `name` of the directory of identity `identity` as gone from here on: an
        action checked removes it, or replaces the link there."""
        key = (identity, name)
        if key not in self.resolver.missing:
            self.resolver.missing.add(key)
            self.resolver.forget(key)

    def run(self):
        """The checks are done, the actions run: the names taken as gone are there until an action changes
        them."""
        missing = self.resolver.missing
        while missing:
            self.resolver.forget(missing.pop())
        self.running = True

    def changed(self, identity, name):
        """An action changed the name `name` of the directory of identity `identity`."""
        self.resolver.forget((identity, name))

    def directory(self, place):
        """A descriptor of the directory where the action acts, the parent `place` resolved to: the components
        not there yet are made, one at a time, each inside the one above and never through a link."""
        try:
            return safepath.open_below(place.fd, place.rest, make=0o777,
                                       spelling=os.path.join(self.dirpath, *place.parts))
        finally:
            if place.rest:
                self.changed(place.identity, place.rest[0])

    def parent(self, path, kind=None):
        """The components of the action's `path` and the Place its parent resolves to inside the tree, as
        realpath resolves it: the tree's own links are followed, and what follows a missing component, or one
        that is no directory, is taken as it is (a ".." there steps back over it). A path that `_parts` refuses,
        whose parent leads outside the tree, runs through more links than the kernel follows or round a loop
        of them, or that is longer inside the tree than the kernel takes, raises ZipatchError; so does one
        that would make a directory deeper below the tree than the rule's depth, for an action of the `kind`
        given that makes directories: a link's text may hold far more components than a path may."""
        parts = _parts(path)
        resolver = self.resolver
        self.given += len(parts)
        try:
            place = resolver.resolve(parts[:-1], name=path)
        except safepath.Outside as ex:
            raise _refused(path, ": inside {} it {}".format(self.dirpath, ex.why))
        if resolver.walked > (3 if self.running else 1) * _WALKS_MOST * (self.given + resolver.texts):
            place.close()
            raise _Costly("resolving the paths inside {} walked more than {} components for each of the paths and "
                          "of the texts of the links they run through".format(self.dirpath, _WALKS_MOST))
        inside = len(os.fsencode(self.root)) + sum(len(os.fsencode(part)) + 1 for part in place.parts + place.rest)
        if inside + 1 + len(os.fsencode(parts[-1])) > safepath.PATH_MAX:
            place.close()
            raise _refused(path, ": inside {} it is longer than {} bytes".format(self.dirpath, safepath.PATH_MAX))
        makes = _MAKES.get(kind)
        if makes is not None and (place.rest or makes) and \
                len(place.parts) + len(place.rest) + makes > safepath.MAX_DEPTH:
            place.close()
            raise _refused(path, ": inside {} it would make directories more than {} deep".format(
                self.dirpath, safepath.MAX_DEPTH))
        return parts, place


# the actions that make directories, with how many levels below its parent the deepest one made lies, beyond
# those missing on the way
_MAKES = {"store_file": 0, "mkdir": 1}
# the components the checks may walk for each one of the paths resolved and of the links' texts read: each text
# is walked once, and again for the names the actions change on the way of links
_WALKS_MOST = 8


def _subdirectories(fd):
    # removes what the directory `fd` holds but its subdirectories, whose names and identities are returned
    with os.scandir(fd) as listing:
        entries = list(listing)
    subdirectories = []
    for entry in entries:
        if entry.is_dir(follow_symlinks=False):
            info = entry.stat(follow_symlinks=False)
            subdirectories.append((entry.name, (info.st_dev, info.st_ino)))
        else:
            os.unlink(entry.name, dir_fd=fd)
    return subdirectories


_identity = safepath.identity


def _remove_tree(parent_fd, name, info, path):
    """Removes the directory `name` of the directory open as `parent_fd`, found as `info`, with all below it
    (`path` is its path, as the errors name it); links are removed, never followed. Each directory is entered
    from the one above, never through a link, and must be the one listed there (found as `info` for `name`); it
    is left by its "..", which must be the directory it was entered from, holding it under its name (all by
    device and inode).
    A directory moved or replaced meanwhile stops the removal with ZipatchError, before the climb goes on in a
    directory outside the tree. One beside the tree that has the identity of the tree's directory the climb
    expects (inode numbers are reused) passes that check, but in it nothing is entered but the directories the
    tree's held, known by their identities, and nothing removed but the directory left. No recursion and one
    descriptor open at a time, so a tree as deep as the paths the kernel takes is removed."""
    fd = os.dup(parent_fd)
    try:
        # for each directory entered: its name and identity, and the identity and the subdirectories still to
        # remove of the one it was entered from
        entered = []
        pending = [(name, (info.st_dev, info.st_ino))]
        while pending or entered:
            if pending:
                name, listed = pending.pop()
                child = os.open(name, safepath.DIR_FLAGS, dir_fd=fd)
                entered.append((name, _identity(child), _identity(fd), pending))
                os.close(fd)
                fd = child
                if entered[-1][1] != listed:
                    raise _stopped(path, entered)
                pending = _subdirectories(fd)
            else:
                above = os.open("..", safepath.DIR_FLAGS, dir_fd=fd)
                os.close(fd)
                fd = above
                name, left, identity, pending = entered[-1]
                # the directory left is still in the one it was entered from, under its name
                found = os.stat(name, dir_fd=fd, follow_symlinks=False)
                if _identity(fd) != identity or (found.st_dev, found.st_ino) != left:
                    raise _stopped(path, entered)
                entered.pop()
                os.rmdir(name, dir_fd=fd)
    except OSError as ex:
        # named by its path: the calls were given names in the directory reached
        here = [path] + [entered_name for entered_name, _, _, _ in entered[1:]]
        if entered and isinstance(ex.filename, str) and ex.filename != "..":
            here.append(ex.filename)
        ex.filename = "/".join(here)
        raise
    finally:
        os.close(fd)


def _stopped(path, entered):
    left = "/".join([path] + [name for name, _, _, _ in entered[1:]])
    return ZipatchError("Stopped removing {!r}: {!r} was moved or replaced while it was removed".format(path, left))


def _member(path):
    return FILES_DIR + "/" + path


def _content_member(action):
    return action.get("file") or _member(action["path"])


def _store_file(archive, tree, action):
    """Writes the content into a new file beside the target and renames it over whatever holds the name: a
    link there is replaced, never followed, and a file with other names (a hard link, maybe to a file
    outside the tree) is not written into. The permissions of a file replaced are kept, those of a new file
    are what the umask gives; then the execute bits are set or cleared as the action says."""
    parts, place = tree.parent(action["path"], kind=action["type"])
    pieces = archive.pieces(archive.info(_content_member(action)))
    name = parts[-1]
    with place:
        directory = tree.directory(place)
    try:
        try:
            info = os.lstat(name, dir_fd=directory)
        except FileNotFoundError:
            info = None
        with safepath.NewFile(directory, name, 0o666, prefix=".zipatch.") as new:
            for piece in pieces:
                new.write(piece)
            mode = info.st_mode if info is not None and stat.S_ISREG(info.st_mode) else os.fstat(new.fd).st_mode
            mode = mode | _EXEC_BITS if action.get("executable") else mode & ~_EXEC_BITS
            # the set-id bits of the file replaced do not pass to a file of another content and owner
            os.fchmod(new.fd, stat.S_IMODE(mode) & 0o777)
    finally:
        os.close(directory)
        if not place.rest:
            tree.changed(place.identity, name)


def _remove(archive, tree, action):
    # by name, in the parent held by its descriptor: a directory on the way swapped for a link after the check
    # leads nowhere else
    path = action["path"]
    parts, place = tree.parent(path)
    with place:
        name = parts[-1]
        info = None if place.rest else safepath.lstat_at(place.fd, name)
        if info is None:
            # missing, or below a file
            logger.info("Nothing to remove at %s", os.path.join(tree.dirpath, path))
        else:
            try:
                if stat.S_ISDIR(info.st_mode):
                    _remove_tree(place.fd, name, info, os.path.join(tree.dirpath, path))
                else:
                    os.unlink(name, dir_fd=place.fd)
            finally:
                tree.changed(place.identity, name)


def _mkdir(archive, tree, action):
    try:
        parts, place = tree.parent(action["path"], kind=action["type"])
        with place:
            directory = tree.directory(place)
        try:
            os.mkdir(parts[-1], dir_fd=directory)
        except FileExistsError:
            # a directory there, or a link to one, is kept
            if not stat.S_ISDIR(os.stat(parts[-1], dir_fd=directory).st_mode):
                raise
        finally:
            os.close(directory)
            if not place.rest:
                tree.changed(place.identity, parts[-1])
    except OSError as ex:
        logger.warning("Cannot create directory %s: %s", os.path.join(tree.dirpath, action["path"]),
                       _why(ex, tree.dirpath, action["path"]))


def _svn_copy(archive, tree, action):
    tree.parent(action["path"])[1].close()


ACTION_HANDLERS = {
    "store_file": _store_file,
    "remove_file": _remove,
    "remove_tree": _remove,
    "mkdir": _mkdir,
    "svn_copy": _svn_copy,
}

# the fields of an action checked, with what each takes (the others are ignored); "type" and "path" are needed
_FIELDS = (("type", str, "text"), ("path", str, "text"), ("file", (str, type(None)), "text or null"),
           ("executable", (bool, type(None)), "true, false or null"))
_NEEDED = ("type", "path")


def _kind(value):
    # what a value parsed from JSON is, in JSON's words
    if value is None or isinstance(value, bool):
        return json.dumps(value)
    if isinstance(value, (int, float)):
        return "a number"
    return "text" if isinstance(value, str) else "a list" if isinstance(value, list) else "an object"


def _malformed(what):
    return ZipatchError("Zipatch member {!r}{}".format(ACTIONS_FILE, what))


def _checked(index, action):
    """The action parsed, `action`, the list's `index`th, if it is one: an object with a known "type" and a
    "path" that is text, and the other fields of `_FIELDS` that it has of the kinds named there; else
    ZipatchError naming the action and what is wrong."""
    if not isinstance(action, dict):
        raise _malformed(": action {} is {}, not an object".format(index, _kind(action)))
    for name in _NEEDED:
        if name not in action:
            raise _malformed(": action {} has no {!r}".format(index, name))
    for name, kinds, kinds_text in _FIELDS:
        if name in action and not isinstance(action[name], kinds):
            raise _malformed(": action {}'s {!r} is {}, not {}".format(index, name, _kind(action[name]), kinds_text))
    if action["type"] not in ACTION_HANDLERS:
        raise _malformed(": action {} has the unknown type {!r}".format(index, action["type"]))
    return action


class _Text(object):
    """JSON text in UTF-8, read from `pieces` (bytes) as far as the value being read needs. What is held is a
    piece and the value being read, whose extent is found token by token before it is parsed: so a list of any
    length is read in the memory of its longest entry, and an entry is parsed only once it is known to be
    within bounds (see `value`). Text that is no UTF-8 or no JSON raises ZipatchError."""

    def __init__(self, pieces):
        self._pieces = iter(pieces)
        # what is held of the text, the reading position in it, the bytes dropped before it
        self._text, self._at, self._before, self._ended = b"", 0, 0, False

    def invalid(self, what, at=0):
        # `at` bytes after the reading position
        return _malformed(" is not valid JSON: {}: byte {}".format(what, self._before + self._at + at))

    def _more(self):
        # appends the next piece to what is left to read; False at the end of the text
        piece = None if self._ended else next(self._pieces, None)
        if piece is None:
            self._ended = True
            return False
        self._before += self._at
        self._text, self._at = self._text[self._at:] + piece, 0
        return True

    def next(self):
        """The next byte that is no white space, not taken; b"" at the end of the text."""
        while True:
            found = _NOT_WHITESPACE.search(self._text, self._at)
            if found:
                self._at = found.start()
                return self._text[self._at:self._at + 1]
            self._at = len(self._text)
            if not self._more():
                return b""

    def take(self):
        """Takes the byte `next` gave."""
        self._at += 1

    def _extent(self, what):
        # the end of the value at the reading position, found token by token; None where it may go on beyond
        # what is held. What is no JSON is left to the parser.
        text, start = self._text, self._at
        flat = _FLAT.match(text, start)
        if flat is not None and flat.end() - start <= _FLAT_MOST:
            return flat.end()
        at, depth, values = start, 0, 0
        while True:
            token = _TOKEN.match(text, at)
            # no token: the end of what is held, maybe inside a string
            at = len(text) if token is None else token.end()
            if at - start > _ACTION_MOST:
                raise _malformed(": {} takes more than {} bytes".format(what, _ACTION_MOST))
            if token is None:
                return None
            kind = token.lastgroup
            if kind == "close":
                depth -= 1
            else:
                values += 1
                if values > _VALUES_MOST:
                    raise _malformed(": {} holds more than {} values".format(what, _VALUES_MOST))
                depth += kind == "open"
                if depth > _DEPTH_MOST:
                    raise self.invalid("{} is nested deeper than the parser goes".format(what), at - start)
            if depth <= 0:
                # a number or a literal may go on beyond what is held
                return None if kind == "scalar" and at == len(text) else at

    def value(self, what):
        """The JSON value that begins at the next byte, `what`: one longer than _ACTION_MOST bytes, holding more
        than _VALUES_MOST values or nested deeper than _DEPTH_MOST raises ZipatchError before it is parsed."""
        self.next()
        end = self._extent(what)
        while end is None and self._more():
            end = self._extent(what)
        end = len(self._text) if end is None else end
        try:
            text = self._text[self._at:end].decode("utf-8")
            if end - self._at > _CHUNK:
                # a long value's bytes are let go before it is parsed
                self._before += end
                self._text, end = self._text[end:], 0
            self._at = end
            value, parsed = _DECODER.raw_decode(text)
        except json.JSONDecodeError as ex:
            raise _malformed(" is not valid JSON: {}: {}, character {} of it".format(what, ex.msg, ex.pos))
        except ValueError as ex:
            # no UTF-8; a number of more digits than the parser takes
            raise _malformed(" is not valid JSON: {}: {}".format(what, ex))
        if parsed != len(text):
            raise _malformed(" is not valid JSON: {}: Extra data, character {} of it".format(what, parsed))
        return value


def _listed(pieces):
    """The actions of the list whose text in UTF-8 is `pieces`, each checked (see `_checked`) as it is read:
    text that holds no list of actions raises ZipatchError when read."""
    text = _Text(pieces)
    if text.next() != b"[":
        value = text.value("the action list")
        if text.next():
            raise text.invalid("Extra data")
        raise _malformed(" holds {}, not a list of actions".format(_kind(value)))
    text.take()
    index = 0
    if text.next() == b"]":
        text.take()
    else:
        while True:
            yield _checked(index, text.value("action {}".format(index)))
            index += 1
            following = text.next()
            if following not in (b",", b"]"):
                raise text.invalid("Expecting ',' delimiter")
            text.take()
            if following == b"]":
                break
    if text.next():
        raise text.invalid("Extra data")


class _Actions(object):
    """The action list of a zipatch, whose compressed data, `data`, is held: each pass over it reads its text
    again, piece by piece (see `_listed`)."""

    def __init__(self, info, data):
        self._info, self._data = info, data

    def __iter__(self):
        data = self._data
        return _listed(_Members.inflated(self._info, (data[at:at + _CHUNK] for at in range(0, len(data), _CHUNK))))


def _corrupted(info):
    return ZipatchError("Corrupted zipatch member {}".format(info.filename))


class _Members(object):
    """The members of the zipatch `file` (a path or a file object), read within bounds of its size whatever its
    headers declare. Opening checks what its central directory declares: members stored or deflated, not
    encrypted; a stored member's size that of its data, a deflated one's no more than deflate makes of its data;
    each member's header and data inside the zipatch, and the members' data summing to no more than it holds (entries that share their data, each read again,
    are refused). So what the members declare sums to `limit` at most, deflate's most of the zipatch's bytes.
    Reading a member decompresses it in pieces and never a byte beyond the size declared: more, fewer or another
    CRC is a ZipatchError naming it, as is any member over a bound."""

    def __init__(self, file):
        self._file = open(file, "rb") if not hasattr(file, "read") else file
        self._close = self._file is not file
        try:
            size = self._file.seek(0, os.SEEK_END)
            try:
                self._archive = zipfile.ZipFile(self._file)
            except (zipfile.BadZipFile, ValueError, NotImplementedError) as ex:
                # no zip, a name not in the encoding its flags give, a version the reader does not take
                raise ZipatchError("Zipatch is no zip archive that can be read: {}".format(ex))
            self.limit = _DEFLATE_MOST * size
            held = 0
            for info in self._archive.infolist():
                self._check_declared(info)
                if not 0 <= info.header_offset <= size - _LOCAL_HEADER.size - info.compress_size:
                    raise ZipatchError("Zipatch member {!r} is declared at {}, outside the zipatch's {} bytes".format(
                        info.filename, info.header_offset, size))
                held += _LOCAL_HEADER.size + info.compress_size
                if held > size:
                    raise ZipatchError("Zipatch member {!r}: the members' data declared so far, {} bytes, is more "
                                       "than the zipatch's {}".format(info.filename, held, size))
        except BaseException:
            self.close()
            raise

    @staticmethod
    def _check_declared(info):
        if info.compress_type not in (zipfile.ZIP_STORED, zipfile.ZIP_DEFLATED) or info.flag_bits & _ENCRYPTED:
            raise ZipatchError("Zipatch member {!r} is neither stored nor deflated".format(info.filename))
        most = info.compress_size * (_DEFLATE_MOST if info.compress_type == zipfile.ZIP_DEFLATED else 1)
        if info.file_size > most or info.compress_type == zipfile.ZIP_STORED and info.file_size != most:
            raise ZipatchError("Zipatch member {!r} declares {} bytes of {} bytes of data".format(
                info.filename, info.file_size, info.compress_size))

    def close(self):
        if self._close:
            self._file.close()

    def __enter__(self):
        return self

    def __exit__(self, *exc_info):
        self.close()

    def info(self, name):
        """The member `name`; a missing one raises ZipatchError."""
        try:
            return self._archive.getinfo(name)
        except (KeyError, TypeError):
            raise ZipatchError("Zipatch has no member {!r}".format(name))

    def _data(self, info):
        # the compressed data of the member `info`, read in pieces of at most _CHUNK bytes
        file = self._file
        file.seek(info.header_offset)
        header = file.read(_LOCAL_HEADER.size)
        if len(header) != _LOCAL_HEADER.size or header[:4] != _LOCAL_SIGNATURE:
            raise _corrupted(info)
        name_size, extra_size = _LOCAL_HEADER.unpack(header)[-2:]
        file.seek(info.header_offset + _LOCAL_HEADER.size + name_size + extra_size)
        left = info.compress_size
        while left:
            piece = file.read(min(left, _CHUNK))
            if not piece:
                raise _corrupted(info)
            left -= len(piece)
            yield piece

    def pieces(self, info):
        """The content of the member `info`, in pieces of at most _CHUNK bytes."""
        return self.inflated(info, self._data(info))

    @staticmethod
    def inflated(info, data):
        """The content of the member `info` whose compressed data is `data` (pieces of at most _CHUNK bytes), in
        pieces of at most _CHUNK bytes, checked against what the member declares."""
        inflate = zlib.decompressobj(-zlib.MAX_WBITS) if info.compress_type == zipfile.ZIP_DEFLATED else None
        data = iter(data)
        pending, ended, size, crc = b"", False, 0, 0
        while inflate is None or not inflate.eof:
            if not pending and not ended:
                pending = next(data, b"")
                ended = not pending
            if inflate is None:
                if not pending:
                    break
                piece, pending = pending, b""
            else:
                try:
                    piece = inflate.decompress(pending, _CHUNK)
                except zlib.error:
                    raise _corrupted(info)
                pending = inflate.unconsumed_tail
                if not piece and not pending and ended and not inflate.eof:
                    raise _corrupted(info)
            size += len(piece)
            if size > info.file_size:
                raise ZipatchError("Zipatch member {!r} decompresses to more than the {} bytes it declares".format(
                    info.filename, info.file_size))
            crc = zlib.crc32(piece, crc)
            if piece:
                yield piece
        if size != info.file_size:
            raise ZipatchError("Zipatch member {!r} decompresses to {} bytes, it declares {}".format(
                info.filename, size, info.file_size))
        if crc != info.CRC:
            raise _corrupted(info)

    def check(self, but=None):
        """Reads every member through, the member `but` aside: a corrupted one raises ZipatchError."""
        for info in self._archive.infolist():
            if info is not but:
                for _ in self.pieces(info):
                    pass

    def actions(self, each=None):
        """The action list, an iterable of its actions (see `_Actions`), read through and checked once here:
        each action is checked (see `_checked`) and given to `each`, then its member looked up. A list that
        declares more than _ACTIONS_MOST bytes, that is no valid JSON, corrupted or malformed raises
        ZipatchError, as do the members of the "store_file" actions when together they come to more than `limit`
        (one member stored by many actions is read for each). The list's compressed data is held, no more than
        the zipatch's size; what a pass over it holds beside is a piece and an action."""
        info = self.info(ACTIONS_FILE)
        if info.file_size > _ACTIONS_MOST:
            raise ZipatchError("Zipatch member {!r} declares {} bytes, more than the {} an action list may "
                               "take".format(ACTIONS_FILE, info.file_size, _ACTIONS_MOST))
        actions = _Actions(info, b"".join(self._data(info)))
        size = 0
        for action in actions:
            if each is not None:
                each(action)
            if action["type"] == "store_file":
                stored = self.info(_content_member(action))
                size += stored.file_size
                if size > self.limit:
                    raise ZipatchError("Zipatch member {!r}: the files stored come to more than {} bytes, what "
                                       "the zipatch's size bounds".format(stored.filename, self.limit))
        return actions


class Zipatch(object):
    def __init__(self, path):
        self.path = path

    def apply(self, dirpath):
        """Applies the archive's actions to the tree at `dirpath`, in order: the action list and every action's
        path are checked first, so a malformed list (see `_Members.actions`), a path that may leave the tree or
        that the rule for names from outside refuses (see `_Tree.parent`), a corrupted member or one over the
        bounds of `_Members` raises ZipatchError before anything changes; so does a path whose lookup fails
        in the check (a writer in the tree changed a name on its way meanwhile), naming the action's index, type
        and path. An action that fails while the actions run (a file stored over a directory, below a file)
        raises ZipatchError naming its index, type and path and what was applied before it."""
        with _Members(self.path) as archive:
            # the action list is read through and checked by `actions`, every path with it, before anything
            # is changed; a tree not there yet is made for the checks, and removed again when they refuse
            archive.check(but=archive.info(ACTIONS_FILE))
            made = _make_tree(dirpath)
            try:
                tree = _Tree(dirpath)
            except BaseException:
                _remove_made(made)
                raise
            try:
                try:
                    actions = archive.actions(_Checks(tree))
                except BaseException:
                    _remove_made(made)
                    raise
                tree.run()
                for index, action in enumerate(actions):
                    try:
                        ACTION_HANDLERS[action["type"]](archive, tree, action)
                    except (OSError, ZipatchError) as ex:
                        raise _failed(index, action, ex, dirpath) from ex
            finally:
                tree.close()


class _Checks(object):
    """Checks the path of each action given, in order, before any action runs, against the tree as the actions
    before it leave it: a link or a directory that one of them removes, and a link that a file stored replaces,
    are taken as gone, so that what a patch stores where it removed a link (a link out of the tree, round a
    loop) is not refused for that link. The actions resolve their paths again as they run, in the tree as it is
    then (see `_Tree`)."""

    def __init__(self, tree):
        self.tree, self.index = tree, 0

    def __call__(self, action):
        index, self.index = self.index, self.index + 1
        try:
            parts, place = self.tree.parent(action["path"], action["type"])
            with place:
                removal = ACTION_HANDLERS[action["type"]] is _remove
                if (removal or action["type"] == "store_file") and not place.rest:
                    info = safepath.lstat_at(place.fd, parts[-1])
                    if info is not None and (stat.S_ISLNK(info.st_mode) or removal and stat.S_ISDIR(info.st_mode)):
                        self.tree.take_as_gone(place.identity, parts[-1])
                if action["type"] != "svn_copy":
                    # the name the action changes: the ways through it are walked again, as they will be then
                    self.tree.changed(place.identity, place.rest[0] if place.rest else parts[-1])
        except (OSError, _Costly) as ex:
            # a writer in the tree changed a name while it was looked up
            raise _failed(index, action, ex, self.tree.dirpath, running=False) from ex


def _failed(index, action, error, dirpath, running=True):
    """The error of the action `action`, the list's `index`th, applied to the tree at `dirpath`: it failed while
    the actions ran, or, not `running`, in the check before them; an operating system's error is named as
    `_why` names it."""
    path = action["path"] if len(action["path"]) <= 256 else action["path"][:64] + "..."
    why = str(error) if isinstance(error, ZipatchError) else _why(error, dirpath, path)
    applied = ("no action was applied" if not running else "no action was applied before it" if index == 0 else
               "action 0 before it was applied" if index == 1 else
               "actions 0 to {} before it were applied".format(index - 1))
    return ZipatchError("Zipatch action {} ({} {!r}) failed: {}; {}".format(index, action["type"], path, why,
                                                                           applied))


def _why(error, dirpath, path):
    """The words of the operating system's error `error` of an action on `path` in the tree at `dirpath`, naming
    the path below the tree that it names (as the caller spelt the tree), else the action's: the names the calls
    were given are names in a directory held, or a temporary one."""
    if isinstance(error, (safepath.Changed, safepath.Blocked)) or not error.strerror:
        # their words name the path
        return error.strerror or str(error)
    # a name in a directory held, or a temporary one, may begin as the tree's path does (every name begins as the
    # empty one)
    below = dirpath and isinstance(error.filename, str) and error.filename.startswith(os.path.join(dirpath, ""))
    return "{}: {!r}".format(error.strerror, error.filename if below else os.path.join(dirpath, path))


class ZipatchWriter(object):
    def __init__(self):
        self.actions = []

    def add_action(self, action_type, path, file=None, data=None):
        """Queues an action on `path` (relative to the tree) with the content of `file` or `data` for
        "store_file"; an unknown action type raises ZipatchError."""
        if action_type not in ACTION_HANDLERS:
            raise ZipatchError("Unknown action type {!r}".format(action_type))
        self.actions.append({"type": action_type, "path": path, "_file": file, "_data": data})

    def init_from_svn_status_output(self, output, root=None):
        """Queues the changes of `svn status` output: added and modified files stored, deleted ones removed;
        paths made relative to `root` when given."""
        for line in output.splitlines():
            if len(line) < 8:
                continue
            status, path = line[0], line[8:].strip()
            rel = os.path.relpath(path, root) if root else path
            if status in ("A", "M") and os.path.isfile(path):
                self.add_action("store_file", rel, file=path)
            elif status == "D":
                self.add_action("remove_file", rel)

    def init_from_zipatch(self, path):
        """Queues the actions of an existing zipatch, with the content of its stored files and whether they are
        executable, read within the bounds of `_Members`."""
        with _Members(path) as archive:
            for action in archive.actions():
                stored = action["type"] == "store_file"
                data = b"".join(archive.pieces(archive.info(_content_member(action)))) if stored else None
                self.add_action(action["type"], action["path"], data=data)
                self.actions[-1]["_executable"] = action.get("executable")

    def save(self, file):
        """Writes the queued actions and stored files to `file` (a path or file object) and checks the result; a
        "store_file" action without content raises ZipatchError, and so does one whose path is no UTF-8 text (a
        name of the file system that is not: a zip's member names are UTF-8), before anything is written. A file
        at the path `file` is removed when the writing fails."""
        for action in self.actions:
            if action["type"] == "store_file":
                try:
                    _member(action["path"]).encode("utf-8")
                except UnicodeEncodeError:
                    raise ZipatchError("Cannot store {!r}: its name is not UTF-8, which the names a zip holds "
                                       "are".format(action["_file"] if action["_file"] is not None else action["path"]))
        try:
            self._write(file)
            with _Members(file) as archive:
                archive.check()
        except BaseException:
            if isinstance(file, (str, bytes)):
                try:
                    os.unlink(file)
                except FileNotFoundError:
                    pass
            raise

    def _write(self, file):
        actions = []
        with zipfile.ZipFile(file, "w", zipfile.ZIP_DEFLATED) as archive:
            for action in self.actions:
                record = {"type": action["type"], "path": action["path"]}
                if action["type"] == "store_file":
                    record["file"] = _member(action["path"])
                    if action["_file"] is not None:
                        record["executable"] = bool(os.stat(action["_file"]).st_mode & stat.S_IXUSR)
                        archive.write(action["_file"], record["file"])
                        # the name as the zip writer has it: it takes "." and empty components out
                        record["file"] = archive.infolist()[-1].filename
                    elif action["_data"] is not None:
                        if action.get("_executable") is not None:
                            # as the zipatch read had it
                            record["executable"] = action["_executable"]
                        archive.writestr(record["file"], action["_data"])
                    else:
                        raise ZipatchError("action {t} path={p}: neither file nor data were specified".format(
                            t=action["type"], p=action["path"]))
                actions.append(record)
            archive.writestr(ACTIONS_FILE, json.dumps(actions, indent=4))


def _files(root):
    """The files of the tree `root` (relative paths; links to directories are not entered) and its
    directories."""
    files, directories = set(), set()
    for dirpath, dirs, names in os.walk(root):
        for name in names:
            files.add(os.path.relpath(os.path.join(dirpath, name), root))
        for name in dirs:
            directories.add(os.path.relpath(os.path.join(dirpath, name), root))
    return files, directories


def diff(dir1, dir2, patch):
    """Writes to `patch` the zipatch that turns the tree `dir1` into `dir2`: new and changed files stored (one
    whose owner's execute bit alone changed too: the zipatch carries it), missing ones removed. The removals come first, so that the actions apply in order on a copy of `dir1`: a
    file of `dir1` where `dir2` has a directory is removed before the files below it are stored, and a
    directory of `dir1` where `dir2` has a file is removed whole (its files not removed one by one) before
    the file is stored. A zipatch holds no links: a link of the same text in both trees is left as it is (what
    it leads to in the tree is stored where it changed), one new or changed is stored as the content it leads
    to (a file replaces a link of `dir1` that the other tree does not hold alike), and a link to a directory that `dir2` does not hold alike is removed (before anything is stored below
    its name, which it would lead elsewhere). A name of `dir2` whose content cannot be stored (a link to
    nothing, a FIFO, a socket, a device) is taken as missing there, with a warning."""
    (old, old_directories), (new, new_directories) = _files(dir1), _files(dir2)
    # links alike in both trees, whether what they lead to is a file or a directory in each
    kept = set(rel for rel in (old | old_directories) & (new | new_directories)
               if _same_link(os.path.join(dir1, rel), os.path.join(dir2, rel)))
    # the mode of the regular file each name of `dir2` to store leads to, else None
    modes = dict((rel, _regular_mode(os.path.join(dir2, rel))) for rel in new - kept)
    for rel in sorted(rel for rel, mode in modes.items() if mode is None):
        logger.warning("Not in the zipatch: %s, which holds no content a file stored can hold", os.path.join(dir2, rel))
        new.discard(rel)
    writer = ZipatchWriter()
    trees = set(rel for rel in old_directories - kept if rel in new or os.path.islink(os.path.join(dir1, rel)))
    trees = set(rel for rel in trees if not _below(rel, trees))
    for rel in sorted(trees):
        writer.add_action("remove_tree", rel)
    for rel in sorted(old - new - kept):
        if not _below(rel, trees):
            writer.add_action("remove_file", rel)
    for rel in sorted(new - kept):
        first = os.path.join(dir1, rel)
        # a link of `dir1` is no content of its own: what it leads to may change or go
        mode = None if rel not in old or _below(rel, trees) or os.path.islink(first) else _regular_mode(first)
        # of a file's mode a zipatch carries whether its owner may execute it
        if mode is None or (mode ^ modes[rel]) & stat.S_IXUSR or \
                not filecmp.cmp(first, os.path.join(dir2, rel), shallow=False):
            writer.add_action("store_file", rel, file=os.path.join(dir2, rel))
    writer.save(patch)


def _same_link(first, second):
    # whether both paths are links of the same text
    return os.path.islink(first) and os.path.islink(second) and os.readlink(first) == os.readlink(second)


def _regular_mode(path):
    # the mode of the regular file `path` leads to, else None
    try:
        mode = os.stat(path).st_mode
    except OSError:
        return None
    return mode if stat.S_ISREG(mode) else None


def _below(rel, trees):
    # whether one of the directories above the relative path `rel` is in `trees`
    head = os.path.dirname(rel)
    while head:
        if head in trees:
            return True
        head = os.path.dirname(head)
    return False


def patch(patch, dir):
    """Applies the zipatch file `patch` to the tree `dir` (see `Zipatch.apply`)."""
    Zipatch(patch).apply(dir)


def main(argv=None):
    """The command line "zipatch diff DIR1 DIR2 PATCH | zipatch patch PATCH [DIR]"; returns the exit status
    (1 with the usage on wrong arguments)."""
    argv = sys.argv[1:] if argv is None else argv
    if argv and argv[0] == "diff" and len(argv) == 4:
        diff(argv[1], argv[2], argv[3])
    elif argv and argv[0] == "patch" and len(argv) in (2, 3):
        patch(argv[1], argv[2] if len(argv) == 3 else os.getcwd())
    else:
        sys.stderr.write("Usage: zipatch diff DIR1 DIR2 PATCH | zipatch patch PATCH [DIR]\n")
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
