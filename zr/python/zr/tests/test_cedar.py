import pytest

from __tests__.zr.tests.fake_proxy import fast_config

from zr.common import ZrError
from zr.wrapper.acl_commands import AclBuilder
from zr.wrapper.cedar_commands import remove_with_empty_dirs
from zr.wrapper.client import ZrClient
from zr.wrapper.errors import ZrResolveError
from zr.wrapper.etc_commands import TempTable


@pytest.fixture
def client(proxy):
    return ZrClient(proxy=proxy.address, config=fast_config())


@pytest.mark.parametrize("value", [1, "text", [1, {"a": None}], {"nested": {"list": [True, 2.5]}}, None])
def test_set_get_round_trip(client, value):
    client.set("//home/doc", value, recursive=True)
    assert client.get("//home/doc") == value
    assert client.get_type("//home/doc") == "document"


def test_relative_paths_take_the_prefix(proxy, client):
    client.config["prefix"] = "//home/user/"
    client.mkdir("dir", recursive=True)
    client.set("dir/doc", 5)
    assert proxy.tree["//home/user/dir/doc"] == 5
    assert proxy.command_requests("get") == [] and client.get("dir/doc") == 5
    assert proxy.command_requests("get")[-1].params["path"] == "//home/user/dir/doc"


def test_list_sorting_absolute_paths_and_incomplete_answers(client):
    for name in ("b", "c", "a"):
        client.create("map_node", "//home/" + name, recursive=True, attributes={"tag": name})
    assert client.list("//home") == ["a", "b", "c"]
    assert client.list("//home", sort=False) == ["b", "c", "a"]
    assert client.list("//home", absolute=True) == ["//home/a", "//home/b", "//home/c"]
    assert [name.attributes["tag"] for name in client.list("//home", attributes=["tag"], absolute=True)] == ["a", "b", "c"]
    incomplete = client.list("//home", max_size=2)
    assert list(incomplete) == ["b", "c"] and bool(incomplete.attributes["incomplete"]) is True
    with pytest.raises(ZrError, match="Option 'absolute' is supported only for non-specified format"):
        client.list("//home", absolute=True, format="json")
    assert b"a" in client.list("//home", format="json")


def test_create_copy_move_link_remove(proxy, client):
    node_id = client.create("map_node", "//home/src/inner", recursive=True)
    assert isinstance(node_id, str) and client.get("//home/src/inner/@id") == node_id
    with pytest.raises(ZrError) as info:
        client.create("map_node", "//home/src/inner")
    assert info.value.is_already_exists()
    assert client.create("map_node", "//home/src/inner", ignore_existing=True) == node_id
    client.set("//home/src/inner/doc", "v")

    client.copy("//home/src", "//home/copy")
    assert client.get("//home/copy/inner/doc") == "v"
    assert client.get("//home/copy/inner/@id") != node_id
    client.move("//home/copy", "//home/moved/deep", recursive=True)
    assert not client.exists("//home/copy") and client.get("//home/moved/deep/inner/doc") == "v"

    client.link("//home/src/inner", "//home/alias")
    assert client.get("//home/alias/doc") == "v"
    assert client.get("//home/alias&/@type") == "link"

    with pytest.raises(ZrError):
        client.remove("//home/src")  # not empty
    client.remove("//home/src", recursive=True)
    client.remove("//home/none", force=True)
    with pytest.raises(ZrResolveError):
        client.remove("//home/none")
    assert bool(client.get("//home/alias&/@broken")) is True


def test_attribute_helpers(client):
    client.create("map_node", "//home/n", recursive=True)
    client.set_attribute("//home/n", "owner", {"name": "alice"})
    assert client.get_attribute("//home/n", "owner") == {"name": "alice"}
    assert client.has_attribute("//home/n", "owner") and not client.has_attribute("//home/n", "other")
    assert client.get_attribute("//home/n", "other", default=7) == 7
    assert client.get_attribute("//home/missing", "type", default=None) is None
    with pytest.raises(ZrResolveError):
        client.get_attribute("//home/n", "other")
    client.remove_attribute("//home/n", "owner")
    assert not client.has_attribute("//home/n", "owner")
    for name, message in (("a/b", "'/'"), ("a@b", "'@'")):
        with pytest.raises(ZrError, match="Attribute commands forbid to use " + message):
            client.get_attribute("//home/n", name)


def test_concatenate(proxy, client):
    with pytest.raises(ZrError, match="Source paths must be non-empty"):
        client.concatenate([], "//home/out")
    assert proxy.requests == []
    client.create("map_node", "//home/dir", recursive=True)
    with pytest.raises(ZrError, match="Type of '//home/dir' is not table or file"):
        client.concatenate(["//home/dir"], "//home/out")
    client.write_file("//home/f1", b"abc")
    client.write_file("//home/f2", b"def")
    client.concatenate(["//home/f1", "//home/f2"], "//home/out")
    assert client.read_file("//home/out").read() == b"abcdef"
    titles = [r.params["attributes"].get("title") for r in proxy.command_requests("start_transaction")]
    assert "Python wrapper: concatenate" in titles


def test_find_free_subpath(client):
    client.create("map_node", "//tmp/dir")
    seen = set()
    for _ in range(20):
        path = client.find_free_subpath("//tmp/dir/p")
        suffix = path[len("//tmp/dir/p") :]
        assert len(suffix) == 10 and len(set(suffix)) == 10 and suffix.isalnum()
        seen.add(path)
    assert len(seen) == 20


def test_search(client):
    client.set("//home/a/b/doc", 1, recursive=True)
    client.create("map_node", "//home/a/c", recursive=True, attributes={"color": "red"})
    client.write_file("//home/a/file", b"x")
    client.create("map_node", "//sys/operations/op", recursive=True)
    assert list(client.search("//home/a", depth_bound=0)) == ["//home/a"]
    assert list(client.search("//home")) == ["//home", "//home/a", "//home/a/b", "//home/a/b/doc", "//home/a/c", "//home/a/file"]
    assert list(client.search("//home", node_type="file")) == ["//home/a/file"]
    found = list(client.search("//home", attributes=["color"], path_filter=lambda path: path.endswith("/c")))
    assert [str(path) for path in found] == ["//home/a/c"] and found[0].attributes == {"color": "red"}
    assert list(client.search("//home", exclude=["//home/a/b"], node_type=["map_node"])) == ["//home", "//home/a", "//home/a/c"]
    everything = list(client.search("/"))
    assert "//home/a/file" in everything and not any(path.startswith("//sys/operations") for path in everything)
    with pytest.raises(ZrResolveError):
        list(client.search("//missing"))
    client.config["ignore_root_path_resolve_error_in_search"] = True
    assert list(client.search("//missing")) == []


def test_remove_with_empty_dirs(client):
    client.set("//home/x/y/z/doc", 1, recursive=True)
    client.set("//home/x/keep", 2)
    remove_with_empty_dirs("//home/x/y/z/doc", client=client)
    assert not client.exists("//home/x/y") and client.get("//home/x/keep") == 2


def test_revision_parameter(client):
    client.set("//home/doc", 1, recursive=True)
    parameter = client.create_revision_parameter("//home/doc")
    assert parameter["transaction_id"] == "0-0-0-0" and isinstance(parameter["revision"], int)


# Access, administration and other commands.


def test_acl_builder():
    builder = AclBuilder(possible_permissions=["read", "manage"])
    with pytest.raises(ZrError, match="Only \\['read', 'manage'\\] permissions are supported for operation ACL, got 'write'"):
        builder.allow("write", "alice")
    with pytest.raises(ZrError, match="Action must be either 'allow' or 'deny', got 'maybe' instead"):
        builder.ace("maybe", "read", ["alice"])
    assert AclBuilder().deny("read", ["bob"]).allow(["read", "write"], ["g"]).build() == [
        {"subjects": ["bob"], "action": "deny", "permissions": ["read"]},
        {"subjects": ["g"], "action": "allow", "permissions": ["read", "write"]},
    ]


def test_small_commands(proxy, client):
    first, second = client.generate_timestamp(), client.generate_timestamp()
    assert isinstance(first, int) and second > first
    assert client.check_permission("alice", "read", "//tmp") == {"action": "allow"}
    client.add_member("alice", "admins")
    assert proxy.cluster.groups["admins"] == {"alice"}
    client.remove_member("alice", "admins")
    with pytest.raises(ZrError):
        client.remove_member("alice", "admins")
    assert "compression_codecs" in client.get_supported_features()


def test_temp_table_is_removed_also_after_an_error(client):
    with TempTable(client=client) as table:
        assert client.get_attribute(table, "type") == "table"
        assert table.startswith("//tmp/zr_wrapper/table_storage/")
    assert not client.exists(table)
    with pytest.raises(KeyError):
        with client.TempTable(prefix="pre") as table:
            assert table.startswith("//tmp/zr_wrapper/table_storage/pre")
            raise KeyError("inside")
    assert not client.exists(table)
