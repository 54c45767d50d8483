"""library.python.archive: archives from outside unpack inside their destination or are refused."""

import bz2
import errno
import gzip
import hashlib
import io
import lzma
import os
import random
import re
import shutil
import stat
import subprocess
import tarfile
import tracemalloc

import pytest

from library.python.archive import extract_tar_safely, open_tar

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
    # the map ahead of the data, in the stored member's data; the real name and size in the extended header
    listed = "{}\n".format(len(info.sparse)) + "".join("{}\n{}\n".format(*block) for block in info.sparse)
    listed = listed.encode() + b"\0" * (-len(listed) % tarfile.BLOCKSIZE)
    data = listed + b"x" * sum(length for _, length in info.sparse)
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


class Metered(object):
    """Archive bytes as a file object that fails the test when tarfile asks for far more than there is: a read
    to the end, one larger than the whole, or reading it all over many times (a loop)."""

    def __init__(self, data):
        self.stream = io.BytesIO(data)
        self.largest = max(4 * len(data), 2 << 20)      # a chunk of member data is 1 MiB
        self.left = 16 * len(data) + (1 << 16)

    def read(self, size=-1):
        if size is None or not 0 <= size <= self.largest:
            raise Unbounded("a read of {} bytes".format(size))
        data = self.stream.read(size)
        self.left -= len(data)
        if self.left < 0:
            raise Unbounded("the archive read over and over")
        return data

    def seek(self, *args):
        return self.stream.seek(*args)

    def tell(self):
        return self.stream.tell()

    def seekable(self):
        return True


def unpack(data, destination, opener=tarfile.open):
    with opener(fileobj=Metered(data), mode="r:*") as tar:
        extract_tar_safely(tar, destination)


def written_inside(destination):
    """The bytes the files inside take on disk, and how many files there are."""
    inodes = {}
    for root, _, files in os.walk(destination):
        for name in files:
            st = os.lstat(os.path.join(root, name))
            if stat.S_ISREG(st.st_mode):
                inodes[st.st_ino] = st.st_blocks * 512
    return sum(inodes.values()), len(inodes)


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
    FIFOs, modes with set-user or set-group ids, the sticky bit or write for group or others, directories their
    owner cannot list, enter or change (the tree could not be removed)."""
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
            elif stat.S_IMODE(mode) & 0o7022 or (stat.S_ISDIR(mode) and stat.S_IMODE(mode) & 0o700 != 0o700):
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
    data = archive_bytes(members)
    try:
        unpack(data, canary.destination)
    except tarfile.TarError as ex:
        refusal = str(ex)
        assert names_in(refusal, members), refusal
    assert canary.unchanged(), members
    assert faults_inside(canary.destination) == [], members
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
        if kind == tarfile.REGTYPE:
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
    # deeper than the tree's users (the size listing, removal) can walk
    ([member("a/" * 257 + "f", size=1)], "has a name more than 256 directories deep"),
], ids=["dotdot", "absolute", "empty", "the-destination", "fifo", "device", "absolute-link", "long-link",
        "link-out", "hard-link-to-nothing", "hard-link-to-replaced-file", "through-link", "through-file",
        "link-over-full-directory", "refusal-after-outward-link", "too-deep"])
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


class Pipe(Metered):
    """Metered archive bytes that can only be read on, as from a pipe."""

    def seekable(self):
        return False

    def seek(self, *args):
        raise io.UnsupportedOperation("seek")


END = b"\0" * (2 * tarfile.BLOCKSIZE)


def with_global_headers(keywords, info):
    buffer = io.BytesIO()
    with tarfile.open(fileobj=buffer, mode="w", format=tarfile.PAX_FORMAT, pax_headers=keywords) as tar:
        tar.addfile(info)
    return buffer.getvalue()


READINGS = {"file": (Metered, "r:*"), "stream": (Metered, "r|*"), "pipe": (Pipe, "r|*")}


@pytest.mark.parametrize("compress", [gzip.compress, bz2.compress, lzma.compress], ids=["gz", "bz2", "xz"])
@pytest.mark.parametrize("reading", sorted(READINGS))
def test_damaged_compressed_archives_raise_tar_errors(scratch_dir, compress, reading):
    # cut anywhere, or with a byte changed, a compressed archive is unpacked or refused with a TarError
    canary = Canary(scratch_dir)
    source, mode = READINGS[reading]
    data = compress(archive_bytes([member("first", size=600), member("second", size=3000)]))
    damaged = [data[:cut] for cut in range(0, len(data), max(1, len(data) // 40))]
    damaged += [data[:at] + bytes([data[at] ^ 0x55]) + data[at + 1:] for at in range(0, len(data), 7)]
    for sample in [data] + damaged:
        try:
            with open_tar(fileobj=source(sample), mode=mode) as tar:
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
    source, mode = READINGS[reading]
    header = member("again").tobuf(tarfile.GNU_FORMAT, "utf-8", "surrogateescape")
    data = bz2.compress(header * 10000 + END)
    destination = os.path.join(str(scratch_dir), "dest")
    tracemalloc.start()
    try:
        with open_tar(fileobj=source(data), mode=mode) as tar:
            extract_tar_safely(tar, destination)
        peak = tracemalloc.get_traced_memory()[1]
    finally:
        tracemalloc.stop()
    assert os.listdir(destination) == ["again"]
    assert peak < 3 << 20, peak


def gnu_header(info, patches=()):
    """The GNU-format header blocks of `info`, the last block patched at (offset, bytes) with its checksum made
    again: for the fields tarfile does not write."""
    blocks = bytearray(info.tobuf(tarfile.GNU_FORMAT, "utf-8", "surrogateescape"))
    last = len(blocks) - tarfile.BLOCKSIZE
    for offset, data in patches:
        blocks[last + offset:last + offset + len(data)] = data
    blocks[last + 148:last + 156] = b" " * 8
    blocks[last + 148:last + 156] = b"%06o\0 " % sum(blocks[last:])
    return bytes(blocks)


def damaged(header):
    return bytes([header[0] ^ 1]) + header[1:]


def pax_header(info):
    return info.tobuf(tarfile.PAX_FORMAT, "utf-8", "surrogateescape")


HOSTILE_HEADERS = {
    # a size that would make tarfile step back to this header or an earlier one, for ever
    "negative-size": (lambda: gnu_header(member("second", size=-512)) + END, "'second' has a negative size"),
    "negative-pax-size": (lambda: pax_header(member("second", size=-1536)) + END, "'second' has a negative size"),
    # an extended header claiming 16 TiB (read at once, or to the end of a stream)
    "huge-extended-header": (lambda: gnu_header(member("././@PaxHeader", tarfile.XHDTYPE, size=1 << 44)) + END,
                             "take more than 1048576 bytes"),
    "negative-long-name": (lambda: gnu_header(member("././@LongLink", tarfile.GNUTYPE_LONGNAME, size=-512)) +
                           gnu_header(member("x")) + END, "has a negative size"),
    # an old GNU sparse header announcing one more block of its map, at the end of the archive
    "sparse-map-cut-short": (lambda: gnu_header(member("s", tarfile.GNUTYPE_SPARSE), [(482, b"\1")]),
                             r"Cannot read the (first member|member after 'first'): IndexError"),
    "headers-nested-deep": (lambda: gnu_header(member("././@PaxHeader", tarfile.XHDTYPE)) * 40 +
                            gnu_header(member("x")) + END, "More than 32 headers"),
    # a header whose checksum fails: tarfile ended the archive there, leaving out the members after it
    "damaged-header": (lambda: damaged(gnu_header(member("two"))) + gnu_header(member("three")) + END,
                       "The header at offset [0-9]+ is damaged"),
    # global headers that tarfile would apply and copy for every member after them (40,000 keywords in 45 KiB
    # of bzip2 made 10,000 empty members cost a minute)
    "global-keywords": (lambda: with_global_headers({"k%d" % i: "v" for i in range(65)}, member("x")),
                        "'x' comes after global headers of more than 64 keywords"),
}


@pytest.mark.parametrize("shape", sorted(HOSTILE_HEADERS))
@pytest.mark.parametrize("where, opener", [("after-a-member", tarfile.open), ("after-a-member", open_tar),
                                           ("first", open_tar)], ids=["tarfile.open", "open_tar", "first"])
def test_hostile_headers_are_refused_within_bounds(scratch_dir, shape, where, opener):
    # the header is refused before tarfile reads what it claims, loops or raises anything but a TarError;
    # an archive opened with tarfile.open is protected from its second member on, one opened with open_tar
    # from its first
    canary = Canary(scratch_dir)
    build, refused = HOSTILE_HEADERS[shape]
    data = build()
    if where == "after-a-member":
        data = gnu_header(member("first")) + data
    with pytest.raises(tarfile.TarError) as refusal:
        unpack(data, canary.destination, opener)
    assert re.search(refused, str(refusal.value)), str(refusal.value)
    assert canary.unchanged() and faults_inside(canary.destination) == []


def test_chains_of_long_links_are_walked_once(scratch_dir, monkeypatch):
    # 100 links, each a walk of 200 components ending in the next link: judging each link by walking its whole
    # chain (up to the kernel's 40 links) looked up 40 times more than the texts hold (16 s of CPU for 2 KiB of
    # bzip2 with 400 such links)
    canary = Canary(scratch_dir)
    links = [member("l%03d" % index, tarfile.SYMTYPE, "a/../" * 100 + "l%03d" % (index + 1)) for index in range(100)]
    looked_up = []
    real_stat = os.stat

    def counted_stat(*args, **kwargs):
        looked_up.append(args[0])
        return real_stat(*args, **kwargs)

    monkeypatch.setattr(os, "stat", counted_stat)
    refusal = unpack_and_judge(canary, [member("a", tarfile.DIRTYPE)] + links)
    monkeypatch.undo()
    assert "outside the destination or into a loop" in refusal
    # each text walked once, a lookup per component
    assert len(looked_up) <= 4 * sum(len(info.linkname.split("/")) for info in links), len(looked_up)
    # the kernel follows the last 40 links; the rest are removed (those removed early are missing for the others)
    assert os.path.islink(os.path.join(canary.destination, "l099"))


def test_sparse_members_are_made_sparse(scratch_dir):
    # the holes of a sparse member are not written: a size declared in a few bytes costs no work
    canary = Canary(scratch_dir)
    size = 1 << 26
    assert unpack_and_judge(canary, [sparse_member("holes", [(0, 2), (size // 2, 1), (size - 2, 2)], size),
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


@pytest.mark.skipif(not os.access(GNU_TAR, os.X_OK), reason="GNU tar is not installed")
@pytest.mark.parametrize("tar_format", ["gnu", "posix"])
@pytest.mark.parametrize("mode", ["r:*", "r|*"])
def test_gnu_tar_sparse_files_unpack_as_gnu_tar_unpacks_them(scratch_dir, tar_format, mode):
    source = os.path.join(str(scratch_dir), "src")
    os.mkdir(source)
    with open(os.path.join(source, "disk.img"), "wb") as out:
        for offset, data in ((0, b"head"), (3 << 20, b"middle"), (9 << 20, b"tail")):
            out.seek(offset)
            out.write(data)
        out.truncate(12 << 20)
    package = os.path.join(str(scratch_dir), "sparse.tar")
    subprocess.run([GNU_TAR, "--sparse", "--format=" + tar_format, "-cf", package, "-C", source, "."], check=True)
    by_gnu_tar = os.path.join(str(scratch_dir), "gnu")
    os.mkdir(by_gnu_tar)
    subprocess.run([GNU_TAR, "-xf", package, "-C", by_gnu_tar], check=True)
    ours = os.path.join(str(scratch_dir), "ours")
    with open(package, "rb") as stream:
        with open_tar(fileobj=stream, mode=mode) as tar:
            extract_tar_safely(tar, ours)
    assert tree_of(ours) == tree_of(by_gnu_tar)
    assert written_inside(ours)[0] <= written_inside(by_gnu_tar)[0] + (1 << 16)
