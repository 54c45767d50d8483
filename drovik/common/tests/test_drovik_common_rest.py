"""drovik.common.rest against a loopback fake of the REST API: retries, pauses
and timeouts, sessions, paths, representations, redirects and batches."""

import json
import re
import socket
import threading

import pytest

from drovik.common import auth, rest
from drovik.common.rest import Batch, BatchFuture, Client, DispatchedClient, ThreadLocalCachableClient

from __tests__.drovik.common.tests import fakes


@pytest.fixture
def clock(monkeypatch):
    fake = fakes.Clock()
    monkeypatch.setattr(rest, "_sleep", fake.sleep)
    monkeypatch.setattr(rest, "_now", fake.time)
    return fake


@pytest.fixture
def attempts(monkeypatch):
    seen = []
    monkeypatch.setattr(Client, "_request_callback", seen.append)
    return seen


@pytest.fixture
def api():
    fake = fakes.RestFake()
    yield fake
    fake.close()


def client_for(fake, **kwargs):
    kwargs.setdefault("ua", "test-host")
    return Client(fake.api, **kwargs)


def test_503_then_200_is_two_attempts(api, clock, attempts):
    api.answers = [(503, "busy"), (200, {"id": 42})]
    client = client_for(api, auth="secret", component="tests")
    assert client.task[42].read() == {"id": 42}
    first, second = api.requests
    assert clock.pauses == [5]
    assert "x-retry-reason" not in first.headers and second.headers["x-retry-reason"] == "503"
    assert (first.headers["x-request-timeout"], second.headers["x-request-timeout"]) == ("60", "97")
    assert first.headers["x-request-id"] == second.headers["x-request-id"]
    assert re.match(r"^[0-9a-f]{32}$", first.headers["x-request-id"])
    assert first.headers["x-trusted-client"] == "1" and first.headers["user-agent"] == "test-host"
    assert first.headers["x-drovik-component"] == "tests" and first.headers["authorization"] == "OAuth secret"
    assert (first.headers["x-total-duration"], second.headers["x-total-duration"]) == ("0", "5000")
    assert first.path == "/api/v1.0/task/42" and first.method == "GET"
    assert [a.attempt for a in attempts] == [0, 1] and attempts[1].response.status_code == 200
    assert attempts[0].path == "/api/v1.0/task/42" and attempts[0].id == first.headers["x-request-id"]


def test_pauses_and_timeouts_grow_to_their_caps(api, clock, attempts):
    api.answers = [(503, "")] * 11 + [(429, ""), (200, [])]
    assert client_for(api).resource.read() == []
    assert clock.pauses == [5, 8, 12, 19, 30, 48, 77, 124, 200, 300, 300, 300]
    timeouts = [int(request.headers["x-request-timeout"]) for request in api.requests]
    assert timeouts == [60, 97, 156] + [180] * 10
    assert api.requests[-1].headers["x-retry-reason"] == "429"


def test_404_is_raised_after_one_attempt(api, clock, attempts):
    api.answers = [(404, {"reason": "no task 7"})]
    with pytest.raises(Client.HTTPError) as caught:
        client_for(api).task[7].read()
    assert caught.value.status == 404 and str(caught.value).endswith(': {"reason": "no task 7"}')
    assert len(api.requests) == 1 and clock.pauses == [] and len(attempts) == 1


def test_410_raises_session_expired_past_ordinary_handlers(api, clock):
    api.answers = [(410, "gone")]
    with pytest.raises(Client.SessionExpired):
        try:
            client_for(api).task.current.read()
        except Exception:
            pytest.fail("an ordinary handler caught the expired session")
    assert len(api.requests) == 1


def test_budget(api, clock):
    api.answers = [(503, "")]
    with pytest.raises(Client.TimeoutExceeded, match=r"^Error requesting method 'GET' for path 'task' - no response "
                                                     r"given after 0:00:10\.$"):
        client_for(api, total_wait=10).task.read()
    assert clock.pauses == [5, 5] and len(api.requests) == 3
    assert [r.headers["x-request-timeout"] for r in api.requests] == ["10", "10", "10"]

    del api.requests[:]
    with pytest.raises(Client.TimeoutExceeded):
        client_for(api, total_wait=0).task.read()
    assert len(api.requests) == 1


def test_refused_connections_are_retried_without_growing(clock):
    with socket.socket() as probe:
        probe.bind(("127.0.0.1", 0))
        port = probe.getsockname()[1]
    client = Client("http://127.0.0.1:{}/api/v1.0".format(port), total_wait=3)
    with pytest.raises(Client.TimeoutExceeded):
        client.task.read()
    assert clock.pauses == [Client.CONNECTION_RETRY_PAUSE] * 3
    assert client._timeout == 97  # advanced once for the first attempt only


def test_paths_and_parameters(api, clock):
    api.answers = [(200, {"ok": True})]
    client = client_for(api)
    client.resource[20:10:"-id"]
    client.resource[{"type": "LOGS", "attrs": {"ttl": 1}}, 5:1]
    client.task[...]
    client.task(type="TEST", owner="me")
    client.task.create({"type": "X"}, priority=1)
    client.task[42].context = {"key": "value"}
    del client.task[42]
    client["batch"]["tasks"].start.update(id=[1, 2])
    with pytest.raises(ValueError, match=r"Parameters must be of type \(dict or \.\.\., slice\)"):
        client.task[1, 2]
    seen = [(r.method, r.path, r.query, r.body and json.loads(r.body)) for r in api.requests]
    assert seen == [
        ("GET", "/api/v1.0/resource", {"offset": ["20"], "limit": ["10"], "order": ["-id"]}, b""),
        ("GET", "/api/v1.0/resource", {"type": ["LOGS"], "attrs": ['{"ttl": 1}'], "offset": ["5"], "limit": ["1"]},
         b""),
        ("GET", "/api/v1.0/task", {}, b""),
        ("POST", "/api/v1.0/task", {}, {"type": "TEST", "owner": "me"}),
        ("POST", "/api/v1.0/task", {"priority": ["1"]}, {"type": "X"}),
        ("PUT", "/api/v1.0/task/42/context", {}, {"key": "value"}),
        ("DELETE", "/api/v1.0/task/42", {}, b""),
        ("PUT", "/api/v1.0/batch/tasks/start", {}, {"id": [1, 2]}),
    ]
    assert api.requests[3].headers["content-type"] == "application/json"
    assert str(client.task[42].context) == "task/42/context" and str(rest.Path(client, "")) == "/"
    assert client.task.JSON is Client.JSON


def test_representations(api, clock):
    client = client_for(api)
    api.answers = [(200, b"\x00raw", {"X-Backend-Server": "b1"})]
    assert (client.resource[1].data >> Client.PLAINTEXT).read() == b"\x00raw"
    headers = Client.HEADERS()
    headers["X-No-Links"] = "1"
    api.answers = [(200, [1])]
    assert (client.resource << headers >> headers).read() == [1]
    assert api.requests[-1].headers["x-no-links"] == "1" and headers["Content-Type"] == "application/json"
    assert "content-type" in headers and "X-Absent" not in headers
    api.answers = [(204, "")]
    assert client.task[1].update({"a": 1}) is Client.NO_CONTENT
    api.answers = [(205, "")]
    assert client.task[1].delete() is Client.RESET
    api.answers = [(200, "")]
    assert client.task.read() is None
    with pytest.raises(ValueError, match="Modifier is not a subclass of `Client.Modifiers`"):
        client.task >> dict


def test_credentials_do_not_follow_a_redirect_to_another_host(clock):
    other = fakes.HttpFake(lambda request: (200, {"where": "other"}))
    target = "http://localhost:{}/api/v1.0/elsewhere".format(other.port)
    home = fakes.HttpFake(lambda request: (302, "", {"Location": target}) if request.path.endswith("/moved")
                          else ((307, "", {"Location": "/api/v1.0/here"}) if request.path.endswith("/local")
                                else (200, {"where": "home"})))
    try:
        for credentials in (auth.CorvithSession("cookie-value"), auth.AdminOAuth("admin-token"),
                            auth.BrennSession("service-ticket", "user-ticket"), auth.OAuth("user-token")):
            client = Client(home.url + "/api/v1.0", auth=credentials)
            assert client.moved.read() == {"where": "other"}
            sent = other.requests[-1].headers
            assert not [name for name in sent if name in rest.SENSITIVE_HEADERS], (credentials, sent)
        client = Client(home.url + "/api/v1.0", auth=auth.BrennSession("service-ticket"))
        assert client.local.read() == {"where": "home"}
        assert home.requests[-1].path == "/api/v1.0/here"
        assert home.requests[-1].headers["x-vq-service-ticket"] == "service-ticket"  # same host: kept
    finally:
        other.close()
        home.close()


def test_batch(api, clock):
    answers = [
        [{"status": 200, "response": {"id": 1}, "headers": {}},
         {"status": 302, "response": None, "headers": {"Location": "/api/v1.0/task/9?x=1"}},
         {"status": 404, "response": {"reason": "none"}, "headers": {}}],
        [{"status": 503, "response": None, "headers": {}}],
        [{"status": 200, "response": {"id": 9}, "headers": {}}],
    ]
    api.answers = [(200, answer) for answer in answers]
    client = client_for(api)
    with Batch(client) as batch:
        first = batch.task[1].read()
        second = batch.task.create({"type": "X"})
        third = batch.task[3].delete()
        assert repr(second) == "<BatchFuture: POST /api/v1.0/task>"
        with pytest.raises(BatchFuture.NotReadyError, match="The request has not been completed: `GET /api/v1.0/task/1`"):
            first.result()
        assert not api.requests
    assert first.result() == {"id": 1} and second.result() == {"id": 9}
    assert third.exception().status == 404 and "NOT FOUND" in str(third.exception())
    with pytest.raises(Client.HTTPError):
        third.result()
    sent = [(request.method, request.path, request.query, request.json()) for request in api.requests]
    assert [(method, path, query) for method, path, query, _ in sent] == [
        ("PUT", "/api/v2/batch", {"fail_fast": ["False"]})] * 3
    assert [sub["method"] for sub in sent[0][3]] == ["GET", "POST", "DELETE"]
    assert sent[0][3][1]["data"] == {"type": "X"}
    assert sent[1][3] == sent[2][3] and len(sent[1][3]) == 1
    assert {key: sent[1][3][0][key] for key in ("method", "path", "params")} == {
        "method": "GET", "path": "/api/v1.0/task/9", "params": {"x": ["1"]}}
    assert "data" not in sent[1][3][0]
    assert clock.pauses == [5]  # the redirect went at once, the 503 after a pause
    assert not batch._batch_futures


def test_clients_per_thread_and_dispatch(api):
    first = ThreadLocalCachableClient(api.api, ua="a")
    assert ThreadLocalCachableClient(api.api, ua="a") is first
    assert ThreadLocalCachableClient(api.api, ua="b") is not first
    other = []
    thread = threading.Thread(target=lambda: other.append(ThreadLocalCachableClient(api.api, ua="a")))
    thread.start()
    thread.join()
    assert other[0] is not first

    class Special(Client):
        pass

    with DispatchedClient as dispatch:
        dispatch(Special)
        assert type(DispatchedClient(api.api)) is Special
        with DispatchedClient:
            assert type(DispatchedClient(api.api)) is Special
    assert type(DispatchedClient(api.api)) is ThreadLocalCachableClient


def test_request_callback_is_set_once(monkeypatch):
    monkeypatch.setattr(Client, "_request_callback", None)
    Client.request_callback = print
    with pytest.raises(AssertionError, match="Request callback may only be set once"):
        Client.request_callback = repr


def test_client_settings(api, monkeypatch, tmp_path):
    fakes.use_settings(monkeypatch, tmp_path, {"common": {"installation": "TEST"},
                                               "client": {"rest_url": api.api}, "this": {"id": "me"}})
    try:
        client = Client()
        assert (client.total_wait, client._timeout, client.ua) == (30, 30, "me")
        v2 = Client(version=2, auth=auth.Session("user", "task"))
        assert v2._url("x") == api.url + "/api/v2/x" and v2.task_token == "task"
        many = Client("http://h{1..3} other:81/api/v1.0")
        assert many.host in ("h1", "h2", "h3", "other:81") and sorted(many._hosts) == ["h1", "h2", "h3", "other:81"]
    finally:
        fakes.reset_registry()
    monkeypatch.delenv("DROVIK_CONFIG")
    with pytest.raises(ValueError, match="No REST API address"):
        Client()
