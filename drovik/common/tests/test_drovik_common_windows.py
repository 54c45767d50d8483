"""drovik.common.windows: path conversion between WSL and Windows and the tool
runs of users, processes and RAM disks (the tools are replaced by a script)."""

import os

import pytest

from drovik.common.windows import ramdrive, wsl
from drovik.common.windows.ramdrive import ImDisk
from drovik.common.windows.wsl import FS, Process, User

ROOTFS = "C:\\Users\\u\\AppData\\Local\\Lxss\\rootfs"


@pytest.mark.parametrize("path, windows", [
    ("/mnt/c/Users/x", "c:\\Users\\x"),
    ("/mnt/c/", "c:\\"),
    ("/mnt/c", "c:\\"),
    ("/mnt/c/a//b/", "c:\\a\\b\\"),
    ("/home/u/f.txt", ROOTFS + "\\home\\u\\f.txt"),
    ("/mnt/cdrom/x", ROOTFS + "\\mnt\\cdrom\\x"),
    ("relative/dir", "relative\\dir"),
])
def test_win_path(path, windows):
    assert FS.win_path(path, rootfs=ROOTFS) == windows


@pytest.mark.parametrize("path, wsl_form", [
    ("C:\\Users\\x", "/mnt/c/Users/x"),
    ("c:\\Users\\x", "/mnt/c/Users/x"),
    ("c:/Users//x", "/mnt/c/Users/x"),
    ("C:", "/mnt/c/"),
    ("C:\\\\share\\\\dir", "/mnt/c/share/dir"),
    ("relative\\dir", "relative/dir"),
    ("/already//wsl", "/already/wsl"),
    ("d:\\data", "d:/data"),
])
def test_wsl_path(path, wsl_form):
    assert FS.wsl_path(path) == wsl_form
    assert FS.platform_path(path) == wsl_form


class Tools(object):
    """Answers for the Windows tools: a function of the argument list gives
    (exit status, output); every run is recorded."""

    def __init__(self, answer):
        self.answer = answer
        self.runs = []

    def __call__(self, args, timeout=60):
        self.runs.append([os.path.basename(arg) if i == 0 else arg for i, arg in enumerate(args)])
        return self.answer(self.runs[-1])


@pytest.fixture
def tools(monkeypatch):
    def install(answer):
        fake = Tools(answer)
        monkeypatch.setattr(wsl, "run_command", fake)
        monkeypatch.setattr(ramdrive, "run_command", fake)
        return fake
    return install


def test_tool_locations():
    assert User.CMD == "/mnt/c/Windows/System32/cmd.exe" and User.PSGETSID == "/mnt/c/tools/PsGetsid.exe"
    assert FS.ICALCS == "/mnt/c/Windows/System32/icacls.exe" and Process.PSSUSPEND == "/mnt/c/tools/pssuspend.exe"
    assert ImDisk.IMDISK == "/mnt/c/Windows/System32/imdisk.exe"


def test_unmount_succeeds_when_the_first_attempt_exits_with_1(tools):
    fake = tools(lambda args: (1, ""))
    assert ImDisk.unmount(3)
    assert fake.runs == [["imdisk.exe", "-d", "-u", "3"]]
    fake = tools(lambda args: (0, "") if args[1] == "-R" else (5, "busy"))
    assert ImDisk.unmount(4)
    assert [run[1] for run in fake.runs] == ["-d", "-D", "-R"]
    fake = tools(lambda args: (5, "busy"))
    assert not ImDisk.unmount(5)


def test_mount(tools, monkeypatch, tmp_path):
    monkeypatch.setattr(ImDisk, "installed", classmethod(lambda cls: True))
    monkeypatch.setattr(FS, "_root", ROOTFS)

    def answer(args):
        if args[:2] == ["imdisk.exe", "-a"]:
            return 0, "Creating device...\nFormatting disk R:...\nFormatting disk S:...\nDone.\n"
        if args[:2] == ["imdisk.exe", "-l"]:
            return 0 if args[-1] == "S:" else 1, ""
        return 0, ""

    fake = tools(answer)
    mountpoint = "/mnt/c/ramdrive"
    assert ImDisk.mount(512, mountpoint) == "S"
    assert fake.runs[0] == ["imdisk.exe", "-a", "-t", "vm", "-s", "512M", "-m", "#:", "-p", "/fs:ntfs /q /y"]
    assert fake.runs[1] == ["cmd.exe", "/C", "mklink", "/D", "c:\\ramdrive", "S:"]

    fake = tools(lambda args: (0, "1\n2\n") if args[1:3] == ["-l", "-n"] else (0, "no letter"))
    with pytest.raises(RuntimeError, match="RamDrive Mount failed. All ramdrives unmounted."):
        ImDisk.mount(1, mountpoint)
    assert [run[1:4] for run in fake.runs if run[1] == "-d"] == [["-d", "-u", "1"], ["-d", "-u", "2"]]

    existing = tmp_path / "mp"
    existing.mkdir()
    with pytest.raises(RuntimeError, match="should not exist"):
        ImDisk.mount(1, str(existing))
    monkeypatch.setattr(ImDisk, "installed", classmethod(lambda cls: False))
    with pytest.raises(RuntimeError, match="Can't mount ramdisk, driver not installed"):
        ImDisk.mount(1, mountpoint)


def test_users_and_processes(tools):
    def answer(args):
        tool = args[0]
        if tool == "net.exe" and args[1:] == ["user", "ghost"]:
            return 2, "The user name could not be found."
        if tool == "query.exe":
            return 1, " USERNAME  SESSIONNAME  ID  STATE\n>alice  console  1  Active\n bob  rdp-tcp#0  2  Active\n" \
                      "alice  rdp-tcp#1  3  Disc\n"
        if tool == "PsGetsid.exe":
            return 0, "SID for HOST\\alice:\nS-1-5-21-1-2-3-1001\n"
        if tool == "tasklist.exe":
            return 0, "Image Name:   a.exe\nPID:          10\n\nImage Name:   b.exe\nPID:          20\n"
        return 0, ""

    fake = tools(answer)
    assert User.win_user_sessions("ghost") == [] and not any(run[0] == "query.exe" for run in fake.runs)
    assert User.win_user_sessions("alice") == ["1", "3"]
    assert User.win_user_sid("alice") == "S-1-5-21-1-2-3-1001"
    assert Process.win_user_processes("alice") == ["10", "20"]
    assert User.win_create_user("carol", "p4ssw0rd")
    Process.win_kill_user_procs("carol", exclude_self=True)
    assert fake.runs[-1][:4] == ["taskkill.exe", "/F", "/FI", "USERNAME eq carol"]
    assert "PID ne {}".format(os.getpid()) in fake.runs[-1] and "IMAGENAME ne conhost.exe" in fake.runs[-1]
    assert not User.win_remove_home_dir("carol", "SYSTEM", "")


def test_create_user_never_logs_the_password(tools, caplog):
    tools(lambda args: (1, "access denied"))
    assert not User.win_create_user("carol", "p4ssw0rd")
    assert "p4ssw0rd" not in caplog.text and "Can't create user carol" in caplog.text


def test_acl_get(tools):
    path = "c:\\data\\x"
    tools(lambda args: (0, path + " HOST\\alice:(OI)(CI)(F)\n       BUILTIN\\Users:(RX)\n       bob:(M)\n"
                           "\nSuccessfully processed 1 files; Failed processing 0 files\n"))
    assert FS.acl_get(path) == [("alice", "(OI)(CI)(F)"), ("Users", "(RX)"), ("bob", "(M)")]
    assert FS.acl_get_by_user(path, "alice") == " (OI)(CI)(F)"
    tools(lambda args: (5, "Access is denied."))
    with pytest.raises(RuntimeError):
        FS.acl_grant("c:\\data\\x", "bob", "F")
