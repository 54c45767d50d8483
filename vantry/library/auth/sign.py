"""Sign managers: private keys that sign a digest with the keys a peer asks
for, by fingerprint."""

from kernel.util.functional import singleton
from library.auth.base import BaseAuthManager, ChainAuthManager, FileKeysAuthManager

__all__ = ["SignManager", "FileKeysSignManager", "ChainSignManager", "gSignManager"]


def _wanted(fingerprints, held):
    if fingerprints is None:
        return list(held)
    if isinstance(fingerprints, bytes):
        return [fingerprints]
    return list(fingerprints)


class SignManager(BaseAuthManager):
    def filterKey(self, key):
        return key.has_private()

    def sign(self, hash, fingerprints=None):
        for fp in _wanted(fingerprints, self._keys):
            key = self._keys.get(fp)
            if key is None:
                continue
            signature = key.encodeSign(key.sign(key.correctedHash(hash)))
            self.log.debug("{0} signed with key {1}".format(self, key))
            yield fp, signature

    def _checkPermissions(self, filePath, uid, st):
        mode = st.st_mode & 0o777
        if mode & 0o77:
            self.log.warning("Key `{}` has invalid permissions: {:04o} (at max 0700 expected)".format(filePath, mode))
            return False
        return FileKeysAuthManager._checkPermissions(self, filePath, uid, st)


class FileKeysSignManager(SignManager, FileKeysAuthManager):
    def __init__(self, commonKeyDirs=None, userKeyDirs=None, keyFiles=None, caStorage=None, log=None):
        FileKeysAuthManager.__init__(self, commonKeyDirs, userKeyDirs, keyFiles, caStorage, log)


class ChainSignManager(ChainAuthManager):
    def sign(self, hash, fingerprints=None):
        wanted = set(_wanted(fingerprints, self.fingerprints()))
        for manager in self.managers:
            if not wanted:
                return
            mine = wanted & manager.fingerprints()
            if not mine:
                continue
            for pair in manager.sign(hash, list(mine)):
                yield pair
            wanted -= mine


@singleton
def gSignManager():
    return FileKeysSignManager()
