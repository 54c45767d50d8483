"""Tool environments: a tool packed as a resource is brought onto the host,
unpacked once into a shared environment directory, verified later by a size
listing, and put on the process's search path. Every command runs with an
argument list."""

import datetime
import errno
import logging
import os
import random
import re
import shlex
import shutil
import stat
import subprocess
import sys
import tarfile
import tempfile
import time
from collections import namedtuple

from library.python.archive import extract_tar_safely, open_tar

from drovik.common import errors
from drovik.common import platform as common_platform

logger = logging.getLogger(__name__)

KESTROV_TOKEN_ENV = "KESTROV_TOKEN"
VANTRY_PYTHON_ROOT = "/vantry"
VANTRY_VIRTUALENV = "/vantry/python/bin/virtualenv"


def _settings():
    from drovik.common import config
    return config.Registry()


def _inside_the_binary():
    from drovik.common.system import inside_the_binary
    return inside_the_binary()


class PipError(errors.TaskError):
    """A Python package could not be installed."""


# Size listing ------------------------------------------------------------------------------------------------------


class FileSizeMetadata(object):
    """The listing of an environment directory: one "relative path<TAB>size" line
    per file, read and written under an exclusive file lock. Neither the listing
    nor its lock is ever opened through a link: the directory's contents came from
    outside. Paths are written as the file system holds them, also those that are
    no UTF-8; one holding a newline is not listed."""

    def __init__(self, path, metadata_file=None):
        self.path = path
        self.metadata_path = os.path.join(path, metadata_file or ".metadata")
        self.lock_path = self.metadata_path + ".lock"

    def _lock(self):
        from drovik.common.threading import RFLock
        return RFLock(self.lock_path)

    def _stat(self):
        try:
            info = os.lstat(self.metadata_path)
        except FileNotFoundError:
            return None
        return info if stat.S_ISREG(info.st_mode) else None

    @property
    def exists(self):
        """Whether the listing was stored (a link or anything but a file in its place is no listing)."""
        return self._stat() is not None

    @property
    def mtime(self):
        """When the listing was stored or last touched (seconds since the epoch)."""
        return os.lstat(self.metadata_path).st_mtime

    def outdated(self, delta, now=None):
        """Whether the listing is missing or older than `delta` at `now` (UTC; a datetime or seconds since the
        epoch, else ValueError)."""
        if now is None:
            now = datetime.datetime.utcnow()
        elif isinstance(now, (int, float)) and not isinstance(now, bool):
            now = datetime.datetime.utcfromtimestamp(now)
        elif not isinstance(now, datetime.datetime):
            raise ValueError("Bad now param. Should be datetime or int or float")
        if not self.exists:
            return True
        return datetime.datetime.utcfromtimestamp(self.mtime) + delta < now

    def touch(self):
        """Marks the environment as used now (the listing's time), making the directory when it is missing."""
        if not os.path.isdir(self.path):
            os.makedirs(self.path)
        with self._lock():
            fd = os.open(self.metadata_path, os.O_WRONLY | os.O_APPEND | os.O_CREAT | os.O_NOFOLLOW, 0o644)
            try:
                os.utime(fd)
            finally:
                os.close(fd)

    def _files(self):
        # a path holding a newline cannot be a line of the listing: it is not listed (nor checked)
        skip = {self.metadata_path, self.lock_path}
        for root, dirs, files in os.walk(self.path):
            for name in dirs + files:
                full = os.path.join(root, name)
                relative = os.path.relpath(full, self.path)
                if full in skip or "\n" in relative:
                    continue
                # the entry itself, never what a link of the tool's leads to
                info = os.lstat(full)
                if stat.S_ISDIR(info.st_mode):
                    continue
                yield relative, (info.st_size if stat.S_ISREG(info.st_mode) else 0)

    def store(self):
        """Writes the listing of the directory as it is now: into a new file of its own, then renamed over
        whatever held the name."""
        with self._lock():
            listing = sorted(self._files())
            fd, temporary = tempfile.mkstemp(prefix=".metadata.", dir=self.path)
            try:
                with os.fdopen(fd, "wb") as out:
                    os.fchmod(out.fileno(), 0o644)
                    for name, size in listing:
                        out.write(os.fsencode(name) + b"\t%d\n" % size)
                os.replace(temporary, self.metadata_path)
            except BaseException:
                os.unlink(temporary)
                raise

    def _read(self):
        stored = {}
        with self._lock():
            with open(os.open(self.metadata_path, os.O_RDONLY | os.O_NOFOLLOW), "rb") as source:
                for line in source:
                    name, _, size = line.rstrip(b"\n").rpartition(b"\t")
                    if name and size.isdigit():     # else no line this listing wrote
                        stored[os.fsdecode(name)] = int(size)
        return stored

    def check_files(self):
        """Compares the directory with its listing: (paths listed but absent, paths present but not listed,
        {(path, (listed size, real size))} for sizes that differ)."""
        stored = self._read()
        real = dict(self._files())
        absent = set(stored) - set(real)
        extra = set(real) - set(stored)
        different = {(name, (stored[name], real[name])) for name in set(stored) & set(real)
                     if stored[name] != real[name]}
        return absent, extra, different


OSEnv = namedtuple("OSEnv", ("exe_path", "dll_path"))
OSEnv.__new__.__defaults__ = ((), ())


# Registry and base ------------------------------------------------------------------------------------------------


class _RegistrarMeta(type):
    def __iter__(cls):
        return iter([name for name, _ in cls.__registry__])


class EnvironmentRegistrar(type, metaclass=_RegistrarMeta):
    """Lists every environment class under its class name; iterating it gives the names."""

    __registry__ = []

    def __new__(mcs, name, bases, namespace):
        cls = super(EnvironmentRegistrar, mcs).__new__(mcs, name, bases, namespace)
        EnvironmentRegistrar.__registry__.append((name, cls))
        return cls


def get_environment_class(name):
    """The environment class of that class name; an unknown name raises KeyError."""
    for registered, cls in EnvironmentRegistrar.__registry__:
        if registered == name:
            return cls
    raise KeyError("Unknown environment {!r}".format(name))


class _ClassProperty(object):
    def __init__(self, getter):
        self.getter = getter

    def __get__(self, obj, owner):
        return self.getter(owner)


def _current_task():
    from drovik.sdk2.internal.task import TaskMeta
    return TaskMeta._current[0] if TaskMeta._current else None


def _legacy_task():
    from drovik.sdk2 import legacy
    return legacy.current_task


def _host_platform():
    return common_platform.platform()


class DrovikEnvironment(metaclass=EnvironmentRegistrar):
    resource_type = None
    name = None
    os_env = OSEnv()
    platform = None
    use_cache = False
    exclusive_build_cache_locks = []
    sys_path_utils = ()

    def __init__(self, version=None, platform=None):
        self.logger = logging.getLogger(__name__).getChild(type(self).__name__)
        self.version = version
        if platform is not None:
            self.platform = platform
        self.resource_id = None
        self._folder = None

    def prepare(self):
        """Brings the tool onto the host and into this process (search path, variables); returns where the tool
        is: its directory or its executable."""
        raise NotImplementedError

    def touch(self):
        """Marks the environment's directory as used now, so that the host's clean-up keeps it."""
        self.meta.touch()

    # Directories ---------------------------------------------------------

    @_ClassProperty
    def build_cache_dir(cls):
        """The host's build cache directory (setting client.tasks.build_cache_dir), made when missing."""
        path = _settings().client.tasks.build_cache_dir
        if not os.path.isdir(path):
            os.makedirs(path, 0o755, exist_ok=True)
        return path

    @classmethod
    def exclusive_build_cache_dir(cls, prefix, sequence=None):
        """A directory under `prefix` in the build cache that no other process holds: the first of `sequence`
        (default "000" to "999") whose lock is free, held until the process ends. None free raises IndexError."""
        from drovik.common.threading import RFLock
        base = os.path.join(cls.build_cache_dir, prefix)
        os.makedirs(base, 0o755, exist_ok=True)
        for name in (sequence if sequence is not None else ("%03d" % i for i in range(1000))):
            path = os.path.join(base, name)
            lock = RFLock(path + ".lock")
            try:
                taken = lock.acquire(blocking=False)
            except (IOError, OSError) as ex:
                logger.debug("Sequence %r locked already: %s", name, ex)
                continue
            if not taken:
                logger.debug("Sequence %r locked already: %s", name, path)
                continue
            os.makedirs(path, 0o755, exist_ok=True)
            DrovikEnvironment.exclusive_build_cache_locks.append(lock)
            return path
        raise IndexError("No free exclusively locked directory found with the sequence generator provided")

    @property
    def meta(self):
        """The size listing of the environment's directory."""
        return FileSizeMetadata(self.get_environment_folder())

    def get_environment_folder(self):
        """Where the environment is unpacked: "<name>_<version>[_res<id>]" in the host's environment directory,
        or, when that one cannot be written or is not an absolute path, in the task's directory, or outside a
        task in a directory made for the process alone (never the working directory, whose contents nobody
        vouches for)."""
        if self._folder is not None:
            return self._folder
        name = "{}_{}".format(self.name, self.version)
        if self.resource_id is not None:
            name += "_res{}".format(self.resource_id)
        root = _settings().client.tasks.env_dir
        folder = os.path.join(root or "", name)
        if not root or not os.path.isabs(root):
            fallback = self._fallback_folder(name)
            self.logger.warning("The environment directory '%s' is not an absolute path, creating environment "
                                "at '%s'", root, fallback)
            folder = fallback
        elif os.path.isdir(root) and not os.access(root, os.W_OK) or \
                (not os.path.isdir(root) and not _creatable(root)):
            fallback = self._fallback_folder(name)
            self.logger.info("There is no write permission to the directory '%s', creating environment at '%s'",
                             folder, fallback)
            folder = fallback
        self._folder = folder
        return folder

    @staticmethod
    def _fallback_folder(name):
        task = _current_task()
        return os.path.join(task.path() if task is not None else _process_environments_dir(), name)

    # Process environment -------------------------------------------------

    @staticmethod
    def update_os_env(key, value, prepend=True):
        """Adds `value` to the path list in the variable `key`, in front or (without `prepend`) at the end."""
        old = os.environ.get(key, "")
        parts = [value, old] if prepend else [old, value]
        os.environ[key] = os.pathsep.join(part for part in parts if part)

    @staticmethod
    def set_os_env(key, value):
        """Sets the variable `key` to `value` as text ("" for None)."""
        os.environ[key] = "" if value is None else str(value)

    @staticmethod
    def update_os_path_env(value, prepend=True, key="PATH"):
        """Adds `value` to the search path in `key` (PATH), in front or at the end; the cluster suite's
        Python leaves the path."""
        from drovik.common.os import path_env
        os.environ[key] = path_env(value, prepend=prepend, key=key)

    # Resources -----------------------------------------------------------

    def _query(self, **extra):
        query = {"type": self.resource_type, "state": "READY"}
        attrs = dict(extra.pop("attrs", {}))
        if self.version:
            attrs["version"] = self.version
        if attrs:
            query["attrs"] = attrs
        query.update(extra)
        return query

    def _find(self, query, limit=100):
        from drovik.sdk2.resource import Resource
        return list(Resource.find(**query).limit(limit))

    def _target_platform(self):
        if self.platform:
            return self.platform
        task = _legacy_task()
        task_platform = getattr(task, "platform", None) if task is not None else None
        return task_platform or _host_platform()

    def check_resource_platform(self, resource, allow_binary_compatible=False):
        """Whether the resource's "platform" attribute (one or several, comma-separated, or "any") fits the
        environment's platform: as given, else the legacy task's, else the host's; with
        `allow_binary_compatible` a binary-compatible platform fits too."""
        attrs = getattr(resource, "attributes", None)
        # a record carries its attributes as a map, a resource object as attributes of its own
        value = attrs.get("platform") if isinstance(attrs, dict) else getattr(resource, "platform", None)
        value = value or ""
        if value == "any":
            return True
        target = self._target_platform()
        for item in (part.strip() for part in value.split(",") if part.strip()):
            if common_platform.compare_platforms(item, target):
                return True
            if allow_binary_compatible and common_platform.is_binary_compatible(item, target):
                return True
        return False

    def get_released_compatible_resource(self, allow_binary_compatible=False):
        """The first READY resource of the environment's type and version released as stable whose platform
        fits, or None."""
        for resource in self._find(self._query(attrs={"released": "stable"})):
            if self.check_resource_platform(resource, allow_binary_compatible):
                return resource
        return None

    @property
    def released_compatible_resource(self):
        """`get_released_compatible_resource()`."""
        return self.get_released_compatible_resource()

    @property
    def cached_resource_id(self):
        """The resource id the service keeps for this type, platform and version, or None; remembered as the
        environment's resource."""
        from drovik.sdk2.internal.common import rest_client
        task = _legacy_task()
        params = {"type": self.resource_type,
                  "platform": getattr(task, "platform", None) or _host_platform()}
        if self.version:
            params["version"] = self.version
        answer = rest_client().service.resources.read(**params)
        if answer:
            self.resource_id = answer if not isinstance(answer, (list, dict)) else (
                answer[0] if isinstance(answer, list) else answer.get("id"))
            self.logger.info("Found cached resource id #%s for params %s", self.resource_id, params)
            return self.resource_id
        return None

    @property
    def compatible_resource(self):
        """The first READY resource of the environment's type and version whose platform fits, remembered as
        the environment's resource; none raises DrovikEnvironmentError."""
        query = self._query()
        resources = self._find(query)
        message = "Cannot find any '{}' '{}' resource for Drovik environment (query: {!r}).".format(
            self.resource_type, self.version, query)
        if not resources:
            raise errors.DrovikEnvironmentError(message)
        for resource in resources:
            if self.check_resource_platform(resource):
                self.resource_id = resource.id
                return resource
        if self.version:
            message += " There is no such version for current platform"
        raise errors.DrovikEnvironmentError(message)

    def _environment_resource_id(self):
        if self.use_cache:
            rid = self.cached_resource_id
            if rid:
                return rid
        return self.compatible_resource.id

    def get_environment_resource(self):
        """Syncs the environment's resource to the host (the service's cached choice first when `use_cache`,
        else a compatible one); returns the local path of its data. Outside a running task raises TaskError."""
        if _current_task() is None and _legacy_task() is None:
            raise errors.TaskError("It's forbidden to install environments in server-side methods")
        from drovik.sdk2.resource import Resource, ResourceData
        rid = self._environment_resource_id()
        self.resource_id = rid
        if _current_task() is None:
            # a legacy task reaches the agent through its own session
            return _legacy_task().agentr.resource_sync(int(rid))
        return ResourceData(Resource[rid]).path

    # Checks --------------------------------------------------------------

    @staticmethod
    def extract_tar(tar_file, destination):
        """Unpacks any compressed tarball into `destination`, as GNU tar does. Archives come from outside: a
        member that would reach outside `destination` (by its name, through a link, a device node or a FIFO)
        raises tarfile.TarError naming it, and nothing is written, removed or re-moded outside `destination` nor
        through a link; what was unpacked before a refusal stays inside it (library.python.archive). A tool's
        links that lead outside (a sysroot's or a virtual environment's to the system's files) are made as their
        text says, as GNU tar makes them, and logged once, by count and the first names. Whatever reading the
        archive raises, from its first member on, is a tarfile.TarError."""
        with open_tar(tar_file) as archive:
            unpacking = extract_tar_safely(archive, destination, keep_outward_links=True)
        if unpacking.outward:
            shown = ", ".join(repr(name) for name in unpacking.outward_names)
            logger.info("'%s' holds %d link%s leading outside it: %s%s", destination, unpacking.outward,
                        "" if unpacking.outward == 1 else "s", shown,
                        "" if unpacking.outward <= len(unpacking.outward_names) else ", ...")

    def check_environment(self):
        """Checks that each of `sys_path_utils` is found in PATH; a missing one raises DrovikEnvironmentError."""
        from drovik.sdk2.paths import which
        for util in self.sys_path_utils:
            if not which(util):
                raise errors.DrovikEnvironmentError("Cannot find '{}' util in the system path.".format(util))

    @staticmethod
    def check_tool_pathes(paths):
        """Checks that each path exists; a missing one raises DrovikEnvironmentError."""
        for path in paths:
            if not os.path.exists(path):
                raise errors.DrovikEnvironmentError("Drovik environment util '{}' does not exist.".format(path))


_own_environments_dir = None


def _process_environments_dir():
    """A directory of this process's own (mode 0700, made once) for environments unpacked outside a task."""
    global _own_environments_dir
    if _own_environments_dir is None:
        _own_environments_dir = tempfile.mkdtemp(prefix="drovik-environments.")
    return _own_environments_dir


def _creatable(path):
    try:
        os.makedirs(path, exist_ok=True)
        return os.access(path, os.W_OK)
    except OSError:
        return False


def _has_multislot_tag():
    try:
        from drovik.common.types.client import Tag
        return str(Tag.MULTISLOT) in {str(tag).upper() for tag in (_settings().client.tags or ())}
    except Exception:
        return False


class _NoLock(object):
    def __enter__(self):
        return self

    def __exit__(self, *exc):
        return False


class TarballToolkitBase(DrovikEnvironment):
    """An environment packed as a tarball."""

    def validate(self):
        """Whether the unpacked environment matches its listing (nothing absent, no size changed)."""
        meta = self.meta
        if not meta.exists:
            return False
        absent, _, different = meta.check_files()
        if absent or different:
            self.logger.warning("Environment '%s' is broken. Absent: %s. Different size (stored, real): %s",
                                self.get_environment_folder(), sorted(absent), sorted(different))
            return False
        return True

    def prepare(self):
        """Unpacks the tarball resource into the environment directory, unless a valid copy is there already (a
        broken one is removed first); on hosts with several slots under a file lock. Returns the directory.
        A tarball that is refused leaves no directory behind (see `_unpack`)."""
        tarball = self.get_environment_resource()
        folder = self.get_environment_folder()
        if _has_multislot_tag():
            from drovik.common.threading import RFLock
            lock = RFLock(folder + ".lock")
        else:
            lock = _NoLock()
        with lock:
            _remove_abandoned(*_staging_place(folder))
            if os.path.exists(folder):
                if self.validate():
                    self.logger.info("Environment folder already exists at '%s'", folder)
                    return folder
                self.logger.info("Deleting environment '%s'.", folder)
                shutil.rmtree(folder)
            self._unpack(tarball, folder)
        return folder

    def _unpack(self, tarball, folder):
        """Unpacks into a new directory beside `folder`, stores the listing there and only then renames it to
        `folder`: the folder is never a tree unpacked in part, nor one whose listing came in the tarball, so
        that no later prepare() takes either. Whatever stops the unpacking (a refusal, a failure, a signal)
        removes the new directory; one that a process killed on the way left under its own name, which
        nothing takes, is removed by the next prepare() (see `_new_directory`)."""
        parent, prefix = _staging_place(folder)
        os.makedirs(parent or os.curdir, exist_ok=True)
        staging, lock = _new_directory(parent, prefix)
        try:
            self.extract_tar(tarball, staging)
            meta = FileSizeMetadata(staging)
            _check_listing_names(meta)
            meta.store()
            try:
                os.rename(staging, folder)
            except OSError as ex:
                # another process of a host without the slot lock was quicker
                if ex.errno not in (errno.EEXIST, errno.ENOTEMPTY) or not self.validate():
                    raise
                shutil.rmtree(staging, ignore_errors=True)
                self.logger.info("Environment folder already exists at '%s'", folder)
        except BaseException:
            shutil.rmtree(staging, ignore_errors=True)
            raise
        finally:
            _drop(lock)


# what `_new_directory` puts after the prefix
_SUFFIX_LENGTH = 12


def _staging_place(folder):
    # (the directory, the prefix of the names) of the directories the folder is unpacked into
    parent, name = os.path.split(folder)
    return parent, "." + name + ".unpacking."


def _new_directory(parent, prefix):
    """A directory made for the caller alone to fill, named `prefix` and a random suffix, with the mode that
    os.makedirs would give it (unlike tempfile.mkdtemp's 0700: the environment is shared by the host's
    users). Returns it with its lock (the file lock of its path), taken before the directory was made and
    held until `_drop`: a directory whose lock is free was left by a process that died."""
    from drovik.common.threading import FLock
    while True:
        path = os.path.join(parent, prefix + os.urandom(_SUFFIX_LENGTH // 2).hex())
        lock = FLock(path + ".lock")
        try:
            lock.acquire(blocking=False)
        except BlockingIOError:
            continue        # another process looks at that name
        try:
            os.mkdir(path, 0o777)
        except BaseException as ex:
            _drop(lock)
            if isinstance(ex, FileExistsError):
                continue
            raise
        return path, lock


def _drop(lock):
    # the lock file goes first, while it is held, so that nobody takes a lock of a name no longer used
    try:
        os.unlink(lock.fname)
    except OSError:
        pass
    lock.release()


def _remove_abandoned(parent, prefix):
    """Removes the directories named by `_new_directory` with `prefix` whose lock nobody holds (their
    process died while unpacking), and their lock files; those of other users stay."""
    from drovik.common.threading import FLock
    try:
        names = os.listdir(parent or os.curdir)
    except OSError:
        return
    for base in sorted({name[:len(prefix) + _SUFFIX_LENGTH] for name in names
                        if name.startswith(prefix) and len(name) >= len(prefix) + _SUFFIX_LENGTH}):
        path = os.path.join(parent, base)
        lock = FLock(path + ".lock")
        try:
            lock.acquire(blocking=False)
        except OSError:
            continue        # held: an unpacking is going on (or the lock is another user's)
        try:
            info = os.lstat(path)
        except OSError:
            info = None
        if info is None:
            _drop(lock)     # a lock left without its directory
        elif stat.S_ISDIR(info.st_mode) and _euid() in (0, info.st_uid):
            logger.info("Removing '%s', left by an unpacking that did not end", path)
            shutil.rmtree(path, ignore_errors=True)
            _drop(lock)
        else:
            # another user's is left to that user (or root): its files could not be removed
            lock.release()


def _euid():
    return os.geteuid() if hasattr(os, "geteuid") else 0


def _check_listing_names(meta):
    """The listing and its lock are the environment's own names: a directory the tarball put at either (the
    listing could not be stored, nor the lock taken), a link at the lock's (never opened through one) or a
    file at the lock's that its owner may not read (the lock is opened for reading: every prepare() failed
    with PermissionError for a user other than root) is a refusal of that member. A file or a link at the
    listing's name is replaced by the listing; any other file at the lock's is removed, so that the lock
    is the one the listing makes, with the mode every lock of the host's users has (one that the tarball
    let its owner alone read made every other user's prepare() fail)."""
    for path, what, link_replaced in ((meta.metadata_path, "listing", True),
                                      (meta.lock_path, "listing's lock", False)):
        try:
            info = os.lstat(path)
        except FileNotFoundError:
            continue
        if stat.S_ISDIR(info.st_mode) or (stat.S_ISLNK(info.st_mode) and not link_replaced):
            raise tarfile.TarError("Member {!r} takes the name of the environment's {}".format(
                os.path.basename(path), what))
        if path == meta.lock_path:
            if not info.st_mode & stat.S_IRUSR:
                raise tarfile.TarError("Member {!r} takes the name of the environment's {} and cannot be read "
                                       "(mode {:04o})".format(os.path.basename(path), what,
                                                              stat.S_IMODE(info.st_mode)))
            os.unlink(path)


def _run_checked(args, **kwargs):
    return subprocess.run(args, check=True, stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                          universal_newlines=True, **kwargs).stdout


# Concrete environments ---------------------------------------------------------------------------------------------


class SvnEnvironment(DrovikEnvironment):
    resource_type = "SVN_BINARY"
    name = "svn"
    sys_path_utils = ("svn",)
    use_cache = True
    STABLE = "1.9.5"

    def __init__(self, version=None, platform=None):
        super(SvnEnvironment, self).__init__(version or self.STABLE, platform)

    def prepare(self):
        """Puts the synced svn client on PATH; returns the client's path."""
        binary = self.get_environment_resource()
        self.update_os_path_env(os.path.dirname(binary))
        self.check_environment()
        return binary

    def touch(self):
        """Nothing: the client is used where the agent synced it."""
        pass


class DrovikHgEnvironment(TarballToolkitBase):
    resource_type = "HG_TOOLKIT"
    name = "hg"
    sys_path_utils = ("hg",)
    use_cache = True
    STABLE = "3.0.9y"

    def __init__(self, version=None, platform=None):
        super(DrovikHgEnvironment, self).__init__(version or self.STABLE, platform)

    def prepare(self):
        """Unpacks the Mercurial toolkit and puts it on PATH; returns the hg executable's path."""
        folder = super(DrovikHgEnvironment, self).prepare()
        self.update_os_path_env(folder)
        return os.path.join(folder, "hg")


class GCCEnvironment(TarballToolkitBase):
    resource_type = "GCC_TOOLKIT"
    name = "gcc"
    use_cache = True

    def __init__(self, version="4.8.2", platform=None):
        super(GCCEnvironment, self).__init__(version, platform)

    @property
    def compilers(self):
        """The names of the C and C++ compilers of this version, e.g. ("gcc-4.8", "g++-4.8")."""
        major = self.version.rsplit(".", 1)[0]
        return "gcc-" + major, "g++-" + major

    def _environment_resource_id(self):
        resource = self.get_released_compatible_resource(allow_binary_compatible=True)
        if resource is not None:
            return resource.id
        return super(GCCEnvironment, self)._environment_resource_id()

    def prepare(self):
        """Unpacks the compiler (a stable release first, a binary-compatible one allowed), adds its libraries and
        programs to the library and compiler paths and sets CC and CXX; returns the directory."""
        folder = super(GCCEnvironment, self).prepare()
        for key in ("LD_LIBRARY_PATH", "LD_RUN_PATH"):
            self.update_os_env(key, os.path.join(folder, "gcc", "lib"))
        self.update_os_env("COMPILER_PATH", os.path.join(folder, "gcc", "bin"))
        cc, cxx = (os.path.join(folder, "gcc", "bin", name) for name in self.compilers)
        self.check_tool_pathes((cc, cxx))
        self.set_os_env("CC", cc)
        self.set_os_env("CXX", cxx)
        return folder


class GDBEnvironment(TarballToolkitBase):
    resource_type = "GDB_TOOLKIT"
    name = "gdb"
    use_cache = True

    def _environment_resource_id(self):
        attrs = {"released": "stable"}
        resource = None
        for candidate in self._find(self._query(attrs=attrs)):
            if self.check_resource_platform(candidate):
                resource = candidate
                break
        if resource is None:
            raise errors.DrovikEnvironmentError(
                "Cannot find a released resource with type '{}', platform '{}' and version '{}'".format(
                    self.resource_type, self._target_platform(), self.version))
        return resource.id

    def prepare(self):
        """Unpacks the stable release of gdb for this platform and puts it on PATH; returns the directory. No such
        release raises DrovikEnvironmentError."""
        folder = super(GDBEnvironment, self).prepare()
        self.update_os_path_env(os.path.join(folder, "gdb", "bin"))
        return folder


class CMakeEnvironment(TarballToolkitBase):
    resource_type = "CMAKE_EXECUTABLE"
    name = "cmake"
    sys_path_utils = ("cmake",)

    def prepare(self):
        """Unpacks cmake and puts it on PATH; returns the directory."""
        folder = super(CMakeEnvironment, self).prepare()
        self.update_os_path_env(os.path.join(folder, "bin"))
        self.check_environment()
        return folder


class IntelCompilerEnvironment(TarballToolkitBase):
    resource_type = "ICC_TOOLKIT"
    name = "icc"
    directory = None

    def prepare(self):
        """Unpacks the compiler and puts it on PATH; returns the directory, kept in `directory` too."""
        folder = super(IntelCompilerEnvironment, self).prepare()
        self.update_os_path_env(os.path.join(folder, "bin"))
        self.directory = folder
        return folder


class CCache(DrovikEnvironment):
    resource_type = "CCACHE_EXECUTABLE"
    name = "ccache"
    CACHE_SIZE = "10G"

    def prepare(self):
        """Sets ccache up on the host's build cache (its directory, base directory, the task's log, a 10G limit);
        returns the ccache executable."""
        executable = self.get_environment_resource()
        self.set_os_env("CCACHE_DIR", os.path.join(self.build_cache_dir, ".ccache"))
        self.set_os_env("CCACHE_UNIFY", "1")
        self.set_os_env("CCACHE_BASEDIR", os.path.dirname(_settings().client.tasks.data_dir.rstrip(os.sep)))
        task = _current_task()
        if task is not None:
            self.set_os_env("CCACHE_LOGFILE", task.log_path("ccache.log"))
        _run_checked([executable, "-M", self.CACHE_SIZE])
        return executable


class NodeJS(TarballToolkitBase):
    resource_type = "NODEJS_PACKAGE"
    name = "NodeJS"
    use_cache = True

    def _environment_resource_id(self):
        resource = self.get_released_compatible_resource()
        if resource is not None:
            return resource.id
        if self.version:
            return self.compatible_resource.id
        raise errors.DrovikEnvironmentError(
            "Cannot find a released resource with type '{}', platform '{}' and version '{}'".format(
                self.resource_type, self._target_platform(), self.version))

    def prepare(self):
        """Unpacks Node.js (the stable release, else the version asked for) and puts it on PATH; returns the
        directory."""
        folder = super(NodeJS, self).prepare()
        self.update_os_path_env(self.bindir)
        return folder

    @property
    def bindir(self):
        """The directory of the node and npm programs."""
        return os.path.join(self.get_environment_folder(), "bin")

    @property
    def node(self):
        return os.path.join(self.bindir, "node")

    @property
    def npm(self):
        return os.path.join(self.bindir, "npm")


class Golang(TarballToolkitBase):
    resource_type = "GOLANG_PACKAGE"
    name = "Golang"
    use_cache = True

    def prepare(self):
        """Unpacks Go and puts it on PATH; returns the directory."""
        folder = super(Golang, self).prepare()
        self.update_os_path_env(self.bindir)
        return folder

    @property
    def bindir(self):
        """The directory of the go tool."""
        return os.path.join(self.get_environment_folder(), "go", "bin")

    @property
    def gotool(self):
        return os.path.join(self.bindir, "go")


def _agent():
    task = _current_task() or _legacy_task()
    if task is None:
        raise errors.TaskError("It's forbidden to install environments in server-side methods")
    return task.agentr


class Xcode(DrovikEnvironment):
    platform = "darwin"
    name = "xcode"
    STABLE = "11.2.1"

    def __init__(self, version=None):
        super(Xcode, self).__init__(version or self.STABLE, "darwin")

    def prepare(self):
        """Asks the host agent to make this Xcode version the active one; returns the agent's answer."""
        return _agent().prepare_xcode(self.version)


class XcodeSimulator(DrovikEnvironment):
    platform = "darwin"
    name = "xcode_simulator"

    def __init__(self, version=None):
        if not version:
            raise errors.DrovikEnvironmentError("XcodeSimulator version is not specified")
        super(XcodeSimulator, self).__init__(version, "darwin")

    def prepare(self):
        """Asks the host agent to install this simulator version; returns the agent's answer."""
        return _agent().prepare_xcode_simulator(self.version)


# Orv client ----------------------------------------------------------------------------------------------------------


class OrvEnvironment(TarballToolkitBase):
    resource_type = "ORV_CLIENT"
    name = "orv"
    sys_path_utils = ("orv",)
    use_cache = True
    _common_token = None

    def __init__(self, token_name="ORV_TOKEN", token_owner=None, token=None, kestrov_token=None,
                 export_token_env=True, version=None, platform=None):
        super(OrvEnvironment, self).__init__(version, platform)
        self.token_name = token_name
        self.token_owner = token_owner
        self._token = token
        self._kestrov_token = kestrov_token
        self.export_token_env = export_token_env
        self._binary = None

    @classmethod
    def set_common_orv_token(cls, token):
        """The token every orv environment falls back to when it finds no other."""
        OrvEnvironment._common_token = token

    @staticmethod
    def _host_os():
        return "linux" if sys.platform.startswith("linux") else sys.platform

    def _environment_resource_id(self):
        from drovik.sdk2.resource import Resource
        query = {"type": self.resource_type, "state": "READY", "owner": "ORV", "hidden": False,
                 "attrs": {"platform": self._host_os(), "released": "stable"}}
        found = list(Resource.find(**query).limit(1))
        if not found:
            self.logger.info("Found no Orv resource")
            return None
        return found[0].id

    def _parameter(self, name, default_key):
        task = _current_task()
        try:
            if task is not None:
                secret = getattr(task.Parameters, name, None)
                if secret is None:
                    return None
                return secret.data()[getattr(secret, "default_key", None) or default_key]
            legacy = _legacy_task()
            if legacy is not None and legacy.ctx.get(name):
                from drovik.sdk2.kestrov import Secret
                secret = Secret.__decode__(legacy.ctx[name])
                return secret.data()[secret.default_key or default_key]
        except Exception as ex:
            self.logger.warning("Failed to read the task's parameter %s: %s", name, ex)
        return None

    @property
    def token(self):
        """The orv token: as given, else the task's parameter "orv_secret", else the vault record `token_name` of
        `token_owner` (or the task's owner), else ORV_TOKEN from the environment, else the common one."""
        if self._token:
            return self._token
        value = self._parameter("orv_secret", "orv_token")
        if value:
            return value
        task = _current_task() or _legacy_task()
        try:
            from drovik.sdk2.task import Vault
            owner = self.token_owner or getattr(task, "owner", None)
            return Vault.data(owner, self.token_name)
        except Exception as ex:
            self.logger.warning("Failed to read the vault record %s: %s", self.token_name, ex)
        return os.environ.get("ORV_TOKEN") or OrvEnvironment._common_token

    @property
    def kestrov_token(self):
        """The vault-secret service token for orv: as given, else the task's parameter "kestrov_token", else None."""
        return self._kestrov_token or self._parameter("kestrov_token", "kestrov_token")

    @property
    def token_env(self):
        """The environment variables that carry the tokens found (ORV_TOKEN, KESTROV_TOKEN)."""
        env = {}
        token = self.token
        if token:
            env["ORV_TOKEN"] = token
        kestrov = self.kestrov_token
        if kestrov:
            env[KESTROV_TOKEN_ENV] = kestrov
        return env

    def prepare(self):
        """Unpacks the orv client, puts it on PATH and, with `export_token_env`, exports its tokens; returns the
        client's path."""
        folder = super(OrvEnvironment, self).prepare()
        binary = os.path.join(folder, "orv")
        self.update_os_path_env(os.path.dirname(binary))
        if self.export_token_env:
            for key, value in self.token_env.items():
                self.logger.info("Adding %s to environment variables", key)
                os.environ[key] = value
        else:
            self.logger.info("Will not add orv tokens to environment")
        self.check_environment()
        self._binary = binary
        return binary

    @property
    def orv_binary_path(self):
        """The client's path, prepared on first use."""
        if self._binary is None:
            self.prepare()
        return self._binary


# Python packages ----------------------------------------------------------------------------------------------------


def _version_tuple(text):
    """The first three numbers of a version, missing ones as zeros; empty for no version."""
    numbers = [int(part) for part in re.findall(r"\d+", text or "")[:3]]
    return tuple(numbers + [0] * (3 - len(numbers))) if numbers else ()


def get_extra_build_variables(fix_rpath=True, use_cflags_ldflags=True):
    """Variables for building native Python packages against the cluster suite's Python: a long placeholder
    run path to be patched later (`fix_rpath`, Linux) and include and library flags (`use_cflags_ldflags`)."""
    variables = {}
    linux = sys.platform.startswith("linux")
    if linux and fix_rpath:
        variables["LD_RUN_PATH"] = ":" * 256
        variables["LIBRARY_PATH"] = "/vantry/python/lib"
    if (linux or sys.platform == "darwin") and use_cflags_ldflags:
        variables["CFLAGS"] = "-I/usr/local/include"
        variables["LDFLAGS"] = "-L/vantry/python/lib -L/usr/local/lib" + (" -Wl,-R/vantry/python/lib" if linux else "")
    return variables


def _log_name(text):
    return re.sub(r"[^A-Za-z0-9_-]+", "_", text)


def _index_urls(first=None):
    urls = []
    if first:
        urls.append(first)
    try:
        configured = _settings().client.sdk.pip_index_urls or []
    except (AttributeError, KeyError, TypeError):
        configured = []
    urls.extend(url for url in configured if url not in urls)
    return urls


def _run_logged(args, log_name, env=None):
    """Runs a command with its output in the task's log directory (or discarded); its exit status."""
    task = _current_task()
    out = subprocess.DEVNULL
    path = None
    if task is not None:
        path = task.log_path(log_name + ".log")
        out = open(path, "w")
    try:
        return subprocess.call(args, stdout=out, stderr=subprocess.STDOUT, env=env), path
    finally:
        if out is not subprocess.DEVNULL:
            out.close()


class PipEnvironment(DrovikEnvironment):
    resource_type = "PYTHON_PACKAGE"
    PIP_VERSION = "9.0.1"
    INDEX_TIMEOUT = 60
    BUILD_DIR = "~/.local/build"

    def __init__(self, package_name, version=None, import_name=None, use_pre=False, index_url=None,
                 use_wheel=False, custom_parameters=None, venv=None, env_update=True, use_user=None):
        super(PipEnvironment, self).__init__(version)
        self.name = package_name
        self.package_name = package_name
        self.import_name = import_name or package_name
        self.use_pre = use_pre
        self.index_url = index_url
        self.use_wheel = use_wheel
        self.custom_parameters = list(custom_parameters or [])
        self.venv = venv
        self.env_update = env_update
        self.use_user = (venv is None) if use_user is None else use_user
        if use_wheel:
            self.resource_type = "PYTHON_WHEEL"

    def _query(self, **extra):
        query = super(PipEnvironment, self)._query(**extra)
        query.setdefault("attrs", {})["name"] = self.package_name
        return query

    @property
    def requirement(self):
        """The pip requirement: "name==version", or the name alone."""
        return "{}=={}".format(self.package_name, self.version) if self.version else self.package_name

    @property
    def build_dir(self):
        """pip's build directory."""
        return os.path.expanduser(self.BUILD_DIR)

    def clear_build_cache(self, package=None):
        """Removes pip's build directory (only `package`'s when given); nothing inside the program binary."""
        if _inside_the_binary():
            return
        path = os.path.join(self.build_dir, package) if package else self.build_dir
        shutil.rmtree(path, ignore_errors=True)

    @property
    def interpreter(self):
        """The Python that installs and imports the package: the virtual environment's, else this process's."""
        return self.venv.executable if self.venv is not None else sys.executable

    @property
    def pip(self):
        """The pip beside `interpreter`."""
        return os.path.join(os.path.dirname(self.interpreter), "pip")

    def _pip_version(self):
        try:
            return _version_tuple(_run_checked([self.pip, "--version"]).split()[1])
        except (OSError, subprocess.CalledProcessError, IndexError):
            return ()

    def _setuptools_version(self):
        try:
            return _version_tuple(_run_checked([self.interpreter, "-c",
                                                "import setuptools; print(setuptools.__version__)"]))
        except (OSError, subprocess.CalledProcessError):
            return ()

    def _pip_has_build_option(self):
        # Newer pips dropped the build directory option and refuse to run when given it.
        try:
            usage = _run_checked([self.pip, "install", "--help"])
        except (OSError, subprocess.CalledProcessError):
            return False
        return re.search(r"--build(?![\w-])", usage) is not None

    def _user_site_enabled(self):
        try:
            return _run_checked([self.interpreter, "-c", "import site; print(site.ENABLE_USER_SITE)"]).strip() == "True"
        except (OSError, subprocess.CalledProcessError):
            return False

    def install_args(self):
        """The pip command line that installs the package, with the options this pip supports (build directory,
        version check, user site, the synced wheels for `use_wheel`)."""
        args = [self.pip, "install", "--upgrade"]
        if self._pip_has_build_option():
            args.append("--build=" + self.build_dir)
        args.append("-vvv")
        if self._pip_version() > (8, 0, 0):
            args.append("--disable-pip-version-check")
        if self.use_user and self._user_site_enabled():
            args.append("--user")
        if self.use_wheel:
            args += ["--no-index", "--find-links=" + self.get_environment_resource()]
        args.append(self.requirement)
        args += self.custom_parameters
        if self.use_pre:
            args.append("--pre")
        return args

    def install(self, attempts=3, pause=30):
        """Installs the package from each configured index in turn, `attempts` times each (pausing after server
        errors); raises PipError when none succeeds. Nothing inside the program binary."""
        if _inside_the_binary():
            return
        self.clear_build_cache()
        args = self.install_args()
        env = dict(os.environ, **get_extra_build_variables(fix_rpath=False))
        urls = _index_urls(self.index_url)
        if not urls and self.use_wheel:
            urls = [None]  # the wheel comes from the synced resource; no index is asked
        for url in urls:
            index = ["--index-url", url] if url else []
            for attempt in range(1, attempts + 1):
                code, log = _run_logged(args + index + ["--timeout", str(self.INDEX_TIMEOUT)],
                                        "pip_install_" + _log_name(self.requirement), env)
                if code == 0:
                    self.update_os_path_env(os.path.expanduser("~/.local/bin"))
                    return
                self.logger.warning("pip failed, see %s", log)
                self.clear_build_cache(self.package_name)
                text = open(log, errors="replace").read() if log else ""
                if "INTERNAL SERVER ERROR" in text or "502 Server Error: Bad Gateway" in text:
                    time.sleep(pause + pause * (attempt - 1) * random.random())
        raise PipError("Can not install {}. See logs for more info.".format(self.requirement))

    def update_environment(self):
        """Before installing wheels, upgrades a pip older than 1.5 and a setuptools older than 0.8."""
        if _inside_the_binary() or not self.use_wheel:
            return
        wheel, user = self.use_wheel, self.use_user
        self.use_wheel = self.use_user = False
        try:
            if self._pip_version() < (1, 5, 0):
                subprocess.check_call([self.pip, "install", "pip==" + self.PIP_VERSION])
            if self._setuptools_version() < (0, 8, 0):
                subprocess.check_call([self.pip, "install", "--upgrade", "setuptools"])
        finally:
            self.use_wheel, self.use_user = wheel, user

    def prepare(self):
        """Installs the package (after `update_environment` with `env_update`); nothing inside the program binary."""
        if _inside_the_binary():
            return
        if self.env_update:
            self.update_environment()
        self.install()

    def check_environment(self):
        """Checks that `import_name` imports in `interpreter` (CalledProcessError otherwise)."""
        if _inside_the_binary():
            return
        subprocess.check_call([self.interpreter, "-c", "import " + self.import_name])

    def touch(self):
        """Nothing: pip keeps no environment directory."""
        pass


class VirtualEnvironment(object):
    """A virtual environment in "venv" under `working_dir` for the length of a block."""

    PIP_WRAPPER = "pip_wrapper.py"
    DISTUTILS_CFG = ".pydistutils.cfg"

    _WRAPPER_TEXT = '''import sys
import time

try:
    from urllib3.exceptions import ProtocolError as _Reset
except ImportError:
    _Reset = IOError


def _main():
    for name in ("pip._internal.cli.main", "pip._internal.main", "pip._internal", "pip"):
        try:
            module = __import__(name, fromlist=["main"])
            return module.main
        except (ImportError, AttributeError):
            continue
    raise SystemExit("This pip version is not supported")


def _patch_http():
    try:
        import urllib.request as request
    except ImportError:
        import urllib2 as request
    opener = request.OpenerDirector.open

    def open_with_retries(self, *args, **kwargs):
        for attempt in range(10):
            try:
                return opener(self, *args, **kwargs)
            except Exception as ex:
                if "[Errno 104]" not in str(ex) or attempt == 9:
                    raise
                time.sleep(0.1)
    request.OpenerDirector.open = open_with_retries


_patch_http()
sys.exit(_main()())
'''

    def __init__(self, working_dir=".", use_system=False, do_not_remove=False, python_exe=None, venv_args=None):
        if python_exe is not None:
            if not os.path.exists(python_exe):
                raise IOError("Virtualenv executable not found in {}".format(python_exe))
            if os.path.realpath(python_exe).startswith(os.path.join(VANTRY_PYTHON_ROOT, "")):
                raise errors.TaskError("You should not use vantry python as custom python")
        self.python_exe = python_exe
        self.venv_args = list(venv_args) if venv_args is not None else ["-m", "virtualenv"]
        self.use_system = use_system
        self.do_not_remove = do_not_remove
        self.root_dir = os.path.join(os.path.abspath(working_dir), "venv")
        self._saved = {}

    @property
    def bin_dir(self):
        """The environment's directory of programs."""
        return os.path.join(self.root_dir, "Scripts" if sys.platform == "win32" else "bin")

    def _create_command(self):
        if self.python_exe is not None:
            command = [self.python_exe] + self.venv_args
        else:
            command = ["C:\\Python27\\Scripts\\virtualenv.exe" if sys.platform == "win32" else VANTRY_VIRTUALENV]
        if self.use_system:
            command.append("--system-site-packages")
        return command + [self.root_dir]

    def __enter__(self):
        self._saved = {key: os.environ.get(key) for key in ("PYTHONPATH", "PATH")}
        if self.python_exe is None:
            os.environ["PYTHONPATH"] = VANTRY_PYTHON_ROOT
        os.environ["PATH"] = os.pathsep.join(part for part in (self.bin_dir, os.environ.get("PATH", "")) if part)
        try:
            subprocess.check_call(self._create_command())
            with open(os.path.join(self.root_dir, self.PIP_WRAPPER), "w") as out:
                out.write(self._WRAPPER_TEXT)
            urls = _index_urls()
            with open(os.path.join(self.root_dir, self.DISTUTILS_CFG), "w") as out:
                out.write("[easy_install]\n" + ("index_url = {}\n".format(urls[0]) if urls else ""))
        except BaseException:
            # the block is not entered, so nothing else would undo the changes above
            self._restore_variables()
            raise
        return self

    def _restore_variables(self):
        for key, value in self._saved.items():
            if value is None:
                os.environ.pop(key, None)
            else:
                os.environ[key] = value

    def __exit__(self, *exc):
        self._restore_variables()
        if not self.do_not_remove:
            if sys.platform == "win32":
                subprocess.call(["cmd.exe", "/C", "rd", "/s", "/q", self.root_dir])
            else:
                subprocess.call(["rm", "-rf", self.root_dir])
        return False

    @property
    def executable(self):
        """The environment's python (its native libraries' run paths fixed first when it is the suite's Python)."""
        if self.python_exe is None:
            self._fix_paths()
        return os.path.join(self.bin_dir, "python")

    @property
    def user_site(self):
        """Whether the environment's python enables the user site directory."""
        return _run_checked([os.path.join(self.bin_dir, "python"), "-c",
                             "import site; print(site.ENABLE_USER_SITE)"]).strip() == "True"

    def run_code(self, code):
        """Runs `code` with the environment's python; returns its output (CalledProcessError when it fails)."""
        return _run_checked([os.path.join(self.bin_dir, "python"), "-c", code])

    def get_module_version(self, module):
        """The `__version__` of `module` in the environment, or None when it does not import."""
        try:
            return self.run_code("import {0}; print({0}.__version__)".format(module)).strip()
        except subprocess.CalledProcessError:
            return None

    def pip(self, req_specs, extra_env=None, index_url=None, use_cflags_ldflags=True, log_prefix="venv_pip"):
        """Installs `req_specs` (a text or a list) with the environment's pip, from each configured index in turn;
        raises PipError when none succeeds."""
        env = dict(os.environ, **get_extra_build_variables(use_cflags_ldflags=use_cflags_ldflags))
        env.update(extra_env or {})
        requirements = shlex.split(req_specs) if isinstance(req_specs, str) else list(req_specs)
        wrapper = os.path.join(self.root_dir, self.PIP_WRAPPER)
        for url in _index_urls(index_url):
            code, _ = _run_logged([os.path.join(self.bin_dir, "python"), wrapper, "install", "-i", url, "--upgrade"] +
                                  requirements, log_prefix, env)
            if code == 0:
                return
        raise PipError("Can not install {}. See logs for more info.".format(req_specs))

    def _frozen(self):
        return {line.split("==")[0].lower() for line in
                _run_checked([os.path.join(self.bin_dir, "python"), "-m", "pip", "freeze"]).splitlines() if line}

    def check_requirements(self, specs):
        """Checks that every package named by `specs` is installed; missing ones raise TaskFailure."""
        names = [re.split(r"[<>=!~ ]", spec.strip(), 1)[0].lower() for spec in specs if spec.strip()]
        missing = [name for name in names if name not in self._frozen()]
        if missing:
            raise errors.TaskFailure("Missing packages in venv: {}".format(", ".join(missing)))

    def check_requirements_from_file(self, path):
        """`check_requirements` for the lines of a requirements file."""
        with open(path) as source:
            self.check_requirements([line for line in source if line.strip() and not line.startswith("#")])

    def make_relocatable(self):
        """Makes the environment's scripts independent of its location."""
        subprocess.check_call([VANTRY_VIRTUALENV, "--relocatable", self.root_dir])

    def _fix_paths(self):
        if not sys.platform.startswith("linux"):
            return True
        for root, _, files in os.walk(self.root_dir):
            for name in files:
                if not name.endswith(".so"):
                    continue
                path = os.path.join(root, name)
                try:
                    subprocess.check_call(["chrpath", "-r", "/vantry/python/lib", path],
                                          stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
                except subprocess.CalledProcessError:
                    logger.info("No run path in %s", path)
                except OSError:
                    return False
        return True

    def pack_bundle(self, path):
        """Packs the environment, compiled and relocatable, into the gzip tarball `path`; a failure raises
        TaskFailure."""
        try:
            self._fix_paths()
            subprocess.check_call([os.path.join(self.bin_dir, "python"), "-m", "compileall", "-q",
                                   os.path.join(self.root_dir, "lib")])
            self.make_relocatable()
            with tarfile.open(path, "w:gz") as archive:
                for name in os.listdir(self.root_dir):
                    if name not in (self.PIP_WRAPPER, self.DISTUTILS_CFG):
                        archive.add(os.path.join(self.root_dir, name), name)
        except Exception as ex:
            raise errors.TaskFailure("Failed to pack the virtual environment: {}".format(ex))
