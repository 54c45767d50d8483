"""Data to upload, cut into chunks: raw bytes anywhere, serialized rows only
between rows."""

import os

from zr.common import ZrError


class Stream(object):
    """An iterator of byte strings that checks the type of each item."""

    def __init__(self, input, isatty=None):
        self._input = iter(input)
        if isatty is None:
            isatty_func = getattr(input, "isatty", None)
            isatty = bool(isatty_func()) if callable(isatty_func) else False
        self._isatty = isatty

    def isatty(self):
        return self._isatty

    def __iter__(self):
        return self

    def __next__(self):
        item = next(self._input)
        if not isinstance(item, bytes):
            raise ZrError("Stream items must be binary strings, got {0}".format(type(item)))
        return item


def _stdin_hint():
    try:
        return os.readlink("/proc/self/fd/0")
    except OSError:
        return None


def _read_pieces(input, chunk_size):
    while True:
        piece = input.read(chunk_size)
        if not piece:
            return
        yield piece


class RawStream(Stream):
    """Homogeneous raw bytes; may be cut anywhere."""

    def __init__(self, input, chunk_size):
        self.size = None
        self.filename_hint = _stdin_hint()
        if isinstance(input, str):
            raise ZrError("Only binary strings are supported as string input")
        if isinstance(input, bytes):
            self.size = len(input)
            super(RawStream, self).__init__([input], isatty=False)
            return
        if _is_fresh_file(input):
            input.seek(0, os.SEEK_END)
            size = input.tell()
            input.seek(0, os.SEEK_SET)
            self.size = size
            if size <= chunk_size:
                data = input.read()
                super(RawStream, self).__init__([data], isatty=False)
                return
        if hasattr(input, "read"):
            super(RawStream, self).__init__(_read_pieces(input, chunk_size), isatty=_isatty(input))
        else:
            super(RawStream, self).__init__(input)

    def into_chunks(self, chunk_size):
        """The stream's bytes in chunks of `chunk_size` (its pieces split or joined as needed)."""
        return _ChunkStream(self, chunk_size, allow_resplit=True)


def _isatty(input):
    func = getattr(input, "isatty", None)
    return bool(func()) if callable(func) else False


def _is_fresh_file(input):
    try:
        input.fileno()
        return input.tell() == 0 and input.seekable()
    except Exception:
        return False


class ItemStream(Stream):
    """Blobs that must never be split (serialized rows)."""

    def into_chunks(self, chunk_size):
        """The stream's items grouped into chunks of about `chunk_size` bytes, an item never split."""
        return _ChunkStream(self, chunk_size, allow_resplit=False)


class _ChunkStream(Stream):
    def __init__(self, input, chunk_size, allow_resplit=False):
        self.chunk_size = chunk_size
        self._allow_resplit = allow_resplit
        super(_ChunkStream, self).__init__(self._chunks(input), isatty=_isatty(input))

    def _chunks(self, input):
        group = []
        size = 0
        produced = False
        for item in input:
            if self._allow_resplit and size + len(item) > self.chunk_size:
                # The group is closed at exactly the chunk size; the rest of the
                # item starts the next group whole, so an item is cut at most once.
                take = self.chunk_size - size
                group.append(item[:take])
                yield b"".join(group)
                produced = True
                group = [item[take:]]
                size = len(item) - take
            else:
                group.append(item)
                size += len(item)
            if size >= self.chunk_size:
                yield b"".join(group)
                produced = True
                group = []
                size = 0
        if group or not produced:
            yield b"".join(group)

    def split_chunks(self, piece_max_size):
        return ChunkGroupStream(self, self.chunk_size, piece_max_size)


class ChunkGroupStream(object):
    """Items are lists of pieces of at most piece_max_size bytes, one list per chunk."""

    def __init__(self, chunks, chunk_size, piece_max_size):
        self._chunks = iter(chunks)
        self.chunk_size = chunk_size
        self.piece_max_size = piece_max_size

    def __iter__(self):
        return self

    def __next__(self):
        chunk = next(self._chunks)
        if len(chunk) <= self.piece_max_size:
            return [chunk]
        return [chunk[index : index + self.piece_max_size] for index in range(0, len(chunk), self.piece_max_size)]

    def flatten(self):
        """The pieces of every group as one stream of chunks."""
        def pieces():
            for group in self:
                for piece in group:
                    yield piece

        return _ChunkStream(pieces(), self.piece_max_size, allow_resplit=False)
