"""Utilities of the host agent: disk usage trees, dates, logger tees, project
quotas, copier error translation and per-key locks among green threads."""

import collections
import ctypes
import ctypes.util
import datetime
import os
import subprocess

import yaml

from drovik.agentr import errors as ar_errors


def _yield():
    try:
        import gevent
    except ImportError:
        return
    gevent.sleep(0)


def get_disk_usage(path, allow_files=False):
    """(tree, size) of a directory: files map to their sizes, directories to
    {"nodes": subtree, "size": size}; links are not followed; largest first."""
    try:
        if allow_files and not os.path.isdir(path):
            size = os.lstat(path).st_size
            return collections.OrderedDict([(os.path.basename(path), size)]), size
        entries = []
        total = 0
        with os.scandir(path) as listing:
            for entry in listing:
                if entry.is_dir(follow_symlinks=False):
                    nodes, size = get_disk_usage(entry.path)
                    entries.append((entry.name, collections.OrderedDict([("nodes", nodes), ("size", size)]), size))
                else:
                    size = entry.stat(follow_symlinks=False).st_size
                    entries.append((entry.name, size, size))
                total += size
                _yield()
        entries.sort(key=lambda item: item[2], reverse=True)
        return collections.OrderedDict((name, value) for name, value, _ in entries), total
    except OSError as ex:
        return {"error": str(ex)}, 0


class _OrderedDumper(yaml.SafeDumper):
    pass


_OrderedDumper.add_representer(
    collections.OrderedDict, lambda dumper, data: dumper.represent_mapping("tag:yaml.org,2002:map", data.items()))


def dump_dir_disk_usage_scandir(path, outpath, mode=None):
    """Writes the disk usage tree of `path` as block-style YAML into `outpath`."""
    tree, _ = get_disk_usage(path)
    text = yaml.dump(tree, Dumper=_OrderedDumper, default_flow_style=False, sort_keys=False)
    flags = os.O_WRONLY | os.O_CREAT
    fd = os.open(outpath, flags, 0o644 if mode is None else mode)
    with os.fdopen(fd, "w") as out:
        out.write(text)
        out.truncate()
    if mode is not None:
        os.chmod(outpath, mode)


def str2dt(text):
    """An ISO 8601 text as a naive UTC datetime."""
    value = datetime.datetime.fromisoformat(text.replace("Z", "+00:00"))
    if value.tzinfo is not None:
        value = value.astimezone(datetime.timezone.utc).replace(tzinfo=None)
    return value


class LogTee(object):
    """Logging calls go to every logger; the first one's result is returned."""

    def __init__(self, *loggers):
        self.loggers = loggers

    def __getattr__(self, name):
        methods = [getattr(logger, name) for logger in self.loggers]

        def call(*args, **kwargs):
            results = [method(*args, **kwargs) for method in methods]
            return results[0] if results else None
        return call


class _DQBlk(ctypes.Structure):
    _fields_ = [
        ("dqb_bhardlimit", ctypes.c_uint64), ("dqb_bsoftlimit", ctypes.c_uint64),
        ("dqb_curspace", ctypes.c_uint64), ("dqb_ihardlimit", ctypes.c_uint64),
        ("dqb_isoftlimit", ctypes.c_uint64), ("dqb_curinodes", ctypes.c_uint64),
        ("dqb_btime", ctypes.c_uint64), ("dqb_itime", ctypes.c_uint64), ("dqb_valid", ctypes.c_uint32),
    ]


class ProjectQuota(object):
    """Linux project quota of a directory through the project_quota tool and quotactl."""

    TOOL = "/usr/bin/project_quota"
    Q_GETQUOTA = 0x800007
    Q_SETQUOTA = 0x800008
    PRJQUOTA = 2
    BLOCK_SIZE = 1024
    QIF_BLIMITS = 1
    _supported = None

    class Error(Exception):
        pass

    def __init__(self, path, create=True, popen=None):
        self.path = path
        self._popen = popen or subprocess.Popen
        if create and self.check_support():
            self.create()

    @classmethod
    def check_support(cls, popen=None):
        if cls._supported is None:
            supported = os.geteuid() == 0 and os.access(cls.TOOL, os.X_OK)
            if supported:
                try:
                    process = (popen or subprocess.Popen)([cls.TOOL, "--help"], stdout=subprocess.PIPE,
                                                          stderr=subprocess.PIPE)
                    process.communicate()
                except OSError:
                    supported = False
            cls._supported = supported
        return cls._supported

    def _tool(self, *args):
        process = self._popen([self.TOOL] + list(args), stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        out, err = process.communicate()
        if process.returncode:
            text = (err or b"").decode("utf-8", "replace").strip()
            if "already in the project" not in text:
                raise self.Error(text)
        return (out or b"").decode("utf-8", "replace").strip()

    def create(self):
        if not self.check_support():
            return None
        return self._tool("create", self.path)

    def project(self):
        if not self.check_support():
            return 0
        return int(self._tool("project", self.path) or 0)

    def destroy(self):
        if not self.check_support():
            return None
        return self._tool("destroy", self.path)

    @staticmethod
    def mount_device(path):
        """The device (source) of the mount holding `path`, from /proc/self/mountinfo."""
        dev = os.stat(path).st_dev
        wanted = "{}:{}".format(os.major(dev), os.minor(dev))
        with open("/proc/self/mountinfo") as mountinfo:
            for line in mountinfo:
                fields = line.split()
                if fields[2] == wanted:
                    return fields[fields.index("-") + 2]
        return None

    def _quotactl(self, command, dqblk):
        libc = ctypes.CDLL(ctypes.util.find_library("c"), use_errno=True)
        device = self.mount_device(self.path).encode()
        cmd = (command << 8) | self.PRJQUOTA
        if libc.quotactl(cmd, device, self.project(), ctypes.byref(dqblk)) != 0:
            code = ctypes.get_errno()
            raise self.Error(os.strerror(code))

    @property
    def limit(self):
        if not self.check_support():
            return 0
        dqblk = _DQBlk()
        self._quotactl(self.Q_GETQUOTA, dqblk)
        return dqblk.dqb_bhardlimit * self.BLOCK_SIZE

    @limit.setter
    def limit(self, value):
        if not self.check_support():
            return
        dqblk = _DQBlk()
        dqblk.dqb_bhardlimit = -(-int(value) // self.BLOCK_SIZE)
        dqblk.dqb_valid = self.QIF_BLIMITS
        self._quotactl(self.Q_SETQUOTA, dqblk)

    @property
    def usage(self):
        if not self.check_support():
            return 0
        dqblk = _DQBlk()
        self._quotactl(self.Q_GETQUOTA, dqblk)
        return dqblk.dqb_curspace


class TranslateVantboneErrors(object):
    """Maps the copier's errors to the agent's: connection errors and time-outs
    to TemporaryError, file-system and unshareable-resource errors to
    InvalidData, other copier errors to CopierError."""

    def __init__(self, logger, msg="Temporary copier error"):
        from drovik.common import share
        share.copier()
        self.logger = logger
        self.msg = msg

    def __enter__(self):
        return self

    def __exit__(self, exc_type, exc, tb):
        if exc is None:
            return False
        from drovik.common.errors import TemporaryError
        from api.copier import errors as copier_errors
        name = exc_type.__name__
        if isinstance(exc, (copier_errors.ApiConnectionError, copier_errors.Timeout)) or \
                name in ("HandshakeError", "HandshakeTimeout", "CallTimeout", "ServerUnavailable"):
            self.logger.error("%s: %s", self.msg, exc)
            raise TemporaryError("{}: {}".format(self.msg, exc))
        if isinstance(exc, (copier_errors.FilesystemError, copier_errors.UnshareableResource)):
            raise ar_errors.InvalidData(str(exc))
        if isinstance(exc, copier_errors.CopierError):
            raise ar_errors.CopierError(str(exc))
        return False


class Synchronized(object):
    """A per-key lock among green threads: later holders of the key wait for the first."""

    def __init__(self, logger, storage, key, message, obfuscate=False):
        self.logger = logger
        self.storage = storage
        self.key = key
        self.message = message
        self.obfuscate = obfuscate
        self._lock = None

    def __enter__(self):
        import gevent.lock
        while True:
            holder = self.storage.get(self.key)
            if holder is None:
                self._lock = gevent.lock.Semaphore(1)
                self._lock.acquire()
                self.storage[self.key] = self._lock
                return self
            if self.obfuscate:
                self.logger.info(self.message)
            else:
                self.logger.info("%s %s", self.message, self.key)
            holder.acquire()
            holder.release()

    def __exit__(self, *exc):
        self.storage.pop(self.key, None)
        self._lock.release()
        return False
