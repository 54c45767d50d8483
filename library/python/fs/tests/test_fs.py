import errno
import logging
import os
import shutil
import stat

import pytest

import library.python.fs as fs


def _write(path, data=b''):
    with open(path, 'wb') as f:
        f.write(data)
    return path


def test_custom_fs_error():
    e = fs.CustomFsError(errno.EISDIR, filename='/x')
    assert isinstance(e, OSError)
    assert (e.errno, e.strerror, e.filename) == (errno.EISDIR, os.strerror(errno.EISDIR), '/x')


def test_ensure_dir(tmp_path):
    path = str(tmp_path / 'a' / 'b')
    fs.ensure_dir(path)
    fs.ensure_dir(path)
    assert os.path.isdir(path)
    assert fs.create_dirs(str(tmp_path / 'c')) == str(tmp_path / 'c')
    f = _write(str(tmp_path / 'file'))
    with pytest.raises(OSError) as e:
        fs.ensure_dir(f)
    assert e.value.errno == errno.EEXIST


@pytest.mark.parametrize(
    'src_kind, dst_kind, error',
    [
        ('file', None, None),
        ('file', 'file', None),
        ('dir', 'emptydir', None),
        ('dir', 'file', errno.ENOTDIR),
        ('dir', 'fulldir', errno.ENOTEMPTY),
        ('file', 'emptydir', errno.EISDIR),
    ],
)
def test_move_and_replace(tmp_path, src_kind, dst_kind, error):
    def make(path, kind):
        if kind == 'file':
            _write(path, b'data-' + path.encode())
        elif kind in ('dir', 'emptydir', 'fulldir'):
            os.mkdir(path)
            if kind != 'emptydir':
                _write(os.path.join(path, 'inner'), b'inner-' + path.encode())

    for op in (fs.move, fs.replace):
        base = tmp_path / op.__name__
        base.mkdir()
        src, dst = str(base / 'src'), str(base / 'dst')
        make(src, src_kind)
        make(dst, dst_kind)
        if op is fs.move and error:
            with pytest.raises(OSError) as e:
                op(src, dst)
            assert e.value.errno == error
            continue
        op(src, dst)
        assert not os.path.lexists(src)
        if src_kind == 'file':
            assert fs.read_file(dst) == b'data-' + src.encode()
        else:
            assert fs.read_file(os.path.join(dst, 'inner')) == b'inner-' + src.encode()


def test_replace_file(tmp_path):
    src, dst = _write(str(tmp_path / 's'), b'new'), _write(str(tmp_path / 'd'), b'old')
    fs.replace_file(src, dst)
    assert fs.read_file(dst) == b'new'
    os.mkdir(str(tmp_path / 'dir'))
    with pytest.raises(OSError) as e:
        fs.replace_file(dst, str(tmp_path / 'dir'))
    assert e.value.errno == errno.EISDIR


def test_remove(tmp_path):
    target = tmp_path / 'target'
    target.mkdir()
    _write(str(target / 'keep'))
    link = str(tmp_path / 'link')
    os.symlink(str(target), link)
    fs.ensure_removed(link)
    assert not os.path.lexists(link) and os.path.exists(str(target / 'keep'))

    fs.ensure_removed(str(tmp_path / 'missing'))
    with pytest.raises(OSError) as e:
        fs.remove_tree(str(tmp_path / 'missing'))
    assert e.value.errno == errno.ENOENT

    fifo = str(tmp_path / 'fifo')
    os.mkfifo(fifo)
    with pytest.raises(AssertionError):
        fs.ensure_removed(fifo)
    fs.remove_tree_safe(fifo)
    assert os.path.exists(fifo)

    (target / 'sub').mkdir()
    _write(str(target / 'sub' / 'f'))
    fs.remove_tree(str(target).encode())
    assert not os.path.exists(str(target))
    fs.remove_tree_safe(str(tmp_path / 'missing'))

    d = str(tmp_path / 'd')
    os.mkdir(d)
    fs.remove_dir(d)
    f = _write(str(tmp_path / 'f'))
    fs.remove_file(f)
    assert os.listdir(str(tmp_path)) == ['fifo']


def test_write_and_read(tmp_path):
    path = str(tmp_path / 'sub' / 'file')
    fs.write_file(path, '\u00e9t\u00e9')
    assert fs.read_file(path) == '\u00e9t\u00e9'.encode('utf-8')
    fs.write_file(path, b'\xffbin')
    assert fs.read_file(path) == b'\xffbin'
    assert fs.read_file_unicode(path) == '\ufffdbin'
    with pytest.raises(UnicodeDecodeError):
        fs.read_file_unicode(path, binary=False)
    fs.write_file(path, 'text', binary=False)
    assert fs.read_file(path, binary=False) == 'text'
    assert fs.read_file_unicode(path, binary=False) == 'text'
    fs.write_file(path.encode(), b'bytes path')
    assert fs.read_file(path) == b'bytes path'
    assert os.listdir(str(tmp_path / 'sub')) == ['file']
    with fs.open_file(path, 'rb') as f:
        assert f.read() == b'bytes path'


def test_hardlink_or_copy(tmp_path, monkeypatch, caplog):
    src = _write(str(tmp_path / 'src'), b'x')
    lnk = str(tmp_path / 'lnk')
    fs.hardlink_or_copy(src, lnk)
    assert os.stat(lnk).st_ino == os.stat(src).st_ino
    with pytest.raises(OSError) as e:
        fs.hardlink(src, lnk)
    assert e.value.errno == errno.EEXIST

    with pytest.raises(OSError) as e:
        fs.hardlink_or_copy(str(tmp_path / 'missing'), str(tmp_path / 'x'))
    assert e.value.errno == errno.ENOENT
    assert not os.path.exists(str(tmp_path / 'x'))

    # a link across devices falls back to a copy
    def cross_device(src, dst):
        raise OSError(errno.EXDEV, os.strerror(errno.EXDEV))

    monkeypatch.setattr(os, 'link', cross_device)
    caplog.set_level(logging.DEBUG, logger='library.python.fs')
    copy = str(tmp_path / 'copy')
    fs.hardlink_or_copy(src, copy)
    assert os.stat(copy).st_ino != os.stat(src).st_ino and fs.read_file(copy) == b'x'
    assert any('will copy it' in r.getMessage() for r in caplog.records)


def test_hardlink_tree(tmp_path):
    src = tmp_path / 'src'
    (src / 'a' / 'b').mkdir(parents=True)
    _write(str(src / 'top'), b'1')
    _write(str(src / 'a' / 'b' / 'deep'), b'2')
    dst = str(tmp_path / 'dst')
    fs.hardlink_tree(str(src), dst)
    assert os.stat(os.path.join(dst, 'a', 'b', 'deep')).st_ino == os.stat(str(src / 'a' / 'b' / 'deep')).st_ino
    with pytest.raises(OSError) as e:
        fs.hardlink_tree(str(src), dst)
    assert e.value.errno == errno.EEXIST
    with pytest.raises(fs.CustomFsError) as e:
        fs.hardlink_tree(str(tmp_path / 'missing'), str(tmp_path / 'x'))
    assert (e.value.errno, e.value.filename) == (errno.ENOENT, str(tmp_path / 'missing'))
    fs.hardlink_tree(str(src / 'top'), str(tmp_path / 'single'))
    assert fs.read_file(str(tmp_path / 'single')) == b'1'
    fs.hardlink_tree(str(src).encode(), (str(tmp_path) + '/bdst').encode())
    assert fs.read_file(str(tmp_path / 'bdst' / 'top')) == b'1'


def test_copy_file_and_tree(tmp_path):
    src = _write(str(tmp_path / 'src'), b'abc')
    os.mkdir(str(tmp_path / 'dir'))
    with pytest.raises(fs.CustomFsError) as e:
        fs.copy_file(src, str(tmp_path / 'dir'))
    assert (e.value.errno, e.value.filename) == (errno.EISDIR, str(tmp_path / 'dir'))
    fs.copy_tree(src, str(tmp_path / 'copy'))
    assert fs.read_file(str(tmp_path / 'copy')) == b'abc'
    calls = []
    fs.copy_tree(str(tmp_path / 'dir'), str(tmp_path / 'dir2'), copy_function=lambda s, d: calls.append(s))
    assert os.path.isdir(str(tmp_path / 'dir2'))


def test_tree_size(tmp_path):
    _write(str(tmp_path / 'a'), b'123')
    (tmp_path / 'sub').mkdir()
    _write(str(tmp_path / 'sub' / 'b'), b'12345')
    assert fs.get_tree_size(str(tmp_path)) == 3
    assert fs.get_tree_size(str(tmp_path), recursive=True) == 8
    assert fs.get_tree_size(str(tmp_path / 'a')) == 3
    assert fs.get_tree_size(str(tmp_path / 'missing')) == 0
    os.symlink(str(tmp_path / 'nowhere'), str(tmp_path / 'dangling'))
    assert fs.get_tree_size(str(tmp_path)) == 3
    with pytest.raises(OSError):
        fs.get_tree_size(str(tmp_path), raise_all_errors=True)
    assert fs.get_file_size(str(tmp_path / 'sub' / 'b')) == 5


@pytest.mark.skipif(os.geteuid() == 0, reason='root reads unreadable files')
def test_copytree3_collects_errors(tmp_path):
    src = tmp_path / 'src'
    (src / 'sub').mkdir(parents=True)
    _write(str(src / 'ok'), b'1')
    _write(str(src / 'sub' / 'ok2'), b'2')
    bad = _write(str(src / 'sub' / 'bad'), b'3')
    os.chmod(bad, 0)
    with pytest.raises(shutil.Error) as e:
        fs.copytree3(str(src), str(tmp_path / 'dst'))
    errors = e.value.args[0]
    assert len(errors) == 1 and errors[0][0] == bad and len(errors[0]) == 3
    assert fs.read_file(str(tmp_path / 'dst' / 'ok')) == b'1'
    assert fs.read_file(str(tmp_path / 'dst' / 'sub' / 'ok2')) == b'2'


def test_copytree3_errors_from_copy_function(tmp_path):
    src = tmp_path / 'src'
    (src / 'sub').mkdir(parents=True)
    for name in ('a', 'sub/b', 'sub/c'):
        _write(str(src / name), b'x')

    def copy(s, d):
        if s.endswith('b'):
            raise OSError(errno.EACCES, 'denied', s)
        shutil.copy2(s, d)

    with pytest.raises(shutil.Error) as e:
        fs.copytree3(str(src), str(tmp_path / 'dst'), copy_function=copy)
    assert [x[0] for x in e.value.args[0]] == [str(src / 'sub' / 'b')]
    assert os.path.exists(str(tmp_path / 'dst' / 'sub' / 'c'))


def test_copytree3_links_and_ignore(tmp_path):
    src = tmp_path / 'src'
    src.mkdir()
    _write(str(src / 'file'), b'x')
    _write(str(src / 'skip.tmp'), b'x')
    os.symlink('file', str(src / 'rel'))
    os.symlink(str(tmp_path / 'nowhere'), str(src / 'dangling'))

    fs.copytree3(str(src), str(tmp_path / 'links'), symlinks=True, ignore=shutil.ignore_patterns('*.tmp'))
    assert os.readlink(str(tmp_path / 'links' / 'dangling')) == str(tmp_path / 'nowhere')
    assert not os.path.exists(str(tmp_path / 'links' / 'skip.tmp'))

    fs.copytree3(str(src), str(tmp_path / 'copies'), ignore_dangling_symlinks=True)
    assert not os.path.lexists(str(tmp_path / 'copies' / 'dangling'))

    with pytest.raises(OSError):
        fs.copytree3(str(src), str(tmp_path / 'copies'))
    fs.copytree3(str(src), str(tmp_path / 'copies'), dirs_exist_ok=True, ignore=shutil.ignore_patterns('dangling', 'rel'))


def test_walk_relative(tmp_path):
    (tmp_path / 'a' / 'b').mkdir(parents=True)
    _write(str(tmp_path / 'a' / 'f'))
    walked = {d: (sorted(ds), sorted(fs_)) for d, ds, fs_ in fs.walk_relative(str(tmp_path))}
    assert walked == {'.': (['a'], []), 'a': (['b'], ['f']), os.path.join('a', 'b'): ([], [])}


@pytest.mark.parametrize(
    'paths, expected',
    [
        (['/a/b/c', '/a/b/d'], '/a/b'),
        (['a', 'b'], ''),
        (['x/y'], 'x/y'),
        (['/a/b', '/a/b/c', '/a/bc'], '/a'),
        ([b'/a/b/c', b'/a/b/d'], b'/a/b'),
    ],
)
def test_commonpath(paths, expected):
    assert fs.commonpath(paths) == expected


def test_commonpath_empty():
    with pytest.raises(AssertionError):
        fs.commonpath([])


def test_set_execute_bits_and_misc(tmp_path):
    f = _write(str(tmp_path / 'f'))
    os.chmod(f, 0o644)
    fs.set_execute_bits(f)
    assert stat.S_IMODE(os.stat(f).st_mode) == 0o755
    assert fs.supports_clone() is False
    assert fs.fix_path_encoding('/p\u00e9') == '/p\u00e9'.encode('utf-8')
    assert fs.fix_path_encoding(b'/p') == b'/p'
    os.symlink('f', str(tmp_path / 'l'))
    fs.symlink('f', str(tmp_path / 'l2'))
    assert os.readlink(str(tmp_path / 'l2')) == 'f'
    fs.copy2(str(tmp_path / 'l'), str(tmp_path / 'l3'), follow_symlinks=False)
    assert os.readlink(str(tmp_path / 'l3')) == 'f'
