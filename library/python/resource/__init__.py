"""Stable access to the executable's resources: keys and values by prefix,
single values, and the stored resource files."""

from __res import find as __find, count, key_by_index, resfs_files as __resfs_files
from __res import resfs_read, resfs_resolve, resfs_src  # noqa: F401

import six


def iterkeys(prefix='', strip_prefix=False):
    decode = lambda s: s
    if isinstance(prefix, six.text_type):
        try:
            prefix = prefix.encode('utf-8')
        except UnicodeEncodeError:
            # Text that is no key (a lone surrogate): no key begins with it.
            return
        decode = lambda s: s.decode('utf-8')

    for i in six.moves.range(count()):
        key = key_by_index(i)
        if key.startswith(prefix):
            if strip_prefix:
                key = key[len(prefix):]
            yield decode(key)


def itervalues(prefix=b''):
    for key in iterkeys(prefix=prefix):
        value = find(key)
        yield value


def iteritems(prefix='', strip_prefix=False):
    for key in iterkeys(prefix=prefix):
        value = find(key)
        if strip_prefix:
            key = key[len(prefix):]
        yield key, value


def resfs_file_exists(path):
    return resfs_src(path, resfs_file=True) is not None


def resfs_files(prefix=''):
    decode = lambda s: s
    if isinstance(prefix, six.text_type):
        decode = lambda s: s.decode('utf-8')
    return [decode(s) for s in __resfs_files(prefix=prefix)]


def find(path):
    # Text is encoded as UTF-8 by __res.find, which finds nothing for text that is no key.
    return __find(path)
