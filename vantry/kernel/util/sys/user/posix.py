"""POSIX flavour of the user helpers.

`UserPrivileges` switches the ids and groups of the whole process (every
thread sees the switch); with `store` root stays in reserve as the saved uid
so that leaving the block restores the ids, groups and limits of the entry.
"""

import errno
import grp
import os
import pwd
import sys

try:
    import resource
except ImportError:  # pragma: no cover
    resource = None

__all__ = ["getUserName", "getUserHome", "getUserUID", "getUserGIDs", "getResourceLimits",
           "setResourceLimits", "getUserResourceLimits", "UserPrivileges", "userPrivileges"]

sysname = os.uname()[0].lower()
_isDarwin = sysname == "darwin"
_isCygwin = sysname.startswith("cygwin")

_backend = None
if resource is not None:
    if sysname == "freebsd":
        from kernel.util.sys.user import _freebsd as _backend
    elif sysname.startswith("linux"):
        from kernel.util.sys.user import _linux as _backend
    elif _isDarwin:
        from kernel.util.sys.user import _darwin as _backend


def getUserName():
    try:
        return pwd.getpwuid(os.geteuid()).pw_name
    except KeyError:
        return os.environ.get("USER")


def getUserHome(username=None):
    if username is not None:
        try:
            return pwd.getpwnam(username).pw_dir
        except KeyError:
            return "/var/tmp/" + username
    try:
        return pwd.getpwuid(os.geteuid()).pw_dir
    except KeyError:
        pass
    home = os.environ.get("HOME")
    if home and os.path.isdir(home) and os.path.normpath(home) != "/":
        return home
    return "/var/tmp/" + str(getUserName())


def getUserUID(user=None):
    if user is None:
        return os.geteuid()
    if isinstance(user, str):
        try:
            return pwd.getpwnam(user).pw_uid
        except KeyError:
            return None
    return None


def getUserGIDs(user=None):
    """The primary gid first, then every other group that lists the user."""
    if user is None:
        record = pwd.getpwuid(os.geteuid())
    elif isinstance(user, pwd.struct_passwd):
        record = user
    elif isinstance(user, int):
        record = pwd.getpwuid(user)
    elif isinstance(user, str):
        record = pwd.getpwnam(user)
    else:
        raise AssertionError("Unknown user type")
    gids = [record.pw_gid]
    for group in grp.getgrall():
        if record.pw_name in group.gr_mem and group.gr_gid not in gids:
            gids.append(group.gr_gid)
    return gids


def getResourceLimits():
    limits = {}
    for name in dir(resource):
        if name.startswith("RLIMIT_"):
            limit = getattr(resource, name)
            try:
                limits[limit] = resource.getrlimit(limit)
            except (ValueError, OSError):
                pass
    return limits


def _isInf(value):
    return value == resource.RLIM_INFINITY


def _larger(value, minimal):
    # RLIM_INFINITY may compare lower than finite numbers: test it first.
    if _isInf(value) or _isInf(minimal):
        return resource.RLIM_INFINITY
    return max(value, minimal)


def setResourceLimits(limits, minimalLimits=None, raiseFrom=None, tolerateErrors=False):
    """Applies a limit map (or the map of a (limits, umask) pair), raising
    each side to its minimum; with raiseFrom only limits whose hard side does
    not go down from raiseFrom's are applied."""
    if isinstance(limits, tuple):
        limits = limits[0]
    if os.getuid() == 0:
        # A container manager may forbid raising limits even to root.
        tolerateErrors = True
    minimalLimits = minimalLimits or {}
    for limit, (soft, hard) in limits.items():
        minSoft, minHard = minimalLimits.get(limit, (0, 0))
        current = resource.getrlimit(limit)
        if hard is None:
            hard = current[1]
        if soft is None:
            soft = current[0]
        soft = _larger(soft, minSoft)
        hard = _larger(hard, minHard)
        if raiseFrom is not None:
            initialHard = raiseFrom.get(limit, (None, resource.RLIM_INFINITY))[1]
            if _isInf(initialHard) or (not _isInf(hard) and initialHard > hard):
                continue
        try:
            resource.setrlimit(limit, (soft, hard))
        except ValueError:
            if not tolerateErrors:
                raise


def _currentUmask():
    mask = os.umask(0)
    os.umask(mask)
    return mask


def getUserResourceLimits(user=None, umask=False, defaults=None):
    """The limit map of a user (and its umask when umask is true); without a
    user those of the current process."""
    if user is None:
        limits = getResourceLimits()
        return (limits, _currentUmask()) if umask else limits
    try:
        record = pwd.getpwuid(user) if isinstance(user, int) else pwd.getpwnam(user)
    except KeyError:
        raise EnvironmentError('No user "{0}" in system'.format(user))
    if _backend is None:
        raise RuntimeError("Unsupported OS: {0}".format(sysname))
    return _backend.getUserResourceLimits(record.pw_name, umask, defaults)


def _readIds():
    if _isDarwin or _isCygwin:
        return (os.getuid(), os.geteuid(), None), (os.getgid(), os.getegid(), None)
    return os.getresuid(), os.getresgid()


def _raiseToRoot():
    if _isDarwin:
        os.setreuid(0, 0)
        os.setregid(0, 0)
    elif _isCygwin:
        os.setreuid(0, 0)
        os.setregid(11, 11)
    else:
        os.setresuid(0, 0, 0)
        os.setresgid(0, 0, 0)


def _dropTo(uid, gid, store):
    if _isDarwin or _isCygwin:
        rootGid = 11 if _isCygwin else 0
        os.setregid(rootGid if store else gid, gid)
        os.setreuid(0 if store else uid, uid)
    else:
        os.setresgid(gid, gid, 0 if store else gid)
        os.setresuid(uid, uid, 0 if store else uid)


def _restoreIds(uids, gids):
    if _isDarwin or _isCygwin:
        os.setregid(gids[0], gids[1])
        os.setreuid(uids[0], uids[1])
    else:
        os.setresgid(*gids)
        os.setresuid(*uids)


def _maxGroups(groups):
    return groups[:os.sysconf("SC_NGROUPS_MAX")]


class UserPrivileges(object):
    """Context that switches the process to a user (or to root when no user
    is given) and back on exit."""

    def __init__(self, user=None, store=True, limit=False, modifyGreenlet=True, minimalLimits=None,
                 onlyRaiseLimits=False):
        self.user = user
        self.store = store
        self.limit = limit
        self.modifyGreenlet = modifyGreenlet
        self.minimalLimits = minimalLimits or {}
        self.onlyRaiseLimits = onlyRaiseLimits
        self.nonroot = False
        self.groups = None
        self.oldLimits = None

    def __enter__(self):
        record = None
        if self.user is not None:
            try:
                record = pwd.getpwuid(self.user) if isinstance(self.user, int) else pwd.getpwnam(self.user)
            except KeyError:
                raise EnvironmentError('No user "{0}" in system'.format(self.user))
        (self.ruid, self.euid, self.suid), (self.rgid, self.egid, self.sgid) = _readIds()
        if self.suid != 0 and self.ruid != 0:
            raise EnvironmentError(errno.EPERM, "Dont have root privileges")
        self.nonroot = record is not None and record.pw_uid != 0
        entryGroups = os.getgroups()
        if self.store:
            self.groups = entryGroups
        _raiseToRoot()
        try:
            if self.limit:
                self.oldLimits = getResourceLimits()
            if not _isCygwin:
                name, gid = (record.pw_name, record.pw_gid) if record is not None else ("root", 0)
                os.initgroups(name, gid)
                if self.limit:
                    limits, mask = getUserResourceLimits(name, True)
                    setResourceLimits(limits, minimalLimits=self.minimalLimits,
                                      raiseFrom=self.oldLimits if self.onlyRaiseLimits else None,
                                      tolerateErrors=True)
                    os.umask(mask)
            if self.nonroot:
                _dropTo(record.pw_uid, record.pw_gid, self.store)
        except BaseException:
            # Give the entry's ids and groups back before the failure goes on:
            # a half-made switch must not leave the process root.
            if not _isCygwin:
                os.setgroups(_maxGroups(entryGroups))
            _restoreIds((self.ruid, self.euid, self.suid), (self.rgid, self.egid, self.sgid))
            raise
        if self.modifyGreenlet and self.store:
            greenlet = _currentGreenlet()
            register = getattr(greenlet, "registerContext", None)
            if register is not None:
                register(self)
        return self

    def __exit__(self, *exc):
        if self.modifyGreenlet and self.store:
            greenlet = _currentGreenlet()
            unregister = getattr(greenlet, "unregisterContext", None)
            if unregister is not None:
                unregister(self)
        if not self.store:
            return False
        if self.nonroot:
            _raiseToRoot()
        if not _isCygwin:
            if self.limit:
                setResourceLimits(self.oldLimits, tolerateErrors=True)
            os.setgroups(_maxGroups(self.groups))
        _restoreIds((self.ruid, self.euid, self.suid), (self.rgid, self.egid, self.sgid))
        return False


def _currentGreenlet():
    # Only greenlets of a loaded gevent can carry contexts: a process that never
    # imported it has none, and importing it here would be wasted work.
    gevent = sys.modules.get("gevent")
    return gevent.getcurrent() if gevent is not None else None


def userPrivileges(user=None, store=True, limit=False, modifyGreenlet=True, minimalLimits=None,
                   onlyRaiseLimits=False):
    return UserPrivileges(user, store, limit, modifyGreenlet, minimalLimits, onlyRaiseLimits)
