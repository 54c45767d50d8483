"""drovik.common.vcs.cache and drovik.common.utils.checker_fetcher."""

import hashlib
import os
import socket
import threading

import pytest

from drovik.common import utils
from drovik.common.vcs import cache
from drovik.common.vcs.cache import CacheableGit, CacheableTorvane, CacheRecord, VCSCache

from __tests__.drovik.common.tests import fakes


@pytest.fixture
def base(monkeypatch, tmp_path):
    root = tmp_path / "srcdir"
    root.mkdir()
    fakes.use_settings(monkeypatch, tmp_path, {"client": {"tags": [], "vcs": {"dirs": {"base_cache": str(root)}}}})
    yield root
    fakes.reset_registry()


def _copy(base, name):
    path = base / name
    path.mkdir()
    (path / "file").write_text("x")
    return str(path)


def test_records_round_trip_and_old_format(base):
    record = CacheRecord(str(base / "a"), "12", "2024-01-01 10:00:00", True, "git", "https://x/y")
    line = record.dump()
    assert "\n" not in line and CacheRecord.load(line) == record
    old = CacheRecord.load("/p/q\t7\t2020-01-01 00:00:00\n")
    assert (old.path, old.task_id, old.update_time, old.rep_type) == ("/p/q", "7", "2020-01-01 00:00:00", None)
    with pytest.raises(ValueError):
        CacheRecord.load("just text")


def test_only_the_last_500_records_are_kept(base):
    path = _copy(base, "a")
    CacheableGit.write_cache_records([CacheRecord(path, str(i), "t", False, "git") for i in range(600)])
    records = CacheableGit.read_cache_records()
    assert len(records) == 500 and records[0].task_id == "100"


def test_unreadable_lines_and_missing_paths_are_skipped(base):
    path = _copy(base, "a")
    with open(CacheableGit.cache_metadata_path, "w") as f:
        f.write(CacheRecord(path, "1", "t", False, "git").dump() + "\n")
        f.write("garbage without tabs\n")
        f.write(CacheRecord(str(base / "gone"), "2", "t", False, "git").dump() + "\n")
    assert [r.task_id for r in CacheableGit.read_cache_records()] == ["1"]


def test_cleaning_keeps_the_newest_copies(base):
    copies = [_copy(base, "svn%d" % i) for i in range(7)]
    permanent = _copy(base, "permanent")
    unknown = _copy(base, "unknown")
    stray = _copy(base, "stray")
    (base / "orv_vcs").mkdir()
    records = [CacheRecord(path, str(i), "2024-01-0%d" % (i + 1), False, "svn") for i, path in enumerate(copies)]
    records.append(CacheRecord(permanent, "99", "2000-01-01", True, "svn"))
    records.append(CacheRecord(unknown, "5", "2024-02-01", False, "cvs"))
    CacheableTorvane.write_cache_records(records)
    VCSCache().clean()
    assert not os.path.exists(copies[0]) and not os.path.exists(copies[1])
    assert all(os.path.exists(p) for p in copies[2:]) and os.path.exists(permanent)
    assert not os.path.exists(unknown) and not os.path.exists(stray) and (base / "orv_vcs").exists()
    left = {r.path for r in CacheableTorvane.read_cache_records()}
    assert left == set(copies[2:]) | {permanent}


def test_cleaning_never_leaves_the_base_directory(base, tmp_path):
    outside = tmp_path / "precious"
    outside.mkdir()
    dashed = _copy(base, "-rf")
    (outside / "keep.txt").write_text("x")
    link = base / "link-out"
    link.symlink_to(outside)
    (base / "via").symlink_to(outside)
    CacheableTorvane.write_cache_records([CacheRecord(str(outside), "1", "t", False, "cvs"),
                                          CacheRecord(dashed, "2", "t", False, "cvs"),
                                          CacheRecord(str(base / ".." / "precious"), "3", "t", False, "cvs"),
                                          CacheRecord(str(base / "via" / "keep.txt"), "4", "t", False, "cvs")])
    VCSCache().clean()
    assert outside.exists() and not os.path.exists(dashed)
    # Links in the cache go, what they point to stays.
    assert not os.path.lexists(str(link)) and (outside / "keep.txt").exists()


def test_multislot_hosts_refuse_the_cache(monkeypatch, tmp_path):
    fakes.use_settings(monkeypatch, tmp_path, {"client": {"tags": ["MULTISLOT"]}})
    try:
        with pytest.raises(cache.VCSCacheUnavailable, match="banned on hosts"):
            CacheableGit.raise_if_unavailable()
        cache.CacheableOrvVcs.raise_if_unavailable()
    finally:
        fakes.reset_registry()


def test_add_cache_metadata(base):
    path = _copy(base, "g")
    CacheableGit.add_cache_metadata(path, 15, url="https://git")
    CacheableGit.add_cache_metadata(path, 16, is_permanent=True)
    assert CacheableGit.get_cache_dirs() == {path} and CacheableTorvane.get_cache_dirs() == set()
    records = CacheableGit.read_cache_records()
    assert [(r.task_id, r.is_permanent, r.rep_type) for r in records] == [("15", False, "git"), ("16", True, "git")]


def _short_body_server(body, declared):
    server = socket.socket()
    server.bind(("127.0.0.1", 0))
    server.listen(1)

    def serve():
        conn, _ = server.accept()
        conn.recv(65536)
        conn.sendall(b"HTTP/1.1 200 OK\r\nContent-Length: %d\r\n\r\n" % declared + body)
        conn.close()
        server.close()

    threading.Thread(target=serve, daemon=True).start()
    return "http://127.0.0.1:%d/f" % server.getsockname()[1]


def test_checker_fetcher():
    fake = fakes.HttpFake(lambda request: (200, b"0123456789"))
    try:
        pieces = list(utils.checker_fetcher(fake.url + "/f", md5=hashlib.md5(b"0123456789").hexdigest(),
                                            chunk_size=4))
        assert pieces == [b"0123", b"4567", b"89"]
        with pytest.raises(ValueError, match="MD5 checksum .* mismatch"):
            list(utils.checker_fetcher(fake.url + "/f", md5="0" * 32))
    finally:
        fake.close()
    received = []
    with pytest.raises(ValueError, match="Data size 5 mismatch: expected 9"):
        for piece in utils.checker_fetcher(_short_body_server(b"abcde", 9)):
            received.append(piece)
    assert b"".join(received) == b"abcde"
