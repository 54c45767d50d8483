"""Layered YAML configuration with attribute access.

A `Config` merges, in `loadOrder`: its defaults, the files
"etc/<name>-defaults.yaml", "etc/<name>-<deployment>.yaml" and
"etc/<name>.yaml" of its search packages, the caller's overrides, and the
same files in the suite's and the user's "etc" directories; then it
evaluates the values tagged `!vq!ev` over the merged result:

    cfg = Config("vq.vantry.util", "Net: {Slow: false}\\nDelay: !vq!ev 10 if Net.Slow else 1")
    cfg.Delay   # 1

YAML is read with the safe loader plus the suite's tags; expressions are
evaluated only from the defaults, from package files and from files on disk
that belong to root or the current user and that others cannot write. A file
on disk is read at all only when it, and every directory and link on the way to
it (its links resolved), belongs to root or the current user and others cannot
change it: a directory others may write is passed only where its sticky bit keeps
them from the entry on the way (as /tmp keeps them from a directory of the
user's). Write for the group counts as write for others unless the group is
known to hold no one else, and so does write an ACL gives another user or such
a group (library.python.safepath.others_may_write): a container's user often
shares its group, gid 0, with others. The user's directory may lie in a shared one (a container's user
without a home has it in /var/tmp), where another user may have made it first.
"""

import errno
import os
import stat
import sys
import threading

import yaml

import library.python.safepath as safepath

from kernel.util import logging
from kernel.util.functional import memoized, singleton
from kernel.util.net import uriloader
from kernel.util.objproxy import ObjProxy

__all__ = ["Config", "ConfigDict", "ConfigLoader", "EvaluateValue", "SecondPassValue", "deployments",
           "extendDeployments", "reachedSafely"]

VQ_TAG_PREFIX = "tag:vantry.vq,2012:"
EVALUATE_TAG = VQ_TAG_PREFIX + "ev"
SECOND_PASS_KEY = "__second_pass_values__"
DEFAULT_LOAD_ORDER = ("defaults", "package", "overrides", "disk")

# The handle is known to every YAML parser of the process from now on.
yaml.parser.Parser.DEFAULT_TAGS["!vq!"] = VQ_TAG_PREFIX

_loadLock = threading.RLock()


class ConfigDict(dict):
    """A dictionary whose keys read as attributes."""

    def __getattr__(self, name):
        try:
            return self[name]
        except KeyError:
            raise AttributeError("Config doesn`t have attr {0}".format(name))

    def merge(self, E=None, **F):
        """Deep merge: mappings merge key by key, everything else replaces;
        the second-pass lists are concatenated."""
        if E is not None:
            if isinstance(E, dict):
                for key, value in E.items():
                    if isinstance(value, dict):
                        current = dict.get(self, key)
                        if not isinstance(current, ConfigDict):
                            current = ConfigDict(current) if isinstance(current, dict) else ConfigDict()
                            self[key] = current
                        current.merge(value)
                    elif key == SECOND_PASS_KEY and isinstance(value, list):
                        self.setdefault(SECOND_PASS_KEY, []).extend(value)
                    else:
                        self[key] = value
            else:
                dict.update(self, E)
        dict.update(self, F)

    def secondPass(self):
        for proxy in list(self.get(SECOND_PASS_KEY, ())):
            value = proxy.__dict__["obj"]
            if isinstance(value, SecondPassValue):
                value.secondPass(self)


class SecondPassValue(object):
    """A value that is computed after all layers are merged."""

    def secondPass(self, document):
        pass


class EvaluateValue(SecondPassValue):
    """A `!vq!ev` expression; its proxy stands in the document until the
    second pass puts the result into it."""

    def __init__(self, exp):
        self.exp = exp
        self.proxy = None

    def secondPass(self, document):
        if self.proxy is None:
            return
        names = dict(sys.modules)
        names["__builtins__"] = __builtins__
        result = eval(self.exp, names, document)
        self.proxy.__dict__["obj"] = result
        self.proxy = None

    def __repr__(self):
        return "EvaluateValue(%r)" % (self.exp,)


class ConfigConstructor(yaml.constructor.SafeConstructor):
    """Builds mappings as `ConfigDict` and `!vq!ev` scalars as evaluated values."""

    allowEvaluation = True

    def __init__(self):
        yaml.constructor.SafeConstructor.__init__(self)
        self.secondPassValues = []

    def construct_config_dict(self, node):
        data = ConfigDict()
        yield data
        data.update(self.construct_mapping(node))

    def construct_evaluated(self, node):
        if not self.allowEvaluation:
            raise yaml.constructor.ConstructorError(
                None, None, "evaluated values are not accepted from this file", node.start_mark)
        value = EvaluateValue(self.construct_scalar(node))
        value.proxy = ObjProxy(value)
        self.secondPassValues.append(value.proxy)
        return value.proxy

    def construct_document(self, node):
        data = yaml.constructor.SafeConstructor.construct_document(self, node)
        if not isinstance(data, dict):
            raise AssertionError("Wrong document type")
        data[SECOND_PASS_KEY] = self.secondPassValues
        self.secondPassValues = []
        return data


ConfigConstructor.add_constructor("tag:yaml.org,2002:map", ConfigConstructor.construct_config_dict)
ConfigConstructor.add_constructor("tag:yaml.org,2002:python/dict", ConfigConstructor.construct_config_dict)
ConfigConstructor.add_constructor(EVALUATE_TAG, ConfigConstructor.construct_evaluated)


class ConfigLoader(yaml.reader.Reader, yaml.scanner.Scanner, yaml.parser.Parser, yaml.composer.Composer,
                   ConfigConstructor, yaml.resolver.Resolver):
    """The safe YAML loader with the suite's mappings and tags."""

    def __init__(self, stream, allowEvaluation=True):
        yaml.reader.Reader.__init__(self, stream)
        yaml.scanner.Scanner.__init__(self)
        yaml.parser.Parser.__init__(self)
        yaml.composer.Composer.__init__(self)
        ConfigConstructor.__init__(self)
        yaml.resolver.Resolver.__init__(self)
        self.allowEvaluation = allowEvaluation


def _parse(stream, allowEvaluation=True):
    loader = ConfigLoader(stream, allowEvaluation)
    try:
        return loader.get_single_data()
    finally:
        loader.dispose()


class _ForeignLayer(ValueError):
    """A layer on disk that another user could have written or put in place; the message says why."""


def _ours(st):
    return st.st_uid in (0, os.geteuid())


def _judged(where, above, st, held):
    # raises _ForeignLayer unless the directory `where` (of status `above`; `held` is it, a descriptor or a path,
    # for its ACL to be read) keeps other users from its entry of status `st`: it belongs to root or the current
    # user, and others may not write it (through its group or its ACL neither), or its sticky bit keeps them from
    # an entry of root's or the user's
    if not _ours(above):
        raise _ForeignLayer("{} belongs to another user".format(where))
    if safepath.others_may_write(above, where=held) and not (above.st_mode & stat.S_ISVTX and _ours(st)):
        raise _ForeignLayer("{} can be changed by other users".format(where))


def _resolvedOfOurs(path):
    """`path` resolved as realpath resolves it, each directory and link met on the way, as written and as the
    links lead, judged as `_openDiskLayer` judges the directories on the way: a link of another user than root
    and the current one raises _ForeignLayer (that user chose where the way leads), and so does a directory that
    other users can change. Below what cannot be looked up the rest is taken as it is, for the open to judge."""
    left = [part for part in os.path.abspath(path).split("/") if part][::-1]
    where, above, followed = "/", os.lstat("/"), 0
    while left:
        part = left.pop()
        if part in ("", "."):
            continue
        if part == "..":
            where = os.path.dirname(where)
            above = os.lstat(where)
            continue
        entry = os.path.join(where, part)
        try:
            st = os.lstat(entry)
        except OSError:
            return os.path.join(entry, *left[::-1])
        _judged(where, above, st, where)
        if not stat.S_ISLNK(st.st_mode):
            where, above = entry, st
            continue
        if not _ours(st):
            raise _ForeignLayer("{} is a link of another user".format(entry))
        followed += 1
        if followed > safepath.MAX_LINKS:
            return os.path.join(entry, *left[::-1])
        text = os.readlink(entry)
        if text.startswith("/"):
            where, above = "/", os.lstat("/")
        left.extend(part for part in reversed(text.split("/")) if part)
    return where


def reachedSafely(path):
    """Whether `path` is a directory that belongs to root or the current user, that other users cannot change,
    and that is reached through directories and links that others cannot change either (as a layer on disk is
    reached: see `_resolvedOfOurs`): what is found there (code put on the module search path, a layer) is this
    user's own, whoever could rename a directory on the way could put theirs in its place."""
    try:
        real = _resolvedOfOurs(path)
        st = os.lstat(real)
    except (OSError, _ForeignLayer):
        return False
    return stat.S_ISDIR(st.st_mode) and _ours(st) and not safepath.others_may_write(st, where=real)


def _openDiskLayer(path):
    """A binary stream of the layer at `path`, opened through the directories on the way to it (its links
    resolved, the way to each judged too: see _resolvedOfOurs), each judged on its own descriptor; the operating
    system's error when it cannot be looked up (there is none, a directory on the way is closed to the user).
    Raises _ForeignLayer when the file or a directory on the way does not belong to root or the current user,
    when others may write the file, or when others may write a directory on the way and its sticky bit does not
    keep them from the entry on the way (an entry of root's or the user's)."""
    real = _resolvedOfOurs(path)
    directory, name = os.path.split(real)
    fd = os.open("/", safepath.LOOKUP_FLAGS)
    try:
        above, where = os.fstat(fd), "/"
        for part in [part for part in directory.split("/") if part] + [None]:
            entry = real if part is None else os.path.join(where, part)
            try:
                if part is None:
                    opened = safepath.open_regular(name, os.O_RDONLY, dir_fd=fd, follow=False)
                    if opened is None:
                        raise _ForeignLayer("{} is not a regular file".format(real))
                    inner, st = opened
                else:
                    inner = os.open(part, safepath.LOOKUP_FLAGS, dir_fd=fd)
                    st = os.fstat(inner)
            except OSError as e:
                if e.errno == errno.ELOOP:
                    # a link where realpath found none: put there since
                    raise _ForeignLayer("{} changed while it was looked at".format(entry))
                raise
            try:
                _judged(where, above, st, fd)
            except BaseException:
                os.close(inner)
                raise
            os.close(fd)
            fd, above, where = inner, st, entry
        if not _ours(above) or safepath.others_may_write(above, where=fd):
            raise _ForeignLayer("{} belongs to another user or can be changed by other users".format(real))
        stream = os.fdopen(fd, "rb")
        fd = None
        return stream
    finally:
        if fd is not None:
            os.close(fd)


def _trustedStream(url, stream):
    """Whether expressions may be evaluated from an opened layer: never from
    the network; files on disk must belong to root or the current user and
    be closed to others; resources built into the program are trusted."""
    if url.lower().startswith(("http:", "https:")):
        return False
    try:
        fd = stream.fileno()
    except (AttributeError, OSError, ValueError):
        return True
    from kernel.util.sys.dirut import safelyOwned
    st = os.fstat(fd)
    return stat.S_ISREG(st.st_mode) and safelyOwned(st, fd)


@singleton
def deployments():
    """The process-wide list of deployment names."""
    return []


@memoized
def extendDeployments(distribution):
    """Adds the deployments listed in a distribution's "deployments.yaml"."""
    try:
        text = distribution.get_metadata("deployments.yaml")
    except Exception:
        return
    if not text:
        return
    try:
        listed = yaml.safe_load(text)
    except yaml.YAMLError:
        return
    known = deployments()
    for name in listed or ():
        if name not in known:
            known.append(name)


def _asList(value):
    if not value:
        return []
    return [value] if isinstance(value, str) else list(value)


class Config(object):
    """A named configuration, loaded on the first attribute read."""

    def __init__(self, name, defaults=None, searchPackages=None, searchDeployments=None, overrides=None,
                 loadOrder=DEFAULT_LOAD_ORDER):
        self.name = name
        self.log = logging.getLogger("vq.vantry.util.config")
        self.data = None
        self.setDefaults(defaults)
        self.setSearchPackages(searchPackages)
        self.setSearchDeployments(list(deployments()) if searchDeployments is None else searchDeployments)
        self.overrides = overrides
        self.loadOrder = loadOrder

    def setDefaults(self, defaults):
        if defaults is None:
            defaults = ConfigDict()
        elif isinstance(defaults, str):
            defaults = _parse(defaults) or ConfigDict()
        elif not isinstance(defaults, dict):
            raise AssertionError("Wrong defaults type")
        self.defaults = defaults

    def setSearchPackages(self, searchPackages):
        self.searchPackages = _asList(searchPackages)

    def setSearchDeployments(self, searchDeployments):
        self.deployments = _asList(searchDeployments)

    def fileNames(self):
        return ([self.name + "-defaults.yaml"] + ["%s-%s.yaml" % (self.name, d) for d in self.deployments]
                + [self.name + ".yaml"])

    def filePaths(self):
        paths = []
        try:
            from api.srvmngr import getRoot
            root = getRoot()
            if root:
                paths.append(os.path.join(root, "etc"))
        except Exception:
            pass
        from kernel.util.sys.user import getUserHome
        paths.append(os.path.join(getUserHome(), ".vantry", "etc"))
        return paths

    def _loadUri(self, url):
        try:
            if url.startswith("file:"):
                stream = _openDiskLayer(url[len("file:"):])
            else:
                stream = uriloader.load(url, as_stream=True)
        except _ForeignLayer as e:
            self.log.warning("Can`t load config {0} `{1}`: {2}".format(self.name, url, e))
            return
        except (EnvironmentError, ImportError, RuntimeError):
            return
        if stream is None:
            return
        try:
            with stream:
                document = _parse(stream, _trustedStream(url, stream))
        except (EnvironmentError, ImportError, RuntimeError):
            return
        except (yaml.YAMLError, AssertionError, ValueError, TypeError) as e:
            self.log.warning("Can`t load config {0} `{1}`: {2}".format(self.name, url, e))
            return
        if document is not None:
            self.data.merge(document)

    def _loadPackages(self):
        for fileName in self.fileNames():
            for package in self.searchPackages:
                self._loadUri("pkg_resources:%s@etc/%s" % (package, fileName))

    def _loadDisk(self):
        for fileName in self.fileNames():
            for directory in self.filePaths():
                self._loadUri("file:%s/%s" % (directory, fileName))

    def load(self, doReload=False):
        with _loadLock:
            if doReload:
                self.data = None
            if self.data is not None:
                return
            self.data = ConfigDict()
            for option in self.loadOrder:
                if option == "defaults":
                    self.data.merge(self.defaults)
                elif option == "package":
                    self._loadPackages()
                elif option == "overrides":
                    if self.overrides:
                        self.data.merge(self.overrides)
                elif option == "disk":
                    self._loadDisk()
                else:
                    self.log.warning("Unknown option in config load order {}: {}".format(self.name, option))
            self.data.secondPass()

    def __getattr__(self, name):
        if name.startswith("__") or name in ("data", "defaults"):
            raise AttributeError(name)
        if self.data is None:
            self.load()
        return getattr(self.data, name)
