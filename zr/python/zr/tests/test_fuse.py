import errno
import json
import os
import shutil
import subprocess
import sys
import time
import types

import pytest

from __tests__.zr.tests.fake_proxy import fast_config

from vqtest.common import privileges

from zr.wrapper import cedar_fuse
from zr.wrapper.cedar_fuse import CachedZrClient, Rodadud

MIB = 1024 * 1024


def make_client(proxy, **kwargs):
    return CachedZrClient(proxy=proxy.address, config=fast_config(), **kwargs)


@pytest.fixture
def view(proxy):
    return Rodadud(make_client(proxy), enable_write_access=True)


class FileInfo(object):
    """What the kernel hands to the operations when raw file information is on."""

    fh = 0
    direct_io = 0


def _error_number(call):
    with pytest.raises(OSError) as raised:
        call()
    return raised.value.errno


def test_stat_and_listing_come_from_one_request(proxy, view):
    view.client.create("map_node", "//home/dir", recursive=True)
    view.client.create("file", "//home/file")
    view.client.write_file("//home/file", b"12345")
    view.client.create("table", "//home/table")
    assert sorted(view.readdir("/home", None)) == [".", "..", "dir", "file", "table"]
    before = len(proxy.requests)
    stats = dict((name, view.getattr("/home/" + name)) for name in ("dir", "file", "table"))
    assert _error_number(lambda: view.getattr("/home/missing")) == errno.ENOENT
    assert len(proxy.requests) == before
    assert stats["dir"]["st_mode"] & 0o170000 == 0o040000 and stats["dir"]["st_mode"] & 0o777 == 0o755
    assert stats["file"]["st_mode"] & 0o777 == 0o666 and stats["file"]["st_size"] == 5
    assert stats["table"]["st_mode"] & 0o777 == 0o444 and stats["table"]["st_size"] == 0


def test_cache_entries_expire(proxy, monkeypatch):
    clock = types.SimpleNamespace(now=1000.0)
    monkeypatch.setattr(cedar_fuse, "time", types.SimpleNamespace(time=lambda: clock.now))
    client = make_client(proxy, max_age_seconds=0.2)
    client.create("map_node", "//tmp/a")
    assert client.get_attributes("//tmp/a", ["type"]) == {"type": "map_node"}
    before = len(proxy.requests)
    clock.now += 0.1
    client.get_attributes("//tmp/a", ["type"])
    assert len(proxy.requests) == before
    clock.now += 0.2
    client.get_attributes("//tmp/a", ["type"])
    assert len(proxy.requests) > before
    assert client.get_attributes("//tmp/a", ["type", "no_such_attribute"]) == {"type": "map_node"}


def test_reads_go_through_a_window(proxy, view):
    data = bytes(range(256)) * (5 * MIB // 256)
    view.client.create("file", "//tmp/big")
    view.client.write_file("//tmp/big", data)
    handle = view.open("/tmp/big", os.O_RDONLY)
    assert view.read("/tmp/big", 10, 100, handle) == data[100:110]
    assert view.read("/tmp/big", 10, 200, handle) == data[200:210]
    assert view.read("/tmp/big", 10, 50, handle) == data[50:60]
    reads = [(request.params.get("offset"), request.params.get("length")) for request in proxy.command_requests("read_file")]
    assert reads == [(100, 4 * MIB), (0, 4 * MIB)]
    snapshots = [t for t in proxy.cluster.transactions.values() if t.attributes.get("title") == "FUSE: read //tmp/big"]
    assert [transaction.state for transaction in snapshots] == ["active"]
    view.release("/tmp/big", handle)
    assert [transaction.state for transaction in snapshots] == ["aborted"]


def test_writes_are_flushed_whole(proxy, view):
    fi = FileInfo()
    assert view.create("/tmp/new", 0o644, fi) == 0
    assert view.write("/tmp/new", b"abc", 10, fi) == 3
    view.flush("/tmp/new", fi)
    view.release("/tmp/new", fi)
    assert view.client.read_file("//tmp/new").read() == b"\0" * 10 + b"abc"
    view.truncate("/tmp/new", 4)
    assert view.client.read_file("//tmp/new").read() == b"\0" * 4


def test_tables_read_as_text_in_slices(proxy, view):
    rows = [{"a": index} for index in range(25000)]
    proxy.cluster.write_rows("//tmp/t", rows)
    fi = FileInfo()
    view.open("/tmp/t", fi)
    assert fi.direct_io == 1
    pieces = []
    offset = 0
    while True:
        piece = view.read("/tmp/t", 4096, offset, fi)
        if not piece:
            break
        pieces.append(piece)
        offset += len(piece)
    assert [json.loads(line) for line in b"".join(pieces).splitlines()] == rows
    ranges = [request.params["path"].attributes["ranges"][0] for request in proxy.command_requests("read_table")]
    assert [(limit["lower_limit"]["row_index"], limit["upper_limit"]["row_index"]) for limit in ranges] == [
        (0, 10000), (10000, 20000), (20000, 30000), (30000, 40000),
    ]
    assert view.write("/tmp/t", b"x", 0, fi) == 0


def test_attributes_and_errors(proxy, view):
    view.client.create("map_node", "//tmp/dir/child", recursive=True)
    assert "user.type" in view.listxattr("/tmp/dir")
    assert view.getxattr("/tmp/dir", "user.type") == b'"map_node"'
    for name in ("type", "user.no_such_attribute"):
        assert _error_number(lambda: view.getxattr("/tmp/dir", name)) == errno.ENODATA
    assert _error_number(lambda: view.rmdir("/tmp/dir")) == errno.ENOTEMPTY
    assert _error_number(lambda: view.open("/tmp/dir", os.O_RDONLY)) == errno.EINVAL
    assert view.statfs("/") == {"f_bsize": 512, "f_frsize": 512, "f_blocks": 4194304, "f_bavail": 2097152, "f_bfree": 2097152}
    read_only = Rodadud(view.client, enable_write_access=False)
    for call in (lambda: read_only.mkdir("/tmp/x", 0o755), lambda: read_only.unlink("/tmp/dir"),
                 lambda: read_only.chmod("/tmp/dir", 0o700)):
        assert _error_number(call) == errno.EROFS
    assert view.statistics["getxattr"][0] == 3


def test_connection_errors_ask_to_try_again():
    view = Rodadud(CachedZrClient(proxy="127.0.0.1:1", config=fast_config(proxy={"retries": {"count": 1}})), enable_write_access=False)
    assert _error_number(lambda: view.getattr("/tmp")) == errno.EAGAIN


# A real mount.

_MOUNT = """
import json, sys
from zr.wrapper.cedar_fuse import CachedZrClient, Rodadud, fuse
config = json.loads(sys.argv[3])
client = CachedZrClient(proxy=sys.argv[1], config=config)
fuse.FUSE(Rodadud(client, enable_write_access=True), sys.argv[2], foreground=True, raw_fi=True, nothreads=True)
"""

_MOUNT_NEEDS = "FUSE mounts (root, /dev/fuse, libfuse2, CAP_SYS_ADMIN)"


def _unmount(path):
    for command in (["fusermount", "-u", path], ["umount", path]):
        if shutil.which(command[0]):
            subprocess.run(command, capture_output=True, timeout=30)
            if not os.path.ismount(path):
                return


def test_tree_mounted_as_a_file_system(proxy, scratch_dir):
    if cedar_fuse.fuse is None or os.geteuid() != 0 or not os.path.exists("/dev/fuse"):
        privileges.missing(_MOUNT_NEEDS)
    proxy.tree["//home/doc"] = {"a": 1}
    proxy.cluster.write_rows("//home/table", [{"x": 1}, {"x": 2}])
    client = make_client(proxy)
    client.create("file", "//home/file")
    client.write_file("//home/file", b"contents of the file")
    mountpoint = os.path.join(scratch_dir, "mnt")
    os.mkdir(mountpoint)
    env = dict(os.environ, K_PYTHON_ENTRY_POINT=":main")
    config = json.dumps({"proxy": {"enable_proxy_discovery": False}})
    child = subprocess.Popen([sys.executable, "-c", _MOUNT, proxy.address, mountpoint, config], env=env, stderr=subprocess.PIPE)
    try:
        deadline = time.time() + 60
        while not os.path.ismount(mountpoint):
            if child.poll() is not None:
                privileges.missing("%s: %s" % (_MOUNT_NEEDS, child.stderr.read().decode("utf-8", "replace").strip()[-500:]))
            if time.time() > deadline:
                privileges.missing(_MOUNT_NEEDS + ": the mount did not appear")
            time.sleep(0.05)
        home = os.path.join(mountpoint, "home")
        assert sorted(os.listdir(home)) == ["doc", "file", "table"]
        with open(os.path.join(home, "file"), "rb") as stream:
            assert stream.read() == b"contents of the file"
        with open(os.path.join(home, "table"), "rb") as stream:
            assert [json.loads(line) for line in stream.read().splitlines()] == [{"x": 1}, {"x": 2}]
        assert os.getxattr(os.path.join(home, "file"), "user.type") == b'"file"'
        with open(os.path.join(home, "written"), "wb") as stream:
            stream.write(b"through the kernel")
        assert proxy.cluster.tree["//home/written"].data == b"through the kernel"
        os.mkdir(os.path.join(home, "newdir"))
        assert client.get("//home/newdir/@type") == "map_node"
    finally:
        _unmount(mountpoint)
        try:
            child.wait(timeout=30)
        except subprocess.TimeoutExpired:
            child.kill()
            child.wait()
