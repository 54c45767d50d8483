import errno
import logging
import os
import shutil
import signal
import stat

import pytest

import library.python.fs as fs
from library.python.testing.trees import snapshot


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


# open_own_file_or_private at a name in a directory that every user can write
# (mode 1777, as /tmp), as root and as a plain user, with what another user (or
# this one) put at the name beforehand.

OTHER_UID = 4242  # a user other than the one running the tests (they run as root in CI)
PLAIN_UID = 4243  # the writer in the runs as a plain user


def _put(path, data, mode, uid=None):
    _write(path, data)
    os.chmod(path, mode)
    if uid is not None:
        os.lchown(path, uid, uid)
    return path


def _link(target, path, uid=None):
    os.symlink(target, path)
    if uid is not None:
        os.lchown(path, uid, uid)


def _reader(path):
    os.mkfifo(path)
    return os.open(path, os.O_RDONLY | os.O_NONBLOCK)


# what lies at the name: a function of the name and a file of the writer's elsewhere
# (which a link or a hard link leads to), returning a descriptor to close after the call
OWN_FILE_PLANTS = {
    'missing': lambda name, victim: None,
    'file of ours': lambda name, victim: _put(name, b'older\n', 0o644) and None,
    'file of ours without write right': lambda name, victim: _put(name, b'older\n', 0o400) and None,
    'file of another user': lambda name, victim: _put(name, b'theirs\n', 0o666, OTHER_UID) and None,
    'file of another user closed to others': lambda name, victim: _put(name, b'theirs\n', 0o600, OTHER_UID) and None,
    'link to a file': lambda name, victim: _link(victim, name),
    'link of another user to a file': lambda name, victim: _link(victim, name, OTHER_UID),
    'dangling link': lambda name, victim: _link(victim + '.absent', name, OTHER_UID),
    'link to a directory': lambda name, victim: _link(os.path.dirname(victim), name, OTHER_UID),
    'hard link to a file': lambda name, victim: os.link(victim, name),
    'FIFO': lambda name, victim: os.mkfifo(name),
    'FIFO with a reader': lambda name, victim: _reader(name),
    'directory': lambda name, victim: os.mkdir(name),
}


def _entries(top):
    """Every entry under `top` by its path, with its type, mode, owner, link count (of what is not a directory)
    and content or link text."""
    entries = snapshot(top, fields=('kind', 'mode', 'owner', 'links', 'content'), itself=False)
    # a directory's link count follows the directories made in it
    return {os.path.join(top, name): entry if entry[0] != stat.S_IFDIR else entry[:3] + (None,) + entry[4:]
            for name, entry in entries.items()}


APPEND, TRUNCATE = os.O_WRONLY | os.O_APPEND, os.O_WRONLY | os.O_TRUNC


def _write_own_twice(top, plant, reader, umask, flags=APPEND):
    """Plants at <top>/shared/name.log, writes two lines there as `reader` under
    `umask`, opening with `flags`; returns the paths written (or the error
    raised) and the entries before and after."""
    shared, elsewhere = os.path.join(top, 'shared'), os.path.join(top, 'elsewhere')
    os.mkdir(shared)
    os.mkdir(elsewhere)
    os.chmod(shared, 0o1777)
    victim = _put(os.path.join(elsewhere, 'victim'), b'victim-text', 0o644)
    name = os.path.join(shared, 'name.log')
    me = uid = os.geteuid()
    if reader == 'a plain user':
        uid = PLAIN_UID
        for path in [top, elsewhere, victim]:
            os.lchown(path, uid, uid)
    held = plant(name, victim)
    if reader == 'a plain user' and os.path.lexists(name) and os.lstat(name).st_uid == 0:
        os.lchown(name, uid, uid)
    before = _entries(top)
    written = []
    old_umask = os.umask(umask)
    os.seteuid(uid)
    try:
        for line in (b'one\n', b'two\n'):
            fd, path = fs.open_own_file_or_private(name, flags)
            with os.fdopen(fd, 'ab') as f:
                f.write(line)
            written.append(path)
    except OSError as e:
        written = e
    finally:
        os.seteuid(me)
        os.umask(old_umask)
        if held is not None:
            os.close(held)
    return name, uid, written, before, _entries(top)


def _check_own_file_property(name, uid, written, before, after, log, flags=APPEND):
    """What holds the name is written only when it is a regular file of the
    writer's with one link; else the lines go to a private directory beside it.
    Nothing else changes, whatever was there (nor is truncated)."""
    lines = b'two\n' if flags & os.O_TRUNC else b'one\ntwo\n'
    changed = {p for p in set(before) | set(after) if before.get(p) != after.get(p)}
    if isinstance(written, OSError):
        assert changed == set()
        return None
    assert written[0] == written[1]
    path = written[0]
    kind, mode, owner, links, content = after[path]
    assert (kind, mode, owner, links) == (stat.S_IFREG, 0o600, uid, 1)
    if path == name:
        assert changed == {name}
        old = before.get(name)
        assert old is None or (old[0], old[2], old[3]) == (stat.S_IFREG, uid, 1)
        assert content == (old[4] if old and not flags & os.O_TRUNC else b'') + lines
        return 'here'
    private = os.path.dirname(path)
    assert os.path.dirname(private) == os.path.dirname(name) and os.path.basename(path) == 'name.log'
    assert after[private][:3] == (stat.S_IFDIR, 0o700, uid)
    assert changed == {private, path} and content == lines
    assert any(name in line and path in line for line in log)
    return 'private'


@pytest.fixture
def fs_log():
    lines = []

    class Capture(logging.Handler):
        def emit(self, record):
            lines.append(record.getMessage())

    handler = Capture(logging.WARNING)
    logging.getLogger('library.python.fs').addHandler(handler)
    yield lines
    logging.getLogger('library.python.fs').removeHandler(handler)


OWN_FILE_UMASKS = [0o000, 0o077, 0o777]


@pytest.mark.skipif(os.geteuid() != 0, reason='files of another user are made as root only')
@pytest.mark.parametrize('reader', ['this user', 'a plain user'], ids=['as this user', 'as a plain user'])
@pytest.mark.parametrize('umask', OWN_FILE_UMASKS, ids=['umask {:03o}'.format(u) for u in OWN_FILE_UMASKS])
@pytest.mark.parametrize('flags', [APPEND, TRUNCATE], ids=['appending', 'truncating'])
@pytest.mark.parametrize('plant', list(OWN_FILE_PLANTS))
def test_own_file_in_a_shared_directory(scratch_dir, fs_log, reader, umask, plant, flags):
    name, uid, written, before, after = _write_own_twice(str(scratch_dir), OWN_FILE_PLANTS[plant], reader, umask,
                                                         flags)
    outcome = _check_own_file_property(name, uid, written, before, after, fs_log, flags)
    expected = {'missing': 'here', 'file of ours': 'here', 'file of ours without write right': 'here'}
    if reader == 'a plain user':
        expected['file of ours without write right'] = None
    assert outcome == expected.get(plant, 'private')
    if outcome is None:
        assert isinstance(written, PermissionError)
    if outcome == 'private':
        # the warning names the reason
        assert any(OWN_FILE_REASONS[plant] in line for line in fs_log), fs_log


# What the warning says of each plant that sends the lines to a private directory.
OWN_FILE_REASONS = {
    'file of another user': 'is a file of another user',
    'file of another user closed to others': 'is a file of another user',
    'link to a file': 'is a symbolic link',
    'link of another user to a file': 'is a symbolic link',
    'dangling link': 'is a symbolic link',
    'link to a directory': 'is a symbolic link',
    'hard link to a file': 'is a file of this user with another name (a hard link)',
    'FIFO': 'is not a regular file',
    'FIFO with a reader': 'is not a regular file',
    'directory': 'is not a regular file',
}


def _flipping(monkeypatch, name, flips):
    """Runs the next of `flips` (plants of another user, or None: the name removed) just before each look at
    `name` that judges it, as another user changing the name between the open and the look would."""
    lstat, pending = os.lstat, list(flips)

    def flipped(path, *args, **kwargs):
        if path == name and pending:
            plant = pending.pop(0)
            if os.path.lexists(name):
                os.unlink(name) if not os.path.isdir(name) or os.path.islink(name) else os.rmdir(name)
            if plant is not None:
                plant(name)
        return lstat(path, *args, **kwargs)
    monkeypatch.setattr(os, 'lstat', flipped)
    return pending


def _plant_link(name):
    _link(name + '.victim', name, OTHER_UID)


def _plant_fifo(name):
    os.mkfifo(name)
    os.lchown(name, OTHER_UID, OTHER_UID)


@pytest.mark.skipif(os.geteuid() != 0, reason='files of another user are made as root only')
@pytest.mark.parametrize('first, flips, outcome', [
    # the name gone by the look that judges it: the open's error (ELOOP, ENXIO) was raised
    (_plant_link, [None], 'here'),
    (_plant_fifo, [None], 'here'),
    # changed for something else of another user's: the private directory, naming what is there now
    (_plant_link, [_plant_fifo], 'private'),
    # changed for a file of this user's: taken on the next round
    (_plant_fifo, [lambda name: _put(name, b'', 0o600)], 'here'),
], ids=['link-gone', 'fifo-gone', 'link-changed-for-a-fifo', 'fifo-changed-for-a-file-of-ours'])
def test_own_file_whose_name_flips_between_open_and_look(scratch_dir, fs_log, monkeypatch, first, flips, outcome):
    shared = str(scratch_dir)
    os.chmod(shared, 0o1777)
    name = os.path.join(shared, 'name.log')
    with open(name + '.victim', 'wb') as out:
        out.write(b'victim')
    first(name)
    opens = []
    real_open = os.open
    monkeypatch.setattr(os, 'open', lambda *args, **kwargs: opens.append(args[0]) or real_open(*args, **kwargs))
    _flipping(monkeypatch, name, flips)
    fd, path = fs.open_own_file_or_private(name)
    monkeypatch.undo()
    with os.fdopen(fd, 'ab') as f:
        f.write(b'line\n')
    assert ('here' if path == name else 'private') == outcome
    assert open(path, 'rb').read() == b'line\n' and open(name + '.victim', 'rb').read() == b'victim'
    # a few rounds at most, whatever the other user does
    assert len(opens) <= 4 * 8 + 8, len(opens)


@pytest.mark.skipif(os.geteuid() != 0, reason='files of another user are made as root only')
@pytest.mark.parametrize('seed', range(6))
def test_own_file_whose_name_flips_generated(scratch_dir, fs_log, monkeypatch, seed):
    # seeded sequences of what another user puts at the name just before each look that judges it: no call
    # raises, the line goes to a file of this user's, the victim is untouched, and the calls stay few
    import random

    rng = random.Random(seed)
    shared = str(scratch_dir)
    os.chmod(shared, 0o1777)
    name = os.path.join(shared, 'name.log')
    with open(name + '.victim', 'wb') as out:
        out.write(b'victim')
    plants = [None, _plant_link, _plant_fifo, lambda path: os.mkdir(path), lambda path: _put(path, b'', 0o600),
              lambda path: os.link(name + '.victim', path)]
    for _ in range(20):
        first = rng.choice(plants[1:])
        if os.path.lexists(name):
            os.unlink(name) if not os.path.isdir(name) or os.path.islink(name) else os.rmdir(name)
        first(name)
        _flipping(monkeypatch, name, [rng.choice(plants) for _ in range(rng.randint(0, 12))])
        opens = []
        real_open = os.open
        monkeypatch.setattr(os, 'open', lambda *args, **kwargs: opens.append(args[0]) or real_open(*args, **kwargs))
        fd, path = fs.open_own_file_or_private(name)
        monkeypatch.undo()
        with os.fdopen(fd, 'ab') as f:
            f.write(b'line\n')
        info = os.lstat(path)
        assert stat.S_ISREG(info.st_mode) and info.st_uid == os.geteuid() and info.st_nlink == 1
        assert open(name + '.victim', 'rb').read() == b'victim'
        assert len(opens) <= 4 * 8 + 8, len(opens)


@pytest.mark.skipif(os.geteuid() != 0, reason='files of another user are made as root only')
def test_own_file_whose_name_keeps_changing_goes_private(scratch_dir, fs_log, monkeypatch):
    shared = str(scratch_dir)
    os.chmod(shared, 0o1777)
    name = os.path.join(shared, 'name.log')
    _plant_link(name)
    # gone at each look, another user's again at each open: every round finds something else
    lstat = os.lstat
    real_open = os.open

    def there():
        try:
            return lstat(name)
        except FileNotFoundError:
            return None

    def opening(path, *args, **kwargs):
        if path == name and there() is None:
            os.symlink(name + '.victim', name)
        return real_open(path, *args, **kwargs)

    def looking(path, *args, **kwargs):
        if path == name and there() is not None:
            os.unlink(name)
        return lstat(path, *args, **kwargs)
    monkeypatch.setattr(os, 'open', opening)
    monkeypatch.setattr(os, 'lstat', looking)
    fd, path = fs.open_own_file_or_private(name)
    monkeypatch.undo()
    os.close(fd)
    assert os.path.dirname(os.path.dirname(path)) == shared and path != name
    assert any('keeps changing' in line and path in line for line in fs_log)


@pytest.mark.skipif(os.geteuid() != 0, reason='files of another user are made as root only')
def test_own_file_while_another_user_flips_the_name(scratch_dir):
    # another user's process replaces the name by a link, a FIFO and nothing, over and over: each call writes the
    # line to a file of this user's, here or in the private directory; none raises, the victim is untouched
    shared = str(scratch_dir)
    os.chmod(shared, 0o1777)
    name, victim = os.path.join(shared, 'name.log'), os.path.join(shared, 'victim')
    _put(victim, b'victim', 0o666, OTHER_UID)
    started, flipping = os.pipe()
    pid = os.fork()
    if pid == 0:
        try:
            os.close(started)
            os.setgid(OTHER_UID)
            os.setuid(OTHER_UID)
            os.write(flipping, b'.')
            while True:
                for plant in (lambda: os.symlink(victim, name), lambda: os.mkfifo(name), None):
                    try:
                        if plant is not None:
                            plant()
                        os.unlink(name)
                    except OSError:
                        pass
        finally:
            os._exit(0)
    os.close(flipping)
    os.read(started, 1)     # the flips have begun (or the child has ended: the pipe is closed)
    os.close(started)
    written = []
    try:
        for _ in range(2000):
            fd, path = fs.open_own_file_or_private(name)
            with os.fdopen(fd, 'ab') as f:
                f.write(b'line\n')
            written.append(path)
    finally:
        os.kill(pid, signal.SIGKILL)
        os.waitpid(pid, 0)
    assert open(victim, 'rb').read() == b'victim' and stat.S_IMODE(os.stat(victim).st_mode) == 0o666
    # (the other user removes the name, a file of ours there included; the private directory is ours alone)
    private = [path for path in written if path != name]
    for path in set(private):
        info = os.lstat(path)
        assert stat.S_ISREG(info.st_mode) and info.st_uid == os.geteuid()
        assert open(path, 'rb').read() == b'line\n' * private.count(path)


def _generated_plant(rng):
    """A plant made of random parts: a file, a link or a hard link, of a random
    owner and mode, with random bytes."""
    kind = rng.choice(['file', 'link', 'hard link', 'link to a link', 'FIFO', 'directory'])
    owner = rng.choice([None, OTHER_UID])
    mode = rng.randrange(0o1000)
    data = bytes(rng.randrange(256) for _ in range(rng.randrange(8)))

    def plant(name, victim):
        if kind == 'file':
            _put(name, data, mode, owner)
        elif kind == 'link':
            _link(victim, name, owner)
        elif kind == 'hard link':
            os.link(victim, name)
        elif kind == 'link to a link':
            _link(victim, name + '.first', owner)
            _link(name + '.first', name, owner)
        elif kind == 'FIFO':
            os.mkfifo(name, mode)
        else:
            os.mkdir(name, mode)

    return plant


@pytest.mark.skipif(os.geteuid() != 0, reason='files of another user are made as root only')
@pytest.mark.parametrize('reader', ['this user', 'a plain user'], ids=['as this user', 'as a plain user'])
@pytest.mark.parametrize('seed', range(24))
def test_own_file_generated_plants(scratch_dir, fs_log, reader, seed):
    import random

    rng = random.Random(seed)
    plant = _generated_plant(rng)
    umask = rng.choice(OWN_FILE_UMASKS)
    _check_own_file_property(*_write_own_twice(str(scratch_dir), plant, reader, umask), log=fs_log)


def test_own_file_private_directory_is_made_anew(scratch_dir, fs_log):
    """A private directory that is gone (a cleaner took it) or changed is replaced."""
    shared = str(scratch_dir)
    name = os.path.join(shared, 'name.log')
    os.mkdir(name)
    fd, first = fs.open_own_file_or_private(name)
    os.close(fd)
    os.chmod(os.path.dirname(first), 0o755)
    fd, second = fs.open_own_file_or_private(name)
    os.close(fd)
    shutil.rmtree(os.path.dirname(second))
    fd, third = fs.open_own_file_or_private(name)
    os.close(fd)
    assert len({os.path.dirname(p) for p in (first, second, third)}) == 3
    assert os.path.isfile(third) and stat.S_IMODE(os.stat(os.path.dirname(third)).st_mode) == 0o700
    with pytest.raises(fs.ForeignFileError) as e:
        fs.open_own_file(name)
    assert e.value.errno == errno.EEXIST and e.value.filename == name


def _as_other_user(action):
    """Runs `action` in a child process of OTHER_UID; whether it succeeded."""
    pid = os.fork()
    if pid == 0:
        code = 1
        try:
            os.setgid(OTHER_UID)
            os.setuid(OTHER_UID)
            action()
            code = 0
        finally:
            os._exit(code)
    return os.waitpid(pid, 0)[1] == 0


@pytest.mark.skipif(os.geteuid() != 0, reason='files of another user are made as root only')
def test_own_file_private_directory_swapped_before_the_open(scratch_dir, fs_log, monkeypatch):
    """In a directory that others can write without the sticky bit, another user
    can move the private directory away and put a link at its name between its
    check and the open of the file in it: the file is still made in the private
    directory, never where the link leads."""
    top = str(scratch_dir)
    os.chmod(top, 0o755)
    shared, victim = os.path.join(top, 'shared'), os.path.join(top, 'victim')
    os.mkdir(shared)
    os.chmod(shared, 0o777)
    os.mkdir(victim)
    name = os.path.join(shared, 'name.log')
    _link(victim + '.absent', name, OTHER_UID)
    opened = []
    open_own_file = fs.open_own_file

    def swap_then_open(*args, **kwargs):
        opened.append(args[0])
        if len(opened) == 2:
            [private] = [p for p in os.listdir(shared) if p.startswith('private.')]
            private = os.path.join(shared, private)

            def swap():
                os.rename(private, private + '.moved')
                os.symlink(victim, private)

            assert _as_other_user(swap)
        return open_own_file(*args, **kwargs)

    monkeypatch.setattr(fs, 'open_own_file', swap_then_open)
    fd, path = fs.open_own_file_or_private(name)
    with os.fdopen(fd, 'ab') as f:
        f.write(b'one\n')
    assert len(opened) == 2 and os.listdir(victim) == []
    with open(os.path.join(os.path.dirname(path) + '.moved', 'name.log'), 'rb') as f:
        assert f.read() == b'one\n'
