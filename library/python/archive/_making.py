"""Making the tree an archive holds, never through a link.

- Every name is normalised once ("./", "//" and a trailing "/" dropped); absolute names, ".." components, NUL
  and empty names are refused, and so are names more than 256 directories deep (the tree's users walk it
  recursively, as os.walk and shutil.rmtree do) and names whose path, the destination's joined to them, takes
  more than PATH_MAX bytes (the kernel takes no longer path, and os.walk passes over what lies past it). A volume label is skipped and the rest of a file continued from
  another volume refused, as with GNU tar; a member of another type GNU tar does not know is a regular file.
- Directories, regular files and hard links (to a regular file of the archive unpacked before them) are made
  first, while the archive has made no link yet; every path is walked one directory at a time from the
  destination with O_NOFOLLOW, so that a member whose path runs through a link (whoever made it) is refused,
  and a file is opened with O_EXCL, after whatever held its name was removed. A sparse member is made as GNU
  tar makes it, its data at their offsets and its holes not written, so that a declared size costs no work:
  each piece read from blocks of its own (one that tarfile read, from data one after the other), an entry of
  no length cutting the file at its offset, the file as long as its map makes it.
- Symbolic links come last, made with os.symlink as their text says; a hard link to one of them is made as a
  symbolic link with its text. For each link only its name, text and time are kept until then. Whether a link
  may lead outside is judged once the archives are unpacked (see _links), but one with an empty text or a text
  longer than PATH_MAX bytes is refused here.
- Modes lose the set-user and set-group ids, the sticky bit and write for group and others; owners are not taken
  from the archive. Directories keep read, write and search for their owner, so that the tree can always be
  listed and removed by whoever unpacked it. Times are set to the nanosecond, as the headers give them: of a
  file when it is written, of a link once it is made (the link's own), of the directories once all is
  unpacked, deepest first, with their modes."""

import collections
import errno
import os
import stat
import tarfile

from .. import safepath
from ._common import DIR_FLAGS, FAILURES, NEW_FILE_FLAGS, PATH_MAX, Blocked, Refused, cut, identity, joined, lstat_at, \
    refuse, shown, split
from ._headers import CONTINUED, LABEL, blocks, names_directory
from ._reading import CHUNK, Pass, laid_out_by_gnu_tar, mtime_ns

# What stays of a member's mode; what a directory's mode always has.
_MODE_MASK = 0o755
_DIR_OWNER = 0o700


class Tree(object):
    """The destination, reached only from its directory descriptor; paths are tuples of components. `room`: the
    bytes a name may take below it (safepath.room_below of its path)."""

    def __init__(self, root_fd, room=PATH_MAX):
        self.root_fd = root_fd
        self.room = room
        # the directory of the last member's parent (members come directory by directory)
        self._cached = None
        # (identity of its directory, name) of each link that was there and that unpacking removed
        self.unlinked = set()

    def close(self):
        if self._cached is not None:
            os.close(self._cached[1])
            self._cached = None

    def open_dir(self, parts, create=False):
        """A new descriptor of the directory `parts`, each component opened with O_NOFOLLOW from the one
        before (and made when missing, if `create`); Blocked when one is not a directory."""
        return safepath.open_below(self.root_fd, parts, 0o755 if create else None, DIR_FLAGS)

    def parent(self, parts):
        """The descriptor (kept by the tree) of the directory that holds `parts`, made when missing. A
        directory is only removed through its parent's descriptor, so the one kept is never a removed one."""
        head = parts[:-1]
        if self._cached is None or self._cached[0] != head:
            self.close()
            self._cached = (head, self.open_dir(head, create=True))
        return self._cached[1]

    def unlink(self, fd, name, st):
        """Removes the non-directory `name` (of lstat `st`) from the directory `fd`, noting a link."""
        if stat.S_ISLNK(st.st_mode):
            self.unlinked.add((identity(fd), name))
        os.unlink(name, dir_fd=fd)

    def make_room(self, fd, name, owner):
        """Clears `name` for a new entry: whatever is there goes, a directory only when it is empty."""
        st = lstat_at(fd, name)
        if st is None:
            return
        if not stat.S_ISDIR(st.st_mode):
            self.unlink(fd, name, st)
            return
        try:
            os.rmdir(name, dir_fd=fd)
        except OSError as ex:
            if ex.errno in (errno.ENOTEMPTY, errno.EEXIST):
                refuse(owner, "would replace a directory that is not empty")
            raise


def _set_times(ns, *target, **how):
    # as with GNU tar, a time that cannot be set leaves the current one
    try:
        os.utime(*target, ns=(ns, ns), **how)
    except (OSError, ValueError, OverflowError, TypeError, NotImplementedError):
        pass


def _guarded(name, action, *args):
    try:
        action(*args)
    except Refused:
        raise
    except Blocked as ex:
        refuse(name, "runs through {} {!r}".format("the link" if ex.is_link else "the non-directory",
                                                  joined(ex.parts)))
    except FAILURES as ex:
        raise tarfile.TarError("Member {} cannot be unpacked: {}".format(shown(name), cut(str(ex)))) from ex


class Unpacker(object):
    """Unpacks the open archive `tar` into `tree`: `run`, then `finish` once its links were judged."""

    def __init__(self, tar, tree):
        self.tar = tar
        self.tree = tree
        self.source = None
        self.files = set()      # names of the regular files made by this archive: what a hard link may lead to
        # name -> (text, time) of the symbolic links, made last, in archive order of their last member
        self.links = collections.OrderedDict()
        self.link_depths = set()
        self.dirs = {}          # name -> (mode, time) of the directories whose mode and times are set at the end
        self.made = []          # names of the links made

    def run(self):
        reading = Pass(self.tar)
        self.source = reading.source
        for member, end in reading.members(keep=False):
            _guarded(member.name, self._unpack, member, end)
        for name, (text, ns) in self.links.items():
            _guarded(name, self._symlink, name, text, ns)

    def finish(self):
        """Modes and times of the directories, deepest first, each reached without following links."""
        for name, (mode, ns) in sorted(self.dirs.items(), reverse=True):
            try:
                fd = self.tree.open_dir(tuple(name.split("/")))
            except (Blocked, OSError):
                continue        # no longer a directory
            try:
                _guarded(name, os.chmod, fd, mode & _MODE_MASK | _DIR_OWNER)
                _set_times(ns, fd)
            finally:
                os.close(fd)

    def _through_link(self, owner, parts):
        if self.links:
            for index in range(1, len(parts)):
                if index in self.link_depths and joined(parts[:index]) in self.links:
                    refuse(owner, "runs through the link {!r}".format(joined(parts[:index])))

    def _replaced(self, key):
        # a later member takes the name: what an earlier one was to make there is forgotten
        self.links.pop(key, None)
        self.files.discard(key)
        self.dirs.pop(key, None)

    def _add_link(self, key, parts, link):
        self._replaced(key)
        self.links[key] = link
        self.link_depths.add(len(parts))

    def _unpack(self, member, end):
        name = member.name
        if member.type == LABEL:
            return
        parts = split(name, name)
        if safepath.length_below(parts) > self.tree.room:
            refuse(name, "has a name longer than {} bytes in the destination".format(PATH_MAX))
        key = joined(parts)
        if names_directory(member.type, name):
            if parts:           # not the destination itself, whose mode stays the caller's
                self._through_link(name, parts)
                self._replaced(key)
                self._directory(parts, member)
                self.dirs[key] = (member.mode, mtime_ns(member))
            return
        if not parts:
            refuse(name, "names the destination itself")
        if member.ischr() or member.isblk() or member.isfifo():
            refuse(name, "is a device node or FIFO")
        if member.type == CONTINUED:
            # its data are the rest of a file begun in another archive, as GNU tar refuses it
            refuse(name, "is a file continued from another volume")
        self._through_link(name, parts)
        if member.issym():
            self._check_link_text(name, member.linkname)
            self._add_link(key, parts, (member.linkname, mtime_ns(member)))
            return
        if member.islnk():
            target = split(name, member.linkname, "link target")
            self._through_link(name, target)
            target_key = joined(target)
            if target_key in self.links:
                # a second name of a symbolic link (GNU tar writes one as a hard link to the first): the same link
                self._add_link(key, parts, self.links[target_key])
                return
            if target_key not in self.files:
                refuse(name, "is a hard link to {!r}, not a file or link this archive unpacked before it".format(
                    member.linkname))
            self._hard_link(parts, target, member)
        else:
            # regular files and, as GNU tar and tarfile take them, members of unknown types
            self._regular_file(parts, member, end)
        self._replaced(key)
        self.files.add(key)

    def _check_link_text(self, name, text):
        if not text:
            refuse(name, "is a link with an empty target")
        if "\0" in text:
            refuse(name, "is a link with a NUL in its target")
        if len(os.fsencode(text)) > PATH_MAX:
            refuse(name, "is a link with a target longer than {} bytes".format(PATH_MAX))

    def _directory(self, parts, member):
        fd = self.tree.parent(parts)
        st = lstat_at(fd, parts[-1])
        if st is not None and stat.S_ISDIR(st.st_mode):
            return
        if st is not None:
            self.tree.unlink(fd, parts[-1], st)
        # for the owner alone until all is unpacked; the member's mode comes at the end
        os.mkdir(parts[-1], 0o700, dir_fd=fd)

    def _regular_file(self, parts, member, end):
        fd = self.tree.parent(parts)
        self.tree.make_room(fd, parts[-1], member.name)
        out = os.open(parts[-1], NEW_FILE_FLAGS, 0o600, dir_fd=fd)
        try:
            with open(out, "wb", closefd=False) as stream:
                self._data(member, stream)
            os.chmod(out, member.mode & _MODE_MASK)
            _set_times(mtime_ns(member), out)
        finally:
            os.close(out)

    def _data(self, member, stream):
        """Writes the data of `member`, read in chunks of at most CHUNK; of a sparse one, each piece of its map at
        its offset, the holes between them left to the file system."""
        source = self.source
        source.skip_to(member.offset_data, member.name)
        if member.sparse is not None and laid_out_by_gnu_tar(member):
            self._gnu_sparse_data(member, stream)
            return
        # a file, or a sparse one as tarfile read it: the pieces one after the other, then the whole size
        pieces = member.sparse if member.sparse is not None else [(0, member.size)]
        left = sum(length for _, length in pieces)
        chunk, at = memoryview(b""), 0
        for offset, length in pieces:
            if length:
                stream.seek(offset)
            while length:
                if at == len(chunk):
                    chunk, at = memoryview(self._read(member, min(left, CHUNK))), 0
                piece = min(length, len(chunk) - at)
                stream.write(chunk[at:at + piece])
                at += piece
                length -= piece
                left -= piece
        if member.sparse is not None:
            stream.truncate(member.size)

    def _gnu_sparse_data(self, member, stream):
        # as GNU tar writes a sparse file: each piece read from blocks of its own; one of no length cuts the file
        # at its offset, or makes it that long (the last one gives the file its size)
        for offset, length in member.sparse:
            stream.seek(offset)
            if not length:
                stream.truncate()
                continue
            stored = blocks(length)
            while stored:
                data = self._read(member, min(stored, CHUNK))
                stored -= len(data)
                stream.write(data[:length])
                length -= min(length, len(data))

    def _read(self, member, size):
        data = self.source.read(size)
        if len(data) < size:
            refuse(member.name, "ends past the end of the archive")
        return data

    def _hard_link(self, parts, target, member):
        source_fd = self.tree.open_dir(target[:-1])
        try:
            source = lstat_at(source_fd, target[-1])
            if source is None or not stat.S_ISREG(source.st_mode):
                refuse(member.name, "is a hard link to {!r}, no regular file".format(member.linkname))
            fd = self.tree.parent(parts)
            existing = lstat_at(fd, parts[-1])
            if existing is not None and (existing.st_dev, existing.st_ino) == (source.st_dev, source.st_ino):
                return          # linked already, or a link to itself
            self.tree.make_room(fd, parts[-1], member.name)
            os.link(target[-1], parts[-1], src_dir_fd=source_fd, dst_dir_fd=fd, follow_symlinks=False)
        finally:
            os.close(source_fd)

    def _symlink(self, name, text, ns):
        parts = tuple(name.split("/"))
        fd = self.tree.parent(parts)
        self.tree.make_room(fd, parts[-1], name)
        os.symlink(text, parts[-1], dir_fd=fd)
        self.made.append(name)
        # the link's own time, as GNU tar gives it
        _set_times(ns, parts[-1], dir_fd=fd, follow_symlinks=False)
