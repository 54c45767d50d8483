"""drovik.common.share against a local stand-in of the copier and of the
suite's remote-execution client (its jobs run in this process)."""

import os
import shutil
import sys
import types

import pytest

import api.copier as copier_api
from drovik.common import errors, share

from __tests__.drovik.common.tests import fakes

GiB = 1 << 30


class Handle(object):
    def __init__(self, copier, resid, options):
        self.copier, self.resid, self.options = copier, resid, options
        self.stopped = False

    def iter(self, timeout=None):
        self.copier.timeouts.append(timeout)
        failure = self.copier.failures.pop(0) if self.copier.failures else None
        if failure is not None:
            raise failure
        yield {"stage": "download"}

    def wait(self, timeout=None):
        dest = self.options["dest"]
        os.makedirs(dest, exist_ok=True)
        for path, name in self.copier.shares[self.resid]:
            target = os.path.join(dest, name)
            os.makedirs(os.path.dirname(target), exist_ok=True)
            shutil.copy(path, target)

    def stop(self):
        self.stopped = True


class Created(object):
    def __init__(self, resid):
        self._resid = resid

    def resid(self):
        return self._resid


class Listing(object):
    def __init__(self, files):
        self._files = files

    def files(self):
        return self._files


class Copier(object):
    def __init__(self):
        self.shares = {}
        self.gets = []
        self.failures = []
        self.timeouts = []
        self.lists = []

    def createExEx(self, files, cwd=None):
        pairs = []
        for item in files:
            path, name = item if isinstance(item, tuple) else (os.path.join(cwd, item), item)
            if os.path.isdir(path):
                for root, _, names in os.walk(path):
                    for n in names:
                        full = os.path.join(root, n)
                        pairs.append((full, os.path.join(name, os.path.relpath(full, path))))
            else:
                pairs.append((path, name))
        resid = "vevuviver:%d" % (len(self.shares) + 1)
        self.shares[resid] = pairs
        return Created(resid)

    def get(self, resid, **options):
        self.gets.append((resid, options))
        return Handle(self, resid, options)

    def list(self, resid, timeout=None, **kwargs):
        self.lists.append(resid)
        return Listing([{"name": name, "size": os.path.getsize(path), "type": "file", "executable": False,
                         "md5sum": "x"} for path, name in self.shares[resid]] + [{"name": "d", "type": "dir",
                                                                                 "size": 0}])


@pytest.fixture
def suite(monkeypatch, tmp_path):
    fake = Copier()
    monkeypatch.setattr(share, "copier", lambda: fake)
    fakes.use_settings(monkeypatch, tmp_path, {"client": {"tags": []}, "common": {"network": {"backbone": {
        "limits": {"dl": "10M", "ul": "5M"}}}}})

    class MurlinClient(object):
        def __init__(self, implementation):
            assert implementation == "murludp"

        def run(self, hosts, job):
            results = []
            for host in hosts:
                try:
                    results.append((host, job.run(), None))
                except Exception as ex:
                    results.append((host, None, "Traceback: {}".format(ex)))
            return types.SimpleNamespace(wait=lambda: results)

    module = types.ModuleType("api.murlin")
    module.Client = MurlinClient
    monkeypatch.setitem(sys.modules, "api.murlin", module)
    yield fake
    fakes.reset_registry()


@pytest.mark.parametrize("size, seconds", [(GiB, 600), (100 * GiB, 100 * GiB / 96.0 / 131072), (0, 600)])
def test_calculate_timeout(size, seconds):
    assert share.calculate_timeout(size) == pytest.approx(seconds)
    assert round(share.calculate_timeout(100 * GiB)) == 8533


def test_get_computes_its_timeout_from_the_listing(suite, tmp_path):
    (tmp_path / "f").write_bytes(b"x" * 100)
    resid = suite.createExEx(["f"], cwd=str(tmp_path)).resid()
    share.vantry_get(resid, str(tmp_path / "out"), timeout=0)
    assert suite.lists == [resid] and suite.timeouts == [600]
    options = suite.gets[0][1]
    assert options["network"] is copier_api.Network.Fastbone and options["user"] is True
    assert (tmp_path / "out" / "f").read_bytes() == b"x" * 100


def test_fallback_to_backbone(suite, tmp_path):
    (tmp_path / "f").write_bytes(b"x")
    resid = suite.createExEx(["f"], cwd=str(tmp_path)).resid()
    suite.failures = [copier_api.ResourceDownloadError("no fastbone")]
    share.vantry_get(resid, str(tmp_path / "out"), fallback_to_bb=True, size=GiB)
    assert [g[1]["network"] for g in suite.gets] == [copier_api.Network.Fastbone, copier_api.Network.Backbone]
    assert suite.gets[1][1]["max_dl_speed"] == "10M" and suite.gets[1][1]["max_ul_speed"] == "5M"


@pytest.mark.parametrize("failure, network, expected, attempts", [
    (copier_api.Timeout("slow"), copier_api.Network.Backbone, copier_api.Timeout, 1),
    (copier_api.ResourceDownloadError("database or disk is full"), None, errors.TemporaryError, 1),
    (RuntimeError("other"), None, RuntimeError, 1),
])
def test_download_failures(suite, tmp_path, failure, network, expected, attempts):
    (tmp_path / "f").write_bytes(b"x")
    resid = suite.createExEx(["f"], cwd=str(tmp_path)).resid()
    suite.failures = [failure]
    kwargs = {"network": network} if network is not None else {}
    with pytest.raises(expected):
        share.vantry_get(resid, str(tmp_path / "out"), fallback_to_bb=network is not None, **kwargs)
    assert len(suite.gets) == attempts


def test_backbone_limits_only_for_large_resources(suite, tmp_path):
    (tmp_path / "f").write_bytes(b"x")
    resid = suite.createExEx(["f"], cwd=str(tmp_path)).resid()
    share.vantry_get(resid, str(tmp_path / "a"), network=copier_api.Network.Backbone, size=100)
    share.vantry_get(resid, str(tmp_path / "b"), network=copier_api.Network.Backbone, size=GiB)
    assert "max_dl_speed" not in suite.gets[0][1] and suite.gets[1][1]["max_dl_speed"] == "10M"


def test_copy_of_a_single_remote_file(suite, tmp_path):
    remote = tmp_path / "remote"
    remote.mkdir()
    (remote / "data.bin").write_bytes(b"payload")
    dest = tmp_path / "local" / "renamed.bin"
    share.vantry_copy("host1", str(remote / "data.bin"), str(dest))
    assert dest.read_bytes() == b"payload"
    assert os.stat(str(tmp_path / "local")).st_mode & 0o777 == 0o777


def test_copy_of_a_directory_with_unstable_and_excluded_files(suite, tmp_path):
    remote = tmp_path / "remote"
    (remote / "sub").mkdir(parents=True)
    (remote / "a").write_bytes(b"a")
    (remote / "sub" / "b").write_bytes(b"b")
    (remote / "log").write_bytes(b"changing")
    (remote / "skip").write_bytes(b"no")
    dest = tmp_path / "dest"
    share.vantry_copy("host1", str(remote), str(dest), unstable=["log"], exclude=["skip"])
    assert sorted(os.listdir(str(dest))) == ["a", "log", "sub"]
    assert (dest / "sub" / "b").read_bytes() == b"b" and (dest / "log").read_bytes() == b"changing"


def test_remote_failures_are_collected(suite, tmp_path):
    with pytest.raises(errors.TaskError, match="Error at host1: .*Remote directory '.*missing' at '.*' does not"):
        share.vantry_copy("host1", str(tmp_path / "missing"), str(tmp_path / "d"))


def test_head_files_job(suite, tmp_path):
    (tmp_path / "log.txt").write_bytes(b"1\n2\n3\n")
    target, resid = share.ShareAndCopyHeadFiles(["log.txt"], str(tmp_path), 2).run()
    try:
        assert open(os.path.join(target, "log.txt"), "rb").read() == b"1\n2\n"
        assert os.stat(os.path.join(target, "log.txt")).st_mode & 0o777 == 0o777
        assert share.ShareAndCopyHeadFiles.marshaledModules == ["drovik"]
        assert share.DeleteSharedFiles(target, user="robot").osUser == "robot"
    finally:
        share.DeleteSharedFiles(target).run()
    assert not os.path.exists(target)


def test_sharing_and_listing(suite, tmp_path):
    (tmp_path / "data").mkdir()
    (tmp_path / "data" / "a.bin").write_bytes(b"a" * 100)
    (tmp_path / "data" / "b.bin").write_bytes(b"b" * 28)
    resid = share.vantry_share(tmp_path, "data")
    listed = share.files_torrent(resid)
    assert sorted(f["name"] for f in listed) == ["d", "data/a.bin", "data/b.bin"]
    assert set(listed[0]) == {"name", "size", "executable", "type", "md5sum"}
    assert share.get_share_size(resid) == 128


def test_run_and_copy(suite, tmp_path):
    source = tmp_path / "remote"
    (source / "logs").mkdir(parents=True)
    (source / "logs" / "run.log").write_text("line\n")
    (source / "top.txt").write_text("top\n")
    destination = tmp_path / "local"
    share.vantry_run_and_copy("host-1", str(source), str(destination))
    assert (destination / "logs" / "run.log").read_text() == "line\n" and (destination / "top.txt").exists()
    assert oct(os.stat(str(destination)).st_mode & 0o777) == oct(0o777)
    # The remote copy made for sharing is removed afterwards.
    assert not [p for p in suite.shares.values() for path, _ in p if os.path.exists(path)]


def test_remote_listing_of_a_missing_directory(tmp_path):
    with pytest.raises(errors.TaskError, match="Remote directory '{}' at '.*' does not exist".format(tmp_path / "no")):
        share.RemoteListFiles(str(tmp_path / "no")).run()
    (tmp_path / "one").write_text("1")
    assert share.RemoteListFiles(str(tmp_path / "one")).run() == (["one"], 1)
