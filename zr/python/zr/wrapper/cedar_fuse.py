"""A Rodadud tree as a FUSE file system (through the FUSE bindings fusepy): map
nodes are directories, files can be read and written, tables read as text in a
chosen format, and attributes are extended attributes. A caching client keeps
nodes, attributes and child lists for a short time, and every opened file or
table reads from a snapshot taken when it was opened.

    FUSE(Rodadud(CachedZrClient(proxy=...), enable_write_access=False), mountpoint, raw_fi=True)
"""

import collections
import errno
import functools
import logging
import stat
import threading
import time

from zr.common import ZrResponseError

from .client import ZrClient

try:
    import fuse
except ImportError:
    try:
        import fusepy as fuse
    except (ImportError, OSError):  # the bindings find no FUSE library
        fuse = None

_LOG_FORMAT = "%(name)s\t%(asctime)s.%(msecs)03d\t%(message)s"
_TIME_FORMAT = "%H:%M:%S"


def _logger(name):
    logger = logging.getLogger("CedarFuse" + name)
    return logger


def configure_logging(level=logging.DEBUG):
    """Sends the file system's log records to stderr at `level`."""
    handler = logging.StreamHandler()
    handler.setFormatter(logging.Formatter(_LOG_FORMAT, _TIME_FORMAT))
    root = logging.getLogger("CedarFuse")
    root.addHandler(handler)
    root.setLevel(level)


def _missing_error(message):
    return ZrResponseError({"code": 500, "message": message})


def _split(path):
    if path in ("/", "//"):
        return None, None
    parent, _, name = path.rpartition("/")
    if parent in ("", "/"):
        parent = "/"
    return parent, name


class _CacheEntry(object):
    def __init__(self):
        self.exists = None
        self.attributes = {}
        self.children = None
        self.error = None


class _ExpiringCache(object):
    """At most `max_size` entries, each expiring `max_age` seconds after it was stored."""

    def __init__(self, max_size, max_age):
        self.max_size = max_size
        self.max_age = max_age
        self._items = collections.OrderedDict()
        self._lock = threading.Lock()

    def get(self, key):
        with self._lock:
            item = self._items.get(key)
            if item is None:
                return None
            stored, value = item
            if time.time() - stored > self.max_age:
                del self._items[key]
                return None
            return value

    def entry(self, key):
        value = self.get(key)
        if value is None:
            value = _CacheEntry()
            with self._lock:
                self._items[key] = (time.time(), value)
                self._items.move_to_end(key)
                while len(self._items) > self.max_size:
                    self._items.popitem(last=False)
        return value

    def pop(self, key):
        with self._lock:
            self._items.pop(key, None)


class CachedZrClient(ZrClient):
    """A client that caches nodes, their attributes and child lists."""

    def __init__(self, max_cache_size=16384, max_age_seconds=2, **kwargs):
        super(CachedZrClient, self).__init__(**kwargs)
        self._cache = _ExpiringCache(max_cache_size, max_age_seconds)
        self._logger = _logger(".CachedZrClient")

    def _record_missing(self, path, error):
        entry = self._cache.entry(path)
        entry.exists = False
        entry.error = error

    def get_attributes(self, path, attributes, use_list_optimization=True):
        """The attributes `attributes` of the node at `path` that it has, from the cache when fresh; with
        `use_list_optimization` the parent is listed once to fill the cache for all siblings. A missing node
        raises ZrResponseError (remembered for a while as well)."""
        entry = self._cache.get(path)
        if entry is not None and entry.exists is False:
            raise entry.error
        if entry is not None and all(name in entry.attributes for name in attributes):
            return dict((name, entry.attributes[name][1]) for name in attributes if entry.attributes[name][0])
        parent, name = _split(path)
        if parent is not None:
            parent_entry = self._cache.get(parent)
            if parent_entry is not None and parent_entry.children is not None and name not in parent_entry.children:
                error = _missing_error("No such node: " + path)
                self._record_missing(path, error)
                raise error
            if use_list_optimization:
                self._logger.debug("Listing %s to get the attributes of %s", parent, path)
                try:
                    self.list(parent, attributes=attributes)
                except ZrResponseError:
                    pass
                return self.get_attributes(path, attributes, use_list_optimization=False)
        try:
            node_attributes = super(CachedZrClient, self).get(path + "/@")
        except ZrResponseError as error:
            if error.is_resolve_error():
                self._record_missing(path, error)
            raise
        entry = self._cache.entry(path)
        entry.exists = True
        for key, value in node_attributes.items():
            entry.attributes[key] = (True, value)
        for key in attributes:
            if key not in node_attributes:
                entry.attributes[key] = (False, _missing_error("No such attribute: " + key))
        return dict((key, node_attributes[key]) for key in attributes if key in node_attributes)

    def list(self, path, attributes=None):
        """The names of the children of `path`, sorted; the listing, and the `attributes` of each child, are
        cached."""
        entry = self._cache.get(path)
        if attributes is None and entry is not None and entry.children is not None:
            return sorted(entry.children)
        children = super(CachedZrClient, self).list(path, attributes=attributes)
        entry = self._cache.entry(path)
        entry.exists = True
        entry.children = set(str(child) for child in children)
        prefix = "//" if path == "/" else path + "/"
        for child in children:
            child_entry = self._cache.entry(prefix + str(child))
            child_entry.exists = True
            found = getattr(child, "attributes", None) or {}
            for name in attributes or []:
                if name in found:
                    child_entry.attributes[name] = (True, found[name])
                else:
                    child_entry.attributes[name] = (False, _missing_error("No such attribute: " + name))
        return sorted(entry.children)

    def _forget(self, path, added):
        self._cache.pop(path)
        parent, name = _split(path)
        if parent is None:
            return
        parent_entry = self._cache.get(parent)
        if parent_entry is not None and parent_entry.children is not None:
            if added:
                parent_entry.children.add(name)
            else:
                parent_entry.children.discard(name)

    def create(self, type, path=None, recursive=False, ignore_existing=False, attributes=None):
        """As the client's, and the cache learns of the new node."""
        result = super(CachedZrClient, self).create(
            type, path, recursive=recursive, ignore_existing=ignore_existing, attributes=attributes
        )
        if path is not None:
            self._forget(path, added=True)
        return result

    def remove(self, path, recursive=False, force=False):
        """As the client's, and the cache forgets the node."""
        result = super(CachedZrClient, self).remove(path, recursive=recursive, force=force)
        self._forget(path, added=False)
        return result

    def create_transaction_and_take_snapshot_lock(self, path):
        """A new transaction holding a snapshot lock on `path`: reads inside it see the node as it was now."""
        from .transaction import Transaction

        transaction = Transaction(attributes={"title": "FUSE: read {0}".format(path)}, client=self)
        with Transaction(transaction_id=transaction.transaction_id, client=self):
            super(CachedZrClient, self).lock(path, mode="snapshot")
        return transaction


class OpenedFile(object):
    """A file read through a window of at least `minimum_read_size` bytes from the
    snapshot taken at opening; writes go to a whole-file buffer until flushed."""

    def __init__(self, client, path, attributes, minimum_read_size):
        self.client = client
        self.path = path
        self.attributes = attributes
        self.minimum_read_size = minimum_read_size
        self.transaction = client.create_transaction_and_take_snapshot_lock(path)
        self.window_offset = 0
        self.window = None
        self.buffer = None
        self.pending_write = False
        self._logger = _logger(".OpenedFile")

    def _read_range(self, offset, length):
        from .file_commands import read_file
        from .transaction import Transaction

        with Transaction(transaction_id=self.transaction.transaction_id, client=self.client):
            return read_file(self.path, offset=offset, length=length, client=self.client).read()

    def read(self, offset, length):
        """`length` bytes from `offset`: from the unflushed buffer, else from the read window, which is read
        again (at least `minimum_read_size` bytes, backwards for a read before it) when it does not cover them."""
        if self.buffer is not None:
            return bytes(self.buffer[offset : offset + length])
        if self.window is not None and self.window_offset <= offset and offset + length <= self.window_offset + len(self.window):
            start = offset - self.window_offset
            return self.window[start : start + length]
        size = max(length, self.minimum_read_size)
        if self.window is not None and offset < self.window_offset:
            start = max(0, offset + length - size)
        else:
            start = offset
        self._logger.debug("Reading %d bytes of %s from %d", size, self.path, start)
        self.window_offset = start
        self.window = self._read_range(start, size)
        begin = offset - start
        return self.window[begin : begin + length]

    def _load_buffer(self):
        if self.buffer is None:
            size = self.attributes.get("uncompressed_data_size", 0)
            self.buffer = bytearray(self._read_range(0, size) if size else b"")

    def write(self, offset, data):
        """Writes `data` at `offset` into the whole-file buffer (read from the snapshot first), filling a gap with
        zero bytes; returns the number of bytes written."""
        self._load_buffer()
        if len(self.buffer) < offset:
            self.buffer.extend(b"\0" * (offset - len(self.buffer)))
        self.buffer[offset : offset + len(data)] = data
        self.pending_write = True
        return len(data)

    def truncate(self, length):
        """Cuts or extends (with zero bytes) the buffered file to `length`."""
        self._load_buffer()
        if len(self.buffer) < length:
            self.buffer.extend(b"\0" * (length - len(self.buffer)))
        else:
            del self.buffer[length:]
        self.pending_write = True

    def flush(self):
        """Writes the buffered file back as a whole, when it changed, and drops what is held."""
        from .file_commands import write_file

        if self.pending_write:
            write_file(self.path, bytes(self.buffer), client=self.client)
            self.pending_write = False
        self.buffer = None
        self.window = None

    def close(self):
        """Ends the snapshot."""
        self.transaction.abort()


class OpenedTable(object):
    """A table read as text: slices of `minimum_row_count` rows in the table format,
    joined until the asked bytes are covered."""

    def __init__(self, client, path, attributes, table_format, minimum_row_count):
        self.client = client
        self.path = path
        self.attributes = attributes
        self.table_format = table_format
        self.minimum_row_count = minimum_row_count
        self.transaction = client.create_transaction_and_take_snapshot_lock(path)
        self.slices = []  # (lower row, upper row, byte offset, data)
        self.finished = False
        self._logger = _logger(".OpenedTable")

    def _fetch(self, lower, upper):
        from .kpath import TablePath
        from .table_commands import read_table
        from .transaction import Transaction

        self._logger.debug("Reading rows [%d, %d) of %s", lower, upper, self.path)
        path = TablePath(self.path, start_index=lower, end_index=upper, client=self.client)
        with Transaction(transaction_id=self.transaction.transaction_id, client=self.client):
            return read_table(path, format=self.table_format, raw=True, client=self.client).read()

    def _extend(self):
        lower = self.slices[-1][1] if self.slices else 0
        offset = self.slices[-1][2] + len(self.slices[-1][3]) if self.slices else 0
        data = self._fetch(lower, lower + self.minimum_row_count)
        if not data:
            self.finished = True
            return
        self.slices.append((lower, lower + self.minimum_row_count, offset, data))

    def read(self, offset, length):
        """`length` bytes of the table's text from `offset`, reading further slices of rows as needed."""
        end = offset + length
        while not self.finished and (not self.slices or self.slices[-1][2] + len(self.slices[-1][3]) < end):
            self._extend()
        pieces = []
        for _, _, start, data in self.slices:
            if start + len(data) <= offset or start >= end:
                continue
            pieces.append(data[max(0, offset - start) : end - start])
        return b"".join(pieces)

    def write(self, offset, data):
        """Nothing is written (tables are read-only here); returns 0."""
        return 0

    def truncate(self, length):
        """Nothing: tables are read-only here."""
        pass

    def flush(self):
        """Nothing: tables are read-only here."""
        pass

    def close(self):
        """Ends the snapshot."""
        self.transaction.abort()


_STAT_ATTRIBUTES = ["type", "uncompressed_data_size", "access_time", "modification_time", "creation_time"]
_WRITE_OPERATIONS = ("mkdir", "chmod", "chown", "create", "unlink", "rmdir", "truncate", "write")


def _timestamp(value):
    from zr.common import date_string_to_timestamp

    if not value:
        return 0
    try:
        return date_string_to_timestamp(str(value))
    except Exception:
        return 0


class _FuseOSError(OSError):
    """An error number for the kernel when the FUSE bindings are missing."""

    def __init__(self, number):
        super(_FuseOSError, self).__init__(number, errno.errorcode.get(number, ""))


_FuseError = fuse.FuseOSError if fuse is not None else _FuseOSError


def _fuse_error(number):
    return _FuseError(number)


def _operation(func):
    """Turns client errors into error numbers, logs the call and counts its time."""

    @functools.wraps(func)
    def wrapper(self, *args):
        name = func.__name__
        if not self.enable_write_access and name in _WRITE_OPERATIONS:
            raise _fuse_error(errno.EROFS)
        self._logger.debug("%s%r", name, args)
        started = time.time()
        try:
            return func(self, *args)
        except _FuseError:
            raise
        except ZrResponseError as error:
            if not error.is_resolve_error():
                self._logger.exception("%s failed", name)
            raise _fuse_error(errno.ENOENT)
        except OSError:
            # Connection errors of sockets and of the HTTP library.
            raise _fuse_error(errno.EAGAIN)
        finally:
            count, total = self.statistics.get(name, (0, 0.0))
            self.statistics[name] = (count + 1, total + time.time() - started)

    return wrapper


_Operations = fuse.Operations if fuse is not None else object


class Rodadud(_Operations):
    """The FUSE operations over a Rodadud tree; the mount's "/x" is "//x"."""

    def __init__(self, client, enable_write_access, minimum_file_read_size=4 * 1024 * 1024, table_format="json",
                 minimum_table_read_row_count=10000):
        self.client = client
        self.enable_write_access = enable_write_access
        self.minimum_file_read_size = minimum_file_read_size
        self.table_format = table_format
        self.minimum_table_read_row_count = minimum_table_read_row_count
        self.handles = {}
        self._next_handle = 0
        self.statistics = {}
        self._logger = _logger(".Rodadud")

    @staticmethod
    def _path(path):
        return "/" if path == "/" else "/" + path

    @staticmethod
    def _handle_of(fh):
        return getattr(fh, "fh", fh)

    def _register(self, opened):
        handle = self._next_handle
        self._next_handle += 1
        self.handles[handle] = opened
        return handle

    def _stat(self, attributes):
        type = attributes.get("type")
        if type == "file":
            mode = stat.S_IFREG | 0o666
        elif type == "table":
            mode = stat.S_IFREG | 0o444
        elif type in ("map_node", "sys_node") or str(type).endswith("map_node"):
            mode = stat.S_IFDIR | 0o755
        else:
            mode = stat.S_IFBLK
        mode |= stat.S_IRUSR
        size = attributes.get("uncompressed_data_size", 0) if type == "file" else 0
        return {
            "st_mode": mode,
            "st_size": size,
            "st_atime": _timestamp(attributes.get("access_time")),
            "st_mtime": _timestamp(attributes.get("modification_time")),
            "st_ctime": _timestamp(attributes.get("creation_time")),
            "st_nlink": 1,
            "st_uid": 0,
            "st_gid": 0,
        }

    @_operation
    def getattr(self, path, fh=None):
        """The stat of the node: map nodes are directories, files and tables regular files (tables read-only,
        of size 0), anything else a block device. A missing node is ENOENT."""
        cedar_path = self._path(path)
        for opened in self.handles.values():
            if opened.path == cedar_path:
                return self._stat(opened.attributes)
        return self._stat(self.client.get_attributes(cedar_path, _STAT_ATTRIBUTES))

    @_operation
    def readdir(self, path, fh):
        """".", ".." and the names of the node's children."""
        return [".", ".."] + self.client.list(self._path(path), attributes=_STAT_ATTRIBUTES)

    @_operation
    def open(self, path, flags_or_fi):
        """Opens a file or a table (a table with direct I/O: its size is unknown) and returns the handle (or
        sets it in the file info); any other node is EINVAL."""
        cedar_path = self._path(path)
        attributes = self.client.get_attributes(cedar_path, _STAT_ATTRIBUTES)
        type = attributes.get("type")
        if type == "file":
            opened = OpenedFile(self.client, cedar_path, attributes, self.minimum_file_read_size)
        elif type == "table":
            opened = OpenedTable(self.client, cedar_path, attributes, self.table_format, self.minimum_table_read_row_count)
            if hasattr(flags_or_fi, "direct_io"):
                # The reported size of a table is 0: the kernel must not cut reads at it.
                flags_or_fi.direct_io = 1
        else:
            raise _fuse_error(errno.EINVAL)
        handle = self._register(opened)
        if hasattr(flags_or_fi, "fh"):
            flags_or_fi.fh = handle
            return 0
        return handle

    @_operation
    def release(self, path, fh):
        """Closes the handle."""
        opened = self.handles.pop(self._handle_of(fh), None)
        if opened is not None:
            opened.close()
        return 0

    @_operation
    def read(self, path, size, offset, fh):
        return self.handles[self._handle_of(fh)].read(offset, size)

    @_operation
    def listxattr(self, path):
        """The node's attributes as extended attributes "user.<name>"."""
        attributes = self.client.get(self._path(path) + "/@")
        return ["user." + str(name) for name in attributes]

    @_operation
    def getxattr(self, path, name, position=0):
        """The value of the attribute of a "user.<name>" extended attribute, as KSON text; another name or a
        missing attribute is ENODATA."""
        import zr.kson as kson

        if not name.startswith("user."):
            raise _fuse_error(errno.ENODATA)
        try:
            value = self.client.get(self._path(path) + "/@" + name[len("user."):])
        except ZrResponseError:
            raise _fuse_error(errno.ENODATA)
        return kson.dumps(value, kson_format="text")

    @_operation
    def mkdir(self, path, mode):
        self.client.create("map_node", self._path(path))
        return 0

    @_operation
    def chmod(self, path, mode):
        """Accepted and ignored: nodes have no modes."""
        return 0

    @_operation
    def chown(self, path, uid, gid):
        """Accepted and ignored: nodes have no owners."""
        return 0

    @_operation
    def create(self, path, mode, fi=None):
        """Creates an empty file node and opens it; returns the handle (or sets it in the file info)."""
        cedar_path = self._path(path)
        self.client.create("file", cedar_path)
        attributes = {"type": "file", "uncompressed_data_size": 0}
        handle = self._register(OpenedFile(self.client, cedar_path, attributes, self.minimum_file_read_size))
        if fi is not None and hasattr(fi, "fh"):
            fi.fh = handle
            return 0
        return handle

    @_operation
    def unlink(self, path):
        self.client.remove(self._path(path))
        return 0

    @_operation
    def rmdir(self, path):
        """Removes the map node; one with children is ENOTEMPTY."""
        try:
            self.client.remove(self._path(path))
        except ZrResponseError as error:
            if "non-empty" in str(error):
                raise _fuse_error(errno.ENOTEMPTY)
            raise
        return 0

    @_operation
    def statfs(self, path):
        """Fixed figures: the tree's free space is not known."""
        return {"f_bsize": 512, "f_frsize": 512, "f_blocks": 4194304, "f_bavail": 2097152, "f_bfree": 2097152}

    @_operation
    def truncate(self, path, length, fh=None):
        """Truncates the file through its handle, or, without one, reads, cuts and writes it back at once;
        other node types are left as they are."""
        cedar_path = self._path(path)
        if fh is not None:
            self.handles[self._handle_of(fh)].truncate(length)
            return 0
        attributes = self.client.get_attributes(cedar_path, _STAT_ATTRIBUTES)
        if attributes.get("type") != "file":
            return 0
        opened = OpenedFile(self.client, cedar_path, attributes, self.minimum_file_read_size)
        try:
            opened.truncate(length)
            opened.flush()
        finally:
            opened.close()
        return 0

    @_operation
    def write(self, path, data, offset, fh):
        """Writes to the opened file's buffer; returns the number of bytes written (0 for a table)."""
        return self.handles[self._handle_of(fh)].write(offset, data)

    @_operation
    def flush(self, path, fh):
        self.handles[self._handle_of(fh)].flush()
        return 0
