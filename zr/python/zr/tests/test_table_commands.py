import datetime
import json

import pytest

from __tests__.zr.tests.fake_proxy import fast_config

from zr.common import ZrError
from zr.wrapper.client import ZrClient, create_client_with_command_params
from zr.wrapper.errors import ZrTabletNotMounted
from zr.wrapper.format import JsonFormat
from zr.wrapper.kpath import TablePath
from zr.wrapper.table_commands import copy_table, get_sorted_by, move_table

ROWS = [{"index": index, "text": "row %d" % index} for index in range(40)]


def make_client(fake, **config):
    patch = dict(tabular_data_format=JsonFormat(), operation_tracker={"poll_period": 50})
    patch.update(config)
    return ZrClient(proxy=fake.address, config=fast_config(**patch))


@pytest.fixture
def client(proxy):
    return make_client(proxy)


def _lines(stream):
    return [json.loads(line) for line in stream.read().splitlines()]


# Resumed reads.


def test_read_of_two_ranges_resumes_inside_the_second(proxy):
    client = make_client(proxy, read_buffer_size=64)
    proxy.cluster.write_rows("//tmp/t", ROWS)
    ranges = [
        {"lower_limit": {"row_index": 0}, "upper_limit": {"row_index": 10}},
        {"lower_limit": {"row_index": 20}, "upper_limit": {"row_index": 35}},
    ]
    control = {"enable_range_index": True, "enable_row_index": True}
    expected = _lines(client.read_table(TablePath("//tmp/t", ranges=ranges), control_attributes=control, raw=True))
    whole = b"".join(json.dumps(row).encode() + b"\n" for row in expected)
    # Broken inside the second range.
    proxy.fail(count=1, command="read_table", mode="break", after_bytes=whole.index(b'"row 25"'))
    got = _lines(client.read_table(TablePath("//tmp/t", ranges=ranges), control_attributes=control, raw=True))
    assert got == expected
    controls = [row["$attributes"] for row in got if "$attributes" in row]
    assert controls == [{"range_index": 0, "row_index": 0}, {"range_index": 1, "row_index": 20}]
    retry = proxy.command_requests("read_table")[-1].params["path"].attributes["ranges"]
    assert len(retry) == 1 and 20 < retry[0]["lower_limit"]["row_index"] <= 25
    assert retry[0]["upper_limit"]["row_index"] == 35


def test_read_of_several_ranges_without_retries_of_them(proxy):
    client = make_client(proxy, read_buffer_size=64, read_retries={"allow_multiple_ranges": False})
    proxy.cluster.write_rows("//tmp/t", ROWS)
    path = TablePath("//tmp/t", ranges=[{"exact": {"row_index": 1}}, {"lower_limit": {"row_index": 20}, "upper_limit": {"row_index": 30}}])
    assert list(client.read_table(path)) == [ROWS[1]] + ROWS[20:30]
    # Broken after some rows were handed on.
    proxy.fail(count=1, command="read_table", mode="break", after_bytes=200)
    with pytest.raises(ZrError, match="Read table with multiple ranges using retries is disabled"):
        list(client.read_table(path))


def test_parallel_read_by_row_slices(proxy):
    client = make_client(proxy, read_parallel={"enable": True, "data_size_per_thread": 100, "max_thread_count": 3})
    proxy.cluster.write_rows("//tmp/t", ROWS)
    parameters = {}
    assert list(client.read_table(TablePath("//tmp/t", start_index=3, end_index=33), response_parameters=parameters)) == ROWS[3:33]
    assert parameters == {"start_row_index": 3, "approximate_row_count": 30}
    assert len(proxy.command_requests("read_table")) > 3
    before = len(proxy.command_requests("read_table"))
    rows = list(client.read_table("//tmp/t", control_attributes={"enable_row_index": True}))
    assert rows == ROWS and len(proxy.command_requests("read_table")) == before + 1


def test_small_chunks_suggest_a_merge(proxy, client):
    import logging

    import zr.logger

    messages = []
    handler = logging.Handler()
    handler.emit = lambda record: messages.append(record.getMessage())
    zr.logger.LOGGER.addHandler(handler)
    try:
        for index in range(101):
            client.write_table(TablePath("//tmp/t", append=True), [ROWS[0]])
        list(client.read_table("//tmp/t"))
    finally:
        zr.logger.LOGGER.removeHandler(handler)
    assert any("Table chunks are too small" in message and "--src //tmp/t" in message for message in messages)


# Copying, moving and small queries.


def test_copy_and_move_by_node_or_by_merge(proxy, client):
    proxy.cluster.write_rows("//tmp/a", ROWS[:10])
    proxy.cluster.write_rows("//tmp/b", ROWS[10:20])
    copy_table("//tmp/a", "//tmp/copy", client=client)
    assert proxy.cluster.rows_of("//tmp/copy") == ROWS[:10] and not proxy.command_requests("start_operation")
    copy_table(["//tmp/a", "//tmp/b"], "//tmp/both", client=client)
    assert proxy.cluster.rows_of("//tmp/both") == ROWS[:20]
    copy_table("//tmp/b", TablePath("//tmp/copy", append=True), client=client)
    assert proxy.cluster.rows_of("//tmp/copy") == ROWS[:20]
    assert len(proxy.command_requests("start_operation")) == 2
    move_table(["//tmp/a", "//tmp/b"], "//tmp/moved", client=client)
    assert proxy.cluster.rows_of("//tmp/moved") == ROWS[:20]
    assert not client.exists("//tmp/a") and not client.exists("//tmp/b")
    move_table("//tmp/moved", "//tmp/copy", client=client)
    assert proxy.cluster.rows_of("//tmp/copy") == ROWS[:20] and not client.exists("//tmp/moved")


def test_copy_of_a_missing_table_in_the_kamr_mode(proxy):
    client = make_client(proxy, kamr_mode={"treat_unexisting_as_empty": True})
    proxy.cluster.write_rows("//tmp/out", ROWS)
    copy_table("//tmp/missing", "//tmp/out", client=client)
    assert not client.exists("//tmp/out")
    assert list(client.read_table("//tmp/missing")) == [] and client.row_count("//tmp/missing") == 0


def test_temporary_tables_expire(proxy, client):
    first = client.create_temp_table()
    second = client.create_temp_table(prefix="mine")
    assert first != second and first.startswith("//tmp/zr_wrapper/table_storage/")
    assert second.startswith("//tmp/zr_wrapper/table_storage/mine")
    expiration = datetime.datetime.strptime(client.get(first + "/@expiration_time"), "%Y-%m-%dT%H:%M:%S.%fZ")
    assert abs((expiration - datetime.datetime.utcnow()) - datetime.timedelta(days=7)) < datetime.timedelta(minutes=1)
    with pytest.raises(ZrError, match="You cannot create table in unexisting path"):
        client.create_temp_table(path="//tmp/nowhere")


def test_sorted_queries(proxy, client):
    proxy.cluster.write_rows("//tmp/t", ROWS)
    assert client.is_sorted("//tmp/t") is False and get_sorted_by("//tmp/t", default=["none"], client=client) == ["none"]
    client.run_sort("//tmp/t", sort_by=["text"])
    assert client.is_sorted("//tmp/t") is True and get_sorted_by("//tmp/t", client=client) == ["text"]
    kamr = make_client(proxy, kamr_mode={"use_kamr_sort_reduce_columns": True})
    assert kamr.is_sorted("//tmp/t") is False


def test_blob_tables(proxy, client):
    parts = [{"id": "f", "part_index": index, "data": chr(97 + index) * 4} for index in range(5)]
    proxy.cluster.write_rows("//tmp/blob", parts)
    proxy.tree["//tmp/blob/@sorted_by"] = ["id", "part_index"]
    proxy.tree["//tmp/blob/@part_size"] = 4
    assert client.read_blob_table(TablePath("//tmp/blob", lower_key=["f"])).read() == b"aaaabbbbccccddddeeee"
    proxy.fail(count=1, command="read_blob_table", mode="break", after_bytes=6)
    assert client.read_blob_table(TablePath("//tmp/blob", lower_key=["f"])).read() == b"aaaabbbbccccddddeeee"
    retry = proxy.command_requests("read_blob_table")[-1].params
    assert retry["start_part_index"] == 1 and retry["offset"] == 0


@pytest.mark.parametrize(
    "path, sorted_by, part_size, message",
    [
        ("//tmp/blob", ["id", "part_index"], 4, "Value for the key \\['id'\\] must be persented on the path"),
        ("//tmp/blob", ["id"], 4, 'Table should be sorted by "part_index"'),
        ("//tmp/blob", ["id", "part_index"], None, "You should specify part_size"),
        (TablePath("//tmp/blob", ranges=[{"exact": {"key": ["a"]}}, {"exact": {"key": ["b"]}}]), ["id", "part_index"], 4,
         "Read blob table with multiple ranges is not supported"),
        (TablePath("//tmp/blob", lower_key=["a", "b"]), ["id", "part_index"], 4, "Key should consist of columns"),
    ],
)
def test_blob_table_paths_are_checked(proxy, client, path, sorted_by, part_size, message):
    proxy.cluster.write_rows("//tmp/blob", [{"id": "f", "part_index": 0, "data": "x"}])
    proxy.tree["//tmp/blob/@sorted_by"] = sorted_by
    if part_size is not None:
        proxy.tree["//tmp/blob/@part_size"] = part_size
    with pytest.raises(ZrError, match=message):
        client.read_blob_table(path)


# Dynamic tables.

SCHEMA = [{"name": "key", "type": "int64", "sort_order": "ascending"}, {"name": "value", "type": "string"}]


@pytest.fixture
def dynamic(proxy, client):
    client.create("table", "//tmp/dyn", attributes={"dynamic": True, "schema": SCHEMA})
    client.mount_table("//tmp/dyn", sync=True)
    return "//tmp/dyn"


def test_dynamic_rows_are_written_looked_up_selected_and_deleted(proxy, client, dynamic):
    client.insert_rows(dynamic, [{"key": index, "value": "v%d" % index} for index in range(6)])
    client.insert_rows(dynamic, [{"key": 2, "value": "two"}], update=True)
    assert list(client.lookup_rows(dynamic, [{"key": 2}, {"key": 9}, {"key": 0}])) == [
        {"key": 2, "value": "two"}, {"key": 0, "value": "v0"},
    ]
    assert list(client.lookup_rows(dynamic, [{"key": 1}], column_names=["value"])) == [{"value": "v1"}]
    parameters = {}
    selected = list(client.select_rows("key, value FROM [//tmp/dyn] WHERE key >= 3 AND key < 5", response_parameters=parameters))
    assert selected == [{"key": 3, "value": "v3"}, {"key": 4, "value": "v4"}]
    assert parameters["statistics"]["rows_read"] == 6
    assert proxy.command_requests("select_rows")[-1].params["enable_statistics"] is True
    client.delete_rows(dynamic, [{"key": 3}, {"key": 4}])
    assert [row["key"] for row in client.select_rows("* FROM [//tmp/dyn] ORDER BY key LIMIT 10")] == [0, 1, 2, 5]
    raw = client.select_rows("key FROM [//tmp/dyn] WHERE key = 5", raw=True).read()
    assert json.loads(raw) == {"key": 5}


def test_dynamic_retries_and_their_exceptions(proxy, client, dynamic):
    failure = {"code": 1702, "message": "Tablet is not mounted"}
    proxy.fail(count=1, command="insert_rows", error=failure, status=400)
    client.insert_rows(dynamic, [{"key": 1, "value": "a"}])
    assert len(proxy.command_requests("insert_rows")) == 2
    proxy.fail(count=1, command="insert_rows", error=failure, status=400)
    with pytest.raises(ZrTabletNotMounted):
        client.insert_rows(dynamic, [{"key": 1, "value": "a"}], aggregate=True)
    assert len(proxy.command_requests("insert_rows")) == 3


def test_dynamic_commands_refuse_master_transactions(proxy, client, dynamic):
    under_master = create_client_with_command_params(client, transaction_id="1-2-1-3")
    with pytest.raises(ZrError, match="Dynamic table commands can not be performed under master transaction"):
        under_master.insert_rows(dynamic, [{"key": 1, "value": "a"}])
    assert not proxy.command_requests("insert_rows")


def test_tablets_are_waited_for(proxy, client, dynamic):
    client.unmount_table(dynamic, sync=True)
    assert client.get(dynamic + "/@tablet_state") == "unmounted"
    client.reshard_table(dynamic, tablet_count=5, sync=True)
    client.mount_table(dynamic, first_tablet_index=2, last_tablet_index=3, sync=True)
    states = [tablet["state"] for tablet in client.get(dynamic + "/@tablets")]
    assert states == ["unmounted", "unmounted", "mounted", "mounted", "unmounted"]
    client.freeze_table(dynamic, first_tablet_index=2, last_tablet_index=2, sync=True)
    assert client.get_tablet_infos(dynamic, [2, 3])["tablets"] == [{"index": 2, "state": "frozen"}, {"index": 3, "state": "mounted"}]
    batch = client.create_batch_client()
    with pytest.raises(ZrError, match="Sync mode is not available with batch client"):
        batch.mount_table(dynamic, sync=True)
    with pytest.raises(ZrError, match="Invalid mode. Expected sync or async"):
        client.alter_table_replica("1-2-3-4", mode="fast")
