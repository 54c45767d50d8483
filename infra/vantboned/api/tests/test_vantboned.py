"""infra.vantboned.api: bencoding, resource descriptions and ids, and the
daemon's API servers (loopback fakes on ::1)."""

import hashlib
import http.server
import json
import socket
import threading

import pytest
import requests

import infra.vantboned.api as vb
from infra.vantboned.api.bencode import Bencached, bencode

EMPTY_MD5 = "d41d8cd98f00b204e9800998ecf8427e"


@pytest.mark.parametrize("value, encoded", [
    (0, b"i0e"), (-42, b"i-42e"), (True, b"i1e"), (False, b"i0e"), (b"ab", b"2:ab"), ("", b"0:"),
    ([1, "a"], b"li1e1:ae"), ((), b"le"), ({"b": 1, "a": [b"x"]}, b"d1:al1:xe1:bi1ee"),
    ({b"k": Bencached(b"i5e")}, b"d1:ki5ee"),
])
def test_bencode(value, encoded):
    assert bencode(value) == encoded


@pytest.mark.parametrize("value, error", [(1.5, TypeError), (None, TypeError), ("\u00e9", UnicodeEncodeError)])
def test_bencode_refuses(value, error):
    with pytest.raises(error):
        bencode(value)


def _file(size=0, md5=EMPTY_MD5, executable=False):
    return {"md5": md5, "executable": executable, "size": size}


def test_resource_ids_reproduce():
    assert vb.vantboned_generate_resource({}, {}) == ("137272477029db1975929b6e4ba085aba6b12ad3",
                                                      b"d9:structurede8:torrentsdee")
    uid, head = vb.vantboned_generate_resource({"a": _file()}, {})
    assert uid == "1144d51f500bb7bd64c2fa1cff0e0bd60fd5fdb2"
    assert b"4:type5:touch" in head and b"8:torrentsdee" in head


def _structure(items, hashes=None):
    return vb._sanitize_structure(items, hashes or {})


def test_directories_are_derived_once():
    structure, _ = _structure({"a/b/c": _file(), "a/d": _file(), "d/e": {"type": "dir"}})
    assert sorted(structure) == ["a", "a/b", "a/b/c", "a/d", "d", "d/e"]
    assert structure["a"] == {"type": "dir", "path": "a", "size": -1, "executable": 1, "mode": "rwxr-xr-x",
                              "resource": {"type": "mkdir", "data": "mkdir", "id": "mkdir:a"}}


def test_file_and_link_entries():
    md5 = hashlib.md5(b"hello").hexdigest()
    pieces = hashlib.sha1(b"hello").digest()
    structure, torrents = _structure({"x": _file(5, md5, True), "y": _file(5, md5), "z": _file(),
                                      "l": {"type": "symlink", "target": "../t"}}, {md5: pieces})
    info = {"name": "data", "piece length": 4194304, "pieces": pieces, "length": 5}
    infohash = hashlib.sha1(bencode(info)).hexdigest()
    assert torrents == {infohash: {"info": info}}
    assert structure["x"]["mode"] == "rwxr-xr-x" and structure["x"]["executable"] == 1
    assert structure["y"]["mode"] == "rw-r--r--" and structure["y"]["executable"] == 0
    assert structure["x"]["resource"] == structure["y"]["resource"] == {"type": "torrent", "id": infohash}
    assert structure["y"]["md5sum"] == bytes.fromhex(md5)
    assert structure["z"]["resource"] == {"type": "touch"}
    assert structure["l"] == {"type": "file", "path": "l", "size": 0, "executable": 1, "mode": "",
                              "resource": {"type": "symlink", "data": "symlink:../t"}}
    with pytest.raises(KeyError):
        _structure({"x": _file(5, md5)})
    with pytest.raises(UnicodeEncodeError):
        vb.vantboned_generate_resource({"\u00e9": _file()}, {})


def test_large_heads_have_one_piece_per_four_mebibytes(monkeypatch):
    monkeypatch.setattr(vb, "PIECE_LENGTH", 16)
    uid, head = vb.vantboned_generate_resource({"f%02d" % i: _file() for i in range(3)}, {})
    assert len(vb._pieces(head)) == 20 * -(-len(head) // 16)
    assert len(vb._pieces(b"x" * 32)) == 40 and len(vb._pieces(b"x" * 33)) == 60


class Daemon(object):
    """One API server of the daemon on ::1 answering with a fixed status; a
    slow one answers only once stopped."""

    def __init__(self, status=200, slow=False):
        self.status = status
        self.answering = threading.Event()
        if not slow:
            self.answering.set()
        self.requests = []
        daemon = self

        class Server(http.server.ThreadingHTTPServer):
            address_family = socket.AF_INET6

        class Handler(http.server.BaseHTTPRequestHandler):
            def do_POST(self):
                body = json.loads(self.rfile.read(int(self.headers["Content-Length"])))
                daemon.requests.append((self.path, dict(self.headers), body))
                daemon.answering.wait()
                self.send_response(daemon.status)
                self.end_headers()
                self.wfile.write(b"Current resource has outdated format" if daemon.status == 400 else b"{}")

            def log_message(self, *args):
                pass

        self.server = Server(("::1", 0), Handler)
        threading.Thread(target=self.server.serve_forever, daemon=True).start()
        self.address = "[::1]:%d" % self.server.server_address[1]

    def stop(self):
        self.answering.set()
        self.server.shutdown()
        self.server.server_close()


@pytest.fixture
def daemons():
    try:
        probe = socket.socket(socket.AF_INET6)
        probe.bind(("::1", 0))
        probe.close()
    except OSError:
        pytest.skip("needs IPv6 on the loopback interface (::1)")
    started = []

    def start(*args, **kwargs):
        d = Daemon(*args, **kwargs)
        started.append(d)
        return d

    yield start
    for d in started:
        d.stop()


@pytest.fixture(autouse=True)
def fixed_order(monkeypatch):
    monkeypatch.setattr(vb.random, "sample", lambda seq, n: list(seq)[:n])


MD5 = hashlib.md5(b"hello").hexdigest()
ITEMS = {"dir/f": _file(5, MD5), "empty": _file()}
HASHES = {MD5: hashlib.sha1(b"hello").digest()}
LINKS = {MD5: {"http://blob/x": {"Range": "bytes=0-4"}}}


def test_add_resource_posts_the_head(daemons):
    d = daemons()
    resid, ok = vb.vantboned_add_resource(ITEMS, HASHES, LINKS, [d.address], "ticket-1", source_id="app:1")
    uid, head = vb.vantboned_generate_resource(ITEMS, HASHES)
    assert (resid, ok) == ("vevuviver:" + uid, True)
    path, headers, body = d.requests[0]
    assert path == "/add_resource"
    assert headers["X-Vq-Service-Ticket"] == "ticket-1" and headers["Content-Type"] == "application/json"
    assert headers["Accept"] == "application/json"
    assert body == {"uid": uid, "head": head.hex(), "info": LINKS, "mode": "plain", "source_id": "app:1",
                    "no_wait": False}
    assert vb.vantboned_remove_resource("vevuviver:" + uid, (d.address,), "t", source_id="") is True
    assert d.requests[1][0] == "/remove_resource" and d.requests[1][2] == {"uid": "vevuviver:" + uid}


def test_missing_links_fail_before_any_request(daemons):
    d = daemons()
    with pytest.raises(ValueError, match="Some md5 file links are missing"):
        vb.vantboned_add_resource(ITEMS, HASHES, {}, [d.address], "t")
    assert vb.vantboned_add_resource({"empty": _file()}, {}, {}, [d.address], "t", no_wait=True)[1]
    assert d.requests[-1][2]["no_wait"] is True and len(d.requests) == 1
    for servers in ([], "host", None):
        with pytest.raises(AssertionError):
            vb.vantboned_add_resource({}, {}, {}, servers, "t")


@pytest.mark.parametrize("statuses, error, asked", [
    ((500, 200), None, [1, 1]),
    ((403, 200), requests.HTTPError, [1, 0]),
    ((400, 200), requests.HTTPError, [1, 0]),
    ((503, 200), vb.ServiceUnavailable, [1, 0]),
    ((200, 500), None, [1, 0]),
    ((500, 502), RuntimeError, [1, 1]),
])
def test_server_answers(daemons, statuses, error, asked):
    servers = [daemons(status) for status in statuses]
    call = lambda: vb.vantboned_add_resource({}, {}, {}, [s.address for s in servers], "t")  # noqa: E731
    if error is None:
        assert call()[1] is True
    else:
        with pytest.raises(error) as info:
            call()
        if error is requests.HTTPError:
            assert info.value.response.status_code == statuses[0]
            if statuses[0] == 400:
                assert info.value.response.text == "Current resource has outdated format"
        if error is RuntimeError:
            assert not isinstance(info.value, (vb.ServiceUnavailable, requests.HTTPError))
    assert [len(s.requests) for s in servers] == asked


def test_slow_or_unreachable_servers_count_as_failures(daemons, monkeypatch):
    # Long enough for the good one to answer on a loaded machine: each wait for the slow one lasts that long.
    monkeypatch.setattr(vb, "REQUEST_TIMEOUT", 10)
    slow, good = daemons(slow=True), daemons()
    assert vb.vantboned_add_resource({}, {}, {}, [slow.address, good.address], "t")[1]
    assert len(good.requests) == 1
    # A name with IPv4 addresses only is not reachable: the daemon is reached over IPv6.
    assert vb.vantboned_add_resource({}, {}, {}, ["127.0.0.1:%d" % good.server.server_address[1], good.address],
                                     "t")[1]
    assert len(good.requests) == 2
    with pytest.raises((requests.RequestException, OSError)):
        vb.vantboned_add_resource({}, {}, {}, [slow.address], "t")
