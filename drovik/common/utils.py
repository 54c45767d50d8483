"""One import place for the common library's small helpers, and a checked HTTP fetcher."""

import hashlib

from drovik.common.context import LoggerLevelChanger, NullContextmanager, Timer, call_with, disabled_gc  # noqa: F401
from drovik.common.data import force_int  # noqa: F401
from drovik.common.encoding import escape, force_unicode, force_unicode_safe  # noqa: F401
from drovik.common.enum import Enum, GroupEnum  # noqa: F401
from drovik.common.format import (brace_expansion, dt2str, format_exception, ident, obfuscate_token,  # noqa: F401
                                  print_table, size2str, str2size, td2str, utcdt2iso)
from drovik.common.fs import cleanup, gzip_file, read_settings_value_from_file, to_path  # noqa: F401
from drovik.common.hardware import HostInfo  # noqa: F401
from drovik.common.hash import md5sum  # noqa: F401
from drovik.common.itertools import (as_list, chain, chunker, grouper, grouper_longest, merge_dicts,  # noqa: F401
                                     progressive_waiter, progressive_yielder)
from drovik.common.lazy import LazyLoader  # noqa: F401
from drovik.common.math import percentile, progress  # noqa: F401
from drovik.common.network import is_port_free, lock_on_port  # noqa: F401
from drovik.common.patterns import (Api, SingletonMeta, ThreadLocalMeta, ThreadSafeSingletonMeta,  # noqa: F401
                                    classproperty, is_classproperty, namedlist, singleton, singleton_classproperty,
                                    singleton_property, ttl_cache)
from drovik.common.random import random_string  # noqa: F401
from drovik.common.system import CPU, DiskSpace, get_disk_space, get_sysparams  # noqa: F401
from drovik.common.threading import FLock, RFLock  # noqa: F401
from drovik.common.urls import (execution_dir_link, get_resource_link, get_scheduler_link,  # noqa: F401
                                get_task_link, server_url)


def checker_fetcher(url, md5=None, chunk_size=0x7FFF, **kwargs):
    """The body of GET `url` in pieces, checked against its length and an MD5."""
    import requests
    response = requests.get(url, stream=True, **kwargs)
    response.raise_for_status()
    expected = response.headers.get("content-length")
    digest = hashlib.md5()
    size = 0
    for piece in response.iter_content(chunk_size):
        size += len(piece)
        digest.update(piece)
        yield piece
    if expected is not None and int(expected) != size:
        raise ValueError("Data size {} mismatch: expected {}".format(size, expected))
    if md5 is not None and digest.hexdigest() != md5:
        raise ValueError("MD5 checksum {!r} mismatch: expected {!r}".format(digest.hexdigest(), md5))
