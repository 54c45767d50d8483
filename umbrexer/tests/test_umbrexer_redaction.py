"""No text form of a transport error shows the request's query, where the
session cookie travels."""

import asyncio
import pickle

import aiohttp
import pytest
import requests
import yarl

import umbrexer

from __tests__.library.python.ssh_sign.tests.fake_http import FakeHttpService, closed_port_url

SECRET = 'SECRETCOOKIE'


@pytest.fixture
def service():
    answers = []
    http = FakeHttpService(lambda request: answers.pop(0))
    http.answers = answers
    yield http
    http.close()


def _sessionid(client):
    return client.sessionid('1.2.3.4', SECRET, 'host')


def _check_hidden(error, cls, cause=None):
    assert type(error) is cls
    forms = [str(error), repr(error)] + [repr(arg) for arg in error.args]
    assert all(SECRET not in text and 'sessionid=' not in text for text in forms), forms
    if cause is not None:
        # the cause's own text names the query, the error's does not
        assert 'sessionid=' + SECRET in str(cause)
        assert '?<query hidden>' in str(error)
    # hiding again changes nothing
    assert type(error)(*error.args).args == error.args


def _sync_call(service, answers, **kwargs):
    service.answers.extend(answers)
    with pytest.raises(umbrexer.TransportError) as e:
        _sessionid(umbrexer.Umbrex(url=service.url + '/umbrex/', backoff_factor=0, **kwargs))
    return e.value


def test_sync_errors_hide_the_query(service):
    error = _sync_call(service, [(403, 'denied')], retries=0)
    _check_hidden(error, umbrexer.HTTPError, error.response)
    assert '403' in str(error) and error.response.response.status_code == 403
    assert service.requests[0].args['sessionid'] == SECRET

    # the status retries used up
    error = _sync_call(service, [(502, 'bad')] * 2, retries=1)
    _check_hidden(error, umbrexer.TransportError, error.__context__)
    assert 'too many 502 error responses' in str(error)

    with pytest.raises(umbrexer.ConnectionError) as e:
        _sessionid(umbrexer.Umbrex(url=closed_port_url() + '/umbrex/', retries=0))
    _check_hidden(e.value, umbrexer.ConnectionError, e.value.exc)
    assert isinstance(e.value.exc, requests.ConnectionError)


class _FailingSession(object):
    """An aiohttp session whose every request fails with a client error that
    names the whole URL."""

    def request(self, method, url, params=None, **kwargs):
        raise aiohttp.InvalidURL(str(yarl.URL(url).with_query(params)))

    async def close(self):
        pass


def _async_call(session=None, **kwargs):
    async def main():
        client = umbrexer.AsyncUmbrex(session=session, retries=0, **kwargs)
        try:
            return await _sessionid(client)
        finally:
            await client._close()

    with pytest.raises(umbrexer.TransportError) as e:
        asyncio.run(main())
    return e.value


def test_async_errors_hide_the_query(service):
    service.answers.append((403, 'denied'))
    error = _async_call(url=service.url + '/umbrex/')
    _check_hidden(error, umbrexer.HTTPError, error.response)
    assert '403' in str(error) and error.response.status == 403

    # the connection failure names no URL
    error = _async_call(url=closed_port_url() + '/umbrex/')
    _check_hidden(error, umbrexer.ConnectionError)
    assert isinstance(error.exc, aiohttp.ClientConnectionError)

    error = _async_call(session=_FailingSession(), url='http://127.0.0.1:1/umbrex/')
    _check_hidden(error, umbrexer.TransportError, error.__context__)


@pytest.mark.parametrize('text', [
    # quotes and parentheses may stand unescaped in a query
    "url=URL('http://h/u/?method=sessionid&sessionid=SECRETCOOKIE(x)')",
    "url: /u/?sessionid=a'SECRETCOOKIE (Caused by X)",
])
def test_query_is_hidden_to_the_next_blank(text):
    error = umbrexer.TransportError(text)
    assert SECRET not in repr(error) and SECRET not in str(error)
    assert pickle.loads(pickle.dumps(error)).args == error.args
