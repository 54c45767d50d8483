"""The logging handlers and the module end to end, against the loopback agent
(pallworth/meldrin/client/testing/fake_agent.py in a process of its own)."""

import json
import logging
import os
import socket
import subprocess

import pytest

import vqtest.common as vc

from pallworth.meldrin.client.python import Client, MeldrinHandler, MeldrinQxHandler

DEPLOY_VARS = ("DEPLOY_LOGS_DEFAULT_NAME", "DEPLOY_BOX_ID", "DEPLOY_WORKLOAD_ID", "DEPLOY_CONTAINER_ID",
               "DEPLOY_LOGS_ENDPOINT", "DEPLOY_LOGS_SECRET")


class Agent(object):
    def __init__(self, directory, config=None):
        self.dir = str(directory)
        self.uri = "unix:" + os.path.join(self.dir, "agent.sock")
        env = {"PATH": "/usr/bin:/bin", "PYTHONPATH": vc.build_path("proto_py")}
        self.process = subprocess.Popen(
            ["/usr/bin/python3.11", vc.source_path("pallworth/meldrin/client/testing/fake_agent.py"),
             "--socket", os.path.join(self.dir, "agent.sock"), "--control", os.path.join(self.dir, "control.sock"),
             "--journal", os.path.join(self.dir, "journal"), "--config", json.dumps(config or {})],
            stdout=subprocess.PIPE, env=env)
        assert self.process.stdout.readline().strip() == b"READY"

    def stats(self):
        with socket.socket(socket.AF_UNIX) as control:
            control.connect(os.path.join(self.dir, "control.sock"))
            control.sendall(b'{"stats": true}\n')
            return json.loads(control.makefile().readline())

    def journal(self):
        with open(os.path.join(self.dir, "journal")) as journal:
            return [json.loads(line) for line in journal]

    def stop(self):
        self.process.kill()
        self.process.wait()


@pytest.fixture
def agent(tmp_path):
    started = Agent(tmp_path)
    yield started
    started.stop()


@pytest.fixture
def deploy_env(monkeypatch):
    for name in DEPLOY_VARS:
        monkeypatch.delenv(name, raising=False)
    return monkeypatch


def _logger(name, handler):
    logger = logging.getLogger(name)
    logger.propagate = False
    logger.setLevel(logging.DEBUG)
    logger.handlers = [handler]
    return logger


def test_records_arrive_with_bytes_time_and_level(agent, capsys):
    handler = MeldrinHandler(agent.uri, enable_fork_support=False)
    handler.setLevel(logging.INFO)
    logger = _logger("meldrin.e2e", handler)
    sent = []
    for i, level in enumerate([logging.INFO, logging.DEBUG, logging.WARNING, 25, logging.ERROR] * 20):
        record = logger.makeRecord(logger.name, level, __file__, 1, "message %d \u00fc", (i,), None)
        logger.handle(record)
        if level >= logging.INFO:
            sent.append((record.getMessage(), int(record.created * 1000000), record.levelname))
    try:
        raise KeyError("boom")
    except KeyError:
        logger.exception("with a traceback")
    # A record whose formatting fails is reported once and dropped; the next goes on.
    logger.error("%d", "not a number")
    logger.error("after")
    handler.close()
    handler.close()

    assert "MeldrinHandler error" in capsys.readouterr().err
    delivered = agent.journal()
    assert [(bytes.fromhex(r["payload"]).decode(), r["ts"], r["meta"]["log_level"]) for r in delivered[:len(sent)]] \
        == sent
    assert [r["meta"] for r in delivered] == [{"log_level": r["meta"]["log_level"]} for r in delivered]
    assert "KeyError: 'boom'" in bytes.fromhex(delivered[len(sent)]["payload"]).decode()
    assert bytes.fromhex(delivered[-1]["payload"]) == b"after"
    assert len(delivered) == len(sent) + 2
    assert [r["seq"] for r in delivered] == list(range(1, len(delivered) + 1))


def test_module_conversions_reach_the_agent(agent):
    client = Client(agent.uri, "the secret", None, None, None, None, False)
    session = client.create_session(meta={"app": "tests", b"bin": 5})
    session.send(b"\x00\xff", 1.5)
    session.send("\u00fc", 2, {"k": "text", b"k": "bytes"})
    session.send(None, 3, {})
    session.send(42, 4)
    session.close()
    delivered = agent.journal()
    assert [bytes.fromhex(r["payload"]) for r in delivered] == [b"\x00\xff", "\u00fc".encode(), b"", b"42"]
    assert [r["ts"] for r in delivered] == [1500000, 2000000, 3000000, 4000000]
    assert delivered[1]["meta"] == {"k": "bytes"}
    init = agent.stats()["inits"][0]
    assert sorted(init["meta"]) == [["_reusable", "true"], ["app", "tests"], ["bin", "5"]]
    assert init["secret"] == "the secret"


def test_qx_handler_reads_the_environment(agent, deploy_env):
    with pytest.raises(NameError, match="^DEPLOY_LOGS_DEFAULT_NAME env is not specified$"):
        MeldrinQxHandler()
    with pytest.raises(NameError, match="^DEPLOY_BOX_ID env is not specified$"):
        MeldrinQxHandler("name", agent.uri)
    for name, value in [("DEPLOY_BOX_ID", "box"), ("DEPLOY_WORKLOAD_ID", "wl"), ("DEPLOY_CONTAINER_ID", "c1")]:
        deploy_env.setenv(name, value)
    with pytest.raises(NameError, match="^DEPLOY_LOGS_SECRET env is not specified$"):
        MeldrinQxHandler("name", agent.uri)
    deploy_env.setenv("DEPLOY_LOGS_SECRET", "")
    deploy_env.setenv("DEPLOY_LOGS_DEFAULT_NAME", "default-name")
    deploy_env.setenv("DEPLOY_LOGS_ENDPOINT", agent.uri)

    handler = MeldrinQxHandler()
    handler.setFormatter(logging.Formatter("[%(levelname)s] %(message)s"))
    assert handler.formatter is None
    logger = _logger("meldrin.qx", handler)
    logger.warning("formatted")
    handler.close()

    delivered = agent.journal()
    assert bytes.fromhex(delivered[0]["payload"]) == b"[WARNING] formatted"
    init = agent.stats()["inits"][0]
    assert sorted(init["meta"]) == [
        ["_reusable", "true"], ["deploy_box", "box"], ["deploy_container_id", "c1"],
        ["deploy_logger_name", "default-name"], ["deploy_workload", "wl"]]
    assert init["secret"] == ""
