"""kernel.util.mtitertools, threads, beta, proc, uuid, utils, base, pytest
and priorities."""

import os
import re
import socket
import stat
import threading
import time
import types

import pytest

from kernel.util import beta, priorities, proc, threads, utils
from kernel.util import uuid as kuuid
from kernel.util.base.metabase import MetaBase
from kernel.util.mtitertools import imtmap


@pytest.mark.parametrize("policy", [imtmap.smartPolicy, imtmap.allThread, imtmap.singleThread])
@pytest.mark.parametrize("count", [0, 5, 200, 1000])
def test_imtmap_squares(policy, count):
    assert sorted(imtmap(lambda x: x * x, range(count), policy)) == [x * x for x in range(count)]


def test_imtmap_worker_names_and_error():
    names = set()

    def record(x):
        names.add(threading.current_thread().name)
        return x
    list(imtmap(record, range(50)))
    assert names and all(re.match(r"iMtMap \d+$", n) for n in names)

    def lookup(name):
        return socket.gethostbyname(name)
    for policy in (imtmap.smartPolicy, imtmap.allThread):
        with pytest.raises(IOError) as info:
            list(imtmap(lookup, ["localhost", "no-such-host.invalid."], policy))
        assert "Traceback" in info.value.traceback


def test_joinall():
    assert threads.joinall([], 1.0) is True
    with pytest.raises(AssertionError):
        threads.joinall([], 0)
    stop = threading.Event()
    slow = threading.Thread(target=stop.wait, args=(5,))
    slow.start()
    try:
        assert threads.joinall([slow], 0.05) is False
    finally:
        stop.set()
        slow.join()
    quick = threading.Thread(target=lambda: None)
    quick.start()
    assert threads.joinall([quick], 1) is True
    assert threads.joinall([]) == []


@pytest.mark.parametrize("level,suffix,args", [(0, "", ""), (1, "-beta", " --beta"), (2, "-alpha", " --beta"),
                                               (3, "-eap", " --beta")])
def test_beta_levels(level, suffix, args):
    beta.set(level)
    try:
        assert (beta.level(), beta.packageSuffix(), beta.args()) == (level, suffix, args)
    finally:
        beta.set(0)


def test_resolve_executable_path(scratch_dir, monkeypatch):
    dirs = []
    for name in ("one", "two"):
        d = os.path.join(scratch_dir, name)
        os.mkdir(d)
        path = os.path.join(d, "tool")
        with open(path, "w") as f:
            f.write("#!/bin/sh\n")
        os.chmod(path, 0o755)
        dirs.append(d)
    os.chmod(os.path.join(dirs[0], "tool"), 0o644)
    monkeypatch.setenv("PATH", os.pathsep.join([dirs[0], dirs[1]]))
    assert proc.resolveExecutablePath("tool") == os.path.join(dirs[1], "tool")
    os.chmod(os.path.join(dirs[0], "tool"), 0o755)
    assert proc.resolveExecutablePath("tool") == os.path.join(dirs[0], "tool")
    assert proc.resolveExecutablePath("absent") is None
    monkeypatch.delenv("PATH")
    assert proc.resolveExecutablePath("tool") is None


def test_genuuid():
    values = {kuuid.genuuid() for _ in range(100)}
    assert len(values) == 100
    assert all(re.match(r"^[0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12}$", v) for v in values)


def test_xml_helpers(scratch_dir):
    element = utils.createXML("msg", to="bob")
    assert element.tag == "msg" and element.get("to") == "bob"
    assert utils.createXML("msg").get("to") is None
    assert utils.parseXML("<a><b/></a>").find("b") is not None
    assert utils.parseXML("<a>") is None
    path = os.path.join(scratch_dir, "x.xml")
    with open(path, "w") as f:
        f.write("<r/>")
    assert utils.parseXMLFile(path).getroot().tag == "r"
    assert utils.parseXMLFile(path + ".missing") is None
    assert 0 < utils.timeToMidnight() <= 90000


def test_metabase_alters_namespace():
    class Upper(MetaBase):
        @classmethod
        def __alterdict__(mcs, name, bases, dict):
            dict["added"] = name.upper()

    class Thing(metaclass=Upper):
        pass
    assert Thing.added == "THING"

    class Plain(metaclass=MetaBase):
        x = 1
    assert Plain.x == 1


def test_priorities():
    assert priorities.Priorities.Normal == 3
    assert priorities.ProcessPriorities.nice[priorities.Priorities.RealTime] == -15


def test_test_bricks():
    from kernel.util.pytest import TestBrick
    module = types.ModuleType("kbrick_mod")
    import sys
    sys.modules["kbrick_mod"] = module
    try:
        namespace = {"__module__": "kbrick_mod", "__doc__": "  A database.  "}
        Db = type(TestBrick)("MyDb", (TestBrick,), namespace)
        assert module.pytest_funcarg__myDb.__doc__ == "[kbrick_mod.MyDb]\nA database.\n"
        assert len(module._optionsFuncs) == 1 and callable(module.pytest_addoption)
        with pytest.raises(Exception, match="Two bricks in one module with same name 'myDb'"):
            type(TestBrick)("MyDb", (TestBrick,), {"__module__": "kbrick_mod"})
        assert Db
    finally:
        del sys.modules["kbrick_mod"]
    assert stat and time
