"""Symbolic links on Windows, patched into `os`; importing it elsewhere
changes nothing."""

import os
import stat

IO_REPARSE_TAG_MOUNT_POINT = 0xA0000003
IO_REPARSE_TAG_HSM = 0xC0000004
IO_REPARSE_TAG_HSM2 = 0x80000006
IO_REPARSE_TAG_SIS = 0x80000007
IO_REPARSE_TAG_WIM = 0x80000008
IO_REPARSE_TAG_CSV = 0x80000009
IO_REPARSE_TAG_DFS = 0x8000000A
IO_REPARSE_TAG_SYMLINK = 0xA000000C
IO_REPARSE_TAG_DFSR = 0x80000012
FILE_ATTRIBUTE_REPARSE_POINT = 0x00000400


def _install():
    import errno

    import win32file

    originalRemove = os.remove

    def symlink(src, dst):
        win32file.CreateSymbolicLink(dst, src, 1 if os.path.isdir(src) else 0)

    def islink(path):
        found = win32file.FindFilesW(path)
        if len(found) != 1:
            return False
        attributes, reserved = found[0][0], found[0][6]
        return bool(attributes & FILE_ATTRIBUTE_REPARSE_POINT) and \
            reserved in (IO_REPARSE_TAG_MOUNT_POINT, IO_REPARSE_TAG_SYMLINK)

    def lstat(path):
        st = os.stat(path)
        if not islink(path):
            return st
        values = list(st)
        values[0] = stat.S_IFLNK | stat.S_IMODE(st.st_mode)
        return os.stat_result(values)

    def remove(path):
        try:
            originalRemove(path)
        except OSError as e:
            if e.errno == errno.EACCES and os.path.isdir(path) and islink(path):
                os.rmdir(path)
            else:
                raise

    os.symlink = symlink
    os.path.islink = islink
    os.lstat = lstat
    os.remove = os.unlink = remove


if os.name != "posix":
    _install()
