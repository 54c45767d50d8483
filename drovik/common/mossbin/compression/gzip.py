"""Random-access index of a gzip (or zlib) stream.

While the compressed stream passes through `Index.build`, the inflater stops
at every deflate block boundary; about once per `span` bytes of output it
records an access point: the uncompressed and compressed positions, the bits
of a partly consumed byte and the 32 KiB of output before the point. Later,
`extract` resumes a raw inflater at a point (priming the odd bits and setting
the window as its dictionary) and produces any range of the output without
decompressing what precedes the point.

Python's zlib module has no block-wise inflation, priming or dictionaries for
raw inflaters, so the inflater is zlib's own, reached through ctypes.

Stored form: the byte 2, then one raw deflate stream of: u64 point count, and
per point u64 offset, u64 comp_offset, u8 bits, u16 window length and the
window bytes (little-endian, no padding).
"""

import bisect
import ctypes
import ctypes.util
import struct
import zlib as _pyzlib

from drovik.common.mossbin.compression import base

WIN_SIZE = 32768
CHUNK_SIZE = 16384
DEFAULT_SPAN = 1048576

Z_NO_FLUSH = 0
Z_BLOCK = 5

_CODES = {0: "OK", 1: "STREAM_END", 2: "NEED_DICT", -1: "ERRNO", -2: "STREAM_ERROR", -3: "DATA_ERROR",
          -4: "MEM_ERROR", -5: "BUF_ERROR", -6: "VERSION_ERROR"}
Z_OK, Z_STREAM_END, Z_NEED_DICT, Z_DATA_ERROR, Z_BUF_ERROR = 0, 1, 2, -3, -5

_POINT_HEADER = struct.Struct("<QQBH")
_COUNT = struct.Struct("<Q")


class ZException(Exception):
    def __init__(self, code):
        self.code = code
        super(ZException, self).__init__("zlib error: {}".format(_CODES.get(code, code)))


class _ZStream(ctypes.Structure):
    _fields_ = [
        ("next_in", ctypes.c_void_p), ("avail_in", ctypes.c_uint), ("total_in", ctypes.c_ulong),
        ("next_out", ctypes.c_void_p), ("avail_out", ctypes.c_uint), ("total_out", ctypes.c_ulong),
        ("msg", ctypes.c_char_p), ("state", ctypes.c_void_p),
        ("zalloc", ctypes.c_void_p), ("zfree", ctypes.c_void_p), ("opaque", ctypes.c_void_p),
        ("data_type", ctypes.c_int), ("adler", ctypes.c_ulong), ("reserved", ctypes.c_ulong),
    ]


_libz = None


def _lib():
    global _libz
    if _libz is None:
        lib = ctypes.CDLL(ctypes.util.find_library("z") or "libz.so.1")
        lib.zlibVersion.restype = ctypes.c_char_p
        for name, args in (("inflateInit2_", [ctypes.c_void_p, ctypes.c_int, ctypes.c_char_p, ctypes.c_int]),
                           ("inflate", [ctypes.c_void_p, ctypes.c_int]),
                           ("inflateEnd", [ctypes.c_void_p]),
                           ("inflatePrime", [ctypes.c_void_p, ctypes.c_int, ctypes.c_int]),
                           ("inflateSetDictionary", [ctypes.c_void_p, ctypes.c_char_p, ctypes.c_uint])):
            fn = getattr(lib, name)
            fn.argtypes = args
            fn.restype = ctypes.c_int
        _libz = lib
    return _libz


class _Inflater(object):
    """One zlib inflater; `end()` releases it (also on garbage collection)."""

    def __init__(self, wbits):
        self.lib = _lib()
        self.strm = _ZStream()
        self.ref = ctypes.byref(self.strm)
        ret = self.lib.inflateInit2_(self.ref, wbits, self.lib.zlibVersion(), ctypes.sizeof(_ZStream))
        if ret != Z_OK:
            raise ZException(ret)
        self.open = True

    def end(self):
        if self.open:
            self.open = False
            self.lib.inflateEnd(self.ref)

    def __del__(self):
        try:
            self.end()
        except Exception:
            pass


def _address(buf):
    return ctypes.cast(buf, ctypes.c_void_p).value


class AccessPoint(object):
    """A place to resume inflating at. Its window may be held deflated (`deflate`), and is inflated where it is
    used."""

    __slots__ = ("offset", "comp_offset", "bits", "_window", "_deflated")

    def __init__(self, offset, comp_offset, bits, window):
        self.offset = offset
        self.comp_offset = comp_offset
        self.bits = bits
        self.window = window

    @property
    def window(self):
        return _pyzlib.decompress(self._window, -15) if self._deflated else self._window

    @window.setter
    def window(self, window):
        self._window, self._deflated = window, False

    def deflate(self):
        """Holds the window deflated."""
        if not self._deflated:
            self._window, self._deflated = _pyzlib.compress(self._window, 1, -15), True

    def __eq__(self, other):
        return (isinstance(other, AccessPoint) and self.offset == other.offset
                and self.comp_offset == other.comp_offset and self.bits == other.bits
                and self.window == other.window)

    def __ne__(self, other):
        return not self == other

    def __repr__(self):
        return "AccessPoint(offset={}, comp_offset={}, bits={}, window={} bytes)".format(
            self.offset, self.comp_offset, self.bits, len(self.window))


class Index(base.Index):
    compression_type = base.CompressionType.TGZ

    def __init__(self, span=DEFAULT_SPAN):
        self.span = span
        self.points = []
        self._offsets = []
        # 47: a zlib or a gzip header, 32 KiB window.
        self._inflater = _Inflater(47)
        self._window = ctypes.create_string_buffer(WIN_SIZE)
        self._window_address = _address(self._window)
        self._strm = self._inflater.strm
        self._strm.avail_out = 0
        self._total_in = 0
        self._total_out = 0
        self._last = 0
        self._last_in = 0
        self._ended = False

    def __len__(self):
        return len(self.points)

    @property
    def consumed(self):
        """The bytes of the compressed stream that `build` has taken (all that it was given, up to the stream's
        end)."""
        return self._total_in

    def __eq__(self, other):
        return isinstance(other, Index) and self.points == other.points

    def __ne__(self, other):
        return not self == other

    def flush(self):
        self._ended = True
        if self._inflater is not None:
            self._inflater.end()

    def __del__(self):
        try:
            self.flush()
        except Exception:
            pass

    def _add_point(self, bits):
        strm = self._strm
        fill = WIN_SIZE - strm.avail_out
        raw = self._window.raw
        window = raw[fill:] + raw[:fill]
        if self._total_out < WIN_SIZE:
            window = window[WIN_SIZE - self._total_out:]
        comp_offset = self._total_in - 1 if bits else self._total_in
        point = AccessPoint(self._total_out, comp_offset, bits, window)
        # a point is made per span of output, which a stream can make from a KiB: a window made from less input
        # than it takes is held deflated, so that the windows held take no more than the stream
        if self._total_in - self._last_in < WIN_SIZE:
            point.deflate()
        self.points.append(point)
        self._offsets.append(self._total_out)
        self._last, self._last_in = self._total_out, self._total_in

    def build(self, data):
        if self._ended:
            raise ZException(Z_STREAM_END)
        strm = self._strm
        inflate = self._inflater.lib.inflate
        ref = self._inflater.ref
        out = []
        data = bytes(data)
        for start in range(0, len(data), CHUNK_SIZE):
            piece = data[start:start + CHUNK_SIZE]
            keep = ctypes.c_char_p(piece)
            strm.next_in = _address(keep)
            strm.avail_in = len(piece)
            while strm.avail_in:
                if strm.avail_out == 0:
                    strm.next_out = self._window_address
                    strm.avail_out = WIN_SIZE
                avail_in, avail_out = strm.avail_in, strm.avail_out
                ret = inflate(ref, Z_BLOCK)
                self._total_in += avail_in - strm.avail_in
                self._total_out += avail_out - strm.avail_out
                if ret == Z_NEED_DICT:
                    ret = Z_DATA_ERROR
                if ret < 0 and ret != Z_BUF_ERROR:
                    raise ZException(ret)
                if ret == Z_STREAM_END:
                    out.append(self._window.raw[:WIN_SIZE - strm.avail_out])
                    self.flush()
                    return b"".join(out)
                if strm.avail_out == 0:
                    out.append(self._window.raw)
                data_type = strm.data_type
                if (data_type & 128 and not data_type & 64
                        and (self._total_out == 0 or self._total_out - self._last > self.span)):
                    self._add_point(data_type & 7)
            del keep
        return b"".join(out)

    def get_point(self, offset):
        i = bisect.bisect_right(self._offsets, offset) - 1
        if i < 0:
            raise ValueError("no access point before offset {}".format(offset))
        return self.points[i]

    def dump(self, offsets=None):
        points = self.points
        if offsets is not None:
            chosen = []
            seen = set()
            for offset in sorted(offsets):
                i = bisect.bisect_right(self._offsets, offset) - 1
                if i >= 0 and i not in seen:
                    seen.add(i)
                    chosen.append(self.points[i])
            points = chosen
        compressor = _pyzlib.compressobj(1, _pyzlib.DEFLATED, -15)
        parts = [compressor.compress(_COUNT.pack(len(points)))]
        for point in points:
            window = point.window
            parts.append(compressor.compress(
                _POINT_HEADER.pack(point.offset, point.comp_offset, point.bits, len(window))))
            parts.append(compressor.compress(window))
        parts.append(compressor.flush())
        return super(Index, self).dump() + b"".join(parts)

    @classmethod
    def _load(cls, data):
        data = bytes(data)
        if not data or data[0] != cls.compression_type:
            raise ValueError("not a gzip index")
        payload = _pyzlib.decompress(data[1:], -15)
        (count,), pos = _COUNT.unpack_from(payload, 0), _COUNT.size
        index = cls()
        index.flush()
        for _ in range(count):
            offset, comp_offset, bits, length = _POINT_HEADER.unpack_from(payload, pos)
            pos += _POINT_HEADER.size
            window = payload[pos:pos + length]
            if len(window) != length:
                raise ValueError("truncated gzip index")
            pos += length
            index.points.append(AccessPoint(offset, comp_offset, bits, window))
            index._offsets.append(offset)
        return index

    @staticmethod
    def extract(fileobj, point, offset, length):
        """Yields `length` bytes of output from `offset` on; `fileobj` stands at
        `point.comp_offset`."""
        inflater = _Inflater(-15)
        try:
            lib, ref, strm = inflater.lib, inflater.ref, inflater.strm
            if point.bits:
                byte = fileobj.read(1)
                if not byte:
                    raise ZException(Z_DATA_ERROR)
                ret = lib.inflatePrime(ref, point.bits, bytearray(byte)[0] >> (8 - point.bits))
                if ret != Z_OK:
                    raise ZException(ret)
            window = point.window
            if window:
                ret = lib.inflateSetDictionary(ref, window, len(window))
                if ret != Z_OK:
                    raise ZException(ret)
            out = ctypes.create_string_buffer(WIN_SIZE)
            out_address = _address(out)
            skip = offset - point.offset
            if skip < 0:
                raise ValueError("offset {} lies before the access point at {}".format(offset, point.offset))
            remaining = length
            keep = None
            strm.avail_in = 0
            while remaining > 0:
                # Skipping writes into the scratch buffer as well; only the bytes
                # past `skip` are handed out.
                want = min(WIN_SIZE, skip) if skip else min(WIN_SIZE, remaining)
                strm.next_out = out_address
                strm.avail_out = want
                ended = False
                while strm.avail_out:
                    if strm.avail_in == 0:
                        keep = fileobj.read(CHUNK_SIZE)
                        if not keep:
                            raise ZException(Z_DATA_ERROR)
                        strm.next_in = ctypes.cast(ctypes.c_char_p(keep), ctypes.c_void_p).value
                        strm.avail_in = len(keep)
                    ret = lib.inflate(ref, Z_NO_FLUSH)
                    if ret == Z_NEED_DICT:
                        ret = Z_DATA_ERROR
                    if ret < 0 and ret != Z_BUF_ERROR:
                        raise ZException(ret)
                    if ret == Z_STREAM_END:
                        ended = True
                        break
                produced = want - strm.avail_out
                if skip:
                    skip -= produced
                else:
                    remaining -= produced
                    if produced:
                        yield out.raw[:produced]
                if ended:
                    return
        finally:
            inflater.end()
