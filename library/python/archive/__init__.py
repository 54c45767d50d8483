"""Unpacking tar archives that come from outside.

    with open_tar(path) as tar:
        extract_tar_safely(tar, destination)

An archive is unpacked as GNU tar unpacks it, except that nothing in it reaches
outside the destination: either every member is unpacked, or tarfile.TarError
names the member refused; in both cases nothing outside the destination was
created, changed or linked, no link inside it leads outside it, and no device
node or FIFO was made.

Reading is bounded by the archive's own bytes: the headers of one member (its
extended headers, long names and sparse map) may take 1 MiB and nest 32 deep,
global headers may set 64 keywords (tarfile applies them all to every member),
and a size may not be negative (tarfile would step back to a header it read
before, for ever). An archive opened with open_tar is read so from its first
member on, a compressed stream a bounded amount at a time; extract_tar_safely
and read_members read so every member not read yet, whatever opened the
archive, and extract_tar_safely keeps none of those it reads in the TarFile.
A sparse member is made as GNU tar makes it, its data at their offsets and its
holes not written, so that a declared size costs no work. A damaged header is
a refusal, as with GNU tar (tarfile would end the archive there). Whatever
tarfile raises while reading becomes tarfile.TarError.

How: every name is normalised once ("./", "//" and a trailing "/" dropped);
absolute names, ".." components, NUL and empty names are refused, and so are
names more than 256 directories deep (the tree's users walk it recursively,
as os.walk and shutil.rmtree do). Directories, regular files and hard links
(to a regular file of the archive unpacked before them) are made first, while
the archive has made no link yet; every path is walked one directory at a time
from the destination with O_NOFOLLOW, so that a member whose path runs through
a link is refused, and a file is opened with O_EXCL, after whatever held its
name was removed. Symbolic links come last, made with os.symlink directly. At
the end, also after a refusal, the tree is walked on disk and every link that
leads outside the destination (or whose resolution does not end) is removed;
finding one is a refusal too. Each link's text is walked once in that pass.
Modes lose the set-user and set-group ids, the sticky bit and write for group
and others; owners are not taken from the archive. Directories keep read,
write and search for their owner, so that the tree can always be listed and
removed by whoever unpacked it. Directory modes and times are set once all is
unpacked, deepest first.

This module imports nothing outside the standard library: the runner of ZR jobs
carries a copy of its source to interpreters that do not have it."""

import errno
import os
import shutil
import stat
import tarfile

__all__ = ["extract_tar_safely", "open_tar", "read_members"]

# The kernel's limits: a path or a link's text is at most PATH_MAX - 1 bytes, a lookup follows at most 40 links.
_PATH_MAX = 4095
_MAX_LINKS = 40
# Names deeper than this are refused: os.walk and shutil.rmtree recurse once per directory.
_MAX_DEPTH = 256
# What the headers of one member may take, and how many of them may stand before it.
_HEADERS_MAX = 1 << 20
_HEADERS_NESTED = 32
# How many keywords global headers may set: tarfile applies and copies them all for every member after them.
_GLOBAL_KEYWORDS = 64
# What one read of member data asks for.
_CHUNK = 1 << 20
# How many of the links removed a refusal names.
_NAMED = 20
# What stays of a member's mode; what a directory's mode always has.
_MODE_MASK = 0o755
_DIR_OWNER = 0o700
_CLOEXEC = getattr(os, "O_CLOEXEC", 0)
_DIR_FLAGS = os.O_RDONLY | os.O_DIRECTORY | os.O_NOFOLLOW | _CLOEXEC
_NEW_FILE_FLAGS = os.O_WRONLY | os.O_CREAT | os.O_EXCL | os.O_NOFOLLOW | _CLOEXEC


def _failures():
    errors = (OSError, ValueError, RecursionError, EOFError, OverflowError, tarfile.TarError)
    for module, name in (("zlib", "error"), ("lzma", "LZMAError")):
        try:
            errors += (getattr(__import__(module), name),)
        except ImportError:
            pass
    return errors


# What reading or unpacking a member may raise besides a refusal.
_FAILURES = _failures()


class _Refused(tarfile.TarError):
    """A member refused; the message names it."""


def _refuse(member, why):
    raise _Refused("Member {!r} {}".format(member.name, why))


def _text(parts):
    return "/".join(parts)


def _split(member, name, what="name"):
    """The components of a member's name (or link target) once normalised; () is the destination itself."""
    if not name:
        _refuse(member, "has an empty {}".format(what))
    if "\0" in name:
        _refuse(member, "has a NUL in its {}".format(what))
    if name.startswith("/"):
        _refuse(member, "has an absolute {}".format(what))
    parts = tuple(part for part in name.split("/") if part not in ("", "."))
    if ".." in parts:
        _refuse(member, "has '..' in its {}".format(what))
    if len(os.fsencode(_text(parts))) > _PATH_MAX:
        _refuse(member, "has a {} longer than {} bytes".format(what, _PATH_MAX))
    if len(parts) > _MAX_DEPTH:
        _refuse(member, "has a {} more than {} directories deep".format(what, _MAX_DEPTH))
    return parts


def _malformed(member):
    """Why the sizes of a member cannot be taken, or None."""
    if member.size < 0:
        return "has a negative size"
    if member.sparse is not None:
        for offset, size in member.sparse:
            if offset < 0 or size < 0:
                return "has a sparse map with a negative offset or size"
    return None


class _HeaderReader(object):
    """The archive's file object while the headers of one member are read: a read beyond what they may take,
    or of a negative size (which would be one to the end), is refused before it is made."""

    def __init__(self, fileobj):
        self.fileobj = fileobj
        self.left = _HEADERS_MAX
        self.nested = 0

    def read(self, size):
        if size < 0:
            raise tarfile.ReadError("A header before offset {} has a negative size".format(self.fileobj.tell()))
        if size > self.left:
            raise tarfile.ReadError("The headers before offset {} take more than {} bytes".format(
                self.fileobj.tell() + size, _HEADERS_MAX))
        self.left -= size
        return self.fileobj.read(size)

    def __getattr__(self, name):
        return getattr(self.fileobj, name)


class _CheckedHeaders(object):
    """Mixed into the TarInfo class an archive reads its headers with (tarfile calls fromtarfile once per member
    and again for each header after an extended one): the reads are bounded as _HeaderReader bounds them, and a
    member whose sizes cannot be taken is refused before tarfile steps to the next header by its size."""

    __slots__ = ()

    @classmethod
    def fromtarfile(cls, archive):
        reader = archive.fileobj
        if isinstance(reader, _HeaderReader):
            reader.nested += 1
            if reader.nested > _HEADERS_NESTED:
                raise tarfile.ReadError("More than {} headers at offset {} stand before one member".format(
                    _HEADERS_NESTED, reader.fileobj.tell()))
            return super(_CheckedHeaders, cls).fromtarfile(archive)
        archive.fileobj = reader = _HeaderReader(reader)
        offset = reader.fileobj.tell()
        try:
            member = super(_CheckedHeaders, cls).fromtarfile(archive)
        except tarfile.InvalidHeaderError as ex:
            # tarfile takes it for the end of the archive, leaving the members after it out without a word
            if archive.ignore_zeros:
                raise
            raise tarfile.ReadError("The header at offset {} is damaged ({})".format(offset, ex)) from None
        finally:
            archive.fileobj = reader.fileobj
        if len(archive.pax_headers) > _GLOBAL_KEYWORDS:
            _refuse(member, "comes after global headers of more than {} keywords".format(_GLOBAL_KEYWORDS))
        why = _malformed(member)
        if why:
            _refuse(member, why)
        return member


class _CheckedInfo(_CheckedHeaders, tarfile.TarInfo):
    __slots__ = ()


def _check_headers(tar):
    """Makes `tar` read the members after those it has read already as _CheckedHeaders reads them."""
    if not issubclass(tar.tarinfo, _CheckedHeaders):
        tar.tarinfo = _CheckedInfo if tar.tarinfo is tarfile.TarInfo else type(
            "Checked" + tar.tarinfo.__name__, (_CheckedHeaders, tar.tarinfo), {"__slots__": ()})


def _members(tar, keep=True):
    """The members of `tar`, read with the checks; whatever reading one raises is a tarfile.TarError. Unless
    `keep`, those read now are not kept in tar.members (tarfile keeps every member it reads: a compressed archive
    of a few KiB can hold millions of headers)."""
    _check_headers(tar)
    keep = keep or getattr(tar, "_loaded", True)     # members read before are the caller's
    last = None
    members = iter(tar)
    while True:
        try:
            member = next(members)
        except StopIteration:
            return
        except _Refused:
            raise
        except Exception as ex:     # tarfile's parsing of hostile headers may raise anything
            where = "the first member" if last is None else "the member after {!r}".format(last)
            raise tarfile.ReadError("Cannot read {}: {}".format(
                where, ex if isinstance(ex, tarfile.TarError) else repr(ex))) from ex
        if not keep and tar.members == [member]:
            # read just now (the iteration asks tarfile for the next one once those listed are yielded)
            del tar.members[:]
        last = member.name
        yield member


def _seekable(fileobj):
    try:
        return bool(fileobj.seekable())
    except Exception:       # no such method, or a closed file
        return False


class _Prefixed(object):
    """A stream read once from start to end: the bytes already taken from it, then the rest of it."""

    def __init__(self, head, stream):
        self.head, self.stream = head, stream

    def read(self, size=-1):
        if not self.head:
            return self.stream.read(size)
        if size is None or size < 0:
            data, self.head = self.head + self.stream.read(), b""
        else:
            data, self.head = self.head[:size], self.head[size:]
        return data


def _compression(head):
    # as tarfile tells them apart in a stream
    if head.startswith(b"\x1f\x8b\x08"):
        return "gz"
    if head[0:3] == b"BZh" and head[4:10] == b"1AY&SY":
        return "bz2"
    if head.startswith((b"\x5d\x00\x00\x80", b"\xfd7zXZ")):
        return "xz"
    return "tar"


def _decompressed(stream, compression):
    """The contents of a compressed stream that cannot seek, read through the compression module's own file
    object, which decompresses a bounded amount at a time."""
    head = b""
    if compression == "*":
        while len(head) < 10:
            data = stream.read(10 - len(head))
            if not data:
                break
            head += data
        compression = _compression(head)
    source = _Prefixed(head, stream)
    if compression == "gz":
        import gzip
        return gzip.GzipFile(fileobj=source, mode="rb")
    if compression == "bz2":
        import bz2
        return bz2.BZ2File(source)
    if compression == "xz":
        import lzma
        return lzma.LZMAFile(source)
    if compression == "tar":
        return source
    raise tarfile.CompressionError("unknown compression type {!r}".format(compression))


def _reading_mode(name, mode, fileobj):
    """(mode, fileobj) to open with: a compressed stream ("r|*", "r|gz"...) is not read as tarfile reads one,
    decompressing each chunk read whole and copying what is left of it at each read of a header (a few KiB of
    bzip2 make hours of copying). A file or a stream that can seek is read in the matching "r:" mode, one
    that cannot through the compression module's file object."""
    filemode, bar, compression = mode.partition("|")
    if not bar or filemode not in ("", "r") or compression in ("", "tar"):
        return mode, fileobj
    if fileobj is None or _seekable(fileobj):
        return "r:" + compression, fileobj
    return "r|", _decompressed(fileobj, compression)


def open_tar(name=None, mode="r:*", fileobj=None):
    """tarfile.open for an archive that comes from outside: its members are read as extract_tar_safely reads
    them, the first one too, a compressed stream a bounded amount at a time, and whatever opening it raises is
    a tarfile.TarError."""
    try:
        mode, fileobj = _reading_mode(name, mode, fileobj)
        return tarfile.open(name=name, mode=mode, fileobj=fileobj, tarinfo=_CheckedInfo)
    except tarfile.TarError:
        raise
    except Exception as ex:
        named = name if name is not None else getattr(fileobj, "name", None)
        raise tarfile.ReadError("Cannot read the first member{}: {!r}".format(
            "" if named is None else " of {!r}".format(named), ex)) from ex


def read_members(tar):
    """The members of the open archive `tar` (as its getmembers() gives them), read as extract_tar_safely reads
    them; a failure to read one raises tarfile.TarError."""
    return list(_members(tar))


class _Blocked(Exception):
    """A path runs through something that is not a directory: a link or a file."""

    def __init__(self, parts, is_link):
        super(_Blocked, self).__init__(parts)
        self.parts, self.is_link = parts, is_link


class _Tree(object):
    """The destination, reached only from its directory descriptor; paths are tuples of components."""

    def __init__(self, root_fd):
        self.root_fd = root_fd
        # the directory of the last member's parent (members come directory by directory)
        self._cached = None

    def close(self):
        if self._cached is not None:
            os.close(self._cached[1])
            self._cached = None

    def _step(self, fd, parts, index, create):
        part = parts[index]
        for attempt in (0, 1):
            try:
                return os.open(part, _DIR_FLAGS, dir_fd=fd)
            except OSError as ex:
                if ex.errno == errno.ENOENT and create and attempt == 0:
                    try:
                        os.mkdir(part, 0o755, dir_fd=fd)
                    except FileExistsError:
                        pass
                    continue
                if ex.errno in (errno.ELOOP, errno.ENOTDIR):
                    st = self.lstat(fd, part)
                    raise _Blocked(parts[:index + 1], st is not None and stat.S_ISLNK(st.st_mode))
                raise

    def open_dir(self, parts, create=False):
        """A new descriptor of the directory `parts`, walked one component at a time without following links;
        missing ones are made (mode 0755) when `create`. A link or a non-directory on the way raises _Blocked."""
        fd = os.dup(self.root_fd)
        try:
            for index in range(len(parts)):
                next_fd = self._step(fd, parts, index, create)
                os.close(fd)
                fd = next_fd
        except BaseException:
            os.close(fd)
            raise
        return fd

    def parent(self, parts):
        """The descriptor (kept by the tree) of the directory that holds `parts`, made when missing. A
        directory is only removed through its parent's descriptor, so the one kept is never a removed one."""
        head = parts[:-1]
        if self._cached is None or self._cached[0] != head:
            self.close()
            self._cached = (head, self.open_dir(head, create=True))
        return self._cached[1]

    @staticmethod
    def lstat(fd, name):
        try:
            return os.stat(name, dir_fd=fd, follow_symlinks=False)
        except FileNotFoundError:
            return None

    @staticmethod
    def make_room(fd, name, member):
        """Clears `name` for a new entry: whatever is there goes, a directory only when it is empty."""
        st = _Tree.lstat(fd, name)
        if st is None:
            return
        if not stat.S_ISDIR(st.st_mode):
            os.unlink(name, dir_fd=fd)
            return
        try:
            os.rmdir(name, dir_fd=fd)
        except OSError as ex:
            if ex.errno in (errno.ENOTEMPTY, errno.EEXIST):
                _refuse(member, "would replace a directory that is not empty")
            raise


def _set_times(member, name=None, dir_fd=None, fd=None):
    # as with GNU tar, a time that cannot be set leaves the current one
    try:
        if fd is not None:
            os.utime(fd, (member.mtime, member.mtime))
        else:
            os.utime(name, (member.mtime, member.mtime), dir_fd=dir_fd, follow_symlinks=False)
    except (OSError, ValueError, OverflowError, TypeError, NotImplementedError):
        pass


def _guarded(member, action, *args):
    try:
        action(member, *args)
    except _Refused:
        raise
    except _Blocked as ex:
        _refuse(member, "runs through {} {!r}".format("the link" if ex.is_link else "the non-directory",
                                                     _text(ex.parts)))
    except _FAILURES as ex:
        raise tarfile.TarError("Member {!r} cannot be unpacked: {}".format(member.name, ex)) from ex


class _Unpacker(object):
    def __init__(self, tar, tree):
        self.tar = tar
        self.tree = tree
        self.files = set()      # regular files made by this archive: what a hard link may lead to
        self.links = {}         # symbolic links, made last, in archive order of their last member
        self.dirs = {}          # directories whose mode and times are set at the end

    def run(self):
        for member in _members(self.tar, keep=False):
            _guarded(member, self._unpack)
        for parts, member in list(self.links.items()):
            _guarded(member, self._symlink, parts)

    def finish(self):
        """Modes and times of the directories, deepest first, each reached without following links."""
        for parts, member in sorted(self.dirs.items(), reverse=True):
            try:
                fd = self.tree.open_dir(parts)
            except (_Blocked, OSError):
                continue        # no longer a directory
            try:
                _guarded(member, lambda member: os.chmod(fd, member.mode & _MODE_MASK | _DIR_OWNER))
                _set_times(member, fd=fd)
            finally:
                os.close(fd)

    def _through_link(self, member, parts):
        for index in range(1, len(parts)):
            if parts[:index] in self.links:
                _refuse(member, "runs through the link {!r}".format(_text(parts[:index])))

    def _replaced(self, parts):
        # a later member takes the name: what an earlier one was to make there is forgotten
        self.links.pop(parts, None)
        self.files.discard(parts)
        self.dirs.pop(parts, None)

    def _unpack(self, member):
        parts = _split(member, member.name)
        why = _malformed(member)    # the first member, read before the checks were in place
        if why:
            _refuse(member, why)
        if member.isdir():
            if parts:           # not the destination itself, whose mode stays the caller's
                self._through_link(member, parts)
                self._replaced(parts)
                self._directory(parts, member)
            return
        if not parts:
            _refuse(member, "names the destination itself")
        if member.ischr() or member.isblk() or member.isfifo():
            _refuse(member, "is a device node or FIFO")
        self._through_link(member, parts)
        if member.issym():
            self._check_link_text(member)
            self._replaced(parts)
            self.links[parts] = member
            return
        if member.islnk():
            target = _split(member, member.linkname, "link target")
            self._through_link(member, target)
            if target not in self.files:
                _refuse(member, "is a hard link to {!r}, no regular file unpacked before it".format(
                    member.linkname))
            self._hard_link(parts, target, member)
        else:
            # regular files and, as GNU tar and tarfile take them, members of unknown types
            self._regular_file(parts, member)
        self._replaced(parts)
        self.files.add(parts)

    @staticmethod
    def _check_link_text(member):
        text = member.linkname
        if not text:
            _refuse(member, "is a link with an empty target")
        if "\0" in text:
            _refuse(member, "is a link with a NUL in its target")
        if text.startswith("/"):
            _refuse(member, "is a link to the absolute path {!r}".format(text))
        if len(os.fsencode(text)) > _PATH_MAX:
            _refuse(member, "is a link with a target longer than {} bytes".format(_PATH_MAX))

    def _directory(self, parts, member):
        fd = self.tree.parent(parts)
        st = self.tree.lstat(fd, parts[-1])
        if st is not None and not stat.S_ISDIR(st.st_mode):
            os.unlink(parts[-1], dir_fd=fd)
            st = None
        if st is None:
            # for the owner alone until all is unpacked; the member's mode comes at the end
            os.mkdir(parts[-1], 0o700, dir_fd=fd)
        self.dirs[parts] = member

    def _regular_file(self, parts, member):
        fd = self.tree.parent(parts)
        self.tree.make_room(fd, parts[-1], member)
        out = os.open(parts[-1], _NEW_FILE_FLAGS, 0o600, dir_fd=fd)
        try:
            with open(out, "wb", closefd=False) as stream:
                if member.sparse is not None:
                    self._sparse_data(member, stream)
                else:
                    source = self.tar.extractfile(member)
                    if source is not None:
                        shutil.copyfileobj(source, stream, _CHUNK)
            os.chmod(out, member.mode & _MODE_MASK)
            _set_times(member, fd=out)
        finally:
            os.close(out)

    def _sparse_data(self, member, stream):
        # each block of data at its offset, the holes between them left to the file system, then the whole size
        source = self.tar.fileobj
        source.seek(member.offset_data)
        for offset, size in member.sparse:
            stream.seek(offset)
            while size > 0:
                data = source.read(min(size, _CHUNK))
                if not data:
                    raise tarfile.ReadError("unexpected end of data")
                stream.write(data)
                size -= len(data)
        stream.truncate(member.size)

    def _hard_link(self, parts, target, member):
        source_fd = self.tree.open_dir(target[:-1])
        try:
            source = self.tree.lstat(source_fd, target[-1])
            if source is None or not stat.S_ISREG(source.st_mode):
                _refuse(member, "is a hard link to {!r}, no regular file".format(member.linkname))
            fd = self.tree.parent(parts)
            existing = self.tree.lstat(fd, parts[-1])
            if existing is not None and (existing.st_dev, existing.st_ino) == (source.st_dev, source.st_ino):
                return          # linked already, or a link to itself
            self.tree.make_room(fd, parts[-1], member)
            os.link(target[-1], parts[-1], src_dir_fd=source_fd, dst_dir_fd=fd, follow_symlinks=False)
        finally:
            os.close(source_fd)

    def _symlink(self, member, parts):
        fd = self.tree.parent(parts)
        self.tree.make_room(fd, parts[-1], member)
        os.symlink(member.linkname, parts[-1], dir_fd=fd)
        _set_times(member, parts[-1], dir_fd=fd)


class _Walk(object):
    """The resolution of one link's text under way: the components reached, those still to take (last first),
    and how many links it has followed, itself included."""

    __slots__ = ("link", "reached", "pending", "followed")

    def __init__(self, link, text):
        self.link, self.reached, self.pending, self.followed = link, list(link[:-1]), text.split("/")[::-1], 1


class _Resolver(object):
    """Where the links of the tree lead as the kernel resolves them: each component looked up on disk, links
    followed, ".." the parent of the directory reached. Components not there are taken as they are named (one
    may be made there later). A link leads nowhere (None) when its way leaves the root (".." at the root, an
    absolute link), follows more links than the kernel does, loops, or cannot be looked up.

    Each link's text is walked once: what a link resolves to (the components reached and the links followed on
    the way) is kept and taken again where another way runs through it, so that chains of long links cost no
    more than their texts. A way through links nested deeper than the kernel follows is given up at once."""

    def __init__(self, root_fd):
        self.root_fd = root_fd
        self.known = {}         # link (components) -> (components reached, links followed), or None

    def leads_inside(self, link):
        if link not in self.known:
            self._resolve(link)
        return self.known[link] is not None

    def _lstat(self, parts):
        """None when nothing is there (or a non-directory is on the way); OSError when it cannot be told."""
        try:
            return os.stat(_text(parts), dir_fd=self.root_fd, follow_symlinks=False)
        except OSError as ex:
            if ex.errno in (errno.ENOENT, errno.ENOTDIR):
                return None
            raise

    def _start(self, link):
        try:
            text = os.readlink(_text(link), dir_fd=self.root_fd)
        except OSError:
            return None
        return None if text.startswith("/") else _Walk(link, text)

    def _resolve(self, link):
        walk = self._start(link)
        if walk is None:
            self.known[link] = None
            return
        stack = [walk]
        under_way = {link}
        while stack:
            if len(stack) > _MAX_LINKS:
                # the lowest way runs through more nested links than the kernel follows
                lowest = stack.pop(0)
                under_way.discard(lowest.link)
                self.known[lowest.link] = None
                continue
            walk = stack[-1]
            try:
                unresolved, outcome = self._advance(walk, under_way)
            except OSError:
                unresolved, outcome = None, None
            if unresolved is not None:
                # a link not resolved yet stands on the way: resolve it first, then take this way up again
                inner = self._start(unresolved)
                if inner is None:
                    self.known[unresolved] = None
                else:
                    stack.append(inner)
                    under_way.add(unresolved)
                continue
            stack.pop()
            under_way.discard(walk.link)
            self.known[walk.link] = outcome

    def _advance(self, walk, under_way):
        """Walks on until (None, the outcome: what the link resolves to, or None for a way out or a loop), or
        until a link not resolved yet: (its components, None), the component put back."""
        while walk.pending:
            part = walk.pending.pop()
            if part in ("", "."):
                continue
            if part == "..":
                if not walk.reached:
                    return None, None
                walk.reached.pop()
                continue
            path = tuple(walk.reached) + (part,)
            st = self._lstat(path)
            if st is None or not stat.S_ISLNK(st.st_mode):
                walk.reached.append(part)
                continue
            if path not in self.known:
                if path in under_way:
                    return None, None   # a loop
                walk.pending.append(part)
                return path, None
            through = self.known[path]
            if through is None:
                return None, None
            walk.followed += through[1]
            if walk.followed > _MAX_LINKS:
                return None, None
            walk.reached = list(through[0])
        return None, (tuple(walk.reached), walk.followed)


def _remove_outward_links(tree):
    """Walks the tree on disk (never through a link) and removes every link that does not lead inside it.
    Returns the paths of the links removed and of what could not be looked at."""
    removed, unchecked = [], []
    resolver = _Resolver(tree.root_fd)
    pending = [()]
    while pending:
        parts = pending.pop()
        try:
            fd = tree.open_dir(parts)
        except (_Blocked, OSError):
            unchecked.append(_text(parts))
            continue
        try:
            with os.scandir(fd) as entries:
                listed = [(entry.name, entry.is_symlink(), entry.is_dir(follow_symlinks=False))
                          for entry in entries]
            for name, is_link, is_dir in listed:
                if is_dir:
                    pending.append(parts + (name,))
                elif is_link and not resolver.leads_inside(parts + (name,)):
                    try:
                        os.unlink(name, dir_fd=fd)
                    except OSError:
                        unchecked.append(_text(parts + (name,)))
                    else:
                        removed.append(_text(parts + (name,)))
        except OSError:
            unchecked.append(_text(parts))
        finally:
            os.close(fd)
    return removed, unchecked


def extract_tar_safely(tar, destination):
    """Unpacks the open archive `tar` (a tarfile.TarFile, also one read as a stream) into the directory
    `destination`, made when missing. A member that would reach outside it raises tarfile.TarError naming
    the member, as does any failure to unpack one; what was unpacked before stays, with no link leading
    outside. The members it reads are not kept in `tar`. The rules are in the module's text."""
    os.makedirs(destination, exist_ok=True)
    root_fd = os.open(destination, os.O_RDONLY | os.O_DIRECTORY | _CLOEXEC)
    tree = _Tree(root_fd)
    try:
        unpacker = _Unpacker(tar, tree)
        try:
            unpacker.run()
        finally:
            # also after a refusal: no link made so far may lead outside
            tree.close()
            removed, unchecked = _remove_outward_links(tree)
        if removed:
            named = ", ".join(repr(path) for path in sorted(removed)[:_NAMED])
            if len(removed) > _NAMED:
                named += " and {} more".format(len(removed) - _NAMED)
            raise tarfile.TarError("{} {} {} outside the destination or into a loop".format(
                "Link" if len(removed) == 1 else "Links", named, "points" if len(removed) == 1 else "point"))
        if unchecked:
            raise tarfile.TarError("Cannot look for links leading outside in {!r}".format(unchecked[0]))
        unpacker.finish()
    finally:
        tree.close()
        os.close(root_fd)
