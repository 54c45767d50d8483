"""File operations of the service's client and task code: task working
directories, safe removal and cleanup, links, archives, logs, resource data,
settings values stored in files, and the journal of directories to remove or
make read-only once a task is done with them."""

import collections
import contextlib
import errno
import fcntl
import gzip
import io
import logging
import mmap
import os
import platform
import shutil
import stat
import struct
import subprocess
import threading
import uuid

import library.python.fs as lpfs
import library.python.safepath as safepath

from drovik.common.errors import TaskFailure, TemporaryError

logger = logging.getLogger(__name__)

_READ_ONLY_LEVEL = 0o555
_DIR_MODE = 0o755


def _log(log):
    return log or logger


def make_dirs(path, mode=_DIR_MODE):
    """Creates the directory and its missing parents, each with exactly `mode`
    (whatever the umask), so that no created level is writable by others."""
    path = os.path.abspath(path)
    missing = []
    while not os.path.isdir(path):
        missing.append(path)
        parent = os.path.dirname(path)
        if parent == path:
            break
        path = parent
    for directory in reversed(missing):
        try:
            os.mkdir(directory, mode)
        except FileExistsError:
            if not os.path.isdir(directory):
                raise
            continue
        os.chmod(directory, mode)


# Task directories ----------------------------------------------------------

def _tasks_data_dir():
    from drovik.common.config import Registry
    return Registry().client.tasks.data_dir


def get_task_dir(task_id, data_dir=None):
    from drovik.common.types.task import relpath
    return os.path.abspath(os.path.join(data_dir or _tasks_data_dir(), *relpath(task_id)))


def create_task_dir(task_id, data_dir=None):
    """Creates the task's working directory; the data directory and the two
    levels above the task stay read-only (0555) afterwards, also on failure."""
    data_dir = os.path.abspath(data_dir or _tasks_data_dir())
    task_dir = get_task_dir(task_id, data_dir)
    if os.path.isdir(task_dir):
        # the task's code may have given a file there a name elsewhere: its name here takes a copy of its own
        change_modes(task_dir, lambda mode, is_directory: mode | 0o222, shared_files=False,
                     onerror=lambda path, error: logger.warning("Cannot make %s writable: %s", path, error))
        return task_dir
    second = os.path.dirname(task_dir)
    first = os.path.dirname(second)
    if os.path.dirname(first) != data_dir:
        raise TemporaryError("Incorrect cache tasks dir {0} for task path {1}." "Correct tasks dir from settings is {2}"
                             .format(os.path.dirname(first), task_dir, data_dir))
    levels = (data_dir, first, second)
    try:
        for level in levels:
            if os.path.isdir(level):
                os.chmod(level, _DIR_MODE)
            else:
                make_dirs(level, _DIR_MODE)
        os.mkdir(task_dir)
    finally:
        for level in levels:
            if os.path.isdir(level):
                os.chmod(level, _READ_ONLY_LEVEL)
    return task_dir


def chmod_for_path(path, mode, recursively=True, log=None):
    """Runs the system's chmod on `path`, unless `path` is a symbolic link (with or without a "/" after it): the
    system's chmod changes what a link it is given leads to (an unpacked tool's `bin/run -> /usr/bin/run`), while
    the mode helpers leave a link at the top alone, as chmod -R leaves those below it."""
    command = ["chmod"] + (["-R"] if recursively else []) + [mode, path]
    if os.path.islink(str(path).rstrip(os.sep) or str(path)):
        _log(log).warning("Not changing the mode of %s: it is a symbolic link", path)
        return None, None
    _log(log).info("Execute: %s", " ".join(command))
    subprocess.call(command)
    return None, None


# a name of any kind held, never through a link at it (a link there is held itself): for fstat and chmod_held
_HELD_ANY = safepath.LOOKUP_FLAGS & ~os.O_DIRECTORY
# the way to the path given, followed as the kernel follows it
_WAY_FLAGS = safepath.LOOKUP_FLAGS & ~os.O_NOFOLLOW
# what makes a mode walk pass over an entry, as os.walk passes over it: gone, no directory where one was, a link
# where the open does not hold one, no right to reach or list it
_PASSED_OVER = (errno.ENOENT, errno.ENOTDIR, errno.ELOOP, errno.EACCES, errno.EPERM)
# how many of the files a mode walk leaves alone its warning names
_NAMED = 10
# what a directory's owner needs to list and enter it
_ENTERED = stat.S_IRUSR | stat.S_IXUSR
# how many directories on its way a mode walk holds open at most: a tree may be deeper than the process may open
# descriptors (a task's code makes what it likes)
_HELD_LEVELS = 64


def change_modes(path, change, recursively=True, shared_files=True, onerror=None):
    """Gives `path`, and for a directory each entry below it (its direct entries only without `recursively`), the
    mode `change(mode, is_directory)` makes of its own; returns how many modes changed. Each entry is opened from
    the directory above it without following a link (O_PATH where there is one), judged on that descriptor and
    changed through it, so that no name changed meanwhile redirects the change: a symbolic link, at `path` too,
    keeps its mode and what it leads to keeps its own; the way to `path` is followed as the kernel follows it. A
    directory takes its new mode before what it holds when that leaves its owner able to list and enter it (or
    this is root), else once what it holds is done.

    Without `shared_files`, no inode that may have a name outside the tree changes: a file with other names
    (hard links, which no walk can count at one instant while others rename them) may be the file of another
    name elsewhere. A regular file with other names is given an inode of its own first (see `unshare_at`: a copy
    made in its directory through the descriptor the walk holds, its owner, mode and times kept as far as this
    process may, renamed over the name; a directory of this user's own that its owner cannot write is given the
    owner's write while the copy takes its place), and the copy takes the new mode: the modes end as chmod -R gives
    them for the tree's names, while a name outside keeps its inode and its mode. The file's later names in the
    tree are linked to that copy in their turn (a link made beside the name, renamed over it; a name in a directory
    of another owner than the file's keeps the file, as it would were it the first), so that each such
    file is copied once however many names it has, and names that shared a file still share one; the walk holds
    at most _HELD_COPIES copies for that (fewer when the process has fewer descriptors free: half of those the
    walk's directories leave), and once it holds as many, a file of more than two names (which would
    be copied again for each) keeps its mode. A file with other names that cannot be copied (a FIFO, a
    socket or a device node, one this process may not read, or whose directory it may not write, or whose group it
    may not give the copy), or that another user than the owner of its directory owns, or that this user (no root)
    does not own and so could not re-mode, keeps its mode, and the walk warns of it; a name given another file
    between the look and the copy is not copied. An entry that cannot be reached or a directory that cannot be
    listed is passed over, as os.walk passes over it; an error of a change or a copy is raised, or given to
    `onerror`(path, error) when there is one, and the walk goes on. Work: an open, fstat and at most one chmod for
    each entry and a listing for each directory, and below _HELD_LEVELS levels one open more for each directory; for
    each file with other names whose mode changes, without `shared_files`, one read of its bytes and at most four
    opens more, and a link and a rename for each later name of it; no recursion, at most _HELD_LEVELS descriptors
    of the directories on the way and _HELD_COPIES of copies."""
    path = str(path)
    if not path:
        # as the kernel takes it: no name of the directory the walk runs in
        raise FileNotFoundError(errno.ENOENT, os.strerror(errno.ENOENT), path)
    head, name = os.path.split(path.rstrip(os.sep))
    root = os.open(head or (os.sep if path.startswith(os.sep) else os.curdir), _WAY_FLAGS)
    # (device, inode) of a file with other names given a copy of its own -> a held descriptor of the copy, which
    # the file's later names in the tree are linked to: each such file is copied once, however many names it has
    copies, room = {}, _room_for_copies()
    try:
        changed, kept = [0], []

        def failed(where, ex):
            if ex.filename is where:
                ex.filename = str(where)
            if onerror is None:
                raise ex
            onerror(str(where), ex)

        def changing(fd, where, mode):
            try:
                lpfs.chmod_held(fd, where, mode)
                changed[0] += 1
            except OSError as ex:
                failed(where, ex)

        def visit(fd, where, status, dir_fd, entry):
            mode = stat.S_IMODE(status.st_mode)
            directory = stat.S_ISDIR(status.st_mode)
            new = change(mode, directory)
            if new == mode:
                return None
            identity = (status.st_dev, status.st_ino)
            if identity in copies and stat.S_ISREG(status.st_mode):
                # a later name of a file copied for an earlier one (its last, too): it takes that copy, its mode
                # given already, where a copy would be made for it (not in a directory of another owner)
                if _shared(status) and not _copied_here(status, dir_fd):
                    kept.append(where)
                    return None
                try:
                    if not _link_again(dir_fd, entry, where, copies[identity], status):
                        kept.append(where)
                except OSError as ex:
                    failed(where, ex)
                return None
            if not shared_files and _shared(status):
                if not _copied_here(status, dir_fd):
                    kept.append(where)
                    return None
                if len(copies) >= room and status.st_nlink > 2:
                    # no room to hold its copy for the names it has besides: copied again for each, the work
                    # would grow with its names times its bytes
                    kept.append(where)
                    return None
                try:
                    copy = _own_copy(dir_fd, entry, where, status) if stat.S_ISREG(status.st_mode) else None
                except OSError as ex:
                    if ex.errno not in _NOT_COPIED:
                        failed(where, ex)
                        return None
                    copy = None
                if copy is None:
                    kept.append(where)
                    return None
                try:
                    copied = os.fstat(copy)
                    if stat.S_ISREG(copied.st_mode) and copied.st_nlink == 1:
                        new = change(stat.S_IMODE(copied.st_mode), False)
                        if new != stat.S_IMODE(copied.st_mode):
                            changing(copy, where, new)
                        if len(copies) < room:
                            copies[identity], copy = copy, None
                    elif not stat.S_ISLNK(copied.st_mode) and not stat.S_ISDIR(copied.st_mode):
                        # given another name again meanwhile
                        kept.append(where)
                finally:
                    if copy is not None:
                        os.close(copy)
                return None
            if directory and new & _ENTERED != _ENTERED and os.geteuid() != 0:
                return lambda held: changing(held, where, new)
            changing(fd, where, new)
            return None
        _walk_modes(root, name, path, recursively, visit)
    finally:
        os.close(root)
        for copy in copies.values():
            os.close(copy)
    if kept:
        logger.warning("%d file%s below %s keep%s %s mode: %s other names, which may lie outside it: %s%s",
                       len(kept), "" if len(kept) == 1 else "s", path, "s" if len(kept) == 1 else "",
                       "its" if len(kept) == 1 else "their", "it has" if len(kept) == 1 else "they have",
                       _listed(kept), ", ..." if len(kept) > _NAMED else "")
    return changed[0]


# why a file with other names may not be given a copy of its own: no right to read it or to write its directory
# (or to replace a name of another user's in a sticky one), no room left; it keeps its mode then
_NOT_COPIED = (errno.EACCES, errno.EPERM, errno.ENOSPC, errno.EDQUOT, errno.EROFS)


def _copied_here(status, dir_fd):
    # a file of another owner than the directory's (a task may link one its group may write), or one that this user,
    # no root, may not re-mode, is given no copy taking the new mode there: it would give its bytes to whom that mode
    # lets read them, where chmod would leave the file as it is
    return status.st_uid == os.fstat(dir_fd).st_uid and (status.st_uid == os.geteuid() or os.geteuid() == 0)


# how many copies a mode walk holds open for the later names of their files
_HELD_COPIES = 256
# descriptors a mode walk leaves free besides those of its directories, for what else it opens (a copy's files)
_SPARE_DESCRIPTORS = 16


def _room_for_copies():
    # no more than half the descriptors the process has free once the walk's directories are held: a walk holding
    # copies until none is left could open no entry more (the limit may be low, the process may hold many)
    import resource
    soft = resource.getrlimit(resource.RLIMIT_NOFILE)[0]
    if soft == resource.RLIM_INFINITY:
        return _HELD_COPIES
    try:
        opened = len(os.listdir("/proc/self/fd"))
    except OSError:
        # no /proc, through which a held copy is linked again
        return 0
    return max(0, min(_HELD_COPIES, (soft - opened - _HELD_LEVELS - _SPARE_DESCRIPTORS) // 2))


@contextlib.contextmanager
def _writable(dir_fd, where):
    # a directory of this user's own that its owner may not write (this is no root), open as `dir_fd`, given the
    # owner's write while a name of it (at `where`) takes another file, and its mode back however that ends
    opened = None
    status = os.fstat(dir_fd)
    if not status.st_mode & stat.S_IWUSR and status.st_uid == os.geteuid() != 0:
        lpfs.chmod_held(dir_fd, os.path.dirname(str(where)), stat.S_IMODE(status.st_mode) | stat.S_IWUSR)
        opened = stat.S_IMODE(status.st_mode)
    try:
        yield
    finally:
        if opened is not None:
            lpfs.chmod_held(dir_fd, os.path.dirname(str(where)), opened)


def _link_again(dir_fd, name, where, held, judged):
    """Gives the name `name` of the directory held as `dir_fd` (the file at `where`), while it holds the file of the
    status `judged`, the file held as `held` (the copy made of it for an earlier name) in its place: a hard link
    made under a fresh name beside it, renamed over it. Returns True, also when the name holds another file by then
    (left alone; one given it between the look and the rename is replaced, a directory is left), or False when no
    link can be made (another mount, no right to link) and the name keeps its file. An error names `where`."""
    found = safepath.lstat_at(dir_fd, name)
    if found is None or (found.st_dev, found.st_ino) != (judged.st_dev, judged.st_ino):
        return True
    with _writable(dir_fd, where):
        for _ in range(100):
            temporary = ".linked." + uuid.uuid4().hex[:12]
            try:
                # a held descriptor is linked through its name under /proc, which needs no privilege
                os.link("/proc/self/fd/{}".format(held), temporary, dst_dir_fd=dir_fd, follow_symlinks=True)
            except FileExistsError:
                continue
            except OSError as ex:
                if ex.errno in (errno.EXDEV, errno.EPERM, errno.EACCES, errno.EMLINK, errno.ENOENT):
                    return False
                # of the name the caller knows, not of the descriptor's under /proc nor the temporary's
                raise OSError(ex.errno, ex.strerror, str(where)) from None
            break
        else:
            raise FileExistsError(errno.EEXIST, "No free temporary name", str(where))
        try:
            os.replace(temporary, name, src_dir_fd=dir_fd, dst_dir_fd=dir_fd)
        except BaseException as ex:
            try:
                os.unlink(temporary, dir_fd=dir_fd)
            except FileNotFoundError:
                pass
            except OSError as left:
                # the directory's write taken meanwhile: what is left is named
                raise OSError(left.errno, "{}; left: {}".format(left.strerror, os.path.join(os.path.dirname(
                    str(where)), temporary)), str(where)) from None
            if not isinstance(ex, OSError):
                raise
            found = safepath.lstat_at(dir_fd, name)
            if found is None or (found.st_dev, found.st_ino) != (judged.st_dev, judged.st_ino):
                # given another file, a directory say, since the look: left alone
                return True
            raise OSError(ex.errno, ex.strerror, str(where)) from None
    return True


def _own_copy(dir_fd, name, where, judged):
    """Gives the regular file `name` of the directory held as `dir_fd` (the file at `where`, of the status `judged`:
    another file at the name meanwhile is not copied), if it has other names, an inode of its own (`unshare_at`,
    keeping its owner as far as this process may) and returns a held descriptor of what the name holds then, or None
    when it is gone. A directory of this user's own that its owner may not write (this is no root) is given the
    owner's write while the copy takes its place, and its mode back however the copy ends."""
    with _writable(dir_fd, where):
        unshare_at(dir_fd, name, str(where), shared_only=True, owner=True, judged=judged)
    try:
        return os.open(name, _HELD_ANY, dir_fd=dir_fd)
    except OSError as ex:
        if ex.errno not in _PASSED_OVER:
            raise
        return None


class _Spelt(object):
    """The path of an entry of a mode walk: the path of the directory above it (None for the path the walk was
    given, `name` then) and its name there. Spelt whole only when it is shown (str, os.fspath): each level of a
    deep tree holds its name alone, not a path as long as its depth."""

    __slots__ = ("above", "name")

    def __init__(self, above, name):
        self.above, self.name = above, name

    def __str__(self):
        names, spelt = [], self
        while spelt is not None:
            names.append(spelt.name)
            spelt = spelt.above
        return os.path.join(*reversed(names))

    __fspath__ = __str__

    def __repr__(self):
        return repr(str(self))


def _listed(paths):
    # the first _NAMED of `paths`, joined
    return ", ".join(str(path) for path in paths[:_NAMED])


def _shared(status):
    # whether what has the status `status` (no link) has other names: only a directory cannot be given any
    return not stat.S_ISDIR(status.st_mode) and status.st_nlink > 1


def _walk_modes(root, name, path, recursively, visit):
    """change_modes' walk of `name` (the path `path`) in the directory open as `root`, and of what lies below it:
    `visit`(descriptor, path, status, descriptor of its directory, name there; None and None for a top that is
    the directory `root`) for each entry but links, a directory before what it holds; what it returns, if not
    None, is called with the directory's descriptor once what the directory holds was visited, however the walk
    ends. At most _HELD_LEVELS directories on the way are held open: one above them, let go, is opened again
    from the one below it as its ".." once the walk comes back to it, and taken only if it is the directory left
    (else the walk stops with ESTALE: a writer moved a directory on the way, and a warning names the directories
    let go whose `visit` waits), so that a tree of any depth is walked with a bounded count of descriptors. The
    paths `visit` is given are _Spelt, which hold a name each: the memory the walk takes grows with the depth, not
    with its square."""
    # the directories entered, down to the one listed last: descriptor (None while let go), path, the names not
    # looked at yet, what to call when they are done, identity
    entered = []
    # how many of them are held
    held = [0]

    def enter(fd, where, depth, dir_fd, entry):
        # the entry open as `fd`, which this closes or keeps as a level entered
        try:
            status = os.fstat(fd)
            if stat.S_ISLNK(status.st_mode):
                return
            done = visit(fd, where, status, dir_fd, entry)
            if not stat.S_ISDIR(status.st_mode) or (depth > 0 and not recursively):
                if done is not None:
                    done(fd)
                return
            level = [fd, where, iter(()), done, (status.st_dev, status.st_ino)]
            entered.append(level)
            held[0] += 1
            fd = None
            try:
                listing = os.open(os.curdir, safepath.DIR_FLAGS, dir_fd=level[0])
                try:
                    level[2] = iter(sorted(os.listdir(listing)))
                finally:
                    os.close(listing)
            except OSError as ex:
                if ex.errno not in _PASSED_OVER:
                    raise
                return
            if held[0] > _HELD_LEVELS:
                # the one listed could be searched: its ".." leads back to the level let go
                let_go = entered[len(entered) - held[0]]
                os.close(let_go[0])
                let_go[0] = None
                held[0] -= 1
        finally:
            if fd is not None:
                os.close(fd)

    def leave():
        fd, where, _, done, _ = entered.pop()
        held[0] -= 1
        try:
            if entered and entered[-1][0] is None:
                # before its own mode, which may close it to its owner, is given
                above = entered[-1]
                up = os.open(os.pardir, safepath.LOOKUP_FLAGS, dir_fd=fd)
                if safepath.identity(up) != above[4]:
                    os.close(up)
                    raise OSError(errno.ESTALE, "Moved while its modes were changed", str(where))
                above[0] = up
                held[0] += 1
            if done is not None:
                done(fd)
        finally:
            os.close(fd)

    try:
        try:
            top = os.open(name, _HELD_ANY, dir_fd=root) if name else os.dup(root)
        except OSError as ex:
            if ex.errno != errno.ELOOP:
                raise
            return      # a link, where there is no O_PATH to hold one
        enter(top, _Spelt(None, path), 0, root if name else None, name or None)
        while entered:
            fd, where, entries = entered[-1][:3]
            entry = next(entries, None)
            if entry is None:
                leave()
                continue
            try:
                inner = os.open(entry, _HELD_ANY, dir_fd=fd)
            except OSError as ex:
                if ex.errno not in _PASSED_OVER:
                    raise
                continue
            enter(inner, _Spelt(where, entry), len(entered), fd, entry)
    finally:
        # the directories let go and not come back to whose `visit` waits: it is not given a descriptor of another
        waiting = []
        while entered:
            where = entered[-1][1]
            if entered[-1][0] is None:
                if entered.pop()[3] is not None:
                    waiting.append(where)
                continue
            try:
                leave()
            except OSError as ex:
                logger.warning("Cannot give %s its mode: %s", where, ex)
        if len(waiting) == 1:
            logger.warning("Cannot give %s its mode: the walk did not come back to it", waiting[0])
        elif waiting:
            logger.warning("Cannot give %d directories their modes: the walk did not come back to them: %s%s",
                           len(waiting), _listed(waiting), ", ..." if len(waiting) > _NAMED else "")


# Copies of files -----------------------------------------------------------------

def spelt_error(error, *ways):
    """`error`, an OSError, with each file name it holds spelt as the caller spells it: `ways` are (a name the
    calls were given, a path through a descriptor held or a name in a directory held, the path the caller spells
    it by); a file name that is one of them, or lies below one, is spelt from that path."""
    for field in ("filename", "filename2"):
        name = getattr(error, field, None)
        if not isinstance(name, str):
            continue
        for way, path in ways:
            if name == way or name.startswith(way.rstrip(os.sep) + os.sep):
                setattr(error, field, path + name[len(way):])
                break
    return error


# the extended attributes that cannot be read or set here are not copied, as shutil.copy2 leaves them
_XATTR_NOT_COPIED = (errno.EPERM, errno.ENOTSUP, errno.ENODATA, errno.EINVAL, errno.EACCES)


def _copied_mode(source, copy):
    """The mode that the copy of status `copy` takes of the file of status `source`: the file's, but its
    set-user-ID and set-group-ID bits where the copy's owner or group is not the file's, as cp keeps them: a
    copy that root makes of another user's set-ID program is no set-ID program of root's."""
    mode = stat.S_IMODE(source.st_mode)
    if copy.st_uid != source.st_uid:
        mode &= ~stat.S_ISUID
    if copy.st_gid != source.st_gid:
        mode &= ~stat.S_ISGID
    return mode


def copy_attributes(source, destination):
    # the extended attributes of what `source` names to what `destination` names (descriptors or paths; a path's
    # own, never those of what a link there leads to)
    own = {} if isinstance(source, int) else {"follow_symlinks": False}
    try:
        attributes = os.listxattr(source, **own)
    except OSError as ex:
        if ex.errno not in _XATTR_NOT_COPIED:
            raise
        return
    for attribute in attributes:
        try:
            os.setxattr(destination, attribute, os.getxattr(source, attribute, **own), **own)
        except OSError as ex:
            if ex.errno not in _XATTR_NOT_COPIED:
                raise


def copy_into(fd, status, new_fd, owner=False):
    """What shutil.copy2 copies of the regular file open as `fd` (of status `status`) to the new file open as
    `new_fd`: content (its holes kept), mode but set-ID bits of another owner (see `_copied_mode`), extended
    attributes, times; with `owner`, the file's owner and group too, as far as this process may give them (root
    both, another user a group of its own), and the group at least: a copy that cannot have it raises EPERM, before
    a byte is read (a file of many names is refused at each of them)."""
    if owner:
        # the new file is its creator's alone until its mode is given below: no one else reads what it is given
        for uid in (status.st_uid, -1):
            try:
                os.fchown(new_fd, uid, status.st_gid)
                break
            except PermissionError:
                continue
        else:
            # of this user's group, the mode's group bits would let other users read it
            raise PermissionError(errno.EPERM, "Cannot give the copy the file's group {}".format(status.st_gid))
    _copy_bytes(fd, new_fd, status.st_size)
    # before the mode: the owner of a copy still 0600 may set its user attributes, and an access ACL narrower than
    # the group's bits of the mode shown holds from the start, not after a moment the copy lies open to the group
    copy_attributes(fd, new_fd)
    os.fchmod(new_fd, _copied_mode(status, os.fstat(new_fd)))
    os.utime(new_fd, ns=(status.st_atime_ns, status.st_mtime_ns))


def _copy_bytes(fd, new_fd, size):
    # the bytes of the file open as `fd`, `size` long, to the empty file open as `new_fd`: only the parts the file
    # system holds data for (SEEK_DATA) are read and written, so that a sparse file's holes stay holes and a file
    # of a terabyte of holes is not a terabyte read
    position = 0
    while position < size:
        try:
            start = os.lseek(fd, position, os.SEEK_DATA)
            # no further than the size the copy was judged by, however a writer makes the file grow meanwhile
            end = min(os.lseek(fd, start, os.SEEK_HOLE), size)
        except OSError as ex:
            if ex.errno == errno.ENXIO:
                break       # holes to the end
            if ex.errno != errno.EINVAL:
                raise
            start, end = position, size     # a file system that does not tell: all of it is data
        os.lseek(fd, start, os.SEEK_SET)
        position = start
        while position < end:
            piece = os.read(fd, min(1 << 20, end - position))
            if not piece:
                end = position
                break
            view = memoryview(piece)
            offset = position
            while view:
                written = os.pwrite(new_fd, view, offset)
                view, offset = view[written:], offset + written
            position += len(piece)
        if end >= size or position == start:
            break
    # a file cut short meanwhile is copied as long as what was left of it
    os.ftruncate(new_fd, min(size, os.fstat(fd).st_size))


def unshare_at(dir_fd, name, shown, shared_only=False, owner=False, judged=None):
    """Replaces the regular file `name` of the directory open as `dir_fd` by a copy of its own, as shutil.copy2 copies
    (see `copy_into`, which keeps the owner too with `owner`), through safepath.NewFile: the copy takes the name's
    place, and nothing at the name is written into or followed. With `shared_only`, only a file with other names;
    with `judged`, a status, only the file of that status's identity (a writer may have given the name another file
    since it was judged). A link at the name, anything but a regular file and a name gone are left alone. The errors
    name the file `shown`, its path as the caller spells it, and the copy's temporary name beside it."""
    try:
        opened = safepath.open_regular(name, os.O_RDONLY, dir_fd=dir_fd, follow=False)
    except OSError as ex:
        if ex.errno in (errno.ELOOP, errno.ENOENT):
            return
        raise spelt_error(ex, (name, shown))
    if opened is None:
        return
    fd, status = opened
    try:
        if shared_only and status.st_nlink < 2:
            return
        if judged is not None and (status.st_dev, status.st_ino) != (judged.st_dev, judged.st_ino):
            return
        with safepath.NewFile(dir_fd, name, prefix=".unshared.") as new:
            copy_into(fd, status, new.fd, owner)
    except OSError as ex:
        beside = os.path.dirname(shown)
        raise spelt_error(ex, (name, shown), *[(temporary, os.path.join(beside, temporary)) for temporary in (
            ex.filename, ex.filename2) if isinstance(temporary, str) and temporary.startswith(".unshared.")])
    finally:
        os.close(fd)


def make_folder(path, delete_content=False, log=None):
    path = os.path.abspath(path)
    if delete_content:
        _log(log).info("Delete folder contents %s", path)
        remove_path(path, log)
    if not os.path.exists(path):
        _log(log).info("Make folder %s", path)
        make_dirs(path, _DIR_MODE)
    return path


def remove_path(path, log=None):
    log = _log(log)
    if os.path.islink(path) or (os.path.exists(path) and not os.path.isdir(path)):
        log.info("Remove file, socket or symlink %s.", path)
        os.unlink(path)
    elif os.path.isdir(path):
        log.info("Remove directory %s.", path)
        shutil.rmtree(path)
    else:
        log.info("Path does not exist %s, cannot remove it.", path)


def remove_path_safely(path, log=None):
    try:
        remove_path(path, log)
    except Exception as ex:
        _log(log).error("%s", ex)


def cleanup(path, ignore_path=None, remove_upper_dir=True, logger=logger):
    """Removes everything below path except the absolute paths in ignore_path;
    links are removed, never followed. Returns the number of removed non-directories."""
    ignore = {os.path.abspath(item) for item in (ignore_path or ())}
    removed = 0

    def walk(directory, top):
        nonlocal removed
        try:
            entries = os.listdir(directory)
        except OSError:
            logger.exception("Unable to clean up %s", directory)
            return
        kept = False
        for entry in entries:
            full = os.path.join(directory, entry)
            if full in ignore:
                kept = True
                continue
            try:
                if os.path.isdir(full) and not os.path.islink(full):
                    if any(item.startswith(full + os.sep) for item in ignore):
                        walk(full, False)
                        if os.listdir(full):
                            kept = True
                        continue
                    walk(full, False)
                else:
                    os.unlink(full)
                    removed += 1
            except OSError:
                logger.exception("Unable to clean up %s", full)
                kept = True
        if (not top or remove_upper_dir) and not kept:
            try:
                os.rmdir(directory)
            except OSError:
                logger.exception("Unable to remove directory %s", directory)

    walk(os.path.abspath(path), True)
    return removed


def get_unique_file_name(folder, file_name, limit=10000):
    candidate = os.path.join(folder, file_name)
    if not os.path.exists(candidate):
        return candidate
    stem, ext = os.path.splitext(file_name)
    for index in range(1, limit):
        candidate = os.path.join(folder, "{}_{}{}".format(stem, index, ext))
        if not os.path.exists(candidate):
            return candidate
    raise TaskFailure("To many files: {}, {}".format(limit, file_name))


# What path_inside makes of links below the root: none may be on the way; those on the way are followed and must
# stay inside; so must a link the name itself names.
NO_LINKS, LINKS_ON_THE_WAY, LINKS_TO_THE_END = "no links", "links on the way", "links to the end"


def path_inside(root, name, links=NO_LINKS):
    """The path that the relative path `name`, which comes from outside, names below the directory `root`,
    spelt as it is to be used: "." and empty components dropped. A name that the rule for names from outside
    refuses (library.python.safepath: absolute, NUL, a '..' component, longer or deeper than the rule takes, a
    component longer than a directory holds), that is no text (lone surrogates: it is sent on as JSON) or that
    names `root` itself is refused, and so is one whose way below `root` runs through something other than a
    directory. With `links` NO_LINKS a way through a symbolic link is refused; with LINKS_ON_THE_WAY the links
    on the way (the tree's own layout, `build -> build.1`) are followed as the kernel follows them, and the name
    is refused only when they lead out of `root`; LINKS_TO_THE_END judges so a link the name itself names too.
    What does not exist yet on the way is left to be made. Raises ValueError saying what is wrong."""
    if not isinstance(name, str) or not name:
        raise ValueError("{!r} is no path".format(name))
    if "\0" in name or os.path.isabs(name):
        raise ValueError("{!r} is not a relative path".format(name))
    try:
        name.encode("utf-8")
    except UnicodeEncodeError:
        raise ValueError("{!r} is no text".format(name))
    parts = safepath.split(name)
    if not parts:
        raise ValueError("{!r} names no file".format(name))
    if links == NO_LINKS:
        _no_link_on_the_way(root, name, parts)
    else:
        to_the_end = links == LINKS_TO_THE_END
        _way_inside(root, name, parts if to_the_end else parts[:-1], to_the_end)
    return os.path.join(root, *parts)


def _no_link_on_the_way(root, name, parts):
    current = root
    for part in parts[:-1]:
        current = os.path.join(current, part)
        try:
            mode = os.lstat(current).st_mode
        except FileNotFoundError:
            break
        except OSError as ex:
            raise ValueError("{!r}: cannot look at {!r}: {}".format(name, current, ex))
        if stat.S_ISLNK(mode):
            raise ValueError("{!r} runs through the link {!r}".format(name, current))
        if not stat.S_ISDIR(mode):
            raise ValueError("{!r} runs through {!r}, which is not a directory".format(name, current))


def _way_inside(root, name, parts, to_the_end):
    # the components `parts` resolved below `root`; what they end in may be a file (or missing) with
    # `to_the_end`, anything on the way must be a directory (or missing)
    try:
        with safepath.resolve(root, parts) as place:
            if len(place.rest) > (1 if to_the_end else 0):
                try:
                    found = os.stat(place.rest[0], dir_fd=place.fd, follow_symlinks=False)
                except FileNotFoundError:
                    return
                way = os.path.join(root, *(place.parts + place.rest[:1]))
                if stat.S_ISDIR(found.st_mode):
                    # no directory when the way was resolved: a writer of the directory made one since
                    raise safepath.Changed(way)
                raise ValueError("{!r} runs through {!r}, which is not a directory".format(name, way))
    except safepath.Outside as ex:
        raise ValueError("{!r}: below {!r} it {}".format(name, root, ex.why))
    except FileNotFoundError:
        return      # the root is not there yet: nothing on the way is, all of it is to be made
    except OSError as ex:
        raise ValueError("{!r}: cannot look at its way below {!r}: {}".format(name, root, ex))


class WorkDir(object):
    def __init__(self, working_dir):
        self.working_dir = working_dir
        self.previous = None

    def __enter__(self):
        self.previous = os.getcwd()
        os.chdir(self.working_dir)
        return self

    def __exit__(self, *exc):
        os.chdir(self.previous)


def make_symlink(source, link_name, force=False, log=None):
    log = _log(log)
    if platform.system() == "Windows":
        import ctypes
        flags = 1 if os.path.isdir(source) else 0
        if not ctypes.windll.kernel32.CreateSymbolicLinkW(link_name, source, flags):
            raise ctypes.WinError()
        return
    if force and os.path.lexists(link_name):
        log.info('Recreate symlink "{0}" -> "{1}"'.format(link_name, source))
        temporary = os.path.join(os.path.dirname(os.path.abspath(link_name)), ".{}.tmp".format(uuid.uuid4().hex))
        os.symlink(source, temporary)
        os.rename(temporary, link_name)
        return
    log.info('Create symlink "{0}" -> "{1}"'.format(link_name, source))
    os.symlink(source, link_name)


def copy_dir(src, dst, log=None):
    _log(log).debug("Copy directory: %s -> %s", src, dst)
    shutil.copytree(src, dst, symlinks=True)


def untar_archive(archive_path, destination, log=None):
    log = _log(log)
    log.info("Unarchive tar file '%s' to '%s'", archive_path, destination)
    make_dirs(destination, _DIR_MODE)
    process = subprocess.run(["tar", "-xf", archive_path, "-C", destination], capture_output=True, text=True)
    if process.stdout:
        log.warning("tar command stdout: %s", process.stdout)
    if process.stderr:
        log.error("tar command stderr: %s", process.stderr)
    if process.returncode:
        raise RuntimeError("tar command failed with code {}.\nstdout: {}\nstderr:{}".format(
            process.returncode, process.stdout, process.stderr))
    log.info("Archive extracted successfully as %r", destination)


def fetch_file_via_http(remote_path, local_path, timeout=None, log=None):
    import requests
    log = _log(log)
    log.info('Try to download "{0}" via HTTP with timeout "{1}"'.format(remote_path, timeout))
    try:
        response = requests.get(remote_path, timeout=timeout)
        response.raise_for_status()
        with open(local_path, "wb") as f:
            f.write(response.content)
    except Exception as ex:
        raise RuntimeError("Download remote file '{}' failed with: '{}'".format(remote_path, ex))
    log.info('File saved as "{0}"'.format(local_path))


def get_dir_size(path):
    try:
        output = subprocess.run(["du", "-s", "-k", os.path.abspath(path)], capture_output=True, text=True,
                                check=True).stdout
        return int(output.split()[0])
    except Exception as ex:
        logger.error("Can't get size of folder {0}. Error: {1}".format(path, ex))
        return 0


def allocate_file(path, size, force_seek=False):
    try:
        if platform.system() == "Linux" and not force_seek:
            subprocess.run(["fallocate", "-l", str(size), path], check=True, capture_output=True)
        else:
            with open(path, "wb") as f:
                f.seek(size - 1)
                f.write(b"\0")
        return True
    except Exception as ex:
        logger.error("Unable to allocate {0}. Error: {1}".format(path, ex))
        return False


_FS_IOC_GETFLAGS = 0x80086601
_FS_IOC_SETFLAGS = 0x40086602
_FS_IMMUTABLE_FL = 0x10
_FS_EXTENT_FL = 524288


def recursive_remove_immutable(path):
    """Clears the immutable flag of every file and directory below path (like chattr -R -i)."""
    if platform.system() != "Linux":
        raise RuntimeError("Change attrs over ioctl work only on linux")
    for directory, dirs, files in os.walk(path):
        for entry in [directory] + [os.path.join(directory, name) for name in dirs + files]:
            if os.path.islink(entry):
                continue
            try:
                fd = os.open(entry, os.O_RDONLY | os.O_NONBLOCK)
            except OSError as ex:
                logger.error("Unable to chattr %s: %s", entry, ex)
                continue
            try:
                flags = struct.unpack("l", fcntl.ioctl(fd, _FS_IOC_GETFLAGS, struct.pack("l", 0)))[0]
                if flags & _FS_IMMUTABLE_FL:
                    fcntl.ioctl(fd, _FS_IOC_SETFLAGS, struct.pack("l", _FS_EXTENT_FL))
            except OSError as ex:
                logger.error("Unable to chattr %s: %s", entry, ex)
            finally:
                os.close(fd)


def tail(fh, n):
    """The last n lines of an open file (the text after the last line feed counts
    as a line, empty when the file ends with one)."""
    fh.seek(0, io.SEEK_END)
    size = fh.tell()
    if size == 0:
        return [""][-n:] if n else []
    granularity = mmap.ALLOCATIONGRANULARITY
    fileno = fh.fileno()
    found = 0
    end = size
    start = size
    while start > 0 and found <= n - 1:
        window_start = max(0, ((start - 1) // granularity) * granularity)
        length = start - window_start
        with mmap.mmap(fileno, length, access=mmap.ACCESS_READ, offset=window_start) as window:
            found += window[:length].count(b"\n")
        start = window_start
    with mmap.mmap(fileno, 0, access=mmap.ACCESS_READ) as whole:
        data = whole[start:end]
    lines = data.decode("utf-8", "replace").split("\n")
    return lines[-n:] if n else []


def cut_log(path, outpath, offset=0, inode=None):
    """Appends what was written to a log since offset (following a rotation to
    path + ".1") to outpath."""
    if not os.path.exists(path):
        return False
    info = os.stat(path)
    logger.debug("[cut_log] input: inode=%s, offset=%s", inode, offset)
    logger.debug("[cut_log] fstat: inode=%s, st_size=%s", info.st_ino, info.st_size)
    with open(outpath, "ab") as out:
        if (inode is not None and inode != info.st_ino) or offset > info.st_size:
            previous = path + ".1"
            if os.path.exists(previous):
                with open(previous, "rb") as f:
                    f.seek(offset if offset <= os.path.getsize(previous) else 0)
                    shutil.copyfileobj(f, out)
            offset = 0
        with open(path, "rb") as f:
            f.seek(offset)
            shutil.copyfileobj(f, out)
    return True


def check_resource_data(resource_path):
    """The size in KiB of a resource's data, checked to hold files and no link
    leading outside it."""
    if not os.path.lexists(resource_path):
        raise ValueError("path {!r} does not exist".format(resource_path))
    if os.path.islink(resource_path):
        raise ValueError("resource cannot be a symbolic link")
    if not os.path.isdir(resource_path):
        return os.path.getsize(resource_path) >> 10
    root = os.path.realpath(resource_path)
    total = 0
    files = 0
    for directory, dirs, names in os.walk(resource_path):
        for name in dirs + names:
            full = os.path.join(directory, name)
            resolved = os.path.realpath(full)
            if resolved != root and not resolved.startswith(root + os.sep):
                raise ValueError("directory {!r} contains symbolic link {!r} pointing to {!r}".format(
                    resource_path, full, resolved))
            info = os.lstat(full)
            if not stat.S_ISDIR(info.st_mode):
                total += info.st_size
                files += 1
    if not files:
        raise ValueError("directory {!r} does not contain any files".format(resource_path))
    return total >> 10


def gzip_file(in_path, out_path, remove_source=False):
    with open(in_path, "rb") as source, gzip.open(out_path, "wb") as target:
        shutil.copyfileobj(source, target)
    if remove_source:
        os.unlink(in_path)


# Settings values stored in files ---------------------------------------------------

def read_file(path, force_from_fs=False):
    from drovik.common.system import inside_the_binary
    if force_from_fs or not inside_the_binary():
        with open(path) as f:
            return f.read()
    from library.python import resource
    data = resource.find(path)
    if data is None:
        raise IOError(errno.ENOENT, "No such file stored as resource: {!r}".format(path))
    return data.decode("utf-8")


def to_path(uri):
    """The host part and path of a URI joined: "file://~/oauth.token" -> "~/oauth.token"."""
    scheme, sep, rest = uri.partition("://")
    return rest if sep else uri


def read_settings_value_from_file(value, ignore_file_existence=False, binary=False):
    """The trimmed content of the file a "file://" value names; other values as they are."""
    if not isinstance(value, str) or not value.startswith("file://"):
        return value
    path = os.path.expanduser(to_path(value))
    if not os.path.exists(path) and ignore_file_existence:
        return None
    with open(path, "rb" if binary else "r") as f:
        return f.read().strip()


# Task-directory audit ------------------------------------------------------------

def _check_task_files(task_id, task_resources, admin_privileges=False):
    """Walks the task directory: (extra entries as (task id, relative path),
    ids of resources not found, ids found)."""
    if admin_privileges:
        from drovik.common.os import Capabilities
        with Capabilities(Capabilities.Cap.Bits.CAP_DAC_READ_SEARCH):
            return _check_task_files(task_id, task_resources)
    task_dir = get_task_dir(task_id)
    remaining = dict(task_resources)
    found = []
    extra = []
    queue = collections.deque([""])
    while queue:
        relative = queue.popleft()
        try:
            entries = sorted(os.listdir(os.path.join(task_dir, relative)))
        except OSError:
            continue
        for entry in entries:
            path = os.path.join(relative, entry) if relative else entry
            if path in remaining:
                found.append(remaining.pop(path))
            elif os.path.isdir(os.path.join(task_dir, path)) and not os.path.islink(os.path.join(task_dir, path)) \
                    and any(key.startswith(path + "/") for key in remaining):
                queue.append(path)
            else:
                extra.append((task_id, path))
    return extra, list(remaining.values()), found


# The journal -----------------------------------------------------------------

class FSJournal(object):
    """Process-wide record of directory trees to remove or make read-only when
    a task's work with them is done."""

    _lock = threading.RLock()
    _instance = None
    VANTBONE_CTL = "/vantry/tools/vantbone-ctl"
    REPORT_THRESHOLD = 100

    class Directory(object):
        class State(object):
            REMOVE = 0
            RONLY = 1
            KEEP = 2
            NAMES = {0: "REMOVE", 1: "RONLY", 2: "KEEP"}

        def __init__(self, name, path, state=0):
            self.name = name
            self.path = path
            self._state = state
            self.children = {}

        @property
        def state(self):
            best = self._state
            if best == self.State.KEEP:
                return best
            for child in self.children.values():
                best = max(best, child.state)
                if best == self.State.KEEP:
                    break
            return best

        def adddir(self, name, state=None):
            if os.path.isabs(name):
                if not (name == self.path or name.startswith(self.path.rstrip("/") + "/")):
                    raise ValueError("Subdirectory '%s' is not relative to '%s'" % (name, self.path))
                name = os.path.relpath(name, self.path)
            node = self
            for part in [part for part in name.split("/") if part and part != "."]:
                child = node.children.get(part)
                if child is None:
                    child = node.children[part] = FSJournal.Directory(part, os.path.join(node.path, part))
                node = child
            if state is not None and state > node._state:
                node._state = state
            return node

        def mkdir(self, name="", state=None):
            path = os.path.join(self.path, name) if name else self.path
            if os.path.isdir(path):
                os.chmod(path, os.stat(path).st_mode | stat.S_IWUSR)
            else:
                make_dirs(path, _DIR_MODE)
            return self.adddir(name, state)

        def is_relto(self, other):
            return other.path.startswith(self.path)

        def tree(self, printer, indent=""):
            names = self.State.NAMES
            printer("{0}{1}: {2} [{3}]".format(indent, self.name, names[self.state], names[self._state]))
            for child in self.children.values():
                child.tree(printer, indent + "\t")

    def __new__(cls):
        with cls._lock:
            if cls._instance is None:
                instance = super(FSJournal, cls).__new__(cls)
                instance._roots = {}
                instance._removed = []
                instance.logger = logging.getLogger("fsjournal")
                cls._instance = instance
            return cls._instance

    @property
    def lock(self):
        return self._lock

    @property
    def roots(self):
        return list(self._roots)

    def mkroot(self, id, state=Directory.State.RONLY, maker=None, args=(), kwargs=None):
        with self._lock:
            refs = self._roots.get(id)
            if refs:
                path = refs[0].path
                self.logger.debug("[%s] Adding reference #%d to root #%s", threading.current_thread().name,
                                  len(refs), id)
            else:
                path = maker(*args, **(kwargs or {}))
                if not os.path.isabs(path):
                    raise ValueError("Registering root #%s with relative path '%s'." % (id, path))
                refs = self._roots[id] = []
                self.logger.info("[%s] Registered root #%s at '%s'", threading.current_thread().name, id, path)
            ref = self.Directory(os.path.basename(path), path, state)
            refs.append(ref)
            return ref

    def release(self, id, ref):
        """Drops one reference of a root (its part in the decision is over)."""
        with self._lock:
            refs = self._roots.get(id, [])
            if ref in refs:
                refs.remove(ref)

    def commit(self, id, force=False):
        name = threading.current_thread().name
        with self._lock:
            refs = self._roots.get(id)
            if not refs:
                self.logger.info("[%s] Root #%s is committed already.", name, id)
                self._roots.pop(id, None)
                return
            State = self.Directory.State
            decisive = State.REMOVE if force else max(ref.state for ref in refs)
            path = refs[0].path
            if decisive == State.KEEP:
                self.logger.info("[%s] Postpone root #%s at '%s' commit. Currently holding %d references.",
                                 name, id, path, len(refs))
                return
            self.logger.info("[%s] Committing%s %d references for root #%s at '%s'", name,
                             " forcedly" if force else "", len(refs), id, path)
            remove, readonly = [], []

            def covered(node, scheduled):
                return any(node.path == item.path or node.path.startswith(item.path.rstrip("/") + "/")
                           for item in scheduled)

            # forcing overrides only the postponement: each node still goes the way it was registered
            queue = collections.deque(refs)
            while queue:
                node = queue.popleft()
                state = node.state
                if state == State.REMOVE:
                    if not covered(node, remove):
                        remove.append(node)
                    continue
                if state == State.RONLY and not covered(node, readonly):
                    readonly.append(node)
                queue.extend(node.children.values())
            for node in remove:
                try:
                    if os.path.isdir(node.path) and not os.path.islink(node.path):
                        shutil.rmtree(node.path)
                    else:
                        os.unlink(node.path)
                except FileNotFoundError:
                    pass
                except OSError as ex:
                    self.logger.error("Unable to remove tree at '%s': %s", node.path, ex)
                self._removed.append(node.path)
                if len(self._removed) > self.REPORT_THRESHOLD:
                    self._report()
            for node in readonly:
                if os.path.exists(node.path):
                    self.logger.info("[%s] Readonly tree at '%s'", name, node.path)
                    _make_readonly(node.path)
            del self._roots[id]

    def clear(self, rollback=False):
        with self._lock:
            self.logger.info("[%s] %s the journal.", threading.current_thread().name,
                             "Rollback" if rollback else "Clearing")
            if not rollback:
                for id in list(self._roots):
                    self.commit(id, force=True)
            self._roots.clear()
            self._report()

    def tree(self, printer=print):
        for refs in self._roots.values():
            if refs:
                refs[0].tree(printer)

    @staticmethod
    def _quote(path):
        return "'" + path.replace("\\", "\\\\").replace("'", "\\'") + "'"

    def _report(self):
        paths, self._removed = self._removed, []
        if not paths:
            return
        condition = " OR ".join("substr(path, 1, {}) = {}".format(len(path.rstrip("/")) + 1,
                                                                 self._quote(path.rstrip("/") + "/"))
                                for path in paths)
        query = "UPDATE files SET chktime = 0 WHERE {}".format(condition)
        try:
            subprocess.run([self.VANTBONE_CTL, "query", query], stdout=subprocess.DEVNULL,
                           stderr=subprocess.DEVNULL, check=True)
        except Exception as ex:
            self.logger.error("Error updating vantbone's database: %s", ex)


def _make_readonly(path):
    # write taken from the tree's files and directories; links keep their modes, and a file with other names
    # takes a copy of its own first, so that a name elsewhere keeps its file and mode
    change_modes(path, lambda mode, is_directory: mode & ~0o222, shared_files=False)
