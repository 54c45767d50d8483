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
        return self._path_object.attributes

    def to_kson_type(self):
        return self._path_object

    def to_kson_string(self):
        attributes = self._path_object.attributes
        if attributes:
            fragment = dumps(attributes, kson_format="text", kson_type="map_fragment").decode("utf-8")
            return "<" + fragment.replace("\n", "") + ">" + str(self._path_object)
        return str(self._path_object)

    def join(self, other):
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
        return any(key in self.attributes for key in ("columns", "lower_limit", "upper_limit", "ranges"))

    @property
    def columns(self):
        return self.attributes.get("columns")

    @property
    def ranges(self):
        return self.attributes.get("ranges", [])

    @property
    def rename_columns(self):
        return self.attributes.get("rename_columns")

    def canonize_exact_ranges(self):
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
    if isinstance(object, KPath):
        return object
    return KPath(object, client=client)


def kpath_join(*paths):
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
    path = str(KPath(path)) if not isinstance(path, KPath) else str(path)
    if path == "/":
        return "/", ""
    if not path.startswith(("/", "#")):
        raise ZrError('Correct KPath should start with "/" or "#"')
    if path.startswith("/") and not path.startswith("//"):
        raise ZrError('Root KPath should start with "//"')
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
    head, tail = kpath_split(path)
    return head if head else tail


_ESCAPED_BYTES = frozenset(b"\\/@&[{*")


def escape_kpath_literal(literal, encoding="utf-8"):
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
