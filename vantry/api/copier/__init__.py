"""Public interface of the suite's copier: shareable resources made from
local files, downloads by resource id, listings and direct host-to-host
copies, handed to the installed copier service:

    resid = Copier().create(["data/"], cwd="/srv").resid()
    Copier().get(resid, dest="/tmp/x").wait(timeout=600)
"""

import os
import warnings

from kernel.util.functional import singleton

from api.copier.errors import *  # noqa: F401,F403
from api.copier.errors import ApiError, FilesystemError, NotRegisteredJob, UnshareableResource  # noqa: F401
from api.copier.utils import convertFileList, ensureDest, sanitizeCWD


class Enumerator(object):
    """Base of enumerations whose members are named constants."""

    @classmethod
    def toString(cls, val):
        for name in cls._names:
            member = getattr(cls, name)
            if val is member or (isinstance(val, str) and val == name):
                return name
        raise ApiError("Invalid value specified: %r" % (val,))

    @classmethod
    def fromString(cls, name):
        return getattr(cls, cls.toString(name))


class _Member(object):
    def __init__(self, enum, name):
        self.enum = enum
        self.name = name

    def __repr__(self):
        return "%s.%s" % (self.enum, self.name)


def _enumeration(name, members):
    cls = type(name, (Enumerator,), {"_names": tuple(members)})
    for member in members:
        setattr(cls, member, _Member(name, member))
    return cls


Priority = _enumeration("Priority", ("Idle", "Low", "BelowNormal", "Normal", "AboveNormal", "High", "RealTime"))
Network = _enumeration("Network", ("Auto", "Backbone", "Fastbone"))
Deduplicate = _enumeration("Deduplicate", ("No", "Symlink", "Hardlink"))


@singleton
def copierClass():
    """The installed copier's API object."""
    from api.vantcore import ServiceManager
    return ServiceManager().get_service_python_api("vantry", "vantbone")


def Copier():
    api = copierClass()
    return ICopier(api() if isinstance(api, type) else api)


def _defaultNetwork(network):
    if network is not None:
        return network
    from library.config import query
    return Network.fromString(query("vantry.services.copier").network.mode)


def _speed(value):
    if not value:
        return value
    text = str(value).lower()
    try:
        return int(text)
    except ValueError:
        pass
    if text.endswith("mbps"):
        return int(text[:-4]) * 1000000 // 8
    if text.endswith("mb"):
        return int(text[:-2]) * 1000000
    if text.endswith("m"):
        return int(text[:-1]) * 1000000
    return int(text)


class IGetResult(object):
    def __init__(self, files):
        self._files = files

    def files(self):
        return self._files


class IListResult(IGetResult):
    """A listing; using it as the list itself still works but warns."""

    def __getattr__(self, name):
        if name.startswith("__"):
            raise AttributeError(name)
        _warnListUse()
        return getattr(self._files, name)


def _warnListUse():
    warnings.warn("You must not use result of list() as list, use it as IGetResult (e.g. via .files())",
                  stacklevel=3)


def _listOperation(name):
    def method(self, *args):
        _warnListUse()
        return getattr(self._files, name)(*args)
    return method


for _name in ("__getitem__", "__setitem__", "__delitem__", "__contains__", "__iter__", "__len__"):
    setattr(IListResult, _name, _listOperation(_name))
del _name


class IGet(object):
    def __init__(self, resid, job):
        self._resid = resid
        self.job = job

    def wait(self, timeout=None):
        return IGetResult(self.job.wait(timeout=timeout))

    def iter(self, timeout=None, state_version=1):
        return self.job.iter(timeout=timeout, state_version=state_version)

    def stop(self):
        return self.job.stop()

    def resid(self):
        return self._resid


class IList(object):
    def __init__(self, resid, job):
        self._resid = resid
        self.job = job

    def iter(self, timeout=None, state_version=1):
        return self.job.iter(timeout=timeout, state_version=state_version)

    def wait(self, timeout=None):
        return IListResult(self.job.wait(timeout=timeout))

    def resid(self):
        return self._resid


class IHandle(object):
    def __init__(self, resid, handle):
        self._resid = resid
        self.handle = handle

    def resid(self):
        return self._resid

    def get(self, dest=None, user=False, priority=Priority.Normal, network=None, deduplicate=Deduplicate.No,
            max_dl_speed=None, max_ul_speed=None, **extra):
        network = _defaultNetwork(network)
        max_dl_speed, max_ul_speed = _speed(max_dl_speed), _speed(max_ul_speed)
        dest = ensureDest(dest, 0o755 if user else 0o777)
        job = self.handle.get(dest=dest, user=user, priority=priority, network=network, deduplicate=deduplicate,
                              max_dl_speed=max_dl_speed, max_ul_speed=max_ul_speed, **extra)
        return IGet(self._resid, job)

    def list(self, priority=Priority.Normal, network=None, **extra):
        network = _defaultNetwork(network)
        return IList(self._resid, self.handle.list(priority=priority, network=network, **extra))


def _checkExisting(pairs):
    checked = []
    for local, inside in pairs:
        if os.path.islink(local):
            target = os.path.realpath(local)
            if not os.path.exists(target):
                raise FilesystemError("Symbolic link %r points to non-existent file or folder %r" % (local, target))
            local = target
        elif not os.path.exists(local):
            raise FilesystemError("File or folder %r does not exist." % (local,))
        checked.append((local, inside))
    return checked


class ICopier(object):
    Priority = Priority

    def __init__(self, copier):
        self.copier = copier

    def create(self, files, cwd=None, transport=None, **extra):
        if cwd:
            cwd = sanitizeCWD(cwd)
        return self.createEx(files, cwd=cwd, transport=transport, **extra).wait()

    def createEx(self, files, cwd=None, transport=None, **extra):
        pairs = _checkExisting(convertFileList(files, cwd, traverse_symlinks=True))
        return self.copier.create(pairs, transport=transport, **extra)

    def createExEx(self, files, cwd=None, transport=None, **extra):
        return self.copier.create(convertFileList(files, cwd), transport=transport, **extra)

    def handle(self, resid):
        return IHandle(resid, self.copier.handle(resid))

    def get(self, resid, dest=None, user=True, priority=Priority.Normal, network=None,
            deduplicate=Deduplicate.No, max_dl_speed=None, max_ul_speed=None, **extra):
        return self.handle(resid).get(dest=dest, user=user, priority=priority, network=_defaultNetwork(network),
                                      deduplicate=deduplicate, max_dl_speed=max_dl_speed,
                                      max_ul_speed=max_ul_speed, **extra)

    def list(self, resid, timeout=None, priority=Priority.Normal, network=None, **extra):
        return self.handle(resid).list(priority, _defaultNetwork(network), **extra).wait(timeout)

    def copy(self, srcHost, srcPath, tgtHost, tgtPath, priority=Priority.Normal, network=Network.Backbone,
             srcUser=None, tgtUser=None):
        if Network.toString(network) != "Backbone":
            raise ApiError("copy() supports only Backbone network")
        if not srcUser and not tgtUser:
            raise ApiError("Either tgtUser or srcUser are required to be specified for scp transport")
        return self.copier.copy(srcHost, srcPath, tgtHost, tgtPath, priority, srcUser, tgtUser)
