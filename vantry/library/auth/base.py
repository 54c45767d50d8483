"""Key managers: sets of keys by fingerprint and by user, chains of them,
and managers that read users' key directories.

Key files are opened without following symbolic links; when a directory or
file of another user can only be read with raised privileges, it is read as
that user, not as root."""

import errno
import os
import re
import stat
import string

from library.auth import log as _packageLog
from library.auth.key import CryptoKey, DSSKey, ECDSAKey, RSAKey

__all__ = ["KeyFactory", "BaseAuthManager", "ChainAuthManager", "FileKeysAuthManager", "readFile",
           "get_install_root", "getInstallRoot"]

_PERMISSION_ERRORS = (errno.EACCES, errno.EPERM)


class _Refused(OSError):
    def __init__(self):
        OSError.__init__(self, errno.EACCES, "refused by the permission check")


class KeyFactory(object):
    @staticmethod
    def generateKey(bits=2048, keyType="rsa"):
        if keyType == "rsa":
            return RSAKey.generate(bits)
        if keyType in ("dsa", "dss"):
            return DSSKey.generate(bits)
        if keyType == "ecdsa" and ECDSAKey is not None:
            return ECDSAKey.generate(bits)
        raise ValueError("Unknown key type: {0}".format(keyType))

    @staticmethod
    def loadsKeys(data, comment="", log=None):
        return CryptoKey.loads(data, comment, log)

    @staticmethod
    def loadKeys(f, comment="", log=None):
        return CryptoKey.load(f, comment, log)


def readFile(fileName):
    """The text of a key file, opened without following a symbolic link."""
    fd = os.open(fileName, os.O_RDONLY | os.O_NOFOLLOW | getattr(os, "O_CLOEXEC", 0))
    with os.fdopen(fd) as f:
        return f.read()


try:
    from api.srvmngr import getRoot as _getRoot
except ImportError:
    def get_install_root():
        raise RuntimeError("Cannot detect installation path")
else:
    def get_install_root():
        return _getRoot()

getInstallRoot = get_install_root


class BaseAuthManager(KeyFactory):
    hash = staticmethod(CryptoKey.hash)

    def __init__(self, caStorage=None, log=None):
        self._keys = {}
        self._userKeys = {}
        self._caStorage = caStorage
        self.log = log or _packageLog.getChild("base")

    def __str__(self):
        return type(self).__name__

    def add_ca(self, ca):
        pass

    def fingerprints(self):
        return set(self._keys)

    def hexFingerprints(self):
        return set(key.hexFingerprint() for key in self._keys.values())

    def __iter__(self):
        return iter(list(self._keys.values()))

    def load(self, username=None):
        if username is None:
            self._keys = {}
            self._userKeys = {}

    def filterKey(self, key):
        return False

    def addKey(self, key):
        fp = key.fingerprint()
        for user in key.userNames:
            self._userKeys.setdefault(user, set()).add(fp)
        held = self._keys.get(fp)
        if held is not None:
            held.comment = key.comment
            held.userNames |= key.userNames
            return
        self._keys[fp] = key
        self.log.info("{0} add {1}".format(self, key))

    def removeKey(self, item):
        fp = item if isinstance(item, bytes) else item.fingerprint()
        key = self._keys.pop(fp, None)
        if key is None:
            return
        for user in key.userNames:
            self._userKeys.get(user, set()).discard(fp)
        self.log.info("{0} remove {1}".format(self, key))


class ChainAuthManager(BaseAuthManager):
    def __init__(self, managers):
        BaseAuthManager.__init__(self)
        self.managers = list(managers)

    def fingerprints(self):
        return set().union(*[m.fingerprints() for m in self.managers])

    def hexFingerprints(self):
        return set().union(*[m.hexFingerprints() for m in self.managers])

    def __iter__(self):
        for manager in self.managers:
            for key in manager:
                yield key

    def load(self, username=None):
        for manager in self.managers:
            manager.load(username)

    def filterKey(self, key):
        return all(m.filterKey(key) for m in self.managers)

    def addKey(self, key):
        self.managers[0].addKey(key)

    def removeKey(self, item):
        self.managers[0].removeKey(item)


class _TemplateFields(dict):
    """Format fields; a missing one makes the template skipped."""


class FileKeysAuthManager(BaseAuthManager):
    def __init__(self, commonKeyDirs=None, userKeyDirs=None, keyFiles=None, caStorage=None, log=None):
        BaseAuthManager.__init__(self, caStorage, log)
        self.commonKeyDirs = list(commonKeyDirs or [])
        self.userKeyDirs = list(userKeyDirs or [])
        self.keyFiles = [re.compile(p) for p in (keyFiles or [])]

    def _checkPermissions(self, filePath, uid, st):
        if st.st_uid not in (0, uid):
            self.log.warning("Key `{}` owner is not valid: {} (0 or {} expected)".format(filePath, st.st_uid, uid))
            return False
        return True

    def load(self, userName=None):
        from kernel.util.sys.user import getUserHome, getUserName
        BaseAuthManager.load(self, userName)
        dirs = [(d, True) for d in self.userKeyDirs]
        if userName is None:
            user = getUserName()
            dirs += [(d, False) for d in self.commonKeyDirs]
            mayRaise = False
        else:
            user = userName
            mayRaise = True
        fields = {"userHome": getUserHome(user), "userName": user, "environ": os.environ}
        try:
            fields["installRoot"] = get_install_root()
        except Exception:
            pass
        for template, check in dirs:
            try:
                directory = string.Formatter().vformat(template, (), fields)
            except (KeyError, IndexError, AttributeError):
                continue
            self._readDirectory(directory, user, check, mayRaise)

    def _asUser(self, user, mayRaise, call):
        """Runs call as the process; on a permission error, once more as the
        key owner when switching users is allowed."""
        try:
            return call()
        except OSError as err:
            if not mayRaise or err.errno not in _PERMISSION_ERRORS or isinstance(err, _Refused):
                raise
        from kernel.util.sys.user import userPrivileges
        with userPrivileges(user):
            return call()

    def _readDirectory(self, directory, user, check, mayRaise):
        from kernel.util.sys.user import getUserUID
        uid = getUserUID(user)
        try:
            names = self._asUser(user, mayRaise, lambda: os.listdir(directory))
        except OSError:
            return
        for name in names:
            if not any(p.match(name) for p in self.keyFiles):
                continue
            path = os.path.join(directory, name)

            def read():
                if check:
                    st = os.lstat(path)
                    if not stat.S_ISREG(st.st_mode) or not self._checkPermissions(path, uid, st):
                        raise _Refused()
                return readFile(path)
            try:
                data = self._asUser(user, mayRaise, read)
            except (OSError, IOError, UnicodeDecodeError) as err:
                self.log.warning("Key `{0}` was not loaded: {1}".format(path, err))
                continue
            for key in CryptoKey.loads(data, path):
                if self.filterKey(key):
                    key.userNames.add(user)
                    self.addKey(key)
