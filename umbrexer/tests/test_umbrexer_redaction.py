"""No text form of a transport error shows the request's query, where the
session cookie travels."""

import asyncio
import logging
import pickle
import traceback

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


def _texts_of(record):
    return [record.getMessage(), str(record.msg), repr(record.args), record.exc_text or '']


@pytest.mark.parametrize('answers, error_class, retry_warnings', [
    # nothing listens: urllib3 warns of each of the three retries
    (None, umbrexer.ConnectionError, 3),
    # the status retries used up: each step is logged at debug level
    ([(502, 'bad')] * 4, umbrexer.TransportError, 0),
    # the request line of the answer, logged at debug level
    ([(403, 'denied')], umbrexer.HTTPError, 0),
])
def test_retries_log_no_query(service, caplog, answers, error_class, retry_warnings):
    caplog.set_level(logging.DEBUG)
    url = (closed_port_url() if answers is None else service.url) + '/umbrex/'
    service.answers.extend(answers or [])
    with pytest.raises(umbrexer.TransportError) as e:
        _sessionid(umbrexer.Umbrex(url=url, backoff_factor=0))
    texts = [text for r in caplog.records for text in _texts_of(r)] + [caplog.text]
    assert not [text for text in texts if SECRET in text]
    urllib3_records = [r for r in caplog.records if r.name.startswith('urllib3.')]
    assert any('/umbrex/?<query hidden>' in r.getMessage() for r in urllib3_records)
    retries = [r for r in urllib3_records if r.levelno == logging.WARNING and r.getMessage().startswith('Retrying')]
    assert len(retries) == retry_warnings

    # and what finally propagates, as a caller would log it
    _check_hidden(e.value, error_class)
    logging.getLogger('caller').exception('umbrex failed')
    formatted = ''.join(traceback.format_exception(type(e.value), e.value, e.value.__traceback__))
    assert SECRET not in formatted and SECRET not in caplog.text

    # urllib3's records of requests that are not the client's stay whole
    logging.getLogger('urllib3.connectionpool').warning('other %s', '/x?token=1')
    assert caplog.records[-1].getMessage() == 'other /x?token=1'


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
