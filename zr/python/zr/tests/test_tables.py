import io
import json
import logging

import pytest

from __tests__.zr.tests.fake_proxy import fast_config

import zr.logger
from zr.common import ZrError
from zr.wrapper import kamr_mode, local_mode
from zr.wrapper.client import ZrClient
from zr.wrapper.format import JsonFormat
from zr.wrapper.kamr_record import Record, SimpleRecord, SubkeyedRecord
from zr.wrapper.kpath import TablePath

ROWS = [{"index": index, "text": "row %d" % index} for index in range(40)]


pytestmark = pytest.mark.fake_proxy(tokens={"secret-token-value": "alice"})


def make_client(fake, **config):
    return ZrClient(proxy=fake.address, token="secret-token-value", config=fast_config(tabular_data_format=JsonFormat(), **config))


@pytest.fixture
def client(proxy):
    return make_client(proxy)


def test_rows_round_trip(proxy, client):
    client.write_table("//tmp/t", ROWS)
    assert proxy.cluster.rows_of("//tmp/t") == ROWS
    assert list(client.read_table("//tmp/t")) == ROWS
    assert client.row_count("//tmp/t") == 40 and not client.is_empty("//tmp/t")
    client.write_table(TablePath("//tmp/t", append=True), ROWS[:2])
    assert client.row_count("//tmp/t") == 42
    assert list(client.read_table(TablePath("//tmp/t", start_index=39, end_index=41))) == [ROWS[39], ROWS[0]]
    response_parameters = {}
    client.read_table("//tmp/t", response_parameters=response_parameters)
    assert response_parameters["start_row_index"] == 0
    client.write_table("//tmp/raw", b'{"a": 1}\n{"a": 2}\n', raw=True)
    assert client.read_table("//tmp/raw", raw=True).read() == b'{"a": 1}\n{"a": 2}\n'
    client.create("map_node", "//tmp/dir")
    with pytest.raises(ZrError, match="Command read is supported only for tables"):
        client.read_table("//tmp/dir")


def test_rows_are_written_in_chunks_with_retries(proxy):
    client = make_client(proxy, write_retries={"chunk_size": 200, "rows_chunk_size": 7}, write_parallel={"enable": False})
    proxy.fail(count=1, status=503, command="write_table", skip=2)
    client.write_table("//tmp/t", ROWS)
    assert list(client.read_table("//tmp/t")) == ROWS
    # Rows are serialised one by one when retrying and cut only between rows.
    assert len(proxy.command_requests("write_table")) > 5
    assert all(request.body.endswith(b"}\n") for request in proxy.command_requests("write_table"))
    unretried = make_client(
        proxy, write_retries={"enable": False, "rows_chunk_size": 7}, proxy={"content_encoding": "identity"}
    )
    before = len(proxy.command_requests("write_table"))
    unretried.write_table("//tmp/u", ROWS)
    assert len(proxy.command_requests("write_table")) == before + 1
    assert proxy.cluster.rows_of("//tmp/u") == ROWS


def _raw_rows(format_name):
    if format_name == "kson":
        import zr.kson as kson

        return kson.dumps(ROWS, kson_type="list_fragment"), ROWS
    if format_name == "dsv":
        rows = [{"index": str(row["index"]), "text": row["text"]} for row in ROWS]
        return b"".join(("index=%(index)s\ttext=%(text)s\n" % row).encode() for row in rows), rows
    return b"".join(json.dumps(row).encode() + b"\n" for row in ROWS), ROWS


@pytest.mark.parametrize(
    "format_name, kind",
    [(name, kind) for name in ("json", "dsv", "kson") for kind in ("bytes", "file", "pieces")]
    + [("json", "text"), ("dsv", "text")],
)
def test_raw_rows_are_written_in_chunks_with_retries(proxy, format_name, kind):
    data, rows = _raw_rows(format_name)
    given = {
        "bytes": lambda: data,
        "file": lambda: io.BytesIO(data),
        # Pieces that cut rows anywhere.
        "pieces": lambda: [data[index : index + 7] for index in range(0, len(data), 7)],
        "text": lambda: data.decode("ascii"),
    }[kind]()
    client = make_client(proxy, write_retries={"chunk_size": 200}, write_parallel={"enable": False})
    # The first chunk is stored, then answered with 503: it is written again in a
    # fresh transaction and its rows are stored once.
    proxy.fail(count=1, status=503, command="write_table", mode="after")
    client.write_table("//tmp/raw", given, format=format_name, raw=True)
    assert proxy.cluster.rows_of("//tmp/raw") == rows
    bodies = [request.body for request in proxy.command_requests("write_table")]
    assert len(bodies) > 3 and bodies[0] == bodies[1]
    # Chunks hold whole rows, at least the chunk size of them but the last.
    assert b"".join(bodies[1:]) == data
    assert all(len(body) >= 200 and len(body) < 200 + 2 * len(data) // len(rows) for body in bodies[:-1])


def test_raw_writes_that_cannot_be_split(proxy):
    client = make_client(proxy, write_retries={"chunk_size": 200}, write_parallel={"enable": False})
    with pytest.raises(ZrError, match="Cannot split unicode string into chunks, consider encoding it to bytes first"):
        client.write_table("//tmp/raw", '{"text": "\u00e9"}\n', format="json", raw=True)
    with pytest.raises(ZrError, match=r"Cannot split stream into chunks. Expected iterable or file-like object, got <class 'int'>"):
        client.write_table("//tmp/raw", 42, format="json", raw=True)
    assert proxy.command_requests("write_table") == []
    # Without retries raw data goes in one request.
    data, _ = _raw_rows("json")
    make_client(proxy, write_retries={"enable": False, "chunk_size": 200}).write_table("//tmp/raw", io.BytesIO(data), raw=True)
    assert [request.body for request in proxy.command_requests("write_table")] == [data]


def test_raw_rows_in_parallel(proxy):
    data, _ = _raw_rows("json")
    client = make_client(proxy, write_retries={"chunk_size": 300}, write_parallel={"enable": True, "max_thread_count": 4})
    client.write_table("//tmp/t", data, raw=True)
    assert proxy.cluster.rows_of("//tmp/t") == ROWS
    assert len(proxy.command_requests("concatenate")) == 1


def test_rows_in_parallel(proxy):
    client = make_client(proxy, write_retries={"chunk_size": 300}, write_parallel={"enable": True, "max_thread_count": 4})
    client.write_table("//tmp/t", ROWS)
    assert proxy.cluster.rows_of("//tmp/t") == ROWS
    assert len(proxy.command_requests("concatenate")) == 1


@pytest.mark.parametrize("path, after_bytes", [("//tmp/t", 200), (TablePath("//tmp/t", start_index=5, end_index=30), 150)])
def test_read_resumes_at_the_next_row(proxy, path, after_bytes):
    client = make_client(proxy, read_buffer_size=64)
    proxy.cluster.write_rows("//tmp/t", ROWS)
    expected = list(client.read_table(path))
    proxy.fail(count=1, command="read_table", mode="break", after_bytes=after_bytes)
    assert list(client.read_table(path)) == expected
    retry = proxy.command_requests("read_table")[-1]
    lower = retry.params["path"].attributes["ranges"][0]["lower_limit"]["row_index"]
    start = TablePath(path).ranges[0]["lower_limit"]["row_index"] if TablePath(path).ranges else 0
    assert start < lower < start + len(expected)


# Sampling.


def test_sampling_reads_distinct_rows_by_index(proxy, client):
    proxy.cluster.write_rows("//tmp/source", ROWS)
    client.sample_rows_from_table("//tmp/source", "//tmp/sample", 7)
    sample = proxy.cluster.rows_of("//tmp/sample")
    assert len(sample) == 7 and len({row["index"] for row in sample}) == 7 and all(row in ROWS for row in sample)
    reads = proxy.command_requests("read_table")
    assert len(reads) == 7
    assert all(len(read.params["path"].attributes["ranges"]) == 1 for read in reads)

    client.sample_rows_from_table("//tmp/source", "//tmp/all", 40)
    everything = proxy.cluster.rows_of("//tmp/all")
    assert sorted(everything, key=lambda row: row["index"]) == ROWS
    assert everything != ROWS  # drawn in random order (1 in 40! to fail)


@pytest.mark.parametrize(
    "source, count, message",
    [
        (TablePath("//tmp/source", start_index=1), 2, "Specifying ranges for sample_rows_from_table is not supported"),
        ("//tmp/source", 41, "Total table row count is less than desired row count"),
    ],
)
def test_sampling_refuses(proxy, client, source, count, message):
    proxy.cluster.write_rows("//tmp/source", ROWS)
    with pytest.raises(ZrError, match=message):
        client.sample_rows_from_table(source, "//tmp/out", count)
    assert not client.exists("//tmp/out")


def test_transform_of_missing_and_empty_tables(proxy, client):
    assert client.transform("//tmp/missing") is False
    client.create("table", "//tmp/empty")
    assert client.transform("//tmp/empty", compression_codec="zstd_3", erasure_codec="lrc_12_2_2") is False
    assert client.get("//tmp/empty/@compression_codec") == "zstd_3"
    assert client.get("//tmp/empty/@erasure_codec") == "lrc_12_2_2"


# Local and compatibility modes.


def test_local_mode(proxy, client, monkeypatch):
    assert local_mode.is_local_mode(client) is False
    proxy.cluster.tree["//sys"].attributes["local_mode_fqdn"] = "this-host"
    assert local_mode.get_local_mode_fqdn(client) is None  # cached
    fresh = make_client(proxy)
    assert local_mode.is_local_mode(fresh) is True
    assert local_mode.get_local_mode_fqdn(fresh) == "this-host"
    gets = len(proxy.command_requests("get"))
    local_mode.get_local_mode_fqdn(fresh)
    assert len(proxy.command_requests("get")) == gets
    fresh._fqdn = "this-host"
    assert local_mode.enable_local_files_usage_in_job(fresh) is True
    fresh._fqdn = "other-host"
    assert local_mode.enable_local_files_usage_in_job(fresh) is False
    fresh.config["is_local_mode"] = False
    assert local_mode.is_local_mode(fresh) is False
    assert local_mode.get_local_mode_proxy_address(fresh) is None


def test_kamr_mode(monkeypatch):
    client = ZrClient(config={"prefix": "//home/"})
    monkeypatch.setenv("ZR_TREAT_UNEXISTING_AS_EMPTY", "0")
    monkeypatch.setenv("MR_TABLE_PREFIX", "user/")
    kamr_mode.set_kamr_mode(client)
    options = client.config["kamr_mode"]
    assert options["treat_unexisting_as_empty"] is False
    assert options["delete_empty_tables"] is True and options["create_recursive"] is True
    assert options["use_kamr_defaults"] is False and options["abort_transactions_with_remove"] is False
    assert client.config["prefix"] == "//home/user/"
    assert client.config["tabular_data_format"].attributes["has_subkey"] is True
    assert client.config["tabular_data_format"].attributes["lenval"] is False


@pytest.mark.parametrize(
    "args, cls, text, items",
    [
        (("k", "v"), SimpleRecord, "Record('k', 'v')", ("k", "v")),
        (("k", "s", "v"), SubkeyedRecord, "Record('k', 's', 'v')", ("k", "s", "v")),
        (("k", "s", "v", "extra"), SubkeyedRecord, "Record('k', 's', 'v')", ("k", "s", "v")),
    ],
)
def test_records(args, cls, text, items):
    record = Record(*args)
    assert type(record) is cls and str(record) == text and record.items() == items
    assert record.getTableIndex() == 0 and record.getRecordIndex() is None
    assert record == Record(*args) and hash(record) == hash(Record(*args))


def test_record_order_and_arguments():
    assert sorted([Record("b", "1"), Record("a", "2"), Record("a", "1")]) == [Record("a", "1"), Record("a", "2"), Record("b", "1")]
    assert Record("k", "s", "v") != Record("k", "s", "w")
    with pytest.raises(AssertionError, match="incorrect arguments count"):
        Record("only")


# Secrets.


def test_token_reaches_no_log_line_or_error(proxy, client):
    lines = []

    class Capture(logging.Handler):
        def emit(self, record):
            lines.append(record.getMessage())

    handler = Capture(logging.DEBUG)
    logger = zr.logger.LOGGER
    old_level = logger.level
    logger.setLevel(logging.DEBUG)
    logger.addHandler(handler)
    client.config["enable_request_logging"] = True
    try:
        with client.Transaction():
            client.write_file("//tmp/f", b"data")
            client.write_table("//tmp/t", ROWS[:3])
        assert client.read_file("//tmp/f").read() == b"data"
        batch = client.create_batch_client()
        batch.get("//tmp/none")
        batch.commit_batch()
        proxy.fail(count=10, status=503, command="exists")
        with pytest.raises(Exception) as info:
            client.exists("//tmp/f")
        proxy.fail(count=0, command="exists")
        errors = [str(info.value), repr(info.value)]
    finally:
        logger.removeHandler(handler)
        logger.setLevel(old_level)
    assert lines
    assert not [line for line in lines + errors if "secret-token-value" in line]


@pytest.mark.parametrize(
    "desired_chunk_size, ratio, expected",
    [(None, 0.25, 8 * 1024**3), (None, 0.0625, 16 * 1024**3), (1024, 4.0, 256), (10, 100.0, 1)],
)
def test_transform_sizes_jobs_by_the_compression_ratio(proxy, client, desired_chunk_size, ratio, expected):
    proxy.cluster.write_rows("//tmp/source", ROWS)
    client.set("//tmp/source/@compression_ratio", ratio)
    merges = []
    client.run_merge = lambda source, destination, spec=None: merges.append((source, destination, spec))
    assert client.transform("//tmp/source", "//tmp/destination", desired_chunk_size=desired_chunk_size, spec={"pool": "p"})
    (source, destination, spec), = merges
    assert (source, destination) == ("//tmp/source", "//tmp/destination")
    assert spec["data_size_per_job"] == expected and spec["pool"] == "p" and spec["combine_chunks"] is True
    assert spec["job_io"]["table_writer"]["desired_chunk_size"] == (desired_chunk_size or 2 * 1024**3)


def test_transform_skips_tables_with_proper_codecs(proxy, client):
    proxy.cluster.write_rows("//tmp/source", ROWS)
    for name, value in (("compression", ["lz4"]), ("erasure", ["none"]), ("optimize_for", ["lookup"])):
        client.set("//tmp/source/@%s_statistics" % name, dict((codec, 1) for codec in value))
    client.set("//tmp/source/@erasure_codec", "none")
    client.run_merge = lambda *args, **kwargs: pytest.fail("no merge expected")
    assert client.transform("//tmp/source", compression_codec="lz4", optimize_for="lookup", check_codecs=True) is False
