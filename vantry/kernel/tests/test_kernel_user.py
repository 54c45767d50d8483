"""kernel.util.sys.user: user look-ups, limits, umask, and the privilege
switch (run as root in child processes)."""

import grp
import os
import pwd
import resource
import subprocess
import sys

import pytest

from vqtest.common import privileges

from kernel.util.sys.user import _linux, posix
from kernel.util.sys import user


def _needsRoot():
    if os.geteuid() != 0:
        privileges.missing("root: the privilege switch changes user ids")
    try:
        pwd.getpwnam("nobody")
    except KeyError:
        privileges.missing("the user nobody")


def _run(code):
    env = dict(os.environ, K_PYTHON_ENTRY_POINT=":main")
    done = subprocess.run([sys.executable, "-c", code], env=env, capture_output=True, text=True, timeout=120)
    assert done.returncode == 0, done.stderr
    return done.stdout.strip().splitlines()


def test_public_names():
    assert user.__all__ == ["getUserName", "getUserHome", "getUserUID", "getUserGIDs", "getResourceLimits",
                            "setResourceLimits", "getUserResourceLimits", "UserPrivileges", "userPrivileges"]


@pytest.mark.parametrize("arg, expected", [
    (None, os.geteuid()), ("root", 0), (1000, None), ("no-such-user-kt", None), (b"root", None),
])
def test_get_user_uid(arg, expected):
    assert user.getUserUID(arg) == expected


def test_names_and_homes():
    me = pwd.getpwuid(os.geteuid())
    assert user.getUserName() == me.pw_name
    assert user.getUserHome() == me.pw_dir
    assert user.getUserHome("no-such-user-kt") == "/var/tmp/no-such-user-kt"
    assert user.getUserHome("root") == pwd.getpwnam("root").pw_dir


def test_user_gids_primary_first_once(monkeypatch):
    record = pwd.struct_passwd(("kt", "x", 4242, 500, "", "/h", "/bin/sh"))
    groups = [grp.struct_group(g) for g in (("other", "x", 501, ["kt"]), ("main", "x", 500, ["kt", "x"]),
                                            ("none", "x", 502, ["x"]), ("third", "x", 503, ["kt"]))]
    monkeypatch.setattr(posix.grp, "getgrall", lambda: groups)
    assert user.getUserGIDs(record) == [500, 501, 503]
    with pytest.raises(AssertionError, match="Unknown user type"):
        user.getUserGIDs(3.5)
    with pytest.raises(KeyError):
        user.getUserGIDs("no-such-user-kt")


def test_limits_are_raised_to_their_minimum():
    lines = _run("""
import resource
from kernel.util.sys.user import setResourceLimits, getResourceLimits
N = resource.RLIMIT_NOFILE
soft, hard = resource.getrlimit(N)
setResourceLimits({N: (100, None)}, minimalLimits={N: (200, 300)})
print(resource.getrlimit(N) == (200, hard if hard == resource.RLIM_INFINITY else max(hard, 300)))
setResourceLimits({N: (150, 250)}, raiseFrom={N: (0, resource.RLIM_INFINITY)})
print(resource.getrlimit(N)[0])
setResourceLimits({N: (150, 250)}, raiseFrom={})
print(resource.getrlimit(N)[0])
setResourceLimits(({N: (120, None)}, 0o22))
print(resource.getrlimit(N)[0], N in getResourceLimits())
""")
    assert lines == ["True", "200", "200", "120 True"]


@pytest.fixture
def limits_files(tmp_path, monkeypatch):
    conf = tmp_path / "limits.conf"
    conf.write_text("""# comment
@wheel hard nofile 8192
kt soft nofile 2000   # trailing comment
kt hard nproc unlimited
kt soft bogus 5
too few fields
@staff soft core 0
""")
    extra = tmp_path / "limits.d"
    extra.mkdir()
    (extra / "20-late.conf").write_text("kt soft nofile 3000\n")
    (extra / "10-early.conf").write_text("kt soft nofile 2500\n@wheel soft stack 1000\n")
    (extra / "ignored.txt").write_text("kt soft nofile 1\n")
    monkeypatch.setattr(_linux, "LIMITS_CONF", str(conf))
    monkeypatch.setattr(_linux, "LIMITS_DIR", str(extra))


def test_limits_files(limits_files):
    users, groups = _linux._parse_system_limits()
    assert users == {"kt": {resource.RLIMIT_NOFILE: [3000, None]}}
    assert groups == {"wheel": {resource.RLIMIT_NOFILE: [None, 8192], resource.RLIMIT_STACK: [1000, None]},
                      "staff": {resource.RLIMIT_CORE: [0, None]}}


def test_user_limits_apply_groups_then_user(limits_files, monkeypatch):
    monkeypatch.setattr(_linux.pwd, "getpwnam",
                        lambda name: pwd.struct_passwd((name, "x", 4242, 10, "", "/h", "/bin/sh")))
    monkeypatch.setattr(posix, "getUserGIDs", lambda uid: [10, 11])
    monkeypatch.setattr(_linux.grp, "getgrgid", lambda gid: grp.struct_group(({10: "wheel", 11: "users"}[gid],
                                                                             "x", gid, [])))
    monkeypatch.setattr(_linux, "LOGIN_DEFAULTS", ())
    limits = _linux.getUserResourceLimits("kt")
    assert limits[resource.RLIMIT_NOFILE] == (3000, 8192)
    assert limits[resource.RLIMIT_STACK] == (1000, resource.RLIM_INFINITY)
    assert limits[resource.RLIMIT_NPROC] == (47018, 47018)
    limits, mask = _linux.getUserResourceLimits("kt", umask=True, defaults={resource.RLIMIT_CORE: [1, 2]})
    assert limits == {resource.RLIMIT_CORE: (1, 2), resource.RLIMIT_NOFILE: (3000, 8192),
                      resource.RLIMIT_STACK: (1000, None)}
    assert mask == 0o022


@pytest.mark.parametrize("defs, gecos, mask", [
    ("UMASK 022\nUSERGROUPS_ENAB yes\n", "", 0o002),
    ("UMASK\t027\nUSERGROUPS_ENAB yes\n", "", 0o007),
    ("umask 027\nusergroups_enab no\n", "", 0o027),
    ("UMASK 077\n", "Full Name,room,umask=007", 0o007),
    ("UMASK 0999\n", "", 0o022),
])
def test_umask_from_login_defaults(tmp_path, monkeypatch, defs, gecos, mask):
    path = tmp_path / "login.defs"
    path.write_text(defs)
    monkeypatch.setattr(_linux, "LOGIN_DEFAULTS", (str(tmp_path / "missing"), str(path)))
    monkeypatch.setattr(_linux.pwd, "getpwnam", lambda name: pwd.struct_passwd((name, "x", 1, 1, gecos, "/", "")))
    assert _linux.get_umask("kt") == mask


def test_unknown_user_limits():
    with pytest.raises(EnvironmentError, match='No user "no-such-user-kt" in system'):
        user.getUserResourceLimits("no-such-user-kt")
    limits, mask = user.getUserResourceLimits(umask=True)
    assert limits == user.getResourceLimits() and mask == os.umask(mask)


_IDS = "import os\ndef ids(): return '%s %s %s' % (os.getresuid(), os.getresgid(), sorted(os.getgroups()))\n"


def test_switch_to_a_user_and_back():
    _needsRoot()
    nobody = pwd.getpwnam("nobody")
    lines = _run(_IDS + """
from kernel.util.sys.user import UserPrivileges
before = ids()
with UserPrivileges("nobody") as p:
    print(ids())
    with UserPrivileges():
        print(os.geteuid(), os.getegid())
    print(ids())
print(before == ids())
""")
    groups = sorted(set(g.gr_gid for g in grp.getgrall() if "nobody" in g.gr_mem) | {nobody.pw_gid})
    inside = "(%d, %d, 0) (%d, %d, 0) %s" % (nobody.pw_uid, nobody.pw_uid, nobody.pw_gid, nobody.pw_gid, groups)
    assert lines == [inside, "0 0", inside, "True"]


def test_permanent_switch_then_no_root_left():
    _needsRoot()
    lines = _run(_IDS + """
import errno
from kernel.util.sys.user import UserPrivileges
UserPrivileges("nobody", store=False).__enter__()
before = ids()
try:
    UserPrivileges().__enter__()
except EnvironmentError as e:
    print(e.errno == errno.EPERM, e.strerror)
print(before == ids())
""")
    assert lines == ["True Dont have root privileges", "True"]


def test_failed_switch_gives_the_entry_ids_back():
    _needsRoot()
    lines = _run(_IDS + """
from kernel.util.sys.user import UserPrivileges, posix
def broken(*args, **kwargs):
    raise IOError("limits unreadable")
posix.getUserResourceLimits = broken
with UserPrivileges("nobody"):
    before = ids()
    try:
        with UserPrivileges(limit=True):
            pass
    except IOError as e:
        print(e)
    print(before == ids(), os.geteuid() != 0)
""")
    assert lines == ["limits unreadable", "True True"]


def test_unknown_user_fails_before_any_change():
    with pytest.raises(EnvironmentError, match='No user "no-such-user-kt" in system'):
        user.UserPrivileges("no-such-user-kt").__enter__()


def test_switch_follows_a_context_aware_greenlet():
    _needsRoot()
    lines = _run("""
import gevent
from kernel.util.sys.user import UserPrivileges

class ContextGreenlet(gevent.Greenlet):
    def registerContext(self, context):
        print("register", type(context).__name__)

    def unregisterContext(self, context):
        print("unregister", type(context).__name__)

def work():
    with UserPrivileges("nobody"):
        pass
    with UserPrivileges("nobody", modifyGreenlet=False):
        pass

ContextGreenlet.spawn(work).join()
""")
    assert lines == ["register UserPrivileges", "unregister UserPrivileges"]
