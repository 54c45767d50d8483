import base64
import logging
import re
import shutil
import struct
import subprocess

import paramiko
import pytest

import library.python.ssh_sign as ssh_sign

from __tests__.library.python.ssh_sign.tests.fake_agent import FakeAgent, certificate_blob

pytestmark = pytest.mark.skipif(not shutil.which('openssl'), reason='needs the openssl tool')


def _run(*args):
    subprocess.run(args, check=True, stdout=subprocess.PIPE, stderr=subprocess.PIPE)


@pytest.fixture(scope='module')
def key_files(tmp_path_factory):
    d = tmp_path_factory.mktemp('keys')
    rsa, dsa, params, pkcs8 = str(d / 'id_rsa'), str(d / 'id_dsa'), str(d / 'params'), str(d / 'pkcs8')
    # the traditional PEM forms, which the SSH library reads too
    _run('openssl', 'genpkey', '-algorithm', 'RSA', '-pkeyopt', 'rsa_keygen_bits:2048', '-out', pkcs8)
    _run('openssl', 'pkey', '-in', pkcs8, '-traditional', '-out', rsa)
    _run('openssl', 'genpkey', '-genparam', '-algorithm', 'DSA', '-pkeyopt', 'dsa_paramgen_bits:1024',
         '-pkeyopt', 'dsa_paramgen_q_bits:160', '-out', params)
    _run('openssl', 'genpkey', '-paramfile', params, '-out', pkcs8)
    _run('openssl', 'pkey', '-in', pkcs8, '-traditional', '-out', dsa)
    return {'rsa': rsa, 'dsa': dsa}


@pytest.fixture
def home(tmp_path, monkeypatch):
    monkeypatch.setenv('HOME', str(tmp_path))
    monkeypatch.delenv('SSH_AUTH_SOCK', raising=False)
    (tmp_path / '.ssh').mkdir()
    return tmp_path


def _b64u_decode(text):
    return base64.urlsafe_b64decode(text + b'=' * (-len(text) % 4))


def _public_rsa(key_file):
    return paramiko.RSAKey.from_private_key_file(key_file)


def test_rsa_key_file(key_files, home, caplog):
    caplog.set_level(logging.DEBUG, logger='library.python.ssh_sign')
    signatures = list(ssh_sign.sign('1600000000app1user1', keys=[key_files['rsa']]))
    assert len(signatures) == 1
    sig = signatures[0]
    assert sig.key_type == 'ssh-rsa'
    assert 'Could not load dsa key from {}: Cannot get dsa data from key file'.format(
        key_files['rsa'].encode()) in caplog.text

    public = _public_rsa(key_files['rsa'])
    assert _b64u_decode(sig.pub_key) == public.asbytes()
    raw = _b64u_decode(sig.sign)
    assert len(raw) == 256
    # the raw signature is PKCS #1 v1.5 with SHA-1 over the signed text
    m = paramiko.Message()
    m.add_string('ssh-rsa')
    m.add_string(raw)
    assert public.verify_ssh_sig(b'1600000000app1user1', paramiko.Message(m.asbytes()))
    for text in (sig.sign, sig.pub_key):
        assert re.match(b'^[A-Za-z0-9_-]+$', text)
    assert str(sig) == sig.sign.decode()
    assert repr(sig) == 'SSH Signature {!r} of key of type {!r}'.format(sig.sign, 'ssh-rsa')
    with pytest.raises(AttributeError):
        sig.other = 1


def test_dsa_key_file(key_files, home, tmp_path):
    sig = list(ssh_sign.sign(b'data', keys=[key_files['dsa'].encode()]))
    assert [s.key_type for s in sig] == ['ssh-dss']
    raw = _b64u_decode(sig[0].sign)
    assert len(raw) == 40
    # the blob verifies with the key's public part as an ssh-dss signature
    public = paramiko.DSSKey.from_private_key_file(key_files['dsa'])
    m = paramiko.Message()
    m.add_string('ssh-dss')
    m.add_string(raw)
    assert public.verify_ssh_sig(b'data', paramiko.Message(m.asbytes()))
    assert _b64u_decode(sig[0].pub_key) == public.asbytes()


def test_dsa_short_numbers_are_padded():
    class Short(object):
        def sign(self, digest):
            return b'255', b'65536'

    message = ssh_sign.DSAKey(Short()).sign_ssh_data(b'x').asbytes()
    strings = ssh_sign._split_ssh_strings(message)
    assert strings[0] == b'ssh-dss'
    assert strings[1] == b'\x00' * 19 + b'\xff' + b'\x00' * 17 + b'\x01\x00\x00'


def test_files_missing_and_order(key_files, home, caplog):
    caplog.set_level(logging.DEBUG, logger='library.python.ssh_sign')
    found = list(ssh_sign.sign('x', keys=['/missing/key', key_files['dsa'], key_files['rsa']]))
    assert [s.key_type for s in found] == ['ssh-dss', 'ssh-rsa']
    assert "/missing/key doesn't exist" in caplog.text


def test_default_files_without_agent(key_files, home, caplog):
    caplog.set_level(logging.DEBUG, logger='library.python.ssh_sign')
    assert list(ssh_sign.sign('x')) == []
    shutil.copy(key_files['rsa'], str(home / '.ssh' / 'id_rsa'))
    shutil.copy(key_files['rsa'], str(home / '.ssh' / 'id_dsa'))
    found = list(ssh_sign.sign('x', keys=[]))
    # id_dsa holds an RSA key and is only tried as DSA
    assert [s.key_type for s in found] == ['ssh-rsa']
    assert 'trying to load key from SSH agent' in caplog.text
    assert 'trying to load RSA key from {}'.format(home / '.ssh' / 'id_rsa') in caplog.text


def test_agent_keys_first_and_lazy(key_files, home, monkeypatch, scratch_dir):
    shutil.copy(key_files['rsa'], str(home / '.ssh' / 'id_rsa'))
    agent_key = paramiko.RSAKey.generate(1024)
    cert_key = paramiko.RSAKey.generate(1024)
    with FakeAgent(scratch_dir / 'agent.sock', [agent_key, cert_key], blobs={1: certificate_blob(cert_key)}) as agent:
        monkeypatch.setenv('SSH_AUTH_SOCK', agent.path)
        walk = ssh_sign.sign('payload')
        first = next(walk)
        assert first.key_type == 'ssh-rsa'
        assert _b64u_decode(first.pub_key) == agent_key.asbytes()
        assert agent.sign_requests == [(agent_key.asbytes(), b'payload', 0)]
        second = next(walk)
        assert second.key_type == 'ssh-rsa-cert-v01@openssh.com'
        third = next(walk)
        assert _b64u_decode(third.pub_key) == _public_rsa(key_files['rsa']).asbytes()
        assert list(walk) == []


def test_agent_refusal_and_failure(key_files, home, monkeypatch, caplog, scratch_dir):
    keys = [paramiko.RSAKey.generate(1024), paramiko.RSAKey.generate(1024)]
    with FakeAgent(scratch_dir / 'refusing.sock', keys, refuse=[0]) as agent:
        monkeypatch.setenv('SSH_AUTH_SOCK', agent.path)
        found = list(ssh_sign.sign('payload'))
        assert [_b64u_decode(s.pub_key) for s in found] == [keys[1].asbytes()]
        assert 'Unable to sign with agent key' in caplog.text

    with FakeAgent(scratch_dir / 'garbage.sock', keys, garbage=True) as agent:
        monkeypatch.setenv('SSH_AUTH_SOCK', agent.path)
        assert list(ssh_sign.sign('payload')) == []
        assert 'could not get keys from agent' in caplog.text


def test_b64u_and_loaders(key_files, caplog):
    assert ssh_sign.b64u_encode(b'\xfb\xff') == b'-_8'
    assert ssh_sign.b64u_encode(b'') == b''
    assert ssh_sign.load_rsa_from_file(key_files['dsa']) is None
    assert ssh_sign.load_dsa_from_file('/missing') is None
    assert isinstance(ssh_sign.load_rsa_from_file(key_files['rsa']), paramiko.PKey)


def test_malformed_signature_message():
    with pytest.raises(paramiko.SSHException):
        ssh_sign._split_ssh_strings(struct.pack('>I', 10) + b'short')
    assert ssh_sign._split_ssh_strings(b'') == []
