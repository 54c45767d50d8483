"""Base of task types written for the first generation of the SDK: tool
environments, subprocesses killed and their core dumps collected after
execution, subtasks and waits, resources, releases and suspension."""

import collections
import contextlib
import datetime
import errno
import functools
import html
import logging
import os
import shutil
import stat

import library.python.fs as lpfs
import library.python.safepath as safepath

from drovik.common import errors as ce
from drovik.common import fs as common_fs
from drovik.common.patterns import classproperty
from drovik.common.types.task import Status
from drovik.sdk2.helpers import process as _helpers
from drovik.sdk2.internal.task import ReleaseTemplate
from drovik.vqdrovik.proxy import base as _base

logger = logging.getLogger(__name__)

WAIT_STATE_CTX = "WAIT_STATE"
COREDUMPS_CTX = "__coredumps_info"
RESTARTER_CTX = "__unknown_restarter_for_%s"
FORCE_BKUP_CTX = "__force_backup_tasks"

# statuses a legacy task counts as completed
COMPLETED_STATUSES = (Status.SUCCESS, Status.FAILURE, Status.DELETED, Status.RELEASED)
RESTARTED_ONCE_STATUSES = (Status.EXCEPTION, Status.NO_RES, Status.TIMEOUT)
LEGACY_POST_TIMEOUT = 5

TorvaneInfo = collections.namedtuple("TorvaneInfo", ("revision", "tag", "branch"))
TorvaneInfo.__new__.__defaults__ = (None, None, None)


def _settings():
    from drovik.common.config import Registry
    return Registry()


def _installation():
    return str(_settings().common.installation)


def _server_auth_enabled():
    return bool(_settings().server.auth.enabled)


def _channel():
    from drovik.droviksdk.channel import channel
    return channel


def _recorded_owners(module):
    """The owners recorded for a task module in the owners file of the task code's "projects" directory."""
    from drovik.common.types.misc import EnvironmentFiles
    code_dir = _settings().client.tasks.code_dir
    if not code_dir:
        return None
    storage = _helpers.SingleFileStorage(os.path.join(str(code_dir), "projects", EnvironmentFiles.OWNERS_STORAGE))
    if not storage.loaded:
        storage.load()
    return storage[module.replace(".", "/")]


def _as_list(values):
    if values is None:
        return []
    if isinstance(values, (list, tuple, set, frozenset)):
        return list(values)
    return [values]


def _resource_ids(value):
    """Resource ids selected by a parameter: one, many, or a text of ids."""
    ids = []
    for item in _as_list(value):
        if item is None or item == "":
            continue
        if isinstance(item, str):
            ids.extend(int(part) for part in item.replace(",", " ").split())
        else:
            ids.append(int(getattr(item, "id", item)))
    return ids


def _spelt(path):
    """`path` spelt with its directory resolved as realpath resolves it and its last component as it is (a link
    there is not followed): the real path of what the name holds, which `_place` and `_remove_real` act on by
    name in that directory. A path ending in "." or ".." is resolved whole."""
    head, tail = os.path.split(path)
    if tail in ("", os.curdir, os.pardir):
        return os.path.realpath(path)
    return os.path.join(os.path.realpath(head or os.curdir), tail)


def _given(name):
    # a path as task code gives it: a path object (pathlib) as the text it stands for, anything else as it is, for
    # the shared rule to judge
    return os.fspath(name) if isinstance(name, os.PathLike) else name


def _below(name, directory):
    """The name `name` a task's code gives, or a resource's file name, relative to the task's directory
    `directory`: an absolute one inside it, however that is spelt (as given or as realpath spells it, its
    components compared, "." and empty ones dropped as the kernel drops them), as its part below it; anything else
    as it is, for the shared rule to judge."""
    if isinstance(name, str) and os.path.isabs(name):
        parts = [part for part in name.split(os.sep) if part not in ("", os.curdir)]
        for spelt in (os.path.realpath(directory), os.path.abspath(directory)):
            head = [part for part in spelt.split(os.sep) if part]
            if len(parts) > len(head) and parts[:len(head)] == head:
                return os.sep.join(parts[len(head):])
    return name


def _spelt_inside(root, name):
    """The path that the relative path `name` from outside (a resource's file name, a path the task's code gives)
    names below the real directory `root`: by the rule for names from outside (library.python.safepath.split), its
    directories resolved below `root` as the kernel resolves them, the tree's own links followed and none leading
    out of it, its last component as it is (a link there is not followed). Spelt as the walk that judged it
    resolved it, so that `_place` and `_remove_real` act on what was judged; what is missing on the way, or is
    no directory, is kept as it is written. Raises ValueError (safepath.UnsafePath) for a name the rule refuses,
    one of `root` itself, or one whose way leads out of `root`."""
    parts = safepath.split(name)
    if not parts:
        raise safepath.UnsafePath(name, "names the directory itself")
    try:
        with safepath.resolve(root, parts[:-1]) as place:
            way = place.parts + place.rest
    except FileNotFoundError:
        way = parts[:-1]        # `root` is not there: nothing on the way is
    return os.path.join(root, *(way + parts[-1:]))


def _place(source, destination, move):
    """Puts the data at `source` at `destination` (real paths, see `_spelt`), moved or copied. A source that is a
    symbolic link is placed as a copy of what it leads to (and the link removed when moving): moved as it is,
    the link would lead elsewhere from its new place, or out of it, and what makes the data read-only would
    follow it. Both directories are held (see `_held_directory`, which makes the destination's where missing),
    and the data is moved, copied and removed by name in them: a link that another writer put on the way to the
    source since realpath spelt it takes nothing from elsewhere. The data takes the destination's name by a
    rename: moved there, or copied first into a private directory made beside it (see `_staging`). A link that
    another writer of that directory puts at the name meanwhile is replaced or refused, never written through
    nor moved into."""
    source_directory, source_name = os.path.split(source)
    directory, name = os.path.split(destination)
    with _holding(source_directory, make=False) as source_fd, _holding(directory) as dir_fd:
        held = lpfs.held_path(dir_fd, directory)
        if safepath.lstat_at(dir_fd, name) is not None:
            _remove(os.path.join(held, name), destination)
        status = safepath.lstat_at(source_fd, source_name)
        if move and not (status is not None and stat.S_ISLNK(status.st_mode)):
            try:
                _rename_held(source_name, name, source_fd, dir_fd, source, destination)
                return
            except OSError as ex:
                if ex.errno != errno.EXDEV:
                    raise
        held_source = os.path.join(lpfs.held_path(source_fd, source_directory), source_name)
        with _staging(dir_fd, held, directory) as (private_fd, private, spelt):
            data, spelt_data = os.path.join(private, "data"), os.path.join(spelt, "data")
            try:
                if os.path.isdir(held_source):
                    # a link at the source's name leads to the data
                    _copy_tree(os.open(held_source, os.O_RDONLY | os.O_DIRECTORY | getattr(os, "O_CLOEXEC", 0)),
                               source, data, spelt_data)
                else:
                    _copy_file(held_source, data, shown=source)
            except OSError as ex:
                raise common_fs.spelt_error(ex, (held_source, source), (data, spelt_data))
            _rename_held("data", name, private_fd, dir_fd, spelt_data, destination)
        if move:
            _remove(held_source, source)


@contextlib.contextmanager
def _holding(path, make=True):
    # _held_directory's descriptor, closed at the end
    fd = _held_directory(path, make)
    try:
        yield fd
    finally:
        os.close(fd)


def _held_directory(path, make=True):
    """A held descriptor (safepath.LOOKUP_FLAGS) of the directory at the real path `path`, opened from the root
    a component at a time, never through a link, and, with `make`, made where missing as os.makedirs makes it
    (else a missing one raises FileNotFoundError): a link put on the way since realpath spelt it is refused
    (safepath.Blocked), and nothing is made where it would lead."""
    root = os.open(os.sep, safepath.LOOKUP_FLAGS)
    try:
        return safepath.open_below(root, [part for part in os.path.abspath(path).split(os.sep) if part],
                                   make=0o777 if make else None, spelling=os.sep)
    finally:
        os.close(root)


@contextlib.contextmanager
def _staging(dir_fd, held, directory, kept=()):
    """A directory of this user's own (0700) made in the directory open as `dir_fd`, whose path `held` leads
    there (lpfs.held_path) and that the caller spells `directory`, for data put together before a rename puts it
    in place: its descriptor, a path of it through that descriptor, which others who may rename what that
    directory holds cannot redirect, and its path below `directory`, which the errors name. It is removed at the
    end, with what is left in it, while its name there still holds it, unless the caller put something in
    `kept` (a list): it holds data that has no other place then; what another writer changed there meanwhile,
    or what cannot be removed (a directory of another user's in the data), is left, with a warning that names
    it."""
    try:
        private_fd, private = lpfs.make_private_directory(held)
    except OSError as ex:
        raise common_fs.spelt_error(ex, (held, directory))
    name = os.path.basename(private)
    spelt = os.path.join(directory, name)
    try:
        yield private_fd, lpfs.held_path(private_fd, private), spelt
    finally:
        try:
            status = safepath.lstat_at(dir_fd, name)
            if not kept and status is not None and (status.st_dev, status.st_ino) == safepath.identity(private_fd):
                _remove(os.path.join(held, name), spelt)
        except OSError as ex:
            logger.warning("Cannot remove the directory %s the data was put together in, left there: %s", spelt, ex)
        finally:
            os.close(private_fd)


def _rename_held(name, new_name, dir_fd, new_dir_fd, path, new_path):
    """os.rename of `name` in the directory open as `dir_fd` to `new_name` in the one open as `new_dir_fd` (what
    the paths `path` and `new_path` lead to, for the errors). A directory that moves to another directory needs
    write for whoever moves it (its ".." changes), which root has and its owner lacks when it is read-only (a
    copy of read-only data, the read-only data a copy replaces): such a directory of this user's own is given
    the owner's write while it moves, through a descriptor of it held, and its mode back once moved, however the
    rename ends."""
    try:
        held = os.open(name, _HELD_ANY, dir_fd=dir_fd)
    except OSError as ex:
        raise common_fs.spelt_error(ex, (name, path))
    try:
        status = os.fstat(held)
        opened = stat.S_ISDIR(status.st_mode) and not status.st_mode & stat.S_IWUSR and \
            status.st_uid == os.geteuid() != 0
        if opened:
            lpfs.chmod_held(held, path, stat.S_IMODE(status.st_mode) | stat.S_IWUSR)
        moved = False
        try:
            try:
                os.rename(name, new_name, src_dir_fd=dir_fd, dst_dir_fd=new_dir_fd)
            except OSError as ex:
                ex.filename, ex.filename2 = path, new_path
                raise
            moved = True
        finally:
            if opened:
                lpfs.chmod_held(held, new_path if moved else path, stat.S_IMODE(status.st_mode))
    finally:
        os.close(held)


def _remove_real(path):
    """Removes what the real path `path` names (see `_remove`), by name in its directory reached from the root
    through no link (see `_held_directory`): a link that another writer put on the way since realpath spelt it
    leads nowhere else, and is refused. A directory on the way that is missing, or is a file, leaves nothing to
    remove."""
    directory, name = os.path.split(path)
    try:
        dir_fd = _held_directory(directory, make=False)
    except FileNotFoundError:
        return
    except safepath.Blocked as ex:
        if ex.is_link:
            raise
        return
    try:
        _remove(os.path.join(lpfs.held_path(dir_fd, directory), name), path)
    finally:
        os.close(dir_fd)


def _remove(path, shown=None):
    """Removes what `path` names, a whole tree for a directory (see `_open_directories`), never following a link
    there; the errors name what failed below `shown`, the path as the caller spells it (`path` may lead through
    a descriptor held, /proc/self/fd/N; by default `path` itself)."""
    shown = path if shown is None else shown
    def failed(function, name, info):
        # the error names the path of what failed, not its name in a directory the removal holds open
        raise _named(info[1], name)
    try:
        if os.path.isdir(path) and not os.path.islink(path):
            _open_directories(path)
            shutil.rmtree(path, onerror=failed)
        elif os.path.lexists(path):
            os.unlink(path)
    except OSError as ex:
        raise common_fs.spelt_error(ex, (path, shown))


def _named(error, path):
    # the operating system's error `error`, naming `path`
    if isinstance(error, OSError):
        error.filename = path
    return error


def _open_directories(path):
    """Gives the owner read, write and search on the directory `path` and each below it (links not followed),
    each judged and changed through a descriptor of its own (see `_walk_held`): what removing the tree needs. No
    file's mode changes: a file of the tree may be a second name of one elsewhere (a cache's blob, the agent's
    hard-linked copy), which would keep the mode given."""
    def opened(fd, name, status, *_):
        if status.st_mode & stat.S_IRWXU != stat.S_IRWXU and status.st_uid == os.geteuid():
            lpfs.chmod_held(fd, name, stat.S_IMODE(status.st_mode) | stat.S_IRWXU)
    _walk_held(path, opened)


def _remove_write_permissions(path):
    """paths.remove_write_permissions_for_path of the data at the real path `path`: one mode, that of what the
    name holds with the write bits cleared, set on it and on every file and directory below it, each judged and
    changed through a descriptor of its own (see `_walk_held`), from its directory reached from the root through
    no link (see `_held_directory`). A link at the name (another writer of its directory may have put one in
    place of the data), on the way or below it leads nowhere, and keeps its mode. A file found with other names
    (another writer of the data gave it one since `_own_inodes` looked) takes a copy of its own first, or
    keeps its mode and the error is raised; a FIFO, a socket or a device node with other names, of which there is
    no copy to take, keeps its mode, which is that of the file elsewhere too, and a warning names it."""
    modes = []

    def visited(fd, name, status, parent_fd, entry):
        if not modes:
            modes.append(stat.S_IMODE(status.st_mode) & ~(stat.S_IWUSR | stat.S_IWGRP | stat.S_IWOTH))
            logger.info("Chmod for %s to 0%o", path, modes[0])
        if stat.S_ISDIR(status.st_mode) or status.st_nlink < 2:
            lpfs.chmod_held(fd, name, modes[0])
            return
        if not stat.S_ISREG(status.st_mode):
            logger.warning("%s keeps its mode: it has other names, which may lie outside %s", name, path)
            return
        common_fs.unshare_at(parent_fd, entry, name, shared_only=True)
        copy = os.open(entry, _HELD_ANY, dir_fd=parent_fd)
        try:
            status = os.fstat(copy)
            if not stat.S_ISDIR(status.st_mode) and status.st_nlink > 1:
                raise OSError(errno.EBUSY, "The file was given other names meanwhile", name)
            if not stat.S_ISLNK(status.st_mode):
                lpfs.chmod_held(copy, name, modes[0])
        finally:
            os.close(copy)
    directory, name = os.path.split(path)
    with _holding(directory, make=False) as dir_fd:
        _walk_held(path, visited, directories_only=False, at=(dir_fd, name))


# a name of any kind held, never through a link at it (a link there is held itself): for fstat and chmod_held
_HELD_ANY = safepath.LOOKUP_FLAGS & ~os.O_DIRECTORY
# what makes a walk pass over an entry: gone, not a directory where one is looked for, no right to reach or list
# it; anything else (no descriptor left, the disk failing) would leave what lies below unseen, and is raised
_PASSED_OVER = (errno.ENOENT, errno.ENOTDIR, errno.ELOOP, errno.EACCES, errno.EPERM)


def _walk_held(path, visit, directories_only=True, at=None, leave=None):
    """Calls `visit`(descriptor, path, status, descriptor of its directory, name there) for `path` and for each
    entry below it, a directory before what it holds (listed once `visit` is back, which may give it the rights
    listing needs), each opened (O_PATH where there is one) from the directory above, never through a link: a
    link is not visited, nor, with `directories_only`, anything but a directory, and the top must be one (else
    the open raises). The top is opened by its path, or, with `at` (descriptor of a directory, name), by name in
    that directory (its directory given to `visit`; else None). `leave`(descriptor, path), if given, is called for
    each directory entered once what it holds was visited, however the walk ends. An entry gone meanwhile, and
    one that cannot be reached or listed, are passed over, as os.walk passes over them; other errors are raised.
    No recursion and a descriptor open for each level."""
    flags = safepath.LOOKUP_FLAGS if directories_only else _HELD_ANY
    # the directories entered, down to the one listed last: descriptor, path and the names not looked at yet
    entered = []

    def enter(fd, name, parent_fd, entry):
        try:
            status = os.fstat(fd)
            if stat.S_ISLNK(status.st_mode):
                return
            visit(fd, name, status, parent_fd, entry)
            if not stat.S_ISDIR(status.st_mode):
                return
            # entered before it is listed: `visit` may have given it rights that `leave` takes back, which the
            # walk owes it however the listing ends (one that cannot be opened leaves nothing to look at)
            level = [fd, name, iter(())]
            entered.append(level)
            fd = None
            try:
                listing = os.open(".", safepath.DIR_FLAGS, dir_fd=level[0])
            except OSError as ex:
                if ex.errno not in _PASSED_OVER:
                    raise _named(ex, name)
                return
            try:
                level[2] = iter(os.listdir(listing))
            except OSError as ex:
                raise _named(ex, name)
            finally:
                os.close(listing)
        finally:
            if fd is not None:
                os.close(fd)

    try:
        try:
            top = os.open(path, flags) if at is None else os.open(at[1], flags, dir_fd=at[0])
        except OSError as ex:
            raise _named(ex, path)
        if at is None:
            enter(top, path, None, os.path.basename(path))
        else:
            enter(top, path, at[0], at[1])
        while entered:
            fd, directory, names = entered[-1]
            name = next(names, None)
            if name is None:
                entered.pop()
                try:
                    if leave is not None:
                        leave(fd, directory)
                finally:
                    os.close(fd)
                continue
            try:
                inner = os.open(name, flags, dir_fd=fd)
            except OSError as ex:
                if ex.errno not in _PASSED_OVER:
                    raise _named(ex, os.path.join(directory, name))
                continue        # gone, (directories only) a file or a link, or out of reach
            enter(inner, os.path.join(directory, name), fd, name)
    finally:
        while entered:
            fd, directory, _ = entered.pop()
            try:
                if leave is not None:
                    leave(fd, directory)
            except OSError as ex:
                logger.warning("Cannot give %s its mode back: %s", directory, ex)
            finally:
                os.close(fd)


def _own_inodes(path):
    """Replaces each regular file at or below the real path `path` (links not followed) that has other names,
    hard links that may lie anywhere, with a copy of its own: changing its mode then changes no file elsewhere.
    The walk (see `_walk_held`) starts in the directory of `path` reached from the root through no link (see
    `_held_directory`), and each file is looked at and replaced in its directory as the walk holds it open: a
    directory on the way swapped for a link meanwhile leads nowhere else. A directory of this user's that
    cannot be listed or written (a plain user has no right of root's to pass over its mode) is given the
    owner's rights while its files are looked at, and its mode back once they are: passed over, its files would
    keep their other names and take the mode that makes the data read-only."""
    opened = {}

    def visited(fd, name, status, parent_fd, entry):
        if stat.S_ISDIR(status.st_mode):
            if status.st_mode & stat.S_IRWXU != stat.S_IRWXU and status.st_uid == os.geteuid() != 0:
                lpfs.chmod_held(fd, name, stat.S_IMODE(status.st_mode) | stat.S_IRWXU)
                opened[fd] = stat.S_IMODE(status.st_mode)
        elif stat.S_ISREG(status.st_mode) and status.st_nlink > 1:
            common_fs.unshare_at(parent_fd, entry, name, shared_only=True)

    def left(fd, name):
        if fd in opened:
            lpfs.chmod_held(fd, name, opened.pop(fd))
    directory, name = os.path.split(path)
    with _holding(directory, make=False) as dir_fd:
        if safepath.lstat_at(dir_fd, name) is not None:
            _walk_held(path, visited, directories_only=False, at=(dir_fd, name), leave=left)


def _unshare(path):
    """Replaces the data at the real path `path` that another owner links to with a copy of its own, renamed over
    it, in its directory reached from the root through no link (see `_held_directory`): a file's copy made under
    a new name beside it (see drovik.common.fs.unshare_at), a tree's (copied from the directory held, never through a link at
    the name) in a private directory made beside it (see `_staging`), into which the tree moves, to be removed
    with it, as the copy takes its place. A link that another writer put on the way since realpath spelt it
    leads nowhere else: the copies, their owner and the removal stay in the data's directory. Nothing at the
    name raises FileNotFoundError."""
    directory, name = os.path.split(path)
    with _holding(directory, make=False) as dir_fd:
        status = safepath.lstat_at(dir_fd, name)
        if status is None:
            raise FileNotFoundError(errno.ENOENT, os.strerror(errno.ENOENT), path)
        if not stat.S_ISDIR(status.st_mode):
            common_fs.unshare_at(dir_fd, name, path)
            return
        held = lpfs.held_path(dir_fd, directory)
        kept = []
        with _staging(dir_fd, held, directory, kept) as (private_fd, private, spelt):
            try:
                top = os.open(name, safepath.DIR_FLAGS, dir_fd=dir_fd)
            except OSError as ex:
                raise _named(ex, path)
            copy, old = os.path.join(spelt, "copy"), os.path.join(spelt, "old")
            _copy_tree(top, path, os.path.join(private, "copy"), copy)
            _rename_held(name, "old", dir_fd, private_fd, path, old)
            try:
                _rename_held("copy", name, private_fd, dir_fd, copy, path)
            except BaseException:
                try:
                    _rename_held("old", name, private_fd, dir_fd, old, path)
                except BaseException:
                    # another writer of the directory took the name meanwhile: the data stays where it moved, and
                    # its copy, which holds nothing else, goes
                    kept.append(old)
                    logger.warning("The data of %s is kept at %s: its name is taken", path, old)
                    try:
                        _remove(os.path.join(private, "copy"), copy)
                    except OSError as ex:
                        logger.warning("Cannot remove the copy %s of the data kept at %s: %s", copy, old, ex)
                    raise
                raise


def _copy_file(source, destination, dir_fd=None, follow=True, shown=None):
    """shutil.copy2 of the regular file `source` (in the directory open as `dir_fd`, if given; a link at the name
    followed only with `follow`) to `destination`, a new name in a directory of this user's own (see
    drovik.common.fs.copy_into). The file is judged on the descriptor opened, which never waits for a writer of a FIFO nor
    reads a device: anything but a regular file raises shutil.SpecialFileError (naming the file's path `shown`,
    by default `source`), as a FIFO made copy2 raise."""
    opened = safepath.open_regular(source, dir_fd=dir_fd, follow=follow)
    if opened is None:
        raise shutil.SpecialFileError("`{}` is not a regular file".format(shown or source))
    fd, status = opened
    try:
        new_fd = os.open(destination, safepath.NEW_FILE_FLAGS, 0o600)
        try:
            common_fs.copy_into(fd, status, new_fd)
        finally:
            os.close(new_fd)
    finally:
        os.close(fd)


def _copy_tree(fd, source, destination, shown):
    """shutil.copytree(`source`, `destination`, symlinks=True) with the copies of `_copy_file`, of the directory
    open for reading as `fd` (found at `source`, as the errors name it), which it closes; `destination` is a new
    name in a directory of this user's own, which the errors name `shown`. Each entry is looked at and opened in
    its directory as the walk holds it, never through a link: a link is copied as a link, and a directory that
    another writer swaps for one meanwhile leads the copy nowhere else. A directory takes its status once what it
    holds is copied. The errors are gathered and raised at the end as shutil.Error, as copytree gathers them,
    each naming the paths below `source` and `shown`. No recursion, and a descriptor open for each level."""
    errors = []

    def spelt(copy):
        return shown + copy[len(destination):]
    # the directories being copied, down to the one listed last: descriptor, its path, its copy's, names left
    levels = []
    try:
        try:
            names = iter(os.listdir(fd))
            os.mkdir(destination)
        except OSError as ex:
            raise common_fs.spelt_error(_named(ex, source) if not isinstance(ex.filename, str) else ex,
                               (destination, shown))
        levels.append((fd, source, destination, names))
        fd = None
        while levels:
            held, here, copy, names = levels[-1]
            name = next(names, None)
            if name is None:
                levels.pop()
                try:
                    status = os.fstat(held)
                    os.utime(copy, ns=(status.st_atime_ns, status.st_mtime_ns))
                    common_fs.copy_attributes(held, copy)
                    os.chmod(copy, stat.S_IMODE(status.st_mode))
                except OSError as why:
                    errors.append((here, spelt(copy), str(common_fs.spelt_error(why, (copy, spelt(copy))))))
                finally:
                    os.close(held)
                continue
            entry, entry_copy = os.path.join(here, name), os.path.join(copy, name)
            try:
                status = os.stat(name, dir_fd=held, follow_symlinks=False)
                if stat.S_ISLNK(status.st_mode):
                    os.symlink(os.readlink(name, dir_fd=held), entry_copy)
                    os.utime(entry_copy, ns=(status.st_atime_ns, status.st_mtime_ns), follow_symlinks=False)
                    common_fs.copy_attributes(os.path.join(lpfs.held_path(held, here), name), entry_copy)
                elif stat.S_ISDIR(status.st_mode):
                    fd = os.open(name, safepath.DIR_FLAGS, dir_fd=held)
                    names = iter(os.listdir(fd))
                    os.mkdir(entry_copy)
                    levels.append((fd, entry, entry_copy, names))
                    fd = None
                else:
                    _copy_file(name, entry_copy, dir_fd=held, follow=False, shown=entry)
            except OSError as why:
                if not isinstance(why.filename, str):
                    why.filename = entry        # the listing of a directory opened
                ways = ((entry_copy, spelt(entry_copy)), (name, entry),
                        (os.path.join(lpfs.held_path(held, here), name), entry))
                errors.append((entry, spelt(entry_copy), str(common_fs.spelt_error(why, *ways))))
                if fd is not None:
                    os.close(fd)
                    fd = None
    finally:
        if fd is not None:
            os.close(fd)
        for level in levels:
            os.close(level[0])
    if errors:
        raise shutil.Error(errors)


class DrovikTask(_base.Task):
    agentr = None
    platform = None
    container = None
    save_gdb_coredump_files = True
    environment = ()
    archs_for_bundle = ("freebsd", "linux")

    @classproperty
    def coredump_dir(cls):
        return _settings().client.tasks.coredumps_dir

    @classproperty
    def owners(cls):
        return _recorded_owners(cls.__module__) or []

    @staticmethod
    def _server():
        """The server's records, for tasks that are DRAFTs or run without the agent."""
        from drovik.vqdrovik.proxy import managers
        return managers

    # Lifecycle ---------------------------------------------------------------------

    def initCtx(self):
        return {}

    def get_default_parameters(self):
        defaults = dict(super(DrovikTask, self).get_default_parameters())
        for parameter in self.input_parameters:
            name = getattr(parameter, "name", None)
            if name:
                defaults[name] = getattr(parameter, "default", getattr(parameter, "default_value", None))
        defaults.update(self.initCtx())
        return defaults

    def on_enqueue(self):
        from drovik.sdk2.legacy import ResourceSelector
        for parameter in self.input_parameters:
            if not (isinstance(parameter, type) and issubclass(parameter, ResourceSelector)):
                continue
            if not getattr(parameter, "register_dependency", True):
                continue
            for resource_id in _resource_ids(self.ctx.get(parameter.name)):
                self._register_dep_resource(resource_id)

    def _register_dep_resource(self, resource_id):
        self._server().register_dependency(self.id, resource_id)

    def prepare_environment(self):
        from drovik.sdk2 import environments
        if not self.privileged:
            os.environ["VQ_CACHE_DIR"] = os.path.join(environments.DrovikEnvironment.build_cache_dir, "vq")
        os.makedirs(_settings().client.tasks.env_dir, exist_ok=True)
        for environment in self.environment:
            if isinstance(environment, type):
                environment = environment()
            environment.prepare()
            environment.touch()

    def postprocess(self):
        from drovik.droviksdk import process
        for proc in list(self._subproc_list):
            if proc.poll() is None:
                logger.info("Killing process %s, still running after execution: %s", proc.pid,
                            getattr(proc, "saved_cmd", proc.args))
                process.kill_process(proc, getattr(proc, "time_to_kill", None))
        try:
            self.ctx[COREDUMPS_CTX] = self._collect_coredumps()
        except Exception:
            logger.exception("Cannot collect core dumps")

    def _collect_coredumps(self):
        from drovik.sdk2.helpers import gdb
        return _helpers.ProcessRegistry.finish(collect=lambda processes: gdb.collect_coredumps(
            processes, self, self.coredump_dir, post_timeout=LEGACY_POST_TIMEOUT,
            keep_core=self.save_gdb_coredump_files, move_failure="Cannot copy coredump {0}"))

    def set_info(self, info, do_escape=True):
        """Adds a line to the task's info; returns the whole info."""
        from drovik.common.log import VaultFilter
        logger.info("Task #%s info added: %s", self.id, info)
        text = VaultFilter.filter_message_from_logger(logging.getLogger(), info if isinstance(info, str) else str(info))
        if do_escape:
            text = html.escape(text)
        now = datetime.datetime.now().strftime("%Y-%m-%d %H:%M:%S")
        self.info = (self.info or "") + "<div class=\"hr\">{}</div>{}\n".format(now, text)
        return self.info

    def path(self, path=""):
        if path and os.path.isabs(path):
            raise ce.TaskError("Parameter path is absolute: {!r}".format(path))
        return self.abs_path(path) if path else self.abs_path()

    @functools.cached_property
    def client_info(self):
        from drovik.droviksdk import util
        return util.system_info()

    def torvane_info(self):
        return TorvaneInfo()

    @property
    def release_template(self):
        return ReleaseTemplate(subject=self.torvane_info().tag)

    def is_arch_compatible(self, arch):
        from drovik.droviksdk import util
        return util.is_arch_compatible(arch)

    def current_action(self, action):
        return _helpers.ProgressMeter(action)

    def get_vault_data(self, owner_or_name, name=None):
        from drovik.sdk2.internal.vault import Vault
        return Vault.data(owner_or_name, name)

    @property
    def memoize_stage(self):
        return _LegacyMemoizeCreator(self)

    @staticmethod
    def timeout_checkpoints():
        return [10, 30, 60, 180, 300]

    def on_before_timeout(self, seconds):
        logger.info("[TC] %s seconds left until task timeout", seconds)
        if seconds == min(self.timeout_checkpoints()):
            from drovik.common.threading import dump_threads
            dump_threads(logger)

    def _kill_timeout(self):
        value = getattr(self, "kill_timeout", None) or self.ctx.get("kill_timeout")
        if value:
            return int(value)
        return int(_settings().common.task.execution.timeout) * 3600

    def suspend(self):
        """Suspends this task and waits until the host has acted on it."""
        import socket
        from drovik.common.itertools import progressive_waiter
        rest = _channel().rest.rest
        results = rest.batch.tasks.suspend.update([self.id]) or []
        result = results[0] if results else {"status": "ERROR", "message": "No result"}
        if result.get("status") != "SUCCESS":
            raise ce.TaskError("Unable to suspend the task: {}".format(result.get("message")))
        try:
            socket.create_connection(("127.0.0.1", _settings().client.port), timeout=5).close()
        except Exception as ex:
            logger.error("Error waking up client instance: %s", ex)
        logger.info("Waiting for suspend")
        progressive_waiter(0.1, 30, self._kill_timeout(), lambda: rest.task[self.id].read()["status"]
                           not in (Status.SUSPENDING, Status.SUSPENDED))

    # Releases ----------------------------------------------------------------------

    def _read_resources(self):
        """The task's own resources, read page by page up to the total the server
        gives, and whether they reached it (resources removed meanwhile leave the
        listing short)."""
        from drovik.droviksdk.drovikapi import DrovikResource
        rest = _channel().rest
        resources = []
        while True:
            query = {"task_id": self.id, "limit": rest.MAX_LIMIT}
            if resources:
                query["offset"] = len(resources)
            answer = rest.rest.resource.read(query) or {}
            items = answer.get("items") or []
            resources.extend(DrovikResource.from_rest(item) for item in items)
            total = answer.get("total")
            if total is None:
                total = len(resources)
            if len(resources) >= total or not items:
                return resources, len(resources) >= total

    def list_resources(self):
        """All of the task's own resources."""
        resources, complete = self._read_resources()
        if not complete:
            logger.warning("Only %d resources of task #%s could be listed", len(resources), self.id)
        return resources

    @staticmethod
    def _releasable_resource_types(resources):
        """The type of every resource whose type may be released, or None when a
        resource has a type this process does not know: records carry only the
        type's name, so who may release such a resource cannot be told."""
        from drovik.sdk2.internal.resource import ResourceMeta
        types = []
        for resource in resources:
            resource_type = ResourceMeta.__registry__.get(resource.type)
            if resource_type is None:
                return None
            if resource_type.releasable:
                types.append(resource_type)
        return types

    def check_release_permissions(self, user):
        """Without the server's authentication everyone may release, but only on
        local and test installations; elsewhere nobody may then."""
        if not _server_auth_enabled():
            return _installation() in ("LOCAL", "TEST")
        resources, complete = self._read_resources()
        types = self._releasable_resource_types(resources)
        # a resource left unread, or of an unknown type, might be one the user may not release
        if not complete or not types:
            return False
        return all(user in _as_list(resource_type.releasers) for resource_type in types)

    def create_release(self, task_id, status="stable", subject=None, comments=None, changelog=None,
                       addresses_to=None, addresses_cc=None, additional_parameters=None):
        from drovik.droviksdk.drovikapi import Drovik, DrovikValidator
        DrovikValidator.check_release_status(status)
        parameters = dict(additional_parameters or {})
        parameters["author"] = self.author or self.owner
        return _channel().drovik.server.create_release(
            str(Drovik._to_id(task_id)), status, subject, comments, changelog, addresses_to, addresses_cc,
            parameters)

    # Subtasks and waits ------------------------------------------------------------

    @staticmethod
    def _id(task):
        return int(getattr(task, "id", task))

    def create_subtask(self, task_type, description, input_parameters=None, host=None, model=None, arch=None,
                       priority=None, important=False, execution_space=None, inherit_notifications=False,
                       tags=None, se_tag=None, enqueue=True, ram=None, max_restarts=None):
        context = dict(input_parameters if input_parameters is not None else self.ctx)
        for key, value in (("GSID", self.ctx.get("__GSID")), ("tasks_archive_resource", self.tasks_archive_resource)):
            if value is not None:
                context.setdefault(key, value)
        own = self.priority
        if priority is None or int(priority) > int(own):
            priority = own
        parameters = {"tags": tags, "max_restarts": max_restarts, "ram": ram}
        if inherit_notifications:
            parameters["notifications"] = self.notifications
        task = _channel().drovik.create_task(
            task_type, self.owner, description, parent_task_id=self.id, context=context, host=host or self.host,
            model=model or self.model, arch=arch or self.arch, priority=priority, important=important,
            execution_space=execution_space, parameters={k: v for k, v in parameters.items() if v is not None},
            enqueue=enqueue)
        logger.info("Sub-task #%d (type: '%s', host: '%s', model: '%s', arch: '%s', priority: %s) created.",
                    task.id, task_type, host, model, arch, priority)
        return task

    def _task_statuses(self, ids):
        if self.status == Status.DRAFT:
            return self._server().task_statuses(ids)
        rest = _channel().rest.rest
        return {task_id: rest.task[task_id].read()["status"] for task_id in ids}

    def wait_tasks(self, tasks, statuses, wait_all, state=None):
        statuses = sorted(set(str(s) for s in Status.Group.expand(statuses)) -
                          set(str(s) for s in Status.Group.expand(Status.Group.NONWAITABLE)))
        if not statuses:
            raise ValueError("Empty statuses list to wait for")
        if state is not None:
            self.ctx[WAIT_STATE_CTX] = state
        ids = [self._id(t) for t in _as_list(tasks)]
        if self.status == Status.DRAFT:
            # on_enqueue on the server: a trigger for the targets not there yet
            current = self._server().task_statuses(ids)
            pending = [t for t in ids if current.get(t) not in statuses]
            if not pending or (not wait_all and len(pending) < len(ids)):
                raise ce.NothingToWait("Tasks {} are in statuses {} already".format(ids, statuses))
            self._server().create_task_status_trigger(self.id, pending, statuses, wait_all)
        else:
            try:
                _channel().drovik.server.wait_tasks(self.id, ids, statuses, wait_all)
            except Exception as ex:
                if "NothingToWait" in str(ex):
                    raise ce.NothingToWait(str(ex))
                raise
        raise ce.WaitTask("Task #{} waits for {} of tasks {} to switch to {}".format(
            self.id, "all" if wait_all else "any", ids, statuses))

    def wait_task_completed(self, task, state=None):
        return self.wait_tasks([task], COMPLETED_STATUSES, True, state)

    def wait_all_tasks_completed(self, tasks, state=None):
        return self.wait_tasks(tasks, COMPLETED_STATUSES, True, state)

    def wait_all_tasks_stop_executing(self, tasks, state=None):
        return self.wait_tasks(tasks, (Status.Group.FINISH, Status.Group.BREAK), True, state)

    def wait_any_task_completed(self, tasks, state=None, wait_for_unknown=False):
        # the legacy "unknown" statuses are those of the BREAK group
        groups = (Status.Group.FINISH, Status.Group.BREAK) if wait_for_unknown else (Status.Group.FINISH,)
        return self.wait_tasks(tasks, groups, False, state)

    def _children(self):
        return [int(t) for t in _channel().drovik.list_tasks(parent_id=self.id, get_id_only=True)]

    def wait_all_tasks_completed_restart_once(self, tasks, state=None):
        """Waits until the tasks stop executing, restarts once those that broke
        (EXCEPTION, NO_RES, TIMEOUT) and waits until all complete."""
        key = RESTARTER_CTX % self.id
        record = self.ctx.get(key)
        if record is None and tasks:
            ids = [self._id(t) for t in _as_list(tasks)]
            self.ctx[key] = record = {"tasks": ids, "restarted": False}
            try:
                self.wait_all_tasks_stop_executing(ids, state)
            except ce.NothingToWait:
                pass
        if record is None:
            self.ctx[key] = record = {"tasks": self._children(), "restarted": False}
        if record["restarted"]:
            return
        record["restarted"] = True
        statuses = self._task_statuses(record["tasks"])
        broken = [t for t in record["tasks"] if statuses.get(t) in RESTARTED_ONCE_STATUSES]
        if broken:
            logger.info("Restarting tasks %s", broken)
            for result in _channel().rest.rest.batch.tasks.start.update({"id": broken}) or ():
                if result.get("status") == "ERROR":
                    logger.warning("Task #%s is not restarted: %s", result.get("id"), result.get("message"))
        try:
            self.wait_all_tasks_completed(record["tasks"], state)
        except ce.NothingToWait:
            pass

    def wait_time(self, timeout, state=None):
        if state is not None:
            self.ctx[WAIT_STATE_CTX] = state
        if self.status == Status.DRAFT:
            self._server().create_time_trigger(self.id, timeout)
        else:
            _channel().drovik.server.wait_time(self.id, int(timeout))
        raise ce.WaitTime(timeout)

    # Resources ---------------------------------------------------------------------

    def _check_resource_path(self, resource_path):
        """The path of a resource's data the task's code names, relative to the task's directory or an absolute
        path in it: by the rule for names from outside, its links followed to the end, none leading out of the
        directory (drovik.common.fs.path_inside). Raises TaskFailure saying why otherwise."""
        from drovik.common import fs
        root = os.path.realpath(self.abs_path())
        try:
            return fs.path_inside(root, _below(_given(resource_path), self.abs_path()), fs.LINKS_TO_THE_END)
        except ValueError as ex:
            raise ce.TaskFailure("Cannot create a resource with path {!r}. It is not in current task directory {}: "
                                 "{}".format(resource_path, root, ex))

    def create_resource(self, description, resource_path, resource_type, arch=None, attributes=None, owner=None):
        self._check_resource_path(resource_path)
        from drovik.droviksdk import drovikapi
        try:
            data = _channel().drovik.server.create_resource(
                self.id, os.path.normpath(resource_path), str(resource_type), description, arch or self.arch,
                attributes or {}, owner or self.owner)
        except Exception as ex:
            text = getattr(ex, "faultString", None) or str(ex)
            if text.startswith("DrovikException: "):
                raise ce.TaskFailure(text[len("DrovikException: "):])
            raise
        if isinstance(data, dict):
            return drovikapi.DrovikResource(**{name: data.get(name) for name in drovikapi.DrovikResource.FIELDS})
        return _channel().rest.get_resource(data)

    def _rest_resource(self, resource_id):
        from drovik.common.rest import Client
        rid = self._id(resource_id)
        try:
            return _channel().rest.rest.resource[rid].read()
        except Client.HTTPError as ex:
            if ex.status == 404:
                raise ce.TaskFailure("Invalid resource_id: {!r}".format(resource_id))
            raise

    def _resource(self, resource_id):
        from drovik.droviksdk import drovikapi
        data = self._rest_resource(resource_id)
        return data, drovikapi.DrovikResource.from_rest(data)

    def sync_resource(self, resource_id):
        if self.agentr is None:
            raise ce.TaskError("Resources are synchronised by the host agent, which does not serve this task")
        return self.agentr.resource_sync(self._id(resource_id))

    def mark_resource_ready(self, resource_id):
        rid = self._id(resource_id)
        if self.agentr is not None:
            data, record = self._resource(rid)
            self.agentr.resource_register_meta(record.path, data)
            return self.agentr.resource_complete(rid)
        try:
            self._server().mark_resource_ready(rid)
        except LookupError:
            raise ce.TaskFailure("Invalid resource_id: {!r}".format(resource_id))
        except ValueError as ex:
            raise ce.TaskFailure("Cannot mark the resource ready: {}".format(ex))

    def save_parent_task_resource(self, path, resource, save_basename=False, move=False):
        """Fills a not ready resource of the parent task with the data at `path`."""
        path = _given(path)
        data, record = self._resource(resource)
        if record.is_ready():
            raise ce.TaskFailure("Cannot save {0} as parent task resource {1}: it is in ready state".format(
                path, record.id))
        if not self.parent_id or int(record.task_id or 0) != int(self.parent_id):
            raise ce.TaskFailure("Cannot save {0} as parent task resource {1}: resource task {2} is not parent task "
                                 "for {3}".format(path, record.id, record.task_id, self.id))
        if move and not os.path.isabs(path):
            # what a move takes away, named from the task's directory, lies in it: the task's own links on the way
            # are followed, one that leads out (another writer of the directory may have put it there) is not
            root = os.path.realpath(self.abs_path())
            try:
                source = _spelt_inside(root, path)
            except ValueError as ex:
                raise ce.TaskFailure("Cannot move {0} to parent task resource {1}: it lies outside the task's "
                                     "directory {2}: {3}".format(path, record.id, root, ex))
        elif "\0" in path:
            raise ce.TaskFailure("Cannot save {0!r} as parent task resource {1}: it has a NUL in its name".format(
                path, record.id))
        else:
            source = _spelt(path if os.path.isabs(path) else self.abs_path(path))
        destination = self._parent_resource_path(path, record)
        if self.agentr is None:
            if os.path.realpath(source) != destination:
                _place(source, destination, move)
            _own_inodes(destination)
            _remove_write_permissions(destination)
            self.mark_resource_ready(record.id)
            return record
        if save_basename and os.path.basename(source) != os.path.basename(record.file_name):
            record = self.change_resource_basename(record.id, os.path.basename(source))
            data = self._rest_resource(record.id)
            destination = self._parent_resource_path(path, record)
        same = os.path.realpath(source) == destination
        if not same:
            _place(source, destination, move)
        self.agentr.resource_register_meta(destination, data)
        self.agentr.resource_complete(record.id)
        if same and not move:
            # the agent keeps the data it completed; the task goes on with a copy
            _unshare(destination)
        return record

    @staticmethod
    def _parent_resource_path(path, record):
        """Where the data of the parent task's resource `record` is written: its file name (which the service
        gives) below the parent task's directory, that directory resolved and the task's own links on the way
        followed, none of them leading out of it; the path returned is spelt as they resolve, so that it is the
        source's own path when the data is there already. A link that the file name itself names is replaced,
        never written through, and is never the source's data."""
        from drovik.common import fs
        root = os.path.realpath(fs.get_task_dir(record.task_id))
        try:
            fs.path_inside(root, record.file_name, fs.LINKS_ON_THE_WAY)
            # spelt by the walk that judges where the links lead: spelt again by a second lookup, the way could
            # run through a link another writer of the directory put there in between
            parts = safepath.split(record.file_name)
            try:
                with safepath.resolve(root, parts[:-1]) as place:
                    way = place.parts + place.rest
            except safepath.Outside as ex:
                raise ValueError("{!r}: below {!r} it {}".format(record.file_name, root, ex.why))
            except FileNotFoundError:
                way = parts[:-1]        # the directory is not there yet: all of the way is to be made
            except OSError as ex:
                # a link on the way turned into a directory as it was read, and the like
                raise ValueError("{!r}: cannot look at its way below {!r}: {}".format(record.file_name, root, ex))
            return os.path.join(root, *(way + parts[-1:]))
        except ValueError as ex:
            raise ce.TaskFailure("Cannot save {0} as parent task resource {1}: its file name {2}".format(
                path, record.id, ex))

    def change_resource_basename(self, resource_id, new_basename):
        _, record = self._resource(resource_id)
        if record.status != "NOT_READY":
            raise ce.TaskFailure("Cannot change file_name for resource {}. Resource must be in NOT_READY state not in "
                                 "{}.".format(record.id, record.status))
        if not new_basename or new_basename in (".", "..") or os.sep in new_basename:
            raise ce.TaskError("Invalid base name {!r}".format(new_basename))
        file_name = os.path.join(os.path.dirname(record.file_name), new_basename)
        _channel().rest.rest.resource[record.id].update({"file_name": file_name})
        return self._resource(record.id)[1]

    def remove_resource_files(self, resource_id):
        from drovik.common.types.task import relpath
        _, record = self._resource(resource_id)
        path = record.path
        if not path:
            return
        task_dir = os.path.join(_settings().client.tasks.data_dir, *relpath(record.task_id))
        root = os.path.realpath(task_dir)
        # the path removed is the path checked: its directories resolved, its last component (which the removal
        # never follows) kept as it is, so that a link outside the task's directory is not taken for its target; a
        # resource created by an absolute path in the directory has that for its file name
        try:
            real = _spelt_inside(root, _below(record.file_name, task_dir))
        except ValueError as ex:
            raise ce.TaskError("Files of resource #{} lie outside its task's directory: {}: {}".format(
                record.id, path, ex))
        logger.info("Removing files of resource #%s: %s", record.id, path)
        _remove_real(real)


class MemoizeStage(_helpers.MemoizeStage):
    """The stage mechanism of the current SDK with its counters in the legacy context."""

    def _count(self, kind):
        value = self.task.ctx.get(self._key(kind))
        return value if isinstance(value, int) else 0

    def _increment(self, kind):
        self.task.ctx[self._key(kind)] = self._count(kind) + 1


class _LegacyMemoizeCreator(_helpers.MemoizeCreator):
    STAGE = MemoizeStage


class BuildForAllMode(DrovikTask):
    @classmethod
    def required_resources(cls):
        raise NotImplementedError("List the (resource type, description) pairs to build")

    def prepared_resources(self):
        return self.ctx.setdefault("_prepared_resources", [])


def _with_backups(on_execute):
    """The task's execution, then a wait for the backups it started; the next
    execution after that wait only checks them."""

    @functools.wraps(on_execute)
    def execute(self):
        if self.__dict__.get("_executing"):
            return on_execute(self)          # a subclass's execution calls its base's
        self._executing = True
        try:
            backups = self.ctx.get(FORCE_BKUP_CTX)
            if backups and self.ctx.get(WAIT_STATE_CTX) == FORCE_BKUP_CTX:
                return self.check_backups(self._task_statuses(backups))
            result = on_execute(self)
            backups = self.ctx.get(FORCE_BKUP_CTX)
            if backups:
                try:
                    self.wait_all_tasks_stop_executing(backups, state=FORCE_BKUP_CTX)
                except ce.NothingToWait:
                    self.check_backups(self._task_statuses(backups))
            return result
        finally:
            self._executing = False

    execute.with_backups = True
    return execute


class ForcedBackupTask(DrovikTask):
    def __init_subclass__(cls, **kwargs):
        super(ForcedBackupTask, cls).__init_subclass__(**kwargs)
        own = cls.__dict__.get("on_execute")
        if own is not None and not getattr(own, "with_backups", False):
            cls.on_execute = _with_backups(own)

    def mark_resource_ready(self, resource_id, force_backup=False):
        result = super(ForcedBackupTask, self).mark_resource_ready(resource_id)
        if force_backup:
            answer = _channel().rest.rest.resource[self._id(resource_id)].backup.create({})
            self.ctx.setdefault(FORCE_BKUP_CTX, []).append(answer["id"])
        return result

    def on_backup_completed(self):
        pass

    def check_backups(self, statuses):
        """`statuses` maps the backup tasks' ids to their statuses."""
        tasks = self.ctx.get(FORCE_BKUP_CTX)
        if not tasks:
            return
        finished = set(Status.Group.expand((Status.Group.FINISH, Status.Group.BREAK)))
        running = [t for t in tasks if statuses.get(t) not in finished]
        if running:
            self.wait_all_tasks_stop_executing(running, state=FORCE_BKUP_CTX)
        for task_id in tasks:
            if statuses.get(task_id) != Status.SUCCESS:
                logger.warning("Backup failed: task #%s has status %r", task_id, statuses.get(task_id))
        del self.ctx[FORCE_BKUP_CTX]
        self.on_backup_completed()
