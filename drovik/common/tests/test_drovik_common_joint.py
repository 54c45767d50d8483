"""drovik.common.joint: wire format, socket wrapper, server and client."""

import os
import socket
import struct
import subprocess
import sys
import textwrap
import threading
import time

import msgpack
import pytest

from drovik.common import errors as common_errors
from drovik.common import joint
from drovik.common.joint import client as jclient
from drovik.common.joint import errors
from drovik.common.joint import server as jserver
from drovik.common.joint.socket import EOF, PeerId, Socket, _parse_xucred
from drovik.common.joint.utils import ConnectionHandler, sid2str

from __tests__.drovik.common.tests.joint_fakes import MAGIC, ServerThread, settings, unix_path

# How long a test waits for what takes milliseconds on an idle machine.
PATIENCE = 60


class Sample(jserver.RPC):
    @jserver.RPC.simple
    def add(self, a, b=0):
        return a + b

    @jserver.RPC.simple("echo")
    def _echo(self, value):
        return value

    @jserver.RPC.simple
    def fail(self, message):
        raise common_errors.TaskFailure(message)

    @jserver.RPC.simple
    def fail_builtin(self):
        raise KeyError("nope")

    @jserver.RPC.full
    def whoami(self, job, suffix):
        return "{}{}".format(job.jid.split(":")[1], suffix)

    @jserver.RPC.generator
    def count(self, n, job=None):
        for i in range(n):
            yield i
        raise errors.CallResult("done {}".format(job.id))

    @jserver.RPC.dupgenerator
    def dup(self):
        value = yield 1
        yield value + 1

    def start(self):
        import gevent.event
        self.entered = threading.Event()
        self.released = gevent.event.Event()    # set in the server's hub: sample.run_in_hub(rpc.released.set)
        return super(Sample, self).start()

    @jserver.RPC.simple
    def hold(self):
        self.entered.set()
        self.released.wait()
        return "released"


@pytest.fixture
def sample(scratch_dir):
    with ServerThread(Sample, settings(unix_path(scratch_dir))) as thread:
        yield thread


def client_of(thread, **client_overrides):
    cfg = thread.cfg.rpc
    if client_overrides:
        cfg = settings(thread.path, **{"rpc.client." + k: v for k, v in client_overrides.items()}).rpc
    return jclient.RPCClient(cfg, thread.path, None)


# Wire ------------------------------------------------------------------


def test_wire_examples():
    assert msgpack.packb(["PING"]).hex(" ") == "91 a4 50 49 4e 47"
    assert [sid2str(31), sid2str(0xABCDEF12), sid2str(5, bits=16)] == ["0000001f", "abcdef12", "0005"]
    a, b = socket.socketpair()
    with a, b:
        handler = ConnectionHandler(settings().rpc, 1)
        assert handler.send_greetings(Socket(a)) == 5
        assert b.recv(5) == b"\x01" + struct.pack(">I", MAGIC)
        assert handler.handle_session(Socket(a), 31) == 5
        assert ConnectionHandler.handle_greetings(Socket(b), 5) == (1, 31)
        a.sendall(b"\x01\x00\x00")
        impatient = ConnectionHandler(settings(**{"rpc.handshake_receive_timeout": 0.1}).rpc, 1)
        assert impatient.handle_session(Socket(b)) == (None, None)      # incomplete in time
    with pytest.raises(AssertionError):
        ConnectionHandler(settings(magic=2 ** 32).rpc, 1)
    assert set(joint.Message.Group.CALL_RESPONSES) == {"REGISTERED", "STATE", "FAILED", "COMPLETE", "PONG"}
    assert joint.Message.Group.REQUESTS == "REQUESTS" and "DROP" in joint.Message.Group.REQUESTS


def test_error_texts():
    assert str(errors.RPCError("x")) == "x"
    assert str(errors.RPCError("x", "0000001f")) == "{0000001f} x"
    assert str(errors.RPCError("x", "0000001f", 5)) == "{0000001f:5} x"
    error = errors.ServerError("a", 1, sid="0000001f", jid=3, module="m", cls="C", tb=["t"])
    assert str(error) == "{0000001f:3}: m.C('a', 1)" and error.tb == ["t"] and not error.propagate
    assert str(errors.ServerError("plain")) == "plain"
    assert issubclass(errors.HandshakeTimeout, errors.Timeout) and issubclass(errors.CallTimeout, errors.CallError)


# Socket wrapper --------------------------------------------------------


def test_socket_reads_and_writes():
    a, b = socket.socketpair()
    with a, b:
        left, right = Socket(a), Socket(b)
        assert right.peer == "" and left.addr == ""
        pid, uid, gid = right.peerid
        assert (pid, uid, gid) == (os.getpid(), os.getuid(), os.getgid())
        writer = threading.Thread(target=lambda: (a.sendall(b"abc"), time.sleep(0.05), a.sendall(b"defghij")))
        writer.start()
        assert right.read(10) == b"abcdefghij"
        writer.join()
        assert right.read(1, timeout=0.05) is None and right.recv(timeout=-1) is None
        assert left.write(b"xy") == 2 and right.read(5, raiseEof=False, timeout=0.2) is None
        a.sendall(b"1234")
        a.shutdown(socket.SHUT_WR)
        with pytest.raises(EOF):
            right.read(5)
    a, b = socket.socketpair()
    a.sendall(b"\x01\x00\x00\x00")
    a.close()
    with pytest.raises(EOF):
        ConnectionHandler.handle_greetings(Socket(b), 5)
    b.close()


def test_read_msgpack_stream_and_size_cap():
    a, b = socket.socketpair()
    with a, b:
        b.settimeout(0.5)
        stream = msgpack.packb(["STATE", 1, "x" * 100]) + msgpack.packb([b"PONG", None]) + msgpack.packb([1])
        a.sendall(stream[:7])
        a.sendall(stream[7:])
        a.shutdown(socket.SHUT_WR)
        assert list(Socket(b).read_msgpack(readby=5)) == [["STATE", 1, "x" * 100], [b"PONG", None], [1]]
        assert joint.message_kind([b"PONG", None]) == "PONG"
    a, b = socket.socketpair()
    with a, b:
        a.sendall(msgpack.packb([1]) + msgpack.packb([2]))
        messages = Socket(b).read_msgpack()
        assert next(messages) == [1] and messages.send(True) == 0      # asked to end: yields 0 once
        with pytest.raises(StopIteration):
            next(messages)
    a, b = socket.socketpair()
    with a, b:
        a.sendall(msgpack.packb(["STATE", 1, "y" * 5000]))
        with pytest.raises(errors.ProtocolError, match="limit"):
            list(Socket(b).read_msgpack(readby=512, max_size=1024))
    a, b = socket.socketpair()
    with a, b:
        a.sendall(b"\xdb\x7f\xff\xff\xff" + b"z" * 3000)      # a string claiming 2 GiB
        with pytest.raises(errors.ProtocolError, match="limit"):
            list(Socket(b).read_msgpack(readby=512, max_size=1024))


def test_xucred_record():
    record = struct.pack("=IIh2x16I", 0, 501, 3, *([20, 12, 61] + [0] * 13))
    assert _parse_xucred(record) == PeerId(None, 501, [20, 12, 61])
    assert _parse_xucred(record[:10]) == PeerId(None, None, None)


# Calls -----------------------------------------------------------------


def test_calls_results_and_job_ids(sample):
    rpc = client_of(sample)
    assert rpc.call("add", 2, b=3).wait() == 5
    assert rpc.call("echo", {"k": [1, b"raw"]}).wait() == {"k": [1, b"raw"]}
    call = rpc.call("whoami", "!")
    assert call.jid == 3 and call.wait() == "3!"
    assert rpc.connect().jid == 3
    assert rpc.ping()[0] == "PONG" and rpc.connect().jid == 4        # pings take job ids too
    other = jclient.RPCClient(sample.cfg.rpc, sample.path, None)
    assert other.connect() is rpc.connect()                           # one connection per endpoint


def test_generators_and_feedback(sample):
    rpc = client_of(sample)
    call = rpc.call("count", 3)
    assert list(call.iter(timeout=PATIENCE)) == [0, 1, 2]
    assert call.wait() == "done {}".format(call.jid)
    dup = rpc.call("dup")
    gen = dup.generator
    assert next(gen) == 1
    assert gen.send(5) == 6
    with pytest.raises(StopIteration):
        gen.send(None)
    assert dup.wait() is None


def test_remote_exceptions(sample):
    rpc = client_of(sample)
    with pytest.raises(common_errors.TaskFailure) as caught:
        rpc.call("fail", "broken").wait()
    error = caught.value
    assert isinstance(error, errors.ServerError) and error.args == ("broken",) and error.propagate
    assert error.module == "drovik.common.errors" and error.cls == "TaskFailure"
    assert any("broken" in line for line in error.tb)
    with pytest.raises(errors.ServerError) as caught:      # not a class of the service: a plain ServerError
        rpc.call("fail_builtin").wait()
    assert type(caught.value) is errors.ServerError and caught.value.cls == "KeyError"


@pytest.mark.parametrize("module, name", [
    ("drovik.common.errors", "TaskFailure"),
    ("common.errors", "TaskFailure"),
    ("drovik.common.errors", "logging"),         # a module, not a class
    ("drovik.common.joint.client", "RPCClient"),  # a class, but no exception
    ("os", "system"),
    ("drovik.common.errors; import os", "X"),
    ("drovik.nonexistent", "X"),
])
def test_remote_class_names_are_checked(module, name):
    error = jclient.remote_error("00000001", ["FAILED", 1, module, name, ["m"], []])
    expected = name == "TaskFailure"
    assert isinstance(error, errors.ServerError)
    assert isinstance(error, common_errors.TaskFailure) == expected


def test_connection_errors_keep_connection(sample):
    rpc = client_of(sample)
    with pytest.raises(errors.CallError, match="Server-side error: Handler for 'missing' not registered"):
        rpc.call("missing").wait()
    reactor = rpc.connect()
    assert rpc.call("add", 1).wait() == 1 and rpc.connect() is reactor
    with pytest.raises(errors.CallError, match="Failed to create job: The keyword 'job' is reserved"):
        rpc.call("add", 1, job=2).wait()


def raw_connection(path, magic=MAGIC):
    sock = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
    sock.settimeout(PATIENCE)
    sock.connect(path)
    sock.sendall(struct.pack(">BI", 1, magic))
    age, sid = struct.unpack(">BI", Socket(sock).read(5))
    assert age == 1
    return sock, Socket(sock).read_msgpack()


def test_protocol_on_the_wire(sample):
    sock, messages = raw_connection(sample.path)
    with sock:
        sock.sendall(msgpack.packb(["PING"]) + msgpack.packb(["PING", 7]))
        assert next(messages) == ["PONG", None] and next(messages) == ["PONG", 7]
        sock.sendall(msgpack.packb(["CALL", 1, ["hold", [], {}]]) + msgpack.packb(["CALL", 1, ["add", [1], {}]]))
        assert next(messages) == ["REGISTERED", 1]
        assert next(messages) == ["ERROR", "Job #1 already registered."]
        sample.run_in_hub(sample.rpc.released.set)
        assert next(messages) == ["COMPLETE", 1, "released"]
        sock.sendall(msgpack.packb(["FEEDBACK", 9, 1]) + msgpack.packb(["HELLO"]))
        assert next(messages) == ["ERROR", "Job #9 not registered."]
        assert next(messages) == ["ERROR", "Not supported message ['HELLO']"]


def test_unknown_magic_and_foreign_peer_are_refused(sample, monkeypatch):
    sock = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
    with sock:
        sock.settimeout(PATIENCE)
        sock.connect(sample.path)
        sock.sendall(struct.pack(">BI", 1, MAGIC + 1))
        assert sock.recv(5) == b""
    monkeypatch.setattr(Socket, "peerid", property(lambda self: PeerId(1, 54321, 54321)))
    rpc = client_of(sample)
    with pytest.raises(errors.HandshakeError, match="Server closed the connection on handshake."):
        rpc.connect()


def test_graceful_stop_answers_reconnect(sample):
    rpc = client_of(sample)
    busy = rpc.call("hold")
    assert sample.rpc.entered.wait(PATIENCE)
    sample.run_in_hub(sample.rpc.stop, True)
    assert not sample.rpc.stopped                       # a connection with a running job is left to end
    with pytest.raises(errors.Reconnect, match="RPC worker gracefully killed: RPC stopping"):
        rpc.call("add", 1).wait()
    with pytest.raises(errors.Reconnect):
        busy.wait()
    assert sample.run_in_hub(sample.rpc.wait_stopped, PATIENCE)


def fake_server(scratch_dir, behaviour):
    """A bare Unix-socket server that handshakes and then runs `behaviour(sock)`."""
    path = unix_path(scratch_dir, "fake.sock")
    listener = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
    listener.bind(path)
    listener.listen(1)

    def serve():
        conn, _ = listener.accept()
        with conn:
            conn.recv(5)
            conn.sendall(struct.pack(">BI", 1, 77))
            behaviour(conn)
    thread = threading.Thread(target=serve, daemon=True)
    thread.start()
    return path, listener, thread


def test_registration_timeout_and_server_gone(scratch_dir):
    release = threading.Event()

    def silent(conn):
        release.wait(PATIENCE)
    path, listener, thread = fake_server(scratch_dir, silent)
    cfg = settings(path, **{"rpc.client.job_registration_timeout": 0.1, "rpc.client.ping_tick_time": 0.5,
                            "rpc.client.ping_wait_time": 0.5}).rpc
    rpc = jclient.RPCClient(cfg, path, None)
    assert rpc.connect().sid == "0000004d"
    call = rpc.call("anything")
    pending = rpc.call("other")
    pending.registration_timeout = PATIENCE     # the unanswered pings end it first
    with pytest.raises(errors.CallTimeout, match=r"Job registration timed out \(we wait 0 secs\)"):
        call.wait(timeout=PATIENCE)
    with pytest.raises(errors.ServerUnavailable, match="Server has gone away."):
        pending.wait()
    release.set()
    thread.join(10)
    listener.close()


def test_broken_sequence_aborts_reactor(scratch_dir):
    def answer_without_registration(conn):
        Socket(conn).read_msgpack().__next__()
        conn.sendall(msgpack.packb(["COMPLETE", 1, 5]))
        conn.recv(100)
    path, listener, thread = fake_server(scratch_dir, answer_without_registration)
    rpc = jclient.RPCClient(settings(path).rpc, path, None)
    with pytest.raises(errors.ProtocolError, match="Expected registration rpc message"):
        rpc.call("x").wait()
    assert not jclient.RPCClientBase._reactors["unix:" + path].active
    thread.join(10)
    listener.close()


class Restarting(Sample):
    """Refuses the first call of its life as a stopping dispatcher does."""

    refusals = 1

    @property
    def stopping(self):
        if self.refusals:
            self.refusals -= 1
            return True
        return False

    @stopping.setter
    def stopping(self, value):
        pass


def test_service_client_repeats_after_reconnect(scratch_dir, caplog):
    class Client(jclient.BaseServiceClient):
        SERVICE_APPEARANCE_WAIT = 5

    with ServerThread(Restarting, settings(unix_path(scratch_dir))) as thread:
        service = Client()
        service._srv = client_of(thread)
        with caplog.at_level("DEBUG"):
            assert service("add", 1, b=2) == 3
            assert service("echo", "censored-value", __censored=True) == "censored-value"
        assert "Server asked to reconnect it." in caplog.text and "censored-value" not in caplog.text
        assert service._srv.connect().jid == 2           # the repeated call ran on a new connection
        call = service("add", 5, __no_wait=True)
        assert call.wait() == 5


def test_unix_socket_path_probe(scratch_dir, sample):
    ctx = joint.Context(settings(sample.path))
    with pytest.raises(SystemExit) as exited:
        jserver.Server(ctx).start()
    assert exited.value.code == 2
    stale = unix_path(scratch_dir, "stale.sock")
    with socket.socket(socket.AF_UNIX, socket.SOCK_STREAM) as dead:
        dead.bind(stale)
    with ServerThread(Sample, settings(stale)) as thread:
        assert client_of(thread).call("add", 7).wait() == 7
    assert not os.path.exists(stale)


def test_stalled_jobs_registry():
    stalled = jserver.StalledJobs(10)
    stalled.add("b", "task-b", now=5)
    stalled.add("a", "task-a", now=1)
    stalled.add("a", "again", now=3)
    stalled.add("c", "task-c", now=20)
    assert stalled.expired(now=16) == [("a", "task-a", 1), ("b", "task-b", 5)]
    stalled.remove("c")
    assert len(stalled) == 0


SERVER_SCRIPT = textwrap.dedent("""
    import sys
    from drovik.common import joint
    from drovik.common.joint import server
    from __tests__.drovik.common.tests.joint_fakes import settings

    class Remote(server.RPC):
        @server.RPC.simple
        def pid(self):
            import os
            return os.getpid()

        @server.RPC.generator
        def squares(self, n):
            for i in range(n):
                yield i * i
            return "end"

    ctx = joint.Context(settings(sys.argv[1]))
    rpc = Remote(ctx).start()
    srv = server.Server(ctx)
    srv.register_connection_handler(rpc.get_connection_handler())
    srv.start()
    print("ready", flush=True)
    import gevent
    gevent.wait()
""")


def test_between_two_processes(scratch_dir):
    path = unix_path(scratch_dir, "two.sock")
    env = dict(os.environ, K_PYTHON_ENTRY_POINT=":main")
    process = subprocess.Popen([sys.executable, "-c", SERVER_SCRIPT, path], env=env, stdout=subprocess.PIPE,
                               text=True)
    try:
        assert process.stdout.readline().strip() == "ready"
        rpc = jclient.RPCClient(settings(path).rpc, path, None)
        assert rpc.call("pid").wait() == process.pid
        squares = rpc.call("squares", 4)
        assert list(squares) == [0, 1, 4, 9] and squares.wait() == "end"
    finally:
        process.terminate()
        process.wait(30)


def test_gevent_client(sample):
    outcome = []

    def in_own_hub():
        try:
            rpc = jclient.RPCClientGevent(sample.cfg.rpc, sample.path, None)
            call = rpc.call("count", 2)
            outcome.append((list(call), call.wait(), rpc.call("add", 1, 2).wait()))
            assert isinstance(rpc.connect(), jclient.GeventReactor)
            rpc.stop()
        except BaseException as ex:
            outcome.append(ex)
    thread = threading.Thread(target=in_own_hub)
    thread.start()
    thread.join(60)
    assert outcome == [([0, 1], "done 1", 3)]
