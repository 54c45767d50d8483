"""drovik.common.upload: the packet protocol, the task fields of uploads, and
whole uploads against a loopback REST API and upload proxy."""

import hashlib
import io
import subprocess
import tarfile

import pytest

from drovik.common import upload
from drovik.common.upload import HTTPHandle, MOSSBINHandle, Proto, VantryHandle

from __tests__.drovik.common.tests import fakes
from __tests__.drovik.common.tests.blob_fakes import BlobFake

MiB = 1 << 20
GiB = 1 << 30


@pytest.mark.parametrize("packet, wire", [
    (Proto.Break(), b"\x02\x00\x00\x00\x00"),
    (Proto.DataChunk(b"abc"), b"\x01\x00\x00\x00\x03abc"),
    (Proto.Greetings(addr="x", cnonce=258, node_id="node", request_id="r1"),
     b"\x00\x00\x00\x00\x0b\x00\x00\x01\x02node:r1"),
    (Proto.StreamSummary(5, "ab" * 20), b"\x03\x00\x00\x00\x30" + b"\x00" * 7 + b"\x05" + b"ab" * 20),
    (Proto.StreamSummary(size=7), b"\x03\x00\x00\x00\x08" + b"\x00" * 7 + b"\x07"),
])
def test_packets(packet, wire):
    assert Proto()(packet) == wire
    parsed, rest = Proto.parse(wire + b"tail")
    assert rest == b"tail"
    for field in packet.FIELDS:
        if field != "addr":
            assert getattr(parsed, field) == getattr(packet, field)


def test_packet_texts():
    assert repr(Proto.DataChunk(b"12345")) == "DataChunk(5 bytes)"
    assert repr(Proto.StreamSummary(size=1)) == "StreamSummary(size=1, sha1=None)"
    with pytest.raises(TypeError):
        Proto.Break(1)


@pytest.mark.parametrize("size, kill_timeout", [(GiB, 983), (10 * MiB, 300), (0, 300), (4 * GiB, 3932)])
def test_kill_timeout(size, kill_timeout):
    assert HTTPHandle.kill_timeout(size) == kill_timeout


def _meta(attributes=None):
    return HTTPHandle.ResourceMeta("MY_TYPE", "linux", "owner", "descr", attributes)


def test_task_body(monkeypatch):
    monkeypatch.setattr(HTTPHandle, "rest_proxy", staticmethod(lambda *a, **k: None))
    files = [HTTPHandle.FileMeta(io.BytesIO(), GiB, "a")]
    handle = HTTPHandle(_meta(" a = 1 ,b= two "), "token", "http://x/", "http://proxy/", None, *files)
    body = handle.task_body()
    assert handle.url == "http://x" and handle.proxy_url == "http://proxy"
    assert body["kill_timeout"] == 983 and body["requirements"] == {"disk_space": GiB + 11 * MiB}
    assert body["priority"] == {"class": "SERVICE", "subclass": "HIGH"} and body["type"] == "HTTP_UPLOAD_2"
    assert {"name": "resource_attrs", "value": {"a": "1", "b": "two"}} in body["custom_fields"]
    assert body["context"] == {"upload": {"version": 2, "stream": 1, "amount": GiB}}
    stream = HTTPHandle(_meta(), "t", "http://x", "http://p", None, HTTPHandle.StreamMeta(io.BytesIO(), 10, "out"))
    assert stream.task_body()["context"]["upload"]["stream"] == {"name": "out", "limit": 10}
    with pytest.raises(ValueError, match=r"Amount of files to be uploaded \(10001\) bigger than allowed \(10000\)"):
        HTTPHandle(_meta(), "t", "http://x", None, None, *([files[0]] * 10001))
    vantry = VantryHandle(_meta({"k": "v"}), "t", "rbtorrent:1", "http://x", None, *files)
    assert {"name": "resource_attrs", "value": "k=v"} in vantry.custom_fields()


@pytest.mark.parametrize("files, multifile", [
    ([("a.bin", 5)], "false"), ([("dir/a.bin", 5)], "true"), ([("empty", 0)], "true"),
    ([("a", 1), ("b", 1)], "true"),
])
def test_mossbin_multifile_header(monkeypatch, files, multifile):
    monkeypatch.setattr(HTTPHandle, "rest_proxy", staticmethod(lambda *a, **k: None))
    handle = MOSSBINHandle(_meta(), "t", "http://x", "http://p", None,
                           *[HTTPHandle.FileMeta(io.BytesIO(b"x" * size), size, name) for name, size in files])
    streamer = upload.ReporterStreamer("u", None)
    handle._configure(streamer)
    assert streamer.headers["X-Multifile"] == multifile
    assert streamer.headers["X-Total-Size"] == str(sum(size for _, size in files))


def test_cache_reaches_back_only_its_size(monkeypatch):
    monkeypatch.setattr(upload.Cache, "MAX_SIZE", 100)
    cache = upload.Cache()
    for offset in range(0, 200, 10):
        cache.add(offset, b"x" * 10)
    assert cache.size == 100
    assert cache.rewind(50) is None
    assert [o for o, _ in cache.rewind(125)] == [120, 130, 140, 150, 160, 170, 180, 190]


class Service(object):
    """The REST API of the service for one upload task."""

    def __init__(self, proxy, statuses, task_type="HTTP_UPLOAD_2"):
        self.proxy = proxy
        self.statuses = list(statuses)
        self.created = None
        self.context = None
        self.fake = fakes.HttpFake(self.respond)

    def respond(self, request):
        path = request.path[len("/api/v1.0/"):]
        if request.method == "POST" and path == "task":
            self.created = request.json()
            return 201, {"id": 42}
        if path == "batch/tasks/start":
            return 200, [{"id": 42, "status": "SUCCESS"}]
        if path == "task/42":
            status = self.statuses.pop(0) if len(self.statuses) > 1 else self.statuses[0]
            return 200, {"id": 42, "status": status, "output_parameters": {"resource": 7},
                         "requirements": {"resources": {"ids": [7]}}}
        if path == "task/42/context":
            if self.context is not None:
                return 200, self.context
            data = self.proxy.uploads.get("/upload/42", b"")
            return 200, {"upload": {"received": len(data) - 40, "checksum": data[-40:].decode()}}
        if path == "resource/7":
            return 200, {"id": 7, "state": "READY", "vantry_id": "vevuviver:1", "md5": "m"}
        return 404, {"reason": "unexpected " + path}


@pytest.fixture
def no_pauses(monkeypatch):
    monkeypatch.setattr(upload.time, "sleep", lambda s: None)


def _files(tmp_path):
    (tmp_path / "a.txt").write_bytes(b"alpha" * 1000)
    (tmp_path / "b.bin").write_bytes(bytes(range(256)) * 4000)
    return [HTTPHandle.FileMeta(str(tmp_path / "a.txt"), 5000, "a.txt"),
            HTTPHandle.FileMeta(str(tmp_path / "b.bin"), 1024000, "dir/b.bin")]


@pytest.mark.parametrize("cut", [None, 300000])
def test_http_upload_streams_a_tar_and_resumes(tmp_path, no_pauses, cut):
    proxy = BlobFake()
    if cut:
        proxy.put_breaks = [cut]
    service = Service(proxy, ["ENQUEUED", "EXECUTING", "SUCCESS"])
    try:
        handle = HTTPHandle(_meta("k=v"), "token", service.fake.url, proxy.url, 30, *_files(tmp_path))
        states = list(handle())
    finally:
        service.fake.close()
        proxy.close()
    assert service.created["context"]["upload"]["amount"] == 1029000
    assert [type(s).__name__ for s in states][:4] == ["Check", "Prepare", "Prepare", "Prepare"]
    assert handle.results["Prepare"].resource_id == 7
    sent = proxy.uploads["/upload/42"]
    data, checksum = sent[:-40], sent[-40:].decode()
    assert checksum == hashlib.sha1(data).hexdigest() == handle.results["DataTransfer"].checksum
    with tarfile.open(fileobj=io.BytesIO(data)) as tar:
        assert tar.getnames() == ["a.txt", "dir/b.bin"]
        assert tar.extractfile("dir/b.bin").read() == bytes(range(256)) * 4000
    assert handle.results["Share"].vantry_id == "vevuviver:1"
    heads = [r for r in proxy.requests if r[0] == "HEAD"]
    assert len(heads) == (2 if cut else 1)


def test_wrong_task_status_fails_the_share_stage(tmp_path, no_pauses):
    proxy = BlobFake()
    service = Service(proxy, ["ENQUEUED", "FAILURE"])
    try:
        handle = HTTPHandle(_meta(), "token", service.fake.url, proxy.url, 30, *_files(tmp_path))
        with pytest.raises(AssertionError, match="Task #42 switched to incorrect state 'FAILURE'"):
            list(handle())
    finally:
        service.fake.close()
        proxy.close()


def test_server_error_names_the_backend(tmp_path, no_pauses):
    proxy = BlobFake()
    proxy.put_answer = (500, "disk full")
    service = Service(proxy, ["ENQUEUED"])
    try:
        handle = HTTPHandle(_meta(), "token", service.fake.url, proxy.url, 30, *_files(tmp_path))
        with pytest.raises(Exception, match=r"Server backend-1 \{req-9\} respond 500: disk full"):
            list(handle())
    finally:
        service.fake.close()
        proxy.close()


def test_mossbin_upload_restarts_from_the_beginning(tmp_path, no_pauses):
    proxy = BlobFake()
    proxy.put_breaks = [200000]
    proxy.resume_at = 0
    service = Service(proxy, ["ENQUEUING"])
    (tmp_path / "one.bin").write_bytes(b"z" * 500000)
    try:
        handle = MOSSBINHandle(_meta(), "token", service.fake.url, proxy.url, 30,
                               HTTPHandle.FileMeta(str(tmp_path / "one.bin"), 500000, "one.bin"))
        states = list(handle())
    finally:
        service.fake.close()
        proxy.close()
    puts = [r for r in proxy.requests if r[0] == "PUT"]
    assert len(puts) == 2 and all(r[1] == "/upload/mossbin/7" for r in puts)
    assert puts[0][3]["X-Multifile"] == "false"
    assert proxy.uploads["/upload/mossbin/7"][:-40] == b"z" * 500000
    assert type(states[-1]).__name__ == "ShareResource" and states[-1].resource_state == "READY"


@pytest.mark.parametrize("statuses, error", [
    (["ENQUEUED", "ASSIGNED", "PREPARING", "SUCCESS"], None),
    (["ENQUEUED", "FAILURE"], "Task #42 switched to incorrect state 'FAILURE'$"),
])
def test_vantry_upload_waits_for_the_copy(tmp_path, no_pauses, statuses, error):
    proxy = BlobFake()
    service = Service(proxy, statuses)
    service.context = {"result_resource_id": 7}
    try:
        handle = VantryHandle(_meta({"k": "v"}), "token", "vevuviver:abc", service.fake.url, 30, *_files(tmp_path))
        if error:
            with pytest.raises(AssertionError, match=error):
                list(handle())
            return
        states = list(handle())
    finally:
        service.fake.close()
        proxy.close()
    assert proxy.requests == []
    created = service.created
    assert created["type"] == "REMOTE_COPY_RESOURCE" and created["context"] == {"upload": {"version": 2,
                                                                                           "amount": 1029000}}
    fields = {f["name"]: f["value"] for f in created["custom_fields"]}
    assert (fields["remote_file_name"], fields["remote_file_protocol"], fields["created_resource_name"]) == (
        "vevuviver:abc", "vantry", "a.txt")
    assert handle.results["Prepare"].resource_id == 7
    assert [(s.done, s.total) for s in states if type(s).__name__ == "DataTransfer"][-1] == (1029000, 1029000)
    assert handle.results["Share"].vantry_id == "vevuviver:1"


def test_single_archive_names_its_compression(tmp_path, monkeypatch):
    monkeypatch.setattr(HTTPHandle, "rest_proxy", staticmethod(lambda *a, **k: None))
    (tmp_path / "f").write_text("x")
    archive = tmp_path / "data.tar.gz"
    subprocess.check_call(["tar", "-czf", str(archive), "-C", str(tmp_path), "f"])
    size = archive.stat().st_size
    handle = MOSSBINHandle(_meta(), "t", "http://x", "http://p", None,
                           HTTPHandle.FileMeta(str(archive), size, "data.tar.gz"))
    streamer = upload.ReporterStreamer("u", None)
    handle._configure(streamer)
    assert streamer.headers["X-Tar"] == "2" and streamer.headers["X-Multifile"] == "false"
    plain = MOSSBINHandle(_meta(), "t", "http://x", "http://p", None,
                          HTTPHandle.FileMeta(io.BytesIO(b"x"), 1, "data.tar.gz"))
    streamer = upload.ReporterStreamer("u", None)
    plain._configure(streamer)
    assert "X-Tar" not in streamer.headers


def test_rest_proxy_reads_from_the_primary():
    fake = fakes.HttpFake(lambda request: (200, {"id": 1}))
    try:
        client = HTTPHandle.rest_proxy(fake.url + "/", "token-x")
        assert client.task[1].read() == {"id": 1}
    finally:
        fake.close()
    request = fake.requests[0]
    assert request.path == "/api/v1.0/task/1" and request.headers["x-read-preference"] == "PRIMARY"
    assert request.headers["authorization"] == "OAuth token-x"


def test_http_upload_of_a_raw_stream(no_pauses):
    proxy = BlobFake()
    service = Service(proxy, ["ENQUEUED", "SUCCESS"])
    data = bytes(range(256)) * 3000
    try:
        handle = HTTPHandle(_meta(), "token", service.fake.url, proxy.url, 30,
                            HTTPHandle.StreamMeta(io.BytesIO(data), len(data), "blob.bin"))
        list(handle())
    finally:
        service.fake.close()
        proxy.close()
    assert service.created["context"]["upload"]["stream"] == {"name": "blob.bin", "limit": len(data)}
    sent = proxy.uploads["/upload/42"]
    assert sent[:-40] == data and sent[-40:].decode() == hashlib.sha1(data).hexdigest()
