"""Loads the built-in conftest modules and makes every one apply to every test.

pytest looks for conftest.py files on disk next to each test file; here the
conftests are modules of the program (names ending in ".conftest"), loaded
once before the session, the test directory's own last.
"""

import importlib
import inspect
import os
import sys

import pytest
from _pytest.config import ConftestImportFailure
from pathlib import Path

from library.python.pytest.plugins.fixtures import links, metrics, scratch_dir  # noqa: F401 - registered as fixtures

conftest_modules = []

_orig_getfile = inspect.getfile


def getfile(object):
    if inspect.ismodule(object) and getattr(object, "__orig_file__", None):
        return object.__orig_file__
    return _orig_getfile(object)


inspect.getfile = getfile


def getconftestmodules(*args, **kwargs):
    return conftest_modules


def _make_vq(early_config):
    from vqtest_lib.vq import Vq

    try:
        return Vq()
    except Exception:
        # Nothing to detect the output directory from: use the trees given on
        # the command line, which the run itself will use too.
        options = getattr(early_config, "known_args_namespace", None)
        output_dir = getattr(options, "output_dir", None)
        if not output_dir:
            return None
        return Vq(
            source_root=getattr(options, "source_root", None) or None,
            build_root=getattr(options, "build_root", None) or None,
            output_dir=output_dir,
        )


def _conftest_order(name):
    # The test directory's conftests ("__tests__.") load last.
    return name if name.startswith("__tests__.") else "_." + name


@pytest.hookimpl(trylast=True)
def pytest_load_initial_conftests(early_config, parser, args):
    import vqtest.common.runtime

    vq = _make_vq(early_config)
    if vq is not None:
        vqtest.common.runtime._set_vq_config(vq=vq)

    pluginmanager = early_config.pluginmanager
    # Conftests never come from the file system.
    pluginmanager._getconftestmodules = getconftestmodules

    names = [name for name in getattr(sys, "extra_modules", ()) if name.endswith(".conftest")]
    for name in sorted(names, key=_conftest_order):
        try:
            mod = importlib.import_module(name)
        except Exception as e:
            # Reported by pytest like a conftest file that fails to import.
            raise ConftestImportFailure(Path(name), sys.exc_info()) from e
        if os.environ.get("CONFTEST_LOAD_POLICY") != "LOCAL":
            mod.__orig_file__ = mod.__file__
            mod.__file__ = ""
        conftest_modules.append(mod)
        pluginmanager._conftest_plugins.add(mod)
        pluginmanager.consider_conftest(mod)


def pytest_sessionstart(session):
    session.config.pluginmanager._getconftestmodules = getconftestmodules
