"""library.python.archive: archives from outside unpack inside their destination or are refused."""

import errno
import hashlib
import io
import os
import random
import shutil
import stat
import subprocess
import tarfile

import pytest

from library.python.archive import extract_tar_safely

GNU_TAR = "/usr/bin/tar"


def member(name, kind=tarfile.REGTYPE, linkname="", size=0, mode=0o644, mtime=1500000000):
    info = tarfile.TarInfo(name)
    info.type, info.linkname, info.size, info.mode, info.mtime = kind, linkname, size, mode, mtime
    return info


def archive_bytes(members):
    buffer = io.BytesIO()
    with tarfile.open(fileobj=buffer, mode="w", format=tarfile.PAX_FORMAT) as tar:
        for info in members:
            tar.addfile(info, io.BytesIO(b"x" * info.size) if info.isreg() else None)
    return buffer.getvalue()


def unpack(data, destination):
    with tarfile.open(fileobj=io.BytesIO(data)) as tar:
        extract_tar_safely(tar, destination)


def snapshot(top, skip=None):
    """Everything under `top` (itself included) but `skip`, as lstat shows it, file contents and link texts."""
    seen = {}
    for root, dirs, files in os.walk(top):
        if skip is not None and os.path.realpath(root) == os.path.realpath(skip):
            dirs[:] = []
            continue
        for name in ["."] + dirs + files:
            path = os.path.normpath(os.path.join(root, name))
            if skip is not None and path == os.path.normpath(skip):
                continue
            st = os.lstat(path)
            content = None
            if stat.S_ISREG(st.st_mode):
                with open(path, "rb") as source:
                    content = hashlib.sha256(source.read()).hexdigest()
            elif stat.S_ISLNK(st.st_mode):
                content = os.readlink(path)
            seen[os.path.relpath(path, top)] = (st.st_mode, st.st_uid, st.st_size, st.st_nlink, st.st_ino,
                                                st.st_mtime_ns, content)
    return seen


def faults_inside(destination):
    """What breaks the property inside `destination`: links leading outside it or looping, device nodes and
    FIFOs, modes with set-user or set-group ids, the sticky bit or write for group or others."""
    inner = os.path.realpath(destination)
    faults = []
    for root, dirs, files in os.walk(destination):
        for name in dirs + files:
            path = os.path.join(root, name)
            mode = os.lstat(path).st_mode
            if stat.S_ISLNK(mode):
                leads = os.path.realpath(path)
                if leads != inner and not leads.startswith(inner + os.sep):
                    faults.append(("leads outside", path, os.readlink(path)))
                try:
                    os.stat(path)
                except OSError as ex:
                    if ex.errno == errno.ELOOP:
                        faults.append(("loops", path))
            elif stat.S_ISCHR(mode) or stat.S_ISBLK(mode) or stat.S_ISFIFO(mode):
                faults.append(("device or FIFO", path))
            elif stat.S_IMODE(mode) & 0o7022:
                faults.append(("mode", path, oct(stat.S_IMODE(mode))))
    return faults


def names_in(text, members):
    forms = set()
    for info in members:
        forms.add(info.name)
        forms.add("/".join(part for part in info.name.split("/") if part not in ("", ".")))
    return any(repr(form) in text for form in forms)


class Canary(object):
    """A destination with neighbours of the names the archives use, beside it and above it."""

    def __init__(self, top):
        self.top = str(top)
        self.base = os.path.join(self.top, "base")
        self.destination = os.path.join(self.base, "dest")
        for path, data in (("victim", b"victim"), ("b", b"b"), (".metadata", b"listing"), ("a/b", b"a/b"),
                           ("../outer", b"outer")):
            path = os.path.normpath(os.path.join(self.base, path))
            os.makedirs(os.path.dirname(path), exist_ok=True)
            with open(path, "wb") as out:
                out.write(data)
        os.chmod(os.path.join(self.base, "victim"), 0o640)
        os.mkdir(self.destination)
        self.before = snapshot(self.top, skip=self.destination)

    def reset(self):
        shutil.rmtree(self.destination)
        os.mkdir(self.destination)
        # the directory's own times change with the destination made again
        self.before = snapshot(self.top, skip=self.destination)

    def unchanged(self):
        return snapshot(self.top, skip=self.destination) == self.before


def unpack_and_judge(canary, members):
    """Unpacks; returns None or the refusal's text, after checking the property."""
    refusal = None
    try:
        unpack(archive_bytes(members), canary.destination)
    except tarfile.TarError as ex:
        refusal = str(ex)
        assert names_in(refusal, members), refusal
    assert canary.unchanged(), members
    assert faults_inside(canary.destination) == [], members
    return refusal


# Generated archives ------------------------------------------------------------------------------------------------

# names and kinds with their weights: the refused ones rarer, so that many archives unpack
NAMES = {"a": 4, "b": 4, "a/b": 4, ".": 1, "..": 0.5, ".metadata": 2, "a/.metadata": 1, "../b": 0.5, "./a": 1,
         "a//b": 1}
KINDS = {tarfile.REGTYPE: 4, tarfile.DIRTYPE: 3, tarfile.SYMTYPE: 6, tarfile.LNKTYPE: 3, tarfile.FIFOTYPE: 0.4,
         tarfile.CHRTYPE: 0.4, tarfile.BLKTYPE: 0.2}
LONG = "a/" * 2100 + "b"
FILE_MODES = [0o644, 0o755, 0o4755, 0o6777, 0o666, 0o400]
DIR_MODES = [0o755, 0o4755, 0o2775, 0o1777, 0o777, 0o700]


def pick(rng, weighted):
    return rng.choices(list(weighted), weights=list(weighted.values()))[0]


def generated_archive(rng, canary):
    targets = [".", "..", "a/..", "a/a/..", "a/a/../..", os.path.join(canary.base, "victim"), LONG,
               "../victim", "../../outer"] + list(NAMES)
    members = []
    for _ in range(rng.randint(1, 5)):
        name = pick(rng, NAMES)
        if rng.random() < 0.25:
            name += "/"
        kind = pick(rng, KINDS)
        info = member(name, kind)
        if kind == tarfile.REGTYPE:
            info.size, info.mode = rng.randint(0, 3), rng.choice(FILE_MODES)
        elif kind == tarfile.DIRTYPE:
            info.mode = rng.choice(DIR_MODES)
        elif kind in (tarfile.SYMTYPE, tarfile.LNKTYPE):
            info.linkname = rng.choice(targets)
        members.append(info)
    return members


def test_generated_archives_never_reach_outside(scratch_dir):
    # Every archive of a small alphabet of names, link targets, kinds and orders either unpacks or is refused
    # naming a member; nothing beside or above the destination changes; no link inside leads outside or loops;
    # no device node or FIFO and no special or group-writable mode is made.
    canary = Canary(scratch_dir)
    rng = random.Random(20240917)
    outcomes = {"unpacked": 0, "refused": 0}
    for _ in range(3000):
        members = generated_archive(rng, canary)
        refusal = unpack_and_judge(canary, members)
        outcomes["refused" if refusal else "unpacked"] += 1
        canary.reset()
    # the alphabet reaches both outcomes often
    assert min(outcomes.values()) > 600, outcomes


def test_every_order_of_a_hostile_set(scratch_dir):
    # all orders of members that together once led outside: links through links, and re-pointed links
    import itertools
    canary = Canary(scratch_dir)
    pieces = [member("a", tarfile.SYMTYPE, "."), member("b", tarfile.SYMTYPE, "a/a/.."),
              member("b/x", size=1), member(".metadata/", tarfile.SYMTYPE, "b/victim"),
              member("a", tarfile.DIRTYPE, mode=0o755)]
    for order in itertools.permutations(pieces):
        unpack_and_judge(canary, list(order))
        canary.reset()


# Named shapes ------------------------------------------------------------------------------------------------------


@pytest.mark.parametrize("members, refused", [
    ([member("../x", size=1)], "'../x' has '..' in its name"),
    ([member("/abs", size=1)], "'/abs' has an absolute name"),
    ([member("", size=1)], "'' has an empty name"),
    ([member(".", size=1)], "'.' names the destination itself"),
    ([member("f", tarfile.FIFOTYPE)], "'f' is a device node or FIFO"),
    ([member("d", tarfile.CHRTYPE)], "'d' is a device node or FIFO"),
    ([member("l", tarfile.SYMTYPE, "/etc/passwd")], "'l' is a link to the absolute path '/etc/passwd'"),
    ([member("l", tarfile.SYMTYPE, LONG)], "'l' is a link with a target longer than 4095 bytes"),
    ([member("up", tarfile.SYMTYPE, "../victim")], "Link 'up' points outside the destination"),
    ([member("h", tarfile.LNKTYPE, "missing")], "'h' is a hard link to 'missing', no regular file unpacked"),
    ([member("s", tarfile.SYMTYPE, "f"), member("f", size=1), member("h", tarfile.LNKTYPE, "s")],
     "'h' is a hard link to 's', no regular file unpacked"),
    ([member("l", tarfile.SYMTYPE, "sub"), member("l/f", size=1)], "'l/f' runs through the link 'l'"),
    ([member("f", size=1), member("f/g", size=1)], "'f/g' runs through the non-directory 'f'"),
    ([member("d", tarfile.DIRTYPE), member("d/f"), member("d", tarfile.SYMTYPE, "x")],
     "'d' would replace a directory that is not empty"),
    # links made before a refusal are judged all the same
    ([member("up", tarfile.SYMTYPE, "x/.."), member("x", tarfile.SYMTYPE, "."),
      member("d", tarfile.DIRTYPE), member("d/f"), member("d", tarfile.SYMTYPE, "y")],
     "'d' would replace a directory that is not empty"),
], ids=["dotdot", "absolute", "empty", "the-destination", "fifo", "device", "absolute-link", "long-link",
        "link-out", "hard-link-to-nothing", "hard-link-to-replaced-file", "through-link", "through-file",
        "link-over-full-directory", "refusal-after-outward-link"])
def test_refusals_name_the_member(scratch_dir, members, refused):
    canary = Canary(scratch_dir)
    assert refused in unpack_and_judge(canary, members)


def test_nul_in_a_pax_name_is_refused(scratch_dir):
    canary = Canary(scratch_dir)
    info = member("placeholder", size=1)
    info.pax_headers = {"path": "a\0b"}
    data = archive_bytes([info])
    with pytest.raises(tarfile.TarError, match="has a NUL in its name"):
        unpack(data, canary.destination)
    assert canary.unchanged() and os.listdir(canary.destination) == []


def test_damaged_archives_raise_tar_errors(scratch_dir):
    canary = Canary(scratch_dir)
    data = archive_bytes([member("first", size=1), member("second", size=3000)])
    with pytest.raises(tarfile.TarError, match="'second' cannot be unpacked"):
        unpack(data[:2048], canary.destination)
    assert canary.unchanged()


@pytest.mark.parametrize("earlier, later, refused", [
    # a link already in the destination is not written through
    ([member("a", tarfile.SYMTYPE, ".")], [member("a/f", size=1)], "'a/f' runs through the link 'a'"),
    # a later archive turns an earlier link outwards: the link goes
    ([member("l", tarfile.SYMTYPE, "sub/victim")], [member("sub", tarfile.SYMTYPE, "..")],
     "Links 'l', 'sub' point outside the destination"),
], ids=["through-earlier-link", "earlier-link-turned-outwards"])
def test_archives_unpacked_one_after_another(scratch_dir, earlier, later, refused):
    canary = Canary(scratch_dir)
    unpack(archive_bytes(earlier), canary.destination)
    assert refused in unpack_and_judge(canary, later)


def test_replacing_members_and_modes(scratch_dir):
    # as GNU tar: a later member takes the name of an earlier one; an empty directory gives way to a link
    canary = Canary(scratch_dir)
    destination = canary.destination
    unpack_and_judge(canary, [
        member("d", tarfile.DIRTYPE), member("d", tarfile.SYMTYPE, "sub"),
        member("f", size=1), member("h", tarfile.LNKTYPE, "f"), member("f", size=2, mode=0o6777),
        member("x", tarfile.SYMTYPE, "f"), member("x", tarfile.DIRTYPE, mode=0o1777),
        member("h", tarfile.LNKTYPE, "h"),
    ])
    assert os.readlink(os.path.join(destination, "d")) == "sub"
    assert os.path.getsize(os.path.join(destination, "h")) == 1
    assert os.path.getsize(os.path.join(destination, "f")) == 2
    assert stat.S_IMODE(os.stat(os.path.join(destination, "f")).st_mode) == 0o755
    assert stat.S_ISDIR(os.lstat(os.path.join(destination, "x")).st_mode)
    assert stat.S_IMODE(os.stat(os.path.join(destination, "x")).st_mode) == 0o755


# GNU tar's own packages --------------------------------------------------------------------------------------------


def tool_tree(root):
    """A tool package as they come: links that climb and stay inside, a hard link, modes, times."""
    files = {"bin/tool": (b"#!/bin/sh\n", 0o755), "lib/cli.js": (b"js", 0o644), "lib/x/libx.so.1": (b"so", 0o755),
             "share/doc/README": (b"read me", 0o444), "etc/private.conf": (b"", 0o600)}
    for name, (data, mode) in files.items():
        path = os.path.join(root, name)
        os.makedirs(os.path.dirname(path), exist_ok=True)
        with open(path, "wb") as out:
            out.write(data)
        os.chmod(path, mode)
    os.makedirs(os.path.join(root, "var", "empty"))
    os.link(os.path.join(root, "bin", "tool"), os.path.join(root, "bin", "tool-again"))
    for name, target in (("bin/cli", "../lib/cli.js"), ("lib64", "lib"), ("lib/x/libx.so", "libx.so.1"),
                         ("share/lib", "../lib/x/.."), ("current", "."), ("bin/dangling", "../nothing/here")):
        os.symlink(target, os.path.join(root, name))
    os.chmod(os.path.join(root, "etc"), 0o750)
    for top, dirs, names in os.walk(root):
        for name in dirs + names + ["."]:
            os.utime(os.path.join(top, name), (1400000000, 1400000000), follow_symlinks=False)


def tree_of(root):
    """Per path: kind, mode, contents or link text, modification time; and which paths share an inode."""
    entries, inodes = {}, {}
    for top, dirs, names in os.walk(root):
        for name in dirs + names:
            path = os.path.join(top, name)
            rel = os.path.relpath(path, root)
            st = os.lstat(path)
            if stat.S_ISLNK(st.st_mode):
                entries[rel] = ("link", os.readlink(path))
                continue
            data = open(path, "rb").read() if stat.S_ISREG(st.st_mode) else None
            entries[rel] = (stat.S_IFMT(st.st_mode), stat.S_IMODE(st.st_mode), data, int(st.st_mtime))
            inodes.setdefault(st.st_ino, set()).add(rel)
    return entries, sorted(sorted(group) for group in inodes.values() if len(group) > 1)


@pytest.mark.skipif(not os.access(GNU_TAR, os.X_OK), reason="GNU tar is not installed")
@pytest.mark.parametrize("compression, mode", [("", "r:*"), ("z", "r:*"), ("z", "r|*")])
def test_gnu_tar_packages_unpack_as_gnu_tar_unpacks_them(scratch_dir, compression, mode):
    source = os.path.join(str(scratch_dir), "src")
    tool_tree(source)
    package = os.path.join(str(scratch_dir), "tool.tar")
    subprocess.run([GNU_TAR, "-c" + compression + "f", package, "-C", source, "."], check=True)
    by_gnu_tar = os.path.join(str(scratch_dir), "gnu")
    os.mkdir(by_gnu_tar)
    subprocess.run([GNU_TAR, "-xf", package, "-C", by_gnu_tar, "--no-same-owner", "--preserve-permissions"],
                   check=True)
    ours = os.path.join(str(scratch_dir), "ours")
    with open(package, "rb") as stream:
        with tarfile.open(fileobj=stream, mode=mode) as tar:
            extract_tar_safely(tar, ours)
    expected = tree_of(by_gnu_tar)
    assert tree_of(ours) == expected
    assert expected[0]["bin/cli"] == ("link", "../lib/cli.js") and ["bin/tool", "bin/tool-again"] in expected[1]
    assert open(os.path.join(ours, "lib64", "x", "libx.so"), "rb").read() == b"so"
