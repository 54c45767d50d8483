"""The host-expression language, the host sources and the resolver, with
fake clients in place of the services."""

import logging
import socket

import pytest

from library.vant.hostresolver import expression, helpers, hostsource, parser, resolverbase
from library.vant.hostresolver.errors import HrHostCheckFailedError, HrSyntaxError
from library.vant.hostresolver.expression import Clause, Dnf, Literal


@pytest.fixture(scope="module")
def p():
    return parser.Parser()


@pytest.mark.parametrize("text,form", [
    ("K@grp . G@web - a1", "G@web & K@grp & ~h@a1"),
    ("a - (b . c)", "h@a & ~h@b | h@a & ~h@c"),
    ("  a  ", "h@a"),
    ("(a]", "h@a"),
    ("a-b", "h@a-b"),
    ("a - b", "h@a & ~h@b"),
    ("a -b", "h@a & ~h@b"),
    ("a b", "h@a | h@b"),
    ("a . b", "h@a & h@b"),
    ("a. b", "h@a. | h@b"),
    ("a - b c", "h@a & ~h@b | h@c"),
    ("G@(a b) . K@c", "G@a & K@c | G@b & K@c"),
    ("G@a b", "G@a | h@b"),
    ("(a b) . G@c", "G@c & h@a | G@c & h@b"),
    ("G@(a - b)", "G@a & ~G@b"),
    ("G@web - a1", "G@web & ~h@a1"),
    ("a - a", "h@a & ~h@a"),
    ("f@svc:conf?tag1,tag2", "f@svc:conf?tag1,tag2"),
    ("HOSTRELLGROUP@x TOLBE@y host@z", "K@x | f@y | h@z"),
    ("ty@s TESSALY@t INSTANCETAG@u", "I@u | z@s | z@t"),
])
def test_normal_forms(p, text, form):
    assert str(p.parse(text)) == form


@pytest.mark.parametrize("text,message", [
    ("", "Empty input data"),
    ("   ", "Empty input data"),
    ("-a", 'Unexpected symbol "-" in position 0:\n-a\n^'),
    ("a )", 'Unexpected symbol ")" in position 2:\na )\n  ^'),
    ("a & b", 'Unexpected symbol "&" in position 2:\na & b\n  ^'),
    ("Host@a", 'Unexpected symbol "@" in position 4:\nHost@a\n    ^'),
    ("FAMILY@a", 'Unexpected symbol "@" in position 6:\nFAMILY@a\n      ^'),
    ("tolbe@a", 'Unexpected symbol "@" in position 5:\ntolbe@a\n     ^'),
    ("a -", "Unexpected end of command"),
    ("(a", "Unexpected end of command"),
    ("G@", "Unexpected end of command"),
    ("G@K@a", "Can't add a prefix to a prefixed expression"),
    ("G@(K@a)", "Can't add a prefix to a prefixed expression"),
    ("G@(K@a b)", "Can't add a prefix to a prefixed expression"),
    ("h@host@a", "Can't add a prefix to a prefixed expression"),
    ("a G@", 'Unexpected end of command'),
    ("a . G@b G@", 'Unexpected end of command'),
])
def test_syntax_errors(p, text, message):
    with pytest.raises(HrSyntaxError) as info:
        p.parse(text)
    assert str(info.value) == message


def test_prefix_token_reports_its_code(p):
    with pytest.raises(HrSyntaxError) as info:
        p.parse("(GRENLOW@)")
    assert str(info.value).startswith('Unexpected symbol ")" in position 9')
    with pytest.raises(HrSyntaxError) as info:
        p.parse("a ) GRENLOW@b")
    assert str(info.value).startswith('Unexpected symbol ")"')


def test_error_excerpt_of_long_text():
    data = "".join(chr(ord("a") + i % 26) for i in range(50))
    message = parser.formatSyntaxError(data[20], 20, data)
    lines = message.split("\n")
    assert lines[0] == 'Unexpected symbol "{0}" in position 20:'.format(data[20])
    assert lines[1] == "..." + data[5:35] + "..."
    assert lines[2] == " " * 18 + "^" and lines[1][len(lines[2]) - 1] == data[20]
    near_end = parser.formatSyntaxError("x", 45, data).split("\n")[1]
    assert near_end == "..." + data[20:50] + "..."


def test_literal_clause_and_dnf_values():
    lit = Literal("a")
    assert str(lit) == "a"
    lit.set_prefix()
    assert str(lit) == "h@a" and lit == Literal("a", "h") and hash(lit) == hash(Literal("a", "h"))
    with pytest.raises(HrSyntaxError):
        lit.set_prefix("G")
    clause = Clause([Literal("web", "G"), Literal("a1", "h")], [Literal("old", "K")])
    assert str(clause) == "G@web & h@a1 & ~K@old"
    assert clause.get_positive_names_by_prefixes()["G"] == {"web"}
    assert clause.get_positive_names_by_prefixes()["z"] == set()
    assert clause.get_p_literals_by_prefix_set("GK") == {Literal("web", "G")}
    assert clause.get_n_literals_by_prefix_set("GK") == {Literal("old", "K")}
    assert set(map(str, clause.apply_demorgan_rule())) == {"~G@web", "~h@a1", "K@old"}
    form = Dnf([clause], True)
    assert form == Dnf([Clause(clause.positive_literals, clause.negative_literals)], True)
    with pytest.raises(HrSyntaxError):
        form.set_prefix()


def test_transform_literals_collects_errors(p):
    form = p.parse("a - b")

    def check(literal):
        if literal.name == "b":
            raise ValueError("no such host")
        return Literal(literal.name.upper(), literal.prefix)
    new, failures = expression.transform_literals(form, check)
    assert str(new) == "h@A & ~h@b" and failures == {"h@b": "no such host"}
    assert str(form) == "h@a & ~h@b"


def test_host_check_error_format():
    err = HrHostCheckFailedError({"h@a": "e1", "h@c": "e2", "h@b": "e1"})
    assert str(err) == "Check failed for some hosts"
    assert err.format() == "- e1:\n    h@a, h@b\n- e2:\n    h@c"
    long = HrHostCheckFailedError(dict(("h@host-%02d" % i, "e") for i in range(20)))
    lines = long.format(40).split("\n")
    assert all(len(line) <= 36 for line in lines[1:]) and all(line.startswith("    ") for line in lines[1:])


def test_host_dict_helpers(monkeypatch):
    a = {"h1": {1, 2}, "h2": {3}}
    b = {"h1": {2}, "h2": {4}, "h3": {5}}
    assert helpers.hostsDictsIntersection(a, b) == {"h1": {2}}
    assert helpers.hostsDictsUnion(a, {"h3": set(), "h2": {4}}) == {"h1": {1, 2}, "h2": {3, 4}}
    assert helpers.cleanHostsDict({"a": set(), "b": {1}}) == {"b": {1}}
    monkeypatch.setenv("VANTRY_HOST_DOMAIN", ".lab")
    assert helpers.hostToFQDN("n1") == "n1.lab" and helpers.hostToFQDN("n1.x") == "n1.x"
    assert helpers.getAlignedKwargs([("conf", ["A", "B"]), ("shardTagName", ["x"]), ("empty", [])]) == [
        {"conf": "A", "shardTagName": "x"}, {"conf": "B", "shardTagName": "x"}]

    class I(object):
        def __init__(self, host, shard, name):
            self.host, self.shard, self.name = host, shard, name
    assert helpers.instancesToHostsDict([I("n1", "s", "n1:1@t")]) == {"n1.lab": {("s", "n1:1@t")}}


def test_check_host_fqdn(monkeypatch):
    monkeypatch.setattr(socket, "getaddrinfo", lambda *a: [(2, 2, 17, "", ("10.0.0.1", 0)), (2, 2, 17, "", ("10.0.0.2", 0))])
    reverse = {"10.0.0.2": "real.example"}

    def gethostbyaddr(ip):
        if ip not in reverse:
            raise socket.herror(1, "Unknown host")
        return reverse[ip], [], [ip]
    monkeypatch.setattr(socket, "gethostbyaddr", gethostbyaddr)
    assert helpers.check_host_fqdn("x") == "real.example"
    reverse.clear()
    assert helpers.check_host_fqdn("x") == "10.0.0.1"
    reverse["10.0.0.1"] = "catchall.example"
    monkeypatch.setenv("VANTRY_CATCHALL_HOST", "catchall.example")
    with pytest.raises(socket.gaierror, match="unknown host \\(resolved to catchall.example\\)"):
        helpers.check_host_fqdn("x")
    calls = []

    def failing(*a):
        calls.append(a)
        raise socket.gaierror(socket.EAI_NONAME, "Name or service not known")
    monkeypatch.setattr(socket, "getaddrinfo", failing)
    with pytest.raises(socket.gaierror):
        helpers.check_host_fqdn("nope")
    assert len(calls) == 1


class FakeClient(object):
    """Records calls and answers from a table keyed by (method, args)."""

    def __init__(self, answers=None, fail=None):
        self.answers = answers or {}
        self.fail = fail or {}
        self.calls = []

    def __getattr__(self, method):
        if method.startswith("__"):
            raise AttributeError(method)

        def call(*args, **kwargs):
            self.calls.append((method,) + args + tuple(sorted(kwargs.items())))
            key = (method,) + args
            try:
                if key in self.fail:
                    raise self.fail[key]
                return self.answers.get(key, self.answers.get(method, []))
            except TypeError:
                return self.answers.get(method, [])
        return call


def _lit(text):
    prefix, name = text.split("@", 1)
    return Literal(name, prefix)


def _source(**clients):
    defaults = dict((name, FakeClient()) for name in ("hostrell", "grenlow", "tolbe", "hollin_dns", "quillan", "pingard",
                                                      "tessaly", "vondel", "hollin"))
    defaults.update(clients)
    return hostsource.HostSource(**defaults), defaults


@pytest.mark.parametrize("literal,client,call", [
    ("G@grp:tag?a,b", "grenlow", ("get_hosts", "grp", "tag", {"a", "b"})),
    ("G@grp", "grenlow", ("get_hosts", "grp", None, None)),
    ("t@sw1:12", "quillan", ("get_hosts_by_switch", "sw1", 12)),
    ("t@sw1", "quillan", ("get_hosts_by_switch", "sw1", None)),
    ("o@main.seg1:ready?dc1", "hollin", ("resolve_hosts", "main", "seg1", "ready", "dc1")),
    ("o@main", "hollin", ("resolve_hosts", "main", None, None, None)),
    ("z@svc:srv?loc", "tessaly", ("get_hosts", "svc", "srv", "loc")),
    ("C@svc-1?t1", "tolbe", ("get_hosts", "svc", "svc-1", {"t1"})),
    ("C@svc", "tolbe", ("get_hosts", "svc", "svc", None)),
    ("f@svc:r1?x,y", "tolbe", ("get_hosts", "svc", "r1", {"x", "y"})),
    ("K@g", "hostrell", ("hosts_by_group", "g")),
    ("D@dc", "hostrell", ("hosts_by_dc", "dc")),
    ("d@dc1:hw", "pingard", ("get_hosts_by_dc", "dc1:hw")),
    ("V@ps", "vondel", ("get_pods", "ps")),
    ("b@p.s", "vondel", ("get_boxes", "p.s")),
    ("m@grp:t", "grenlow", ("get_slave_mtns", "grp", "t", None)),
])
def test_source_table(literal, client, call):
    source, clients = _source()
    source.get_hosts_by_groups([_lit(literal)])
    assert clients[client].calls == [call]


def test_source_cache_legacy_codes_and_unknown():
    source, clients = _source(hostrell=FakeClient({"hosts_by_group": ["a", "b"]}))
    assert source.getHostsByGroups([_lit("K@g"), _lit("K@g"), _lit("I@x"), _lit("S@y"), _lit("s@z")]) == {"a", "b"}
    source.get_hosts_by_groups([_lit("K@g")])
    assert clients["hostrell"].calls == [("hosts_by_group", "g")]
    with pytest.raises(Exception, match="Impossible happened: HostSource got unknown prefix 'Q'"):
        source.get_hosts_by_groups([_lit("Q@x")])
    with pytest.raises(ValueError):
        source.get_hosts_by_groups([_lit("t@sw:many")])


def test_source_mtn_order_and_fallback():
    from api.grenlow import GrenlowNotFoundError
    grenlow = FakeClient({"get_mtns": ["g-mtn"]}, fail={("get_mtns", "WEB_BASE", None, None): GrenlowNotFoundError("u")})
    tolbe = FakeClient({"get_mtns": ["t-mtn"]})
    source, _ = _source(grenlow=grenlow, tolbe=tolbe)
    assert source.get_hosts_by_groups([_lit("M@WEB_BASE")]) == {"t-mtn"}
    assert grenlow.calls[0][1] == "WEB_BASE" and tolbe.calls[0][1] == "WEB_BASE"
    assert source.get_hosts_by_groups([_lit("M@web-svc")]) == {"t-mtn"}
    assert len(grenlow.calls) == 1 and tolbe.calls[-1][1] == "web-svc"


class _Base(resolverbase.ResolverBase):
    def __init__(self, source, grenlow=None, tolbe=None, check=lambda n: n):
        self.parser = parser.Parser()
        self.host_source = source
        self.check_host_name = check
        self.no_tag = False
        self.use_service_resolve_policy = None
        self.grenlow = grenlow or FakeClient()
        self.tolbe = tolbe


def test_resolve_hosts_rules(caplog):
    hostrell = FakeClient({("hosts_by_group", "grp"): ["a1", "a2", "a3"], ("hosts_by_group", "other"): ["a2"]})
    source, clients = _source(hostrell=hostrell)
    base = _Base(source)
    caplog.set_level(logging.INFO, logger="resolver.metrics")
    assert base.resolve_hosts("a1 a2") == {"a1", "a2"} and hostrell.calls == []
    assert base.resolve_hosts("h@a . h@b") == set()
    assert base.resolve_hosts("K@grp - a1") == {"a2", "a3"}
    assert base.resolve_hosts("K@grp - K@other") == {"a1", "a3"}
    assert base.resolve_hosts("K@grp . K@other") == {"a2"}
    assert hostrell.calls == [("hosts_by_group", "grp"), ("hosts_by_group", "other")]


def test_host_check_failures_are_collected():
    def check(name):
        if name.startswith("bad"):
            raise socket.gaierror(-2, "Name or service not known")
        return name + ".checked"
    source, _ = _source()
    base = _Base(source, check=check)
    assert base.resolve_hosts("a") == {"a.checked"}
    with pytest.raises(HrHostCheckFailedError) as info:
        base.resolve_hosts("bad1 - bad2 ok")
    assert set(info.value.errors) == {"h@bad1", "h@bad2"}


def test_resolve_instances_and_shards():
    grenlow = FakeClient({
        ("get_instances", "g1", None, False): {"n1": {("s1", "n1:1@trunk"), ("none", "n1:2@trunk")}, "n2": {("s2", "n2:1@trunk")}},
        ("get_instances", "g2", None, False): {"n1": {("s1", "n1:1@trunk")}},
        ("get_instances", "g3", None, False): {"n9": {("s9", "n9:1@trunk")}},
    })
    tolbe = FakeClient({("get_instances", "svc", "svc-123"): {"n1": {(None, "n1:5@svc-123")}}})
    hostrell = FakeClient({("hosts_by_group", "grp"): ["n1"]})
    source, _ = _source(hostrell=hostrell)
    base = _Base(source, grenlow, tolbe)
    assert base.resolve_instances("K@grp") == {}
    assert base.resolve_instances("G@g1") == {"n1": {("s1", "n1:1@trunk"), ("none", "n1:2@trunk")},
                                              "n2": {("s2", "n2:1@trunk")}}
    assert base.resolve_shards("G@g1") == {"n1": {"s1"}, "n2": {"s2"}}
    assert base.resolve_instances("G@g1 . G@g2") == {"n1": {("s1", "n1:1@trunk")}}
    assert base.resolve_instances("G@g1 . G@g3 . G@g2") == {}
    assert base.resolve_instances("G@g1 - G@g2") == {"n1": {("none", "n1:2@trunk")}, "n2": {("s2", "n2:1@trunk")}}
    assert base.resolve_instances("G@g1 - n2") == {"n1": {("s1", "n1:1@trunk"), ("none", "n1:2@trunk")}}
    grenlow.calls[:] = []
    base.resolve_instances("G@g1 . K@grp")
    assert grenlow.calls == [("get_instances", "g1", None, False, {"n1"})]
    assert base.resolve_instances("C@alpha") == {} and tolbe.calls == []
    assert base.resolve_instances("C@svc-123") == {"n1": {(None, "n1:5@svc-123")}}
    assert tolbe.calls == [("get_instances", "svc", "svc-123", ("tags", None))]
    assert base.resolve_instances("G@g1 - G@g1") == {}


def test_resolve_slots():
    tolbe = FakeClient({("get_slots", "svc", None, None, None): [("n1", "1@n1", ""), ("n2", "2@n2", "")]})
    source, _ = _source()
    base = _Base(source, tolbe=tolbe)
    assert base.resolve_slots("f@svc - n2") == {("n1", "1@n1", "")}
    assert base.resolve_slots("f@svc . h@n1 . h@n2") == set()


def test_cloud_resolver(monkeypatch):
    import msgpack
    from __tests__.api.tests.httpfake import HttpFake
    from library.vant.hostresolver.cloudresolver import CloudResolver
    fake = HttpFake()
    try:
        answer = msgpack.packb([["h1", "h2"], {"h1": {"h1:80@t": "s1", "h1:81@t": "none"}, "h2": {}}])
        fake.routes[("GET", "/")] = (200, answer, {})
        resolver = CloudResolver(fake.url + "/", timeout=60)
        assert resolver.resolveHosts("K@grp - a") == {"h1", "h2"}
        assert fake.paths()[-1] == "/?term=K%40grp%20-%20a"
        assert resolver.resolveInstances("x") == {"h1": {("s1", "h1:80@t"), ("none", "h1:81@t")}}
        assert resolver.resolveShards("x") == {"h1": {"s1"}}
        fake.routes[("GET", "/")] = (500, b"not msgpack at all \xc1", {})
        with pytest.raises(Exception):
            resolver.resolveHosts("x")
    finally:
        fake.close()
