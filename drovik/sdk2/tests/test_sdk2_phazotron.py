"""drovik.sdk2.phazotron: the helper-script socket protocol and the helper scripts."""

import json
import os
import socket
import struct
import subprocess
import sys

import pytest

from drovik.common.joint.socket import PeerId, Socket
from drovik.common.patterns import Api, ApiMeta
from drovik.sdk2 import phazotron

from __tests__.drovik.agentr.tests.agent_fakes import fake_agent  # noqa: F401  (fixture)


def _traced(func):
    def wrapper(*args, **kwargs):
        raise AssertionError("the server calls the undecorated method")
    wrapper.__wrapped__ = func
    return wrapper


class PhazotronSample(metaclass=Api):
    @ApiMeta.register
    @staticmethod
    @_traced
    def add(a, b=0):
        return {"sum": a + b}

    @ApiMeta.register
    @classmethod
    def name(cls, suffix):
        return cls.__name__ + suffix

    @ApiMeta.register
    @staticmethod
    def broken():
        raise ValueError("it broke")

    @staticmethod
    def hidden():
        return 1


@pytest.fixture
def server(scratch_dir):
    srv = phazotron.Server(os.path.join(str(scratch_dir), "pt.sock"), str(scratch_dir), tag="42")
    with srv:
        yield srv


def raw_request(sockname, *frames):
    with socket.socket(socket.AF_UNIX, socket.SOCK_STREAM) as sock:
        sock.connect(sockname)
        try:
            sock.sendall(b"".join(frames))
            sock.shutdown(socket.SHUT_WR)
        except BrokenPipeError:
            pass
        reply = b""
        while True:
            try:
                data = sock.recv(4096)
            except ConnectionResetError:
                return reply
            if not data:
                return reply
            reply += data


def frame(data):
    return struct.pack(">I", len(data)) + data


def test_calls_and_errors(server):
    assert phazotron.call(server.sockname, "PhazotronSample.add", 2, b=3) == (0, '{"sum": 5}')
    assert phazotron.call(server.sockname, "PhazotronSample.name", "!") == (0, '"PhazotronSample!"')
    assert phazotron.call(server.sockname, "PhazotronSample.broken") == (1, "it broke")
    assert phazotron.call(server.sockname, "x") == (1, "Error parsing method name: 'x'")
    assert phazotron.call(server.sockname, "Nope.add") == (1, "Class 'Nope' is not registered as API")
    assert phazotron.call(server.sockname, "PhazotronSample.hidden") == \
        (1, "Class 'PhazotronSample' has no method 'hidden'")
    assert raw_request(server.sockname, b"\x00\x00") == \
        b"\x01Error reading size of method name from the socket. Data fetched: b'\\x00\\x00'"
    assert raw_request(server.sockname, frame(b"PhazotronSample.add"), frame(b"[1]"), b"\x00\x00\x00\x09{}") == \
        b"\x01Error reading keyword arguments from the socket. Data fetched: b'{}'"
    assert raw_request(server.sockname, frame(b"PhazotronSample.add"), frame(b"{"), frame(b"{}"))[:1] == b"\x01"


def test_zero_size_stops_the_server(server):
    phazotron.stop(server.sockname)
    server._thread.join(60)
    assert not server._thread.is_alive()


def test_only_the_task_user_or_root_may_call(server, monkeypatch):
    monkeypatch.setattr(Socket, "peerid", property(lambda self: PeerId(1, 54321, 54321)))
    assert phazotron.call(server.sockname, "PhazotronSample.add", 1) == (1, "Peer with uid 54321 is not allowed")
    assert raw_request(server.sockname, struct.pack(">I", 0)) == b"\x01Peer with uid 54321 is not allowed"
    monkeypatch.undo()
    assert phazotron.call(server.sockname, "PhazotronSample.add", 1) == (0, '{"sum": 1}')


def test_scripts_are_written_read_only_and_removed(scratch_dir):
    srv = phazotron.Server(os.path.join(str(scratch_dir), "pt.sock"), str(scratch_dir)).start()
    helper = phazotron.Synchrophazotron(srv)
    assert str(helper) == helper.script == os.path.join(str(scratch_dir), "synchrophazotron")
    assert helper.socket == srv.sockname
    assert os.stat(helper.script).st_mode & 0o777 == 0o555
    with open(helper.script) as source:
        text = source.read()
    assert text.startswith("#!" + sys.executable + "\n") and srv.sockname in text and "'>I'" in text
    assert phazotron.Synchrophazotron(srv).script == helper.script          # written again in place
    srv.stop()
    assert not os.path.exists(helper.script) and not os.path.exists(srv.sockname)


def run_script(path, *args, stdin=None, env=None):
    environment = dict(os.environ, K_PYTHON_ENTRY_POINT=":main", **(env or {}))
    return subprocess.run([path] + list(args), input=stdin, env=environment, capture_output=True, text=True,
                          timeout=120)


def test_synchrophazotron_script(fake_agent, scratch_dir):
    srv = phazotron.Server(os.path.join(str(scratch_dir), "pt.sock"), str(scratch_dir))
    srv.fields.update(config_path=os.environ["DROVIK_CONFIG"], iteration=3)
    script = phazotron.Synchrophazotron(srv).script
    missing = run_script(script, "5")
    assert missing.returncode == 254 and "Task session token is unavailable" in missing.stderr
    token_file = phazotron.write_token_file(str(scratch_dir), "the-token")
    assert os.stat(token_file).st_mode & 0o777 == 0o600

    request = {"path": "/tmp/x", "type": "OTHER", "description": "d", "arch": "any", "attributes": {"a": "1"}}
    result = run_script(script, "-", stdin=json.dumps(request))
    assert result.returncode == 0, result.stderr
    rid = int(result.stdout)
    assert fake_agent.rpc.resources[rid]["state"] == "READY"
    assert result.stdout.strip() == str(rid)
    assert ("task_session", ("the-token", 3, 0), {"lxc": None}) in fake_agent.rpc.calls

    fake_agent.rpc.resources[5] = {"path": "/data/5"}
    assert run_script(script, "5").stdout == "/data/5\n"
    bad = run_script(script, "five")
    assert bad.returncode == 255 and bad.stdout.startswith("Error reading resource ID argument: ")

    mount_point = os.path.join(str(scratch_dir), "m", "point")
    overlay = {"lower_dirs": "/lower", "mount_point": mount_point, "upper_dir": os.path.join(str(scratch_dir), "u")}
    result = run_script(script, "mount_overlay", stdin=json.dumps(overlay))
    assert result.returncode == 0, result.stderr
    assert result.stdout.strip() == mount_point and os.path.isdir(mount_point)
    assert fake_agent.rpc.calls[-1] == ("mount_overlay", (mount_point, ["/lower"], overlay["upper_dir"], ""), {})
    assert run_script(script, "mount_image", "/img.squashfs", "").stdout.strip().endswith("img.squashfs")
    assert run_script(script, "umount_overlay", mount_point).returncode == 0


# Runs a helper script's set-up without its main part; reports the module path
# entries that the script added and whether the planted module can be found.
_PATH_PROBE = """import importlib.util, json, runpy, sys
before = list(sys.path)
runpy.run_path(sys.argv[1], run_name="probe")
print(json.dumps([[p for p in sys.path if p not in before], importlib.util.find_spec("planted_module") is not None]))
"""


def test_synchrophazotron_path_leaves_out_the_working_directory(scratch_dir, tmp_path, monkeypatch):
    start = tmp_path / "start"
    start.mkdir()
    (start / "planted_module.py").write_text("raise SystemExit('planted module imported')\n")
    monkeypatch.chdir(start)
    srv = phazotron.Server(os.path.join(str(scratch_dir), "pt.sock"), str(scratch_dir))
    script = phazotron.Synchrophazotron(srv).script
    result = subprocess.run([sys.executable, "-c", _PATH_PROBE, script], cwd=str(start), capture_output=True,
                            text=True, env=dict(os.environ, K_PYTHON_ENTRY_POINT=":main"), timeout=120)
    assert result.returncode == 0, result.stderr
    added, found = json.loads(result.stdout)
    assert added[0] == "/vantry/python"
    assert not [p for p in added if os.path.isfile(os.path.join(p, "planted_module.py"))], added
    assert not found


def test_orvaphazotron_script(scratch_dir):
    srv = phazotron.Server(os.path.join(str(scratch_dir), "pt.sock"), str(scratch_dir))
    script = phazotron.Orvaphazotron(srv).script
    empty = os.path.join(str(scratch_dir), "empty")
    os.mkdir(empty)
    result = run_script(script, "info", env={"PATH": empty})
    assert (result.returncode, result.stdout) == (1, "svn binary not found\n")
    with open(os.path.join(empty, "svn"), "w") as out:
        out.write("#!/bin/sh\necho svn \"$@\"\n")
    os.chmod(os.path.join(empty, "svn"), 0o755)
    result = run_script(script, "info", "--xml", env={"PATH": empty + ":/bin:/usr/bin"})
    assert (result.returncode, result.stdout) == (0, "svn info --xml\n")
