"""kernel.util.config: layered YAML with evaluated values, and which layers
may carry code."""

import os
import sys

import pytest
import yaml

import kernel.util
import kernel.util.sys.user
from kernel.util import config as kconfig
from kernel.util.config import Config, ConfigDict
from kernel.util.sys.ncpu import nCpu


@pytest.fixture
def home(tmp_path, monkeypatch):
    """The user's ~/.vantry/etc is a temporary directory."""
    monkeypatch.setattr(kernel.util.sys.user, "getUserHome", lambda username=None: str(tmp_path))
    etc = tmp_path / ".vantry" / "etc"
    etc.mkdir(parents=True)
    return etc


def _write(path, text, mode=0o644):
    path.write_text(text)
    os.chmod(str(path), mode)
    return path


@pytest.mark.parametrize("defaults, key, value", [
    ("value: !vq!ev 10 + 20", "value", 30),
    ("name: test\nvalue: !vq!ev name + '2'", "value", "test2"),
    ("value: !vq!ev kernel.util.sys.ncpu.nCpu()", "value", nCpu()),
    ("a: {b: 2}\nvalue: !vq!ev a.b * 3", "value", 6),
])
def test_evaluated_defaults(defaults, key, value):
    cfg = Config("test.eval", defaults, searchDeployments=[])
    assert getattr(cfg, key) == value


def test_package_configuration_follows_the_slow_connection_switch(home):
    assert not kernel.util.cfg.DNS.NoExpiration
    cfg = Config("vq.vantry.util", kernel.util._DEFAULTS, searchDeployments=[],
                 overrides={"Net": {"SlowConnection": True}})
    assert cfg.DNS.NoExpiration == True  # noqa: E712
    _write(home / "vq.vantry.util.yaml", "Net: {SlowConnection: true}\n")
    assert Config("vq.vantry.util", kernel.util._DEFAULTS, searchDeployments=[]).DNS.NoExpiration == True  # noqa


@pytest.mark.parametrize("order, expected", [
    (("defaults", "package", "overrides", "disk"), "disk"),
    (("defaults", "package", "disk", "overrides"), "override"),
])
def test_load_order_decides_between_disk_and_overrides(home, order, expected):
    _write(home / "t.order.yaml", "who: disk\n")
    cfg = Config("t.order", "who: default", searchDeployments=[], overrides={"who": "override"}, loadOrder=order)
    assert cfg.who == expected


def test_lists_replace_and_mappings_merge(home):
    _write(home / "t.merge.yaml", "seq: [3]\nmap: {b: 2}\n")
    cfg = Config("t.merge", "seq: [1, 2]\nmap: {a: 1}", searchDeployments=[])
    assert cfg.seq == [3] and cfg.map == {"a": 1, "b": 2}
    with pytest.raises(AttributeError, match="Config doesn`t have attr missing"):
        cfg.missing


def test_file_names_follow_the_deployments():
    assert Config("n", searchDeployments=["a", "b"]).fileNames() == [
        "n-defaults.yaml", "n-a.yaml", "n-b.yaml", "n.yaml"]
    assert Config("n", searchDeployments=[]).fileNames() == ["n-defaults.yaml", "n.yaml"]
    assert Config("n", searchDeployments="one").deployments == ["one"]
    with pytest.raises(AssertionError, match="Wrong defaults type"):
        Config("n", defaults=5)


def test_broken_and_foreign_layers_are_skipped_with_a_warning(home, caplog):
    _write(home / "t.skip-defaults.yaml", "- a list\n")
    _write(home / "t.skip.yaml", "pid: !!python/object/apply:os.getpid []\n")
    cfg = Config("t.skip", "keep: 1", searchDeployments=[])
    with caplog.at_level("WARNING", logger="vq.vantry.util.config"):
        assert cfg.keep == 1
    assert "pid" not in cfg.data
    messages = [r.getMessage() for r in caplog.records]
    assert any(m.startswith("Can`t load config t.skip `file:%s/t.skip-defaults.yaml`: " % home) for m in messages)
    assert any("t.skip.yaml`" in m and "python/object/apply" in m for m in messages)


def test_python_tags_are_refused_in_defaults_too():
    with pytest.raises(yaml.YAMLError):
        Config("t.refuse", "pid: !!python/object/apply:os.getpid []")
    data = kconfig._parse("a: !!python/dict {b: 1}")
    assert isinstance(data["a"], ConfigDict) and data.a.b == 1


def _expressionFile(home, name, mode, owner=None):
    path = _write(home / ("%s.yaml" % name), "value: !vq!ev 6 * 7\nplain: 1\n", mode)
    if owner is not None:
        os.chown(str(path), owner, owner)
    return path


@pytest.mark.parametrize("mode, foreign, loaded", [
    (0o644, False, True),
    (0o664, False, True),
    (0o646, False, False),
    (0o644, True, False),
])
def test_expressions_only_from_files_that_others_cannot_change(home, caplog, mode, foreign, loaded):
    if foreign and os.geteuid() != 0:
        pytest.skip("needs root to give a file to another user")
    name = "t.trust%o%d" % (mode, foreign)
    _expressionFile(home, name, mode, 65534 if foreign else None)
    cfg = Config(name, searchDeployments=[])
    with caplog.at_level("WARNING", logger="vq.vantry.util.config"):
        cfg.load()
    if loaded:
        assert cfg.value == 42 and cfg.plain == 1
    else:
        assert "value" not in cfg.data and "plain" not in cfg.data
        assert any(r.getMessage().startswith("Can`t load config %s " % name) for r in caplog.records)


def test_plain_values_load_from_any_file(home):
    _write(home / "t.plain.yaml", "plain: 2\n", 0o666)
    assert Config("t.plain", searchDeployments=[]).plain == 2


def test_evaluation_runs_once_and_failures_keep_the_data(home):
    calls = []
    kconfig._testCounter = lambda: calls.append(1) or len(calls)
    cfg = Config("t.once", "n: !vq!ev kernel.util.config._testCounter()", searchDeployments=[])
    assert cfg.n == 1
    cfg.load(doReload=True)
    assert cfg.n == 1 and calls == [1]
    broken = Config("t.broken", "a: 1\nb: !vq!ev missing_name", searchDeployments=[])
    with pytest.raises(NameError):
        broken.load()
    assert broken.a == 1 and isinstance(broken.b.__dict__["obj"], kconfig.EvaluateValue)


def test_unknown_load_order_entries_are_logged(caplog):
    cfg = Config("t.order2", "a: 1", searchDeployments=[], loadOrder=("defaults", "bogus"))
    with caplog.at_level("WARNING", logger="vq.vantry.util.config"):
        assert cfg.a == 1
    assert "Unknown option in config load order t.order2: bogus" in caplog.text


def test_deployments_grow_from_distribution_metadata():
    class Distribution(object):
        def __init__(self, text):
            self.text = text

        def get_metadata(self, name):
            assert name == "deployments.yaml"
            return self.text

    before = list(kconfig.deployments())
    kconfig.extendDeployments(Distribution("[test-dep-a, test-dep-b]"))
    kconfig.extendDeployments(Distribution("!!python/object/apply:os.getpid []"))
    kconfig.extendDeployments(Distribution(""))
    assert kconfig.deployments()[len(before):] == ["test-dep-a", "test-dep-b"]
    assert Config("n").deployments[-2:] == ["test-dep-a", "test-dep-b"]
    del kconfig.deployments()[len(before):]


@pytest.mark.parametrize("url, error", [
    ("nope:x", "Unknown URI scheme: nope:x"),
    ("about:other", "Unknown URI in about: about:other"),
    ("pkg_resources:etc/x.yaml", "No package name in URI and no package specified"),
])
def test_uri_loader_errors(url, error):
    from kernel.util.net import uriloader
    with pytest.raises(RuntimeError, match=error):
        uriloader.load(url)


@pytest.fixture
def disk_package(tmp_path, monkeypatch):
    """A package on disk with a configuration layer in its etc directory."""
    package = tmp_path / "ktpkg"
    (package / "etc").mkdir(parents=True)
    (package / "__init__.py").write_text("")
    (package / "etc" / "t.pkg-defaults.yaml").write_text("fromPackage: !vq!ev 2 + 3\n")
    monkeypatch.syspath_prepend(str(tmp_path))
    yield "ktpkg"
    sys.modules.pop("ktpkg", None)


def test_uri_loader_reads_files_and_package_resources(tmp_path, disk_package):
    from kernel.util.net import uriloader
    (tmp_path / "f").write_bytes(b"data")
    assert uriloader.load("file:%s/f" % tmp_path) == b"data"
    with uriloader.load("FILE:%s/f" % tmp_path, as_stream=True) as stream:
        assert stream.read() == b"data"
    assert uriloader.load("about:blank") is None
    assert uriloader.load("pkg_resources:ktpkg@etc/t.pkg-defaults.yaml").startswith(b"fromPackage")
    assert uriloader.load("pkg_resources:etc/t.pkg-defaults.yaml", default_package="ktpkg")
    with pytest.raises(ImportError):
        uriloader.load("pkg_resources:no.such.package@x")
    with pytest.raises(EnvironmentError):
        uriloader.load("pkg_resources:etc/missing", default_package="ktpkg")


def test_package_layer(disk_package, home):
    cfg = Config("t.pkg", searchPackages=[disk_package, "no.such.package"], searchDeployments=[])
    assert cfg.fromPackage == 5


def test_debug_switches_are_off():
    from kernel.config import DebugConfig
    values = [v for c in (DebugConfig.Overrides, DebugConfig.Shortcuts) for k, v in vars(c).items()
              if not k.startswith("__")]
    assert values and all(v is False or v == -1 for v in values)
