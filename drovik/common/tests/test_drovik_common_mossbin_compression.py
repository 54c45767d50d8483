"""drovik.common.mossbin.compression and the tar helpers of drovik.common.mossbin,
checked against GNU tar, gzip, md5sum and sha1sum on generated archives."""

import gzip
import io
import mimetypes
import os
import random
import re
import struct
import subprocess
import tarfile
import tempfile
import zlib

import pytest

from library.python.archive import HeaderReader, extract_tar_safely, open_tar

from drovik.common import mossbin
from drovik.common.mossbin.compression import CompressionType, Index as BaseIndex, archive_type
from drovik.common.mossbin.compression.gzip import DEFAULT_SPAN, WIN_SIZE, Index, ZException
from drovik.common.mossbin.schema import FileType

LONG_NAME = "deep/" + "n" * 150 + ".bin"


def _make_tree(root):
    rnd = random.Random(7)
    tree = os.path.join(root, "tree")
    os.makedirs(os.path.join(tree, "deep", "er"))
    os.makedirs(os.path.join(tree, "void"))
    files = {
        "text.log": b"".join(b"line %d of a compressible log\n" % i for i in range(200000)),
        "random.bin": bytes(rnd.getrandbits(8) for _ in range(600000)),
        "deep/er/small.txt": b"small\n",
        LONG_NAME: bytes(rnd.getrandbits(8) for _ in range(70000)) * 40,
        "exec.sh": b"#!/bin/sh\necho hi\n",
        "empty": b"",
    }
    for name, data in files.items():
        with open(os.path.join(tree, name), "wb") as f:
            f.write(data)
    os.chmod(os.path.join(tree, "exec.sh"), 0o755)
    os.symlink("text.log", os.path.join(tree, "link"))
    return tree, files


@pytest.fixture(scope="module")
def archive(tmp_path_factory):
    root = str(tmp_path_factory.mktemp("archive"))
    tree, files = _make_tree(root)
    path = os.path.join(root, "tree.tar.gz")
    subprocess.check_call(["tar", "--format=gnu", "-czf", path, "-C", root, "tree"])
    plain = subprocess.check_output(["gzip", "-dc", path])
    with open(path, "rb") as f:
        data = f.read()
    return {"root": root, "path": path, "data": data, "plain": plain, "files": files}


def _build(data, piece=100000, span=DEFAULT_SPAN):
    index = Index(span=span)
    out = b"".join(index.build(data[i:i + piece]) for i in range(0, len(data), piece))
    return index, out


def test_build_passes_the_stream_through_in_whole_windows(archive):
    index = Index()
    data = archive["data"]
    first = index.build(data[:20000])
    # Nothing is handed out before a window fills.
    assert len(first) % WIN_SIZE == 0
    rest = b"".join(index.build(data[i:i + 7777]) for i in range(20000, len(data), 7777))
    assert first + rest == archive["plain"]
    assert len(index) == (len(archive["plain"]) - 1) // DEFAULT_SPAN + 1 or len(index) > 1
    offsets = [p.offset for p in index.points]
    assert offsets[0] == 0 and offsets == sorted(offsets)
    assert all(b - a > DEFAULT_SPAN for a, b in zip(offsets, offsets[1:]))
    with pytest.raises(ZException, match="zlib error: STREAM_END"):
        index.build(b"more")


def test_small_archive_has_one_point_at_zero(tmp_path):
    (tmp_path / "f").write_bytes(b"x" * 1000)
    path = str(tmp_path / "a.tgz")
    subprocess.check_call(["tar", "-czf", path, "-C", str(tmp_path), "f"])
    index, _ = _build(open(path, "rb").read())
    assert len(index) == 1 and index.points[0].offset == 0 and index.points[0].window == b""


def test_stored_form(archive):
    index, _ = _build(archive["data"])
    stored = index.dump()
    assert stored[:1] == b"\x02"
    payload = zlib.decompress(stored[1:], -15)
    count, = struct.unpack_from("<Q", payload)
    assert count == len(index)
    pos = 8
    for point in index.points:
        offset, comp_offset, bits, length = struct.unpack_from("<QQBH", payload, pos)
        pos += 19
        assert (offset, comp_offset, bits) == (point.offset, point.comp_offset, point.bits)
        assert payload[pos:pos + length] == point.window
        pos += length
    assert pos == len(payload)
    assert BaseIndex.load(stored) == index and Index.load(stored) == index
    with pytest.raises(ValueError, match="unknown compression type 7"):
        BaseIndex.load(b"\x07")


def test_dump_keeps_only_points_needed(archive):
    index, _ = _build(archive["data"], span=256 * 1024)
    points = index.points
    assert len(points) >= 4
    between = [points[1].offset + 1, points[1].offset + 10, points[2].offset - 1]
    assert Index.load(index.dump(between)).points == [points[1]]
    exact = [points[2].offset, points[0].offset, points[3].offset + 5]
    assert Index.load(index.dump(exact)).points == [points[0], points[2], points[3]]
    assert index.get_point(points[2].offset) is points[2]
    assert index.get_point(points[2].offset - 1) is points[1]


def _tar_blocks(path):
    listing = subprocess.check_output(["tar", "-tvR", "-zf", path]).decode()
    blocks = {}
    for line in listing.splitlines():
        if "** Block of NULs **" in line:
            continue
        block, rest = line.split(": ", 1)
        name = rest.split(None, 5)[5].split(" -> ")[0].rstrip("/")
        blocks[name] = int(block.split()[1])
    return blocks


def test_header_offsets_agree_with_tar(archive):
    plain = io.BytesIO(archive["plain"])
    headers = {info.name.rstrip("/"): info for info, fileobj in _read_all(plain)}
    blocks = _tar_blocks(archive["path"])
    assert {name: info.offset // 512 for name, info in headers.items()} == blocks
    assert headers["tree/" + LONG_NAME].offset_data > headers["tree/" + LONG_NAME].offset + 1024


def _read_all(stream):
    for info, fileobj in mossbin.TARReader(stream, None, hashes_calculator_factory=None):
        if fileobj is not None:
            fileobj.read()
        yield info, fileobj


def test_extract_equals_tar_member(archive):
    collector = mossbin.TgzMetaCollector()
    data = archive["data"]
    for i in range(0, len(data), 65536):
        collector.process(data[i:i + 65536])
    records = {r.path: r for r in collector.metadata}
    assert collector.offsets == {r.offset for r in records.values() if r.type == FileType.FILE}
    index = Index.load(collector.index.dump(collector.offsets))
    assert len(index) <= len(collector.index)
    for name in archive["files"]:
        member = "tree/" + name
        expected = subprocess.check_output(["tar", "-xzf", archive["path"], "-O", member])
        record = records[member]
        if not expected:
            assert record.type == FileType.TOUCH
            continue
        assert record.type == FileType.FILE and record.size == len(expected)
        point = index.get_point(record.offset)
        with open(archive["path"], "rb") as f:
            f.seek(point.comp_offset)
            pieces = list(index.extract(f, point, record.offset, record.size))
        assert b"".join(pieces) == expected
        assert all(len(p) <= WIN_SIZE for p in pieces)


def test_extract_refuses_truncated_input(archive):
    index, _ = _build(archive["data"])
    point = index.points[-1]
    truncated = io.BytesIO(archive["data"][point.comp_offset:point.comp_offset + 1000])
    with pytest.raises(ZException, match="DATA_ERROR"):
        b"".join(index.extract(truncated, point, point.offset, 10 ** 7))
    # Past the end of the stream only what exists is produced.
    f = io.BytesIO(archive["data"][point.comp_offset:])
    tail = b"".join(index.extract(f, point, point.offset, 10 ** 9))
    assert tail == archive["plain"][point.offset:]


def test_metadata_of_a_tar_stream(archive):
    collector = mossbin.TarMetaCollector(hash_calculator_factory=mossbin.HashCalculator)
    plain = archive["plain"]
    for i in range(0, len(plain), 1000):
        collector.process(plain[i:i + 1000])
    by_path = {r.path: r for r in collector.metadata}
    assert [r.path for r in collector.metadata if r.type == FileType.DIR].count("tree") == 1
    assert by_path["tree/void"].type == FileType.DIR and by_path["tree/deep/er"].type == FileType.DIR
    assert by_path["tree/link"].type == FileType.SYMLINK and by_path["tree/link"].symlink == "text.log"
    assert by_path["tree/empty"].type == FileType.TOUCH
    assert by_path["tree/exec.sh"].executable is True and by_path["tree/text.log"].executable is False
    assert by_path["tree/text.log"].mime == "" or by_path["tree/text.log"].mime.startswith("text/")
    assert by_path["tree/exec.sh"].mime == mimetypes.guess_type("exec.sh")[0]
    for name, data in archive["files"].items():
        if not data:
            continue
        record = by_path["tree/" + name]
        path = os.path.join(archive["root"], "tree", name)
        md5 = subprocess.check_output(["md5sum", path]).split()[0].decode()
        sha1 = subprocess.check_output("split -b 4194304 --filter=sha1sum < '{}'".format(path),
                                       shell=True).decode().split()
        sha1 = [s for s in sha1 if s != "-"]
        assert (record.md5, record.sha1_blocks) == (md5, sha1)
        assert plain[record.offset:record.offset + record.size] == data


def test_hash_calculator_matches_tools(tmp_path):
    path = tmp_path / "blob"
    path.write_bytes(os.urandom(4194304 * 2 + 123))
    md5 = subprocess.check_output(["md5sum", str(path)]).split()[0].decode()
    sha1 = [s for s in subprocess.check_output("split -b 4194304 --filter=sha1sum < '{}'".format(path),
                                               shell=True).decode().split() if s != "-"]
    from_file = mossbin.HashCalculator(str(path))
    assert (from_file.md5, from_file.sha1_blocks) == (md5, sha1)
    fed = mossbin.HashCalculator()
    data = path.read_bytes()
    for i in range(0, len(data), 1000003):
        fed.update(data[i:i + 1000003])
    fed.update(b"")
    fed.stop()
    assert (fed.md5, fed.sha1_blocks) == (md5, sha1)
    empty = mossbin.HashCalculator()
    empty.stop()
    assert empty.md5 == mossbin.EMPTY_MD5 and empty.sha1_blocks == ["da39a3ee5e6b4b0d3255bfef95601890afd80709"]


@pytest.mark.parametrize("damage, expected", [
    (lambda data: data[:30] + b"\xff" * 64 + data[94:], "zlib error: DATA_ERROR"),
    (lambda data: b"not gzip at all" * 10, "zlib error: DATA_ERROR"),
])
def test_corrupt_stream_becomes_an_error_record(archive, damage, expected):
    collector = mossbin.TgzMetaCollector()
    collector.process(damage(archive["data"]))
    assert [(r.type, r.path) for r in collector.metadata] == [(FileType.ERROR, expected)]
    assert mossbin.get_metadata_error([None, None] + collector.metadata) == expected


def test_sparse_and_broken_tars_cancel_collection():
    tar = io.BytesIO()
    with tarfile.open(fileobj=tar, mode="w", format=tarfile.GNU_FORMAT) as t:
        info = tarfile.TarInfo("s")
        info.type = tarfile.GNUTYPE_SPARSE
        t.addfile(info)
    collector = mossbin.TarMetaCollector()
    collector.process(tar.getvalue())
    assert collector.metadata[0].path == "Cannot browse tar with sparse files"
    broken = mossbin.TarMetaCollector()
    broken.process(b"x" * 1024)
    assert broken.metadata[0].type == FileType.ERROR


def _header(name, kind=tarfile.REGTYPE, size=0):
    """A GNU-format header block; its size in base-256 (as GNU tar writes a large one), which tarfile also reads
    when it is negative."""
    info = tarfile.TarInfo(name)
    info.type = kind
    block = bytearray(info.tobuf(tarfile.GNU_FORMAT, "utf-8", "surrogateescape"))
    block[124:136] = (b"\xff" if size < 0 else b"\x80") + (size % (1 << 88)).to_bytes(11, "big")
    return _checksummed(block)


def _checksummed(block):
    block = bytearray(block)
    block[148:156] = b" " * 8
    block[148:156] = b"%06o\0 " % sum(block[:tarfile.BLOCKSIZE])
    return bytes(block)


END = b"\0" * (2 * tarfile.BLOCKSIZE)

NEGATIVE = r"(^Member '.*'|the header at offset [0-9]+) has a negative size$"
MALFORMED = r"^Cannot read the first member: the header at offset 0 is an extended header with a damaged record at byte 0$"
TOO_LARGE = r"^Cannot read {}: the header at offset {} begins headers that take more than 1048576 bytes$"
INVALID_SIZE = r"^Member 'r' has an extended header with an invalid size$"
# Headers the collector and the reader refuse, and what they say: a negative size (stepping over the member
# by its size led back to the header, for ever), a long name or link claiming 16 TiB (kept whole until its
# member comes).
HOSTILE_HEADERS = {
    "negative-size": (lambda: _header("a", size=-1024) + END, NEGATIVE),
    "negative-size-after-a-member": (
        lambda: _header("first", size=3) + b"abc".ljust(512, b"\0") + _header("b", size=-512) + END, NEGATIVE),
    "negative-long-name": (
        lambda: _header("././@LongLink", tarfile.GNUTYPE_LONGNAME, size=-512) + _header("c") + END, NEGATIVE),
    "negative-unsupported-type": (lambda: _header("fifo", tarfile.FIFOTYPE, size=-2048) + END, NEGATIVE),
    "huge-long-name": (lambda: _header("././@LongLink", tarfile.GNUTYPE_LONGNAME, size=1 << 44) + END,
                       TOO_LARGE.format("the first member", 0)),
    "huge-long-link": (
        lambda: _header("d") + _header("././@LongLink", tarfile.GNUTYPE_LONGLINK, size=1 << 44) + END,
        TOO_LARGE.format("the member after 'd'", 512)),
    # extended headers: one claiming 16 TiB, a pax size over a negative one (refused as GNU tar refuses it),
    # records whose length runs past the header or does not move on, a size that is not a count of bytes
    "huge-extended-header": (lambda: _header("././@PaxHeader", tarfile.XHDTYPE, size=1 << 44) + END,
                             TOO_LARGE.format("the first member", 0)),
    "pax-size-over-a-negative-size": (
        lambda: _pax(_record(b"size", b"3")) + _header("n", size=-512) + b"abc".ljust(512, b"\0") + END, NEGATIVE),
    "pax-record-past-its-header": (lambda: _pax(b"99 path=x\n") + _header("r") + END, MALFORMED),
    "pax-record-of-length-zero": (lambda: _pax(b"0 path=x\n") + _header("r") + END, MALFORMED),
    "pax-record-without-keyword": (lambda: _pax(b"5 =x\n") + _header("r") + END, MALFORMED),
    "pax-size-not-a-count": (lambda: _pax(_record(b"size", b"-3")) + _header("r") + END, INVALID_SIZE),
    "pax-size-of-no-digits": (lambda: _pax(_record(b"size", b"")) + _header("r") + END, INVALID_SIZE),
    # more digits than a size of an archive has (Python refuses to convert 5000 of them)
    "pax-size-of-5000-digits": (lambda: _pax(_record(b"size", b"1" * 5000)) + _header("r") + END, INVALID_SIZE),
    "pax-length-of-30-digits": (lambda: _pax(b"0" * 29 + b"9 path=x\n") + _header("r") + END, MALFORMED),
    # a name or link target longer than a path can be, from any header (a global header's is given to every
    # member after it)
    "global-name-over-4-KiB": (lambda: _pax(_record(b"path", b"g" * 4096), tarfile.XGLTYPE) + _header("r") + END,
                               "^Member 'g{4095}'... has a name longer than 4095 bytes$"),
    "global-link-over-4-KiB": (
        lambda: _member("a") + _pax(_record(b"linkpath", b"g" * 5000), tarfile.XGLTYPE) +
        _header("r", tarfile.SYMTYPE) + END, "^Member 'r' is a link with a target longer than 4095 bytes$"),
}


def _collect_and_read(monkeypatch, data):
    """(the collector's metadata, the reader's members or the error it raised); each reads at most as many
    headers, and the reader asks for data at most as many times, as the archive has blocks (more would be
    a loop)."""
    left = []

    def counted(function):
        def call(*args):
            left[0] -= 1
            assert left[0] >= 0, "more headers read or data asked for than the archive has blocks"
            return function(*args)
        return call
    monkeypatch.setattr(HeaderReader, "feed", counted(HeaderReader.feed))
    monkeypatch.setattr(mossbin.TARReader, "_read_exact", counted(mossbin.TARReader._read_exact))
    left[:] = [len(data) // tarfile.BLOCKSIZE]
    collector = mossbin.TarMetaCollector()
    for i in range(0, len(data), 700):
        collector.process(data[i:i + 700])
    # (and once more, to find the end)
    left[:] = [2 * len(data) // tarfile.BLOCKSIZE + 1]
    try:
        read = [(info.name, fileobj.read() if fileobj is not None else None)
                for info, fileobj in mossbin.TARReader(io.BytesIO(data), None, hashes_calculator_factory=None)]
    except (tarfile.TarError, mossbin.UnexpectedEndOfFile) as ex:
        read = ex
    monkeypatch.undo()
    return collector.metadata, read


@pytest.mark.parametrize("shape", sorted(HOSTILE_HEADERS))
def test_hostile_headers_are_refused_once(monkeypatch, shape):
    build, refusal = HOSTILE_HEADERS[shape]
    metadata, read = _collect_and_read(monkeypatch, build())
    assert [r.type for r in metadata] == [FileType.ERROR]
    assert re.search(refusal, metadata[0].path), metadata[0].path
    assert isinstance(read, tarfile.TarError) and str(read) == metadata[0].path


def test_damaged_headers_are_read_once(monkeypatch):
    # a small archive with bytes of one of its four headers changed (its checksum made again, so that it is
    # read), sizes among them: each header is read once, and one that the reader refuses ends the collection
    # in an error
    good = (_header("dir/", tarfile.DIRTYPE) + _header("dir/f", size=5) + b"hello".ljust(512, b"\0") +
            _header("././@LongLink", tarfile.GNUTYPE_LONGNAME, size=4) + b"long".ljust(512, b"\0") +
            _header("x") + END)
    rnd = random.Random(2024)
    negative = 0
    for _ in range(300):
        data = bytearray(good)
        start = rnd.choice([0, 512, 1536, 2560])
        for _ in range(rnd.randint(1, 3)):
            at = start + rnd.choice([124, 124, 125, 130, 135, 156, rnd.randrange(0, tarfile.BLOCKSIZE)])
            data[at] = rnd.choice([0x80, 0xff, 0x00, 0x20, ord("7"), rnd.randrange(256)])
        data[start:start + tarfile.BLOCKSIZE] = _checksummed(data[start:start + tarfile.BLOCKSIZE])
        metadata, read = _collect_and_read(monkeypatch, bytes(data))
        if isinstance(read, tarfile.TarError):
            assert [r.type for r in metadata] == [FileType.ERROR], (bytes(data), str(read))
            negative += "negative size" in str(read)
    assert negative > 10


def _gnu_tree(root, sparse, longest=150):
    """A tree with a name of `longest` characters, a link target of as many (120 at most), a hard link and, when
    `sparse`, a file of twelve runs of data between holes (more than a sparse header holds)."""
    tree = os.path.join(root, "t")
    os.makedirs(tree)
    contents = {"t/" + "n" * longest: b"long name", "t/after": b"after the sparse file", "t/zz": b"last"}
    if sparse:
        with open(os.path.join(tree, "sparse"), "wb") as f:
            for run in range(12):
                f.seek(run * 65536)
                f.write(b"run %d" % run)
            f.truncate(12 * 65536)
    for name, data in contents.items():
        with open(os.path.join(root, name), "wb") as f:
            f.write(data)
    os.link(os.path.join(tree, "after"), os.path.join(tree, "hard"))
    os.symlink("l" * min(longest, 120), os.path.join(tree, "link"))
    return contents


@pytest.mark.parametrize("fmt, sparse", [("gnu", False), ("gnu", True), ("oldgnu", False), ("oldgnu", True),
                                         ("posix", False), ("posix", True), ("ustar", False)],
                         ids=["gnu", "gnu-sparse", "oldgnu", "oldgnu-sparse", "posix", "posix-sparse", "ustar"])
def test_readers_take_what_gnu_tar_writes(tmp_path, caplog, fmt, sparse):
    # GNU tar's own formats: long names and link targets in GNU records or pax headers (ustar splits a name of
    # 99 characters in two and holds a link target of as many); a sparse file in an old GNU sparse header with
    # extension blocks, or as pax keywords over a member holding the map and the data. The name of the tar is
    # that of its top directory whichever headers come first (a pax header's own name is made up by tar).
    longest = 99 if fmt == "ustar" else 150
    contents = _gnu_tree(str(tmp_path), sparse, longest)
    path = str(tmp_path / "a.tar")
    subprocess.check_call(["tar", "--format=" + fmt, "--sort=name"] + ([] if fmt == "ustar" else ["-S"]) +
                          ["-cf", path, "-C", str(tmp_path), "t"])
    data = open(path, "rb").read()
    assert mossbin.ChunkedFileObject(iter([data]), len(data)).tar_name == "t"
    if sparse and fmt != "posix":
        header = data.index(b"sparse\0") // 512 * 512
        assert data[header + 156:header + 157] == b"S" and data[header + 482] == 1, "no extension block"
    members = {}
    for info, fileobj in mossbin.TARReader(io.BytesIO(data), None, hashes_calculator_factory=None):
        members[info.name] = fileobj.read() if fileobj is not None else info
    assert {name: content for name, content in members.items() if isinstance(content, bytes)} == contents
    assert sorted(members) == sorted(list(contents) + ["t", "t/link"])
    assert members["t/link"].issym() and members["t/link"].linkname == "l" * min(longest, 120)
    assert [r.getMessage() for r in caplog.records if "unsupported" in r.getMessage()] == (
        ["'t/hard' has unsupported header type: b'1'"] +
        (["'t/sparse' has unsupported header type: b'S'"] if sparse else []))
    collector = mossbin.TarMetaCollector()
    for i in range(0, len(data), 1000):
        collector.process(data[i:i + 1000])
    if sparse:
        assert [(r.type, r.path) for r in collector.metadata] == [(FileType.ERROR, "Cannot browse tar with sparse files")]
        return
    records = {r.path: r for r in collector.metadata}
    assert sorted(records) == sorted(["t", "t/link", "t/hard"] + list(contents))
    assert records["t/link"].symlink == "l" * min(longest, 120)
    for name, content in dict(contents, **{"t/hard": contents["t/after"]}).items():
        assert data[records[name].offset:records[name].offset + records[name].size] == content


def _padded(data):
    return data + b"\0" * (-len(data) % tarfile.BLOCKSIZE)


def _record(keyword, value):
    """A pax record as tarfile writes one: its length counts its own digits."""
    body = b" " + keyword + b"=" + value + b"\n"
    length = len(body)
    while len(str(length)) + len(body) != length:
        length = len(str(length)) + len(body)
    return str(length).encode() + body


def _pax(records, kind=tarfile.XHDTYPE):
    return _header("././@PaxHeader", kind, size=len(records)) + _padded(records)


def _member(name, data=b"", kind=tarfile.REGTYPE, size=None):
    return _header(name, kind, size=len(data) if size is None else size) + _padded(data)


PAX_NAME = "p/" + "q" * 150
# The longest path, in components a file system takes.
LONG_PATH = ("g" * 200 + "/") * 20 + "g" * 75
# Members behind extended headers, and what both readers make of them: (name, size, content, link target).
EXTENDED_MEMBERS = {
    # GNU tar's shape of a member over 8 GiB in the pax format: the size is the pax one, the ustar field is zero
    "pax-size-over-zero": (
        lambda: _pax(_record(b"size", b"3000") + _record(b"path", PAX_NAME.encode())) +
        _header("p/short") + _padded(b"x" * 3000) + _member("next", b"ok") + END,
        [(PAX_NAME, 3000, b"x" * 3000, ""), ("next", 2, b"ok", "")]),
    "pax-link-target": (
        lambda: _pax(_record(b"linkpath", b"t" * 200) + _record(b"comment", b"a=b\nc")) +
        _member("link", kind=tarfile.SYMTYPE) + END,
        [("link", 0, None, "t" * 200)]),
    "global-header-then-long-name": (
        lambda: _pax(_record(b"comment", b"made here"), tarfile.XGLTYPE) +
        _member("././@LongLink", LONG_PATH[:300].encode(), tarfile.GNUTYPE_LONGNAME) + _member("g", b"data") + END,
        [(LONG_PATH[:300], 4, b"data", "")]),
    # an extended header describes the member after it, past a global header between them; what a global header
    # says holds for every member after it, up to the next global header
    "pax-header-then-global-header": (
        lambda: _pax(_record(b"path", b"x-name") + _record(b"size", b"700")) +
        _pax(_record(b"comment", b"made here"), tarfile.XGLTYPE) + _header("short") + _padded(b"x" * 700) +
        _member("next", b"ok") + END,
        [("x-name", 700, b"x" * 700, ""), ("next", 2, b"ok", "")]),
    "global-size-for-every-member": (
        lambda: _pax(_record(b"size", b"5"), tarfile.XGLTYPE) + _member("m", b"abc") + _member("n", b"abc") + END,
        [("m", 5, b"abc\0\0", ""), ("n", 5, b"abc\0\0", "")]),
    "global-name-and-link-target": (
        lambda: _pax(_record(b"path", LONG_PATH.encode()), tarfile.XGLTYPE) + _member("m", b"abc") +
        _pax(_record(b"linkpath", b"t" * 4095), tarfile.XGLTYPE) + _member("l", kind=tarfile.SYMTYPE) + END,
        [(LONG_PATH, 3, b"abc", ""), ("l", 0, None, "t" * 4095)]),
    "global-header-in-the-place-of-the-one-before": (
        lambda: _pax(_record(b"size", b"5"), tarfile.XGLTYPE) + _member("m", b"abc") +
        _pax(_record(b"comment", b"no size"), tarfile.XGLTYPE) + _member("n", b"abc") + END,
        [("m", 5, b"abc\0\0", ""), ("n", 3, b"abc", "")]),
    # a keyword said twice: of an extended header the last value counts, of a global header the first (GNU tar
    # applies those last first), and a time that is none leaves the one before
    "keyword-said-twice": (
        lambda: _pax(_record(b"path", b"g1") + _record(b"size", b"3") + _record(b"path", b"g2") +
                     _record(b"size", b"600"), tarfile.XGLTYPE) + _member("m", b"abc", size=0) +
        _pax(_record(b"path", b"x1") + _record(b"mtime", b"1") + _record(b"path", b"x2") +
             _record(b"mtime", b"none")) + _member("n", b"abc", size=0) + END,
        [("g1", 3, b"abc", ""), ("x2", 3, b"abc", "")]),
    # the last of the pax headers before a member is the one that describes it
    "pax-header-in-the-place-of-the-one-before": (
        lambda: _pax(_record(b"path", b"first") + _record(b"size", b"600")) + _pax(_record(b"comment", b"second")) +
        _member("m", b"abc") + _member("n", b"n") + END,
        [("m", 3, b"abc", ""), ("n", 1, b"n", "")]),
    # a pax name wins over a GNU long name, whichever comes first
    "pax-path-then-long-name": (
        lambda: _pax(_record(b"path", b"pax-name")) +
        _member("././@LongLink", b"long-name", tarfile.GNUTYPE_LONGNAME) + _member("m", b"abc") + END,
        [("pax-name", 3, b"abc", "")]),
    # names and link targets end at a NUL, as those in a header's fields do
    "names-cut-at-nul": (
        lambda: _member("././@LongLink", b"a\0/../x", tarfile.GNUTYPE_LONGNAME) + _member("m", b"abc") +
        _pax(_record(b"path", b"b\0/../../y") + _record(b"linkpath", b"t\0/z")) +
        _member("l", kind=tarfile.SYMTYPE) + END,
        [("a", 3, b"abc", ""), ("b", 0, None, "t")]),
    # what the header of a directory or a link says are its data are read as headers, as GNU tar unpacks them
    # (its listing steps over a symbolic link's)
    "data-of-a-directory-and-links": (
        lambda: _member("d/", _member("d/inside", b"i"), tarfile.DIRTYPE) +
        _member("h", _member("after-h", b"a"), tarfile.LNKTYPE) + _pax(_record(b"linkpath", b"target")) +
        _member("l", _member("after-l", b"l"), tarfile.SYMTYPE) + _member("m", b"abc") + END,
        [("d", 1024, None, ""), ("d/inside", 1, b"i", ""), ("after-h", 1, b"a", ""), ("l", 1024, None, "target"),
         ("after-l", 1, b"l", ""), ("m", 3, b"abc", "")]),
    # and so are those of a regular member named as a directory, which is one
    "data-of-a-regular-member-named-as-a-directory": (
        lambda: _member("r/", _member("r/inside", b"i")) + _pax(_record(b"path", b"s/") + _record(b"size", b"512")) +
        _member("s") + _member("s/inside", b"j") + _member("m", b"abc") + END,
        [("r", 1024, None, ""), ("r/inside", 1, b"i", ""), ("s", 512, None, ""), ("s/inside", 1, b"j", ""),
         ("m", 3, b"abc", "")]),
    # a sparse name names a member, sparse or not, over a path: an extended header's, else a global one's
    "sparse-name-over-a-path": (
        lambda: _pax(_record(b"GNU.sparse.name", b"gs"), tarfile.XGLTYPE) + _pax(_record(b"path", b"p")) +
        _member("m", b"abc") + _pax(_record(b"path", b"q") + _record(b"GNU.sparse.name", b"xs\0/../y")) +
        _member("n", b"n") + END,
        [("gs", 3, b"abc", ""), ("xs", 1, b"n", "")]),
}


def _read_members(data):
    return [(info.name, info.size, fileobj.read() if fileobj is not None else None, info.linkname)
            for info, fileobj in mossbin.TARReader(io.BytesIO(data), None, hashes_calculator_factory=None)
            if info.type != tarfile.XGLTYPE]


def _gnu_tar_view(data):
    """The names of the members but hard links that GNU tar unpacks from the tar `data`, in order (without a
    directory's closing slash), and the contents of its regular files one after the other, as it unpacked them."""
    names, contents = [], []
    with tempfile.TemporaryDirectory() as top:
        listing = subprocess.run(["tar", "-xvvf", "-", "-C", top], input=data, stdout=subprocess.PIPE).stdout
        for line in listing.decode().splitlines():
            if "Creating directory:" in line:
                continue
            if not line.startswith("h"):
                names.append(line.split(None, 5)[5].split(" -> ")[0].rstrip("/"))
            if line.startswith("-") and not line.endswith("/"):
                # by its name from the directory (a name can be as long as a path)
                fd = os.open(top, os.O_RDONLY | os.O_DIRECTORY)
                try:
                    with open(os.open(names[-1], os.O_RDONLY, dir_fd=fd), "rb") as unpacked:
                        contents.append(unpacked.read())
                finally:
                    os.close(fd)
    return names, b"".join(contents)


def _collected_members(data, piece=700):
    """The metadata records of `data` other than directories, by path, from pieces of `piece` bytes."""
    collector = mossbin.TarMetaCollector()
    for i in range(0, len(data), piece):
        collector.process(data[i:i + piece])
    return {r.path: r for r in collector.metadata if r.type != FileType.DIR}, collector.metadata


@pytest.mark.parametrize("shape", sorted(EXTENDED_MEMBERS))
def test_extended_headers_name_and_size_the_next_member(shape):
    build, expected = EXTENDED_MEMBERS[shape]
    data = build()
    assert _read_members(data) == expected
    assert _gnu_tar_view(data) == ([name for name, _, _, _ in expected],
                                   b"".join(content for _, _, content, _ in expected if content))
    records, metadata = _collected_members(data)
    assert sorted(records) == sorted(name for name, _, content, link in expected if content is not None or link)
    dirs = {r.path for r in metadata if r.type == FileType.DIR}
    for name, size, content, link in expected:
        if link:
            assert records[name].symlink == link
        elif content is None:
            assert name in dirs
        else:
            record = records[name]
            assert data[record.offset:record.offset + record.size] == content


def _generated_tar(rnd):
    """A tar of a few members of the types the readers take or step over, each behind a run of GNU long names and
    links, pax and global headers in any order, some repeated (names and targets with a NUL in them, sizes in pax
    records of the member or of every member after a global header), with sizes in the headers of directories and
    links (whose data GNU tar reads as headers)."""
    out = []
    global_size = None
    for i in range(rnd.randint(1, 6)):
        kind = rnd.choice([tarfile.REGTYPE, tarfile.REGTYPE, tarfile.DIRTYPE, tarfile.SYMTYPE, tarfile.LNKTYPE])
        name = ("d%d/" if kind == tarfile.DIRTYPE else "m%d") % i
        size = rnd.choice([0, 1, 511, 512, 700, 1500])
        pax_size = None

        def text(prefix):
            long = rnd.choice(["", "n" * 5, "n" * 200, "/".join(["n" * 199] * 3)])
            return (prefix + long).encode() + rnd.choice([b"", b"\0/../x"])
        for extended in rnd.choices("LKxg", k=rnd.randint(0, 5)):
            if extended in "LK":
                kinds = {"L": tarfile.GNUTYPE_LONGNAME, "K": tarfile.GNUTYPE_LONGLINK}
                out.append(_member("././@LongLink", text(name if extended == "L" else "t"), kinds[extended]))
            elif extended == "x":
                records = [_record(b"comment", b"c" * rnd.randrange(20))]
                pax_size = None
                if rnd.random() < 0.5:
                    records.append(_record(b"path", text(name + "p")))
                if rnd.random() < 0.5:
                    records.append(_record(b"linkpath", text("x")))
                if rnd.random() < 0.5:
                    pax_size = rnd.choice([0, 3, 512, 1000])
                    records.append(_record(b"size", b"%d" % pax_size))
                rnd.shuffle(records)
                out.append(_pax(b"".join(records)))
            else:
                records = [_record(b"comment", b"global")]
                global_size = None
                if rnd.random() < 0.3:
                    global_size = rnd.choice([0, 2, 600])
                    records.append(_record(b"size", b"%d" % global_size))
                out.append(_pax(b"".join(records), tarfile.XGLTYPE))
        said = pax_size if pax_size is not None else global_size
        if kind in (tarfile.DIRTYPE, tarfile.LNKTYPE, tarfile.SYMTYPE):
            stepped = 0
        elif said is not None:
            stepped = said
        else:
            stepped = size
        if said is not None or kind in (tarfile.DIRTYPE, tarfile.LNKTYPE, tarfile.SYMTYPE):
            size = rnd.choice([0, size, 3000])    # what the header's own size field says is not what is read
        out.append(_header(name, kind, size=size) + _padded(bytes([ord("A") + i]) * stepped))
    return b"".join(out) + rnd.choice([END, b""])


def test_generated_tars_read_as_gnu_tar_reads_them():
    rnd = random.Random(2027)
    for _ in range(80):
        data = _generated_tar(rnd)
        read = _read_members(data)
        assert _gnu_tar_view(data) == ([name.rstrip("/") for name, _, _, _ in read],
                                       b"".join(content for _, _, content, _ in read if content)), data
        records, _ = _collected_members(data)
        for name, size, content, link in read:
            if content is not None:
                assert data[records[name].offset:records[name].offset + records[name].size] == content, data
            elif name in records:
                assert (records[name].type, records[name].symlink) in (
                    (FileType.TOUCH, None), (FileType.SYMLINK, link)), data


def _tar_of(members):
    """A tar (GNU format) of `members`: (name, type, link target or data)."""
    buffer = io.BytesIO()
    with tarfile.open(fileobj=buffer, mode="w", format=tarfile.GNU_FORMAT) as tar:
        for name, kind, said in members:
            info = tarfile.TarInfo(name)
            info.type, info.mode = kind, 0o755 if kind == tarfile.DIRTYPE else 0o644
            if kind in (tarfile.SYMTYPE, tarfile.LNKTYPE):
                info.linkname = said
                tar.addfile(info)
            else:
                info.size = len(said)
                tar.addfile(info, io.BytesIO(said))
    return buffer.getvalue()


def _listed_tree(data):
    """The tree the listing of the tar `data` describes, a place's last record counting (records name places as
    their members do, "./a" or "a//b"): "dir", ("link", text) or the contents of a file."""
    tree = {}
    for record in _collected_members(data)[1]:
        assert record.type != FileType.ERROR, record.path
        place = os.path.normpath(record.path)
        if place == ".":
            assert record.type == FileType.DIR
        elif record.type == FileType.DIR:
            tree[place] = "dir"
        elif record.type == FileType.SYMLINK:
            tree[place] = ("link", record.symlink)
        else:
            tree[place] = data[record.offset:record.offset + record.size] if record.type == FileType.FILE else b""
    return tree


def _tree_at(top):
    """The tree under the directory `top`, as _listed_tree gives one."""
    tree = {}
    for root, dirs, files in os.walk(top):
        for name in dirs + files:
            path = os.path.join(root, name)
            if os.path.islink(path):
                tree[os.path.relpath(path, top)] = ("link", os.readlink(path))
            elif os.path.isdir(path):
                tree[os.path.relpath(path, top)] = "dir"
            else:
                with open(path, "rb") as unpacked:
                    tree[os.path.relpath(path, top)] = unpacked.read()
    return tree


def _unpacked_tree(data, top):
    """The tree extract_tar_safely unpacks from the tar `data` into `top`, as _listed_tree gives one; None when it
    refuses the tar."""
    try:
        with open_tar(fileobj=io.BytesIO(data)) as tar:
            extract_tar_safely(tar, top)
    except tarfile.TarError:
        return None
    return _tree_at(top)


@pytest.mark.parametrize("members", [
    # a hard link is the file it names, or the symbolic link
    [("f", tarfile.REGTYPE, b"data"), ("h", tarfile.LNKTYPE, "f"), ("e", tarfile.REGTYPE, b""),
     ("g", tarfile.LNKTYPE, "e"), ("l", tarfile.SYMTYPE, "f"), ("k", tarfile.LNKTYPE, "l")],
    # a member of a type GNU tar does not know is a file
    [("u", b"Z", b"unknown"), ("v", b"N", b"")],
    # a directory again where a file and a link took its place
    [("a", tarfile.DIRTYPE, b""), ("a", tarfile.REGTYPE, b"f"), ("a", tarfile.DIRTYPE, b""),
     ("b", tarfile.DIRTYPE, b""), ("b", tarfile.SYMTYPE, "a"), ("b", tarfile.DIRTYPE, b"")],
    # members naming one place otherwise than the unpacking does, hard links too
    [("a", tarfile.REGTYPE, b"data"), ("h", tarfile.LNKTYPE, "./a"), ("./b", tarfile.REGTYPE, b"b"),
     ("k", tarfile.LNKTYPE, "b"), ("c//d", tarfile.REGTYPE, b"c"), ("m", tarfile.LNKTYPE, "c/d"),
     ("l", tarfile.SYMTYPE, "a"), ("n", tarfile.LNKTYPE, "./l"), ("o", tarfile.LNKTYPE, "./n")],
    [("x", tarfile.REGTYPE, b"f"), ("./x", tarfile.DIRTYPE, b""), ("x/y", tarfile.REGTYPE, b"y"),
     ("./z", tarfile.DIRTYPE, b""), ("z", tarfile.REGTYPE, b"z")],
], ids=["hard-links", "unknown-types", "directory-again", "names-as-given", "directory-again-as-given"])
def test_the_listing_shows_what_extract_tar_unpacks(tmp_path, members):
    data = _tar_of(members)
    assert _listed_tree(data) == _unpacked_tree(data, str(tmp_path / "unpacked"))


@pytest.mark.parametrize("names, listed", [
    (["/x"], [(FileType.DIR, "/"), (FileType.FILE, "/x")]),
    (["/etc/x", "/etc/y", "//a/b", "c"], [(FileType.DIR, "/"), (FileType.DIR, "/etc"), (FileType.FILE, "/etc/x"),
                                          (FileType.FILE, "/etc/y"), (FileType.DIR, "//a"), (FileType.FILE, "//a/b"),
                                          (FileType.FILE, "c")]),
], ids=["one", "several"])
def test_the_directories_above_absolute_names_are_listed_once(monkeypatch, names, listed):
    # the walk up to the top stops there, "/" being its own directory (it went round for ever)
    data = _tar_of([(name, tarfile.REGTYPE, b"x") for name in names])
    calls = []
    dirname = os.path.dirname

    def counted(path):
        calls.append(path)
        assert len(calls) <= 10 * len(names), calls[:20]
        return dirname(path)
    monkeypatch.setattr(os.path, "dirname", counted)
    collector = mossbin.TarMetaCollector()
    collector.process(data)
    monkeypatch.undo()
    assert [(record.type, record.path) for record in collector.metadata] == listed


def _gnu_tar_tree(data, top):
    """The tree GNU tar unpacks from the tar `data` into `top` (made here), as _listed_tree gives one."""
    os.makedirs(top)
    subprocess.run(["tar", "-xf", "-", "-C", top], input=data, stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    return _tree_at(top)


# Members whose names go up a directory, which GNU tar leaves out (and extract_tar_safely refuses), and hard
# links whose targets do, which GNU tar takes from past their last "..".
_CLIMBING = [
    [("../b", tarfile.REGTYPE, b"up"), ("c", tarfile.REGTYPE, b"c")],
    [("a/../b", tarfile.REGTYPE, b"up"), ("a/b/../c/", tarfile.DIRTYPE, b""), ("..", tarfile.DIRTYPE, b""),
     ("d/..", tarfile.SYMTYPE, "x")],
    [("a/f", tarfile.REGTYPE, b"f"), ("h", tarfile.LNKTYPE, "a/../a/f"), ("k", tarfile.LNKTYPE, "../../a/f"),
     ("../m", tarfile.LNKTYPE, "a/f"), ("n", tarfile.LNKTYPE, "a/f/.."), ("o", tarfile.LNKTYPE, "../nowhere")],
]


@pytest.mark.skipif(not os.access("/usr/bin/tar", os.X_OK), reason="GNU tar is not installed")
@pytest.mark.parametrize("members", _CLIMBING, ids=["leading", "inside", "hard-link-targets"])
def test_the_listing_leaves_out_what_climbs_as_gnu_tar_does(tmp_path, members):
    data = _tar_of(members)
    assert _listed_tree(data) == _gnu_tar_tree(data, str(tmp_path / "unpacked"))
    assert not any(".." in record.path.split("/") for record in _collected_members(data)[1])


@pytest.mark.skipif(not os.access("/usr/bin/tar", os.X_OK), reason="GNU tar is not installed")
def test_generated_climbing_listings_show_what_gnu_tar_unpacks(tmp_path):
    rnd = random.Random(2031)
    for case in range(120):
        members = [("d", tarfile.DIRTYPE, b"")]
        for _ in range(rnd.randint(1, 6)):
            name = rnd.choice(["a", "b", "d/a", "../a", "d/../b", "d/..", "..", "./d/../../c"])
            kind = rnd.choice([tarfile.REGTYPE, tarfile.REGTYPE, tarfile.LNKTYPE, tarfile.LNKTYPE, tarfile.SYMTYPE])
            if kind == tarfile.LNKTYPE:
                said = rnd.choice(["a", "d/a", "d/../a", "../../d/a", "x/../b", "../nope"])
            elif kind == tarfile.SYMTYPE:
                said = rnd.choice(["d", "x"])
            else:
                said = rnd.choice([b"", b"d%d" % case])
            members.append((name, kind, said))
        data = _tar_of(members)
        assert _listed_tree(data) == _gnu_tar_tree(data, str(tmp_path / str(case))), members


@pytest.mark.parametrize("names, listed", [
    (["./" * 50 + "f"], [(FileType.DIR, "."), (FileType.FILE, "./" * 50 + "f")]),
    (["a/././b", "a/./c/.//./d", "a//e"], [(FileType.DIR, "a"), (FileType.FILE, "a/././b"), (FileType.DIR, "a/./c"),
                                         (FileType.FILE, "a/./c/.//./d"), (FileType.FILE, "a//e")]),
], ids=["top", "inside"])
def test_a_directory_named_several_ways_is_listed_once(names, listed):
    collector = mossbin.TarMetaCollector()
    collector.process(_tar_of([(name, tarfile.REGTYPE, b"x") for name in names]))
    assert [(record.type, record.path) for record in collector.metadata] == listed


def test_generated_listings_show_what_extract_tar_unpacks(tmp_path):
    # files, directories, links, hard links and members of other types taking each other's places
    rnd = random.Random(2029)
    compared = 0
    for case in range(400):
        members = []
        for _ in range(rnd.randint(1, 6)):
            name = rnd.choice(["a", "b", "a/b", "a/c", "./a", "a//b"])
            kind = rnd.choice([tarfile.REGTYPE, tarfile.REGTYPE, tarfile.DIRTYPE, tarfile.DIRTYPE, tarfile.SYMTYPE,
                               tarfile.LNKTYPE, tarfile.LNKTYPE, b"Z", tarfile.CONTTYPE])
            if kind in (tarfile.SYMTYPE, tarfile.LNKTYPE):
                said = rnd.choice(["a", "b", "a/b", "x", "./a", "a//b"])
            else:
                said = b"" if kind == tarfile.DIRTYPE else rnd.choice([b"", b"d%d" % case])
            members.append((name, kind, said))
        data = _tar_of(members)
        unpacked = _unpacked_tree(data, str(tmp_path / str(case)))
        if unpacked is not None:
            assert _listed_tree(data) == unpacked, members
            compared += 1
    assert compared > 100, compared


def _sparse(name, runs, stored):
    """An old GNU sparse header of the data `runs` ((offset, size) pairs) with the extension blocks the runs after
    the fourth take, and the `stored` data."""
    def entries(part):
        return b"".join(b"%011o\0%011o\0" % run for run in part)
    info = tarfile.TarInfo(name)
    info.type = tarfile.GNUTYPE_SPARSE
    info.size = len(stored)
    block = bytearray(info.tobuf(tarfile.GNU_FORMAT, "utf-8", "surrogateescape"))
    block[386:482] = entries(runs[:4]).ljust(96, b"\0")
    block[482] = len(runs) > 4
    block[483:495] = b"%011o\0" % (runs[-1][0] + runs[-1][1])
    extensions = b""
    for start in range(4, len(runs), 21):
        part = runs[start:start + 21]
        extensions += (entries(part).ljust(504, b"\0") + bytes([start + 21 < len(runs)])).ljust(512, b"\0")
    return _checksummed(block) + extensions + _padded(stored)


SPARSE_RUNS = [(i * 4096, 10) for i in range(30)]


def _is_header(block):
    try:
        tarfile.TarInfo.frombuf(block, "utf-8", "ignore")
    except tarfile.HeaderError:
        return False
    return True


def test_damaged_extended_and_sparse_headers_are_read_once(monkeypatch):
    # archives of extended headers, long names and sparse maps with bytes of one of their blocks changed (a
    # header's checksum made again): every header is read once, the reader raises only tar errors, and a header
    # that it refuses ends the collection in an error
    goods = [build() for build in (
        EXTENDED_MEMBERS["pax-size-over-zero"][0], EXTENDED_MEMBERS["global-header-then-long-name"][0],
        lambda: _sparse("s", SPARSE_RUNS, b"d" * 300) + _member("after", b"after") + END,
        lambda: _member("././@LongLink", b"k" * 600, tarfile.GNUTYPE_LONGLINK) + _member("l", kind=tarfile.SYMTYPE) +
        _pax(_record(b"path", b"r" * 600) + _record(b"size", b"700")) + _member("r", b"r" * 700) + END)]
    rnd = random.Random(2025)
    refused = 0
    for _ in range(600):
        good = rnd.choice(goods)
        data = bytearray(good)
        start = rnd.randrange(0, len(good) - len(END), tarfile.BLOCKSIZE)
        header = _is_header(good[start:start + tarfile.BLOCKSIZE])
        for _ in range(rnd.randint(1, 3)):
            spots = [124, 125, 130, 135, 156, 482, 483] if header else [0, 1, 2, 3, 4, 5, 10, 504]
            at = start + rnd.choice(spots + [rnd.randrange(tarfile.BLOCKSIZE)])
            data[at] = rnd.choice([0x80, 0xff, 0, 1, 0x20, ord("0"), ord("9"), ord("\n"), ord("="), ord("S"),
                                   ord("x"), ord("L"), rnd.randrange(256)])
        if header:
            data[start:start + tarfile.BLOCKSIZE] = _checksummed(data[start:start + tarfile.BLOCKSIZE])
        if rnd.random() < 0.2:
            del data[rnd.randrange(len(data)):]
        metadata, read = _collect_and_read(monkeypatch, bytes(data))
        assert len(metadata) <= len(data) // tarfile.BLOCKSIZE
        if isinstance(read, tarfile.TarError):
            assert [r.type for r in metadata] == [FileType.ERROR], (bytes(data), str(read))
            refused += 1
    assert refused > 50


class _Trickle(io.RawIOBase):
    """A stream that hands out at most `most` bytes a read, as a pipe or a socket may."""

    def __init__(self, data, most):
        super(_Trickle, self).__init__()
        self.data, self.most, self.pos = data, most, 0

    def readable(self):
        return True

    def readinto(self, buf):
        piece = self.data[self.pos:self.pos + min(len(buf), self.most)]
        buf[:len(piece)] = piece
        self.pos += len(piece)
        return len(piece)


def _members_or_error(stream):
    try:
        return [(info.name, fileobj.read() if fileobj is not None else None)
                for info, fileobj in mossbin.TARReader(stream, None, hashes_calculator_factory=None)]
    except (tarfile.TarError, mossbin.UnexpectedEndOfFile) as ex:
        return type(ex)


STREAM = _member("d/", kind=tarfile.DIRTYPE) + _member("d/a", b"a" * 700) + _member("d/b", b"bb")
STREAM_MEMBERS = [("d", None), ("d/a", b"a" * 700), ("d/b", b"bb")]


@pytest.mark.parametrize("data, most, expected", [
    (STREAM + END, 100, STREAM_MEMBERS),            # a stream of short reads
    (STREAM, 100, STREAM_MEMBERS),                  # ending after a member, as TARBuilder's streams end
    (STREAM[:1024 + 100], 1 << 20, mossbin.UnexpectedEndOfFile),        # inside a member's data
    (STREAM[:2048 + 100], 1 << 20, mossbin.UnexpectedEndOfFile),        # inside a header
    (STREAM[:2048 + 100], 7, mossbin.UnexpectedEndOfFile),
], ids=["short-reads", "no-end-blocks", "ends-in-data", "ends-in-a-header", "ends-in-a-header-short-reads"])
def test_reader_reads_a_stream_to_its_end(data, most, expected):
    assert _members_or_error(_Trickle(data, most)) == expected


@pytest.mark.parametrize("shape", ["member-of-256-KiB", "extended-header-of-256-KiB"])
def test_reader_of_one_byte_reads_holds_what_it_reads_once(shape):
    # a stream handing out a byte a read: a piece of a member, or an extended header, read whole is held as its
    # bytes, not as a list of a quarter of a million of them (which took 90 times their size)
    import tracemalloc
    data = {"member-of-256-KiB": _member("big", b"z" * (256 << 10)),
            "extended-header-of-256-KiB": _pax(_record(b"comment", b"c" * (256 << 10))) + _member("m", b"abc"),
            }[shape] + END
    tracemalloc.start()
    try:
        members = _members_or_error(_Trickle(data, 1))
        peak = tracemalloc.get_traced_memory()[1]
    finally:
        tracemalloc.stop()
    assert members == ([("big", b"z" * (256 << 10))] if shape == "member-of-256-KiB" else [("m", b"abc")])
    assert peak < 4 << 20, peak


TGZ_TAR = _member("a", random.Random(5).randbytes(10000)) + _member("b", b"b") + END
# Gzip streams with more after their end, and what the collector makes of them whatever pieces they come in: what
# follows a stream that holds the whole tar is left alone; a tar that goes on in another gzip member (which the
# index cannot reach) is refused, not cut short.
TGZ_TAILS = {
    "tar-then-zeros": (lambda: gzip.compress(TGZ_TAR, mtime=0) + b"\0" * 20000,
                       [(FileType.FILE, "a"), (FileType.FILE, "b")]),
    "tar-then-another-gzip-member": (lambda: gzip.compress(TGZ_TAR, mtime=0) + gzip.compress(b"more", mtime=0),
                                     [(FileType.FILE, "a"), (FileType.FILE, "b")]),
    "tar-across-two-gzip-members": (
        lambda: gzip.compress(TGZ_TAR[:2048], mtime=0) + gzip.compress(TGZ_TAR[2048:], mtime=0),
        [(FileType.ERROR, "zlib error: STREAM_END")]),
    "tar-across-two-gzip-members-the-second-small": (
        lambda: gzip.compress(TGZ_TAR[:11264], mtime=0) + gzip.compress(TGZ_TAR[11264:], mtime=0),
        [(FileType.ERROR, "zlib error: STREAM_END")]),
}


@pytest.mark.parametrize("piece", [100, 4096, 1 << 20])
@pytest.mark.parametrize("shape", sorted(TGZ_TAILS))
def test_tgz_collector_after_the_gzip_stream(shape, piece):
    build, expected = TGZ_TAILS[shape]
    data = build()
    collector = mossbin.TgzMetaCollector()
    for i in range(0, len(data), piece):
        collector.process(data[i:i + piece])
    assert [(r.type, r.path) for r in collector.metadata] == expected


def test_tgz_collector_of_generated_gzip_members():
    # the tar cut in two gzip members anywhere, zeros after them or not, in pieces of any size: the metadata of the
    # whole tar where the first member holds it to its end block, else a refusal
    rnd = random.Random(2028)
    end = len(TGZ_TAR) - len(END)
    outcomes = set()
    for _ in range(120):
        cut = rnd.choice([len(TGZ_TAR), end, end + tarfile.BLOCKSIZE, rnd.randrange(1, len(TGZ_TAR))])
        data = gzip.compress(TGZ_TAR[:cut], mtime=0)
        if cut < len(TGZ_TAR):
            data += gzip.compress(TGZ_TAR[cut:], mtime=0)
        data += rnd.choice([b"", b"\0" * rnd.randrange(1, 9000)])
        piece = rnd.choice([1, 7, 100, 512, 4095, 5000, 1 << 20])
        collector = mossbin.TgzMetaCollector()
        for i in range(0, len(data), piece):
            collector.process(data[i:i + piece])
        whole = cut >= end + tarfile.BLOCKSIZE
        assert [(r.type, r.path) for r in collector.metadata] == (
            TGZ_TAILS["tar-then-zeros"][1] if whole else [(FileType.ERROR, "zlib error: STREAM_END")]), (cut, piece)
        outcomes.add(whole)
    assert outcomes == {True, False}


def _traced(call):
    """The memory traced (held at the end, and at the most) while `call()` runs."""
    import tracemalloc
    tracemalloc.start()
    try:
        call()
        return tracemalloc.get_traced_memory()
    finally:
        tracemalloc.stop()


def test_tgz_collector_memory_is_bounded_whatever_a_piece_inflates_to():
    # a gzipped tar of 256 MiB of zeros is 250 KiB: given in one piece (as an upload part comes), it is inflated
    # and collected a bounded amount at a time
    compressor = zlib.compressobj(9, zlib.DEFLATED, 31)
    zeros = b"\0" * (1 << 20)
    data = compressor.compress(_header("zeros", size=256 << 20))
    data += b"".join(compressor.compress(zeros) for _ in range(256))
    data += compressor.compress(_member("after", b"after") + END) + compressor.flush()
    collector = mossbin.TgzMetaCollector()
    peak = _traced(lambda: collector.process(data))[1]
    assert [(r.path, r.size) for r in collector.metadata if r.type == FileType.FILE] == [
        ("zeros", 256 << 20), ("after", 5)]
    assert peak < 64 << 20, peak
    # what follows the compressed stream in the piece that ends it is left alone, as in one piece
    padded = mossbin.TgzMetaCollector()
    padded.process(gzip.compress(_member("a", b"a") + END) + b"\0" * 10000)
    assert [(r.type, r.path) for r in padded.metadata] == [(FileType.FILE, "a")]


def _inflating_to(size, then):
    """A gzip of a tar whose first member holds `size` zero bytes, and of `then` after it."""
    compressor = zlib.compressobj(9, zlib.DEFLATED, 31)
    zeros = b"\0" * (1 << 20)
    data = compressor.compress(_header("zeros", size=size))
    data += b"".join(compressor.compress(zeros) for _ in range(size >> 20))
    return data + compressor.compress(then) + compressor.flush()


def _tgz_of_runs(runs, level=9, blocks=False):
    """A gzip of a tar of a member per (name, content) of `runs`, given as a piece, or as a count of zero bytes;
    with `blocks`, a deflate block ends after every member."""
    compressor = zlib.compressobj(level, zlib.DEFLATED, 31)
    zeros = b"\0" * (1 << 20)
    parts = []
    for name, content in runs:
        if isinstance(content, bytes):
            parts.append(compressor.compress(_member(name, content)))
        else:
            parts.append(compressor.compress(_header(name, size=content)))
            for start in range(0, content, len(zeros)):
                parts.append(compressor.compress(zeros[:content - start]))
            parts.append(compressor.compress(b"\0" * (-content % tarfile.BLOCKSIZE)))
        if blocks:
            parts.append(compressor.flush(zlib.Z_SYNC_FLUSH))
    return b"".join(parts) + compressor.compress(END) + compressor.flush()


# Gzipped tars that inflate to far more than they take: the index keeps an access point per MiB of output, 32 KiB
# of its window each, and a stream of zeros makes a MiB from a KiB.
TGZ_BOMBS = {
    "a-member-of-64-MiB-of-zeros": lambda: _tgz_of_runs([("zeros", 64 << 20)]),
    "64-members-of-a-MiB-of-zeros-a-block-each": lambda: _tgz_of_runs([("z%d" % i, 1 << 20) for i in range(64)],
                                                                      blocks=True),
}


def _generated_bombs():
    rnd = random.Random(2029)
    for _ in range(8):
        runs = []
        for i in range(rnd.randint(1, 12)):
            kind = rnd.choice(["zeros", "zeros", "text", "random"])
            if kind == "zeros":
                runs.append(("m%d" % i, rnd.choice([1, 511, 1 << 20, 3 << 20, rnd.randrange(4 << 20)])))
            elif kind == "text":
                runs.append(("m%d" % i, b"line of a log\n" * rnd.randrange(1, 40000)))
            else:
                runs.append(("m%d" % i, rnd.randbytes(rnd.randrange(1, 1 << 16))))
        yield _tgz_of_runs(runs, rnd.choice([1, 6, 9]), rnd.random() < 0.5)


def test_tgz_collector_keeps_what_the_stream_bounds():
    # named shapes, then a seeded set of tars of runs of zeros, text and random bytes: what the collector keeps
    # (the index's points, the records) once it has read a stream is bounded by the stream
    mossbin.TgzMetaCollector().process(_tgz_of_runs([("warm.txt", b"x")]))     # the MIME types' tables, read once
    for data in [build() for _, build in sorted(TGZ_BOMBS.items())] + list(_generated_bombs()):
        collector = mossbin.TgzMetaCollector()
        kept = _traced(lambda: collector.process(data))[0]
        assert collector.metadata[-1].type == FileType.FILE
        assert kept < 2 * len(data) + (16 << 10), (kept, len(data), len(collector.index))


SMALL_TAR = _member("f", b"x") + END
# Files named like tars, what archive_type makes of them, reading a bounded head of each.
ARCHIVE_TYPE_SHAPES = {
    "tgz": ("a.tar.gz", lambda: gzip.compress(SMALL_TAR), CompressionType.TGZ),
    "tar-with-a-first-member-of-8-MiB": ("a.tar", lambda: _member("big", b"b" * (8 << 20)) + SMALL_TAR,
                                         CompressionType.TAR),
    "tgz-whose-first-member-inflates-to-256-MiB": ("a.tgz", lambda: _inflating_to(256 << 20, SMALL_TAR),
                                                   CompressionType.TGZ),
    "long-name-first": ("a.tar", lambda: _member("././@LongLink", b"n" * 4000, tarfile.GNUTYPE_LONGNAME) +
                        SMALL_TAR, CompressionType.TAR),
    "an-empty-archive": ("a.tar", lambda: END, CompressionType.TAR),
    # 8 MiB of empty gzip members before the tar (each asks for a new decompressor and a header read)
    "gzip-of-empty-members": ("a.tar.gz", lambda: gzip.compress(b"", mtime=0) * 420000 + gzip.compress(SMALL_TAR),
                              None),
    # a gzip header whose file name never ends (it is read a byte at a time)
    "gzip-name-without-end": ("a.tar.gz", lambda: b"\x1f\x8b\x08\x08" + b"\0" * 6 + b"n" * (8 << 20), None),
    "junk": ("a.tar", lambda: b"junk" * (2 << 20), None),
    "empty-file": ("a.tar", lambda: b"", None),
}


def _counted_archive_type(monkeypatch, path, before_read=lambda: None):
    """archive_type(path), and the sizes of the reads it made of the files it opened (calling `before_read` before
    each)."""
    import builtins
    reads = []
    real_open = builtins.open

    class Counted(object):
        def __init__(self, f):
            self.f = f

        def read(self, *args):
            before_read()
            data = self.f.read(*args)
            reads.append(len(data))
            return data

        def readinto(self, buf):
            before_read()
            count = self.f.readinto(buf)
            reads.append(count)
            return count

        def __enter__(self):
            return self

        def __exit__(self, *exc):
            self.f.close()

        def __getattr__(self, name):
            return getattr(self.f, name)

    monkeypatch.setattr(builtins, "open", lambda *args, **kwargs: Counted(real_open(*args, **kwargs)))
    try:
        return archive_type(str(path)), reads
    finally:
        monkeypatch.undo()


def _bounded(reads):
    return reads and sum(reads) <= (2 << 20) and len(reads) <= 4


@pytest.mark.parametrize("shape", sorted(ARCHIVE_TYPE_SHAPES))
def test_archive_type_reads_a_bounded_head(monkeypatch, tmp_path, shape):
    name, build, expected = ARCHIVE_TYPE_SHAPES[shape]
    path = tmp_path / name
    path.write_bytes(build())
    result, reads = _counted_archive_type(monkeypatch, path)
    assert result == expected
    assert _bounded(reads), (sum(reads), len(reads))


@pytest.mark.parametrize("shape", ["sparse-file-of-1-GiB", "growing-as-it-is-read"])
def test_archive_type_of_sparse_and_growing_files(monkeypatch, tmp_path, shape):
    # a tar followed by 1 GiB of holes (read as zeros, end blocks), or by a MiB more at every read
    path = tmp_path / "a.tar"
    path.write_bytes(SMALL_TAR)

    def grow():
        with open(str(path), "ab") as f:
            f.write(b"x" * (1 << 20))
    if shape == "sparse-file-of-1-GiB":
        os.truncate(str(path), 1 << 30)
    result, reads = _counted_archive_type(monkeypatch, path, grow if shape == "growing-as-it-is-read" else lambda: None)
    assert result == CompressionType.TAR
    assert _bounded(reads), (sum(reads), len(reads))


def test_archive_type_of_damaged_heads_reads_a_bounded_head(monkeypatch, tmp_path):
    # tars and gzips of them with bytes of their headers changed (a tar header's checksum made again, the gzip
    # flags among the bytes changed), and runs of small gzip members, some repeated to 3 MiB: an answer, from
    # a bounded head
    tar = _member("././@LongLink", b"n" * 700, tarfile.GNUTYPE_LONGNAME) + _member("f", b"x" * 3000) + END
    rnd = random.Random(2026)
    answers = set()
    for _ in range(200):
        kind = rnd.choice(["tar", "tgz", "members"])
        if kind == "members":
            data = b"".join(gzip.compress(rnd.choice([b"", b"", b"\0" * 512, tar[:rnd.randrange(len(tar))]]), mtime=0)
                            for _ in range(rnd.randint(1, 60)))
            if rnd.random() < 0.2:      # repeated past the head
                data *= (3 << 20) // len(data) + 1
        elif kind == "tar":
            data = bytearray(tar)
            start = rnd.choice([0, 1024])
            for _ in range(rnd.randint(1, 3)):
                data[start + rnd.choice([124, 125, 135, 156, rnd.randrange(512)])] = rnd.randrange(256)
            data[start:start + 512] = _checksummed(data[start:start + 512])
        else:
            data = bytearray(gzip.compress(tar, mtime=0))
            for _ in range(rnd.randint(1, 3)):
                data[rnd.choice([3, 3, 4, 9, rnd.randrange(len(data))])] = rnd.randrange(256)
        path = tmp_path / ("a.tar" if kind == "tar" else "a.tar.gz")
        path.write_bytes(bytes(data))
        result, reads = _counted_archive_type(monkeypatch, path)
        assert result in (None, CompressionType.TAR, CompressionType.TGZ)
        assert _bounded(reads), (bytes(data), sum(reads), len(reads))
        answers.add(result)
    assert len(answers) == 3


@pytest.mark.parametrize("target", ["/dev/zero", "/dev/null", "directory"])
def test_archive_type_of_what_is_not_a_regular_file(tmp_path, target):
    path = tmp_path / "a.tar"
    if target == "directory":
        path.mkdir()
    else:
        path.symlink_to(target)
    assert archive_type(str(path)) is None


def test_tar_builder_round_trips(tmp_path):
    tree, files = _make_tree(str(tmp_path))
    os.link(os.path.join(tree, "exec.sh"), os.path.join(tree, "hardlink"))
    stream = mossbin.TARBuilder(tree, buf_size=4096)
    data = stream.read()
    assert len(data) % 512 == 0 and not data.endswith(b"\0" * 1024)
    members = {}
    for info, fileobj in mossbin.TARReader(io.BytesIO(data), None, hashes_calculator_factory=None):
        members[info.name] = fileobj.read() if fileobj is not None else info
    assert list(members)[0] == "tree"
    assert members["tree/hardlink"] == files["exec.sh"]
    for name, content in files.items():
        if content:
            assert members["tree/" + name] == content
    assert members["tree/link"].issym() and members["tree/link"].linkname == "text.log"
    assert mossbin.ChunkedFileObject(iter([data]), len(data)).tar_name == "tree"


# Tars, and the name that ChunkedFileObject.tar_name gives each: that of the first member as the readers name it,
# looking no further than a bounded head.
TAR_NAME_SHAPES = {
    "plain": (lambda: _member("top/f", b"x") + END, "top"),
    "long-name-of-2000": (lambda: _member("././@LongLink", b"top/" + b"n" * 2000, tarfile.GNUTYPE_LONGNAME) +
                          _member("x") + END, "top"),
    "pax-path-behind-a-global-header": (
        lambda: _pax(_record(b"comment", b"g"), tarfile.XGLTYPE) + _pax(_record(b"path", b"/top/" + b"p" * 3000)) +
        _member("x") + END, "top"),
    "pax-header-without-a-path": (lambda: _pax(_record(b"mtime", b"1")) + _member("top/", kind=tarfile.DIRTYPE) + END,
                                  "top"),
    "damaged": (lambda: b"x" * 1024, ""),
    "cut-inside-a-long-name": (
        lambda: _member("././@LongLink", b"top/" + b"n" * 2000, tarfile.GNUTYPE_LONGNAME)[:1500], ""),
    # 5 MiB of extended headers before the first member
    "extended-headers-past-the-head": (lambda: _pax(_record(b"comment", b"c")) * 5120 + _member("top/f") + END, ""),
}


@pytest.mark.parametrize("shape", sorted(TAR_NAME_SHAPES))
def test_tar_name_is_the_first_members_from_a_bounded_head(shape):
    build, expected = TAR_NAME_SHAPES[shape]
    data = build()
    pulled = []

    def pieces():
        for i in range(0, len(data), 65536):
            pulled.append(len(data[i:i + 65536]))
            yield data[i:i + 65536]
    obj = mossbin.ChunkedFileObject(pieces(), len(data))
    assert obj.tar_name == expected
    assert sum(pulled) <= (4 << 20) + 65536, sum(pulled)
    assert obj.read() == data


def test_chunked_file_object_peeks_and_counts():
    seen = []

    class Handler(object):
        def process(self, data):
            seen.append(data)

    obj = mossbin.ChunkedFileObject(iter([b"#!/bin/sh\n", b"echo 1\n", b"tail"]), 20, [Handler()],
                                    file_name="run.sh")
    assert obj.mime_type == mimetypes.guess_type("run.sh")[0]
    assert obj.read(4) == b"#!/b" and obj.tell() == 4 and len(obj) == 16
    assert obj.read() == b"in/sh\necho 1\ntail"[:16]
    obj.finish()
    assert b"".join(seen) == b"#!/bin/sh\necho 1\ntail"[:20]
    import hashlib
    assert obj.md5 == hashlib.md5(b"".join(seen)).hexdigest()
    with pytest.raises(AssertionError):
        obj.mime_type


@pytest.mark.parametrize("name, content, expected", [
    ("a.tar.gz", "tgz", CompressionType.TGZ), ("a.TGZ", "tgz", CompressionType.TGZ),
    ("a.tar", "tar", CompressionType.TAR), ("a.tar", "junk", None), ("a.zip", "tgz", None),
])
def test_archive_type(tmp_path, name, content, expected):
    (tmp_path / "f").write_text("x")
    path = str(tmp_path / name)
    if content == "junk":
        open(path, "wb").write(b"junk" * 300)
    else:
        subprocess.check_call(["tar", "-czf" if content == "tgz" else "-cf", path, "-C", str(tmp_path), "f"])
    assert archive_type(path) == expected


# First headers that one release of the interpreter's tarfile reads and another refuses, or that it reads
# in a way of its own.
HOSTILE_FIRST_HEADERS = {
    "negative-size": lambda: _header("a", size=-1024) + END,
    "negative-long-name": lambda: _header("././@LongLink", tarfile.GNUTYPE_LONGNAME, size=-512) + _header("b") + END,
    "damaged": lambda: bytes([_header("a")[0] ^ 1]) + _header("a")[1:] + END,
    "headers-nested-1000-deep": lambda: _header("././@PaxHeader", tarfile.XHDTYPE) * 1000 + _header("c") + END,
}


@pytest.mark.parametrize("name", ["a.tar", "a.tar.gz"])
@pytest.mark.parametrize("shape", sorted(HOSTILE_FIRST_HEADERS))
def test_archive_type_refuses_hostile_first_headers(tmp_path, shape, name):
    data = HOSTILE_FIRST_HEADERS[shape]()
    path = tmp_path / name
    path.write_bytes(gzip.compress(data) if name.endswith(".gz") else data)
    assert archive_type(str(path)) is None
    path.write_bytes(_header("fine", size=2) + b"ok".ljust(512, b"\0") + END)
    assert archive_type(str(path)) == CompressionType.TAR


def test_index_registry_invariants():
    with pytest.raises(AssertionError, match="compression type .* already registered"):
        class Again(BaseIndex):
            compression_type = CompressionType.TGZ
    with pytest.raises(AssertionError, match="compression_type must be defined"):
        class Nameless(BaseIndex):
            pass
    with pytest.raises(ValueError, match="empty index"):
        BaseIndex.load(b"")
