"""VCS clients of task code against local Subversion, git and Mercurial
repositories made by the tests, and zipatch archives."""

import collections
import glob
import hashlib
import io
import itertools
import json
import os
import random
import shutil
import stat
import struct
import subprocess
import tracemalloc
import zipfile
import zlib

import pytest

from library.python.safepath import MAX_DEPTH
from library.python.testing.trees import as_user, hand_over, snapshot

from __tests__.drovik.common.tests import fakes


def _need(tool):
    fakes.need(shutil.which(tool) is not None, tool)


@pytest.fixture
def settings(monkeypatch, tmp_path):
    fakes.use_settings(monkeypatch, tmp_path, {
        "client": {"sdk": {"svn": {"use_system_binary": True, "confdir": str(tmp_path / "svnconf")},
                           "hg": {"use_system_binary": True}},
                   "vcs": {"dirs": {"base_cache": str(tmp_path / "cache")}}},
        "common": {"dirs": {"runtime": str(tmp_path / "run")}}})
    from drovik.sdk2.vcs import svn
    monkeypatch.setattr(svn.Svn, "_executable", None)
    monkeypatch.chdir(tmp_path)
    yield tmp_path
    fakes.reset_registry()


@pytest.fixture
def svn_repo(settings):
    _need("svnadmin")
    repo = settings / "repo"
    subprocess.check_call(["svnadmin", "create", str(repo)])
    return "file://" + str(repo)


def test_svn_options_and_summary(settings):
    from drovik.sdk2.vcs import svn
    opts = svn.SvnOptions(depth="empty", revision=5, force=True, with_revprop={"a": "1"}, parents=False)
    assert list(opts) == ["--non-interactive", "--config-dir=" + str(settings / "svnconf"), "--depth=empty",
                          "--revision=5", "--force", "--with-revprop=a=1"]
    opts.force = False
    assert "--force" not in list(opts)
    with pytest.raises(svn.SvnInvalidParameters, match="Incorrect --depth parameter value 'deep'."):
        svn.SvnOptions(depth="deep")

    summary = svn.SvnOutputSummary()
    for line in ["U   a", "U   b", "A   c", "Updated to revision 3."]:
        summary.add(line)
    assert str(summary) == "Updated to revision 3.\nU    -- 2 items\nA    -- 1 items\nTotal 3 items"

    error = svn.SvnError("svn: E170001: auth\nsvn: E200009: other")
    assert error.error_code == "E170001"
    assert svn.SvnError("plain").error_code is None
    assert issubclass(svn.SvnTimeout, svn.SvnTemporaryError)


def test_svn_error_classes(settings, monkeypatch, tmp_path):
    """Error output with a retryable code is temporary whatever the exit status;
    a time-out kills the command and is temporary too."""
    from drovik.sdk2.vcs import svn
    fake = tmp_path / "fakesvn"
    fake.write_text("#!/bin/sh\ncase \"$1\" in\n  slow) exec sleep 30;;\n"
                    "  temp) echo 'svn: E170001: Authorization failed' >&2; exit 0;;\n"
                    "  *) echo 'svn: E000002: broken' >&2; exit 1;;\nesac\n")
    fake.chmod(0o755)
    monkeypatch.setattr(svn.Svn, "_executable", str(fake))
    with pytest.raises(svn.SvnTemporaryError, match="Temporary error"):
        svn.Svn.svn("temp", check=False)
    with pytest.raises(svn.SvnTimeout, match="interrupted by timeout 0.2"):
        svn.Svn.svn("slow", timeout=0.2)
    with pytest.raises(svn.SvnError, match="Fatal error") as info:
        svn.Svn.svn("other")
    assert not isinstance(info.value, svn.SvnTemporaryError) and info.value.error_code == "E000002"
    assert svn.Svn.svn("other", check=False).returncode == 1


def test_svn_against_local_repository(settings, svn_repo):
    from drovik.sdk2.vcs import svn
    Svn = svn.Svn
    Svn.mkdir(svn_repo + "/trunk", message="trunk")
    wc = str(settings / "wc")
    Svn.checkout(svn_repo + "/trunk", wc)
    with open(os.path.join(wc, "a.txt"), "w") as f:
        f.write("one\n")
    Svn.add(os.path.join(wc, "a.txt"))
    assert "a.txt" in Svn.commit(wc, "add a")
    assert Svn.commit(wc, "nothing") == ""

    info = Svn.info(wc)
    assert info["entry_kind"] == svn.EntryKind.DIRECTORY and info["url"] == svn_repo + "/trunk"
    assert info["repository_root"] == svn_repo and info["commit_revision"] == "1" and info["depth"] == "infinity"
    assert Svn.info(svn_repo + "/missing") is None

    # a new file not yet added: its parent's data with the name appended, no revision
    with open(os.path.join(wc, "new.txt"), "w") as f:
        f.write("x")
    new = Svn.info(os.path.join(wc, "new.txt"))
    assert new["url"] == svn_repo + "/trunk/new.txt" and "entry_revision" not in new

    assert Svn.cat(svn_repo + "/trunk/a.txt") == "one\n"
    assert Svn.list(svn_repo + "/trunk", as_list=True) == ["a.txt"]
    Svn.copy(svn_repo + "/trunk", svn_repo + "/branch", "branch it")
    log = Svn.log(svn_repo + "/branch", revision_from=3, track_copy=True)
    assert log[0]["revision"] == 3 and log[0]["msg"] == "branch it"
    assert log[0]["copies"] == [("/trunk", "2", "/branch")] and log[0]["paths"] == [("A", "/branch")]
    with pytest.raises(ValueError, match="'revision_to' could be defined only with 'revision_from'"):
        Svn.log(svn_repo, revision_to=3)
    assert [e["revision"] for e in Svn.log(svn_repo, revision_from=1, revision_to=2)] == [1, 2]

    with open(os.path.join(wc, "a.txt"), "a") as f:
        f.write("two\n")
    assert Svn.status(wc).splitlines()[0].startswith("M")
    assert Svn.revert(wc) == os.path.abspath(wc)
    assert sorted(os.path.basename(p) for p in Svn.clean(wc)) == ["new.txt"]
    assert not os.path.exists(os.path.join(wc, "new.txt"))

    out = Svn.update(wc, revision=1).stdout
    assert "Total 1 items" in out and not os.path.exists(os.path.join(wc, "a.txt"))
    with pytest.raises(svn.SvnPathNotExists, match="SVN repo /nonexistent does not exist"):
        Svn.commit("/nonexistent", "m")
    with pytest.raises(svn.SvnPathNotExists, match="Path of local working copy is not specified"):
        Svn.merge(svn_repo, None)
    export = str(settings / "export")
    Svn.export(svn_repo + "/trunk", export)
    assert os.listdir(export) == ["a.txt"]


def _git(*args, cwd=None):
    return subprocess.check_output(["git"] + list(args), cwd=cwd, env=dict(
        os.environ, GIT_AUTHOR_NAME="t", GIT_AUTHOR_EMAIL="t@t", GIT_COMMITTER_NAME="t",
        GIT_COMMITTER_EMAIL="t@t")).decode().strip()


def test_git_mirror_and_clones(settings):
    _need("git")
    from drovik.sdk2.vcs import git
    origin = str(settings / "origin")
    _git("init", "-q", "-b", "main", origin)
    with open(os.path.join(origin, "f"), "w") as f:
        f.write("1")
    _git("add", "f", cwd=origin)
    _git("commit", "-q", "-m", "one", cwd=origin)
    first = _git("rev-parse", "HEAD", cwd=origin)
    with open(os.path.join(origin, "f"), "w") as f:
        f.write("2")
    _git("commit", "-q", "-am", "two", cwd=origin)

    client = git.Git("file://" + origin)
    assert os.path.basename(client.cache_repo_dir) == "__" + "_".join(origin.split("/"))
    assert os.path.basename(git.Git("ssh://h/org/repo.git").cache_repo_dir) == "h___org_repo.git"

    wc = str(settings / "wc")
    client.clone(wc, branch="main", config={"user.name": "bot", "core.bare": False})
    with open(os.path.join(wc, "f")) as f:
        assert f.read() == "2"
    alternates = os.path.join(wc, ".git", "objects", "info", "alternates")
    with open(alternates) as f:
        assert f.read().strip() == os.path.join(client.cache_repo_dir, "objects")
    assert _git("config", "--local", "user.name", cwd=wc) == "bot"
    client.setup_git_config(wc, {"user.name": None})
    with pytest.raises(subprocess.CalledProcessError):
        _git("config", "--local", "user.name", cwd=wc)

    client.checkout(wc, commit=first)
    with open(os.path.join(wc, "f")) as f:
        assert f.read() == "1"
    with pytest.raises(ValueError, match="A branch or commit should be specified."):
        client.checkout(wc)

    bare = str(settings / "bare")
    client.clone_bare(bare)
    assert os.path.exists(os.path.join(bare, "objects", "info", "alternates"))
    from drovik.common import errors
    with pytest.raises(errors.SubprocessError, match="died with exit code"):
        client.execute("no-such-command")


def test_hg_id(settings):
    _need("hg")
    from drovik.sdk2.vcs import hg, svn
    repo = str(settings / "hgrepo")
    env = dict(os.environ, HGUSER="t")
    subprocess.check_call(["hg", "init", repo], env=env)
    with open(os.path.join(repo, "f"), "w") as f:
        f.write("x")
    subprocess.check_call(["hg", "-R", repo, "commit", "-A", "-q", "-m", "one"], env=env)
    expected = subprocess.check_output(["hg", "-R", repo, "id", "-i"]).decode().strip()
    assert hg.Hg.id(repo) == expected and len(expected) == 12
    with pytest.raises(svn.SvnError, match="Cannot get revision for"):
        hg.Hg.id(str(settings / "none"))
    clone = str(settings / "clone")
    hg.Hg.hg("clone", url=repo, path=clone)
    assert os.path.exists(os.path.join(clone, "f"))


def test_tunnel_needs_user_and_host(settings):
    from drovik.sdk2.vcs import tunnel
    assert tunnel.ensure_ssh_multiplexing_tunnel("svn+ssh://host/repo", "/none") is None
    assert tunnel.ensure_ssh_multiplexing_tunnel("file:///repo", "/none") is None


def test_zipatch_roundtrip_and_refusals(settings):
    from drovik.sdk2.vcs import zipatch
    old, new, target = settings / "old", settings / "new", settings / "target"
    for d in (old, new):
        (d / "sub").mkdir(parents=True)
    (old / "same").write_text("s")
    (new / "same").write_text("s")
    (old / "gone").write_text("g")
    (new / "sub" / "added").write_text("a")
    (new / "tool").write_text("#!/bin/sh\n")
    (new / "tool").chmod(0o755)
    shutil.copytree(str(old), str(target))
    (target / "tool").write_text("old")
    (target / "tool").chmod(0o755)
    patch = str(settings / "p.zip")
    zipatch.diff(str(old), str(new), patch)
    with zipfile.ZipFile(patch) as archive:
        actions = json.loads(archive.read("actions.json"))
    assert sorted((a["type"], a["path"]) for a in actions) == [
        ("remove_file", "gone"), ("store_file", "sub/added"), ("store_file", "tool")]
    zipatch.patch(patch, str(target))
    assert sorted(os.listdir(str(target))) == ["same", "sub", "tool"]
    assert (target / "sub" / "added").read_text() == "a"
    assert os.stat(str(target / "tool")).st_mode & stat.S_IXOTH

    # a stored file not marked executable loses its execute bits
    writer = zipatch.ZipatchWriter()
    writer.add_action("store_file", "tool", data=b"plain")
    writer.save(patch)
    zipatch.Zipatch(patch).apply(str(target))
    assert not os.stat(str(target / "tool")).st_mode & stat.S_IXUSR
    # the file replaced keeps its permissions, not its set-id bits
    (target / "tool").chmod(0o6754)
    writer = zipatch.ZipatchWriter()
    writer.add_action("store_file", "tool", file=str(new / "tool"))
    writer.save(patch)
    zipatch.Zipatch(patch).apply(str(target))
    assert stat.S_IMODE(os.stat(str(target / "tool")).st_mode) == 0o755

    for bad in ("../escape", "/abs/path", "sub/../../escape"):
        writer = zipatch.ZipatchWriter()
        writer.add_action("mkdir", "fine")
        writer.add_action("store_file", bad, data=b"x")
        writer.save(patch)
        with pytest.raises(zipatch.ZipatchError, match="Refused action path"):
            zipatch.Zipatch(patch).apply(str(target))
        assert not (target / "fine").exists() and not (settings / "escape").exists()

    writer = zipatch.ZipatchWriter()
    writer.add_action("store_file", "x")
    with pytest.raises(zipatch.ZipatchError, match="action store_file path=x: neither file nor data"):
        writer.save(patch)
    assert zipatch.main(["bogus"]) == 1


# what the tests compare of a tree: no times, which a directory that a patch removed something from does not keep
SEEN = ("kind", "mode", "content")


def _working_copy(top):
    """A working copy under `top` with the links a tree may hold, and beside it a canary file and directory;
    returns the working copy's path."""
    wc = os.path.join(top, "wc")
    os.makedirs(os.path.join(wc, "sub", "sub2"))
    with open(os.path.join(wc, "sub", "sub2", "file"), "w") as out:
        out.write("file")
    for name, text in (("link", "sub/sub2"), ("inner", "sub"), ("out", ".."), ("abs", top), ("loop", "loop"),
                       ("dangling", "../nowhere"), ("pending", "sub/missing"), ("absin", os.path.join(wc, "sub")),
                       ("updown", "missing/../sub")):
        os.symlink(text, os.path.join(wc, name))
    with open(os.path.join(top, "escape"), "w") as out:
        out.write("canary")
    os.chmod(os.path.join(top, "escape"), 0o644)
    # a second name of the canary inside the tree, as a tree staged with hard links holds them
    os.link(os.path.join(top, "escape"), os.path.join(wc, "hard"))
    os.makedirs(os.path.join(top, "escape_dir", "kept"))
    return wc


def _zipatch_of(path, actions):
    from drovik.sdk2.vcs import zipatch
    writer = zipatch.ZipatchWriter()
    for action_type, action_path in actions:
        writer.add_action(action_type, action_path, data=b"stored" if action_type == "store_file" else None)
    writer.save(path)
    return zipatch.Zipatch(path)


@pytest.mark.parametrize("actions, applied", [
    ([("store_file", "a/b"), ("mkdir", "c")], True),
    ([("mkdir", "c"), ("store_file", "../escape")], False),
], ids=["applied", "refused"])
@pytest.mark.parametrize("spelling, tree, there, made", [
    ("new/wc", "new/wc", False, ["new", "new/wc"]),
    # a ".." after a link climbs from where the link leads: the tree was made beside the link, then not found
    # where it is used ("No such file or directory"), or made beside the link although it was there
    ("near/link/../new/wc", "far/new/wc", False, ["far/new", "far/new/wc"]),
    ("near/link/../new/wc", "far/new/wc", True, []),
    # a ".." after a directory not there: nothing is made beside the tree
    ("new/gone/../wc/.", "new/wc", False, ["new", "new/wc"]),
    # a link whose target is not there yet leads to the tree made
    ("near/dangling/wc", "far/none/wc", False, ["far/none", "far/none/wc"]),
], ids=["plain", "through-a-link-and-up", "through-a-link-and-up-there", "up-from-a-directory-not-there",
        "through-a-link-to-nothing-yet"])
def test_zipatch_applied_where_no_tree_is_yet(tmp_path, actions, applied, spelling, tree, there, made):
    # a zipatch applied to a tree not made yet makes it, as patching into a new folder did, where the tree's
    # path leads; one refused leaves nothing of it
    from drovik.sdk2.vcs import zipatch
    patch = _zipatch_of(str(tmp_path / "p.zip"), actions)
    os.makedirs(str(tmp_path / "far" / "deep"))
    os.makedirs(str(tmp_path / "near"))
    os.symlink(str(tmp_path / "far" / "deep"), str(tmp_path / "near" / "link"))
    os.symlink("../far/none", str(tmp_path / "near" / "dangling"))
    if there:
        os.makedirs(str(tmp_path / tree))
    before = sorted(snapshot(str(tmp_path), fields=()))
    if applied:
        patch.apply(str(tmp_path / spelling))
        assert sorted(snapshot(str(tmp_path), fields=())) == \
            sorted(before + made + [tree + "/a", tree + "/a/b", tree + "/c"])
        assert (tmp_path / tree / "a" / "b").read_bytes() == b"stored"
    else:
        with pytest.raises(zipatch.ZipatchError):
            patch.apply(str(tmp_path / spelling))
        assert sorted(snapshot(str(tmp_path), fields=())) == before


@pytest.mark.parametrize("path, landed", [
    ("plain", "plain"), ("./dot", "dot"), ("double//slash", "double/slash"), ("trailing/", "trailing"),
    ("in/./between", "in/between"),
])
@pytest.mark.parametrize("from_file", [True, False], ids=["from-file", "from-data"])
def test_zipatch_writer_saves_what_applies(tmp_path, path, landed, from_file):
    # a stored file's content went under a member name the zip writer normalized, while its action named the one
    # given: the zipatch saved and checked could not be applied ("Zipatch has no member 'files/./dot'")
    from drovik.sdk2.vcs import zipatch
    source = tmp_path / "source"
    source.write_bytes(b"content")
    writer = zipatch.ZipatchWriter()
    writer.add_action("store_file", path, **({"file": str(source)} if from_file else {"data": b"content"}))
    patch = str(tmp_path / "p.zip")
    writer.save(patch)
    (tmp_path / "wc").mkdir()
    zipatch.Zipatch(patch).apply(str(tmp_path / "wc"))
    assert (tmp_path / "wc" / landed).read_bytes() == b"content"
    # and the writer reads it back as it was written
    copy = zipatch.ZipatchWriter()
    copy.init_from_zipatch(patch)
    assert [(action["type"], action["path"], action["_data"]) for action in copy.actions] == [
        ("store_file", path, b"content")]


def test_zipatch_writer_keeps_the_execute_bit_it_reads(tmp_path):
    # a zipatch read by the writer and saved again stored its executable files as plain ones
    from drovik.sdk2.vcs import zipatch
    old, new = tmp_path / "old", tmp_path / "new"
    for tree in (old, new, tmp_path / "first", tmp_path / "again"):
        tree.mkdir()
    (new / "tool").write_text("#!/bin/sh\n")
    (new / "tool").chmod(0o755)
    (new / "plain").write_text("plain")
    (new / "plain").chmod(0o644)
    first, again = str(tmp_path / "first.zip"), str(tmp_path / "again.zip")
    zipatch.diff(str(old), str(new), first)
    writer = zipatch.ZipatchWriter()
    writer.init_from_zipatch(first)
    writer.save(again)
    for patch, target in ((first, tmp_path / "first"), (again, tmp_path / "again")):
        zipatch.Zipatch(patch).apply(str(target))
        modes = {name: os.stat(str(target / name)).st_mode & 0o111 for name in ("tool", "plain")}
        assert modes == {"tool": 0o111, "plain": 0}, (patch, modes)


_TOP = "<the directory above the working copy>"
_ACTION_TYPES = ("store_file", "remove_file", "remove_tree", "mkdir", "svn_copy")


@pytest.mark.parametrize("action_type", _ACTION_TYPES)
@pytest.mark.parametrize("path", [
    # the link is two levels deep: the path resolves inside, but its normal form "../escape" lies beside
    "link/../../escape", "link/../../escape_dir", "link/../../fresh", "inner/../../escape",
    # links of the tree that lead out, also as the last directory
    "out/escape", "out/escape_dir/kept", "abs/escape", "abs/escape_dir/kept", "dangling/new", "loop/x",
    "../escape", "/abs/path", "sub/../../escape", "sub/sub2/../../../escape", ".", "", "./", "nul\0name",
], ids=lambda path: repr(path))
def test_zipatch_actions_never_leave_the_tree(tmp_path, action_type, path):
    from drovik.sdk2.vcs import zipatch
    top = str(tmp_path)
    wc = _working_copy(top)
    patch = _zipatch_of(os.path.join(top, "p.zip"), [("mkdir", "fine"), (action_type, path)])
    before = snapshot(top, fields=SEEN)
    with pytest.raises(zipatch.ZipatchError, match="Refused action path"):
        patch.apply(wc)
    # nothing changed, inside the tree (every path is checked first) or beside it
    assert snapshot(top, fields=SEEN) == before


@pytest.mark.parametrize("actions, landed", [
    # through the tree's own links that stay inside: the file the link leads to
    ([("store_file", "link/file")], {"sub/sub2/file": b"stored"}),
    ([("store_file", "inner/sub2/new")], {"sub/sub2/new": b"stored"}),
    ([("store_file", "pending/new")], {"sub/missing/new": b"stored"}),
    # an absolute link into the tree; a ".." after a missing component steps back over it
    ([("store_file", "absin/sub2/new")], {"sub/sub2/new": b"stored"}),
    ([("store_file", "updown/new")], {"sub/new": b"stored"}),
    ([("mkdir", "link/made/deeper")], {"sub/sub2/made/deeper": None}),
    ([("remove_file", "link/file")], {"sub/sub2/file": "gone"}),
    ([("remove_tree", "inner/sub2")], {"sub/sub2": "gone", "link": "sub/sub2"}),
    # a link named by the action is replaced or removed, whatever it leads to, and never followed
    ([("store_file", "abs")], {"abs": b"stored"}),
    ([("store_file", "out")], {"out": b"stored"}),
    ([("remove_tree", "out")], {"out": "gone"}),
    ([("remove_file", "abs")], {"abs": "gone"}),
    ([("remove_tree", "link")], {"link": "gone", "sub/sub2/file": b"file"}),
    ([("mkdir", "abs"), ("mkdir", "dangling")], {"abs": _TOP, "dangling": "../nowhere"}),
    ([("store_file", "./sub//again")], {"sub/again": b"stored"}),
    # a file with a second name beside the tree: the file stored takes this name alone (before, the content
    # was written into the shared file, and its mode changed)
    ([("store_file", "hard")], {"hard": b"stored"}),
    ([("remove_file", "hard")], {"hard": "gone"}),
    # a path below a file is missing, only logged (the lookup raised NotADirectoryError)
    ([("remove_file", "sub/sub2/file/x")], {"sub/sub2/file": b"file"}),
    ([("remove_tree", "link/file/x/y")], {"sub/sub2/file": b"file"}),
    # where an earlier action removed a link out or round a loop, a directory is made: the check refused the
    # path for the link, as the tree held it before the patch
    ([("remove_file", "out"), ("store_file", "out/escape")], {"out/escape": b"stored"}),
    ([("remove_tree", "loop"), ("mkdir", "loop/x")], {"loop/x": None}),
    ([("remove_tree", "abs"), ("store_file", "abs/escape_dir/kept/f")], {"abs/escape_dir/kept/f": b"stored"}),
], ids=["store-through-link", "store-through-inner", "store-through-pending", "store-through-absolute-inside",
        "store-through-missing-and-back", "mkdir-through-link",
        "remove-through-link", "remove-tree-through-inner", "store-over-link-out", "store-over-link-up",
        "remove-link-up", "remove-link-out", "remove-link-to-directory", "mkdir-over-links", "dots-and-slashes",
        "store-over-hard-link", "remove-hard-link", "remove-below-file", "remove-tree-below-file-through-link",
        "store-where-a-link-up-was", "mkdir-where-a-loop-was", "store-where-a-link-out-was"])
def test_zipatch_actions_through_the_trees_own_links(tmp_path, actions, landed):
    top = str(tmp_path)
    wc = _working_copy(top)
    patch = _zipatch_of(os.path.join(top, "p.zip"), actions)
    outside = {name: entry for name, entry in snapshot(top, fields=SEEN).items() if not name.startswith("wc")}
    patch.apply(wc)
    assert {name: entry for name, entry in snapshot(top, fields=SEEN).items() if not name.startswith("wc")} == outside
    _check_landed(wc, landed, top)


def _check_landed(wc, landed, top=None):
    """What each name below `wc` holds, as `landed` has it: "gone", None (a directory), bytes (a file's), or a link's
    text (_TOP: `top`)."""
    for name, expected in landed.items():
        path = os.path.join(wc, name)
        if expected == "gone":
            assert not os.path.lexists(path), name
        elif expected is None:
            assert os.path.isdir(path) and not os.path.islink(path), name
        elif isinstance(expected, bytes):
            assert not os.path.islink(path) and open(path, "rb").read() == expected, name
        else:
            assert os.readlink(path) == (top if expected == _TOP else expected), name


@pytest.mark.parametrize("path", [
    # longer than any path the kernel takes: resolving it cost time in the square of its length (a zipatch of
    # 488 bytes took 6 s of CPU, each component's lookup building the whole path so far)
    "x/" * 200000 + "f", "./" * 10 + "x" * 4096, "a" * 2048 + "//" + "b" * 2048,
    # no name the file system can hold (a lone surrogate from a "\\ud800" escape in the JSON text)
    "\ud800", "sub/\udfff/x",
    # a component longer than any file system takes: the call acting on it failed, after the actions before it
    "n" * 256, "sub/" + "n" * 256 + "/x", "\u00e9" * 128,
], ids=["deep", "one-long-name", "two-long-names", "lone-surrogate", "lone-surrogate-inside", "long-component",
        "long-component-inside", "long-component-in-bytes"])
def test_zipatch_refuses_paths_no_file_system_takes(tmp_path, monkeypatch, path):
    from drovik.sdk2.vcs import zipatch
    top = str(tmp_path)
    wc = _working_copy(top)
    patch = _zipatch_of(os.path.join(top, "p.zip"), [("mkdir", "fine"), ("svn_copy", path)])
    before = snapshot(top, fields=SEEN)
    looked_up = []
    lstat = os.lstat

    def counting(name, *args, **kwargs):
        looked_up.append(len(name) if isinstance(name, (str, bytes)) else 0)
        return lstat(name, *args, **kwargs)
    monkeypatch.setattr(os, "lstat", counting)
    with pytest.raises(zipatch.ZipatchError, match="Refused action path"):
        patch.apply(wc)
    monkeypatch.undo()
    assert snapshot(top, fields=SEEN) == before
    # the bytes of the paths looked up stay within a few of the kernel's longest path, whatever the length
    assert sum(looked_up) < 16 * 4096, (len(looked_up), sum(looked_up))


def test_zipatch_takes_deep_paths_the_kernel_takes(tmp_path):
    # a path within the kernel's limit is no refusal
    top = str(tmp_path)
    wc = _working_copy(top)
    deep = "/".join(["d"] * 200) + "/f"
    _zipatch_of(os.path.join(top, "p.zip"), [("store_file", deep), ("store_file", "n" * 255)]).apply(wc)
    assert open(os.path.join(wc, deep), "rb").read() == b"stored"
    assert open(os.path.join(wc, "n" * 255), "rb").read() == b"stored"


def test_zipatch_generated_actions_stay_inside(tmp_path):
    # seeded paths over the tree's links and names: a refusal changes nothing; an accepted action changes
    # nothing beside the tree and lands where the path leads inside it
    from drovik.sdk2.vcs import zipatch
    generator = random.Random(20240611)
    names = ["sub", "sub2", "file", "link", "inner", "out", "abs", "loop", "dangling", "pending", "escape",
             "escape_dir", "kept", "new", "..", ".", ""]
    refused = accepted = 0
    for case in range(400):
        top = os.path.join(str(tmp_path), str(case))
        os.mkdir(top)
        wc = _working_copy(top)
        path = "/".join(generator.choice(names) for _ in range(generator.randint(1, 5)))
        action_type = generator.choice(_ACTION_TYPES)
        patch = _zipatch_of(os.path.join(top, "p.zip"), [(action_type, path)])
        before = snapshot(top, fields=SEEN)
        failed = False
        try:
            patch.apply(wc)
        except zipatch.ZipatchError as ex:
            if str(ex).startswith("Refused action path"):
                refused += 1
                assert snapshot(top, fields=SEEN) == before, path
                continue
            # e.g. a file stored over a directory: still nothing may change beside the tree
            assert str(ex).startswith("Zipatch action 0 ({} ".format(action_type)), str(ex)
            failed = True
        accepted += 1
        after = snapshot(top, fields=SEEN)
        assert {k: v for k, v in after.items() if not k.startswith("wc")} == \
            {k: v for k, v in before.items() if not k.startswith("wc")}, (action_type, path)
        inside = os.path.realpath(wc) + os.sep
        # accepted paths have no "..": their normal form is where the kernel's walk from the tree leads
        target = os.path.join(wc, os.path.normpath(path))
        if failed:
            continue
        if action_type == "store_file":
            assert not os.path.islink(target) and open(target, "rb").read() == b"stored", path
            assert os.path.realpath(target).startswith(inside), path
        elif action_type in ("remove_file", "remove_tree"):
            assert not os.path.lexists(target), path
        elif action_type == "mkdir" and not os.path.islink(target):
            assert os.path.isdir(target) and os.path.realpath(target).startswith(inside), path
    assert refused > 100 and accepted > 100, (refused, accepted)


def _lay_out(root, files):
    # the files {relative path: content} below `root`, their directories made
    for rel, content in files.items():
        path = os.path.join(root, rel)
        os.makedirs(os.path.dirname(path), exist_ok=True)
        with open(path, "wb") as out:
            out.write(content)


def _round_trip(top, old, new):
    """diff(old, new) applied to a copy of `old` (trees below `top`): the copy's names (see `_state`), the
    actions and the canary beside the copy before and after."""
    from drovik.sdk2.vcs import zipatch
    copy, patch = os.path.join(top, "copy"), os.path.join(top, "p.zip")
    shutil.copytree(old, copy, symlinks=True)
    canary = os.path.join(top, "canary")
    _lay_out(canary, {"copy/x": b"canary", "x/y": b"canary"})
    before = snapshot(canary, fields=SEEN)
    zipatch.diff(old, new, patch)
    zipatch.patch(patch, copy)
    with zipfile.ZipFile(patch) as archive:
        actions = [(action["type"], action["path"]) for action in json.loads(archive.read("actions.json"))]
    assert snapshot(canary, fields=SEEN) == before
    return _state(copy), actions


@pytest.mark.parametrize("old, new", [
    # a file became a directory, and the reverse: the patch stopped midway, its earlier actions applied
    ({"x": b"1", "keep": b"k"}, {"x/y": b"2", "keep": b"k"}),
    ({"x/y": b"1", "x/z/w": b"2", "keep": b"k"}, {"x": b"3", "keep": b"k"}),
    ({"a/b/c": b"1"}, {"a/b": b"2", "a/c/d": b"3"}),
    ({"p": b"1", "q/r": b"2", "q/s/t": b"3"}, {"p/s": b"4", "q": b"5"}),
    ({"same": b"s", "gone": b"g"}, {"same": b"s", "sub/added": b"a"}),
    # names with spaces and beyond ASCII
    ({"dir with space/caf\u00e9": b"1", "n\u00e4me": b"2"},
     {"dir with space/caf\u00e9/inner file": b"3", "n\u00e4me": b"changed", "\u65e5\u672c/\u8a9e": b"4"}),
    ({"\u00e9/\u00e9 \u00e9": b"1"}, {"\u00e9 \u00e9": b"2"}),
], ids=["file-to-directory", "directory-to-file", "both-below", "both-at-once", "plain", "spaces-and-non-ascii",
        "non-ascii-directory-to-file"])
def test_zipatch_diff_applies_to_a_copy_of_its_first_tree(tmp_path, old, new):
    top = str(tmp_path)
    first, second = os.path.join(top, "first"), os.path.join(top, "second")
    _lay_out(first, old)
    _lay_out(second, new)
    applied, actions = _round_trip(top, first, second)
    assert applied == new
    # a removal comes before the stores below it, and removes no more than is gone
    removals = [index for index, (kind, _) in enumerate(actions) if kind != "store_file"]
    assert removals == list(range(len(removals))) and len(actions) <= len(old) + len(new)


def test_zipatch_diff_of_real_trees_applies(tmp_path):
    # two directories of the interpreter's library, each file's content as it is there
    top = str(tmp_path)
    library = os.path.dirname(os.path.realpath("/usr/lib/python3.11/os.py"))
    first, second = os.path.join(library, "json"), os.path.join(library, "email")
    applied, _ = _round_trip(top, first, second)
    assert applied == _state(second) and len(applied) > 10


def _state(root):
    # {relative path: content, or ("link", text), or "other"} of the names below `root` but directories, links not
    # followed: as the cases write trees
    return {name: content if kind == stat.S_IFREG else ("link", content) if kind == stat.S_IFLNK else "other"
            for name, (kind, content) in snapshot(root, fields=("kind", "content"), itself=False).items()
            if kind != stat.S_IFDIR}


def _lay_out_with_links(root, entries):
    # as _lay_out, ("link", text) a link and "fifo" a FIFO
    os.makedirs(root, exist_ok=True)
    for rel, entry in entries.items():
        path = os.path.join(root, rel)
        os.makedirs(os.path.dirname(path), exist_ok=True)
        if entry == "fifo":
            os.mkfifo(path)
        elif isinstance(entry, tuple):
            os.symlink(entry[1], path)
        else:
            with open(path, "wb") as out:
                out.write(entry)


@pytest.mark.parametrize("old, new, applied", [
    # a link to nothing in both trees: the diff failed on it with FileNotFoundError
    ({"l": ("link", "../nowhere"), "f": b"1"}, {"l": ("link", "../nowhere"), "f": b"2"}, None),
    # a link kept while what it leads to changed: it was replaced by a copy of the new content
    ({"t": b"1", "l": ("link", "t"), "d/x": b"1", "ld": ("link", "d")},
     {"t": b"2", "l": ("link", "t"), "d/x": b"2", "ld": ("link", "d")}, None),
    # a link that leads elsewhere now is stored as the content it leads to: a zipatch holds no links
    ({"t": b"1", "u": b"2", "l": ("link", "t")}, {"t": b"1", "u": b"2", "l": ("link", "u")},
     {"t": b"1", "u": b"2", "l": b"2"}),
    # what holds no content a zipatch can store is taken as missing: the diff failed, or waited for ever on a FIFO
    ({"f": b"1", "g": b"1"}, {"f": ("link", "nowhere"), "g": b"1", "p": "fifo"}, {"g": b"1"}),
    ({"d/x": b"1"}, {"d": ("link", "nowhere")}, {}),
    # a link to a directory where the second tree has a directory: the files stored went through the link,
    # into the directory it leads to; one gone is removed
    ({"d/x": b"1", "ld": ("link", "d")}, {"d/x": b"1", "ld/x": b"2"}, None),
    ({"d/x": b"1", "ld": ("link", "d")}, {"d/x": b"1", "ld/x": b"1", "le": ("link", "d")},
     {"d/x": b"1", "ld/x": b"1"}),
    ({"d/x": b"1", "ld": ("link", "d"), "le": ("link", "d")}, {"d/x": b"1", "le": ("link", "ld")}, {"d/x": b"1"}),
    # a link of the first tree whose content is the same through it, but not once what it leads to has gone
    ({"a": b"2", "d/e": ("link", "../a")}, {"a": ("link", "nowhere"), "d/e": b"2"}, {"d/e": b"2"}),
    # a link alike in both trees that leads to a file in one and to a directory in the other
    ({"t": b"1", "l": ("link", "t")}, {"t/x": b"2", "l": ("link", "t")}, None),
    ({"t/x": b"1", "l": ("link", "t")}, {"t": b"2", "l": ("link", "t")}, None),
    # a link out of the tree, or round a loop, where the second tree has a directory of files: the patch was
    # refused for the link that its own first actions remove
    ({"out": ("link", ".."), "f": b"1"}, {"out/x": b"2", "f": b"1"}, None),
    ({"d/up": ("link", "../.."), "d/f": b"1"}, {"d/up/x/y": b"2", "d/f": b"1"}, None),
    ({"abs": ("link", "/"), "f": b"1"}, {"abs/x": b"2"}, None),
    ({"loop": ("link", "loop")}, {"loop/x": b"2"}, None),
], ids=["dangling-in-both", "link-kept", "link-retargeted", "dangling-and-fifo-new", "directory-to-dangling",
        "link-to-directory-made-one", "link-to-directory-made-one-alike", "link-to-directory-gone",
        "link-to-what-goes", "link-alike-to-a-directory-now", "link-alike-to-a-file-now", "link-out-to-directory",
        "deeper-link-out-to-directory", "absolute-link-out-to-directory", "loop-to-directory"])
def test_zipatch_diff_keeps_links_and_skips_what_holds_no_content(tmp_path, old, new, applied):
    from drovik.sdk2.vcs import zipatch
    top = str(tmp_path)
    first, second, copy = (os.path.join(top, name) for name in ("first", "second", "copy"))
    _lay_out_with_links(first, old)
    _lay_out_with_links(second, new)
    shutil.copytree(first, copy, symlinks=True)
    zipatch.diff(first, second, os.path.join(top, "p.zip"))
    zipatch.patch(os.path.join(top, "p.zip"), copy)
    assert _state(copy) == (new if applied is None else applied)


def test_zipatch_diff_of_real_trees_with_links_applies(tmp_path):
    # the interpreter's build directory as installed, with its links to files beside it (which lead nowhere in
    # a copy) and to the system's settings, against a copy with files changed, removed and made directories
    top = str(tmp_path)
    first, second = os.path.join(top, "first"), os.path.join(top, "second")
    library = "/usr/lib/python3.11"
    shutil.copytree(glob.glob(os.path.join(library, "config-3.11-*"))[0], os.path.join(first, "config"),
                    symlinks=True)
    for name in os.listdir(library):
        if os.path.islink(os.path.join(library, name)):
            os.symlink(os.readlink(os.path.join(library, name)), os.path.join(first, name))
    shutil.copytree(first, second, symlinks=True)
    names = sorted(name for name in os.listdir(os.path.join(second, "config"))
                   if not os.path.islink(os.path.join(second, "config", name)))
    with open(os.path.join(second, "config", names[0]), "ab") as out:
        out.write(b"# changed\n")
    os.unlink(os.path.join(second, "config", names[1]))
    os.unlink(os.path.join(second, "config", names[2]))
    _lay_out(os.path.join(second, "config", names[2]), {"inner file": b"a directory now"})
    # an executable file made plain and a plain one executable, their contents the same: both were left as
    # they were
    executable = {name: bool(os.stat(os.path.join(second, "config", name)).st_mode & stat.S_IXUSR)
                  for name in names[3:]}
    toggled = [min(name for name in executable if executable[name] is flag) for flag in (True, False)]
    for name in toggled:
        path = os.path.join(second, "config", name)
        os.chmod(path, os.stat(path).st_mode ^ 0o111)
    # the links out of the tree, to the system's settings and beside it, made directories of files
    outward = [name for name in ("sitecustomize.py", "config/libpython3.11.so")
               if os.path.islink(os.path.join(second, name))]
    for name in outward:
        os.unlink(os.path.join(second, name))
        _lay_out(os.path.join(second, name), {"inner/file": b"a directory now"})
    dangling = [name for name, entry in _state(second).items() if isinstance(entry, tuple)
                and not os.path.exists(os.path.join(second, name))]
    assert dangling and outward and len(_state(first)) > 5
    applied, _ = _round_trip(top, first, second)
    assert applied == _state(second)
    for name in toggled:
        assert os.stat(os.path.join(top, "copy", "config", name)).st_mode & 0o111 == \
            os.stat(os.path.join(second, "config", name)).st_mode & 0o111, name


def _read(path):
    # the content `path` leads to, None where it leads to no regular file
    try:
        if stat.S_ISREG(os.stat(path).st_mode):
            with open(path, "rb") as source:
                return source.read()
    except OSError:
        pass
    return None


def test_zipatch_generated_diffs_with_links_apply(tmp_path):
    # seeded pairs of trees of files, links among them (to names of the tree, to nothing, to directories) and
    # FIFOs: after the patch each name of the copy reads as in the second tree, or is missing where the second
    # holds nothing to read; a link is left where both trees hold it alike
    from drovik.sdk2.vcs import zipatch
    rng, below = random.Random(8205), random.Random(8207)
    names = ["a", "b", "d/c", "d/e"]
    for case in range(120):
        trees = []
        for _ in range(2):
            entries = {}
            for name in rng.sample(names, rng.randint(1, len(names))):
                entries[name] = rng.choice([b"1", b"22", ("link", rng.choice(["a", "b", "../a", "nowhere", "d"])),
                                            "fifo" if name != "a" else b"1"])
            # a name that is a link (out of the tree, round a loop, to a directory) in one tree and a directory
            # of files in the other
            if below.random() < 0.5:
                entries["l"] = ("link", below.choice(["..", "/", "l", "d", "nowhere", "d/../.."]))
            else:
                entries["l/x"] = below.choice([b"1", b"22"])
            trees.append(entries)
        top = os.path.join(str(tmp_path), str(case))
        first, second, copy = (os.path.join(top, name) for name in ("first", "second", "copy"))
        for root, entries in ((first, trees[0]), (second, trees[1]), (copy, trees[0])):
            _lay_out_with_links(root, entries)
        zipatch.diff(first, second, os.path.join(top, "p.zip"))
        zipatch.patch(os.path.join(top, "p.zip"), copy)
        for name in sorted(set(_state(copy)) | set(_state(second))):
            assert _read(os.path.join(copy, name)) == _read(os.path.join(second, name)), (case, trees, name)
            if os.path.islink(os.path.join(copy, name)):
                assert trees[0].get(name) == trees[1].get(name), (case, trees, name)


def test_zipatch_generated_diffs_apply(tmp_path):
    # seeded pairs of trees over a few names, files and directories trading places: the patch on a copy of the
    # first gives the second, and nothing beside the copy changes
    rng, modes = random.Random(8202), random.Random(8208)
    names = ["a", "b", "c d", "\u00e9"]
    for case in range(150):
        trees = []
        for _ in range(2):
            files = {}
            for _ in range(rng.randint(0, 6)):
                rel = "/".join(rng.choice(names) for _ in range(rng.randint(1, 3)))
                taken = [other for other in files if other.startswith(rel + "/") or rel.startswith(other + "/")]
                if not taken:
                    files[rel] = rng.choice([b"", b"1", b"22"])
            trees.append(files)
        top = os.path.join(str(tmp_path), str(case))
        first, second = os.path.join(top, "first"), os.path.join(top, "second")
        for root, files in zip((first, second), trees):
            os.makedirs(root)
            _lay_out(root, files)
            # the execute bits, which a zipatch carries
            for rel in files:
                os.chmod(os.path.join(root, rel), modes.choice([0o644, 0o755]))
        applied, actions = _round_trip(top, first, second)
        assert applied == trees[1], (case, trees)
        assert len(actions) <= len(trees[0]) + len(trees[1]), (case, actions)
        for rel in trees[1]:
            assert os.stat(os.path.join(top, "copy", rel)).st_mode & 0o111 == \
                os.stat(os.path.join(second, rel)).st_mode & 0o111, (case, trees, rel)


@pytest.mark.parametrize("actions, failed", [
    # the error names the path below the working copy as it was given ({wc})
    ([("store_file", "a"), ("store_file", "d")],
     "1 (store_file 'd') failed: Is a directory: '{wc}/d'; action 0 before it"),
    ([("store_file", "file/x")], "0 (store_file 'file/x') failed: Not a directory: '{wc}/file'; no action"),
    ([("mkdir", "m"), ("store_file", "a"), ("store_file", "m")],
     "2 (store_file 'm') failed: Is a directory: '{wc}/m'; actions 0 to 1 before it were applied"),
    ([("store_file", "x"), ("store_file", "x/y")],
     "1 (store_file 'x/y') failed: Not a directory: '{wc}/x'; action 0"),
    ([("store_file", "d/f"), ("remove_tree", "d"), ("store_file", "link/file/x")],
     "2 (store_file 'link/file/x') failed: Not a directory: '{wc}/sub/sub2/file'; actions 0 to 1 before it were "
     "applied"),
    # below a link out that a file stored replaced: no way out, a file on the way
    ([("store_file", "out"), ("store_file", "out/escape")],
     "1 (store_file 'out/escape') failed: Not a directory: '{wc}/out'; action 0 before it was applied"),
], ids=["over-a-directory", "below-a-file", "over-a-directory-made", "below-a-file-stored", "after-a-removal",
        "below-a-link-replaced"])
def test_zipatch_failing_actions_name_themselves_and_what_was_applied(tmp_path, actions, failed):
    from drovik.sdk2.vcs import zipatch
    top = str(tmp_path)
    wc = _working_copy(top)
    os.makedirs(os.path.join(wc, "d"))
    with open(os.path.join(wc, "file"), "w") as out:
        out.write("file")
    patch = _zipatch_of(os.path.join(top, "p.zip"), actions)
    outside = {name: entry for name, entry in snapshot(top, fields=SEEN).items() if not name.startswith("wc")}
    with pytest.raises(zipatch.ZipatchError) as error:
        patch.apply(wc)
    failed = failed.format(wc=wc)
    assert str(error.value) == "Zipatch action " + failed + str(error.value).split(failed, 1)[-1]
    assert failed in str(error.value) and ".zipatch." not in str(error.value) and "/proc/" not in str(error.value)
    # what was applied stays; no temporary file is left, nothing beside the tree changed
    assert not any(".zipatch." in name for name in snapshot(wc, fields=()))
    assert {name: entry for name, entry in snapshot(top, fields=SEEN).items() if not name.startswith("wc")} == outside
    if actions[0] == ("store_file", "a"):
        assert open(os.path.join(wc, "a"), "rb").read() == b"stored"


@pytest.mark.parametrize("spelling, cwd", [
    # the temporary file's name began with the tree's path, ".": "Is a directory: '.zipatch.8df1ce7a3a06'"
    (".", "wc"),
    ("./", "wc"),
    ("wc", "."),
    ("wc/", "."),
    ("./wc/.", "."),
    # every name begins with the empty path: "Is a directory: '.zipatch.e57dc71f375d'"
    ("", "wc"),
    ("wc//", "."),
], ids=["dot", "dot-slash", "relative", "relative-slash", "relative-dot", "empty", "relative-slashes"])
@pytest.mark.parametrize("actions, failed", [
    ([("store_file", "a"), ("store_file", "d")], "1 (store_file 'd') failed: Is a directory: '{wc}'"),
    ([("store_file", "file/x")], "0 (store_file 'file/x') failed: Not a directory: '{wc}'"),
], ids=["over-a-directory", "below-a-file"])
def test_zipatch_failing_actions_name_the_tree_as_it_is_spelt(tmp_path, monkeypatch, spelling, cwd, actions, failed):
    from drovik.sdk2.vcs import zipatch
    top = str(tmp_path)
    _lay_out(os.path.join(top, "wc"), {"d/x": b"x", "file": b"file"})
    patch = _zipatch_of(os.path.join(top, "p.zip"), actions)
    monkeypatch.chdir(os.path.join(top, cwd))
    with pytest.raises(zipatch.ZipatchError) as error:
        patch.apply(spelling)
    named = os.path.join(spelling, actions[-1][1].split("/")[0])
    assert str(error.value).startswith("Zipatch action " + failed.format(wc=named) + ";"), str(error.value)


@pytest.mark.parametrize("path, warned", [
    # "Cannot create directory {wc}/ro/new: [Errno 13] Permission denied: 'new'"
    ("ro/new", "Permission denied: '{wc}/ro/new'"),
    ("ro/a/b", "Permission denied: '{wc}/ro/a'"),
    ("file", "File exists: '{wc}/file'"),
    ("file/x", "Not a directory: '{wc}/file'"),
], ids=["in-a-directory-closed-to-writing", "below-a-directory-closed-to-writing", "over-a-file", "below-a-file"])
def test_zipatch_directories_not_made_are_warned_of_by_their_paths(scratch_dir, caplog, path, warned):
    top = os.path.realpath(str(scratch_dir))
    wc = os.path.join(top, "wc")
    _lay_out(wc, {"ro/keep": b"keep", "file": b"file"})
    patch = _zipatch_of(os.path.join(top, "p.zip"), [("mkdir", path)])
    hand_over(top)
    os.chmod(os.path.join(wc, "ro"), 0o555)
    with caplog.at_level("WARNING"), as_user("a plain user"):
        patch.apply(wc)
    said = [record.getMessage() for record in caplog.records if record.levelname == "WARNING"]
    assert said == ["Cannot create directory {}: {}".format(os.path.join(wc, path), warned.format(wc=wc))], said


def _flip_to_directory(wc, name):
    os.unlink(os.path.join(wc, name))
    os.mkdir(os.path.join(wc, name))


def _move_below_other(wc, name):
    os.makedirs(os.path.join(wc, "other"))
    os.rename(os.path.join(wc, "sub", name), os.path.join(wc, "other", name))


@pytest.mark.parametrize("call_name, argument, change, failed", [
    # the link was read as a link, then became a directory before its text was read: EINVAL from readlink, which
    # was "failed: Invalid argument"
    ("readlink", "flip", lambda wc: _flip_to_directory(wc, "flip"),
     "2 (store_file 'flip/x') failed: '{wc}/flip' changed while it was read; no action was applied"),
    # the directory a link's ".." climbs from was moved below another one while it was climbed from
    ("open", "..", lambda wc: _move_below_other(wc, "sub2"),
     "2 (store_file 'back/x') failed: '{wc}/sub/sub2' changed while it was read; no action was applied"),
], ids=["link-became-a-directory", "directory-moved-while-climbed"])
def test_zipatch_check_that_a_writer_upsets_names_the_action(tmp_path, monkeypatch, call_name, argument, change,
                                                             failed):
    # a writer in the working copy changes a name while the actions are checked: the patch fails as a failing
    # action does, with nothing changed, where it raised the lookup's bare OSError
    from drovik.sdk2.vcs import zipatch
    top = str(tmp_path)
    wc = _working_copy(top)
    os.symlink("sub", os.path.join(wc, "flip"))
    os.symlink("sub/sub2/..", os.path.join(wc, "back"))
    target = failed.split("'")[1]
    patch = _zipatch_of(os.path.join(top, "p.zip"), [("mkdir", "new"), ("store_file", "a"), ("store_file", target)])
    call, changed = getattr(os, call_name), []

    def changing(path, *args, **kwargs):
        if not changed and path == argument:
            change(wc)
            changed.append(snapshot(top, fields=SEEN))
        return call(path, *args, **kwargs)
    monkeypatch.setattr(os, call_name, changing)
    with pytest.raises(zipatch.ZipatchError) as error:
        patch.apply(wc)
    monkeypatch.undo()
    assert str(error.value) == "Zipatch action " + failed.format(wc=wc)
    assert snapshot(top, fields=SEEN) == changed[0]


def _swap_after_the_check(monkeypatch, swap):
    """Calls `swap` once an action's parent has been resolved for the action itself, after the check: as a writer
    in the working copy may change it then."""
    from drovik.sdk2.vcs import zipatch
    parent, swapped = zipatch._Tree.parent, []

    def swapping(self, path, kind=None):
        found = parent(self, path, kind)
        if self.running and not swapped:
            swapped.append(path)
            swap()
        return found
    monkeypatch.setattr(zipatch._Tree, "parent", swapping)
    return swapped


@pytest.mark.parametrize("action_type", ["remove_file", "remove_tree", "store_file", "mkdir"])
@pytest.mark.parametrize("swapped", ["sub", "sub/sub2"])
def test_zipatch_acts_in_the_directory_it_checked(tmp_path, monkeypatch, action_type, swapped):
    # a directory on the way swapped for a link out between the check and the action: the removal removed the
    # file outside of the name it had checked
    top = str(tmp_path)
    wc = _working_copy(top)
    _lay_out(os.path.join(top, "escape_dir"), {"sub2/file": b"canary", "file": b"canary", "sub2/tree/f": b"canary",
                                               "tree/f": b"canary"})
    _lay_out(wc, {"sub/sub2/tree/f": b"f"})
    name = {"remove_tree": "tree", "mkdir": "new"}.get(action_type, "file")
    target = "sub/sub2/" + name
    patch = _zipatch_of(os.path.join(top, "p.zip"), [(action_type, target)])

    def swap():
        os.rename(os.path.join(wc, swapped), os.path.join(wc, swapped + ".moved"))
        os.symlink(os.path.join(top, "escape_dir", *(["sub2"] if swapped == "sub/sub2" else [])),
                   os.path.join(wc, swapped))
    done = _swap_after_the_check(monkeypatch, swap)
    outside = {name: entry for name, entry in snapshot(top, fields=SEEN).items() if not name.startswith("wc")}
    patch.apply(wc)
    assert done == [target]
    assert {name: entry for name, entry in snapshot(top, fields=SEEN).items() if not name.startswith("wc")} == outside
    # the action took place where the path led when it was checked
    held = os.path.join(wc, swapped + ".moved", *(["sub2"] if swapped == "sub" else []))
    if action_type in ("remove_file", "remove_tree"):
        assert not os.path.lexists(os.path.join(held, name))
    elif action_type == "store_file":
        assert open(os.path.join(held, name), "rb").read() == b"stored"
    else:
        assert os.path.isdir(os.path.join(held, name)) and not os.path.islink(os.path.join(held, name))


@pytest.mark.parametrize("action_type", ["remove_file", "remove_tree", "store_file", "mkdir"])
@pytest.mark.parametrize("moved", ["a", "a/b"])
def test_zipatch_acts_nowhere_a_directory_was_moved_out_to(tmp_path, monkeypatch, caplog, action_type, moved):
    # between two actions through the tree's link "l" (to "a"), a writer moves a directory on their way out of the
    # tree and puts a link to it in its place: the second action stored into, or removed from, the directory moved
    # out, which the tree's one resolver found by its identity through that link
    top = str(tmp_path)
    wc, away = os.path.join(top, "wc"), os.path.join(top, "away")
    _lay_out(wc, {"a/b/file": b"file", "a/b/tree/f": b"f"})
    os.symlink("a", os.path.join(wc, "l"))
    os.mkdir(away)
    name = {"remove_tree": "tree", "mkdir": "new"}.get(action_type, "file")
    patch = _zipatch_of(os.path.join(top, "p.zip"), [("store_file", "l/b/first"), (action_type, "l/b/" + name)])

    def move():
        target = os.path.join(away, os.path.basename(moved))
        os.rename(os.path.join(wc, moved), target)
        os.symlink(target, os.path.join(wc, moved))
        moves.append(snapshot(away, fields=SEEN))
    from drovik.sdk2.vcs import zipatch
    moves, store = [], zipatch.ACTION_HANDLERS["store_file"]

    def storing(archive, tree, action):
        store(archive, tree, action)
        if not moves:
            move()
    monkeypatch.setitem(zipatch.ACTION_HANDLERS, "store_file", storing)
    changed = "'{}/a/b' changed while it was read".format(wc)
    if action_type == "mkdir":
        # a directory that cannot be made is warned of
        with caplog.at_level("WARNING"):
            patch.apply(wc)
        assert any(record.getMessage().endswith(": " + changed) for record in caplog.records), caplog.records
    else:
        with pytest.raises(zipatch.ZipatchError) as error:
            patch.apply(wc)
        assert str(error.value) == "Zipatch action 1 ({} 'l/b/{}') failed: {}; action 0 before it was " \
            "applied".format(action_type, name, changed)
    assert snapshot(away, fields=SEEN) == moves[0]


def test_zipatch_generated_swaps_change_nothing_outside(tmp_path, monkeypatch):
    # seeded actions, each with a directory on its way swapped after the check for a link out or for another
    # directory of the tree: nothing beside the tree changes
    from drovik.sdk2.vcs import zipatch
    rng = random.Random(8203)
    for case in range(200):
        top = os.path.join(str(tmp_path), str(case))
        os.mkdir(top)
        wc = _working_copy(top)
        os.makedirs(os.path.join(wc, "sub", "sub2", "deeper", "deepest"))
        _lay_out(os.path.join(top, "escape_dir"), {"sub2/file": b"canary", "file": b"canary", "deeper/x": b"c"})
        parts = ["sub", "sub2", "deeper", "deepest"][:rng.randint(2, 4)] + [rng.choice(["file", "x", "deeper"])]
        action_type = rng.choice(_ACTION_TYPES)
        swapped = "/".join(parts[:rng.randint(1, len(parts) - 1)])
        text = rng.choice([os.path.join(top, "escape_dir"), "..", os.path.join(top, "escape_dir", "sub2"),
                           "sub/sub2" if swapped != "sub" else "link"])

        def swap():
            os.rename(os.path.join(wc, swapped), os.path.join(wc, "moved"))
            os.symlink(text, os.path.join(wc, swapped))
        _swap_after_the_check(monkeypatch, swap)
        patch = _zipatch_of(os.path.join(top, "p.zip"), [(action_type, "/".join(parts))])
        outside = {name: entry for name, entry in snapshot(top, fields=SEEN).items() if not name.startswith("wc")}
        try:
            patch.apply(wc)
        except zipatch.ZipatchError as ex:
            assert str(ex).startswith("Zipatch action 0"), (case, str(ex))
        monkeypatch.undo()
        assert {name: entry for name, entry in snapshot(top, fields=SEEN).items() if not name.startswith("wc")} == outside, \
            (case, action_type, parts, swapped, text)


def _chain(wc, count=40, repeat=818):
    """`count` links nested one in the next below `wc`, each "b/../" `repeat` times then the next one's name (4,092
    bytes each), the last leading to the directory "d"; returns the first one's name."""
    os.makedirs(os.path.join(wc, "b"))
    os.makedirs(os.path.join(wc, "d"))
    for index in range(count):
        os.symlink("b/../" * repeat + ("l%d" % (index + 1) if index + 1 < count else "d"),
                   os.path.join(wc, "l%d" % index))
    return "l0"


class _Opens(object):
    """Counts os.open while it is in place."""

    def __init__(self, monkeypatch):
        self.count, call = 0, os.open

        def counting(*args, **kwargs):
            self.count += 1
            return call(*args, **kwargs)
        monkeypatch.setattr(os, "open", counting)


def _one_walk(monkeypatch, wc, parts):
    # the opens of one resolution of `parts` by a resolver that knows nothing yet
    import library.python.safepath as safepath
    root_fd = os.open(wc, safepath.LOOKUP_FLAGS)
    try:
        opens = _Opens(monkeypatch)
        safepath.Resolver(root_fd, wc, climb_missing=True).resolve(parts).close()
        monkeypatch.undo()
    finally:
        os.close(root_fd)
    return opens.count


@pytest.mark.parametrize("actions, landed", [
    # each action resolved its path with a resolver of its own, which walked the chain again: 65,500 opens and
    # 171 ms of CPU for each action
    ([("store_file", "l0/x")] + [("remove_file", "l0/x")] * 999, {"d/x": "gone"}),
    ([("store_file", "l0/f%d" % index) for index in range(500)] +
     [("mkdir", "l0/m%d" % index) for index in range(500)], {"d/f499": b"stored", "d/m499": None}),
    # the actions change names beside the way of the links: what the checks found holds
    ([("mkdir", "c%d" % index) if index % 2 else ("store_file", "l0/x%d" % index) for index in range(1000)],
     {"d/x998": b"stored", "c999": None}),
    # they change a name on the way of every link again and again: each change walks the chain again, which a
    # bound on what the resolutions walk refuses in the checks, before any action is applied
    ([action for index in range(333) for action in (("remove_tree", "b"), ("mkdir", "b"), ("store_file",
                                                                                         "l0/x%d" % index))],
     "walked more than 8 components"),
    # a link on the way is replaced by a directory: where it led is forgotten
    ([("store_file", "l0/y"), ("remove_file", "l0"), ("store_file", "l0/x")], {"d/y": b"stored", "l0/x": b"stored"}),
], ids=["removals-through-the-chain", "stores-and-directories-through-the-chain", "changes-beside-the-way",
        "changes-on-the-way", "a-link-on-the-way-replaced"])
def test_zipatch_walks_the_trees_links_once_for_many_actions(tmp_path, monkeypatch, actions, landed):
    from drovik.sdk2.vcs import zipatch
    top = str(tmp_path)
    wc = os.path.join(top, "wc")
    _chain(wc)
    _lay_out(os.path.join(top, "escape_dir"), {"x": b"canary", "d/x": b"canary"})
    one = _one_walk(monkeypatch, wc, ["l0"])
    patch = _zipatch_of(os.path.join(top, "p.zip"), actions)
    outside = {name: entry for name, entry in snapshot(top, fields=SEEN).items() if not name.startswith("wc")}
    inside = snapshot(wc, fields=SEEN)
    opens = _Opens(monkeypatch)
    try:
        patch.apply(wc)
        error = None
    except zipatch.ZipatchError as ex:
        error = str(ex)
    monkeypatch.undo()
    # the checks walk the chain once and the actions reuse it: a few opens for each action beside
    assert one > 40 * 818 and opens.count <= 2 * one + 8 * len(actions), (one, opens.count)
    assert {name: entry for name, entry in snapshot(top, fields=SEEN).items() if not name.startswith("wc")} == outside
    if isinstance(landed, str):
        assert landed in error and error.endswith("no action was applied") and snapshot(wc, fields=SEEN) == inside
        return
    assert error is None, error
    _check_landed(wc, landed)


# The names the generated trees and paths are made of; "l" names are links more often.
_NAMES = ["a", "b", "c", "la", "lb"]


def _generated_layout(rng):
    """A seeded tree as (kind, name, link text) entries in the order they are made: directories, files and links,
    the texts of names, "..", "." and, spelt "{wc}" and "{top}", absolute paths of the tree and of its top."""
    entries, directories = [], [""]
    for _ in range(rng.randint(2, 14)):
        parent = rng.choice(directories)
        name = os.path.join(parent, rng.choice(_NAMES))
        if any(name == made or made.startswith(name + "/") or name.startswith(made + "/") and kind != "dir"
               for kind, made, _ in entries):
            continue
        kind = rng.random()
        if kind < (0.2 if os.path.basename(name).startswith("l") else 0.45):
            entries.append(("dir", name, None))
            directories.append(name)
        elif kind < 0.55:
            entries.append(("file", name, None))
        else:
            pieces = _NAMES + ["..", ".", "{wc}", "{top}/escape_dir"]
            entries.append(("link", name, "/".join(rng.choice(pieces) for _ in range(rng.randint(1, 5)))))
    return entries


def _made_layout(top, entries):
    """The tree `entries` (see `_generated_layout`) made at `top`/wc, with a canary file and directory beside it;
    returns the tree's path."""
    wc = os.path.join(top, "wc")
    os.makedirs(wc)
    _lay_out(os.path.join(top, "escape_dir"), {"a": b"canary", "b/c": b"canary", "la/x": b"canary"})
    for kind, name, text in entries:
        path = os.path.join(wc, name)
        if kind == "dir":
            os.mkdir(path)
        elif kind == "file":
            with open(path, "wb") as out:
                out.write(b"old")
        else:
            text = text.replace("{wc}", wc).replace("{top}", top)
            os.symlink(text if not text.startswith("//") else text[1:], path)
    return wc


def _generated_actions(rng):
    types = ["store_file", "remove_file", "remove_tree", "mkdir", "svn_copy"]
    return [(rng.choice(types), "/".join(rng.choice(_NAMES + ["."] * 2 + [".."] * (rng.random() < 0.05))
                                         for _ in range(rng.randint(1, 4))))
            for _ in range(rng.randint(1, 12))]


def _applied(top, actions, afresh):
    """Applies `actions` to the tree at `top`/wc, each path resolved by the tree's one resolver checked against a
    resolution by a new one at that moment; or, with `afresh`, by a new one only, as each action once resolved
    its path. Returns the error's words (the top spelt "{top}") and what the tree holds then."""
    import library.python.safepath as safepath
    from drovik.sdk2.vcs import zipatch
    parent, wc = zipatch._Tree.parent, os.path.join(top, "wc")

    def resolved(tree, path, kind=None):
        new = safepath.Resolver(tree.fd, tree.root, climb_missing=True, missing=set(tree.resolver.missing))
        if afresh:
            tree.resolver = new
            return parent(tree, path, kind)
        try:
            expected = new.resolve(zipatch._parts(path)[:-1], name=path, opened=False)
            expected = (expected.identity, expected.rest)
        except (safepath.Outside, zipatch.ZipatchError) as ex:
            expected = str(ex)
        try:
            parts, place = parent(tree, path, kind)
        except zipatch.ZipatchError as ex:
            assert isinstance(expected, str) and expected in str(ex) or "Refused" in str(ex), (path, expected, ex)
            raise
        assert (place.identity, place.rest) == expected, (path, expected, place.path)
        return parts, place
    with pytest.MonkeyPatch.context() as patched:
        patched.setattr(zipatch._Tree, "parent", resolved)
        try:
            _zipatch_of(top + ".zip", actions).apply(wc)
            error = None
        except zipatch.ZipatchError as ex:
            error = str(ex).replace(top, "{top}")
    state = {name: entry if not isinstance(entry[-1], str) else entry[:-1] + (entry[-1].replace(top, "{top}"),)
             for name, entry in snapshot(wc, fields=SEEN).items()}
    return error, state


def test_zipatch_generated_patches_over_links_resolve_as_afresh(tmp_path):
    # seeded trees of links and seeded patches: each path the one resolver of a patch resolves, in the checks and
    # as the actions run, leads where a new resolver's resolution leads at that moment; the patch ends as it ends
    # where each action's path was resolved afresh, the tree left alike; nothing beside the tree changes
    rng = random.Random(89505)
    outcomes = collections.Counter()
    for case in range(300):
        entries, actions = _generated_layout(rng), _generated_actions(rng)
        results = []
        # both in one place, the first removed: the texts and names that spell it are alike
        top = os.path.join(str(tmp_path), str(case))
        for afresh in (False, True):
            if os.path.lexists(top):
                shutil.rmtree(top)
            _made_layout(top, entries)
            outside = {name: entry for name, entry in snapshot(top, fields=SEEN).items() if not name.startswith("wc")}
            results.append(_applied(top, actions, afresh))
            assert {name: entry for name, entry in snapshot(top, fields=SEEN).items()
                    if not name.startswith("wc")} == outside, (case, entries, actions)
        assert results[0] == results[1], (case, entries, actions)
        error = results[0][0]
        outcomes["applied" if error is None else "refused" if error.startswith("Refused") else
                 "failed running" if "before it" in error else "failed checked"] += 1
    # some apply, some are refused in the checks, some fail as an action runs
    assert outcomes["applied"] > 50 and outcomes["refused"] > 50 and outcomes["failed running"] > 10, outcomes


def test_zipatch_generated_patches_over_links_under_a_racing_writer(tmp_path, monkeypatch):
    # seeded trees and patches, a writer in the tree changing a seeded name before seeded actions resolve their
    # paths (a directory or a link swapped for a link out of the tree, a link's text rewritten to lead out, a
    # directory moved to another name, or out of the tree with a link to it put in its place): what the resolver
    # kept from before leads nowhere outside; the patch applies or fails with a ZipatchError; nothing beside the
    # tree changes, nor what was moved out of it once it was
    from drovik.sdk2.vcs import zipatch
    rng = random.Random(89506)
    parent = zipatch._Tree.parent
    failed = 0
    for case in range(300):
        top = os.path.join(str(tmp_path), str(case))
        entries, actions = _generated_layout(rng), _generated_actions(rng)
        wc = os.path.realpath(_made_layout(top, entries))
        names = [name for _, name, _ in entries]
        changes = set(rng.sample(range(2 * len(actions)), min(len(actions), 3)))
        calls, away = [0], {}

        def racing(tree, path, kind=None):
            calls[0] += 1
            if calls[0] in changes:
                name = os.path.join(wc, rng.choice(names))
                # the writer acts in the tree, never through a link on the way
                if os.path.lexists(name) and os.path.realpath(os.path.dirname(name)) == os.path.dirname(name):
                    out = rng.random() < 0.3 and os.path.isdir(name) and not os.path.islink(name)
                    aside = os.path.join(top if out else wc, "moved%d" % calls[0])
                    os.rename(name, aside)
                    if out:
                        os.symlink(aside, name)
                        away[os.path.basename(aside)] = snapshot(aside, fields=SEEN)
                    elif rng.random() < 0.8:
                        os.symlink(rng.choice([os.path.join(top, "escape_dir"), "../escape_dir", "..", top]), name)
            return parent(tree, path, kind)
        monkeypatch.setattr(zipatch._Tree, "parent", racing)
        outside = {name: entry for name, entry in snapshot(top, fields=SEEN).items() if not name.startswith("wc")}
        try:
            _zipatch_of(top + ".zip", actions).apply(wc)
        except zipatch.ZipatchError:
            failed += 1
        monkeypatch.undo()
        assert {name: entry for name, entry in snapshot(top, fields=SEEN).items()
                if not name.startswith(("wc", "moved"))} == outside, (case, entries, actions)
        assert {name: snapshot(os.path.join(top, name), fields=SEEN) for name in away} == away, \
            (case, entries, actions)
    assert 10 < failed < 290, failed


@pytest.mark.parametrize("old, new, refused", [
    # a bare UnicodeEncodeError, and a zip without its action list left at the patch's path
    ({}, {b"caf\xe9": b"1", b"ok": b"2"}, b"caf\xe9"),
    ({b"d/x": b"1"}, {b"d/\xff\xfe/y": b"2"}, b"d/\xff\xfe/y"),
    # a name that is not UTF-8 removed: a removal's path is text of the action list, which holds it
    ({b"caf\xe9": b"1", b"ok": b"1"}, {b"ok": b"2"}, None),
], ids=["stored", "stored-below", "removed"])
def test_zipatch_diff_of_names_that_are_not_utf8(tmp_path, old, new, refused):
    from drovik.sdk2.vcs import zipatch
    top = os.fsencode(str(tmp_path))
    first, second, patch = os.path.join(top, b"first"), os.path.join(top, b"second"), os.path.join(top, b"p.zip")
    for tree, files in ((first, old), (second, new)):
        os.makedirs(tree)
        for name, content in files.items():
            os.makedirs(os.path.dirname(os.path.join(tree, name)), exist_ok=True)
            with open(os.path.join(tree, name), "wb") as out:
                out.write(content)
    before = snapshot(os.fsdecode(top), fields=SEEN)
    if refused is not None:
        with pytest.raises(zipatch.ZipatchError) as error:
            zipatch.diff(os.fsdecode(first), os.fsdecode(second), os.fsdecode(patch))
        # named as the caller spelt the tree, with what is below it; nothing written
        assert repr(os.fsdecode(os.path.join(second, refused))) in str(error.value), str(error.value)
        assert snapshot(os.fsdecode(top), fields=SEEN) == before
        return
    zipatch.diff(os.fsdecode(first), os.fsdecode(second), os.fsdecode(patch))
    zipatch.patch(os.fsdecode(patch), os.fsdecode(first))
    assert snapshot(os.fsdecode(first), fields=SEEN) == snapshot(os.fsdecode(second), fields=SEEN)


def test_zipatch_generated_patches_under_a_writer_name_the_paths_changed(tmp_path, monkeypatch):
    # seeded trees and patches, a writer in the tree turning a seeded link into a directory just as it is looked
    # at (once found a link, before its text is read; once an open refused it as no directory, before what it is
    # is looked at): every refusal and failure names the tree as it was given, none says "Invalid argument" or
    # names a way through /proc, and those the writer upset say the name changed while it was read
    from drovik.sdk2.vcs import zipatch
    rng = random.Random(89607)
    said = collections.Counter()
    for case in range(300):
        top = os.path.join(str(tmp_path), str(case))
        entries, actions = _generated_layout(rng), _generated_actions(rng)
        wc = _made_layout(top, entries)
        links = [name for kind, name, _ in entries if kind == "link"]
        if not links:
            continue
        flipped = os.path.basename(rng.choice(links))
        call_name = rng.choice(["readlink", "stat"])
        call, raced = getattr(os, call_name), []

        def racing(path, *args, **kwargs):
            if path == flipped and kwargs.get("dir_fd") is not None and not raced:
                where = os.path.join(os.readlink("/proc/self/fd/%d" % kwargs["dir_fd"]), path)
                if os.path.islink(where) and where.startswith(wc + os.sep):
                    raced.append(where)
                    os.unlink(where)
                    os.mkdir(where)
            return call(path, *args, **kwargs)
        monkeypatch.setattr(os, call_name, racing)
        try:
            _zipatch_of(top + ".zip", actions).apply(wc)
            error = None
        except zipatch.ZipatchError as ex:
            error = str(ex)
        monkeypatch.undo()
        if error is None:
            said["applied"] += 1
            continue
        # (a path the rule for names refuses alone is refused for what it is, wherever it is applied)
        assert wc in error or error.startswith("Refused") and ": inside " not in error, (case, error)
        assert "Invalid argument" not in error and "/proc/" not in error, (case, error)
        if raced and "changed while it was read" in error:
            said["changed"] += 1
        else:
            said["other"] += 1
    assert said["changed"] > 20 and said["applied"] > 20, said


_MiB = 1 << 20
_ZEROS = b"\0" * _MiB
_DEFLATED, _STORED = zipfile.ZIP_DEFLATED, zipfile.ZIP_STORED
# deflate makes at most 1032 bytes of one (a length and a distance code of a bit each give 258 bytes)
_DEFLATE_MOST = 1032
_CENTRAL = struct.Struct("<4s6H3L5H2L")
_END = struct.Struct("<4s4H2LH")


def _pieces(content):
    # a member's content: bytes, (piece, times) or a tuple of such runs, given piece by piece so that no test holds a
    # bomb whole
    if isinstance(content, bytes):
        return [content]
    if isinstance(content[0], bytes):
        return itertools.repeat(*content)
    return itertools.chain.from_iterable(itertools.repeat(*run) for run in content)


def _zip_with(path, members, actions):
    """Writes the zip `path`: `members` (name, content, method) in order, then "actions.json" holding `actions`
    (a list written as JSON, or a content as `_pieces` takes)."""
    actions = json.dumps(actions).encode() if isinstance(actions, list) else actions
    with zipfile.ZipFile(path, "w") as archive:
        for name, content, method in members + [("actions.json", actions, _DEFLATED)]:
            info = zipfile.ZipInfo(name)
            info.compress_type = method
            with archive.open(info, "w") as out:
                for piece in _pieces(content):
                    out.write(piece)


def _rewrite_central(path, name, copies=0, **fields):
    """Rewrites the central directory of the zip `path` (one `_zip_with` wrote): the entry of `name` gets the
    `fields` given (crc, compressed, size) and is followed by `copies` more entries, named `name` plus ".<n>",
    that point at its local header and data (members that share their data)."""
    with open(path, "rb") as source:
        data = source.read()
    count, start = _END.unpack(data[-_END.size:])[4], _END.unpack(data[-_END.size:])[6]
    entries, at = [], start
    for _ in range(count):
        fixed = list(_CENTRAL.unpack_from(data, at))
        end = at + _CENTRAL.size + sum(fixed[10:13])
        entries.append((fixed, data[at + _CENTRAL.size:end]))
        at = end
    out = []
    for fixed, tail in entries:
        out.append((fixed, tail))
        if tail[:fixed[10]] != name.encode():
            continue
        for field, index in (("crc", 7), ("compressed", 8), ("size", 9)):
            fixed[index] = fields.get(field, fixed[index])
        for n in range(copies):
            copy_name = "{}.{}".format(name, n).encode()
            out.append((fixed[:10] + [len(copy_name)] + fixed[11:], copy_name + tail[fixed[10]:]))
    directory = b"".join(_CENTRAL.pack(*fixed) + tail for fixed, tail in out)
    with open(path, "wb") as target:
        target.write(data[:start] + directory +
                     _END.pack(b"PK\x05\x06", 0, 0, len(out), len(out), len(directory), start, 0))


class _CountedDecompressor(object):
    # a zlib decompressor whose output is counted
    def __init__(self, real, counts):
        self._real, self._counts = real, counts

    def decompress(self, *args):
        data = self._real.decompress(*args)
        self._counts["decompressed"] += len(data)
        return data

    def flush(self, *args):
        data = self._real.flush(*args)
        self._counts["decompressed"] += len(data)
        return data

    def __getattr__(self, name):
        return getattr(self._real, name)


class _CountingFile(io.FileIO):
    # the zipatch as a file whose reads are counted
    def __init__(self, path, counts):
        super().__init__(path, "rb")
        self._counts = counts

    def read(self, size=-1):
        data = super().read(size)
        self._counts["read"] += len(data)
        self._counts["reads"] += 1
        return data


def _measured(monkeypatch, path, run):
    """Runs `run` on the zipatch `path` opened as a counting file: (the exception raised or None, the counts of
    bytes read, read calls and bytes decompressed, the peak of memory taken meanwhile)."""
    counts = collections.Counter()
    decompressobj = zlib.decompressobj
    monkeypatch.setattr(zlib, "decompressobj", lambda *args: _CountedDecompressor(decompressobj(*args), counts))
    started = not tracemalloc.is_tracing()
    if started:
        tracemalloc.start()
    tracemalloc.reset_peak()
    base = tracemalloc.get_traced_memory()[0]
    error = None
    try:
        with _CountingFile(path, counts) as file:
            run(file)
    except Exception as ex:
        error = ex
    peak = tracemalloc.get_traced_memory()[1] - base
    if started:
        tracemalloc.stop()
    monkeypatch.setattr(zlib, "decompressobj", decompressobj)
    return error, counts, peak


def _check_bounds(path, counts, peak, reads):
    # what a zipatch costs is bounded by its own bytes, whatever its headers declare: it is checked, then what
    # its actions store is read (a stored member again for each action); `reads` is its number of entries and
    # of members read for its actions
    size = os.path.getsize(path)
    assert counts["read"] <= 3 * _DEFLATE_MOST * size + 2 * _MiB, (counts, size)
    assert counts["reads"] <= 4 * reads + counts["read"] // 4096 + 64, (counts, size, reads)
    assert counts["decompressed"] <= 3 * _DEFLATE_MOST * size + 2 * _MiB, (counts, size)
    assert peak <= 4 * _MiB + 16 * size, (peak, size)


def _digest(pieces):
    digest = hashlib.sha256()
    for piece in pieces:
        digest.update(piece)
    return digest.hexdigest()


def _file_digest(path):
    with open(path, "rb") as source:
        return _digest(iter(lambda: source.read(_MiB), b""))


def _store(path, member=None):
    return {"type": "store_file", "path": path, "file": member or "files/" + path}


def _text(size):
    # numbered lines: deflate makes some ten bytes of one
    return "".join("line {}\n".format(n) for n in range(size // 8)).encode()


@pytest.mark.parametrize("members, actions, central, refused", [
    # what the tree's tools make, of every ratio deflate reaches: applied
    ([("files/zeros", (_ZEROS, 32), _DEFLATED)], [_store("zeros")], None, None),
    ([("files/text", _text(4 * _MiB), _DEFLATED), ("files/noise", random.Random(7).randbytes(2 * _MiB), _DEFLATED),
      ("files/kept", (_ZEROS, 2), _STORED)], [_store("text"), _store("noise"), _store("kept")], None, None),
    ([("files/empty", b"", _DEFLATED)] + [("files/e{}".format(n), b"", _DEFLATED) for n in range(20000)],
     [_store("empty")], None, None),
    ([], [{"type": "mkdir", "path": "d{}".format(n)} for n in range(5000)], None, None),
    # entries that share their data: read again for each, the member was thousands of times its bytes
    ([("files/zeros", (_ZEROS, 8), _DEFLATED)], [_store("zeros")], ("files/zeros", {"copies": 300}), "files/zeros"),
    # one member stored by many actions: read again for each
    ([("files/zeros", _ZEROS, _DEFLATED)], [_store("p{}".format(n), "files/zeros") for n in range(100)], None,
     "files/zeros"),
    # headers that lie: a size more than any deflate makes; more than the data holds; less than it holds
    # (with the CRC of what was declared, zipfile's reader stopped there and the rest went unseen)
    ([("files/small", b"x" * 1000, _DEFLATED)], [_store("small")], ("files/small", {"size": 1 << 31}),
     "files/small"),
    ([("files/small", b"x" * 1000, _DEFLATED)], [_store("small")], ("files/small", {"size": 2000}), "files/small"),
    ([("files/zeros", (_ZEROS, 64), _DEFLATED)], [_store("zeros")],
     ("files/zeros", {"size": 10, "crc": zlib.crc32(bytes(10))}), "files/zeros"),
    ([("files/plain", b"y" * 5000, _STORED)], [_store("plain")],
     ("files/plain", {"size": 100, "crc": zlib.crc32(b"y" * 100)}), "files/plain"),
    # an action list of 100 MiB (was read whole): declared so, or declared as two bytes
    ([], (b" " * _MiB, 100), None, "actions.json"),
    ([], (b" " * _MiB, 100), ("actions.json", {"size": 2, "crc": zlib.crc32(b"  ")}), "actions.json"),
    # a method whose reader gave a whole bomb at once
    ([("files/bz", (_ZEROS, 16), zipfile.ZIP_BZIP2)], [_store("bz")], None, "files/bz"),
    # an action list within its bound, of deflate's highest ratio: it was held whole as bytes and as text, and
    # parsed whole (48 KiB of zipatch took 99 MiB for white space, 8 KiB took 161 MiB for empty objects, refused
    # only once all were made); 20,000 real actions, 2 KiB of zipatch, took 6 MiB
    ([], ((b"[", 1), (b" " * _MiB, 48), (b"]", 1)), None, None),
    ([], ((b"[", 1), (b"{}, " * (_MiB // 4), 8), (b"{}]", 1)), None, "action 0 has no 'type'"),
    ([], [{"type": "mkdir", "path": "d"}] + [{"type": "svn_copy", "path": "d"}] * 20000, None, None),
    # one action: of about the longest text an action may have, a field whose character past Latin-1 makes it four
    # bytes a character; holding more values than any action has
    ([], [{"type": "mkdir", "path": "d", "extra": "x" * 500000 + "\U0001F600"}], None, None),
    ([], [{"type": "mkdir", "path": "d", "extra": [[]] * 100000}], None, "action 0 holds more than"),
], ids=["ratio-1000", "ratios-10-and-1", "many-entries", "many-actions", "shared-data", "one-member-many-actions",
        "declares-too-much", "declares-more", "declares-less", "stored-declares-less", "actions-bomb",
        "actions-declares-less", "bzip2", "actions-white-space", "actions-empty-objects", "actions-repeated",
        "action-long-text", "action-many-values"])
def test_zipatch_reads_within_bounds_of_its_size(tmp_path, monkeypatch, members, actions, central, refused):
    from drovik.sdk2.vcs import zipatch
    top = str(tmp_path)
    wc = _working_copy(top)
    path = os.path.join(top, "p.zip")
    _zip_with(path, members, actions)
    if central is not None:
        _rewrite_central(path, central[0], **central[1])
    before = snapshot(top, fields=SEEN)
    error, counts, peak = _measured(monkeypatch, path, lambda file: zipatch.Zipatch(file).apply(wc))
    stores = 0 if not isinstance(actions, list) else sum(action["type"] == "store_file" for action in actions)
    _check_bounds(path, counts, peak, len(members) + 1 + (central or ({}, {}))[1].get("copies", 0) + stores)
    if refused is None:
        assert error is None, error
        contents = {name: content for name, content, _ in members}
        for action in actions if isinstance(actions, list) else []:
            path = os.path.join(wc, action["path"])
            if action["type"] == "store_file":
                assert _file_digest(path) == _digest(_pieces(contents[action["file"]])), action
            else:
                assert os.path.isdir(path), action
        return
    assert isinstance(error, zipatch.ZipatchError) and refused in str(error), error
    assert snapshot(top, fields=SEEN) == before
    # the writer's reading of a zipatch is bounded alike
    error, counts, peak = _measured(monkeypatch, path, lambda file: zipatch.ZipatchWriter().init_from_zipatch(file))
    _check_bounds(path, counts, peak, stores)
    assert isinstance(error, zipatch.ZipatchError) and refused in str(error), error


def test_zipatch_of_the_trees_tools_applies_large_contents(tmp_path, monkeypatch):
    # what diff and the writer make applies, a large file of deflate's highest ratio too, in bounded memory
    from drovik.sdk2.vcs import zipatch
    old, new, target = tmp_path / "old", tmp_path / "new", tmp_path / "target"
    for tree in (old, new, target):
        tree.mkdir()
    with open(str(new / "zeros"), "wb") as out:
        for _ in range(48):
            out.write(_ZEROS)
    (new / "noise").write_bytes(random.Random(11).randbytes(3 * _MiB))
    (new / "text").write_bytes(_text(_MiB))
    path = str(tmp_path / "p.zip")
    zipatch.diff(str(old), str(new), path)
    error, counts, peak = _measured(monkeypatch, path, lambda file: zipatch.Zipatch(file).apply(str(target)))
    assert error is None, error
    _check_bounds(path, counts, peak, 7)
    for name in ("zeros", "noise", "text"):
        assert _file_digest(str(target / name)) == _file_digest(str(new / name)), name
    # the writer's reading and its check of what it saved, to a file object too
    writer = zipatch.ZipatchWriter()
    writer.init_from_zipatch(path)
    saved = io.BytesIO()
    writer.save(saved)
    zipatch.Zipatch(saved).apply(str(target))
    assert _file_digest(str(target / "text")) == _file_digest(str(new / "text"))


def _case(tmp_path, case):
    # a directory of its own for the seeded case `case`, with a working copy: (it, the working copy, a path for
    # the zipatch)
    top = os.path.join(str(tmp_path), str(case))
    os.mkdir(top)
    return top, _working_copy(top), os.path.join(top, "p.zip")


def test_zipatch_generated_bombs_and_lies_stay_within_bounds(tmp_path, monkeypatch):
    # seeded zipatches of honest members of several ratios, to which a case adds a lying header, entries that
    # share a member's data, or actions that store one member many times: the bounds always hold; an honest
    # zipatch applies, one with a lying header is refused naming the member, and a refusal changes nothing
    from drovik.sdk2.vcs import zipatch
    generator = random.Random(20240614)
    outcomes = collections.Counter()
    for case in range(48):
        top, wc, path = _case(tmp_path, case)
        members = []
        for n in range(generator.randint(1, 4)):
            kind = generator.choice(["zeros", "text", "noise"])
            size = generator.choice([0, 1, 1000, 70000, 300000, _MiB] if kind == "zeros" else [0, 1, 1000, 16384])
            content = {"zeros": lambda: (b"\0" * 4096, size // 4096), "text": lambda: _text(size),
                       "noise": lambda: generator.randbytes(size)}[kind]()
            members.append(("files/m{}".format(n), content, generator.choice([_DEFLATED, _DEFLATED, _STORED])))
        actions = [_store(name[len("files/"):]) for name, _, _ in members]
        shape = generator.choice(["honest", "lie", "shared", "repeated"])
        victim = generator.choice(members)
        if shape == "repeated":
            actions += [_store("r{}".format(n), victim[0]) for n in range(generator.choice([2, 40, 2000]))]
        _zip_with(path, members, actions)
        real = b"".join(_pieces(victim[1]))
        central = {}
        if shape == "lie":
            declared = generator.choice([0, len(real) // 2, len(real) + 1, 2 * len(real) + 10, 1 << 30])
            declared = declared if declared != len(real) else len(real) + 1
            central = {"size": declared, "crc": zlib.crc32(real[:declared])}
        elif shape == "shared":
            central = {"copies": generator.randint(1, 400)}
        if central:
            _rewrite_central(path, victim[0], **central)
        before = snapshot(top, fields=SEEN)
        error, counts, peak = _measured(monkeypatch, path, lambda file: zipatch.Zipatch(file).apply(wc))
        case_id = (case, shape, [(name, len(b"".join(_pieces(content))), method) for name, content, method in members])
        _check_bounds(path, counts, peak, len(members) + 1 + central.get("copies", 0) + len(actions))
        if error is not None:
            assert isinstance(error, zipatch.ZipatchError), (case_id, error)
            assert snapshot(top, fields=SEEN) == before, case_id
        if shape == "honest":
            assert error is None, (case_id, error)
        elif shape == "lie":
            assert error is not None and victim[0] in str(error), (case_id, error)
        if error is None:
            for name, content, _ in members:
                assert _file_digest(os.path.join(wc, name[len("files/"):])) == _digest(_pieces(content)), case_id
        outcomes[shape, error is None] += 1
        shutil.rmtree(top)
    # each shape came up, the shared and repeated ones both applied and refused
    assert all(outcomes[shape, True] + outcomes[shape, False] for shape in ("honest", "lie", "shared", "repeated"))
    assert outcomes["repeated", False] and outcomes["shared", False], outcomes


def _small_zipatch(path):
    # a zipatch of a stored and a deflated member and a directory made
    _zip_with(path, [("files/e", b"stored" * 50, _STORED), ("files/g", _text(5000), _DEFLATED)],
              [_store("e"), _store("g"), {"type": "mkdir", "path": "m"}])
    with open(path, "rb") as source:
        return bytearray(source.read())


def _central_entry(data, name):
    # the offset of the central directory entry of the member `name` in the zip `data`
    at = data.index(b"PK\x01\x02")
    while data[at + _CENTRAL.size:at + _CENTRAL.size + len(name)] != name:
        at = data.index(b"PK\x01\x02", at + 1)
    return at


def _utf8_flag_on_other_bytes(data):
    # the flag that names are UTF-8, on a name that is not
    at = _central_entry(data, b"files/e")
    struct.pack_into("<H", data, at + 8, struct.unpack_from("<H", data, at + 8)[0] | 0x800)
    data[at + _CENTRAL.size + len(b"files/")] = 0xFF


def _version_needed_too_high(data):
    struct.pack_into("<H", data, _central_entry(data, b"files/e") + 6, 64)


def _directory_declared_later(data):
    # the central directory declared 100 bytes further on than it lies: the reader takes the 100 bytes as data
    # prepended to the zip, and every member 100 bytes before where it lies
    end = len(data) - _END.size
    struct.pack_into("<L", data, end + 16, struct.unpack_from("<L", data, end + 16)[0] + 100)


@pytest.mark.parametrize("shape, refused", [
    # what the zip reader refuses raised its own errors, not the zipatch's
    (lambda data: data.__setitem__(slice(None), b"PK\x03\x04 no zip at all"), "is no zip archive"),
    (_utf8_flag_on_other_bytes, "is no zip archive"),
    (_version_needed_too_high, "is no zip archive"),
    # a member's header declared before the start of the file: OSError from the seek
    (_directory_declared_later, "files/e"),
], ids=["no-zip", "utf-8-flag-on-other-bytes", "version-needed-too-high", "header-before-the-file"])
def test_zipatch_refuses_zips_it_cannot_read(tmp_path, shape, refused):
    from drovik.sdk2.vcs import zipatch
    top = str(tmp_path)
    wc = _working_copy(top)
    path = os.path.join(top, "p.zip")
    data = _small_zipatch(path)
    shape(data)
    with open(path, "wb") as target:
        target.write(data)
    before = snapshot(top, fields=SEEN)
    for read in (lambda: zipatch.Zipatch(path).apply(wc), lambda: zipatch.ZipatchWriter().init_from_zipatch(path)):
        with pytest.raises(zipatch.ZipatchError) as info:
            read()
        assert refused in str(info.value), info.value
    assert snapshot(top, fields=SEEN) == before


def test_zipatch_generated_byte_changes(tmp_path, monkeypatch):
    # seeded changes of one to four bytes anywhere in a small zipatch: each applies, or is refused with
    # ZipatchError and nothing changed; nothing beside the tree changes; what it costs stays within the bounds
    from drovik.sdk2.vcs import zipatch
    generator = random.Random(20240702)
    outcomes = collections.Counter()
    for case in range(600):
        top, wc, path = _case(tmp_path, case)
        data = _small_zipatch(path)
        for _ in range(generator.randint(1, 4)):
            data[generator.randrange(len(data))] = generator.randrange(256)
        with open(path, "wb") as target:
            target.write(data)
        before = snapshot(top, fields=SEEN)
        error, counts, peak = _measured(monkeypatch, path, lambda file: zipatch.Zipatch(file).apply(wc))
        _check_bounds(path, counts, peak, 8)
        assert error is None or isinstance(error, zipatch.ZipatchError), (case, repr(error))
        if error is not None:
            assert snapshot(top, fields=SEEN) == before, case
        else:
            assert {k: v for k, v in snapshot(top, fields=SEEN).items() if not k.startswith("wc")} == \
                {k: v for k, v in before.items() if not k.startswith("wc")}, case
        try:
            zipatch.ZipatchWriter().init_from_zipatch(path)
        except zipatch.ZipatchError:
            pass
        outcomes[error is None] += 1
        shutil.rmtree(top)
    assert outcomes[True] and outcomes[False], outcomes



_MKDIR_FINE = {"type": "mkdir", "path": "fine"}


@pytest.mark.parametrize("actions, refused", [
    # no JSON text: cut short, empty, not UTF-8, nested deeper than the parser goes, a number of more digits than
    # it takes
    (b'[{"type": "mkdir", "path": "fine"}', "is not valid JSON"),
    (b"", "is not valid JSON"),
    (b'[{"type": "mkdir", "path": "fine\xff"}]', "is not valid JSON"),
    (b"[" * 100000 + b"]" * 100000, "is not valid JSON"),
    (b'[{"type": "mkdir", "path": "fine"}, {"type": "mkdir", "path": "x", "executable": ' + b"1" * 5000 + b"}]",
     "'actions.json'"),
    # no list
    (_MKDIR_FINE, "holds an object, not a list of actions"),
    (None, "holds null, not a list of actions"),
    ("mkdir", "holds text, not a list of actions"),
    (5, "holds a number, not a list of actions"),
    # entries that are no objects
    ([_MKDIR_FINE, "mkdir"], "action 1 is text, not an object"),
    ([_MKDIR_FINE, 1], "action 1 is a number, not an object"),
    ([_MKDIR_FINE, None], "action 1 is null, not an object"),
    ([_MKDIR_FINE, ["mkdir", "x"]], "action 1 is a list, not an object"),
    # fields missing or of the wrong type
    ([_MKDIR_FINE, {"path": "x"}], "action 1 has no 'type'"),
    ([_MKDIR_FINE, {"type": "mkdir"}], "action 1 has no 'path'"),
    ([_MKDIR_FINE, {"type": "mkdir", "path": None}], "action 1's 'path' is null, not text"),
    ([_MKDIR_FINE, {"type": "mkdir", "path": 5}], "action 1's 'path' is a number, not text"),
    ([_MKDIR_FINE, {"type": "mkdir", "path": ["a", "b"]}], "action 1's 'path' is a list, not text"),
    ([_MKDIR_FINE, {"type": "mkdir", "path": {"a": "b"}}], "action 1's 'path' is an object, not text"),
    ([_MKDIR_FINE, {"type": "mkdir", "path": True}], "action 1's 'path' is true, not text"),
    ([_MKDIR_FINE, {"type": 5, "path": "x"}], "action 1's 'type' is a number, not text"),
    ([_MKDIR_FINE, {"type": None, "path": "x"}], "action 1's 'type' is null, not text"),
    # an unknown type was refused when reached, after the actions before it had run
    ([_MKDIR_FINE, {"type": "chmod", "path": "x"}], "action 1 has the unknown type 'chmod'"),
    ([_MKDIR_FINE, _store("f"), {"type": "store_file", "path": "g", "file": 5}],
     "action 2's 'file' is a number, not text or null"),
    ([_MKDIR_FINE, {"type": "store_file", "path": "g", "file": ["files/f"]}],
     "action 1's 'file' is a list, not text or null"),
    # the text "false" made the file stored executable
    ([_MKDIR_FINE, dict(_store("f"), executable="false")], "action 1's 'executable' is text, not true, false or null"),
    ([_MKDIR_FINE, dict(_store("f"), executable=1)], "action 1's 'executable' is a number, not true, false or null"),
], ids=["cut-short", "empty", "not-utf-8", "nested-too-deep", "too-many-digits", "object", "null", "text", "number",
        "entry-text", "entry-number", "entry-null", "entry-list", "no-type", "no-path", "path-null", "path-number",
        "path-list", "path-object", "path-true", "type-number", "type-null", "type-unknown", "file-number",
        "file-list", "executable-text", "executable-number"])
def test_zipatch_refuses_malformed_action_lists(tmp_path, actions, refused):
    from drovik.sdk2.vcs import zipatch
    top = str(tmp_path)
    wc = _working_copy(top)
    path = os.path.join(top, "p.zip")
    _zip_with(path, [("files/f", b"stored", _DEFLATED)], actions if isinstance(actions, bytes) else
              json.dumps(actions).encode())
    before = snapshot(top, fields=SEEN)
    with pytest.raises(zipatch.ZipatchError) as info:
        zipatch.Zipatch(path).apply(wc)
    assert refused in str(info.value) and "actions.json" in str(info.value), info.value
    assert snapshot(top, fields=SEEN) == before
    with pytest.raises(zipatch.ZipatchError) as info:
        zipatch.ZipatchWriter().init_from_zipatch(path)
    assert refused in str(info.value), info.value


def _json_value(generator, depth=0):
    # a JSON value of a random kind: scalars, text (type names, paths refused, member names, fresh names) and
    # containers of such
    kind = generator.randrange(8 if depth < 2 else 5)
    if kind == 0:
        return generator.choice([None, True, False])
    if kind == 1:
        return generator.choice([0, 1, -1, 2 ** 70, 0.5, 1e308])
    if kind in (2, 3, 4):
        return generator.choice(list(_ACTION_TYPES) + [
            "", ".", "..", "/abs", "sub/../../escape", "nul\0name", "files/f", "files/delta", "files/none",
            "actions.json", "n-" + "".join(generator.choice("abcxyz/") for _ in range(generator.randint(1, 8))),
            "\ud800", "chmod"])
    if kind in (5, 6):
        return [_json_value(generator, depth + 1) for _ in range(generator.randint(0, 3))]
    return {generator.choice(["type", "path", "file", "executable", "extra"]): _json_value(generator, depth + 1)
            for _ in range(generator.randint(0, 3))}


def test_zipatch_generated_malformed_action_lists(tmp_path):
    # seeded mutations of a valid action list, one each: a field dropped or set to another value, an entry
    # replaced or added, the list replaced, its text cut short or a byte of it changed. Each applies or is
    # refused with ZipatchError; nothing changes beside the tree, and a refusal changes nothing at all. (The
    # paths differ in more than one byte and none is another's parent: no mutation makes a file stored over a
    # directory made.)
    from drovik.sdk2.vcs import zipatch
    generator = random.Random(20240620)
    valid = [{"type": "mkdir", "path": "alpha"},
             {"type": "store_file", "path": "bravo/charlie", "file": "files/f", "executable": True},
             {"type": "store_file", "path": "delta"}, {"type": "remove_file", "path": "echo"},
             {"type": "remove_tree", "path": "foxtrot"}, {"type": "svn_copy", "path": "golf"}]
    members = [("files/f", b"stored", _DEFLATED), ("files/delta", b"delta", _STORED)]
    outcomes = collections.Counter()
    for case in range(300):
        top = os.path.join(str(tmp_path), str(case))
        os.mkdir(top)
        wc = _working_copy(top)
        actions = [dict(action) for action in valid]
        index = generator.randrange(len(actions))
        mutation = generator.choice(["drop", "set", "set", "type", "replace", "insert", "list", "cut", "byte"])
        if mutation == "drop":
            actions[index].pop(generator.choice(["type", "path", "file", "executable"]), None)
        elif mutation == "set":
            actions[index][generator.choice(["type", "path", "file", "executable", "extra"])] = _json_value(generator)
        elif mutation == "type":
            actions[index]["type"] = generator.choice(_ACTION_TYPES)
        elif mutation == "replace":
            actions[index] = _json_value(generator)
        elif mutation == "insert":
            actions.insert(index, _json_value(generator))
        elif mutation == "list":
            actions = generator.choice([_json_value(generator), {"actions": actions}])
        text = json.dumps(actions).encode()
        if mutation == "cut":
            text = text[:generator.randrange(len(text))]
        elif mutation == "byte":
            at = generator.randrange(len(text))
            text = text[:at] + bytes([generator.randrange(256)]) + text[at + 1:]
        path = os.path.join(top, "p.zip")
        _zip_with(path, members, text)
        before = snapshot(top, fields=SEEN)
        try:
            zipatch.Zipatch(path).apply(wc)
        except zipatch.ZipatchError:
            assert snapshot(top, fields=SEEN) == before, (case, text)
            outcomes[mutation, False] += 1
        else:
            assert {k: v for k, v in snapshot(top, fields=SEEN).items() if not k.startswith("wc")} == \
                {k: v for k, v in before.items() if not k.startswith("wc")}, (case, text)
            outcomes[mutation, True] += 1
        # the writer reads it, or refuses it alike
        try:
            zipatch.ZipatchWriter().init_from_zipatch(path)
        except zipatch.ZipatchError:
            pass
        shutil.rmtree(top)
    # every mutation was refused at times; those that may leave a valid list applied at times too
    assert all(outcomes[mutation, False] for mutation in (
        "drop", "set", "type", "replace", "insert", "list", "cut", "byte")), outcomes
    assert all(outcomes[mutation, True] for mutation in ("drop", "set", "type", "byte")), outcomes


def _padded_action_list(generator, paths):
    # the text of a list of "mkdir" actions on `paths`, some with a field of a literal or a number, with white
    # space of random lengths between its tokens
    def pad():
        return "".join(generator.choices(" \t\n\r", k=generator.choice([0, 0, 1, generator.randrange(30)])))
    actions = []
    for path in paths:
        tokens = ["{", '"type"', ":", '"mkdir"', ",", '"path"', ":", json.dumps(path)]
        tokens += generator.choice([[], [",", '"executable"', ":", generator.choice(["false", "true", "null"])],
                                    [",", '"n"', ":", generator.choice(["12345", "-0.5e10", "7"])]])
        actions.append("".join(pad() + token for token in tokens + ["}"]) + pad())
    return (pad() + "[" + ",".join(pad() + action for action in actions) + pad() + "]" + pad()).encode()


def test_zipatch_generated_action_lists_across_pieces(tmp_path, monkeypatch):
    # seeded action lists read in pieces of a few bytes, which end anywhere: inside strings, escapes, numbers,
    # literals and white space. One applies as the whole text parses; changed in a byte or cut short, it is
    # refused with nothing changed, or applies as the whole text parses.
    from drovik.sdk2.vcs import zipatch
    generator = random.Random(20240705)
    outcomes = collections.Counter()
    for case in range(200):
        top, wc, path = _case(tmp_path, case)
        paths = ["d{}".format(n) + generator.choice(["", "-\u00e9", "-\\", '-"', "/x", "-" + "\u20ac" * 80])
                 for n in range(generator.randint(1, 6))]
        text = _padded_action_list(generator, paths)
        change = generator.choice(["none", "none", "byte", "cut"])
        if change == "byte":
            at = generator.randrange(len(text))
            text = text[:at] + generator.choice(b'{}[],:"\\x0 ').to_bytes(1, "big") + text[at + 1:]
        elif change == "cut":
            text = text[:generator.randrange(len(text))]
        _zip_with(path, [], text)
        try:
            expected = json.loads(text.decode("utf-8"))
            valid = isinstance(expected, list) and all(
                isinstance(action, dict) and action.get("type") == "mkdir" and isinstance(action.get("path"), str) and
                isinstance(action.get("executable"), (bool, type(None))) for action in expected)
        except ValueError:
            valid = False
        before = snapshot(top, fields=SEEN)
        monkeypatch.setattr(zipatch, "_CHUNK", generator.choice([1, 2, 3, 7, 64]))
        try:
            zipatch.Zipatch(path).apply(wc)
        except zipatch.ZipatchError as ex:
            assert snapshot(top, fields=SEEN) == before, (case, change)
            # what parses whole as mkdir actions is no refusal, but for a path the checks refuse
            assert not valid or "Refused action path" in str(ex), (case, change, ex)
            outcomes[change, False] += 1
        else:
            assert valid, (case, change)
            assert all(os.path.isdir(os.path.join(wc, action["path"])) for action in expected), (case, change)
            outcomes[change, True] += 1
        monkeypatch.undo()
        shutil.rmtree(top)
    assert outcomes["none", True] and outcomes["byte", False] and outcomes["cut", False], outcomes


def _deepest(root, name="f", levels=MAX_DEPTH - 1):
    # `levels` directories below `root`, of names as long as they may be for the path with `name` under them to
    # take the kernel's longest path
    width = (4095 - len(os.fsencode(root)) - 1 - len(name)) // levels - 1
    return "/".join(["a" * width] * levels)


@pytest.fixture
def deep_tmp_path(tmp_path):
    # a tmp_path removed at the end: pytest's own removal of old ones recurses once per level
    yield tmp_path
    subprocess.check_call(["rm", "-rf", "--", str(tmp_path)])


@pytest.mark.parametrize("actions, landed", [
    (lambda deep: [("mkdir", "fine"), ("mkdir", deep + "/a")], lambda deep: {deep + "/a": None}),
    (lambda deep: [("mkdir", "fine"), ("store_file", deep + "/f")], lambda deep: {deep + "/f": b"stored"}),
    (lambda deep: [("mkdir", deep), ("store_file", deep + "/f"), ("remove_file", deep + "/f")],
     lambda deep: {deep: None, deep + "/f": "gone"}),
    # the deep tree made is removed too (the removal recursed once per level)
    (lambda deep: [("mkdir", deep), ("store_file", deep + "/f"), ("remove_tree", deep.split("/")[0])],
     lambda deep: {deep.split("/")[0]: "gone"}),
    # many actions in the deep tree made: resolving each looked up every prefix of its path (a zipatch of 1.7 KB
    # with 200 of them took 30 s of CPU)
    (lambda deep: [("mkdir", deep)] + [("svn_copy", deep + "/f")] * 40 + [("store_file", deep + "/f")],
     lambda deep: {deep + "/f": b"stored"}),
    # within the kernel's limit on its own, not below the tree: refused before anything changes
    (lambda deep: [("mkdir", "fine"), ("store_file", deep.replace("/", "a/") + "a/f")], None),
    (lambda deep: [("mkdir", "fine"), ("mkdir", deep + "/" + "a" * 250)], None),
    # deeper than the rule takes: a tree some thousand levels deep from a 4 KB zipatch, which os.walk,
    # shutil.rmtree and the project's own removals then failed on with RecursionError
    (lambda deep: [("mkdir", "fine"), ("mkdir", deep + "/a/b")], None),
    (lambda deep: [("mkdir", "fine"), ("store_file", "/".join(["d"] * 2000) + "/f")], None),
    (lambda deep: [("mkdir", "fine"), ("mkdir", "/".join(["d"] * (MAX_DEPTH + 1)))], None),
], ids=["mkdir", "store", "store-and-remove", "remove-deep-tree", "many-actions-deep", "store-too-long-below-tree",
        "mkdir-too-long-below-tree", "mkdir-too-deep", "store-thousands-deep", "mkdir-one-too-deep"])
def test_zipatch_paths_as_deep_as_the_rule_takes(deep_tmp_path, monkeypatch, actions, landed):
    # a path of some two thousand levels was made by recursion, one call per level: RecursionError, after the
    # actions before it had run; then one as deep was refused for its depth
    from drovik.sdk2.vcs import zipatch
    top = str(deep_tmp_path)
    wc = _working_copy(top)
    deep = _deepest(os.path.realpath(wc))
    assert deep.count("/") == MAX_DEPTH - 2 and len(os.fsencode(os.path.realpath(wc) + "/" + deep)) > 4095 - MAX_DEPTH
    patch = _zipatch_of(os.path.join(top, "p.zip"), actions(deep))
    before = snapshot(top, fields=SEEN)
    made, looked_up = [], []

    def counting(call):
        def counted(name, *args, **kwargs):
            looked_up.append(len(name) if isinstance(name, (str, bytes)) else 0)
            if call is mkdir:
                made.append(name)
            return call(name, *args, **kwargs)
        return counted
    mkdir = os.mkdir
    for name in ("mkdir", "lstat", "stat", "open", "readlink", "rmdir", "unlink"):
        monkeypatch.setattr(os, name, counting(getattr(os, name)))
    # the descriptors open as each directory removed is entered: a few, however deep the tree (the zipatch, the
    # tree, the parent of what is removed and the directory entered)
    listdir, subdirectories, held = os.listdir, zipatch._subdirectories, []

    def holding(fd):
        held.append(len(listdir("/proc/self/fd")))
        return subdirectories(fd)
    monkeypatch.setattr(zipatch, "_subdirectories", holding)
    base = len(listdir("/proc/self/fd"))
    if landed is None:
        with pytest.raises(zipatch.ZipatchError, match="Refused action path"):
            patch.apply(wc)
        monkeypatch.undo()
        assert snapshot(top, fields=SEEN) == before
        # refused before any lookup in the tree below it, whatever the depth
        assert sum(looked_up) <= 2 * 4096, sum(looked_up)
        return
    patch.apply(wc)
    monkeypatch.undo()
    # a directory is made once, one call each; what the kernel is given to look up is linear in the paths
    assert len(made) <= deep.count("/") + 3, len(made)
    paths = sum(len(path) for _, path in actions(deep))
    assert sum(looked_up) <= 8 * paths + 4096 * len(actions(deep)), (sum(looked_up), paths)
    assert max(held, default=base) <= base + 4, (base, max(held))
    for name, expected in landed(deep).items():
        path = os.path.join(wc, name)
        if expected == "gone":
            assert not os.path.lexists(path), name[:16]
        elif expected is None:
            assert os.path.isdir(path) and not os.path.islink(path), name[:16]
        else:
            assert open(path, "rb").read() == expected, name[:16]
    # what was made can be walked and removed by the tree's recursive users
    made_top = os.path.join(wc, deep.split("/")[0])
    if os.path.lexists(made_top):
        assert len(list(os.walk(made_top))) >= MAX_DEPTH - 1
        shutil.rmtree(made_top)


def test_zipatch_generated_deep_paths(deep_tmp_path):
    # seeded deep paths around the kernel's limit on a path's bytes and the rule's on its depth: each is made, or
    # refused with nothing changed
    from drovik.sdk2.vcs import zipatch
    generator = random.Random(20240615)
    # the share of the room each path takes, five of them past it: how many are refused does not
    # depend on how long the temporary directory's own path is
    shares = [0.6 + 0.5 * index / 23 for index in range(24)]
    generator.shuffle(shares)
    made = refused = 0
    for case in range(24):
        top = os.path.join(str(deep_tmp_path), str(case))
        os.mkdir(top)
        wc = _working_copy(top)
        room = 4095 - len(os.fsencode(os.path.realpath(wc))) - 1
        parts, length = [], room * shares[case]
        while len("/".join(parts)) < length:
            # some 15 bytes a level: about MAX_DEPTH levels near the kernel's limit
            parts.append(generator.choice(["a" * 14, "bb" * 8, "c" * 15, "sub" * 5, "link", "d-e" * 6]))
        path = "/".join(parts)
        pattern = generator.randrange(4)
        actions = [[("mkdir", path)], [("store_file", path)], [("mkdir", path), ("remove_tree", parts[0])],
                   [("store_file", path), ("remove_file", path)]][pattern]
        patch = _zipatch_of(os.path.join(top, "p.zip"), actions)
        before = snapshot(top, fields=SEEN)
        try:
            patch.apply(wc)
        except zipatch.ZipatchError:
            refused += 1
            assert len(os.fsencode(os.path.realpath(wc) + "/" + path)) > 4000 or len(parts) > MAX_DEPTH, case
            assert snapshot(top, fields=SEEN) == before, case
            continue
        made += 1
        target = os.path.join(wc, path)
        if pattern == 0:
            assert os.path.isdir(target), case
        elif pattern == 1:
            assert open(target, "rb").read() == b"stored", case
        elif pattern == 2:
            assert not os.path.lexists(os.path.join(wc, parts[0])), case
        else:
            assert not os.path.lexists(target) and os.path.isdir(os.path.dirname(target)), case
    assert made > 8 and refused > 2, (made, refused)


def _levels(count):
    return "/".join(["a"] * count)


@pytest.mark.parametrize("link_levels, existing, actions, landed", [
    # a link of the working copy, dangling, whose text is some thousand levels deep: a store through it made
    # them all, and os.walk and the removals then failed on the tree with RecursionError
    (1900, 0, [("mkdir", "fine"), ("store_file", "deep/f")], "refused"),
    (1900, 0, [("mkdir", "fine"), ("mkdir", "deep/x")], "refused"),
    (200, 200, [("mkdir", "fine"), ("mkdir", "deep/" + _levels(MAX_DEPTH - 199))], "refused"),
    (300, 100, [("mkdir", "fine"), ("store_file", "deep/f")], "refused"),
    # as deep as the rule takes through the link, or deeper where nothing is made
    (200, 200, [("mkdir", "deep/" + _levels(MAX_DEPTH - 200))], _levels(200 + MAX_DEPTH - 200)),
    (200, 200, [("store_file", "deep/" + _levels(MAX_DEPTH - 201) + "/f")], _levels(MAX_DEPTH - 1) + "/f"),
    (MAX_DEPTH + 40, MAX_DEPTH + 40, [("store_file", "deep/f"), ("mkdir", "deep")], _levels(MAX_DEPTH + 40) + "/f"),
    (MAX_DEPTH + 40, MAX_DEPTH + 40, [("store_file", "deep/f"), ("remove_file", "deep/f")], None),
], ids=["store-below-dangling", "mkdir-below-dangling", "mkdir-past-the-depth", "store-making-past-the-depth",
        "mkdir-to-the-depth", "store-to-the-depth", "store-making-nothing", "remove-making-nothing"])
def test_zipatch_makes_nothing_deeper_than_the_rule_through_links(tmp_path, link_levels, existing, actions, landed):
    from drovik.sdk2.vcs import zipatch
    top = str(tmp_path)
    wc = _working_copy(top)
    if existing:
        os.makedirs(os.path.join(wc, _levels(existing)))
    os.symlink(_levels(link_levels), os.path.join(wc, "deep"))
    patch = _zipatch_of(os.path.join(top, "p.zip"), actions)
    if landed == "refused":
        before = snapshot(top, fields=SEEN)
        with pytest.raises(zipatch.ZipatchError, match="Refused action path 'deep/.*more than {} deep".format(
                MAX_DEPTH)):
            patch.apply(wc)
        assert snapshot(top, fields=SEEN) == before
        return
    patch.apply(wc)
    if landed is not None:
        assert open(os.path.join(wc, landed), "rb").read() == b"stored" if landed.endswith("/f") else \
            os.path.isdir(os.path.join(wc, landed))
    # what the patch left is walked and removed by the tree's recursive users
    assert max(root.count(os.sep) for root, _, _ in os.walk(wc)) - wc.count(os.sep) <= max(existing, MAX_DEPTH)
    shutil.rmtree(os.path.join(wc, "a"))


def test_zipatch_generated_links_make_nothing_deeper_than_the_rule(tmp_path):
    # seeded links of the working copy into trees partly there, and actions through them: a refusal changes
    # nothing, and what an accepted patch leaves is no deeper than the rule takes or than the tree was
    from drovik.sdk2.vcs import zipatch
    rng = random.Random(8204)
    refused = accepted = 0
    for case in range(40):
        top = os.path.join(str(tmp_path), str(case))
        os.mkdir(top)
        wc = _working_copy(top)
        link_levels = rng.randint(1, 1500)
        existing = rng.randint(0, min(link_levels, MAX_DEPTH + 50))
        if existing:
            os.makedirs(os.path.join(wc, _levels(existing)))
        os.symlink(_levels(link_levels), os.path.join(wc, "deep"))
        below = rng.randint(0, 60)
        path = "/".join(["deep"] + ["b"] * below + ["f"])
        patch = _zipatch_of(os.path.join(top, "p.zip"), [(rng.choice(_ACTION_TYPES), path)])
        before = snapshot(top, fields=SEEN)
        try:
            patch.apply(wc)
        except zipatch.ZipatchError as ex:
            assert "more than {} deep".format(MAX_DEPTH) in str(ex), (case, str(ex))
            assert snapshot(top, fields=SEEN) == before, case
            refused += 1
        else:
            accepted += 1
        depth = max(root.count(os.sep) for root, _, _ in os.walk(wc)) - wc.count(os.sep)
        assert depth <= max(existing, MAX_DEPTH), (case, link_levels, existing, below)
        shutil.rmtree(wc)
    assert refused and accepted, (refused, accepted)


def test_zipatch_tree_removal_never_follows_links(tmp_path):
    # the links below a tree removed are removed themselves, whatever they lead to
    top = str(tmp_path)
    wc = _working_copy(top)
    box = os.path.join(wc, "box")
    os.makedirs(os.path.join(box, "deeper", "deepest"))
    for name, text in (("deeper/up", "../../.."), ("deeper/abs", top), ("deeper/deepest/file", "../../../../escape"),
                       ("dir", os.path.join(top, "escape_dir")), ("inside", "../sub")):
        os.symlink(text, os.path.join(box, name))
    patch = _zipatch_of(os.path.join(top, "p.zip"), [("remove_tree", "box")])
    outside = {name: entry for name, entry in snapshot(top, fields=SEEN).items() if not name.startswith("wc")}
    inside = {name: entry for name, entry in snapshot(wc, fields=SEEN).items() if not name.startswith("box")}
    patch.apply(wc)
    assert not os.path.lexists(box)
    assert {name: entry for name, entry in snapshot(top, fields=SEEN).items() if not name.startswith("wc")} == outside
    assert snapshot(wc, fields=SEEN) == inside



@pytest.mark.parametrize("entered, moved, replaced_by", [
    # the directory being removed moved out of the one it was entered from: the climb by ".." went on in the
    # directory it was moved to, and there entered the names the tree's directories still had to remove
    ("mid/leaf/deeper", "mid/leaf", None),
    ("mid/leaf/deeper", "mid/leaf", "dir"),
    # a directory further up moved out, its place taken by a link out: what it holds is the tree's and goes, the
    # climb above it stops
    ("mid/leaf", "mid", None),
    ("mid/leaf", "mid", "link"),
    # the tree removed, moved out whole
    ("mid", "", None),
], ids=["removed-moved-out", "removed-swapped", "above-moved-out", "above-swapped-for-link", "tree-moved-out"])
def test_zipatch_tree_removal_stops_where_a_directory_was_moved(tmp_path, monkeypatch, entered, moved, replaced_by):
    from drovik.sdk2.vcs import zipatch
    top = str(tmp_path)
    wc = _working_copy(top)
    box = os.path.join(wc, "box")
    for name in ("mid/leaf/deeper", "mid/victim", "victim"):
        os.makedirs(os.path.join(box, name))
    # beside the tree, what has the names the removal has still to enter
    outside = os.path.join(top, "outside")
    os.makedirs(os.path.join(outside, "victim"))
    with open(os.path.join(outside, "victim", "canary"), "w") as out:
        out.write("canary")
    os.makedirs(os.path.join(outside, "decoy", "victim"))
    moved_to = os.path.join(outside, os.path.basename(moved) or "box")
    patch = _zipatch_of(os.path.join(top, "p.zip"), [("remove_tree", "box")])
    at = os.stat(os.path.join(box, entered))
    subdirectories = zipatch._subdirectories
    swapped = []

    def swapping(fd):
        # on entering `entered`, `moved` is moved out and its place taken; the subdirectories are entered in the
        # order of their names
        info = os.fstat(fd)
        if not swapped and (info.st_dev, info.st_ino) == (at.st_dev, at.st_ino):
            swapped.append(entered)
            os.rename(os.path.join(box, moved), moved_to)
            if replaced_by == "dir":
                os.rename(os.path.join(outside, "decoy"), os.path.join(box, moved))
            elif replaced_by == "link":
                os.symlink(outside, os.path.join(box, moved))
        return sorted(subdirectories(fd), reverse=True)
    monkeypatch.setattr(zipatch, "_subdirectories", swapping)

    def beside(snapshot):
        # all beside the tree but what was moved out of it
        skipped = ("wc", os.path.relpath(moved_to, top), os.path.join("outside", "decoy"))
        return {name: entry for name, entry in snapshot.items() if not name.startswith(skipped)}
    before = beside(snapshot(top, fields=SEEN))
    with pytest.raises(zipatch.ZipatchError, match="was moved or replaced while it was removed"):
        patch.apply(wc)
    assert swapped == [entered]
    assert beside(snapshot(top, fields=SEEN)) == before
    assert open(os.path.join(outside, "victim", "canary")).read() == "canary"

def test_zipatch_tree_removal_enters_only_what_it_listed(tmp_path, monkeypatch):
    # inode numbers are reused: the directory a climb reaches may have the identity of the one the directory left
    # was entered from, and not be it. The stand-in: the directory beside the tree that a directory being removed
    # is moved into reports the identity of the one it was moved out of. The climb took it for the tree's, and
    # entered its subdirectory of the name the tree's still had to remove, removing the files there.
    from drovik.sdk2.vcs import zipatch
    top = str(tmp_path)
    wc = _working_copy(top)
    box = os.path.join(wc, "box")
    for name in ("mid/leaf/deeper", "mid/victim"):
        os.makedirs(os.path.join(box, name))
    outside = os.path.join(top, "outside")
    os.makedirs(os.path.join(outside, "victim"))
    with open(os.path.join(outside, "victim", "canary"), "w") as out:
        out.write("canary")
    patch = _zipatch_of(os.path.join(top, "p.zip"), [("remove_tree", "box")])
    mid, leaf = (os.stat(os.path.join(box, name)) for name in ("mid", "mid/leaf"))
    identity, subdirectories, reused = zipatch._identity, zipatch._subdirectories, {}

    def reporting(fd):
        found = identity(fd)
        return reused.get(found, found)

    def moving(fd):
        # on entering leaf, it is moved beside the tree, into the directory that reports mid's identity; the
        # subdirectories are entered in the order of their names
        if identity(fd) == (leaf.st_dev, leaf.st_ino) and not reused:
            os.rename(os.path.join(box, "mid", "leaf"), os.path.join(outside, "leaf"))
            info = os.stat(outside)
            reused[info.st_dev, info.st_ino] = (mid.st_dev, mid.st_ino)
        return sorted(subdirectories(fd), reverse=True)
    monkeypatch.setattr(zipatch, "_identity", reporting)
    monkeypatch.setattr(zipatch, "_subdirectories", moving)
    before = {name: entry for name, entry in snapshot(top, fields=SEEN).items() if not name.startswith(("wc", "outside/leaf"))}
    with pytest.raises(zipatch.ZipatchError, match="was moved or replaced while it was removed"):
        patch.apply(wc)
    assert reused
    assert {name: entry for name, entry in snapshot(top, fields=SEEN).items()
            if not name.startswith(("wc", "outside/leaf"))} == before
    assert open(os.path.join(outside, "victim", "canary")).read() == "canary"


def test_monorepository_urls(settings):
    from drovik.common import errors
    from drovik.sdk2.vcs import svn
    from drovik.sdk2.vcs.svn import Torvane
    assert Torvane.normalize_url("svn+ssh://user@host//orv//trunk/torvane/util@42") == \
        "torvane:/orv/trunk/torvane/util@42"
    assert Torvane.normalize_url("svn+ssh://other@h2/orv/trunk@HEAD") == "torvane:/orv/trunk"
    assert Torvane.normalize_url("/local/path") == "/local/path"
    with pytest.raises(errors.TaskFailure, match="should not contain network location"):
        Torvane.normalize_url("torvane://host/orv")
    parsed = Torvane.parse_url("torvane:/orv/branches/release/1/torvane/util/x@7")
    assert (parsed.branch, parsed.subpath, parsed.trunk, parsed.revision) == ("release/1", "util/x", False, "7")
    assert Torvane.parse_url(Torvane.tag_url("v1", "a")).tag == "v1"
    assert Torvane.parse_url(Torvane.trunk_url("util")).trunk
    assert Torvane.replace("torvane:/orv/a@5", "b") == "torvane:/b@5"     # a new path keeps the revision
    assert Torvane.replace("torvane:/orv/a@5", "/b@6") == "torvane:/b@6"
    assert Torvane.replace("torvane:/a@5", revision="") == "torvane:/a"
    assert Torvane.parent_dir("torvane:/a@3", count=5) == "torvane:/@3"
    assert Torvane.append("torvane:/orv/trunk", "x/y") == "torvane:/orv/trunk/x/y"
    assert Torvane.svn_url("torvane:/orv/trunk@9") == "svn+ssh://{}/orv/trunk@9".format(svn.RW_HOST)
    assert Torvane.branch_url("b", "p", revision=3) == "torvane:/orv/branches/b/torvane/p@3"
    hg = Torvane.replace("torvane-hg:/x#abc", "y", "def")
    assert hg == "torvane-hg:/y#def"


def test_monorepository_writes_need_a_user(settings):
    from drovik.sdk2.vcs import svn
    for call in (lambda: svn.Torvane.delete("torvane:/orv/x"), lambda: svn.Torvane.mkdir("torvane:/orv/x"),
                 lambda: svn.Torvane.copy("torvane:/a", "torvane:/b", "m"),
                 lambda: svn.Torvane.create_tag("torvane:/a", "torvane:/b", None, "")):
        with pytest.raises(svn.SvnUserRequired, match="User is not specified"):
            call()


@pytest.mark.parametrize("name", ["repo", "repo_mirror", "hg_pull", "patch_torvane"])
def test_command_logs_are_never_written_through_a_link(scratch_dir, monkeypatch, name):
    """Outside a task command logs go to the system's temporary directory, where
    another user can put a link at a log's name first: its target is left alone
    and the log goes to a private directory beside it."""
    import tempfile

    from drovik.common import errors as ce
    from drovik.sdk2.vcs import git

    links = fakes.PlantedLinks(scratch_dir)
    monkeypatch.setattr(tempfile, "tempdir", links.shared)
    links.plant(name + ".log")
    first = git.run_logged(["sh", "-c", "echo first"], name)
    with pytest.raises(ce.SubprocessError) as failed:
        git.run_logged(["sh", "-c", "echo second; exit 3"], name)
    assert links.untouched()
    assert links.written(name + ".log") == [first]
    assert str(failed.value).endswith("Seek details in {}".format(first))
    with open(first, "rb") as f:
        assert f.read() == b"first\nsecond\n"
    assert os.stat(first).st_mode & 0o7777 == 0o600
    # a name nobody took is the log's own
    own = os.path.join(links.shared, name + "_own.log")
    assert git.run_logged(["sh", "-c", "echo own"], name + "_own") == own


def test_traces_are_never_written_through_a_link(scratch_dir, monkeypatch):
    """The strace and tcpdump logs, in the same directory as the command logs."""
    import gzip

    from drovik.sdk2.vcs import svn

    links = fakes.PlantedLinks(scratch_dir)
    outputs = [links.plant("strace.output.gz"), links.plant("tcpdump.pcap.gz")]
    monkeypatch.setattr(svn.shutil, "which", lambda tool: "/bin/strace-stand-in")
    command, finish = svn.run_strace(["svn", "info"], outputs[0])
    trace = command[command.index("-o") + 1]
    with open(trace, "wb") as f:
        f.write(b"traced\n")
    finish()
    dump = subprocess.Popen(["sh", "-c", "printf captured"], stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    capture = svn.TrafficCapture(dump, outputs[1])
    # stop() interrupts a capture still running: the stand-in must have written first
    dump.wait()
    capture.stop()
    assert links.untouched()
    [strace] = links.written("strace.output.gz")
    [tcpdump] = links.written("tcpdump.pcap.gz")
    assert capture.output == tcpdump and not os.path.exists(trace)
    for path, data in ((strace, b"traced\n"), (tcpdump, b"captured")):
        with gzip.open(path) as f:
            assert f.read() == data
        assert os.stat(path).st_mode & 0o7777 == 0o600
