"""drovik.common.fs.change_modes: a mode walk changes what lies in the tree it is given, never what a link of the
tree leads to nor, without shared files, a file that has a name elsewhere (a file of the tree with other names takes
a copy of its own first); its work is one look at each entry and one read of each file copied."""

import collections
import contextlib
import errno
import os
import random
import stat

import pytest

from drovik.common import fs
import library.python.safepath as safepath
from library.python.testing.trees import PLAIN_UID, USERS, as_user, asked_as, hand_over, snapshot

# what lies outside keeps: a name of the tree that was a second name of a file outside holds a copy afterwards,
# and the file outside has one name less, its inode, mode, owner and bytes its own
SEEN = ("kind", "mode", "owner", "content", "inode")


def _set(mode):
    return lambda current, is_directory: mode


def _open_for_all(current, is_directory):
    return current | 0o222


def _handed(top, who):
    # what lies under `top` is the user's who walks: what the walk could change if it went astray, outside too
    if who == "a plain user" and os.geteuid() == 0:
        hand_over(top)


def _lay_out(top):
    """<top>/outside (a file 0600, a directory 0700 holding a file 0600) and <top>/tree, a file and a directory
    holding a file; returns the paths of both."""
    outside, tree = os.path.join(top, "outside"), os.path.join(top, "tree")
    os.makedirs(os.path.join(outside, "dir"))
    os.makedirs(os.path.join(tree, "sub"))
    for path, mode in ((os.path.join(outside, "secret"), 0o600), (os.path.join(outside, "dir", "inner"), 0o600),
                       (os.path.join(tree, "file"), 0o644), (os.path.join(tree, "sub", "deep"), 0o644)):
        with open(path, "w") as out:
            out.write(os.path.basename(path))
        os.chmod(path, mode)
    os.chmod(os.path.join(outside, "dir"), 0o700)
    return outside, tree


def _link_out(outside, tree):
    os.symlink(os.path.join(outside, "secret"), os.path.join(tree, "run"))
    os.symlink(os.path.join(outside, "dir"), os.path.join(tree, "lib"))


def _hard_link_out(outside, tree):
    os.link(os.path.join(outside, "secret"), os.path.join(tree, "linked"))


def _hard_links_out_to_special_files(outside, tree):
    # a FIFO, a socket and (as root) a device node outside, each 0600, with a second name in the tree: a file of any
    # kind but a directory may have other names
    import socket
    os.mkfifo(os.path.join(outside, "fifo"), 0o600)
    with socket.socket(socket.AF_UNIX) as listening:
        listening.bind(os.path.join(outside, "socket"))
    made = ["fifo", "socket"]
    if os.geteuid() == 0:
        os.mknod(os.path.join(outside, "device"), stat.S_IFCHR | 0o600, os.makedev(1, 3))
        made.append("device")
    for name in made:
        os.chmod(os.path.join(outside, name), 0o600)
        os.link(os.path.join(outside, name), os.path.join(tree, "sub", name))


def _hard_links_in(outside, tree):
    os.link(os.path.join(tree, "file"), os.path.join(tree, "sub", "again"))


def _closed_directory(outside, tree):
    os.mkdir(os.path.join(tree, "closing"), 0o700)
    with open(os.path.join(tree, "closing", "kept"), "w"):
        pass
    os.chmod(os.path.join(tree, "closing", "kept"), 0o600)


def _closing(current, is_directory):
    # a mode that keeps a directory's owner out of it, set once what it holds is done, and one for what it holds
    return {0o700: 0o640, 0o600: 0o604}.get(current, current)


ALL = {".", "file", "sub", "sub/deep"}

# shape: (what is added to the tree, the path changed below the tree, the change, keyword arguments, the names of
# the tree whose mode changes)
SHAPES = {
    "link-to-a-file-at-the-top": (_link_out, "run", _set(0o777), {}, set()),
    "link-to-a-directory-at-the-top": (_link_out, "lib", _set(0o777), {}, set()),
    "links-below": (_link_out, ".", _set(0o777), {}, ALL),
    "links-below-direct-entries": (_link_out, ".", _set(0o777), {"recursively": False}, {".", "file", "sub"}),
    "hard-link-out-of-the-tree": (_hard_link_out, ".", _open_for_all, {"shared_files": False}, ALL | {"linked"}),
    "hard-link-out-at-the-top": (_hard_link_out, "linked", _open_for_all, {"shared_files": False}, {"linked"}),
    "hard-links-inside": (_hard_links_in, ".", _open_for_all, {"shared_files": False}, ALL | {"sub/again"}),
    "hard-links-out-to-special-files": (_hard_links_out_to_special_files, ".", _open_for_all, {"shared_files": False},
                                        ALL),
    "a-directory-closed-to-its-owner": (_closed_directory, ".", _closing, {}, {"closing", "closing/kept"}),
}


def _walked(top, add, who, walk):
    """Lays out <top>/outside and <top>/tree, `add`s to them, runs `walk`(tree) as the user `who` and checks that
    nothing outside changed; returns the snapshots of the tree before and after."""
    outside, tree = _lay_out(top)
    add(outside, tree)
    _handed(top, who)
    before, tree_before = snapshot(outside, fields=SEEN), snapshot(tree, fields=SEEN)
    with as_user(who):
        walk(tree)
    assert snapshot(outside, fields=SEEN) == before
    return tree_before, snapshot(tree, fields=SEEN)


@pytest.mark.parametrize("who", USERS)
@pytest.mark.parametrize("shape", sorted(SHAPES))
def test_a_mode_walk_changes_the_tree_alone(scratch_dir, shape, who):
    add, name, change, how, changed = SHAPES[shape]
    if shape == "a-directory-closed-to-its-owner" and os.geteuid() != 0:
        pytest.skip("the tree is looked at afterwards as root, which a closed directory does not keep out")
    # the modes of everything outside stay, and each entry of the tree changed takes the mode the change gives
    tree_before, after = _walked(str(scratch_dir), add, who, lambda tree: fs.change_modes(os.path.join(tree, name),
                                                                                          change, **how))
    moved = {entry for entry in after if after[entry][1] != tree_before[entry][1]}
    assert moved == changed, shape
    for entry in moved:
        kind, mode = tree_before[entry][:2]
        assert after[entry][1] == change(mode, kind == stat.S_IFDIR), (shape, entry)


def _read_for_all(current, is_directory):
    # chmod's a-w+rX, as a task's end gives it
    return current & ~0o222 | 0o444 | (0o111 if is_directory or current & 0o111 else 0)


@pytest.mark.parametrize("change", [_open_for_all, _read_for_all], ids=["open-for-all", "read-for-all"])
def test_a_file_of_another_owner_with_a_name_in_the_tree_keeps_its_mode(scratch_dir, caplog, change):
    # root walks a tree that holds a second name of a file another user owns and the tree's owner may write (a task
    # may link such a file): a copy of it taking the new mode would give that user's bytes to whom the mode lets read
    if os.geteuid() != 0:
        pytest.skip("only root gives a file to another user")
    top = str(scratch_dir)
    outside, tree = _lay_out(top)
    theirs = os.path.join(outside, "theirs")
    with open(theirs, "w") as out:
        out.write("theirs")
    os.chown(theirs, PLAIN_UID + 1, 0)
    os.chmod(theirs, 0o660)
    os.link(theirs, os.path.join(tree, "sub", "linked"))
    before, tree_before = snapshot(outside, fields=SEEN), snapshot(tree, fields=SEEN)
    fs.change_modes(tree, change, shared_files=False)
    assert snapshot(outside, fields=SEEN) == before
    after = snapshot(tree, fields=SEEN)
    assert after["sub/linked"] == tree_before["sub/linked"] and os.stat(theirs).st_nlink == 2
    assert all(after[entry][1] == change(tree_before[entry][1], tree_before[entry][0] == stat.S_IFDIR)
               for entry in ALL)
    assert "keeps its mode" in caplog.text and os.path.join(tree, "sub", "linked") in caplog.text


_HOLE = 64 << 20    # the hole of a sparse file before its last bytes
THEIR_GROUP = 4250  # a group that the walking user and another user are in


def _read_only_with_an_attribute(outside):
    path = os.path.join(outside, "attributed")
    with open(path, "w") as out:
        out.write("attributed")
    os.setxattr(path, "user.tag", b"kept")
    os.chmod(path, 0o444)
    return path


def _sparse(outside):
    path = os.path.join(outside, "sparse")
    with open(path, "wb") as out:
        out.seek(_HOLE)
        out.write(b"end")
    return path


def _theirs_in_their_open_directory(outside):
    # another user's file 0640 of a group the walking user is in, in that user's directory open to all
    theirs = os.path.join(outside, "theirs")
    with open(theirs, "w") as out:
        out.write("theirs")
    os.chown(theirs, OTHER_UID, THEIR_GROUP)
    os.chmod(theirs, 0o640)
    return theirs


def _theirs_swapped_in(outside):
    # this user's file, whose second name in the tree a writer gives another user's file (as
    # _theirs_in_their_open_directory) just before the copy
    _theirs_in_their_open_directory(outside)
    mine = os.path.join(outside, "mine")
    with open(mine, "w") as out:
        out.write("mine")
    os.chmod(mine, 0o600)
    return mine


def _mine_of_a_group_i_am_not_in(outside):
    # the walking user's file 0640 of a group it is not in (given it by root): a copy of its own would be of the
    # user's group, whose members would read it
    mine = os.path.join(outside, "mine")
    with open(mine, "w") as out:
        out.write("mine")
    os.chown(mine, PLAIN_UID, THEIR_GROUP + 1)
    os.chmod(mine, 0o640)
    return mine


def _files_read_for_all(current, is_directory):
    # a-w+rX on files alone: the directories stay open to the writer
    return current if is_directory else _read_for_all(current, is_directory)


def _swapping(monkeypatch, outside, name):
    # gives `name` another user's file, of a second name, as the copy opens it
    real = safepath.open_regular

    def swapped(path, *args, **kwargs):
        if path == os.path.basename(name) and not os.path.samefile(name, os.path.join(outside, "theirs")):
            # as that user, who may link a file of theirs where the directory lets all write
            walking = os.geteuid()
            os.seteuid(0)
            os.seteuid(OTHER_UID)
            try:
                os.link(os.path.join(outside, "theirs"), name + ".new")
                os.rename(name + ".new", name)
            finally:
                os.seteuid(0)
                os.seteuid(walking)
        return real(path, *args, **kwargs)
    monkeypatch.setattr(safepath, "open_regular", swapped)


# a file outside with a second name in the tree, walked: (makes the file outside and returns its path, the
# walking user, the change, the mode of the copy the name in the tree ends as, or None for another user's file,
# which keeps its inode and mode); in each row what lies outside keeps inode, mode, owner and bytes
COPIES = {
    "a-read-only-file-with-an-attribute": (_read_only_with_an_attribute, "this user", _open_for_all, 0o666),
    "a-read-only-file-with-an-attribute-of-a-plain-user": (_read_only_with_an_attribute, "a plain user",
                                                           _open_for_all, 0o666),
    "a-sparse-file": (_sparse, "this user", _open_for_all, 0o666),
    "another-user-s-file-in-their-open-directory": (_theirs_in_their_open_directory, "a plain user",
                                                    _read_for_all, None),
    "a-file-of-a-group-the-user-is-not-in": (_mine_of_a_group_i_am_not_in, "a plain user", _open_for_all, None),
    "another-user-s-file-swapped-in-before-the-copy": (_theirs_swapped_in, "a plain user", _files_read_for_all,
                                                       None),
}


@pytest.mark.parametrize("shape", sorted(COPIES))
def test_a_copy_is_the_file_s_own_and_gives_no_one_more(scratch_dir, monkeypatch, caplog, shape):
    # the copy has the bytes (holes read as holes: bytes read counted, blocks held no more than the file's) and
    # the attributes of the file; a file the walking user may not re-mode keeps its inode and its mode, and a user
    # outside its group still may not read it
    make, who, change, mode = COPIES[shape]
    if os.geteuid() != 0 and who != "this user":
        pytest.skip("only root acts as another user")
    top = str(scratch_dir)
    os.chmod(top, 0o755)
    outside, tree = _lay_out(top)
    name = os.path.join(tree, "sub", "linked")
    if make is _theirs_in_their_open_directory:
        os.mkdir(os.path.join(tree, "theirs"))
        name = os.path.join(tree, "theirs", "linked")
    source = make(outside)
    os.link(source, name)
    _handed(top, who)
    if make is _theirs_in_their_open_directory:
        os.chown(os.path.dirname(name), OTHER_UID, OTHER_UID)
        os.chmod(os.path.dirname(name), 0o777)
    if make is _theirs_swapped_in:
        os.chmod(os.path.dirname(name), 0o777)
        _swapping(monkeypatch, outside, name)
    before = snapshot(outside, fields=SEEN)
    opened, read = [], []
    groups = os.getgroups()
    if who == "a plain user":
        os.setgroups([THEIR_GROUP] if make is not _mine_of_a_group_i_am_not_in else [])
    try:
        with as_user(who), _counted(opened, read):
            fs.change_modes(tree, change, shared_files=False, onerror=lambda path, error: None)
    finally:
        monkeypatch.undo()
        if who == "a plain user":
            os.setgroups(groups)
    assert snapshot(outside, fields=SEEN) == before, shape
    status = os.lstat(name)
    if mode is None:
        # and is not read: its other names in the tree, refused in turn, would each read it again
        assert status.st_nlink == 2 and "keeps its mode" in caplog.text and sum(read) == 0, (shape, sum(read))
        assert asked_as(OTHER_UID + 2, [status.st_gid], lambda: open(name, "rb").read()), shape
        assert not asked_as(OTHER_UID + 2, [PLAIN_UID], lambda: open(name, "rb").read()), shape
        return
    assert status.st_nlink == 1 and stat.S_IMODE(status.st_mode) == mode, (shape, oct(status.st_mode))
    with open(source, "rb") as theirs, open(name, "rb") as copy:
        assert theirs.read() == copy.read(), shape
    assert [(key, os.getxattr(name, key)) for key in os.listxattr(name) if key.startswith("user.")] == [
        (key, os.getxattr(source, key)) for key in os.listxattr(source) if key.startswith("user.")], shape
    assert status.st_blocks <= os.lstat(source).st_blocks, (shape, status.st_blocks)
    assert sum(read) <= 4096, (shape, sum(read))


@pytest.mark.parametrize("who", USERS)
@pytest.mark.parametrize("held", [None, 1], ids=["copies-held", "one-copy-held"])
def test_a_file_of_many_names_is_copied_once(scratch_dir, monkeypatch, caplog, who, held):
    # one file outside of 1 MiB with 50 names in the tree, and two files of two and three names besides: each is
    # copied once, its later names linked to the copy, so that the bytes read are each file's once and the names
    # of one file still share one; with no room to hold more than one copy, the file of three names keeps its mode
    if held is not None:
        monkeypatch.setattr(fs, "_HELD_COPIES", held)
    top = str(scratch_dir)
    outside, tree = _lay_out(top)
    big = os.path.join(outside, "big")
    with open(big, "wb") as out:
        out.write(b"\x01" * (1 << 20))
    os.chmod(big, 0o600)
    names = {"big": [os.path.join(tree, "sub" if index % 2 else "", "big%d" % index) for index in range(50)]}
    for name in names["big"]:
        os.link(big, name)
    for count in (2, 3):
        first = os.path.join(tree, "file%d" % count)
        with open(first, "w") as out:
            out.write("x" * count)
        os.chmod(first, 0o640)
        names[count] = [first] + [os.path.join(tree, "sub", "file%d.%d" % (count, index)) for index in range(1, count)]
        for name in names[count][1:]:
            os.link(first, name)
    _handed(top, who)
    before = snapshot(outside, fields=SEEN)
    opened, read = [], []
    with as_user(who), _counted(opened, read):
        fs.change_modes(tree, _open_for_all, shared_files=False)
    assert snapshot(outside, fields=SEEN) == before
    assert sum(read) <= (1 << 20) + 2 + 3
    for key, expected in (("big", 0o622), (2, 0o662), (3, 0o662 if held is None else 0o640)):
        statuses = [os.lstat(name) for name in names[key]]
        assert {stat.S_IMODE(status.st_mode) for status in statuses} == {expected}, key
        if key == "big" or held is None:
            # one file, of the tree's names alone
            assert len({status.st_ino for status in statuses}) == 1 and statuses[0].st_nlink == len(names[key]), key
    assert not [name for name in os.listdir(os.path.join(tree, "sub")) if name.startswith(".")]
    assert (held is not None) == ("file3" in caplog.text)


def _swapped_for_a_directory(name, outside):
    os.unlink(name)
    os.mkdir(name)
    with open(os.path.join(name, "held"), "w"):
        pass


def _swapped_for_a_link_out(name, outside):
    os.unlink(name)
    os.symlink(os.path.join(outside, "secret"), name)


# a file of this user's with a name outside and two in the tree, <tree>/a/h and <tree>/b/h, walked a-w+rX: (whether
# another user owns b, the mode of b, what a writer puts at b/h between the walk's look at it and the copy's link taking its place,
# or None, and whether b/h ends as a name of the copy of a/h)
LATER_NAMES = {
    "in-a-directory-of-another-owner": (True, 0o777, None, False),
    "swapped-for-a-directory-before-the-rename": (False, 0o755, _swapped_for_a_directory, False),
    "swapped-for-a-link-out-before-the-rename": (False, 0o755, _swapped_for_a_link_out, True),
}


@pytest.mark.parametrize("who", USERS)
@pytest.mark.parametrize("shape", sorted(LATER_NAMES))
def test_a_later_name_of_a_copied_file(scratch_dir, monkeypatch, caplog, shape, who):
    # the later name takes the copy where a copy would be made for it, else keeps its file and mode as its first
    # name would (a file of another owner than the directory's); a name given something else meanwhile is left as
    # it is then, with no error and no temporary name left; outside nothing changes
    theirs, mode, swap, linked = LATER_NAMES[shape]
    if os.geteuid() != 0:
        pytest.skip("only root acts as another user")
    top = str(scratch_dir)
    os.chmod(top, 0o755)
    outside, tree = _lay_out(top)
    secret = os.path.join(outside, "secret")
    first, later = os.path.join(tree, "a", "h"), os.path.join(tree, "b", "h")
    for name in (first, later):
        os.makedirs(os.path.dirname(name))
        os.link(secret, name)
    _handed(top, who)
    if theirs:
        os.chown(os.path.dirname(later), OTHER_UID, OTHER_UID)
    os.chmod(os.path.dirname(later), mode)
    before = snapshot(outside, fields=SEEN)
    judged = os.lstat(later)
    if swap is not None:
        real = safepath.lstat_at

        def swapping(dir_fd, name, *args, **kwargs):
            found = real(dir_fd, name, *args, **kwargs)
            if name == "h" and os.path.samestat(os.fstat(dir_fd), os.lstat(os.path.dirname(later))) and \
                    os.path.samestat(found, judged):
                # as the tree's owner may, though the walk took its write from b already
                walking = os.geteuid()
                os.seteuid(0)
                try:
                    swap(later, outside)
                finally:
                    os.seteuid(walking)
            return found
        monkeypatch.setattr(safepath, "lstat_at", swapping)
    errors = []
    with as_user(who):
        fs.change_modes(tree, _read_for_all, shared_files=False, onerror=lambda path, error: errors.append(
            (path, error.errno)))
    monkeypatch.undo()
    assert snapshot(outside, fields=SEEN) == before, shape
    # a plain user may not re-mode another user's directory, and no more
    assert errors == ([(os.path.dirname(later), errno.EPERM)] if theirs and who == "a plain user" else []), (
        shape, errors)
    copy = os.lstat(first)
    assert stat.S_IMODE(copy.st_mode) == 0o444 and copy.st_ino != judged.st_ino, shape
    now = os.lstat(later)
    assert os.path.samestat(now, copy) == linked, shape
    if swap is None and not linked:
        assert os.path.samestat(now, judged) and stat.S_IMODE(now.st_mode) == 0o600, shape
        assert "keeps its mode" in caplog.text and later in caplog.text, shape
    assert not [name for name in os.listdir(os.path.dirname(later)) if name.startswith(".")], shape


def test_a_link_the_walk_cannot_take_back_is_named(scratch_dir, monkeypatch):
    # a plain user's <tree>/b, whose write its owner takes between the link made beside b/h and its rename: the
    # error names b/h and the link left there by its path
    if os.geteuid() != 0:
        pytest.skip("only root acts as another user")
    top = str(scratch_dir)
    outside, tree = _lay_out(top)
    for directory in ("a", "b"):
        os.mkdir(os.path.join(tree, directory))
        os.link(os.path.join(outside, "secret"), os.path.join(tree, directory, "h"))
    _handed(top, "a plain user")
    later, real = os.path.join(tree, "b", "h"), os.link

    def linking(*args, **kwargs):
        real(*args, **kwargs)
        os.chmod(os.path.dirname(later), 0o555)
    monkeypatch.setattr(os, "link", linking)
    errors = []
    with as_user("a plain user"):
        fs.change_modes(tree, _read_for_all, shared_files=False, onerror=lambda path, error: errors.append(
            (path, str(error))))
    monkeypatch.undo()
    left = [name for name in os.listdir(os.path.dirname(later)) if name.startswith(".")]
    assert len(errors) == 1 and errors[0][0] == later and later in errors[0][1], errors
    assert len(left) == 1 and os.path.join(os.path.dirname(later), left[0]) in errors[0][1], (left, errors)


def test_generated_sparse_files_are_copied_with_their_holes(scratch_dir):
    # seeded files of data and holes (of block size and not, at the start, between and at the end, empty ones),
    # each with a second name outside: each copy has the file's bytes and no more blocks, and the walk reads no
    # more bytes than the files hold blocks of data
    rng = random.Random(20250616)
    top = str(scratch_dir)
    outside, tree = _lay_out(top)
    sources = {}
    for index in range(30):
        path = os.path.join(outside, "sparse%d" % index)
        with open(path, "wb") as out:
            for _ in range(rng.randint(0, 5)):
                out.seek(rng.choice([0, 1, 4095, 4096, 65536, 1 << 20]), os.SEEK_CUR)
                out.write(bytes([rng.randrange(1, 256)]) * rng.choice([1, 100, 4096, 10000]))
            if rng.random() < 0.3:
                out.truncate(out.tell() + rng.choice([1, 4096, 1 << 20]))
        os.link(path, os.path.join(tree, "sub", "sparse%d" % index))
        sources["sub/sparse%d" % index] = path
    before = snapshot(outside, fields=SEEN)
    opened, read = [], []
    with _counted(opened, read):
        fs.change_modes(tree, _open_for_all, shared_files=False)
    assert snapshot(outside, fields=SEEN) == before
    for entry, source in sorted(sources.items()):
        copy = os.path.join(tree, entry)
        with open(source, "rb") as original, open(copy, "rb") as copied:
            assert original.read() == copied.read(), entry
        assert os.lstat(copy).st_nlink == 1 and os.lstat(copy).st_blocks <= os.lstat(source).st_blocks, entry
    assert sum(read) <= sum(os.lstat(source).st_blocks * 512 for source in sources.values()), sum(read)


# the system's chmod run on a path: (what is added to the tree, the path below the tree, mode, recursively, the
# names of the tree whose mode changes)
COMMANDS = {
    "link-to-a-file-at-the-top": (_link_out, "run", "a+x", False, set()),
    "link-to-a-file-at-the-top-recursively": (_link_out, "run", "777", True, set()),
    "link-to-a-directory-at-the-top": (_link_out, "lib", "777", True, set()),
    "link-to-a-directory-at-the-top-with-a-slash": (_link_out, "lib/", "777", True, set()),
    "links-below": (_link_out, ".", "777", True, ALL),
    "a-file": (_link_out, "file", "a+x", False, {"file"}),
}


@pytest.mark.parametrize("who", USERS)
@pytest.mark.parametrize("shape", sorted(COMMANDS))
def test_the_system_s_chmod_changes_the_tree_alone(scratch_dir, shape, who):
    # what the links lead to keeps its mode; the rest changes as the system's chmod changes it
    add, name, mode, recursively, changed = COMMANDS[shape]
    tree_before, after = _walked(str(scratch_dir), add, who, lambda tree: fs.chmod_for_path(os.path.join(tree, name),
                                                                                            mode, recursively))
    assert {entry for entry in after if after[entry][1] != tree_before[entry][1]} == changed, shape


OTHER_UID = 4242    # a user other than the plain one


def test_a_missing_path_and_the_changes_refused(scratch_dir, caplog):
    top = str(scratch_dir)
    with pytest.raises(FileNotFoundError):
        fs.change_modes(os.path.join(top, "missing"), _open_for_all)
    # the empty name names nothing, not the directory the walk runs in
    os.chmod(top, 0o700)
    cwd = os.getcwd()
    os.chdir(top)
    try:
        with pytest.raises(FileNotFoundError):
            fs.change_modes("", _open_for_all)
    finally:
        os.chdir(cwd)
    assert stat.S_IMODE(os.stat(top).st_mode) == 0o700
    outside, tree = _lay_out(top)
    _hard_link_out(outside, tree)
    # a FIFO has no copy to take
    os.mkfifo(os.path.join(outside, "fifo"), 0o600)
    os.chmod(os.path.join(outside, "fifo"), 0o600)
    os.link(os.path.join(outside, "fifo"), os.path.join(tree, "sub", "fifo"))
    with caplog.at_level("WARNING"):
        assert fs.change_modes(tree, _open_for_all, shared_files=False) == 5
    assert "1 file below {} keeps its mode: it has other names, which may lie outside it: {}".format(
        tree, os.path.join(tree, "sub", "fifo")) in caplog.text
    assert stat.S_IMODE(os.stat(os.path.join(outside, "secret")).st_mode) == 0o600
    if os.geteuid() != 0:
        return
    # a file of another user's: its change raises, or is given to `onerror` while the walk goes on
    os.chown(os.path.join(tree, "sub", "deep"), OTHER_UID, OTHER_UID)
    failures = []
    with as_user("a plain user", top):
        with pytest.raises(PermissionError):
            fs.change_modes(tree, _set(0o700))
        assert fs.change_modes(tree, _set(0o711), onerror=lambda path, error: failures.append(path)) == 5
    assert failures == [os.path.join(tree, "sub", "deep")]
    assert snapshot(tree, fields=("mode",)) == {".": (0o711,), "file": (0o711,), "linked": (0o711,),
                                                "sub": (0o711,), "sub/deep": (0o666,), "sub/fifo": (0o711,)}


def _generated_tree(rng, top, specials):
    """A seeded tree at <top>/tree of directories, files, hard links (inside and to files of <top>/outside, a FIFO
    among them as `specials` draws it) and links (inside, outside, dangling), of seeded modes; returns the paths of
    both."""
    outside, tree = os.path.join(top, "outside"), os.path.join(top, "tree")
    os.makedirs(outside)
    os.makedirs(tree)
    secrets = []
    for index in range(3):
        secrets.append(os.path.join(outside, "s%d" % index))
        with open(secrets[-1], "w") as out:
            out.write("secret")
        os.chmod(secrets[-1], rng.choice([0o600, 0o640, 0o400]))
    fifo = os.path.join(outside, "fifo")
    os.mkfifo(fifo, 0o600)
    os.chmod(fifo, 0o600)
    directories, files, modes = [tree], [], {}
    for index in range(rng.randint(4, 30)):
        parent = rng.choice(directories)
        path = os.path.join(parent, "e%d" % index)
        kind = rng.choice(["dir", "dir", "file", "file", "in", "out", "link-in", "link-out", "dangling"])
        if kind == "dir":
            os.mkdir(path)
            directories.append(path)
            modes[path] = rng.choice([0o755, 0o700, 0o750, 0o555, 0o570, 0o2755])
        elif kind == "file" or (kind == "in" and not files):
            with open(path, "w") as out:
                out.write(path)
            files.append(path)
            modes[path] = rng.choice([0o644, 0o600, 0o755, 0o444, 0o711, 0o4755, 0o666])
        elif kind == "in":
            os.link(rng.choice(files), path)
        elif kind == "out":
            secret = rng.choice(secrets)
            os.link(fifo if specials.random() < 0.3 else secret, path)
        else:
            os.symlink({"link-in": rng.choice(files + directories), "link-out": rng.choice(secrets + [outside]),
                        "dangling": os.path.join(outside, "missing")}[kind], path)
    for path in sorted(modes, reverse=True):
        os.chmod(path, modes[path])
    return outside, tree


@contextlib.contextmanager
def _counted(opened, read):
    """Counts the walk's work while the block runs: the names os.open opens into `opened` and the bytes os.read
    reads into `read` (both emptied first)."""
    real_open, real_read = os.open, os.read

    def counted_open(*args, **kwargs):
        opened.append(args[0])
        return real_open(*args, **kwargs)

    def counted_read(*args):
        piece = real_read(*args)
        read.append(len(piece))
        return piece
    del opened[:], read[:]
    os.open, os.read = counted_open, counted_read
    try:
        yield
    finally:
        os.open, os.read = real_open, real_read


CHANGES = {"set 0777": _set(0o777), "set 0640": _set(0o640), "open for all": _open_for_all,
           "no write": lambda current, is_directory: current & ~0o222}


@pytest.mark.parametrize("who", USERS)
@pytest.mark.parametrize("held", [None, 1], ids=["levels-held", "one-level-held"])
def test_generated_trees_change_alone_and_each_entry_is_looked_at_once(scratch_dir, monkeypatch, who, held):
    # seeded trees and changes: what lies outside keeps content, mode, owner and inodes; each directory and each
    # regular file of the tree takes the mode the change gives it (a file with other names as a copy of its own),
    # links and the FIFOs with a name outside keep theirs; the walk opens each entry and lists each directory once,
    # and, holding one directory on the way at a time, opens each directory once more as it comes back; a file
    # with other names whose mode changes is read once and opened four times more at most
    if held is not None:
        monkeypatch.setattr(fs, "_HELD_LEVELS", held)
    rng = random.Random(20250611)
    # drawn apart, so that the trees drawn stay those of the seed
    specials = random.Random(20250612)
    os.chmod(str(scratch_dir), 0o755)
    outcomes = collections.Counter()
    opened, read = [], []
    for case in range(50):
        top = os.path.join(str(scratch_dir), str(case))
        os.mkdir(top)
        outside, tree = _generated_tree(rng, top, specials)
        _handed(top, who)
        # a directory closed to its owner is looked at afterwards as root only
        named = rng.choice(sorted(CHANGES) if os.geteuid() == 0 else ["no write", "open for all", "set 0777"])
        change = CHANGES[named]
        fields = ("kind", "mode", "inode", "links", "content")
        before, tree_before = snapshot(outside, fields=SEEN), snapshot(tree, fields=fields)
        outside_inodes = {os.lstat(os.path.join(outside, name)).st_ino for name in os.listdir(outside)}
        with as_user(who):
            with _counted(opened, read):
                fs.change_modes(tree, change, shared_files=False)
        after = snapshot(tree, fields=fields)
        assert snapshot(outside, fields=SEEN) == before, (case, named)
        copied = []
        for entry, (kind, mode, inode, links, content) in tree_before.items():
            kept = kind == stat.S_IFLNK or (inode in outside_inodes and kind != stat.S_IFREG)
            expected = mode if kept else change(mode, kind == stat.S_IFDIR)
            assert after[entry][1] == expected, (case, named, entry, oct(mode), oct(after[entry][1]))
            assert after[entry][4] == content, (case, named, entry)
            outcomes["kept" if kept else "changed"] += 1
            if kind == stat.S_IFREG and links > 1 and expected != mode:
                copied.append(len(content))
                outcomes["copied"] += 1
        directories = sum(1 for entry in tree_before.values() if entry[0] == stat.S_IFDIR)
        again = 2 * directories if held is not None else 0
        assert len(opened) <= 1 + len(tree_before) + directories + 4 * len(copied) + again, (case, len(opened))
        assert sum(read) <= sum(copied), (case, read, copied)
        for path in [tree] + [os.path.join(tree, entry) for entry, values in after.items()
                              if values[0] == stat.S_IFDIR]:
            os.chmod(path, 0o755)
    assert outcomes["kept"] and outcomes["changed"] and outcomes["copied"], outcomes


def _task_dir_again(top, tree):
    # an existing task directory taken again: made writable for all
    data = os.path.join(top, "tasks")
    task_dir = fs.create_task_dir(7, data)
    os.rmdir(task_dir)
    os.rename(tree, task_dir)
    fs.create_task_dir(7, data)
    return task_dir, lambda mode: mode | 0o222


def _journal_read_only(top, tree):
    # a part of a task's directory that the journal makes read-only once the task is done with it
    journal = fs.FSJournal()
    journal.clear(rollback=True)
    try:
        journal.mkroot(8, fs.FSJournal.Directory.State.RONLY, lambda: tree)
        journal.commit(8)
    finally:
        journal.clear(rollback=True)
    return tree, lambda mode: mode & ~0o222


@pytest.mark.parametrize("walk", [_task_dir_again, _journal_read_only], ids=["task-dir-again", "journal-read-only"])
def test_the_mode_walks_of_task_directories_change_no_file_outside(scratch_dir, walk):
    top = str(scratch_dir)
    outside, tree = _lay_out(top)
    _hard_link_out(outside, tree)
    _link_out(outside, tree)
    _hard_links_in(outside, tree)
    before, tree_before = snapshot(outside, fields=SEEN), snapshot(tree, fields=("kind", "mode"))
    walked, change = walk(top, tree)
    assert snapshot(outside, fields=SEEN) == before
    expected = {entry: (kind, mode if kind == stat.S_IFLNK else change(mode))
                for entry, (kind, mode) in tree_before.items()}
    assert snapshot(walked, fields=("kind", "mode")) == expected


def _chain(top, depth, owner):
    """<top>/chain, a directory holding one directory, `depth` levels deep, the deepest holding a file (0600), each
    of the user `owner` (and its group), made one level at a time from the one above (the path of the deepest is
    longer than the kernel takes). Returns its path."""
    chain = os.path.join(top, "chain")
    os.mkdir(chain)
    fd = os.open(chain, os.O_RDONLY)
    try:
        for _ in range(depth):
            os.fchown(fd, owner, owner)
            os.mkdir("d", dir_fd=fd)
            inner = os.open("d", os.O_RDONLY, dir_fd=fd)
            os.close(fd)
            fd = inner
        os.fchown(fd, owner, owner)
        file_fd = os.open("f", os.O_WRONLY | os.O_CREAT, 0o600, dir_fd=fd)
        os.fchown(file_fd, owner, owner)
        os.close(file_fd)
    finally:
        os.close(fd)
    return chain


def _remove_chain(chain):
    # the chain taken apart from its top, each level's directory moved up in place of the level above: the
    # fixture's removal recurses once per level
    fd = os.open(chain, os.O_RDONLY)
    try:
        os.chmod(fd, 0o700)
        while True:
            os.chmod("d", 0o700, dir_fd=fd)
            if safepath.lstat_at(fd, "d/d") is None:
                break
            os.chmod("d/d", 0o700, dir_fd=fd)
            os.rename("d/d", "next", src_dir_fd=fd, dst_dir_fd=fd)
            os.rmdir("d", dir_fd=fd)
            os.rename("next", "d", src_dir_fd=fd, dst_dir_fd=fd)
        os.unlink("d/f", dir_fd=fd)
        os.rmdir("d", dir_fd=fd)
    finally:
        os.close(fd)
    os.rmdir(chain)


@pytest.mark.parametrize("who", USERS)
@pytest.mark.parametrize("closing", [False, True], ids=["kept-open", "closed-to-its-owner"])
def test_a_tree_deeper_than_the_descriptors_a_process_may_open(scratch_dir, who, closing):
    # 1,500 levels with no more than 128 descriptors free: each level takes its mode, through a descriptor of its
    # own, those that close a directory to its owner once it is done
    import resource
    top = str(scratch_dir)
    owner = PLAIN_UID if who == "a plain user" and os.geteuid() == 0 else os.geteuid()
    # handed over level by level as it is made: hand_over's walk recurses once per level
    os.chown(top, owner, owner)
    chain = _chain(top, 1500, owner)
    mode = 0o311 if closing else 0o555
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    try:
        # the process's own descriptors, the highest of them among them, stay below the limit
        resource.setrlimit(resource.RLIMIT_NOFILE, (max(int(fd) for fd in os.listdir("/proc/self/fd")) + 128, hard))
        held = sorted(os.listdir("/proc/self/fd"))
        try:
            with as_user(who):
                changed = fs.change_modes(chain, _set(mode), shared_files=False)
        finally:
            resource.setrlimit(resource.RLIMIT_NOFILE, (soft, hard))
        assert changed == 1502
        # and none is left open
        assert sorted(os.listdir("/proc/self/fd")) == held
        if os.geteuid() == 0:
            # root reads every level, whatever its mode
            fd = os.open(chain, os.O_RDONLY)
            try:
                for _ in range(1500):
                    assert stat.S_IMODE(os.fstat(fd).st_mode) == mode
                    inner = os.open("d", os.O_RDONLY, dir_fd=fd)
                    os.close(fd)
                    fd = inner
                assert stat.S_IMODE(os.fstat(fd).st_mode) == mode
                assert stat.S_IMODE(os.stat("f", dir_fd=fd).st_mode) == mode
            finally:
                os.close(fd)
    finally:
        _remove_chain(chain)


@pytest.mark.parametrize("who", USERS)
def test_copies_held_for_later_names_leave_descriptors_free(scratch_dir, who):
    # 300 files of the tree with a second name outside, with no more than 128 descriptors free: the copies held for
    # later names take no descriptor the walk needs, so each name takes its copy and its mode, and none is left open
    import resource
    top = str(scratch_dir)
    outside, tree = _lay_out(top)
    for index in range(300):
        name = os.path.join(outside, "f%03d" % index)
        with open(name, "w") as out:
            out.write(str(index))
        os.chmod(name, 0o600)
        os.link(name, os.path.join(tree, "sub", "f%03d" % index))
    _handed(top, who)
    before = snapshot(outside, fields=SEEN)
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    highest, filling = max(int(fd) for fd in os.listdir("/proc/self/fd")), []
    try:
        # the descriptors below the highest all taken, so that 128 are free however many the process holds
        while not filling or filling[-1] < highest:
            filling.append(os.open(os.devnull, os.O_RDONLY))
        resource.setrlimit(resource.RLIMIT_NOFILE, (max(highest, filling[-1]) + 129, hard))
        held = sorted(os.listdir("/proc/self/fd"))
        with as_user(who):
            fs.change_modes(tree, _read_for_all, shared_files=False)
        assert sorted(os.listdir("/proc/self/fd")) == held
    finally:
        resource.setrlimit(resource.RLIMIT_NOFILE, (soft, hard))
        for fd in filling:
            os.close(fd)
    assert snapshot(outside, fields=SEEN) == before
    statuses = [os.lstat(os.path.join(tree, "sub", "f%03d" % index)) for index in range(300)]
    assert {(stat.S_IMODE(status.st_mode), status.st_nlink) for status in statuses} == {(0o444, 1)}


def _moving_b_out_after_inner(monkeypatch, outside, tree):
    # a writer moves <tree>/a/b to <outside>/b once the walk gave <tree>/a/b/inner its mode
    real = fs.lpfs.chmod_held

    def moving(fd, where, mode):
        real(fd, where, mode)
        if str(where) == os.path.join(tree, "a", "b", "inner"):
            os.rename(os.path.join(tree, "a", "b"), os.path.join(outside, "b"))
    monkeypatch.setattr(fs.lpfs, "chmod_held", moving)


def test_a_directory_moved_out_of_the_way_stops_the_walk(scratch_dir, monkeypatch):
    # holding one directory at a time: a writer moves <tree>/a/b, being walked, to <top>/outside, which holds a name
    # that <tree>/a holds too; coming back, ".." of b is no longer a: the walk stops there, and the file outside of
    # that name keeps its mode
    monkeypatch.setattr(fs, "_HELD_LEVELS", 1)
    top = str(scratch_dir)
    outside, tree = _lay_out(top)
    os.makedirs(os.path.join(tree, "a", "b"))
    for path in (os.path.join(tree, "a", "b", "inner"), os.path.join(tree, "a", "z"), os.path.join(outside, "z")):
        with open(path, "w"):
            pass
        os.chmod(path, 0o600)
    before = snapshot(outside, fields=SEEN)
    _moving_b_out_after_inner(monkeypatch, outside, tree)
    with pytest.raises(OSError) as stopped:
        fs.change_modes(tree, _set(0o777))
    assert stopped.value.errno == errno.ESTALE and stopped.value.filename == os.path.join(tree, "a", "b")
    after = snapshot(outside, fields=SEEN)
    # what was moved there changed as the walk had it open; the file outside of the same name as a/z did not
    assert {name: after[name] for name in before if name != "."} == {name: before[name] for name in before
                                                                      if name != "."}
    assert stat.S_IMODE(os.stat(os.path.join(tree, "a", "z")).st_mode) == 0o600


def test_a_deep_tree_is_walked_in_memory_in_proportion_to_its_depth(scratch_dir):
    # the bytes the walk holds at most, counted by the interpreter's allocator, for a chain of 2,000 levels and one
    # twice as deep (after a walk that makes what a first walk makes once): the paths of the levels on the way,
    # each spelt whole, would take more than three times as many
    import tracemalloc
    top = str(scratch_dir)
    chains = []
    try:
        for depth in (2000, 4000):
            os.mkdir(os.path.join(top, str(depth)))
            chains.append((depth, _chain(os.path.join(top, str(depth)), depth, os.geteuid())))
        fs.change_modes(chains[0][1], _set(0o700), shared_files=False)
        peaks = []
        for depth, chain in chains:
            tracemalloc.start()
            try:
                assert fs.change_modes(chain, _set(0o750), shared_files=False) == depth + 2
                peaks.append(tracemalloc.get_traced_memory()[1])
            finally:
                tracemalloc.stop()
    finally:
        for _, chain in chains:
            _remove_chain(chain)
    assert peaks[1] <= 2.6 * peaks[0], peaks


# change: (the mode the walk gives, whether it gives a directory that mode once what it holds is done)
STOPPED = {
    "modes-given-on-the-way-down": (0o777, False),
    "modes-given-on-the-way-back": (0o311, True),
}


@pytest.mark.parametrize("who", USERS)
@pytest.mark.parametrize("change", sorted(STOPPED))
def test_a_stopped_walk_warns_of_the_modes_it_did_not_give(scratch_dir, monkeypatch, caplog, who, change):
    # holding one directory at a time, the walk stops where a writer moved <tree>/a/b out of the tree: the
    # directories above it that were let go and whose modes wait for what they hold are warned of, once, by
    # their paths; those that took their modes on the way down are not
    monkeypatch.setattr(fs, "_HELD_LEVELS", 1)
    mode, waiting = STOPPED[change]
    top = str(scratch_dir)
    outside, tree = _lay_out(top)
    os.makedirs(os.path.join(tree, "a", "b"))
    with open(os.path.join(tree, "a", "b", "inner"), "w"):
        pass
    _handed(top, who)
    _moving_b_out_after_inner(monkeypatch, outside, tree)
    waiting = waiting and (who == "a plain user" or os.geteuid() != 0)
    modes = {name: stat.S_IMODE(os.stat(os.path.join(tree, name)).st_mode) for name in (".", "a")}
    with caplog.at_level("WARNING"), as_user(who), pytest.raises(OSError) as stopped:
        fs.change_modes(tree, _set(mode))
    assert stopped.value.errno == errno.ESTALE, change
    warned = [record.getMessage() for record in caplog.records if "did not come back" in record.getMessage()]
    expected = ["Cannot give 2 directories their modes: the walk did not come back to them: {}, {}".format(
        os.path.join(tree, "a"), tree)] if waiting else []
    assert warned == expected, change
    after = {name: stat.S_IMODE(os.stat(os.path.join(tree, name)).st_mode) for name in (".", "a")}
    assert after == (modes if waiting else {".": mode, "a": mode}), change


def _read_only_for_all(current, is_directory):
    # chmod's a-w+rX, as a task's end gives it to the task's directory
    mode = current & ~0o222 | 0o444
    return mode | 0o111 if is_directory or mode & 0o111 else mode


# the changes the callers of the walk without shared files give, each with GNU chmod's spelling of it: a task's
# directory made writable for all (its start, and a task directory taken again), read-only (the journal's
# read-only trees) and read-only for all (a task's end)
CALLERS = {
    "writable-for-all": (_open_for_all, "a+w"),
    "read-only": (lambda current, is_directory: current & ~0o222, "a-w"),
    "read-only-for-all": (_read_only_for_all, "a-w+rX"),
}


def _listing_moves(moves):
    """os.listdir for a walk under a racing writer: just before a directory open as the descriptor listed is
    listed, `moves`(its identity) renames what it likes."""
    real = os.listdir

    def listing(path=os.curdir):
        if isinstance(path, int):
            moves(safepath.identity(path))
        return real(path)
    return listing


def _renamed(source, target):
    """os.rename(`source`, `target`) as their owner renames them under a walk: the directories of both given the
    owner's write for the rename if the walk took it, and their modes back."""
    directories = sorted({os.path.dirname(source), os.path.dirname(target)})
    modes = [stat.S_IMODE(os.stat(directory).st_mode) for directory in directories]
    try:
        for directory, mode in zip(directories, modes):
            os.chmod(directory, mode | stat.S_IWUSR)
        os.rename(source, target)
    finally:
        for directory, mode in zip(directories, modes):
            os.chmod(directory, mode)


def _laid_out_again(tree, reference, modes, origin):
    """Lays out at `reference` the names of `tree` (each a directory, a file or a link as there, of the mode
    `modes` gives its name before the walk, `origin` mapping a name moved to the one it had), but FIFOs; returns
    the names left out."""
    left_out = set()
    entries = sorted(snapshot(tree, fields=("kind",)).items())
    for entry, (kind,) in entries:
        path = os.path.normpath(os.path.join(reference, entry))
        if kind == stat.S_IFDIR:
            os.makedirs(path, exist_ok=True)
        elif kind == stat.S_IFREG:
            with open(path, "wb"):
                pass
        elif kind == stat.S_IFLNK:
            os.symlink(os.readlink(os.path.join(tree, entry)), path)
        else:
            left_out.add(entry)
    for entry, (kind,) in reversed(entries):
        if kind != stat.S_IFLNK and entry not in left_out:
            os.chmod(os.path.normpath(os.path.join(reference, entry)), modes[origin.get(entry, entry)])
    return left_out


def _opened_up(*trees):
    # the directories of the trees given the owner's rights back, for the next case and the removal
    for tree in trees:
        for entry, (kind,) in snapshot(tree, fields=("kind",)).items():
            if kind == stat.S_IFDIR:
                os.chmod(os.path.join(tree, entry), 0o755)


@pytest.mark.parametrize("who", USERS)
@pytest.mark.parametrize("caller", sorted(CALLERS))
def test_a_hard_link_moved_on_while_the_walk_runs(scratch_dir, monkeypatch, caller, who):
    # <tree>/a/h, a second name of a file outside (0600), is moved to <tree>/z/h just before the walk lists z, so
    # that a walk counting names would count two of its two: the file outside keeps its inode, mode, owner and
    # bytes, and the tree ends with the modes GNU chmod -R gives its names
    import subprocess
    change, gnu = CALLERS[caller]
    top = str(scratch_dir)
    outside, tree = _lay_out(top)
    for directory in ("a", "z"):
        os.mkdir(os.path.join(tree, directory))
    os.link(os.path.join(outside, "secret"), os.path.join(tree, "a", "h"))
    _handed(top, who)
    before = snapshot(outside, fields=SEEN)
    modes = {entry: mode for entry, (mode,) in snapshot(tree, fields=("mode",)).items()}
    z, moved = os.lstat(os.path.join(tree, "z")), []
    z = (z.st_dev, z.st_ino)

    def moving(identity):
        if identity == z and not moved:
            _renamed(os.path.join(tree, "a", "h"), os.path.join(tree, "z", "h"))
            moved.append(identity)
    monkeypatch.setattr(os, "listdir", _listing_moves(moving))
    with as_user(who):
        fs.change_modes(tree, change, shared_files=False)
    monkeypatch.undo()
    assert moved and snapshot(outside, fields=SEEN) == before, caller
    reference = os.path.join(top, "reference")
    _laid_out_again(tree, reference, modes, {"z/h": "a/h"})
    subprocess.run(["chmod", "-R", gnu, reference], check=True)
    assert snapshot(tree, fields=("kind", "mode")) == snapshot(reference, fields=("kind", "mode")), caller
    _opened_up(tree, reference)


@pytest.mark.parametrize("who", USERS)
def test_generated_trees_under_a_racing_mover_change_nothing_outside(scratch_dir, monkeypatch, who):
    # seeded trees with hard links inside and to files outside (FIFOs among them), and a writer that, before the
    # walk lists a directory, moves a file of a directory already listed into it: what lies outside keeps inode,
    # mode, owner and bytes; each file with other names is read once at most, each entry opened once and each
    # directory listed once (a name moved after its visit is visited again where it went); the tree's names end
    # with GNU chmod -R's modes, the FIFOs with a name outside with their own
    import subprocess
    rng, specials = random.Random(20250614), random.Random(20250615)
    os.chmod(str(scratch_dir), 0o755)
    outcomes = collections.Counter()
    opened, read = [], []
    for case in range(40):
        top = os.path.join(str(scratch_dir), str(case))
        os.mkdir(top)
        outside, tree = _generated_tree(rng, top, specials)
        _handed(top, who)
        caller = rng.choice(sorted(CALLERS))
        change, gnu = CALLERS[caller]
        before = snapshot(outside, fields=SEEN)
        tree_before = snapshot(tree, fields=("kind", "mode", "links", "size", "inode"))
        modes = {entry: values[1] for entry, values in tree_before.items()}
        device = os.lstat(tree).st_dev
        directories = {(device, inode): os.path.normpath(entry) for entry, (kind, _, _, _, inode)
                       in tree_before.items() if kind == stat.S_IFDIR}
        # the directories listed, what each name moved was called before the walk, how many moves
        listed, origin, moves = [], {}, [0]

        def moving(identity):
            # a file of a directory listed before, moved into the one listed now
            here = directories.get(identity)
            if here is None:
                return
            files = sorted(os.path.join(there, name) for there in listed for name in os.listdir(os.path.join(
                tree, there)) if not stat.S_ISDIR(os.lstat(os.path.join(tree, there, name)).st_mode))
            listed.append(here)
            if not files or rng.random() < 0.4:
                return
            name = os.path.normpath(rng.choice(files))
            new = os.path.normpath(os.path.join(here, "m%d" % moves[0]))
            _renamed(os.path.join(tree, name), os.path.join(tree, new))
            origin[new] = origin.pop(name, name)
            moves[0] += 1
        monkeypatch.setattr(os, "listdir", _listing_moves(moving))
        with as_user(who):
            try:
                with _counted(opened, read):
                    fs.change_modes(tree, change, shared_files=False)
            finally:
                monkeypatch.undo()
        assert snapshot(outside, fields=SEEN) == before, (case, caller)
        shared = [size for kind, _, links, size, _ in tree_before.values() if kind == stat.S_IFREG and links > 1]
        assert sum(read) <= sum(shared), (case, read, shared)
        # a name moved is opened once more where it went, or once in vain where it was
        assert len(opened) <= 1 + len(tree_before) + len(directories) + 4 * len(shared) + moves[0], (
            case, opened)
        reference = os.path.join(top, "reference")
        left_out = _laid_out_again(tree, reference, modes, origin)
        subprocess.run(["chmod", "-R", gnu, reference], check=True)
        after, expected = snapshot(tree, fields=("kind", "mode")), snapshot(reference, fields=("kind", "mode"))
        for entry in left_out:
            assert after.pop(entry) == tree_before[origin.get(entry, entry)][:2], (case, caller, entry)
        assert after == expected, (case, caller)
        outcomes["moved"] += moves[0]
        outcomes["copied"] += len(shared)
        outcomes["kept"] += len(left_out)
        _opened_up(tree, reference)
    assert outcomes["moved"] and outcomes["copied"] and outcomes["kept"], outcomes
