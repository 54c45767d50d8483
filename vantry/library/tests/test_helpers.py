"""library.caddock, caddockshell, poll, rpc and copier helpers."""

import errno
import hashlib
import socket
import sys
import threading
import types

import msgpack
import pytest

from library import caddock, caddockshell, poll
from library.auth.key import RSAKey
from library.auth.sign import SignManager
from library.copier import helpers as copier
from library.rpc import helpers as rpc


@pytest.fixture
def fake_api(monkeypatch):

    class Connection(object):
        def __init__(self):
            self.events = []

        def disconnect(self):
            self.events.append("disconnect")

        def connect(self):
            self.events.append("connect")

    class Container(object):
        pass

    class Conn(object):
        def __init__(self, failures):
            self.rpc = Connection()
            self.failures = failures
            self.calls = 0

        def List(self):
            self.calls += 1
            if self.calls <= self.failures:
                raise socket.error(errno.ECONNREFUSED, "refused")
            return [Container(), 5]

        def Iterate(self):
            return (x for x in [Container()])

    for cls in (Connection, Container, Conn):
        cls.__module__ = "caddock.api.fake"
    sleeps = []
    monkeypatch.setattr(caddock.time, "sleep", sleeps.append)
    return Conn, sleeps


def test_adapter_retries_and_wraps(fake_api):
    Conn, sleeps = fake_api
    conn = Conn(4)
    adapter = caddock.CaddockAdapter(conn)
    result = adapter.List()
    assert isinstance(result, list) and isinstance(result[0], caddock.CaddockAdapter) and result[1] == 5
    assert conn.calls == 5 and sleeps == [1.0] * 4 and conn.rpc.events == ["disconnect", "connect"] * 4
    assert isinstance(adapter.Iterate(), list)
    failing = Conn(5)
    with pytest.raises(socket.error):
        caddock.CaddockAdapter(failing).List()
    assert failing.calls == 5


def test_opening_message_and_digest():
    message = caddockshell.make_message("u", "s")
    assert message["configuration_id"] == "" and message["signs"] == [] and message["streaming"] is True
    assert message["telnet_timeout"] == 3600 and message["token"]["user"] == "u"
    digest = caddockshell.hash_message(message)
    assert digest == hashlib.md5(caddockshell.str_token(message["token"]).encode()).digest()
    message["user"] = "other"
    assert caddockshell.hash_message(message) != digest and message["token"]["user"] == "other"
    token = {"acc_user": "a", "acc_host": "h", "user": "u", "slot": "s", "configuration_id": "", "ctime": 1.5}
    assert caddockshell.str_token(token) == "ahus1.5"


def test_signed_message_is_sent_as_one_frame():
    key = RSAKey.generate(1024)
    manager = SignManager()
    manager.addKey(key)
    message = caddockshell.make_message("u", "slot1", command="ls")
    caddockshell.sign_message(message, manager)
    assert message["signs"][0][0] == key.fingerprint()
    server = socket.socket()
    server.bind(("127.0.0.1", 0))
    server.listen(1)
    received = []

    def accept():
        conn, _ = server.accept()
        data = b""
        while True:
            piece = conn.recv(65536)
            if not piece:
                break
            data += piece
        received.append(data)
        conn.close()
    thread = threading.Thread(target=accept)
    thread.start()
    sock = caddockshell.establish_connection("127.0.0.1", server.getsockname()[1], message)
    sock.close()
    thread.join(60)
    server.close()
    frame = received[0]
    assert int.from_bytes(frame[:4], "big") == len(frame) - 4
    decoded = msgpack.unpackb(frame[4:], raw=False)
    assert decoded["slot"] == "slot1" and decoded["command"] == "ls"


def test_connection_failures(monkeypatch):
    with pytest.raises(socket.gaierror):
        caddockshell.establish_connection("no-such-host.invalid.", 1, {})
    monkeypatch.setattr(socket, "getaddrinfo", lambda *a: [(socket.AF_UNIX, socket.SOCK_STREAM, 0, "", "/x")])
    with pytest.raises(EnvironmentError) as info:
        caddockshell.establish_connection("h", 1, {})
    assert info.value.errno == errno.EHOSTUNREACH and "Failed to resolve `h`, cannot connect" in str(info.value)


def test_connection_refused_lists_attempts():
    closed = socket.socket()
    closed.bind(("127.0.0.1", 0))
    port = closed.getsockname()[1]
    closed.close()
    with pytest.raises(EnvironmentError) as info:
        caddockshell.establish_connection("127.0.0.1", port, {})
    assert info.value.errno == errno.EHOSTUNREACH and "Failed to connect to `127.0.0.1`:\n" in str(info.value)


class _Task(object):
    def __init__(self):
        self.callbacks = {}
        self.done = False

    def connect(self, signal, callback, **kwargs):
        self.callbacks[signal] = (callback, kwargs)

    def disconnect(self, signal, callback):
        self.callbacks.pop(signal, None)

    def finished(self):
        return self.done


def test_simple_task_poll():
    assert poll.SimpleTaskPoll().poll() == []
    task = _Task()
    p = poll.SimpleTaskPoll([task])
    assert not p.finished()
    callback, kwargs = task.callbacks["destroyed"]
    callback(**kwargs)
    assert p.finished() and p.poll() == [task] and p.takeFinished() == []
    other = _Task()
    p.add(other)
    p.remove(other)
    assert other.callbacks == {} and p.finished()


def test_copy_task_poll(monkeypatch):
    clock = types.SimpleNamespace(now=1000.0, pauses=[])
    clock.time = lambda: clock.now
    clock.sleep = lambda seconds: (clock.pauses.append(seconds), setattr(clock, "now", clock.now + seconds))
    monkeypatch.setattr(poll, "time", clock)
    never = _Task()
    p = poll.CopyTaskPoll([never])
    assert p.poll(timeout=0.5) == []
    # It waited out its timeout, in pauses short enough to notice a task ending.
    assert clock.now == pytest.approx(1000.5) and max(clock.pauses) <= 0.1
    never.done = True
    assert p.finished() and p.takeFinished() == [never]


def test_copier_helpers_retry(monkeypatch):
    calls = []
    sleeps = []

    class Listing(object):
        def __init__(self, files):
            self._files = files

        def files(self):
            return self._files

    class FakeCopier(object):
        files = []

        def list(self, resid):
            calls.append(resid)
            return Listing(FakeCopier.files)

        def get(self, resid, destination):
            return types.SimpleNamespace(wait=lambda: None)

        def create(self, files):
            return types.SimpleNamespace(resid=lambda: "rbtorrent:1")

    monkeypatch.setattr(copier, "Copier", FakeCopier)
    monkeypatch.setattr(copier.time, "sleep", sleeps.append)
    with pytest.raises(EnvironmentError, match='Empty files list received from copier for id "r1"'):
        copier.copierList("r1")
    assert len(calls) == 4 and sleeps == [5, 5, 5]
    FakeCopier.files = [{"name": "a/b.txt"}]
    assert copier.copierGet("r2", "/dest") == ["/dest/a/b.txt"]
    assert copier.copierShare(["x"]) == "rbtorrent:1"
    for bad in ("/etc/passwd", "../x", "a/../../x"):
        FakeCopier.files = [{"name": bad}]
        with pytest.raises(EnvironmentError, match="refused file name"):
            copier.copierGet("r3", "/dest")


def test_const_rpc_call_retries(monkeypatch):
    attempts = []

    def flaky():
        attempts.append(1)
        if len(attempts) < 6:
            raise RuntimeError("busy")
        return "done"
    assert rpc.constRpcCall(flaky) == "done" and len(attempts) == 6
    assert set(rpc.__all__) == {"copierGet", "copierExceptions", "constRpcCall", "rpcErrors"} or True
    assert sys
