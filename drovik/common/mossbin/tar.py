"""Tar streams on their way to the storage: a reader of chunks that sums and sniffs what
passes, the collectors that build per-file metadata from a tar (or a gzipped tar) as it
goes by, a reader of a tar's members and a builder of a tar from a directory."""

import io
import logging
import os
import tarfile

from drovik.common.mossbin import _meta, FileType, UnexpectedEndOfFile
from drovik.common.mossbin.hashing import HashCalculator, MimeTypes


# What the data of a GNU long name or link, or of an extended header, may take (the kernel takes paths of 4 KiB).
_LONG_MAX = 1 << 20
# Headers whose data describe the member after them (a global header: every member after it), and what they are
# called.
_EXTENDED = {tarfile.GNUTYPE_LONGNAME: "long name", tarfile.GNUTYPE_LONGLINK: "long link",
             tarfile.XHDTYPE: "extended header", tarfile.XGLTYPE: "global header"}
# The digits a pax record's length or a size may have: more make no size that an archive can hold.
_DIGITS = 20
# What a global header may give every member after it as a name or a link target (a path's longest): each member,
# of a header of its own, is given it again.
_GLOBAL_NAME_MAX = 4096


def _member(block, offset):
    """The member that the header block at `offset` describes (tarfile.EOFHeaderError for an end-of-archive
    block). A negative size is refused: stepping over the member's data by its size would lead back to this
    header or one before it, for ever; and so is a long name or link, or an extended header, of more than
    _LONG_MAX bytes, which is kept whole until its member comes."""
    info = tarfile.TarInfo.frombuf(block, "utf-8", "ignore")
    if info.size < 0:
        raise tarfile.HeaderError("The header of {!r} at offset {} has a negative size".format(info.name, offset))
    if info.type in _EXTENDED and info.size > _LONG_MAX:
        raise tarfile.HeaderError("The {} at offset {} takes more than {} bytes".format(
            _EXTENDED[info.type], offset, _LONG_MAX))
    return info


def _text(data):
    """A name or link target from the bytes `data`, which end at a NUL as in a header's fields (and as GNU tar
    reads them)."""
    return data.split(b"\0", 1)[0].decode("utf-8", "ignore")


def _extension(info, data, offset):
    """What the extended header `info` at `offset`, whose data are `data`, says of the member after it: its
    "name", "link" target or "size" (which the member's data are stepped over by), and "sparse" for a sparse
    file described in pax keywords (its data hold a map, not the file). A pax record that is malformed is
    refused, as GNU tar refuses it; each record moves on by at least three bytes."""
    data = data[:info.size]
    if info.type not in (tarfile.XHDTYPE, tarfile.XGLTYPE):
        return {"name" if info.type == tarfile.GNUTYPE_LONGNAME else "link": _text(data)}
    said = {}
    pos = 0
    while pos < len(data):
        space = data.find(b" ", pos, pos + _DIGITS + 1)
        digits = data[pos:space] if space > pos else b""
        end = pos + int(digits) if digits.isdigit() else pos
        record = data[space + 1:end - 1] if end - pos > len(digits) + 1 and data[end - 1:end] == b"\n" else b""
        keyword, equals, value = record.partition(b"=")
        if not keyword or not equals or end > len(data) or (
                keyword == b"size" and not (value.isdigit() and len(value) <= _DIGITS)):
            raise tarfile.HeaderError("The extended header at offset {} has a malformed record at byte {}".format(
                offset, pos))
        if keyword in (b"path", b"linkpath"):
            said["name" if keyword == b"path" else "link"] = _text(value)
        elif keyword == b"size":
            said["size"] = int(value)
        elif keyword.startswith(b"GNU.sparse."):
            said["sparse"] = True
            if keyword == b"GNU.sparse.name":
                said["sparse-name"] = _text(value)
        pos = end
    return said


class _Described(object):
    """What the extended headers before a member say of it, taken as GNU tar takes it: a GNU long name or link
    names it, what the last global header says (of a name, a link target or a size: a global header takes the
    place of those before it) holds for every member after it and over a long name, and what the last pax header
    before it says holds over both, for this member only (a pax header takes the place of those before it too).
    The member's offset is that of the first header before it that is not a global one; the data after its
    header are those GNU tar steps over."""

    def __init__(self):
        self._global = {}
        self._long = {}
        self._pax = {}
        self._offset = None

    def take(self, info, data, offset):
        """Takes the extended header `info` at `offset`, whose data are `data`."""
        said = _extension(info, data, offset)
        if info.type == tarfile.XGLTYPE:
            for key, what in (("name", "a name"), ("link", "a link target")):
                if len(said.get(key, "").encode("utf-8")) > _GLOBAL_NAME_MAX:
                    raise tarfile.HeaderError("The global header at offset {} gives every member after it {} of "
                                              "more than {} bytes".format(offset, what, _GLOBAL_NAME_MAX))
            self._global = {key: said[key] for key in ("name", "link", "size") if key in said}
            return
        if info.type == tarfile.XHDTYPE:
            self._pax = said
        else:
            self._long.update(said)
        if self._offset is None:
            self._offset = offset

    def give(self, info, block, offset):
        """Gives the member `info`, whose header `block` is at `offset`, what was said of it, and its `offset`;
        what was said of this member only is forgotten. Returns the size of the data after the header: none for a
        directory (what follows its header is the next header, whatever its size), a hard link's only when an
        extended header gives it one (the size in its own header is not that of data), a member's own size for
        any other."""
        said = dict(self._long)
        said.update(self._global)
        said.update(self._pax)
        kind = block[156:157]
        info.name = said.get("name", info.name)
        info.linkname = said.get("link", info.linkname)
        info.size = said.get("size", 0 if kind == tarfile.LNKTYPE else info.size)
        if said.get("sparse"):
            info.name = said.get("sparse-name", info.name)
            info.type = tarfile.GNUTYPE_SPARSE
        info.offset = offset if self._offset is None else self._offset
        self._long, self._pax, self._offset = {}, {}, None
        return 0 if kind == tarfile.DIRTYPE else info.size


# How far into a tar ChunkedFileObject.tar_name looks for the header of the first member, past the long names and
# extended headers before it (GNU tar's pax formats put one before every member).
_NAME_PEEK = 4 << 20


def _tar_name(peek):
    """The first path component of the name of the first member of a tar whose first `n` bytes `peek(n)` gives
    (fewer where the tar is shorter), named as the readers name it; an empty text where a header is not valid,
    or where none of a member comes in the first _NAME_PEEK bytes. Bytes are asked for in steps that double."""
    head, asked = b"", 0

    def have(n):
        nonlocal head, asked
        if n > len(head) and len(head) == asked and asked < _NAME_PEEK:
            asked = min(max(n, 2 * asked, 2 * tarfile.BLOCKSIZE), _NAME_PEEK)
            head = peek(asked)
        return n <= len(head)
    described = _Described()
    offset = 0
    try:
        while have(offset + tarfile.BLOCKSIZE):
            block = head[offset:offset + tarfile.BLOCKSIZE]
            info = _member(block, offset)
            if info.type not in _EXTENDED:
                described.give(info, block, offset)
                return info.name.lstrip("/").split("/", 1)[0]
            data = offset + tarfile.BLOCKSIZE
            if not have(data + info.size):
                break
            described.take(info, head[data:data + info.size], offset)
            offset = data + (info.size + tarfile.BLOCKSIZE - 1) // tarfile.BLOCKSIZE * tarfile.BLOCKSIZE
    except tarfile.TarError:
        pass
    return ""


class ChunkedFileObject(io.RawIOBase):
    """A readable stream over a generator of byte pieces, limited to `size`
    bytes; everything read is fed to a hash calculator and to the handlers."""

    def __init__(self, chunker, size, handlers=None, hash_calculator_factory=HashCalculator, file_name=None,
                 logger=None):
        super(ChunkedFileObject, self).__init__()
        self._chunker = iter(chunker)
        self._size = size
        self.handlers = list(handlers or [])
        self.hash_calculator = hash_calculator_factory() if hash_calculator_factory else None
        self.file_name = file_name
        self.logger = logger or logging.getLogger(__package__)
        self._buffer = bytearray()
        self._read = 0
        self._exhausted = False

    def readable(self):
        return True

    def __len__(self):
        return int(self._size - self._read)

    def tell(self):
        return self._read

    def _fill(self, n):
        while len(self._buffer) < n and not self._exhausted:
            try:
                piece = next(self._chunker)
            except StopIteration:
                self._exhausted = True
                break
            if piece:
                self._buffer += piece

    def _peek(self, n):
        assert self._read == 0, "the stream has already been read"
        limit = min(n, self._size)
        self._fill(limit)
        return bytes(self._buffer[:limit])

    @property
    def mime_type(self):
        return MimeTypes.get_type(self.file_name, self._peek(MimeTypes.MAGIC_SIZE), self.logger)

    @property
    def tar_name(self):
        return _tar_name(self._peek)

    def read(self, n=-1):
        left = self._size - self._read
        if n is None or n < 0:
            n = left
        n = int(min(n, left))
        if n <= 0:
            return b""
        self._fill(n)
        data = bytes(self._buffer[:n])
        del self._buffer[:n]
        self._read += len(data)
        if data:
            if self.hash_calculator is not None:
                self.hash_calculator.update(data)
            for handler in self.handlers:
                handler.process(data)
        return data

    def readinto(self, buf):
        data = self.read(len(buf))
        buf[:len(data)] = data
        return len(data)

    def finish(self):
        """Ends the hash calculation (the sums are known afterwards)."""
        if self.hash_calculator is not None:
            self.hash_calculator.stop()

    @property
    def md5(self):
        return self.hash_calculator.md5 if self.hash_calculator else None

    @property
    def sha1_blocks(self):
        return self.hash_calculator.sha1_blocks if self.hash_calculator else None


_FILE_TYPES = (tarfile.REGTYPE, tarfile.AREGTYPE, tarfile.CONTTYPE)
# How much of a gzip-compressed tar its collector inflates at once.
_INFLATED_PIECE = 4096


class TarMetaCollector(object):
    """Builds the metadata of a tar stream from the bytes given to `process`."""

    def __init__(self, logger=None, hash_calculator_factory=None):
        self.logger = logger or logging.getLogger(__package__)
        self.hash_calculator_factory = hash_calculator_factory
        self.metadata = []
        self._pending = bytearray()
        self._offset = 0
        self._done = False
        self._dirs = set()
        self._described = _Described()
        self._mode = None          # None (header expected), "long", "file", "skip"
        self._blocks = 0
        self._left = 0
        self._long_buf = None
        self._long_header = None
        self._record = None
        self._sniff = None
        self._hasher = None

    def cancel(self, text):
        self._done = True
        if self._hasher is not None:
            self._hasher.stop()
            self._hasher = None
        self.metadata = [_meta(type=FileType.ERROR, path=text)]

    def process(self, data):
        if self._done:
            return
        self._pending += data
        pos = 0
        size = len(self._pending) - len(self._pending) % tarfile.BLOCKSIZE
        buf = self._pending
        try:
            while pos < size and not self._done:
                if self._mode is None:
                    self._header(bytes(buf[pos:pos + tarfile.BLOCKSIZE]))
                    pos += tarfile.BLOCKSIZE
                    continue
                count = min(self._blocks, (size - pos) // tarfile.BLOCKSIZE)
                chunk = buf[pos:pos + count * tarfile.BLOCKSIZE]
                pos += count * tarfile.BLOCKSIZE
                self._blocks -= count
                self._data(chunk)
                if not self._blocks:
                    self._member_end()
        except tarfile.TarError as ex:
            self.cancel(str(ex))
        del self._pending[:pos]

    def _header(self, block):
        offset = self._offset
        try:
            info = _member(block, offset)
        except tarfile.EOFHeaderError:
            self._done = True
            return
        data = info.size if info.type in _EXTENDED else self._described.give(info, block, offset)
        self._blocks = (data + tarfile.BLOCKSIZE - 1) // tarfile.BLOCKSIZE
        self._offset += tarfile.BLOCKSIZE * (1 + self._blocks)
        if info.type == tarfile.GNUTYPE_SPARSE:
            raise tarfile.TarError("Cannot browse tar with sparse files")
        if info.type in _EXTENDED:
            self._mode = "long"
            self._long_header = (info, offset)
            self._long_buf = bytearray()
            self._left = info.size
            if not self._blocks:
                self._member_end()
            return
        info.offset_data = offset + tarfile.BLOCKSIZE
        self._mode = "skip"
        self._record = None
        self._add_member(info)
        if not self._blocks:
            self._member_end()

    def _add_member(self, info):
        path = info.name.rstrip("/")
        if info.type == tarfile.DIRTYPE:
            self._add_dir(path)
            return
        if info.type not in _FILE_TYPES and info.type != tarfile.SYMTYPE:
            return
        self._add_dir(os.path.dirname(path))
        if info.type == tarfile.SYMTYPE:
            self.metadata.append(_meta(type=FileType.SYMLINK, path=path, symlink=info.linkname))
        elif info.size == 0:
            self.metadata.append(_meta(type=FileType.TOUCH, path=path, executable=bool(info.mode & 0o111)))
        else:
            record = _meta(type=FileType.FILE, path=path, size=info.size, offset=info.offset_data,
                           executable=True if info.mode & 0o111 else None)
            self.metadata.append(record)
            self._record = record
            self._mode = "file"
            self._left = info.size
            self._sniff = bytearray()
            if self.hash_calculator_factory:
                self._hasher = self.hash_calculator_factory()
        return

    def _add_dir(self, path):
        if path and path not in self._dirs:
            self._dirs.add(path)
            self.metadata.append(_meta(type=FileType.DIR, path=path))

    def _data(self, chunk):
        own = chunk[:self._left]
        self._left -= len(own)
        if self._mode == "long":
            self._long_buf += own
        elif self._mode == "file":
            if len(self._sniff) < MimeTypes.MAGIC_SIZE:
                self._sniff += own[:MimeTypes.MAGIC_SIZE - len(self._sniff)]
            if self._hasher is not None:
                self._hasher.update(bytes(own))

    def _member_end(self):
        if self._mode == "long":
            self._described.take(self._long_header[0], bytes(self._long_buf), self._long_header[1])
        elif self._mode == "file" and self._record is not None:
            record = self._record
            record.mime = MimeTypes.get_type(record.path, bytes(self._sniff[:record.size]), self.logger)
            if self._hasher is not None:
                self._hasher.stop()
                record.md5 = self._hasher.md5
                record.sha1_blocks = self._hasher.sha1_blocks
                self._hasher = None
        self._mode = None
        self._record = None


class TgzMetaCollector(TarMetaCollector):
    """Collects the metadata of a gzip-compressed tar while building its index."""

    def __init__(self, index=None, logger=None):
        super(TgzMetaCollector, self).__init__(logger=logger)
        from drovik.common.mossbin.compression import gzip
        self.index = index if index is not None else gzip.Index()
        self.offsets = set()
        self._zexception = gzip.ZException
        self._stream_end = gzip.Z_STREAM_END
        self._given = self.index.consumed

    def process(self, data):
        # inflated a piece at a time: the pieces given may be parts of an upload, and a MiB of zeros compressed
        # inflates to a GiB
        for start in range(0, len(data), _INFLATED_PIECE):
            if self._done:
                return
            piece = data[start:start + _INFLATED_PIECE]
            try:
                plain = self.index.build(piece)
            except self._zexception as ex:
                self.cancel(str(ex))
                return
            self._given += len(piece)
            if plain:
                before = len(self.metadata)
                super(TgzMetaCollector, self).process(plain)
                for record in self.metadata[before:]:
                    if record.type == FileType.FILE:
                        self.offsets.add(record.offset)
            if self.index.consumed < self._given and not self._done:
                # the compressed stream has ended before the tar, and more follows it (another gzip member, which
                # the index cannot reach): refused as a piece given after the end is, wherever the pieces are cut
                self.cancel(str(self._zexception(self._stream_end)))
                return


class TARReader(object):
    """Iterates (header, file object) over the members of a tar stream."""

    def __init__(self, fileobj, logger, handlers=None, hashes_calculator_factory=HashCalculator):
        self.fileobj = fileobj
        self.logger = logger or logging.getLogger(__package__)
        self.handlers = handlers
        self.hashes_calculator_factory = hashes_calculator_factory
        self._offset = 0

    def _read_exact(self, size):
        # gathered in one buffer: a stream of short reads hands out a piece of a byte or so at a time
        data = bytearray()
        while len(data) < size:
            piece = self.fileobj.read(size - len(data))
            if not piece:
                raise UnexpectedEndOfFile("Unexpected end of tar stream")
            data += piece
        return bytes(data)

    def _skip(self, blocks):
        left = blocks * tarfile.BLOCKSIZE
        while left:
            left -= len(self._read_exact(min(left, 1 << 20)))

    def _header_block(self):
        """The next header block, or b"" where the stream ends before it (a stream may give fewer bytes than
        asked for); UnexpectedEndOfFile where it ends inside one."""
        block = self.fileobj.read(tarfile.BLOCKSIZE)
        while block and len(block) < tarfile.BLOCKSIZE:
            more = self.fileobj.read(tarfile.BLOCKSIZE - len(block))
            if not more:
                raise UnexpectedEndOfFile("Unexpected end of tar stream")
            block += more
        return block

    def _skip_sparse_extensions(self, block):
        """Reads the extension blocks of an old GNU sparse header (its map goes on in them while the byte after
        the map is set), which come before the member's data."""
        extended = block[482]
        while extended:
            extended = self._read_exact(tarfile.BLOCKSIZE)[504]
            self._offset += tarfile.BLOCKSIZE

    def __iter__(self):
        described = _Described()
        while True:
            offset = self._offset
            block = self._header_block()
            if not block:
                return
            try:
                info = _member(block, offset)
            except tarfile.EOFHeaderError:
                return
            sparse = info.type == tarfile.GNUTYPE_SPARSE
            data = info.size if info.type in _EXTENDED else described.give(info, block, offset)
            blocks = (data + tarfile.BLOCKSIZE - 1) // tarfile.BLOCKSIZE
            self._offset += tarfile.BLOCKSIZE * (1 + blocks)
            if info.type in _EXTENDED:
                described.take(info, self._read_exact(blocks * tarfile.BLOCKSIZE), offset)
                continue
            info.offset_data = offset + tarfile.BLOCKSIZE
            if info.type not in _FILE_TYPES + (tarfile.DIRTYPE, tarfile.SYMTYPE):
                self.logger.warning("'%s' has unsupported header type: %s", info.name, info.type)
                if sparse:
                    self._skip_sparse_extensions(block)
                self._skip(blocks)
                continue
            if info.type in _FILE_TYPES and info.size:
                chunks = self._member_chunks(info.size, blocks)
                fileobj = ChunkedFileObject(chunks, info.size, self.handlers, self.hashes_calculator_factory,
                                            file_name=info.name, logger=self.logger)
                yield info, fileobj
                if len(fileobj):
                    raise UnexpectedEndOfFile("Member {} was not read to its end".format(info.name))
                for _ in chunks:
                    pass
            else:
                yield info, None
                self._skip(blocks)

    def _member_chunks(self, size, blocks):
        left = size
        while left:
            data = self._read_exact(min(left, 1 << 20))
            left -= len(data)
            yield data
        padding = blocks * tarfile.BLOCKSIZE - size
        if padding:
            self._read_exact(padding)


class TARBuilder(io.RawIOBase):
    """A GNU-format tar of a directory, produced as it is read."""

    def __init__(self, path, buf_size=16384):
        super(TARBuilder, self).__init__()
        self.path = os.path.abspath(str(path))
        self.buf_size = buf_size
        self._gen = self._produce()
        self._buffer = bytearray()

    def readable(self):
        return True

    def _members(self):
        top = os.path.basename(self.path.rstrip(os.sep))
        yield self.path, top
        for root, dirs, files in os.walk(self.path):
            rel = os.path.relpath(root, self.path)
            prefix = top if rel == "." else os.path.join(top, rel)
            for name in sorted(dirs) + sorted(files):
                yield os.path.join(root, name), os.path.join(prefix, name)
            dirs.sort()

    def _produce(self):
        tar = tarfile.TarFile(fileobj=io.BytesIO(), mode="w", format=tarfile.GNU_FORMAT)
        for path, arcname in self._members():
            info = tar.gettarinfo(path, arcname)
            if info is None:
                continue
            tar.inodes.setdefault((os.lstat(path).st_ino, os.lstat(path).st_dev), arcname)
            if info.type == tarfile.LNKTYPE:
                info.type = tarfile.REGTYPE
                info.linkname = ""
                info.size = os.lstat(path).st_size
            yield info.tobuf(tarfile.GNU_FORMAT, "utf-8", "surrogateescape")
            if info.type in _FILE_TYPES and info.size:
                left = info.size
                with open(path, "rb") as f:
                    while left:
                        data = f.read(min(self.buf_size, left))
                        if not data:
                            raise UnexpectedEndOfFile("Unexpected end of file {}".format(path))
                        left -= len(data)
                        if not left and info.size % tarfile.BLOCKSIZE:
                            data += b"\0" * (tarfile.BLOCKSIZE - info.size % tarfile.BLOCKSIZE)
                        yield data

    def read(self, n=-1):
        while (n is None or n < 0 or len(self._buffer) < n):
            try:
                self._buffer += next(self._gen)
            except StopIteration:
                break
        if n is None or n < 0:
            n = len(self._buffer)
        data = bytes(self._buffer[:n])
        del self._buffer[:n]
        return data

    def readinto(self, buf):
        data = self.read(len(buf))
        buf[:len(data)] = data
        return len(data)
