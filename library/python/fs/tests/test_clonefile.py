import contextlib
import errno
import os
import shutil
import subprocess

import pytest

from vqtest.common import privileges

from library.python.fs import clonefile


@contextlib.contextmanager
def _reflink_mount(work):
    """A small XFS file system with shared extents, its image and mount point in
    work, when this process may mount one."""
    mkfs = shutil.which('mkfs.xfs')
    if os.geteuid() != 0 or not mkfs:
        yield None
        return
    image, mnt = os.path.join(work, 'fs.img'), os.path.join(work, 'mnt')
    os.mkdir(mnt)
    mounted = False
    try:
        with open(image, 'wb') as f:
            f.truncate(300 << 20)
        quiet = dict(stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        if subprocess.call([mkfs, '-q', '-m', 'reflink=1', image], **quiet) == 0:
            mounted = subprocess.call(['mount', '-o', 'loop', image, mnt], **quiet) == 0
        yield mnt if mounted else None
    finally:
        if mounted:
            subprocess.call(['umount', mnt])


def test_clone_on_reflink_file_system(scratch_dir):
    with _reflink_mount(str(scratch_dir)) as mnt:
        if mnt is None:
            privileges.missing('a loop-mounted XFS file system with shared extents (root, mkfs.xfs, loop devices)')
        src = os.path.join(mnt, 'src')
        with open(src, 'wb') as f:
            f.write(os.urandom(1 << 16))
        os.chmod(src, 0o640)
        assert clonefile.macos_clone_file(src, os.path.join(mnt, 'dst')) is True
        with open(src, 'rb') as a, open(os.path.join(mnt, 'dst'), 'rb') as b:
            assert a.read() == b.read()
        assert os.stat(os.path.join(mnt, 'dst')).st_mode & 0o777 == 0o640

        os.symlink('src', os.path.join(mnt, 'link'))
        assert clonefile.macos_clone_file(os.path.join(mnt, 'link').encode(), os.path.join(mnt, 'via_link'))
        assert not os.path.islink(os.path.join(mnt, 'via_link'))

        with pytest.raises(OSError) as e:
            clonefile.macos_clone_file(src, os.path.join(mnt, 'dst'))
        assert e.value.errno == errno.EEXIST and e.value.filename is None


def test_clone_unsupported_or_failing(tmp_path):
    src = tmp_path / 'src'
    src.write_bytes(b'data')
    dst = tmp_path / 'dst'
    try:
        assert clonefile.macos_clone_file(str(src), str(dst)) is True
        assert dst.read_bytes() == b'data'
    except OSError as e:
        # no shared extents here: nothing is left behind
        assert e.errno in (errno.EOPNOTSUPP, errno.EXDEV)
        assert not dst.exists()

    with pytest.raises(OSError) as e:
        clonefile.macos_clone_file(str(tmp_path / 'missing'), str(tmp_path / 'x'))
    assert e.value.errno == errno.ENOENT
    with pytest.raises(OSError) as e:
        clonefile.macos_clone_file(str(tmp_path), str(tmp_path / 'x'))
    assert e.value.errno == errno.EOPNOTSUPP and not (tmp_path / 'x').exists()


@pytest.mark.parametrize('bad', [1, None, ['a']])
def test_clone_argument_types(bad):
    with pytest.raises(TypeError) as e:
        clonefile.macos_clone_file(bad, '/tmp/x')
    assert str(e.value) == "not expecting type '{}'".format(type(bad))
    with pytest.raises(TypeError):
        clonefile.macos_clone_file('/tmp/x', bad)
    with pytest.raises(UnicodeEncodeError):
        clonefile.macos_clone_file('\udcff', '/tmp/x')
