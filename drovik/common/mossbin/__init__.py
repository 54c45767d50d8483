"""Clients of the blob storage (its HTTP upload interface and its S3 interface),
the per-file metadata of multi-file resources and the stream helpers that
build it while a tar passes through, and the announcement of stored resources
to the data-distribution daemon.

The package holds the settings, links, metadata helpers and errors; the clients
(`client`: the HTTP interface, `s3`: the S3 interface), the tar streams (`tar`)
and the sums and MIME types (`hashing`) live in submodules whose names are
imported here on first use."""

import hashlib
import importlib
from urllib.parse import quote

from drovik.common import config as _config
from drovik.common.mossbin.schema import FileType, MOSSBINFileMeta  # noqa: F401
from drovik.common.patterns import singleton_classproperty  # noqa: F401

MB = 1 << 20
DEFAULT_MOSSBIN_NAMESPACE = "drovik"
DEFAULT_S3_BUCKET = "drovik-" + "tmp"
EMPTY_MD5 = hashlib.md5().hexdigest()
OUTDATED_FORMAT = "Current resource has outdated format"


def _settings(mossbin_settings=None):
    return mossbin_settings if mossbin_settings is not None else _config.Registry().common.mossbin


def mossbin_link(key, namespace=None, mossbin_settings=None):
    return "{}/get-{}/{}".format(_settings(mossbin_settings).dl.url, namespace or DEFAULT_MOSSBIN_NAMESPACE,
                                 quote(key))


def s3_link(key, namespace=None, mossbin_settings=None):
    return "{}/{}/{}".format(_settings(mossbin_settings).s3.url, namespace or DEFAULT_S3_BUCKET, quote(key))


def _meta(**fields):
    return MOSSBINFileMeta.create(__filter_empty__=True, **fields)


def get_metadata_error(metadata):
    """The error text of metadata whose archive could not be read, else None."""
    if metadata and len(metadata) > 2 and metadata[2].type == FileType.ERROR:
        return metadata[2].path
    return None


class _Muted(object):
    __muted__ = True


class _MOSSBINException(Exception):
    pass


class VEVuviverError(_MOSSBINException):
    pass


class VEVuviverMismatch(VEVuviverError):
    pass


class VEVuviverRegistrationError(VEVuviverError):
    pass


class VEVuviverRemoveError(VEVuviverError):
    pass


class VEVuviverForbidden(VEVuviverError):
    pass


class FatalError(_MOSSBINException):
    pass


class ZeroSize(FatalError):
    pass


class InsufficientSpace(_Muted, _MOSSBINException):
    pass


class InsufficientBucketSpace(_Muted, _MOSSBINException):
    pass


class TooManyRequests(_Muted, _MOSSBINException):
    pass


class UnexpectedEndOfFile(_MOSSBINException):
    pass


# Where the names of the submodules live. They are imported on first use, so that the
# package's own names (settings, links, errors) come without the clients' imports.
_SUBMODULE_NAMES = {
    "hashing": ("MimeTypes", "HashCalculator"),
    "tar": ("ChunkedFileObject", "TarMetaCollector", "TgzMetaCollector", "TARReader", "TARBuilder"),
    "client": ("MOSSBIN",),
    "s3": ("S3", "multipart_chunk_size"),
    "compression": (),
    "stream": (),
}
_LAZY_NAMES = {name: module for module, names in _SUBMODULE_NAMES.items() for name in names}


def __getattr__(name):
    module = _LAZY_NAMES.get(name)
    if module is not None:
        value = getattr(importlib.import_module("." + module, __name__), name)
    elif name in _SUBMODULE_NAMES:
        value = importlib.import_module("." + name, __name__)
    else:
        raise AttributeError("module {!r} has no attribute {!r}".format(__name__, name))
    globals()[name] = value
    return value


def __dir__():
    return sorted(set(globals()) | set(_LAZY_NAMES) | set(_SUBMODULE_NAMES))
