import functools
import hashlib
import io
import os
import stat
import time

import pytest

from __tests__.zr.tests.fake_proxy import fast_config

from zr.common import ZrError
from zr.wrapper import file_commands
from zr.wrapper.client import ZrClient
from zr.wrapper.parallel_writer import get_chunk_size_and_thread_count

MB = 1024 * 1024


def make_client(fake, **config):
    return ZrClient(proxy=fake.address, config=fast_config(**config))


@pytest.fixture
def client(proxy):
    return make_client(proxy, is_local_mode=True)


def _data(size, seed=0):
    return bytes((index * 31 + seed) % 251 for index in range(size))


def _parent_of(proxy, transaction_id):
    return proxy.cluster.transactions[transaction_id].parent


@pytest.mark.parametrize(
    "make_input",
    [lambda data: data, lambda data: io.BytesIO(data), lambda data: iter([data[:100], data[100:]])],
    ids=["bytes", "file", "iterable"],
)
@pytest.mark.parametrize("encoding", ["gzip", "identity"])
def test_write_and_read_back(proxy, make_input, encoding):
    client = make_client(proxy, proxy={"content_encoding": encoding})
    data = _data(5000)
    client.write_file("//tmp/f", make_input(data))
    assert client.read_file("//tmp/f").read() == data
    for offset, length in ((0, 10), (4990, 100), (100, None), (6000, 5)):
        end = len(data) if length is None else offset + length
        assert client.read_file("//tmp/f", offset=offset, length=length).read() == data[offset:end]
    request = proxy.command_requests("write_file")[0]
    assert request.header("Content-Encoding") == encoding
    # Small files of known size finish early with fewer replicas.
    early_finish = {"enable_early_finish": True, "upload_replication_factor": 3, "min_upload_replication_factor": 2}
    assert request.params.get("file_writer") == (early_finish if isinstance(make_input(b""), bytes) else None)


def test_retried_write_sends_each_chunk_in_its_own_transaction(proxy):
    client = make_client(
        proxy, write_retries={"chunk_size": 1000}, write_parallel={"enable": False}, proxy={"content_encoding": "identity"}
    )
    data = _data(3500)
    # The second chunk is applied but answered with an error: its transaction
    # is aborted and the chunk written again.
    proxy.fail(count=1, status=503, command="write_file", mode="after", skip=1)
    writes = []
    original = proxy.cluster.write_file

    def recording(params, input):
        writes.append((params["transaction_id"], len(input)))
        return original(params, input)

    proxy.command("write_file", recording, input_type="binary", is_volatile=True, is_heavy=True)
    client.write_file("//tmp/f", data)
    assert client.read_file("//tmp/f").read() == data
    assert [size for _, size in writes] == [1000, 1000, 1000, 1000, 500]
    transaction_ids = [transaction_id for transaction_id, _ in writes]
    assert len(set(transaction_ids)) == 5
    outer = {_parent_of(proxy, transaction_id) for transaction_id in transaction_ids}
    assert len(outer) == 1
    assert [proxy.cluster.transactions[t].state for t in transaction_ids] == ["committed", "aborted"] + ["committed"] * 3
    titles = [request.params["attributes"].get("title") for request in proxy.command_requests("start_transaction")]
    assert "Python wrapper: write_file //tmp/f" in titles
    assert proxy.command_requests("write_file")[1].params["path"].attributes["append"] is True


def test_write_that_keeps_failing_leaves_nothing(proxy):
    client = make_client(proxy, write_retries={"chunk_size": 1000, "count": 2}, write_parallel={"enable": False})
    client.write_file("//tmp/f", b"old")
    proxy.fail(count=10, status=503, command="write_file")
    with pytest.raises(ZrError):
        client.write_file("//tmp/f", _data(2500))
    assert client.read_file("//tmp/f").read() == b"old"
    assert all(transaction.state != "active" for transaction in proxy.cluster.transactions.values())


@pytest.mark.parametrize("break_after", [0, 700, 2999])
def test_read_resumes_after_a_broken_response(proxy, break_after):
    client = make_client(proxy, read_buffer_size=256)
    data = _data(3000)
    client.write_file("//tmp/f", data)
    proxy.fail(count=1, command="read_file", mode="break", after_bytes=break_after)
    stream = client.read_file("//tmp/f")
    assert stream.read() == data
    reads = proxy.command_requests("read_file")
    assert len(reads) == 2
    # The retry starts at a block boundary no later than the break, on the locked node.
    assert 0 <= reads[1].params["offset"] <= break_after
    assert reads[1].params["offset"] % 256 == 0
    assert str(reads[0].params["path"]).startswith("#")
    assert reads[0].params["transaction_id"] == reads[1].params["transaction_id"]
    # Closing aborts the read transaction.
    assert proxy.cluster.transactions[reads[0].params["transaction_id"]].state == "aborted"
    assert proxy.cluster.locks == {}


def test_read_without_snapshot_lock(proxy):
    client = make_client(proxy, read_retries={"create_transaction_and_take_snapshot_lock": False, "enable": False})
    client.write_file("//tmp/f", b"plain")
    assert client.read_file("//tmp/f").read() == b"plain"
    assert "transaction_id" not in proxy.command_requests("read_file")[-1].params


@pytest.mark.parametrize(
    "chunk_size, thread_count, size_hint, expected",
    [
        (None, None, None, (128 * MB, 4)),
        (None, 4, None, (128 * MB, 4)),
        (None, 16, None, (64 * MB, 16)),
        (None, 2, 200 * MB, (100 * MB, 2)),
        (32 * MB, None, None, (32 * MB, 15)),
        (256 * MB, None, 100 * MB, (256 * MB, 1)),
    ],
)
def test_parallel_write_sizes(chunk_size, thread_count, size_hint, expected):
    client = ZrClient(config={"write_retries": {"chunk_size": chunk_size}, "write_parallel": {"max_thread_count": thread_count}})
    assert get_chunk_size_and_thread_count(size_hint, client) == expected


def test_parallel_write_concatenates_in_groups(proxy):
    client = make_client(
        proxy,
        write_retries={"chunk_size": 1000},
        write_parallel={"enable": True, "max_thread_count": 3, "concatenate_size": 2},
        proxy={"content_encoding": "identity"},
    )
    data = _data(4500, seed=7)
    proxy.fail(count=1, status=503, command="write_file", mode="after")
    client.write_file("//tmp/target", data)
    assert client.read_file("//tmp/target").read() == data
    concatenations = proxy.command_requests("concatenate")
    assert [len(request.params["source_paths"]) for request in concatenations] == [2, 2, 1]
    appends = [bool(getattr(r.params["destination_path"], "attributes", {}).get("append", False)) for r in concatenations]
    assert appends == [False, True, True]
    sources = [str(path) for request in concatenations for path in request.params["source_paths"]]
    assert all(path.startswith("//tmp/zr_wrapper/file_storage/") for path in sources)
    assert not any(client.exists(path) for path in sources)


def test_parallel_read_returns_ranges_in_order(proxy):
    client = make_client(proxy, read_parallel={"enable": True, "data_size_per_thread": 100, "max_thread_count": 10})
    data = _data(2500, seed=3)
    client.write_file("//tmp/f", data)
    proxy.fail(count=1, command="read_file", mode="break", after_bytes=10)
    assert client.read_file("//tmp/f").read() == data
    reads = proxy.command_requests("read_file")
    assert len(reads) == 26
    assert sorted(request.params["offset"] for request in reads) == sorted(list(range(0, 2500, 100)) + [reads[0].params["offset"]])
    assert client.read_file("//tmp/f", offset=250, length=1000).read() == data[250:1250]


# The file cache.


def _local_file(scratch_dir, name, content, executable=False):
    path = os.path.join(scratch_dir, name)
    with open(path, "wb") as stream:
        stream.write(content)
    if executable:
        os.chmod(path, os.stat(path).st_mode | stat.S_IXUSR)
    return path


class Monitor(object):
    def __init__(self):
        self.events = []

    def start(self):
        self.events.append("start")

    def update(self, size):
        self.events.append(size)

    def finish(self, status="ok"):
        self.events.append(status)


def test_cache_upload_is_content_addressed(proxy, client, scratch_dir):
    path = _local_file(scratch_dir, "job.bin", b"payload" * 100)
    md5 = hashlib.md5(b"payload" * 100).hexdigest()
    assert file_commands.md5sum(path) == md5
    cached = file_commands.upload_file_to_cache(path, client=client)
    assert cached.endswith(md5) and client.read_file(cached).read() == b"payload" * 100
    writes = len(proxy.command_requests("write_file"))
    monitor = Monitor()
    assert file_commands.upload_file_to_cache(path, progress_monitor=monitor, client=client) == cached
    assert len(proxy.command_requests("write_file")) == writes
    assert monitor.events == ["start", 700, "cached"]
    assert client.get_file_from_cache(md5) == cached
    assert not client.get_file_from_cache("0" * 32)
    # The temporary upload is gone.
    assert client.list("//tmp/zr_wrapper/file_storage") == ["new_cache"]


def test_cache_replication_factor(proxy, scratch_dir):
    path = _local_file(scratch_dir, "a", b"x")
    remote = make_client(proxy, is_local_mode=False)
    remote.config["file_cache"]["replication_factor"] = 2
    with pytest.raises(ZrError, match="File cache replication factor cannot be set less than 3"):
        file_commands.upload_file_to_cache(path, client=remote)
    remote.config["file_cache"]["replication_factor"] = 4
    file_commands.upload_file_to_cache(path, client=remote)
    factors = [request.params["attributes"].get("replication_factor") for request in proxy.command_requests("create")]
    assert 4 in factors and 2 not in factors


def test_put_file_to_cache_checks_the_content(proxy, client):
    client.write_file("//tmp/plain", b"abc")
    with pytest.raises(ZrError, match="MD5 mismatch"):
        client.put_file_to_cache("//tmp/plain", hashlib.md5(b"abc").hexdigest())


def test_smart_upload_strategies(proxy, client, scratch_dir):
    tool = _local_file(scratch_dir, "tool.sh", b"#!/bin/sh\n", executable=True)
    uploaded = client.smart_upload_file(tool)
    assert uploaded.attributes == {"file_name": "tool.sh", "executable": True}
    assert str(uploaded) == client.get_file_from_cache(hashlib.md5(b"#!/bin/sh\n").hexdigest())

    data = _local_file(scratch_dir, "data.txt", b"data")
    first = client.smart_upload_file(data, placement_strategy="ignore")
    assert str(first) == "//tmp/zr_wrapper/file_storage/data.txt"
    assert first.attributes == {"file_name": "data.txt", "executable": False}
    assert client.smart_upload_file(data, placement_strategy="ignore") is None
    assert client.get("//tmp/zr_wrapper/file_storage/data.txt/@file_name") == "data.txt"

    client.create("map_node", "//home/d", recursive=True)
    client.write_file("//home/d/x", b"old")
    assert client.smart_upload_file(data, destination="//home/d/x", placement_strategy="ignore") is None
    replaced = client.smart_upload_file(data, destination="//home/d/x", placement_strategy="replace", zr_filename="renamed")
    assert client.read_file(replaced).read() == b"data" and replaced.attributes["file_name"] == "renamed"
    random_one = client.smart_upload_file(data, placement_strategy="random")
    assert str(random_one).startswith("//tmp/zr_wrapper/file_storage/data.txt") and str(random_one) != str(first)

    for kwargs, message in (
        ({"destination": "//x"}, "Option 'destination' can not be specified if strategy is 'hash'"),
        ({"zr_filename": "n"}, "Option 'zr_filename' can not be specified if strategy is 'hash'"),
        ({"placement_strategy": "move"}, "Incorrect file placement strategy move"),
        ({"placement_strategy": "random", "destination": "//x"}, "Destination should not be specified if strategy is hash or random"),
    ):
        with pytest.raises(ZrError, match=message):
            client.smart_upload_file(data, **kwargs)
    with pytest.raises(ZrError, match="should be file"):
        client.smart_upload_file(scratch_dir)


def test_legacy_cache_layout(proxy, scratch_dir):
    client = make_client(proxy, is_local_mode=True, use_legacy_file_cache=True)
    path = _local_file(scratch_dir, "lib.so", b"legacy")
    md5 = hashlib.md5(b"legacy").hexdigest()
    cached = file_commands.upload_file_to_cache(path, client=client)
    assert cached == "//tmp/zr_wrapper/file_storage/hash/{0}/{1}".format(md5[-2:], md5)
    assert client.get(cached + "&/@type") == "link" and client.read_file(cached).read() == b"legacy"
    assert client.get(cached + "/@hash") == md5
    writes = len(proxy.command_requests("write_file"))
    assert file_commands.upload_file_to_cache(path, client=client) == cached
    assert len(proxy.command_requests("write_file")) == writes
    # A broken link is replaced by a new upload.
    client.remove(client.get(cached + "&/@target_path"))
    assert file_commands.upload_file_to_cache(path, client=client) == cached
    assert client.read_file(cached).read() == b"legacy"


@pytest.mark.parametrize(
    "text, file_name, attributes, expected_path, expected_attributes",
    [
        ("/local/a.bin", None, None, "/local/a.bin", {"file_name": "a.bin"}),
        ("<file_name=a.txt>/local/data", None, None, "/local/data", {"file_name": "a.txt"}),
        ("<executable=%true>/x/tool", "t", {"extra": 1}, "/x/tool", {"file_name": "t", "executable": True, "extra": 1}),
    ],
)
def test_local_file(text, file_name, attributes, expected_path, expected_attributes):
    local = file_commands.LocalFile(text, file_name=file_name, attributes=attributes)
    assert (local.path, local.attributes) == (expected_path, expected_attributes)
    copied = file_commands.LocalFile(local, file_name="other")
    assert copied.path == expected_path and copied.file_name == "other" and local.file_name != "other"


def test_long_reads_move_to_a_new_response(proxy):
    client = make_client(proxy, read_buffer_size=100, read_retries={"change_proxy_period": 1})
    data = _data(1000, seed=5)
    client.write_file("//tmp/f", data)
    stream = client.read_file("//tmp/f")
    pieces = []
    while True:
        piece = stream.read(100)
        if not piece:
            break
        pieces.append(piece)
        time.sleep(0.002)
    assert b"".join(pieces) == data
    offsets = [request.params["offset"] for request in proxy.command_requests("read_file")]
    assert len(offsets) > 2 and offsets == sorted(offsets) and offsets[0] == 0


def test_read_stops_when_its_transaction_is_lost(proxy, monkeypatch):
    from zr.wrapper import heavy_commands
    from zr.wrapper.transaction import Transaction

    client = make_client(proxy, read_buffer_size=100)
    client.write_file("//tmp/f", _data(100000))
    # Pings come often, while requests and the transaction keep their usual timeouts.
    monkeypatch.setattr(heavy_commands, "Transaction", functools.partial(Transaction, ping_period=50))
    stream = client.read_file("//tmp/f")
    assert len(stream.read(100)) == 100
    proxy.cluster.abort(proxy.command_requests("read_file")[-1].params["transaction_id"])
    deadline = time.monotonic() + 60
    with pytest.raises(ZrError, match="Transaction pinger failed, read interrupted"):
        while time.monotonic() < deadline:
            assert stream.read(100)
            time.sleep(0.05)
