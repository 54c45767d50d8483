import shutil
import subprocess
import time

import pytest
import requests

import library.python.oauth as oauth

from __tests__.library.python.ssh_sign.tests.fake_http import FakeHttpService, closed_port_url


class _Sig(object):
    def __init__(self, text, key_type='ssh-rsa', pub_key=b'PUB'):
        self.text = text
        self.key_type = key_type
        self.pub_key = pub_key

    def __str__(self):
        return self.text


@pytest.fixture
def signatures(monkeypatch):
    """Replaces the SSH signing with a list of prepared signatures; records the signed texts."""
    state = {'signatures': [], 'texts': [], 'consumed': 0}

    def fake_sign(data, keys=None, query_passwd=True):
        state['texts'].append((data, keys, query_passwd))
        for sig in state['signatures']:
            state['consumed'] += 1
            yield sig

    monkeypatch.setattr(oauth, '_ssh_sign', fake_sign)
    return state


@pytest.fixture
def service(monkeypatch):
    answers = []

    def respond(request):
        return answers.pop(0)

    with FakeHttpService(respond) as svc:
        svc.answers = answers
        monkeypatch.setattr(oauth, 'OAUTH_URL', svc.url + '/')
        yield svc


def test_illegal_users_send_nothing(signatures, service):
    for login in ('root', 'drovik'):
        assert oauth.get_token('app', 'secret', login=login) is None
        with pytest.raises(oauth.Error) as e:
            oauth.get_token('app', 'secret', login=login, raise_errors=True)
        assert str(e.value) == 'No SSH keys could be found for ' + login
    assert signatures['texts'] == [] and service.requests == []


def test_second_key_accepted(signatures, service, monkeypatch):
    monkeypatch.setattr(time, 'time', lambda: 1600000000.7)
    signatures['signatures'] = [_Sig('sig1'), _Sig('sig2'), _Sig('sig3')]
    service.answers.extend([
        (401, {'error': 'invalid_grant', 'error_description': 'bad signature'}),
        (200, {'access_token': 'TOKEN'}),
    ])
    token = oauth.get_token('app1', 'the-secret', login='user1', keys=['/k'], query_passwd=False)
    assert token == 'TOKEN'
    assert signatures['texts'] == [('1600000000app1user1', ['/k'], False)]
    assert signatures['consumed'] == 2
    forms = [r.form() for r in service.requests]
    assert [r.path for r in service.requests] == ['/token', '/token']
    assert forms[0] == {
        'grant_type': 'ssh_key', 'client_id': 'app1', 'client_secret': 'the-secret', 'login': 'user1',
        'ts': '1600000000', 'ssh_sign': 'sig1',
    }
    assert forms[1]['ssh_sign'] == 'sig2' and forms[1]['ts'] == forms[0]['ts']


@pytest.mark.parametrize(
    'device_id, device_name, expected',
    [
        (None, 'laptop', {}),
        ('dev1', None, {'device_id': 'dev1'}),
        ('dev1', 'laptop', {'device_id': 'dev1', 'device_name': 'laptop'}),
    ],
)
def test_device_fields(signatures, service, device_id, device_name, expected):
    signatures['signatures'] = [_Sig('s')]
    service.answers.append((200, {'access_token': 't'}))
    oauth.get_token('a', 'b', login='u', device_id=device_id, device_name=device_name)
    form = service.requests[0].form()
    assert {k: v for k, v in form.items() if k.startswith('device')} == expected


def test_certificate_adds_public_cert(signatures, service):
    signatures['signatures'] = [_Sig('s1', 'ssh-rsa-cert-v01@openssh.com', b'CERTBLOB'), _Sig('s2')]
    service.answers.extend([(403, 'not json'), (200, {'access_token': 't'})])
    assert oauth.get_token('a', 'b', login='u') == 't'
    first, second = (r.form() for r in service.requests)
    assert first['public_cert'] == 'CERTBLOB'
    assert 'public_cert' not in second


def test_all_keys_refused(signatures, service):
    signatures['signatures'] = [_Sig('s1'), _Sig('s2')]
    service.answers.extend([(400, {'error': 'x'}), (502, 'gateway down')])
    assert oauth.get_token('a', 'b', login='u') is None
    service.answers.extend([(400, {'error': 'invalid_grant', 'error_description': 'bad signature'}), (502, 'down')])
    with pytest.raises(oauth.OAuthError) as e:
        oauth.get_token('a', 'b', login='u', raise_errors=True)
    assert e.value.status_code == 502 and e.value.error is None
    assert str(e.value) == "OAuth error 'unknown' (http code 502)"


def test_no_keys(signatures, service):
    assert oauth.get_token('a', 'b', login='u') is None
    with pytest.raises(oauth.Error) as e:
        oauth.get_token('a', 'b', login='u', raise_errors=True)
    assert str(e.value) == 'No SSH keys found' and type(e.value) is oauth.Error
    assert service.requests == []


def test_oauth_error_text():
    e = oauth.OAuthError(400, 'invalid_grant', 'bad signature')
    assert str(e) == "OAuth error 'invalid_grant' (http code 400): bad signature"
    assert (e.status_code, e.error, e.error_description) == (400, 'invalid_grant', 'bad signature')
    assert str(oauth.OAuthError(500, '', '')) == "OAuth error 'unknown' (http code 500)"
    assert isinstance(e, oauth.Error)


def test_transport_and_answer_errors_reach_caller(signatures, monkeypatch):
    signatures['signatures'] = [_Sig('s')]
    monkeypatch.setattr(oauth, 'OAUTH_URL', closed_port_url())
    with pytest.raises(requests.ConnectionError):
        oauth.get_token('a', 'b', login='u')
    monkeypatch.setattr(oauth, 'OAUTH_URL', None)
    with pytest.raises(oauth.Error):
        oauth.get_token('a', 'b', login='u')


def test_success_without_token_field(signatures, service):
    signatures['signatures'] = [_Sig('s')]
    service.answers.append((200, {'other': 1}))
    with pytest.raises(KeyError):
        oauth.get_token('a', 'b', login='u')


def test_password_grant(service, monkeypatch):
    monkeypatch.setattr(oauth.getpass, 'getpass', lambda prompt='Password: ': 'typed')
    monkeypatch.setattr(oauth.getpass, 'getuser', lambda: 'me')
    service.answers.append((200, {'access_token': 'pw-token'}))
    session = requests.Session()
    assert oauth.get_token_by_password('a', 'b', session=session) == 'pw-token'
    assert service.requests[0].form() == {
        'grant_type': 'password', 'client_id': 'a', 'client_secret': 'b', 'username': 'me', 'password': 'typed',
    }
    service.answers.append((401, {'error': 'invalid_grant'}))
    with pytest.raises(oauth.OAuthError) as e:
        oauth.get_token_by_password('a', 'b', login='root', password='p')
    assert str(e.value) == "OAuth error 'invalid_grant' (http code 401)"
    service.answers.append((401, {'error': 'invalid_grant'}))
    assert oauth.get_token_by_password('a', 'b', login='root', password='p', raise_errors=False) is None
    assert service.requests[1].form()['username'] == 'root'


@pytest.mark.skipif(not shutil.which('openssl'), reason='needs the openssl tool')
def test_real_signature_with_key_file(service, tmp_path, monkeypatch):
    key = str(tmp_path / 'id_rsa')
    subprocess.run(['openssl', 'genpkey', '-algorithm', 'RSA', '-out', key], check=True, stdout=subprocess.PIPE)
    service.answers.append((200, {'access_token': 'real'}))
    assert oauth.get_token('app', 'sec', login='user', keys=[key]) == 'real'
    sent = service.requests[0].form()
    assert len(sent['ssh_sign']) == 342 and '=' not in sent['ssh_sign']
