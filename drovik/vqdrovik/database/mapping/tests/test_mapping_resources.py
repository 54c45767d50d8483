"""Resource documents: their JSON form with the type descriptions, the
plan-cache filters installed with the indexes, and the replication and
statistics aggregations, on an in-memory database."""

import datetime

import pytest

from drovik.vqdrovik.database import mapping

from __tests__.drovik.vqdrovik.database.mapping.tests.conftest_mongo import mongo  # noqa: F401

NOW = datetime.datetime.utcnow().replace(microsecond=0)
HOUR = datetime.timedelta(hours=1)


def _meta(name, parent=None):
    meta = mapping.ResourceMeta(resource_meta=mapping.ResourceMeta.Meta(name=name, parent=parent, share=True))
    meta.save()
    return meta


def test_json_form_carries_the_type_descriptions_in_order(mongo):  # noqa: F811
    child, root = _meta("CHILD", parent="ROOT"), _meta("ROOT")
    resource = mapping.Resource(type="CHILD", name="n", path="p", owner="o", task_id=7, arch="any",
                                time=mapping.Resource.Time(), resource_meta=[child.hash, root.hash],
                                attributes=[mapping.Resource.Attribute(key="ttl", value="14")])
    resource.save()
    text = resource.to_json()
    assert '"tid": 7' in text and '"attrs"' in text
    assert '"task_id": 7' in resource.to_json(use_db_field=False)
    back = mapping.Resource.from_json(text)
    assert (back.id, back.task_id, back.attributes_dict()) == (resource.id, 7, {"ttl": b"14"})
    assert [m.resource_meta.name for m in back.resource_meta_objects] == ["CHILD", "ROOT"]
    assert [m.hash for m in back.resource_meta_objects] == [child.hash, root.hash]
    # A description that is gone is left out; no descriptions give an empty list.
    resource.resource_meta = [root.hash, "0" * 32]
    assert [m.hash for m in mapping.Resource.from_json(resource.to_json()).resource_meta_objects] == [root.hash]
    resource.resource_meta = []
    assert mapping.Resource.from_json(resource.to_json()).resource_meta_objects == []


@pytest.mark.parametrize("flags, releasable", [
    ({"releasable": False, "releaseable": True}, False),
    ({"releasable": True, "releaseable": False}, True),
    ({"releaseable": True}, True),
    ({}, None),
])
def test_meta_takes_the_legacy_release_flag_only_alone(mongo, flags, releasable):  # noqa: F811
    meta = mapping.ResourceMeta(resource_meta=mapping.ResourceMeta.Meta(name="T", **flags))
    meta.save()
    assert mapping.ResourceMeta.objects.get(hash=meta.hash).resource_meta.releasable is releasable


@pytest.fixture
def commands(mongo, monkeypatch):  # noqa: F811
    issued = []
    database_class = type(mapping.Task._get_collection().database)

    def command(self, name, value=None, **kwargs):
        issued.append(dict(kwargs, command=name, collection=value))
        return {"ok": 1}
    monkeypatch.setattr(database_class, "command", command)
    return issued


def test_ensure_indexes_installs_plan_cache_filters(commands):
    mapping.Task.ensure_indexes()
    names = {index["name"] for index in mapping.Task._get_collection().list_indexes()}
    assert {"type_1", "_id_", "sch_1"} <= names
    assert all(c["command"] == "planCacheSetFilter" and c["collection"] == "task" and c["sort"] == {"_id": -1}
               for c in commands)
    assert [(sorted(c["query"]), c["indexes"]) for c in commands] == [
        (["sch"], [{"sch": 1}]),
        (["exc.st", "hid", "pid", "type"], ["type_1", "_id_"])]
    second = commands[1]["query"]
    assert second["pid"] == {"$exists": False} and second["hid"] == {"$ne": True}
    assert second["exc.st"] == {"$ne": "DELETED"} and "$in" in second["type"]

    del commands[:]
    mapping.Resource.ensure_indexes()
    assert {c["collection"] for c in commands} == {"resource"}
    assert [(sorted(c["query"]), c["indexes"][2:]) for c in commands] == [
        (["state", "type"], []),
        (["state", "tid", "type"], [{"tid": 1}]),
        (["attrs", "state", "type"], [{"attrs": 1}]),
        (["attrs.k", "state", "type"], [{"attrs.k": 1}])]
    assert all(c["indexes"][:2] == [{"type": 1}, {"state": 1}] for c in commands)


def _copies(*hosts):
    return [{"h": host, "st": state} for host, state in hosts]


RESOURCES = [
    # id, state, type, size, copies, blob storage, attributes, task, arch, accessed
    (1, "READY", "A", 10, _copies(("s1", "OK"), ("s2", "OK"), ("c1", "OK")), False, [], 1, "any", NOW - 3 * HOUR),
    (2, "READY", "A", 20, _copies(("s1", "OK"), ("c1", "OK")), True, [("released", "stable")], 2, "linux",
     NOW - HOUR / 2),
    (3, "READY", "B", 30, _copies(("c1", "OK"), ("c2", "OK"), ("c3", "MARK_TO_DELETE")), False,
     [("backup_task", "15"), ("released", "testing")], 2, "any", NOW - 2 * HOUR),
    (4, "READY", "B", 40, _copies(("c2", "OK")), False, [("backup_task", "x")], 3, "osx", NOW - HOUR / 4),
    (5, "BROKEN", "A", 50, _copies(("c1", "OK")), False, [("released", "stable")], 3, "any", NOW - HOUR / 3),
    (6, "READY", "B", 60, _copies(("s1", "OK")), False, [("backup_task", "9")], 4, "any", NOW - 5 * HOUR),
    (7, "NOT_READY", "A", 70, [], False, [], 4, "any", NOW - 2 * HOUR),
]


@pytest.fixture
def stored(mongo):  # noqa: F811
    documents = []
    for rid, state, rtype, size, copies, blob, attrs, task, arch, accessed in RESOURCES:
        document = {"_id": rid, "state": state, "type": rtype, "size": size, "hosts": copies, "tid": task,
                    "arch": arch, "owner": "team" if rid % 2 else "other", "name": "n", "path": "p",
                    "attrs": [{"k": k, "v": v} for k, v in attrs],
                    "time": {"ct": NOW - datetime.timedelta(days=rid), "at": accessed, "up": NOW}}
        if blob:
            document["mossbin"] = {"k": "key", "n": "drovik-tmp"}
        documents.append(document)
    mapping.Resource._get_collection().insert_many(documents)
    return documents


def test_redundancy_aggregations(stored):
    storages = ["s1", "s2"]
    rows = mapping.Resource.storage_excessive_redundancy("c1", storages, None)
    # 1: two storage copies plus one for the missing blob-storage record; 2 has a record: one copy only.
    assert [(r["_id"], r["amount"], r["type"], r["size"]) for r in rows] == [(1, 3, "A", 10)]
    assert mapping.Resource.storage_excessive_redundancy("c1", storages + ["c1"], 1)[0]["amount"] == 4

    # 2: one OK copy here and one more, plus two for the blob storage: four; 1 has three OK copies.
    rows = mapping.Resource.client_excessive_redundancy("c1", 2, None)
    assert [(r["_id"], r["amount"]) for r in rows] == [(1, 3), (2, 4)]
    assert [r["_id"] for r in mapping.Resource.client_excessive_redundancy("c1", 3, None)] == [2]
    assert [r["_id"] for r in mapping.Resource.client_excessive_redundancy("c1", 1, 1)] == [1]

    missing = list(mapping.Resource.clients_insufficient_redundancy(storages))
    assert missing == [(3, 15, "B", 30, "c1"), (4, 0, "B", 40, "c2")]
    assert [r.id for r in mapping.Resource.clients_insufficient_redundancy(storages, hosts=["c3"])] == [3]


def test_statistics_aggregations(stored):
    assert mapping.Resource.host_resources_stats("c1") == {"READY": (3, 60), "BROKEN": (1, 50)}
    assert mapping.Resource.hosters() == {"s1": 3, "s2": 1, "c1": 3, "c2": 2, "c3": 1}
    sizes = {row["_id"]: row["total_size"] for row in mapping.Resource.ready_resources_size()}
    assert sizes == {"s1": 90, "s2": 10, "c1": 60, "c2": 70, "c3": 30}

    per_state = mapping.Resource.resources_per_state()
    assert (per_state["ready"], per_state["broken"], per_state["not_ready"], per_state["deleted"]) == (2, 1, 0, 0)
    assert mapping.Resource.resources_per_state(datetime.timedelta(hours=4))["ready"] == 4

    top = list(mapping.Resource.storage_top_usage(["s1", "s2"]))
    assert top == [("B", 60, 1), ("A", 40, 3)]
    assert list(mapping.Resource.storage_top_usage(["s1", "s2"], order_by="amount")) == [("A", 40, 3), ("B", 60, 1)]
    assert list(mapping.Resource.storage_top_usage(["s1"], owner="team", group_by="owner")) == [("team", 10, 1)]
    assert list(mapping.Resource.storage_top_usage(["s1"], since=NOW - datetime.timedelta(days=3))) == [("A", 30, 2)]


def test_released_and_last_resources(stored):
    assert mapping.Resource.released_resources() == [(2, {2, 3})]
    assert mapping.Resource.released_resources(include_broken=True) == [(3, {5}), (2, {2, 3})]
    assert mapping.Resource.released_resources(release_status="stable", include_broken=True) == [(3, {5}), (2, {2})]
    assert mapping.Resource.released_resources(resource_type="B") == [(2, {3})]
    assert mapping.Resource.released_resources(arch="osx") == [(2, {3})]
    assert mapping.Resource.released_resources(include_broken=True, limit=1, offset=1) == [(2, {2, 3})]
    assert mapping.Resource.released_resources(task_id=3) == []

    assert dict(mapping.Resource.last_resources("type")) == {"A": 7, "B": 6}
    assert dict(mapping.Resource.last_resources("type", order_by="_id")) == {"A": 1, "B": 3}
    assert dict(mapping.Resource.last_resources("tid", resource_type=["A"], state="READY")) == {1: 1, 2: 2}
