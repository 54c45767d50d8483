"""drovik.common.package and drovik.common.projects_handler on local trees,
with a stand-in copier that hands over prepared archives."""

import hashlib
import os
import shutil
import subprocess

import pytest

from drovik.common import package, projects_handler, share
from library.python.testing.trees import snapshot

from __tests__.drovik.common.tests import fakes


@pytest.mark.parametrize("content, version", [(None, None), ("abc\n", None), ("123\nignored\n", 123), ("", None)])
def test_directory_version(tmp_path, content, version):
    if content is not None:
        (tmp_path / ".revision").write_text(content)
    assert package.directory_version(str(tmp_path)) == version


class Copier(object):
    def __init__(self, archive):
        self.archive = archive
        self.gets = []

    def get(self, source, dest=None, **options):
        self.gets.append((source, options))
        copier = self

        class Job(object):
            def wait(self, timeout=None):
                shutil.copy(copier.archive, os.path.join(dest, "tasks.tar.gz"))
        return Job()


@pytest.fixture
def layout(monkeypatch, tmp_path):
    packages = tmp_path / "root" / "packages"
    packages.mkdir(parents=True)
    old = packages / "tasks.10"
    old.mkdir()
    (old / ".revision").write_text("10\n")
    link = packages / "tasks"
    link.symlink_to(str(old))
    source = tmp_path / "src"
    source.mkdir()
    (source / ".revision").write_text("12\n")
    (source / "code.py").write_text("x = 1\n")
    archive = tmp_path / "tasks.tar.gz"
    subprocess.check_call(["tar", "-czf", str(archive), "-C", str(source), ".revision", "code.py"])
    copier = Copier(str(archive))
    monkeypatch.setattr(share, "copier", lambda: copier)

    def settings(host_id="srv1"):
        fakes.use_settings(monkeypatch, tmp_path, {"client": {"tasks": {"code_dir": str(link)}},
                                                   "this": {"id": host_id, "fqdn": host_id + ".example"},
                                                   "common": {"network": {"fastbone": False}}})
    settings()
    md5 = hashlib.md5(archive.read_bytes()).hexdigest()
    resource = {"id": 5, "vantry_id": "vevuviver:x", "size": 1, "file_name": "tasks.tar.gz", "md5": md5,
                "attributes": {"revision": "12"}, "http": {"links": ["http://h/5"]}}
    yield {"link": link, "old": old, "packages": packages, "resource": resource, "copier": copier,
           "settings": settings}
    fakes.reset_registry()


def test_update_switches_the_link_and_drops_the_old_version(layout):
    updater = package.PackageUpdater()
    assert updater.update_package("tasks", layout["resource"]) is True
    assert os.path.realpath(str(layout["link"])) == str(layout["packages"] / "tasks.12")
    assert (layout["link"] / "code.py").read_text() == "x = 1\n" and not layout["old"].exists()
    source, options = layout["copier"].gets[0]
    assert source == "any:vevuviver:x,http://h/5" and options["user"] is True
    assert package.package_version("tasks") == 12
    assert updater.update_package("tasks", layout["resource"]) is False


def test_code_with_a_wrong_sum_is_never_unpacked(layout):
    resource = dict(layout["resource"], md5="0" * 32)
    assert package.PackageUpdater().update_package("tasks", resource) is False
    assert os.path.realpath(str(layout["link"])) == str(layout["old"])
    assert not (layout["packages"] / "tasks.12").exists()


@pytest.mark.parametrize("revision", [0, None])
def test_no_target_revision_never_updates(layout, revision):
    resource = dict(layout["resource"], attributes={"revision": revision})
    assert package.PackageUpdater().update_package("tasks", resource) is False
    assert layout["copier"].gets == []


@pytest.mark.parametrize("host_id, others, switched", [
    ("srv1", set(), True), ("srv6", set(), False), ("srv6", {12}, True), ("server", set(), False),
])
def test_staggered_switch(layout, monkeypatch, host_id, others, switched):
    layout["settings"](host_id)
    monkeypatch.setattr(package, "get_revisions_from_drovik_servers", lambda nodes, logger=None: others)
    assert package.PackageUpdater().update_tasks_with_node_id_check(layout["resource"], ["a", "b"]) is switched
    assert (layout["packages"] / "tasks.12").exists() is switched


def test_failed_download_while_others_run_new_code(layout, monkeypatch):
    monkeypatch.setattr(package, "get_revisions_from_drovik_servers", lambda nodes, logger=None: {12})
    resource = dict(layout["resource"], md5="bad")
    with pytest.raises(package.PackageOutdatedError):
        package.PackageUpdater().update_tasks_with_node_id_check(resource, ["a"])


def test_revisions_of_other_servers(monkeypatch, tmp_path):
    answers = [(200, "", {"X-Tasks-Revision": "77"}), (200, "", {})]
    fake = fakes.HttpFake(lambda request: answers.pop(0))
    host, port = fake.url.split("//")[1].split(":")
    fakes.use_settings(monkeypatch, tmp_path, {"this": {"fqdn": "me"}, "server": {"api": {"port": int(port)}}})
    try:
        assert package.get_revisions_from_drovik_servers([host, "me"]) == {77}
        assert package.get_revisions_from_drovik_servers(["me"]) == set()
    finally:
        fake.close()
        fakes.reset_registry()


def test_unknown_package():
    with pytest.raises(Exception, match="Unknown package: other"):
        package.get_package_info("other", {})


def test_task_code_packages_of_a_tree(tmp_path, monkeypatch):
    for path in ("projects", "projects/alpha", "projects/alpha/sub", "projects/beta", "projects/3bad",
                 "projects/no_init/inner", "other"):
        (tmp_path / path).mkdir(parents=True, exist_ok=True)
        if "no_init" not in path or path.endswith("inner"):
            (tmp_path / path / "__init__.py").write_text("")
    parser = tmp_path / "parser.sh"
    parser.write_text("#!/bin/sh\necho projects.beta\n")
    parser.chmod(0o755)
    monkeypatch.setattr(projects_handler, "_inside_binary", lambda: False)
    fakes.use_settings(monkeypatch, tmp_path, {"common": {"installation": "PRODUCTION"}})
    try:
        assert projects_handler.get_packages(str(tmp_path)) == ["projects", "projects.alpha", "projects.alpha.sub",
                                                                "projects.beta"]
        assert projects_handler.get_packages(str(tmp_path), str(parser)) == ["projects", "projects.alpha",
                                                                             "projects.alpha.sub"]
    finally:
        fakes.reset_registry()


TASK_MODULE = '''from drovik import sdk2


class {name}(sdk2.Task):
    pass
'''


@pytest.fixture
def projects_tree(tmp_path, monkeypatch):
    import sys
    from drovik.sdk2.internal.task import TaskMeta
    root = tmp_path / "code"
    sources = {
        "projects/__init__.py": "__revision__ = 55\n",
        "projects/alpha/__init__.py": TASK_MODULE.format(name="AlphaLoadedTask"),
        "projects/alpha/.revision": "42\n",
        "projects/beta/__init__.py": TASK_MODULE.format(name="GammaLoadedTask") + "\n\nclass NoType(object):\n"
                                     "    pass\n\n\n__Task__ = NoType\n",
        "projects/broken/__init__.py": "raise KeyError('half written')\n",
    }
    for path, text in sources.items():
        (root / path).parent.mkdir(parents=True, exist_ok=True)
        (root / path).write_text(text)
    monkeypatch.syspath_prepend(str(root))
    monkeypatch.setattr(projects_handler, "_inside_binary", lambda: False)
    monkeypatch.setattr(projects_handler, "_tasks_dir", [str(root)])
    fakes.use_settings(monkeypatch, tmp_path, {"common": {"installation": "PRODUCTION"}})
    yield root
    fakes.reset_registry()
    for name in [n for n in sys.modules if n == "projects" or n.startswith("projects.")]:
        del sys.modules[name]
    for name in ("ALPHA_LOADED_TASK", "GAMMA_LOADED_TASK"):
        TaskMeta.__registry__.pop(name, None)


def test_task_types_are_loaded_from_the_source_tree(projects_tree, monkeypatch, caplog):
    monkeypatch.setattr(projects_handler, "new_legacy_task_checker", lambda cls: cls.__name__ == "GammaLoadedTask")
    types = projects_handler.load_project_types()
    import projects
    assert types is projects.TYPES and sorted(types) == ["ALPHA_LOADED_TASK"]
    location = types["ALPHA_LOADED_TASK"]
    assert type(location).__name__ == "TaskType"
    assert (location.package, location.cls.__name__, location.revision) == ("projects.alpha", "AlphaLoadedTask", 42)
    # The black list takes the flagged type; a `__Task__` without a type adds nothing.
    assert projects.BLACK_LIST == {"GAMMA_LOADED_TASK"} and projects.DUNDER_TYPES == {}
    assert "Blacklisted task types: GAMMA_LOADED_TASK" in caplog.text
    assert "Module 'projects.broken' import FAILURE" in caplog.text
    assert "Projects code r55 loaded. Modules inspected: 3" in caplog.text
    assert projects_handler.current_projects_revision() == "55"
    assert projects_handler.load_project_types(reuse=True) is types
    assert projects_handler.task_type_relative_path("ALPHA_LOADED_TASK") == "code/projects/alpha/__init__.py"
    assert projects_handler.task_type_relative_path("NOPE") is None
    with pytest.raises(KeyError, match='Exception during "projects.broken" import'):
        projects_handler.load_project_types(raise_exceptions=True)


@pytest.mark.parametrize("source_root, revision", [
    # served from the executable: the current directory holds a tree of that shape
    (None, None),
    ("src", 42),
])
def test_served_task_code_is_found_only_under_a_source_root(tmp_path, monkeypatch, source_root, revision):
    import sys
    import types
    import __res
    for root, number in ((tmp_path, 666), (tmp_path / "src", 42)):
        (root / "projects" / "alpha").mkdir(parents=True)
        (root / "projects" / "alpha" / ".revision").write_text("{}\n".format(number))
    monkeypatch.chdir(tmp_path)
    root = str(tmp_path / source_root) if source_root else None
    monkeypatch.setattr(__res, "K_PYTHON_SOURCE_ROOT", os.fsencode(root) if root else None)
    served = types.ModuleType("projects.alpha")
    served.__file__ = os.path.join("projects", "alpha", "__init__.py")
    assert projects_handler._revision(served) == revision

    projects = types.ModuleType("projects")
    projects.__file__ = os.path.join("projects", "__init__.py")
    monkeypatch.setitem(sys.modules, "projects", projects)
    monkeypatch.setattr(projects_handler, "_tasks_dir", [])
    fakes.use_settings(monkeypatch, tmp_path, {"client": {"tasks": {"code_dir": "/place/code"}}})
    try:
        # the settings name the task code when it has no directory of its own
        assert projects_handler.tasks_dir() == (root or "/place/code")
    finally:
        fakes.reset_registry()


def test_download_tries_the_other_network(tmp_path, monkeypatch):
    import api.copier as copier_api
    attempts = []

    class Flaky(object):
        def __init__(self, failures):
            self.failures = failures

        def get(self, source, dest=None, user=None, network=None):
            attempts.append((source, network))
            failing = len(attempts) <= self.failures

            class Job(object):
                def wait(self, timeout=None):
                    attempts[-1] += (timeout,)
                    if failing:
                        raise RuntimeError("no route")
                    os.makedirs(os.path.join(dest, "dir"), exist_ok=True)
                    with open(os.path.join(dest, "dir", "pkg.tar"), "w") as f:
                        f.write("data")
            return Job()

    resource = {"id": 3, "vantry_id": "vevuviver:1", "size": 2048, "file_name": "dir/pkg.tar",
                "rsync": {"links": ["rsync://h/3"]}, "http": {"links": ["http://h/3"]}}
    monkeypatch.setattr(share, "copier", lambda: Flaky(1))
    path = package.download(resource, str(tmp_path), use_fastbone=True)
    assert path == str(tmp_path / "dir_pkg.tar") and open(path).read() == "data"
    assert attempts == [("any:rsync://h/3,http://h/3,vevuviver:1", copier_api.Network.Fastbone, 600),
                        ("any:rsync://h/3,http://h/3,vevuviver:1", copier_api.Network.Backbone, 600)]
    del attempts[:]
    monkeypatch.setattr(share, "copier", lambda: Flaky(2))
    with pytest.raises(package.ResourceDownloadError, match="no route"):
        package.download(resource, str(tmp_path / "again"), try_vevuviver_first=True, use_fastbone=False)
    assert [a[:2] for a in attempts] == [("any:vevuviver:1,rsync://h/3,http://h/3", copier_api.Network.Backbone),
                                         ("any:vevuviver:1,rsync://h/3,http://h/3", copier_api.Network.Fastbone)]


@pytest.mark.parametrize("file_name", ["../victim/precious", "{outside}/victim/precious", "dir/../../victim/precious",
                                       "lnk/precious", "lnk/victim/precious", "", "dir/\0x", None]
                         + list(fakes.generated_paths(3017, 80, ["..", ".", "", "dir", "lnk", "victim", "precious"])))
def test_a_downloaded_file_name_moves_nothing_from_outside(tmp_path, monkeypatch, file_name):
    # the server's record names the file; the copier stand-in writes it where a careful copier would and puts
    # a link to outside in the downloads, as data may hold one
    outside = tmp_path / "outside"
    (outside / "victim").mkdir(parents=True)
    (outside / "victim" / "precious").write_text("keep me")
    downloads = tmp_path / "downloads"
    downloads.mkdir()
    if file_name:
        file_name = file_name.format(outside=outside)
    before = snapshot(str(outside))

    class Copier(object):
        def get(self, source, dest=None, user=None, network=None):
            class Job(object):
                def wait(self, timeout=None):
                    os.symlink(str(outside), os.path.join(dest, "lnk"))
                    target = os.path.normpath(os.path.join(dest, file_name or "x"))
                    parent = os.path.dirname(target)
                    if target.startswith(dest + os.sep) and "\0" not in target and not os.path.islink(target) \
                            and os.path.realpath(parent).startswith(dest):
                        os.makedirs(parent, exist_ok=True)
                        with open(target, "w") as f:
                            f.write("data")
            return Job()

    monkeypatch.setattr(share, "copier", lambda: Copier())
    resource = {"id": 5, "vantry_id": "vevuviver:5", "size": 1, "file_name": file_name}
    try:
        path = package.download(resource, str(downloads), use_fastbone=True)
    except package.ResourceDownloadError as ex:
        assert "has no file name below the downloads" in str(ex)
    else:
        # what is returned lies in the downloads, put there by the copier (its own link, when the name is the
        # link's), and nothing on its way is a link
        assert os.path.dirname(path) == str(downloads)
        assert os.path.islink(path) or open(path).read() == "data"
    assert snapshot(str(outside)) == before


@pytest.mark.parametrize("file_name, made", [
    ("a/b", "data missing"),   # the copier wrote nothing there
    ("a/b", "flat name taken by a directory"),
    ("a" * 200 + "/" + "b" * 100, "flat name too long"),
])
def test_a_download_that_cannot_be_placed_is_a_download_error(tmp_path, monkeypatch, file_name, made):
    downloads = tmp_path / "downloads"
    downloads.mkdir()

    class Copier(object):
        def get(self, source, dest=None, user=None, network=None):
            class Job(object):
                def wait(self, timeout=None):
                    if made != "data missing":
                        os.makedirs(os.path.join(dest, os.path.dirname(file_name)))
                        open(os.path.join(dest, file_name), "w").close()
                    if made == "flat name taken by a directory":
                        os.makedirs(os.path.join(dest, "a_b", "kept"))
            return Job()

    monkeypatch.setattr(share, "copier", lambda: Copier())
    with pytest.raises(package.ResourceDownloadError, match="Cannot place resource #6"):
        package.download({"id": 6, "vantry_id": "vevuviver:6", "size": 1, "file_name": file_name}, str(downloads),
                         use_fastbone=True)


def test_revision_checker_reads_only_soon_after_a_call(tmp_path, monkeypatch, caplog):
    service = tmp_path / "service"
    for name, revision in (("server", "101"), ("client", "102"), ("tasks", "7")):
        (service / name).mkdir(parents=True)
        (service / name / ".revision").write_text(revision + "\n")
    fakes.use_settings(monkeypatch, tmp_path, {"common": {"installation": "PRODUCTION",
                                                          "dirs": {"service": str(service)}}})
    clock = [1000.0]
    monkeypatch.setattr(package.time, "time", lambda: clock[0])
    checker = package.RevisionChecker()
    try:
        assert checker.get_revisions() == {}
        clock[0] += 10
        assert checker.get_revisions() == {"server": "101", "client": "102", "tasks": "7"}
        assert "File with revision not found: '{}'".format(service / "sdk" / ".revision") in caplog.text
        clock[0] += package.RevisionChecker.CHECK_INTERVAL
        assert checker.get_revisions() == {}
        fakes.use_settings(monkeypatch, tmp_path, {"common": {"installation": "LOCAL",
                                                              "dirs": {"service": str(service)}}})
        clock[0] += 1
        assert checker.get_revisions() == {}
    finally:
        fakes.reset_registry()


@pytest.mark.parametrize("placed", ["directory", "dangling link", "link to a directory", "FIFO", "file"])
def test_placed_data_that_is_no_file_is_a_download_error(layout, monkeypatch, placed):
    # the data the copier placed is hashed before anything is unpacked: a directory or a dangling link there
    # raised a bare OSError out of the updater, and a FIFO would have been waited for
    class Placing(object):
        def get(self, source, dest=None, **options):
            class Job(object):
                def wait(self, timeout=None):
                    data = os.path.join(dest, "tasks.tar.gz")
                    if placed == "directory":
                        os.makedirs(os.path.join(data, "inside"))
                    elif placed == "dangling link":
                        os.symlink(os.path.join(dest, "absent"), data)
                    elif placed == "link to a directory":
                        os.makedirs(os.path.join(dest, "elsewhere"), exist_ok=True)
                        os.symlink(os.path.join(dest, "elsewhere"), data)
                    elif placed == "FIFO":
                        os.mkfifo(data)
                    else:
                        shutil.copy(layout["copier"].archive, data)
            return Job()

    monkeypatch.setattr(share, "copier", lambda: Placing())
    info = package.get_package_info("tasks", layout["resource"])
    if placed == "file":
        assert package.PackageUpdater()._download(info) == str(layout["packages"] / "tasks.12")
        return
    with pytest.raises(package.ResourceDownloadError, match="Package tasks resource #5 .*tasks.tar.gz"):
        package.PackageUpdater()._download(info)
    # and the updater goes on with the code it has
    assert package.PackageUpdater().update_package("tasks", layout["resource"]) is False
    assert os.path.realpath(str(layout["link"])) == str(layout["old"])
