"""drovik.common.kettra, kestrov, hardware and telegram against loopback fakes."""

import collections
import logging
import types

import pytest

from drovik.common import hardware, kettra, kestrov, telegram
from drovik.common.crypto import AES

from __tests__.drovik.common.tests import fakes


@pytest.mark.parametrize("text, parts", [
    ("sec-abc@ver-def#key", ("sec-abc", "ver-def", "key")),
    ("sec-abc#key", ("sec-abc", None, "key")),
    ("sec-abc@ver-1", ("sec-abc", "ver-1", None)),
    ("sec-abc", ("sec-abc", None, None)),
    ("sec-abc#k#ey@x", ("sec-abc", None, "k#ey@x")),
])
def test_secret_texts(text, parts):
    secret = kestrov.Secret.__decode__(text)
    assert tuple(secret) == parts and secret.__encode__() == text and bool(secret)


@pytest.mark.parametrize("text, message", [
    ("sec-a-b", "invalid secret uuid: sec-a-b"), ("abc", "invalid secret uuid: abc"),
    ("sec-a@v-1", "invalid version uuid: v-1"),
])
def test_secret_refusals(text, message):
    with pytest.raises(ValueError, match="^" + message + "$"):
        kestrov.Secret.__decode__(text)


def test_secret_payloads():
    data = kestrov.Data.from_dict({"value": [{"key": "k", "value": "v\u00e9"}], "secret_version": "ver-1"})
    assert data.value == {"k": "v\u00e9"} and data.version_uuid == "ver-1"
    key = AES.generate_key()
    assert kestrov.Data.decrypt(key, data.encrypt(key)) == {"k": "v\u00e9"}
    with pytest.raises(kestrov.Data.Error, match="not JSON-serializable"):
        kestrov.Data({"k": object()}, None, []).encrypt(key)
    with pytest.raises(kestrov.Data.Error, match="decrypted secret is not JSON-serializable"):
        kestrov.Data.decrypt(key, AES(key).encrypt(b"not json", use_base64=True, use_salt=True))


@pytest.fixture
def catalogue(monkeypatch, tmp_path):
    pages = {}

    def respond(request):
        key = (request.path, request.query.get("cursor", [""])[0])
        return pages.get(key, (200, {"results": []}))

    fake = fakes.HttpFake(respond)
    fakes.use_settings(monkeypatch, tmp_path, {"server": {"services": {"group_synchronizer": {
        "kettra_api_url": fake.url + "/api"}}, "auth": {"oauth": {"token": "cat-token"}}}})
    for fn in (kettra.kettra_service_id, kettra.kettra_service_name, kettra.service_responsibles):
        fn.cache.clear()
    fake.pages = pages
    yield fake
    fake.close()
    fakes.reset_registry()


def test_service_ids(catalogue):
    catalogue.pages[("/api/services/", "")] = (200, {"results": [{"id": 42}]})
    assert kettra.kettra_service_id("search") == 42
    assert kettra.kettra_service_id("search") == 42
    assert kettra.kettra_service_id("bad slug") is None and kettra.kettra_service_id("") is None
    assert len(catalogue.requests) == 1
    request = catalogue.requests[0]
    assert request.query == {"slug": ["search"], "fields": ["id"]}
    assert request.headers["authorization"] == "OAuth cat-token"


def test_members_follow_cursors(catalogue):
    catalogue.pages[("/api/services/members/", "")] = (200, {
        "results": [{"person": {"login": "a"}}], "next": catalogue.url + "/api/services/members/?cursor=c2&x=1"})
    catalogue.pages[("/api/services/members/", "c2")] = (200, {"results": [{"person": {"login": "b"}}], "next": None})
    assert kettra.kettra_group_content("search/devops") == ["a", "b"]
    first = catalogue.requests[0].query
    assert first == {"service__slug": ["search"], "role__scope": ["devops"], "state": ["approved"],
                     "page_size": ["1000"], "fields": ["person.login"]}
    assert kettra.users_by_service_and_role("12", [kettra.RESOURCE_MANAGER, kettra.QUOTAS_MANAGER]) == {"a", "b"}
    assert catalogue.requests[2].query["role__in"] == ["742,1553"] and catalogue.requests[2].query["service"] == ["12"]


class This(object):
    fqdn = "me.dc1.example"
    dc = "dc1x"


def test_neighbours_order(monkeypatch):
    centres = {"a.example": "dc2", "b.example": "dc1", "c.example": "dc1b", "me.dc1.example": "dc1"}
    monkeypatch.setattr(hardware.HostInfo, "dc", classmethod(lambda cls, host: centres.get(host, "unk")))
    hosts = ["a.example:80", "b.example", "c.example", "me.dc1.example:9000"]
    assert hardware.HostInfo.neighbours(This(), hosts) == ["me.dc1.example:9000", "b.example", "c.example",
                                                           "a.example:80"]


def test_inventory_answers(monkeypatch):
    answers = collections.deque([(500, ""), (200, "<r><item><datacenter>sas</datacenter></item></r>"),
                                 (404, ""), (404, ""), (404, ""), (200, "/SSD/ disk")])
    fake = fakes.HttpFake(lambda request: answers.popleft())
    monkeypatch.setattr(hardware.HostInfo, "HOSTRELL_API_URL", fake.url)
    monkeypatch.setattr(hardware.HostInfo, "HARDBOOK_API_URL", fake.url)
    monkeypatch.setattr(hardware.HostInfo, "RETRY_PAUSE", 0)
    try:
        assert hardware.HostInfo.dc("h1") == "sas"
        assert hardware.HostInfo.dc("unknown") == "unk"
        assert hardware.HostInfo.has_ssd("h2") is True
    finally:
        fake.close()
    assert [r.path for r in fake.requests][:2] == ["/hosts/h1", "/hosts/h1"]
    assert fake.requests[-1].query == {"name": ["h2"]}


def test_bot_calls_hide_the_token(monkeypatch, caplog):
    fake = fakes.HttpFake(lambda request: (200, {"ok": True, "path": request.path}))
    monkeypatch.setattr(telegram.TelegramBot, "api_url", fake.url + "/bot")
    bot = telegram.TelegramBot("SECRET-TOKEN", logger=logging.getLogger("bot"))
    try:
        with caplog.at_level(logging.DEBUG):
            assert bot.send_message(5, "hi")["path"] == "/botSECRET-TOKEN/sendMessage"
            bot.get_updates(offset=3)
            bot.pin_message(5, 6)
    finally:
        fake.close()
    assert "SECRET-TOKEN" not in caplog.text
    assert fake.requests[0].method == "POST" and b"chat_id=5" in fake.requests[0].body
    assert fake.requests[1].query == {"offset": ["3"]}
    assert fake.requests[2].path.endswith("/pinChatMessage")
    broken = fakes.HttpFake(lambda request: (200, "not json"))
    monkeypatch.setattr(telegram.TelegramBot, "api_url", broken.url + "/bot")
    try:
        with pytest.raises(telegram.TelegramError):
            bot.get_me()
    finally:
        broken.close()


def test_responsibles_and_service_groups(catalogue, monkeypatch, tmp_path):
    catalogue.pages[("/api/services/responsibles/", "")] = (200, {"results": [{"person": {"login": "boss"}}]})
    assert kettra.bucket_notification_recipient("12") == {"boss"}
    assert catalogue.requests[-1].query == {"service": ["12"], "fields": ["person.login"]}
    catalogue.pages[("/api/services/members/", "")] = (200, {"results": [{"person": {"login": "keeper"}}]})
    assert kettra.bucket_notification_recipient("search") == {"keeper"}

    class Groups(object):
        def __init__(self):
            self.asked = []

        def __getattr__(self, name):
            assert name == "group"
            return self

        def __getitem__(self, name):
            self.asked.append(name)

            class Path(object):
                def read(self):
                    from drovik.common.rest import Client
                    if name == "missing":
                        raise Client.HTTPError("no group", response=types.SimpleNamespace(status_code=404))
                    return {"name": name, "kettra": "search"}
            return Path()
    groups = Groups()
    fakes.use_settings(monkeypatch, tmp_path, {"common": {"installation": "PRODUCTION"}, "server": {"services": {
        "group_synchronizer": {"kettra_api_url": catalogue.url + "/api"}}}})
    for fn in (kettra.cached_drovik_group, kettra.drovik_group_to_kettra_id):
        fn.cache.clear()
    catalogue.pages[("/api/services/", "")] = (200, {"results": [{"id": 42}]})
    assert kettra.drovik_group_to_kettra_id("team", rest_client=groups) == 42
    assert kettra.cached_drovik_group("team", rest_client=groups)["kettra"] == "search"
    assert kettra.cached_drovik_group("missing", rest_client=groups) is None
    assert groups.asked == ["team", "missing"]
    fakes.use_settings(monkeypatch, tmp_path, {"common": {"installation": "LOCAL"}})
    assert kettra.cached_drovik_group("local-only", rest_client=groups) is None and "local-only" not in groups.asked
