"""The monorepository client against two local Subversion servers made by the
tests: svnserve in tunnel mode behind a stand-in ssh, one repository for the
read-write server and a copy of it (same identity, possibly behind) for the
replica."""

import functools
import hashlib
import http.server
import os
import random
import shutil
import subprocess
import threading

import pytest
from vqtest.common.process import wait_for

from __tests__.drovik.common.tests import fakes

RO_USER = "ro-robot"
RW_USER = "rw-robot"
PYTHON = "/usr/bin/python3.11"      # runs the stand-in ssh; this executable is not a plain interpreter

FAKE_SSH = r'''#!{python}
import os, sys
args = sys.argv[1:]
while args and args[0].startswith("-"):
    args = args[2:] if args[0] in ("-o", "-i", "-l", "-p") else args[1:]
user, _, host = args[0].rpartition("@")
with open({calls!r}, "a") as f:
    f.write(host + "\n")
os.environ["LC_ALL"] = "C"
os.execvp("svnserve", ["svnserve", "-t", "-r", {roots!r}[host]] + (["--tunnel-user=" + user] if user else []))
'''


class Servers(object):
    def __init__(self, root):
        self.root = root
        self.rw = os.path.join(root, "rw")
        self.ro = os.path.join(root, "ro")
        self.calls_path = os.path.join(root, "calls")

    def calls(self):
        """Hosts contacted since the last call."""
        if not os.path.exists(self.calls_path):
            return []
        with open(self.calls_path) as f:
            hosts = f.read().split()
        os.remove(self.calls_path)
        return hosts

    def file_url(self, path=""):
        return "file://" + self.rw + "/orv/" + path.lstrip("/")

    def replicate(self):
        shutil.rmtree(self.ro, ignore_errors=True)
        os.makedirs(self.ro)
        subprocess.check_call(["svnadmin", "hotcopy", os.path.join(self.rw, "orv"), os.path.join(self.ro, "orv")])

    def commit_rw(self, *args):
        """A change made directly on the read-write server; the replica lags behind."""
        subprocess.check_call(["svn", "--non-interactive", "-q"] + list(args), stdout=subprocess.DEVNULL)


@pytest.fixture
def servers(monkeypatch, tmp_path):
    for tool in ("svnadmin", "svnserve", "svn", "patch", PYTHON):
        fakes.need(shutil.which(tool) is not None, tool)
    from drovik.sdk2.vcs import svn
    settings = {
        "client": {"sdk": {"svn": {"use_system_binary": True, "confdir": str(tmp_path / "svnconf"),
                                   "torvane": {"force_use_rw": False, "ro": {"user": RO_USER},
                                               "rw": {"user": RW_USER}}},
                           "hg": {"use_system_binary": True}},
                   "tags": [],
                   "vcs": {"dirs": {"base_cache": str(tmp_path / "cache")}}},
        "common": {"dirs": {"runtime": str(tmp_path / "run")}}}
    fakes.use_settings(monkeypatch, tmp_path, settings)
    s = Servers(str(tmp_path / "servers"))

    def set_torvane(**values):
        settings["client"]["sdk"]["svn"]["torvane"].update(values)
        fakes.use_settings(monkeypatch, tmp_path, settings)

    s.set_torvane = set_torvane
    s.settings = settings
    os.makedirs(s.rw)
    os.makedirs(s.ro)
    subprocess.check_call(["svnadmin", "create", os.path.join(s.rw, "orv")])
    tree = tmp_path / "tree" / "trunk" / "torvane"
    for rel, text in (("util/a.txt", "one\ntwo\n"), ("junk/j.txt", "junk\n"), ("devtools/b.txt", "b\n"),
                      ("README", "top\n"), ("torvane_tests_data/set1/deep/f.txt", "f\n"),
                      ("torvane_tests_data/set2/g.txt", "g\n")):
        os.makedirs(str(tree / os.path.dirname(rel)), exist_ok=True)
        (tree / rel).write_text(text)
    os.makedirs(str(tmp_path / "tree" / "branches"))
    s.commit_rw("import", str(tmp_path / "tree"), s.file_url(), "-m", "initial")
    s.replicate()
    ssh = tmp_path / "fake-ssh"
    ssh.write_text(FAKE_SSH.format(python=PYTHON, calls=s.calls_path, roots={svn.RW_HOST: s.rw, svn.RO_HOST: s.ro}))
    ssh.chmod(0o755)
    monkeypatch.setenv("SVN_SSH", str(ssh))
    monkeypatch.setattr(svn.Svn, "_tunnel", classmethod(lambda cls, svn_ssh: (None, None)))
    monkeypatch.setattr(svn.Svn, "_executable", None)
    monkeypatch.setattr(svn.Torvane, "REPLICATION_TIMEOUT", 0)
    monkeypatch.setattr(svn.Torvane, "RO_REVISION_DELAY", 0)
    monkeypatch.setattr(svn.Torvane, "DOWNLOAD_DELAYS", (0, 0, 0))
    from drovik.common.vcs import cache
    monkeypatch.setattr(cache.CacheableTorvaneTestData, "_base", str(tmp_path / "tests_data"))
    monkeypatch.chdir(tmp_path)
    yield s
    fakes.reset_registry()


def _author(s, revision):
    return subprocess.check_output(["svnlook", "author", "-r", str(revision), os.path.join(s.rw, "orv")],
                                   text=True).strip()


def test_reads_on_rw_writes_under_explicit_user(servers, monkeypatch):
    from drovik.sdk2.vcs import svn
    from drovik.sdk2.vcs.svn import Torvane, SvnUserRequired
    trunk = Torvane.trunk_url()
    info = Torvane.info(trunk)
    assert (info["url"], info["entry_kind"], info["entry_revision"]) == ("torvane:/orv/trunk/torvane", "dir", "1")
    assert servers.calls() == [Torvane.RW_HOST]
    assert Torvane.check(Torvane.trunk_url("missing")) is False
    assert Torvane.check(trunk, revision=1)["entry_revision"] == "1"
    assert Torvane.get_revision(trunk) == "1" and Torvane.get_revision(trunk + "@5") == "5"
    assert Torvane.freeze_url_revision(trunk) == trunk + "@1"
    assert Torvane.cat(Torvane.trunk_url("util/a.txt")) == "one\ntwo\n"
    assert Torvane.list(Torvane.trunk_url(), as_list=True) == ["README", "devtools/", "junk/", "torvane_tests_data/",
                                                               "util/"]

    with pytest.raises(SvnUserRequired, match="User is not specified"):
        Torvane.mkdir(Torvane.branch_url("b1"), message="m", parents=True)
    Torvane.create_tag(trunk, Torvane.tag_url("t1"), "alice", "", parents=True)
    assert _author(servers, 2) == "alice"
    log = Torvane.log(Torvane.tag_url("t1"), revision_from=2)
    assert log[0]["msg"] == "Create tag torvane:/orv/tags/t1/torvane from svn url torvane:/orv/trunk/torvane"
    assert set(servers.calls()) == {Torvane.RW_HOST}

    # a working copy comes from the replica, lives on the read-write server and
    # commits there as the committing user
    wc = os.path.abspath("wc")
    Torvane.checkout(Torvane.trunk_url("util"), wc, revision=1)
    assert Torvane.RO_HOST in servers.calls()
    root = Torvane.info(wc)
    assert root["repository_root"] == "svn+ssh://{}@{}/orv".format(RO_USER, Torvane.RW_HOST)
    with open(os.path.join(wc, "a.txt"), "a") as f:
        f.write("three\n")
    with pytest.raises(SvnUserRequired):
        Torvane.commit(wc, "no user")
    Torvane.commit(wc, "edit", user="bob")
    assert _author(servers, 3) == "bob"
    assert servers.calls() and set(servers.calls()) <= {Torvane.RW_HOST}

    # the service's own user notes the running task in the message
    monkeypatch.setattr(svn, "_current_task", lambda: _Task(None))
    with open(os.path.join(wc, "a.txt"), "a") as f:
        f.write("four\n")
    Torvane.commit(wc, "robot edit", user=RW_USER)
    assert _author(servers, 4) == RW_USER
    assert Torvane.log(trunk, revision_from=4)[0]["msg"] == "robot edit (committed from Drovik task #42)"


def test_checkout_and_update_follow_the_replica(servers):
    from drovik.sdk2.vcs.svn import Torvane, SvnPathNotExists, SvnTemporaryError
    servers.commit_rw("mkdir", servers.file_url("trunk/torvane/fresh"), "-m", "not replicated yet")   # r2
    servers.commit_rw("rm", servers.file_url("trunk/torvane/README"), "-m", "drop readme")            # r3

    # revision 3 is not on the replica: replica head, relocate, update on the read-write server
    wc = os.path.abspath("wc")
    servers.calls()
    Torvane.checkout(Torvane.trunk_url(), wc, revision=3, depth="immediates")
    assert not os.path.exists(os.path.join(wc, "README")) and os.path.isdir(os.path.join(wc, "fresh"))
    assert Torvane.info(wc)["entry_revision"] == "3"
    assert servers.calls()[-1] == Torvane.RW_HOST

    with pytest.raises(SvnTemporaryError, match="Path torvane:/orv/trunk/torvane/fresh in revision 2 has not "
                                                "been replicated to RO replica for 3 minutes"):
        Torvane.checkout(Torvane.trunk_url("fresh"), os.path.abspath("wc2"), revision=2)
    with pytest.raises(SvnPathNotExists, match="Path torvane:/orv/trunk/torvane/nope does not exist"):
        Torvane.checkout(Torvane.trunk_url("nope"), os.path.abspath("wc3"))
    with pytest.raises(SvnPathNotExists, match="Revision 3 of torvane:/orv/trunk/torvane/README does not exist"):
        Torvane.checkout(Torvane.trunk_url("README"), os.path.abspath("wc3"), revision=3)

    # once replicated, updating goes through the replica and ends on the read-write server
    servers.replicate()
    Torvane.update(wc, revision=1)
    info = Torvane.info(wc)
    assert info["entry_revision"] == "1" and os.path.exists(os.path.join(wc, "README"))
    assert info["repository_root"].endswith("@{}/orv".format(Torvane.RW_HOST))
    assert Torvane.RO_HOST in servers.calls()

    export = os.path.abspath("export")
    Torvane.export(Torvane.trunk_url("util"), export)
    assert os.listdir(export) == ["a.txt"]
    Torvane.export(Torvane.trunk_url("util/a.txt"), os.path.abspath("a.txt"))
    with pytest.raises(SvnPathNotExists, match="torvane:/orv/trunk/torvane/nope does not exist"):
        Torvane.export(Torvane.trunk_url("nope"), os.path.abspath("x"))


def test_cached_trunk_and_temporary_checkouts(servers, monkeypatch):
    from drovik.common.vcs import cache
    from drovik.sdk2.vcs.svn import Torvane, SvnTemporaryError
    trunk = Torvane.get_torvane_src_dir(Torvane.trunk_url())
    assert os.path.dirname(trunk) == Torvane.base_cache_dir()
    assert os.path.basename(trunk).startswith("torvane_cache")
    assert sorted(os.listdir(trunk)) == [".svn", "README", "devtools", "torvane_tests_data", "util"]   # no junk
    assert [r.is_permanent for r in Torvane.read_cache_records()] == [True]

    # reused: local edits and stray files go, the copy is brought to the asked revision
    with open(os.path.join(trunk, "util", "a.txt"), "w") as f:
        f.write("local edit\n")
    open(os.path.join(trunk, "stray"), "w").close()
    assert Torvane.get_torvane_src_dir(Torvane.trunk_url()) == trunk
    assert open(os.path.join(trunk, "util", "a.txt")).read() == "one\ntwo\n"
    assert not os.path.exists(os.path.join(trunk, "stray"))

    # too little space: a temporary error, the copy untouched
    open(os.path.join(trunk, "stray"), "w").close()
    monkeypatch.setattr(Torvane, "_free_space_mb", classmethod(lambda cls, path: 900))
    with pytest.raises(SvnTemporaryError, match=r"making it unusable \(900 Mb free; 1024 Mb required\)"):
        Torvane.get_torvane_src_dir(Torvane.trunk_url())
    assert os.path.exists(os.path.join(trunk, "stray"))

    # anything below the trunk root is a fresh temporary checkout outside the cache
    sub = Torvane.get_torvane_src_dir(Torvane.trunk_url("util"))
    try:
        assert os.listdir(sub) and not sub.startswith(Torvane.base_cache_dir())
        assert "a.txt" in os.listdir(sub)
    finally:
        shutil.rmtree(sub)
    assert len(cache.CacheableTorvane.get_cache_dirs()) == 1


class _Agent(object):
    def __init__(self, resources, reviews):
        self.resources = resources
        self.reviews = reviews

    def resource_sync(self, rid):
        return self.resources[rid]

    def patch_info(self, number, iteration, published):
        return self.reviews.get(number)


class _Task(object):
    id = 42

    def __init__(self, agent):
        self.agentr = agent


def test_patches_in_their_forms(servers, monkeypatch, tmp_path):
    from drovik.common import errors
    from drovik.sdk2.vcs import svn, zipatch
    Torvane = svn.Torvane
    diff = ("--- util/a.txt\n+++ util/a.txt\n@@ -1,2 +1,2 @@\n one\n-two\n+TWO\n")
    wc = os.path.abspath("wc")
    Torvane.checkout(Torvane.trunk_url(), wc)
    dest = tmp_path / "dest"
    dest.mkdir()

    assert Torvane.fetch_patch("  ", str(dest)) == (None, False)
    assert Torvane.fetch_patch("None", str(dest)) == (None, False)
    assert Torvane.apply_patch(wc, None, str(dest)) is None

    # a shared file comes over the copier's backbone; exactly one file may be shared
    from drovik.common import share
    shared = {"vevuviver:one": [{"name": "p.diff"}], "vevuviver:two": [{"name": "a"}, {"name": "b"}]}

    def files_torrent(share_id):
        if share_id not in shared:
            raise RuntimeError("no such share")
        return shared[share_id]

    def vantry_get(share_id, target, network=None):
        with open(os.path.join(target, shared[share_id][0]["name"]), "w") as f:
            f.write(diff)
    monkeypatch.setattr(share, "files_torrent", files_torrent)
    monkeypatch.setattr(share, "vantry_get", vantry_get)
    assert Torvane.fetch_patch(" vevuviver:one ", str(dest)) == (str(dest / "p.diff"), False)
    with pytest.raises(errors.TaskError, match="you should share only one file"):
        Torvane.fetch_patch("vevuviver:two", str(dest))
    with pytest.raises(errors.TaskError, match="Cannot download patch file vevuviver:gone. Error:\nno such share"):
        Torvane.fetch_patch("vevuviver:gone", str(dest))

    # the text itself, then the same through a URL
    path = Torvane.apply_patch(wc, diff, str(dest))
    assert path == str(dest / "torvane.patch")
    assert open(os.path.join(wc, "util", "a.txt")).read() == "one\nTWO\n"
    Torvane.revert(wc)
    served = tmp_path / "served.diff"
    served.write_text(diff)
    handler = functools.partial(http.server.SimpleHTTPRequestHandler, directory=str(tmp_path))
    server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), handler)
    thread = threading.Thread(target=server.serve_forever, daemon=True)
    thread.start()
    try:
        base_url = "http://127.0.0.1:{}/".format(server.server_address[1])
        assert Torvane.fetch_patch(base_url + "served.diff", str(dest)) == (str(dest / "torvane.patch"), False)
        assert (dest / "torvane.patch").read_text() == diff
        from urllib.error import URLError
        with pytest.raises(URLError):
            Torvane.fetch_patch(base_url + "absent.diff", str(dest))     # retried, then raised
    finally:
        server.shutdown()
        server.server_close()
        thread.join()

    # a failing patch surfaces as the subprocess error
    with pytest.raises(errors.SubprocessError, match="died with exit code"):
        Torvane.apply_patch(wc, diff.replace("-two", "-absent"), str(dest))

    # resources and reviews go through the running task's agent
    base, changed = tmp_path / "zbase", tmp_path / "zchanged"
    shutil.copytree(os.path.join(wc, "util"), str(base), ignore=shutil.ignore_patterns(".svn"))
    shutil.copytree(str(base), str(changed))
    (changed / "new.txt").write_text("added\n")
    zpath = str(tmp_path / "review.zipatch")
    zipatch.diff(str(base), str(changed), zpath)
    plain = tmp_path / "resource.diff"
    plain.write_text(diff)
    agent = _Agent({7: str(plain)}, {12: {"iteration": 3, "zipatch_url": "file://" + zpath}, 13: {"iteration": 1}})
    with pytest.raises(errors.TaskError):
        Torvane.fetch_patch("resource:7", str(dest))
    monkeypatch.setattr(svn, "_current_task", lambda: _Task(agent))
    assert Torvane.fetch_patch("resource:7", str(dest)) == (str(plain), False)
    assert Torvane.fetch_patch("zipatch:resource:7", str(dest)) == (str(plain), True)
    path, is_zipatch = Torvane.fetch_patch("rb:12", str(dest))
    assert is_zipatch and hashlib.md5(open(path, "rb").read()).digest() == \
        hashlib.md5(open(zpath, "rb").read()).digest()
    Torvane.apply_patch_file(os.path.join(wc, "util"), path, is_zipatch=True)
    assert open(os.path.join(wc, "util", "new.txt")).read() == "added\n"
    with pytest.raises(errors.TaskError, match="Pull request 99 not found"):
        Torvane.fetch_patch("orv:99", str(dest))
    with pytest.raises(errors.TaskError, match=r"Pull request \(iteration 1\) cannot be checked out"):
        Torvane.fetch_patch("orv:13", str(dest))


@pytest.fixture
def shared_patch(monkeypatch, tmp_path):
    """A share of one file whose name the test gives, downloaded into `dest` beside `outside`: in `dest` files,
    a directory, a fifo and links that stay inside or lead outside. Calls with the name the share lists."""
    from drovik.common import share
    from drovik.sdk2.vcs import svn
    dest, outside = tmp_path / "dest", tmp_path / "outside"
    (dest / "sub" / "deeper").mkdir(parents=True)
    (dest / "dir").mkdir()
    outside.mkdir()
    for path in (dest / "p.diff", dest / "sub" / "p.diff", dest / "sub" / "deeper" / "p.diff", outside / "p.diff",
                 outside / "secret"):
        path.write_text("patch at {}\n".format(path))
    os.mkfifo(str(dest / "fifo"))
    os.symlink(os.path.join("..", "outside"), str(dest / "to-out"))
    os.symlink("sub", str(dest / "to-sub"))
    os.symlink("p.diff", str(dest / "p-link"))
    os.symlink(str(outside / "secret"), str(dest / "out-file"))
    listed = []
    monkeypatch.setattr(share, "files_torrent", lambda share_id: [{"name": listed[-1], "type": "file"}])
    monkeypatch.setattr(share, "vantry_get", lambda share_id, target, network=None: None)

    def fetch(name):
        listed.append(name)
        return svn.Torvane.fetch_patch("vevuviver:" + "0" * 40, str(dest))
    return dest, outside, fetch


def _read_inside_without_links(dest, path):
    """Whether `path` is a regular file below `dest` whose every component below `dest` is no link."""
    relative = os.path.relpath(path, str(dest))
    if os.path.isabs(relative) or relative.split(os.sep)[0] == os.pardir:
        return False
    current = str(dest)
    for part in relative.split(os.sep):
        current = os.path.join(current, part)
        if os.path.islink(current):
            return False
    return os.path.isfile(path) and os.path.realpath(path).startswith(os.path.realpath(str(dest)) + os.sep)


@pytest.mark.parametrize("name, read", [
    ("p.diff", "p.diff"),
    ("./sub//p.diff", "sub/p.diff"),
    ("sub/deeper/p.diff", "sub/deeper/p.diff"),
    ("ABSOLUTE/secret", None),
    ("../outside/secret", None),
    ("sub/../../outside/secret", None),
    ("sub/../p.diff", None),
    ("to-out/secret", None),
    ("to-sub/p.diff", None),
    ("p-link", None),
    ("out-file", None),
    ("dir", None),
    ("fifo", None),
    ("missing.diff", None),
    ("", None),
    (".", None),
    ("p.diff\0.txt", None),
    (None, None),
    # odd spellings: of a file there, or of none
    ("p.diff/", "p.diff"),
    ("sub/./deeper//p.diff", "sub/deeper/p.diff"),
    ("\udcff.diff", None),
    ("DEEPp.diff", None),
    ("LONG", None),
])
def test_shared_patch_is_a_regular_file_inside_the_download(shared_patch, name, read):
    from drovik.common import errors
    dest, outside, fetch = shared_patch
    if name is not None:
        name = name.replace("ABSOLUTE", str(outside)).replace("DEEP", "sub/" * 3000).replace("LONG", "x" * 100000)
    if read is None:
        with pytest.raises(errors.TaskError, match="Incorrect patch file in torrent: "):
            fetch(name)
    else:
        assert fetch(name) == (str(dest / read), False)


def test_shared_patch_names_generated(shared_patch):
    from drovik.common import errors
    dest, outside, fetch = shared_patch
    components = ["p.diff", "sub", "deeper", "dir", "fifo", "to-out", "to-sub", "p-link", "out-file", "secret",
                  "outside", "..", ".", "", "missing.diff"]
    rng = random.Random(20261229)
    read = refused = 0
    for _ in range(300):
        name = "/".join(rng.choice(components) for _ in range(rng.randint(1, 4)))
        name = rng.choice(["", "", "/", str(dest) + "/", "./"]) + name
        try:
            path, _ = fetch(name)
        except errors.TaskError:
            refused += 1
            continue
        read += 1
        assert _read_inside_without_links(dest, path), (name, path)
    assert read and refused


def test_test_data_roots_filled_as_deep_as_asked(servers, tmp_path):
    from drovik.common import errors
    from drovik.sdk2.vcs.svn import Torvane, TorvaneTestData
    url = Torvane.trunk_url("torvane_tests_data/set1/deep")
    root, relative, root_url, revision = TorvaneTestData.test_data_location(url + "@1")
    assert (os.path.basename(root), relative, root_url, revision) == \
        ("trunk", "set1/deep", "torvane:/orv/trunk/torvane/torvane_tests_data@1", "1")
    branch = TorvaneTestData.test_data_location(Torvane.branch_url("b/1", "x/data/y"))
    assert os.path.basename(branch[0]) == "orv-branches-b-1-torvane-x-data" and branch[1] == "y"
    with pytest.raises(errors.TaskFailure, match="Incorrect torvane \\(test\\) data url"):
        TorvaneTestData.test_data_location(Torvane.trunk_url("util"))

    copy = str(tmp_path / "copy")
    assert TorvaneTestData.get_torvane_test_data(None, url, copy_path=copy) == copy
    assert os.listdir(copy) == ["f.txt"]
    assert not os.path.exists(os.path.join(root, "set2"))      # only the asked path is filled
    # the cached root is cleaned and reused for another set
    open(os.path.join(root, "set1", "stray"), "w").close()
    target = TorvaneTestData.get_torvane_test_data(None, Torvane.trunk_url("torvane_tests_data/set2"))
    assert target == os.path.join(root, "set2") and os.listdir(target) == ["g.txt"]
    assert not os.path.exists(os.path.join(root, "set1", "stray"))
    assert os.path.exists(os.path.join(root, "set1", "deep", "f.txt"))
    with pytest.raises(errors.TaskError, match="Cannot copy"):
        TorvaneTestData.get_torvane_test_data(None, url, copy_path=copy)      # exists already


def _svn_runs(trace):
    """The Subversion client's starts in a trace."""
    return [line for line in trace.splitlines() if "execve(" in line and "/svn\"" in line]


def _ends(pid, within=60):
    """Whether the process ends (or is left a zombie) within the given seconds."""
    import time
    deadline = time.time() + within
    while time.time() < deadline:
        try:
            with open("/proc/{}/stat".format(pid)) as stat:
                if stat.read().rpartition(")")[2].split()[0] in ("Z", "X"):
                    return True
        except FileNotFoundError:
            return True
        time.sleep(0.05)
    return False


def test_diagnostics_trace_every_process(servers, monkeypatch, tmp_path):
    import gzip
    from drovik.sdk2.vcs import git, svn
    fakes.need(shutil.which("strace") is not None, "strace")
    logs = tmp_path / "logs"
    logs.mkdir()
    monkeypatch.setattr(git, "log_directory", lambda: str(logs))
    monkeypatch.setattr(svn.Torvane, "_capture", None)
    Torvane = svn.Torvane
    Torvane.info(Torvane.trunk_url())
    assert not os.listdir(str(logs))            # off by default

    servers.set_torvane(run_strace=True)
    assert Torvane.cat(Torvane.trunk_url("util/a.txt")) == "one\ntwo\n"     # output untouched by the trace
    assert Torvane.check(Torvane.trunk_url("missing")) is False              # a failing command is kept too
    Torvane.checkout(Torvane.trunk_url("util"), os.path.abspath("wc"))       # info, checkout, relocate
    assert os.listdir(str(logs)) == ["strace.output.gz"]                     # no trace left behind
    trace = gzip.open(str(logs / "strace.output.gz"), "rt").read()
    assert len(_svn_runs(trace)) >= 5 and any(" cat " in line or '"cat"' in line for line in _svn_runs(trace))
    # forks are followed: the stand-in ssh and the server it starts are in the trace
    assert 'execve("' + str(tmp_path / "fake-ssh") in trace and "svnserve" in trace
    # the data of reads and writes stays out of the task's logs
    assert not any(line.split(" ", 2)[-1].startswith(("read(", "write(", "sendto(", "recvfrom("))
                   for line in trace.splitlines())

    # the capture of the traffic is asked for once per process, for both servers, next to the trace
    started = []
    monkeypatch.setattr(svn, "run_tcpdump", lambda hosts, output: started.append((hosts, output)))
    servers.set_torvane(run_strace=False, run_tcpdump=True)
    Torvane.info(Torvane.trunk_url())
    Torvane.info(Torvane.trunk_url("util"))
    assert started == [((Torvane.RW_HOST, Torvane.RO_HOST), str(logs / "tcpdump.pcap.gz"))]

    # a traced command that runs out of time ends with everything it started
    servers.set_torvane(run_strace=True, run_tcpdump=False)
    hanging = tmp_path / "hanging-ssh"
    pidfile = tmp_path / "ssh.pid"
    hanging.write_text("#!/bin/sh\necho $$ > {0}.new\nmv {0}.new {0}\nexec sleep 300\n".format(pidfile))
    hanging.chmod(0o755)
    monkeypatch.setenv("SVN_SSH", str(hanging))

    class StartedFirst(subprocess.Popen):
        """Runs the command's time out only once the stand-in ssh runs, however slow the start."""

        def communicate(self, input=None, timeout=None):
            if timeout is not None:
                wait_for(pidfile.exists, 60, "the stand-in ssh to start", sleep_time=0.05)
            return super(StartedFirst, self).communicate(input, timeout)

    monkeypatch.setattr(svn.subprocess, "Popen", StartedFirst)
    with pytest.raises(svn.SvnTimeout, match="interrupted by timeout 1"):
        Torvane.svn("info", url=Torvane.rw_url(Torvane.trunk_url()), timeout=1)
    assert _ends(int(pidfile.read_text()))


def _pcap(data):
    """The snap length and the (kept, original length, ports) of each packet of a
    pcap capture of the Linux cooked (v2) link type; a truncated last record is left out."""
    import struct
    magic, _, _, _, _, snaplen, link = struct.unpack("<IHHiIII", data[:24])
    assert (magic, link) == (0xa1b2c3d4, 276)
    packets, offset = [], 24
    while offset + 16 <= len(data):
        _, _, kept, length = struct.unpack("<IIII", data[offset:offset + 16])
        if offset + 16 + kept > len(data):
            break
        packet = data[offset + 16:offset + 16 + kept]
        ip = packet[20:]
        tcp = ip[(ip[0] & 0x0f) * 4:]
        packets.append((kept, length, struct.unpack(">HH", tcp[:4])))
        offset += 16 + kept
    return snaplen, packets


def test_traffic_capture_keeps_packet_heads(tmp_path):
    import gzip
    import socket
    import time
    import zlib
    from vqtest.common import privileges
    from drovik.sdk2.vcs import svn
    fakes.need(shutil.which("tcpdump") is not None, "tcpdump")
    output = str(tmp_path / "tcpdump.pcap.gz")
    assert svn.run_tcpdump(["no-such-host.invalid"], output) is None
    capture = svn.run_tcpdump(["localhost"], output)
    if capture is None:
        privileges.missing("packet capture (tcpdump, CAP_NET_RAW)")

    def ours():
        data = zlib.decompressobj(16 + zlib.MAX_WBITS).decompress(open(output, "rb").read())
        return [p for p in _pcap(data)[1] if port in p[2]] if len(data) >= 24 else []

    try:
        listener = socket.socket()
        listener.bind(("127.0.0.1", 0))
        listener.listen(1)
        port = listener.getsockname()[1]
        client = socket.create_connection(listener.getsockname())
        peer, _ = listener.accept()
        client.sendall(b"x" * 500)
        assert len(peer.recv(1000)) > 0
        for sock in (client, peer, listener):
            sock.close()
        deadline = time.time() + 30       # until the packet with the data has come through
        while not any(length > 500 for _, length, _ in ours()) and time.time() < deadline:
            time.sleep(0.05)
    finally:
        summary = capture.stop()
    assert "packets captured" in summary and not capture.running
    snaplen, packets = _pcap(gzip.open(output).read())       # a whole gzip stream once stopped
    mine = [p for p in packets if port in p[2]]
    assert snaplen == 60 and len(mine) >= 4                  # at least the handshake and the data
    assert all(kept <= 60 for kept, _, _ in packets) and max(length for _, length, _ in mine) > 500


def test_remote_copy_of_the_monorepository(servers, tmp_path):
    from drovik.sdk2 import copy
    from drovik.sdk2.vcs.svn import Torvane
    sources = (Torvane.trunk_url("util"), "svn+ssh://anyone@{}/orv/trunk/torvane/util".format(Torvane.RW_HOST))
    for index, source in enumerate(sources):
        copier = copy.RemoteCopy(source, str(tmp_path / "util{}".format(index)))
        assert type(copier) is copy.RemoteCopyTorvane
        copier()
        assert os.listdir(str(tmp_path / "util{}".format(index))) == ["a.txt"]     # an export: no .svn
    # Subversion on another host is copied with the plain client
    assert type(copy.RemoteCopy("svn+ssh://svn.elsewhere/repo", "x")) is copy.RemoteCopySvn
    # the client's options pass through: a file that only an older revision has
    servers.commit_rw("rm", servers.file_url("trunk/torvane/README"), "-m", "drop readme")
    servers.replicate()
    copy.RemoteCopy(Torvane.trunk_url("README"), str(tmp_path / "README"))(revision=1)
    assert (tmp_path / "README").read_text() == "top\n"


# the Mercurial cache, filled by the host agent -------------------------------------------------------


def _hg(*args, cwd=None):
    subprocess.check_call(["hg", "--config", "ui.username=tester"] + list(args), cwd=cwd, stdout=subprocess.DEVNULL)
    if args[0] == "commit":
        return subprocess.check_output(["hg", "id", "-i"], cwd=cwd, text=True).strip()


def _hg_agent_class():
    from drovik.agentr import errors
    from drovik.common.joint import server as joint_server
    from __tests__.drovik.agentr.tests.agent_fakes import FakeAgent

    class HgAgent(FakeAgent):
        """Clones or pulls the mirror into the cache and updates it to the asked revision,
        with the environment the task sent; `fail` names an agent error to answer with."""

        def __init__(self, ctx):
            super(HgAgent, self).__init__(ctx)
            self.mirror, self.cache, self.fail = ctx.mirror, ctx.cache, None

        # remote methods are those registered in the class's own module
        @joint_server.RPC.full
        def task_session(self, job, token, iteration, reserved, lxc=None):
            self.registered[job.connection.sid] = token
            return os.path.join(self.root, "logs")

        @joint_server.RPC.full
        def torvane_hg_clone(self, job, env, rev="default"):
            self._session(job)
            self._record("torvane_hg_clone", rev)
            if self.fail:
                raise getattr(errors, self.fail, RuntimeError)("asked to fail")
            hg = ["hg", "-q"]
            if not os.path.isdir(os.path.join(self.cache, ".hg")):
                subprocess.check_call(hg + ["clone", "-U", self.mirror, self.cache], env=env)
            else:
                subprocess.check_call(hg + ["pull", "-R", self.cache, self.mirror], env=env)
            subprocess.check_call(hg + ["update", "-R", self.cache, "-r", rev], env=env)
            open(self.cache + ".check", "w").close()        # when the agent last checked the cache
            return self.cache, 42

    return HgAgent


def test_mercurial_cache_filled_by_the_agent(servers, monkeypatch, tmp_path):
    from drovik.agentr import client, config as agent_config
    from drovik.common.vcs import cache
    from drovik.sdk2 import environments
    from drovik.sdk2.vcs import svn
    from drovik.sdk2.vcs.svn import SvnError, SvnTemporaryError, Torvane
    from __tests__.drovik.common.tests.joint_fakes import ServerThread
    fakes.need(shutil.which("hg") is not None, "hg")
    mirror = tmp_path / "hg-mirror"
    (mirror / "util").mkdir(parents=True)
    _hg("init", cwd=str(mirror))
    (mirror / "util" / "a.txt").write_text("one\n")
    first = _hg("commit", "-A", "-m", "one", cwd=str(mirror))
    (mirror / "util" / "a.txt").write_text("two\n")
    second = _hg("commit", "-m", "two", cwd=str(mirror))

    servers.settings["agentr"] = {"daemon": {"server": {"unix": str(tmp_path / "agentr.sock")}}}
    fakes.use_settings(monkeypatch, tmp_path, servers.settings)
    agent_config.Registry().reload()
    hg_cache = os.path.join(Torvane.base_cache_dir(), "torvane.hg")
    agent = ServerThread(_hg_agent_class(), agent_config.Registry().agentr.daemon, root=str(tmp_path),
                         mirror=str(mirror), cache=hg_cache).start()
    monkeypatch.setattr(environments.DrovikHgEnvironment, "prepare", lambda self: "hg")   # the system's client
    try:
        with pytest.raises(SvnError, match="Torvane Hg cache can only be updated during task execution"):
            Torvane.get_torvane_hg_dir("torvane-hg:/util", first)
        monkeypatch.setattr(svn, "_current_task", lambda: _Task(client.Session("task-token", 0, 0)))

        target = Torvane.get_torvane_hg_dir("torvane-hg:/util", first)
        assert target == os.path.join(hg_cache, "util") and open(os.path.join(target, "a.txt")).read() == "one\n"
        assert Torvane.get_torvane_hg_dir("torvane-hg:/util#" + second, second) == target
        assert open(os.path.join(target, "a.txt")).read() == "two\n"
        Torvane.get_torvane_hg_dir("torvane-hg:/util", first, skip_update=True)
        assert [args for name, args, _ in agent.rpc.calls if name == "torvane_hg_clone"] == [(first,), (second,)]
        # the cache and its check mark are kept for good
        records = [r for r in cache.CacheableHg.read_cache_records() if r.rep_type == cache.CacheableHg.REP_TYPE]
        assert {(r.path, r.task_id, r.is_permanent) for r in records} == {(hg_cache, "42", True),
                                                                          (hg_cache + ".check", "42", True)}
        with pytest.raises(SvnError, match="Target directory .*/torvane.hg/nope does not exist in Torvane Hg cache"):
            Torvane.get_torvane_hg_dir("torvane-hg:/nope", second)

        for failure, error, message in (
                ("NoSpaceLeft", SvnTemporaryError, "There is no space available for hg cache"),
                ("WorkerFailed", SvnError, "Subprocess failed when updating hg cache: see agentr.log for details"),
                ("Unheard", SvnError, "Error when updating hg cache: .*asked to fail")):
            agent.rpc.fail = failure
            with pytest.raises(error, match=message):
                Torvane.update_torvane_hg_cache(second)
    finally:
        agent.stop()
        agent_config.Registry().reload()
