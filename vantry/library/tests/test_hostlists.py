"""library.vant.hosts, library.format and library.vant.out."""

import io
import sys

import pytest

from library import format as fmt
from library.vant import hosts, out


@pytest.mark.parametrize("args,expanded", [
    (["xxx-{0000..0002}.yyy"], ["xxx-0000.yyy", "xxx-0001.yyy", "xxx-0002.yyy"]),
    (["xxx-{0..0002}.yyy"], ["xxx-0000.yyy", "xxx-0001.yyy", "xxx-0002.yyy"]),
    (["xxx-{0000..2}.yyy"], ["xxx-0000.yyy", "xxx-0001.yyy", "xxx-0002.yyy"]),
    (["{100..000102}"], ["000100", "000101", "000102"]),
    (["{000100..102}"], ["000100", "000101", "000102"]),
    (["{0010..12}"], ["0010", "0011", "0012"]),
    (["a{1,2}b{x,z}c"], ["a1bxc", "a2bxc", "a1bzc", "a2bzc"]),
    (["plain"], ["plain"]),
    (["m{1,2}n{o"], ["m1n", "m2n"]),
    (["a{1..2} b"], ["a1", "a2", "b"]),
    (["x{3..1}"], ["x{3..1}"]),
])
def test_brace_expansion(args, expanded):
    assert hosts.braceExpansion(args) == expanded


def test_brace_expansion_as_string():
    assert hosts.braceExpansion(["a{1..2} b"], asString=True) == "a1 a2 b"


@pytest.mark.parametrize("args,kind", [
    (["+host1"], "kr"), (["G@grp"], "tharp"), (["host1"], "tharp"), (["+"], ""), (["i+tag"], "kr"),
    (["(a b)"], "tharp"), (["a +b"], "kr"), (["G@"], ""), (["x@y"], ""),
])
def test_detect_resolver(args, kind):
    assert hosts.detectResolver(args) == kind


class _Recorder(object):
    expressions = []

    def __init__(self, check):
        pass

    def resolveHosts(self, expression):
        _Recorder.expressions.append(expression)
        return {"resolved"}


@pytest.fixture
def recorded(monkeypatch):
    import library.vant.hostresolver.resolver as resolver
    monkeypatch.setattr(resolver, "Resolver", _Recorder)
    _Recorder.expressions = []
    return _Recorder.expressions


@pytest.mark.parametrize("args,expression", [
    (["+h1", "+h2"], "(h@h1 h@h2)"),
    (["+h1", "-", "+h2"], "(h@h1) - (h@h2)"),
    (["cfg=c1", "i+R1"], "(C@c1 . (I@testws))"),
    (["cfg=c1", "+h1"], "(C@c1 h@h1)"),
    (["s+tag", "shard-x", "+h{1..2}"], "((S@tag) h@h1 h@h2) - ((s@x))"),
])
def test_legacy_translation(recorded, args, expression):
    with pytest.warns(DeprecationWarning):
        assert hosts.resolveHosts(args) == ({"resolved"}, set())
    assert recorded == [expression]


def test_legacy_translation_failures(recorded):
    with pytest.raises(Exception, match="Unsupported host name format \"bad\""):
        hosts.resolveHosts(["bad"])
    with pytest.raises(Exception, match="Specifing cfg= multiple times"):
        hosts.resolveHosts(["cfg=a", "cfg=b"])
    with pytest.raises(Exception, match="Please use Tharp's Calc syntax"):
        hosts.resolveHosts(["+"])
    assert hosts.resolveHosts(["-h1"]) == (set(), set())


def test_legacy_group_in_capitals_fails_in_the_resolver():
    with pytest.raises(hosts.AutoTharpError) as info:
        hosts.resolveHosts(["+WEBFARM"], check_hostnames=False)
    assert info.value.args[0] == "(H@WEBFARM)"


@pytest.mark.parametrize("host,parts", [
    ("build02dev.lab", ("build", "02", "dev", ".lab")),
    ("ws1-9.lab", ("ws1-", "9", "", ".lab")),
    ("plain", ("plain", -1, "", "")),
])
def test_split_host_name2(host, parts):
    assert fmt.splitHostName2(host) == parts


@pytest.mark.parametrize("host,parts", [
    ("ws12.lab", ("ws", 12, ".lab")), ("123.x", ("123", -1, ".x")), ("abc", ("abc", -1, ""))])
def test_split_host_name(host, parts):
    assert fmt.splitHostName(host) == parts


@pytest.mark.parametrize("hostsIn,kwargs,text", [
    (["ws1-1.lab", "ws1-2.lab", "ws1-3.lab", "ws1-4.lab", "ws1-9.lab"], {}, "+ws1-9.lab +ws1-{1..4}.lab"),
    (["n1", "n2", "n3"], {}, "+n{1,2,3}"),
    (["n3", "n1"], {"krFormat": False, "separator": ","}, "n{1,3}"),
    (["ws-001", "ws-002", "ws-003", "ws-004", "ws-010", "alpha", ""], {}, "+ws-010 +ws-{001..004} +alpha"),
    (["b.lab", "a.lab"], {"useGrouping": False}, "+a.lab +b.lab"),
])
def test_format_hosts(monkeypatch, hostsIn, kwargs, text):
    monkeypatch.delenv("VANTRY_DEFAULT_DOMAINS", raising=False)
    assert fmt.formatHosts(hostsIn, **kwargs) == text


def test_format_hosts_leaves_out_default_domains(monkeypatch):
    monkeypatch.setenv("VANTRY_DEFAULT_DOMAINS", ".lab")
    assert fmt.formatHosts(["n1.lab", "n2.lab", "x.other"]) == "+n{1,2} +x.other"
    assert fmt.formatHosts(["n1.lab"], addDomain=True) == "+n1.lab"


@pytest.mark.parametrize("shards,text", [
    (["alpha-001-1300000000", "alpha-002-1300000000", "alpha-003-1300000000", "alpha-005-1300000000"],
     "alpha-005-1300000000 alpha-{001..003}-1300000000"),
    (["odd", "web12-003-s1", "web12-004-s1"], "odd web12-{003..004}-s1"),
])
def test_format_shards(shards, text):
    assert fmt.formatShards(shards) == text


def test_framed_messages(capsys):
    out.printOutputMessage("Title", "body", "extra")
    assert capsys.readouterr().out == ("=" * 80 + "\nTitle\n" + "-" * 80 + "\nextra\n" + "-" * 80 + "\nbody\n"
                                       + "=" * 80 + "\n\n")
    out.printOutputMessage("T", message="")
    assert capsys.readouterr().out == "=" * 80 + "\nT\n" + "-" * 80 + "\n" + "=" * 80 + "\n\n"
    out.printUnresolvedHosts([])
    assert capsys.readouterr() == ("", "")
    out.printUnresolvedHosts(["a", "b"])
    assert "Failure on 2 host(s): a b\n" + "-" * 80 + "\nCan't resolve hostname" in capsys.readouterr().err


def test_stderr_redirect():
    saved = sys.stderr
    buffer = io.StringIO()
    with out.StderrRedirect(buffer):
        sys.stderr.write("x")
    assert sys.stderr is saved and buffer.getvalue() == "x"
