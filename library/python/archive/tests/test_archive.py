"""library.python.archive: archives from outside unpack inside their destination or are refused, reading no
more than their own bytes."""

import bz2
import contextlib
import gzip
import io
import lzma
import os
import random
import shutil
import stat
import subprocess
import tarfile
import tracemalloc

import pytest

from library.python.archive import Unpacking, extract_tar_safely, open_tar, read_members
from library.python.archive import _links as archive_links
from library.python.testing.trees import as_user, faults_inside, hard_links, snapshot

GNU_TAR = "/usr/bin/tar"


def member(name, kind=tarfile.REGTYPE, linkname="", size=0, mode=0o644, mtime=1500000000):
    info = tarfile.TarInfo(name)
    info.type, info.linkname, info.size, info.mode, info.mtime = kind, linkname, size, mode, mtime
    return info


def sparse_member(name, blocks, size):
    """A sparse member as GNU tar writes it in the pax format: (offset, length) of each block of data, the whole
    size; the data are "x"s."""
    info = member(name, size=size)
    info.sparse = blocks
    return info


def add_sparse(tar, info):
    # the map ahead of the data, in the stored member's data, each piece in blocks of its own, an entry of no length
    # at the end when the last piece ends before it; the real name and size in the extended header
    pieces = list(info.sparse)
    if not pieces or sum(pieces[-1]) != info.size:
        pieces.append((info.size, 0))
    listed = "{}\n".format(len(pieces)) + "".join("{}\n{}\n".format(*block) for block in pieces)
    data = b"".join(padded(text) for text in [listed.encode()] + [b"x" * length for _, length in pieces])
    stored = member(info.name, size=len(data), mode=info.mode, mtime=info.mtime)
    stored.pax_headers = {"GNU.sparse.major": "1", "GNU.sparse.minor": "0", "GNU.sparse.name": info.name,
                          "GNU.sparse.realsize": str(info.size)}
    tar.addfile(stored, io.BytesIO(data))


def archive_bytes(members):
    buffer = io.BytesIO()
    with tarfile.open(fileobj=buffer, mode="w", format=tarfile.PAX_FORMAT) as tar:
        for info in members:
            if info.sparse is not None:
                add_sparse(tar, info)
            elif info.isreg() and not 0 <= info.size < 1 << 16:
                # a size no data follow: the header alone
                header = info.tobuf(tarfile.PAX_FORMAT, tar.encoding, tar.errors)
                tar.fileobj.write(header)
                tar.offset += len(header)
            else:
                tar.addfile(info, io.BytesIO(b"x" * info.size) if info.isreg() else None)
    return buffer.getvalue()


class Unbounded(BaseException):
    """Reading without bound; not an Exception, so that no handler of the code under test takes it."""


# What reading may take beyond the archive's own bytes: the first bytes read again to tell the compression, and
# what tarfile.open reads trying one compression after another.
SLACK_BYTES = 1 << 16
SLACK_CALLS = 64


class Counted(object):
    """Archive bytes as a file object that counts the bytes and the read calls, and fails the test as soon as
    reading goes beyond the archive's own bytes plus a constant: a read to the end, bytes read again (seeking
    back), or more calls than the archive has blocks. One that cannot seek is read as from a pipe."""

    def __init__(self, data, seekable=True):
        self.stream = io.BytesIO(data)
        self.can_seek = seekable
        self.bytes = self.calls = 0
        self.most_bytes = len(data) + SLACK_BYTES
        self.most_calls = len(data) // tarfile.BLOCKSIZE + SLACK_CALLS

    def read(self, size=-1):
        if size is None or size < 0:
            raise Unbounded("a read to the end")
        self.calls += 1
        data = self.stream.read(size)
        self.bytes += len(data)
        if self.bytes > self.most_bytes or self.calls > self.most_calls:
            raise Unbounded("{} bytes read in {} calls from {}".format(
                self.bytes, self.calls, self.most_bytes - SLACK_BYTES))
        return data

    def seekable(self):
        return self.can_seek

    def seek(self, *args):
        if not self.can_seek:
            raise io.UnsupportedOperation("seek")
        return self.stream.seek(*args)

    def tell(self):
        if not self.can_seek:
            raise io.UnsupportedOperation("tell")
        return self.stream.tell()


# How an archive is read: (whether its file object can seek, the mode it is opened in).
READINGS = {"file": (True, "r:*"), "stream": (False, "r:*"), "pipe": (False, "r|*")}


@contextlib.contextmanager
def traced():
    """The peak of traced memory while the block runs, as `.peak` of what it yields."""
    class Peak(object):
        peak = None

    peak = Peak()
    tracemalloc.start()
    try:
        yield peak
    finally:
        peak.peak = tracemalloc.get_traced_memory()[1]
        tracemalloc.stop()


def unpack(data, destination, opener=tarfile.open, keep_outward_links=False):
    with opener(fileobj=Counted(data), mode="r:*") as tar:
        extract_tar_safely(tar, destination, keep_outward_links)


def written_inside(destination):
    """The bytes the files inside take on disk, and how many files there are."""
    inodes = {}
    for root, _, files in os.walk(destination):
        for name in files:
            st = os.lstat(os.path.join(root, name))
            if stat.S_ISREG(st.st_mode):
                inodes[st.st_ino] = st.st_blocks * 512
    return sum(inodes.values()), len(inodes)


def names_in(text, members):
    # a member's name as the archive has it, normalised, or as a directory ("./a/" of a regular member is "./a")
    forms = set()
    for info in members:
        forms.add(info.name)
        forms.add(info.name.rstrip("/"))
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


def unpack_and_judge(canary, members, keep_outward_links=False):
    """Unpacks; returns None or the refusal's text, after checking the property (links that lead outside or loop
    are no fault where they are kept)."""
    refusal = None
    data = archive_bytes(members)
    try:
        unpack(data, canary.destination, keep_outward_links=keep_outward_links)
    except tarfile.TarError as ex:
        refusal = str(ex)
        assert names_in(refusal, members), refusal
    assert canary.unchanged(), members
    kept = ("leads outside", "loops") if keep_outward_links else ()
    assert [fault for fault in faults_inside(canary.destination) if fault[0] not in kept] == [], members
    # what was written is bounded by the archive (a block or a few per file): holes and claimed sizes cost nothing
    written, files = written_inside(canary.destination)
    assert written <= len(data) + files * (1 << 16), (written, members)
    return refusal


# Generated archives ------------------------------------------------------------------------------------------------

# names and kinds with their weights: the refused ones rarer, so that many archives unpack
NAMES = {"a": 4, "b": 4, "a/b": 4, ".": 1, "..": 0.5, ".metadata": 2, "a/.metadata": 1, "../b": 0.5, "./a": 1,
         "a//b": 1}
KINDS = {tarfile.REGTYPE: 4, tarfile.DIRTYPE: 3, tarfile.SYMTYPE: 6, tarfile.LNKTYPE: 3, tarfile.FIFOTYPE: 0.4,
         tarfile.CHRTYPE: 0.4, tarfile.BLKTYPE: 0.2}
LONG = "a/" * 2100 + "b"
FILE_MODES = [0o644, 0o755, 0o4755, 0o6777, 0o666, 0o400]
ODD_SIZES = [-1, -512, -1024, -1536, -2048, 1 << 40]
SPARSE_OFFSETS = [0, 1, 1 << 19, (1 << 24) - 2]
SPARSE_SIZES = [0, 3, 1 << 20, 1 << 24]
DIR_MODES = [0o755, 0o4755, 0o2775, 0o1777, 0o777, 0o700, 0o555, 0o000]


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
        if kind == tarfile.REGTYPE and name.endswith("/"):
            # a directory as old archivers wrote one: a regular member named as a directory, with no data (GNU tar
            # reads what would follow as the next header)
            info.mode = rng.choice(DIR_MODES)
        elif kind == tarfile.REGTYPE:
            info.size, info.mode = rng.randint(0, 3), rng.choice(FILE_MODES)
            odd = rng.random()
            if odd < 0.04:
                # a size no data back, or one that would step back to an earlier header
                info.size = rng.choice(ODD_SIZES)
            elif odd < 0.12:
                info = sparse_member(info.name, [(rng.choice(SPARSE_OFFSETS), rng.randint(0, 2))
                                                 for _ in range(rng.randint(0, 3))], rng.choice(SPARSE_SIZES))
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


@pytest.mark.parametrize("who", ["this user", "a plain user"])
def test_generated_archives_keeping_outward_links_change_nothing_outside(scratch_dir, who):
    # the same alphabet, links to the canary's files and directories (absolute, climbing) kept as their text says
    # where a tool's links are kept: members through them are refused, members of their names replace them, hard
    # links to them are links; nothing beside or above the destination changes, nothing is written, removed or
    # re-moded through a link
    canary = Canary(scratch_dir)
    rng = random.Random(20261231)
    outcomes = {"unpacked": 0, "refused": 0}
    with as_user(who, str(scratch_dir)):
        canary.before = snapshot(canary.top, skip=canary.destination)
        for _ in range(800):
            members = generated_archive(rng, canary)
            for info in members:
                if info.issym() and rng.random() < 0.3:
                    info.linkname = rng.choice([canary.base, os.path.join(canary.base, "a"), "/", "..", "../a"])
            refusal = unpack_and_judge(canary, members, keep_outward_links=True)
            outcomes["refused" if refusal else "unpacked"] += 1
            canary.reset()
    assert min(outcomes.values()) > 150, outcomes


def test_an_archive_keeping_outward_links_costs_as_much_as_its_members(scratch_dir, monkeypatch):
    # 1,000 links to the system's files into a destination of 20,000 files: no pass over what it held
    destination = os.path.join(str(scratch_dir), "dest")
    lay_out(destination, ["many/f%05d" % index for index in range(20000)] + [("many/l", "..")])
    data = archive_bytes([member("bin/l%04d" % index, tarfile.SYMTYPE, "/usr/lib/x%04d" % index)
                          for index in range(1000)])
    calls = counted_calls(monkeypatch)
    with open_tar(fileobj=io.BytesIO(data)) as tar:
        unpacking = extract_tar_safely(tar, destination, keep_outward_links=True)
    monkeypatch.undo()
    assert unpacking.outward == 1000 and len(unpacking.outward_names) == 20
    assert calls["calls"] <= 12 * 1000 + 64, calls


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
    # the rest of a file begun in another archive: GNU tar refuses it too
    ([member("m", b"M", size=3)], "'m' is a file continued from another volume"),
    ([member("l", tarfile.SYMTYPE, "/etc/passwd")], "Link 'l' points outside the destination"),
    ([member("l", tarfile.SYMTYPE, LONG)], "'l' is a link with a target longer than 4095 bytes"),
    ([member("up", tarfile.SYMTYPE, "../victim")], "Link 'up' points outside the destination"),
    ([member("h", tarfile.LNKTYPE, "missing")], "'h' is a hard link to 'missing', not a file or link"),
    ([member("d", tarfile.DIRTYPE), member("h", tarfile.LNKTYPE, "d")], "'h' is a hard link to 'd', not a file"),
    # a second name of a link is that link, judged as it is
    ([member("s", tarfile.SYMTYPE, "../victim"), member("h", tarfile.LNKTYPE, "s")],
     "Links 'h', 's' point outside the destination"),
    ([member("l", tarfile.SYMTYPE, "sub"), member("l/f", size=1)], "'l/f' runs through the link 'l'"),
    ([member("f", size=1), member("f/g", size=1)], "'f/g' runs through the non-directory 'f'"),
    ([member("d", tarfile.DIRTYPE), member("d/f"), member("d", tarfile.SYMTYPE, "x")],
     "'d' would replace a directory that is not empty"),
    # links made before a refusal are judged all the same
    ([member("up", tarfile.SYMTYPE, "x/.."), member("x", tarfile.SYMTYPE, "."),
      member("d", tarfile.DIRTYPE), member("d/f"), member("d", tarfile.SYMTYPE, "y")],
     "'d' would replace a directory that is not empty"),
    # deeper than the tree's users (the size listing, removal) can walk
    ([member("a/" * 257 + "f", size=1)], "has a name more than 256 directories deep"),
    # ".." below a component that is missing or no directory climbs from wherever a link put there later leads
    ([member("sub", tarfile.DIRTYPE), member("a", tarfile.SYMTYPE, "sub/L/../../x")],
     "Link 'a' points outside the destination"),
    ([member("sub/F", size=1), member("a", tarfile.SYMTYPE, "sub/F/../../x")],
     "Link 'a' points outside the destination"),
    ([member("a", tarfile.SYMTYPE, "m/" * 10 + "../x")], "Link 'a' points outside the destination"),
], ids=["dotdot", "absolute", "empty", "the-destination", "fifo", "device", "continued", "absolute-link", "long-link",
        "link-out", "hard-link-to-nothing", "hard-link-to-directory", "hard-link-to-outward-link", "through-link",
        "through-file", "link-over-full-directory", "refusal-after-outward-link", "too-deep", "up-from-missing",
        "up-from-file", "up-from-deep-missing"])
def test_refusals_name_the_member(scratch_dir, members, refused):
    canary = Canary(scratch_dir)
    assert refused in unpack_and_judge(canary, members)


def _components(length, letter):
    """Names of components (of at most 200 bytes) that take `length` bytes, each with the "/" before it."""
    parts = []
    while length > 0:
        take = min(length, 201)
        if 0 < length - take < 2:
            take -= 2       # else a lone "/" would be left
        parts.append(letter * (take - 1))
        length -= take
    return parts


def _deep_destination(top, length):
    """A destination below `top` whose path takes `length` bytes."""
    destination = os.path.join(top, *_components(length - len(os.fsencode(top)), "d"))
    os.makedirs(destination)
    return destination


def _long_name(length):
    # a member's name of `length` bytes
    return "/".join(_components(length + 1, "m"))


@pytest.mark.parametrize("kind", [tarfile.REGTYPE, tarfile.DIRTYPE, tarfile.SYMTYPE, tarfile.LNKTYPE])
@pytest.mark.parametrize("length, refused", [(4017, True), (3877, False), (3878, True)])
def test_a_member_longer_than_the_kernel_takes_in_the_destination_is_refused(scratch_dir, kind, length, refused):
    # a 4,017-byte member below a 217-byte destination made a 4,235-byte path, which os.walk passed over unseen and
    # a removal left; 3,877 bytes below it make 4,095, the longest path the kernel takes
    top = str(scratch_dir)
    destination = _deep_destination(top, 217)
    name = _long_name(length)
    members = [member("f", size=1)] + [member(name, kind, "f" if kind == tarfile.LNKTYPE else "x", size=0)]
    try:
        unpack(archive_bytes(members), destination)
        outcome = None
    except tarfile.TarError as ex:
        outcome = str(ex)
    if refused:
        assert outcome == "Member {!r} has a name longer than 4095 bytes in the destination".format(name)
        assert sorted(entry for _, dirs, files in os.walk(destination) for entry in dirs + files) == ["f"]
        assert os.listdir(destination) == ["f"]
    else:
        assert outcome is None
        seen = [os.path.relpath(os.path.join(root, entry), destination)
                for root, dirs, files in os.walk(destination, onerror=pytest.fail) for entry in dirs + files]
        assert name in seen and len(os.fsencode(os.path.join(destination, name))) == 4095


def test_generated_members_fit_the_kernels_paths_in_their_destination(scratch_dir):
    # seeded destinations and names about as long as the kernel takes: a member is refused exactly when its path,
    # the destination's joined to its name, passes PATH_MAX; whatever is unpacked, os.walk sees
    rng = random.Random(20250616)
    outcomes = {"refused": 0, "unpacked": 0}
    for case in range(40):
        top = os.path.join(str(scratch_dir), str(case))
        os.mkdir(top)
        destination = _deep_destination(top, rng.randint(len(os.fsencode(top)) + 2, 1500))
        length = rng.randint(4095 - len(os.fsencode(destination)) - 40, 4095 - len(os.fsencode(destination)) + 40)
        name = _long_name(length)
        try:
            unpack(archive_bytes([member(name, size=1)]), destination)
            refused = False
        except tarfile.TarError:
            refused = True
        assert refused == (len(os.fsencode(destination)) + 1 + len(os.fsencode(name)) > 4095), case
        outcomes["refused" if refused else "unpacked"] += 1
        seen = {os.path.relpath(os.path.join(root, entry), destination)
                for root, dirs, files in os.walk(destination, onerror=pytest.fail) for entry in files}
        assert seen == (set() if refused else {name}), case
    assert min(outcomes.values()) > 5, outcomes


@pytest.mark.parametrize("text", ["n" * 4095, "sub/" + "n" * 256, "n" * 256 + "/x"], ids=["whole", "last", "first"])
def test_a_link_through_a_name_no_file_system_takes_is_kept(scratch_dir, text):
    # the kernel never resolves it: it leads nowhere, as a dangling link does (GNU tar makes it)
    canary = Canary(scratch_dir)
    assert unpack_and_judge(canary, [member("sub", tarfile.DIRTYPE, mode=0o755), member("l", tarfile.SYMTYPE, text)]) \
        is None
    assert os.readlink(os.path.join(canary.destination, "l")) == text


@pytest.mark.parametrize("members, shown", [
    ([member("x" * 1000000, size=1)], "Member 'xxxx"),
    ([member("l", tarfile.SYMTYPE, "/" + "y" * 1000000)], "'l' is a link with a target longer than 4095 bytes"),
    ([member("%02d/" % index + "/".join(["z" * 200] * 19), tarfile.SYMTYPE, "../" * 21) for index in range(30)],
     "and 10 more"),
], ids=["name", "absolute-link", "links-removed"])
def test_refusals_show_what_they_name_within_bounds(scratch_dir, members, shown):
    # a name or link text of 1 MB (a few hundred bytes of gzip) made a refusal of 1 MB: a refusal shows at most
    # 4,095 characters of each, and at most 20 of the links removed
    canary = Canary(scratch_dir)
    with pytest.raises(tarfile.TarError) as refusal:
        unpack(archive_bytes(members), canary.destination)
    assert shown in str(refusal.value) and len(str(refusal.value)) < 24 * 4200, len(str(refusal.value))
    assert canary.unchanged() and faults_inside(canary.destination) == []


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
    with pytest.raises(tarfile.TarError, match="'second'"):
        unpack(data[:2048], canary.destination)
    assert canary.unchanged()


@pytest.mark.parametrize("compress", [gzip.compress, bz2.compress, lzma.compress], ids=["gz", "bz2", "xz"])
@pytest.mark.parametrize("reading", sorted(READINGS))
def test_damaged_compressed_archives_raise_tar_errors(scratch_dir, compress, reading):
    # cut anywhere, or with a byte changed, a compressed archive is unpacked or refused with a TarError
    canary = Canary(scratch_dir)
    seekable, mode = READINGS[reading]
    data = compress(archive_bytes([member("first", size=600), member("second", size=3000)]))
    damaged = [data[:cut] for cut in range(0, len(data), max(1, len(data) // 40))]
    damaged += [data[:at] + bytes([data[at] ^ 0x55]) + data[at + 1:] for at in range(0, len(data), 7)]
    for sample in [data] + damaged:
        try:
            with open_tar(fileobj=Counted(sample, seekable), mode=mode) as tar:
                extract_tar_safely(tar, canary.destination)
        except tarfile.TarError:
            assert sample is not data
        else:
            if sample is data:
                assert sorted(os.listdir(canary.destination)) == ["first", "second"]
        assert canary.unchanged() and faults_inside(canary.destination) == []
        canary.reset()


@pytest.mark.parametrize("reading", sorted(READINGS))
def test_compressed_headers_by_the_thousand_take_bounded_memory(scratch_dir, reading):
    # 10,000 headers of one name are a few hundred bytes of bzip2: tarfile kept every member it read, and read a
    # compressed stream by decompressing each chunk whole (and copying what was left of it at each header)
    seekable, mode = READINGS[reading]
    header = member("again").tobuf(tarfile.GNU_FORMAT, "utf-8", "surrogateescape")
    data = bz2.compress(header * 10000 + END)
    destination = os.path.join(str(scratch_dir), "dest")
    with traced() as memory:
        with open_tar(fileobj=Counted(data, seekable), mode=mode) as tar:
            extract_tar_safely(tar, destination)
    assert os.listdir(destination) == ["again"]
    assert memory.peak < 3 << 20, memory.peak


@pytest.mark.parametrize("compression, compress", [("gz", gzip.compress), ("bz2", bz2.compress),
                                                   ("xz", lzma.compress)], ids=["gz", "bz2", "xz"])
def test_a_compressed_stream_is_read_a_bounded_amount_at_a_time(scratch_dir, compression, compress):
    # tarfile.open(mode="r|bz2") decompresses each chunk it reads whole and copies what is left of it at each read
    # (5 MB of headers from 216 bytes of bzip2 cost 3.4 s of CPU and 12 MB, growing with the square of the
    # headers): open_tar, which the callers open archives with, decompresses a bounded amount at a time
    header = member("again").tobuf(tarfile.GNU_FORMAT, "utf-8", "surrogateescape")
    data = compress(header * 10000 + END)
    destination = os.path.join(str(scratch_dir), "dest")
    with open_tar(fileobj=Counted(data, False), mode="r|" + compression) as tar:
        # (xz's decompressor, made as the archive is opened, takes its dictionary's 8 MiB)
        with traced() as memory:
            extract_tar_safely(tar, destination)
    assert os.listdir(destination) == ["again"]
    assert memory.peak < 3 << 20, memory.peak
    # cut short, it is refused
    buffer = io.BytesIO()
    with tarfile.open(fileobj=buffer, mode="w") as tar:
        tar.addfile(member("first", size=3), io.BytesIO(b"abc"))
        tar.addfile(member("second", size=3 << 20), io.BytesIO(random.Random(1).randbytes(3 << 20)))
    data = compress(buffer.getvalue())
    with open_tar(fileobj=Counted(data[:len(data) // 2], False), mode="r|" + compression) as tar:
        with pytest.raises(tarfile.TarError, match="'second'"):
            extract_tar_safely(tar, destination)
    # streams one after another, as parallel compressors write them (split between members here: the members after
    # the first stream were left out, with no refusal), zeros after a gzip stream and bytes after the last one: as
    # GNU tar unpacks them
    data = archive_bytes([member("a", size=1000), member("b", size=3000), member("c", size=10)])
    padding = b"\0" * 1000 if compression == "gz" else b""
    for joined in (compress(data[:1536]) + padding + compress(data[1536:]) + b"trailing",
                   compress(data[:700]) + compress(data[700:3000]) + padding + compress(data[3000:])):
        streams = os.path.join(str(scratch_dir), "streams")
        with open_tar(fileobj=Counted(joined, False), mode="r|" + compression) as tar:
            extract_tar_safely(tar, streams)
        assert sorted(os.listdir(streams)) == ["a", "b", "c"] and os.path.getsize(os.path.join(streams, "b")) == 3000
        shutil.rmtree(streams)


def number_field(value, width):
    """A header's number field: octal while it fits, base-256 otherwise (negative numbers too)."""
    if 0 <= value < 8 ** (width - 1):
        return ("%0*o" % (width - 1, value)).encode() + b"\0"
    if value >= 0:
        return b"\x80" + value.to_bytes(width - 1, "big")
    return b"\xff" + ((1 << (8 * (width - 1))) + value).to_bytes(width - 1, "big")


def raw_header(name="x", kind=b"0", size=0, linkname="", mode=0o644, patches=()):
    """One header block in the GNU format, any field as hostile as wanted, patched at (offset, bytes)."""
    block = bytearray(tarfile.BLOCKSIZE)

    def put(offset, data):
        block[offset:offset + len(data)] = data

    put(0, name.encode()[:100])
    put(100, number_field(mode, 8))
    put(108, number_field(0, 8) + number_field(0, 8))
    put(124, number_field(size, 12))
    put(136, number_field(1500000000, 12))
    put(156, kind)
    put(157, linkname.encode()[:100])
    put(257, b"ustar  \0")
    for offset, data in patches:
        put(offset, data)
    put(148, b" " * 8)
    put(148, ("%06o\0 " % sum(block)).encode())
    return bytes(block)


# The magic of a ustar or pax header, patched over the GNU one at offset 257 (GNU tar reads pax sparse maps only
# of those).
USTAR = b"ustar\x0000"


def padded(data):
    return data + b"\0" * (-len(data) % tarfile.BLOCKSIZE)


def pax_records(records):
    body = b""
    for keyword, value in records:
        record = " {}={}\n".format(keyword, value).encode()
        length = len(record) + 1
        while len(str(length).encode() + record) != length:
            length += 1
        body += str(length).encode() + record
    return body


def pax(records, kind=b"x", size=None):
    body = pax_records(records)
    return raw_header("././@PaxHeader", kind, len(body) if size is None else size) + padded(body)


def long_name(name, kind=b"L", size=None):
    body = name.encode() + b"\0"
    return raw_header("././@LongLink", kind, len(body) if size is None else size) + padded(body)


def old_sparse(name, entries, realsize, stored, extensions=()):
    """An old GNU sparse header: up to four (offset, length) entries in it, 21 in each extension block (each a
    list of entries; the flag for one more block set after each but the last, unless the entry list is
    followed by True)."""
    def entry(offset, length):
        return number_field(offset, 12) + number_field(length, 12)

    patches = [(386 + 24 * index, entry(*pair)) for index, pair in enumerate(entries[:4])]
    patches += [(482, b"\1" if extensions else b"\0"), (483, number_field(realsize, 12))]
    blocks = [raw_header(name, b"S", stored, patches=patches)]
    for index, extension in enumerate(extensions):
        more = bool(extension) and extension[-1] is True
        pairs = [pair for pair in extension if pair is not True]
        block = bytearray(tarfile.BLOCKSIZE)
        for at, pair in enumerate(pairs[:21]):
            block[24 * at:24 * at + 24] = entry(*pair)
        block[504] = 1 if more or index + 1 < len(extensions) else 0
        blocks.append(bytes(block))
    return b"".join(blocks)


def sparse_10(name, pairs, realsize, stored_data, map_count=None):
    """A pax sparse member of format 1.0: its map in its data, then the data stored."""
    lines = [len(pairs) if map_count is None else map_count] + [number for pair in pairs for number in pair]
    data = padded("".join("{}\n".format(number) for number in lines).encode()) + stored_data
    return (pax([("GNU.sparse.major", "1"), ("GNU.sparse.minor", "0"), ("GNU.sparse.name", name),
                 ("GNU.sparse.realsize", str(realsize))]) +
            raw_header("GNUSparseFile.0/" + name, size=len(data)) + padded(data))


END = b"\0" * (2 * tarfile.BLOCKSIZE)
FIRST = raw_header("first", size=1) + padded(b"x")

HOSTILE_HEADERS = {
    # (the headers, the member the refusal names when its own header can be read)
    # a size that would make tarfile step back to this header or an earlier one, for ever
    "negative-size": (lambda: raw_header("second", size=-512) + END, "second"),
    "negative-pax-size": (lambda: pax([("size", "-1536")]) + raw_header("second") + END, "second"),
    # an extended header claiming 16 TiB (read at once, or to the end of a stream)
    "huge-extended-header": (lambda: raw_header("././@PaxHeader", b"x", 1 << 44) + END, None),
    "negative-long-name": (lambda: long_name("x", size=-512) + raw_header("x") + END, None),
    "long-names-chained": (lambda: long_name("x") * 40 + raw_header("x") + END, None),
    "headers-nested-deep": (lambda: pax([("mtime", "1")]) * 40 + raw_header("x") + END, None),
    "headers-nested-deeper": (lambda: pax([("mtime", "1")]) * 1000 + raw_header("x") + END, None),
    # a header whose checksum fails: tarfile ended the archive there, leaving out the members after it
    "damaged-header": (lambda: bytes([raw_header("two")[0] ^ 1]) + raw_header("two")[1:] + raw_header("three") +
                       END, None),
    "cut-short": (lambda: raw_header("two")[:300], None),
    # global headers that would apply to every member after them (40,000 keywords in 45 KiB of bzip2 made
    # 10,000 empty members cost a minute)
    "global-keywords": (lambda: pax([("k%d" % i, "v") for i in range(65)], b"g") + raw_header("x") + END, "x"),
    # and a global sparse map, which every member after it is decoded from (60,000 entries of it made each empty
    # member after it read 120,000 numbers)
    "global-sparse-map": (lambda: pax([("GNU.sparse.map", ",".join(["0,0"] * 65)), ("GNU.sparse.numblocks", "65")],
                                      b"g") + raw_header("x") + END, "x"),
    # an old GNU sparse map whose blocks, each full, announce one more, at the end of the archive
    "sparse-map-cut-short": (lambda: old_sparse("s", [(index, 1) for index in range(4)], 25, 512,
                                                [[(index, 1) for index in range(4, 25)] + [True]]), "s"),
    # an old GNU sparse member whose stored size steps back while its size does not
    "loop-old-sparse": (lambda: (old_sparse("second", [(0, 10)], 10, -512) + END).ljust(9216, b"\0"), "second"),
    # a pax sparse member whose real size is taken while the stored one steps back
    "loop-pax-realsize": (lambda: (pax([("GNU.sparse.major", "1"), ("GNU.sparse.minor", "0"),
                                        ("GNU.sparse.name", "second"), ("GNU.sparse.realsize", "10")]) +
                                   raw_header("second", size=-1536) + padded(b"1\n0\n10\n")).ljust(9216, b"\0"),
                          "second"),
    # sparse maps claiming more data than stored: tarfile read the members after as data, then stepped back
    "sparse-maps-past-stored-data": (lambda: b"".join(sparse_10("s%d" % index, [(0, 51200)], 51200, b"x" * 512)
                                                      for index in range(100)) + END, "s0"),
    "sparse-map-negative": (lambda: pax([("GNU.sparse.size", "10"), ("GNU.sparse.map", "-512,10")]) +
                            raw_header("second", size=512) + padded(b"x") + END, "second"),
    # claims a stream was stepped through after its end: any member, a member sized by a global header (which
    # sizes every member after it), an old GNU sparse member stored larger than its map
    "claim-past-the-end": (lambda: raw_header("second", size=1 << 34) + END, "second"),
    "global-size": (lambda: pax([("size", str(1 << 34))], b"g") + raw_header("second", size=1) + END, "second"),
    "sparse-stored-larger": (lambda: old_sparse("second", [(0, 10)], 10, 1 << 40) + padded(b"x" * 10) + END,
                             "second"),
}

# (opener, reading, where the hostile header stands, what is done): an archive opened with tarfile.open has its
# first member read by tarfile, the module reads the rest; one opened with open_tar is read by the module also
# when tarfile's own getmembers() reads it
OPENINGS = [(opener, reading, where, action)
            for opener, reading, where in [
                (tarfile.open, "file", "after-a-member"), (tarfile.open, "pipe", "after-a-member"),
                (open_tar, "file", "after-a-member"), (open_tar, "stream", "after-a-member"),
                (open_tar, "pipe", "after-a-member"), (open_tar, "file", "first"), (open_tar, "pipe", "first")]
            for action in ["extract", "list", "getmembers"] if opener is open_tar or action != "getmembers"]
# What reading a small archive may hold at once: a chunk of data, headers of 1 MiB.
MEMORY_BOUND = 4 << 20


def read_all(tar, destination, action):
    if action == "list":
        read_members(tar)
    elif action == "getmembers":
        tar.getmembers()
    else:
        extract_tar_safely(tar, destination)


@pytest.mark.parametrize("opener, reading, where, action", OPENINGS, ids=[
    "{}-{}-{}-{}".format("tarfile.open" if opener is tarfile.open else "open_tar", reading, where, action)
    for opener, reading, where, action in OPENINGS])
@pytest.mark.parametrize("shape", sorted(HOSTILE_HEADERS))
def test_hostile_headers_are_refused_within_bounds(scratch_dir, shape, opener, reading, where, action):
    # a TarError naming the member (or the one before a header that cannot be read), having read no more than
    # the archive's own bytes, in no more calls than its blocks, within bounded memory, nothing changed outside;
    # tarfile's getmembers() steps over members by itself, bounded all the same, naming none
    canary = Canary(scratch_dir)
    build, own = HOSTILE_HEADERS[shape]
    data = (FIRST if where == "after-a-member" else b"") + build()
    seekable, mode = READINGS[reading]
    with traced() as memory:
        with pytest.raises(tarfile.TarError) as refusal:
            with opener(fileobj=Counted(data, seekable), mode=mode) as tar:
                read_all(tar, canary.destination, action)
    named = own or ("first" if where == "after-a-member" else None)
    if named is not None and action != "getmembers":
        assert repr(named) in str(refusal.value), str(refusal.value)
    assert canary.unchanged() and faults_inside(canary.destination) == []
    assert memory.peak < MEMORY_BOUND, memory.peak


# Generated hostile headers: negative and huge sizes in every field a reader steps by
HOSTILE_SIZES = [0, 1, 100, 511, 512, 513, 1536, -1, -512, -1536, -(1 << 40), 1 << 33, 1 << 60, (1 << 88) - 1]
HOSTILE_NUMBERS = ["0", "1", "10", "512", "1536", "-1", "-512", "1" + "0" * 19, "9" * 40, "x", ""]
HOSTILE_MAPS = ["0,10", "0,512", "-512,10", "0,-10", "0,99999999", "1,2,3", "0,10,5,10", "", "a,b"]


def pick_size(rng):
    return rng.choice(HOSTILE_SIZES) if rng.random() < 0.4 else rng.randint(0, 2000)


def hostile_records(rng, name):
    choices = [("size", rng.choice(HOSTILE_NUMBERS)), ("path", rng.choice([name, name + "/", "../x", "a//b"])),
               ("linkpath", rng.choice(["t", "../x", "/etc/passwd"])), ("GNU.sparse.major", "1"),
               ("GNU.sparse.minor", "0"), ("GNU.sparse.realsize", rng.choice(HOSTILE_NUMBERS)),
               ("GNU.sparse.size", rng.choice(HOSTILE_NUMBERS)), ("GNU.sparse.offset", rng.choice(HOSTILE_NUMBERS)),
               ("GNU.sparse.numbytes", rng.choice(HOSTILE_NUMBERS)), ("GNU.sparse.map", rng.choice(HOSTILE_MAPS)),
               ("GNU.sparse.name", name), ("mtime", rng.choice(["1", "nan", "inf", "9" * 400])),
               ("uid", rng.choice(HOSTILE_NUMBERS)), ("hdrcharset", "BINARY")]
    records = rng.sample(choices, rng.randint(1, 5))
    if rng.random() < 0.05:
        records += [("k%d" % index, "v") for index in range(70)]
    return records


def hostile_extended(rng, name):
    kind = rng.choice([b"L", b"K", b"x", b"x", b"g"])
    if kind in (b"L", b"K"):
        body = (name + rng.choice(["", "/", "/../x"])).encode() + b"\0"
    else:
        body = pax_records(hostile_records(rng, name))
        if rng.random() < 0.1:
            body = body[:rng.randrange(len(body) + 1)]      # damaged records
    size = len(body) if rng.random() < 0.8 else pick_size(rng)
    return raw_header("././@LongLink", kind, size) + padded(body)


def hostile_member(rng, name):
    if rng.random() < 0.5:
        # a member as they come, so that archives also unpack
        kind = rng.choice([b"0", b"5", b"2"])
        data = b"x" * rng.randint(0, 1000) if kind == b"0" else b""
        return raw_header(name, kind, len(data), linkname="first") + padded(data)
    chain = b"".join(hostile_extended(rng, name) for _ in range(rng.choice([0, 0, 1, 2, 3, 33])))
    kind = rng.choice([b"0", b"0", b"S", b"S", b"5", b"2", b"1", b"7", b"Z", b"V"])
    data = b"x" * rng.choice([0, 10, 512, 1000, 3000])
    size = len(data) if rng.random() < 0.5 else pick_size(rng)
    if kind == b"S":
        entries = [(rng.choice([0, 1, 10, 512, -1, -512, 1 << 40]), rng.choice([0, 1, 10, 512, -1, -512, 1 << 40]))
                   for _ in range(rng.randint(0, 4))]
        extensions = [[(rng.randint(0, 9), rng.randint(0, 9)) for _ in range(rng.randint(0, 21))]
                      for _ in range(rng.choice([0, 0, 1, 3]))]
        if extensions and rng.random() < 0.3:
            extensions[-1].append(True)     # one more announced, none there
        header = old_sparse(name, entries, pick_size(rng), size, extensions)
    else:
        if kind == b"0" and rng.random() < 0.2:
            # the map of a pax sparse member of format 1.0, in its data
            count = rng.choice([1, 2, 1000, 10 ** 12])
            numbers = b"".join(b"%d\n" % rng.choice([0, 10, 512, 1 << 40]) for _ in range(rng.randint(0, 5)))
            data = b"%d\n" % count + numbers + data
        header = raw_header(name + rng.choice(["", "", "/"]), kind, size,
                            linkname=rng.choice(["t", "../x", "m0", "first"]))
    return chain + header + padded(data)


def hostile_archive(rng):
    data = (FIRST if rng.random() < 0.5 else b"") + b"".join(
        hostile_member(rng, "m%d" % index) for index in range(rng.randint(1, 4)))
    ending = rng.random()
    if ending < 0.6:
        data += END
    elif ending < 0.8:
        data = data[:rng.randrange(len(data) + 1)]
    return data


def test_generated_hostile_headers_are_read_within_bounds(scratch_dir):
    # each archive, read as a file, a stream and a pipe (and from its second member on, by tarfile.open),
    # unpacks or is refused with a TarError, having read at most its own bytes in at most as many calls as it
    # has blocks (plus a constant), in bounded memory, nothing changed outside the destination
    canary = Canary(scratch_dir)
    rng = random.Random(20250611)
    outcomes = {"unpacked": 0, "refused": 0}
    for _ in range(400):
        data = hostile_archive(rng)
        ways = [(open_tar, reading, "extract") for reading in sorted(READINGS)] + [(open_tar, "pipe", "list")]
        if data.startswith(FIRST):
            ways.append((tarfile.open, "file", "extract"))
        for opener, reading, action in ways:
            seekable, mode = READINGS[reading]
            with traced() as memory:
                try:
                    with opener(fileobj=Counted(data, seekable), mode=mode) as tar:
                        read_all(tar, canary.destination, action)
                    outcomes["unpacked"] += 1
                except tarfile.TarError:
                    outcomes["refused"] += 1
            assert memory.peak < MEMORY_BOUND, (memory.peak, data)
            assert canary.unchanged() and faults_inside(canary.destination) == [], data
            written, files = written_inside(canary.destination)
            assert written <= len(data) + files * (1 << 16), (written, data)
            canary.reset()
    # the shapes reach both outcomes
    assert min(outcomes.values()) > 100, outcomes


def chained_links():
    # 100 links, each a walk of 200 components ending in the next link: judging each link by walking its whole
    # chain (up to the kernel's 40 links) looked up 40 times more than the texts hold (16 s of CPU for 2 KiB of
    # bzip2 with 400 such links)
    return [member("a", tarfile.DIRTYPE)] + [member("l%03d" % index, tarfile.SYMTYPE, "a/../" * 100 +
                                                    "l%03d" % (index + 1)) for index in range(100)]


def links_of_missing_components():
    # 200 links whose 4,095-byte texts have 2,048 components that do not exist: a path as long as the walk so far
    # was built for each lookup (11 s of CPU for 4 KiB of gzip)
    return [member("l%03d" % index, tarfile.SYMTYPE, "m/" * 2047 + "x") for index in range(200)]


def links_through_deep_directories():
    # 100 links through 200 directories that exist, and back
    deep = "d/" * 200
    return [member(deep, tarfile.DIRTYPE)] + [member("l%03d" % index, tarfile.SYMTYPE, deep + "../" * 200 + "x")
                                              for index in range(100)]


def counting(monkeypatch, calls, names):
    """Counts the calls of the functions `names` of os, and the bytes of the paths handed to them."""
    def counted(function):
        def call(*args, **kwargs):
            calls["lookups"] += 1
            if args and isinstance(args[0], str):
                calls["path bytes"] += len(args[0])
            return function(*args, **kwargs)
        return call

    for name in names:
        monkeypatch.setattr(os, name, counted(getattr(os, name)))


DEEP = "/".join(["d"] * 255)


def jumps_into_a_deep_directory():
    # 100 links, each following 38 links that lead to a directory 255 deep: that directory was opened again from
    # the destination after each (19 KB of paths per link of 90 bytes: 3.9 MB from 1.5 KB of gzip with 200 links)
    return [member(DEEP, tarfile.DIRTYPE), member(DEEP + "/j", tarfile.SYMTYPE, "."), member("J", tarfile.SYMTYPE, DEEP)] + [
        member("l%03d" % index, tarfile.SYMTYPE, "J/" + "j/" * 37 + "x") for index in range(100)]


@pytest.mark.parametrize("build, refused", [
    (chained_links, "outside the destination or into a loop"), (links_of_missing_components, None),
    (links_through_deep_directories, None), (jumps_into_a_deep_directory, None)],
    ids=["chained", "missing-components", "deep-directories", "jumps-into-a-deep-directory"])
@pytest.mark.parametrize("into", ["empty", "holding-them"])
def test_judging_links_costs_as_much_as_their_texts(scratch_dir, monkeypatch, build, refused, into):
    # each link's text is walked once, one lookup per component, no path built per step, a directory reached
    # through a link not opened again for each name looked up there: the lookups and the bytes of the paths handed
    # to the system stay within what the names and texts hold. "holding-them": the destination holds that tree
    # already, and an archive of one link has the destination's links walked
    canary = Canary(scratch_dir)
    members = build()
    data = archive_bytes(members)
    if into == "holding-them":
        try:
            unpack(data, canary.destination)
        except tarfile.TarError:
            pass
        data = archive_bytes([member("trigger", tarfile.SYMTYPE, ".")])
        refused = None
    calls = {"lookups": 0, "path bytes": 0}
    with open_tar(fileobj=io.BytesIO(data)) as tar:
        counting(monkeypatch, calls, ("open", "stat", "lstat", "readlink"))
        try:
            extract_tar_safely(tar, canary.destination)
            refusal = None
        except tarfile.TarError as ex:
            refusal = str(ex)
        monkeypatch.undo()
    assert (refused is None and refusal is None) or refused in refusal, refusal
    assert canary.unchanged() and faults_inside(canary.destination) == []
    components = sum(len(info.name.split("/")) + len(info.linkname.split("/")) for info in members)
    text = sum(len(info.name) + len(info.linkname) for info in members)
    assert calls["lookups"] <= 4 * components + 16, (calls, components)
    assert calls["path bytes"] <= text + 64 * len(members), (calls, text)
    if build is chained_links:
        # the kernel follows the last 40 links; the rest are removed (those removed early are missing for the
        # others)
        assert os.path.islink(os.path.join(canary.destination, "l099"))


def test_walking_the_destination_costs_a_few_lookups_per_directory(scratch_dir, monkeypatch):
    # an archive that makes a link has the destination's links walked: each directory is opened from its parent,
    # which is opened again through its "..", not from the top (20 directories 255 deep from 2 KB of gzip cost
    # 660,000 lookups, 32,000 for each name of 512 bytes)
    destination = os.path.join(str(scratch_dir), "dest")
    unpack(archive_bytes([member("t%02d/" % index + DEEP, tarfile.DIRTYPE) for index in range(20)]), destination)
    directories = 1 + 20 * 256
    calls = {"lookups": 0, "path bytes": 0}
    data = archive_bytes([member("l", tarfile.SYMTYPE, "t00")])
    with open_tar(fileobj=io.BytesIO(data)) as tar:
        counting(monkeypatch, calls, ("open", "stat", "lstat", "readlink", "listdir"))
        extract_tar_safely(tar, destination)
        monkeypatch.undo()
    assert os.readlink(os.path.join(destination, "l")) == "t00"
    assert calls["lookups"] <= 4 * directories + 64, calls
    assert calls["path bytes"] <= 8 * directories + 64, calls


def many_links(count):
    return [member("l%06d" % index, tarfile.SYMTYPE, "t") for index in range(count)]


def links_after_global_keywords(count):
    # each member carries the global keywords; what is kept of a link is its name and text all the same
    buffer = io.BytesIO()
    with tarfile.open(fileobj=buffer, mode="w", format=tarfile.PAX_FORMAT,
                      pax_headers={"k%d" % index: "v" * 20 for index in range(64)}) as tar:
        for info in many_links(count):
            tar.addfile(info)
    return buffer.getvalue()


@pytest.mark.parametrize("build", [
    lambda count: archive_bytes(many_links(count)), links_after_global_keywords,
    lambda count: archive_bytes([member("d%06d" % index, tarfile.DIRTYPE) for index in range(count)]),
], ids=["links", "links-after-global-keywords", "directories"])
def test_memory_kept_per_member_is_bounded(scratch_dir, build):
    # what unpacking keeps of a link until the end is its name and text, of a directory its name, mode and time
    # (a TarInfo of about 1 KB each, 2.5 KB after global keywords, made 400,000 links cost 510 MiB)
    count = 10000
    data = build(count)
    with traced() as memory:
        with open_tar(fileobj=io.BytesIO(data)) as tar:
            extract_tar_safely(tar, os.path.join(str(scratch_dir), "dest"))
    assert len(os.listdir(os.path.join(str(scratch_dir), "dest"))) >= count
    assert memory.peak < (512 << 10) + 400 * count, memory.peak


@pytest.mark.parametrize("build", [
    lambda count: archive_bytes(many_links(count)), links_after_global_keywords,
], ids=["links", "links-after-global-keywords"])
def test_members_listed_keep_what_their_headers_say_of_them(build):
    # the members read_members lists (as vantry's shell keeps them, to refuse before unpacking) keep their fields,
    # not the keywords of their extended headers nor the global ones (20,000 links after 64 global keywords, 124
    # KB of gzip, took 48.7 MB)
    count = 10000
    data = build(count)
    with traced() as memory:
        with open_tar(fileobj=io.BytesIO(data)) as tar:
            members = read_members(tar)
    assert len(members) == count and all(not info.pax_headers for info in members)
    assert memory.peak < (512 << 10) + 800 * count, memory.peak


def pax_of_records(count):
    """An extended header of `count` records of keywords no member is made from."""
    body = b"".join(b"%d k%05d=\n" % (len(b" k%05d=\n" % index) + 2, index) for index in range(count))
    return raw_header("././@PaxHeader", b"x", len(body)) + padded(body), len(body)


@pytest.mark.parametrize("count", [10, 40])
def test_members_after_large_extended_headers_take_memory_their_fields_take(count):
    # 40 members each after an extended header of 80,000 records (7.2 MB of gzip) peaked at 269 MB traced: what
    # reading one member's headers takes is gone when the next is read, and what is kept of it is its fields
    # (20,000 records here: reading a record costs a dozen traced allocations)
    header, size = pax_of_records(20000)
    data = b"".join(header + raw_header("m%02d" % index, size=1) + padded(b"x") for index in range(count)) + END
    with traced() as memory:
        with open_tar(fileobj=io.BytesIO(data)) as tar:
            members = read_members(tar)
    assert [info.name for info in members] == ["m%02d" % index for index in range(count)]
    assert memory.peak < 4 * size + 2048 * count, (memory.peak, size)


def owner_of_many_bytes(index):
    # a name no user has, of 200,000 bytes
    header = pax([("uname", "u%d" % index * 40000), ("gname", "g" * 200000)])
    return header + raw_header("m%02d" % index, size=1) + padded(b"x"), len(header)


def map_of_entries_writing_nothing(index):
    # a sparse map of 50,000 entries of no length before its one of data (GNU tar ends a map with one, which cuts
    # the file where it stands: before anything is written, at offset 0, it does nothing)
    header = pax([("GNU.sparse.major", "0"), ("GNU.sparse.minor", "1"), ("GNU.sparse.name", "m%02d" % index),
                  ("GNU.sparse.realsize", "10"), ("GNU.sparse.numblocks", "50001"),
                  ("GNU.sparse.map", "0,0," * 50000 + "9,1")])
    return header + raw_header("GNUSparseFile.0/m%02d" % index, size=1, patches=[(257, USTAR)]) + padded(b"x"), \
        len(header)


@pytest.mark.parametrize("count", [10, 40])
@pytest.mark.parametrize("build, factor", [(owner_of_many_bytes, 4), (map_of_entries_writing_nothing, 12)],
                         ids=["owner-names", "sparse-map"])
def test_members_keep_no_more_of_their_fields_than_they_use(build, factor, count):
    # what a member keeps of an owner's name or a sparse map is what it uses: a name no user or group has is not
    # taken (the member's header's stays), entries of a map that write nothing are not kept (40 members took
    # 642 MB after maps of 250,000 such entries, 44 KB of gzip). Reading one member's headers takes a few times
    # their size, gone when the next is read.
    data, size = b"", 0
    for index in range(count):
        member_data, size = build(index)
        data += member_data
    data += END
    with traced() as memory:
        with open_tar(fileobj=io.BytesIO(data)) as tar:
            members = read_members(tar)
    assert [info.name for info in members] == ["m%02d" % index for index in range(count)]
    assert memory.peak < factor * size + 2048 * count, (memory.peak, size)
    if build is map_of_entries_writing_nothing:
        assert all(info.sparse == [(9, 1)] and info.size == 10 for info in members)
    else:
        assert all(info.uname == "" and info.gname == "" for info in members)


def test_sparse_members_are_made_sparse(scratch_dir):
    # the holes of a sparse member are not written: a size declared in a few bytes costs no work (after a member,
    # so that the module reads their headers: tarfile.open reads the first one itself)
    canary = Canary(scratch_dir)
    size = 1 << 26
    assert unpack_and_judge(canary, [member("first", size=1),
                                     sparse_member("holes", [(0, 2), (size // 2, 1), (size - 2, 2)], size),
                                     sparse_member("empty", [], 1 << 20)]) is None
    path = os.path.join(canary.destination, "holes")
    with open(path, "rb") as made:
        assert made.read(3) == b"xx\0"
        made.seek(size // 2 - 1)
        assert made.read(2) == b"\0x"
        made.seek(size - 3)
        assert made.read() == b"\0xx"
    assert os.path.getsize(path) == size and os.path.getsize(os.path.join(canary.destination, "empty")) == 1 << 20


@pytest.mark.parametrize("earlier, later, refused", [
    # a link already in the destination is not written through
    ([member("a", tarfile.SYMTYPE, ".")], [member("a/f", size=1)], "'a/f' runs through the link 'a'"),
    # a later archive would turn an earlier link outwards: its own link goes, the earlier one leads nowhere
    ([member("l", tarfile.SYMTYPE, "sub/victim")], [member("sub", tarfile.SYMTYPE, "..")],
     "Link 'sub' points outside the destination"),
], ids=["through-earlier-link", "earlier-link-turned-outwards"])
def test_archives_unpacked_one_after_another(scratch_dir, earlier, later, refused):
    canary = Canary(scratch_dir)
    unpack(archive_bytes(earlier), canary.destination)
    assert refused in unpack_and_judge(canary, later)


def lay_out(destination, entries):
    """What a caller had in the destination: "name/" a directory, "name" a file, ("name", text) a link."""
    for entry in entries:
        if isinstance(entry, tuple):
            os.makedirs(os.path.dirname(os.path.join(destination, entry[0])), exist_ok=True)
            os.symlink(entry[1], os.path.join(destination, entry[0]))
        elif entry.endswith("/"):
            os.makedirs(os.path.join(destination, entry), exist_ok=True)
        else:
            os.makedirs(os.path.dirname(os.path.join(destination, entry)), exist_ok=True)
            with open(os.path.join(destination, entry), "wb") as out:
                out.write(b"caller")


def links_leading_outside(destination, skip=()):
    """The links inside `destination` but those named in `skip` that lead outside it or loop."""
    return [fault for fault in faults_inside(destination) if fault[0] in ("leads outside", "loops") and
            os.path.relpath(fault[1], destination) not in skip]


@pytest.mark.parametrize("callers, earlier, later, refused, gone", [
    # an empty directory an earlier link climbs out of is replaced by a link to its parent
    ([], [member("sub/L", tarfile.DIRTYPE), member("a", tarfile.SYMTYPE, "sub/L/../../victim")],
     [member("sub/L", tarfile.SYMTYPE, ".")], "Link 'a' points outside", {"a"}),
    # a file an earlier link runs through by name is replaced by a link, which leads the rest to the caller's own
    # outward link
    ([("out", "..")], [member("sub/F", size=1), member("a", tarfile.SYMTYPE, "sub/F/out/victim")],
     [member("sub/F", tarfile.SYMTYPE, "..")], "Link 'a' points outside", {"a"}),
    # so is a name that was missing
    ([("out", "..")], [member("a", tarfile.SYMTYPE, "M/out/victim")], [member("M", tarfile.SYMTYPE, ".")],
     "Link 'a' points outside", {"a"}),
    # a link an earlier link climbs back from becomes a directory
    ([("out", "..")], [member("sub/d", tarfile.DIRTYPE), member("lnk", tarfile.SYMTYPE, "sub/d"),
                       member("a", tarfile.SYMTYPE, "lnk/../out/victim")],
     [member("lnk", tarfile.DIRTYPE)], "Link 'a' points outside", {"a"}),
    # the caller's own outward links stay, whatever the archive makes around them
    ([("data", "/abs/outside"), ("rel", "../victim"), ("sub/abs", "/etc/hostname"), "sub/f"], [],
     [member("l", tarfile.SYMTYPE, "sub"), member("d", tarfile.DIRTYPE), member("d/f", size=1),
      member("m", tarfile.SYMTYPE, "d/f")], None, set()),
    # the caller's link through a directory replaced by a link to the destination
    (["sub/L/", ("c", "sub/L/../victim")], [], [member("sub/L", tarfile.SYMTYPE, "..")], "Link 'c' points outside",
     {"c"}),
    # the caller's link through a name that was missing
    ([("c", "M/../victim"), ("d", "../victim")], [], [member("M", tarfile.SYMTYPE, ".")],
     "Link 'c' points outside", {"c"}),
    # removed also when the archive is refused for a link made after the one that turned it, the refusal naming
    # both
    (["sub/L/", ("c", "sub/L/../victim")], [], [member("sub/L", tarfile.SYMTYPE, ".."), member("d", tarfile.DIRTYPE),
                                                member("d/f"), member("d", tarfile.SYMTYPE, "x")],
     "'d' would replace a directory that is not empty; Link 'c' points outside", {"c"}),
    # a link an earlier link climbs back from becomes a file, then a directory: where the link stood, anything
    ([], [member("sub/d", tarfile.DIRTYPE), member("lnk", tarfile.SYMTYPE, "sub/d"),
          member("a", tarfile.SYMTYPE, "lnk/../../victim")],
     [member("lnk", size=1), member("lnk", tarfile.DIRTYPE)], "Link 'a' points outside", {"a"}),
    ([], [member("sub/d", tarfile.DIRTYPE), member("lnk", tarfile.SYMTYPE, "sub/d"),
          member("a", tarfile.SYMTYPE, "lnk/../../victim")],
     [member("lnk", size=1)], "Link 'a' points outside", {"a"}),
    # the link replaced is itself removed for leading outside: its name is left missing, where a directory can come
    ([], [member("sub/d", tarfile.DIRTYPE), member("X", tarfile.SYMTYPE, "sub/d"),
          member("a", tarfile.SYMTYPE, "X/../../victim")],
     [member("X", tarfile.SYMTYPE, "..")], "Links 'X', 'a' point outside", {"X", "a"}),
    # a link removed for where it leads once the archive's changes are made is such a name too, for the links judged
    # after it (those of a directory below come after those of the destination)
    ([], [member("X", tarfile.SYMTYPE, "sub"), member("sub/d", tarfile.DIRTYPE),
          member("lnk", tarfile.SYMTYPE, "X/../sub/d"), member("z/a", tarfile.SYMTYPE, "../lnk/../../victim")],
     [member("X", tarfile.SYMTYPE, "sub/q/..")], "Links 'X', 'lnk', 'z/a' point outside", {"X", "lnk", "z/a"}),
], ids=["directory-to-link", "file-to-link", "missing-to-link", "link-to-directory", "callers-outward-links",
        "callers-link-through-replaced-directory", "callers-link-through-missing", "callers-link-and-a-refusal",
        "link-to-file-to-directory", "link-to-file", "link-to-outward-link", "link-removed-before-the-next"])
def test_a_later_archive_turns_no_link_outwards(scratch_dir, callers, earlier, later, refused, gone):
    # what an archive makes does not lead an earlier link outside: one through a path it made a link at, or a
    # directory where a link stood, that would is removed and the archive refused; the caller's links that no
    # such path lies on stay, wherever they lead
    canary = Canary(scratch_dir)
    destination = canary.destination
    lay_out(destination, callers)
    before = {entry[0]: entry[1] for entry in callers if isinstance(entry, tuple)}
    if earlier:
        unpack(archive_bytes(earlier), destination)
    try:
        unpack(archive_bytes(later), destination)
        refusal = None
    except tarfile.TarError as ex:
        refusal = str(ex)
    assert (refused is None and refusal is None) or refused in refusal, refusal
    assert canary.unchanged()
    for name in gone:
        assert not os.path.lexists(os.path.join(destination, name)), name
    kept = set(before) - gone
    assert {name: os.readlink(os.path.join(destination, name)) for name in kept} == {
        name: before[name] for name in kept}
    assert links_leading_outside(destination, skip=kept) == []


def walk_link(destination, name, archives_link, replaced):
    """How the kernel resolves the link `name` inside `destination`, one component at a time: "inside",
    "outside", "loop", or "up-from-missing" for ".." below a missing component or a non-directory; and whether
    the way follows a link for which `archives_link` holds or looks up a path in `replaced` (where an archive
    removed a link, whatever stands there now)."""
    current = name.split("/")[:-1]
    text = os.readlink(os.path.join(destination, name))
    touched = archives_link(name)
    if text.startswith("/"):
        return "outside", touched
    pending = text.split("/")[::-1]
    followed, missing = 1, False
    while pending:
        part = pending.pop()
        if part in ("", "."):
            continue
        if missing:
            if part == "..":
                return "up-from-missing", touched
            continue
        if part == "..":
            if not current:
                return "outside", touched
            current.pop()
            continue
        path = os.path.join(destination, *(current + [part]))
        touched = touched or "/".join(current + [part]) in replaced
        try:
            st = os.lstat(path)
        except FileNotFoundError:
            missing = True
            continue
        if stat.S_ISLNK(st.st_mode):
            followed += 1
            if followed > 40:
                return "loop", touched
            touched = touched or archives_link("/".join(current + [part]))
            text = os.readlink(path)
            if text.startswith("/"):
                return "outside", touched
            pending.extend(text.split("/")[::-1])
        elif stat.S_ISDIR(st.st_mode):
            current.append(part)
        else:
            missing = True
    return "inside", touched


def entries_of(destination):
    """path -> (kind, inode) of everything inside `destination`."""
    return snapshot(destination, fields=("kind", "inode"), itself=False)


SEQUENCE_NAMES = ["sub", "sub/L", "sub/F", "sub/d", "M", "a", "b", "lnk", "d", "out", "c1"]
SEQUENCE_TEXTS = [".", "..", "sub", "sub/L", "sub/d", "M", "lnk", "a", "b/..", "sub/L/..", "M/x", "M/out/victim",
                  "lnk/../../victim", "a/../../victim",
                  "sub/L/../../victim", "sub/L/../victim", "sub/F/out/victim", "lnk/../out/victim", "a/out/victim",
                  "../victim"]
CALLERS_ENTRIES = ["sub/", "sub/L/", "sub/F", "d/", ("out", ".."), ("abs", "/etc"), ("in", "sub"), ("dang", "M/x"),
                   ("c1", "sub/L/../victim"), ("c2", "M/../victim"), ("c3", "lnk/../out/victim"),
                   ("sub/c4", "L/../../victim"), ("c5", "a/out/victim")]


# A few names that archives put links, files and directories at in turn, links climbing back through them.
REPLACING_NAMES = ["lnk", "sub/d", "a", "z/a", "X"]
REPLACING_TEXTS = ["sub/d", ".", "..", "sub", "lnk/../../victim", "../lnk/../../victim", "X/../sub/d", "sub/q/..",
                   "X/../../victim", "lnk/../out/victim"]
REPLACING_CALLERS = ["sub/d/", ("lnk", "sub/d"), ("c", "lnk/../../victim"), ("out", ".."), ("c2", "lnk/../out/victim")]
SEQUENCE_ALPHABETS = {
    "mixed": (SEQUENCE_NAMES, SEQUENCE_TEXTS, CALLERS_ENTRIES,
              [tarfile.DIRTYPE, tarfile.REGTYPE, tarfile.SYMTYPE, tarfile.SYMTYPE, tarfile.LNKTYPE]),
    "replacing": (REPLACING_NAMES, REPLACING_TEXTS, REPLACING_CALLERS,
                  [tarfile.DIRTYPE, tarfile.REGTYPE, tarfile.SYMTYPE, tarfile.SYMTYPE]),
}


def generated_sequence(rng, alphabet):
    names, texts, callers, kinds = SEQUENCE_ALPHABETS[alphabet]
    archives = []
    for _ in range(rng.randint(2, 4)):
        members = []
        for _ in range(rng.randint(1, 4)):
            kind = rng.choice(kinds)
            info = member(rng.choice(names), kind, size=1 if kind == tarfile.REGTYPE else 0)
            if kind == tarfile.SYMTYPE:
                info.linkname = rng.choice(texts)
            elif kind == tarfile.LNKTYPE:
                info.linkname = rng.choice(names)
            members.append(info)
        archives.append(members)
    return rng.sample(callers, rng.randint(0, len(callers))), archives


def refusal_of(outcomes, unpack_them):
    """Calls `unpack_them`: the refusal's text, or "" when it unpacked; counted in `outcomes`."""
    try:
        unpack_them()
    except tarfile.TarError as ex:
        outcomes["refused"] += 1
        return str(ex)
    outcomes["unpacked"] += 1
    return ""


def generated_sequences(scratch_dir, alphabet, seed, count):
    """(the canary, the caller's entries, path -> inode of the caller's links, the archives) of `count` seeded
    sequences, each laid out in turn in the canary's destination (its links where their directory is), cleared
    after it. Second names of the caller's links are held beside, so that no link an archive makes gets the inode
    of one of them."""
    canary = Canary(os.path.join(str(scratch_dir), "canary"))
    destination = canary.destination
    held = os.path.join(str(scratch_dir), "held")
    rng = random.Random(seed)
    for _ in range(count):
        callers, archives = generated_sequence(rng, alphabet)
        lay_out(destination, [entry for entry in callers if not isinstance(entry, tuple)])
        lay_out(destination, [entry for entry in callers if isinstance(entry, tuple) and
                               os.path.isdir(os.path.dirname(os.path.join(destination, entry[0])))])
        callers_links = {path: inode for path, (kind, inode) in entries_of(destination).items()
                         if kind == stat.S_IFLNK}
        os.mkdir(held)
        for index, path in enumerate(callers_links):
            os.link(os.path.join(destination, path), os.path.join(held, str(index)), follow_symlinks=False)
        yield canary, callers, callers_links, archives
        shutil.rmtree(held)
        canary.reset()


def no_link_turned_outwards(destination, callers_links, after, replaced, case):
    """Checks that every link in `after` (entries_of the destination) that an archive made, or whose way follows
    one or looks up a name in `replaced`, leads inside (or up from a missing component); returns the test of
    whether a path is a link an archive made."""
    def archives_link(path):
        return callers_links.get(path) != after.get(path, (None, None))[1]

    for path, (kind, _) in sorted(after.items()):
        if kind == stat.S_IFLNK:
            leads, touched = walk_link(destination, path, archives_link, replaced)
            if archives_link(path) or touched:
                assert leads in ("inside", "up-from-missing"), (path, leads, case)
    return archives_link


@pytest.mark.parametrize("alphabet", sorted(SEQUENCE_ALPHABETS))
def test_generated_sequences_of_archives_turn_no_link_outwards(scratch_dir, alphabet):
    # archives unpacked one after another into a destination holding the caller's own links: after each, nothing
    # outside changed, no link an archive made leads outside, nor one whose way follows a link an archive made or
    # looks up a name where an archive removed a link; the links that were there stay but those a member took the
    # name of and those removed, named, for leading outside (or up from a missing component) along such a way.
    # "replacing": a few names that links, files and directories take in turn
    outcomes = {"unpacked": 0, "refused": 0, "callers-removed": 0}
    for canary, callers, callers_links, archives in generated_sequences(scratch_dir, alphabet, 20250701, 400):
        destination = canary.destination
        replaced = set()
        for members in archives:
            before = entries_of(destination)
            texts = {path: os.readlink(os.path.join(destination, path)) for path, (kind, _) in before.items()
                     if kind == stat.S_IFLNK}
            refusal = refusal_of(outcomes, lambda: unpack(archive_bytes(members), destination))
            assert canary.unchanged(), archives
            after = entries_of(destination)
            replaced.update(path for path, (kind, inode) in before.items()
                            if kind == stat.S_IFLNK and after.get(path) != before[path])

            archives_link = no_link_turned_outwards(destination, callers_links, after, replaced, (callers, archives))
            # the links that were there and are gone, but for those a member took the name of: removed, named in the
            # refusal, for where they led once the links this archive made and removed were gone: put back, each
            # one's way runs through what an archive made, and does not end inside
            named = set("/".join(part for part in info.name.split("/") if part not in ("", ".")) for info in members)
            removed = sorted(path for path in texts if path not in named and after.get(path) != before[path])
            removed_callers = set(path for path in removed if callers_links.get(path) == before[path][1])
            for path in removed:
                assert repr(path) in refusal, (path, refusal, callers, archives)
                os.symlink(texts[path], os.path.join(destination, path))
            for path in removed:
                leads, touched = walk_link(destination, path, lambda name: name not in removed_callers and
                                           (name in removed or archives_link(name)), replaced)
                assert touched and leads != "inside", (path, leads, callers, archives)
            for path in removed:
                os.unlink(os.path.join(destination, path))
            outcomes["callers-removed"] += len(removed_callers)
    # the sequences reach every outcome often
    assert min(outcomes.values()) > 40, outcomes


@pytest.mark.parametrize("listing", ["scandir", "listdir"])
@pytest.mark.parametrize("alphabet", sorted(SEQUENCE_ALPHABETS))
def test_generated_sequences_unpacked_together_turn_no_link_outwards(scratch_dir, monkeypatch, alphabet, listing):
    # the same sequences through one Unpacking, their links judged once when all are unpacked: nothing outside
    # changed, no link an archive made leads outside, nor one whose way runs through what they made or removed;
    # the caller's links removed for it are named. "listdir": as an interpreter without os.scandir lists
    if listing == "listdir":
        monkeypatch.setattr(archive_links, "_SCANDIR_FD", False)
    outcomes = {"unpacked": 0, "refused": 0, "callers-removed": 0}
    for canary, callers, callers_links, archives in generated_sequences(scratch_dir, alphabet, 20261230, 250):
        destination = canary.destination
        before = entries_of(destination)
        def unpack_them():
            with Unpacking(destination) as unpacking:
                for members in archives:
                    with tarfile.open(fileobj=Counted(archive_bytes(members)), mode="r:*") as tar:
                        unpacking.extract(tar)

        refusal = refusal_of(outcomes, unpack_them)
        assert canary.unchanged(), archives
        after = entries_of(destination)
        replaced = set(path for path in callers_links if after.get(path) != before[path])
        no_link_turned_outwards(destination, callers_links, after, replaced, (callers, archives))
        named = set("/".join(part for part in info.name.split("/") if part not in ("", "."))
                    for members in archives for info in members)
        # (where each led is not walked again here: the archives' links it went through may be gone too)
        removed = sorted(path for path in callers_links if path not in named and path not in after)
        for path in removed:
            assert repr(path) in refusal, (path, refusal, callers, archives)
        outcomes["callers-removed"] += len(removed)
    assert min(outcomes.values()) > 20, outcomes


def counted_calls(monkeypatch, names=("open", "stat", "lstat", "readlink", "listdir", "scandir", "mkdir", "symlink",
                                      "unlink", "utime", "chmod", "fstat", "dup", "close", "rmdir", "link")):
    """Counts the calls of the functions `names` of os: {"calls": n}."""
    calls = {"calls": 0}

    def counted(function):
        def call(*args, **kwargs):
            calls["calls"] += 1
            return function(*args, **kwargs)
        return call

    for name in names:
        monkeypatch.setattr(os, name, counted(getattr(os, name)))
    return calls


@pytest.mark.parametrize("listing", ["scandir", "listdir"])
def test_what_the_destination_holds_costs_one_pass_at_most(scratch_dir, monkeypatch, listing):
    # an archive of a link into a destination of 20,000 files: before, every entry was lstat'ed and every link
    # resolved at each unpacking (100,634 os calls with 100,000 files); now the destination's directories are
    # listed once, their entries' kinds taken from the listing where os.scandir gives them
    if listing == "listdir":
        monkeypatch.setattr(archive_links, "_SCANDIR_FD", False)
    destination = os.path.join(str(scratch_dir), "dest")
    os.makedirs(os.path.join(destination, "many"))
    for index in range(20000):
        open(os.path.join(destination, "many", "f%05d" % index), "w").close()
    lay_out(destination, ["sub%02d/" % index for index in range(20)] + [("sub00/l", "../many")])
    data = archive_bytes([member("new/f", size=1), member("new/l", tarfile.SYMTYPE, "f")])
    calls = counted_calls(monkeypatch)
    unpack(data, destination)
    monkeypatch.undo()
    directories = 23
    entries = 20000 + 23
    assert calls["calls"] <= 64 + 8 * directories + (2 * entries if listing == "listdir" else 0), calls
    assert os.readlink(os.path.join(destination, "new", "l")) == "f"


@pytest.mark.parametrize("into", ["empty", "holding-a-tree"])
@pytest.mark.parametrize("count", [5, 40])
def test_archives_unpacked_together_cost_as_much_as_their_members(scratch_dir, monkeypatch, count, into):
    # k archives of 100 members and a link each, into one destination: before, each unpacking walked all that the
    # earlier ones made (k squared times 500 stat calls); together they cost their members, plus one pass over
    # what the destination held
    destination = os.path.join(str(scratch_dir), "dest")
    held = 0
    if into == "holding-a-tree":
        lay_out(destination, ["old%03d/f" % index for index in range(100)] + [("old000/l", "f")])
        held = 101
    archives = [archive_bytes([member("pkg%02d/m%03d" % (index, number), size=1) for number in range(100)] +
                              [member("pkg%02d/link" % index, tarfile.SYMTYPE, "m000")]) for index in range(count)]
    calls = counted_calls(monkeypatch)
    with Unpacking(destination) as unpacking:
        for data in archives:
            with open_tar(fileobj=io.BytesIO(data)) as tar:
                unpacking.extract(tar)
    monkeypatch.undo()
    members = 101 * count
    assert calls["calls"] <= 12 * members + 8 * held + 64, (calls, members)
    assert len(os.listdir(destination)) == count + (100 if held else 0)


@pytest.mark.parametrize("members, walked", [
    ([member("d", tarfile.DIRTYPE), member("d/f", size=1), member("h", tarfile.LNKTYPE, "d/f")], False),
    ([member("l", tarfile.SYMTYPE, "d")], True),
    ([member("sub000", tarfile.DIRTYPE)], False),
], ids=["no-link", "a-link", "existing-directory"])
def test_the_destinations_links_are_walked_only_when_an_archive_could_change_their_way(
        scratch_dir, monkeypatch, members, walked):
    # the links that were there are looked at only after an archive that made a link (or a directory where a
    # link stood): otherwise what unpacking costs does not grow with what the destination holds
    destination = os.path.join(str(scratch_dir), "dest")
    lay_out(destination, ["sub%03d/" % index for index in range(300)] + [("sub000/l", "../x")])
    listed = []
    for name in ("listdir", "scandir"):
        monkeypatch.setattr(os, name, lambda *args, _list=getattr(os, name): listed.append(args) or _list(*args))
    unpack(archive_bytes(members), destination)
    monkeypatch.undo()
    # one look at the destination for anything in it; with a link, one listing per directory
    assert len(listed) == (1 + 301 if walked else 1), len(listed)


def test_a_directory_of_the_caller_that_cannot_be_searched_is_a_refusal_naming_it(scratch_dir):
    # the destination's links are walked after an archive that makes one: a directory its user may list but not
    # search raised PermissionError out of extract_tar_safely
    destination = os.path.join(str(scratch_dir), "dest")
    lay_out(destination, ["noexec/f", "other/"])
    with as_user("a plain user", str(scratch_dir)):
        os.chmod(os.path.join(destination, "noexec"), 0o600)
        try:
            with pytest.raises(tarfile.TarError) as refusal:
                unpack(archive_bytes([member("l", tarfile.SYMTYPE, "other")]), destination)
        finally:
            os.chmod(os.path.join(destination, "noexec"), 0o700)
    assert str(refusal.value) == "Cannot look for links leading outside in 'noexec'"
    assert os.readlink(os.path.join(destination, "l")) == "other"


def test_replacing_members_and_modes(scratch_dir):
    # as GNU tar: a later member takes the name of an earlier one; an empty directory gives way to a link
    canary = Canary(scratch_dir)
    destination = canary.destination
    unpack_and_judge(canary, [
        member("d", tarfile.DIRTYPE), member("d", tarfile.SYMTYPE, "sub"),
        member("f", size=1), member("h", tarfile.LNKTYPE, "f"), member("f", size=2, mode=0o6777),
        member("x", tarfile.SYMTYPE, "f"), member("x", tarfile.DIRTYPE, mode=0o1777),
        member("h", tarfile.LNKTYPE, "h"),
        # directories their owner could not change or enter (a broken environment could not be removed)
        member("ro", tarfile.DIRTYPE, mode=0o555), member("ro/f", size=1), member("none", tarfile.DIRTYPE, mode=0),
    ])
    assert os.readlink(os.path.join(destination, "d")) == "sub"
    assert stat.S_IMODE(os.stat(os.path.join(destination, "ro")).st_mode) == 0o755
    assert stat.S_IMODE(os.stat(os.path.join(destination, "none")).st_mode) == 0o700
    assert os.path.getsize(os.path.join(destination, "h")) == 1
    assert os.path.getsize(os.path.join(destination, "f")) == 2
    assert stat.S_IMODE(os.stat(os.path.join(destination, "f")).st_mode) == 0o755
    assert stat.S_ISDIR(os.lstat(os.path.join(destination, "x")).st_mode)
    assert stat.S_IMODE(os.stat(os.path.join(destination, "x")).st_mode) == 0o755


# GNU tar's own packages --------------------------------------------------------------------------------------------


# A tool's links to the system's files: absolute ones, one that climbs out of the tree, one to a link of them.
OUTWARD_LINKS = {"bin/python3": "/usr/bin/python3", "lib/x/libc.so": "/lib/x86_64-linux-gnu/libc.so.6",
                 "etc/localtime": "../../../../etc/localtime", "bin/python": "python3"}


def tool_tree(root, outward=False):
    """A tool package as they come: links that climb and stay inside, hard links (one to a link, as a tree staged
    with `cp -al` has), modes, times; with `outward`, links to the system's files too, as a virtual environment
    or a sysroot has them (OUTWARD_LINKS)."""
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
    os.link(os.path.join(root, "lib", "x", "libx.so"), os.path.join(root, "lib", "x", "libx.so.0"),
            follow_symlinks=False)
    for name, target in OUTWARD_LINKS.items() if outward else ():
        os.symlink(target, os.path.join(root, name))
    os.chmod(os.path.join(root, "etc"), 0o750)
    # times to the nanosecond, links' own too (an archive in the pax format keeps them so)
    for index, (top, dirs, names) in enumerate(sorted(os.walk(root))):
        for offset, name in enumerate(sorted(dirs + names) + ["."]):
            ns = 1400000000123456789 + 10 ** 9 * index + 7 * offset
            os.utime(os.path.join(top, name), ns=(ns, ns), follow_symlinks=False)


def tree_of(root):
    """Per path: kind, mode, contents or link text, modification time (a link's own, as ("link", text, time));
    and which paths share an inode."""
    entries = snapshot(root, fields=("kind", "mode", "content", "time"), itself=False)
    return ({name: ("link", content, time) if kind == stat.S_IFLNK else (kind, mode, content, time)
             for name, (kind, mode, content, time) in entries.items()}, hard_links(root))


def callers_links(destination):
    """A destination that holds links of its own caller, leading outside it."""
    os.makedirs(os.path.join(destination, "sub"))
    for name, target in (("data", "/abs/outside"), ("rel", "../outside/f"), ("sub/abs", "/etc/hostname")):
        os.symlink(target, os.path.join(destination, name))
    for name in ("data", "rel", "sub/abs", "sub"):
        os.utime(os.path.join(destination, name), ns=(1300000000 * 10 ** 9,) * 2, follow_symlinks=False)


@pytest.mark.skipif(not os.access(GNU_TAR, os.X_OK), reason="GNU tar is not installed")
@pytest.mark.parametrize("tar_format, compression, mode, destination", [
    ("gnu", "", "r:*", "empty"), ("gnu", "z", "r:*", "empty"), ("gnu", "z", "r|*", "empty"),
    ("gnu", "", "r:*", "with-callers-links"), ("posix", "", "r:*", "empty"), ("posix", "z", "r|*", "empty"),
    ("posix", "", "r:*", "keeping-outward-links"), ("gnu", "z", "r|*", "keeping-outward-links")])
def test_gnu_tar_packages_unpack_as_gnu_tar_unpacks_them(scratch_dir, tar_format, compression, mode, destination):
    # names, kinds, modes, contents, link texts, hard-link groups and times to the nanosecond (the pax format's),
    # links' own times too
    source = os.path.join(str(scratch_dir), "src")
    keep = destination == "keeping-outward-links"
    tool_tree(source, outward=keep)
    package = os.path.join(str(scratch_dir), "tool.tar")
    label = ["-V", "tool 1.0"] if tar_format == "gnu" else []
    subprocess.run([GNU_TAR, "-c", "--format=" + tar_format] + label + ["-f", package, "-C", source, "."],
                   check=True)
    with tarfile.open(package) as tar:
        tar.getmembers()
        end = tar.offset
    with open(package, "rb") as stream:
        data = stream.read(end)
    # a regular member whose name ends in "/", as old archivers wrote directories
    data += raw_header("./opt/", mode=0o755) + END
    with open(package, "wb") as out:
        out.write(gzip.compress(data) if compression == "z" else data)
    by_gnu_tar = os.path.join(str(scratch_dir), "gnu")
    ours = os.path.join(str(scratch_dir), "ours")
    for top in (by_gnu_tar, ours):
        os.mkdir(top)
        if destination == "with-callers-links":
            callers_links(top)
    subprocess.run([GNU_TAR, "-xf", package, "-C", by_gnu_tar, "--no-same-owner", "--preserve-permissions"],
                   check=True)
    with open(package, "rb") as stream:
        with tarfile.open(fileobj=stream, mode=mode) as tar:
            unpacking = extract_tar_safely(tar, ours, keep_outward_links=keep)
    expected = tree_of(by_gnu_tar)
    assert tree_of(ours) == expected
    assert expected[0]["bin/cli"][:2] == ("link", "../lib/cli.js") and ["bin/tool", "bin/tool-again"] in expected[1]
    assert expected[0]["lib/x/libx.so.0"][:2] == ("link", "libx.so.1") and expected[0]["opt"][0] == stat.S_IFDIR
    assert "tool 1.0" not in expected[0]
    if tar_format == "posix":
        assert expected[0]["bin/cli"][2] % 10 ** 9 and expected[0]["lib/cli.js"][3] % 10 ** 9
    if destination == "with-callers-links":
        assert expected[0]["data"][:2] == ("link", "/abs/outside")
        assert expected[0]["sub/abs"][:2] == ("link", "/etc/hostname")
    assert open(os.path.join(ours, "lib64", "x", "libx.so"), "rb").read() == b"so"
    if keep:
        # counted, and the first ones named; the same package is refused where the rule stays, naming them all
        assert unpacking.outward == len(OUTWARD_LINKS) and sorted(unpacking.outward_names) == sorted(OUTWARD_LINKS)
        shutil.rmtree(ours)
        with open(package, "rb") as stream:
            with tarfile.open(fileobj=stream, mode=mode) as tar:
                with pytest.raises(tarfile.TarError) as refusal:
                    extract_tar_safely(tar, ours)
        named = str(refusal.value)
        assert all(repr(name) in named for name, target in OUTWARD_LINKS.items() if "/" in target), named
        assert links_leading_outside(ours) == []


@pytest.mark.skipif(not os.access(GNU_TAR, os.X_OK), reason="GNU tar is not installed")
@pytest.mark.parametrize("mode", ["r:*", "r|*"])
def test_gnu_tar_incremental_archives_unpack_as_gnu_tar_unpacks_them(scratch_dir, mode):
    # the directories of an incremental archive list their contents in their data: each was made as a file, and
    # the members below it refused ("runs through the non-directory")
    source = os.path.join(str(scratch_dir), "src")
    tool_tree(source)
    package = os.path.join(str(scratch_dir), "tool.tar")
    subprocess.run([GNU_TAR, "-c", "-g", os.path.join(str(scratch_dir), "listed"), "-f", package, "-C", source, "."],
                   check=True)
    by_gnu_tar = os.path.join(str(scratch_dir), "gnu")
    os.mkdir(by_gnu_tar)
    subprocess.run([GNU_TAR, "-xf", package, "-C", by_gnu_tar, "--no-same-owner", "--preserve-permissions"],
                   check=True)
    ours = os.path.join(str(scratch_dir), "ours")
    with open(package, "rb") as stream:
        with open_tar(fileobj=stream, mode=mode) as tar:
            extract_tar_safely(tar, ours)
    expected = tree_of(by_gnu_tar)
    assert tree_of(ours) == expected
    assert expected[0]["lib/x"][0] == stat.S_IFDIR and expected[0]["lib/x/libx.so.1"][2] == b"so"


@pytest.mark.skipif(not os.access(GNU_TAR, os.X_OK), reason="GNU tar is not installed")
@pytest.mark.parametrize("tar_format", ["gnu", "posix", "posix-0.0", "posix-0.1"])
@pytest.mark.parametrize("mode", ["r:*", "r|*"])
@pytest.mark.parametrize("pieces", [3, 30], ids=["few-pieces", "many-pieces"])
def test_gnu_tar_sparse_files_unpack_as_gnu_tar_unpacks_them(scratch_dir, tar_format, mode, pieces):
    # with many pieces the old GNU format's map goes on in extension blocks after the header, which its stored
    # size does not count
    source = os.path.join(str(scratch_dir), "src")
    os.mkdir(source)
    with open(os.path.join(source, "disk.img"), "wb") as out:
        for index in range(pieces):
            out.seek(index * (12 << 20) // pieces)
            out.write(b"piece %d" % index)
        out.truncate(12 << 20)
    with open(os.path.join(source, "after"), "wb") as out:
        out.write(b"after")
    package = os.path.join(str(scratch_dir), "sparse.tar")
    tar_format, _, version = tar_format.partition("-")
    options = ["--sparse-version=" + version] if version else []
    subprocess.run([GNU_TAR, "--sparse", "--format=" + tar_format] + options + ["-cf", package, "-C", source, "."],
                   check=True)
    by_gnu_tar = os.path.join(str(scratch_dir), "gnu")
    os.mkdir(by_gnu_tar)
    subprocess.run([GNU_TAR, "-xf", package, "-C", by_gnu_tar], check=True)
    ours = os.path.join(str(scratch_dir), "ours")
    with open(package, "rb") as stream:
        with open_tar(fileobj=stream, mode=mode) as tar:
            extract_tar_safely(tar, ours)
    assert tree_of(ours) == tree_of(by_gnu_tar)
    assert written_inside(ours)[0] <= written_inside(by_gnu_tar)[0] + (1 << 16)


# Headers as GNU tar reads them ------------------------------------------------------------------------------------

# Pax times, as GNU tar reads them: nine digits of a fraction count, what follows a number is not read, one that is
# no time leaves the header's.
PAX_TIMES = ["1600000000.123456789", "1400000000", "-1.5", "1.1234567899", "-1.0000000001", "12abc", "1e9",
             "1.", "-0.000000001", "abc", ".5", "+1", "99999999999999999999"]


def gnu_tar_unpacks(data, scratch, name):
    """(GNU tar's exit status, the tree it unpacked) of the archive `data`."""
    path = os.path.join(scratch, name + ".tar")
    with open(path, "wb") as out:
        out.write(data)
    top = os.path.join(scratch, name + ".gnu")
    os.mkdir(top)
    run = subprocess.run([GNU_TAR, "-xf", path, "-C", top, "--no-same-owner", "--preserve-permissions"],
                         stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    return run.returncode, tree_of(top)


def ours_unpacks(data, scratch, name, reading="file"):
    """(the refusal or None, the tree the module unpacked) of the archive `data`, opened with open_tar."""
    top = os.path.join(scratch, name + ".ours")
    seekable, mode = READINGS[reading]
    try:
        with open_tar(fileobj=Counted(data, seekable), mode=mode) as tar:
            extract_tar_safely(tar, top)
        refusal = None
    except tarfile.TarError as ex:
        refusal = str(ex)
    return refusal, tree_of(top) if os.path.isdir(top) else None


def generated_header_chain(rng):
    """Files, directories and links, each behind a run of long names, long links, extended and global headers in
    any order, some repeated, some saying a keyword twice, naming, sizing and timing it; its data as GNU tar steps
    over them. A global "path" names every member after it that has no "path" of its own: those are files and
    links, which take each other's place; directories have a name of their own."""
    data = b""
    global_said = {}
    for index in range(rng.randint(1, 5)):
        kind = rng.choice([b"0", b"0", b"5", b"2"])
        said = {}
        for extension in rng.choices("LKxxgg", k=rng.randint(0, 5)):
            if extension in "LK":
                data += long_name("%s%d-%d" % (extension, index, rng.randrange(3)), extension.encode())
                continue
            records, again = {}, []
            for keyword, choices in (("path", ["p%d-%d" % (index, n) for n in range(3)]),
                                     ("linkpath", ["lp%d" % n for n in range(3)]), ("mtime", PAX_TIMES),
                                     ("size", ["0", "3", "700"]), ("GNU.sparse.name", ["s%d" % index])):
                # (a global sparse name would name every member after it, directories too)
                if rng.random() < (0.35 if keyword != "GNU.sparse.name" else 0.15 if extension == "x" else 0):
                    records[keyword] = rng.choice(choices)
                    if rng.random() < 0.2:
                        # said again: an extended header's last value counts, a global header's first (but
                        # for a time that is none, which leaves the one before)
                        again.append((keyword, rng.choice(choices)))
            data += pax(sorted(records.items()) + again, extension.encode())
            if extension == "x":
                records.update((keyword, value) for keyword, value in again if keyword != "mtime")
            if extension == "g":
                global_said = records
            else:
                said = records
        if kind == DIRECTORY_KIND:
            said["path"] = "dir%d" % index
            data += pax(sorted(said.items()))
        size = said.get("size", global_said.get("size"))
        size = int(size) if size is not None else rng.choice([0, 5, 513])
        content = (b"%d" % index) * size if kind == b"0" else b""
        data += raw_header("h%d" % index, kind, len(content) if kind == b"0" else 0,
                           linkname="t%d" % index, mode=0o755 if kind == DIRECTORY_KIND else 0o644,
                           patches=[(136, number_field(1500000000 + index, 12))]) + padded(content[:size])
    return data + END


DIRECTORY_KIND = b"5"


@pytest.mark.skipif(not os.access(GNU_TAR, os.X_OK), reason="GNU tar is not installed")
def test_generated_header_chains_name_members_as_gnu_tar_does(scratch_dir):
    # only the last extended header before a member counts, a later global header replaces an earlier one, a
    # global path wins over a GNU long name, a sparse name over a path, a global size sizes every member after it,
    # a pax time is read to the nanosecond as GNU tar reads it: each archive unpacks into the tree GNU tar
    # unpacks, read as a file, a stream and a pipe
    rng = random.Random(20261229)
    scratch = str(scratch_dir)
    compared = 0
    for case in range(300):
        data = generated_header_chain(rng)
        status, expected = gnu_tar_unpacks(data, scratch, str(case))
        reading = sorted(READINGS)[case % len(READINGS)]
        refusal, ours = ours_unpacks(data, scratch, str(case), reading)
        if status == 0:
            assert refusal is None, (refusal, data)
        if refusal is None:
            assert ours == expected, data
            compared += 1
    assert compared > 250, compared


@pytest.mark.parametrize("headers, names", [
    (lambda: pax([("path", "p"), ("GNU.sparse.name", "s")]) + raw_header("f", size=1) + padded(b"x") +
     pax([("GNU.sparse.name", "l")]) + raw_header("h", b"2", linkname="s") + END, ["l", "s"]),
    # a global one, over an extended header's path and a long name, for every member after it but one whose
    # extended header has one
    (lambda: pax([("GNU.sparse.name", "g")], b"g") + pax([("path", "p")]) + raw_header("f", size=1) + padded(b"x") +
     long_name("long") + raw_header("f2", size=1) + padded(b"y") + pax([("GNU.sparse.name", "x\0y")]) +
     raw_header("f3", size=1) + padded(b"z") + END, ["g", "x"]),
], ids=["extended", "global"])
def test_a_sparse_name_names_any_member(scratch_dir, headers, names):
    # as GNU tar names them, whether the member is sparse or not
    data = headers()
    refusal, ours = ours_unpacks(data, str(scratch_dir), "named")
    assert refusal is None, refusal
    assert sorted(ours[0]) == names
    if os.access(GNU_TAR, os.X_OK):
        assert gnu_tar_unpacks(data, str(scratch_dir), "named") == (0, ours)


def test_pax_times_are_read_as_gnu_tar_reads_them(scratch_dir):
    scratch = str(scratch_dir)
    for index, text in enumerate(PAX_TIMES):
        data = pax([("mtime", text)]) + raw_header("f", size=1) + padded(b"x") + pax([("mtime", text)]) + \
            raw_header("l", b"2", linkname="f") + END
        refusal, ours = ours_unpacks(data, scratch, str(index))
        assert refusal is None, refusal
        if os.access(GNU_TAR, os.X_OK):
            assert ours == gnu_tar_unpacks(data, scratch, str(index))[1], text
    assert ours_unpacks(pax([("mtime", "-1.0000000001")]) + raw_header("f") + END, scratch, "ns")[1][0]["f"][3] == \
        -1000000001


@pytest.mark.parametrize("headers", [
    # the device numbers of what is no device, the size of a hard link
    lambda: raw_header("f", size=1, patches=[(329, b"zzzzzzz\0"), (337, b"\xffzz\0")]) + padded(b"x") +
    raw_header("h", b"1", linkname="f", patches=[(124, b"zzzzzzzzzzz\0")]) + raw_header(
        "l", b"2", linkname="f", patches=[(329, b"zz\0")]) + raw_header("d", b"5", mode=0o755,
                                                                        patches=[(337, b"z\0")]) + END,
    # a hard link's size, negative: not a size of data
    lambda: raw_header("f", size=1) + padded(b"x") + raw_header("h", b"1", size=-512, linkname="f") + END,
    # the size of a regular member named as a directory (it is one): what follows its header is the next header
    lambda: raw_header("d/", size=1024, mode=0o755) + raw_header("d/f", size=1) + padded(b"x") +
    pax([("path", "e/"), ("size", "512")]) + raw_header("e", mode=0o755) + raw_header("g", size=1) + padded(b"y") +
    END,
], ids=["damaged", "negative-hard-link-size", "size-of-a-regular-member-named-as-a-directory"])
def test_fields_a_member_does_not_use_are_not_read(scratch_dir, headers):
    data = headers()
    refusal, ours = ours_unpacks(data, str(scratch_dir), "unused")
    assert refusal is None, refusal
    if os.access(GNU_TAR, os.X_OK):
        assert gnu_tar_unpacks(data, str(scratch_dir), "unused") == (0, ours)


def ustar_header(name, kind=b"0", size=0, patches=()):
    return raw_header(name, kind, size, patches=[(257, USTAR)] + list(patches))


def sparse_map(pairs, room=None):
    # the records of a sparse map of format 0.1 with room for its entries
    return [("GNU.sparse.numblocks", str(len(pairs) if room is None else room)),
            ("GNU.sparse.map", ",".join("{},{}".format(*pair) for pair in pairs))]


def entry(offset, length):
    return number_field(offset, 12) + number_field(length, 12)


AFTER = raw_header("after", size=1) + padded(b"z") + END

# (headers, what is unpacked: the regular files and their contents, or None for a refusal)
SIZES_AND_MAPS = {
    # the sparse size of a member that is not sparse is its size, of its data and of what is stepped over
    "sparse-size-of-a-file": (lambda: pax([("GNU.sparse.realsize", "5")]) + raw_header("f", size=1) + padded(b"a"),
                              {"f": b"a\0\0\0\0"}),
    "sparse-size-steps": (lambda: pax([("GNU.sparse.size", "0")]) + raw_header("f", size=1024) +
                          raw_header("inner", size=1) + padded(b"i"), {"f": b"", "inner": b"i"}),
    # a pax sparse map is one only after a header of ustar's magic, where no other archiver's times stand
    "map-of-a-gnu-header": (lambda: pax([("GNU.sparse.size", "5")] + sparse_map([(2, 1)])) +
                            raw_header("f", size=1) + padded(b"a"), {"f": b"a\0\0\0\0"}),
    "map-of-other-times": (lambda: pax([("GNU.sparse.size", "5")] + sparse_map([(2, 1)])) + ustar_header(
        "f", size=1, patches=[(476, b"00000000000 "), (488, b"00000000000 ")]) + padded(b"a"), {"f": b"a\0\0\0\0"}),
    # the records of a map in the order GNU tar applies them (a global header's last first); each piece from blocks
    # of its own; an entry of no length cuts the file; the map sizes the file, whatever size is said
    "map-records-in-order": (lambda: pax([("GNU.sparse.size", "9")] + sparse_map([(2, 1)], room=3) +
                                         [("GNU.sparse.offset", "5"), ("GNU.sparse.numbytes", "1")]) +
                             ustar_header("f", size=1024) + padded(b"a") + padded(b"b"), {"f": b"\0\0a\0\0b"}),
    "map-of-a-global-header": (lambda: pax(list(reversed(sparse_map([(2, 1)]))), b"g") + pax([("mtime", "1")]) +
                               ustar_header("f", size=1) + padded(b"a"), {"f": b"\0\0a", "after": b"z"}),
    "map-entry-of-no-length": (lambda: pax(sparse_map([(0, 3), (1, 0)])) + ustar_header("f", size=3) +
                               padded(b"abc"), {"f": b"a"}),
    "map-in-data": (lambda: pax([("GNU.sparse.major", "1"), ("GNU.sparse.minor", "1"),
                                 ("GNU.sparse.realsize", "9")]) + ustar_header("f", size=1536) +
                    padded(b"2\n0\n1\n5\n1\n") + padded(b"a") + padded(b"b"), {"f": b"a\0\0\0\0b"}),
    # a member of whatever type with a pax sparse map is a sparse file
    "sparse-directory": (lambda: pax(sparse_map([(2, 1)])) + ustar_header("d", b"5", size=512) + padded(b"a"),
                         {"d": b"\0\0a"}),
    # an old GNU sparse member is one only after GNU's magic: otherwise a file, named after ustar's prefix
    "old-sparse-in-ustar": (lambda: raw_header("pre", b"5", mode=0o755) + ustar_header(
        "s", b"S", size=1, patches=[(345, b"pre"), (483, b"00000000011\0")]) + padded(b"a"), {"pre/s": b"a"}),
    # its extension blocks follow only a header or block full of entries
    "old-sparse-extension": (lambda: raw_header("s", b"S", size=512, patches=[(386, entry(0, 1)), (482, b"\1"),
                                                                              (483, number_field(5, 12))]) +
                             padded(b"d"), {"s": b"d"}),
    # what GNU tar reports as malformed: a map with no room for its entries, an old one past its size
    "map-without-room": (lambda: pax([("GNU.sparse.size", "5"), ("GNU.sparse.map", "2,1")]) +
                         ustar_header("f", size=1) + padded(b"a"), None),
    "old-sparse-past-its-size": (lambda: raw_header("s", b"S", size=512, patches=[(386, entry(0, 10)),
                                                                                  (483, number_field(5, 12))]) +
                                 padded(b"d" * 10), None),
}


@pytest.mark.parametrize("reading", sorted(READINGS))
@pytest.mark.parametrize("shape", sorted(SIZES_AND_MAPS))
def test_sizes_and_sparse_maps_are_read_as_gnu_tar_reads_them(scratch_dir, shape, reading):
    build, files = SIZES_AND_MAPS[shape]
    data = build() + AFTER
    refusal, ours = ours_unpacks(data, str(scratch_dir), "sized", reading)
    if files is None:
        assert refusal is not None
    else:
        assert refusal is None, refusal
        expected = dict({"after": b"z"}, **files)
        assert dict((name, fields[2]) for name, fields in ours[0].items() if fields[0] == stat.S_IFREG) == expected
    if os.access(GNU_TAR, os.X_OK):
        status, by_gnu_tar = gnu_tar_unpacks(data, str(scratch_dir), "sized")
        if files is None:
            assert status != 0
        else:
            assert (status, by_gnu_tar) == (0, ours)


@pytest.mark.parametrize("head, compression", [(b"\x28\xb5\x2f\xfd", "zstd"), (b"\x04\x22\x4d\x18", "lz4"),
                                               (b"\x02\x21\x4c\x18", "lz4")])
@pytest.mark.parametrize("reading", sorted(READINGS))
def test_a_compression_the_module_does_not_read_is_named(scratch_dir, head, compression, reading):
    # refused as a damaged or cut-short header at offset 0 before
    seekable, mode = READINGS[reading]
    for data in (head + b"\0" * 20, head + bytes(range(256)) * 8):
        with pytest.raises(tarfile.TarError, match="it is compressed with {}, which is not a compression this "
                                                   "module reads".format(compression)):
            with open_tar(fileobj=Counted(data, seekable), mode=mode) as tar:
                read_members(tar)
