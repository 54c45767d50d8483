"""The process-wide settings registry.

    settings = Registry()
    settings.client.tasks.data_dir          # "/place/drovik-data/tasks"
    settings.client["tasks"]["data_dir"]    # the same: views are also dictionaries

The registry merges the installation's file (named by DROVIK_CONFIG) over the
default settings shipped with the package (drovik/etc/.settings.yaml, a
resource of the single-file executable), adds the computed section `this`
describing the host and replaces placeholders ${a.b} by the values they name.
"""

import collections
import functools
import getpass
import io
import logging
import os
import platform
import posixpath
import re
import socket
import sys
import time

import yaml

from drovik.common.patterns import Abstract, SingletonMeta
from drovik.common.types.misc import OSFamily

try:
    _YamlLoader = yaml.CSafeLoader
except AttributeError:  # PyYAML without its native parser
    _YamlLoader = yaml.SafeLoader


class _SettingsLoader(_YamlLoader):
    """The safe loader, whose own errors for a value that does not fit its tag (a
    date such as 2001-13-45, "!!int abc", "!!bool maybe") are YAML errors that
    point into the file, as its errors for the syntax are."""

    def construct_object(self, node, deep=False):
        try:
            return super().construct_object(node, deep)
        except (ValueError, LookupError, TypeError, AttributeError, ArithmeticError) as error:
            raise yaml.constructor.ConstructorError(
                None, None, "invalid {} value: {}".format(node.tag, error), node.start_mark) from error

    @classmethod
    def constructs(cls, tag):
        """Whether a value of `tag` can be made: by a constructor of its own, as
        the key of a merge or a default value, or as a non-specific one ("!")."""
        if tag in cls.yaml_constructors or tag in ("!", "tag:yaml.org,2002:merge", "tag:yaml.org,2002:value"):
            return True
        return any(tag.startswith(prefix) for prefix in cls.yaml_multi_constructors)

    def __init__(self, stream):
        super().__init__(stream)
        self.key_texts = {}

    def construct_mapping(self, node, deep=False):
        mapping = super().construct_mapping(node, deep)
        # the text of each key that is not a string, which its value as a text
        # may not show (3.10 is the number 3.1): the view names a key by it
        made, texts = self.constructed_objects, self.key_texts
        for key_node, _ in node.value:
            if type(key_node) is yaml.ScalarNode and key_node in made:
                key = made[key_node]
                if type(key) is not str:
                    texts[id(key)] = (key, key_node.value)
        return mapping

    def construct_yaml_int(self, node):
        # A base-60 integer (1:30:00) is summed part by part, each part times a
        # power of 60 that grows with the parts: the work grows with the square
        # of their count.
        parts = self.construct_scalar(node).count(":") + 1
        if parts > MAX_SEXAGESIMAL_PARTS:
            raise ValueError("a base-60 integer of {} parts, more than {}".format(parts, MAX_SEXAGESIMAL_PARTS))
        return super().construct_yaml_int(node)


_SettingsLoader.add_constructor("tag:yaml.org,2002:int", _SettingsLoader.construct_yaml_int)


def _inside_the_binary():
    return bool(getattr(sys, "is_standalone_binary", False))


class SettingsFileError(ValueError):
    """Settings that cannot be read: a file that is not YAML, whose YAML is not a map
    of settings or outgrows the bounds below, or values whose placeholders cannot
    be replaced."""


class _SettingsKeyError(SettingsFileError, KeyError):
    """A placeholder that names no setting (a KeyError as well)."""

    __str__ = ValueError.__str__  # the message itself, not its repr


class _SettingsTypeError(SettingsFileError, TypeError):
    """A placeholder through a value that is not a map, or a key that cannot be an
    attribute of a view (a TypeError as well)."""


# Bounds of what a settings file may make, so that reading any file ends within
# time and memory bound by its size.
#   Levels of maps and lists inside one another, counting through aliases: the
#   composer, the copies and the views descend them recursively.
MAX_NESTING = 100
#   Values (scalars, maps and lists) a file may stand for once its aliases are
#   followed: every copy of the settings repeats an aliased value in full. The
#   bytes counted are those of the values the file writes (value_bytes), each
#   value counted as the shortest of its kind is written: a copy of a value costs
#   the same whatever the length of its text (which the copies share) or of the
#   name of an alias, and comments and blank space make nothing.
MAX_VALUES_BASE = 10000
MAX_VALUES_PER_BYTE = 8
#   Characters of text that replacing placeholders may build, against the
#   characters of the settings' own strings and keys.
MAX_EXPANSION_BASE = 1 << 20
MAX_EXPANSION_PER_CHAR = 16
#   Placeholders expanded inside one another's values.
MAX_PLACEHOLDER_DEPTH = 100
#   Parts of a base-60 integer: as many as keep its value within the decimal
#   digits that the interpreter reads in an integer (4300).
MAX_SEXAGESIMAL_PARTS = 2400
#   Merge keys (<<) in a file: the constructor takes each one out of its map
#   alone, moving every key after it, so that each costs up to the size of its
#   map. A thousand is far more than files share blocks by, and costs less than
#   constructing the map does.
MAX_MERGE_KEYS = 1000
#   Bytes read from a settings file: far more than any holds, and what its load
#   may take stays within memory; a device or a pipe that never ends is refused
#   at that size.
MAX_FILE_SIZE = 16 << 20
#   Tag directives (%TAG) in a file: the parser compares each with all before
#   it, and looks a tag's handle up among them, so that each costs up to their
#   number. Files name one or two.
MAX_TAG_DIRECTIVES = 100
#   Characters of the tags that no constructor takes: the constructor refuses
#   the first it comes to, but a handle lets a few bytes of the file stand for a
#   long tag, which the parser makes whole for each value; past this many the
#   first is refused at once.
MAX_UNKNOWN_TAG_TEXT = 1 << 20

_MERGE_TAG = "tag:yaml.org,2002:merge"
_NO_KEY = object()  # a map's next node is a key


def max_values(size):
    """The most values a settings file that writes `size` bytes of values may
    stand for."""
    return MAX_VALUES_BASE + MAX_VALUES_PER_BYTE * size


def _written(event):
    # A value as the shortest of its kind is written: a scalar's first character
    # (none of an empty one), an alias's "*" and a character of its name, and one
    # for the indicator or the bracket that comes with each value ("-", ":", ",",
    # "["): the composer counts them alike, as the events come.
    if isinstance(event, yaml.ScalarEvent):
        return 2 if event.value else 1
    if isinstance(event, yaml.AliasEvent):
        return 3
    return 1


def value_bytes(text):
    """The bytes of the values that the settings text `text` writes (as far as
    it parses), each value as the shortest of its kind (_written), against
    which max_values() bounds what its aliases stand for."""
    loader = _SettingsLoader(_named_stream(text, "<settings>"))
    written = depth = 0
    try:
        while depth <= MAX_NESTING:  # where the composer stops
            event = loader.get_event()
            if isinstance(event, yaml.StreamEndEvent):
                break
            if isinstance(event, yaml.NodeEvent):
                written += _written(event)
            depth += isinstance(event, yaml.CollectionStartEvent) - isinstance(event, yaml.CollectionEndEvent)
        return written
    except yaml.YAMLError:
        return written
    finally:
        loader.dispose()


def _named_stream(text, name):
    # a stream of that name, so that the parser's errors point into the file
    stream = io.BytesIO(text) if isinstance(text, bytes) else io.StringIO(text)
    stream.name = name
    return stream


def _where(event):
    return str(event.start_mark).strip()


class _TooManyValues(Exception):
    """The file stands for more values than max_values() of the bytes of values
    it writes, which are known once it has been read."""

    def __init__(self, limit):
        super().__init__(limit)
        self.limit = limit


def _compose(loader, name, size, limit=None):
    """The node of the one document that `loader` reads from the file or resource
    `name` of `size` bytes (None for an empty stream), composed from the parser's
    events as they come, each checked before anything is made of it: refuses
    nesting deeper than MAX_NESTING, an alias inside the node it names, more
    values than `limit` once aliases are followed and more merge keys than
    MAX_MERGE_KEYS, and keeps a tag that no constructor takes for the constructor
    to refuse (_UnknownTags). A wrong stream gets the composer's own errors,
    named by the caller.

    Without `limit`, the values are held to max_values() of all the bytes as the
    events come, and to max_values() of the bytes of values once the stream has
    ended: past that, _TooManyValues gives the limit, for the caller to compose
    the file again with it and so name where the values went past it. (Aliases
    cost nothing to compose: it is what the constructor, the copies and the
    views make of them that the limit bounds.)"""
    final = limit is None
    if final:
        limit = max_values(size)
    written = 0
    resolve, get_event, constructs = loader.resolve, loader.get_event, loader.constructs
    ScalarEvent, ScalarNode, ComposerError = yaml.ScalarEvent, yaml.ScalarNode, yaml.composer.ComposerError
    resolved = {}     # (text, implicit) -> the tag of a plain scalar: texts repeat
    # [node, anchor, values, height, whether a map, its key or _NO_KEY] of every map
    # and list not yet ended
    open_nodes = []
    anchors = {}      # anchor -> [node, values, height], the last two None until the node has ended
    total = merges = 0
    root = None
    unknown = _UnknownTags(name)
    get_event()  # the stream's start
    while True:
        event = get_event()
        kind = type(event)
        if kind is ScalarEvent:
            tag, anchor, value = event.tag, event.anchor, event.value
            if tag is None or tag == "!":
                key = (value, event.implicit)
                tag = resolved.get(key)
                if tag is None:
                    tag = resolved[key] = resolve(ScalarNode, value, event.implicit)
            elif not constructs(tag):
                tag = unknown.kept(tag, event)
            node = ScalarNode(tag, value, event.start_mark, event.end_mark, style=event.style)
            values, height = 1, 0
            total += 1
            written += 2 if value else 1
            if anchor is not None:
                _anchor(anchors, event, [node, 1, 0])
        elif kind is yaml.MappingEndEvent or kind is yaml.SequenceEndEvent:
            node, anchor, values, height, _, _ = open_nodes.pop()
            node.end_mark = event.end_mark
            if anchor is not None:
                anchors[anchor][1:] = values, height
        elif kind is yaml.MappingStartEvent or kind is yaml.SequenceStartEvent:
            if len(open_nodes) >= MAX_NESTING:
                raise SettingsFileError("Settings file {!r} nests maps and lists deeper than {} levels: {}".format(
                    name, MAX_NESTING, _where(event)))
            tag, anchor, is_map = event.tag, event.anchor, kind is yaml.MappingStartEvent
            node_kind = yaml.MappingNode if is_map else yaml.SequenceNode
            if tag is None or tag == "!":
                tag = resolve(node_kind, None, event.implicit)
            elif not constructs(tag):
                tag = unknown.kept(tag, event)
            node = node_kind(tag, [], event.start_mark, None, flow_style=event.flow_style)
            if anchor is not None:
                _anchor(anchors, event, [node, None, None])
            open_nodes.append([node, anchor, 1, 1, is_map, _NO_KEY])
            total += 1
            written += 1
            continue
        elif kind is yaml.AliasEvent:
            known = anchors.get(event.anchor)
            if known is None:
                raise ComposerError(None, None, "found undefined alias {!r}".format(event.anchor), event.start_mark)
            node, values, height = known
            if values is None:
                raise SettingsFileError("Settings file {!r} has an alias inside the value it names (*{}): {}".format(
                    name, event.anchor, _where(event)))
            if len(open_nodes) + height > MAX_NESTING:
                raise SettingsFileError(
                    "Settings file {!r} nests maps and lists deeper than {} levels through an alias: {}".format(
                        name, MAX_NESTING, _where(event)))
            total += values
            written += 3
        elif kind is yaml.StreamEndEvent:
            if final and total > max_values(written):
                raise _TooManyValues(max_values(written))
            return root
        elif kind is yaml.DocumentStartEvent:
            if root is not None:
                raise ComposerError("expected a single document in the stream", root.start_mark,
                                    "but found another document", event.start_mark)
            continue
        else:  # the document's end
            continue
        if total > limit:
            raise SettingsFileError("Settings file {!r} stands for more than {} values with its aliases followed: {}".format(
                name, limit, _where(event)))
        if not open_nodes:
            root = node
            continue
        parent = open_nodes[-1]
        parent[2] += values
        if parent[2] > limit:
            parent[2] = limit + 1
        if height >= parent[3]:
            parent[3] = height + 1
        if not parent[4]:
            parent[0].value.append(node)
        elif parent[5] is _NO_KEY:
            parent[5] = node
            if node.tag == _MERGE_TAG:
                merges += 1
                if merges > MAX_MERGE_KEYS:
                    raise SettingsFileError("Settings file {!r} has more than {} merge keys (<<): {}".format(
                        name, MAX_MERGE_KEYS, _where(event)))
        else:
            parent[0].value.append((parent[5], node))
            parent[5] = _NO_KEY


def _anchor(anchors, event, known):
    if event.anchor in anchors:
        raise yaml.composer.ComposerError("found duplicate anchor {!r}; first occurrence".format(event.anchor),
                                          anchors[event.anchor][0].start_mark, "second occurrence", event.start_mark)
    anchors[event.anchor] = known


class _UnknownTags:
    """The tags of a file that no constructor takes. A node keeps its tag, and
    the constructor refuses it where it comes to it, as it does in any YAML
    file: a fault of the syntax, an alias or an anchor further on is named
    first. The node keeps the tag cut short and shared, and once the tags come
    to MAX_UNKNOWN_TAG_TEXT characters the first is refused at once."""

    def __init__(self, name):
        self.name, self.size, self.first, self.shown = name, 0, None, {}

    def kept(self, tag, event):
        self.size += len(tag)
        if self.first is None:
            self.first = tag, event
        if self.size > MAX_UNKNOWN_TAG_TEXT:
            _refuse_tag(self.name, *self.first)
        shown = _shown_tag(tag)
        return self.shown.setdefault(shown, shown)


def _shown_tag(tag):
    return tag if len(tag) <= 100 else tag[:100] + "..."


def _refuse_tag(name, tag, event):
    # as the constructor would refuse it
    error = yaml.constructor.ConstructorError(
        None, None, "could not determine a constructor for the tag {!r}".format(_shown_tag(tag)), event.start_mark)
    raise SettingsFileError("Settings file {!r} is not valid YAML: {}".format(name, error)) from error


# What begins a tag directive: "%TAG" at the start of a line, after any of the
# line breaks the parser knows, or after the byte order mark.
_TAG_DIRECTIVE = re.compile(r"(?:\A\ufeff?|[\r\n\x85\u2028\u2029])%TAG")
_TAG_DIRECTIVE_UTF8 = re.compile(rb"(?:\A(?:\xef\xbb\xbf)?|[\r\n]|\xc2\x85|\xe2\x80[\xa8\xa9])%TAG")


def _check_tag_directives(text, name):
    if isinstance(text, bytes) and text[:2] in (b"\xff\xfe", b"\xfe\xff"):  # UTF-16, as the parser reads it
        text = text.decode("utf-16", "replace")
    if text.count("%TAG" if isinstance(text, str) else b"%TAG") <= MAX_TAG_DIRECTIVES:
        return
    pattern = _TAG_DIRECTIVE if isinstance(text, str) else _TAG_DIRECTIVE_UTF8
    count = 0
    for _ in pattern.finditer(text):
        count += 1
        if count > MAX_TAG_DIRECTIVES:
            break
    else:
        return
    # A line of a quoted text may begin "%TAG" too: the scanner, which does not
    # compare directives, tells those that are directives.
    if _scanned_tag_directives(text, name) > MAX_TAG_DIRECTIVES:
        raise SettingsFileError("Settings file {!r} has more than {} tag directives (%TAG)".format(
            name, MAX_TAG_DIRECTIVES))


_FLOW_OPENING_TOKENS = (yaml.FlowSequenceStartToken, yaml.FlowMappingStartToken)
_FLOW_CLOSING_TOKENS = (yaml.FlowSequenceEndToken, yaml.FlowMappingEndToken)
_BLOCK_OPENING_TOKENS = (yaml.BlockSequenceStartToken, yaml.BlockMappingStartToken)


def _scanned_tag_directives(text, name):
    """The tag directives that the scanner reads in `text`, up to one more than
    MAX_TAG_DIRECTIVES, or as far as the parse will go: to a fault of the
    syntax, or to maps and lists nested deeper than MAX_NESTING, which the parse
    refuses having read no more directives than those before. (The scanner
    checks every open flow level at each token: nested without end, its work
    would grow with the square of the text.) A closing bracket with no flow
    level open is a fault the parse stops at, though the scanner reads on: it
    stays at no level, and the levels opened after it are all open to it."""
    loader = _SettingsLoader(_named_stream(text, name))
    count = flows = blocks = 0
    try:
        while count <= MAX_TAG_DIRECTIVES and flows + blocks <= MAX_NESTING:
            token = loader.get_token()
            if token is None or isinstance(token, yaml.StreamEndToken):
                break
            if isinstance(token, _FLOW_OPENING_TOKENS):
                flows += 1
            elif isinstance(token, _FLOW_CLOSING_TOKENS):
                if not flows:
                    break
                flows -= 1
            elif isinstance(token, _BLOCK_OPENING_TOKENS):
                blocks += 1
            elif isinstance(token, yaml.BlockEndToken):
                blocks -= 1
            elif isinstance(token, yaml.DirectiveToken) and token.name == "TAG":
                count += 1
    except yaml.YAMLError:
        pass
    finally:
        loader.dispose()
    return count


def _parse_yaml(text, name, key_texts=None):
    """The settings map in `text`, the content of the file (or resource) `name`; an
    empty file is an empty map. `key_texts` gets the text that the file writes
    for each key that is not a string (3.10 for the number 3.1), by the key's
    identity: (key, text)."""
    _check_tag_directives(text, name)
    # The safe loader builds plain data only: a settings file cannot make objects.
    loader = _SettingsLoader(_named_stream(text, name))
    if key_texts is not None:
        loader.key_texts = key_texts
    try:
        try:
            node = _compose(loader, name, len(text))
        except _TooManyValues as too_many:
            # read again, held to the limit from the start: the error names
            # the value at which the file went past it
            loader.dispose()
            loader = _SettingsLoader(_named_stream(text, name))
            _compose(loader, name, len(text), too_many.limit)
            raise SettingsFileError("Settings file {!r} stands for more than {} values with its aliases "
                                    "followed".format(name, too_many.limit)) from None
        data = None if node is None else loader.construct_document(node)
    except yaml.YAMLError as error:
        raise SettingsFileError("Settings file {!r} is not valid YAML: {}".format(name, error)) from error
    finally:
        loader.dispose()
    if data is None:
        return {}
    if not isinstance(data, dict):
        raise SettingsFileError("Settings file {!r} holds a YAML {}, not a map of settings".format(
            name, "list" if isinstance(data, list) else "scalar"))
    return data


def _unreadable(path, error):
    """The settings error for the OSError that reading the file `path` gave: a
    file that may not be read, a device that refuses to be (/dev/tty with no
    terminal, /proc/self/mem), one gone."""
    if isinstance(error, IsADirectoryError):
        return SettingsFileError("Settings file {!r} is a directory, not a file".format(path))
    return SettingsFileError("Settings file {!r} cannot be read: {}".format(path, error.strerror or error))


def _modified(path):
    try:
        return os.stat(path).st_mtime
    except OSError as error:
        raise _unreadable(path, error) from error


def _exists(path):
    """Whether the settings file `path` is there: a path that names nothing is
    not, and one that the system cannot look up (a directory on the way that
    may not be searched, links in a loop) is an error, not a file to go
    without."""
    try:
        os.stat(path)
    except (FileNotFoundError, NotADirectoryError):
        return False
    except OSError as error:
        raise _unreadable(path, error) from error
    return True


def _read_file(path):
    """The modification time and the content of the settings file `path`: a
    device or a pipe is read as far as a file may go, and no further."""
    chunks, size = [], 0
    try:
        with open(path, "rb") as stream:
            mtime = os.fstat(stream.fileno()).st_mtime
            # in pieces: a read of the whole maximum would take its memory at once
            while size <= MAX_FILE_SIZE:
                chunk = stream.read(1 << 16)
                if not chunk:
                    return mtime, b"".join(chunks)
                chunks.append(chunk)
                size += len(chunk)
    except OSError as error:
        raise _unreadable(path, error) from error
    raise SettingsFileError("Settings file {!r} holds more than {} bytes".format(path, MAX_FILE_SIZE))


def _written_key(key, key_texts):
    """The key as the file writes it: its text in `key_texts` (_parse_yaml), or
    else its own."""
    known = key_texts.get(id(key)) if key_texts else None
    return known[1] if known is not None and known[0] is key else str(key)


def _plain_copy(value):
    """A deep copy of plain data; tuples become lists."""
    if isinstance(value, dict):
        return {key: _plain_copy(item) for key, item in value.items()}
    if isinstance(value, (list, tuple)):
        return [_plain_copy(item) for item in value]
    return value


def _merge_recursive(base, other):
    if not isinstance(other, dict):
        return other
    if not isinstance(base, dict):
        return _plain_copy(other)
    result = _plain_copy(base)
    for key, value in other.items():
        if isinstance(result.get(key), dict):
            result[key] = _merge_recursive(result[key], value)
        else:
            result[key] = _plain_copy(value)
    return result


def _text_length(value):
    """The length of str(value), counted without building the text of its maps,
    lists and sets, and building that of each other value in it once."""
    lengths = {}

    def length(item):
        kind = type(item)
        if kind is dict:
            return sum(length(key) + 2 + length(value) for key, value in item.items()) + 2 * max(len(item), 1)
        if kind in (list, tuple) or kind is set and item:   # "[a, b]", "(a,)", "{a, b}"
            return sum(map(length, item)) + 2 * max(len(item), 1) + (kind is tuple and len(item) == 1)
        known = lengths.get(id(item))
        if known is None or known[0] is not item:
            known = lengths[id(item)] = (item, len(repr(item)))
        return known[1]

    return length(value) if type(value) in (dict, list, tuple, set) else len(str(value))


def _resource_key(path):
    """The resource key that a settings path stands for inside the executable: the
    path relative to the current directory, with "/" separators. A relative path
    is one already, and needs no current directory (which may have been removed);
    an absolute one has none when the process has no current directory."""
    if not os.path.isabs(path):
        return posixpath.normpath(path.replace(os.sep, "/"))
    try:
        return os.path.relpath(path).replace(os.sep, "/")
    except FileNotFoundError:
        return None


def package_file(module_file, *parts):
    """A file beside a module of the package, by the module's `__file__`. Inside the
    executable a module served from its resources is named by its path relative to
    the repository root, and the file so named is its resource key as it stands."""
    return os.path.normpath(os.path.join(os.path.dirname(module_file), *parts))


class PlaceholderCycle(ValueError):
    """A settings value refers to itself, directly or through other values."""


@functools.lru_cache(maxsize=None)
def _fqdn():
    # the host's name, looked up once a process: where the resolver does not know it, each lookup waits
    # seconds for its answer, and every registry's root would wait again
    return socket.getfqdn()


class RegistryBase(metaclass=SingletonMeta):
    """Loads settings files (cached and rechecked) and makes views of them."""

    CACHE_RECHECK_TIMEOUT = 10
    RE_PLACEHOLDER = re.compile(r"\${([a-z0-9_.-]+)}", re.IGNORECASE)
    RE_KEY_ESC = re.compile(r"(^[^a-z_]|[^a-z_0-9]|^\s*$)", re.IGNORECASE)
    # the characters of a placeholder's name, and what may follow its "$" in a
    # text that ends before the placeholder does
    _RE_NAME = re.compile(r"[a-z0-9_.-]*", re.IGNORECASE)
    _RE_OPEN_REST = re.compile(r"(\{[a-z0-9_.-]*)?", re.IGNORECASE)

    class Config(dict):
        """A view of a settings map: the raw map as dictionary content, and its
        values as attributes (nested maps as views, keys escaped)."""

        __slots__ = ()

        def copy(self):
            return RegistryBase._make_view(dict(self), True)

    class Cache(Abstract):
        # key_texts: the text the file writes for each key that is not a string,
        # by the key's identity (_parse_yaml)
        __slots__ = ("atime", "mtime", "data", "key_texts")
        __defs__ = (0.0, 0.0, None, None)

    class StorageOutdated(Exception):
        """The registry cannot be loaded because it is out of date."""

    _view_classes = {}

    def __init__(self):
        self.logger = logging.getLogger(__name__)
        self._cache = {}

    # Loading -------------------------------------------------------------

    def load(self, path, base=None):
        """The Cache of a settings file, its data merged over `base`."""
        key = _resource_key(path) if _inside_the_binary() else None
        if key is not None:
            cache = self._cache.get(key)
            if cache is not None:
                return cache
            from library.python import resource
            content = resource.find(key)
            if content is not None:
                self.logger.debug("Loading registry data from torvane resource %r", key)
                now = time.time()
                texts = {}
                cache = self.Cache(now, now, _merge_recursive(base, _parse_yaml(content, key, texts)), texts)
                self._cache[key] = cache
                return cache

        now = time.time()
        cache = self._cache.get(path)
        if cache is not None:
            if cache.atime + self.CACHE_RECHECK_TIMEOUT > now:
                return cache
            if cache.mtime >= _modified(path):
                return cache
        mtime, content = _read_file(path)
        self.logger.debug("Loading registry data from %r", path)
        texts = {}
        cache = self.Cache(now, mtime, _merge_recursive(base, _parse_yaml(content, path, texts)), texts)
        self._cache[path] = cache
        return cache

    # Views ---------------------------------------------------------------

    @classmethod
    def _escape(cls, key):
        return cls.RE_KEY_ESC.sub("_", str(key))

    @classmethod
    def _view_class(cls, names):
        view_cls = cls._view_classes.get(names)
        if view_cls is None:
            try:
                view_cls = type("Config", (RegistryBase.Config,), {"__slots__": names})
            except (TypeError, ValueError):
                raise _SettingsTypeError(
                    "Unable to set {!r} as class slots: not an identifier detected.".format(list(names)))
            cls._view_classes[names] = view_cls
        return view_cls

    @staticmethod
    def _slot_name(name):
        # A name of the form __x__ belongs to the interpreter: as a slot it would
        # replace the view's own __len__, __eq__, __dict__ and the like. One that
        # only begins with two underscores is private: its slot is stored under
        # another name (_Config__x) and the attribute cannot be set. Underscores
        # alone (a key of letters outside ASCII, escaped) are neither.
        return isinstance(name, str) and name.isidentifier() and not (name.startswith("__") and name.strip("_"))

    @classmethod
    def _make_view(cls, raw, fix_keys, named=None, key_texts=None):
        """The view of `raw`; `named` keeps the name of each key and whether it can
        be an attribute by the key's identity, so that a map repeated through
        aliases has its keys escaped and judged once. `key_texts` holds the text
        that the files write for keys that are not strings, by their identity
        (_parse_yaml)."""
        if named is None:
            named = {}
        keys = list(raw)
        names = [cls._attribute_name(key, fix_keys, named) for key in keys]
        refused = [key for key in keys if not named[id(key)][2]]
        if refused:
            # the names are the keys escaped (3.11 is "__11"): the keys as the
            # file writes them are what a user can look for
            raise _SettingsTypeError("Unable to set {!r} as class slots: not an identifier detected. {}: {}".format(
                names, "Keys that cannot be names" if len(refused) > 1 else "The key that cannot be a name",
                ", ".join(repr(_written_key(key, key_texts)) for key in refused)))
        view = cls._view_class(tuple(dict.fromkeys(names)))(raw)
        for key, name in zip(keys, names):
            value = raw[key]
            if isinstance(value, dict):
                value = cls._make_view(value, fix_keys, named, key_texts)
            object.__setattr__(view, name, value)
        return view

    @classmethod
    def _attribute_name(cls, key, fix_keys, named):
        known = named.get(id(key))
        if known is None or known[0] is not key:
            try:
                name = cls._escape(key) if fix_keys else key
            except ValueError:  # an integer too long for decimal digits
                raise _SettingsTypeError("Unable to set an integer key of {} bits as class slots: too long for "
                                         "decimal digits.".format(key.bit_length())) from None
            known = named[id(key)] = (key, name, cls._slot_name(name))
        return known[1]

    @staticmethod
    def _lookup(data, path, sep="."):
        value = data
        for key in path.split(sep):
            if not isinstance(value, dict):
                raise TypeError("Cannot look up {!r} in a {} value".format(key, type(value).__name__))
            value = value[key]
        return value

    @classmethod
    def _placeholder_value(cls, data, path, chain, budget):
        """The text that the placeholder of `path` stands for in a text expanded
        inside `chain` of others, expanded itself."""
        if path in chain:
            raise PlaceholderCycle(
                "Placeholder cycle in settings: " + " -> ".join(chain[chain.index(path):] + (path,)))
        inner = chain + (path,)
        if len(inner) > MAX_PLACEHOLDER_DEPTH:
            raise SettingsFileError("Placeholders in settings are expanded inside more than {} others: {}".format(
                MAX_PLACEHOLDER_DEPTH, " -> ".join(inner[:3] + ("...",) + inner[-3:])))
        try:
            value = cls._lookup(data, path)
        except KeyError as error:
            raise _SettingsKeyError(
                "Placeholder ${{{}}} names no setting: no key {!r}".format(path, error.args[0])) from None
        except TypeError as error:
            raise _SettingsTypeError("Placeholder ${{{}}} names no setting: {}".format(path, error)) from None
        if isinstance(value, str):
            expanded = cls._expand(data, value, inner, budget)
            if expanded != value:
                cls._store(data, path, expanded)
            return expanded
        try:
            size = _text_length(value)
        except ValueError as error:  # an integer too long for decimal digits
            raise SettingsFileError("Placeholder ${{{}}}: {}".format(path, error)) from None
        # a list or a map may repeat a long text through aliases: its text is paid
        # for before it is built
        cls._spend(budget, size, path)
        return cls._expand(data, str(value), inner, budget)

    @classmethod
    def _expand(cls, data, text, chain, budget):
        """The text with every placeholder replaced, the first one each time; the
        value of a placeholder is expanded the same way before it is put in, and so
        is the text of a value that is not text (a list or a map may hold
        placeholders too). `budget` holds the characters of text still to be built,
        and pays as well for the text read: a text repeated through aliases is
        expanded at each of them.

        Text before a replaced placeholder holds none, nor does the value put in:
        a new placeholder can only be begun by what the text built so far ends in,
        an open end ("$", "${name"), and be completed by what follows it. Open ends
        may stand one after another ("${a$$"): when the last one becomes a
        placeholder and is replaced, the one before it is followed by the value. So
        the text is searched once from left to right, each value put in is read
        next as if it stood in the text (for what continues an open end, and the
        open ends it ends in), and only an open end that becomes a placeholder is
        read again, and paid for again."""
        match = cls.RE_PLACEHOLDER.search(text)
        if match is None:
            return text
        done = []   # the text built, but for the open ends at its end
        ends = []   # those open ends, each [its pieces, the characters of its name or -1 while it is "$" alone]

        def close():
            for pieces, _ in ends:
                done.extend(pieces)
            ends.clear()

        def follow(source, position):
            """Reads what continues the last open end in `source` from `position`:
            returns where reading stopped, and the name of the placeholder that the
            open end has become, if it has, and is then no longer one."""
            pieces, name_size = top = ends[-1]
            if name_size < 0:
                if not source.startswith("{", position):
                    return position, None
                pieces.append("{")
                name_size, position = 0, position + 1
            end = cls._RE_NAME.match(source, position).end()
            if end > position:
                pieces.append(source[position:end])
                name_size += end - position
            top[1] = name_size
            if name_size and source.startswith("}", end):
                ends.pop()
                return end + 1, "".join(pieces)[2:]
            return end, None

        def add(source, start, end):
            """Puts in the text of `source` from `start` to `end`, which holds no
            placeholder and does not continue the last open end: the open ends it
            ends in are kept, and a character of it before them closes all before."""
            opened = []
            while end > start:
                sign = source.rfind("$", start, end)
                if sign < 0 or not cls._RE_OPEN_REST.fullmatch(source, sign + 1, end):
                    break
                opened.append([[source[sign:end]], end - sign - 2])
                end = sign
            if end > start:
                close()
                done.append(source[start:end])
            ends.extend(reversed(opened))

        # texts still to be read, the next one last: (text, from where, whether it
        # is the text itself, whose reading is paid for, or a value already paid for)
        reading = [(text, 0, True)]
        last = None  # the last placeholder replaced
        while reading:
            source, position, own = reading.pop()
            start = position
            found, again = None, 0
            if ends:
                position, found = follow(source, position)
                if found is not None:
                    again = len(found) + 3   # the open end, read again
            if found is None:
                # a value put in holds none of its own; the text's first one is
                # already found
                if match is None and own:
                    match = cls.RE_PLACEHOLDER.search(source, position)
                end = len(source) if match is None else match.start()
                add(source, position, end)
                if match is None:
                    if own:
                        cls._spend(budget, end - start, last)
                    continue
                found, position, match = match.group(1), match.end(), None
            value = cls._placeholder_value(data, found, chain, budget)
            # the text read up to the placeholder's end, and the value put in
            cls._spend(budget, (position - start if own else 0) + again + len(value), found)
            last = found
            reading.append((source, position, own))
            reading.append((value, 0, False))
        close()
        return "".join(done)

    @staticmethod
    def _spend(budget, size, path):
        budget[0] -= size
        if budget[0] < 0:
            raise SettingsFileError("Placeholders in settings build more than {} characters of text (at ${{{}}})".format(
                budget[1], path))

    @staticmethod
    def _text_size(data):
        """The characters of the strings and keys in the tree, each string counted
        once: a text that aliases repeat is still one text of the file."""
        size = 0
        seen = set()
        stack = [data]
        while stack:
            node = stack.pop()
            for key, value in (node.items() if isinstance(node, dict) else enumerate(node)):
                for text in (key, value):
                    if isinstance(text, str) and id(text) not in seen:
                        seen.add(id(text))
                        size += len(text)
                if isinstance(value, (dict, list, tuple)):
                    stack.append(value)
        return size

    @classmethod
    def _store(cls, data, path, value):
        parent, _, key = path.rpartition(".")
        target = cls._lookup(data, parent) if parent else data
        target[key] = value

    @classmethod
    def _evaluate(cls, data):
        """Replaces placeholders in every string of the tree, breadth-first."""
        limit = MAX_EXPANSION_BASE + MAX_EXPANSION_PER_CHAR * cls._text_size(data)
        budget = [limit, limit]
        plain = {}  # the texts found to hold no placeholder, by identity: aliases share one
        queue = collections.deque([data])
        while queue:
            node = queue.popleft()
            items = node.items() if isinstance(node, dict) else enumerate(node)
            for key, value in list(items):
                if isinstance(value, tuple) and isinstance(node, dict):
                    value = node[key] = list(value)
                if isinstance(value, (dict, list)):
                    queue.append(value)
                elif isinstance(value, str) and plain.get(id(value)) is not value:
                    expanded = cls._expand(data, value, (), budget)
                    if expanded != value:
                        node[key] = expanded
                    else:
                        plain[id(value)] = value
        return data

    @classmethod
    def query(cls, data, subsection=None, base=None, overrides={}, as_dict=False, fix_keys=True, evaluate=True,
              key_texts=None):
        """A view (or with as_dict the plain tree) of `data` or of its subsection;
        `key_texts` names keys as the files write them (Cache.key_texts)."""
        selection = data if subsection is None else cls._lookup(data, subsection)
        if base is not None:
            selection = _merge_recursive(base, selection)
        else:
            selection = _plain_copy(selection)
        for path, value in overrides.items():
            target = selection
            keys = path.split(".")
            for key in keys[:-1]:
                if not isinstance(target.get(key), dict):
                    target[key] = {}
                target = target[key]
            target[keys[-1]] = value
        if evaluate:
            cls._evaluate(selection)
        return selection if as_dict else cls._make_view(selection, fix_keys, key_texts=key_texts)


class Registry(RegistryBase):
    """The service's settings: the default file, the installation's file and the
    host's own section `this`."""

    CONFIG_ENV_VAR = "DROVIK_CONFIG"

    def __init__(self):
        super(Registry, self).__init__()
        self._root = None

    @staticmethod
    def _etc_dir():
        return package_file(__file__, os.pardir, "etc")

    @property
    def base_files(self):
        return [os.path.join(self._etc_dir(), ".settings.yaml")]

    @property
    def custom(self):
        path = os.environ.get(self.CONFIG_ENV_VAR)
        if path:
            return path
        if _inside_the_binary():
            return None
        return os.path.join(self._etc_dir(), "settings.yaml")

    # the instance's own state, never read from the settings nor forgotten for them
    _OWN_ATTRIBUTES = ("_root", "_cache", "logger")

    def __getattr__(self, name):
        if name.startswith("__") or name in self._OWN_ATTRIBUTES:
            raise AttributeError(name)
        value = getattr(self.root(), name)
        setattr(self, name, value)
        return value

    def root(self):
        if self._root is not None:
            return self._root
        base = None
        key_texts = {}
        for path in self.base_files:
            cache = self.load(path, base)
            base = cache.data
            key_texts.update(cache.key_texts or {})
        this = base.setdefault("this", {})
        this.setdefault("fqdn", _fqdn())
        this.setdefault("id", this["fqdn"].split(".")[0])
        this.setdefault("cpu", {"cores": os.cpu_count()})
        system = this.setdefault("system", {"user": getpass.getuser()})
        system.setdefault("name", platform.system().lower())
        if "family" not in system:
            family = OSFamily.from_system_name(system["name"])
            if family is None:
                raise NotImplementedError("Unsupported system '{}'".format(system["name"]))
            system["family"] = family
        custom = None
        custom_path = self.custom
        if custom_path and _exists(custom_path):
            cache = self.load(custom_path)
            custom = cache.data
            key_texts.update(cache.key_texts or {})
        custom_this = (custom or {}).get("this")
        if not (isinstance(custom_this, dict) and "dc" in custom_this) and "dc" not in this:
            this["dc"] = "unk"
        try:
            self._root = self.query(custom or {}, base=base, key_texts=key_texts)
        except (SettingsFileError, PlaceholderCycle) as error:
            # what the placeholders or the keys of the files make: named by the
            # installation's file, merged over the defaults
            named = custom_path if custom is not None else self.base_files[-1]
            raise type(error)("Settings file {!r}: {}".format(named, error)) from error
        return self._root

    def reload(self, *attrs):
        """Forgets the built settings and the attributes cached on the instance."""
        old, self._root = self._root, None
        if not attrs and old is not None:
            attrs = [self._escape(key) for key in old]
        for name in attrs:
            if name not in self._OWN_ATTRIBUTES:
                self.__dict__.pop(name, None)


def ensure_local_settings_defined(config_env_var=Registry.CONFIG_ENV_VAR):
    """Inside the single-file executable the installation's settings file must be
    named: returns the first of the variables that is set."""
    if not _inside_the_binary():
        return None
    names = [config_env_var] if isinstance(config_env_var, str) else list(config_env_var)
    for name in names:
        value = os.environ.get(name)
        if value:
            return value
    raise RuntimeError("env '{}' should be defined".format(", ".join(names)))
