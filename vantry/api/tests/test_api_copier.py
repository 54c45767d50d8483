"""api.copier: argument checks, path handling, and the hand-over to an
installed copier (a Python API published through the fake service manager)."""

import os
import sys
import warnings

import pytest

import api.copier as copier
from api.copier import errors, utils
from __tests__.api.tests import fakes

COPIER_API = '''
class Job(object):
    def __init__(self, result):
        self.result = result
        self.stopped = False

    def wait(self, timeout=None):
        return self.result

    def iter(self, timeout=None, state_version=1):
        return iter([{"stage": "done", "timeout": timeout, "state_version": state_version}])

    def stop(self):
        self.stopped = True


class Handle(object):
    def __init__(self, resid):
        self._resid = resid

    def resid(self):
        return self._resid

    def get(self, **kwargs):
        CALLS.append(("get", self._resid, kwargs))
        return Job([{"name": "f", "size": 1}])

    def list(self, **kwargs):
        CALLS.append(("list", self._resid, kwargs))
        return Job([{"name": "f"}, {"name": "g"}])


class Creation(object):
    def __init__(self, pairs):
        self.pairs = pairs

    def wait(self):
        return Handle("res:%d" % len(self.pairs))


CALLS = []


class Copier(object):
    def create(self, pairs, transport=None, **extra):
        CALLS.append(("create", pairs, transport, extra))
        return Creation(pairs)

    def handle(self, resid):
        return Handle(resid)

    def copy(self, *args):
        CALLS.append(("copy",) + args)
        return "copied"

    def transportsInfo(self):
        return [(["vevuviver", "v1"], None)]
'''


@pytest.fixture
def installed(tmp_path, monkeypatch):
    suite = fakes.Suite(tmp_path, monkeypatch)
    lib = str(tmp_path / "copierlib")
    fakes.write_module(lib, "kt_fake_copier", COPIER_API)
    fakes.write_api(suite.data, "vantry", "vantbone",
                    {"python": {"import_paths": [lib], "module": "kt_fake_copier", "object": "Copier"}})
    copierSection = {"config": {"config": {"network": {"mode": "Fastbone"}}}}
    suite.registry({"subsections": {"vantry": {"subsections": {"services": {"subsections": {"copier": copierSection}}}}}})
    fakes.forget(copier.copierClass)
    yield suite
    fakes.forget(copier.copierClass)
    sys.modules.pop("kt_fake_copier", None)
    while lib in sys.path:
        sys.path.remove(lib)
    suite.close()


def _calls():
    return sys.modules["kt_fake_copier"].CALLS


@pytest.mark.parametrize("enum, value, name", [
    (copier.Network, copier.Network.Fastbone, "Fastbone"), (copier.Network, "Backbone", "Backbone"),
    (copier.Priority, copier.Priority.RealTime, "RealTime"), (copier.Deduplicate, "Hardlink", "Hardlink"),
])
def test_enumeration_names(enum, value, name):
    assert enum.toString(value) == name


@pytest.mark.parametrize("value", ["Nope", 3, copier.Priority.Idle])
def test_enumeration_names_refuse_others(value):
    with pytest.raises(errors.ApiError, match="Invalid value specified: "):
        copier.Network.toString(value)


def test_direct_copy_checks():
    icopier = copier.ICopier(object())
    with pytest.raises(errors.ApiError, match=r"copy\(\) supports only Backbone network"):
        icopier.copy("a", "/x", "b", "/y", network=copier.Network.Fastbone, srcUser="u")
    with pytest.raises(errors.ApiError, match="Either tgtUser or srcUser are required to be specified for scp"):
        icopier.copy("a", "/x", "b", "/y")


@pytest.mark.parametrize("value, speed", [
    ("8mbps", 1000000), ("100MBPS", 12500000), ("5M", 5000000), ("7mb", 7000000), ("1000", 1000), (None, None),
    (0, 0), ("", ""),
])
def test_speed_limits(value, speed):
    assert copier._speed(value) == speed


def test_speed_limit_without_unit_fails():
    with pytest.raises(ValueError):
        copier._speed("5k")


@pytest.mark.parametrize("files, cwd, pairs", [
    (["a/b"], "/srv/data/", [("/srv/data/a/b", "a/b")]),
    (["/a/b/c"], "/a", [("/a/b/c", "b/c")]),
    (["/a/b"], "/srv/data", [("/a/b", "a/b")]),
    (["/a/b"], None, [("/a/b", "a/b")]),
    (["/a/bc/d"], "/a/b", [("/a/bc/d", "c/d")]),
    ([("/x/y", "in/side")], "/a", [("/x/y", "in/side")]),
])
def test_convert_file_list(files, cwd, pairs):
    assert utils.convertFileList(files, cwd) == pairs


def test_convert_file_list_walks_directories(tmp_path):
    (tmp_path / "d" / "sub").mkdir(parents=True)
    (tmp_path / "d" / "sub" / "f").write_text("x")
    (tmp_path / "d" / "g").write_text("y")
    pairs = utils.convertFileList(["d"], str(tmp_path))
    assert pairs[0] == (str(tmp_path / "d"), "d")
    assert sorted(pairs[1:]) == sorted([(str(tmp_path / "d" / "sub"), "d/sub"),
                                        (str(tmp_path / "d" / "sub" / "f"), "d/sub/f"),
                                        (str(tmp_path / "d" / "g"), "d/g")])
    assert pairs.index((str(tmp_path / "d" / "sub" / "f"), "d/sub/f")) < pairs.index((str(tmp_path / "d" / "sub"),
                                                                                      "d/sub"))


def test_two_links_to_one_directory_are_a_cycle(tmp_path):
    target = tmp_path / "target"
    target.mkdir()
    (target / "f").write_text("x")
    tree = tmp_path / "tree"
    tree.mkdir()
    os.symlink(str(target), str(tree / "l1"))
    os.symlink(str(target), str(tree / "l2"))
    with pytest.raises(errors.FilesystemError, match="Found cyclic symlink: "):
        utils.convertFileList([str(tree)], str(tmp_path), traverse_symlinks=True)
    assert len(utils.convertFileList([str(tree)], str(tmp_path))) == 3


def test_sanitize_cwd(tmp_path):
    (tmp_path / "file").write_text("x")
    assert utils.sanitizeCWD(str(tmp_path) + "//") == os.path.realpath(str(tmp_path))
    with pytest.raises(errors.ApiError, match="does not exist"):
        utils.sanitizeCWD(str(tmp_path / "missing"))
    with pytest.raises(errors.ApiError, match="must be a directory"):
        utils.sanitizeCWD(str(tmp_path / "file"))


def test_ensure_dest(tmp_path):
    (tmp_path / "file").write_text("x")
    with pytest.raises(errors.CopierError, match="is not a directory!"):
        utils.ensureDest(str(tmp_path / "file" / "sub"), 0o755)
    os.chmod(str(tmp_path), 0o700)
    made = utils.ensureDest(str(tmp_path / "a" / "b"), 0o751)
    assert made == os.path.realpath(str(tmp_path / "a" / "b"))
    assert [os.stat(p).st_mode & 0o777 for p in (made, os.path.dirname(made), str(tmp_path))] == [0o751, 0o751, 0o700]
    assert utils.ensureDest(None, 0o777) == os.path.realpath(os.getcwd())


def test_create_checks_paths_and_hands_over(installed, tmp_path):
    (tmp_path / "payload").mkdir()
    (tmp_path / "payload" / "f").write_text("x")
    os.symlink(str(tmp_path / "missing"), str(tmp_path / "dangling"))
    c = copier.Copier()
    handle = c.create(["payload"], cwd=str(tmp_path), transport="t", flag=1)
    assert handle.resid() == "res:2"
    kind, pairs, transport, extra = _calls()[-1]
    assert (kind, transport, extra) == ("create", "t", {"flag": 1}) and pairs[0][1] == "payload"
    with pytest.raises(errors.FilesystemError, match="points to non-existent file or folder"):
        c.createEx(["dangling"], cwd=str(tmp_path))
    with pytest.raises(errors.FilesystemError, match="does not exist."):
        c.createEx(["nothing"], cwd=str(tmp_path))
    c.createExEx(["dangling"], cwd=str(tmp_path))
    assert _calls()[-1][1] == [(str(tmp_path / "dangling"), "dangling")]


def test_downloads_default_to_the_registry_network(installed, tmp_path):
    c = copier.Copier()
    dest = str(tmp_path / "dl" / "user")
    result = c.get("res:1", dest=dest, max_dl_speed="8mbps").wait()
    kind, resid, kwargs = _calls()[-1]
    assert kwargs["user"] is True and kwargs["network"] is copier.Network.Fastbone
    assert kwargs["max_dl_speed"] == 1000000 and kwargs["dest"] == os.path.realpath(dest)
    assert result.files() == [{"name": "f", "size": 1}]
    job = c.handle("res:2").get(dest=str(tmp_path / "dl" / "plain"), network=copier.Network.Backbone)
    assert _calls()[-1][2]["user"] is False and _calls()[-1][2]["network"] is copier.Network.Backbone
    assert list(job.iter(timeout=3))[0]["timeout"] == 3 and job.resid() == "res:2"
    job.stop()
    assert job.job.stopped
    listing = c.list("res:3")
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        assert len(listing) == 2 and listing[0] == {"name": "f"}
    assert len(caught) == 2 and "must not use result of list() as list" in str(caught[0].message)
    assert listing.files() == [{"name": "f"}, {"name": "g"}]
    assert c.copy("a", "/x", "b", "/y", srcUser="u") == "copied"
    assert copier.copierClass()().transportsInfo()[0][0] == ["vevuviver", "v1"]


def test_copier_without_installation_reports_the_lookup_error(tmp_path, monkeypatch):
    suite = fakes.Suite(tmp_path, monkeypatch)
    fakes.forget(copier.copierClass)
    try:
        with pytest.raises(ImportError, match="has no python API"):
            copier.Copier()
    finally:
        fakes.forget(copier.copierClass)
        suite.close()
