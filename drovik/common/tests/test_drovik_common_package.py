"""The drovik.common package: lazy aliases, the legacy import hook and deferred values."""

import sys
import types

import pytest

import drovik.common
from drovik.common import import_hook
from drovik.common.lazy import Deferred, DeferredProxy, LazyLoader


def test_every_alias_is_bound_and_resolves_on_first_use():
    assert drovik.common.__revision__ == 0
    for name in drovik.common._ALIASES:
        assert isinstance(drovik.common.__dict__[name], types.ModuleType), name
    assert len(drovik.common._ALIASES) == 52

    drovik.common.__dict__["lazy"] = drovik.common.AliasModule("drovik.common.lazy")
    alias = drovik.common.lazy
    assert repr(alias) == "<AliasModule 'drovik.common.lazy'>"
    assert alias.Deferred is Deferred
    # The real module replaced the alias.
    assert drovik.common.lazy is sys.modules["drovik.common.lazy"]


def test_alias_of_a_missing_module_fails_only_when_used():
    alias = drovik.common.AliasModule("drovik.common.quicksearch")
    assert not isinstance(alias, int) and isinstance(alias, drovik.common.AliasModule)
    with pytest.raises(ImportError):
        alias.anything


def test_alias_forwards_attribute_writes_and_deletes():
    alias = drovik.common.AliasModule("drovik.common.lazy")
    alias.some_flag = 5
    assert sys.modules["drovik.common.lazy"].some_flag == 5
    del alias.some_flag
    assert not hasattr(sys.modules["drovik.common.lazy"], "some_flag")


def test_lookup_module_finds_either_name(monkeypatch):
    fs = types.ModuleType("common.not_a_real_module")
    monkeypatch.setitem(sys.modules, "common.not_a_real_module", fs)
    assert import_hook.lookup_module("drovik.common.not_a_real_module") is fs
    other = types.ModuleType("drovik.common.xyz")
    monkeypatch.setitem(sys.modules, "drovik.common.xyz", other)
    assert import_hook.lookup_module("common.xyz") is other
    with pytest.raises(KeyError) as error:
        import_hook.lookup_module("common.nowhere")
    assert error.value.args == ("common.nowhere",)


def test_package_importer_names_and_equality():
    importer = import_hook.PackageImporter("drovik")
    assert importer.realname("drovik") == "__init__"
    assert importer.realname("drovik.common.fs") == "common.fs"
    assert importer == import_hook.PackageImporter("drovik")
    assert importer != import_hook.PackageImporter("other")
    assert importer.find_module("elsewhere.mod") is None
    assert importer.find_module("drovik.no_such_module_here") is None


@pytest.mark.parametrize("inside, expected", [(True, 0), (False, 1)])
def test_setup_drovik_namespace_installs_one_importer(monkeypatch, inside, expected):
    system = types.ModuleType("drovik.common.system")
    system.inside_the_binary = lambda: inside
    monkeypatch.setitem(sys.modules, "drovik.common.system", system)
    monkeypatch.setattr(sys, "meta_path", list(sys.meta_path))
    before = len(sys.meta_path)
    import_hook.setup_drovik_namespace()
    import_hook.setup_drovik_namespace()
    importers = [f for f in sys.meta_path if f == import_hook.PackageImporter("drovik")]
    assert len(importers) == expected
    assert len(sys.meta_path) == before + expected
    if expected:
        assert sys.meta_path[0] == import_hook.PackageImporter("drovik")


def test_deferred_builds_once_even_a_none():
    calls = []
    deferred = Deferred(lambda: calls.append(1), "value")
    assert deferred() is None
    assert deferred() is None
    assert calls == [1]
    assert repr(deferred) == "<Deferred:value>"


def test_deferred_proxy_builds_on_first_use_and_forwards():
    calls = []

    def build():
        calls.append(1)
        return {"a": 1}

    proxy = DeferredProxy(build)
    assert calls == []
    assert proxy["a"] == 1
    assert "a" in proxy
    proxy["b"] = 2
    assert sorted(proxy) == ["a", "b"]
    assert proxy.get("b") == 2
    assert calls == [1]


def test_lazy_loader_targets_a_module_or_a_symbol():
    assert LazyLoader("os.path").join("a", "b") == "a/b"
    assert LazyLoader("os.path", "join")("a", "b") == "a/b"
