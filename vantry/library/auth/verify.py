"""Verify managers: users' public keys, and the decision whether a set of
signatures of a digest proves a user."""

from kernel.util.functional import singleton
from library.auth.base import BaseAuthManager, ChainAuthManager, FileKeysAuthManager

__all__ = ["VerifyManager", "FileKeysVerifyManager", "ChainVerifyManager", "gVerifyManager"]


def _currentUser():
    from kernel.util.sys.user import getUserName
    return getUserName()


class VerifyManager(BaseAuthManager):
    def filterKey(self, key):
        return not key.has_private()

    def _checkPermissions(self, filePath, uid, st):
        mode = st.st_mode & 0o777
        if mode & 0o22:
            self.log.warning("Key `{}` has invalid permissions: {:04o} (mustn't be writable)".format(filePath, mode))
            return False
        return FileKeysAuthManager._checkPermissions(self, filePath, uid, st)

    def _certificateProves(self, cert, hash, signature, user):
        if not cert.is_user_certificate():
            self.log.debug("Certificate `%s` is not a user certificate", cert)
            return False
        if self._caStorage is None or not self._caStorage.cert_valid(cert):
            self.log.debug("Certificate `%s` signed by unknown CA: %s", cert, cert.signing_key)
            return False
        admins = set(getattr(self._caStorage, "serveradmins", ()) or ())
        principals = set(cert.principals)
        if user.encode("utf-8") not in principals and not (user == "root" and principals & admins):
            self.log.debug("Certificate `%s` principals %s nor server admins %s does not contain user: %s",
                           cert, sorted(principals), sorted(admins), user)
            return False
        return cert.verify(cert.correctedHash(hash), cert.decodeSign(signature))

    def verify(self, hash, signs, user=None):
        user = user or _currentUser()
        records = list(signs)
        for record in records:
            if len(record) >= 3:
                cert = record[2]
                if self._certificateProves(cert, hash, record[1], user):
                    return cert
        fingerprints = self._userKeys.get(user)
        if not fingerprints:
            self.load(user)
            fingerprints = self._userKeys.get(user)
            if not fingerprints:
                return None
        for record in records:
            if len(record) != 2:
                continue
            fp, signature = record
            key = self._keys.get(fp)
            if fp not in fingerprints or key is None or user not in key.userNames:
                continue
            if key.verify(key.correctedHash(hash), key.decodeSign(signature)):
                return key
        return None


class FileKeysVerifyManager(VerifyManager, FileKeysAuthManager):
    def __init__(self, commonKeyDirs=None, userKeyDirs=None, keyFiles=None, caStorage=None, log=None):
        FileKeysAuthManager.__init__(self, commonKeyDirs, userKeyDirs, keyFiles, caStorage, log)


class ChainVerifyManager(ChainAuthManager):
    def verify(self, hash, signs, user=None):
        return any(manager.verify(hash, signs, user) is not None for manager in self.managers)


@singleton
def gVerifyManager():
    return FileKeysVerifyManager()
