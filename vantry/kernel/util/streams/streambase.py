"""`StreamBase`: the suite's binary codec over a byte carrier (a socket, a
file, a pipe or an in-memory buffer).

    s = StreamBase(io.BytesIO())
    s.writeSInt(300)            # bytes AC 02
    s.slave.seek(0); s.readSInt()   # 300

The carrier must write everything it is given and read exactly the count
asked for (fewer only at the end of the data); `SocketStream` and
`PipeStream` are such carriers. A stream has no lock: one user at a time.

`readObj` unpickles only plain data (numbers, texts, bytes, tuples, lists,
dictionaries, sets), the classes of the kernel pickle's override registry and
the classes given to `allowObjClasses`: a peer cannot make it load anything
else.
"""

import io
import pickle as _stdpickle
import struct

from kernel.util import pickle

__all__ = ["StreamBase", "allowObjClasses"]

_U32LE = struct.Struct("<I")
_U32BE = struct.Struct(">I")
_NFLOAT = struct.Struct("=f")
_NDOUBLE = struct.Struct("=d")
_BYTE = [bytes((i,)) for i in range(256)]

# Globals that plain data needs under the highest protocol.
_SAFE_BUILTINS = frozenset(("set", "frozenset", "bytearray", "complex", "slice", "range"))
_allowedClasses = {}


def allowObjClasses(*classes):
    """Lets `readObj` of every stream load objects of these classes."""
    for cls in classes:
        _allowedClasses[(cls.__module__, cls.__qualname__)] = cls


class _ObjUnpickler(pickle.Unpickler):
    def find_class(self, module, name):
        if module == "builtins" and name in _SAFE_BUILTINS:
            return _stdpickle.Unpickler.find_class(self, module, name)
        cls = _allowedClasses.get((module, name))
        if cls is not None:
            return cls
        return pickle.Unpickler.find_class(self, module, name)


def _asBytes(data):
    if isinstance(data, str):
        return data.encode("latin-1")
    return data.tobytes() if isinstance(data, memoryview) else data


def _noCarrier(*args):
    raise AttributeError("the stream's carrier does not offer this direction")


def _magnitude(i, prefixZero=False):
    if i < 0:
        raise ValueError("negative integers have no encoding: {0}".format(i))
    if i == 0:
        return b""
    data = i.to_bytes((i.bit_length() + 7) // 8, "big")
    if prefixZero and data[0] & 0x80:
        data = b"\x00" + data
    return data


class StreamBase(object):
    """Writers and readers of the suite's encodings over `slave`."""

    def __init__(self, slave=None):
        self.setSlave(slave)

    def setSlave(self, slave):
        self.slave = slave
        if not slave:
            self.write = self.read = self.readBuf = _noCarrier
            return
        self.write = getattr(slave, "send", None) or getattr(slave, "write", None) or _noCarrier
        self.read = getattr(slave, "recv", None) or getattr(slave, "read", None) or _noCarrier
        self.readBuf = getattr(slave, "readBuf", None) or self.read

    def _readExact(self, n):
        return _asBytes(self.readBuf(n))

    # Booleans and floating point numbers.
    def writeBool(self, b):
        self.write(b"\x01" if b else b"\x00")

    def readBool(self):
        return self._readExact(1)[0] != 0

    def writeNFloat(self, f):
        self.write(_NFLOAT.pack(f))

    def readNFloat(self):
        return _NFLOAT.unpack(self._readExact(4))[0]

    def readNFloats(self, l):
        return struct.unpack("={0}f".format(l), self._readExact(4 * l))

    def writeNDouble(self, d):
        self.write(_NDOUBLE.pack(d))

    def readNDouble(self):
        return _NDOUBLE.unpack(self._readExact(8))[0]

    # Fixed-size integers.
    def writeNInt(self, i):
        self.write(_U32LE.pack(i))

    def readNInt(self):
        return _U32LE.unpack(self._readExact(4))[0]

    def writeBEInt(self, i):
        self.write(_U32BE.pack(i))

    def readBEInt(self):
        return _U32BE.unpack(self._readExact(4))[0]

    def writeFInt(self, i, l=4):
        if i < 0:
            raise ValueError("negative integers have no encoding: {0}".format(i))
        for _ in range(l):
            self.write(_BYTE[i & 0xFF])
            i >>= 8

    def readFInt(self, l=4):
        return int.from_bytes(self._readExact(l), "little")

    # Variable-length integers.
    def writeSInt(self, i):
        if i < 0:
            raise ValueError("negative integers have no encoding: {0}".format(i))
        write = self.write
        while True:
            byte = i & 0x7F
            i >>= 7
            if i:
                write(_BYTE[byte | 0x80])
            else:
                write(_BYTE[byte])
                return

    def readSInt(self):
        result = shift = 0
        readBuf = self.readBuf
        while True:
            byte = _asBytes(readBuf(1))[0]
            result |= (byte & 0x7F) << shift
            if not byte & 0x80:
                return result
            shift += 7

    def writeLInt(self, i):
        data = _magnitude(i)
        self.writeSInt(len(data))
        if data:
            self.write(data[::-1])

    def readLInt(self):
        n = self.readSInt()
        return int.from_bytes(self._readExact(n), "little") if n else 0

    def writeBELInt(self, i):
        data = _magnitude(i)
        self.write(_U32BE.pack(len(data)) + data)

    def writeBELIntNetCap(self, i):
        data = _magnitude(i, prefixZero=True)
        self.write(_U32BE.pack(len(data)) + data)

    def readBELInt(self):
        n = self.readBEInt()
        return int.from_bytes(self._readExact(n), "big") if n else 0

    # Byte strings.
    def writeStr(self, s):
        self.write(_U32LE.pack(len(s)) + s)

    def readStr(self):
        n = self.readNInt()
        return self._readExact(n) if n else b""

    def writeBEStr(self, s):
        if isinstance(s, str):
            s = s.encode("utf-8")
        self.write(_U32BE.pack(len(s)) + s)

    def readBEStr(self):
        n = self.readBEInt()
        return self._readExact(n) if n else b""

    def writeSStr(self, s):
        self.writeSInt(len(s))
        self.write(s)

    def readSStr(self):
        n = self.readSInt()
        return self._readExact(n) if n else b""

    # Objects.
    def writeObj(self, obj):
        self.writeStr(pickle.dumps(obj))

    def readObj(self):
        return _ObjUnpickler(io.BytesIO(self.readStr())).load()
