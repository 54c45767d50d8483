"""drovik.common crypto and hash: the envelope checked with the OpenSSL tool,
the CRCs checked with python3-crcmod, the JSON hash and file MD5."""

import base64
import datetime
import hashlib
import json
import os
import shutil
import struct
import subprocess

import pytest

from drovik.common import crypto, hash

from __tests__.drovik.common.tests.fakes import need


def openssl(args, data):
    need(shutil.which("openssl"), "the openssl command (package openssl)")
    return subprocess.run(["openssl"] + args, input=data, capture_output=True, check=True).stdout


def ecb(key, decrypt):
    return ["enc", "-d" if decrypt else "-e", "-aes-256-ecb", "-nopad", "-K", key.encode("ascii").hex()]


@pytest.mark.parametrize("payload, salt, size", [
    (b"x" * 20, False, 32),     # 4 + 4 + 20 = 28, padded to 32
    (b"y" * 24, False, 64),     # exactly 32, padded with 32 more zero bytes
    (b"z" * 20, True, 64),      # the salt makes it 32 as well
    (b"", False, 32),
    ("пароль".encode("utf-8"), False, 32),
])
def test_envelope_layout_seen_by_openssl(payload, salt, size):
    aes = crypto.AES()
    sealed = aes.encrypt(payload, use_base64=False, use_salt=salt)
    assert len(sealed) == size
    plain = openssl(ecb(aes.key, decrypt=True), sealed)
    assert len(plain) == size
    (length,) = struct.unpack_from("<I", plain)
    assert length == 4 + len(payload)
    offset = 8 if salt else 4
    if salt:
        assert struct.unpack_from("<I", plain, 4)[0] < 2 ** 31
    assert plain[offset:offset + 4] == crypto.AES.MAGIC
    assert plain[offset + 4:offset + length] == payload
    assert plain[offset + length:] == b"\0" * (size - offset - length)


def test_envelopes_made_by_openssl_are_opened():
    aes = crypto.AES()
    text = "secret ∑ value"
    body = text.encode("utf-8")
    for head in (struct.pack("<I", 4 + len(body)), struct.pack("<II", 4 + len(body), 12345)):
        envelope = head + crypto.AES.MAGIC + body
        envelope += b"\0" * (32 - len(envelope) % 32)
        sealed = openssl(ecb(aes.key, decrypt=False), envelope)
        assert aes.decrypt(base64.b64encode(sealed)) == text
        assert aes.decrypt(sealed, use_base64=False) == text


def test_round_trips_and_wrong_keys():
    aes = crypto.AES(crypto.AES.generate_key())
    for value in ("", "ascii", "ключ с пробелами", "x" * 1000):
        for salt in (False, True):
            assert aes.decrypt(aes.encrypt(value, use_salt=salt)) == value
    assert crypto.AES(aes.key).decrypt(aes.encrypt("same key")) == "same key"
    assert crypto.AES().decrypt(aes.encrypt("other key")) is None
    with pytest.raises(crypto.DecodingException):
        aes.decrypt("not base64!")
    with pytest.raises(crypto.CipherException):
        aes.decrypt(b"short", use_base64=False)
    with pytest.raises(crypto.UnpackingException):
        aes.decrypt(b"", use_base64=False)
    assert isinstance(crypto.DecodingException(), crypto.CryptoException)


def test_generated_keys_are_written_for_the_owner_only(tmp_path):
    previous = os.umask(0)
    try:
        target = tmp_path / "aes.key"
        target.write_text("old key")
        key = crypto.AES.generate_key(save_to=str(target))
        assert len(key) == 32 and key.isalnum() and key.upper() == key
        assert target.read_text() == key
        assert oct(os.stat(target).st_mode & 0o777) == "0o400"
        assert sorted(os.listdir(tmp_path)) == ["aes.key"]

        # The key replaces a link put in its place instead of writing through it.
        elsewhere = tmp_path / "elsewhere"
        elsewhere.write_text("unrelated")
        os.unlink(target)
        os.symlink(elsewhere, target)
        crypto.AES.generate_key(save_to=str(target))
        assert not os.path.islink(target) and elsewhere.read_text() == "unrelated"
    finally:
        os.umask(previous)


CRC_INPUTS = [b"123456789", b"", b"\x00", b"\xff" * 3, bytes(range(256)), b"The quick brown fox"]


def crcmod_values():
    """The reference CRCs, computed by python3-crcmod under Debian's interpreter
    (crcmod is a test-time reference only, not part of the executable)."""
    python = "/usr/bin/python3.11"
    need(os.path.exists(python), "Debian's interpreter " + python)
    script = (
        "import crcmod, json, sys\n"
        "c16 = crcmod.mkCrcFun(0x18005, initCrc=0, rev=True, xorOut=0)\n"
        "c24 = crcmod.mkCrcFun(0x1864CFB, initCrc=0xB704CE, rev=False, xorOut=0)\n"
        "data = [bytes.fromhex(h) for h in json.load(sys.stdin)]\n"
        "print(json.dumps([[c16(d), c24(d)] for d in data]))\n"
    )
    env = {key: value for key, value in os.environ.items() if not key.startswith(("K_PYTHON", "PYTHON"))}
    result = subprocess.run([python, "-c", script], input=json.dumps([d.hex() for d in CRC_INPUTS]),
                            capture_output=True, text=True, env=env)
    need(result.returncode == 0 or "No module named 'crcmod'" not in result.stderr, "python3-crcmod")
    assert result.returncode == 0, result.stderr
    return json.loads(result.stdout)


def test_crcs_match_crcmod():
    assert hash.crc16(b"123456789") == 0xBB3D and hash.crc24(b"123456789") == 0x21CF02
    assert [[hash.crc16(data), hash.crc24(data)] for data in CRC_INPUTS] == crcmod_values()
    assert hash.crc16("123456789") == 0xBB3D


def test_json_hash():
    assert hash.json_hash({"a": [1, 2]}) != hash.json_hash({"a": [2, 1]})
    assert hash.json_hash({"a": [1, 2]}, sort_lists=True) == hash.json_hash({"a": [2, 1]}, sort_lists=True)
    assert hash.json_hash({"a": 1, "b": 2}) == hash.json_hash({"b": 2, "a": 1})
    assert hash.json_hash("x") == hashlib.md5(b'"x"').hexdigest()
    assert hash.json_hash({"k": "ü"}) == hashlib.md5(
        json.dumps({"k": hashlib.md5(b'"\\u00fc"').hexdigest()}).encode()).hexdigest()
    assert hash.json_hash(datetime.date(2020, 1, 2)) == hashlib.md5(b'"2020-01-02"').hexdigest()
    with pytest.raises(TypeError, match="is not json-serialisable"):
        hash.json_hash({"a": object()})


def test_md5sum(tmp_path):
    path = tmp_path / "data"
    path.write_bytes(b"abc" * 100000)
    assert hash.md5sum(str(path)) == hashlib.md5(b"abc" * 100000).hexdigest()
    assert hash.md5sum(str(tmp_path)) == "" and hash.md5sum(str(tmp_path / "missing")) == ""
