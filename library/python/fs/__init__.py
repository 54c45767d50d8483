"""File and directory operations with stated atomicity and error contracts.

Paths may be text or bytes. Windows differences go through library.python.windows,
whose decorators leave these functions untouched elsewhere.
"""

import errno
import logging
import os
import random
import shutil
import stat
import sys
import tempfile
import threading

import library.python.safepath as safepath
import library.python.strings
import library.python.windows

logger = logging.getLogger(__name__)


try:
    WindowsError
except NameError:
    WindowsError = None


_diehard_win_tries = 10
errorfix_win = library.python.windows.errorfix


class CustomFsError(OSError):
    def __init__(self, errno, message='', filename=None):
        super(CustomFsError, self).__init__(message)
        self.errno = errno
        self.strerror = os.strerror(errno)
        self.filename = filename


# Directories
#   Creates the directory and its missing parents; an existing directory is success.
@errorfix_win
def ensure_dir(path):
    try:
        os.makedirs(path)
    except OSError as e:
        if e.errno != errno.EEXIST or not os.path.isdir(path):
            raise


# Creates the directory and its missing parents, returns the path.
@errorfix_win
def create_dirs(path):
    ensure_dir(path)
    return path


# Atomic move within one file system.
@errorfix_win
@library.python.windows.diehard(library.python.windows.RETRIABLE_FILE_ERRORS, tries=_diehard_win_tries)
def move(src, dst):
    os.rename(src, dst)


# Atomic replacing rename of a file.
@errorfix_win
@library.python.windows.diehard(library.python.windows.RETRIABLE_FILE_ERRORS, tries=_diehard_win_tries)
def replace_file(src, dst):
    if library.python.windows.on_win():
        library.python.windows.replace_file(src, dst)
    else:
        os.rename(src, dst)


# Move that removes what stands at dst first when the plain move cannot replace it. Not atomic.
@errorfix_win
def replace(src, dst):
    try:
        move(src, dst)
    except OSError as e:
        if e.errno not in (errno.EEXIST, errno.EISDIR, errno.ENOTDIR, errno.ENOTEMPTY):
            raise
        remove_tree(dst)
        move(src, dst)


# Removes one file or link.
@errorfix_win
@library.python.windows.diehard(library.python.windows.RETRIABLE_FILE_ERRORS, tries=_diehard_win_tries)
def remove_file(path):
    os.remove(path)


# Removes one empty directory.
@errorfix_win
@library.python.windows.diehard(library.python.windows.RETRIABLE_DIR_ERRORS, tries=_diehard_win_tries)
def remove_dir(path):
    os.rmdir(path)


def fix_path_encoding(path):
    return library.python.strings.to_str(path, library.python.strings.fs_encoding())


# Removes a file, a link (never its target) or a whole tree. Not atomic.
@errorfix_win
def remove_tree(path):
    st = os.lstat(path)
    if stat.S_ISLNK(st.st_mode) or stat.S_ISREG(st.st_mode):
        remove_file(path)
    elif stat.S_ISDIR(st.st_mode):
        _remove_tree_dir(path)
    else:
        assert False, 'Unknown file type: {!r}'.format(path)


@library.python.windows.diehard(library.python.windows.RETRIABLE_DIR_ERRORS, tries=_diehard_win_tries)
def _remove_tree_dir(path):
    if library.python.windows.on_win():
        library.python.windows.rmtree(path)
    else:
        shutil.rmtree(fix_path_encoding(path))


# The same as remove_tree, swallowing operating-system errors.
@errorfix_win
def remove_tree_safe(path):
    try:
        st = os.lstat(path)
        if stat.S_ISLNK(st.st_mode) or stat.S_ISREG(st.st_mode):
            os.remove(path)
        elif stat.S_ISDIR(st.st_mode):
            shutil.rmtree(fix_path_encoding(path), ignore_errors=True)
    except UnicodeDecodeError as e:
        logging.exception('remove_tree_safe with argument %s raise exception: %s', path, e)
        raise
    except OSError:
        pass


# remove_tree treating a missing path as success.
@errorfix_win
def ensure_removed(path):
    try:
        remove_tree(path)
    except OSError as e:
        if e.errno != errno.ENOENT:
            raise


@errorfix_win
def hardlink(src, lnk):
    if library.python.windows.on_win():
        library.python.windows.hardlink(src, lnk)
    else:
        os.link(src, lnk)


# Hard link, falling back to a copy where linking is impossible.
@errorfix_win
def hardlink_or_copy(src, lnk):
    def should_fallback_to_copy(exc):
        if WindowsError is not None and isinstance(exc, WindowsError) and exc.winerror == 1142:  # too many links
            return True
        if isinstance(exc, OSError) and exc.errno in (errno.EXDEV, errno.EMLINK, errno.EINVAL, errno.EACCES, errno.EPERM):
            return True
        return False

    try:
        hardlink(src, lnk)
    except Exception as e:
        logger.debug('Failed to hardlink %s to %s with error %s, will copy it', src, lnk, repr(e))
        if should_fallback_to_copy(e):
            copy2(src, lnk, follow_symlinks=False)
        else:
            raise


@errorfix_win
def symlink(src, lnk):
    if library.python.windows.on_win():
        library.python.windows.run_disabled(src, lnk)
    else:
        os.symlink(src, lnk)


def copy2(src, lnk, follow_symlinks=True):
    shutil.copy2(src, lnk, follow_symlinks=follow_symlinks)


# Mirrors a tree by hard-linking every file; dst must not exist. Not atomic.
@errorfix_win
def hardlink_tree(src, dst):
    if not os.path.exists(src):
        raise CustomFsError(errno.ENOENT, filename=src)
    if os.path.isfile(src):
        hardlink(src, dst)
        return
    for dirpath, _, filenames in walk_relative(src):
        top = dirpath in ('.', b'.')
        src_dirpath = src if top else os.path.join(src, dirpath)
        dst_dirpath = dst if top else os.path.join(dst, dirpath)
        os.mkdir(dst_dirpath)
        for filename in filenames:
            hardlink(os.path.join(src_dirpath, filename), os.path.join(dst_dirpath, filename))


@errorfix_win
def copy_file(src, dst, copy_function=shutil.copy2):
    if os.path.isdir(dst):
        raise CustomFsError(errno.EISDIR, filename=dst)
    copy_function(src, dst)


@errorfix_win
def copy_tree(src, dst, copy_function=shutil.copy2):
    if os.path.isfile(src):
        copy_file(src, dst, copy_function=copy_function)
        return
    copytree3(src, dst, copy_function=copy_function)


@errorfix_win
def read_file(path, binary=True):
    with open(path, 'r' + ('b' if binary else '')) as f:
        return f.read()


@errorfix_win
def read_file_unicode(path, binary=True, enc='utf-8'):
    if not binary:
        with open(path, 'r', encoding=enc) as f:
            return f.read()
    with open(path, 'rb') as f:
        return f.read().decode(enc, library.python.strings.ENCODING_ERRORS_POLICY)


@errorfix_win
def open_file(*args, **kwargs):
    return library.python.windows.open_file(*args, **kwargs) if library.python.windows.on_win() else open(*args, **kwargs)


# Atomic whole-file write through a temporary file beside the target.
@errorfix_win
def write_file(path, data, binary=True):
    dir_path = os.path.dirname(path)
    if dir_path:
        ensure_dir(dir_path)
    tmp_path = _tmp_name(path)
    with open_file(tmp_path, 'w' + ('b' if binary else '')) as f:
        if not isinstance(data, bytes) and binary:
            data = data.encode('UTF-8')
        f.write(data)
    replace_file(tmp_path, path)


def _tmp_name(path):
    suffix = '.tmp.' + str(random.random())
    if isinstance(path, bytes):
        return path + suffix.encode('ascii')
    return path + suffix


# The size of a file in bytes, following links.
@errorfix_win
def get_file_size(path):
    return os.path.getsize(path)


# A file's size, or the sum of the sizes of a directory's files.
@errorfix_win
def get_tree_size(path, recursive=False, raise_all_errors=False):
    if os.path.isfile(path):
        return get_file_size(path)
    total_size = 0
    for dir_path, _, files in os.walk(path):
        for f in files:
            fp = os.path.join(dir_path, f)
            try:
                total_size += get_file_size(fp)
            except OSError as e:
                if raise_all_errors:
                    raise
                logger.debug('Cannot calculate file size: %s', e)
        if not recursive:
            break
    return total_size


# Recursive copy that collects errors instead of stopping at the first one.
def copytree3(
    src,
    dst,
    symlinks=False,
    ignore=None,
    copy_function=shutil.copy2,
    ignore_dangling_symlinks=False,
    dirs_exist_ok=False,
):
    names = os.listdir(src)
    if ignore is not None:
        ignored_names = ignore(src, names)
    else:
        ignored_names = set()

    if not (dirs_exist_ok and os.path.isdir(dst)):
        os.makedirs(dst)

    errors = []
    for name in names:
        if name in ignored_names:
            continue
        srcname = os.path.join(src, name)
        dstname = os.path.join(dst, name)
        try:
            if os.path.islink(srcname):
                linkto = os.readlink(srcname)
                if symlinks:
                    os.symlink(linkto, dstname)
                else:
                    if not os.path.exists(linkto) and ignore_dangling_symlinks:
                        continue
                    copy_function(srcname, dstname)
            elif os.path.isdir(srcname):
                copytree3(srcname, dstname, symlinks, ignore, copy_function, dirs_exist_ok=dirs_exist_ok)
            else:
                copy_function(srcname, dstname)
        except shutil.Error as err:
            errors.extend(err.args[0])
        except EnvironmentError as why:
            errors.append((srcname, dstname, str(why)))
    try:
        shutil.copystat(src, dst)
    except OSError as why:
        if WindowsError is not None and isinstance(why, WindowsError):
            pass
        else:
            errors.append((src, dst, str(why)))
    if errors:
        raise shutil.Error(errors)


def walk_relative(path, topdown=True, onerror=None, followlinks=False):
    for dirpath, dirnames, filenames in os.walk(path, topdown=topdown, onerror=onerror, followlinks=followlinks):
        yield os.path.relpath(dirpath, path), dirnames, filenames


def supports_clone():
    if 'darwin' in sys.platform:
        import platform

        return list(map(int, platform.mac_ver()[0].split('.'))) >= [10, 13]
    return False


def commonpath(paths):
    assert paths
    if len(paths) == 1:
        return next(iter(paths))

    sep = os.sep.encode() if isinstance(next(iter(paths)), bytes) else os.sep
    split_paths = [path.split(sep) for path in paths]
    smin = min(split_paths)
    smax = max(split_paths)

    common = smin
    for i, c in enumerate(smin):
        if c != smax[i]:
            common = smin[:i]
            break

    return sep.join(common)


def set_execute_bits(filename):
    stm = os.stat(filename).st_mode
    exe = stm | 0o111
    if stm != exe:
        os.chmod(filename, exe)


# Files at fixed names in directories that other users can write (the system's
# temporary directories): a name there may hold a link, a hard link or a FIFO
# put there by another user, which a plain open would write through.

class ForeignFileError(CustomFsError):
    """The name holds something other than a regular file of this user with no
    other name; `reason` says what, in words that follow the name."""

    def __init__(self, path, reason):
        super(ForeignFileError, self).__init__(errno.EEXIST, '{} {}'.format(os.fsdecode(path), reason), path)
        self.reason = reason


_OWN_FILE_FLAGS = getattr(os, 'O_NOFOLLOW', 0) | getattr(os, 'O_CLOEXEC', 0) | getattr(os, 'O_NOCTTY', 0)
# What opening something that is not a regular file gives: a link (not followed), a
# FIFO or device with no other end, a directory.
_NOT_A_FILE = (errno.ELOOP, errno.ENXIO, errno.ENODEV, errno.EISDIR, errno.ENOTDIR)
# How often the name may be found gone between an open and the look that judges
# it before it is taken for one that another user keeps changing.
_OWN_FILE_ROUNDS = 8


def _is_own_file(status):
    return stat.S_ISREG(status.st_mode) and status.st_uid == os.geteuid() and status.st_nlink == 1


def _foreign_reason(status):
    if stat.S_ISLNK(status.st_mode):
        return 'is a symbolic link'
    if not stat.S_ISREG(status.st_mode):
        return 'is not a regular file'
    if status.st_uid != os.geteuid():
        return 'is a file of another user'
    return 'is a file of this user with another name (a hard link)'


def open_own_file(path, flags=os.O_WRONLY | os.O_APPEND, mode=0o600, dir_fd=None):
    """Opens the file at `path` (relative to the directory held by `dir_fd` when
    given) with `flags` (for writing), never through a link at that name: a
    missing file is created exclusively; an existing one is taken only when it
    is a regular file of this user with no other name (judged on the open
    descriptor, and only then truncated when `flags` ask for it). Either way its mode is then set to `mode` through the descriptor,
    whatever the umask. Returns the descriptor.
    Anything else at the name raises ForeignFileError naming what it is (a FIFO
    is never waited for), and so does a name found gone again and again between
    its open and the look that judges it (another user keeps changing it); a
    file of this user's own that cannot be opened raises the operating system's
    error, and so do other failures. POSIX only."""
    flags |= _OWN_FILE_FLAGS
    # an open that truncates would empty what a hard link leads to, or another
    # user's file, before it is judged
    truncate = flags & os.O_TRUNC
    flags &= ~os.O_TRUNC
    for _ in range(_OWN_FILE_ROUNDS):
        try:
            fd = os.open(path, flags | os.O_CREAT | os.O_EXCL, mode, dir_fd=dir_fd)
            break
        except FileExistsError:
            pass
        try:
            opened = safepath.open_regular(path, flags, dir_fd=dir_fd, follow=False)
        except FileNotFoundError:
            continue  # removed in between: made anew
        except OSError as error:
            # a link (ELOOP), a file closed to this user: only a file of this
            # user's own is this user's error
            opened = error
        if isinstance(opened, tuple) and _is_own_file(opened[1]):
            fd = opened[0]
            try:
                if truncate:
                    os.ftruncate(fd, 0)
            except BaseException:
                os.close(fd)
                raise
            break
        if isinstance(opened, tuple):
            os.close(opened[0])
            raise ForeignFileError(path, _foreign_reason(opened[1]))
        # refused unopened (None: a FIFO, a device, a directory), or the open's
        # error: judged by what the name holds now
        try:
            status = os.lstat(path, dir_fd=dir_fd)
        except FileNotFoundError:
            continue  # gone: another round
        if _is_own_file(status):
            if isinstance(opened, OSError) and opened.errno not in _NOT_A_FILE:
                raise opened
            continue  # what was opened was replaced since by a file of ours: another round
        raise ForeignFileError(path, _foreign_reason(status)) from (opened if isinstance(opened, OSError) else None)
    else:
        raise ForeignFileError(path, 'keeps changing')
    try:
        os.fchmod(fd, mode)
    except BaseException:
        os.close(fd)
        raise
    return fd


# A directory held without following a link at its name, needing no right to read it.
_HELD_FLAGS = safepath.LOOKUP_FLAGS
# What an O_PATH descriptor holds is changed through this name of it.
_HELD_PATH = '/proc/self/fd/{}'


def open_directory_held(path):
    """A descriptor of the directory at `path`, never through a link at that
    name, that needs no right to read it (O_PATH): for fstat, chmod_held and as
    the dir_fd of calls relative to it. Anything but a directory raises."""
    return os.open(path, _HELD_FLAGS)


def chmod_held(fd, name, mode):
    """Sets the mode of what `fd` holds (from open_directory_held of `name`, or
    an O_PATH open of a file there). Without /proc, by name, while the name
    still leads to what is held. An error names `name`, never the way through
    /proc."""
    try:
        os.chmod(_HELD_PATH.format(fd), mode)
        return
    except FileNotFoundError:
        pass
    except OSError as error:
        error.filename = name
        raise
    held, named = os.fstat(fd), os.lstat(name)
    if (held.st_dev, held.st_ino) != (named.st_dev, named.st_ino):
        raise CustomFsError(errno.ENOENT, 'The directory was replaced', name)
    os.chmod(name, mode)


def _hold_private_directory(private):
    """A held descriptor (open_directory_held) of `private` when it is still a
    directory of this user's own with mode 0700, else None."""
    try:
        fd = open_directory_held(private)
    except OSError:
        return None
    status = os.fstat(fd)
    if status.st_uid == os.geteuid() and stat.S_IMODE(status.st_mode) == 0o700:
        return fd
    os.close(fd)
    return None


def held_path(fd, path):
    """A path that leads to what the descriptor `fd` holds (a directory found at
    `path`): its name in /proc, which no later change of the names on the way to
    `path` redirects; without /proc, `path` itself."""
    held = _HELD_PATH.format(fd)
    return held if os.path.isdir(held) else path


def make_private_directory(directory):
    """A new directory of this user's own (0700) made by mkdtemp in `directory`:
    a held descriptor of it (open_directory_held, judged on the descriptor) and
    its path."""
    private = tempfile.mkdtemp(prefix='private.' if isinstance(directory, str) else b'private.', dir=directory)
    fd = open_directory_held(private)
    try:
        if os.fstat(fd).st_uid != os.geteuid():
            raise CustomFsError(errno.EEXIST, 'The directory was replaced', private)
        # the mode mkdtemp asks for is narrowed by the umask
        chmod_held(fd, private, 0o700)
    except BaseException:
        os.close(fd)
        raise
    return fd, private


_private_directories = {}
_private_directories_lock = threading.Lock()


def _private_directory(directory):
    """A directory of this user's own (0700) made by mkdtemp in `directory`, one
    per directory, user and process: a held descriptor of it (open_directory_held,
    judged on the descriptor) and its path. Where others may rename what is in
    `directory` (no sticky bit), the path may come to lead elsewhere; the
    descriptor does not."""
    key = (os.path.abspath(directory), os.geteuid())
    with _private_directories_lock:
        private = _private_directories.get(key)
        fd = None if private is None else _hold_private_directory(private)
        if fd is None:
            fd, private = make_private_directory(directory)
            _private_directories[key] = private
        return fd, private


def open_own_file_or_private(path, flags=os.O_WRONLY | os.O_APPEND, mode=0o600):
    """open_own_file at `path`; when the name there is taken by anything else
    (ForeignFileError), at the same name in a private directory beside it (see
    _private_directory), with a warning naming both. Returns the descriptor and
    the path opened."""
    try:
        return open_own_file(path, flags, mode), path
    except ForeignFileError as error:
        reason = error.reason
    directory, name = os.path.split(os.path.abspath(path))
    dir_fd, private = _private_directory(directory)
    try:
        instead = os.path.join(private, name)
        logger.warning('%s %s: writing %s instead', os.fsdecode(path), reason, os.fsdecode(instead))
        return open_own_file(name, flags, mode, dir_fd=dir_fd), instead
    finally:
        os.close(dir_fd)
