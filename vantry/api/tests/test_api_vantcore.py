"""api.vantcore against a loopback fake of the core service manager: the
registry, remote operations, service states, the install-root search and
the services' API descriptors."""

import errno
import fcntl
import os
import sys

import pytest

from api import vantcore
from api.vantcore import errors, moduletools, utils
from __tests__.api.tests import fakes
from library.python.testing.trees import accounts, set_access_acl


@pytest.fixture
def suite(tmp_path, monkeypatch):
    s = fakes.Suite(tmp_path, monkeypatch)
    yield s
    s.close()


REGISTRY = {
    "config": {"top": 1},
    "subsections": {
        "a": {"config": {"x": 1}, "subsections": {"b": {"config": {"y": 2}, "net": 5}}},
        "s": {"config": {"net": 7, "keep": 1}},
    },
}


def test_query_section_paths(suite):
    with pytest.raises(errors.ConfigNotReadyError, match="config is not ready yet"):
        vantcore.query_section([])
    suite.registry(REGISTRY)
    assert vantcore.query_section([], as_dict=True) == REGISTRY
    assert vantcore.query_section(["a", "b"], as_dict=True) == {"config": {"y": 2}, "net": 5}
    with pytest.raises(errors.PathError, match=r"unknown path: \['a', 'zz'\]"):
        vantcore.query_section(["a", "zz"])


@pytest.mark.parametrize("overrides, net", [
    ({"net.mode": 1}, {"mode": 1}),
    ({"config.net.mode": "x", "net.a.b": 2}, {"a": {"b": 2}}),
])
def test_query_section_overrides_replace_non_mappings(suite, overrides, net):
    suite.registry(REGISTRY)
    result = vantcore.query_section(["a", "b"], overrides=overrides, as_dict=True)
    assert result["net"] == net


def test_query_section_merges_base_and_override_files(suite):
    suite.registry(REGISTRY)
    overrides = os.path.join(suite.data, "conf", "overrides.d")
    fakes.write_yaml(os.path.join(overrides, "20.yaml"), {"subsections": {"s": {"config": {"net": 20}}}})
    fakes.write_yaml(os.path.join(overrides, "10.yaml"), {"subsections": {"s": {"config": {"net": 10, "new": 1}}}})
    fakes.write_yaml(os.path.join(overrides, "notes.txt"), {"subsections": {"s": {"config": {"net": 99}}}})
    with open(os.path.join(overrides, "15.yaml"), "w") as f:
        f.write("{broken: [")
    with open(os.path.join(overrides, "16.yaml"), "w") as f:
        f.write("- a list\n")
    result = vantcore.query_section(["s"], base={"config": {"base": 1, "keep": 0}})
    assert result.config.net == 20 and result.config.new == 1 and result.config.keep == 1
    assert result.config.base == 1 and isinstance(result, utils.Config)


def test_broken_registry(suite):
    with open(os.path.join(suite.data, "conf", "actual.yaml"), "w") as f:
        f.write("{broken: [")
    with pytest.raises(errors.PathError, match="config is broken: "):
        vantcore.query_section([])


@pytest.mark.parametrize("base, other, expected", [
    ({"a": {"b": 1, "c": 2}}, {"a": {"b": 3}}, {"a": {"b": 3, "c": 2}}),
    (None, {"a": 1}, {"a": 1}),
    ({"a": 1}, 5, 5),
    ({"a": 1}, {"a": {"x": 1}}, {"a": {"x": 1}}),
    ({"a": {"x": 1}}, {"a": 2}, {"a": 2}),
])
def test_merge_recursive(base, other, expected):
    import copy
    before = copy.deepcopy((base, other))
    result = utils.merge_recursive(base, other)
    assert result == expected and (base, other) == before
    if isinstance(other, dict):
        assert result is not other


def test_dict2slotted():
    obj = utils.dict2slotted({"1a-b": {"c": 1}, "": 2, "ok": [1]})
    assert obj._a_b.c == 1 and obj["1a-b"] == {"c": 1} and obj._ == 2 and obj.ok == [1]
    assert isinstance(obj, utils.Config) and isinstance(obj._a_b, utils.Config)
    with pytest.raises(AttributeError):
        obj.other = 1
    with pytest.raises(TypeError, match="Unable to set .* as class slots: not an identifier detected."):
        utils.dict2slotted({"1a": 1}, fix_keys=False)


@pytest.mark.parametrize("seconds, text", [
    (0.25, "250ms"), (59.9, "59s"), (125, "2m05s"), (3725, "1h02m05s"), (90061, "1d01h01m01s"), (-1, ""),
    (0, "0ms"), (60, "1m00s"),
])
def test_human_time(seconds, text):
    assert utils.human_time(seconds) == text


class CallFail(Exception):
    pass


class CallTimeout(Exception):
    pass


@pytest.mark.parametrize("raised, expected, text", [
    (OSError(errno.ECONNREFUSED, "refused"), errors.NotRunningError, "refused"),
    (FileNotFoundError(errno.ENOENT, "no socket"), errors.NotRunningError, "no socket"),
    (OSError(errno.EPERM, "perm"), PermissionError, "perm"),
    (errors.NamespaceError("ns"), errors.NamespaceError, "ns"),
    (CallFail(1, 2, 3, errors.AuthorizationError("denied")), errors.AuthorizationError, "denied"),
    (CallTimeout("slow"), errors.CallTimeout, "slow"),
    (KeyError("k"), errors.VantcoreError, "KeyError: k"),
    (errors.PathError("p"), errors.VantcoreError, "p"),
    (ValueError("v"), errors.VantcoreError, "v"),
])
def test_wrap_exception(raised, expected, text):
    @utils.wrap_exception(errors.NamespaceError, "Nothing")
    def operation():
        raise raised

    with pytest.raises(Exception) as info:
        operation()
    assert type(info.value) is expected and text in str(info.value)
    assert info.value.__traceback__.tb_next is not None


def test_remote_operations(suite):
    manager = suite.start()
    manager.handlers["get_stats"] = lambda: {"uptime": 5}
    manager.handlers["start_services"] = lambda namespace, services, timeout: namespace == "vantry"
    manager.handlers["stop_services"] = lambda **kw: (_ for _ in ()).throw(errors.AuthorizationError("denied"))
    manager.handlers["pause"] = lambda: (_ for _ in ()).throw(TimeoutError())
    sm = vantcore.ServiceManager(gevent=False)
    assert sm.get_stats() == {"uptime": 5}
    assert sm.start_services("vantry", ["a"], timeout=5) is True
    assert manager.calls[-1] == ("start_services", {"namespace": "vantry", "services": ["a"], "timeout": 5}, 15)
    assert sm.install_tgz("vantry", "pkg.tgz")
    assert manager.calls[-1][1]["path"] == os.path.abspath("pkg.tgz") and manager.calls[-1][2] == 310
    with pytest.raises(errors.AuthorizationError, match="denied"):
        sm.stop_services("vantry")
    with pytest.raises(errors.CallTimeout):
        vantcore.Registry(gevent=False).pause_update()
    assert type(vantcore.Registry(gevent=True).client).flavour == "gevent"


def test_manager_not_running(suite):
    with pytest.raises(errors.NotRunningError):
        vantcore.ServiceManager(gevent=False).get_stats()


def test_client_choice_follows_the_user_setting(suite, monkeypatch):
    import api.config
    monkeypatch.setattr(api.config.Config, "useGevent", True)
    assert type(vantcore.ServiceManager().client).flavour == "gevent"


STATE = {
    "__version__": 3,
    "vantry": {"services": [{"service": "a", "state": "RUNNING", "meta": {"version": "1.2"},
                             "state_start_time": 0},
                            {"service": "b", "state": "STOPPED", "meta": {}}]},
    "other": {"services": []},
}


@pytest.fixture
def state(suite):
    path = os.path.join(suite.data, "vantcore.state")
    fakes.write_yaml(path, STATE)
    holder = open(path)
    fcntl.flock(holder, fcntl.LOCK_EX)
    yield path
    holder.close()


def test_check_services(suite, state):
    sm = vantcore.ServiceManager(gevent=False)
    assert sm.check_services("vantry") == {"a": ("RUNNING", "1.2"), "b": ("STOPPED", None)}
    assert sm.check_services("vantry", ["b"]) == {"b": ("STOPPED", None)}
    fresh = sm.check_services("vantry", ["a", "b"], new_format=True)
    assert fresh["a"]["state"] == "RUNNING" and fresh["a"]["state_uptime"].endswith("s")
    assert fresh["b"] == {"state": "STOPPED", "version": None, "state_uptime": ""}
    with pytest.raises(errors.VantcoreError, match=r"Service\(s\): \['zz'\] not found in this namespace"):
        sm.check_services("vantry", ["a", "zz"])
    with pytest.raises(errors.VantcoreError, match="namespace 'nope' not found"):
        sm.check_services("nope")
    assert sorted(sm.list_namespaces()) == ["other", "vantry"]
    assert sm.list_services("vantry") == ["a", "b"]
    with pytest.raises(errors.NamespaceError):
        sm.list_services("nope")


def test_check_services_needs_a_locked_fresh_state(suite):
    sm = vantcore.ServiceManager(gevent=False)
    with pytest.raises(errors.VantcoreError, match="state file with services is not available"):
        sm.check_services("vantry")
    path = os.path.join(suite.data, "vantcore.state")
    fakes.write_yaml(path, STATE)
    with pytest.raises(errors.VantcoreError) as info:
        sm.check_services("vantry")
    assert str(info.value) == ("cannot read list of services, state-file is not readable: "
                               "file is not locked, vantcore probably is not running")
    os.utime(path, (1, 1))
    with pytest.raises(errors.VantcoreError, match="state file is older than boot time, data is not reliable"):
        sm.check_services("vantry")
    fakes.write_yaml(path, ["not", "a", "mapping"])
    with pytest.raises(errors.VantcoreError, match=r"vantcore state is corrupted \(dict expected, got list\)"):
        sm.list_namespaces()


def _fakeModulePath(base):
    return os.path.join(base, "vantry", "api", "vantcore", "utils.py")


def test_install_root_search_skips_foreign_and_open_directories(tmp_path, monkeypatch):
    found = tmp_path / "vantry" / "vantcore"
    found.mkdir(parents=True)
    module = _fakeModulePath(str(tmp_path))
    assert utils._findUp(module, 2, "none") == str(found)
    os.chmod(str(found), 0o777)
    with pytest.raises(RuntimeError, match="Cannot find vantcore root dir"):
        utils._findUp(module, 2, "Cannot find vantcore root dir")
    os.chmod(str(found), 0o755)
    if os.geteuid() == 0:
        os.chown(str(found), 65534, 65534)
        with pytest.raises(RuntimeError):
            utils._findUp(module, 2, "none")


@pytest.mark.parametrize("mode, named, above, taken", [
    (0o755, None, None, True),
    (0o775, None, None, True),
    (0o777, None, None, False),
    (0o775, [("user", 4242, 7)], None, False),
    (0o775, [("group", 4244, 7)], None, False),
    (0o755, [("user", 4242, 7)], None, True),
    # the directory that holds it (mode, owner, group): whoever may rename it there may put another in its place
    (0o755, None, (0o777, None, None), False),
    (0o755, None, (0o1777, None, None), True),
    (0o755, None, (0o755, 4242, 4242), False),
    (0o755, None, (0o775, None, 4244), False),
    (0o755, None, (0o775, None, None), True),
], ids=["closed", "group-of-this-user-alone", "open-to-all", "acl-for-another-user", "acl-for-a-shared-group",
        "acl-masked", "below-a-directory-open-to-all", "below-a-sticky-directory-open-to-all",
        "below-another-users-directory", "below-a-directory-of-a-shared-group", "below-a-directory-of-this-users-group"])
def test_install_root_and_import_paths_only_where_no_other_user_can_change_them(tmp_path, mode, named, above, taken):
    # this user's group holds it alone; another user is in the group 4244
    uid, gid = os.geteuid(), os.getegid()
    users = {"me": (uid, gid), "other": (4242, 4242)}
    groups = {"me": (gid, []), "other": (4242, []), "shared": (4244, ["other"])}
    found = tmp_path / "vantry" / "vantcore"
    found.mkdir(parents=True)
    os.chmod(str(found), mode)
    if named is not None:
        set_access_acl(str(found), mode, named)
    if above is not None:
        above_mode, owner, group = above
        if (owner is not None or group is not None) and os.geteuid() != 0:
            pytest.skip("only root gives a directory to another user or group")
        os.chown(str(found.parent), uid if owner is None else owner, gid if group is None else group)
        os.chmod(str(found.parent), above_mode)
    module = _fakeModulePath(str(tmp_path))
    with accounts(users, groups):
        assert moduletools._acceptedPath(str(found)) == taken
        if taken:
            assert utils._findUp(module, 2, "none") == str(found)
        else:
            with pytest.raises(RuntimeError, match="none"):
                utils._findUp(module, 2, "none")


def test_install_root_is_never_searched_from_the_current_directory(tmp_path, monkeypatch):
    (tmp_path / "vantry" / "vantcore").mkdir(parents=True)
    (tmp_path / "vantcore").mkdir()
    monkeypatch.chdir(str(tmp_path))
    relative = "vantry/api/vantcore/utils.py"
    assert utils._moduleCandidates(relative)[0] == "/vantry/api/vantcore/utils.py"
    if not os.path.exists("/vantry/vantcore") and not os.path.exists("/vantcore"):
        with pytest.raises(RuntimeError, match="Cannot find vantcore data dir"):
            utils._findUp(relative, 4, "Cannot find vantcore data dir")


def test_environment_gives_the_roots(suite, monkeypatch):
    assert utils.get_vantcore_root() == suite.root and utils.get_data_root() == suite.data
    assert utils.get_sock_path() == suite.sock
    if not os.path.exists("/vantry"):
        monkeypatch.setenv("VANTCORE_DATA_PATH", suite.data + "-missing")
        with pytest.raises(RuntimeError, match="Cannot find vantcore data dir"):
            utils.get_data_root()


PYTHON_API = '''
class Service(object):
    def __init__(self, *args, **kwargs):
        self.args, self.kwargs = args, kwargs

def make(*args, **kwargs):
    return Service(*args, **kwargs)
'''


@pytest.fixture
def apis(suite, tmp_path):
    lib = str(tmp_path / "pyapi")
    fakes.write_module(lib, "kt_service_api", PYTHON_API)
    yield lib
    sys.modules.pop("kt_service_api", None)
    while lib in sys.path:
        sys.path.remove(lib)


@pytest.mark.parametrize("descriptor, check", [
    ({"module": "kt_service_api"}, lambda r: r.__name__ == "kt_service_api"),
    ({"module": "kt_service_api", "object": "Service"}, lambda r: r.__name__ == "Service"),
    ({"module": "kt_service_api", "object": "make", "call": True, "args": [1], "kwargs": {"k": 2}},
     lambda r: (r.args, r.kwargs) == ((1,), {"k": 2})),
    ({"module": "kt_service_api", "call": True}, lambda r: r.__name__ == "kt_service_api"),
])
def test_python_api_descriptors(suite, apis, descriptor, check):
    descriptor = dict(descriptor, import_paths=[apis])
    fakes.write_api(suite.data, "vantry", "svc", {"python": descriptor})
    result = vantcore.ServiceManager(gevent=False).get_service_python_api("vantry", "svc")
    assert check(result) and sys.path[0] == apis


@pytest.mark.parametrize("api, message", [
    (None, r"Service 'vantry'/'none' has no python API \(.*API for 'vantry'/'none' not found"),
    ({"python": {"module": "m", "import_paths": "x"}}, r"Service 'vantry'/'none' has malformed python API$"),
    ({"python": {"import_paths": []}}, r"Service 'vantry'/'none' has malformed python API$"),
    ({"other": {}}, r"has no python API \(.*API kind 'python' not found"),
    ({"python": {"module": "kt_no_such_module"}}, r"has malformed python API: ModuleNotFoundError"),
])
def test_python_api_failures(suite, api, message):
    fakes.write_api(suite.data, "vantry", "none", api)
    with pytest.raises(ImportError, match=message):
        vantcore.ServiceManager(gevent=False).get_service_python_api("vantry", "none")


def test_python_api_of_a_missing_namespace(suite):
    with pytest.raises(ImportError, match=r"has no python API \(namespace 'ghost' not found\)"):
        vantcore.ServiceManager(gevent=False).get_service_python_api("ghost", "svc")
    with pytest.raises(errors.NamespaceError):
        vantcore.ServiceManager(gevent=False).get_service_api("ghost", "svc", "python")


def test_import_paths_open_to_others_are_refused(suite, apis):
    os.chmod(apis, 0o777)
    fakes.write_api(suite.data, "vantry", "svc", {"python": {"module": "kt_service_api", "import_paths": [apis]}})
    with pytest.raises(ImportError, match="has malformed python API"):
        vantcore.ServiceManager(gevent=False).get_service_python_api("vantry", "svc")
    assert apis not in sys.path


def test_fake_namespaces_and_proxy_packages(tmp_path):
    moduletools._register_namespaces({"ktns.inner": str(tmp_path)})
    assert sys.modules["ktns"].inner is sys.modules["ktns.inner"]
    assert sys.modules["ktns.inner"].__path__ == [str(tmp_path)] and sys.modules["ktns"].__path__ == []
    assert sys.modules["ktns"].__doc__ == "Fake module generated by vantcore"
    moduletools._register_proxy_packages({"kernel.util.misc": "ktproxy.misc"})
    import kernel.util.misc
    assert sys.modules["ktproxy.misc"].size2str is kernel.util.misc.size2str
    assert "size2str" in dir(sys.modules["ktproxy.misc"])
    loader = sys.modules["ktproxy.misc"].__loader__
    assert loader.load_module("ktproxy.misc") is sys.modules["ktproxy.misc"]


def test_failing_requirement_is_a_vantcore_error(suite, apis):
    fakes.write_api(suite.data, "vantry", "svc", {"python": {"module": "kt_service_api", "import_paths": [apis],
                                                             "requires": ["kt-no-such-distribution>=1"]}})
    with pytest.raises(errors.VantcoreError):
        vantcore.ServiceManager(gevent=False).get_service_python_api("vantry", "svc")


def test_service_fields(suite):
    fakes.write_api(suite.data, "vantry", "svc", fields={"raw": {"port": "{{p}}"}, "rendered": {"port": 80}})
    sm = vantcore.ServiceManager(gevent=False)
    assert sm.get_service_field("vantry", "svc", "port") == 80
    assert sm.get_service_field("vantry", "svc", "port", raw=True) == "{{p}}"
    with pytest.raises(errors.VantcoreError, match="KeyError: nope"):
        sm.get_service_field("vantry", "svc", "nope")
    with pytest.raises(errors.VantcoreError, match="KeyError: Vantcore is not running, cannot get api for 'vantry'/'x'"):
        sm.get_service_field("vantry", "x", "port")
    manager = suite.start()
    manager.handlers["get_service_field"] = lambda namespace, service, field, raw: \
        {"port": 81}[field] if service == "y" else (_ for _ in ()).throw(KeyError(service))
    assert sm.get_service_field("vantry", "y", "port") == 81
    assert manager.calls[-1][2] == 10
    with pytest.raises(errors.VantcoreError, match="KeyError: There's no service 'vantry'/'x' in vantcore"):
        sm.get_service_field("vantry", "x", "port", timeout=3)
