"""Path handling of the copier API: file lists, working and destination
directories."""

import os

from api.copier.errors import ApiError, CopierError, FilesystemError

__all__ = ["convertFileList", "sanitizeCWD", "ensureDest"]


def _placed(path, cwd):
    if cwd:
        common = os.path.commonprefix([path, cwd])
        path = path[len(common):]
    return path.lstrip("/")


def _checkCycles(path, seen):
    """Each directory reached through a link is known by its inode; reaching
    one twice through links is a cycle."""
    parts = path.split("/")
    for i in range(1, len(parts) + 1):
        prefix = "/".join(parts[:i]) or "/"
        if prefix in seen["paths"]:
            continue
        seen["paths"].add(prefix)
        if os.path.islink(prefix) and os.path.isdir(prefix):
            inode = (os.stat(prefix).st_dev, os.stat(prefix).st_ino)
            if inode in seen["inodes"]:
                raise FilesystemError("Found cyclic symlink: %s" % seen["inodes"][inode])
            seen["inodes"][inode] = prefix


def _walk(top, inside, traverse_symlinks, out, seen):
    for root, dirs, files in os.walk(top, topdown=False, followlinks=traverse_symlinks):
        for name in dirs + files:
            full = os.path.join(root, name)
            out.append((full, inside + "/" + os.path.relpath(full, top)))
            if seen is not None:
                _checkCycles(full, seen)


def convertFileList(files, cwd, traverse_symlinks=False):
    """Pairs (path on this host, path inside the resource) for a list of
    paths and pairs; directories are expanded."""
    if cwd:
        cwd = cwd.rstrip("/")
    out = []
    for entry in files:
        seen = {"paths": set(), "inodes": {}} if traverse_symlinks else None
        if isinstance(entry, (tuple, list)):
            local, inside = entry
        elif os.path.isabs(entry):
            local, inside = entry, _placed(entry, cwd)
        else:
            local = (cwd or os.path.realpath(os.getcwd())) + "/" + entry
            inside = entry.lstrip("/")
        out.append((local, inside))
        if os.path.isdir(local) and (traverse_symlinks or not os.path.islink(local)):
            _walk(local, inside, traverse_symlinks, out, seen)
    return out


def sanitizeCWD(cwd):
    cwd = os.path.realpath(os.path.abspath(cwd.rstrip("/") or "/"))
    if not os.path.isabs(cwd):
        raise ApiError("cwd (%r) must be absolute path" % (cwd,))
    if not os.path.exists(cwd):
        raise ApiError("cwd (%r) does not exist" % (cwd,))
    if not os.path.isdir(cwd):
        raise ApiError("cwd (%r) must be a directory" % (cwd,))
    return cwd


def ensureDest(dest, perms):
    """The resolved destination directory, made (with perms) where missing."""
    dest = os.path.realpath(os.getcwd() if not dest else os.path.abspath(dest))
    parts = dest.split("/")
    for i in range(1, len(parts) + 1):
        prefix = "/".join(parts[:i]) or "/"
        if os.path.isdir(prefix):
            continue
        if os.path.exists(prefix):
            raise CopierError("Path %r is not a directory!" % (prefix,))
        try:
            os.makedirs(prefix)
        except OSError as e:
            raise CopierError("Destination directory %r does not exist, failed to create: %r" % (prefix, e))
        try:
            os.chmod(prefix, perms)
        except OSError as e:
            raise CopierError("Failed to set 0%o permissions on path %r: %s" % (perms, prefix, e))
    return dest
