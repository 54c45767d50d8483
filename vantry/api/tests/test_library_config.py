"""library.config: sections from the core service manager or the local
registry file, merging, overrides, placeholders, and updates from a
loopback registry service."""

import email.utils
import gzip
import http.server
import os
import threading
import time

import msgpack
import pytest
import yaml

import library.config as lc
from __tests__.api.tests import fakes


@pytest.fixture
def registry(tmp_path, monkeypatch):
    """A local registry directory; the core service manager is not installed."""
    directory = tmp_path / "registry"
    directory.mkdir()
    monkeypatch.setattr(lc, "registrydir", lambda: str(directory))
    monkeypatch.setattr(lc, "_cache", {})
    monkeypatch.setenv("VANTCORE_DATA_PATH", str(tmp_path / "no-manager"))
    (tmp_path / "no-manager" / "conf").mkdir(parents=True)
    return directory


def _store(directory, data, version=1, host="h1", name="100.yaml", ctime=None):
    document = {"meta": {"host": host, "mtime": "Thu, 01 Jan 1970 00:01:40 GMT", "conf_id": "c1",
                         "ctime": ctime or email.utils.formatdate(localtime=True), "version": version,
                         "source": "s"},
                "data": data}
    with open(str(directory / name), "w") as f:
        yaml.safe_dump(document, f)
    active = directory / lc.ACTIVE_FN
    if os.path.lexists(str(active)):
        os.unlink(str(active))
    os.symlink(name, str(active))


DATA = {
    "a.b": {"data": {"config": {"x": 1, "n": {"o": 3}}, "other": 2}},
    "s": {"data": {"config": {"port": "8080", "url": "http://h:${port}/${path}", "path": "p",
                              "1st-key": 5, "nested": {"list": ["${port}", 1]}}}},
}


def test_sections_from_the_local_file(registry):
    _store(registry, DATA)
    assert lc.query("a.b", as_dict=True) == {"x": 1, "n": {"o": 3}}
    assert lc.query("a.b", subsection=None, as_dict=True) == DATA["a.b"]["data"]
    assert lc.query("a.b", subsection="config.n", as_dict=True) == {"o": 3}
    merged = lc.query("a.b", base={"m": 1, "n": {"o": 2, "p": 4}}, as_dict=True)
    assert merged == {"m": 1, "x": 1, "n": {"o": 3, "p": 4}}
    assert lc.query(as_dict=True)["s"]["config"]["port"] == "8080"
    with pytest.raises(KeyError):
        lc.query("missing")
    with pytest.raises(KeyError):
        lc.query("a.b", subsection="config.zz")


@pytest.mark.parametrize("overrides, net", [
    ({"net.mode": "Fastbone"}, {"mode": "Fastbone"}),
    ({"x.mode": 1}, None),
])
def test_overrides(registry, overrides, net):
    _store(registry, DATA)
    result = lc.query("a.b", overrides=overrides, as_dict=True)
    if net is not None:
        assert result["net"] == net
    else:
        assert result["x"] == {"mode": 1}
    assert lc.query("a.b", as_dict=True) == {"x": 1, "n": {"o": 3}}  # cached data stays untouched


def test_placeholders(registry):
    _store(registry, DATA)
    config = lc.query("s", as_dict=True)
    assert config["url"] == "http://h:8080/p" and config["nested"]["list"] == ["8080", 1]
    assert lc.query("s", as_dict=True, evaluate=False)["url"] == "http://h:${port}/${path}"
    result = lc.query("s")
    assert result._st_key == 5 and result["1st-key"] == 5 and result.nested.list == ["8080", 1]
    assert isinstance(result, lc.Config)


@pytest.mark.parametrize("config", [{"a": "${b}", "b": "x${a}"}, {"self": "${self}"}, {"n": {"v": "${n.v}!"}}])
def test_placeholders_that_reach_themselves_are_errors(registry, config):
    _store(registry, {"loop": {"data": {"config": config}}})
    with pytest.raises(ValueError, match="refers to itself"):
        lc.query("loop", as_dict=True)


def test_placeholder_evaluation_needs_containers():
    with pytest.raises(ValueError, match="cannot evaluate item type 'int'"):
        lc._evaluate(5)
    with pytest.raises(ValueError, match="Cannot convert NoneType to slotted class"):
        lc._dict2slotted(None)


def test_outdated_storage_is_removed(registry):
    _store(registry, DATA, version=2)
    with pytest.raises(lc.RegistryStorageOutdated):
        lc.query("a.b")
    assert not (registry / "100.yaml").exists() and not os.path.lexists(str(registry / lc.ACTIVE_FN))
    with pytest.raises(EnvironmentError):
        lc.query("a.b")


def test_local_overrides_merge_in_name_order(registry, capsys):
    _store(registry, DATA)
    confd = registry / "conf.d"
    confd.mkdir()
    for name, value in (("20-net.yaml", 20), ("10-net.yaml", 10), ("notes.txt", 99)):
        (confd / name).write_text(yaml.safe_dump({"data": {"a.b": {"data": {"config": {"x": value}}}}}))
    (confd / "15-broken.yaml").write_text("{data: [")
    assert lc.query("a.b", as_dict=True)["x"] == 20
    assert 'Unable to merge "%s' % (confd / "15-broken.yaml") in capsys.readouterr().err


def test_file_is_not_looked_at_again_within_ten_seconds(registry, monkeypatch):
    _store(registry, DATA)
    assert lc.query("a.b", as_dict=True)["x"] == 1
    _store(registry, {"a.b": {"data": {"config": {"x": 2}}}}, name="200.yaml")
    assert lc.query("a.b", as_dict=True)["x"] == 1
    for record in lc._cache.values():
        record["atime"] -= lc.CACHE_RECHECK_TIMEOUT
    assert lc.query("a.b", as_dict=True)["x"] == 2


def test_sections_from_the_core_service_manager(registry, tmp_path, monkeypatch):
    data = tmp_path / "manager"
    monkeypatch.setenv("VANTCORE_DATA_PATH", str(data))
    copierContent = {"config": {"network": {"mode": "Backbone"}, "port": "1", "addr": "h:${port}"}}
    services = {"copier": {"config": copierContent}, "empty": {"config": {}}}
    tree = {"subsections": {"vantry": {"subsections": {"services": {"subsections": services}}},
                            "top": {"config": {"k": 1}}}}
    fakes.write_yaml(str(data / "conf" / "actual.yaml"), tree)
    assert lc.query("vantry.services.copier").network.mode == "Backbone"
    assert lc.query("vantry.services.copier", as_dict=True)["addr"] == "h:1"
    whole = lc.query(as_dict=True, base={"extra": {"e": 1}})
    assert whole == {"extra": {"e": 1}, "top": {"k": 1}, "vantry.services.copier": copierContent}
    from api.vantcore.errors import PathError
    with pytest.raises(PathError):
        lc.query("vantry.nope")
    _store(registry, DATA)
    assert lc.query("a.b", old=True, as_dict=True)["x"] == 1


class RegistryService(object):
    """The configuration registry service on loopback."""

    def __init__(self):
        self.requests = []
        self.status = 200
        self.body = {"a.b": {"data": {"config": {"x": 7}}}}
        service = self

        class Handler(http.server.BaseHTTPRequestHandler):
            def do_GET(self):
                service.requests.append((self.path, dict(self.headers)))
                if service.status != 200:
                    self.send_response(service.status)
                    self.end_headers()
                    return
                body = gzip.compress(msgpack.packb(service.body))
                self.send_response(200)
                self.send_header("Content-Encoding", "gzip")
                self.send_header("Last-Modified", "Thu, 01 Jan 1970 00:16:40 GMT")
                self.send_header("X-Vq-Cms-Conf-Id", "conf-7")
                self.send_header("Content-Length", str(len(body)))
                self.end_headers()
                self.wfile.write(body)

            def log_message(self, *args):
                pass

        self.server = http.server.HTTPServer(("127.0.0.1", 0), Handler)
        threading.Thread(target=self.server.serve_forever, daemon=True).start()
        self.url = "http://127.0.0.1:%d" % self.server.server_address[1]

    def stop(self):
        self.server.shutdown()
        self.server.server_close()


@pytest.fixture
def service(monkeypatch):
    s = RegistryService()
    monkeypatch.setenv(lc.REGISTRY_URL_VARIABLE, s.url)
    yield s
    s.stop()


def test_update_fetches_and_activates(registry, service):
    assert lc.update("host1") == "conf-7"
    path, headers = service.requests[0]
    assert path == "/v1/hosts/host1/vantry?fmt=msgpack"
    assert headers["Accept-Encoding"] == "gzip" and headers["User-Agent"] == "VantryLibrary/1.0"
    assert "If-Modified-Since" not in headers
    assert os.readlink(str(registry / lc.ACTIVE_FN)) == "1000.yaml"
    stored = yaml.safe_load((registry / "1000.yaml").read_text())
    assert stored["meta"]["host"] == "host1" and stored["meta"]["version"] == 1 and stored["meta"]["source"] == "unknown"
    assert lc.query("a.b", as_dict=True) == {"x": 7}
    assert lc.update("host1") is None and len(service.requests) == 1  # checked recently


def test_update_is_conditional_and_renews_on_304(registry, service):
    _store(registry, DATA, host="host1")
    old = time.time() - 1000
    os.utime(str(registry / "100.yaml"), (old, old))
    service.status = 304
    assert lc.update("host1") is None
    assert service.requests[-1][1]["If-Modified-Since"] == "Thu, 01 Jan 1970 00:01:40 GMT"
    assert os.stat(str(registry / "100.yaml")).st_mtime > old + 500
    assert yaml.safe_load((registry / "100.yaml").read_text())["data"] == DATA


@pytest.mark.parametrize("host, ctime", [
    ("other-host", None),
    ("host1", email.utils.formatdate(time.time() - 8 * 86400, localtime=True)),
])
def test_update_is_forced_for_another_host_or_an_old_registry(registry, service, host, ctime):
    _store(registry, DATA, host=host, ctime=ctime)
    old = time.time() - 1000
    os.utime(str(registry / "100.yaml"), (old, old))
    assert lc.update("host1") == "conf-7"
    assert "If-Modified-Since" not in service.requests[-1][1]
    assert not (registry / "100.yaml").exists() and os.readlink(str(registry / lc.ACTIVE_FN)) == "1000.yaml"


def test_update_failure_keeps_the_active_file(registry, service):
    _store(registry, DATA, host="other")
    old = time.time() - 1000
    os.utime(str(registry / "100.yaml"), (old, old))
    service.status = 500
    with pytest.raises(Exception):
        lc.update("host1")
    assert os.readlink(str(registry / lc.ACTIVE_FN)) == "100.yaml"


def test_missing_registry_can_be_fetched_on_query(registry, service):
    with pytest.raises(EnvironmentError):
        lc.query("a.b")
    assert lc.query("a.b", allow_update=True, as_dict=True) == {"x": 7}


def test_detect_hostname_is_the_local_name():
    import socket
    name = lc.detect_hostname()
    assert name == socket.gethostname().lower() or name.startswith(socket.gethostname().lower())
