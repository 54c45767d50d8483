"""Zipatch: a zip archive of file operations listed in "actions.json", with the
content of stored files under "files/".

Zipatches come from outside (a review, a URL, a resource): an action acts only
inside the tree it is applied to. Its path has no ".." component; its parent
directory is resolved once, through the tree's own links, found inside the tree
and used as resolved; its last component is never followed. What is read from a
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

logger = logging.getLogger("vcs.zipatch")

ACTIONS_FILE = "actions.json"
FILES_DIR = "files"
_EXEC_BITS = stat.S_IXUSR | stat.S_IXGRP | stat.S_IXOTH
_CLOEXEC = getattr(os, "O_CLOEXEC", 0)
# a directory opened to act inside it, never through a link
_DIRECTORY = os.O_RDONLY | os.O_DIRECTORY | os.O_NOFOLLOW | _CLOEXEC
# a directory opened to look names up in it
_LOOKUP = getattr(os, "O_PATH", os.O_RDONLY) | os.O_DIRECTORY | os.O_NOFOLLOW | _CLOEXEC
# the most links followed in resolving one path, as the kernel follows
_LINKS_MOST = 40
# the longest path the kernel takes, the terminating NUL aside, and the longest name a directory holds
_PATH_MAX = 4095
_NAME_MAX = 255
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
# a component of an action's path
_COMPONENT = re.compile("[^/{}]+".format(re.escape(os.sep)))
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
    return ZipatchError("Refused action path {!r}{}".format(path, why))


def _parts(path):
    """The components of an action's path. Empty and absolute paths, NUL and ".." components are refused, and
    so is a path naming the tree itself ("." and empty components are dropped), one longer than the kernel
    takes or with a component longer than a directory holds (no call would take it), or one that names nothing
    the file system can hold."""
    if not isinstance(path, str) or not path or "\0" in path or os.path.isabs(path):
        raise _refused(path)
    # a character takes a byte or more: a path of more characters than the kernel takes bytes is refused before
    # it is taken apart or encoded (a path of some hundred thousand characters took some times its size)
    spans = (found.span() for found in _COMPONENT.finditer(path))
    if sum(end - start + 1 for start, end in spans if end - start != 1 or path[start] != ".") - 1 > _PATH_MAX:
        raise _refused(path[:64] + "...", ": it is longer than {} bytes".format(_PATH_MAX))
    parts = [part for part in _COMPONENT.findall(path) if part != "."]
    try:
        size = len(os.fsencode("/".join(parts)))
    except UnicodeError:
        raise _refused(path, ": it is no name of the file system")
    if size > _PATH_MAX:
        raise _refused(path[:64] + "...", ": it is longer than {} bytes".format(_PATH_MAX))
    if any(len(os.fsencode(part)) > _NAME_MAX for part in parts):
        raise _refused(path[:64] + "...", ": a component of it is longer than {} bytes".format(_NAME_MAX))
    if ".." in parts:
        raise _refused(path, ": it has a '..' component")
    if not parts:
        raise _refused(path, ": it names the tree itself")
    return parts


def _reopened(fd, name):
    # the directory `name` inside the one open as `fd`, opened in its place
    opened = os.open(name, _LOOKUP, dir_fd=fd)
    os.close(fd)
    return opened


def _resolved(root, parts, action_path):
    """The directory that the components `parts` name below `root` (a resolved path), resolved as realpath
    resolves it: the links met are followed, a ".." in their text leads to the parent of what is resolved so
    far, and what follows a missing component, or one that is no directory, is taken as it is. Each component
    is looked up inside the directory resolved before it, kept open, so the cost is linear in the path's
    length (realpath looks up each prefix from the start: a path of 2,000 levels took 0.15 s). More than
    _LINKS_MOST links raise ZipatchError: they make a loop, or as good as one."""
    names = root.split("/")[1:] if root != "/" else []
    pending = parts[::-1]
    # the last components of `names` taken as they are, below the directory open as `fd`
    missing = links = 0
    fd = os.open(root, _LOOKUP)
    try:
        while pending:
            part = pending.pop()
            if part in ("", "."):
                continue
            if part == "..":
                if missing:
                    missing -= 1
                else:
                    fd = _reopened(fd, "..")
                names = names[:-1]
                continue
            info = None
            if not missing:
                try:
                    info = os.lstat(part, dir_fd=fd)
                except OSError:
                    pass
            if info is not None and stat.S_ISLNK(info.st_mode):
                links += 1
                if links > _LINKS_MOST:
                    raise _refused(action_path, ": its links make a loop")
                text = os.readlink(part, dir_fd=fd)
                if text.startswith("/"):
                    names, fd = [], _reopened(fd, "/")
                pending.extend(reversed(text.split("/")))
                continue
            if info is not None and stat.S_ISDIR(info.st_mode):
                fd = _reopened(fd, part)
            else:
                missing += 1
            names.append(part)
    finally:
        os.close(fd)
    return "/" + "/".join(names)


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


def _target(dirpath, path):
    """Where the action on `path` acts inside `dirpath`: the parent resolved once, following the tree's own
    links, and found inside the tree, joined with the last component. The path returned is the path checked:
    it runs through no link, its last component aside, which the actions never follow (a link there is
    replaced by a stored file and removed by a removal). Paths that `_parts` refuses, whose parent leads
    outside the tree, or that are longer inside it than the kernel takes, raise ZipatchError."""
    parts = _parts(path)
    root = os.path.realpath(dirpath)
    parent = _resolved(root, parts[:-1], path)
    if os.path.commonpath([root, parent]) != root:
        raise _refused(path, ": it leads outside {}".format(dirpath))
    target = os.path.join(parent, parts[-1])
    if len(os.fsencode(target)) > _PATH_MAX:
        raise _refused(path[:64] + "...", ": inside {} it is longer than {} bytes".format(dirpath, _PATH_MAX))
    return target


def _directory(dirpath, path):
    """The directory `path`, a parent that `_target` gave inside the tree `dirpath`, opened; it and the
    directories above it are made where missing. One component at a time from the tree down, each made and
    opened inside the one above, never through a link: no recursion and no walk of the whole path for each
    component, so a path as deep as the kernel takes is made in time linear in its length."""
    root = os.path.realpath(dirpath)
    fd = os.open(root, _DIRECTORY)
    try:
        for part in os.path.relpath(path, root).split(os.sep):
            if part == ".":
                continue
            try:
                child = os.open(part, _DIRECTORY, dir_fd=fd)
            except FileNotFoundError:
                try:
                    os.mkdir(part, dir_fd=fd)
                except FileExistsError:
                    pass
                child = os.open(part, _DIRECTORY, dir_fd=fd)
            os.close(fd)
            fd = child
    except BaseException:
        os.close(fd)
        raise
    return fd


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


def _identity(fd):
    info = os.fstat(fd)
    return info.st_dev, info.st_ino


def _remove_tree(path, info):
    """Removes the directory `path`, found as `info`, with all below it; links are removed, never followed. Each
    directory is entered from the one above, never through a link, and must be the one listed there (found as
    `info` for `path`); it is left by its "..", which must be the directory it was entered from, holding it
    under its name (all by device and inode). A directory moved or replaced meanwhile stops the removal with
    ZipatchError, before the climb goes on in a directory outside the tree. One beside the tree that has the
    identity of the tree's directory the climb expects (inode numbers are reused) passes that check, but in it
    nothing is entered but the directories the tree's held, known by their identities, and nothing removed but
    the directory left. No recursion and one descriptor open at a time, so a tree as deep as the paths the
    kernel takes is removed."""
    parent, name = os.path.split(path)
    fd = os.open(parent, _DIRECTORY)
    try:
        # for each directory entered: its name and identity, and the identity and the subdirectories still to
        # remove of the one it was entered from
        entered = []
        pending = [(name, (info.st_dev, info.st_ino))]
        while pending or entered:
            if pending:
                name, listed = pending.pop()
                child = os.open(name, _DIRECTORY, dir_fd=fd)
                entered.append((name, _identity(child), _identity(fd), pending))
                os.close(fd)
                fd = child
                if entered[-1][1] != listed:
                    raise _stopped(path, entered)
                pending = _subdirectories(fd)
            else:
                above = os.open("..", _DIRECTORY, dir_fd=fd)
                os.close(fd)
                fd = above
                name, left, identity, pending = entered[-1]
                # the directory left is still in the one it was entered from, under its name
                found = os.stat(name, dir_fd=fd, follow_symlinks=False)
                if _identity(fd) != identity or (found.st_dev, found.st_ino) != left:
                    raise _stopped(path, entered)
                entered.pop()
                os.rmdir(name, dir_fd=fd)
    finally:
        os.close(fd)


def _stopped(path, entered):
    left = os.path.join(path, *[name for name, _, _, _ in entered[1:]])
    return ZipatchError("Stopped removing {!r}: {!r} was moved or replaced while it was removed".format(path, left))


def _member(path):
    return FILES_DIR + "/" + path


def _content_member(action):
    return action.get("file") or _member(action["path"])


def _new_file(directory):
    # a file of the caller's alone in the directory open as `directory`, with the mode a new file gets: (name,
    # descriptor)
    while True:
        name = ".zipatch." + os.urandom(6).hex()
        try:
            return name, os.open(name, os.O_WRONLY | os.O_CREAT | os.O_EXCL | os.O_NOFOLLOW | _CLOEXEC, 0o666,
                                 dir_fd=directory)
        except FileExistsError:
            continue


def _store_file(archive, dirpath, action):
    """Writes the content into a new file beside the target and renames it over whatever holds the name: a
    link there is replaced, never followed, and a file with other names (a hard link, maybe to a file
    outside the tree) is not written into. The permissions of a file replaced are kept, those of a new file
    are what the umask gives; then the execute bits are set or cleared as the action says."""
    parent, name = os.path.split(_target(dirpath, action["path"]))
    pieces = archive.pieces(archive.info(_content_member(action)))
    # the new file's name may be longer than the target's, and its path than the kernel takes: it is made, and
    # renamed, inside the parent opened
    directory = _directory(dirpath, parent)
    try:
        try:
            info = os.lstat(name, dir_fd=directory)
        except FileNotFoundError:
            info = None
        temporary, fd = _new_file(directory)
        try:
            with open(fd, "wb") as dst:
                for piece in pieces:
                    dst.write(piece)
                mode = info.st_mode if info is not None and stat.S_ISREG(info.st_mode) else os.fstat(fd).st_mode
                mode = mode | _EXEC_BITS if action.get("executable") else mode & ~_EXEC_BITS
                # the set-id bits of the file replaced do not pass to a file of another content and owner
                os.fchmod(fd, stat.S_IMODE(mode) & 0o777)
            os.replace(temporary, name, src_dir_fd=directory, dst_dir_fd=directory)
        except BaseException:
            os.unlink(temporary, dir_fd=directory)
            raise
    finally:
        os.close(directory)


def _remove(archive, dirpath, action):
    target = _target(dirpath, action["path"])
    try:
        info = os.lstat(target)
    except (FileNotFoundError, NotADirectoryError):
        # missing, or below a file
        logger.info("Nothing to remove at %s", target)
        return
    if stat.S_ISDIR(info.st_mode):
        _remove_tree(target, info)
    else:
        os.unlink(target)


def _mkdir(archive, dirpath, action):
    parent, name = os.path.split(_target(dirpath, action["path"]))
    try:
        directory = _directory(dirpath, parent)
        try:
            os.mkdir(name, dir_fd=directory)
        except FileExistsError:
            # a directory there, or a link to one, is kept
            if not stat.S_ISDIR(os.stat(name, dir_fd=directory).st_mode):
                raise
        finally:
            os.close(directory)
    except OSError as ex:
        logger.warning("Cannot create directory %s: %s", action["path"], ex)


def _svn_copy(archive, dirpath, action):
    _target(dirpath, action["path"])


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
        """Applies the archive's actions to the tree at `dirpath`: the action list and every action's path are
        checked first, so a malformed list (see `_Members.actions`), a path that may leave the tree (see
        `_target`), a corrupted member or one over the bounds of `_Members` raises ZipatchError before anything
        changes."""
        with _Members(self.path) as archive:
            # the action list is read through and checked by `actions`, every path with it, before anything
            # is changed; a tree not there yet is made for the checks, and removed again when they refuse
            archive.check(but=archive.info(ACTIONS_FILE))
            made = _make_tree(dirpath)
            try:
                actions = archive.actions(lambda action: _target(dirpath, action["path"]))
            except BaseException:
                _remove_made(made)
                raise
            for action in actions:
                ACTION_HANDLERS[action["type"]](archive, dirpath, action)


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
        """Writes the queued actions and stored files to `file` (a path or file object) and checks the result;
        a "store_file" action without content raises ZipatchError."""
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
        with _Members(file) as archive:
            archive.check()


def _files(root):
    result = set()
    for dirpath, _, names in os.walk(root):
        for name in names:
            result.add(os.path.relpath(os.path.join(dirpath, name), root))
    return result


def diff(dir1, dir2, patch):
    """Writes to `patch` the zipatch that turns the tree `dir1` into `dir2`: new and changed files stored,
    missing ones removed."""
    old, new = _files(dir1), _files(dir2)
    writer = ZipatchWriter()
    for rel in sorted(new):
        if rel not in old or not filecmp.cmp(os.path.join(dir1, rel), os.path.join(dir2, rel), shallow=False):
            writer.add_action("store_file", rel, file=os.path.join(dir2, rel))
    for rel in sorted(old - new):
        writer.add_action("remove_file", rel)
    writer.save(patch)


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
