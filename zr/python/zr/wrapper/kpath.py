"""Path objects every command accepts: `KPath`, `TablePath`, `FilePath`, and
joining, splitting and escaping of path parts."""

import copy

from zr.common import ZrError, flatten, update
from zr.kpath import parse_kpath
from zr.kson import KsonEntity, KsonType, dumps, to_kson_type

from .common import parse_bool
from .config import get_config


def _path_text(path):
    if isinstance(path, KPath):
        return str(path)
    return path


class KPath(object):
    def __init__(self, path, simplify=None, attributes=None, client=None):
        if simplify is None:
            simplify = True
        if isinstance(path, KPath):
            self._path_object = copy.deepcopy(path._path_object)
        elif simplify and path:
            self._path_object = parse_kpath(path, client=client)
            for key in list(self._path_object.attributes):
                if "-" in key:
                    self._path_object.attributes[key.replace("-", "_")] = self._path_object.attributes.pop(key)
        else:
            self._path_object = to_kson_type(path) if not isinstance(path, KsonType) else copy.deepcopy(path)

        text = self._path_object
        if not (text == "/" or text.startswith("//") or text.startswith("#")):
            prefix = get_config(client)["prefix"]
            if prefix is None:
                raise ZrError("Path %r should be absolute or you should specify a prefix" % str(text))
            if isinstance(prefix, bytes) != isinstance(text, bytes):
                raise ZrError("Type mismatch of kpath %r and prefix %r" % (text, prefix))
            if not prefix.startswith("//"):
                raise ZrError("PREFIX %r should start with //" % prefix)
            if not prefix.endswith("/"):
                raise ZrError("PREFIX %r should end with /" % prefix)
            attributes_of_path = self._path_object.attributes
            self._path_object = to_kson_type(prefix + text if text else prefix[:-1], attributes_of_path)

        if attributes is not None:
            self._path_object.attributes = update(self._path_object.attributes, attributes)

    @property
    def attributes(self):
        """The path's attributes (the "<...>" prefix of its text form)."""
        return self._path_object.attributes

    def to_kson_type(self):
        """The path as the system takes it: a KSON string with the attributes."""
        return self._path_object

    def to_kson_string(self):
        """The path's text with its attributes as a "<...>" prefix."""
        attributes = self._path_object.attributes
        if attributes:
            fragment = dumps(attributes, kson_format="text", kson_type="map_fragment").decode("utf-8")
            return "<" + fragment.replace("\n", "") + ">" + str(self._path_object)
        return str(self._path_object)

    def join(self, other):
        """This path with `other` appended (see `kpath_join`), without attributes."""
        return KPath(kpath_join(str(self), other), simplify=False)

    def __eq__(self, other):
        if isinstance(other, KPath):
            return str(self._path_object) == str(other._path_object)
        if isinstance(other, str):
            return str(self._path_object) == other
        return False

    def __ne__(self, other):
        return not self == other

    def __hash__(self):
        return hash(str(self._path_object))

    def __str__(self):
        return str.__str__(self._path_object)

    def __repr__(self):
        return self.to_kson_string()

    def __add__(self, other):
        return KPath(str(self) + other, simplify=False)


class KPathSupportingAppend(KPath):
    def __init__(self, path, simplify=None, attributes=None, append=None, client=None):
        super(KPathSupportingAppend, self).__init__(path, simplify=simplify, attributes=attributes, client=client)
        if append is not None:
            self.append = append

    @property
    def append(self):
        """Whether writes append rather than overwrite; None when the path does not say."""
        value = self.attributes.get("append")
        return parse_bool(value) if value is not None else None

    @append.setter
    def append(self, value):
        if value is None:
            self.attributes.pop("append", None)
        else:
            self.attributes["append"] = value


def _key_limit(key):
    return {"key": flatten(key) if isinstance(key, (list, tuple)) else [key]}


class TablePath(KPathSupportingAppend):
    def __init__(
        self,
        name,
        append=None,
        sorted_by=None,
        columns=None,
        exact_key=None,
        lower_key=None,
        upper_key=None,
        exact_index=None,
        start_index=None,
        end_index=None,
        ranges=None,
        schema=None,
        optimize_for=None,
        compression_codec=None,
        erasure_codec=None,
        foreign=None,
        rename_columns=None,
        simplify=None,
        attributes=None,
        client=None,
    ):
        if isinstance(name, bytes):
            raise ZrError("TablePath does not support binary strings")
        super(TablePath, self).__init__(name, simplify=simplify, attributes=attributes, append=append, client=client)
        attrs = self.attributes
        if "channel" in attrs:
            attrs["columns"] = attrs.pop("channel")
        for key, value in (
            ("sorted_by", sorted_by),
            ("columns", columns),
            ("schema", schema),
            ("optimize_for", optimize_for),
            ("compression_codec", compression_codec),
            ("erasure_codec", erasure_codec),
            ("foreign", foreign),
            ("rename_columns", rename_columns),
        ):
            if value is not None:
                attrs[key] = value

        limits = (
            ("exact_key", exact_key),
            ("exact_index", exact_index),
            ("lower_key", lower_key),
            ("start_index", start_index),
            ("upper_key", upper_key),
            ("end_index", end_index),
        )
        if ranges is not None:
            for option, value in limits:
                if value is not None:
                    raise ZrError("Option '{0}' cannot be specified with 'ranges' option".format(option))
            attrs["ranges"] = ranges
            return
        if start_index is not None and lower_key is not None:
            raise ZrError("You could not specify lower key bound and start index simultaneously")
        if end_index is not None and upper_key is not None:
            raise ZrError("You could not specify upper key bound and end index simultaneously")

        range_ = {}
        for key in ("exact", "lower_limit", "upper_limit"):
            if key in attrs:
                range_[key] = attrs.pop(key)
        if exact_key is not None:
            range_["exact"] = _key_limit(exact_key)
        if lower_key is not None:
            range_["lower_limit"] = _key_limit(lower_key)
        if upper_key is not None:
            if get_config(client)["kamr_mode"]["use_non_strict_upper_key"]:
                upper_key = upper_key + "\0"
            range_["upper_limit"] = _key_limit(upper_key)
        if exact_index is not None:
            range_["exact"] = {"row_index": exact_index}
        if start_index is not None:
            range_["lower_limit"] = {"row_index": start_index}
        if end_index is not None:
            range_["upper_limit"] = {"row_index": end_index}
        if range_:
            attrs["ranges"] = [range_]

    def has_delimiters(self):
        """Whether the path selects columns or rows (columns, limits or ranges)."""
        return any(key in self.attributes for key in ("columns", "lower_limit", "upper_limit", "ranges"))

    @property
    def columns(self):
        """The selected columns, or None for all."""
        return self.attributes.get("columns")

    @property
    def ranges(self):
        """The selected row ranges ([] for the whole table)."""
        return self.attributes.get("ranges", [])

    @property
    def rename_columns(self):
        """The column renaming, or None."""
        return self.attributes.get("rename_columns")

    def canonize_exact_ranges(self):
        """Turns every exact range into a lower and an upper limit (the key followed by a "max" sentinel, or the
        next row or chunk index)."""
        for range_ in self.attributes.get("ranges", []):
            if "exact" not in range_:
                continue
            exact = range_.pop("exact")
            range_["lower_limit"] = exact
            upper = copy.deepcopy(exact)
            if "key" in upper:
                entity = KsonEntity()
                entity.attributes["type"] = "max"
                upper["key"] = list(upper["key"]) + [entity]
            for key in ("row_index", "chunk_index"):
                if key in upper:
                    upper[key] += 1
            range_["upper_limit"] = upper

    def has_key_limit_in_ranges(self):
        """Whether any range is limited by a key (not only by indices)."""
        for range_ in self.ranges:
            for limit_name in ("exact", "lower_limit", "upper_limit"):
                if "key" in range_.get(limit_name, {}):
                    return True
        return False


class FilePath(KPathSupportingAppend):
    def __init__(self, path, append=None, executable=None, file_name=None, simplify=None, attributes=None, client=None):
        super(FilePath, self).__init__(path, simplify=simplify, attributes=attributes, append=append, client=client)
        if executable is not None:
            self.attributes["executable"] = executable
        if file_name is not None:
            self.attributes["file_name"] = file_name


def to_kpath(object, client=None):
    """`object` as a KPath (a KPath as it is)."""
    if isinstance(object, KPath):
        return object
    return KPath(object, client=client)


def kpath_join(*paths):
    """The paths joined with single slashes; a rooted part ("//..." or "/") starts the result afresh. A part
    after one that ends in an escaped slash raises ZrError."""
    result = ""
    for path in paths:
        path = _path_text(path)
        if path.startswith("//") or path == "/":
            result = path
            continue
        if not result:
            result = path
            continue
        if result.endswith("\\/"):
            raise ZrError("Path with an escaped slash %r was found and cannot be joined" % result)
        if result == "/":
            result = "/" + ("/" + path.lstrip("/") if not path.startswith("/") else path)
            continue
        if path.startswith("/") and result.endswith("/"):
            result += path[1:]
        elif not path.startswith("/") and not result.endswith("/"):
            result += "/" + path
        else:
            result += path
    return result


def kpath_split(path):
    """(the parent, the last part) of a path, escaped slashes respected; ("", path) when it has no parent.
    A path not starting with "/" or "#", or with a slash where none may stand, raises ZrError."""
    path = str(KPath(path)) if not isinstance(path, KPath) else str(path)
    if path == "/":
        return "/", ""
    if not path.startswith(("/", "#")):
        raise ZrError('Correct KPath should start with "/" or "#"')
    if path.startswith("/") and not path.startswith("//"):
        raise ZrError('Root KPath should start with "//"')
    # The last slash not escaped by an odd number of backslashes splits the path; the root's "//" (or the
    # "#" of an object id) never does, and a doubled slash elsewhere is an error.
    lowest = 2 if path.startswith("//") else 1
    index = len(path) - 1
    split = None
    while index >= lowest - 1 and index > 0:
        if path[index] != "/":
            index -= 1
            continue
        candidate = index
        probe = candidate - 1
        escaped = False
        while probe >= 0 and path[probe] == "\\":
            escaped = not escaped
            probe -= 1
        if escaped:
            index = probe
            continue
        if probe >= lowest - 1 and path[probe] == "/" and probe >= 1 and candidate > 1:
            raise ZrError('Unexpected "/" at position ' + str(probe))
        split = candidate
        break
    if split is None or split < 1:
        return "", path
    if split == len(path) - 1:
        raise ZrError('Unexpected "/" at the end of KPath')
    head = path[:split]
    if head == "/":
        head = "/"
    return head, path[split + 1 :]


def kpath_dirname(path):
    """The parent of the path; for a path without a parent, the path itself."""
    head, tail = kpath_split(path)
    return head if head else tail


_ESCAPED_BYTES = frozenset(b"\\/@&[{*")


def escape_kpath_literal(literal, encoding="utf-8"):
    """The text (or bytes) escaped to stand as one literal part of a path: the path's special characters
    with a backslash, control and non-ASCII bytes as "\\xNN"."""
    is_text = isinstance(literal, str)
    data = literal.encode(encoding) if is_text else literal
    out = bytearray()
    for byte in data:
        if byte in _ESCAPED_BYTES:
            out += b"\\" + bytes((byte,))
        elif byte < 32 or byte >= 128:
            out += b"\\x%02x" % byte
        else:
            out.append(byte)
    result = bytes(out)
    return result.decode("ascii") if is_text else result
