import asyncio
import logging

import pytest
import requests

import kenv
import umbrexer
from umbrexer import environment, utils
from umbrexer.umbrexer import UmbrexDBFields, UmbrexErrors

from __tests__.library.python.ssh_sign.tests.fake_http import FakeHttpService, closed_port_url


# The timeout of calls to the loopback service, which answers in milliseconds on an idle machine.
PATIENCE = 60


class FakeUmbrex(object):
    def __init__(self):
        self.answers = []
        self.http = FakeHttpService(self._respond)
        self.url = self.http.url + '/umbrex/'
        self.requests = self.http.requests

    def _respond(self, request):
        if self.answers:
            return self.answers.pop(0)
        return 200, {'ok': True}

    def close(self):
        self.http.close()


@pytest.fixture
def service():
    s = FakeUmbrex()
    yield s
    s.close()


def _args(service, index=-1):
    request = service.requests[index]
    return request.form() if request.method == 'POST' else request.args


@pytest.mark.parametrize(
    'call, method, expected',
    [
        (lambda c: c.userinfo('1.2.3.4', uid=0, login='x'), 'GET',
         {'method': 'userinfo', 'format': 'json', 'userip': '1.2.3.4', 'login': 'x'}),
        (lambda c: c.userinfo('::ffff:10.0.0.1', uid=5), 'GET',
         {'method': 'userinfo', 'format': 'json', 'userip': '10.0.0.1', 'uid': '5'}),
        (lambda c: c.userinfo('1.2.3.4', suid=7, dbfields=[UmbrexDBFields.LOGIN, UmbrexDBFields.LANGUAGE]), 'GET',
         {'method': 'userinfo', 'format': 'json', 'userip': '1.2.3.4', 'suid': '7',
          'dbfields': 'accounts.login.uid,userinfo.lang.uid'}),
        (lambda c: c.login('1.2.3.4', 'pw', 'web', login='u'), 'POST',
         {'method': 'login', 'format': 'json', 'userip': '1.2.3.4', 'password': 'pw', 'authtype': 'web', 'login': 'u'}),
        (lambda c: c.sessionid('1.2.3.4', 'cookie', 'host.example'), 'GET',
         {'method': 'sessionid', 'format': 'json', 'sessionid': 'cookie', 'userip': '1.2.3.4', 'host': 'host.example'}),
        (lambda c: c.lcookie('lval'), 'GET', {'method': 'lcookie', 'format': 'json', 'l': 'lval'}),
        (lambda c: c.checkip('1.2.3.4', 'nets', dbfields=('a', 'b')), 'GET',
         {'method': 'checkip', 'format': 'json', 'ip': '1.2.3.4', 'nets': 'nets', 'dbfields': 'a,b'}),
        (lambda c: c.custom_method('GET', 'userinfo', extra='1'), 'GET',
         {'method': 'userinfo', 'format': 'json', 'extra': '1'}),
        (lambda c: c.userinfo('1.2.3.4', uid=1, method='override'), 'GET',
         {'method': 'override', 'format': 'json', 'userip': '1.2.3.4', 'uid': '1'}),
    ],
)
def test_requests(service, call, method, expected):
    client = umbrexer.Umbrex(url=service.url, timeout=PATIENCE, retries=0)
    assert call(client) == {'ok': True}
    assert service.requests[-1].method == method
    assert service.requests[-1].path == '/umbrex/'
    assert _args(service) == expected


def test_oauth_header_and_required_choice(service):
    client = umbrexer.Umbrex(url=service.url, timeout=PATIENCE)
    headers = {'X-Extra': '1'}
    client.oauth('127.0.0.1', 'tok', headers=headers)
    request = service.requests[0]
    assert request.headers['Authorization'] == 'OAuth tok' and request.headers['X-Extra'] == '1'
    assert headers == {'X-Extra': '1'}
    assert 'tok' not in request.target
    with pytest.raises(umbrexer.FieldRequiredError) as e:
        client.userinfo('1.2.3.4')
    assert str(e.value) == "choose from dict_keys(['uid', 'suid', 'login'])"
    with pytest.raises(umbrexer.UmbrexError) as e:
        client.custom_method('get', 'userinfo')
    assert str(e.value) == 'Unknown http method get'
    assert len(service.requests) == 1


@pytest.mark.parametrize(
    'exc_id, cls',
    [(21, umbrexer.AccessDenied), (9, umbrexer.TemporaryError), (10, umbrexer.TemporaryError),
     (2, umbrexer.InvalidParamsError), (1, umbrexer.UnknownError), (42, umbrexer.ResponseError),
     (0, umbrexer.ResponseError)],
)
def test_service_errors(service, caplog, exc_id, cls):
    caplog.set_level(logging.DEBUG, logger='umbrexer.umbrexer')
    service.answers.append((200, {'exception': {'id': exc_id, 'value': 'ACCESS_DENIED'}, 'error': 'no grants'}))
    with pytest.raises(umbrexer.ResponseError) as e:
        umbrexer.Umbrex(url=service.url, timeout=PATIENCE).userinfo('1.2.3.4', uid=1)
    assert type(e.value) is cls
    assert (e.value.id, e.value.value, e.value.error, str(e.value)) == (exc_id, 'ACCESS_DENIED', 'no grants', '<no grants>')
    assert 'Get error from umbrex: <' in caplog.text
    # a temporary error is not repeated
    assert len(service.requests) == 1


def test_sync_retries_and_http_errors(service):
    client = umbrexer.Umbrex(url=service.url, timeout=PATIENCE, retries=3, backoff_factor=0)
    service.answers.extend([(502, 'bad'), (502, 'bad'), (502, 'bad'), (200, {'uid': 1})])
    assert client.userinfo('1.2.3.4', uid=1) == {'uid': 1}
    assert len(service.requests) == 4

    service.answers.extend([(502, 'bad')] * 4)
    with pytest.raises(umbrexer.TransportError) as e:
        client.userinfo('1.2.3.4', uid=1)
    assert type(e.value) is umbrexer.TransportError

    service.answers.append((503, 'unavailable'))
    with pytest.raises(umbrexer.HTTPError) as e:
        client.sessionid('1.2.3.4', 'secret-cookie', 'h')
    assert isinstance(e.value.response, requests.HTTPError)
    assert '503' in str(e.value) and 'secret-cookie' not in str(e.value)

    service.answers.append((200, 'not json'))
    with pytest.raises(ValueError):
        client.userinfo('1.2.3.4', uid=1)


def test_sync_transport_failures(monkeypatch):
    client = umbrexer.Umbrex(url=closed_port_url() + '/umbrex/', retries=1, backoff_factor=0)
    with pytest.raises(umbrexer.ConnectionError) as e:
        client.sessionid('1.2.3.4', 'secret-cookie', 'h')
    assert isinstance(e.value.exc, requests.ConnectionError)
    assert 'secret-cookie' not in str(e.value) and e.value.__cause__ is None and e.value.__suppress_context__
    with pytest.raises(umbrexer.UmbrexError):
        umbrexer.Umbrex(url=None).userinfo('1.2.3.4', uid=1)


def test_sync_adapters():
    no_retries = umbrexer.Umbrex(url='http://127.0.0.1:1/', retries=0)
    assert no_retries.session.get_adapter('http://x').max_retries.total == 0
    client = umbrexer.Umbrex(url='http://127.0.0.1:1/', retries=2, status_forcelist=(503,), backoff_factor=1)
    retry = client.session.get_adapter('https://x').max_retries
    assert (retry.total, retry.connect, retry.read, retry.backoff_factor) == (2, 2, 2, 1)
    assert set(retry.status_forcelist) == {503}
    assert (client.timeout, client.format) == (1, 'json')


def _run_async(make_call, **kwargs):
    kwargs.setdefault('timeout', PATIENCE)

    async def main():
        client = umbrexer.AsyncUmbrex(**kwargs)
        waits = []

        async def sleep(seconds):
            waits.append(seconds)

        client._sleep = sleep
        try:
            return await make_call(client), waits
        finally:
            await client._close()

    return asyncio.run(main())


def test_async_retries(service):
    service.answers.extend([(502, 'bad')] * 3 + [(200, {'uid': 5})])
    result, waits = _run_async(lambda c: c.userinfo('::ffff:1.2.3.4', uid=5), url=service.url, retries=3)
    assert result == {'uid': 5}
    assert waits == pytest.approx([0.3, 0.6, 1.2])
    assert service.requests[-1].args == {'method': 'userinfo', 'format': 'json', 'userip': '1.2.3.4', 'uid': '5'}

    service.answers.append((503, 'unavailable'))
    with pytest.raises(umbrexer.HTTPError) as e:
        _run_async(lambda c: c.userinfo('1.2.3.4', uid=5), url=service.url, retries=3)
    assert e.value.response.status == 503 and len(service.requests) == 5

    service.answers.extend([(500, 'x')] * 2)
    with pytest.raises(umbrexer.HTTPError):
        _run_async(lambda c: c.checkip('1.2.3.4', 'n'), url=service.url, retries=1)
    assert len(service.requests) == 7


def test_async_methods_and_errors(service):
    assert asyncio.iscoroutinefunction(umbrexer.AsyncUmbrex.userinfo)
    service.answers.append((200, {'exception': {'id': 21, 'value': 'ACCESS_DENIED'}, 'error': 'no grants'}))
    with pytest.raises(umbrexer.AccessDenied):
        _run_async(lambda c: c.oauth('127.0.0.1', 'tok'), url=service.url)
    assert service.requests[0].headers['Authorization'] == 'OAuth tok'

    result, _ = _run_async(lambda c: c.login('1.2.3.4', 'pw', 'web', uid=3), url=service.url)
    assert service.requests[1].method == 'POST' and service.requests[1].form()['uid'] == '3'

    with pytest.raises(umbrexer.FieldRequiredError):
        _run_async(lambda c: c.login('1.2.3.4', 'pw', 'web'), url=service.url)
    with pytest.raises(umbrexer.UmbrexError, match='Unknown http method PUT'):
        _run_async(lambda c: c.custom_method('PUT', 'x'), url=service.url)
    with pytest.raises(umbrexer.ConnectionError) as e:
        _run_async(lambda c: c.sessionid('1.2.3.4', 'secret-cookie', 'h'), url=closed_port_url() + '/umbrex/')
    assert 'secret-cookie' not in str(e.value)


def test_environment(monkeypatch):
    monkeypatch.setattr(environment, 'ENV', {k: 'http://' + k + '/umbrex/' for k in environment.ENV})
    cases = [
        ('intranet', 'development', 'intranet'),
        ('intranet', 'rc', 'intranet'),
        ('localhost', 'development', 'development'),
        ('other', 'production', 'production'),
        ('beta', 'testing', 'development'),
        ('model143', 'testing', 'model143'),
        ('stress', 'stress', 'development'),
    ]
    for name, type_, key in cases:
        monkeypatch.setattr(kenv, 'name', name)
        monkeypatch.setattr(kenv, 'type', type_)
        assert environment.url_from_kenv() == 'http://{}/umbrex/'.format(key)
        assert environment.url_from_kenv(name, type_) == 'http://{}/umbrex/'.format(key)
    monkeypatch.setattr(kenv, 'name', 'unknown-place')
    with pytest.raises(ValueError, match='No environment is available'):
        environment.url_from_kenv()
    with pytest.raises(KeyError):
        environment.url_from_kenv('nowhere', 'production')
    with pytest.raises(KeyError):
        environment.url_from_kenv('stress', 'production')
    assert set(umbrexer.ENV) == {'production', 'intranet', 'test', 'development', 'model143', 'ipv6'}


def test_utils(monkeypatch):
    assert utils.choose_first_not_none({'a': None, 'b': 0, 'c': 'x', 'd': 'y'}) == {'c': 'x'}
    assert utils.choose_first_not_none({'a': None}) is None
    assert utils.choose_first_not_none([None, '', 3]) == 3
    assert utils.choose_first_not_none([]) is None
    monkeypatch.setattr(utils.socket, 'gethostbyname_ex', lambda h: (h, [], ['127.0.1.1', '10.1.2.3', '10.9.9.9']))
    assert utils.get_my_ip() == '10.1.2.3'
    monkeypatch.setattr(utils.socket, 'gethostbyname_ex', lambda h: (h, [], ['127.0.0.1']))
    assert utils.get_my_ip('x') == 'x'

    def fail(h):
        raise OSError('no resolver')

    monkeypatch.setattr(utils.socket, 'gethostbyname_ex', fail)
    assert utils.get_my_ip() == '127.0.0.1'
    assert UmbrexErrors.get_exception(99) is umbrexer.ResponseError
    assert UmbrexDBFields.SUID % 3 == 'subscription.suid.3'
    assert umbrexer.__version__ == '2.1.0'
