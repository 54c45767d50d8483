"""The SSH agent protocol: messages byte for byte, the client against the
system's ssh-agent, and the agent server against ssh-add."""

import hashlib
import logging
import os
import signal
import socket
import stat
import subprocess
import time

import pytest

from library.auth import sshagent
from library.auth.key import CryptoKey
from library.auth.sign import SignManager
from library.auth.signagent import SignAgentClient

from .authfixtures import keygen


@pytest.mark.parametrize("data,cls", [(b"\0\0\0\1\x0b", sshagent.RequestIdentitiesMessage),
                                      (b"\0\0\0\1\x05", sshagent.SshOutgoingMessage)])
def test_load_known_messages(data, cls):
    assert type(sshagent.SshMessage.Load(data)) is cls


def test_load_errors_and_unknown_types(caplog):
    with pytest.raises(AssertionError, match="Protocol error"):
        sshagent.SshMessage.Load(b"\0\0\0\0")
    import io
    from kernel.util.streams.streambase import StreamBase
    stream = StreamBase(io.BytesIO(b"\0\0\0\4\x63abc\0\0\0\1\x0b"))
    with caplog.at_level(logging.WARNING):
        assert isinstance(sshagent.SshMessage.Load(stream), sshagent.SshIncomingMessage)
    assert any(r.getMessage() == "Unknown message type: 99" for r in caplog.records)
    assert isinstance(sshagent.SshMessage.Load(stream), sshagent.RequestIdentitiesMessage)


def test_identities_round_trip():
    keys = [(b"blob-1", "first"), (b"blob-2", "\u0436\u0436")]
    data = sshagent.IdentitiesResponseMessage(keys).dump()
    assert data[:5] == (1 + 4 + 6 + 5 + 8 + 6 + 4 + 8).to_bytes(4, "big") + b"\x0c"
    again = sshagent.SshMessage.Load(data)
    assert again.keys == [(b"blob-1", "first".encode()), (b"blob-2", "\u0436\u0436".encode())]
    assert sshagent.IdentitiesResponseMessage([(b"b", None)]).keys == [(b"b", "")]


def test_sign_request_flags_are_refused():
    data = sshagent.SignRequestMessage(b"key", b"data", 2).dump()
    with pytest.raises(AssertionError, match="Protocol error"):
        sshagent.SshMessage.Load(data)
    plain = sshagent.SshMessage.Load(sshagent.SignRequestMessage(b"key", b"data").dump())
    assert (plain.key_blob, plain.data, plain.flags) == (b"key", b"data", 0)


def test_sign_response_keeps_length_prefix():
    message = sshagent.SshMessage.Load(sshagent.SignResponseMessage("ssh-rsa", b"sig").dump())
    assert message.signatureType == b"ssh-rsa" and message.signature == b"\0\0\0\3sig"


@pytest.fixture
def system_agent(scratch_dir):
    path = os.path.join(scratch_dir, "agent.sock")
    process = subprocess.Popen(["ssh-agent", "-D", "-a", path], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    deadline = time.monotonic() + 60
    while not os.path.exists(path) and time.monotonic() < deadline:
        time.sleep(0.02)
    yield path
    process.send_signal(signal.SIGTERM)
    process.wait(60)


def _ssh_add(sock, *args):
    env = dict(os.environ, SSH_AUTH_SOCK=sock)
    return subprocess.run(["ssh-add"] + list(args), env=env, capture_output=True, text=True, timeout=30)


def test_client_against_system_agent(system_agent, scratch_dir):
    paths = [keygen(scratch_dir, "k_" + kind, kind, bits) for kind, bits in (("rsa", 2048), ("ecdsa", 256))]
    for path in paths:
        assert _ssh_add(system_agent, path).returncode == 0
    client = SignAgentClient(system_agent)
    assert client.running()
    client.load()
    assert len(client.fingerprints()) == 2
    files = [list(CryptoKey.load(p))[0] for p in paths]
    assert client.fingerprints() == {k.fingerprint() for k in files}
    data = b"to be signed"
    signed = dict(client.sign(data))
    assert len(signed) == 2
    for key in files:
        assert key.verify(key.correctedHash(data), key.decodeSign(signed[key.fingerprint()]))
    client.shutdown()
    assert not client.running() and list(client.sign(data)) == []


def test_idle_client_without_socket(monkeypatch):
    monkeypatch.delenv("SSH_AUTH_SOCK", raising=False)
    client = SignAgentClient()
    client.load()
    assert not client.running() and client.fingerprints() == set() and list(client.sign(b"x")) == []


@pytest.fixture
def our_agent(scratch_dir):
    paths = [keygen(scratch_dir, "a_" + kind, kind, bits) for kind, bits in (("rsa", 2048), ("ecdsa", 256))]
    manager = SignManager()
    for path in paths:
        for key in CryptoKey.load(path):
            manager.addKey(key)
    agent = sshagent.SshAgent(manager)
    agent.start()
    yield agent, paths
    agent.stop()


def test_ssh_add_lists_our_agent(our_agent):
    agent, paths = our_agent
    directory = os.path.dirname(agent.socketPath)
    assert os.path.basename(directory).startswith("murlin_") and directory.endswith("_ssh")
    assert stat.S_IMODE(os.stat(directory).st_mode) == 0o700
    listed = _ssh_add(agent.socketPath, "-l")
    assert listed.returncode == 0, listed.stderr
    assert len(listed.stdout.splitlines()) == 2
    for path in paths:
        fingerprint = subprocess.run(["ssh-keygen", "-l", "-f", path + ".pub"], capture_output=True, text=True,
                                     check=True).stdout.split()[1]
        assert fingerprint in listed.stdout
    tested = _ssh_add(agent.socketPath, "-T", paths[1] + ".pub")
    assert tested.returncode == 0, tested.stderr


def test_our_agent_signs_for_our_client(our_agent):
    agent, paths = our_agent
    client = SignAgentClient(agent.socketPath)
    client.load()
    data = hashlib.sha1(b"x").digest()
    signed = dict(client.sign(data))
    assert len(signed) == 2
    for path in paths:
        key = list(CryptoKey.load(path))[0]
        assert key.verify(key.correctedHash(data), key.decodeSign(signed[key.fingerprint()]))
    client.shutdown()


def test_unknown_key_answers_failure_and_connection_stays(our_agent):
    agent, _ = our_agent
    from library.auth.key import RSAKey
    sock = socket.socket(socket.AF_UNIX)
    sock.connect(agent.socketPath)
    other = RSAKey.generate(1024)
    sock.sendall(sshagent.SignRequestMessage(other.networkRepresentation(), b"d").dump())
    assert sock.recv(100) == b"\0\0\0\1\x05"
    sock.sendall(sshagent.RequestIdentitiesMessage().dump())
    assert sock.recv(4)[:4] != b""
    sock.close()


def test_flags_close_the_connection(our_agent, caplog):
    agent, _ = our_agent
    sock = socket.socket(socket.AF_UNIX)
    sock.connect(agent.socketPath)
    with caplog.at_level(logging.WARNING):
        sock.sendall(sshagent.SignRequestMessage(b"k" * 20, b"d", 2).dump())
        assert sock.recv(10) == b""
    sock.close()
    deadline = time.monotonic() + 60
    while not any("error during processing message" in r.getMessage() for r in caplog.records):
        assert time.monotonic() < deadline
        time.sleep(0.01)


def test_agent_refuses_other_users(our_agent, monkeypatch):
    agent, _ = our_agent
    monkeypatch.setattr(sshagent, "getpeerid", lambda sock: (os.geteuid() + 12345, (0,)))
    sock = socket.socket(socket.AF_UNIX)
    sock.connect(agent.socketPath)
    # The agent may close before the request is even written: a reset is a refusal too.
    try:
        sock.sendall(sshagent.RequestIdentitiesMessage().dump())
        answer = sock.recv(10)
    except (ConnectionResetError, BrokenPipeError):
        answer = b""
    assert answer == b""
    sock.close()


def test_client_survives_agent_closing_during_sign(scratch_dir):
    path = os.path.join(scratch_dir, "closing.sock")
    server = socket.socket(socket.AF_UNIX)
    server.bind(path)
    server.listen(1)
    client = SignAgentClient(path)
    conn, _ = server.accept()
    from library.auth.key import RSAKey
    key = RSAKey.generate(1024)
    client.addKey(key)
    conn.close()
    assert list(client.sign(b"x")) == [] and not client.running()
    server.close()
