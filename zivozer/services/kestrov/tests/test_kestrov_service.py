"""The vault service over a real in-process gRPC server: the test servicer, the
adapter's defaults, the production servicer's answers and failures, and the
token scope check."""

import logging
from concurrent import futures

import grpc
import pytest
from google.protobuf import empty_pb2

import umbrexer
import zivozer.services.kestrov as kestrov
from library.python.vault_client import instances
from zivozer.services.kestrov.proto import kestrov_pb2, kestrov_pb2_grpc


@pytest.fixture
def serve(tmp_path):
    servers = []

    def serve(servicer):
        server = grpc.server(futures.ThreadPoolExecutor(max_workers=2))
        kestrov_pb2_grpc.add_KestrovServicer_to_server(servicer, server)
        address = "unix://" + str(tmp_path / "kestrov{}.sock".format(len(servers)))
        server.add_insecure_port(address)
        server.start()
        servers.append(server)
        return kestrov.KestrovAdapter(kestrov_pb2_grpc.KestrovStub(grpc.insecure_channel(address)))

    yield serve
    for server in servers:
        server.stop(None)


def spec(uuid="", key=""):
    return kestrov_pb2.KestrovSecretSpec(uuid=uuid, key=key)


def test_test_service_answers_without_a_vault(serve):
    adapter = serve(kestrov.TestKestrovService())
    assert adapter.get_secret(spec("sec-1", "ci.token")).secret == "test value of 'ci.token' at version sec-1"
    assert adapter.service.GetContext(empty_pb2.Empty()) == kestrov_pb2.KestrovContext()
    adapter.service.Inject(kestrov_pb2.KestrovContext())


def test_adapter_fills_empty_parts_of_the_callers_spec(serve):
    adapter = serve(kestrov.TestKestrovService())
    request = spec(uuid="sec-2")
    assert adapter.get_secret(request, default_uuid="sec-other", default_key="k").secret == \
        "test value of 'k' at version sec-2"
    assert request == spec("sec-2", "k")
    request = spec(key="own")
    assert adapter.get_secret(request, default_uuid="sec-3", default_key="k").secret == \
        "test value of 'own' at version sec-3"
    assert request == spec("sec-3", "own")


class FakeVault(object):
    def __init__(self):
        self.asked = []

    def get_version(self, uuid):
        self.asked.append(uuid)
        return {"version": "ver-1", "value": {"token": "vault-value"}}


def test_service_reads_the_vault(serve, monkeypatch):
    vault = FakeVault()
    monkeypatch.setattr(kestrov, "get_client", lambda: vault)
    adapter = serve(kestrov.KestrovService())
    assert adapter.get_secret(spec("sec-4", "token")).secret == "vault-value"
    assert vault.asked == ["sec-4"]
    # A key the secret does not hold reaches the zivozer as a gRPC error.
    with pytest.raises(grpc.RpcError) as error:
        adapter.get_secret(spec("sec-4", "nope"))
    assert error.value.code() == grpc.StatusCode.UNKNOWN
    assert error.value.details() == "Exception calling application: 'nope'"


def test_without_vault_scope_outside_a_task_access_is_denied(serve, monkeypatch):
    monkeypatch.setattr(kestrov, "get_client", lambda: None)
    monkeypatch.setattr(kestrov, "_current_task", lambda: None)
    adapter = serve(kestrov.KestrovService())
    with pytest.raises(grpc.RpcError) as error:
        adapter.get_secret(spec("sec-5", "token"))
    assert error.value.details() == "Exception calling application: Zivozer token does not have scope vault:use"


class FakeUmbrex(object):
    answer = None
    calls = []

    def __init__(self, *args, **kwargs):
        pass

    def oauth(self, userip, oauth_token):
        FakeUmbrex.calls.append((userip, oauth_token))
        if isinstance(self.answer, Exception):
            raise self.answer
        return self.answer


@pytest.fixture
def token_check(monkeypatch):
    from zivozer.domain import oauth

    monkeypatch.setattr(oauth, "token", "zivozer-token")
    monkeypatch.setattr(umbrexer, "Umbrex", FakeUmbrex)
    # The client's constructor checks the service: record its arguments instead.
    monkeypatch.setattr(instances, "Production", lambda **kwargs: kwargs)
    FakeUmbrex.calls = []
    return FakeUmbrex


@pytest.mark.parametrize(
    "answer, has_client",
    [
        ({"oauth": {"scope": "drovik:api vault:use zr:api"}}, True),
        ({"oauth": {"scope": "drovik:api vault:user"}}, False),
        ({"oauth": {}}, False),
        (umbrexer.UmbrexError("down"), True),
        (umbrexer.UmbrexError("down for zivozer-token"), True),
    ],
)
def test_client_depends_on_the_token_scope(token_check, caplog, answer, has_client):
    token_check.answer = answer
    with caplog.at_level(logging.WARNING):
        client = kestrov.get_client()
    assert token_check.calls == [("127.0.0.1", "zivozer-token")]
    if has_client:
        assert client == {"rsa_auth": False, "authorization": "OAuth zivozer-token"}
    else:
        assert client is None
    warned = [r.getMessage() for r in caplog.records if r.name == kestrov.__name__]
    if isinstance(answer, Exception):
        assert len(warned) == 1 and warned[0].startswith(
            "Can't validate zivozer token scope by umbrex. Try to use zivozer token for kestrov. Umbrex error: down")
    assert all("zivozer-token" not in message for message in warned)


def test_without_vault_scope_a_task_reads_through_its_own_secret_access(serve, monkeypatch):
    from drovik.sdk2 import kestrov as sdk_kestrov

    monkeypatch.setattr(kestrov, "get_client", lambda: None)
    monkeypatch.setattr(kestrov, "_current_task", lambda: object())
    asked = []

    def data(self, auto_decode=False):
        asked.append(str(self))
        return {"token": "task-value", "other": "x"}

    monkeypatch.setattr(sdk_kestrov.Secret, "data", data)
    adapter = serve(kestrov.KestrovService())
    assert adapter.get_secret(spec("sec-6", "token")).secret == "task-value"
    # An empty key takes the key the reference names.
    assert adapter.get_secret(spec("sec-6#other")).secret == "x"
    assert asked == ["sec-6", "sec-6#other"]
    # A reference naming no key gives the whole map, which is no answer.
    with pytest.raises(grpc.RpcError) as error:
        adapter.get_secret(spec("sec-6"))
    assert "names no key" in error.value.details()
