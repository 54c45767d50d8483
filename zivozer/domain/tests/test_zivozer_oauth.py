"""The zivozer token's sources in their order, the token kept in the task
service's vault, and that no token reaches a log line."""

import logging
import uuid

import pytest

from __tests__.drovik.sdk2.tests.sdk_fakes import body, service  # noqa: F401
from zivozer.domain import oauth

SECRET_TOKEN = "tok-" + uuid.uuid4().hex


@pytest.fixture
def fresh(monkeypatch):
    monkeypatch.setattr(oauth, "token", None)
    monkeypatch.setattr(oauth, "_cached", [])
    monkeypatch.setattr(oauth, "_current_task", lambda: None)
    monkeypatch.delenv("ZR_SECURE_VAULT_pelkin_oauth_token", raising=False)
    monkeypatch.delenv("ZIVOZER_TOKEN", raising=False)
    asked = []

    def interactive(client_id, client_secret, login=None):
        asked.append(login)
        return "interactive-" + SECRET_TOKEN

    from library.python import oauth as oauth_library

    monkeypatch.setattr(oauth_library, "get_token", interactive)
    return asked


class Secret(object):
    def __init__(self, values, default_key=None):
        self._values, self.default_key = values, default_key

    def data(self):
        return dict(self._values)

    def __str__(self):
        return "sec-1" + ("#" + self.default_key if self.default_key else "")


class Task(object):
    def __init__(self, secret):
        self.Parameters = type("Parameters", (), {"__zivozer_secret__": secret})()
        self.owner = "team"


def test_pelkin_token_wins(fresh, monkeypatch):
    monkeypatch.setattr(oauth, "token", "from-pelkin")
    monkeypatch.setenv("ZIVOZER_TOKEN", "from-env")
    monkeypatch.setattr(oauth, "_current_task", lambda: pytest.fail("no other source is consulted"))
    assert oauth.get_token() == "from-pelkin"
    assert fresh == []


@pytest.mark.parametrize("env, expected", [
    ({"ZR_SECURE_VAULT_pelkin_oauth_token": "zr-" + SECRET_TOKEN, "ZIVOZER_TOKEN": "env"}, "zr-" + SECRET_TOKEN),
    ({"ZIVOZER_TOKEN": "env-" + SECRET_TOKEN}, "env-" + SECRET_TOKEN),
    ({"ZIVOZER_TOKEN": ""}, "interactive-" + SECRET_TOKEN),
], ids=["zr_secure_vault", "environment", "interactive"])
def test_sources_outside_tasks(fresh, monkeypatch, caplog, env, expected):
    for name, value in env.items():
        monkeypatch.setenv(name, value)
    monkeypatch.setenv("USER", "alice")
    with caplog.at_level(logging.DEBUG):
        assert oauth.get_token() == expected
        monkeypatch.setenv("ZIVOZER_TOKEN", "changed")
        assert oauth.get_token() == expected  # computed once
    assert fresh == (["alice"] if expected.startswith("interactive") else [])
    assert SECRET_TOKEN not in caplog.text


@pytest.mark.parametrize("secret, outcome", [
    (Secret({"zivozer.token": "t1", "x": "y"}), "t1"),
    (Secret({"own": "t2", "zivozer.token": "t1"}, default_key="own"), "t2"),
    (Secret({"other": "t3"}), "t3"),
    (Secret({"a": "1", "b": "2"}), "There is no zivozer.token key in secret sec-1"),
    (Secret({"a": "1"}, default_key="own"), "There is no own key in secret sec-1#own"),
])
def test_task_secret(fresh, monkeypatch, secret, outcome):
    monkeypatch.setattr(oauth, "_current_task", lambda: Task(secret))
    if outcome.startswith("There is no"):
        with pytest.raises(KeyError, match=outcome):
            oauth.get_token()
    else:
        assert oauth.get_token() == outcome


def test_task_without_secret_reads_the_owners_vault_record(fresh, monkeypatch):
    from drovik import sdk2

    monkeypatch.setattr(oauth, "_current_task", lambda: Task(None))
    monkeypatch.setattr(sdk2.Vault, "data", classmethod(lambda cls, owner, name: "vault:{}:{}".format(owner, name)))
    assert oauth.get_token() == "vault:team:pelkin_oauth_token"


@pytest.mark.parametrize("existing", [[], [{"id": 31}]])
def test_token_kept_in_the_task_service_vault(fresh, service, monkeypatch, caplog, existing):  # noqa: F811
    monkeypatch.setattr(oauth, "token", SECRET_TOKEN)
    monkeypatch.setattr(oauth, "owner", "alice")
    service.on("GET", "vault", (200, {"items": existing}))
    service.on("POST", "vault", (201, {"id": 32}))
    service.on("PUT", "vault/31", (200, {}))
    with caplog.at_level(logging.DEBUG):
        oauth.create_or_update_oauth_token()
    query = service.last("GET", "vault").query
    assert query == {"name": ["pelkin_oauth_token"], "owner": ["alice"], "limit": ["1"]}
    sent = service.last("PUT" if existing else "POST", "vault/31" if existing else "vault")
    assert body(sent) == {"name": "pelkin_oauth_token", "owner": "alice", "description": "Pelkin OAuth token",
                          "shared": [], "data": SECRET_TOKEN}
    assert sent.headers["authorization"] == "OAuth " + SECRET_TOKEN
    assert SECRET_TOKEN not in caplog.text


def test_url_to_get_token(monkeypatch):
    monkeypatch.setattr(oauth, "OAUTH_URL", "https://oauth.example/")
    monkeypatch.setattr(oauth, "CLIENT_ID", "c" * 32)
    assert oauth.url_to_get_token() == ("https://oauth.example/authorize?response_type=token&client_id=" + "c" * 32 +
                                        "&optional_scope=drovik:api zr:api vault:use")
