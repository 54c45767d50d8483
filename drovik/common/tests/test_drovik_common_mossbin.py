"""drovik.common.mossbin clients and drovik.common.mossbin.stream: HTTP uploads
and downloads against a loopback blob storage, S3 through botocore's Stubber,
announcements to a data-distribution daemon on ::1."""

import collections
import hashlib
import json
import logging
import os
import pathlib
import random
import re
import socket
import stat
import subprocess
import threading
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

import pytest
from botocore.stub import ANY, Stubber

from drovik.common import mossbin
from drovik.common.mossbin import S3, MOSSBIN, stream
from drovik.common.mossbin.compression import CompressionType
from drovik.common.mossbin.schema import FileType, MOSSBINFileMeta

from library.python.testing.trees import USERS, as_user, snapshot

from __tests__.drovik.common.tests import fakes
from __tests__.drovik.common.tests.blob_fakes import BlobFake

MiB = 1 << 20
GiB = 1 << 30


@pytest.fixture
def blob(monkeypatch, tmp_path):
    fake = BlobFake()
    fakes.use_settings(monkeypatch, tmp_path, {"common": {"mossbin": {
        "up": {"url": fake.url, "brenn_service": None}, "dl": {"url": fake.url}, "rb": {"url": fake.url},
        "s3": {"url": fake.url, "use_proxy": False, "retry_mode": "standard", "retry_attempts": 1,
               "credentials": "key:secret"},
        "vantboned": {"servers": [], "brenn_service": None}}}})
    yield fake
    fake.close()
    fakes.reset_registry()


@pytest.fixture
def s3(monkeypatch, blob):
    client = S3().s3_client()
    stubber = Stubber(client)
    monkeypatch.setattr(S3, "s3_client", lambda self, mossbin_settings=None: client)
    with stubber:
        yield stubber
    stubber.assert_no_pending_responses()


@pytest.mark.parametrize("size, part", [
    (20 * GiB, 8 * MiB), (100 * 10 ** 9, 16 * MiB), (1, 8 * MiB), (None, 104 * MiB),
    (80 * GiB, 16 * MiB), (10000 * 8 * MiB + 1, 16 * MiB),
])
def test_multipart_part_size(size, part):
    assert mossbin.multipart_chunk_size(size) == part


@pytest.mark.parametrize("size, timeout", [(10 * MiB, 60), (2 * GiB, 205), (600 * MiB + 1, 61), (0, 60)])
def test_http_upload_timeout(size, timeout):
    assert MOSSBIN.upload_timeout(size) == timeout


def test_links(blob):
    assert mossbin.mossbin_link("1/a b") == blob.url + "/get-drovik/1/a%20b"
    assert mossbin.s3_link("1/x", "bucket") == blob.url + "/bucket/1/x"
    assert mossbin.s3_link("1") == blob.url + "/drovik-tmp/1"


def test_http_upload(blob, tmp_path, monkeypatch):
    path = tmp_path / "data.bin"
    path.write_bytes(b"x" * 1000)
    seen = {}
    real_post = __import__("requests").post

    def post(*args, **kwargs):
        seen.update(kwargs)
        return real_post(*args, **kwargs)

    monkeypatch.setattr("requests.post", post)
    assert MOSSBIN().upload(str(path), "data.bin", resource_id=12, ttl=14, token="tok") == "12/data.bin"
    method, target, query, headers = blob.requests[-1]
    assert (method, target, query) == ("POST", "/upload-drovik/12/data.bin", {"expire": ["14d"]})
    assert headers["Content-Length"] == "1000" and headers["Authorization"] == "Basic tok"
    assert seen["timeout"] == 60 and blob.uploads["/upload-drovik/12/data.bin"] == b"x" * 1000
    # The same data again: the storage answers 403 with the existing key.
    assert MOSSBIN().upload(str(path), "data.bin", resource_id=12) == "12/data.bin"
    obj = mossbin.ChunkedFileObject(iter([b"abc"]), 3)
    assert MOSSBIN().upload(obj, "other", namespace="ns", size=3) == "other"
    assert obj.md5 == hashlib.md5(b"abc").hexdigest()
    (tmp_path / "empty").write_bytes(b"")
    with pytest.raises(MOSSBIN.ZeroSize, match="zero size"):
        MOSSBIN().upload(str(tmp_path / "empty"), "e")
    blob.post_answer = (500, "boom")
    with pytest.raises(MOSSBIN.Exception, match="service respond code 500: boom"):
        MOSSBIN().upload(str(path), "z")
    blob.post_answer = (403, "not xml")
    with pytest.raises(MOSSBIN.Exception, match="unable to parse FORBIDDEN response"):
        MOSSBIN().upload(str(path), "z")


def test_exceptions_muted_for_statistics():
    assert MOSSBIN.TooManyRequests.__muted__ and S3.InsufficientSpace.__muted__
    assert not getattr(MOSSBIN.ZeroSize, "__muted__", False)
    assert issubclass(MOSSBIN.ZeroSize, MOSSBIN.FatalError) and issubclass(MOSSBIN.FatalError, MOSSBIN.Exception)


def test_s3_single_and_multipart_uploads(s3, tmp_path):
    small = tmp_path / "small.txt"
    small.write_bytes(b"hello")
    s3.add_response("put_object", {}, {"Bucket": "drovik-tmp", "Key": "5/small.txt", "Body": ANY,
                                       "ContentType": "text/plain"})
    assert S3().upload(str(small), "small.txt", resource_id=5, content_type="text/plain")[0] == "5/small.txt"
    big = tmp_path / "big"
    big.write_bytes(os.urandom(9 * MiB))
    s3.add_response("create_multipart_upload", {"UploadId": "u1"}, {"Bucket": "b", "Key": "big"})
    for number in (1, 2):
        s3.add_response("upload_part", {"ETag": "e%d" % number},
                        {"Bucket": "b", "Key": "big", "UploadId": "u1", "PartNumber": number, "Body": ANY})
    s3.add_response("complete_multipart_upload", {},
                    {"Bucket": "b", "Key": "big", "UploadId": "u1",
                     "MultipartUpload": {"Parts": [{"ETag": "e1", "PartNumber": 1}, {"ETag": "e2", "PartNumber": 2}]}})
    assert S3().upload(str(big), "big", namespace="b")[0] == "big"


@pytest.mark.parametrize("code, message, error", [
    ("TooManyRequests", "slow down", S3.TooManyRequests),
    ("ServiceTotalSizeQuotaExceeded", "full", S3.InsufficientSpace),
    ("429", "whatever", S3.TooManyRequests),
    ("BucketMaxSizeExceeded", "bucket full", S3.InsufficientBucketSpace),
    ("InternalError", "oops", S3.Exception),
])
def test_s3_upload_errors(s3, tmp_path, code, message, error):
    path = tmp_path / "f"
    path.write_bytes(b"data")
    s3.add_client_error("put_object", service_error_code=code, service_message=message, http_status_code=400)
    with pytest.raises(error) as info:
        S3().upload(str(path), "f", resource_id=9)
    if error is not S3.Exception:
        assert str(info.value).startswith("Failed to upload resource #9 (9/f) to MOSSBIN: ")


def _tree(root):
    tree = root / "res"
    (tree / "sub").mkdir(parents=True)
    (tree / "a.txt").write_bytes(b"alpha")
    (tree / "sub" / "b.bin").write_bytes(b"beta" * 100)
    (tree / "empty").write_bytes(b"")
    (tree / "link").symlink_to("a.txt")
    return tree


def test_upload_directory_per_file(s3, tmp_path):
    tree = _tree(tmp_path)
    a_key = S3.per_file_key(7, "res/a.txt")
    b_key = S3.per_file_key(7, "res/sub/b.bin")
    assert a_key == "7/{}/a.txt".format(hashlib.md5(b"7/res/a.txt").hexdigest())
    s3.add_response("list_objects_v2", {"Contents": [{"Key": a_key}, {"Key": "7/stale/gone"}], "IsTruncated": False},
                    {"Bucket": "drovik-tmp", "Prefix": "7/"})
    s3.add_response("put_object", {}, {"Bucket": "drovik-tmp", "Key": b_key, "Body": ANY})
    s3.add_response("delete_objects", {}, {"Bucket": "drovik-tmp", "Delete": {"Objects": [{"Key": "7/stale/gone"}]}})
    s3.add_response("put_object", {}, {"Bucket": "drovik-tmp", "Key": "7/res", "Body": ANY,
                                       "ContentType": "application/json"})
    key, metadata = S3().upload_directory(str(tree), resource_id=7)
    assert key == "7/res"
    records = {m.path: m for m in metadata}
    assert records["res"].type == FileType.DIR and records["res/sub"].type == FileType.DIR
    assert records["res/link"].type == FileType.SYMLINK and records["res/link"].symlink == "a.txt"
    assert records["res/empty"].type == FileType.TOUCH
    # An object already stored is not uploaded again, but its sums are still known.
    assert records["res/a.txt"].key == a_key and records["res/a.txt"].md5 == hashlib.md5(b"alpha").hexdigest()
    assert records["res/sub/b.bin"].sha1_blocks == [hashlib.sha1(b"beta" * 100).hexdigest()]


@pytest.mark.parametrize("fmt", ["gnu", "posix"])
def test_upload_directory_from_a_tar_stream(s3, tmp_path, fmt):
    # GNU tar's posix format puts a pax header before every member: the root is still the tar's top directory
    _tree(tmp_path)
    data = subprocess.check_output(["tar", "--format=" + fmt, "--sort=name", "-cf", "-", "-C", str(tmp_path), "res"])
    s3.add_response("list_objects_v2", {"Contents": [], "IsTruncated": False}, {"Bucket": "drovik-tmp", "Prefix": "7/"})
    for name, typed in (("res/a.txt", {"ContentType": "text/plain"}), ("res/sub/b.bin", {})):
        s3.add_response("put_object", {}, dict(typed, Bucket="drovik-tmp", Key=S3.per_file_key(7, name), Body=ANY))
    s3.add_response("put_object", {}, {"Bucket": "drovik-tmp", "Key": "7/res", "Body": ANY,
                                       "ContentType": "application/json"})
    key, metadata = S3().upload_directory(mossbin.ChunkedFileObject(iter([data]), len(data)), resource_id=7)
    assert key == "7/res"
    assert sorted((m.path, m.type) for m in metadata) == [
        ("res", FileType.DIR), ("res/a.txt", FileType.FILE), ("res/empty", FileType.TOUCH),
        ("res/link", FileType.SYMLINK), ("res/sub", FileType.DIR), ("res/sub/b.bin", FileType.FILE)]
    assert {m.path: m.md5 for m in metadata if m.type == FileType.FILE} == {
        "res/a.txt": hashlib.md5(b"alpha").hexdigest(), "res/sub/b.bin": hashlib.md5(b"beta" * 100).hexdigest()}


def test_upload_tgz_stores_index_of_file_offsets(s3, tmp_path):
    tree = _tree(tmp_path)
    path = tmp_path / "res.tar.gz"
    subprocess.check_call(["tar", "-czf", str(path), "-C", str(tmp_path), "res"])
    stored = {}

    def keep(params, **kwargs):
        stored[params["Key"]] = params["Body"]

    s3.add_response("put_object", {}, {"Bucket": "drovik-tmp", "Key": "3/res.tar.gz", "Body": ANY, "ContentType": ANY})
    s3.add_response("put_object", {}, {"Bucket": "drovik-tmp", "Key": "3", "Body": ANY,
                                       "ContentType": "application/json"})
    s3.add_response("put_object", {}, {"Bucket": "drovik-tmp", "Key": "3/res.tar.gz.index", "Body": ANY,
                                       "ContentType": "application/octet-stream"})
    s3.client.meta.events.register("before-parameter-build.s3.PutObject", keep)
    with open(str(path), "rb") as f:
        key, metadata = S3().upload_tar(f, "res.tar.gz", resource_id=3, size=os.path.getsize(str(path)),
                                        compression_type=CompressionType.TGZ)
    assert key == "3/res.tar.gz" and metadata[0].type == FileType.FILE
    document = json.loads(stored["3"])
    assert [d["type"] for d in document[:2]] == ["file", "dir"] and document[1]["path"] == ""
    files = [d for d in document if d["type"] == "file"][1:]
    assert {d["path"] for d in files} == {"res/a.txt", "res/sub/b.bin"}
    index = mossbin.compression.gzip.Index.load(stored["3/res.tar.gz.index"])
    assert len(index) == 1 and index.points[0].offset == 0
    point = index.get_point(files[0]["offset"])
    with open(str(path), "rb") as f:
        f.seek(point.comp_offset)
        data = b"".join(index.extract(f, point, files[0]["offset"], files[0]["size"]))
    assert data == (tree / files[0]["path"][4:]).read_bytes()


def test_delete_and_listing(s3, blob):
    blob.objects["/drovik-tmp/8/res"] = json.dumps([
        {"type": "dir", "path": "res"}, {"type": "file", "path": "res/a", "key": "8/x/a"},
        {"type": "touch", "path": "res/e"}]).encode()
    s3.add_response("delete_objects", {}, {"Bucket": "drovik-tmp",
                                           "Delete": {"Objects": [{"Key": "8/x/a"}, {"Key": "8/res"}]}})
    assert S3().delete("8/res", True) is True
    assert S3().delete("8/missing", True) is False
    s3.add_response("head_object", {}, {"Bucket": "drovik-tmp", "Key": "9"})
    s3.add_client_error("head_object", "404", http_status_code=404)
    s3.add_response("delete_objects", {"Errors": [{"Key": "9/f.tar", "Code": "AccessDenied"}]},
                    {"Bucket": "drovik-tmp", "Delete": {"Objects": [{"Key": "9/f.tar"}, {"Key": "9"}]}})
    with pytest.raises(S3.Exception, match="Removing from S3 failed"):
        S3().delete("9/f.tar", False)
    s3.add_response("list_objects_v2", {"Contents": [{"Key": "1/a"}], "IsTruncated": True,
                                        "NextContinuationToken": "t"}, {"Bucket": "b", "Prefix": "1/"})
    s3.add_response("list_objects_v2", {"Contents": [{"Key": "1/b"}], "IsTruncated": False},
                    {"Bucket": "b", "Prefix": "1/", "ContinuationToken": "t"})
    assert list(S3().uploaded_keys("b", 1)) == ["1/a", "1/b"]


def _records(*items):
    return [MOSSBINFileMeta.decode(item) for item in items]


def test_prepare_metadata_for_the_daemon(blob):
    tar = _records({"type": "tardir", "path": "r.tar", "key": "4/r.tar"}, {"type": "dir", "path": ""},
                   {"type": "dir", "path": "r"},
                   {"type": "file", "path": "r/f", "md5": "a" * 32, "size": 10, "offset": 1536,
                    "sha1_blocks": ["00" * 20, "11" * 20], "executable": True},
                   {"type": "touch", "path": "r/t"}, {"type": "symlink", "path": "r/l", "symlink": "f"})
    items, hashes, sources = S3().prepare_vantboned_metadata(tar)
    assert items == {"r": {"type": "dir"}, "r/f": {"type": "file", "md5": "a" * 32, "executable": True, "size": 10},
                     "r/t": {"type": "file", "md5": mossbin.EMPTY_MD5, "executable": False, "size": 0},
                     "r/l": {"type": "symlink", "target": "f"}}
    assert hashes == {"a" * 32: b"\0" * 20 + b"\x11" * 20}
    assert sources["a" * 32] == {"links": [blob.url + "/drovik-tmp/4/r.tar"],
                                 "headers": {"Range": "bytes=1536-1545"}}


class Daemon(object):
    """An API server of the data-distribution daemon on ::1 answering from a list."""

    def __init__(self, answers):
        self.answers = list(answers)
        self.requests = []
        daemon = self

        class Server(ThreadingHTTPServer):
            address_family = socket.AF_INET6

        class Handler(BaseHTTPRequestHandler):
            def do_POST(self):
                body = json.loads(self.rfile.read(int(self.headers["Content-Length"])))
                daemon.requests.append((self.path, body))
                status, text = daemon.answers.pop(0) if len(daemon.answers) > 1 else daemon.answers[0]
                self.send_response(status)
                self.end_headers()
                self.wfile.write(text.encode())

            def log_message(self, *args):
                pass

        self.server = Server(("::1", 0), Handler)
        threading.Thread(target=self.server.serve_forever, daemon=True).start()
        self.address = "[::1]:%d" % self.server.server_address[1]


@pytest.fixture
def daemon_settings(monkeypatch, tmp_path, blob):
    def make(*answers):
        fakes.need(socket.has_ipv6 and _ipv6_loopback(), "IPv6 on the loopback interface (::1)")
        daemon = Daemon(answers)
        fakes.use_settings(monkeypatch, tmp_path, {"common": {
            "installation": "PRODUCTION", "brenn": {"apps": {"drovik_production": "2001"}},
            "mossbin": {"s3": {"url": blob.url}, "vantboned": {"servers": [daemon.address]}}}})
        monkeypatch.setattr(mossbin.s3, "time", fakes.Clock().time_module())
        return daemon
    return make


def _ipv6_loopback():
    try:
        probe = socket.socket(socket.AF_INET6)
        probe.bind(("::1", 0))
        probe.close()
        return True
    except OSError:
        return False


FILE_META = [{"type": "dir", "path": "top/res"},
             {"type": "file", "path": "top/res/f", "md5": "b" * 32, "size": 3, "key": "5/k/f",
              "sha1_blocks": ["22" * 20]}]


@pytest.mark.parametrize("answers, outcome", [
    ([(200, "{}")], "id"),
    ([(503, ""), (200, "{}")], "id"),
    ([(400, "Current resource has outdated format")], "id"),
    ([(403, "no")], S3.VEVuviverForbidden),
    ([(400, "bad head")], S3.VEVuviverRegistrationError),
])
def test_vantboned_add(daemon_settings, answers, outcome):
    from infra.vantboned import api as vantboned
    daemon = daemon_settings(*answers)
    if outcome == "id":
        result = S3().vantboned_add(_records(*FILE_META), 5, brenn_ticket="t", timeout=5)
        path, body = daemon.requests[-1]
        assert path == "/add_resource" and body["source_id"] == "2001:5"
        uid = vantboned.vantboned_generate_resource(
            {"res": {"type": "dir"}, "res/f": {"type": "file", "md5": "b" * 32, "executable": False, "size": 3}},
            {"b" * 32: b"\x22" * 20})[0]
        assert result == "vevuviver:" + uid and body["uid"] == uid
    else:
        with pytest.raises(outcome):
            S3().vantboned_add(_records(*FILE_META), 5, brenn_ticket="t", timeout=5)


def _resource(blob, data, **extra):
    resource = {"id": 77, "file_name": "dir/out.bin", "md5": hashlib.md5(data).hexdigest(), "multifile": False,
                "executable": True, "mossbin": {"key": "77/out.bin", "namespace": "ns"}}
    resource.update(extra)
    blob.objects["/ns/77/out.bin"] = data
    return resource


def test_download_resumes_a_broken_body(blob, tmp_path, caplog):
    data = os.urandom(300000)
    resource = _resource(blob, data)
    blob.breaks["/ns/77/out.bin"] = 1000
    with caplog.at_level(logging.WARNING):
        path = stream.read_from_mossbin(resource, str(tmp_path / "dest"), chunk_size=4096)
    assert path == str(tmp_path / "dest" / "out.bin")
    assert open(path, "rb").read() == data and os.stat(path).st_mode & 0o777 == 0o755
    assert blob.requests[-1][3]["Range"] == "bytes=1000-"
    assert "Error while getting" in caplog.text


def test_download_with_wrong_sum_leaves_nothing(blob, tmp_path):
    resource = _resource(blob, b"payload", md5="0" * 32)
    dest = tmp_path / "dest"
    with pytest.raises(stream.MD5Mismatch, match="Md5 '{}' differs with original '{}' for resource 77.".format(
            hashlib.md5(b"payload").hexdigest(), "0" * 32)):
        stream.read_from_mossbin(resource, str(dest))
    assert os.listdir(str(dest)) == []


def test_download_needs_current_layout(blob, tmp_path):
    assert stream.read_from_mossbin({"id": 1, "file_name": "x"}, str(tmp_path)) is None
    assert stream.read_from_mossbin(_resource(blob, b"x", executable=None), str(tmp_path / "a")) is None
    multi = _resource(blob, b"x", multifile=True)
    assert stream.read_from_mossbin(multi, str(tmp_path / "m")) is None
    assert os.listdir(str(tmp_path / "m")) == []


def _multifile(blob, tmp_path, records):
    tree = _tree(tmp_path)
    tar = tmp_path / "res.tar"
    subprocess.check_call(["tar", "--format=gnu", "-cf", str(tar), "-C", str(tmp_path), "res"])
    collector = mossbin.TarMetaCollector(hash_calculator_factory=mossbin.HashCalculator)
    collector.process(tar.read_bytes())
    metadata = [{"type": "tardir", "path": "res.tar", "key": "77/res.tar"}, {"type": "dir", "path": ""}]
    metadata += records(collector.metadata)
    blob.objects["/ns/77/res.tar"] = tar.read_bytes()
    blob.objects["/ns/77"] = json.dumps(metadata).encode()
    return tree, {"id": 77, "file_name": "res", "multifile": True, "mossbin": {"key": "77/res.tar", "namespace": "ns"}}


def test_download_multifile_resource(blob, tmp_path):
    tree, resource = _multifile(blob, tmp_path, lambda records: [dict(r) for r in records])
    dest = tmp_path / "dest"
    assert stream.read_from_mossbin(resource, str(dest)) == str(dest / "res")
    assert (dest / "res" / "sub" / "b.bin").read_bytes() == (tree / "sub" / "b.bin").read_bytes()
    assert (dest / "res" / "a.txt").read_bytes() == b"alpha" and os.readlink(str(dest / "res" / "link")) == "a.txt"
    assert (dest / "res" / "empty").read_bytes() == b""


@pytest.mark.parametrize("bad_path", ["../escape", "/tmp/absolute", "res/../../escape", "res/link/x"])
def test_download_refuses_paths_outside_the_target(blob, tmp_path, bad_path):
    def poison(records):
        records = [dict(r) for r in records]
        first_file = next(r for r in records if r["type"] == "file")
        records.insert(records.index(first_file), dict(first_file, path=bad_path))
        return records

    _, resource = _multifile(blob, tmp_path, poison)
    dest = tmp_path / "dest"
    with pytest.raises(stream.UnsafePath):
        stream.read_from_mossbin(resource, str(dest))
    assert not (tmp_path / "escape").exists() and not os.path.exists("/tmp/absolute")


def test_chunker_reads_forward_only(blob):
    blob.objects["/obj"] = bytes(range(256)) * 100
    chunker = stream.Chunker(blob.url + "/obj", chunk_size=1000)
    assert b"".join(chunker.read(10, 5)) == bytes(range(10, 15))
    assert b"".join(chunker.read(2500, 600)) == (bytes(range(256)) * 100)[2500:3100]
    assert b"".join(chunker.read(0, 5)) == b""
    assert len(b"".join(chunker.read(25000))) == 600
    with pytest.raises(Exception):
        stream.Chunker(blob.url + "/missing")


def test_bucket_statistics(monkeypatch, tmp_path):
    answers = {"/stats/buckets/drovik-42": (200, {"used": 1}), "/stats/buckets/drovik-tmp": (200, {"used": 2})}
    fake = fakes.HttpFake(lambda request: answers.get(request.path, (404, {"reason": "none"})))
    fakes.use_settings(monkeypatch, tmp_path, {"common": {"installation": "PRODUCTION", "mossbin": {
        "s3": {"grantwise": {"url": fake.url}}}}})
    monkeypatch.setattr(S3, "_bucket_stats", {})
    try:
        assert S3().check_bucket(kettra_id=42) == ("drovik-42", {"used": 1})
        assert S3().check_bucket(kettra_id=7) == (None, {"used": 2})
        requests_made = len(fake.requests)
        assert S3.bucket_stats("drovik-42") == {"used": 1} and len(fake.requests) == requests_made
    finally:
        fake.close()
        fakes.reset_registry()


def test_copy_between_buckets(s3):
    s3.add_response("list_objects_v2", {"Contents": [{"Key": "5/a"}, {"Key": "5/b"}], "IsTruncated": False},
                    {"Bucket": "src", "Prefix": "5/"})
    s3.add_response("list_objects_v2", {"Contents": [{"Key": "5/a"}], "IsTruncated": False},
                    {"Bucket": "dst", "Prefix": "5/"})
    s3.add_response("copy_object", {}, {"Bucket": "dst", "Key": "5/b", "CopySource": {"Bucket": "src", "Key": "5/b"}})
    assert S3().copy("src", "dst", 5) == ["5/b"]


def test_s3_through_the_storage_proxy(blob, monkeypatch, tmp_path):
    from drovik.common.rest import Client
    monkeypatch.setattr(Client, "DEFAULT_INTERVAL", 0.01, raising=False)
    blob.objects["/hostname"] = b"proxy-7.example\n"
    blob.get_failures = [500]
    settings = {"common": {"mossbin": {"s3": {"url": blob.url, "use_proxy": True, "retry_mode": "standard",
                                              "retry_attempts": 3}}}}
    fakes.use_settings(monkeypatch, tmp_path, settings)
    monkeypatch.setattr(S3, "_proxy", (None, 0.0))
    monkeypatch.setattr(S3._local, "clients", {}, raising=False)
    clock = fakes.Clock()
    monkeypatch.setattr(mossbin.s3, "time", clock.time_module())
    client = S3().s3_client()
    assert client.meta.config.proxies == {"http": "http://proxy-7.example:4080"}
    assert client.meta.config.retries["mode"] == "standard"
    clock.sleep(S3.PROXY_CACHE_TTL)
    assert S3().s3_client() is client
    # The first answer, an internal error, is retried; then the name is kept for five seconds.
    assert [r[1] for r in blob.requests] == ["/hostname", "/hostname"]
    blob.objects["/hostname"] = b"proxy-8.example\n"
    clock.sleep(1)
    moved = S3().s3_client()
    assert moved is not client and moved.meta.config.proxies == {"http": "http://proxy-8.example:4080"}


@pytest.mark.parametrize("answers, outcome", [
    ([(200, "{}")], None),
    ([(503, ""), (200, "{}")], None),
    ([(403, "no")], (S3.VEVuviverForbidden, "no")),
    ([(400, "bad request")], (S3.VEVuviverRemoveError, "Failed to remove torrent: bad request")),
    ([(400, "Current resource has outdated format")], (S3.VEVuviverRemoveError, "400 Client Error")),
])
def test_vantboned_remove(daemon_settings, answers, outcome):
    daemon = daemon_settings(*answers)
    if outcome is None:
        assert S3().vantboned_remove("vevuviver:abc", 5, brenn_ticket="t", timeout=5) is True
        assert daemon.requests[-1] == ("/remove_resource", {"uid": "abc", "source_id": "2001:5"})
    else:
        with pytest.raises(outcome[0], match=outcome[1]):
            S3().vantboned_remove("vevuviver:abc", 5, brenn_ticket="t", timeout=0.2)


def test_remove_torrent(blob):
    blob.objects["/remove"] = b"ok"
    MOSSBIN().remove_torrent("vevuviver:1", timeout=60)
    assert blob.requests[-1][1:3] == ("/remove", {"vevuviver_id": ["vevuviver:1"]})
    del blob.objects["/remove"]
    with pytest.raises(MOSSBIN.VEVuviverRemoveError, match="Remove torrent failed"):
        MOSSBIN().remove_torrent("vevuviver:1", timeout=60)


def _crafted(blob, records):
    """A multi-file resource "res" of hand-made metadata, (kind, path, data or a link's text) records, the data of
    its files laid one after another in its object."""
    data = b""
    metadata = [{"type": "tardir", "path": "res.tar", "key": "77/res.tar"}, {"type": "dir", "path": ""}]
    for kind, path, text in records:
        record = {"type": kind, "path": path}
        if kind == "file":
            record.update(offset=len(data), size=len(text), md5=hashlib.md5(text).hexdigest())
            data += text
        elif kind == "symlink":
            record["symlink"] = text
        metadata.append(record)
    blob.objects["/ns/77/res.tar"] = data
    blob.objects["/ns/77"] = json.dumps(metadata).encode()
    return {"id": 77, "file_name": "res", "multifile": True, "mossbin": {"key": "77/res.tar", "namespace": "ns"}}


def _outside_of(tmp_path):
    outside = tmp_path / "outside"
    (outside / "dir").mkdir(parents=True)
    (outside / "secret").write_text("secret")
    os.chmod(str(outside / "secret"), 0o600)
    return outside


SEEN = ("kind", "mode", "owner", "content", "links")
DEEP = "/".join(["d"] * 256)


@pytest.mark.parametrize("records, refused", [
    # deeper than the tree's users walk: 300 levels, or 256 below a link of 256 that a record made
    ([("dir", "res/" + "/".join(["d"] * 300), None)], "more than 256 directories deep"),
    ([("symlink", "res/l", DEEP), ("dir", "res/l/" + "/".join(["d"] * 254), None)], "goes through a link"),
    ([("symlink", "res/l", "OUTSIDE/dir"), ("file", "res/l/planted", b"x")], "goes through a link"),
    ([("symlink", "res/l", "OUTSIDE/secret"), ("dir", "res/l", None)], "goes through a link"),
    ([("file", "res/f", b"x"), ("file", "res/f/x", b"x")], "goes through a file"),
    ([("file", "res/a/../../escape", b"x")], "has '..' in its name"),
    ([("file", "res/" + "n" * 256, b"x")], "longer than 255 bytes"),
    ([("file", "res/nul\0x", b"x")], "has a NUL in its name"),
    ([("dir", "res/.", None), ("file", ".", b"x")], "names the target directory"),
    # longer than PATH_MAX once joined to the target directory, though each is shorter alone
    ([("file", "res/" + "/".join(["n" * 203] * 20), b"x")], "is longer than 4095 bytes in"),
], ids=["deep", "deep-below-a-link", "through-an-outward-link", "directory-at-a-link", "through-a-file", "dotdot",
        "long-component", "nul", "the-target-itself", "longer-than-path-max-in-the-target"])
def test_download_refuses_names_by_the_shared_rule(blob, tmp_path, records, refused):
    outside = _outside_of(tmp_path)
    records = [(kind, path, text.replace("OUTSIDE", str(outside)) if isinstance(text, str) else text)
               for kind, path, text in records]
    before = snapshot(str(outside), fields=SEEN)
    dest = tmp_path / "dest"
    with pytest.raises(stream.UnsafePath, match=re.escape(refused)):
        stream.read_from_mossbin(_crafted(blob, records), str(dest))
    assert snapshot(str(outside), fields=SEEN) == before
    for root, dirs, files in os.walk(str(dest)):
        assert root.count(os.sep) - str(dest).count(os.sep) <= 257 and len(os.fsencode(root)) <= 4095


@pytest.mark.parametrize("records, failed", [
    # a record whose name an earlier one made a directory: the error names the path below the target directory
    ([("dir", "res/d", None), ("file", "res/d/inner", b"x"), ("symlink", "res/d", "elsewhere")], "res/d"),
    ([("dir", "res/d", None), ("file", "res/d/inner", b"x"), ("file", "res/d", b"x")], "res/d"),
    ([("dir", "res/e", None), ("file", "res/e", b"")], "res/e"),
], ids=["link-over-a-directory", "file-over-a-directory", "empty-file-over-a-directory"])
def test_a_record_that_cannot_take_its_name_names_its_path(blob, tmp_path, records, failed):
    dest = tmp_path / "dest"
    with pytest.raises(OSError) as error:
        stream.read_from_mossbin(_crafted(blob, records), str(dest))
    assert str(dest / failed) in str(error.value) and ".part" not in str(error.value), str(error.value)
    # nothing is left beside the name: no temporary file of the record
    assert sorted(os.listdir(str(dest / os.path.dirname(failed)))) == [os.path.basename(failed)]


@pytest.mark.parametrize("who", USERS)
@pytest.mark.parametrize("planted", ["the-old-temporary-name", "the-name", "the-old-temporary-name-of-a-file"])
def test_download_writes_into_no_file_another_writer_put_there(blob, scratch_dir, who, planted):
    # another writer of the target directory put a hard link to a file outside where the download writes: the
    # file outside keeps its content and mode, and the download takes the name
    top = str(scratch_dir)
    os.chmod(top, 0o755)
    outside = _outside_of(pathlib.Path(top))
    dest = os.path.join(top, "dest")
    os.makedirs(os.path.join(dest, "res"))
    names = {"the-old-temporary-name": ".out.bin.{}.part", "the-name": "out.bin",
             "the-old-temporary-name-of-a-file": "res/.f.{}.part"}
    data = b"payload" * 1000
    single, multi = _resource(blob, data), None
    if planted == "the-old-temporary-name-of-a-file":
        multi = _crafted(blob, [("dir", "res", None), ("file", "res/f", data)])
    from drovik.common.config import Registry
    settings = Registry()
    assert settings.common.mossbin.s3.url == blob.url      # read as root: the plain user cannot read the file
    with as_user(who, top):
        pid = os.getpid()
        os.link(str(outside / "secret"), os.path.join(dest, names[planted].format(pid)))
        before = snapshot(str(outside), fields=("kind", "mode", "owner", "content"))
        path = stream.read_from_mossbin(multi or single, dest, config=settings)
    assert snapshot(str(outside), fields=("kind", "mode", "owner", "content")) == before
    written = os.path.join(dest, "res", "f") if multi else path
    assert open(written, "rb").read() == data and os.stat(written).st_nlink == 1
    assert stat.S_IMODE(os.stat(written).st_mode) == (0o644 if multi else 0o755)


def _generated_records(rng, outside):
    # seeded metadata records: names of seeded components, some refused by the rule, links inside and out
    components = ["a", "b", "sub", "..", ".", "", "n" * 255, "x" * 256, "res"]
    records = []
    for index in range(rng.randint(1, 12)):
        depth = rng.choice([1, 2, 3, 3, 4, 255, 257])
        path = "res/" + "/".join(rng.choice(components[:3] if depth > 4 else components) for _ in range(depth))
        kind = rng.choice(["dir", "file", "file", "touch", "symlink"])
        text = {"file": b"data %d" % index, "symlink": rng.choice(["a", "../..", str(outside), DEEP,
                                                                   os.path.join(str(outside), "secret")])}
        records.append((kind, path, text.get(kind)))
    return records


def test_generated_downloads_stay_in_the_target_and_cost_their_names(blob, tmp_path, monkeypatch):
    # seeded metadata: a download either ends, or raises UnsafePath, or the error of a record whose name holds a
    # directory already (nothing else); what lies outside keeps
    # content, mode and owner; what it made is at most 256 levels and PATH_MAX bytes deep, walkable by os.walk; it
    # opens a directory at most twice per component of each record's name, and a new file once per file
    rng = random.Random(20250614)
    outside = _outside_of(tmp_path)
    before = snapshot(str(outside), fields=SEEN)
    outcomes = collections.Counter()
    real_open = os.open
    for case in range(60):
        records = _generated_records(rng, outside)
        dest = tmp_path / "dest{}".format(case)
        opened = []
        monkeypatch.setattr(os, "open", lambda *args, **kwargs: opened.append(args[0]) or real_open(*args, **kwargs))
        try:
            stream.read_from_mossbin(_crafted(blob, records), str(dest))
            outcomes["done"] += 1
        except stream.UnsafePath:
            outcomes["refused"] += 1
        except (IsADirectoryError, FileExistsError):
            outcomes["taken"] += 1
        finally:
            monkeypatch.setattr(os, "open", real_open)
        assert snapshot(str(outside), fields=SEEN) == before, case
        for root, dirs, files in os.walk(str(dest), onerror=lambda error: pytest.fail(str(error))):
            assert root.count(os.sep) - str(dest).count(os.sep) <= 256 and len(os.fsencode(root)) <= 4095
        components = sum(len([part for part in path.split("/") if part not in ("", ".")]) for _, path, _ in records)
        # a component looked up once, and once more when it was missing and is made
        assert len(opened) <= 1 + 2 * components + len(records), (case, len(opened))
    assert outcomes["done"] and outcomes["refused"], outcomes


def _random_tree(rng, root):
    # a resource's tree as a task leaves it: directories, files of seeded sizes and modes, links inside
    made = [root]
    root.mkdir(parents=True)
    for index in range(rng.randint(1, 15)):
        parent = rng.choice([path for path in made if path.is_dir() and not path.is_symlink()])
        path = parent / rng.choice(["f%d" % index, "with space %d" % index, "caf\u00e9%d" % index])
        kind = rng.choice(["dir", "file", "file", "empty", "link"])
        if kind == "dir":
            path.mkdir()
        elif kind == "link":
            path.symlink_to(os.path.relpath(str(rng.choice(made)), str(parent)))
        else:
            path.write_bytes(os.urandom(rng.randint(1, 5000)) if kind == "file" else b"")
            path.chmod(rng.choice([0o644, 0o755]))
        made.append(path)


def test_generated_downloads_match_gnu_tar(blob, tmp_path):
    # seeded trees packed by GNU tar and stored with their metadata: downloaded, each is the tree GNU tar unpacks
    rng = random.Random(20250615)
    for case in range(15):
        source = tmp_path / "src{}".format(case)
        _random_tree(rng, source / "res")
        tar = tmp_path / "res{}.tar".format(case)
        subprocess.check_call(["tar", "--format=gnu", "-cf", str(tar), "-C", str(source), "res"])
        collector = mossbin.TarMetaCollector(hash_calculator_factory=mossbin.HashCalculator)
        collector.process(tar.read_bytes())
        blob.objects["/ns/77/res.tar"] = tar.read_bytes()
        blob.objects["/ns/77"] = json.dumps([{"type": "tardir", "path": "res.tar", "key": "77/res.tar"},
                                             {"type": "dir", "path": ""}] + [dict(r) for r in collector.metadata]
                                            ).encode()
        resource = {"id": 77, "file_name": "res", "multifile": True,
                    "mossbin": {"key": "77/res.tar", "namespace": "ns"}}
        dest, by_tar = tmp_path / "dest{}".format(case), tmp_path / "tar{}".format(case)
        by_tar.mkdir()
        subprocess.check_call(["tar", "-xf", str(tar), "-C", str(by_tar)])
        assert stream.read_from_mossbin(resource, str(dest)) == str(dest / "res")
        fields = ("kind", "mode", "content")
        assert snapshot(str(dest / "res"), fields=fields) == snapshot(str(by_tar / "res"), fields=fields), case
