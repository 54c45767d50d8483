"""library.python.testing.trees: snapshots see what changed in the fields asked for and nothing else, faults are
named, the plain user's ids come and go, and so do the accounts a test gives; an ACL given is the kernel's."""

import os
import stat

import pytest

from library.python.testing.trees import (
    FIELDS, PLAIN_UID, accounts, as_user, asked_as, faults_inside, hand_over, hard_links, set_access_acl,
    snapshot)

OTHER_UID = 4242    # a user other than the plain one


def _lay_out(top):
    """A tree of every kind under `top`, beside it a directory `elsewhere` that a link leads to; returns `top`."""
    elsewhere = os.path.join(os.path.dirname(top), "elsewhere")
    os.makedirs(os.path.join(top, "dir", "deeper"))
    os.mkdir(elsewhere)
    with open(os.path.join(elsewhere, "far"), "wb") as out:
        out.write(b"far")
    with open(os.path.join(top, "dir", "file"), "wb") as out:
        out.write(b"data")
    os.chmod(os.path.join(top, "dir", "file"), 0o640)
    os.link(os.path.join(top, "dir", "file"), os.path.join(top, "second"))
    os.symlink(elsewhere, os.path.join(top, "out"))
    os.symlink("nowhere", os.path.join(top, "dir", "dangling"))
    os.mkfifo(os.path.join(top, "fifo"))
    return top


def test_a_snapshot_shows_each_kind_as_lstat_does(scratch_dir):
    top = _lay_out(os.path.join(str(scratch_dir), "top"))
    seen = snapshot(top)
    # links are not followed: nothing of where "out" leads
    assert sorted(seen) == [".", "dir", "dir/dangling", "dir/deeper", "dir/file", "fifo", "out", "second"]
    for name, entry in seen.items():
        status = os.lstat(os.path.join(top, name))
        assert entry[:7] == (stat.S_IFMT(status.st_mode), stat.S_IMODE(status.st_mode), status.st_uid,
                             status.st_size, status.st_nlink, status.st_ino, status.st_mtime_ns), name
    assert [seen[name][7] for name in ("dir/file", "second", "out", "dir/dangling", "fifo", "dir", ".")] == \
        [b"data", b"data", os.path.join(str(scratch_dir), "elsewhere"), "nowhere", None, None, None]
    assert seen["dir/file"][:2] == (stat.S_IFREG, 0o640) and seen["dir/file"][4] == 2
    # the fields asked for, in their order; none: the names alone
    assert snapshot(top, fields=("content", "kind"))["out"] == (seen["out"][7], stat.S_IFLNK)
    assert snapshot(top, fields=(), itself=False) == {name: () for name in seen if name != "."}
    assert hard_links(top) == [["dir/file", "second"]]
    # a link's second name is no hard link of a file
    os.link(os.path.join(top, "out"), os.path.join(top, "out-again"), follow_symlinks=False)
    assert hard_links(top) == [["dir/file", "second"]]


def _rewrite(path, data):
    with open(path, "wb") as out:
        out.write(data)


def _retime(top, *names, ns=1500000000 * 10 ** 9):
    for name in names:
        os.utime(os.path.join(top, name), ns=(ns, ns), follow_symlinks=False)


def _replaced(top, name, make):
    # made beside the old one first: its inode is not the old one's, freed and taken again
    make(os.path.join(top, name + ".new"))
    os.rename(os.path.join(top, name + ".new"), os.path.join(top, name))


# A change of one entry (the times it moved put back), and the fields that see it.
CHANGES = {
    "content of the same size": (lambda top: _rewrite(os.path.join(top, "dir", "file"), b"DATA") or
                                 _retime(top, "dir/file"), {"content"}),
    "longer content": (lambda top: _rewrite(os.path.join(top, "dir", "file"), b"more data") or
                       _retime(top, "dir/file"), {"size", "content"}),
    "mode": (lambda top: os.chmod(os.path.join(top, "dir", "file"), 0o600), {"mode"}),
    "time": (lambda top: _retime(top, "dir", ns=1600000000 * 10 ** 9), {"time"}),
    "a name elsewhere": (lambda top: os.link(os.path.join(top, "dir", "file"), os.path.join(top, "..", "again")),
                         {"links"}),
    "a link's text": (lambda top: _replaced(top, "dir/dangling", lambda path: os.symlink("nowhare", path)) or
                      _retime(top, "dir/dangling", "dir"), {"content", "inode"}),
    "a new file of the name": (lambda top: _replaced(top, "fifo", os.mkfifo) or _retime(top, "fifo", "."),
                               {"inode"}),
    "an owner": (lambda top: os.lchown(os.path.join(top, "dir", "file"), OTHER_UID, -1), {"owner"}),
}


@pytest.mark.parametrize("change", sorted(CHANGES))
def test_a_snapshot_sees_a_change_in_the_fields_that_show_it(scratch_dir, change):
    if change == "an owner" and os.geteuid() != 0:
        pytest.skip("a file is given to another user as root")
    top = _lay_out(os.path.join(str(scratch_dir), "top"))
    _retime(top, *snapshot(top, fields=()))
    before = {field: snapshot(top, fields=(field,)) for field in FIELDS}
    everything = snapshot(top)
    make, fields = CHANGES[change]
    make(top)
    assert {field for field in FIELDS if snapshot(top, fields=(field,)) != before[field]} == fields
    assert snapshot(top) != everything


def test_what_is_skipped_is_not_seen(scratch_dir):
    top = _lay_out(os.path.join(str(scratch_dir), "top"))
    skip = os.path.join(top, "dir")
    before = snapshot(top, skip)
    assert "dir" not in before and not any(name.startswith("dir/") for name in before)
    _rewrite(os.path.join(skip, "new file"), b"new")
    os.mkdir(os.path.join(skip, "new"))
    os.rmdir(os.path.join(skip, "deeper"))
    assert snapshot(top, skip) == before
    # the directory given through a link: skipped by where it is
    os.symlink(top, os.path.join(str(scratch_dir), "way"))
    assert snapshot(top, os.path.join(str(scratch_dir), "way", "dir")) == before


def test_a_snapshot_refuses_what_it_cannot_show(scratch_dir):
    with pytest.raises(FileNotFoundError):
        snapshot(os.path.join(str(scratch_dir), "missing"), itself=False)
    with pytest.raises(ValueError, match="no such field: modes"):
        snapshot(str(scratch_dir), fields=("kind", "modes"))


FAULTS = [
    ("a link out", lambda inside, outside: os.symlink(outside, os.path.join(inside, "l")),
     lambda inside, outside: [("leads outside", os.path.join(inside, "l"), outside)]),
    ("a link climbing out", lambda inside, outside: os.symlink("../outside", os.path.join(inside, "l")),
     lambda inside, outside: [("leads outside", os.path.join(inside, "l"), "../outside")]),
    ("a loop", lambda inside, outside: os.symlink("l", os.path.join(inside, "l")),
     lambda inside, outside: [("loops", os.path.join(inside, "l"))]),
    ("a FIFO", lambda inside, outside: os.mkfifo(os.path.join(inside, "f")),
     lambda inside, outside: [("device or FIFO", os.path.join(inside, "f"))]),
    ("write for others", lambda inside, outside: os.chmod(_made(inside, "w"), 0o646),
     lambda inside, outside: [("mode", os.path.join(inside, "w"), "0o646")]),
    ("set-user id", lambda inside, outside: os.chmod(_made(inside, "s"), 0o4755),
     lambda inside, outside: [("mode", os.path.join(inside, "s"), "0o4755")]),
    ("a directory its owner cannot change", lambda inside, outside: os.mkdir(os.path.join(inside, "d"), 0o500),
     lambda inside, outside: [("mode", os.path.join(inside, "d"), "0o500")]),
    ("links inside, plain modes", lambda inside, outside: os.symlink(".", os.path.join(inside, "l")) or
     os.chmod(_made(inside, "x"), 0o755), lambda inside, outside: []),
]


def _made(inside, name):
    path = os.path.join(inside, name)
    _rewrite(path, b"")
    return path


@pytest.mark.parametrize("case", FAULTS, ids=[case[0] for case in FAULTS])
def test_faults_inside_are_named(scratch_dir, case):
    _, make, faults = case
    inside, outside = os.path.join(str(scratch_dir), "inside"), os.path.join(str(scratch_dir), "outside")
    os.mkdir(inside)
    os.mkdir(outside)
    old_umask = os.umask(0)
    try:
        make(inside, outside)
    finally:
        os.umask(old_umask)
    try:
        assert faults_inside(inside) == faults(inside, outside)
    finally:
        for root, dirs, _ in os.walk(inside):
            for name in dirs:
                os.chmod(os.path.join(root, name), 0o700)


def _ids():
    return os.geteuid(), os.getegid()


@pytest.mark.skipif(os.geteuid() != 0, reason="a tree is handed over, and the plain user taken on, as root")
def test_the_plain_user_is_taken_on_and_its_ids_given_back(scratch_dir):
    top = _lay_out(os.path.join(str(scratch_dir), "top"))
    os.chmod(str(scratch_dir), 0o755)
    os.lchown(os.path.join(top, "dir", "dangling"), OTHER_UID, OTHER_UID)
    ids = _ids()
    with pytest.raises(KeyError):
        with as_user("a plain user", top):
            assert _ids() == (PLAIN_UID, PLAIN_UID)
            with open(os.path.join(top, "dir", "made"), "w"):
                pass
            raise KeyError("failed as the plain user")
    assert _ids() == ids
    owners = snapshot(top, fields=("owner",))
    # what root owned is the plain user's, links' own included; what another user owned stays theirs
    assert owners.pop("dir/dangling") == (OTHER_UID,) and set(owners.values()) == {(PLAIN_UID,)}
    assert os.lstat(os.path.join(top, "dir", "made")).st_gid == PLAIN_UID
    assert os.lstat(os.path.join(str(scratch_dir), "elsewhere", "far")).st_uid == 0
    with as_user("this user", top):
        assert _ids() == ids
    hand_over(top, OTHER_UID, 4244)
    assert os.lstat(top)[stat.ST_UID:stat.ST_GID + 1] == (PLAIN_UID, PLAIN_UID)
    os.lchown(top, 0, 0)
    hand_over(top, OTHER_UID, 4244)
    assert os.lstat(top)[stat.ST_UID:stat.ST_GID + 1] == (OTHER_UID, 4244)


def test_as_no_root_every_block_runs_as_it_is(scratch_dir, monkeypatch):
    if os.geteuid() == 0:
        monkeypatch.setattr(os, "geteuid", lambda: 1000)
        for name in ("seteuid", "setegid", "lchown"):
            monkeypatch.setattr(os, name, lambda *args, _name=name: pytest.fail("{} called".format(_name)))
    for who in ("this user", "a plain user"):
        with as_user(who, str(scratch_dir)):
            pass
    with pytest.raises(ValueError, match="'plain' is none of this user, a plain user"):
        with as_user("plain"):
            pass


def test_accounts_hold_what_the_test_gives_and_come_back():
    import grp
    import pwd
    real = [(module, name, getattr(module, name)) for module, name in (
        (pwd, "getpwnam"), (pwd, "getpwuid"), (pwd, "getpwall"), (grp, "getgrnam"), (grp, "getgrgid"), (grp, "getgrall"))]
    with pytest.raises(RuntimeError):
        with accounts({"someone": (5000, 6000)}, {"team": (6000, ["someone", "else"])}):
            assert pwd.getpwnam("someone").pw_uid == 5000 and pwd.getpwuid(5000).pw_gid == 6000
            assert grp.getgrgid(6000).gr_mem == ["someone", "else"] and grp.getgrnam("team").gr_gid == 6000
            assert [user.pw_name for user in pwd.getpwall()] == ["someone"] and len(grp.getgrall()) == 1
            for lookup, key in ((pwd.getpwnam, "root"), (pwd.getpwuid, 0), (grp.getgrgid, 0), (grp.getgrnam, "root")):
                with pytest.raises(KeyError):
                    lookup(key)
            raise RuntimeError("the block failed")
    assert all(getattr(module, name) is function for module, name, function in real)


# who a test with an ACL asks: a user that an entry may name, another of a group an entry may name, the same
# user in no group
_ASKED = {"named user": (4251, []), "of the named group": (4253, [4252]), "stranger": (4253, [])}


@pytest.mark.skipif(os.geteuid() != 0, reason="users other than this one are taken on as root only")
@pytest.mark.parametrize("mode, named, writers", [
    (0o644, [], set()),
    (0o664, [("user", 4251, 6)], {"named user"}),
    (0o664, [("group", 4252, 2)], {"of the named group"}),
    # the mask, the mode's group bits, bounds the named entries
    (0o644, [("user", 4251, 6)], set()),
    # a named entry takes the place of what its user would get as one of the others
    (0o646, [("user", 4251, 4)], {"of the named group", "stranger"}),
], ids=["none", "a-user", "a-group", "masked", "named-below-others"])
def test_an_access_acl_given_is_what_the_kernel_judges_by(scratch_dir, mode, named, writers):
    os.chmod(str(scratch_dir), 0o755)
    path = os.path.join(str(scratch_dir), "judged")
    with open(path, "w"):
        pass
    os.chmod(path, mode)
    set_access_acl(path, mode, named)
    assert stat.S_IMODE(os.stat(path).st_mode) == mode

    def writes():
        os.close(os.open(path, os.O_WRONLY))
        return True
    assert {who for who, (uid, groups) in _ASKED.items() if asked_as(uid, groups, writes)} == writers
