"""Unpacking tar archives that come from outside.

    with open_tar(path) as tar:
        extract_tar_safely(tar, destination)

An archive is unpacked as GNU tar unpacks it, except that nothing in it reaches
outside the destination: either every member is unpacked, or tarfile.TarError
names the member refused (or, for a header that cannot be read, the member
after which it stands); in both cases nothing outside the destination was
created, changed or linked, no link the archive made leads outside it, and no
device node or FIFO was made. Links that were in the destination before are
left as they are, as GNU tar leaves them, but for one that a link the archive
made or removed would lead outside: it is removed, and that is a refusal. A
refusal shows the first 4,095 characters of a name or of a link's text.

Reading is bounded by the archive's own bytes (decompressed, for a compressed
one): read_members and extract_tar_safely each read it front to back at most
once, never step back, never read past its end, and keep a bounded amount per
member. The module reads the headers itself, one 512-byte block at a time, at
least one block per header, whatever release of tarfile is installed
(tarfile's TarInfo.frombuf decodes the fields of one block; the type and the
names are taken from the block). It takes GNU long names and long links, pax
extended and global headers, old GNU sparse headers with their extension
blocks and the pax sparse formats 0.0, 0.1 and 1.0. The headers of one member
(its extended headers, long names and sparse map) may take 1 MiB and be at
most 32 before it, and global headers may set 64 keywords; a header that
breaks these limits, has a negative size, a bad checksum or damaged records,
or is cut short is a refusal, and so is anything else reading raises (a
damaged compressed stream). A member's data, and whatever is skipped between
members, are read through a file object of the module's that only goes
forward: a member whose data would start before where reading stands, or that
ends past the end of the archive, is refused; an archive that cannot seek is
skipped through by reads of at most 1 MiB that stop at its end. A sparse
member's map may not claim more data than the member stores. A global
header's "size" is not any member's size.

An archive opened with open_tar is read so from its first member on, also
when tarfile's own iteration asks for the members (TarInfo.fromtarfile is the
module's reader; when tarfile steps over a member of a stream that cannot
seek, reading after its end is a refusal). Its compression is told from its
first bytes; a compressed stream is decompressed a bounded amount at a time.
extract_tar_safely and read_members read so every member not read yet,
whatever opened the archive; the members tarfile read before (tarfile.open
reads the first one) are checked against where the next one starts. A
compressed stream tarfile.open opened ("r|gz", "r|bz2", "r|xz") is read on
by tarfile's own decompressor a bounded amount at a time (tarfile's reading
decompresses each chunk whole; what tarfile.open decompressed so is read
first), and one cut short is a refusal; streams one after another (as
parallel compressors write them) are read on as one, by decompressors of the
same kind, as GNU tar reads them. extract_tar_safely keeps none of the
members it reads in the TarFile.

How members are made: every name is normalised once ("./", "//" and a
trailing "/" dropped); absolute names, ".." components, NUL and empty names
are refused, and so are names more than 256 directories deep (the tree's
users walk it recursively, as os.walk and shutil.rmtree do). A regular member
whose name ends in "/" is a directory, so is the directory of an incremental
archive (the list of its contents in its data is not used), and a volume label
is skipped, as with GNU tar. Directories, regular files and hard links (to a
regular file of the archive unpacked before them) are made first, while the
archive has made no link yet; every path is walked one directory at a time
from the destination with O_NOFOLLOW, so that a member whose path runs through
a link is refused, and a file is opened with O_EXCL, after whatever held its
name was removed.
A sparse member is made as GNU tar makes it, its data at their offsets and
its holes not written, so that a declared size costs no work. Symbolic links
come last, made with os.symlink directly; a hard link to one of them is made
as a symbolic link with its text. For each link only its name and text are
kept until then.

At the end, also after a refusal, each link this unpacking made is resolved
as the kernel resolves it, walking directory descriptors one component at a
time from the link's directory: links on the way (whoever made them) are
followed, each one's text walked once; ".." is the parent of the directory
reached; below a component that is missing (or not a directory) the rest are
taken as names, with no lookup. A link that leaves the destination (".." at
its top, an absolute link), follows more links than the kernel does, loops,
takes ".." below a missing component (where a later archive could put a link
to anywhere inside) or more names there than a path can hold, or cannot be
looked up is removed, and finding one is a refusal (which names the links
removed, the first 20 in order and how many more, after the member refused
if there was one). Links that were there before (the caller's, an earlier
archive's) are judged only after an unpacking that made a symbolic link, or
removed one that was there (putting a file, a directory or a link in its
place), in a destination that was not empty: then every other link in the
destination is resolved so too, and one whose way follows a link this
unpacking made, or looks up a name where it removed a link, and that leads
out by these rules is removed, with the same refusal (its name then is such
a name for the links resolved after it); the others stay, wherever they lead
(an absolute one is not walked; a directory that cannot be listed or
searched then is a refusal). Only links change where a way climbs to: a name
that is a directory, a file or missing leaves a way through it where it was
or nowhere. Otherwise what the destination held costs one look at whether it
holds anything (members are never written through a link). Judging costs a
few lookups per component of the texts walked and per directory listed (each
opened from its parent, the parent again through its ".."), and one opening
of a directory from the destination when a way that followed a link to it
looks up a name not looked up there before.

Modes lose the set-user and set-group ids, the sticky bit and write for group
and others; owners are not taken from the archive. Directories keep read,
write and search for their owner, so that the tree can always be listed and
removed by whoever unpacked it. Directory modes and times are set once all is
unpacked, deepest first; links keep the time they were made at.

This module imports nothing outside the standard library, and its source
keeps to what Python 3.4 has: the runner of ZR jobs carries a copy of it to
the job's interpreter, which may be that old."""

import collections
import errno
import os
import stat
import tarfile

__all__ = ["extract_tar_safely", "open_tar", "read_members"]

# The kernel's limits: a path or a link's text is at most PATH_MAX - 1 bytes, a lookup follows at most 40 links.
_PATH_MAX = 4095
_MAX_LINKS = 40
# Names deeper than this are refused: os.walk and shutil.rmtree recurse once per directory.
_MAX_DEPTH = 256
# What the headers of one member may take, and how many headers may stand before it.
_HEADERS_MAX = 1 << 20
_HEADERS_NESTED = 32
# How many keywords global headers may set: they apply to every member after them.
_GLOBAL_KEYWORDS = 64
# What one read of member data, or of what is skipped, asks for; what is decompressed at once.
_CHUNK = 1 << 20
_INFLATE = 1 << 16
# How many of the links removed a refusal names.
_NAMED = 20
# What stays of a member's mode; what a directory's mode always has.
_MODE_MASK = 0o755
_DIR_OWNER = 0o700
_CLOEXEC = getattr(os, "O_CLOEXEC", 0)
_DIR_FLAGS = os.O_RDONLY | os.O_DIRECTORY | os.O_NOFOLLOW | _CLOEXEC
# Directories looked through when resolving links: O_PATH needs no read permission.
_LOOKUP_FLAGS = (getattr(os, "O_PATH", 0) or os.O_RDONLY) | os.O_DIRECTORY | os.O_NOFOLLOW | _CLOEXEC
_NEW_FILE_FLAGS = os.O_WRONLY | os.O_CREAT | os.O_EXCL | os.O_NOFOLLOW | _CLOEXEC

# Header blocks and their types.
_BLOCK = 512
_ZERO_BLOCK = b"\0" * _BLOCK
_LONG_NAME, _LONG_LINK = b"L", b"K"
_EXTENDED = (b"x", b"X")
_GLOBAL = b"g"
_OLD_SPARSE = b"S"
_LABEL = b"V"
_REGULAR = (b"0", b"\0", b"7")
# Hard and symbolic links, devices, directories and FIFOs: no data follow their header.
_DATALESS = (b"1", b"2", b"3", b"4", b"5", b"6")
_DIRECTORY = b"5"
# A directory of an incremental archive: its data list what it held
_DUMPDIR = b"D"
_NAME_KEYWORDS = ("path", "linkpath", "uname", "gname")
# The longest decimal number a header may hold: far beyond any size, and cheap to convert.
_DIGITS = 30


def _failures():
    errors = (OSError, ValueError, EOFError, OverflowError, tarfile.TarError)
    for module, name in (("zlib", "error"), ("lzma", "LZMAError")):
        try:
            errors += (getattr(__import__(module), name),)
        except ImportError:
            pass
    return errors


# What reading or unpacking a member may raise besides a refusal.
_FAILURES = _failures()


class _Refused(tarfile.TarError):
    """A member refused, or a header that cannot be read; the message names the member."""


def _cut(text):
    """`text` whole up to _PATH_MAX characters, else its start and "..."."""
    return text if len(text) <= _PATH_MAX else text[:_PATH_MAX] + "..."


def _shown(text):
    """A name or a link's text as a refusal shows it: quoted, its first _PATH_MAX characters."""
    return repr(text) if len(text) <= _PATH_MAX else repr(text[:_PATH_MAX]) + "..."


def _refuse(name, why):
    raise _Refused("Member {} {}".format(_shown(name), why))


def _text(parts):
    return "/".join(parts)


def _split(owner, name, what="name"):
    """The components of a member's name (or link target) once normalised; () is the destination itself."""
    if not name:
        _refuse(owner, "has an empty {}".format(what))
    if "\0" in name:
        _refuse(owner, "has a NUL in its {}".format(what))
    if name.startswith("/"):
        _refuse(owner, "has an absolute {}".format(what))
    parts = tuple(part for part in name.split("/") if part not in ("", "."))
    if ".." in parts:
        _refuse(owner, "has '..' in its {}".format(what))
    if len(os.fsencode(_text(parts))) > _PATH_MAX:
        _refuse(owner, "has a {} longer than {} bytes".format(what, _PATH_MAX))
    if len(parts) > _MAX_DEPTH:
        _refuse(owner, "has a {} more than {} directories deep".format(what, _MAX_DEPTH))
    return parts


def _seekable(fileobj):
    try:
        return bool(fileobj.seekable())
    except Exception:       # no such method, or a closed file
        return False


# Reading the archive ------------------------------------------------------------------------------------------------


class _Source(object):
    """The archive's bytes from `position` on, read forward only. On a file object that can seek, what is
    skipped is sought over (the byte before the next one read, to know that it is there); on one that cannot,
    it is read and dropped, at most _CHUNK at a time, stopping at the end."""

    def __init__(self, fileobj, position):
        self.fileobj = fileobj
        self.position = position
        self.seekable = _seekable(fileobj)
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
            _refuse(name, "would make reading step back from offset {} to {}".format(self.position, offset))
        if offset == self.position:
            return
        if self.seekable:
            if self._where() != offset:
                self.fileobj.seek(offset - 1)
                self._at = offset - 1
                if len(self.fileobj.read(1)) != 1:
                    _refuse(name, "ends past the end of the archive")
        else:
            while self.position < offset:
                wanted = min(offset - self.position, _CHUNK)
                data = self.fileobj.read(wanted)
                self.position += len(data)
                if len(data) < wanted:
                    _refuse(name, "ends past the end of the archive")
        self.position = self._at = offset


def _blocks(size):
    """`size` rounded up to whole blocks."""
    return -(-size // _BLOCK) * _BLOCK


def _nts(data, encoding, errors):
    return data.split(b"\0", 1)[0].decode(encoding, errors)


def _number(field):
    """A number field of a header: octal digits ended by NUL or space, or base-256 (negative when the first
    byte is 0xff); None when it is neither."""
    if field[:1] in (b"\x80", b"\xff"):
        value = int.from_bytes(field[1:], "big")
        return value - (1 << (8 * (len(field) - 1))) if field[:1] == b"\xff" else value
    digits = field.split(b"\0", 1)[0].strip(b" ")
    if digits.strip(b"01234567"):
        return None
    return int(digits, 8) if digits else 0


def _decimal(text):
    """A non-negative decimal number of an extended header, or None."""
    if not text or len(text) > _DIGITS or text.strip("0123456789"):
        return None
    return int(text)


def _pax_records(data):
    """The (keyword, value) byte strings of an extended header's records, in order; None when they are damaged.
    NUL bytes may follow the last record."""
    records = []
    pos, end = 0, len(data)
    while pos < end and data[pos] != 0:
        space = data.find(b" ", pos, pos + _DIGITS + 1)
        length = _decimal(data[pos:space].decode("ascii", "replace")) if space > pos else None
        if length is None or length < 5 or pos + length > end or space + 1 >= pos + length:
            return None
        record = data[space + 1:pos + length]
        keyword, equals, value = record[:-1].partition(b"=")
        if not keyword or not equals or record[-1:] != b"\n":
            return None
        records.append((keyword, value))
        pos += length
    return records


def _decode(raw, encoding, fallback, errors):
    try:
        return raw.decode(encoding, "strict")
    except UnicodeDecodeError:
        return raw.decode(fallback, errors)


def _decoded(records, encoding, errors):
    """The records of one extended header as text, in order: names in the charset it declares (hdrcharset),
    UTF-8 otherwise, the archive's encoding when that fails."""
    charset = "utf-8"
    for keyword, value in records:
        if keyword == b"hdrcharset":
            charset = encoding if value == b"BINARY" else "utf-8"
            break
    decoded = []
    for raw_keyword, raw_value in records:
        keyword = _decode(raw_keyword, "utf-8", "utf-8", errors)
        if keyword in _NAME_KEYWORDS:
            decoded.append((keyword, _decode(raw_value, charset, encoding, errors)))
        else:
            decoded.append((keyword, _decode(raw_value, "utf-8", "utf-8", errors)))
    return decoded


def _names_directory(kind, name):
    """Whether a member is a directory: as GNU tar takes them, a regular member whose name ends in "/" is one, and
    so is the directory of an incremental archive."""
    return kind in (_DIRECTORY, _DUMPDIR) or (kind in _REGULAR and name.endswith("/"))


class _Reader(object):
    """Reads the members of `tar` one by one from `source`, headers and all, with the limits of the module's
    text. `after`: the name of the member before, for refusals."""

    def __init__(self, tar, source, info_class, after):
        self.tar, self.source, self.info_class, self.after = tar, source, info_class, after
        self.ended_at_zeros = False

    def where(self):
        if self.after is not None:
            return "the member after {}".format(_shown(self.after))
        name = getattr(self.tar, "name", None)
        return "the first member" + (" of {!r}".format(name) if name else "")

    def cannot_read(self, why):
        return "Cannot read {}: {}".format(self.where(), why)

    def _fail(self, offset, why):
        raise _Refused(self.cannot_read("the header at offset {} {}".format(offset, why)))

    def _read(self, size, offset, left):
        """`size` bytes of headers, within what the headers of one member may take."""
        if size > left:
            self._fail(offset, "begins headers that take more than {} bytes".format(_HEADERS_MAX))
        data = self.source.read(size)
        if len(data) < size:
            self._fail(offset, "is cut short")
        return data

    def next(self, offset):
        """(the member whose headers start at `offset`, the offset where its data end), or None at the end of
        the archive; whatever reading raises is a refusal."""
        try:
            self.source.skip_to(offset, self.after)
            return self._next()
        except _Refused:
            raise
        except _FAILURES as ex:
            raise _Refused(self.cannot_read(_cut(repr(ex)))) from ex

    def _next(self):
        tar, source = self.tar, self.source
        start = source.position
        left = _HEADERS_MAX
        nested = 0
        long_name = long_link = None
        local = []          # the records of the member's own extended headers
        while True:
            offset = source.position
            block = source.read(_BLOCK)
            if not block or block == _ZERO_BLOCK:
                if nested:
                    self._fail(offset, "ends the archive after extended headers, with no member")
                if block and tar.ignore_zeros:
                    start, left = source.position, _HEADERS_MAX
                    continue
                self.ended_at_zeros = bool(block)
                return None
            if len(block) < _BLOCK:
                self._fail(offset, "is cut short")
            if left < _BLOCK:
                self._fail(offset, "begins headers that take more than {} bytes".format(_HEADERS_MAX))
            left -= _BLOCK
            try:
                info = self.info_class.frombuf(block, tar.encoding, tar.errors)
                size = _number(block[124:136])
                if size is None:
                    raise ValueError("a size that is not a number")
            except (tarfile.TarError, ValueError):
                if tar.ignore_zeros and not nested:
                    start, left = source.position, _HEADERS_MAX
                    continue
                self._fail(offset, "is damaged")
            kind = block[156:157]
            if kind not in (_LONG_NAME, _LONG_LINK, _GLOBAL) + _EXTENDED:
                return self._member(info, block, kind, size, start, long_name, long_link, local, left)
            nested += 1
            if nested > _HEADERS_NESTED:
                self._fail(offset, "comes after {} extended headers".format(_HEADERS_NESTED))
            if size < 0:
                self._fail(offset, "has a negative size")
            data = self._read(_blocks(size), offset, left)[:size]
            left -= _blocks(size)
            if kind == _LONG_NAME:
                long_name = _nts(data, tar.encoding, tar.errors)
            elif kind == _LONG_LINK:
                long_link = _nts(data, tar.encoding, tar.errors)
            else:
                records = _pax_records(data)
                if records is None:
                    self._fail(offset, "is an extended header with damaged records")
                if kind == _GLOBAL:
                    for keyword, value in _decoded(records, tar.encoding, tar.errors):
                        tar.pax_headers[keyword] = value
                        if len(tar.pax_headers) > _GLOBAL_KEYWORDS:
                            break       # refused with the member after them
                else:
                    local.extend(records)

    def _member(self, info, block, kind, stored, start, long_name, long_link, local, left):
        """The member whose own header is `block`, with what the headers before it say."""
        tar, source = self.tar, self.source
        records = _decoded(local, tar.encoding, tar.errors)
        own = dict(records)
        merged = dict(tar.pax_headers)
        merged.update(own)
        if "path" in own:
            name = own["path"]
        elif long_name is not None:
            name = long_name
        elif "path" in tar.pax_headers:
            name = tar.pax_headers["path"]
        else:
            name = _nts(block[0:100], tar.encoding, tar.errors)
            prefix = _nts(block[345:500], tar.encoding, tar.errors)
            if prefix and block[257:263] == b"ustar\0" and kind != _OLD_SPARSE:
                name = prefix + "/" + name
        if "linkpath" in own:
            linkname = own["linkpath"]
        elif long_link is not None:
            linkname = long_link
        else:
            linkname = merged.get("linkpath", _nts(block[157:257], tar.encoding, tar.errors))
        if "size" in own:
            stored = _decimal(own["size"])
            if stored is None:
                _refuse(name, "has an extended header with an invalid size")
        self.after = name
        if stored < 0:
            _refuse(name, "has a negative size")
        if len(tar.pax_headers) > _GLOBAL_KEYWORDS:
            _refuse(name, "comes after global headers of more than {} keywords".format(_GLOBAL_KEYWORDS))
        size, sparse, used = stored, None, 0
        data_start = source.position
        if kind == _OLD_SPARSE:
            size, sparse = self._old_sparse(block, name, left)
            # its extension blocks are headers: the stored size counts the data after them
            data_start = source.position
        elif kind not in _DATALESS:
            if "GNU.sparse.map" in own:
                numbers = [_decimal(value) for value in own["GNU.sparse.map"].split(",")]
                if None in numbers or len(numbers) % 2:
                    _refuse(name, "has a damaged sparse map")
                sparse = list(zip(numbers[::2], numbers[1::2]))
            elif "GNU.sparse.size" in own:
                offsets = [_decimal(value) for keyword, value in records if keyword == "GNU.sparse.offset"]
                lengths = [_decimal(value) for keyword, value in records if keyword == "GNU.sparse.numbytes"]
                if None in offsets or None in lengths or len(offsets) != len(lengths):
                    _refuse(name, "has a damaged sparse map")
                sparse = list(zip(offsets, lengths))
            elif own.get("GNU.sparse.major") == "1" and own.get("GNU.sparse.minor") == "0":
                sparse, used = self._map_in_data(name, stored, left)
            if sparse is not None:
                name = own.get("GNU.sparse.name", name)
                size = _decimal(own.get("GNU.sparse.realsize", own.get("GNU.sparse.size", "")))
                if size is None:
                    _refuse(name, "has a sparse member's size that is not a number")
        offset_data = source.position
        end = offset_data if kind in _DATALESS else data_start + _blocks(stored)
        if _names_directory(kind, name):
            kind, name, size, sparse = _DIRECTORY, name.rstrip("/"), stored, None
        member = info
        member.type, member.name, member.linkname, member.size, member.sparse = kind, name, linkname, size, sparse
        member.offset, member.offset_data = start, offset_data
        if merged:
            member.pax_headers = merged
        for keyword, value in merged.items():
            if keyword in ("uid", "gid"):
                setattr(member, keyword, _decimal(value) or 0)
            elif keyword == "mtime":
                try:
                    member.mtime = float(value[:_DIGITS * 2])
                except ValueError:
                    member.mtime = 0
            elif keyword in ("uname", "gname"):
                setattr(member, keyword, value)
        if getattr(member, "_sparse_structs", None) is not None:
            member._sparse_structs = None
        self.after = member.name
        _check_sizes(member, end, stored - used)
        return member, end

    def _old_sparse(self, block, name, left):
        """(the real size, the map) of an old GNU sparse member: four entries in its header, 21 in each
        extension block after it."""
        entries = []
        self._sparse_entries(block, 386, 4, entries, name)
        extended = block[482]
        while extended:
            if left < _BLOCK:
                _refuse(name, "has sparse headers that take more than {} bytes".format(_HEADERS_MAX))
            extension = self.source.read(_BLOCK)
            if len(extension) < _BLOCK:
                _refuse(name, "has sparse headers cut short")
            left -= _BLOCK
            self._sparse_entries(extension, 0, 21, entries, name)
            extended = extension[504]
        size = _number(block[483:495])
        if size is None:
            _refuse(name, "has a damaged sparse header")
        return size, entries

    @staticmethod
    def _sparse_entries(data, pos, count, entries, name):
        for index in range(count):
            field = data[pos + 24 * index:pos + 24 * index + 24]
            if field[12:13] == b"\0":
                break           # an unused entry ends the map
            offset, length = _number(field[:12]), _number(field[12:])
            if offset is None or length is None:
                _refuse(name, "has a damaged sparse header")
            entries.append((offset, length))

    def _map_in_data(self, name, stored, left):
        """The map of a pax sparse member of format 1.0, in decimal lines at the start of its data (whole
        blocks of them, counted in its stored size)."""
        numbers = []
        count = None
        buffer, pos, used = b"", 0, 0
        while count is None or len(numbers) < 2 * count:
            newline = buffer.find(b"\n", pos)
            if newline < 0:
                if len(buffer) - pos > _DIGITS:
                    _refuse(name, "has a damaged sparse map")
                if used + _BLOCK > min(stored, left):
                    _refuse(name, "has a sparse map longer than its data")
                block = self.source.read(_BLOCK)
                if len(block) < _BLOCK:
                    _refuse(name, "ends past the end of the archive")
                used += _BLOCK
                buffer, pos = buffer[pos:] + block, 0
                continue
            value = _decimal(buffer[pos:newline].decode("ascii", "replace"))
            if value is None:
                _refuse(name, "has a damaged sparse map")
            pos = newline + 1
            if count is None:
                count = value
            else:
                numbers.append(value)
        return list(zip(numbers[::2], numbers[1::2])), used


def _has_data(member):
    return member.type not in _DATALESS


def _check_sizes(member, end, stored=None):
    """Refuses a member whose sizes cannot be taken: its data starting after `end` (where the next header
    stands), a negative size, or a sparse map that is negative or claims more data than the member stores
    (`stored`, or what lies before `end`)."""
    if member.size < 0:
        _refuse(member.name, "has a negative size")
    if member.offset_data > end:
        _refuse(member.name, "would make reading step back from offset {} to {}".format(member.offset_data, end))
    if stored is None:
        stored = end - member.offset_data
    if member.sparse is not None:
        claimed = 0
        for offset, length in member.sparse:
            if offset < 0 or length < 0:
                _refuse(member.name, "has a sparse map with a negative offset or size")
            claimed += length
        if claimed > stored:
            _refuse(member.name, "has a sparse map that claims more data than it stores")
    elif _has_data(member) and member.size > stored:
        _refuse(member.name, "claims more data than it stores")


class _Inflated(object):
    """A compressed stream that tarfile.open opened ("r|gz", "r|bz2", "r|xz"), from where tarfile stands, read
    forward: what tarfile decompressed already, then at most _INFLATE bytes at a time from tarfile's own
    decompressor (tarfile decompresses each chunk it reads whole, and copies what is left of it at each read).
    Where the decompressor takes no bound (bz2 and lzma before Python 3.5), each chunk is decompressed whole.
    A stream cut short raises EOFError when it is read to its end. Compressed streams one after another (as
    parallel compressors write them, or files joined) are read on as one, each by a decompressor of the same
    kind; bytes after the last one that do not begin another are left, as gzip, bzip2 and xz leave them, and
    zeros after a gzip stream are skipped."""

    # How each kind of compressed stream begins.
    _MAGIC = {"gz": b"\x1f\x8b", "bz2": b"BZh", "xz": b"\xfd7zXZ\x00"}

    def __init__(self, stream):
        self.stream = stream
        self.pending = memoryview(stream.dbuf)
        self.compressed = stream.buf
        stream.dbuf = stream.buf = b""
        # tarfile reads a gzip stream's header itself, and its decompressor leaves the 8 bytes after the data
        self.trailer = 8 if stream.comptype == "gz" else 0

    @staticmethod
    def of(stream):
        """One for the stream `stream` if it is such a stream, else None."""
        if stream.__class__.__name__ != "_Stream" or getattr(stream, "comptype", "tar") == "tar":
            return None
        for name in ("cmp", "dbuf", "buf", "fileobj", "bufsize", "pos"):
            if not hasattr(stream, name):
                return None
        return _Inflated(stream)

    def read(self, size):
        parts = []
        while size > 0:
            if not self.pending:
                self.pending = memoryview(b"")      # what it was a view of may go
                self.pending = memoryview(self._decompressed())
                if not self.pending:
                    break
            piece = self.pending[:size]
            parts.append(piece.tobytes())
            self.pending = self.pending[len(piece):]
            size -= len(piece)
        data = b"".join(parts)
        self.stream.pos += len(data)
        return data

    def _decompressed(self):
        """More of the decompressed contents; b"" at their end."""
        stream = self.stream
        while True:
            decompressor = stream.cmp
            if getattr(decompressor, "eof", False):
                if not self._next_stream():
                    return b""
                continue
            data = getattr(decompressor, "unconsumed_tail", b"")     # zlib's: what a bound left to decompress
            if not data and getattr(decompressor, "needs_input", True):
                data = self.compressed or stream.fileobj.read(stream.bufsize)
                self.compressed = b""
                if not data:
                    # zlib's may hold the last bytes of a bounded decompression; a stream cut short is a refusal
                    out = decompressor.flush() if hasattr(decompressor, "flush") else b""
                    if not out and not getattr(decompressor, "eof", True):
                        raise EOFError("The compressed stream ends before its end")
                    return out
            elif not data:
                data = b""      # bz2's and lzma's: more to give from what they were given
            try:
                out = decompressor.decompress(data, _INFLATE)
            except TypeError:
                out = decompressor.decompress(data)
            if out:
                return out

    def _next_stream(self):
        """After a compressed stream ended: a decompressor for the one that follows it; False when none does."""
        stream = self.stream
        magic = self._MAGIC.get(stream.comptype)
        if magic is None:
            return False
        data = getattr(stream.cmp, "unused_data", b"") + self.compressed
        self.compressed = b""
        while True:
            if self.trailer:
                dropped = min(self.trailer, len(data))
                data, self.trailer = data[dropped:], self.trailer - dropped
            if not self.trailer and stream.comptype == "gz":
                data = data.lstrip(b"\0")
            if len(data) >= len(magic):
                break
            more = stream.fileobj.read(stream.bufsize)
            if not more:
                break
            data += more
        if not data.startswith(magic):
            return False
        if stream.comptype == "gz":
            import zlib
            stream.cmp = zlib.decompressobj(16 + zlib.MAX_WBITS)
        elif stream.comptype == "bz2":
            import bz2
            stream.cmp = bz2.BZ2Decompressor()
        else:
            import lzma
            stream.cmp = lzma.LZMADecompressor()
        self.compressed = data
        return True


class _Pass(object):
    """One reading of the open archive `tar` front to back: the members it lists already, then those after
    them, read by the module's reader. Their data, and whatever lies between them, are read through one
    forward-only source: on an archive that can seek it starts at the first member listed, on one that cannot
    where the archive stands."""

    def __init__(self, tar):
        self.tar = tar
        listed = list(tar.members)
        if _seekable(tar.fileobj):
            start = listed[0].offset if listed else tar.offset
        else:
            try:
                start = tar.fileobj.tell()
            except Exception:
                start = tar.offset
        self.source = _Source(_Inflated.of(tar.fileobj) or tar.fileobj, start)

    def members(self, keep):
        """(member, where its data end) for each member; those read now are kept in tar.members if `keep`."""
        tar = self.tar
        listed = list(tar.members)
        name = None
        for index, member in enumerate(listed):
            name = member.name
            end = listed[index + 1].offset if index + 1 < len(listed) else tar.offset
            _check_sizes(member, end)
            yield member, end
        if getattr(tar, "_loaded", False):
            return
        tar.firstmember = None
        reader = _Reader(tar, self.source, tar.tarinfo, name)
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
    """The members of an archive opened with open_tar: tarfile asks fromtarfile for each one, the module's
    reader reads it."""

    __slots__ = ()

    @classmethod
    def fromtarfile(cls, tar):
        reader = _Reader(tar, _Source(tar.fileobj, tar.offset), cls, tar.members[-1].name if tar.members else None)
        found = reader.next(tar.offset)
        if found is None:
            # tarfile's signs for the end of the archive
            if reader.ended_at_zeros:
                raise tarfile.EOFHeaderError("end of file header")
            raise tarfile.EmptyHeaderError("empty header")
        member, tar.offset = found
        return member


class _Prefixed(object):
    """A stream read once from start to end: the bytes already taken from it, then the rest of it."""

    def __init__(self, head, stream):
        self.head, self.stream = head, stream

    def read(self, size=-1):
        if not self.head:
            return self.stream.read(size)
        if size is None or size < 0:
            data, self.head = self.head + self.stream.read(), b""
        else:
            data, self.head = self.head[:size], self.head[size:]
        return data


class _Ended(object):
    """A stream that cannot seek, as tarfile reads it: a read after the end was reached is a refusal, so that
    tarfile's stepping over a member by reads (which does not look for the end) stops there."""

    def __init__(self, stream):
        self.stream = stream
        self.ended = False

    def read(self, size=-1):
        if self.ended:
            raise _Refused("A member of the archive ends past the end of the archive")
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
    if fileobj is None or _seekable(fileobj):
        if compression == "*":
            compression = _detected(name, fileobj)
        return "r:" + ("" if compression == "tar" else compression), fileobj
    return "r|", _Ended(_decompressed(fileobj, compression))


def open_tar(name=None, mode="r:*", fileobj=None):
    """tarfile.open for an archive that comes from outside: its members are read as extract_tar_safely reads
    them, the first one too, a compressed stream a bounded amount at a time, and whatever opening it raises is
    a tarfile.TarError."""
    try:
        mode, fileobj = _reading_mode(name, mode, fileobj)
        return tarfile.open(name=name, mode=mode, fileobj=fileobj, tarinfo=_Info)
    except tarfile.TarError:
        raise
    except Exception as ex:
        named = name if name is not None else getattr(fileobj, "name", None)
        raise tarfile.ReadError("Cannot read the first member{}: {}".format(
            "" if named is None else " of {!r}".format(named), _cut(repr(ex)))) from ex


def read_members(tar):
    """The members of the open archive `tar` (as its getmembers() gives them), read as extract_tar_safely reads
    them; a failure to read one raises tarfile.TarError."""
    return [member for member, _ in _Pass(tar).members(keep=True)]


# Unpacking ----------------------------------------------------------------------------------------------------------


class _Blocked(Exception):
    """A path runs through something that is not a directory: a link or a file."""

    def __init__(self, parts, is_link):
        super(_Blocked, self).__init__(parts)
        self.parts, self.is_link = parts, is_link


def _lstat(fd, name):
    try:
        return os.stat(name, dir_fd=fd, follow_symlinks=False)
    except FileNotFoundError:
        return None


class _Tree(object):
    """The destination, reached only from its directory descriptor; paths are tuples of components."""

    def __init__(self, root_fd):
        self.root_fd = root_fd
        # the directory of the last member's parent (members come directory by directory)
        self._cached = None
        # (identity of its directory, name) of each link that was there and that unpacking removed
        self.unlinked = set()

    def close(self):
        if self._cached is not None:
            os.close(self._cached[1])
            self._cached = None

    def _step(self, fd, parts, index, create):
        part = parts[index]
        for attempt in (0, 1):
            try:
                return os.open(part, _DIR_FLAGS, dir_fd=fd)
            except OSError as ex:
                if ex.errno == errno.ENOENT and create and attempt == 0:
                    try:
                        os.mkdir(part, 0o755, dir_fd=fd)
                    except FileExistsError:
                        pass
                    continue
                if ex.errno in (errno.ELOOP, errno.ENOTDIR):
                    st = _lstat(fd, part)
                    raise _Blocked(parts[:index + 1], st is not None and stat.S_ISLNK(st.st_mode))
                raise

    def open_dir(self, parts, create=False):
        """A new descriptor of the directory `parts`, each component opened with O_NOFOLLOW from the one
        before (and made when missing, if `create`); _Blocked when one is not a directory."""
        fd = os.dup(self.root_fd)
        try:
            for index in range(len(parts)):
                next_fd = self._step(fd, parts, index, create)
                os.close(fd)
                fd = next_fd
        except BaseException:
            os.close(fd)
            raise
        return fd

    def parent(self, parts):
        """The descriptor (kept by the tree) of the directory that holds `parts`, made when missing. A
        directory is only removed through its parent's descriptor, so the one kept is never a removed one."""
        head = parts[:-1]
        if self._cached is None or self._cached[0] != head:
            self.close()
            self._cached = (head, self.open_dir(head, create=True))
        return self._cached[1]

    def unlink(self, fd, name, st):
        """Removes the non-directory `name` (of lstat `st`) from the directory `fd`, noting a link."""
        if stat.S_ISLNK(st.st_mode):
            self.unlinked.add((_identity(fd), name))
        os.unlink(name, dir_fd=fd)

    def make_room(self, fd, name, owner):
        """Clears `name` for a new entry: whatever is there goes, a directory only when it is empty."""
        st = _lstat(fd, name)
        if st is None:
            return
        if not stat.S_ISDIR(st.st_mode):
            self.unlink(fd, name, st)
            return
        try:
            os.rmdir(name, dir_fd=fd)
        except OSError as ex:
            if ex.errno in (errno.ENOTEMPTY, errno.EEXIST):
                _refuse(owner, "would replace a directory that is not empty")
            raise


def _set_times(mtime, fd):
    # as with GNU tar, a time that cannot be set leaves the current one
    try:
        os.utime(fd, (mtime, mtime))
    except (OSError, ValueError, OverflowError, TypeError, NotImplementedError):
        pass


def _guarded(name, action, *args):
    try:
        action(*args)
    except _Refused:
        raise
    except _Blocked as ex:
        _refuse(name, "runs through {} {!r}".format("the link" if ex.is_link else "the non-directory",
                                                   _text(ex.parts)))
    except _FAILURES as ex:
        raise tarfile.TarError("Member {} cannot be unpacked: {}".format(_shown(name), _cut(str(ex)))) from ex


class _Unpacker(object):
    def __init__(self, tar, tree):
        self.tar = tar
        self.tree = tree
        self.source = None
        self.files = set()      # names of the regular files made by this archive: what a hard link may lead to
        # name -> text of the symbolic links, made last, in archive order of their last member
        self.links = collections.OrderedDict()
        self.link_depths = set()
        self.dirs = {}          # name -> (mode, mtime) of the directories whose mode and times are set at the end
        self.made = []          # names of the links made

    def run(self):
        reading = _Pass(self.tar)
        self.source = reading.source
        for member, end in reading.members(keep=False):
            _guarded(member.name, self._unpack, member, end)
        for name, text in self.links.items():
            _guarded(name, self._symlink, name, text)

    def finish(self):
        """Modes and times of the directories, deepest first, each reached without following links."""
        for name, (mode, mtime) in sorted(self.dirs.items(), reverse=True):
            try:
                fd = self.tree.open_dir(tuple(name.split("/")))
            except (_Blocked, OSError):
                continue        # no longer a directory
            try:
                _guarded(name, os.chmod, fd, mode & _MODE_MASK | _DIR_OWNER)
                _set_times(mtime, fd)
            finally:
                os.close(fd)

    def _through_link(self, owner, parts):
        if self.links:
            for index in range(1, len(parts)):
                if index in self.link_depths and _text(parts[:index]) in self.links:
                    _refuse(owner, "runs through the link {!r}".format(_text(parts[:index])))

    def _replaced(self, key):
        # a later member takes the name: what an earlier one was to make there is forgotten
        self.links.pop(key, None)
        self.files.discard(key)
        self.dirs.pop(key, None)

    def _add_link(self, key, parts, text):
        self._replaced(key)
        self.links[key] = text
        self.link_depths.add(len(parts))

    def _unpack(self, member, end):
        name = member.name
        if member.type == _LABEL:
            return
        parts = _split(name, name)
        key = _text(parts)
        if _names_directory(member.type, name):
            if parts:           # not the destination itself, whose mode stays the caller's
                self._through_link(name, parts)
                self._replaced(key)
                self._directory(parts, member)
                self.dirs[key] = (member.mode, member.mtime)
            return
        if not parts:
            _refuse(name, "names the destination itself")
        if member.ischr() or member.isblk() or member.isfifo():
            _refuse(name, "is a device node or FIFO")
        self._through_link(name, parts)
        if member.issym():
            self._check_link_text(name, member.linkname)
            self._add_link(key, parts, member.linkname)
            return
        if member.islnk():
            target = _split(name, member.linkname, "link target")
            self._through_link(name, target)
            target_key = _text(target)
            if target_key in self.links:
                # a second name of a symbolic link (GNU tar writes one as a hard link to the first): the same link
                self._add_link(key, parts, self.links[target_key])
                return
            if target_key not in self.files:
                _refuse(name, "is a hard link to {!r}, not a file or link this archive unpacked before it".format(
                    member.linkname))
            self._hard_link(parts, target, member)
        else:
            # regular files and, as GNU tar and tarfile take them, members of unknown types
            self._regular_file(parts, member, end)
        self._replaced(key)
        self.files.add(key)

    @staticmethod
    def _check_link_text(name, text):
        if not text:
            _refuse(name, "is a link with an empty target")
        if "\0" in text:
            _refuse(name, "is a link with a NUL in its target")
        if text.startswith("/"):
            _refuse(name, "is a link to the absolute path {}".format(_shown(text)))
        if len(os.fsencode(text)) > _PATH_MAX:
            _refuse(name, "is a link with a target longer than {} bytes".format(_PATH_MAX))

    def _directory(self, parts, member):
        fd = self.tree.parent(parts)
        st = _lstat(fd, parts[-1])
        if st is not None and stat.S_ISDIR(st.st_mode):
            return
        if st is not None:
            self.tree.unlink(fd, parts[-1], st)
        # for the owner alone until all is unpacked; the member's mode comes at the end
        os.mkdir(parts[-1], 0o700, dir_fd=fd)

    def _regular_file(self, parts, member, end):
        fd = self.tree.parent(parts)
        self.tree.make_room(fd, parts[-1], member.name)
        out = os.open(parts[-1], _NEW_FILE_FLAGS, 0o600, dir_fd=fd)
        try:
            with open(out, "wb", closefd=False) as stream:
                self._data(member, stream)
            os.chmod(out, member.mode & _MODE_MASK)
            _set_times(member.mtime, out)
        finally:
            os.close(out)

    def _data(self, member, stream):
        """Writes the data of `member`: each block of a sparse one at its offset, the holes between them left to
        the file system, then the whole size. The data are read in chunks of at most _CHUNK."""
        source = self.source
        source.skip_to(member.offset_data, member.name)
        blocks = member.sparse if member.sparse is not None else [(0, member.size)]
        left = sum(length for _, length in blocks)
        chunk, at = memoryview(b""), 0
        for offset, length in blocks:
            if length:
                stream.seek(offset)
            while length:
                if at == len(chunk):
                    wanted = min(left, _CHUNK)
                    data = source.read(wanted)
                    if len(data) < wanted:
                        _refuse(member.name, "ends past the end of the archive")
                    chunk, at = memoryview(data), 0
                piece = min(length, len(chunk) - at)
                stream.write(chunk[at:at + piece])
                at += piece
                length -= piece
                left -= piece
        if member.sparse is not None:
            stream.truncate(member.size)

    def _hard_link(self, parts, target, member):
        source_fd = self.tree.open_dir(target[:-1])
        try:
            source = _lstat(source_fd, target[-1])
            if source is None or not stat.S_ISREG(source.st_mode):
                _refuse(member.name, "is a hard link to {!r}, no regular file".format(member.linkname))
            fd = self.tree.parent(parts)
            existing = _lstat(fd, parts[-1])
            if existing is not None and (existing.st_dev, existing.st_ino) == (source.st_dev, source.st_ino):
                return          # linked already, or a link to itself
            self.tree.make_room(fd, parts[-1], member.name)
            os.link(target[-1], parts[-1], src_dir_fd=source_fd, dst_dir_fd=fd, follow_symlinks=False)
        finally:
            os.close(source_fd)

    def _symlink(self, name, text):
        parts = tuple(name.split("/"))
        fd = self.tree.parent(parts)
        self.tree.make_room(fd, parts[-1], name)
        os.symlink(text, parts[-1], dir_fd=fd)
        self.made.append(name)


# Judging the links made ---------------------------------------------------------------------------------------------


def _identity(fd):
    st = os.fstat(fd)
    return st.st_dev, st.st_ino


class _Node(object):
    """A directory of the destination as a way reaches it: the node of its parent (None for the destination),
    its name there and its identity (None until a way climbs to it)."""

    __slots__ = ("parent", "name", "identity")

    def __init__(self, parent, name, identity):
        self.parent, self.name, self.identity = parent, name, identity

    def path(self):
        """Its components from the destination, joined; "." for the destination."""
        parts = []
        node = self
        while node.parent is not None:
            parts.append(node.name)
            node = node.parent
        return "/".join(reversed(parts)) or "."

    def below(self, parts, identity):
        """The node of the directory `parts` below this one, of `identity`."""
        node = self
        for part in parts[:-1]:
            node = _Node(node, part, None)
        return _Node(node, parts[-1], identity) if parts else self


# What looking a name up in a directory found, besides a directory (its _Node): a link; a file or nothing.
_LINK, _NAME = "link", "name"


class _Walk(object):
    """The resolution of one link's text under way, from the directory that holds the link: the node of the
    directory reached and its descriptor (None until the way looks a name up in it), how many components it
    has taken as names below a missing one, those still to take (last first), how many links it has followed,
    itself included, and whether it has passed through what this unpacking changed."""

    __slots__ = ("key", "fd", "node", "names", "pending", "followed", "touched")

    def __init__(self, key, fd, node, text, touched):
        self.key, self.fd, self.node = key, fd, node
        self.names, self.pending, self.followed = 0, text.split("/")[::-1], 1
        self.touched = touched

    def close(self):
        if self.fd is not None:
            os.close(self.fd)
            self.fd = None


class _Resolver(object):
    """Where links lead as the kernel resolves them. A link is known by the identity of its directory and its
    name; what it resolves to is kept: the node of the directory reached, the components below it taken as
    names and the links followed. A link leads nowhere (None) when its way leaves the root, follows more links
    than the kernel does, loops, takes ".." below a missing component or a non-directory (where a later archive
    could put a link), or cannot be looked up.

    A way passes through what this unpacking changed when it follows one of the links `made` (keys) or looks up
    a name where it removed a link that was there, whatever stands there now (`replaced`, keys too): the keys of
    the links whose ways do are in `touched`.

    Each link's text is walked once, one component at a time from a directory descriptor; a way through a link
    resolved before takes its outcome, the node of the directory it reached. What each lookup found is kept
    (by the directory's identity and the name), so that a way that has jumped so looks a name up again without
    a descriptor; only a name not looked up before has the directory opened again from the root (checked by its
    identity). A way through links nested deeper than the kernel follows is given up at once."""

    def __init__(self, root_fd, made=(), replaced=()):
        self.root_fd = root_fd
        self.root = _Node(None, None, _identity(root_fd))
        self.made, self.replaced = made, set(replaced)
        self.known = {}
        self.touched = set()
        self.found = {}     # (identity of a directory, name) -> a _Node, _LINK or _NAME

    def removed(self, key):
        """The link `key` was removed: looking its name up finds nothing now."""
        self.found.pop(key, None)

    def _settle(self, walk, outcome):
        self.known[walk.key] = outcome
        if walk.touched:
            self.touched.add(walk.key)

    def resolve(self, key, fd, node):
        """What the link `key` (in the directory `fd`, of the node `node`) resolves to, or None."""
        if key in self.known:
            return self.known[key]
        walk = self._start(key, fd, node)
        if walk is None:
            return None
        stack = [walk]
        under_way = set([key])
        while stack:
            if len(stack) > _MAX_LINKS:
                # the lowest way runs through more nested links than the kernel follows
                lowest = stack.pop(0)
                lowest.close()
                under_way.discard(lowest.key)
                self._settle(lowest, None)
                continue
            walk = stack[-1]
            try:
                unresolved, outcome = self._advance(walk, under_way)
                inner = None if unresolved is None else self._start(unresolved, self._open(walk), walk.node)
            except OSError:
                unresolved, outcome = None, None
            if unresolved is not None:
                # a link not resolved yet stands on the way: resolve it first, then take this way up again
                if inner is not None:
                    stack.append(inner)
                    under_way.add(unresolved)
                continue
            stack.pop()
            walk.close()
            under_way.discard(walk.key)
            self._settle(walk, outcome)
        return self.known[key]

    def _start(self, key, fd, node):
        """The walk of the link `key`'s text, or None (kept as its outcome) when there is none to take."""
        try:
            text = os.readlink(key[1], dir_fd=fd)
        except OSError:
            text = None
        if text is None or text.startswith("/"):
            self.known[key] = None
            if key in self.made:
                self.touched.add(key)
            return None
        return _Walk(key, os.dup(fd), node, text, key in self.made)

    def _open(self, walk):
        """The descriptor of the directory the way has reached, opened from the root after a jump through a link
        resolved before."""
        if walk.fd is None:
            fd = os.open(walk.node.path(), _LOOKUP_FLAGS, dir_fd=self.root_fd)
            if _identity(fd) != walk.node.identity:
                os.close(fd)
                raise OSError(errno.ESTALE, "changed while resolving links")
            walk.fd = fd
        return walk.fd

    def _look_up(self, walk, part, key):
        """What the name `part` is in the directory the way has reached (of the key `key`, with it): the way
        enters a directory found."""
        fd = self._open(walk)
        try:
            inner = os.open(part, _LOOKUP_FLAGS, dir_fd=fd)
        except OSError as ex:
            if ex.errno == errno.ENOENT:
                found = _NAME
            elif ex.errno not in (errno.ELOOP, errno.ENOTDIR):
                raise
            else:
                # a file: the kernel stops there, nothing below it is a link
                st = _lstat(fd, part)
                found = _LINK if st is not None and stat.S_ISLNK(st.st_mode) else _NAME
        else:
            identity = _identity(inner)
            walk.close()
            walk.fd = inner
            found = self.found.get(key)
            if not isinstance(found, _Node) or found.identity != identity:
                found = _Node(walk.node, part, identity)
        self.found[key] = found
        return found

    def _advance(self, walk, under_way):
        """Walks on until (None, the outcome: what the link resolves to, or None for a way out or a loop), or
        until a link not resolved yet: (its key, None), the component put back."""
        while walk.pending:
            part = walk.pending.pop()
            if part in ("", "."):
                continue
            if walk.names:
                # below a missing component: names, no lookup; ".." there would climb from wherever a link put
                # there later leads
                if part == ".." or walk.names > _PATH_MAX // 2:
                    return None, None
                walk.names += 1
                continue
            node = walk.node
            if part == "..":
                if node.parent is None:
                    return None, None
                if walk.fd is not None or node.parent.identity is None:
                    fd = os.open("..", _LOOKUP_FLAGS, dir_fd=self._open(walk))
                    walk.close()
                    walk.fd = fd
                    if node.parent.identity is None:
                        node.parent.identity = _identity(fd)
                    elif node.parent.identity != _identity(fd):
                        raise OSError(errno.ESTALE, "changed while resolving links")
                walk.node = node.parent
                continue
            key = (node.identity, part)
            if key in self.replaced:
                walk.touched = True
            found = self.found.get(key) if walk.fd is None else None
            if found is None:
                found = self._look_up(walk, part, key)
            if found is _NAME:
                walk.names = 1
                continue
            if found is not _LINK:
                walk.node = found
                continue
            if key in self.made or key in self.touched:
                walk.touched = True
            if key not in self.known:
                if key in under_way:
                    return None, None   # a loop
                walk.pending.append(part)
                return key, None
            through = self.known[key]
            if through is None:
                return None, None
            walk.followed += through[2]
            if walk.followed > _MAX_LINKS:
                return None, None
            walk.close()
            walk.node, walk.names = through[0], through[1]
        return None, (walk.node, walk.names, walk.followed)


def _links_in(tree, root):
    """(node of its directory, that directory's descriptor, name) of each symbolic link in the tree whose root is
    the node `root`, directory by directory, depth first: each directory opened from its parent without
    following links, the parent again through its ".." (checked by its identity), so that each costs a few
    lookups whatever its depth. For a directory that cannot be listed or searched, (its node, None, None); the
    walk ends there if a directory changed under it."""
    fd = os.dup(tree.root_fd)
    node = root
    stack = []          # (node, names of the subdirectories not walked yet) of the directories down to here
    try:
        while True:
            if node is not None:
                subdirectories = []
                try:
                    names = os.listdir(fd)
                except OSError:
                    yield node, None, None
                    names = ()
                for name in names:
                    try:
                        st = _lstat(fd, name)
                    except OSError:
                        # listed, but not searched (no search permission)
                        yield node, None, None
                        del subdirectories[:]
                        break
                    if st is None:
                        continue
                    if stat.S_ISLNK(st.st_mode):
                        yield node, fd, name
                    elif stat.S_ISDIR(st.st_mode):
                        subdirectories.append(name)
                stack.append((node, subdirectories))
            parent, subdirectories = stack[-1]
            if subdirectories:
                name = subdirectories.pop()
                try:
                    inner = os.open(name, _DIR_FLAGS, dir_fd=fd)
                except OSError:
                    yield _Node(parent, name, None), None, None
                    node = None
                    continue
                os.close(fd)
                fd = inner
                node = _Node(parent, name, _identity(fd))
                continue
            stack.pop()
            if not stack:
                return
            outer = os.open("..", _DIR_FLAGS, dir_fd=fd)
            os.close(fd)
            fd = outer
            node = None
            if _identity(fd) != stack[-1][0].identity:
                yield stack[-1][0], None, None
                return
    finally:
        os.close(fd)


def _remove_outward_links(tree, made, replaced=(), others=False):
    """Resolves each link this unpacking made (names in `made`) and removes those that do not lead inside the
    destination. With `others`, then resolves every other link in the destination and removes those whose way
    follows one of the links made or looks up one of the names `replaced` ((identity of the directory, name) of
    the links that were there and that unpacking removed) and that do not lead inside; the name of each one
    removed so is such a name for the links judged after it. Returns the names of the links removed and of those
    (or of the directories) that could not be looked at."""
    removed, unchecked = [], []
    resolver = _Resolver(tree.root_fd)
    made_keys = set()
    cached = None       # (components, descriptor, node) of the directory of the last link
    try:
        for name in made:
            parts = tuple(name.split("/"))
            head = parts[:-1]
            try:
                if cached is None or cached[0] != head:
                    if cached is not None:
                        os.close(cached[1])
                        cached = None
                    fd = tree.open_dir(head)
                    cached = (head, fd, resolver.root.below(head, _identity(fd)))
                fd, node = cached[1], cached[2]
                st = _lstat(fd, parts[-1])
                if st is None or not stat.S_ISLNK(st.st_mode):
                    continue
                key = (node.identity, parts[-1])
                if resolver.resolve(key, fd, node) is None:
                    os.unlink(parts[-1], dir_fd=fd)
                    resolver.removed(key)
                    removed.append(name)
                else:
                    made_keys.add(key)
            except (_Blocked, OSError):
                unchecked.append(name)
    finally:
        if cached is not None:
            os.close(cached[1])
    if not others:
        return removed, unchecked
    # the links made that stay are judged; the others are judged anew, where they lead once those made that led
    # outside are gone
    resolver = _Resolver(tree.root_fd, made_keys, replaced)
    try:
        for node, fd, name in _links_in(tree, resolver.root):
            if fd is None:
                unchecked.append(node.path())
                continue
            key = (node.identity, name)
            if key in made_keys:
                continue
            try:
                if resolver.resolve(key, fd, node) is None and key in resolver.touched:
                    os.unlink(name, dir_fd=fd)
                    resolver.removed(key)
                    resolver.replaced.add(key)
                    removed.append(_text((node.path(), name)) if node.parent is not None else name)
            except OSError:
                unchecked.append(_text((node.path(), name)) if node.parent is not None else name)
    except OSError:
        unchecked.append(".")
    return removed, unchecked


def extract_tar_safely(tar, destination):
    """Unpacks the open archive `tar` (a tarfile.TarFile, also one read as a stream) into the directory
    `destination`, made when missing. A member that would reach outside it raises tarfile.TarError naming
    the member, as does any failure to unpack one; what was unpacked before stays, with no link it made leading
    outside, nor a link that was there whose way through what it made does. The members it reads are not kept
    in `tar`. The rules are in the module's text."""
    os.makedirs(destination, exist_ok=True)
    root_fd = os.open(destination, os.O_RDONLY | os.O_DIRECTORY | _CLOEXEC)
    tree = _Tree(root_fd)
    try:
        # links that were there before can only be on the way of what this unpacking changes if there were any
        had_entries = bool(os.listdir(root_fd))
        unpacker = _Unpacker(tar, tree)
        refusal = None
        try:
            unpacker.run()
        except tarfile.TarError as ex:
            refusal = ex
        finally:
            # also after a refusal: no link made so far may lead outside, nor one whose way it changed
            tree.close()
            removed, unchecked = _remove_outward_links(
                tree, unpacker.made, tree.unlinked, had_entries and bool(unpacker.made or tree.unlinked))
        if refusal is not None and not removed and not unchecked:
            raise refusal
        # the refusal names the member refused and every link removed
        words = [] if refusal is None else [str(refusal)]
        if removed:
            named = ", ".join(_shown(path) for path in sorted(removed)[:_NAMED])
            if len(removed) > _NAMED:
                named += " and {} more".format(len(removed) - _NAMED)
            words.append("{} {} {} outside the destination or into a loop".format(
                "Link" if len(removed) == 1 else "Links", named, "points" if len(removed) == 1 else "point"))
        if unchecked:
            words.append("Cannot look for links leading outside in {}".format(_shown(unchecked[0])))
        if words:
            raise tarfile.TarError("; ".join(words)) from refusal
        unpacker.finish()
    finally:
        tree.close()
        os.close(root_fd)
