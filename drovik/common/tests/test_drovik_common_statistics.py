"""drovik.common.statistics: the signal queue, its worker and the handlers."""

import datetime
import json
import logging
import threading

import pytest

from drovik.common import statistics
from drovik.common.statistics import (AggregatingClientSignalHandler, ClientSignalHandler, MDSignalHandler,
                                      MDSignalHandlerServiceApi, Signaler, SignalHandler)
from drovik.common.types.statistics import ALL_SIGNALS, SignalType

from __tests__.drovik.common.tests import fakes


@pytest.fixture(autouse=True)
def fresh_signaler():
    if Signaler.instance is not None:
        del Signaler.instance
    Signaler.handlers.clear()
    yield
    if Signaler.instance is not None:
        Signaler.instance.reset()
        del Signaler.instance
    Signaler.handlers.clear()


class Recorder(SignalHandler):
    def __init__(self, *types):
        self.types = types
        self.batches = []
        self.resets = 0
        self.done = threading.Event()

    def handle(self, signal_type, signals):
        self.batches.append((signal_type, list(signals)))
        self.done.set()

    def reset(self):
        self.resets += 1


def test_disabled_signaler_keeps_nothing():
    recorder = Recorder(SignalType.API_CALL)
    signaler = Signaler(recorder, enabled=False)
    signaler.push({"type": SignalType.API_CALL, "n": 1})
    assert signaler._thread is None and not signaler._pending
    signaler.wait()
    assert recorder.batches == []


def test_signals_reach_their_handlers_and_all_signal_handlers(caplog):
    api_calls = Recorder(SignalType.API_CALL)
    everything = Recorder(ALL_SIGNALS)
    signaler = Signaler(api_calls, everything, enabled=True, update_interval=5)
    with caplog.at_level(logging.ERROR):
        signaler.push([{"type": SignalType.API_CALL, "n": 1}, {"n": 2},
                       {"type": SignalType.AUDIT, "n": 3}])
    assert "Unable to process signal with no type {'n': 2}" in caplog.text
    signaler.wait()
    assert api_calls.batches == [(SignalType.API_CALL, [{"n": 1}])]
    assert sorted(everything.batches) == [(SignalType.API_CALL, [{"n": 1}]), (SignalType.AUDIT, [{"n": 3}])]


def test_reset_restarts_the_worker():
    recorder = Recorder(SignalType.AUDIT)
    signaler = Signaler(recorder, enabled=True)
    signaler.push({"type": SignalType.AUDIT})
    first = signaler._thread
    signaler.reset()
    assert recorder.resets == 1 and signaler._thread is None
    signaler.push({"type": SignalType.AUDIT})
    assert signaler._thread is not None and signaler._thread is not first


def test_a_failing_handler_loses_the_batch_only(caplog):
    class Failing(SignalHandler):
        types = (SignalType.AUDIT,)

        def handle(self, signal_type, signals):
            raise RuntimeError("down")

    recorder = Recorder(SignalType.AUDIT)
    signaler = Signaler(Failing(), enabled=True)
    with caplog.at_level(logging.ERROR):
        signaler.push({"type": SignalType.AUDIT})
        signaler.wait()
    assert "Error sending API usage statistics" in caplog.text
    signaler.register(recorder)
    Signaler.handlers[SignalType.AUDIT].reverse()
    signaler.push({"type": SignalType.AUDIT, "k": 1})
    signaler.wait()
    assert recorder.batches == [(SignalType.AUDIT, [{"k": 1}])]


def test_aggregation_sums_groups(monkeypatch):
    now = datetime.datetime(2024, 5, 6, 7, 8, 9)
    monkeypatch.setattr(statistics, "_utcnow", lambda: now)
    handler = AggregatingClientSignalHandler(aggregate_by=["op"], sum_by=["count", "duration"],
                                             fixed_args={"host": "h1"})
    signals = [{"op": "svn", "count": 1, "duration": i} for i in range(10)] + [{"op": "hg", "count": 5}]
    result = handler.aggregate(signals)
    assert len(result) == 2
    svn = result[0]
    assert (svn["op"], svn["count"], svn["duration"], svn["host"]) == ("svn", 10, 45, "h1")
    assert svn["date"] == svn["timestamp"] == statistics._api_datetime(now)
    own = AggregatingClientSignalHandler(aggregate_by=["op"], replace_timestamp=False)
    assert own.aggregate([{"op": "x", "timestamp": "given"}])[0]["date"] == "given"


def test_aggregated_signals_are_posted():
    api = fakes.RestFake([(201, {})])
    try:
        from drovik.common.rest import Client
        handler = AggregatingClientSignalHandler(aggregate_by=["op"], sum_by=["n"],
                                                 api=Client(api.api, ua="test"))
        handler.handle(SignalType.TASK_OPERATION, [{"op": "a", "n": 2}, {"op": "a", "n": 3}])
    finally:
        api.close()
    request = api.requests[0]
    assert (request.method, request.path) == ("POST", "/api/v1.0/statistics/taskoperation")
    assert [(s["op"], s["n"]) for s in request.json()] == [("a", 5)]


def test_client_handler_turns_exceptions_into_task_exceptions():
    api = fakes.RestFake([(201, {})])
    try:
        handler = ClientSignalHandler(token="tok", url=api.api, task_id=12)
        when = datetime.datetime(2024, 1, 2, 3, 4, 5)
        handler.handle(SignalType.EXCEPTION_STATISTICS, [{"component": "agent", "timestamp": when, "x": 1}])
    finally:
        api.close()
    request = api.requests[0]
    assert request.path == "/api/v1.0/statistics/taskexceptionstatistics"
    body = request.json()[0]
    assert body["task_id"] == 12 and "component" not in body and body["date"] == body["timestamp"]
    assert request.headers["authorization"] == "OAuth tok"


class Session(object):
    def __init__(self, fail=False):
        self.lines = []
        self.closed = False
        self.fail = fail

    def send(self, text, timestamp):
        if self.fail:
            raise RuntimeError("agent gone")
        self.lines.append(text)

    def close(self):
        self.closed = True


class AgentClient(object):
    sessions = []

    def __init__(self, uri, log_level=None):
        self.uri = uri
        self.log_level = log_level

    def create_session(self):
        session = Session(fail=len(AgentClient.sessions) == 0 and getattr(AgentClient, "fail_first", False))
        AgentClient.sessions.append(session)
        return session


def _agent(monkeypatch, tmp_path, uri="unix:/tmp/agent.sock"):
    AgentClient.sessions = []
    fakes.use_settings(monkeypatch, tmp_path, {"common": {"meldrin": {"serviceapi_statistics": {"uri": uri}}}})
    monkeypatch.setattr(MDSignalHandler, "_client_class", staticmethod(lambda: AgentClient))


def test_agent_handler_sends_lines_of_a_thousand(monkeypatch, tmp_path):
    _agent(monkeypatch, tmp_path)
    handler = MDSignalHandlerServiceApi()
    assert SignalType.API_CALL not in handler.types and SignalType.AUDIT in handler.types
    when = datetime.datetime(2024, 1, 2, 3, 4, 5)
    handler.handle(SignalType.AUDIT, [{"i": i, "when": when} for i in range(2500)])
    lines = AgentClient.sessions[0].lines
    assert [len(json.loads(line)["audit"]) for line in lines] == [1000, 1000, 500]
    assert all(line.endswith("\n") for line in lines)
    assert json.loads(lines[0])["audit"][0]["when"] == "2024-01-02T03:04:05Z"
    fakes.reset_registry()


def test_agent_failure_drops_the_session(monkeypatch, tmp_path, caplog):
    _agent(monkeypatch, tmp_path)
    AgentClient.fail_first = True
    try:
        handler = MDSignalHandlerServiceApi()
        with caplog.at_level(logging.ERROR):
            handler.handle(SignalType.AUDIT, [{"i": 1}])
        assert "Failed to insert signals." in caplog.text and AgentClient.sessions[0].closed
        handler.handle(SignalType.AUDIT, [{"i": 2}])
        assert len(AgentClient.sessions) == 2 and len(AgentClient.sessions[1].lines) == 1
    finally:
        AgentClient.fail_first = False
        fakes.reset_registry()


@pytest.mark.parametrize("module_present, uri, warning", [
    (False, "unix:/x", "Cannot send signals, Meldrin is not available"),
    (True, None, "Cannot send signals, Meldrin socket not defined"),
])
def test_agent_handler_without_agent(monkeypatch, tmp_path, caplog, module_present, uri, warning):
    _agent(monkeypatch, tmp_path, uri)
    if not module_present:
        monkeypatch.setattr(MDSignalHandler, "_client_class", staticmethod(lambda: None))
    with caplog.at_level(logging.WARNING):
        MDSignalHandlerServiceApi().handle(SignalType.AUDIT, [{"i": 1}])
    assert warning in caplog.text and AgentClient.sessions == []
    fakes.reset_registry()


def test_agent_module_is_the_log_shipping_client():
    client_class = MDSignalHandler._client_class()
    if client_class is not None:
        from pallworth.meldrin.client.python import Client
        assert client_class is Client
