"""The native module's argument handling, conversions and refusals (no agent needed:
a client connects lazily and a session closes by its deadline)."""

import collections
import copy
import datetime
import logging
import pickle
import sys

import pytest

from pallworth.meldrin.client.python import client as native
from pallworth.meldrin.client.python import Client, ClientSession

# Nothing listens here: sends only queue, closes end at their deadline.
URI = "unix:/nonexistent/meldrin-test.sock"
NOW = datetime.timedelta(0)


def _session(**kwargs):
    return Client(URI, **kwargs).create_session()


def test_module_shape():
    assert native.Client is Client
    assert native.ClientSession is ClientSession
    assert native.PY3 is True
    assert native.logging is logging
    assert native.datetime is datetime
    assert Client.__module__ == "pallworth.meldrin.client.python.client"
    assert ClientSession.__name__ == "ClientSession"
    import importlib
    assert importlib.import_module("pallworth.meldrin.client.python.client") is native
    assert sys.modules["pallworth.meldrin.client.python.client"] is native


@pytest.mark.parametrize("level", [
    None, logging.CRITICAL, logging.ERROR, logging.WARNING, logging.WARN, logging.INFO,
    logging.DEBUG, logging.NOTSET, False,
])
def test_accepted_log_levels(level):
    session = Client(URI, log_level=level, enable_fork_support=False).create_session()
    session.close(NOW)


@pytest.mark.parametrize("level", [25, "INFO", 60])
def test_refused_log_levels(level):
    with pytest.raises(ValueError) as error:
        Client(URI, log_level=level)
    assert str(error.value) == "unexpected log_level [{0}]".format(level)


@pytest.mark.parametrize("kwargs, error, text", [
    ({"max_inflight_bytes": -1}, OverflowError, "can't convert negative value to size_t"),
    ({"grpc_max_message_size": -5}, OverflowError, "can't convert negative value to size_t"),
    ({"max_inflight_bytes": "10"}, TypeError, "an integer is required"),
    # A failed conversion raises instead of leaving a zero reconnect delay behind.
    ({"grpc_reconnect_delay": 0.05}, AttributeError, "total_seconds"),
    ({"grpc_reconnect_delay": datetime.timedelta(seconds=-1)}, OverflowError, "negative"),
])
def test_bad_client_arguments(kwargs, error, text):
    with pytest.raises(error) as raised:
        Client(URI, **kwargs)
    assert text in str(raised.value)


def test_accepted_client_arguments():
    client = Client(URI, "secret", 1.9, None, datetime.timedelta(milliseconds=50), True, 0)
    client.create_session(session_id=None, meta={}).close(NOW)
    client.__init__(URI, enable_fork_support=False)
    client.create_session().close(NOW)


@pytest.mark.parametrize("call, text", [
    (lambda: Client(), "__init__() takes at least 1 positional argument (0 given)"),
    (lambda: Client(URI, None, None, None, None, None, None, None),
     "__init__() takes at most 7 positional arguments (8 given)"),
    (lambda: Client(URI, colour=1), "__init__() got an unexpected keyword argument 'colour'"),
    (lambda: Client(URI, uri=URI), "__init__() got multiple values for keyword argument 'uri'"),
    (lambda: _session().send(b"x"), "send() takes at least 2 positional arguments (1 given)"),
    (lambda: _session().close(NOW, NOW), "close() takes at most 1 positional argument (2 given)"),
])
def test_argument_binding(call, text):
    with pytest.raises(TypeError) as error:
        call()
    assert str(error.value) == text


@pytest.mark.parametrize("payload", [b"\x00\xffbytes", "text \u00fc", None, 42, bytearray(b"ab")])
def test_payloads_convert(payload):
    session = _session()
    session.send(payload, 1.5)
    session.send(payload, 1, {"k": "v", b"b": 7})
    session.close(NOW)


@pytest.mark.parametrize("args, error, text", [
    ((b"x", None), TypeError, "unsupported operand"),
    ((b"x", -1), OverflowError, "can't convert negative value to uint64_t"),
    ((b"x", float("inf")), OverflowError, "infinity"),
    ((b"x", float("nan")), ValueError, "NaN"),
    ((b"x", 2 ** 64), OverflowError, ""),
    ((b"x", 1, [("k", "v")]), TypeError, "Expected dict, got list"),
    ((b"x", 1, collections.OrderedDict(k="v")), TypeError, "Expected dict, got collections.OrderedDict"),
    # Text that cannot be encoded raises rather than becoming an empty payload.
    (("\ud800", 1), UnicodeEncodeError, "surrogate"),
    ((b"x", 1, {"k": "\udc80"}), UnicodeEncodeError, "surrogate"),
])
def test_bad_send_arguments(args, error, text):
    session = _session()
    with pytest.raises(error) as raised:
        session.send(*args)
    assert text in str(raised.value)
    session.close(NOW)


def test_close_timeouts():
    session = _session()
    session.send(b"pending", 1)
    session.close(datetime.timedelta(milliseconds=10))
    # Closed already: at once.
    session.close()
    with pytest.raises(AttributeError):
        _session().close(5)


def test_uninitialized_objects_refuse():
    with pytest.raises(RuntimeError, match="not initialized"):
        Client.__new__(Client).create_session()
    lonely = ClientSession()
    with pytest.raises(RuntimeError, match="not initialized"):
        lonely.send(b"x", 1)
    with pytest.raises(RuntimeError, match="not initialized"):
        lonely.close()
    failed = Client(URI)
    with pytest.raises(ValueError):
        failed.__init__(URI, log_level=7)
    # The earlier native client is kept.
    failed.create_session().close(NOW)


def test_no_pickling():
    client = Client(URI)
    session = client.create_session()
    for obj, text in [
        (client, "self._client,self._log cannot be converted to a Python object for pickling"),
        (session, "self._session cannot be converted to a Python object for pickling"),
    ]:
        for attempt in (pickle.dumps, copy.copy, copy.deepcopy):
            with pytest.raises(TypeError) as error:
                attempt(obj)
            assert str(error.value) == text
    session.close(NOW)


def test_subclasses_and_sessions_keep_their_client():
    class Mine(Client):
        pass

    mine = Mine(URI)
    session = mine.create_session()
    del mine
    session.send(b"still fine", 1)
    session.close(NOW)
