"""Tar streams on their way to the storage: a reader of chunks that sums and sniffs what
passes, the collectors that build per-file metadata from a tar (or a gzipped tar) as it
goes by, a reader of a tar's members and a builder of a tar from a directory."""

import io
import logging
import os
import tarfile

from drovik.common.mossbin import _meta, FileType, UnexpectedEndOfFile
from drovik.common.mossbin.hashing import HashCalculator, MimeTypes

from library.python.archive import HeaderReader


# The names are read as UTF-8, bytes that are not left out (the names of the metadata are texts).
_ENCODING, _ERRORS = "utf-8", "ignore"


def _headers():
    """A reader of the headers of a tar, as GNU tar reads them when it unpacks (library.python.archive)."""
    return HeaderReader(_ENCODING, _ERRORS)


def _sparse(info, headers):
    # a sparse member, of any of GNU tar's formats, is one type here
    return info.sparse is not None or headers.map_in_data


# What is no file when unpacked: directories, links, devices and FIFOs (refused), volume labels (skipped), the rest
# of a file from another volume (refused). A member of any other type is unpacked as a regular file.
_NOT_FILES = (tarfile.DIRTYPE, tarfile.SYMTYPE, tarfile.LNKTYPE, tarfile.CHRTYPE, tarfile.BLKTYPE, tarfile.FIFOTYPE,
              b"V", b"M")


def _place(name):
    # where the unpacking puts what `name` names, "./" and "//" dropped: the records of one place, however their
    # members name it, take each other's places, and a hard link finds its file
    return "/".join(part for part in name.split("/") if part not in ("", "."))


def _link_place(target):
    # the file a hard link's `target` names: GNU tar drops what leads up to its last "..", as it drops a "/"
    parts = _place(target).split("/")
    if ".." in parts:
        del parts[:len(parts) - parts[::-1].index("..")]
    return "/".join(parts)


def _climbs(name):
    # a member whose name goes up a directory: GNU tar unpacks nothing of it, nor the directories it names
    return ".." in name.split("/")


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
    headers = _headers()
    try:
        while have(headers.offset + headers.wanted):
            found = headers.feed(head[headers.offset:headers.offset + headers.wanted])
            if found is HeaderReader.END:
                break
            if found is not None:
                return found.name.lstrip("/").split("/", 1)[0]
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


# How much of a gzip-compressed tar its collector inflates at once.
_INFLATED_PIECE = 4096


class TarMetaCollector(object):
    """Builds the metadata of a tar stream from the bytes given to `process`, its headers read as GNU tar reads
    them when it unpacks."""

    def __init__(self, logger=None, hash_calculator_factory=None):
        self.logger = logger or logging.getLogger(__package__)
        self.hash_calculator_factory = hash_calculator_factory
        self.metadata = []
        self._pending = bytearray()
        self._done = False
        self._dirs = set()
        self._last = {}         # place -> the last record of a file or symbolic link there, for hard links to it
        self._headers = _headers()
        self._mode = None          # None (headers expected), "file", "skip"
        self._blocks = 0
        self._left = 0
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
        buf = self._pending
        try:
            while not self._done:
                if self._mode is None:
                    # a header block, or the data of an extended header, whole
                    wanted = self._headers.wanted
                    if len(buf) - pos < wanted:
                        break
                    self._header(bytes(buf[pos:pos + wanted]))
                    pos += wanted
                    continue
                count = min(self._blocks, (len(buf) - pos) // tarfile.BLOCKSIZE)
                if not count:
                    break
                chunk = buf[pos:pos + count * tarfile.BLOCKSIZE]
                pos += count * tarfile.BLOCKSIZE
                self._blocks -= count
                self._data(chunk)
                if not self._blocks:
                    self._member_end()
        except tarfile.TarError as ex:
            self.cancel(str(ex))
        del self._pending[:pos]

    def _header(self, data):
        found = self._headers.feed(data)
        if found is HeaderReader.END:
            self._done = True
            return
        if found is None:
            return
        info = found
        if _sparse(info, self._headers):
            raise tarfile.TarError("Cannot browse tar with sparse files")
        self._blocks = self._headers.stepped // tarfile.BLOCKSIZE
        self._mode = "skip"
        self._record = None
        self._add_member(info)
        if not self._blocks:
            self._member_end()

    def _add_member(self, info):
        if _climbs(info.name):
            return
        path = info.name.rstrip("/")
        if info.type == tarfile.DIRTYPE:
            self._add_dir(path)
            return
        if info.type in _NOT_FILES and info.type not in (tarfile.SYMTYPE, tarfile.LNKTYPE):
            return
        self._add_dir(os.path.dirname(path))
        if info.type == tarfile.LNKTYPE:
            # the same file (or symbolic link) under another name, as the unpacking makes it; one to anything else
            # is refused there
            target = self._last.get(_link_place(info.linkname))
            if target is not None:
                self._add(path, _meta(**dict(vars(target), path=path)))
            return
        if info.type == tarfile.SYMTYPE:
            self._add(path, _meta(type=FileType.SYMLINK, path=path, symlink=info.linkname))
        elif info.size == 0:
            self._add(path, _meta(type=FileType.TOUCH, path=path, executable=bool(info.mode & 0o111)))
        else:
            record = _meta(type=FileType.FILE, path=path, size=info.size, offset=info.offset_data,
                           executable=True if info.mode & 0o111 else None)
            self._add(path, record)
            self._record = record
            self._mode = "file"
            self._left = info.size
            self._sniff = bytearray()
            if self.hash_calculator_factory:
                self._hasher = self.hash_calculator_factory()

    def _add(self, path, record):
        # what takes the place of a directory: a directory member after it makes one there again
        place = _place(path)
        self._dirs.discard(place)
        self._last[place] = record
        self.metadata.append(record)

    def _add_dir(self, path):
        # and the directories above it not listed yet, as the unpacking makes them
        missing = []    # (path, place), the deepest first
        while path:
            place = _place(path)
            if place in self._dirs:
                break
            if missing and missing[-1][1] == place:
                missing[-1] = (path, place)     # "a/./." is "a": one directory, named as the shortest names it
            else:
                missing.append((path, place))
            parent = os.path.dirname(path)
            if parent == path:
                break       # the top of an absolute name, "/", is its own directory
            path = parent
        for path, place in reversed(missing):
            self._dirs.add(place)
            self._last.pop(place, None)
            self.metadata.append(_meta(type=FileType.DIR, path=path))

    def _data(self, chunk):
        own = chunk[:self._left]
        self._left -= len(own)
        if self._mode == "file":
            if len(self._sniff) < MimeTypes.MAGIC_SIZE:
                self._sniff += own[:MimeTypes.MAGIC_SIZE - len(self._sniff)]
            if self._hasher is not None:
                self._hasher.update(bytes(own))

    def _member_end(self):
        if self._mode == "file" and self._record is not None:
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
    """Iterates (header, file object) over the members of a tar stream, its headers read as GNU tar reads them
    when it unpacks."""

    def __init__(self, fileobj, logger, handlers=None, hashes_calculator_factory=HashCalculator):
        self.fileobj = fileobj
        self.logger = logger or logging.getLogger(__package__)
        self.handlers = handlers
        self.hashes_calculator_factory = hashes_calculator_factory

    def _read_exact(self, size):
        # gathered in one buffer: a stream of short reads hands out a piece of a byte or so at a time
        data = bytearray()
        while len(data) < size:
            piece = self.fileobj.read(size - len(data))
            if not piece:
                raise UnexpectedEndOfFile("Unexpected end of tar stream")
            data += piece
        return bytes(data)

    def _skip(self, size):
        while size:
            size -= len(self._read_exact(min(size, 1 << 20)))

    def _headers_data(self, size):
        """The next `size` bytes of headers, or b"" where the stream ends before them (a stream may give fewer
        bytes than asked for); UnexpectedEndOfFile where it ends inside them."""
        data = self.fileobj.read(size)
        if data and len(data) < size:
            data += self._read_exact(size - len(data))
        return data

    def __iter__(self):
        headers = _headers()
        while True:
            found = headers.feed(self._headers_data(headers.wanted))
            if found is HeaderReader.END:
                return
            if found is None:
                continue
            info, stepped = found, headers.stepped
            if _sparse(info, headers):
                info.type = tarfile.GNUTYPE_SPARSE
            if info.type == tarfile.GNUTYPE_SPARSE or (info.type in _NOT_FILES and
                                                      info.type not in (tarfile.DIRTYPE, tarfile.SYMTYPE)):
                self.logger.warning("'%s' has unsupported header type: %s", info.name, info.type)
                self._skip(stepped)
                continue
            if info.type not in _NOT_FILES and info.size:
                chunks = self._member_chunks(info.size, stepped)
                fileobj = ChunkedFileObject(chunks, info.size, self.handlers, self.hashes_calculator_factory,
                                            file_name=info.name, logger=self.logger)
                yield info, fileobj
                if len(fileobj):
                    raise UnexpectedEndOfFile("Member {} was not read to its end".format(info.name))
                for _ in chunks:
                    pass
            else:
                yield info, None
                self._skip(stepped)

    def _member_chunks(self, size, stepped):
        left = size
        while left:
            data = self._read_exact(min(left, 1 << 20))
            left -= len(data)
            yield data
        if stepped > size:
            self._read_exact(stepped - size)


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
            if info.isreg() and info.size:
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
