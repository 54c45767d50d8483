"""The process-wide settings registry.

    settings = Registry()
    settings.client.tasks.data_dir          # "/place/drovik-data/tasks"
    settings.client["tasks"]["data_dir"]    # the same: views are also dictionaries

The registry merges the installation's file (named by DROVIK_CONFIG) over the
default settings shipped with the package (drovik/etc/.settings.yaml, a
resource of the single-file executable), adds the computed section `this`
describing the host and replaces placeholders ${a.b} by the values they name.
"""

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


def _inside_the_binary():
    return bool(getattr(sys, "is_standalone_binary", False))


class SettingsFileError(ValueError):
    """A settings file that is not YAML, or whose YAML is not a map of settings."""


def _parse_yaml(text, name):
    """The settings map in `text`, the content of the file (or resource) `name`; an
    empty file is an empty map."""
    # a stream of that name, so that the parser's errors point into the file
    stream = io.BytesIO(text) if isinstance(text, bytes) else io.StringIO(text)
    stream.name = name
    # The safe loader builds plain data only: a settings file cannot make objects.
    try:
        data = yaml.load(stream, Loader=_SettingsLoader)
    except yaml.YAMLError as error:
        raise SettingsFileError("Settings file {!r} is not valid YAML: {}".format(name, error)) from error
    if data is None:
        return {}
    if not isinstance(data, dict):
        raise SettingsFileError("Settings file {!r} holds a YAML {}, not a map of settings".format(
            name, "list" if isinstance(data, list) else "scalar"))
    return data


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


class RegistryBase(metaclass=SingletonMeta):
    """Loads settings files (cached and rechecked) and makes views of them."""

    CACHE_RECHECK_TIMEOUT = 10
    RE_PLACEHOLDER = re.compile(r"\${([a-z0-9_.-]+)}", re.IGNORECASE)
    RE_KEY_ESC = re.compile(r"(^[^a-z_]|[^a-z_0-9]|^\s*$)", re.IGNORECASE)

    class Config(dict):
        """A view of a settings map: the raw map as dictionary content, and its
        values as attributes (nested maps as views, keys escaped)."""

        __slots__ = ()

        def copy(self):
            return RegistryBase._make_view(dict(self), True)

    class Cache(Abstract):
        __slots__ = ("atime", "mtime", "data")
        __defs__ = (0.0, 0.0, None)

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
                cache = self.Cache(now, now, _merge_recursive(base, _parse_yaml(content, key)))
                self._cache[key] = cache
                return cache

        now = time.time()
        cache = self._cache.get(path)
        if cache is not None:
            if cache.atime + self.CACHE_RECHECK_TIMEOUT > now:
                return cache
            if cache.mtime >= os.stat(path).st_mtime:
                return cache
        with open(path, "rb") as f:
            mtime = os.fstat(f.fileno()).st_mtime
            content = f.read()
        self.logger.debug("Loading registry data from %r", path)
        cache = self.Cache(now, mtime, _merge_recursive(base, _parse_yaml(content, path)))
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
                raise TypeError("Unable to set {!r} as class slots: not an identifier detected.".format(list(names)))
            cls._view_classes[names] = view_cls
        return view_cls

    @classmethod
    def _make_view(cls, raw, fix_keys):
        keys = list(raw)
        names = [cls._escape(key) if fix_keys else key for key in keys]
        if not all(isinstance(name, str) and name.isidentifier() for name in names):
            raise TypeError("Unable to set {!r} as class slots: not an identifier detected.".format(names))
        view = cls._view_class(tuple(dict.fromkeys(names)))(raw)
        for key, name in zip(keys, names):
            value = raw[key]
            object.__setattr__(view, name, cls._make_view(value, fix_keys) if isinstance(value, dict) else value)
        return view

    @staticmethod
    def _lookup(data, path, sep="."):
        value = data
        for key in path.split(sep):
            if not isinstance(value, dict):
                raise TypeError("Cannot look up {!r} in a {} value".format(key, type(value).__name__))
            value = value[key]
        return value

    @classmethod
    def _expand(cls, data, text, chain):
        """The text with every placeholder replaced, the first one each time; the
        value of a placeholder is expanded the same way before it is put in."""
        while True:
            match = cls.RE_PLACEHOLDER.search(text)
            if match is None:
                return text
            path = match.group(1)
            if path in chain:
                raise PlaceholderCycle(
                    "Placeholder cycle in settings: " + " -> ".join(chain[chain.index(path):] + (path,)))
            value = cls._lookup(data, path)
            if isinstance(value, str):
                expanded = cls._expand(data, value, chain + (path,))
                if expanded != value:
                    cls._store(data, path, expanded)
                value = expanded
            text = text[:match.start()] + str(value) + text[match.end():]

    @classmethod
    def _store(cls, data, path, value):
        parent, _, key = path.rpartition(".")
        target = cls._lookup(data, parent) if parent else data
        target[key] = value

    @classmethod
    def _evaluate(cls, data):
        """Replaces placeholders in every string of the tree, breadth-first."""
        queue = [data]
        while queue:
            node = queue.pop(0)
            items = node.items() if isinstance(node, dict) else enumerate(node)
            for key, value in list(items):
                if isinstance(value, tuple) and isinstance(node, dict):
                    value = node[key] = list(value)
                if isinstance(value, (dict, list)):
                    queue.append(value)
                elif isinstance(value, str):
                    expanded = cls._expand(data, value, ())
                    if expanded != value:
                        node[key] = expanded
        return data

    @classmethod
    def query(cls, data, subsection=None, base=None, overrides={}, as_dict=False, fix_keys=True, evaluate=True):
        """A view (or with as_dict the plain tree) of `data` or of its subsection."""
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
        return selection if as_dict else cls._make_view(selection, fix_keys)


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

    def __getattr__(self, name):
        if name.startswith("__") or name in ("_root", "_cache", "logger"):
            raise AttributeError(name)
        value = getattr(self.root(), name)
        setattr(self, name, value)
        return value

    def root(self):
        if self._root is not None:
            return self._root
        base = None
        for path in self.base_files:
            base = self.load(path, base).data
        this = base.setdefault("this", {})
        this.setdefault("fqdn", socket.getfqdn())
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
        if custom_path and os.path.exists(custom_path):
            custom = self.load(custom_path).data
        custom_this = (custom or {}).get("this")
        if not (isinstance(custom_this, dict) and "dc" in custom_this) and "dc" not in this:
            this["dc"] = "unk"
        self._root = self.query(custom or {}, base=base)
        return self._root

    def reload(self, *attrs):
        """Forgets the built settings and the attributes cached on the instance."""
        old, self._root = self._root, None
        if not attrs and old is not None:
            attrs = [self._escape(key) for key in old]
        for name in attrs:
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
