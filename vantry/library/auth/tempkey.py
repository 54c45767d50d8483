"""`TempKey`: a new key held by the global sign and verify managers for the
duration of a block."""

from library.auth.key import RSAKey
from library.auth.sign import gSignManager
from library.auth.verify import gVerifyManager

__all__ = ["TempKey"]

_NOT_GIVEN = object()


class TempKey(object):
    def __init__(self, signManager=_NOT_GIVEN, verifyManager=_NOT_GIVEN, bits=None, keyClass=RSAKey):
        self.signManager = gSignManager() if signManager is _NOT_GIVEN else signManager
        self.verifyManager = gVerifyManager() if verifyManager is _NOT_GIVEN else verifyManager
        from kernel.util.sys.user import getUserName
        self.key = keyClass.generate(bits)
        self.key.userNames.add(getUserName())

    def __enter__(self):
        if self.signManager is not None:
            self.signManager.addKey(self.key)
        if self.verifyManager is not None:
            public = self.key.publicKey()
            public.userNames |= self.key.userNames
            self.verifyManager.addKey(public)
        return self.key

    def __exit__(self, *exc):
        fp = self.key.fingerprint()
        for manager in (self.signManager, self.verifyManager):
            if manager is not None:
                manager.removeKey(fp)
        return False
