import hashlib
import os
import pickle
import shutil
import subprocess

import pytest

import openssl

pytestmark = pytest.mark.skipif(not shutil.which('openssl'), reason='needs the openssl tool')


def _run(*args, **kwargs):
    return subprocess.run(args, check=True, stdout=subprocess.PIPE, stderr=subprocess.PIPE, **kwargs).stdout


@pytest.fixture(scope='module')
def keys(tmp_path_factory):
    d = tmp_path_factory.mktemp('keys')
    paths = {name: str(d / name) for name in ('rsa', 'rsa_pub', 'rsa_trad', 'dsa_params', 'dsa', 'dsa_pub', 'enc', 'ssh')}
    _run('openssl', 'genpkey', '-algorithm', 'RSA', '-pkeyopt', 'rsa_keygen_bits:2048', '-out', paths['rsa'])
    _run('openssl', 'pkey', '-in', paths['rsa'], '-pubout', '-out', paths['rsa_pub'])
    _run('openssl', 'rsa', '-in', paths['rsa'], '-traditional', '-out', paths['rsa_trad'])
    _run('openssl', 'genpkey', '-genparam', '-algorithm', 'DSA', '-pkeyopt', 'dsa_paramgen_bits:1024', '-pkeyopt', 'dsa_paramgen_q_bits:160', '-out', paths['dsa_params'])
    _run('openssl', 'genpkey', '-paramfile', paths['dsa_params'], '-out', paths['dsa'])
    _run('openssl', 'pkey', '-in', paths['dsa'], '-pubout', '-out', paths['dsa_pub'])
    _run('openssl', 'genpkey', '-algorithm', 'RSA', '-pkeyopt', 'rsa_keygen_bits:1024', '-aes256', '-pass', 'pass:secret', '-out', paths['enc'])
    if shutil.which('ssh-keygen'):
        _run('ssh-keygen', '-q', '-t', 'rsa', '-b', '1024', '-N', '', '-f', paths['ssh'])
    return {k: v.encode() for k, v in paths.items()}


def _der_integer(value):
    body = value.to_bytes(value.bit_length() // 8 + 1, 'big')
    return b'\x02' + _der_length(len(body)) + body


def _der_length(n):
    if n < 0x80:
        return bytes([n])
    raw = n.to_bytes((n.bit_length() + 7) // 8, 'big')
    return bytes([0x80 | len(raw)]) + raw


def _dsa_der(r, s):
    body = _der_integer(int(r)) + _der_integer(int(s))
    return b'\x30' + _der_length(len(body)) + body


def _verify(tmp_path, public_key, data, signature):
    (tmp_path / 'data').write_bytes(data)
    (tmp_path / 'sig').write_bytes(signature)
    result = subprocess.run(
        ['openssl', 'dgst', '-sha1', '-verify', public_key, '-signature', str(tmp_path / 'sig'), str(tmp_path / 'data')],
        stdout=subprocess.PIPE,
        stderr=subprocess.PIPE,
    )
    return result.returncode == 0 and b'Verified OK' in result.stdout


@pytest.mark.parametrize('key_name', ['rsa', 'rsa_trad'])
def test_rsa_sign_verifies(keys, tmp_path, key_name):
    key = openssl.PrivateRsaKey(keys[key_name])
    data = b'text to sign'
    signature = key.sign(hashlib.sha1(data).digest())
    assert isinstance(signature, bytes) and len(signature) == 256
    assert _verify(tmp_path, keys['rsa_pub'].decode(), data, signature)
    assert not _verify(tmp_path, keys['rsa_pub'].decode(), b'other text', signature)
    assert key.sign(bytearray(hashlib.sha1(data).digest())) == signature


def test_rsa_numbers_match_public_key(keys):
    key = openssl.PrivateRsaKey(keys['rsa'], query_passwd=False)
    assert key.get_e() == b'65537'
    text = _run('openssl', 'pkey', '-in', keys['rsa'].decode(), '-noout', '-text').decode()
    modulus = text.split('modulus:')[1].split('publicExponent')[0]
    assert int(key.get_n()) == int(''.join(modulus.split()).replace(':', ''), 16)


def test_dsa_sign_verifies(keys, tmp_path):
    key = openssl.PrivateDsaKey(path=keys['dsa'])
    data = b'text to sign'
    digest = hashlib.sha1(data).digest()
    first, second = key.sign(digest), key.sign(digest)
    assert isinstance(first, tuple) and all(isinstance(x, bytes) and x.isdigit() for x in first)
    assert first != second
    for r, s in (first, second):
        assert _verify(tmp_path, keys['dsa_pub'].decode(), data, _dsa_der(r, s))
    assert not _verify(tmp_path, keys['dsa_pub'].decode(), b'other', _dsa_der(*first))


def test_dsa_numbers(keys):
    key = openssl.PrivateDsaKey(keys['dsa'])
    p, q, g, y = (int(x) for x in (key.get_p(), key.get_q(), key.get_g(), key.get_y()))
    assert p.bit_length() == 1024 and q.bit_length() == 160
    assert (p - 1) % q == 0 and pow(g, q, p) == 1 and pow(y, q, p) == 1


@pytest.mark.parametrize(
    'cls, key_name, message',
    [
        (openssl.PrivateRsaKey, 'dsa', 'Cannot get rsa data from key file'),
        (openssl.PrivateDsaKey, 'rsa', 'Cannot get dsa data from key file'),
        (openssl.PrivateRsaKey, 'enc', 'Cannot read key'),
        (openssl.PrivateRsaKey, 'rsa_pub', 'Cannot read key'),
        (openssl.PrivateRsaKey, 'ssh', 'Cannot read key'),
        (openssl.PrivateDsaKey, 'dsa_params', 'Cannot read key'),
    ],
)
def test_load_failures(keys, cls, key_name, message):
    if key_name == 'ssh' and not os.path.exists(keys['ssh']):
        pytest.skip('needs ssh-keygen')
    with pytest.raises(ValueError) as e:
        cls(keys[key_name], True)
    assert str(e.value) == message
    # no pass phrase is ever asked for without a terminal
    with pytest.raises(ValueError):
        cls(keys[key_name], query_passwd=False)


def test_path_checks(tmp_path):
    with pytest.raises(ValueError) as e:
        openssl.PrivateRsaKey(b'/no/such/key')
    assert str(e.value) == "Path b'/no/such/key' does not exist"
    with pytest.raises(ValueError) as e:
        openssl.PrivateDsaKey(str(tmp_path).encode())
    assert str(e.value) in ('Cannot load file', 'Cannot read key')
    with pytest.raises(TypeError):
        openssl.PrivateRsaKey('/some/text/path')
    with pytest.raises(TypeError):
        openssl.PrivateRsaKey()
    with pytest.raises(TypeError):
        openssl.PrivateRsaKey(b'a', True, 3)


def test_not_picklable_and_digest_types(keys):
    key = openssl.PrivateRsaKey(keys['rsa'])
    with pytest.raises(TypeError) as e:
        pickle.dumps(key)
    assert str(e.value) == 'no default __reduce__ due to non-trivial __cinit__'
    with pytest.raises(TypeError):
        key.sign('text digest')
    # OpenSSL refuses a digest of the wrong length
    assert key.sign(b'short') is None
    assert openssl.os is os
    assert {'sys', 'logging'} <= set(vars(openssl))
