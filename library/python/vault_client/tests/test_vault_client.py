import base64
import hashlib
import io
import json
import logging
import re
import shutil
import subprocess

import paramiko
import pytest
import requests

import library.python.vault_client as vault_client
from library.python.vault_client import auth, errors, instances, utils
from library.python.vault_client.client import VaultClient

from __tests__.library.python.ssh_sign.tests.fake_agent import FakeAgent
from __tests__.library.python.ssh_sign.tests.fake_http import FakeHttpService, closed_port_url


@pytest.fixture(scope='module')
def rsa_keys():
    return [paramiko.RSAKey.generate(1024) for _ in range(3)]


class FakeVault(object):
    """Answers from a queue (default: 200 {"status": "ok"}); verifies SSH signatures
    of the keys it trusts and refuses the others with 401 rsa_signature_error."""

    def __init__(self, trusted=()):
        self.trusted = list(trusted)
        self.answers = []
        self.verified = []
        self.http = FakeHttpService(self._respond)
        self.url = self.http.url
        self.requests = self.http.requests

    def _respond(self, request):
        signature = request.headers.get('X-Vq-Rsa-Signature')
        if signature is not None:
            signed = '{}\n{}\n{}\n{}\n{}\n'.format(
                request.method, self.url + request.path + '?' + request.query, request.body.decode('utf-8'),
                request.headers['X-Vq-Rsa-Timestamp'], request.headers['X-Vq-Rsa-Login'],
            ).encode('utf-8')
            digest = hashlib.sha256(signed).hexdigest().encode('ascii')
            blob = paramiko.Message(base64.urlsafe_b64decode(signature))
            ok = [k for k in self.trusted if k.verify_ssh_sig(digest, paramiko.Message(blob.asbytes()))]
            self.verified.append(bool(ok))
            if not ok:
                return 401, {'status': 'error', 'code': 'rsa_signature_error'}
        if self.answers:
            return self.answers.pop(0)
        return 200, {'status': 'ok'}

    def close(self):
        self.http.close()


@pytest.fixture
def vault():
    v = FakeVault()
    yield v
    v.close()


@pytest.fixture
def no_agent(monkeypatch):
    monkeypatch.delenv('SSH_AUTH_SOCK', raising=False)


def _client(vault, **kwargs):
    kwargs.setdefault('rsa_auth', False)
    return VaultClient(host=vault.url + '/', **kwargs)


# Construction and key providers


def test_construction_defaults(vault, no_agent):
    client = _client(vault, authorization='OAuth secret-token')
    assert client.host == vault.url
    assert client.timeout == 5 and client.rsa_auth is None
    assert client.user_agent.startswith('CorvithVaultClient/1.5.2 (')
    assert VaultClient.get_client_version() == '1.5.2' == vault_client.__version__
    assert isinstance(client.native_client, requests.Session) and client.native_client.verify is True
    assert 'secret-token' not in repr(client)
    assert VaultClient.create_native_client(False).verify is False
    assert vault.requests == []


@pytest.mark.parametrize('rsa_auth', [False, None, 0, ''])
def test_rsa_auth_off(vault, rsa_auth):
    assert _client(vault, rsa_auth=rsa_auth).rsa_auth is None


def test_rsa_auth_kinds(vault, rsa_keys, caplog, scratch_dir):
    provider = auth.BaseRSAAuth()
    assert _client(vault, rsa_auth=provider).rsa_auth is provider
    with FakeAgent(scratch_dir / 'agent.sock', rsa_keys[:2]):
        for value, key_num in ((True, True), (2, 2)):
            built = _client(vault, rsa_auth=value, rsa_login='u').rsa_auth
            assert isinstance(built, auth.RSASSHAgentAuth) and built.key_num is key_num
            built.ssh_agent.close()
    pem = io.StringIO()
    rsa_keys[0].write_private_key(pem)
    with caplog.at_level(logging.WARNING, logger='vault_client'):
        built = _client(vault, rsa_auth=pem.getvalue()).rsa_auth
    assert isinstance(built, auth.RSAPrivateKeyAuth)
    assert 'RSA private key passed without explicit passing rsa_login' in caplog.text
    with pytest.raises(errors.ClientUnknownRSAAuthType):
        _client(vault, rsa_auth=3.5)


def test_private_key_provider(rsa_keys, tmp_path):
    pem = io.StringIO()
    rsa_keys[0].write_private_key(pem)
    keys = auth.RSAPrivateKeyAuth(pem.getvalue())()
    assert [k.asbytes() for k in keys] == [rsa_keys[0].asbytes()]

    encrypted = io.StringIO()
    rsa_keys[0].write_private_key(encrypted, password='pass-phrase')
    with pytest.raises(errors.ClientRsaKeyRequiredPassword) as e:
        auth.RSAPrivateKeyAuth(encrypted.getvalue())
    assert isinstance(e.value, paramiko.PasswordRequiredException)
    with pytest.raises(errors.ClientInvalidRsaPrivateKey) as e:
        auth.RSAPrivateKeyAuth('-----BEGIN RSA PRIVATE KEY-----\nsecret-material\n-----END RSA PRIVATE KEY-----\n')
    assert 'secret-material' not in str(e.value) and e.value.__context__ is None
    assert isinstance(e.value, paramiko.SSHException)

    if shutil.which('ssh-keygen'):
        path = str(tmp_path / 'key')
        subprocess.run(['ssh-keygen', '-q', '-t', 'rsa', '-b', '1024', '-N', '', '-f', path], check=True)
        with open(path) as f:
            text = f.read()
        assert text.startswith('-----BEGIN OPENSSH PRIVATE KEY-----')
        assert len(auth.RSAPrivateKeyAuth(text)()) == 1


@pytest.fixture
def agent_env(monkeypatch, rsa_keys, scratch_dir):
    agents = []

    def start(keys, **kwargs):
        agent = FakeAgent(scratch_dir / 'agent{}.sock'.format(len(agents)), keys, **kwargs)
        agents.append(agent)
        monkeypatch.setenv('SSH_AUTH_SOCK', agent.path)
        return agent

    yield start
    for agent in agents:
        agent.close()


def test_agent_providers(rsa_keys, agent_env):
    agent_env(rsa_keys[:2])
    all_keys = auth.RSASSHAgentAuth(key_num=True, ssh_agent=paramiko.Agent())
    assert [k.asbytes() for k in all_keys()] == [k.asbytes() for k in rsa_keys[:2]]
    assert auth.RSASSHAgentAuth(key_num=1)()[0].asbytes() == rsa_keys[1].asbytes()
    for bad in (2, -1):
        with pytest.raises(errors.ClientInvalidRsaKeyNumber) as e:
            auth.RSASSHAgentAuth(key_num=bad)()
        assert e.value.message == 'RSA key number is out of range ({})'.format(bad)

    agent_env([])
    with pytest.raises(errors.ClientNoKeysInSSHAgent) as e:
        auth.RSASSHAgentAuth()()
    assert e.value.message == "No keys in the SSH Agent. Check output of 'ssh-add -l' command"
    assert isinstance(e.value, errors.ClientRsaKeysNotFound)

    agent_env(rsa_keys, garbage=True)
    with pytest.raises(paramiko.SSHException):
        auth.RSASSHAgentAuth()

    class Broken(object):
        def get_keys(self):
            raise paramiko.SSHException('agent went away')

    with pytest.raises(errors.ClientSSHAgentError) as e:
        auth.BaseSSHAgentAuth(ssh_agent=Broken()).fetch_keys()
    assert e.value.message == 'agent went away'


def test_key_hash_provider(rsa_keys, agent_env):
    agent_env(rsa_keys[:2])
    blob = rsa_keys[1].asbytes()
    sha256 = base64.b64encode(hashlib.sha256(blob).digest()).decode().rstrip('=')
    sha1 = base64.b64encode(hashlib.sha1(blob).digest()).decode().rstrip('=')
    md5 = ':'.join('{:02x}'.format(b) for b in hashlib.md5(blob).digest())
    for given in (' SHA256:' + sha256 + ' ', sha256, 'MD5:' + md5, md5, 'SHA1:' + sha1):
        provider = auth.RSASSHAgentHash(given)
        assert [k.asbytes() for k in provider()] == [blob]
    with pytest.raises(errors.ClientUnknownKeyHashType) as e:
        auth.RSASSHAgentHash(' ' + 'a' * 20 + ' ')
    assert e.value.message == 'Unknown RSA key hash type ({})'.format('a' * 20)
    missing = 'SHA256:' + 'A' * 43
    with pytest.raises(errors.ClientRsaKeyHashNotFound) as e:
        auth.RSASSHAgentHash(missing)()
    assert e.value.message == 'RSA key with such hash is not found in the agent ({})'.format(missing)


# Transport and signing


def test_authorization_header_without_signing(vault, rsa_keys, agent_env):
    agent = agent_env(rsa_keys[:1])
    client = VaultClient(host=vault.url, authorization='OAuth tok', service_ticket='st', user_ticket=None)
    assert isinstance(client.rsa_auth, auth.RSASSHAgentAuth)
    vault.answers.append((200, {'status': 'ok', 'secret': {}}))
    assert client.get_secret('sec-1') == {}
    request = vault.requests[0]
    assert request.headers['Authorization'] == 'OAuth tok'
    assert request.headers['X-Vq-Service-Ticket'] == 'st'
    assert 'X-Vq-Rsa-Signature' not in request.headers and agent.sign_requests == []
    assert len(request.headers['X-Request-Id']) == 32
    assert request.headers['User-Agent'] == client.user_agent


def test_signed_request_with_agent_key_number(vault, rsa_keys, agent_env):
    agent_env(rsa_keys)
    vault.trusted = [rsa_keys[2]]
    client = VaultClient(host=vault.url, rsa_auth=2, rsa_login='robot')
    vault.answers.append((200, {'status': 'ok', 'secret': {'uuid': 'sec-1'}}))
    assert client.get_secret('sec-1', page=1) == {'uuid': 'sec-1'}
    request = vault.requests[0]
    assert vault.verified == [True]
    assert request.headers['X-Vq-Rsa-Login'] == 'robot'
    assert request.json() == {'page': 1}
    assert request.headers['Content-Type'] == 'application/json'


def test_second_key_after_refusal(vault, rsa_keys, agent_env, monkeypatch):
    agent_env(rsa_keys[:2])
    vault.trusted = [rsa_keys[1]]
    class Clock(object):
        now = 999.5

        @classmethod
        def time(cls):
            cls.now += 1
            return cls.now

    monkeypatch.setattr(vault_client.client, 'time', Clock)
    monkeypatch.setenv('SUDO_USER', 'sudoer')
    client = VaultClient(host=vault.url)
    vault.answers.append((200, {'status': 'ok', 'secret': {'uuid': 'sec-1'}}))
    assert client.get_secret('sec-1') == {'uuid': 'sec-1'}
    first, second = vault.requests
    assert vault.verified == [False, True]
    assert first.headers['X-Request-Id'] == second.headers['X-Request-Id']
    assert (first.headers['X-Vq-Rsa-Timestamp'], second.headers['X-Vq-Rsa-Timestamp']) == ('1000', '1001')
    assert second.headers['X-Vq-Rsa-Login'] == 'sudoer'

    vault.trusted = []
    with pytest.raises(errors.ClientError) as e:
        client.get_secret('sec-1')
    assert e.value.code == 'rsa_signature_error' and e.value.request_id == client._last_request_id
    assert len(vault.requests) == 4


def test_private_key_signing_and_url_question_mark(vault, rsa_keys):
    pem = io.StringIO()
    rsa_keys[0].write_private_key(pem)
    vault.trusted = [rsa_keys[0]]
    client = VaultClient(host=vault.url, rsa_auth=pem.getvalue(), rsa_login='me')
    response = client._call_native_client('get', vault.url + '/1/x/??', params={'b': '1 2', 'a': 'é'})
    assert response.status_code == 200 and vault.verified == [True]
    assert vault.requests[0].target == '/1/x/?b=1+2&a=%C3%A9'
    client._call_native_client('get', vault.url + '/1/y/', skip_headers=True)
    assert vault.verified == [True, True]
    assert 'X-Request-Id' not in vault.requests[1].headers


def test_no_keys_and_refused_agent_key(vault, rsa_keys, agent_env):
    class Empty(auth.BaseRSAAuth):
        pass

    with pytest.raises(errors.ClientRsaKeysNotFound) as e:
        VaultClient(host=vault.url, rsa_auth=Empty()).get_secret('sec-1')
    assert e.value.message == 'RSA keys not found'

    agent = agent_env(rsa_keys[:2], refuse=[0])
    vault.trusted = rsa_keys[:2]
    with pytest.raises(errors.ClientWrappedError) as e:
        VaultClient(host=vault.url).get_secret('sec-1')
    assert isinstance(e.value, paramiko.SSHException) and isinstance(e.value, errors.ClientError)
    assert len(agent.sign_requests) == 1 and vault.requests == []


def test_connection_failure_is_wrapped(no_agent):
    client = VaultClient(host=closed_port_url(), authorization='OAuth secret-token', rsa_auth=False)
    with pytest.raises(errors.ClientWrappedError) as e:
        client.get_status()
    assert isinstance(e.value, requests.ConnectionError)
    assert isinstance(e.value.base_error, requests.ConnectionError)
    assert e.value.exc_info[1] is e.value.base_error
    with pytest.raises(errors.ClientWrappedError):
        client.get_secret('sec-1')
    assert 'secret-token' not in str(e.value)


def test_serialize_request(vault):
    client = _client(vault)
    assert client._serialize_request('get', 'http://h/p/?', '', '17', 'me') == b'GET\nhttp://h/p/?\n\n17\nme\n'
    assert client._serialize_request('post', 'u', '{"a": 1}', 1, 'x') == b'POST\nu\n{"a": 1}\n1\nx\n'


# Answers


def test_validate_response(vault, caplog):
    client = _client(vault)
    vault.answers.extend([
        (503, 'x' * 300 + 'y' * 300),
        (400, 'not json'),
        (200, {'status': 'error', 'code': 'not_found', 'api_request_id': 'srv-1'}),
        (404, {'code': 'nope'}),
        (200, {'status': 'warning'}),
        (200, {'status': 'warning', 'warning_message': 'careful'}),
    ])
    with pytest.raises(errors.ClientError) as e:
        client.get_status()
    assert len(e.value.response_body) == 517 and e.value.response_body[256:261] == '<...>'
    assert e.value.http_status == 503 and e.value.request_id == client._last_request_id
    with pytest.raises(errors.ClientError) as e:
        client.get_status()
    assert e.value.kwargs == {'code': 'error', 'message': 'api failed'}
    assert str(e.value) == str({'code': 'error', 'message': 'api failed'})
    with pytest.raises(errors.ClientError) as e:
        client.get_status()
    assert e.value.request_id == 'srv-1' and e.value.code == 'not_found'
    with pytest.raises(errors.ClientError) as e:
        client.get_status()
    assert e.value.request_id == client._last_request_id
    with caplog.at_level(logging.WARNING, logger='vault_client'):
        client.get_status()
        client.get_status()
    assert 'Warning: request  is somehow wrong' in caplog.text
    assert 'Warning: careful' in caplog.text


def test_values(vault, caplog):
    client = _client(vault)
    assert client.unpack_value({'a': 1, 'b': 2}) == [{'key': 'a', 'value': 1}, {'key': 'b', 'value': 2}]
    native = [{'key': 'a', 'value': 1}]
    assert client.unpack_value(native) is native
    with pytest.raises(errors.ClientError) as e:
        client.unpack_value(42)
    assert e.value.message == 'Unknown value format'

    version = [
        {'key': 'user', 'value': 'u'},
        {'key': 'file', 'value': base64.b64encode(b'\x00bin').decode(), 'encoding': 'base64'},
        {'key': 'user', 'value': 'v'},
    ]
    with caplog.at_level(logging.WARNING, logger='vault_client'):
        assert client.pack_value(version, decode_files=True) == {'user': 'v', 'file': b'\x00bin'}
        assert client.pack_value(version, decode_files=False)['file'] == version[1]['value']
        assert 'without decoding file value' not in caplog.text
        assert client.pack_value(version)['file'] == version[1]['value']
        assert 'Add decode_files=True to the VaultClient constructor' in caplog.text
    assert _client(vault, decode_files=True).pack_value(version)['file'] == b'\x00bin'


# Operations


def _json_bodies(vault):
    return [(r.method, r.path, r.json() if r.body else None) for r in vault.requests]


def test_operation_requests(vault):
    client = _client(vault, authorization='OAuth t')
    answers = [
        {'secrets': ['s']}, {'uuid': 'sec-2'}, {'secret_version': 'ver-1'}, {'version': 'ver-2'},
        {'version': 'ver-3'}, {}, {}, {}, {'bundles': []}, {'bundle_version': 'bve-1'},
    ]
    vault.answers.extend((200, dict(a, status='ok')) for a in answers)
    assert client.list_secrets() == ['s']
    assert client.create_secret('name', tags='a,b') == 'sec-2'
    assert client.create_secret_version('sec-2', {'k': 'v'}, ttl=0) == 'ver-1'
    assert client.create_diff_version('ver-1', [{'key': 'k'}], check_head=False) == 'ver-2'
    assert client.create_diff_version('ver-1', [], check_head=True) == 'ver-3'
    assert client.add_user_role_to_secret('sec-2', 'reader', uid=1) is True
    assert client.delete_user_role_from_secret('sec-2', 'owner', login='x') is True
    assert client.update_version('ver-1', state='hidden') is True
    assert client.list_bundles() == []
    assert client.create_bundle_version('bun-1', ['ver-1']) == 'bve-1'
    assert _json_bodies(vault) == [
        ('GET', '/1/secrets/', {'asc': False, 'yours': False, 'with_hidden_secrets': False, 'with_brenn_apps': False}),
        ('POST', '/1/secrets/', {'name': 'name', 'tags': 'a,b'}),
        ('POST', '/1/secrets/sec-2/versions/', {'value': [{'key': 'k', 'value': 'v'}], 'ttl': 0}),
        ('POST', '/1/versions/ver-1/', {'diff': [{'key': 'k'}]}),
        ('POST', '/1/versions/ver-1/', {'diff': [], 'check_head': 'true'}),
        ('POST', '/1/secrets/sec-2/roles/', {'uid': 1, 'role': 'READER'}),
        ('DELETE', '/1/secrets/sec-2/roles/', {'role': 'OWNER', 'login': 'x'}),
        ('PATCH', '/1/versions/ver-1/', {'state': 'hidden'}),
        ('GET', '/1/bundles/', {'asc': False}),
        ('POST', '/1/bundles/bun-1/versions/', {'secret_versions': ['ver-1']}),
    ]
    with pytest.raises(errors.ClientError):
        client.add_user_role_to_secret('sec-2', None)


def test_get_version_packing(vault):
    client = _client(vault)
    native = [{'key': 'f', 'value': base64.b64encode(b'data').decode(), 'encoding': 'base64'}]
    for _ in range(3):
        vault.answers.append((200, {'status': 'ok', 'version': {'version': 'ver-1', 'value': list(native)}}))
    assert client.get_version('ver-1', decode_files=True)['value'] == {'f': b'data'}
    assert client.get_version('ver-1', packed_value=False)['value'] == native
    assert client.get_version('xyz-1')['value'] == native
    vault.answers.append((200, {'status': 'ok', 'version': {'secret_versions': [{'value': [{'key': 'a', 'value': 'b'}]}]}}))
    assert client.get_version('bve-1')['secret_versions'][0]['value'] == {'a': 'b'}
    assert [r.path for r in vault.requests][:1] == ['/1/versions/ver-1/']
    raw = client.get_version('sec-1', return_raw=True)
    assert isinstance(raw, requests.Response)


def test_tokens(vault, caplog):
    client = _client(vault, authorization='OAuth t', service_ticket='svc-ticket')
    vault.answers.extend([
        (200, {'status': 'ok', 'token': 'tok'}),
        (200, {'status': 'ok', 'token_info': {'a': 1}, 'owners': [1]}),
        (200, {'status': 'ok', 'secrets': [{'value': []}]}),
        (200, {'status': 'ok', 'result': ['revoked']}),
        (200, {'status': 'ok', 'access': 'denied'}),
    ])
    assert client.create_token('sec-1', comment='c') == ('tok', None)
    assert client.get_token_info(token='tok') == {'token_info': {'a': 1}, 'owners': [1]}
    requests_ = [vault_client.TokenizedRequest('tok', secret_version='ver-1')]
    with caplog.at_level(logging.WARNING, logger='vault_client'):
        assert client.send_tokenized_requests(requests_) == [{'value': []}]
    assert 'send_tokenized_requests: The consumer must pass the consumer parameter' in caplog.text
    assert client.send_tokenized_revoke_requests(requests_, consumer='app.1.0') == ['revoked']
    assert client.can_user_read_secret('sec-1', 42) is False

    tokenized = vault.requests[2]
    assert tokenized.path == '/1/tokens/' and tokenized.query == ''
    assert 'Authorization' not in tokenized.headers and 'X-Vq-Rsa-Signature' not in tokenized.headers
    assert tokenized.headers['X-Vq-Service-Ticket'] == 'svc-ticket'
    assert tokenized.json() == {'tokenized_requests': [{
        'token': 'tok', 'secret_version': 'ver-1', 'signature': None, 'service_ticket': None,
        'secret_uuid': None, 'uid': None}]}
    assert vault.requests[3].target == '/1/tokens/revoke/?consumer=app.1.0'
    readers = vault.requests[4]
    assert readers.path == '/1/secrets/sec-1/readers/42/' and 'Authorization' not in readers.headers


def test_path_identifiers_are_encoded(vault):
    client = _client(vault)
    vault.answers.append((200, {'status': 'ok', 'secret': {}}))
    client.get_secret('a/b c')
    assert vault.requests[0].path == '/1/secrets/a%2Fb%20c/'
    for bad in ('..', '.', '', None, True, 1.5):
        with pytest.raises(errors.ClientError):
            client.get_secret(bad)
    assert len(vault.requests) == 1


def test_status_and_instances(vault, caplog, monkeypatch):
    vault.answers.append((200, {'status': 'ok', 'is_deprecated_client': True}))
    with caplog.at_level(logging.WARNING, logger='vault_client'):
        client = instances.Custom(vault.url, check_status=True, rsa_auth=False)
    assert 'please, update your Vault client (1.5.2) as soon as possible!' in caplog.text
    assert vault.requests[0].path == '/status/'
    assert client.ping().status_code == 200
    monkeypatch.setattr(instances, 'VAULT_PRODUCTION_API', None)
    with pytest.raises(errors.ClientError):
        instances.Production(rsa_auth=False)
    monkeypatch.setattr(instances, 'VAULT_TESTING_API', vault.url)
    assert instances.Testing(check_status=False, rsa_auth=False).host == vault.url


def test_utils():
    assert utils.noneless_dict({'a': None, 'b': False, 'c': 0, 'd': ''}) == {'b': False, 'c': 0, 'd': ''}
    assert utils.merge_dicts(None, {'a': 1}, None, {'a': 2, 'b': 3}) == {'a': 2, 'b': 3}
    assert utils.default_hash(b'abc') == hashlib.sha256(b'abc').hexdigest()
    assert len(utils.token_bytes()) == 32 and len(utils.token_bytes(None)) == 32
    assert re.match('^[0-9a-f]{16}$', utils.token_hex(8)) and utils.token_hex(8) != utils.token_hex(8)


def test_error_texts():
    assert str(errors.BaseError()) == ''
    e = errors.ClientError(code='x', message='m')
    assert str(e) == str({'code': 'x', 'message': 'm'}) and e.kwargs == {'code': 'x', 'message': 'm'}
    with pytest.raises(AttributeError):
        e.missing
    wrapped = errors.ClientWrappedError(ValueError())
    assert wrapped.message == 'ValueError()' and wrapped.exc_info is None
    assert errors.ClientInvalidRsaKeyNumber().message == 'RSA key number is out of range'
    assert errors.ClientSSHAgentError().message == 'SSH agent failed'
    assert json.loads(json.dumps(errors.ClientRsaKeysNotFound('m', extra=1).kwargs)) == {
        'code': 'error', 'message': 'm', 'extra': 1}
