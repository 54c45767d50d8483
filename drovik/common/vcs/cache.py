"""The per-host cache of VCS working copies: which task used which copy and
when (one metadata file per cache directory), and the cleaning that keeps the
most recently used copies of each kind.

Cleaning removes nothing outside the cache's base directory: metadata paths
that lead elsewhere are skipped, and removal runs `rm -rf -- <path>`."""

import logging
import os
import subprocess
import tempfile
import time

import yaml

from drovik.common import config as _config
from drovik.common.errors import TaskFailure
from drovik.common.patterns import classproperty
from drovik.common.threading import FLock

logger = logging.getLogger(__name__)

NON_REMOVABLE_FILES = (".metadata", "orv_vcs")
MAX_RECORDS = 500
_FIELDS = ("path", "task_id", "update_time", "is_permanent", "rep_type", "url")


class VCSCacheUnavailable(TaskFailure):
    pass


class CacheRecord(object):
    __slots__ = _FIELDS

    def __init__(self, path="", task_id=None, update_time=None, is_permanent=False, rep_type=None, url=None):
        self.path = path
        self.task_id = task_id
        self.update_time = update_time
        self.is_permanent = is_permanent
        self.rep_type = rep_type
        self.url = url

    def as_dict(self):
        return {name: getattr(self, name) for name in _FIELDS}

    def __eq__(self, other):
        return isinstance(other, CacheRecord) and self.as_dict() == other.as_dict()

    def __ne__(self, other):
        return not self == other

    def __repr__(self):
        return "CacheRecord({})".format(", ".join("{}={!r}".format(n, getattr(self, n)) for n in _FIELDS))

    def dump(self):
        return yaml.safe_dump(self.as_dict(), default_flow_style=True, width=float("inf")).strip()

    @classmethod
    def load(cls, line):
        try:
            data = yaml.safe_load(line)
        except yaml.YAMLError:
            data = None
        if isinstance(data, dict):
            return cls(**{k: v for k, v in data.items() if k in _FIELDS})
        parts = line.rstrip("\n").split("\t")
        if len(parts) != 3:
            raise ValueError("not a cache record: {!r}".format(line))
        return cls(parts[0], parts[1], parts[2])


def _resolved_inside(base, path):
    """`path` with its directories resolved when it lies inside `base` (a link
    itself counts as inside, whatever it points to), else None."""
    base = os.path.realpath(base)
    path = os.path.abspath(path)
    target = os.path.join(os.path.realpath(os.path.dirname(path)), os.path.basename(path))
    return target if target != base and target.startswith(base + os.sep) else None


class CacheableVCS(object):
    REP_TYPE = None
    DIRS_LIMIT = 1
    RESOURCE_TYPE = None
    PROTECTED = NON_REMOVABLE_FILES

    @classmethod
    def base_cache_dir(cls):
        return _config.Registry().client.vcs.dirs.base_cache

    @classmethod
    def raise_if_unavailable(cls):
        from drovik.common.types.client import Tag
        tags = set(str(t).upper() for t in (_config.Registry().client.tags or ()))
        if str(Tag.MULTISLOT).upper() in tags:
            raise VCSCacheUnavailable(
                "VCS cache usage is banned on hosts where it may be altered by multiple tasks at once")

    @classproperty
    def cache_metadata_path(cls):
        return os.path.join(cls.base_cache_dir(), ".metadata")

    @classproperty
    def cache_metadata_lock(cls):
        return FLock(cls.cache_metadata_path + ".lock")

    @classmethod
    def read_cache_records(cls):
        path = cls.cache_metadata_path
        if not os.path.exists(path):
            return []
        records = []
        exists = {}
        with open(path) as f:
            for line in f:
                if not line.strip():
                    continue
                try:
                    record = CacheRecord.load(line)
                except Exception as ex:
                    logger.warning("Failed to load cache value: %s", ex)
                    continue
                if record.path not in exists:
                    exists[record.path] = os.path.exists(record.path)
                if exists[record.path]:
                    records.append(record)
        return records

    @classmethod
    def write_cache_records(cls, records):
        path = cls.cache_metadata_path
        temporary = path + "~"
        with open(temporary, "w") as f:
            for record in list(records)[-MAX_RECORDS:]:
                f.write(record.dump() + "\n")
        os.rename(temporary, path)

    @classmethod
    def add_cache_metadata(cls, cache_dir, task_id, is_permanent=False, url=""):
        os.makedirs(cls.base_cache_dir(), exist_ok=True)
        with cls.cache_metadata_lock:
            records = cls.read_cache_records()
            records.append(CacheRecord(cache_dir, str(task_id), time.strftime("%Y-%m-%d %H:%M:%S"),
                                       is_permanent, cls.REP_TYPE, url))
            cls.write_cache_records(records)

    @classmethod
    def get_cache_dirs(cls):
        return {r.path for r in cls.read_cache_records() if r.rep_type == cls.REP_TYPE}


class CacheableTorvane(CacheableVCS):
    REP_TYPE = "svn"
    DIRS_LIMIT = 5


class CacheableTorvaneTestData(CacheableTorvane):
    PROTECTED = (".metadata",)
    _base = None

    @classmethod
    def base_cache_dir(cls):
        if cls._base is None:
            cls._base = tempfile.mkdtemp(prefix="tests_data_")
        return cls._base

    @classmethod
    def has_base(cls):
        return cls._base is not None


class CacheableGit(CacheableVCS):
    REP_TYPE = "git"
    DIRS_LIMIT = 20


class CacheableHg(CacheableVCS):
    REP_TYPE = "hg"
    RESOURCE_TYPE = "TORVANE_HG_REPOSITORY"


class CacheableTorvaneApi(CacheableVCS):
    REP_TYPE = "torapi"


class CacheableOrvVcs(CacheableVCS):
    REP_TYPE = "orv_vcs"
    RESOURCE_TYPE = "TORVANE_ORV_REPOSITORY"

    @classmethod
    def raise_if_unavailable(cls):
        pass


KINDS = (CacheableTorvane, CacheableTorvaneTestData, CacheableGit, CacheableHg, CacheableTorvaneApi, CacheableOrvVcs)
REP_TYPES = frozenset(kind.REP_TYPE for kind in KINDS)


class VCSCache(object):
    def __init__(self, logger=None):
        self.logger = logger or logging.getLogger("vcs")

    def clean(self):
        for kind in KINDS:
            try:
                self._clean(kind)
            except Exception as ex:
                self.logger.exception("Unable to clean %r in %s", kind.__name__, ex)

    def remove(self, base, path):
        if not path:
            return
        target = _resolved_inside(base, path)
        if target is None:
            self.logger.error("Cannot remove %r: not inside the cache directory %r", path, base)
            return
        try:
            with open(os.devnull, "w") as devnull:
                subprocess.check_call(["/bin/rm", "-rf", "--", target], stderr=devnull)
        except Exception as ex:
            self.logger.error("Cannot remove %r: %s", path, ex)

    def cleanup_dir(self, dir_path, non_removable_files, keep=()):
        keep = set(keep)
        for name in sorted(os.listdir(dir_path)):
            path = os.path.join(dir_path, name)
            if name in non_removable_files or path in keep or name in keep:
                continue
            self.logger.info("Removing %r", path)
            self.remove(dir_path, path)

    def _clean(self, kind):
        if kind is CacheableTorvaneTestData and not kind.has_base():
            return
        base = kind.base_cache_dir()
        if not os.path.isdir(base):
            return
        with kind.cache_metadata_lock:
            records = kind.read_cache_records()
            known = set()
            for record in records:
                known.add(record.path)
                known.add(os.path.relpath(record.path, base) if os.path.isabs(record.path) else record.path)
            self.cleanup_dir(base, kind.PROTECTED, keep=known)
            chosen = []
            last = {}
            for record in records:
                if record.rep_type not in REP_TYPES:
                    chosen.append(record)
                elif record.rep_type == kind.REP_TYPE:
                    last[record.path] = record
            candidates = [r for r in last.values() if not r.is_permanent]
            if len(candidates) > kind.DIRS_LIMIT:
                candidates.sort(key=lambda r: str(r.update_time))
                chosen.extend(candidates[:len(candidates) - kind.DIRS_LIMIT])
            deleted = set()
            for record in chosen:
                if record.path in deleted:
                    continue
                deleted.add(record.path)
                first = next(r for r in records if r.path == record.path)
                self.logger.info("Deleting cache %r", first)
                self.remove(base, record.path)
            kind.write_cache_records([r for r in records if r.path not in deleted])
