"""The run graph: drawing a spy log, and the HTTP server of the command line,
which answers on the loopback address only."""

import socket
import urllib.request
import xml.etree.ElementTree as ElementTree

import pytest

from zivozer.api import spy_pb2, zivozer_pb2
from zivozer.services import server
from zivozer.services.server import graph_helper

E = spy_pb2.Event
SVG = "{http://www.w3.org/2000/svg}"


def _event(state, zivozer_id, name="", parent="", metadata=""):
    return E(state=state, zivozer_id=zivozer_id, zivozer_name=name, parent_id=parent, metadata=metadata)


def _groups(svg, kind):
    root = ElementTree.fromstring(svg)
    return {g.find(SVG + "title").text or "": g for g in root.iter(SVG + "g") if g.get("class") == kind}


def test_one_finished_zivozer():
    log = [_event(E.SCHEDULED, "z1", name="Leaf", metadata='{"a": 1}'), _event(E.LAUNCHED, "z1"),
           _event(E.SUCCESS, "z1", metadata="{}")]
    svg = graph_helper.draw_graph(log, None)
    nodes = _groups(svg, "node")
    assert set(nodes) == {"z1", "legend", ""}
    box = nodes["z1"]
    assert [t.text for t in box.iter(SVG + "text")] == ["Leaf", "0"]
    assert box.find(SVG + "polygon").get("fill") == "#76eec6"  # aquamarine2
    edges = _groups(svg, "edge")
    assert set(edges) == {"->z1", "legend->"}
    legend = [t.text for t in nodes["legend"].iter(SVG + "text")]
    assert legend == ["0", "z1", '{"a": 1}', "{}"]


def test_states_colour_the_boxes_and_the_legend_lists_every_zivozer():
    log = [_event(E.SCHEDULED, "p", name="Parent"), _event(E.SCHEDULED, "c", name="Child", parent="p"),
           _event(E.LAUNCHED, "p"), _event(E.FAILURE, "c")]
    nodes = _groups(graph_helper.draw_graph(log, None), "node")
    assert nodes["p"].find(SVG + "polygon").get("fill") == "#b0e2ff"  # lightskyblue1
    assert nodes["c"].find(SVG + "polygon").get("fill") == "pink"
    assert [t.text for t in nodes["c"].iter(SVG + "text")] == ["Child", "1"]
    assert [t.text for t in nodes["legend"].iter(SVG + "text")][:4] == ["0", "1", "p", "c"]


def test_a_success_without_schedule_fails_the_drawing():
    with pytest.raises(KeyError):
        graph_helper.draw_graph([_event(E.SUCCESS, "ghost")], None)


class Spy(object):
    def query(self):
        return spy_pb2.SpyLog(events=[_event(E.SCHEDULED, "z9", name="Served")])


def test_server_answers_on_the_loopback_address_only(monkeypatch, caplog):
    monkeypatch.setattr(server, "inject", lambda request, into: setattr(into, "spy", Spy()))
    service = server.ServerService()
    with caplog.at_level("INFO"):
        service.Inject(server.server_pb2.ServerContext(), None)
        service.Inject(server.server_pb2.ServerContext(), None)  # a second Inject starts nothing
    try:
        host, port = service.http_server.server_address[:2]
        assert host == "::1" and service.server_running
        assert [r.getMessage() for r in caplog.records if r.name == server.__name__] == [
            "Run graph: http://localhost:{}".format(port)]
        with urllib.request.urlopen("http://[::1]:{}/".format(port), timeout=30) as answer:
            assert answer.status == 200 and answer.headers.get("Content-Type") is None
            assert b"Served" in answer.read()
        assert service.http_server.socket.family == socket.AF_INET6
    finally:
        service.http_server.shutdown()
        service.http_server.server_close()


def test_server_entry_of_the_command_line():
    entry = server.cons_server_cli()
    assert entry.name == "server" and entry.service_name_ctx == ""
    local = zivozer_pb2.LocalService()
    assert entry.any.Unpack(local)
    assert local.register == "zivozer.services.server.proto.server_pb2_grpc:add_ServerServicer_to_server"
    assert local.impl == "zivozer.services.server:ServerService"
    assert local.client == "zivozer.services.server.proto.server_pb2_grpc:ServerStub"
