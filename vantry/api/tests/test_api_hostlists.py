"""Host-list, discovery and pod-scheduler clients against loopback fakes."""

import json
import socket

import pytest

from api import _http, grenlow, hollin_dns, hostrell, pingard, quillan, tessaly, tolbe, vondel

from .httpfake import HttpFake


@pytest.fixture
def fake(monkeypatch):
    server = HttpFake()
    for name in ("HOSTRELL_URL", "GRENLOW_URL", "PINGARD_URL", "HOLLIN_MAIN_URL", "TENDRY_PROD_URL",
                 "TENDRY_DEV_URL", "TOLBE_FEDERATED_URL", "VONDEL_SD_URL"):
        monkeypatch.setenv("VANTRY_" + name, server.url)
    yield server
    server.close()


def _silentPort():
    sock = socket.socket()
    sock.bind(("127.0.0.1", 0))
    sock.listen(8)
    return sock


def test_url_parts_are_checked_and_encoded():
    assert _http.urlPart("a b".replace(" ", "_")) == "a_b"
    assert _http.urlPart("a/b?c#d") == "a%2Fb%3Fc%23d"
    for bad in ("", ".", "..", "a b", "a\nb", "x\x00"):
        with pytest.raises(ValueError):
            _http.urlPart(bad)
    with pytest.raises(RuntimeError, match="VANTRY_NOT_SET_ANYWHERE"):
        _http.setting("NOT_SET_ANYWHERE")


def test_hostrell(fake):
    fake.route("GET", "/api/groups2hosts/grp", 200, "h1\nh2\n")
    fake.route("GET", "/api/projects2hosts/empty", 200, "")
    fake.route("GET", "/api/dc2hosts/dc", 500, "")
    client = hostrell.Hostrell()
    assert client.hosts_by_group("grp") == ["h1", "h2"]
    assert client.hosts_by_project("empty") == []
    with pytest.raises(hostrell.HostrellTagNotFoundError, match="hostrell tag 'missing' not found"):
        client.hosts_by_tag("missing")
    with pytest.raises(hostrell.HostrellHttpError) as info:
        client.hosts_by_dc("dc")
    assert (info.value.code, str(info.value)) == (500, "hostrell api http error: 500 ")
    with pytest.raises(hostrell.HostrellGroupNotFoundError):
        client.hosts_by_group("../etc")
    assert fake.paths()[-1] == "/api/groups2hosts/..%2Fetc"


def test_hostrell_timeouts(monkeypatch):
    sock = _silentPort()
    monkeypatch.setenv("VANTRY_HOSTRELL_URL", "http://127.0.0.1:%d" % sock.getsockname()[1])
    try:
        with pytest.raises(hostrell.HostrellHttpError) as info:
            hostrell.Hostrell(timeouts=[0.05, 0.05]).hosts_by_tag("t")
        assert (info.value.code, info.value.reason, str(info.value)) == (0, "timeout", "hostrell api http error: timeout")
        assert hostrell.Hostrell().timeouts == [1, 4, 8, 16]
    finally:
        sock.close()


INSTANCES = {"instances": [
    {"hostname": "h1", "port": 80, "tags": ["a", "b"], "shard_name": "sh1",
     "hfw": {"interfaces": {"backbone": {"hostname": "mtn-h1"}}}},
    {"hostname": "h2", "port": 81, "tags": ["a"]},
]}


def test_grenlow(fake):
    fake.route("GET", "/online/groups/G/instances", 200, INSTANCES)
    fake.route("GET", "/trunk/groups/G/instances", 200, INSTANCES)
    fake.route("GET", "/trunk/groups/G", 200, {"hosts": ["h1", "h2"]})
    fake.route("GET", "/trunk/searcherlookup/groups/G/instances", 200, INSTANCES)
    fake.route("GET", "/tags/t1/groups/G/card", 200, {"slaves": ["S1", "S2"]})
    fake.route("GET", "/tags/t1/searcherlookup/groups/S1/instances", 200, INSTANCES)
    fake.route("GET", "/tags/t1/searcherlookup/groups/S2/instances", 200,
               {"instances": [{"hostname": "x", "port": 1, "tags": ["a", "b"],
                               "hfw": {"interfaces": {"backbone": {"hostname": "mtn-x"}}}}]})
    fake.route("GET", "/trunk/groups/BAD", 400, {"error": "nope"})
    g = grenlow.Grenlow()
    assert g.get_hosts("G", "Online") == ["h1", "h2"] and fake.paths()[-1] == "/online/groups/G/instances"
    assert g.get_hosts("G") == ["h1", "h2"] and fake.paths()[-1] == "/trunk/groups/G"
    assert g.get_hosts("G", instance_tags={"b"}) == ["h1"]
    assert g.get_instances("G", "Online") == {"h1": {("sh1", "h1:80@Online")}, "h2": {("none", "h2:81@Online")}}
    assert g.get_instances("G") == {"h1": {("sh1", "h1:80@trunk")}, "h2": {("none", "h2:81@trunk")}}
    assert g.get_instances("G", cut_tag=True, hosts={"h2"}) == {"h2": {("none", "h2:81")}}
    assert g.get_mtns("G") == ["mtn-h1"]
    assert g.get_slave_mtns("G", "t1", {"a", "b"}) == ["mtn-h1", "mtn-x"]
    with pytest.raises(grenlow.GrenlowNotFoundError, match="Grenlow '.*/trunk/groups/NONE' not found"):
        g.get_hosts("NONE")
    with pytest.raises(grenlow.GrenlowBadRequest, match="failed with: nope"):
        g.get_hosts("BAD")


@pytest.mark.parametrize("arg,expression", [("dc1:hw", "dc=dc1 - virtual=true"), ("dc1:virtual", "dc=dc1 - virtual=false"),
                                            ("dc1:other", "dc=dc1"), ("dc1", "dc=dc1")])
def test_pingard_expressions(fake, arg, expression):
    fake.route("POST", "/api/expression/v1/expand", 200, {"hosts": ["a"]})
    assert pingard.PingardResolver().get_hosts_by_dc(arg) == ["a"]
    assert json.loads(fake.requests[-1][2]) == {"expression": expression}


def test_pingard_line_and_error(fake):
    fake.route("POST", "/api/expression/v1/expand", 404, {})
    with pytest.raises(pingard.PingardHttpError, match="Pingard api http error: 404 "):
        pingard.PingardResolver().get_hosts_by_line("q1")
    assert json.loads(fake.requests[-1][2]) == {"expression": "queue=q1"}


class _QuillanPages(object):
    def __init__(self, pages):
        self.pages = pages
        self.queries = []

    def __call__(self, query, cursor):
        self.queries.append((query, cursor))
        return self.pages.get(cursor, {"result": []})


def test_quillan_fields_paging_and_limit(monkeypatch):
    full = [{"name": "n%d" % i, "ips": ["10.0.0.%d" % (i % 250)], "inv": 1000 + i} for i in range(10000)]
    full[3]["ips"] = []
    pages = _QuillanPages({0: {"result": full}, 11000: {"result": [{"name": "last", "ips": ["1.1.1.1"], "inv": 5}]}})
    client = quillan.Quillan()
    monkeypatch.setattr(client, "_page", pages)
    hosts = client.get_hosts("proj:ips")
    assert len(hosts) == 10000 and hosts[0] == "10.0.0.0" and hosts[-1] == "1.1.1.1"
    assert pages.queries == [("project=proj", 0), ("project=proj", 11000)]
    assert client.get_hosts_by_switch("sw1", 3) == ["n0", "n1", "n2"]
    monkeypatch.setattr(quillan, "KNOWN_DC_MAP", {"DC1": "XX|site"})
    client.get_hosts_by_dc("dc1")
    client.get_hosts_by_dc("zz")
    assert ("physical_location=XX%7Csite", 0) in pages.queries and pages.queries[-1][0] == "physical_location=UNKNOWN"


def test_quillan_dns_fallback(monkeypatch):
    calls = []
    client = quillan.Quillan()

    def request(query, cursor):
        calls.append(client._address)
        if client._address is None:
            raise quillan.QuillanDnsError()
        return {"result": []}
    monkeypatch.setattr(client, "_request", request)
    monkeypatch.setattr(quillan, "registryValue", lambda key: "2001:db8::1" if key == "QuillanApiIP" else None)
    assert client.get_hosts("p") == []
    assert calls == [None, "2001:db8::1"]
    other = quillan.Quillan()
    monkeypatch.setattr(other, "_request", lambda q, c: (_ for _ in ()).throw(quillan.QuillanDnsError()))
    monkeypatch.setattr(quillan, "registryValue", lambda key: None)
    with pytest.raises(quillan.QuillanDnsError, match="failed to resolve Quillan service"):
        other.get_hosts("p")


def test_hollin(fake):
    fake.route("GET", "/api/v1/hosts/fqdns", 200, ["a", "b"])
    resolver = hollin_dns.HollinHostResolver()
    assert resolver.resolve_hosts("main", state="ready") == ["a", "b"]
    assert fake.paths()[-1] == "/api/v1/hosts/fqdns?state=ready"
    resolver.resolve_hosts("main", "seg", "ready", "dc1")
    assert fake.paths()[-1] == "/api/v1/hosts/fqdns?hardwareSegment=seg&state=ready&datacenter=dc1"
    with pytest.raises(hollin_dns.HollinUnknownInstallationError, match="Unknown Hollin installation: prod"):
        resolver.resolve_hosts("prod")


def test_hollin_dns_service_records(monkeypatch):
    class Record(object):
        def __init__(self, target):
            self.target = target
    asked = []
    monkeypatch.setattr(hollin_dns._dnsresolver, "resolve",
                        lambda name, kind: asked.append((name, kind)) or [Record("h1.example."), Record("h2.example.")])
    assert hollin_dns.HollinDNS().resolve_hosts("svc.example") == ["h1.example", "h2.example"]
    hollin_dns.HollinDNS().resolve_ips("svc.example")
    assert asked == [("_host_.svc.example", "SRV"), ("_ip_.svc.example", "SRV")]


def test_tessaly_sources_and_fallback(fake, monkeypatch):
    monkeypatch.setenv("VANTRY_TESSALY_HOSTS_URLS", fake.url + "/one/{service} " + fake.url + "/two/{service}")
    monkeypatch.setenv("VANTRY_TESSALY_HOSTLIST_URLS", fake.url + "/three/{service} " + fake.url + "/four/{service}")
    fake.route("GET", "/two/svc/specific/vantlist?servant=srv&location=LOC", 200, {"value": ["a"]})
    assert tessaly.TessalyResolver().get_hosts("SVC", "SRV", "loc") == ["a"]
    fake.route("GET", "/four/svc/host_list", 200, [[{"host": "b"}, "res"]])
    assert tessaly.TessalyResolver().get_hosts("svc") == ["b"]
    with pytest.raises(tessaly.TessalyNotFoundError) as info:
        tessaly.TessalyResolver().get_hosts("none", location="x")
    assert str(info.value).count("\nTessaly API error(") == 2 and "host_list" not in str(info.value)
    fake.route("GET", "/one/bad/specific/vantlist", 200, {"error": "broken"})
    with pytest.raises(tessaly.TessalyError, match="Tessaly error: broken"):
        tessaly.TessalyResolver().get_hosts("bad")


def test_tendry_env_tags():
    tags = {"tendry_env_dev", "a_geo_x"}
    assert tolbe.ServiceResolvePolicy.get_tendry_env(tags) == "dev" and tags == {"a_geo_x"}
    with pytest.raises(tolbe.TolbeResolverError) as info:
        tolbe.ServiceResolvePolicy.get_tendry_env({"tendry_env_test"})
    assert str(info.value) == ("TOLBE 'Tendry API' wrong tag: tendry_env_test, valid: tendry_env_prod, "
                               "tendry_env_admin, tendry_env_dev")
    assert tolbe.ServiceResolvePolicy.get_tendry_env(None) == "prod"


@pytest.mark.parametrize("text,parts", [
    ("host1:8080@svc", ("host1", "8080", "svc")),
    ("pod-1.zone.example@svc", (None, "pod-1", "svc")),
    ("weird", (None, None, None)),
])
def test_split_instance_id(monkeypatch, text, parts):
    monkeypatch.setattr(tolbe, "DOMAIN_TO_CUT", [".zone.example"])
    assert tolbe._split_instance_id(text) == parts


def _tolbeFake(fake, instances):
    fake.route("POST", "/rpc/federated/FindClusters/", 200,
               {"clusters": [{"meta": {"name": "c1"}, "spec": {"endpoint": {"url": fake.url + "/c1/"}}},
                             {"meta": {"name": "c2"}, "spec": {"endpoint": {"url": fake.url + "/c2/"}}}]})
    fake.route("POST", "/c1/rpc/instances/FindInstances/", 200, {"instances": instances})
    fake.route("POST", "/c2/rpc/instances/FindInstances/", 200, {"instances": []})


INSTANCE = {"meta": {"id": "host1:8080@svc"}, "spec": {"nodeName": "node1", "hostname": "mtn1",
                                                      "revision": [{"id": "r1", "tags": ["t"]}]},
            "status": {"revision": [{"id": "r1", "ready": {"status": "True"}, "installed": {"status": "True"}}]}}


def test_tolbe_discovery(fake):
    _tolbeFake(fake, [INSTANCE])
    fake.route("GET", "/v2/services/_helpers/get_active_revision_id/svc/", 200, {"tolbe_clusters": ["c1"]})
    resolver = tolbe.TolbeResolver()
    tags = {"tendry_env_dev"}
    assert resolver.get_hosts("svc", tags=tags) == ["node1"] and tags == set()
    assert resolver.get_mtns("svc") == ["mtn1"]
    assert resolver.get_slots("svc") == [("host1", "8080@host1", "")]
    assert resolver.get_slots("svc", "r1") == [("host1", "8080@host1", "svc#r1")]
    assert resolver.get_instances("svc", "ACTIVE") == {"host1": {(None, "host1:8080@r1")}}
    assert resolver.get_instances("svc") == {"host1": {(None, "host1:8080@r1")}}
    assert resolver.get_configurations("svc") == {"r1": {"Active": 1, "Installed": 1, "Total": 1}}
    with pytest.raises(tolbe.TolbeServiceNotFoundError, match="TOLBE 'Service: svc' Not found"):
        resolver.get_hosts("svc", "r2")


def test_tolbe_location_tag_asks_one_cluster(fake, monkeypatch):
    _tolbeFake(fake, [INSTANCE])
    monkeypatch.setattr(tolbe, "ITAG2DC", {"a_dc_x": "c2"})
    with pytest.raises(tolbe.TolbeServiceNotFoundError):
        tolbe.TolbeResolver().get_hosts("svc", tags={"a_dc_x"})
    assert "/c1/rpc/instances/FindInstances/" not in fake.paths()
    assert not any("get_active_revision_id" in p for p in fake.paths())


POD = {"id": "pod1", "node_id": "node1", "dns": {"persistent_fqdn": "p1.fqdn"},
       "agent": {"wendle_summary": {"state_summaries": {"r1": {"ready": {"status": "True"},
                                                                "installed": {"status": "False"}}}}}}


def test_sd_resolver_through_policy(fake):
    fake.route("GET", "/v2/services/_helpers/get_active_revision_id/svc/", 200,
               {"active_revision_id": "r1", "current_instances_source": "SD", "vondel_clusters": ["v1"],
                "pod_set_id": "ps", "tolbe_clusters": []})
    fake.route("POST", "/resolve_pods/json", 200, {"pod_set": {"pods": [POD, {"id": "nonode"}]}})
    resolver = tolbe.TolbeResolver(use_service_resolve_policy=True)
    assert resolver.get_hosts("svc") == ["node1"]
    assert resolver.get_mtns("svc") == ["p1.fqdn"]
    assert resolver.get_slots("svc") == [("node1", "pod1@node1", "")]
    assert resolver.get_instances("svc", "ACTIVE") == {"node1": {(None, "node1:pod1@r1")}}
    assert resolver.get_configurations("svc") == {"r1": {"Active": 1, "Installed": 0, "Total": 1}}
    assert json.loads(fake.requests[-1][2]) == {"cluster_name": "v1", "pod_set_id": "ps", "client_name": "vantry"}
    fake.route("POST", "/resolve_pods/json", 200, {"pod_set": {"pods": [{"id": "nonode"}]}})
    with pytest.raises(tolbe.TolbeServiceNotFoundError, match="TOLBE 'Service \\(VONDEL SD\\)svc' Not found"):
        resolver.get_hosts("svc")


@pytest.mark.parametrize("path,parts", [
    ("proj.stage1:persistent?cl1", ("cl1", "persistent", "proj", "stage1", None)),
    ("proj", ("xdc", "transient", "proj", None, None)),
])
def test_vondel_path(path, parts):
    parsed = vondel.VondelPath(path)
    assert tuple(parsed.get(i) for i in range(5)) == parts
    assert not parsed.has(vondel.VondelPath.BOX)


@pytest.fixture
def vondelRegistry(fake, monkeypatch):
    values = {"VondelApiAuth": "tok", "VondelMasters": [fake.url + "/m1"], "VondelMastersPerDc": {"cl1": fake.url + "/m1",
                                                                                                "cl2": fake.url + "/m2"}}
    monkeypatch.setattr(vondel, "registryValue", lambda key: values.get(key))
    return values


def test_vondel_pods_through_masters(fake, vondelRegistry):
    fake.route("POST", "/m1/ObjectService/GetObject", 200, {"result": {"value_payloads": [{"kson": {}}]}})
    fake.route("POST", "/m1/ObjectService/SelectObjects", 200,
               {"results": [{"value_payloads": [{"kson": "n1"}]}, {"value_payloads": [{"kson": ""}]}]})
    assert vondel.VondelResolver(False).get_pods("my_service:node") == {"n1"}
    body = json.loads(fake.requests[-1][2])
    assert body["filter"] == {"query": '[/meta/pod_set_id]="my-service"'} and body["selector"] == {"paths": ["/spec/node_id"]}
    assert fake.requests[-1][3]["Authorization"] == "OAuth tok"
    with pytest.raises(vondel.VondelResolverError, match='Unknown mode "bad"'):
        vondel.VondelResolver(False).get_pods("x:bad")


def test_vondel_errors(fake, vondelRegistry):
    fake.route("POST", "/m1/ObjectService/GetObject", 500, "", {"X-ZR-Response-Message": "boom"})
    with pytest.raises(vondel.VondelServiceNotFoundError, match="Not found: Podset: ps"):
        vondel.VondelResolver(False).get_pods("ps")
    with pytest.raises(vondel.VondelResolverError, match="Usage error"):
        vondel.VondelResolver(False).get_pods_ex("a.b.c.d")
    with pytest.raises(vondel.VondelResolverError, match="please specify project or stage"):
        vondel.VondelResolver(False).get_pods_ex("*.*?cl1")
    del vondelRegistry["VondelApiAuth"]
    with pytest.raises(vondel.VondelResolverError, match="OAUTH token is not available"):
        vondel.VondelResolver(False).get_pods("ps")


def test_vondel_boxes(fake, vondelRegistry):
    stage = {"du1": {"replica_set": {"cluster_statuses": {"cl1": {"endpoint_set_id": "ps1"}}},
                     "current_target": {"replica_set": {"replica_set_template": {"pod_template_spec": {
                         "spec": {"pod_agent_payload": {"spec": {"boxes": [{"id": "Main"}, {"id": "side",
                                                                                            "specific_type": "x"}]}}}}}}}}}
    fake.routes[("POST", "/m1/ObjectService/SelectObjects")] = (lambda path, body: (
        200, {"results": [{"value_payloads": [{"kson": stage}]}]}) if b'"stage"' in body else (
        200, {"results": [{"value_payloads": [{"kson": [{"id": "Main", "ip6_address": "2001:db8::1"},
                                                         {"id": "side", "specific_type": "x", "ip6_address": ""}]}]}]}))

    assert vondel.VondelResolver(False).get_boxes("proj.stage?cl1") == {"[2001:db8::1]"}
    fake.route("POST", "/resolve_pods/json", 200, {"resolve_status": 2, "pod_set": {"pods": [
        {"dns": {"persistent_fqdn": "p.fqdn"}}]}})
    assert vondel.VondelResolver(True).get_boxes("proj.stage.du1.*?cl1") == {"main.p.fqdn", "side.p.fqdn"}
    fake.route("POST", "/resolve_pods/json", 200, {"resolve_status": 1})
    with pytest.raises(vondel.VondelResolverError, match="Unexpected status NOT_CHANGED"):
        vondel.SDClient().resolve_pods("cl1", "ps")
    fake.route("POST", "/resolve_pods/json", 200, {})
    with pytest.raises(vondel.VondelServiceNotFoundError, match="Podset: ps, cluster: cl1"):
        vondel.SDClient().resolve_pods("cl1", "ps")
