"""File and directory helpers of task code."""

import logging
import os
import shutil
import stat
import sys

from drovik.common import fs as common_fs

logger = logging.getLogger(__name__)

remove_path = common_fs.remove_path
make_folder = common_fs.make_folder
get_unique_file_name = common_fs.get_unique_file_name


def get_logs_folder():
    """The directory of the root logger's "common.log" file handler, else the current directory."""
    for handler in logging.getLogger().handlers:
        filename = getattr(handler, "baseFilename", None)
        if filename and os.path.basename(filename) == "common.log":
            return os.path.dirname(filename)
    return os.getcwd()


def list_dir(path, filter=None, files_only=False, folders_only=False, abs_path=False):
    """Entries of `path` whose names contain `filter`: names, or full paths with `abs_path`; only files or
    only directories when just one of `files_only` and `folders_only` is set."""
    logger.info("List dir %s with filter %s", path, filter)
    result = []
    for name in os.listdir(path):
        if filter is not None and filter not in name:
            continue
        full = os.path.join(path, name)
        if files_only != folders_only:
            if files_only and not os.path.isfile(full):
                continue
            if folders_only and not os.path.isdir(full):
                continue
        result.append(full if abs_path else name)
    return result


def copytree3(src, dst, symlinks=False, ignore=None, copy_function=shutil.copy2, ignore_dangling_symlinks=False):
    """Copies a tree into a new directory, collecting errors and raising them together at the end."""
    names = os.listdir(src)
    ignored = ignore(src, names) if ignore is not None else set()
    os.makedirs(dst)
    errors = []
    for name in names:
        if name in ignored:
            continue
        srcname = os.path.join(src, name)
        dstname = os.path.join(dst, name)
        try:
            if os.path.islink(srcname):
                target = os.readlink(srcname)
                if symlinks:
                    os.symlink(target, dstname)
                else:
                    if not os.path.exists(srcname) and ignore_dangling_symlinks:
                        continue
                    if os.path.isdir(srcname):
                        copytree3(srcname, dstname, symlinks, ignore, copy_function, ignore_dangling_symlinks)
                    else:
                        copy_function(srcname, dstname)
            elif os.path.isdir(srcname):
                copytree3(srcname, dstname, symlinks, ignore, copy_function, ignore_dangling_symlinks)
            else:
                copy_function(srcname, dstname)
        except shutil.Error as err:
            errors.extend(err.args[0])
        except OSError as why:
            errors.append((srcname, dstname, str(why)))
    try:
        shutil.copystat(src, dst)
    except OSError as why:
        if not sys.platform.startswith("win"):
            errors.append((src, dst, str(why)))
    if errors:
        raise shutil.Error(errors)
    return dst


def copy_path(source, destination, copy_function=shutil.copy2, symlinks=False):
    """Copies a file, or a directory tree (`copytree3`), to `destination`, making the parent directory it
    lands in; returns that parent directory."""
    logger.info("Copy %s to %s", source, destination)
    parent = os.path.dirname(os.path.abspath(str(destination)))
    if not os.path.isdir(parent):
        os.makedirs(parent)
    if os.path.isdir(str(source)):
        copytree3(str(source), str(destination), symlinks=symlinks, copy_function=copy_function)
    else:
        copy_function(str(source), str(destination))
    return parent


def chmod(path, mode, recursively=True):
    """Sets `mode` on `path` and, for a directory, on everything below it (on its direct entries only without
    `recursively`). Symbolic links keep theirs and lead nowhere, the one at `path` too: what a link of the tree
    leads to (an unpacked tool's `bin/run -> /usr/bin/run`) keeps its mode. Each entry is changed through a
    descriptor opened from the directory above it, never through a link (drovik.common.fs.change_modes).
    Returns `path` as text."""
    logger.info("Chmod for %s to 0%o", path, mode)
    path = str(path)
    common_fs.change_modes(path, lambda current, is_directory: mode, recursively)
    return path


_WRITE = stat.S_IWUSR | stat.S_IWGRP | stat.S_IWOTH
_READ = stat.S_IRUSR | stat.S_IRGRP | stat.S_IROTH
_EXEC = stat.S_IXUSR | stat.S_IXGRP | stat.S_IXOTH


def _mode(path):
    # of `path` itself: a link there keeps its mode, and what it leads to is not looked at
    return stat.S_IMODE(os.lstat(str(path)).st_mode)


def add_write_permissions_for_path(path, recursively=True):
    """Adds write permission for everyone to the mode of `path` and sets that one mode as `chmod` does:
    entries below `path` take the top's mode, not their own plus the bits. Returns `path` as text."""
    return chmod(path, _mode(path) | _WRITE, recursively)


def remove_write_permissions_for_path(path, recursively=True):
    """As `add_write_permissions_for_path`, taking write permission away from everyone."""
    return chmod(path, _mode(path) & ~_WRITE, recursively)


def add_read_permissions_for_path(path, recursively=True):
    """As `add_write_permissions_for_path`, with read permission."""
    return chmod(path, _mode(path) | _READ, recursively)


def add_executable_permissions_for_path(path, recursively=True):
    """As `add_write_permissions_for_path`, with execute permission."""
    return chmod(path, _mode(path) | _EXEC, recursively)


def which(program):
    """The executable `program`: itself when it has a directory part, else the first match in PATH; None
    when there is none."""
    def executable(path):
        return os.path.isfile(path) and os.access(path, os.X_OK)
    if os.path.dirname(program):
        return program if executable(program) else None
    for directory in os.environ.get("PATH", "").split(os.pathsep):
        candidate = os.path.join(directory, program)
        if directory and executable(candidate):
            return candidate
    return None
