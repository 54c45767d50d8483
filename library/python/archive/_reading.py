"""Reading an archive: front to back at most once, through a file object of the module's own that only goes
forward, with HeaderReader for the headers and the data read or stepped over in bounded pieces.

- A member's data, and whatever is skipped between members, are read through _Source: a member whose data would
  start before where reading stands, or that ends past the end of the archive, is refused; an archive that
  cannot seek is skipped through by reads of at most 1 MiB that stop at its end. A sparse member's map may not
  claim more data than the member stores.
- An archive opened with open_tar is read so from its first member on, also when tarfile's own iteration asks
  for the members (TarInfo.fromtarfile is the module's reader; when tarfile steps over a member of a stream that
  cannot seek, reading after its end is a refusal). Its compression is told from its first bytes (one the module
  does not read, zstd or lz4, is refused naming it); a compressed stream is decompressed a bounded amount at a
  time.
- read_members and the unpacking read so every member not read yet, whatever opened the archive; the members
  tarfile read before (tarfile.open reads the first one) are taken as tarfile named them, and checked against
  where the next one starts. An archive tarfile.open opened is read through tarfile's own file object: a
  compressed stream so opened ("r|gz", "r|bz2", "r|xz") is decompressed as tarfile decompresses it, a chunk
  whole at a time; open_tar reads one a bounded amount at a time.
- What is kept of a member is its TarInfo, without the keywords of its extended headers (pax_headers stays
  empty): a member's times, sizes, names and map are in its fields, its time in nanoseconds besides."""

import tarfile

from ._common import FAILURES, Refused, cut, refuse, seekable
from ._headers import BLOCK, DATALESS, DIGITS, MAP, NUMBLOCKS, NUMBYTES, OFFSET, HeaderReader, blocks, decimal, kept

# What one read of member data, or of what is skipped, asks for; what a compressed stream that cannot seek is read
# ahead by.
CHUNK = 1 << 20
_AHEAD = 1 << 16
# How archives the module does not read begin, and what compresses them.
_UNREAD = ((b"\x28\xb5\x2f\xfd", "zstd"), (b"\x04\x22\x4d\x18", "lz4"), (b"\x02\x21\x4c\x18", "lz4"))


class _Source(object):
    """The archive's bytes from `position` on, read forward only. On a file object that can seek, what is
    skipped is sought over (the byte before the next one read, to know that it is there); on one that cannot,
    it is read and dropped, at most CHUNK at a time, stopping at the end."""

    def __init__(self, fileobj, position):
        self.fileobj = fileobj
        self.position = position
        self.seekable = seekable(fileobj)
        self._at = None if self.seekable else position     # where the file object stands, when known

    def _where(self):
        # where the file object stands; it need not be sought to where it is (for a compressed file, seeking
        # back means decompressing again from the start)
        if self._at is None:
            self._at = self.fileobj.tell()
        return self._at

    def read(self, size):
        """`size` bytes from the position on, fewer only at the end of the archive."""
        if size <= 0:
            return b""
        if self._where() != self.position:
            self.fileobj.seek(self.position)
            self._at = self.position
        data = self.fileobj.read(size)
        if self.seekable and data and len(data) < size:
            # (a stream that cannot seek is tarfile's, which returns less only at the end)
            parts = [data]
            left = size - len(data)
            while left > 0:
                more = self.fileobj.read(left)
                if not more:
                    break
                parts.append(more)
                left -= len(more)
            data = b"".join(parts)
        self.position += len(data)
        self._at = self.position
        return data

    def skip_to(self, offset, name):
        """Moves on to `offset`: one before the position, or past the end of the archive, is a refusal naming
        the member `name`."""
        if offset < self.position:
            refuse(name, "would make reading step back from offset {} to {}".format(self.position, offset))
        if offset == self.position:
            return
        if self.seekable:
            if self._where() != offset:
                self.fileobj.seek(offset - 1)
                self._at = offset - 1
                if len(self.fileobj.read(1)) != 1:
                    refuse(name, "ends past the end of the archive")
        else:
            while self.position < offset:
                wanted = min(offset - self.position, CHUNK)
                data = self.fileobj.read(wanted)
                self.position += len(data)
                if len(data) < wanted:
                    refuse(name, "ends past the end of the archive")
        self.position = self._at = offset


def mtime_ns(member):
    """A member's time in nanoseconds: as its headers give it when the module read them, else from its mtime."""
    ns = getattr(member, "_mtime_ns", None)
    if ns is None:
        try:
            ns = int(member.mtime * 10 ** 9) if isinstance(member.mtime, float) else int(member.mtime) * 10 ** 9
        except (TypeError, ValueError, OverflowError):
            ns = 0
    return ns


def laid_out_by_gnu_tar(member):
    """Whether the module read the member's headers: the data of a sparse one then lie as GNU tar lays them, each
    piece of the map from a block of its own; tarfile's, one after the other."""
    return getattr(member, "_mtime_ns", None) is not None


def check_sizes(member, end, stored=None):
    """Refuses a member whose sizes cannot be taken: its data starting after `end` (where the next header
    stands), a negative size, or a sparse map that is negative or claims more data than the member stores
    (`stored`, or what lies before `end`)."""
    if member.size < 0:
        refuse(member.name, "has a negative size")
    if member.offset_data > end:
        refuse(member.name, "would make reading step back from offset {} to {}".format(member.offset_data, end))
    if stored is None:
        stored = end - member.offset_data
    if member.sparse is not None:
        aligned = laid_out_by_gnu_tar(member)
        claimed = 0
        for offset, length in member.sparse:
            if offset < 0 or length < 0:
                refuse(member.name, "has a sparse map with a negative offset or size")
            claimed += blocks(length) if aligned else length
        if claimed > (blocks(stored) if aligned else stored):
            refuse(member.name, "has a sparse map that claims more data than it stores")
    elif member.type not in DATALESS and member.size > stored:
        refuse(member.name, "claims more data than it stores")


def _unread(head):
    for magic, name in _UNREAD:
        if head.startswith(magic):
            return name
    return None


class _Reader(object):
    """Reads the members of `tar` one by one from `source`, headers and all, with the archive's HeaderReader: one
    kept on the TarFile, so that a global header holds for the members after it whoever asks for them. `after`:
    the name of the member before, for refusals."""

    def __init__(self, tar, source, after):
        self.tar, self.source = tar, source
        headers = getattr(tar, "_header_reader", None)
        if headers is None:
            info_class = _Info if tar.tarinfo is tarfile.TarInfo else tar.tarinfo
            headers = HeaderReader(tar.encoding, tar.errors, info_class, archive=getattr(tar, "name", None),
                                   ignore_zeros=tar.ignore_zeros)
            # the global header tarfile read before the first member, if it read one
            said, sparse_map = records_of(tar.pax_headers)
            if said or sparse_map:
                headers.global_said, headers.global_map = said, sparse_map
                # its keywords and its map's entries, counted for their limit
                headers.global_keywords = max(len(tar.pax_headers),
                                              (tar.pax_headers.get("GNU.sparse.map", "").count(",") + 1) // 2)
            tar._header_reader = headers
        headers.after = after
        self.headers = headers

    def next(self, offset):
        """(the member whose headers start at `offset`, the offset where its data end), or None at the end of
        the archive; whatever reading raises is a refusal."""
        headers, source = self.headers, self.source
        try:
            source.skip_to(offset, headers.after)
            headers.offset = offset
            while True:
                data = source.read(headers.wanted)
                try:
                    found = headers.feed(data)
                except Refused:
                    compression = _unread(data) if offset == 0 and headers.offset <= BLOCK else None
                    if compression is None:
                        raise
                    raise Refused(headers.cannot_read(
                        "it is compressed with {}, which is not a compression this module reads (it reads gzip, "
                        "bzip2 and xz)".format(compression)))
                if found is HeaderReader.END:
                    return None
                if found is not None:
                    break
            member, stored, used = found, headers.stored, 0
            end = member.offset_data + headers.stepped
            if headers.map_in_data:
                member.sparse, used = self._map_in_data(member.name, stored, headers.left)
                member.offset_data = source.position
            check_sizes(member, end, stored - used)
            return member, end
        except Refused:
            raise
        except FAILURES as ex:
            raise headers.failed(ex) from ex

    def _map_in_data(self, name, stored, left):
        """The map of a pax sparse member of format 1.0, in decimal lines at the start of its data (whole
        blocks of them, counted in its stored size)."""
        numbers = []
        count = None
        buffer, pos, used = b"", 0, 0
        while count is None or len(numbers) < 2 * count:
            newline = buffer.find(b"\n", pos)
            if newline < 0:
                if len(buffer) - pos > DIGITS:
                    refuse(name, "has a damaged sparse map")
                if used + BLOCK > min(stored, left):
                    refuse(name, "has a sparse map longer than its data")
                block = self.source.read(BLOCK)
                if len(block) < BLOCK:
                    refuse(name, "ends past the end of the archive")
                used += BLOCK
                buffer, pos = buffer[pos:] + block, 0
                continue
            value = decimal(buffer[pos:newline].decode("ascii", "replace"))
            if value is None:
                refuse(name, "has a damaged sparse map")
            pos = newline + 1
            if count is None:
                count = value
            else:
                numbers.append(value)
        return kept(zip(numbers[::2], numbers[1::2])), used


def records_of(pax_headers):
    """What tarfile's global keywords `pax_headers` say, as HeaderReader keeps what a global header says: (keyword
    -> value, the records of a sparse map in the order GNU tar applies them)."""
    said = dict((keyword, value) for keyword, value in pax_headers.items()
                if keyword in ("path", "linkpath", "GNU.sparse.name", "size", "mtime", "uid", "gid", "uname",
                               "gname", "GNU.sparse.realsize", "GNU.sparse.major", "GNU.sparse.minor"))
    if "GNU.sparse.size" in pax_headers and "GNU.sparse.realsize" not in said:
        said["GNU.sparse.realsize"] = pax_headers["GNU.sparse.size"]
    sparse_map = [(keyword, pax_headers[keyword.decode("ascii")]) for keyword in (NUMBLOCKS, OFFSET, NUMBYTES, MAP)
                  if keyword.decode("ascii") in pax_headers]
    return said, sparse_map


class Pass(object):
    """One reading of the open archive `tar` front to back: the members it lists already, then those after
    them, read by the module's reader. Their data, and whatever lies between them, are read through one
    forward-only source: on an archive that can seek it starts at the first member listed, on one that cannot
    where the archive stands. Members that tarfile's own reader read (tarfile.open reads the first one) are taken
    as tarfile named them: reading them again would read their headers twice."""

    def __init__(self, tar):
        self.tar = tar
        listed = list(tar.members)
        if seekable(tar.fileobj):
            start = listed[0].offset if listed else tar.offset
        else:
            try:
                start = tar.fileobj.tell()
            except Exception:
                start = tar.offset
        self.source = _Source(tar.fileobj, start)

    def members(self, keep):
        """(member, where its data end) for each member; those read now are kept in tar.members if `keep`."""
        tar = self.tar
        listed = list(tar.members)
        name = None
        for index, member in enumerate(listed):
            name = member.name
            end = listed[index + 1].offset if index + 1 < len(listed) else tar.offset
            check_sizes(member, end)
            yield member, end
        if getattr(tar, "_loaded", False):
            return
        tar.firstmember = None
        reader = _Reader(tar, self.source, name)
        while True:
            found = reader.next(tar.offset)
            if found is None:
                tar._loaded = True
                return
            member, end = found
            tar.offset = end
            if keep:
                tar.members.append(member)
            yield member, end


class _Info(tarfile.TarInfo):
    """The members the module reads: tarfile asks fromtarfile for each one of an archive opened with open_tar,
    and the module's reader reads it; the time its headers give, in nanoseconds, is kept beside the float."""

    __slots__ = ("_mtime_ns",)

    @classmethod
    def fromtarfile(cls, tar):
        reader = _Reader(tar, _Source(tar.fileobj, tar.offset), tar.members[-1].name if tar.members else None)
        found = reader.next(tar.offset)
        if found is None:
            # tarfile's signs for the end of the archive
            if reader.headers.ended_at_zeros:
                raise tarfile.EOFHeaderError("end of file header")
            raise tarfile.EmptyHeaderError("empty header")
        member, tar.offset = found
        return member


class _Prefixed(object):
    """A stream read once from start to end: the bytes already taken from it, then the rest of it, read from it
    _AHEAD bytes at least at a time, so that a decompressor's small reads (gzip's are of what its last step left
    of its buffer) cost no read of the stream each, and not read again once it ended."""

    def __init__(self, head, stream):
        self.buffer, self.at, self.stream = head, 0, stream

    def read(self, size=-1):
        if size is None or size < 0:
            data = self.buffer[self.at:] + (self.stream.read() if self.stream is not None else b"")
            self.buffer, self.at = b"", 0
            return data
        if len(self.buffer) - self.at < size and self.stream is not None:
            more = self.stream.read(max(size, _AHEAD))
            if not more:
                self.stream = None
            self.buffer, self.at = self.buffer[self.at:] + more, 0
        data = self.buffer[self.at:self.at + size]
        self.at += len(data)
        return data


class _Ended(object):
    """A stream that cannot seek, as tarfile reads it: a read after the end was reached is a refusal, so that
    tarfile's stepping over a member by reads (which does not look for the end) stops there."""

    def __init__(self, stream):
        self.stream = stream
        self.ended = False

    def read(self, size=-1):
        if self.ended:
            raise Refused("A member of the archive ends past the end of the archive")
        data = self.stream.read(size)
        if not data and size != 0:
            self.ended = True
        return data


def _compression(head):
    # as tarfile tells them apart in a stream
    if head.startswith(b"\x1f\x8b\x08"):
        return "gz"
    if head[0:3] == b"BZh" and head[4:10] == b"1AY&SY":
        return "bz2"
    if head.startswith((b"\x5d\x00\x00\x80", b"\xfd7zXZ")):
        return "xz"
    return "tar"


def _head(read):
    head = b""
    while len(head) < 10:
        data = read(10 - len(head))
        if not data:
            break
        head += data
    return head


def _decompressed(stream, compression):
    """The contents of a compressed stream that cannot seek, read through the compression module's own file
    object, which decompresses a bounded amount at a time."""
    head = b""
    if compression == "*":
        head = _head(stream.read)
        compression = _compression(head)
    source = _Prefixed(head, stream)
    if compression == "gz":
        import gzip
        return gzip.GzipFile(fileobj=source, mode="rb")
    if compression == "bz2":
        import bz2
        return bz2.BZ2File(source)
    if compression == "xz":
        import lzma
        return lzma.LZMAFile(source)
    if compression in ("tar", ""):
        return source
    raise tarfile.CompressionError("unknown compression type {!r}".format(compression))


def _detected(name, fileobj):
    """The compression of an archive that can seek, from its first bytes; the file stays where it was."""
    if fileobj is None:
        with open(name, "rb") as stream:
            return _compression(_head(stream.read))
    position = fileobj.tell()
    try:
        return _compression(_head(fileobj.read))
    finally:
        fileobj.seek(position)


def _reading_mode(name, mode, fileobj):
    """(mode, fileobj) to open with. The compression of "r", "r:*" and "r|*" is found here, so that tarfile
    does not try each one in turn. A compressed stream ("r|gz"...) is not read as tarfile reads one,
    decompressing each chunk read whole and copying what is left of it at each read of a header (a few KiB of
    bzip2 make hours of copying): one that can seek is read in the matching "r:" mode, one that cannot through
    the compression module's file object."""
    if mode == "r":
        mode = "r:*"
    filemode, bar, compression = mode.partition("|")
    if not bar:
        filemode, colon, compression = mode.partition(":")
    if filemode != "r" or compression not in ("*", "", "tar", "gz", "bz2", "xz"):
        return mode, fileobj
    if fileobj is None or seekable(fileobj):
        if compression == "*":
            compression = _detected(name, fileobj)
        return "r:" + ("" if compression == "tar" else compression), fileobj
    return "r|", _Ended(_decompressed(fileobj, compression))


def open_tar(name=None, mode="r:*", fileobj=None):
    """tarfile.open for an archive that comes from outside: its members are read as extract_tar_safely reads
    them, the first one too, a compressed stream a bounded amount at a time, and whatever opening it raises is
    a tarfile.TarError (a compression the module does not read is named)."""
    try:
        mode, fileobj = _reading_mode(name, mode, fileobj)
        return tarfile.open(name=name, mode=mode, fileobj=fileobj, tarinfo=_Info)
    except tarfile.TarError:
        raise
    except Exception as ex:
        named = name if name is not None else getattr(fileobj, "name", None)
        raise tarfile.ReadError("Cannot read the first member{}: {}".format(
            "" if named is None else " of {!r}".format(named), cut(repr(ex)))) from ex


def read_members(tar):
    """The members of the open archive `tar` (as its getmembers() gives them), read as extract_tar_safely reads
    them; a failure to read one raises tarfile.TarError."""
    return [member for member, _ in Pass(tar).members(keep=True)]
