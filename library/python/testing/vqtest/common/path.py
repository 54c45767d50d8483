"""File helpers for tests."""

import contextlib
import errno
import os
import shutil


def replace_in_file(path, old, new):
    """Rewrites the file with every `old` replaced by `new`."""
    with open(path) as fp:
        content = fp.read()
    os.remove(path)
    with open(path, "w") as fp:
        fp.write(content.replace(old, new))


@contextlib.contextmanager
def change_dir(path):
    old = os.getcwd()
    try:
        os.chdir(path)
        yield path
    finally:
        os.chdir(old)


def copytree(src, dst, symlinks=False, ignore=None, postprocessing=None):
    """Copies the tree `src` into `dst`, which may exist already. With
    `postprocessing`, calls it with (dst, False) and then for every directory
    (False) and file (True) below `dst`."""
    if not os.path.exists(dst) and os.path.isdir(src):
        os.makedirs(dst)
    for item in os.listdir(src):
        s = os.path.join(src, item)
        d = os.path.join(dst, item)
        if os.path.isdir(s):
            shutil.copytree(s, d, symlinks, ignore, dirs_exist_ok=True)
        else:
            shutil.copy2(s, d)
    if postprocessing:
        postprocessing(dst, False)
        for root, dirs, files in os.walk(dst):
            for path in dirs:
                postprocessing(os.path.join(root, path), False)
            for path in files:
                postprocessing(os.path.join(root, path), True)


def get_unique_file_path(dir_path, file_pattern, create_file=True, max_suffix=10000):
    """Creates and returns a path in `dir_path` that nobody else holds: the
    name itself, else name.0, name.1, ... A file is created exclusively (mode
    0644), a directory with mkdir; an existing path counts as taken."""

    def atomic_file_create(path):
        try:
            fd = os.open(path, os.O_CREAT | os.O_EXCL, 0o644)
            os.close(fd)
            return True
        except OSError as e:
            if e.errno in [errno.EEXIST, errno.EISDIR, errno.ETXTBSY]:
                return False
            # Access to an existing path is denied: someone holds it.
            if e.errno == errno.EACCES and os.path.exists(path):
                return False
            raise

    def atomic_dir_create(path):
        try:
            os.mkdir(path)
            return True
        except OSError as e:
            if e.errno == errno.EEXIST:
                return False
            raise

    file_path = os.path.join(dir_path, file_pattern)
    lock_func = atomic_file_create if create_file else atomic_dir_create
    os.makedirs(dir_path, exist_ok=True)
    counter = 0
    while os.path.exists(file_path) or not lock_func(file_path):
        file_path = os.path.join(dir_path, file_pattern + ".{}".format(counter))
        counter += 1
        assert counter < max_suffix
    return file_path
