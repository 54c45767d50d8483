"""The kernel package inside the program: every module imports, sources
keep their vantry/ paths, and the resource records of the package."""

import importlib
import sys

import __res
import pytest


def _kernel_modules():
    names = set()
    for name in sys.extra_modules:
        if name == "kernel.__init__" or name.startswith("kernel."):
            names.add(name[:-len(".__init__")] if name.endswith(".__init__") else name)
    return sorted(names)


def test_every_kernel_module_imports():
    modules = _kernel_modules()
    assert "kernel.util.sys.user.posix" in modules and "kernel.util.sys.pam" in modules
    failed = []
    for name in modules:
        try:
            importlib.import_module(name)
        except Exception as e:
            failed.append("%s: %r" % (name, e))
    assert failed == []


@pytest.mark.parametrize("module, path", [
    ("kernel.util.sys.dirut", "vantry/kernel/util/sys/dirut.py"),
    ("kernel.util", "vantry/kernel/util/__init__.py"),
    ("api.vantcore.utils", "vantry/api/vantcore/utils.py"),
    ("library.config", "vantry/library/config.py"),
    ("infra.vantboned.api", "infra/vantboned/api/__init__.py"),
])
def test_sources_keep_their_repository_paths(module, path):
    assert importlib.import_module(module).__file__ == path


def test_directory_of_the_kernel_package_is_derived_from_the_file():
    from kernel.util.sys.dirut import getVantry
    assert getVantry() == "vantry"


def _records(prefix):
    out = {}
    for key, _ in __res.iter_keys(prefix):
        value = __res.find(key)
        out[key.decode() if isinstance(key, bytes) else key] = value.decode() if isinstance(value, bytes) else value
    return out


def test_namespace_and_import_check_records():
    namespaces = _records(b"py/namespace/")
    kernel = [v for k, v in namespaces.items() if k.endswith("/vantry/kernel")]
    assert kernel == ["kernel."]
    skipped = " ".join(_records(b"py/no_check_imports/").values()).split()
    assert "kernel.*" in skipped
