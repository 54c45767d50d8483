"""`ZStream`: a zlib-compressing carrier over another carrier."""

import zlib

__all__ = ["ZStream"]

_READ_CHUNK = 10240


class ZStream(object):
    """Compresses what is written to `slave` and decompresses what is read
    from it. Closing ends the compressed stream; the carrier stays open."""

    def __init__(self, slave):
        self.slave = slave
        self._compressor = None
        self._decompressor = None
        self._buffer = b""
        self._offset = 0
        self._write = getattr(slave, "send", None) or getattr(slave, "write")
        self._read = getattr(slave, "recv", None) or getattr(slave, "read", None)

    def write(self, data):
        if self._compressor is None:
            self._compressor = zlib.compressobj()
        self._write(self._compressor.compress(data))

    def flush(self):
        if self._compressor is not None:
            self._write(self._compressor.flush(zlib.Z_SYNC_FLUSH))

    def close(self):
        if self._compressor is not None:
            self._write(self._compressor.flush(zlib.Z_FINISH))
            self._compressor = None

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()
        return False

    def _fill(self, n):
        """Buffers n decompressed bytes after the offset; false at the end of
        the data."""
        if self._decompressor is None:
            self._decompressor = zlib.decompressobj()
        while len(self._buffer) - self._offset < n:
            chunk = self._read(max(n - (len(self._buffer) - self._offset), _READ_CHUNK))
            if not chunk:
                return False
            self._buffer = self._buffer[self._offset:] + self._decompressor.decompress(chunk)
            self._offset = 0
        return True

    def read(self, n):
        if not self._fill(n):
            rest = self._buffer[self._offset:]
            self._buffer, self._offset = b"", 0
            return rest
        data = self._buffer[self._offset:self._offset + n]
        self._buffer = self._buffer[self._offset + n:]
        self._offset = 0
        return data

    def readBuf(self, n):
        if len(self._buffer) - self._offset >= n:
            view = memoryview(self._buffer)[self._offset:self._offset + n]
            self._offset += n
            return view
        return self.read(n)
