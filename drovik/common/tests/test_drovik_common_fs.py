"""drovik.common.fs: task directories, removal and cleanup, links, archives,
logs, resource data, settings values in files and the file-system journal."""

import errno
import gzip
import os
import shutil
import stat
import subprocess
import tarfile

import pytest

from drovik.common import fs
from drovik.common.errors import TaskFailure
from drovik.common.fs import FSJournal

from __tests__.drovik.common.tests.fakes import need


def mode(path):
    return oct(os.stat(path).st_mode & 0o777)


def test_make_dirs_never_leaves_levels_writable_by_others(tmp_path):
    previous = os.umask(0)
    try:
        fs.make_dirs(str(tmp_path / "a/b/c"))
        assert [mode(tmp_path / p) for p in ("a", "a/b", "a/b/c")] == ["0o755"] * 3
        fs.make_folder(str(tmp_path / "x/y"))
        assert mode(tmp_path / "x") == "0o755"
    finally:
        os.umask(previous)


def test_create_task_dir(tmp_path):
    data = str(tmp_path / "tasks")
    task_dir = fs.create_task_dir(123, data)
    assert task_dir == os.path.join(data, "3", "2", "123") and os.path.isdir(task_dir)
    assert [mode(p) for p in (data, data + "/3", data + "/3/2")] == ["0o555"] * 3
    assert fs.get_task_dir(123, data) == task_dir
    assert fs.create_task_dir(123, data) == task_dir          # existing: made writable for all
    assert stat.S_IMODE(os.stat(task_dir).st_mode) & 0o222 == 0o222

    blocker = os.path.join(data, "4", "2")
    os.chmod(data, 0o755)
    os.makedirs(blocker)
    open(os.path.join(blocker, "124"), "w").close()            # a file where the directory goes
    with pytest.raises(OSError):
        fs.create_task_dir(124, data)
    assert [mode(p) for p in (data, data + "/4", blocker)] == ["0o555"] * 3


def test_unique_file_names(tmp_path):
    for name in ("a.log", "a_1.log"):
        (tmp_path / name).write_text("")
    assert fs.get_unique_file_name(str(tmp_path), "a.log") == str(tmp_path / "a_2.log")
    assert fs.get_unique_file_name(str(tmp_path), "b.log") == str(tmp_path / "b.log")
    with pytest.raises(TaskFailure, match="To many files: 2, a.log"):
        fs.get_unique_file_name(str(tmp_path), "a.log", limit=2)


@pytest.mark.parametrize("name, looked_at", [
    ("a/" * 100000 + "x", None),        # deeper than the rule for names from outside takes: refused unlooked at
    ("./" * 100000 + "a//x", 1),
    ("/".join(["a"] * 3 + ["b"] * 100000), None),
    ("x" * 1000000, None),              # longer than a path the kernel takes
    ("/".join(["a"] * 3 + ["b"] * 250), 4),     # the three levels there and the first one missing
    ("x" * 255, 0),                     # the last component is not looked at
], ids=["deep-missing", "dots", "deep-under-existing", "long", "deep-within-the-rule", "last-component"])
def test_path_inside_looks_up_no_more_than_is_there(tmp_path, monkeypatch, name, looked_at):
    (tmp_path / "a" / "a" / "a").mkdir(parents=True)
    calls = []
    lstat = os.lstat
    monkeypatch.setattr(os, "lstat", lambda path: calls.append(len(path)) or lstat(path))
    if looked_at is None:
        with pytest.raises(ValueError, match="more than 256 directories deep|longer than 4095 bytes"):
            fs.path_inside(str(tmp_path), name)
        assert calls == []
        return
    path = fs.path_inside(str(tmp_path), name)
    assert path.startswith(str(tmp_path) + "/") and ".." not in path.split("/")
    assert len(calls) == looked_at and sum(calls) <= looked_at * (len(str(tmp_path)) + 8)


def test_removal_cleanup_and_links(tmp_path):
    outside = tmp_path / "outside"
    outside.mkdir()
    (outside / "keep").write_text("x")
    work = tmp_path / "work"
    (work / "sub/deeper").mkdir(parents=True)
    (work / "sub/deeper/f").write_text("1")
    (work / "kept").mkdir()
    (work / "kept/k").write_text("1")
    (work / "g").write_text("1")
    os.symlink(outside, work / "link")
    removed = fs.cleanup(str(work), ignore_path=[str(work / "kept/k")])
    assert removed == 3 and sorted(os.listdir(work)) == ["kept"]
    assert (outside / "keep").exists()                       # the link was removed, not followed
    fs.cleanup(str(work), remove_upper_dir=True)
    assert not work.exists()

    target_a, target_b = tmp_path / "a", tmp_path / "b"
    link = str(tmp_path / "current")
    fs.make_symlink(str(target_a), link)
    with pytest.raises(OSError):
        fs.make_symlink(str(target_b), link)
    fs.make_symlink(str(target_b), link, force=True)
    assert os.readlink(link) == str(target_b) and sorted(os.listdir(tmp_path)) == ["current", "outside"]
    fs.remove_path(link)
    fs.remove_path(str(outside))
    fs.remove_path(str(tmp_path / "missing"))
    fs.remove_path_safely(str(tmp_path / "missing"))
    assert os.listdir(tmp_path) == []


def test_copy_archives_and_sizes(tmp_path):
    source = tmp_path / "src"
    source.mkdir()
    (source / "f").write_bytes(b"x" * 5000)
    os.symlink("f", source / "l")
    fs.copy_dir(str(source), str(tmp_path / "copy"))
    assert os.readlink(tmp_path / "copy/l") == "f"
    archive = tmp_path / "a.tar"
    with tarfile.open(archive, "w") as tar:
        tar.add(str(source), arcname="src")
    fs.untar_archive(str(archive), str(tmp_path / "out"))
    assert (tmp_path / "out/src/f").read_bytes() == b"x" * 5000
    (tmp_path / "bad.tar").write_text("not a tar")
    with pytest.raises(RuntimeError, match="tar command failed with code"):
        fs.untar_archive(str(tmp_path / "bad.tar"), str(tmp_path / "out2"))
    assert fs.get_dir_size(str(source)) >= 5
    assert fs.get_dir_size(str(tmp_path / "missing")) == 0
    for force in (False, True):
        path = str(tmp_path / "alloc{}".format(force))
        assert fs.allocate_file(path, 1 << 20, force_seek=force) and os.path.getsize(path) == 1 << 20
    assert not fs.allocate_file(str(tmp_path / "no/such/dir/f"), 10)
    fs.gzip_file(str(source / "f"), str(tmp_path / "f.gz"), remove_source=True)
    assert gzip.open(tmp_path / "f.gz").read() == b"x" * 5000 and not (source / "f").exists()


def test_tail(tmp_path):
    small = tmp_path / "small"
    small.write_bytes(b"a\nb\n")
    with open(small, "rb") as f:
        assert fs.tail(f, 2) == ["b", ""]
        assert fs.tail(f, 3) == ["a", "b", ""]
    big = tmp_path / "big"
    big.write_text("".join("line {}\n".format(n) for n in range(20000)) + "last")
    with open(big, "rb") as f:
        assert fs.tail(f, 3) == ["line 19998", "line 19999", "last"]
        assert len(fs.tail(f, 15000)) == 15000
    (tmp_path / "empty").write_bytes(b"")
    with open(tmp_path / "empty", "rb") as f:
        assert fs.tail(f, 2) == [""]


def test_cut_log_follows_rotation(tmp_path):
    log, out = tmp_path / "app.log", tmp_path / "cut"
    assert not fs.cut_log(str(log), str(out))
    log.write_text("one\ntwo\n")
    assert fs.cut_log(str(log), str(out), offset=4)
    assert out.read_text() == "two\n"
    inode = os.stat(log).st_ino
    os.rename(log, str(log) + ".1")
    with open(str(log) + ".1", "a") as f:
        f.write("three\n")
    log.write_text("four\n")
    assert fs.cut_log(str(log), str(out), offset=8, inode=inode)
    assert out.read_text() == "two\nthree\nfour\n"


def test_check_resource_data(tmp_path):
    data = tmp_path / "res"
    data.mkdir()
    with pytest.raises(ValueError, match="does not contain any files"):
        fs.check_resource_data(str(data))
    (data / "f").write_bytes(b"x" * 4096)
    os.symlink(".", data / "self")
    assert fs.check_resource_data(str(data)) == 4
    assert fs.check_resource_data(str(data / "f")) == 4
    os.symlink("..", data / "up")
    with pytest.raises(ValueError, match="contains symbolic link"):
        fs.check_resource_data(str(data))
    os.symlink(str(data), tmp_path / "alias")
    with pytest.raises(ValueError, match="resource cannot be a symbolic link"):
        fs.check_resource_data(str(tmp_path / "alias"))
    with pytest.raises(ValueError, match="does not exist"):
        fs.check_resource_data(str(tmp_path / "missing"))


def test_settings_values_in_files(tmp_path, monkeypatch):
    monkeypatch.setenv("HOME", str(tmp_path))
    (tmp_path / "token").write_text("  secret \n")
    assert fs.read_settings_value_from_file("plain") == "plain" and fs.read_settings_value_from_file(5) == 5
    assert fs.read_settings_value_from_file("file://~/token") == "secret"
    assert fs.read_settings_value_from_file("file://" + str(tmp_path / "token"), binary=True) == b"secret"
    assert fs.read_settings_value_from_file("file:///no/such", ignore_file_existence=True) is None
    with pytest.raises(IOError):
        fs.read_settings_value_from_file("file:///no/such")
    assert fs.to_path("file://~/oauth.token") == "~/oauth.token" and fs.to_path("/a/b") == "/a/b"


def test_read_file_inside_the_executable(tmp_path, monkeypatch):
    monkeypatch.chdir(tmp_path)
    assert "actual: 18" in fs.read_file("drovik/etc/.settings.yaml")
    with pytest.raises(IOError) as caught:
        fs.read_file("drovik/etc/no-such-file")
    assert caught.value.errno == errno.ENOENT and "No such file stored as resource" in str(caught.value)
    (tmp_path / "on-disk").write_text("disk")
    assert fs.read_file("on-disk", force_from_fs=True) == "disk"


def test_recursive_remove_immutable(tmp_path):
    target = tmp_path / "tree"
    (target / "sub").mkdir(parents=True)
    (target / "sub/f").write_text("x")
    chattr = shutil.which("chattr")
    need(chattr and os.geteuid() == 0, "root and chattr (e2fsprogs)")
    if subprocess.run([chattr, "+i", str(target / "sub/f")], capture_output=True).returncode:
        need(False, "a file system of {} with the immutable flag".format(tmp_path))
    try:
        with pytest.raises(OSError):
            os.unlink(target / "sub/f")
        fs.recursive_remove_immutable(str(target))
        os.unlink(target / "sub/f")
    finally:
        subprocess.run([chattr, "-i", str(target / "sub/f")], capture_output=True)


def test_check_task_files(tmp_path, monkeypatch):
    monkeypatch.setattr(fs, "_tasks_data_dir", lambda: str(tmp_path))
    task_dir = fs.create_task_dir(42, str(tmp_path))
    os.makedirs(os.path.join(task_dir, "out/logs"))
    open(os.path.join(task_dir, "out/logs/a.txt"), "w").close()
    open(os.path.join(task_dir, "junk"), "w").close()
    os.makedirs(os.path.join(task_dir, "out/extra"))
    extra, missing, found = fs._check_task_files(42, {"out/logs/a.txt": 7, "out/result": 8})
    assert sorted(extra) == [(42, "junk"), (42, "out/extra")] and missing == [8] and found == [7]


@pytest.fixture
def journal():
    journal = FSJournal()
    journal.clear(rollback=True)
    yield journal
    journal.clear(rollback=True)


def test_journal_keep_postpones_until_its_reference_is_gone(tmp_path, journal):
    root = str(tmp_path / "res")
    first = journal.mkroot(1, FSJournal.Directory.State.REMOVE, lambda: root)
    second = journal.mkroot(1, FSJournal.Directory.State.REMOVE, lambda: "/never/called")
    assert journal is FSJournal() and journal.roots == [1] and second.path == root
    first.mkdir("gone", FSJournal.Directory.State.REMOVE)
    second.mkdir("kept", FSJournal.Directory.State.KEEP)
    assert second.state == FSJournal.Directory.State.KEEP
    journal.commit(1)
    assert os.path.isdir(os.path.join(root, "gone")) and journal.roots == [1]
    lines = []
    journal.tree(lines.append)
    assert lines == ["res: REMOVE [REMOVE]", "\tgone: REMOVE [REMOVE]"]
    journal.release(1, second)
    journal.commit(1)
    assert not os.path.exists(root) and journal.roots == []
    journal.commit(1)   # committed already: nothing happens


def test_journal_read_only_parts(tmp_path, journal):
    root = str(tmp_path / "ro")
    ref = journal.mkroot(2, maker=lambda: root)
    ref.mkdir()
    ref.mkdir("data", FSJournal.Directory.State.RONLY)
    ref.mkdir("tmp", FSJournal.Directory.State.REMOVE)
    (tmp_path / "ro/data/f").write_text("x")
    with pytest.raises(ValueError, match="is not relative to"):
        ref.adddir("/elsewhere")
    assert ref.adddir(os.path.join(root, "data")).path == os.path.join(root, "data")
    journal.commit(2)
    assert os.stat(tmp_path / "ro/data/f").st_mode & 0o222 == 0
    assert os.stat(tmp_path / "ro/data").st_mode & 0o222 == 0 and os.path.isdir(tmp_path / "ro")
    with pytest.raises(ValueError, match="relative path"):
        journal.mkroot(3, maker=lambda: "relative/path")


def test_journal_clear_commits_each_part_as_registered(tmp_path, journal, monkeypatch):
    """Clearing commits forcedly: a part to keep no longer postpones the commit, but
    nothing is removed that was not registered for removal."""
    monkeypatch.setattr(fs.subprocess, "run", lambda args, **kwargs: None)
    State = FSJournal.Directory.State
    root = tmp_path / "work"
    ref = journal.mkroot(5, State.REMOVE, lambda: str(root))
    ref.mkdir()
    for name, state in (("scratch", State.REMOVE), ("results", State.RONLY), ("cache", State.KEEP)):
        ref.mkdir(name, state)
        (root / name / "f").write_text(name)
    journal.commit(5)
    assert journal.roots == [5] and (root / "scratch").exists()
    journal.clear()
    assert journal.roots == [] and not (root / "scratch").exists()
    assert os.stat(root / "results" / "f").st_mode & 0o222 == 0 and os.stat(root / "results").st_mode & 0o222 == 0
    assert os.stat(root / "cache" / "f").st_mode & 0o200 and os.stat(root).st_mode & 0o200


def test_journal_reports_removed_paths(tmp_path, journal, monkeypatch):
    calls = []
    monkeypatch.setattr(fs.subprocess, "run", lambda args, **kwargs: calls.append(args))
    root = str(tmp_path / "it's")
    journal.mkroot(4, FSJournal.Directory.State.REMOVE, lambda: root).mkdir()
    journal.clear()
    [(tool, verb, query)] = calls
    assert (tool, verb) == ("/vantry/tools/vantbone-ctl", "query")
    assert "'" + root.replace("'", "\\'") + "/'" in query


def _flip_to_directory(path):
    os.unlink(path)
    os.mkdir(path)


# (the call a writer of the tree races, the name it is given at which the writer turns the link "lnk" into a
# directory first): once the lookup found a link there and before it read the link's text, or looked at what it is
RACED_LOOKUPS = {
    # "[Errno 22] Invalid argument: 'lnk'"
    "text-read-of-a-link-gone": ("readlink", "lnk"),
    # "runs through '<root>/lnk', which is not a directory" of a directory
    "kind-looked-at-after-the-open": ("stat", "lnk"),
}


@pytest.mark.parametrize("shape", list(RACED_LOOKUPS))
@pytest.mark.parametrize("links", [fs.LINKS_ON_THE_WAY, fs.LINKS_TO_THE_END])
def test_path_inside_says_a_name_changed_while_it_was_read(tmp_path, monkeypatch, shape, links):
    root = os.path.join(str(tmp_path), "root")
    os.makedirs(os.path.join(root, "sub"))
    os.symlink("sub", os.path.join(root, "lnk"))
    call_name, argument = RACED_LOOKUPS[shape]
    call, raced = getattr(os, call_name), []

    def racing(path, *args, **kwargs):
        if path == argument and not raced:
            raced.append(path)
            _flip_to_directory(os.path.join(root, "lnk"))
        return call(path, *args, **kwargs)
    monkeypatch.setattr(os, call_name, racing)
    with pytest.raises(ValueError) as refusal:
        fs.path_inside(root, "lnk/x/y", links)
    monkeypatch.undo()
    assert raced and str(refusal.value).endswith("{!r} changed while it was read".format(os.path.join(root, "lnk")))
    # once the writer is done, the name is taken as it is
    assert fs.path_inside(root, "lnk/x/y", links) == os.path.join(root, "lnk", "x", "y")
