"""kernel.util.sys helpers and kernel.util.console / collections."""

import errno
import os
import select
import stat
import subprocess
import sys
import tempfile
import threading

import pytest

from kernel.util import sys as ksys
from kernel.util.collections import CIDict, CIStr
from kernel.util.console import colors, isTerminal, setProcTitle
from kernel.util.sys import atexit as katexit
from kernel.util.sys import dirut
from library.python.testing.trees import accounts, set_access_acl


def _run(code):
    env = dict(os.environ, K_PYTHON_ENTRY_POINT=":main")
    done = subprocess.run([sys.executable, "-c", code], env=env, capture_output=True, text=True, timeout=120)
    assert done.returncode == 0, done.stderr
    return done


def test_package_reexports():
    assert ksys.nCpu() >= 1 and ksys.libc is ksys.syslibs.libc and ksys.rotateFile is dirut.rotateFile
    assert ksys.getUserName and ksys.pipeNBlock and ksys.demonize and ksys.UserPrivileges


def test_nonblocking_pipe_fills_up():
    r, w = ksys.pipeNBlock()
    try:
        assert select.select([r], [w], [], 0) == ([], [w], [])
        data = b"x" * (21 * 1024 * 1024)
        written = os.write(w, data)
        assert 0 < written < len(data)
        with pytest.raises(BlockingIOError) as info:
            os.write(w, data)
        assert info.value.errno == errno.EAGAIN
        assert select.select([r], [w], [], 0) == ([r], [], [])
    finally:
        os.close(r)
        os.close(w)


def test_rotate_file(tmp_path):
    base = tmp_path / "log"
    for suffix, text in (("", "now"), (".1", "one"), (".2", "two"), (".4", "four"), (".5", "five")):
        (tmp_path / ("log" + suffix)).write_text(text)
    dirut.rotateFile(str(base), 5)
    found = dict((p.name, p.read_text()) for p in tmp_path.iterdir())
    assert found == {"log.1": "now", "log.2": "one", "log.3": "two", "log.5": "four"}
    dirut.rotateFile("")


def test_ensure_and_remove_dirs(tmp_path):
    existing, missing = str(tmp_path / "a"), str(tmp_path / "b" / "c")
    os.mkdir(existing)
    assert dirut.ensureDirs([existing, missing]) is False and os.path.isdir(missing)
    assert dirut.ensureDirs([existing, missing]) is True
    assert dirut.ensureDirs(str(tmp_path / "d"), create=False) is False and not os.path.exists(str(tmp_path / "d"))
    outside = tmp_path / "outside"
    outside.mkdir()
    (outside / "keep").write_text("x")
    tree = tmp_path / "tree"
    (tree / "sub").mkdir(parents=True)
    (tree / "sub" / "f").write_text("x")
    os.symlink(str(outside), str(tree / "link"))
    dirut.removeDirs(str(tree))
    assert not tree.exists() and (outside / "keep").exists()


def test_temp_dir_object():
    holder = dirut.TempDir(prefix="kt-")
    with pytest.raises(RuntimeError) as info:
        holder.dir()
    assert info.value.args == ("Not opened", errno.ENOTDIR)
    with holder as path:
        assert os.path.basename(path).startswith("kt-") and str(holder) == path
        open(os.path.join(path, "f"), "w").close()
    assert not os.path.exists(path)


@pytest.fixture
def user_temp(monkeypatch):
    monkeypatch.setattr(tempfile, "tempdir", None)
    name = "kt-temp-%d" % os.getpid()
    monkeypatch.setattr(ksys.user, "getUserName", lambda: name)
    path = "/var/tmp/" + name
    yield path
    if os.path.islink(path) or os.path.isfile(path):
        os.remove(path)
    elif os.path.isdir(path):
        os.rmdir(path)


def test_vantry_temp_is_private(user_temp):
    dirut.setVantryTemp()
    assert tempfile.tempdir == user_temp
    assert stat.S_IMODE(os.lstat(user_temp).st_mode) & 0o077 == 0


@pytest.mark.parametrize("kind", ["link", "others_writable", "file", "acl_for_another_user"])
def test_vantry_temp_refuses_unsafe_directories(user_temp, tmp_path, kind):
    if kind == "link":
        os.symlink(str(tmp_path), user_temp)
    elif kind == "file":
        open(user_temp, "w").close()
    elif kind == "others_writable":
        os.mkdir(user_temp)
        os.chmod(user_temp, 0o777)
    else:
        # write for the group of this user alone, and by the ACL for another user
        os.mkdir(user_temp)
        os.chmod(user_temp, 0o770)
        set_access_acl(user_temp, 0o770, [("user", 4242, 7)])
    with _own_group():
        dirut.setVantryTemp()
    assert tempfile.tempdir is None


def test_vantry_temp_may_be_writable_for_a_group_of_this_user_alone(user_temp):
    os.mkdir(user_temp)
    os.chmod(user_temp, 0o770)
    with _own_group():
        dirut.setVantryTemp()
    assert tempfile.tempdir == user_temp


def _own_group():
    # the accounts of this user, whose group holds it alone, and of another user
    uid, gid = os.geteuid(), os.getegid()
    return accounts({"me": (uid, gid), "other": (4242, 4242)}, {"me": (gid, []), "other": (4242, [])})


def test_exit_handlers_run_in_registration_order():
    done = _run("""
from kernel.util.sys import atexit
def a(x): print("a", x)
def b(): print("b")
def boom(): raise ValueError("exploded")
atexit.register(a, 1)
atexit.register(boom)
atexit.register(b)
atexit.register(a, 2)
atexit.register(print, "gone")
atexit.unregister(print)
""")
    assert done.stdout.split("\n")[:2] == ["a 2", "b"]
    assert "exploded" in done.stderr and "Traceback" in done.stderr
    with pytest.raises(AssertionError, match="Callback must be callable"):
        katexit.register(5)


def test_demonize_detaches(tmp_path):
    out = tmp_path / "daemon.txt"
    done = _run("""
import os, sys, time
from kernel.util.sys.daemonize import demonize
parent = os.getpid()
session = os.getsid(0)
try:
    demonize(umask=0o27, pwd=%r)
except SystemExit as e:
    print("parent exit", e.code)
    sys.exit(0)
with open(%r + ".tmp", "w") as f:
    f.write("%%d %%d %%d %%s %%o\\n" %% (os.getpid() != parent, os.getsid(0) not in (session, os.getpid()), os.getppid() != parent,
                                   os.getcwd(), os.umask(0)))
    f.write(" ".join(os.listdir("/proc/self/fd")))
os.rename(%r + ".tmp", %r)
""" % (str(tmp_path), str(out), str(out), str(out)))
    assert done.stdout.strip() == "parent exit 0"
    for _ in range(1200):      # a minute
        if out.exists():
            break
        threading.Event().wait(0.05)
    first, fds = out.read_text().splitlines()
    assert first == "1 1 1 %s 27" % tmp_path
    assert sorted(fds.split())[:3] == ["0", "1", "2"]


def test_colors_and_terminal_queries_without_a_terminal():
    assert colors.red == "\x1b[01;38m" and colors.brown == "\x1b[01;31m" and colors.default == "\x1b[m"
    done = _run("from kernel.util.console import isTerminal, getTerminalSize\nprint(isTerminal(), getTerminalSize())")
    assert done.stdout.strip() == "False (25, 80)"
    r, w = os.pipe()
    try:
        assert isTerminal(r) is False
    finally:
        os.close(r)
        os.close(w)
    assert isTerminal(10 ** 6) is False


def test_terminal_size_on_a_pseudo_terminal():
    import fcntl
    import pty
    import struct
    import termios
    master, slave = pty.openpty()
    try:
        fcntl.ioctl(slave, termios.TIOCSWINSZ, struct.pack("hhhh", 40, 120, 0, 0))
        assert isTerminal(slave)
        done = subprocess.run([sys.executable, "-c", "from kernel.util.console import getTerminalSize\n"
                               "import sys\nsys.stderr.write(repr(getTerminalSize()))"],
                              env=dict(os.environ, K_PYTHON_ENTRY_POINT=":main"), stdout=slave,
                              stderr=subprocess.PIPE, timeout=60)
        assert done.stderr.decode() == "(40, 120)"
    finally:
        os.close(master)
        os.close(slave)


def test_set_proc_title_names_the_calling_thread():
    seen = []

    def worker():
        setProcTitle("kt-worker-title")
        with open("/proc/self/task/%d/comm" % threading.get_native_id()) as f:
            seen.append(f.read().strip())

    thread = threading.Thread(target=worker)
    thread.start()
    thread.join()
    assert seen == ["kt-worker-title"]


def test_case_insensitive_dict():
    d = CIDict()
    d["Content-Type"] = 1
    assert d["content-type"] == 1 and "CONTENT-TYPE" in d and d.has_key("content-TYPE")
    d.setdefault("X-List", []).append(1)
    assert d["x-LIST"] == [1]
    d["content-type"] = 2
    assert list(d) == ["Content-Type", "X-List"] and d["Content-Type"] == 2
    d.update({"CONTENT-type": 4, "third": 3})
    assert d["content-type"] == 4 and len(d) == 3
    del d["THIRD"]
    assert len(d) == 2 and d.get("third") is None
    assert CIDict(a=1, B=2)["b"] == 2


def test_case_insensitive_text():
    words = [CIStr(w) for w in ("beta", "Alpha", "gamma", "ALPHA2")]
    assert sorted(words) == sorted(w.lower() for w in words)
    assert [str(w) for w in sorted(words)] == ["Alpha", "ALPHA2", "beta", "gamma"]
    s = CIStr("Hello World")
    assert s == "hello world" and s != "hello" and hash(s) == hash("hello world")
    assert "WORLD" in s and s.find("O") == 4 and s.rfind("O") == 7 and s.count("L") == 3
    assert s.startswith("HELLO") and s.endswith(("x", "WORLD")) and s.index("w") == 6
    assert s.lower() == "hello world" and repr(s) == "CIStr('Hello World')" and s.upper() == "HELLO WORLD"
