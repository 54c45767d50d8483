"""library.auth keys and certificates, cross-checked with OpenSSH's tools
and paramiko."""

import base64
import hashlib
import logging
import os
import stat
import subprocess

import paramiko
import pytest
from paramiko.ssh_exception import SSHException

from library.auth import _key_base
from library.auth._cert_cryptography import CERT_TIME_INFINITY, Certificate, parse_dict, parse_string_list
from library.auth._key_cryptography import long_to_bytes
from library.auth.key import CryptoKey, DSSKey, ECDSAKey, RSAKey

from .authfixtures import build_certificate, keygen, sign_certificate


@pytest.fixture(scope="module")
def keydir(tmp_path_factory):
    d = str(tmp_path_factory.mktemp("keys"))
    for name, kind, bits in (("rsa", "rsa", 2048), ("dsa", "dsa", None), ("ecdsa", "ecdsa", 256), ("ca", "rsa", 2048),
                             ("eca", "ecdsa", 384), ("ed", "ed25519", None)):
        keygen(d, name, kind, bits)
    return d


def _read(path):
    with open(path) as f:
        return f.read()


def test_three_public_key_lines_give_three_classes(keydir):
    text = "".join(_read(os.path.join(keydir, n + ".pub")) for n in ("rsa", "dsa", "ecdsa"))
    keys = list(CryptoKey.loads(text))
    assert sorted(type(k).__name__ for k in keys) == ["DSSKey", "ECDSAKey", "RSAKey"]
    assert all(k.comment == "test" and not k.has_private() for k in keys)


def test_empty_text_yields_nothing_quietly(caplog):
    with caplog.at_level(logging.WARNING):
        assert list(CryptoKey.loads("")) == []
    assert not [r for r in caplog.records if r.levelno >= logging.WARNING]


@pytest.mark.parametrize("name", ["rsa", "dsa", "ecdsa"])
def test_private_keys_sign_and_fingerprints_match_ssh_keygen(keydir, name):
    path = os.path.join(keydir, name)
    private = list(CryptoKey.load(path))
    assert len(private) == 1 and private[0].has_private() and private[0].comment == path
    key = private[0]
    public = list(CryptoKey.loads(_read(path + ".pub")))[0]
    assert key.fingerprint() == public.fingerprint() and len(key.fingerprint("sha256")) == 32
    md5 = subprocess.run(["ssh-keygen", "-l", "-E", "md5", "-f", path + ".pub"], capture_output=True, text=True,
                         check=True).stdout.split()[1]
    assert md5 == "MD5:" + ":".join(key.hexFingerprint()[i:i + 2] for i in range(0, 32, 2))
    digest = hashlib.md5(b"data").digest()
    signature = key.encodeSign(key.sign(key.correctedHash(digest)))
    assert public.verify(public.correctedHash(digest), public.decodeSign(signature))
    assert not public.verify(public.correctedHash(b"other"), public.decodeSign(signature))
    assert public.networkRepresentation() == base64.b64decode(_read(path + ".pub").split()[1])


@pytest.mark.parametrize("name,cls", [("rsa", paramiko.RSAKey), ("dsa", paramiko.DSSKey), ("ecdsa", paramiko.ECDSAKey)])
def test_ssh_signatures_interoperate_with_paramiko(keydir, name, cls):
    ours = list(CryptoKey.load(os.path.join(keydir, name)))[0]
    theirs = cls.from_private_key_file(os.path.join(keydir, name))
    blob = ours.sign_ssh_data(b"payload")
    blob.rewind()
    assert theirs.verify_ssh_sig(b"payload", blob)
    if name != "rsa":  # paramiko 2.12 signs RSA with rsa-sha2-512, which ssh-rsa keys here refuse
        message = theirs.sign_ssh_data(b"payload")
        message.rewind()
        assert ours.verify_ssh_sig(b"payload", message)


def test_options_and_comment_of_an_authorized_keys_line(keydir):
    blob = _read(os.path.join(keydir, "rsa.pub")).split()[1]
    line = 'command="ls -l",no-pty ssh-rsa {0} deploy'.format(blob)
    key = list(CryptoKey.loads(line))[0]
    assert isinstance(key, RSAKey) and key.comment == "deploy"
    assert key.options == {"command": "ls -l", "no-pty": None}


@pytest.mark.parametrize("text,options", [
    ("a=1,b=2", {"a": "1", "b": "2"}),
    ("c,d", {"c": None, "d": None}),
    ('no-pty,from="10.0.0.0/8",command="echo a,b"', {"no-pty": None, "from": "10.0.0.0/8", "command": "echo a,b"}),
    ("", None),
])
def test_parse_options(text, options):
    assert _key_base._parse_options(text) == options


def test_parse_options_unclosed_quote():
    with pytest.raises(ValueError, match="Invalid options string"):
        _key_base._parse_options('a="open')


def test_encrypted_pem_is_reported(keydir, tmp_path, caplog):
    path = str(tmp_path / "enc")
    subprocess.run(["ssh-keygen", "-q", "-N", "secret", "-t", "rsa", "-m", "PEM", "-f", path], check=True)
    with caplog.at_level(logging.WARNING):
        assert list(CryptoKey.loads(_read(path), "enc")) == []
    assert any(r.getMessage().startswith("Malformed key `enc`") for r in caplog.records)


def test_signature_encodings():
    key = RSAKey.generate(1024)
    assert key.encodeSign(0) == b"\0\0\0\0" and key.decodeSign(b"\0\0\0\0") == 0
    assert key.encodeSign((12345,)) == key.encodeSign(12345)
    dsa = DSSKey.generate()
    encoded = dsa.encodeSign((5, 2 ** 151))
    assert len(encoded) == 44 and dsa.decodeSign(encoded) == (5, 2 ** 151)


def test_network_representations(keydir):
    ed = base64.b64decode(_read(os.path.join(keydir, "ed.pub")).split()[1])
    assert CryptoKey.fromNetworkRepresentation(ed) is None
    dsa = list(CryptoKey.load(os.path.join(keydir, "dsa")))[0]
    assert RSAKey.fromNetworkRepresentation(dsa.networkRepresentation()) is None
    for name in ("rsa", "dsa", "ecdsa"):
        key = list(CryptoKey.load(os.path.join(keydir, name)))[0]
        again = CryptoKey.fromNetworkRepresentation(key.networkRepresentation())
        assert type(again) is type(key) and again.fingerprint() == key.fingerprint()


def test_generation_export_and_text(tmp_path):
    rsa = RSAKey.generate()
    assert rsa.size() == 2048 and ECDSAKey.generate().size() == 521 and ECDSAKey().type == "ecdsa-sha2-nistp256"
    with pytest.raises(ValueError):
        rsa.exportKey("XML")
    with pytest.raises(NotImplementedError):
        rsa.exportKey("Raw")
    with pytest.raises(NotImplementedError):
        ECDSAKey.generate(256).exportKey("XML")
    assert rsa.exportKey().startswith(b"-----BEGIN RSA PRIVATE KEY-----")
    assert rsa.publicKey().exportKey().startswith(b"-----BEGIN PUBLIC KEY-----")
    assert rsa.exportKey("OpenSSH").startswith(b"ssh-rsa ")
    rsa.userNames.add("robot")
    rsa.comment = b"deploy"
    assert str(rsa) == "RSAKey [{0}, robot, deploy]".format(rsa.hexFingerprint())
    path = str(tmp_path / "written")
    rsa.write_private_key_file(path)
    assert stat.S_IMODE(os.stat(path).st_mode) == 0o600
    assert list(CryptoKey.load(path))[0].fingerprint() == rsa.fingerprint()
    with pytest.raises(TypeError, match="use ECDSAKey.construct"):
        ECDSAKey(1, 2)
    with pytest.raises(TypeError, match="Invalid curve name"):
        ECDSAKey.construct("nistp999", 1, 2)


def test_long_to_bytes():
    assert long_to_bytes(0) == b"\0" and long_to_bytes(1, 4) == b"\0\0\0\1" and long_to_bytes(256) == b"\1\0"


def test_registry_collision_is_refused():
    with pytest.raises(AssertionError, match="keyType collision"):
        type("Clash", (CryptoKey,), {"keyType": "ssh-rsa"})


# Certificates.

def test_ssh_rsa_certificate_parses_and_verifies(keydir, tmp_path):
    pub = str(tmp_path / "user.pub")
    with open(pub, "w") as f:
        f.write(_read(os.path.join(keydir, "rsa.pub")))
    cert_path = sign_certificate(str(tmp_path), os.path.join(keydir, "ca"), pub, "ssh-rsa")
    cert = list(CryptoKey.loads(_read(cert_path)))[0]
    assert isinstance(cert, Certificate) and cert.is_user_certificate()
    assert cert.principals == [b"deployer"] and cert.key_id == b"key-id" and cert.type == "ssh-rsa"
    assert cert.extensions["permit-pty"] == "" and cert.critical_options == {}
    key = list(CryptoKey.load(os.path.join(keydir, "rsa")))[0]
    digest = b"digest"
    signature = key.encodeSign(key.sign(key.correctedHash(digest)))
    assert cert.verify(cert.correctedHash(digest), cert.decodeSign(signature))
    assert cert.fingerprint() == key.fingerprint()
    export = cert.exportKey("OpenSSH")
    assert export.endswith(b"\n") and base64.b64decode(export.split()[1]) == cert.blob
    assert str(cert).startswith("Certificate [ssh-rsa SHA256:")
    with pytest.raises(NotImplementedError):
        cert.sign(b"x")


def test_default_rsa_sha2_512_certificate_is_refused(keydir, tmp_path):
    pub = str(tmp_path / "user.pub")
    with open(pub, "w") as f:
        f.write(_read(os.path.join(keydir, "rsa.pub")))
    cert_path = sign_certificate(str(tmp_path), os.path.join(keydir, "ca"), pub)
    blob = base64.b64decode(_read(cert_path).split()[1])
    with pytest.raises(SSHException, match="Certificate signature is invalid"):
        Certificate.fromNetworkRepresentation(blob)


def test_ecdsa_ca_and_tampering(keydir, tmp_path):
    pub = str(tmp_path / "user.pub")
    with open(pub, "w") as f:
        f.write(_read(os.path.join(keydir, "ecdsa.pub")))
    cert_path = sign_certificate(str(tmp_path), os.path.join(keydir, "eca"), pub, principals="a,b")
    blob = base64.b64decode(_read(cert_path).split()[1])
    cert = Certificate.fromNetworkRepresentation(blob)
    assert cert.principals == [b"a", b"b"] and cert.type == "ecdsa-sha2-nistp256"
    tampered = bytearray(blob)
    tampered[60] ^= 1
    with pytest.raises((SSHException, ValueError)):
        Certificate.fromNetworkRepresentation(bytes(tampered))


def test_certificates_with_unenforced_critical_options_never_verify(keydir, tmp_path):
    pub = str(tmp_path / "user.pub")
    with open(pub, "w") as f:
        f.write(_read(os.path.join(keydir, "rsa.pub")))
    cert_path = sign_certificate(str(tmp_path), os.path.join(keydir, "ca"), pub, "ssh-rsa",
                                 options=["force-command=/bin/true", "source-address=10.0.0.0/8"])
    cert = list(CryptoKey.loads(_read(cert_path)))[0]
    assert cert.critical_options == {"force-command": "/bin/true", "source-address": "10.0.0.0/8"}
    key = list(CryptoKey.load(os.path.join(keydir, "rsa")))[0]
    signature = key.encodeSign(key.sign(b"d"))
    assert key.verify(b"d", key.decodeSign(signature))
    assert not cert.verify(b"d", cert.decodeSign(signature))


@pytest.mark.parametrize("valid,verifies", [((0, 0), False), ((0, CERT_TIME_INFINITY), True),
                                            ((2 ** 40, CERT_TIME_INFINITY), False)])
def test_validity_period(valid, verifies):
    ca, user = RSAKey.generate(1024), RSAKey.generate(1024)
    cert = Certificate.fromNetworkRepresentation(build_certificate(user.publicKey(), ca, valid=valid))
    assert cert.verify(b"d", user.sign(b"d")) is verifies


def test_crafted_certificate_fields():
    ca, user = RSAKey.generate(1024), RSAKey.generate(1024)
    with pytest.raises(ValueError):
        Certificate.fromNetworkRepresentation(build_certificate(user.publicKey(), ca, cert_type=3))
    host = Certificate.fromNetworkRepresentation(build_certificate(user.publicKey(), ca, cert_type=2))
    assert host.is_host_certificate()
    assert parse_string_list(b"\0\0\0\1a\0\0\0\2bc") == [b"a", b"bc"]
    assert parse_dict(b"\0\0\0\1k\0\0\0\0") == {"k": ""}


def test_generated_certificate():
    cert = Certificate.generate(1024)
    assert cert.is_user_certificate() and not cert.can_sign()
    key = cert.public_key
    assert cert.verify(b"x", key.sign(b"x"))
    with pytest.raises(ValueError, match="Not supported"):
        Certificate.construct(1)
