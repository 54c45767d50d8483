"""drovik.common.config: the settings registry over the embedded defaults."""

import logging
import os
import sys

import pytest
import yaml

from drovik.common import config
from drovik.common.config import Registry, RegistryBase

from __tests__.drovik.common.tests import fakes


@pytest.fixture
def settings(monkeypatch, tmp_path):
    def apply(data):
        return fakes.use_settings(monkeypatch, tmp_path, data)
    monkeypatch.delenv("DROVIK_CONFIG", raising=False)
    fakes.reset_registry()
    yield apply
    fakes.reset_registry()


def test_defaults_come_from_the_executable(settings, tmp_path, monkeypatch, caplog):
    assert getattr(sys, "is_standalone_binary", False)
    monkeypatch.chdir(tmp_path)  # no settings file on disk anywhere near
    assert Registry.CONFIG_ENV_VAR == "DROVIK_CONFIG" and Registry().custom is None
    with caplog.at_level(logging.DEBUG, logger="drovik.common.config"):
        registry = Registry()
        assert registry.version.actual == 18 and registry.version.current == 0
    assert "Loading registry data from torvane resource 'drovik/etc/.settings.yaml'" in caplog.text
    assert registry.client.tasks.data_dir == "/place/drovik-data/tasks"
    assert registry.client.phazotron.sockname == "/opt/drovik/run/phazotron.sock"
    assert registry.common.brenn.access_token == "file:///home/zomb-drovik/.brenntool_access_token"
    assert registry.client.log.root == "/var/log/drovik" and registry.client.port == 13579
    assert registry.common.installation == "LOCAL" and registry.server.web.address.show_port is True
    assert registry.client.rest_url is None and registry.server.auth.oauth.apps.api.client_secret is None
    assert registry.this.id == registry.this.fqdn.split(".")[0] and registry.this.dc == "unk"
    assert registry.this.system.family == "linux" and registry.this.cpu.cores == os.cpu_count()


@pytest.mark.parametrize("module", ["drovik.common.config", "drovik.agentr.config", "drovik.taskbox.config"])
def test_defaults_are_read_in_a_removed_working_directory(settings, tmp_path, module):
    import importlib
    registry_class = importlib.import_module(module).Registry
    settings({"client": {"port": 4321}})  # the installation's file, by its absolute path
    gone = tmp_path / "gone"
    gone.mkdir()
    here = os.getcwd()
    del registry_class.instance  # a first read: no registry, nothing cached
    os.chdir(gone)
    try:
        gone.rmdir()
        client = registry_class().root().client
    finally:
        os.chdir(here)
        del registry_class.instance
    assert client.tasks.data_dir == "/place/drovik-data/tasks" and client.port == 4321


def test_custom_file_overrides_and_this(settings):
    settings({"client": {"dirs": {"data": "/data"}, "tags": ["SSD"]}, "this": {"dc": "nth", "fqdn": "h1.example"},
              "common": {"installation": "TEST"}})
    registry = Registry()
    assert registry.client.tasks.data_dir == "/data/tasks"
    assert registry.this.dc == "nth" and registry.this.fqdn == "h1.example" and registry.client.tags == ["SSD"]
    assert registry.common.installation == "TEST"
    registry.reload()
    assert "client" not in registry.__dict__


def test_merge_replaces_lists_and_keeps_other_keys():
    result = RegistryBase.query({"a": {"c": [2], "d": 3}}, base={"a": {"b": 1, "c": [1]}}, as_dict=True)
    assert result == {"a": {"b": 1, "c": [2], "d": 3}}
    assert RegistryBase.query({"t": (1, 2)}, as_dict=True) == {"t": [1, 2]}


def test_placeholders():
    data = {"path_sep": "/", "client": {"dirs": {"data": "/place/drovik-data"},
                                        "tasks": {"data_dir": "${client.dirs.data}${path_sep}tasks"}},
            "x": ["${client.tasks.data_dir}", {"y": "${path_sep}${path_sep}"}]}
    result = RegistryBase.query(data, as_dict=True)
    assert result["client"]["tasks"]["data_dir"] == "/place/drovik-data/tasks"
    assert result["x"] == ["/place/drovik-data/tasks", {"y": "//"}]
    # Placeholders resolve from the selected subsection, which has no client.dirs.
    with pytest.raises(KeyError):
        RegistryBase.query(data, subsection="client.tasks")
    raw = RegistryBase.query(data, subsection="client.tasks", evaluate=False, as_dict=True)
    assert raw == {"data_dir": "${client.dirs.data}${path_sep}tasks"}


@pytest.mark.parametrize("data, error", [
    ({"a": "${a}"}, config.PlaceholderCycle),
    ({"a": "x${b}", "b": "${c}/y", "c": "${a}"}, config.PlaceholderCycle),
    ({"a": "${b.c}"}, KeyError),
    ({"a": "${b.c}", "b": 1}, TypeError),
])
def test_placeholder_errors(data, error):
    with pytest.raises(error):
        RegistryBase.query(data)


def test_views_escape_keys_and_copy():
    view = RegistryBase.query({"max-size": 1, "1st-key": {"x": 2}, "plain": [1]})
    assert view.max_size == 1 and view._st_key.x == 2 and dict(view)["max-size"] == 1
    assert isinstance(view._st_key, RegistryBase.Config) and isinstance(view["1st-key"], dict)
    assert not hasattr(view, "__dict__")
    assert view.copy() == view and view.copy()._st_key.x == 2
    with pytest.raises(TypeError, match="not an identifier detected"):
        RegistryBase.query({"a b": 1}, fix_keys=False)
    with pytest.raises(KeyError):
        RegistryBase.query({"a": {}}, subsection="a.b")
    assert dict(RegistryBase.query({"a": {"b": 1}}, subsection="a", overrides={"c.d": 2, "b": 3}, as_dict=True)) == {
        "b": 3, "c": {"d": 2}}


def test_file_cache_rechecks_after_ten_seconds(tmp_path, monkeypatch):
    path = str(tmp_path / "s.yaml")
    with open(path, "w") as f:
        f.write("a: 1\n")
    os.utime(path, (1000, 1000))
    now = [5000.0]
    monkeypatch.setattr(config.time, "time", lambda: now[0])
    registry = RegistryBase.__new__(RegistryBase)
    RegistryBase.__init__(registry)
    monkeypatch.setattr(config, "_inside_the_binary", lambda: False)
    assert registry.load(path).data == {"a": 1}
    with open(path, "w") as f:
        f.write("a: 2\n")
    os.utime(path, (1000, 1000))
    now[0] += 9
    assert registry.load(path).data == {"a": 1}     # trusted for ten seconds
    now[0] += 2
    assert registry.load(path).data == {"a": 1}     # not newer than when loaded
    os.utime(path, (1001, 1001))
    assert registry.load(path).data == {"a": 2}
    assert registry.load(path, base={"b": 1}).data == {"a": 2}  # cached, base not merged again


def test_settings_files_are_read_with_the_safe_loader(settings, tmp_path):
    marker = tmp_path / "ran"
    path = tmp_path / "evil.yaml"
    path.write_text("a: !!python/object/apply:os.system ['touch {}']\n".format(marker))
    registry = RegistryBase.__new__(RegistryBase)
    RegistryBase.__init__(registry)
    with pytest.raises(config.SettingsFileError, match="could not determine a constructor") as info:
        registry.load(str(path))
    assert isinstance(info.value.__cause__, yaml.YAMLError)
    assert not marker.exists()


@pytest.mark.parametrize("content, problem", [
    (b"client: {port: 1\n", "is not valid YAML"),
    (b"client:\n  port: 1\n tags: [A]\n", "is not valid YAML"),
    (b"client: \x80\n", "is not valid YAML"),
    (b"--- {a: 1}\n--- {b: 2}\n", "is not valid YAML"),
    (b"- client\n- server\n", "holds a YAML list, not a map of settings"),
    (b"client\n", "holds a YAML scalar, not a map of settings"),
    (b"17\n", "holds a YAML scalar, not a map of settings"),
    (b"false\n", "holds a YAML scalar, not a map of settings"),
    (b"client:\n  since: 2001-13-45\n", "is not valid YAML"),
    (b"client: {port: !!int abc}\n", "is not valid YAML"),
    (b"client: {port: !!int ''}\n", "is not valid YAML"),
    (b"client: !!bool maybe\n", "is not valid YAML"),
    (b"client: !!timestamp soon\n", "is not valid YAML"),
], ids=["unclosed", "indentation", "not UTF-8", "two documents", "list", "word", "number", "false",
        "no such date", "not an int", "empty int", "not a bool", "not a timestamp"])
def test_a_bad_settings_file_is_named_in_its_error(settings, tmp_path, monkeypatch, content, problem):
    path = tmp_path / "custom.yaml"
    path.write_bytes(content)
    monkeypatch.setenv("DROVIK_CONFIG", str(path))
    with pytest.raises(config.SettingsFileError) as info:
        Registry().client
    message = str(info.value)
    assert message.startswith("Settings file {!r} ".format(str(path))) and problem in message
    assert "<byte string>" not in message and "<file>" not in message
    if problem == "is not valid YAML":
        assert 'in "{}"'.format(path) in message     # where in the file, by its name


def test_an_empty_settings_file_sets_nothing(settings, tmp_path, monkeypatch):
    path = tmp_path / "custom.yaml"
    path.write_bytes(b"# nothing set here\n")
    monkeypatch.setenv("DROVIK_CONFIG", str(path))
    assert Registry().client.port == 13579


def test_ensure_local_settings_defined(monkeypatch):
    monkeypatch.delenv("DROVIK_CONFIG", raising=False)
    monkeypatch.delenv("OTHER_CONFIG", raising=False)
    with pytest.raises(RuntimeError, match="env 'DROVIK_CONFIG' should be defined"):
        config.ensure_local_settings_defined()
    monkeypatch.setenv("OTHER_CONFIG", "/etc/x.yaml")
    assert config.ensure_local_settings_defined(["DROVIK_CONFIG", "OTHER_CONFIG"]) == "/etc/x.yaml"
