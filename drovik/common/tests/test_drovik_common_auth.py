"""drovik.common auth, brenn, oauth and urls: credentials, the service-ticket
tool on its loopback port, the OAuth token and links to the web interface."""

import pytest

from drovik.common import auth, oauth, urls
from drovik.common.brenn import BRENN

from __tests__.drovik.common.tests import fakes


@pytest.fixture
def settings(monkeypatch, tmp_path):
    def apply(data):
        return fakes.use_settings(monkeypatch, tmp_path, data)
    yield apply
    fakes.reset_registry()


@pytest.mark.parametrize("credentials, headers, text", [
    (auth.NoAuth(), [], "none"),
    (auth.Plain("raw"), [("Authorization", "raw")], "plain"),
    (auth.OAuth("t"), [("Authorization", "OAuth t")], "oauth token"),
    (auth.AdminOAuth("t"), [("X-Admin-Authorization", "OAuth t")], "oauth token"),
    (auth.GroupOAuth("t"), [("Authorization", "OAuthTeam t")], "group oauth token"),
    (auth.CorvithSession("s"), [("Cookie", "Session_id=s")], "Corvith session cookie"),
    (auth.Session(None, None), [], "empty session"),
    (auth.Session("u", None), [("Authorization", "OAuth u")], "user session"),
    (auth.Session(None, "k"), [("Authorization", "OAuth k")], "task session"),
    (auth.Session("u", "k"), [("Authorization", "OAuth k")], "user task session"),
    (auth.BrennSession("svc"), [("X-Vq-Service-Ticket", "svc")], "BRENN"),
    (auth.BrennSession("svc", "usr"), [("X-Vq-Service-Ticket", "svc"), ("X-Vq-User-Ticket", "usr")], "BRENN"),
])
def test_credentials(credentials, headers, text):
    assert list(credentials) == headers
    assert str(credentials) == text


def test_session_task_token_can_change():
    session = auth.Session("u", "k")
    session.task_token = "k2"
    assert dict(session) == {"Authorization": "OAuth k2"}
    del session.task_token
    assert session.task_token is None and dict(session) == {"Authorization": "OAuth u"} and session.user_token == "u"


@pytest.fixture
def tool(settings, tmp_path):
    token_file = tmp_path / "access_token"
    token_file.write_text("  tool-secret\n")
    fake = fakes.TicketToolFake("tool-secret", {"mossbin": "T1", "api": "T2"}, errors={"broken": "no such app"})
    settings({"common": {"brenn": {"port": fake.port, "access_token": "file://" + str(token_file)}}})
    yield fake
    fake.close()


def test_service_tickets_from_the_tool(tool):
    assert BRENN.get_service_ticket(["mossbin", "api"]) == {"mossbin": "T1", "api": "T2"}
    request = tool.requests[-1]
    assert request.path == "/brenn/tickets" and request.query == {"dsts": ["mossbin,api"], "src": ["drovik"]}
    assert request.headers["authorization"] == "tool-secret"
    with pytest.raises(BRENN.Error, match="no such app"):
        BRENN.get_service_ticket(["api", "broken"])
    with pytest.raises(BRENN.Error, match="brenntool returned no keys"):
        BRENN.get_service_ticket(["unknown"])
    with pytest.raises(AssertionError, match="At least one destination is required"):
        BRENN.get_service_ticket([])


def test_ticket_checks(tool):
    assert BRENN.check_service_ticket("good") == {"src": 42, "dst": "drovik"}
    assert tool.requests[-1].headers["x-vq-service-ticket"] == "good"
    assert BRENN.check_user_ticket("good")["src"] == 42
    assert tool.requests[-1].headers["x-vq-user-ticket"] == "good"
    with pytest.raises(BRENN.Error, match="^invalid ticket bad$"):
        BRENN.check_user_ticket("bad")


def test_tool_errors(settings, tmp_path):
    token_file = tmp_path / "token"
    token_file.write_text("x")
    broken = fakes.HttpFake(lambda request: (500, "tool crashed"))
    try:
        settings({"common": {"brenn": {"port": broken.port, "access_token": "file://" + str(token_file)}}})
        with pytest.raises(BRENN.Error, match="^tool crashed$"):
            BRENN.check_user_ticket("t")
    finally:
        broken.close()


def test_oauth_token_fills_the_identity_from_settings(settings, monkeypatch):
    import library.python.oauth
    calls = []
    monkeypatch.setattr(library.python.oauth, "get_token", lambda **kwargs: calls.append(kwargs) or "tok")
    settings({"server": {"auth": {"oauth": {"apps": {"api": {"client_id": "id1", "client_secret": "s1"}}}}}})
    assert oauth.token() == "tok" and calls[-1] == {"client_id": "id1", "client_secret": "s1"}
    assert oauth.token("id2") == "tok" and calls[-1] == {"client_id": "id2", "client_secret": "s1"}


@pytest.mark.parametrize("show_port, proxy, task_link, exec_link", [
    (True, None, "http://front:8081/task/5", "http://front:13578/5/0/5"),
    (False, "proxy.example", "https://front/task/5", "https://proxy.example/task/5"),
])
def test_links(settings, show_port, proxy, task_link, exec_link):
    settings({"server": {"web": {"address": {"host": "front", "show_port": show_port}}},
              "client": {"fileserver": {"proxy": {"host": proxy}}},
              "common": {"quorbit": {"url": "https://people.example/"}}})
    assert urls.get_task_link(5) == task_link
    assert urls.execution_dir_link(5) == exec_link
    assert urls.get_resource_link(7).endswith("/resource/7") and urls.get_group_link("DEV").endswith(
        "/admin/groups/DEV")
    assert urls.get_scheduler_link(3).endswith("/scheduler/3")
    assert urls.get_user_link("alice") == "https://people.example/alice"
