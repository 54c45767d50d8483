"""Compression types, the registry of index formats and archive recognition."""

import io

import library.python.safepath as safepath

from drovik.common.enum import Enum
from library.python.archive import open_tar


class CompressionType(Enum):
    NONE = 0
    TAR = 1
    TGZ = 2


class IndexMeta(type):
    registry = {}

    def __init__(cls, name, bases, namespace):
        super(IndexMeta, cls).__init__(name, bases, namespace)
        if not bases or bases == (object,):
            return
        ctype = namespace.get("compression_type")
        assert ctype is not None, "compression_type must be defined"
        assert ctype not in IndexMeta.registry, "compression type {} already registered".format(ctype)
        IndexMeta.registry[ctype] = cls


class Index(object, metaclass=IndexMeta):
    """Base of the random-access indexes: the stored form starts with one
    byte naming the compression type."""

    compression_type = None

    @classmethod
    def load(cls, data):
        if cls.compression_type is not None:
            return cls._load(data)
        if not data:
            raise ValueError("empty index")
        ctype = bytearray(data[:1])[0]
        index_cls = IndexMeta.registry.get(ctype)
        if index_cls is None:
            raise ValueError("unknown compression type {}".format(ctype))
        return index_cls._load(data)

    @classmethod
    def _load(cls, data):
        raise NotImplementedError

    def dump(self, offsets=None):
        return bytes(bytearray([int(self.compression_type)]))


# What archive_type reads of a file: the headers of a first member lie well within it, and a hostile head (a
# gzip of empty members, a gzip header whose name never ends) costs no more than it.
_HEAD = 2 << 20


def _head(path):
    """The first _HEAD bytes of the regular file `path`, or None for anything else: a FIFO (which is not waited
    for), a device, a directory, a file that cannot be read."""
    try:
        opened = safepath.open_regular(str(path))
    except OSError:
        return None
    if opened is None:
        return None
    try:
        with open(opened[0], "rb") as f:
            return f.read(_HEAD)
    except OSError:
        return None


def archive_type(path):
    """TGZ or TAR for a regular file named like a tar whose first member, in the first _HEAD bytes of the file,
    reads as library.python.archive reads an archive from outside (which refuses a negative size or a damaged
    header itself, whatever the interpreter's tarfile makes of them), else None."""
    name = str(path).lower()
    if not name.endswith((".tar", ".tgz", ".tar.gz")):
        return None
    head = _head(path)
    if head is None:
        return None
    for ctype, mode in ((CompressionType.TGZ, "r:gz"), (CompressionType.TAR, "r:")):
        try:
            with open_tar(fileobj=io.BytesIO(head), mode=mode) as tar:
                tar.next()
        except Exception:   # a TarError, or what tarfile's reading of a hostile header raises
            continue
        return ctype
    return None
