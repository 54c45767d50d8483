"""library.auth key managers: signing, verifying, chains, key directories
and temporary keys."""

import hashlib
import logging
import os

import pytest

from kernel.util.sys.user import getUserName
from library.auth import base, sign, verify
from library.auth.key import Certificate, RSAKey
from library.auth.tempkey import TempKey

from .authfixtures import build_certificate

DIGEST = hashlib.md5(b"message").digest()


@pytest.fixture(scope="module")
def keys():
    return [RSAKey.generate(1024) for _ in range(3)]


def _manager(cls, *keys, user=None):
    manager = cls()
    for key in keys:
        if user:
            key.userNames.add(user)
        manager.addKey(key)
    return manager


def test_sign_by_fingerprint(keys):
    manager = _manager(sign.SignManager, keys[0], keys[1])
    fp = keys[0].fingerprint()
    pairs = list(manager.sign(DIGEST, fingerprints=fp))
    assert [p[0] for p in pairs] == [fp]
    assert keys[0].verify(DIGEST, keys[0].decodeSign(pairs[0][1]))
    assert list(manager.sign(DIGEST, fingerprints=b"unknown-fingerprint")) == []
    assert len(list(manager.sign(DIGEST))) == 2


def test_chain_signs_each_fingerprint_once(keys):
    first = _manager(sign.SignManager, keys[0])
    second = _manager(sign.SignManager, keys[0], keys[1])
    chain = sign.ChainSignManager([first, second])
    calls = []
    original = first.sign

    def recording(hash, fingerprints=None):
        calls.append(fingerprints)
        return original(hash, fingerprints)
    first.sign = recording
    pairs = list(chain.sign(DIGEST))
    assert sorted(p[0] for p in pairs) == sorted([keys[0].fingerprint(), keys[1].fingerprint()])
    assert calls == [[keys[0].fingerprint()]]
    assert chain.fingerprints() == {keys[0].fingerprint(), keys[1].fingerprint()}


def test_add_twice_keeps_first_object(keys):
    manager = base.BaseAuthManager()
    a = RSAKey(keys[2].key)
    a.comment, a.userNames = "one", {"u1"}
    b = RSAKey(keys[2].key)
    b.comment, b.userNames = "two", {"u2"}
    manager.addKey(a)
    manager.addKey(b)
    assert list(manager) == [a] and a.comment == "two" and a.userNames == {"u1", "u2"}
    assert manager._userKeys == {"u1": {a.fingerprint()}, "u2": {a.fingerprint()}}
    manager.removeKey(a.fingerprint())
    assert list(manager) == [] and manager._userKeys["u1"] == set()
    manager.removeKey(b"nothing")


def test_verify_proves_only_the_keys_user(keys):
    signer = _manager(sign.SignManager, keys[0])
    signs = list(signer.sign(DIGEST))
    public = keys[0].publicKey()
    public.userNames = {"alice"}
    verifier = _manager(verify.VerifyManager, public)
    loads = []
    verifier.load = lambda user=None: loads.append(user)
    assert verifier.verify(DIGEST, signs, "alice") is public
    assert verifier.verify(hashlib.md5(b"other").digest(), signs, "alice") is None
    assert verifier.verify(DIGEST, signs, "bob") is None and loads == ["bob"]
    assert verify.ChainVerifyManager([verifier]).verify(DIGEST, signs, "alice") is True


class _CA(object):
    def __init__(self, ca, admins=()):
        self.ca = ca
        self.serveradmins = set(admins)

    def cert_valid(self, cert):
        return cert.signing_key.fingerprint() == self.ca.fingerprint()


@pytest.mark.parametrize("principals,admins,user,certType,proves", [
    ([b"deployer"], (), "deployer", 1, True),
    ([b"deployer"], (), "root", 1, False),
    ([b"admin"], (b"admin",), "root", 1, True),
    ([b"deployer"], (), "deployer", 2, False),
])
def test_certificate_proofs(principals, admins, user, certType, proves):
    ca, holder = RSAKey.generate(1024), RSAKey.generate(1024)
    cert = Certificate.fromNetworkRepresentation(build_certificate(holder.publicKey(), ca, cert_type=certType,
                                                                   principals=principals))
    signature = holder.encodeSign(holder.sign(DIGEST))
    manager = verify.VerifyManager(caStorage=_CA(ca, admins))
    manager.load = lambda user=None: None
    result = manager.verify(DIGEST, [(holder.fingerprint(), signature, cert)], user)
    assert (result is cert) is proves
    assert verify.VerifyManager(caStorage=_CA(RSAKey.generate(1024))).verify(
        DIGEST, [(holder.fingerprint(), signature, cert)], user) is None or not proves


def _writeKey(directory, name, key, mode):
    path = os.path.join(directory, name)
    with open(path, "wb") as f:
        f.write(key.exportKey("OpenSSH") if not key.has_private() else key.exportKey())
    os.chmod(path, mode)
    return path


def test_key_directories_and_permissions(scratch_dir, keys, caplog):
    user = getUserName()
    keydir = os.path.join(scratch_dir, user, "keys")
    os.makedirs(keydir)
    _writeKey(keydir, "id_private", keys[0], 0o644)
    _writeKey(keydir, "id_ok", keys[1], 0o600)
    _writeKey(keydir, "pub_readable", keys[0].publicKey(), 0o644)
    _writeKey(keydir, "pub_writable", keys[1].publicKey(), 0o664)
    os.symlink(os.path.join(keydir, "id_ok"), os.path.join(keydir, "id_link"))
    template = os.path.join(scratch_dir, "{userName}", "keys")
    caplog.set_level(logging.WARNING)
    signer = sign.FileKeysSignManager(userKeyDirs=[template, "{installRoot}/keys"], keyFiles=["id_"])
    signer.load()
    assert signer.fingerprints() == {keys[1].fingerprint()}
    assert any("has invalid permissions: 0644 (at max 0700 expected)" in r.getMessage() for r in caplog.records)
    assert any("id_link" in r.getMessage() for r in caplog.records)
    verifier = verify.FileKeysVerifyManager(userKeyDirs=[template], keyFiles=["pub_"])
    verifier.load()
    assert verifier.fingerprints() == {keys[0].fingerprint()}
    assert any("0664 (mustn't be writable)" in r.getMessage() for r in caplog.records)
    assert all(user in k.userNames for k in verifier)


def test_key_files_are_not_read_through_links(scratch_dir):
    target = os.path.join(scratch_dir, "target")
    with open(target, "w") as f:
        f.write("x")
    os.symlink(target, os.path.join(scratch_dir, "link"))
    with pytest.raises(OSError):
        base.readFile(os.path.join(scratch_dir, "link"))
    assert base.readFile(target) == "x"


def test_generate_key_kinds():
    assert base.KeyFactory.generateKey(1024, "rsa").size() == 1024
    assert base.KeyFactory.generateKey(256, "ecdsa").size() == 256
    with pytest.raises(ValueError, match="Unknown key type: ed25519"):
        base.KeyFactory.generateKey(256, "ed25519")


def test_temp_key_in_global_managers():
    with TempKey(bits=1024) as key:
        signs = list(sign.gSignManager().sign(DIGEST, key.fingerprint()))
        assert len(signs) == 1
        assert verify.gVerifyManager().verify(DIGEST, signs) is not None
    assert key.fingerprint() not in sign.gSignManager().fingerprints()
    assert key.fingerprint() not in verify.gVerifyManager().fingerprints()
