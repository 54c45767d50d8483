"""Windows flavour of the user helpers: names and homes only."""

import os

__all__ = ["getUserName", "getUserHome", "getUserUID", "getUserGIDs", "getResourceLimits",
           "setResourceLimits", "getUserResourceLimits", "UserPrivileges", "userPrivileges"]

_NOT_IMPLEMENTED = "Does not implemented on Windows platform"
_PROFILE_LIST = "SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion\\ProfileList"


def getUserName():
    return os.environ.get("USERNAME")


def getUserHome(username=None):
    if username is None:
        return os.environ.get("HOMEDRIVE", "") + os.environ.get("HOMEPATH", "")
    import win32security
    import winreg
    sid = win32security.ConvertSidToStringSid(win32security.LookupAccountName(None, username)[0])
    with winreg.OpenKey(winreg.HKEY_LOCAL_MACHINE, _PROFILE_LIST + "\\" + sid) as key:
        return winreg.QueryValueEx(key, "ProfileImagePath")[0]


def getUserUID(user=None):
    return None


def getUserGIDs(user=None):
    return []


def getResourceLimits():
    return {}


def setResourceLimits(limits, minimalLimits=None):
    pass


def getUserResourceLimits(user, umask=False, defaults=None):
    raise NotImplementedError(_NOT_IMPLEMENTED)


class UserPrivileges(object):
    def __init__(self, *args, **kwargs):
        raise NotImplementedError(_NOT_IMPLEMENTED)


def userPrivileges(user=None, store=True, limit=False, minimalLimits=None, onlyRaiseLimits=False):
    raise NotImplementedError(_NOT_IMPLEMENTED)
