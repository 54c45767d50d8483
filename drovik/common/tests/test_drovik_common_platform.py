"""drovik.common platform, system and network: platform aliases and
compatibility, host facts and ports."""

import os
import platform as std_platform
import socket

import pytest

from drovik.common import network, platform, system
from drovik.common.system import CPU
from drovik.common.types.client import Query

from __tests__.drovik.common.tests import fakes

ARM_BIG_SUR = "darwin-20.2.0-arm64-arm-64bit"


@pytest.mark.parametrize("string, alias", [
    ("Linux-4.4.7-1.ng-x86_64-with-Ubuntu-18.04-bionic", "linux_ubuntu_18.04_bionic"),
    ("linux-5.4.0-x86_64-with-ubuntu-20.04-focal", "linux_ubuntu_20.04_focal"),
    ("Linux-3.2.0-48-generic-x86_64-with-Ubuntu-12.04-precise", "linux_ubuntu_12.04_precise"),
    ("linux-x86_64-with-debian-7-wheezy", "linux_ubuntu_12.04_precise"),
    ("linux-3.13.0-48-generic-aarch64-with-ubuntu-14.04-trusty", "linux_ubuntu_14.04_trusty_aarch64"),
    ("linux-4.1-aarch64-with-ubuntu-16.04-xenial", "linux-4.1-aarch64-with-ubuntu-16.04-xenial"),
    ("linux-3.10-x86_64-with-redhat-7.0", "linux_rhel"),
    ("Windows-10-10.0.19041-SP0", "win_nt"),
    ("osx_arm", "osx_arm"),
    ("CYGWIN_NT-6.1-x86_64", "win_nt"),     # "cygwin_nt-" holds "win_nt", which is looked for first
    ("darwin-99.0.0-x86_64-i386-64bit", "darwin-99.0.0-x86_64-i386-64bit"),
    (ARM_BIG_SUR, "osx_10.16_big_sur"),
    ("", ""),
])
def test_aliases(string, alias):
    assert platform.get_platform_alias(string) == alias


@pytest.mark.parametrize("binary, host, compatible", [
    ("linux_ubuntu_12.04_precise", "linux_ubuntu_16.04_xenial", True),
    ("linux_ubuntu_16.04_xenial", "linux_ubuntu_12.04_precise", False),
    ("linux_ubuntu_16.04_xenial", "osx_10.14_mojave", False),
    ("osx_10.13_high_sierra", "darwin-21.1.0-x86_64-i386-64bit", True),
    ("whatever", "whatever", True),
    ("plan9", "linux_ubuntu_16.04_xenial", None),
])
def test_binary_compatibility(binary, host, compatible):
    assert platform.is_binary_compatible(binary, host) is compatible


@pytest.mark.parametrize("string, family", [
    (ARM_BIG_SUR, "osx_arm"), ("darwin-99.0.0-x86_64-i386-64bit", "osx"), ("", "any"), ("linux", "linux"),
    ("linux-4.1-aarch64-with-ubuntu-16.04-xenial", "linux_arm"), ("freebsd-9.1-release-amd64-64bit-elf", "freebsd"),
    ("CYGWIN_NT-10.0", "win_nt"), ("windows-10", "win_nt"), ("linux_ubuntu_20.04_focal", "linux"),
])
def test_arch(string, family):
    assert platform.get_arch_from_platform(string) == family


def test_arch_refuses_unknown_platforms():
    with pytest.raises(ValueError, match="Unknown platform 'plan9'"):
        platform.get_arch_from_platform("plan9")


def test_platform_tables():
    assert platform.TAG_TO_PLATFORM["LINUX_FOCAL"] == "linux_ubuntu_20.04_focal"
    assert platform.TAG_TO_PLATFORM["OSX"] == "osx" and "osx_arm" not in platform.TAG_TO_PLATFORM.values()
    assert platform.PLATFORM_TO_TAG["osx_arm"] == Query.cast("OSX & M1")
    assert platform.SUB_PLATFORMS["win_nt"] == ["win_nt"] and len(platform.SUB_PLATFORMS["linux"]) == 6
    assert platform.LXC_PLATFORMS[0] == platform.DEFAULT_PLATFORM and len(platform.LXC_PLATFORMS) == 6
    assert "LINUX" in platform.PLATFORM_TAGS and platform.UbuntuRelease.JAMMY == "22.04"


def test_this_host():
    assert platform.on_linux() and not platform.on_windows() and not platform.on_osx()
    release = std_platform.freedesktop_os_release()
    full = platform.platform()
    assert full.startswith("Linux-" + std_platform.release()) and "-with-" + release["NAME"].split()[0] in full
    assert "-with-" not in platform.platform(terse=1)
    assert platform.dist_version() == release.get("VERSION_ID", "")
    assert platform.get_arch_from_platform(full) == "linux"


@pytest.mark.parametrize("raw, model", [
    ("Intel(R) Xeon(R) CPU E5-2660 v4 @ 2.00GHz", "E5-2660 v4"),
    ("Intel(R) Core(TM) i7-8700B CPU @ 3.20GHz", "i7-8700B"),
    ("AMD Opteron(tm) Processor 6176", "AMD6176"),
    ("QEMU Virtual CPU version 2.5+", "QEMU-2.5+"),
    ("Dual-Core Intel Xeon 5148", "E5148"),
    ("Apple M1", "Apple M1"),
])
def test_cpu_models(raw, model):
    assert CPU.parse_cpu_model(raw) == model


def test_system_facts(monkeypatch, tmp_path):
    assert system.inside_the_binary()
    assert system.skip_if_binary(lambda: "ran")() is None
    assert CPU.model and CPU.raw_cpu_model() != CPU.UNKNOWN_MODEL
    space = system.get_disk_space(str(tmp_path))
    assert space.total >= space.free > 0
    fakes.use_settings(monkeypatch, tmp_path, {"client": {"fileserver": {"port": 1234}}})
    try:
        params = system.get_sysparams()
    finally:
        fakes.reset_registry()
    assert params["arch"] == "linux" and params["os"]["name"] == "linux" and params["ncpu"] == os.cpu_count()
    assert params["fileserver"] == "http://{}:1234/".format(std_platform.node())
    assert params["physmem"] > 1 << 20 and params["tasks_dir"] == "/place/drovik-data/tasks"
    assert params["platform"] == platform.platform()


SERVED_NAME = os.path.join("drovik", "common", "system.py")


@pytest.mark.parametrize("module_file, source_root, expected", [
    ("/opt/code/drovik/common/system.py", None, "/opt/code/drovik/common/system.py"),
    # served from the executable: the current directory holds a file of that name
    (SERVED_NAME, None, None),
    (SERVED_NAME, b"", None),
    (SERVED_NAME, b"/src/root", "/src/root/" + SERVED_NAME),
    (SERVED_NAME, b"/src/root/", "/src/root/" + SERVED_NAME),
    (None, b"/src/root", None),
    ("", b"/src/root", None),
    # names that climb out of the source root
    ("../etc/passwd", b"/src/root", None),
    ("drovik/../../etc/passwd", b"/src/root", None),
])
def test_module_files_lie_on_disk_only_under_a_source_root(monkeypatch, tmp_path, module_file, source_root,
                                                            expected):
    import __res
    planted = tmp_path / SERVED_NAME
    planted.parent.mkdir(parents=True)
    planted.write_text("")
    monkeypatch.chdir(tmp_path)
    monkeypatch.setattr(__res, "K_PYTHON_SOURCE_ROOT", source_root)
    assert system.file_on_disk(module_file) == expected
    monkeypatch.setattr(system, "__file__", module_file)
    assert system.code_root() == (os.path.dirname(os.path.dirname(expected)) if expected else None)


@pytest.fixture
def source_root(monkeypatch, tmp_path):
    import __res
    root = tmp_path / "root"
    (root / "pkg").mkdir(parents=True)
    (root / "pkg" / "file.txt").write_text("")
    monkeypatch.setattr(__res, "K_PYTHON_SOURCE_ROOT", os.fsencode(root))
    return str(root)


def _resolutions(name):
    """What the three resolvers of names make of `name`: the source-tree path, the
    existing file, and the module file on disk; or the error one of them raised."""
    import __res
    try:
        return __res.source_tree_path(name), __res.resfs_resolve(name), system.file_on_disk(name)
    except Exception as error:
        return error


# names no file has in the source tree: with a NUL, or text with a lone surrogate
# (a surrogate escape of a byte that is not UTF-8, or none at all)
@pytest.mark.parametrize("name", [
    "pkg/file.txt\0", b"pkg/file.txt\0junk", "pkg/\0/file.txt", "\0", "{root}/pkg/file.txt\0",
    "pkg/file\udcff.txt", "\udcff", "\ud800", "{root}/pkg/\udcfffile.txt", "/abs/\udc80",
])
def test_names_with_a_nul_or_a_surrogate_lie_nowhere(source_root, name):
    name = name.format(root=source_root) if isinstance(name, str) else name
    assert _resolutions(name) == (None, None, None)


def test_names_resolve_alike_for_any_name(source_root):
    import random
    root = os.fsencode(source_root)
    pieces = ["pkg", "file.txt", "missing", "/", "/", "..", ".", "\0", "\udcff", "\ud800", "\xe9", source_root]
    rng = random.Random(1709)
    for _ in range(3000):
        name = "".join(rng.choice(pieces) for _ in range(rng.randint(1, 6)))
        as_bytes = rng.random() < 0.25 and "\ud800" not in name
        if as_bytes:
            name = os.fsencode(name)
        result = _resolutions(name)
        assert not isinstance(result, Exception), (name, result)
        tree_path, existing, on_disk = result
        # bytes are a name as they stand: only text can hold a lone surrogate
        text = os.fsdecode(name) if as_bytes else name
        if "\0" in text or (not as_bytes and any("\ud800" <= c <= "\udfff" for c in text)):
            assert result == (None, None, None), name
            continue
        assert tree_path is None or tree_path.startswith(root + b"/") or tree_path == root, name
        assert existing in (None, tree_path) and (existing is None or os.path.isfile(existing)), name
        if os.path.isabs(text):
            assert on_disk == name, name
        else:
            assert on_disk == (os.path.abspath(os.fsdecode(tree_path)) if tree_path else None), name


def test_ports():
    with socket.socket() as server:
        server.bind(("127.0.0.1", 0))
        server.listen(1)
        port = server.getsockname()[1]
        assert not network.is_port_free(port, "127.0.0.1")
    assert network.is_port_free(port, "127.0.0.1")
    with pytest.raises(ValueError, match="Not supported protocol sctp"):
        network.is_port_free(port, protocol="sctp")
    with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as listener:
        listener.bind(("127.0.0.1", 0))
        udp_port = listener.getsockname()[1]
        assert not network.is_port_free(udp_port, "127.0.0.1", "udp")
    assert network.is_port_free(udp_port, "127.0.0.1", "udp")
    held = network.lock_on_port(0)
    try:
        with pytest.raises(OSError):
            network.lock_on_port(held.getsockname()[1])
    finally:
        held.close()
