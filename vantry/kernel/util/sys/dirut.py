"""Directory helpers: the suite's directory, temporary directories, creation,
removal with content and numbered rotation of files."""

import errno
import os
import stat
import tempfile

import library.python.safepath as safepath

from kernel.util.misc import cachingFunction

__all__ = ["getVantry", "TempDir", "setVantryTemp", "ensureDirs", "removeDirs",
           "removeDirsWithContent", "rotateFile", "safelyOwned"]


def safelyOwned(st, where=None):
    """True when a file status belongs to root or the current user and others
    cannot write the file, through its group or its ACL neither (see
    library.python.safepath.others_may_write); `where`, the file (a descriptor,
    or a path followed as os.stat follows it), lets its ACL be read."""
    return st.st_uid in (0, os.geteuid()) and not safepath.others_may_write(st, where=where)


@cachingFunction
def getVantry():
    """The directory that holds the `kernel` package."""
    path = __file__
    for _ in range(4):
        path = os.path.dirname(path)
    return path


def _names(dirNames):
    return [dirNames] if isinstance(dirNames, (str, bytes)) else list(dirNames)


class TempDir(object):
    """A temporary directory made by `open()` (tempfile.mkdtemp with the
    constructor's arguments) and removed with its content by `close()`."""

    def __init__(self, *args, **kwargs):
        self.args = args
        self.kwargs = kwargs
        self.path = None

    def open(self):
        self.close()
        self.path = tempfile.mkdtemp(*self.args, **self.kwargs)
        return self.path

    def close(self):
        if self.path is not None:
            try:
                removeDirs(self.path)
            except EnvironmentError:
                pass
            self.path = None

    def dir(self):
        if self.path is None:
            raise RuntimeError("Not opened", errno.ENOTDIR)
        return self.path

    def __str__(self):
        return self.dir()

    def __enter__(self):
        return self.open()

    def __exit__(self, *exc):
        self.close()


def setVantryTemp():
    """Makes /var/tmp/<user> the default directory of temporary files. It is
    made with mode 0700; an existing one is used only when it is a real
    directory of the user that others cannot write."""
    from kernel.util.sys.user import getUserName
    name = getUserName()
    if not name:
        return
    path = "/var/tmp/" + name
    try:
        try:
            os.mkdir(path, 0o700)
        except FileExistsError:
            pass
        st = os.lstat(path)
    except OSError:
        return
    if stat.S_ISDIR(st.st_mode) and st.st_uid == os.geteuid() and not safepath.others_may_write(st, where=path):
        tempfile.tempdir = path


def ensureDirs(dirNames, create=True):
    """True when every directory existed; with create the missing ones are made."""
    existed = True
    for path in _names(dirNames):
        if os.path.exists(path):
            continue
        existed = False
        if create:
            try:
                os.makedirs(path)
            except OSError as e:
                if e.errno != errno.EEXIST:
                    raise
    return existed


def removeDirs(dirNames):
    """Removes directories with all their content, links not followed."""
    for path in _names(dirNames):
        for root, dirs, files in os.walk(path, topdown=False):
            for name in files:
                os.remove(os.path.join(root, name))
            for name in dirs:
                full = os.path.join(root, name)
                if os.path.islink(full):
                    os.remove(full)
                else:
                    os.rmdir(full)
        os.rmdir(path)


removeDirsWithContent = removeDirs


def rotateFile(fileName, count=5):
    """fileName becomes fileName.1, .1 becomes .2 and so on; .count is dropped."""
    if not fileName:
        return
    name = lambda i: "%s.%d" % (fileName, i)  # noqa: E731
    try:
        os.remove(name(count))
    except OSError:
        pass
    for i in range(count - 1, 0, -1):
        try:
            os.rename(name(i), name(i + 1))
        except OSError:
            pass
    try:
        os.rename(fileName, name(1))
    except OSError:
        pass
