"""drovik.sdk2.environments: size listings, tarball environments, the registry and helpers."""

import datetime
import errno
import gzip
import io
import os
import pickle
import pwd
import signal
import stat
import subprocess
import tarfile
import tempfile
import threading

import pytest
from library.python.testing import trees
from vqtest.common import privileges

from drovik.common import config, errors
from drovik.common import platform as common_platform
from drovik.sdk2 import environments
from drovik.sdk2.environments import DrovikEnvironment, EnvironmentRegistrar, FileSizeMetadata


def _use_settings(scratch_dir, monkeypatch, env_dir):
    path = os.path.join(str(scratch_dir), "settings.yaml")
    with open(path, "w") as out:
        out.write("client:\n  tasks:\n    env_dir: {!r}\n    build_cache_dir: {!r}\n".format(
            env_dir, os.path.join(str(scratch_dir), "cache")))
    monkeypatch.setenv("DROVIK_CONFIG", path)
    registry = config.Registry()
    registry.reload()
    return registry


@pytest.fixture
def settings(scratch_dir, monkeypatch):
    registry = _use_settings(scratch_dir, monkeypatch, os.path.join(str(scratch_dir), "env"))
    yield registry
    registry.reload()


def write(path, data):
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "wb") as out:
        out.write(data)


def test_size_listing(scratch_dir):
    root = os.path.join(str(scratch_dir), "env")
    write(os.path.join(root, "bin", "tool"), b"12345")
    write(os.path.join(root, "lib", "x.so"), b"1")
    meta = FileSizeMetadata(root)
    assert meta.outdated(datetime.timedelta(days=1))               # no listing yet
    meta.store()
    assert meta.check_files() == (set(), set(), set())
    write(os.path.join(root, "bin", "tool"), b"123")
    os.unlink(os.path.join(root, "lib", "x.so"))
    write(os.path.join(root, "new"), b"")
    absent, extra, different = meta.check_files()
    assert (absent, extra, different) == ({"lib/x.so"}, {"new"}, {("bin/tool", (5, 3))})
    stored = datetime.datetime.utcfromtimestamp(meta.mtime)
    assert not meta.outdated(datetime.timedelta(hours=1), now=stored)
    assert meta.outdated(datetime.timedelta(hours=1), now=stored + datetime.timedelta(hours=2))
    assert meta.outdated(datetime.timedelta(hours=1), now=meta.mtime + 7201)
    with pytest.raises(ValueError, match="Bad now param"):
        meta.outdated(datetime.timedelta(hours=1), now="yesterday")


class SampleToolkit(environments.TarballToolkitBase):
    resource_type = "SAMPLE_TOOLKIT"
    name = "sample"
    tarball = None

    def get_environment_resource(self):
        self.resource_id = 77
        return self.tarball


def make_tarball(scratch_dir):
    source = os.path.join(str(scratch_dir), "src")
    write(os.path.join(source, "bin", "sample"), b"#!/bin/sh\n")
    path = os.path.join(str(scratch_dir), "sample.tar.gz")
    with tarfile.open(path, "w:gz") as archive:
        archive.add(os.path.join(source, "bin"), "bin")
    return path


def test_tarball_environment_is_unpacked_once_and_repaired(settings, scratch_dir, caplog):
    SampleToolkit.tarball = make_tarball(scratch_dir)
    env = SampleToolkit(version="1.0")
    folder = env.prepare()
    assert folder == os.path.join(str(scratch_dir), "env", "sample_1.0_res77")
    assert os.path.isfile(os.path.join(folder, "bin", "sample")) and env.validate()
    assert SampleToolkit(version="1.0").prepare() == folder
    assert "Environment folder already exists" in caplog.text
    write(os.path.join(folder, "bin", "sample"), b"broken and longer")
    assert not env.validate()
    assert SampleToolkit(version="1.0").prepare() == folder
    assert "Deleting environment" in caplog.text
    assert open(os.path.join(folder, "bin", "sample"), "rb").read() == b"#!/bin/sh\n"


@pytest.mark.parametrize("env_dir", [
    # the settings' directory cannot be made: it would lie under a regular file
    os.path.join("SCRATCH", "file", "env"),
    # a relative directory would be the working directory's
    "env", ".", "",
], ids=["unwritable", "relative", "dot", "empty"])
def test_environment_outside_a_task_is_not_taken_from_the_working_directory(scratch_dir, monkeypatch, env_dir):
    write(os.path.join(str(scratch_dir), "file"), b"")
    registry = _use_settings(scratch_dir, monkeypatch, env_dir.replace("SCRATCH", str(scratch_dir)))
    work = os.path.join(str(scratch_dir), "work")
    planted = [os.path.join(work, "sample_1.0_res77"), os.path.join(work, "env", "sample_1.0_res77")]
    for place in planted:
        write(os.path.join(place, "bin", "sample"), b"planted")
        FileSizeMetadata(place).store()
    monkeypatch.chdir(work)
    temp = os.path.join(str(scratch_dir), "tmp")
    os.mkdir(temp)
    monkeypatch.setattr(tempfile, "tempdir", temp)
    monkeypatch.setattr(environments, "_own_environments_dir", None, raising=False)
    SampleToolkit.tarball = make_tarball(scratch_dir)
    try:
        folder = SampleToolkit(version="1.0").prepare()
        # the next environment of the process goes to the same place
        other = SampleToolkit(version="2.0").get_environment_folder()
    finally:
        registry.reload()
    assert os.path.basename(folder) == "sample_1.0_res77" and not folder.startswith(work + os.sep)
    assert open(os.path.join(folder, "bin", "sample"), "rb").read() == b"#!/bin/sh\n"
    private = os.path.dirname(folder)
    assert os.path.dirname(private) == temp and os.stat(private).st_mode & 0o077 == 0
    assert os.path.dirname(other) == private
    for place in planted:
        assert open(os.path.join(place, "bin", "sample"), "rb").read() == b"planted"


def _tar_with(path, members):
    with tarfile.open(path, "w") as archive:
        for member in members:
            archive.addfile(member, io.BytesIO(b"x" * member.size) if member.isfile() else None)


def _member(name, kind=tarfile.REGTYPE, linkname="", size=0, pax_name=None):
    info = tarfile.TarInfo(name)
    info.type, info.linkname, info.size = kind, linkname, size
    if pax_name is not None:
        info.pax_headers = {"path": pax_name}
    return info


@pytest.mark.parametrize("members", [
    [_member("../escaped", size=1)],
    [_member("/abs/escaped", size=1)],
    [_member("sub/../../escaped", size=1)],
    [_member("hard", tarfile.LNKTYPE, "../secret")],
    [_member("dev", tarfile.CHRTYPE)],
    # "a" is the destination itself once unpacked, so "a/a/a/.." is its parent
    [_member("a", tarfile.SYMTYPE, "."), _member("b", tarfile.SYMTYPE, "a/a/a/.."), _member("b/escaped", size=1)],
    [_member("a", tarfile.SYMTYPE, "."), _member("h", tarfile.LNKTYPE, "a/a/../secret")],
    # a member through a link leading out, made as its text says
    [_member("out", tarfile.SYMTYPE, "SECRET_DIR"), _member("out/secret", size=1)],
    # a member through a link that a later member points elsewhere
    [_member("a", tarfile.SYMTYPE, "."), _member("a/.metadata", tarfile.SYMTYPE, "x/../secret"),
     _member("x", tarfile.SYMTYPE, "."), _member("a", tarfile.SYMTYPE, "elsewhere")],
    # a link that cannot be made (its name held by a directory, its text too long) is not replaced by the
    # member its text names, a device or a FIFO
    [_member("l", tarfile.DIRTYPE), _member("l", tarfile.SYMTYPE, "d"), _member("d", tarfile.CHRTYPE)],
    [_member("l", tarfile.SYMTYPE, "x/../" * 820 + "d"), _member("d", tarfile.FIFOTYPE)],
    # a member through a link made before it, which leads outside once a later one is made
    [_member("b", tarfile.SYMTYPE, "a/a/.."), _member("a", tarfile.SYMTYPE, "."), _member("b/x", size=1)],
    # a link in place of a directory that has entries
    [_member("d", tarfile.DIRTYPE), _member("d/f", size=1), _member("d", tarfile.SYMTYPE, "sub")],
    # a member whose path runs through a link, even one leading inside
    [_member("bin", tarfile.DIRTYPE), _member("current", tarfile.SYMTYPE, "bin"),
     _member("current/up", tarfile.SYMTYPE, "../lib")],
], ids=["dotdot", "absolute", "nested-dotdot", "hardlink-out", "device", "symlink-through-link",
        "hardlink-through-link", "through-link-out", "through-repointed-link", "no-fallback-device",
        "no-fallback-fifo", "through-link-turned-out", "link-over-full-directory", "through-link-inside"])
def test_extract_tar_refuses_members_leaving_the_destination(scratch_dir, members):
    outside = os.path.join(str(scratch_dir), "dest")
    for member in members:
        member.linkname = member.linkname.replace("SECRET_DIR", outside)
    path = os.path.join(str(scratch_dir), "hostile.tar")
    _tar_with(path, members)
    destination = os.path.join(outside, "inner")
    os.makedirs(destination)
    secret = os.path.join(outside, "secret")
    write(secret, b"secret")
    before = trees.snapshot(outside, destination, itself=False)
    with pytest.raises(tarfile.TarError) as refusal:
        DrovikEnvironment.extract_tar(path, destination)
    # the refusal names a member
    names = {member.pax_headers.get("path", member.name) for member in members}
    names |= {name.rstrip("/") for name in names}
    assert any(repr(name) in str(refusal.value) for name in names), str(refusal.value)
    assert trees.snapshot(outside, destination, itself=False) == before
    if len(members) == 1:
        assert os.listdir(destination) == []
    # what was unpacked before the refusal holds no device node or FIFO
    assert [fault for fault in trees.faults_inside(destination) if fault[0] == "device or FIFO"] == []


GNU_TAR = "/usr/bin/tar"


def _unpacked(top):
    """Per path below `top`: its kind, the mode of a file, its contents or its link's text, its time (a link's as
    ("link", text, time)); and which paths share an inode."""
    entries = {}
    for name, (kind, mode, content, time) in trees.snapshot(top, fields=("kind", "mode", "content", "time"),
                                                            itself=False).items():
        if kind == stat.S_IFLNK:
            entries[name] = ("link", content, time)
        else:
            entries[name] = (kind, mode, content, time) if kind == stat.S_IFREG else (kind, None, None, None)
    return entries, trees.hard_links(top)


@pytest.mark.skipif(not os.access(GNU_TAR, os.X_OK), reason="GNU tar is not installed")
@pytest.mark.parametrize("members", [
    [_member("out", tarfile.SYMTYPE, "../outside")],
    [_member("abs-link", tarfile.SYMTYPE, "/etc/passwd"), _member("secret", tarfile.SYMTYPE, "SECRET")],
    # a link unpacked later turns an earlier one outwards
    [_member("s", tarfile.SYMTYPE, "later/.."), _member("later", tarfile.SYMTYPE, ".")],
    # a hard link to a link is that link (GNU tar links the link itself)
    [_member("a/b/s", tarfile.SYMTYPE, "../x"), _member("h", tarfile.LNKTYPE, "a/b/s")],
    [_member(".metadata/", tarfile.SYMTYPE, "../secret")],
    # a directory, then a link of its name to itself
    [_member("d", tarfile.DIRTYPE), _member("d", tarfile.SYMTYPE, "d")],
    # a NUL ends a name, as in a header's fields
    [_member("placeholder", size=1, pax_name="a\0b")],
], ids=["symlink-out", "symlink-absolute", "symlink-turned-later", "hardlink-to-symlink", "trailing-slash-link",
        "directory-then-link-to-itself", "nul-in-pax-name"])
def test_extract_tar_makes_a_tools_links_as_gnu_tar_does(scratch_dir, members):
    # a tool's tarball unpacks as GNU tar unpacks it, links leading outside as their text says; nothing outside
    # the destination changes, and nothing is written through a link
    outside = os.path.join(str(scratch_dir), "dest")
    secret = os.path.join(outside, "secret")
    write(secret, b"secret")
    for member in members:
        member.linkname = member.linkname.replace("SECRET_DIR", outside).replace("SECRET", secret)
    path = os.path.join(str(scratch_dir), "tool.tar")
    _tar_with(path, members)
    ours, by_gnu_tar = os.path.join(outside, "inner"), os.path.join(outside, "gnu")
    os.makedirs(ours)
    os.makedirs(by_gnu_tar)
    before = trees.snapshot(outside, ours, itself=False)
    DrovikEnvironment.extract_tar(path, ours)
    assert trees.snapshot(outside, ours, itself=False) == before
    subprocess.run([GNU_TAR, "-xf", path, "-C", by_gnu_tar, "--no-same-owner"], check=True)
    assert _unpacked(ours) == _unpacked(by_gnu_tar)


@pytest.mark.skipif(not os.access(GNU_TAR, os.X_OK), reason="GNU tar is not installed")
@pytest.mark.parametrize("user", ["root", "plain"])
def test_a_virtual_environment_is_an_environment(settings, scratch_dir, caplog, user):
    # every tarball of a `python3 -m venv` tree holds bin/python3.11 -> /usr/bin/python3.11: it was refused, though
    # GNU tar unpacks it; it unpacks as GNU tar unpacks it now, and its links to the system are logged once
    source = os.path.join(str(scratch_dir), "src")
    subprocess.run(["/usr/bin/python3.11", "-m", "venv", "--without-pip", os.path.join(source, "venv")], check=True)
    SampleToolkit.tarball = os.path.join(str(scratch_dir), "venv.tar.gz")
    subprocess.run([GNU_TAR, "-czf", SampleToolkit.tarball, "-C", source, "venv"], check=True)
    by_gnu_tar = os.path.join(str(scratch_dir), "gnu")
    os.mkdir(by_gnu_tar)
    subprocess.run([GNU_TAR, "-xzf", SampleToolkit.tarball, "-C", by_gnu_tar, "--no-same-owner"], check=True)
    # what its links lead to
    target = os.stat("/usr/bin/python3.11")
    outside = (target.st_mode, target.st_uid, target.st_nlink, target.st_size, target.st_mtime_ns)

    def prepared():
        env = SampleToolkit(version="1.0")
        return env.prepare(), env.validate()
    folder, valid = _as_user(user, scratch_dir, prepared)
    assert valid and _unpacked(os.path.join(folder, "venv")) == _unpacked(os.path.join(by_gnu_tar, "venv"))
    assert os.readlink(os.path.join(folder, "venv", "bin", "python3.11")) == "/usr/bin/python3.11"
    target = os.stat("/usr/bin/python3.11")
    assert (target.st_mode, target.st_uid, target.st_nlink, target.st_size, target.st_mtime_ns) == outside
    if user == "root":
        assert "links leading outside it: 'venv/bin/python" in caplog.text


def test_extract_tar_replaces_a_tools_links_not_what_they_lead_to(scratch_dir):
    # a later member of a link's name takes the link's place: a directory, a file, a hard link, another link
    outside = os.path.join(str(scratch_dir), "dest")
    secret = os.path.join(outside, "secret")
    write(secret, b"secret")
    os.chmod(secret, 0o600)
    members = [_member("l", tarfile.SYMTYPE, outside), _member("l", tarfile.DIRTYPE),
               _member("m", tarfile.SYMTYPE, secret), _member("m", size=1),
               _member("n", tarfile.SYMTYPE, secret), _member("n", tarfile.LNKTYPE, "m"),
               _member("o", tarfile.SYMTYPE, outside), _member("o", tarfile.SYMTYPE, "/")]
    members[1].mode = members[3].mode = 0o777
    path = os.path.join(str(scratch_dir), "tool.tar")
    _tar_with(path, members)
    destination = os.path.join(outside, "inner")
    os.makedirs(destination)
    before = trees.snapshot(outside, destination, itself=False)
    DrovikEnvironment.extract_tar(path, destination)
    assert trees.snapshot(outside, destination, itself=False) == before
    entries = _unpacked(destination)[0]
    assert entries["l"][0] == stat.S_IFDIR and entries["m"][:3] == (stat.S_IFREG, 0o755, b"x")
    assert entries["n"][2] == b"x" and entries["o"][:2] == ("link", "/")


def test_extract_tar_keeps_links_inside(scratch_dir):
    path = os.path.join(str(scratch_dir), "fine.tar")
    with tarfile.open(path, "w") as archive:
        archive.addfile(_member("bin/tool", size=2), io.BytesIO(b"ok"))
        archive.addfile(_member("current", tarfile.SYMTYPE, "bin"))
        archive.addfile(_member("bin/again", tarfile.LNKTYPE, "bin/tool"))
        # links that climb and stay inside, as tool packages have them
        archive.addfile(_member("lib/cli.js", size=2), io.BytesIO(b"js"))
        archive.addfile(_member("bin/cli", tarfile.SYMTYPE, "../lib/cli.js"))
        archive.addfile(_member("bin/up", tarfile.SYMTYPE, "../lib"))
        archive.addfile(_member("lib64", tarfile.SYMTYPE, "lib"))
        archive.addfile(_member("lib/again.js", tarfile.LNKTYPE, "lib/cli.js"))
        # an empty directory gives way to a link of its name, as with GNU tar
        archive.addfile(_member("share", tarfile.DIRTYPE))
        archive.addfile(_member("share", tarfile.SYMTYPE, "lib"))
    destination = os.path.join(str(scratch_dir), "dest")
    DrovikEnvironment.extract_tar(path, destination)
    assert open(os.path.join(destination, "current", "tool"), "rb").read() == b"ok"
    assert open(os.path.join(destination, "bin", "again"), "rb").read() == b"ok"
    assert open(os.path.join(destination, "bin", "cli"), "rb").read() == b"js"
    assert os.readlink(os.path.join(destination, "bin", "up")) == "../lib"
    assert open(os.path.join(destination, "bin", "up", "cli.js"), "rb").read() == b"js"
    assert open(os.path.join(destination, "lib64", "cli.js"), "rb").read() == b"js"
    assert os.stat(os.path.join(destination, "lib", "again.js")).st_nlink == 2
    assert os.readlink(os.path.join(destination, "share")) == "lib"


@pytest.mark.parametrize("members, unpacks", [
    # a listing that is a link is replaced, not written through, wherever it leads
    ([_member("bin/sample", size=3), _member(".metadata/", tarfile.SYMTYPE, "../victim")], True),
    ([_member("bin/sample", size=3), _member(".metadata", tarfile.SYMTYPE, "VICTIM")], True),
    ([_member("bin/sample", size=3), _member(".metadata", tarfile.SYMTYPE, "bin/sample")], True),
    # the lock is never opened through a link
    ([_member("a", tarfile.SYMTYPE, "."), _member(".metadata.lock/", tarfile.SYMTYPE, "a/../victim")], False),
    ([_member(".metadata.lock", tarfile.SYMTYPE, "VICTIM")], False),
    # the listing's sizes are of the entries, not of what links lead to
    ([_member("bin/sample", size=3), _member("bin/victim", tarfile.SYMTYPE, "VICTIM"),
      _member("up", tarfile.SYMTYPE, "..")], True),
], ids=["listing-out", "listing-absolute", "listing-inside", "lock-out", "lock-absolute", "links-out-listed"])
def test_prepare_writes_nothing_through_the_archives_links(settings, scratch_dir, members, unpacks):
    environments_dir = os.path.join(str(scratch_dir), "env")
    victim = os.path.join(environments_dir, "victim")
    write(victim, b"victim")
    for member in members:
        member.linkname = member.linkname.replace("VICTIM", victim)
    before = trees.snapshot(environments_dir, os.path.join(environments_dir, "sample_1.0_res77"), itself=False)
    SampleToolkit.tarball = os.path.join(str(scratch_dir), "hostile.tar")
    _tar_with(SampleToolkit.tarball, members)
    env = SampleToolkit(version="1.0")
    if unpacks:
        folder = env.prepare()
        assert open(os.path.join(folder, "bin", "sample"), "rb").read() == b"xxx"
        assert stat.S_ISREG(os.lstat(os.path.join(folder, ".metadata")).st_mode) and env.validate()
        listed = dict(line.split(b"\t") for line in open(os.path.join(folder, ".metadata"), "rb").read().splitlines())
        assert all(size == b"0" for name, size in listed.items() if name != b"bin/sample")
    else:
        with pytest.raises(tarfile.TarError, match="takes the name of the environment's listing's lock"):
            env.prepare()
    assert sorted(os.listdir(environments_dir)) == (["sample_1.0_res77"] if unpacks else []) + ["victim"]
    assert trees.snapshot(environments_dir, os.path.join(environments_dir, "sample_1.0_res77"), itself=False) == before


def _huge_extended_header():
    # an extended header claiming 16 TiB (its size in base 256), read at once when tarfile reads it
    header = tarfile.TarInfo("././@PaxHeader")
    header.type, header.size = tarfile.XHDTYPE, 1 << 44
    return header.tobuf(tarfile.GNU_FORMAT, "utf-8", "surrogateescape") + b"\0" * 1024


def _gzip_cut_short():
    buffer = io.BytesIO()
    with tarfile.open(fileobj=buffer, mode="w") as archive:
        archive.addfile(_member("bin/tool", size=600), io.BytesIO(b"x" * 600))
    return gzip.compress(buffer.getvalue())[:40]


@pytest.mark.parametrize("data, refused", [
    (_gzip_cut_short, "Cannot read the first member of '.*': EOFError"),
    (_huge_extended_header, "take more than 1048576 bytes"),
], ids=["gzip-cut-short", "huge-extended-header"])
def test_extract_tar_raises_only_tar_errors(scratch_dir, data, refused):
    # what reading the archive raises, from its first member on, is a TarError; nothing is unpacked
    path = os.path.join(str(scratch_dir), "hostile.tar")
    write(path, data())
    destination = os.path.join(str(scratch_dir), "dest")
    with pytest.raises(tarfile.TarError, match=refused):
        DrovikEnvironment.extract_tar(path, destination)
    assert sorted(os.listdir(str(scratch_dir))) == ["hostile.tar"]


@pytest.mark.parametrize("members, listed", [
    # a name that is no UTF-8 is listed as the file system holds it
    ([_member("bin/caf\udce9", size=1), _member("bin/sample", size=2)], b"bin/caf\xe9\t1\nbin/sample\t2\n"),
    # a name holding a newline is not listed: it would be lines of its own ("p\tq" made reading fail with
    # ValueError at every prepare() after the first)
    ([_member("bin/p\tq\nr", size=1), _member("bin/sample", size=2)], b"bin/sample\t2\n"),
    # a tree deeper than the listing (and the removal of a broken environment) can walk is refused
    ([_member("a/" * 1100 + "f", size=1)], None),
], ids=["not-utf-8", "newline", "too-deep"])
def test_prepare_over_names_the_listing_must_hold(settings, scratch_dir, caplog, members, listed):
    SampleToolkit.tarball = os.path.join(str(scratch_dir), "names.tar")
    _tar_with(SampleToolkit.tarball, members)
    env = SampleToolkit(version="1.0")
    if listed is not None:
        folder = env.prepare()
        assert env.validate() and env.meta.check_files() == (set(), set(), set())
        with open(os.path.join(folder, ".metadata"), "rb") as listing:
            assert listing.read() == listed
        assert SampleToolkit(version="1.0").prepare() == folder
        assert "Environment folder already exists" in caplog.text
    else:
        with pytest.raises(tarfile.TarError, match="directories deep"):
            env.prepare()
    assert os.listdir(os.path.join(str(scratch_dir), "env")) == ([] if listed is None else ["sample_1.0_res77"])


def _as_user(user, scratch_dir, call, hand_over=True):
    """Runs `call()` as root, or as a plain user: the tests' own process when it is no root, else a child
    process switched to the user nobody, to whom `scratch_dir` is handed over first (unless not
    `hand_over`). Returns what `call` returned, or raises what it raised."""
    if user == "root":
        if os.geteuid() != 0:
            privileges.missing("root")
        return call()
    if os.geteuid() != 0:
        return call()
    try:
        nobody = pwd.getpwnam("nobody")
    except KeyError:
        privileges.missing("the user nobody")
    if hand_over:
        trees.hand_over(str(scratch_dir), nobody.pw_uid, nobody.pw_gid)
    read_fd, write_fd = os.pipe()
    pid = os.fork()
    if pid == 0:
        try:
            os.close(read_fd)
            os.setgroups([])
            os.setgid(nobody.pw_gid)
            os.setuid(nobody.pw_uid)
            try:
                outcome = (True, call())
            except BaseException as ex:
                outcome = (False, ex)
            try:
                data = pickle.dumps(outcome)
            except Exception:
                data = pickle.dumps((False, AssertionError(repr(outcome[1]))))
            with os.fdopen(write_fd, "wb") as out:
                out.write(data)
        finally:
            os._exit(0)
    os.close(write_fd)
    with os.fdopen(read_fd, "rb") as source:
        data = source.read()
    os.waitpid(pid, 0)
    returned, value = pickle.loads(data)
    if not returned:
        raise value
    return value


def _tar_of(path, entries):
    # entries: (TarInfo, data) pairs, the data of regular members only
    with tarfile.open(path, "w") as archive:
        for member, data in entries:
            if data is not None:
                member.size = len(data)
            archive.addfile(member, io.BytesIO(data) if data is not None else None)


def _file(name, data, mode=0o644):
    info = tarfile.TarInfo(name)
    info.mode = mode
    return info, data


def _directory(name, mode):
    info = _member(name, tarfile.DIRTYPE)
    info.mode = mode
    return info, None


def _prepare_twice():
    # what each of two prepare() calls did: the folder returned, or the exception's type and text
    outcomes = []
    for _ in range(2):
        try:
            outcomes.append(SampleToolkit(version="1.0").prepare())
        except Exception as ex:
            outcomes.append((type(ex), str(ex)))
    return outcomes


def _refused_twice(user, scratch_dir, why=""):
    # two prepare() calls of the user over the sample tarball: both refuse it, and no folder is left
    for outcome in _as_user(user, scratch_dir, _prepare_twice):
        # a folder returned is an environment taken
        assert isinstance(outcome, tuple) and issubclass(outcome[0], tarfile.TarError), outcome
        assert why in outcome[1]
    assert os.listdir(os.path.join(str(scratch_dir), "env")) == []


@pytest.mark.parametrize("user", ["root", "plain"])
@pytest.mark.parametrize("members", [
    [_member(".metadata/tool", size=1)],
    [_member(".metadata.lock", tarfile.DIRTYPE)],
    [_member("bin/sample", size=1), _member(".metadata.lock", tarfile.SYMTYPE, "bin/sample")],
    # the lock is opened for reading: a plain user could not, and every prepare() raised PermissionError
    [_member("bin/sample", size=1), _file(".metadata.lock", b"", mode=0o000)[0]],
    [_member("bin/sample", size=1), _file(".metadata.lock", b"", mode=0o044)[0]],
], ids=["listing-directory", "lock-directory", "lock-link-inside", "lock-mode-0000", "lock-unreadable-by-owner"])
def test_prepare_refuses_tarballs_holding_the_listings_names(settings, scratch_dir, members, user):
    # the listing could not be stored or its lock taken (IsADirectoryError, ELOOP from prepare() before)
    SampleToolkit.tarball = os.path.join(str(scratch_dir), "names.tar")
    _tar_with(SampleToolkit.tarball, members)
    _refused_twice(user, scratch_dir, "takes the name of the environment's listing")


@pytest.mark.parametrize("mode", [0o600, 0o400, 0o640, 0o644], ids=lambda mode: "{:04o}".format(mode))
def test_the_lock_a_tarball_brings_is_not_the_environments(settings, scratch_dir, mode):
    # a lock file in the tarball was kept as the listing's lock: one that only its owner could read made
    # the prepare() of every other user of the host's environments fail with PermissionError
    if os.geteuid() != 0:
        privileges.missing("root")
    SampleToolkit.tarball = os.path.join(str(scratch_dir), "lock.tar")
    _tar_of(SampleToolkit.tarball, [_SAMPLE, _file(".metadata.lock", b"the tarball's", mode=mode)])
    environments_dir = os.path.join(str(scratch_dir), "env")
    os.mkdir(environments_dir)
    # the host's environments are shared by its users
    os.chmod(str(scratch_dir), 0o755)
    os.chmod(environments_dir, 0o1777)
    folder = SampleToolkit(version="1.0").prepare()
    assert _as_user("plain", scratch_dir, _prepare_twice, hand_over=False) == [folder, folder]
    lock = os.lstat(os.path.join(folder, ".metadata.lock"))
    assert stat.S_ISREG(lock.st_mode) and lock.st_size == 0


def _listing_of(*entries):
    # the listing prepare() would store for these regular members
    return b"".join(b"%s\t%d\n" % (member.name.encode(), len(data)) for member, data in entries)


_SAMPLE = _file("bin/sample", b"#!/bin/sh\n", mode=0o755)


@pytest.mark.parametrize("user", ["root", "plain"])
@pytest.mark.parametrize("entries", [
    # the tarball's own listing, matching what was unpacked before the refusal
    [_file(".metadata", _listing_of(_SAMPLE)), _SAMPLE, _file("../escaped", b"x")],
    # the refusal comes at the last member
    [_SAMPLE, _file(".metadata", _listing_of(_SAMPLE)), (_member("late", tarfile.LNKTYPE, "missing"), None)],
    # what a plain user cannot read or enter unpacked before the refusal, the listing saying nothing of it
    [_SAMPLE, _file(".metadata", _listing_of(_SAMPLE)), _directory("shut", 0o000),
     _file("shut/file", b"secret", mode=0o000), _file("unread", b"u", mode=0o000), _file("/abs", b"x")],
    # an empty listing, which any tree matches
    [_file(".metadata", b""), _SAMPLE, _file("bin/../../escaped", b"x")],
], ids=["listing-then-dotdot", "listing-then-late-refusal", "unreadable-then-absolute", "empty-listing"])
def test_a_refused_tarball_is_no_environment_next_time(settings, scratch_dir, entries, user):
    # before, the folder stayed as the refusal left it, with the tarball's listing, and the next prepare()
    # validated it against that listing and returned it
    SampleToolkit.tarball = os.path.join(str(scratch_dir), "refused.tar")
    _tar_of(SampleToolkit.tarball, entries)
    _refused_twice(user, scratch_dir)
    assert sorted(os.listdir(str(scratch_dir))) == ["env", "refused.tar", "settings.yaml"]


def _in_child(monkeypatch, extract_then):
    """Forks a child that runs SampleToolkit's prepare() with `extract_then(destination)` called after the
    tarball is unpacked; returns the child's id. The child's exit status is 0 when prepare() returned."""
    extract = DrovikEnvironment.extract_tar

    def extract_and_then(tar_file, destination):
        extract(tar_file, destination)
        extract_then(destination)
    pid = os.fork()
    if pid == 0:
        try:
            monkeypatch.setattr(SampleToolkit, "extract_tar", staticmethod(extract_and_then))
            SampleToolkit(version="1.0").prepare()
            os._exit(0)
        finally:
            os._exit(1)
    return pid


def test_an_unpacking_cut_short_is_no_environment(settings, scratch_dir, monkeypatch):
    # a process that dies while unpacking (here right after it) leaves nothing the next prepare() takes,
    # although the tarball brought a listing of what was unpacked first; the next unpacking removes what
    # it left (before, each process killed on the way left a whole copy of the tool for good)
    other = _file("bin/other", b"other")
    SampleToolkit.tarball = os.path.join(str(scratch_dir), "sample.tar")
    _tar_of(SampleToolkit.tarball, [_file(".metadata", _listing_of(_SAMPLE)), _SAMPLE, other])
    environments_dir = os.path.join(str(scratch_dir), "env")
    seen = set()
    for _ in range(2):
        os.waitpid(_in_child(monkeypatch, lambda destination: os._exit(0)), 0)
        # the directory this one left and its lock; that of the one before is gone
        [staging, lock] = sorted(os.listdir(environments_dir))
        assert staging.startswith(".sample_1.0_res77.unpacking.") and lock == staging + ".lock"
        assert staging not in seen
        seen.add(staging)
    folder = SampleToolkit(version="1.0").prepare()
    assert os.listdir(environments_dir) == ["sample_1.0_res77"]
    with open(os.path.join(folder, ".metadata"), "rb") as listing:
        assert listing.read() == _listing_of(other, _SAMPLE)
    # the environment's directory has the mode os.makedirs gives, not that of a private temporary one
    umask = os.umask(0)
    os.umask(umask)
    assert stat.S_IMODE(os.stat(folder).st_mode) == 0o777 & ~umask


@pytest.mark.parametrize("killed", [False, True], ids=["finishes", "killed"])
def test_an_unpacking_going_on_is_left_alone(settings, scratch_dir, monkeypatch, killed):
    # two prepare() calls of a host without the slot lock: the one that finishes first leaves the other's
    # directory alone, and the other takes the first's environment; or, killed, leaves its directory to
    # the next prepare(), which finds a good environment and removes it
    SampleToolkit.tarball = os.path.join(str(scratch_dir), "sample.tar")
    _tar_of(SampleToolkit.tarball, [_SAMPLE])
    unpacked_read, unpacked_write = os.pipe()
    go_read, go_write = os.pipe()

    def waits(destination):
        os.close(unpacked_read)
        os.close(go_write)
        os.write(unpacked_write, os.fsencode(destination))
        os.close(unpacked_write)
        if os.read(go_read, 1) != b"k":
            return
        os.kill(os.getpid(), signal.SIGKILL)
    pid = _in_child(monkeypatch, waits)
    os.close(unpacked_write)
    os.close(go_read)
    with os.fdopen(unpacked_read, "rb") as source:
        staging = os.fsdecode(source.read())
    try:
        folder = SampleToolkit(version="1.0").prepare()
        assert os.path.isfile(os.path.join(staging, "bin", "sample"))
        if killed:
            os.write(go_write, b"k")
    finally:
        os.close(go_write)
        _, status = os.waitpid(pid, 0)
    environments_dir = os.path.join(str(scratch_dir), "env")
    if killed:
        assert os.WIFSIGNALED(status)
        assert sorted(os.listdir(environments_dir)) == sorted([os.path.basename(staging),
                                                               os.path.basename(staging) + ".lock",
                                                               "sample_1.0_res77"])
    else:
        assert status == 0
    assert SampleToolkit(version="1.0").prepare() == folder
    assert os.listdir(environments_dir) == ["sample_1.0_res77"]


def test_an_unpacking_cut_short_is_left_to_its_user(settings, scratch_dir, monkeypatch):
    # what root's unpacking left is not another user's to remove (nor could it be): a plain user's prepare()
    # goes on beside it, root's next prepare() removes it
    if os.geteuid() != 0:
        privileges.missing("root")
    SampleToolkit.tarball = os.path.join(str(scratch_dir), "sample.tar")
    _tar_of(SampleToolkit.tarball, [_SAMPLE])
    environments_dir = os.path.join(str(scratch_dir), "env")
    os.mkdir(environments_dir)
    os.chmod(str(scratch_dir), 0o755)
    os.chmod(environments_dir, 0o1777)
    os.waitpid(_in_child(monkeypatch, lambda destination: os._exit(0)), 0)
    left = sorted(os.listdir(environments_dir))
    [folder, _] = _as_user("plain", scratch_dir, _prepare_twice, hand_over=False)
    assert sorted(os.listdir(environments_dir)) == sorted(left + ["sample_1.0_res77"])
    assert SampleToolkit(version="1.0").prepare() == folder
    assert os.listdir(environments_dir) == ["sample_1.0_res77"]


def test_listing_and_lock_are_not_opened_through_links(scratch_dir):
    root = os.path.join(str(scratch_dir), "env")
    write(os.path.join(root, "bin", "tool"), b"tool")
    os.symlink(os.path.join("bin", "tool"), os.path.join(root, ".metadata"))
    meta = FileSizeMetadata(root)
    assert not meta.exists and meta.outdated(datetime.timedelta(days=1))
    meta.store()
    assert open(os.path.join(root, "bin", "tool"), "rb").read() == b"tool" and meta.exists
    assert meta.check_files() == (set(), set(), set())
    os.unlink(os.path.join(root, ".metadata.lock"))
    os.symlink("planted", os.path.join(root, ".metadata.lock"))
    with pytest.raises(OSError) as failure:
        meta.touch()
    assert failure.value.errno == errno.ELOOP and not os.path.lexists(os.path.join(root, "planted"))


def test_registry_and_small_rules(settings):
    assert environments.get_environment_class("GCCEnvironment") is environments.GCCEnvironment
    assert "OrvEnvironment" in list(EnvironmentRegistrar)
    with pytest.raises(KeyError, match="Unknown environment 'Nope'"):
        environments.get_environment_class("Nope")
    assert environments.GCCEnvironment().compilers == ("gcc-4.8", "g++-4.8")
    with pytest.raises(errors.DrovikEnvironmentError, match="XcodeSimulator version is not specified"):
        environments.XcodeSimulator()
    with pytest.raises(errors.TaskError, match="forbidden to install environments in server-side"):
        environments.SvnEnvironment().get_environment_resource()


class Res(object):
    def __init__(self, platform):
        self.attributes = {"platform": platform} if platform is not None else {}


@pytest.mark.parametrize("platform, fits", [
    ("any", True), (None, False), ("", False), ("windows_nt-10", False),
    ("windows_nt-10, HOST", True),
])
def test_resource_platform(platform, fits):
    host = common_platform.platform()
    if platform:
        platform = platform.replace("HOST", host)
    env = environments.CMakeEnvironment()
    assert env.check_resource_platform(Res(platform)) is fits


def test_process_environment_helpers(monkeypatch):
    monkeypatch.setenv("SAMPLE_PATH", "/old")
    DrovikEnvironment.update_os_env("SAMPLE_PATH", "/new")
    assert os.environ["SAMPLE_PATH"] == "/new:/old"
    DrovikEnvironment.update_os_env("SAMPLE_PATH", "/last", prepend=False)
    assert os.environ["SAMPLE_PATH"] == "/new:/old:/last"
    monkeypatch.delenv("SAMPLE_EMPTY", raising=False)
    DrovikEnvironment.update_os_env("SAMPLE_EMPTY", "/only")
    assert os.environ["SAMPLE_EMPTY"] == "/only"
    DrovikEnvironment.set_os_env("SAMPLE_NONE", None)
    assert os.environ["SAMPLE_NONE"] == ""
    monkeypatch.setenv("PATH", "/usr/bin:/vantry/python/bin")
    DrovikEnvironment.update_os_path_env("/tool/bin")
    assert os.environ["PATH"] == "/tool/bin:/usr/bin"


def test_exclusive_build_cache_dirs(settings, scratch_dir):
    first = DrovikEnvironment.exclusive_build_cache_dir("job", sequence=["a", "b"])
    assert first == os.path.join(str(scratch_dir), "cache", "job", "a") and os.path.isdir(first)
    outcome = []

    def other_holder():
        try:
            outcome.append(DrovikEnvironment.exclusive_build_cache_dir("job", sequence=["a", "b"]))
            outcome.append(DrovikEnvironment.exclusive_build_cache_dir("job", sequence=["a", "b"]))
        except IndexError as ex:
            outcome.append(str(ex))
    thread = threading.Thread(target=other_holder)
    thread.start()
    thread.join(30)
    assert outcome[0].endswith(os.path.join("job", "b"))
    # the same thread gets its own lock again (re-entrant); the main thread holds "a"
    assert outcome[1].endswith(os.path.join("job", "b"))
    assert DrovikEnvironment.exclusive_build_cache_dir("job", sequence=["a"]) == first
    thread = threading.Thread(target=lambda: outcome.append(_try(["a"])))
    thread.start()
    thread.join(30)
    assert outcome[-1] == "No free exclusively locked directory found with the sequence generator provided"


def _try(sequence):
    try:
        return DrovikEnvironment.exclusive_build_cache_dir("job", sequence=sequence)
    except IndexError as ex:
        return str(ex)


def test_extra_build_variables():
    variables = environments.get_extra_build_variables()
    assert variables["LD_RUN_PATH"] == ":" * 256 and variables["LIBRARY_PATH"] == "/vantry/python/lib"
    assert variables["LDFLAGS"].endswith(" -Wl,-R/vantry/python/lib")
    assert "LD_RUN_PATH" not in environments.get_extra_build_variables(fix_rpath=False)
    assert environments._log_name("pkg==1.0 [x]") == "pkg_1_0_x_"
