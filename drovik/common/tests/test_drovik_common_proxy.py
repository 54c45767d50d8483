"""drovik.common.proxy: the retrying XML-RPC client against loopback servers."""

import logging
import socket
import xmlrpc.client

import pytest

from drovik.common import proxy
from drovik.common.auth import OAuth
from drovik.common.proxy import ReliableServerProxy

from __tests__.drovik.common.tests import fakes


@pytest.fixture
def clock(monkeypatch):
    fake = fakes.Clock()
    monkeypatch.setattr(proxy, "_sleep", fake.sleep)
    monkeypatch.setattr(proxy, "_now", fake.time)
    return fake


def answer(value):
    return 200, xmlrpc.client.dumps((value,), methodresponse=True, allow_none=True), {"Content-Type": "text/xml"}


def fault(code):
    return 200, xmlrpc.client.dumps(xmlrpc.client.Fault(code, "fault {}".format(code))), {"Content-Type": "text/xml"}


class Scripted(fakes.HttpFake):
    def __init__(self, answers):
        self.answers = list(answers)
        super(Scripted, self).__init__(lambda request: self.answers.pop(0) if len(self.answers) > 1
                                       else self.answers[0])


def closed_port():
    with socket.socket() as probe:
        probe.bind(("127.0.0.1", 0))
        return probe.getsockname()[1]


def test_retryable_fault_then_success(clock):
    server = Scripted([fault(-1), answer({"id": 42})])
    try:
        client = ReliableServerProxy(server.url + "/drovik/xmlrpc", auth="token", ua="host-1", component="tests")
        assert client.get_task(42) == {"id": 42}
        assert client.get_task is client.get_task  # the caller is made once
    finally:
        server.close()
    assert clock.pauses == [pytest.approx(8.09, abs=0.01)] and len(server.requests) == 2
    first, second = server.requests
    assert first.path == "/drovik/xmlrpc" and xmlrpc.client.loads(first.body) == ((42,), "get_task")
    assert first.headers["user-agent"] == "host-1" and first.headers["x-drovik-component"] == "tests"
    assert first.headers["authorization"] == "OAuth token"
    assert first.headers["x-request-id"] == second.headers["x-request-id"]


@pytest.mark.parametrize("code, error", [(1, xmlrpc.client.Fault), (-2, ReliableServerProxy.SessionExpired),
                                         (5, xmlrpc.client.Fault)])
def test_other_faults_are_raised_at_once(clock, code, error):
    server = Scripted([fault(code)])
    try:
        with pytest.raises(error):
            ReliableServerProxy(server.url + "/x").method()
    finally:
        server.close()
    assert len(server.requests) == 1 and clock.pauses == []


def test_http_errors(clock, caplog):
    server = Scripted([(410, "gone")])
    try:
        with pytest.raises(ReliableServerProxy.SessionExpired):
            ReliableServerProxy(server.url + "/x").method()
        server.answers = [(400, "bad", {"X-Error-Message": "cannot parse"})]
        with caplog.at_level(logging.DEBUG, logger="drovik.common.proxy"):
            with pytest.raises(xmlrpc.client.ProtocolError) as caught:
                ReliableServerProxy(server.url + "/x").store_secret("vault-value-123")
        assert caught.value.errcode == 400 and caught.value.errmsg.endswith(": cannot parse")
        assert "vault-value-123" not in caplog.text and "bytes sent" in caplog.text
        server.answers = [(502, "proxy"), answer(True)]
        assert ReliableServerProxy(server.url + "/x").ping() is True
        assert clock.pauses == [pytest.approx(8.09, abs=0.01)]  # one host: a 502 pauses too
    finally:
        server.close()


def test_a_refused_host_is_skipped_at_once_when_there_are_others(clock):
    server = Scripted([answer("pong")])
    try:
        url = "http://127.0.0.1:{} 127.0.0.1:{}/x".format(closed_port(), server.port)
        client = ReliableServerProxy(url)
        for _ in range(4):  # whichever host comes first after shuffling
            assert client.ping() == "pong"
        assert clock.pauses == []
        alone = ReliableServerProxy("http://127.0.0.1:{}/x".format(closed_port()), total_wait=10)
        with pytest.raises(ReliableServerProxy.TimeoutExceeded,
                           match=r"^Error calling method 'ping' at 'http://127\.0\.0\.1:\d+/x' - no response given "
                                 r"after 0:00:\d\d"):
            alone.ping()
        assert clock.pauses == [pytest.approx(8.09, abs=0.01), pytest.approx(1.91, abs=0.01)]
    finally:
        server.close()


@pytest.mark.parametrize("text, safe", [
    ("\udc00start", "?start"),
    ("end\ud800", "end?"),
    ("\ud83d\ude00", "\ud83d\ude00"),           # a valid pair stays
    ("a\ud800b\udc00", "a?b?"),
    ("tab\tnl\ncr\rbell\x07nul\x00", "tab\tnl\ncr\rbell?nul?"),
    ("\ufffe\uffff\u00e9", "??\u00e9"),
    ("", ""),
])
def test_convert_unicode_to_safe_xml(text, safe):
    assert proxy.convert_unicode_to_safe_xml(text) == safe


def test_safe_containers():
    cleaned = proxy.safe_xmlrpc_dict({"a": "x\x01", "b": None, "c": object(), "d": 1 << 40, "e": [1, "\x02"],
                                      "f": {"g": "\udc00"}})
    assert cleaned == {"a": "x?", "b": None, "e": [1, "?"], "f": {"g": "?"}}
    assert proxy.safe_xmlrpc_list(["\x03", 5]) == ["?", 5]
    assert proxy.OAuth is OAuth and proxy.brace_expansion(["h{1,2}"]) == ["h1", "h2"]
