"""The in-memory cluster behind the fake proxy: a metadata tree of documents, map
nodes, links, files and tables, master transactions (a transaction keeps its
changes in a layer over its parent's view and sees what is committed below it; a
commit hands the layer to the parent), explicit locks, the file cache and table
rows.

Commands are plain functions `command(params, input)` that return the output
value (or `Raw` data for binary and tabular output) and raise `FakeError`; the
proxy serves them over HTTP and "execute_batch" calls them directly. Later suites
add commands (operations that run as local jobs) with `FakeProxy.command(...)`,
reading and writing table rows through `rows_of` and `write_rows`.
"""

import copy
import hashlib
import itertools
import json
import threading
import time

import zr.kson as kson

NULL_TRANSACTION = "0-0-0-0"


class FakeError(Exception):
    def __init__(self, code, message, inner_codes=()):
        super(FakeError, self).__init__(message)
        self.code = code
        self.message = message
        self.inner_codes = list(inner_codes)

    def body(self):
        return {
            "code": self.code,
            "message": self.message,
            "attributes": {},
            "inner_errors": [{"code": code, "message": self.message, "attributes": {}} for code in self.inner_codes],
        }


def resolve_error(path):
    return FakeError(500, "Error resolving path %s" % path)


class Raw(object):
    """Binary or tabular output, with response parameters."""

    def __init__(self, data, response_parameters=None):
        self.data = data
        self.response_parameters = response_parameters


# Row formats.


def format_key(format_spec):
    name = str(format_spec) if format_spec is not None else "kson"
    attributes = getattr(format_spec, "attributes", None) or {}
    if name == "kson":
        return ("kson", str(attributes.get("format", "binary")))
    return (name,)


def load_rows(key, data):
    if key[0] == "json":
        return [json.loads(line) for line in data.split(b"\n") if line.strip()]
    if key[0] == "kson":
        return [kson.kson_to_json(row, print_attributes=False) for row in kson.loads(data, kson_type="list_fragment", always_create_attributes=False)]
    if key[0] == "dsv":
        # Values are kept as text; escaping is not supported.
        return [
            dict(field.decode("utf-8").split("=", 1) for field in line.split(b"\t") if field)
            for line in data.split(b"\n")
            if line
        ]
    raise FakeError(1, "Format %s is not supported by the fake proxy" % (key,))


def dump_rows(key, rows):
    if key[0] == "json":
        return b"".join(json.dumps(row).encode("utf-8") + b"\n" for row in rows)
    if key[0] == "kson":
        if not rows:
            return b""
        return kson.dumps(rows, kson_type="list_fragment", kson_format=key[1])
    if key[0] == "dsv":
        return b"".join(
            "\t".join("%s=%s" % (name, value) for name, value in row.items()).encode("utf-8") + b"\n" for row in rows
        )
    raise FakeError(1, "Format %s is not supported by the fake proxy" % (key,))


# Row selection by ranges (row, chunk and key limits) and columns.


def _key_of(row, key_columns):
    return [row.get(column) for column in key_columns]


def _compare_keys(key, limit):
    """-1, 0 or 1 comparing a row key with a limit key (compared on the limit's length)."""
    for value, bound in zip(key, limit):
        if value == bound:
            continue
        if value is None:
            return -1
        if bound is None:
            return 1
        try:
            return -1 if value < bound else 1
        except TypeError:
            return -1 if str(value) < str(bound) else 1
    return 0


def _is_max(value):
    return isinstance(value, kson.KsonEntity) and (getattr(value, "attributes", None) or {}).get("type") == "max"


def _satisfies(limit, index, chunk, row, key_columns, lower):
    if "row_index" in limit and (index < limit["row_index"] if lower else index >= limit["row_index"]):
        return False
    if "chunk_index" in limit and (chunk < limit["chunk_index"] if lower else chunk >= limit["chunk_index"]):
        return False
    if "key" in limit:
        bound = list(limit["key"])
        key = _key_of(row, key_columns)
        if bound and _is_max(bound[-1]):
            prefix = bound[:-1]
            compared = _compare_keys(key[: len(prefix)], prefix)
            return compared >= 0 if lower else compared <= 0
        compared = _compare_keys(key, bound)
        if lower and compared < 0:
            return False
        if not lower and compared >= 0:
            return False
    return True


def select_rows(node, path_attributes):
    """[(range index, row index, row)] of a table path with ranges and columns."""
    key_columns = list(node.attributes.get("sorted_by") or [])
    indexed = []
    for chunk_index, chunk in enumerate(node.data.chunks):
        if chunk[2] is None:
            chunk[2] = load_rows(chunk[0], chunk[1])
        for row in chunk[2]:
            indexed.append((chunk_index, row))
    ranges = path_attributes.get("ranges") or [{}]
    columns = path_attributes.get("columns")
    result = []
    for range_index, range_ in enumerate(ranges):
        range_ = dict(range_)
        if "exact" in range_:
            exact = range_.pop("exact")
            range_["lower_limit"] = exact
            upper = dict(exact)
            if "row_index" in upper:
                upper["row_index"] = upper["row_index"] + 1
            if "chunk_index" in upper:
                upper["chunk_index"] = upper["chunk_index"] + 1
            if "key" in upper:
                upper["key"] = list(upper["key"]) + [_max_entity()]
            range_["upper_limit"] = upper
        for row_index, (chunk_index, row) in enumerate(indexed):
            if "lower_limit" in range_ and not _satisfies(range_["lower_limit"], row_index, chunk_index, row, key_columns, True):
                continue
            if "upper_limit" in range_ and not _satisfies(range_["upper_limit"], row_index, chunk_index, row, key_columns, False):
                continue
            if columns is not None:
                row = dict((name, row[name]) for name in columns if name in row)
            result.append((range_index, row_index, row))
    return result


def _max_entity():
    entity = kson.KsonEntity()
    entity.attributes["type"] = "max"
    return entity


def control_row(key, attributes):
    """A control row (table switch, key switch, indexes) in a format."""
    if key[0] == "json":
        return {"$value": None, "$attributes": dict(attributes)}
    entity = kson.KsonEntity()
    entity.attributes = dict(attributes)
    return entity


class TableData(object):
    """Rows kept as the raw pieces that were written (parsed on demand)."""

    def __init__(self, chunks=None):
        self.chunks = list(chunks or [])  # [format key, bytes, parsed rows or None]

    def copy(self):
        return TableData([list(chunk) for chunk in self.chunks])

    def append(self, key, data):
        if data:
            self.chunks.append([key, data, None])

    def append_rows(self, rows):
        self.chunks.append([("json",), dump_rows(("json",), rows), list(rows)])

    def rows(self):
        result = []
        for chunk in self.chunks:
            if chunk[2] is None:
                chunk[2] = load_rows(chunk[0], chunk[1])
            result.extend(chunk[2])
        return result

    def row_count(self):
        count = 0
        for chunk in self.chunks:
            if chunk[2] is None and chunk[0] == ("json",):
                count += chunk[1].count(b"\n")
            else:
                if chunk[2] is None:
                    chunk[2] = load_rows(chunk[0], chunk[1])
                count += len(chunk[2])
        return count

    def size(self):
        return sum(len(chunk[1]) for chunk in self.chunks)

    def dump(self, key):
        if all(chunk[0] == key for chunk in self.chunks):
            return b"".join(chunk[1] for chunk in self.chunks)
        return dump_rows(key, self.rows())


class Node(object):
    def __init__(self, id, type, owner, attributes=None, value=None, data=None, target=None):
        self.id = id
        self.type = type
        self.owner = owner
        self.attributes = dict(attributes or {})
        self.value = value
        self.data = data
        self.target = target

    def clone(self, owner, id=None):
        data = self.data
        if isinstance(data, TableData):
            data = data.copy()
        return Node(id or self.id, self.type, owner, copy.deepcopy(self.attributes), copy.deepcopy(self.value), data, self.target)


_DELETED = object()


class View(object):
    """A tree as one transaction sees it: its own changes over its ancestors' and
    the committed tree; writes go to the first layer."""

    def __init__(self, layers):
        self.layers = layers

    def get(self, path, default=None):
        for layer in self.layers:
            if path in layer:
                value = layer[path]
                return default if value is _DELETED else value
        return default

    def __contains__(self, path):
        return self.get(path) is not None

    def __getitem__(self, path):
        value = self.get(path)
        if value is None:
            raise KeyError(path)
        return value

    def __setitem__(self, path, node):
        self.layers[0][path] = node

    def __delitem__(self, path):
        if len(self.layers) == 1:
            del self.layers[0][path]
        else:
            self.layers[0][path] = _DELETED

    def pop(self, path, default=None):
        value = self.get(path, default)
        if path in self:
            del self[path]
        return value

    def __iter__(self):
        seen = set()
        for layer in self.layers:
            for key, value in list(layer.items()):
                if key not in seen:
                    seen.add(key)
                    if value is not _DELETED:
                        yield key

    def keys(self):
        return list(self)

    def items(self):
        return [(key, self.get(key)) for key in self]


class Transaction(object):
    def __init__(self, id, parent, timeout, attributes, now):
        self.id = id
        self.parent = parent
        self.timeout = timeout
        self.attributes = attributes
        self.changes = {}
        self.state = "active"
        self.last_ping = now
        self.pings = 0


class Lock(object):
    def __init__(self, id, transaction, node_id, path, mode, state, child_key=None, attribute_key=None):
        self.id = id
        self.transaction = transaction
        self.node_id = node_id
        self.path = path
        self.mode = mode
        self.state = state
        self.child_key = child_key
        self.attribute_key = attribute_key


def parent_of(path):
    if path in ("/", "//"):
        return None
    head, _, _ = path.rpartition("/")
    if head in ("", "/"):
        return "/"
    return head


def children_of(tree, path):
    prefix = "//" if path == "/" else path + "/"
    return [key for key in tree if key.startswith(prefix) and key != prefix and "/" not in key[len(prefix) :]]


def _name_of(path):
    return path.rsplit("/", 1)[-1]


def _node_view(node, tree, path, attributes, depth=0):
    """The node as `get` returns it: maps expanded, other objects as entities."""
    if node.type == "map_node":
        value = dict((_name_of(child), _node_view(tree[child], tree, child, attributes, depth + 1)) for child in children_of(tree, path))
    elif node.type == "document":
        value = copy.deepcopy(node.value)
    else:
        value = None
    if attributes:
        shown = dict((name, _attribute(node, tree, path, name)) for name in attributes if _has_attribute(node, tree, path, name))
        return kson.to_kson_type(value, shown)
    return value


_SYSTEM_ATTRIBUTES = (
    "type",
    "id",
    "key",
    "path",
    "row_count",
    "chunk_count",
    "uncompressed_data_size",
    "compressed_data_size",
    "dynamic",
    "schema",
    "schema_mode",
    "sorted",
    "revision",
    "broken",
    "target_path",
    "erasure_codec",
    "compression_codec",
    "optimize_for",
    "compression_ratio",
)

# Defaults of the codec attributes of files and tables.
_CODEC_DEFAULTS = {"erasure_codec": "none", "compression_codec": "lz4", "optimize_for": "lookup", "compression_ratio": 1.0}


def _has_attribute(node, tree, path, name):
    if name in node.attributes:
        return True
    if name in ("type", "id", "key", "path", "revision"):
        return True
    if node.type in ("file", "table") and name in ("uncompressed_data_size", "compressed_data_size", "chunk_count"):
        return True
    if node.type in ("file", "table") and name in _CODEC_DEFAULTS:
        return True
    if node.type == "table" and name in ("row_count", "dynamic", "schema", "schema_mode", "sorted"):
        return True
    if node.type == "link" and name in ("broken", "target_path"):
        return True
    return False


def _attribute(node, tree, path, name):
    if name in node.attributes:
        return node.attributes[name]
    if name == "type":
        return node.type
    if name == "id":
        return node.id
    if name == "key":
        return _name_of(path)
    if name == "path":
        return path
    if name == "revision":
        return abs(hash((node.id, id(node)))) % 10**9
    if name in ("uncompressed_data_size", "compressed_data_size"):
        return len(node.data) if node.type == "file" else node.data.size()
    if name == "chunk_count":
        return 1 if node.type == "file" else len(node.data.chunks)
    if name == "row_count":
        return node.data.row_count()
    if name in _CODEC_DEFAULTS:
        return _CODEC_DEFAULTS[name]
    if name == "dynamic":
        return False
    if name == "schema":
        return kson.to_kson_type([], {"strict": False})
    if name == "schema_mode":
        return "weak"
    if name == "sorted":
        return False
    if name == "broken":
        return node.target not in tree
    if name == "target_path":
        return node.target
    raise resolve_error(path + "/@" + name)


class Cluster(object):
    """The state of the fake cluster; every command runs under one lock.
    Transactions expire by `clock` (seconds), which a test may replace."""

    def __init__(self):
        self.clock = time.time
        self.lock = threading.RLock()
        self._ids = itertools.count(1)
        self.tree = {}
        self.transactions = {}
        self.locks = {}
        self.groups = {}
        self.timestamp = itertools.count(1000)
        self.sys_attributes = {}
        self._make("/", "map_node", NULL_TRANSACTION)
        self._make("//sys", "map_node", NULL_TRANSACTION)
        self._make("//tmp", "map_node", NULL_TRANSACTION)

    # Ids and trees.

    def new_id(self):
        value = next(self._ids)
        return "%x-%x-%x-%x" % (value, value * 7 % 0xFFFF, 0x191, value * 13 % 0xFFFF)

    def _make(self, path, type, owner, **kwargs):
        node = Node(self.new_id(), type, owner, **kwargs)
        self.tree[path] = node
        return node

    def expire(self):
        now = self.clock()
        for transaction in list(self.transactions.values()):
            if transaction.state == "active" and now - transaction.last_ping > transaction.timeout / 1000.0:
                self._finish(transaction, "aborted")

    def transaction(self, transaction_id):
        if transaction_id in (None, NULL_TRANSACTION):
            return None
        transaction = self.transactions.get(str(transaction_id))
        if transaction is None or transaction.state != "active":
            raise FakeError(11000, "No such transaction %s" % transaction_id)
        return transaction

    def tree_of(self, params):
        transaction = self.transaction(params.get("transaction_id"))
        layers = []
        current = transaction
        while current is not None:
            layers.append(current.changes)
            current = self.transactions.get(current.parent) if current.parent else None
        layers.append(self.tree)
        return View(layers), transaction

    def _writable(self, tree, transaction, path):
        node = tree[path]
        owner = transaction.id if transaction is not None else NULL_TRANSACTION
        if node.owner != owner:
            node = node.clone(owner)
            tree[path] = node
        return node

    def _put(self, tree, transaction, path, node):
        tree[path] = node

    def _delete(self, tree, transaction, path):
        for key in [key for key in tree if key == path or key.startswith(path + "/")]:
            del tree[key]

    # Paths.

    def resolve(self, tree, raw_path, follow_last=True):
        """(node path, attribute name or None) of a path text."""
        text = str(raw_path)
        attribute = None
        if "/@" in text:
            text, _, attribute = text.partition("/@")
            if "/" in attribute:
                raise FakeError(1, "Nested attributes are not supported by the fake proxy")
        suppress = text.endswith("&")
        if suppress:
            text = text[:-1]
        if text.startswith("#"):
            object_id, _, rest = text[1:].partition("/")
            path = self._path_of_id(tree, object_id)
            if path is None:
                return "#" + object_id, attribute
            text = path + ("/" + rest if rest else "")
        if text == "/":
            return "/", attribute
        if not text.startswith("//"):
            raise FakeError(1, "Path %s is not absolute" % text)
        parts = [part for part in text[2:].split("/") if part]
        current = "/"
        for index, part in enumerate(parts):
            current = "//" + part if current == "/" else current + "/" + part
            node = tree.get(current)
            is_last = index == len(parts) - 1
            if node is not None and node.type == "link" and (not is_last or (not suppress and (follow_last or attribute is not None))):
                current = node.target
        return current, attribute

    def _path_of_id(self, tree, object_id):
        for path, node in tree.items():
            if node.id == object_id:
                return path
        return None

    def node(self, tree, path):
        node = tree.get(path)
        if node is None:
            raise resolve_error(path)
        return node

    def _create_parents(self, tree, transaction, path, recursive):
        parent = parent_of(path)
        if parent is None or parent in tree:
            if parent is not None and tree[parent].type != "map_node":
                raise FakeError(1, "Parent of %s is not a map node" % path)
            return
        if not recursive:
            raise resolve_error(parent)
        self._create_parents(tree, transaction, parent, recursive)
        self._put(tree, transaction, parent, Node(self.new_id(), "map_node", transaction.id if transaction else NULL_TRANSACTION))

    # Objects behind "#id".

    def _object_attribute(self, object_id, attribute):
        transaction = self.transactions.get(object_id)
        if transaction is not None:
            values = {"timeout": transaction.timeout, "state": transaction.state, "id": transaction.id}
            values.update(transaction.attributes)
            if attribute in values:
                return values[attribute]
        lock = self.locks.get(object_id)
        if lock is not None:
            values = {"state": lock.state, "mode": lock.mode, "transaction_id": lock.transaction, "id": lock.id}
            if attribute in values:
                return values[attribute]
        raise resolve_error("#" + object_id + "/@" + str(attribute))

    # Tree commands.

    def get(self, params, input=None):
        tree, _ = self.tree_of(params)
        path, attribute = self.resolve(tree, params["path"])
        if path.startswith("#"):
            return self._object_attribute(path[1:], attribute)
        if path == "/" and attribute is None and "/" not in tree:
            raise resolve_error(path)
        node = self.node(tree, path)
        if attribute is not None:
            if attribute == "":
                return dict((name, _attribute(node, tree, path, name)) for name in _SYSTEM_ATTRIBUTES + tuple(node.attributes) if _has_attribute(node, tree, path, name))
            if not _has_attribute(node, tree, path, attribute):
                raise resolve_error(path + "/@" + attribute)
            return _attribute(node, tree, path, attribute)
        return _node_view(node, tree, path, params.get("attributes"))

    def list(self, params, input=None):
        tree, _ = self.tree_of(params)
        path, attribute = self.resolve(tree, params["path"])
        node = self.node(tree, path)
        if attribute is not None:
            if attribute == "":
                names = [name for name in _SYSTEM_ATTRIBUTES + tuple(node.attributes) if _has_attribute(node, tree, path, name)]
                return sorted(set(names))
            if not _has_attribute(node, tree, path, attribute):
                raise resolve_error(path + "/@" + attribute)
            value = _attribute(node, tree, path, attribute)
            if not isinstance(value, dict):
                raise FakeError(1, "%s/@%s is not a map" % (path, attribute))
            return sorted(value)
        if node.type != "map_node":
            raise FakeError(1, "%s is not a map node" % path)
        names = [_name_of(child) for child in children_of(tree, path)]
        max_size = params.get("max_size")
        attributes = params.get("attributes")
        result = []
        for child in children_of(tree, path):
            name = _name_of(child)
            if attributes:
                child_node = tree[child]
                shown = dict((a, _attribute(child_node, tree, child, a)) for a in attributes if _has_attribute(child_node, tree, child, a))
                result.append(kson.to_kson_type(name, shown))
            else:
                result.append(name)
        if max_size is not None and len(names) > max_size:
            return kson.to_kson_type(result[:max_size], {"incomplete": True})
        return result

    def exists(self, params, input=None):
        tree, _ = self.tree_of(params)
        try:
            path, attribute = self.resolve(tree, params["path"])
        except FakeError:
            return {"value": False}
        if path.startswith("#"):
            try:
                self._object_attribute(path[1:], attribute)
                return {"value": True}
            except FakeError:
                return {"value": path[1:] in self.transactions or path[1:] in self.locks}
        node = tree.get(path)
        if node is None:
            return {"value": False}
        if attribute is not None:
            return {"value": _has_attribute(node, tree, path, attribute)}
        return {"value": True}

    def set(self, params, input=None):
        tree, transaction = self.tree_of(params)
        path, attribute = self.resolve(tree, params["path"])
        if attribute is not None:
            self.node(tree, path)
            node = self._writable(tree, transaction, path)
            node.attributes[attribute] = input
            return None
        node = tree.get(path)
        if node is not None and node.type != "document" and not params.get("force"):
            raise FakeError(1, "Cannot set %s: it is a %s" % (path, node.type))
        self._create_parents(tree, transaction, path, params.get("recursive", False))
        owner = transaction.id if transaction else NULL_TRANSACTION
        if node is not None and node.type == "document":
            node = self._writable(tree, transaction, path)
            node.value = input
        else:
            self._put(tree, transaction, path, Node(self.new_id(), "document", owner, value=input))
        return None

    def create(self, params, input=None):
        tree, transaction = self.tree_of(params)
        type = str(params["type"])
        attributes = dict(params.get("attributes") or {})
        if "path" not in params:
            return {"node_id": self.new_id()}
        path, _ = self.resolve(tree, params["path"], follow_last=False)
        existing = tree.get(path)
        if existing is not None:
            if params.get("ignore_existing") and existing.type == type:
                return {"node_id": existing.id}
            if params.get("force"):
                self._delete(tree, transaction, path)
            else:
                raise FakeError(501, "Node %s already exists" % path)
        self._create_parents(tree, transaction, path, params.get("recursive", False))
        owner = transaction.id if transaction else NULL_TRANSACTION
        data = None
        if type == "file":
            data = b""
        elif type == "table":
            data = TableData()
        elif type not in ("map_node", "document"):
            raise FakeError(1, "Type %s is not supported by the fake proxy" % type)
        value = {} if type == "document" else None
        node = Node(self.new_id(), type, owner, attributes=attributes, value=value, data=data)
        self._put(tree, transaction, path, node)
        return {"node_id": node.id}

    def remove(self, params, input=None):
        tree, transaction = self.tree_of(params)
        try:
            path, attribute = self.resolve(tree, params["path"], follow_last=False)
        except FakeError:
            if params.get("force"):
                return None
            raise
        if path not in tree:
            if params.get("force"):
                return None
            raise resolve_error(path)
        if attribute is not None:
            node = self._writable(tree, transaction, path)
            if attribute not in node.attributes:
                if params.get("force"):
                    return None
                raise resolve_error(path + "/@" + attribute)
            del node.attributes[attribute]
            return None
        if children_of(tree, path) and not params.get("recursive"):
            raise FakeError(1, "Cannot remove non-empty composite node %s" % path)
        if path in ("/", "//sys"):
            raise FakeError(1, "Cannot remove %s" % path)
        self._delete(tree, transaction, path)
        return None

    def _copy_or_move(self, params, move):
        tree, transaction = self.tree_of(params)
        source, _ = self.resolve(tree, params["source_path"])
        destination, _ = self.resolve(tree, params["destination_path"], follow_last=False)
        self.node(tree, source)
        if destination in tree:
            if params.get("force"):
                self._delete(tree, transaction, destination)
            elif params.get("ignore_existing"):
                return {"node_id": tree[destination].id}
            else:
                raise FakeError(501, "Node %s already exists" % destination)
        self._create_parents(tree, transaction, destination, params.get("recursive", False))
        owner = transaction.id if transaction else NULL_TRANSACTION
        moved = [key for key in list(tree) if key == source or key.startswith(source + "/")]
        for key in moved:
            node = tree[key]
            copied = node.clone(owner, id=node.id if move else self.new_id())
            self._put(tree, transaction, destination + key[len(source) :], copied)
        if move:
            self._delete(tree, transaction, source)
        return {"node_id": tree[destination].id}

    def copy(self, params, input=None):
        return self._copy_or_move(params, move=False)

    def move(self, params, input=None):
        return self._copy_or_move(params, move=True)

    def link(self, params, input=None):
        tree, transaction = self.tree_of(params)
        target, _ = self.resolve(tree, params["target_path"])
        path, _ = self.resolve(tree, params["link_path"], follow_last=False)
        if path in tree:
            if params.get("ignore_existing"):
                return {"node_id": tree[path].id}
            if not params.get("force"):
                raise FakeError(501, "Node %s already exists" % path)
            self._delete(tree, transaction, path)
        self._create_parents(tree, transaction, path, params.get("recursive", False))
        owner = transaction.id if transaction else NULL_TRANSACTION
        node = Node(self.new_id(), "link", owner, attributes=params.get("attributes"), target=target)
        self._put(tree, transaction, path, node)
        return {"node_id": node.id}

    def concatenate(self, params, input=None):
        tree, transaction = self.tree_of(params)
        destination, _ = self.resolve(tree, params["destination_path"])
        append = bool((getattr(params["destination_path"], "attributes", None) or {}).get("append", False))
        target = self._writable(tree, transaction, self.node(tree, destination) and destination)
        sources = [self.node(tree, self.resolve(tree, source)[0]) for source in params["source_paths"]]
        if target.type == "file":
            pieces = [target.data] if append else []
            target.data = b"".join(pieces + [source.data for source in sources])
        else:
            data = target.data.copy() if append else TableData()
            for source in sources:
                data.chunks.extend(list(chunk) for chunk in source.data.chunks)
            target.data = data
        return None

    # Transactions.

    def start_transaction(self, params, input=None):
        parent = self.transaction(params.get("transaction_id"))
        transaction = Transaction(
            self.new_id(),
            parent.id if parent is not None else None,
            params.get("timeout", 15000),
            dict(params.get("attributes") or {}),
            self.clock(),
        )
        self.transactions[transaction.id] = transaction
        return {"transaction_id": transaction.id}

    def ping_transaction(self, params, input=None):
        transaction = self.transaction(params.get("transaction_id"))
        transaction.last_ping = self.clock()
        transaction.pings += 1
        return None

    def commit_transaction(self, params, input=None):
        transaction = self.transaction(params.get("transaction_id"))
        parent = self.transactions.get(transaction.parent) if transaction.parent else None
        for path, node in transaction.changes.items():
            if parent is not None:
                parent.changes[path] = node
            elif node is _DELETED:
                self.tree.pop(path, None)
            else:
                self.tree[path] = node
        self._finish(transaction, "committed")
        return None

    def abort_transaction(self, params, input=None):
        self._finish(self.transaction(params.get("transaction_id")), "aborted")
        return None

    def _finish(self, transaction, state):
        for child in list(self.transactions.values()):
            if child.parent == transaction.id and child.state == "active":
                self._finish(child, "aborted")
        transaction.state = state
        for lock_id in [lock.id for lock in self.locks.values() if lock.transaction == transaction.id]:
            del self.locks[lock_id]
        self._promote_pending_locks()

    def abort(self, transaction_id):
        """Aborts a transaction as the server would (for tests)."""
        with self.lock:
            self._finish(self.transactions[transaction_id], "aborted")

    def active_transactions(self):
        with self.lock:
            return [transaction for transaction in self.transactions.values() if transaction.state == "active"]

    # Locks.

    def _ancestors(self, transaction_id):
        result = set()
        while transaction_id:
            result.add(transaction_id)
            transaction = self.transactions.get(transaction_id)
            transaction_id = transaction.parent if transaction is not None else None
        return result

    def _conflicts(self, transaction_id, node_id, mode, child_key, attribute_key):
        if mode == "snapshot":
            return False
        ancestors = self._ancestors(transaction_id)
        for lock in self.locks.values():
            if lock.node_id != node_id or lock.state != "acquired" or lock.transaction in ancestors:
                continue
            if lock.mode == "snapshot":
                continue
            if lock.mode == "exclusive" or mode == "exclusive":
                return True
            if (child_key is not None and child_key == lock.child_key) or (
                attribute_key is not None and attribute_key == lock.attribute_key
            ):
                return True
        return False

    def _promote_pending_locks(self):
        for lock in self.locks.values():
            if lock.state == "pending" and not self._conflicts(
                lock.transaction, lock.node_id, lock.mode, lock.child_key, lock.attribute_key
            ):
                lock.state = "acquired"

    def lock_node(self, params, input=None):
        tree, transaction = self.tree_of(params)
        if transaction is None:
            raise FakeError(1, "Cannot take lock outside of a transaction")
        path, _ = self.resolve(tree, params["path"])
        node = self.node(tree, path)
        mode = str(params.get("mode", "exclusive"))
        child_key = params.get("child_key")
        attribute_key = params.get("attribute_key")
        state = "acquired"
        if self._conflicts(transaction.id, node.id, mode, child_key, attribute_key):
            if not params.get("waitable"):
                raise FakeError(402, "Cannot take %s lock for node %s since it is locked by a concurrent transaction" % (mode, path))
            state = "pending"
        lock = Lock(self.new_id(), transaction.id, node.id, path, mode, state, child_key, attribute_key)
        self.locks[lock.id] = lock
        return {"lock_id": lock.id, "node_id": node.id, "revision": 1}

    def unlock(self, params, input=None):
        tree, transaction = self.tree_of(params)
        if transaction is None:
            raise FakeError(1, "Cannot unlock outside of a transaction")
        path, _ = self.resolve(tree, params["path"])
        node = self.node(tree, path)
        for lock_id in [lock.id for lock in self.locks.values() if lock.transaction == transaction.id and lock.node_id == node.id]:
            del self.locks[lock_id]
        self._promote_pending_locks()
        return None

    def locks_of(self, path):
        with self.lock:
            node = self.tree.get(path)
            return [lock for lock in self.locks.values() if node is None or lock.path == path or lock.node_id == node.id]

    # Files.

    def write_file(self, params, input):
        tree, transaction = self.tree_of(params)
        path, _ = self.resolve(tree, params["path"])
        node = self.node(tree, path)
        if node.type != "file":
            raise FakeError(1, "%s is not a file" % path)
        append = bool((getattr(params["path"], "attributes", None) or {}).get("append", False))
        node = self._writable(tree, transaction, path)
        node.data = (node.data if append else b"") + input
        if params.get("compute_md5"):
            node.attributes["md5"] = hashlib.md5(node.data).hexdigest()
        return None

    def read_file(self, params, input=None):
        tree, _ = self.tree_of(params)
        path, _ = self.resolve(tree, params["path"])
        node = self.node(tree, path)
        if node.type != "file":
            raise FakeError(1, "%s is not a file" % path)
        offset = params.get("offset") or 0
        length = params.get("length")
        end = len(node.data) if length is None else offset + length
        return Raw(node.data[offset:end])

    def put_file_to_cache(self, params, input=None):
        tree, transaction = self.tree_of(params)
        path, _ = self.resolve(tree, params["path"])
        node = self.node(tree, path)
        md5 = str(params["md5"])
        if node.attributes.get("md5") != md5:
            raise FakeError(1, "MD5 mismatch: file %s has %s, not %s" % (path, node.attributes.get("md5"), md5))
        cache_path, _ = self.resolve(tree, params["cache_path"])
        self.node(tree, cache_path)
        destination = "%s/%s/%s" % (cache_path, md5[-2:], md5)
        self._create_parents(tree, transaction, destination, True)
        copied = node.clone(transaction.id if transaction else NULL_TRANSACTION, id=self.new_id())
        self._put(tree, transaction, destination, copied)
        return {"path": destination}

    def get_file_from_cache(self, params, input=None):
        tree, _ = self.tree_of(params)
        cache_path, _ = self.resolve(tree, params["cache_path"])
        md5 = str(params["md5"])
        destination = "%s/%s/%s" % (cache_path, md5[-2:], md5)
        return {"path": destination if destination in tree else ""}

    # Tables.

    def write_table(self, params, input):
        tree, transaction = self.tree_of(params)
        path, _ = self.resolve(tree, params["path"])
        node = self.node(tree, path)
        if node.type != "table":
            raise FakeError(1, "%s is not a table" % path)
        path_attributes = getattr(params["path"], "attributes", None) or {}
        node = self._writable(tree, transaction, path)
        data = node.data.copy() if path_attributes.get("append", False) else TableData()
        data.append(format_key(params.get("input_format")), input)
        node.data = data
        for name in ("schema", "optimize_for", "compression_codec", "erasure_codec"):
            if name in path_attributes:
                node.attributes[name] = path_attributes[name]
        return None

    def read_table(self, params, input=None):
        tree, _ = self.tree_of(params)
        path, _ = self.resolve(tree, params["path"])
        node = self.node(tree, path)
        if node.type != "table":
            raise FakeError(1, "%s is not a table" % path)
        key = format_key(params.get("output_format"))
        path_attributes = getattr(params["path"], "attributes", None) or {}
        control = dict(params.get("control_attributes") or {})
        if not path_attributes.get("ranges") and path_attributes.get("columns") is None and not control:
            return Raw(node.data.dump(key), {"start_row_index": 0, "approximate_row_count": node.data.row_count()})
        selected = select_rows(node, path_attributes)
        rows = []
        last_range = None
        for range_index, row_index, row in selected:
            if range_index != last_range:
                attributes = {}
                if control.get("enable_range_index"):
                    attributes["range_index"] = range_index
                if control.get("enable_row_index"):
                    attributes["row_index"] = row_index
                if attributes:
                    rows.append(control_row(key, attributes))
                last_range = range_index
            rows.append(row)
        start_row_index = selected[0][1] if selected else 0
        return Raw(dump_rows(key, rows), {"start_row_index": start_row_index, "approximate_row_count": len(selected)})

    def read_blob_table(self, params, input=None):
        tree, _ = self.tree_of(params)
        path, _ = self.resolve(tree, params["path"])
        node = self.node(tree, path)
        part_column = str(params.get("part_index_column_name", "part_index"))
        data_column = str(params.get("data_column_name", "data"))
        rows = [row for _, _, row in select_rows(node, getattr(params["path"], "attributes", None) or {})]
        start = params.get("start_part_index")
        pieces = []
        for row in rows:
            if start is not None and row[part_column] < start:
                continue
            data = row[data_column]
            pieces.append(data.encode("latin-1") if isinstance(data, str) else data)
        data = b"".join(pieces)
        return Raw(data[params.get("offset") or 0 :])

    def rows_of(self, path, transaction_id=None):
        """The rows of a table (for tests and local jobs)."""
        with self.lock:
            tree, _ = self.tree_of({"transaction_id": transaction_id})
            return self.node(tree, self.resolve(tree, path)[0]).data.rows()

    def write_rows(self, path, rows, append=False, transaction_id=None):
        """Creates (or appends to) a table with the given rows (for tests and local jobs)."""
        with self.lock:
            params = {"transaction_id": transaction_id, "path": path, "type": "table", "recursive": True, "ignore_existing": True}
            self.create(params)
            tree, transaction = self.tree_of(params)
            resolved = self.resolve(tree, path)[0]
            node = self._writable(tree, transaction, resolved)
            data = node.data.copy() if append else TableData()
            data.append_rows(rows)
            node.data = data

    # Other commands.

    def generate_timestamp(self, params, input=None):
        return {"timestamp": next(self.timestamp)}

    def check_permission(self, params, input=None):
        tree, _ = self.tree_of(params)
        path, _ = self.resolve(tree, params["path"])
        self.node(tree, path)
        return {"action": "allow"}

    def add_member(self, params, input=None):
        self.groups.setdefault(str(params["group"]), set()).add(str(params["member"]))

    def remove_member(self, params, input=None):
        members = self.groups.get(str(params["group"]), set())
        if str(params["member"]) not in members:
            raise FakeError(1, "%s is not a member of %s" % (params["member"], params["group"]))
        members.discard(str(params["member"]))

    def get_supported_features(self, params, input=None):
        return {"features": {"compression_codecs": ["none", "lz4", "zlib_6"], "erasure_codecs": ["none"]}}
