"""Windows hosts driven from WSL (or natively): paths between the two worlds,
NTFS permissions, local users with their sessions and home directories, and
their processes. Everything runs the Windows command-line tools.

    FS.win_path("/mnt/c/Users/x")      # "c:\\Users\\x"
    FS.wsl_path("C:\\Users\\x")        # "/mnt/c/Users/x"
"""

import functools
import logging
import os
import platform
import posixpath
import re
import subprocess

logger = logging.getLogger(__name__)


def _native():
    return platform.system() == "Windows"


@functools.lru_cache(maxsize=None)
def console_codepage():
    """"CP" and the code page that chcp reports: Windows tools write their output in it."""
    chcp = "C:\\Windows\\System32\\chcp.com" if _native() else "/mnt/c/Windows/System32/chcp.com"
    try:
        output = subprocess.run([chcp], capture_output=True, timeout=10).stdout.decode("ascii", "replace")
        return "CP" + output.split()[-1].strip(".")
    except (OSError, IndexError, subprocess.TimeoutExpired):
        return "utf-8"


def _decode(data):
    try:
        return data.decode(console_codepage(), "replace")
    except LookupError:
        return data.decode("utf-8", "replace")


def run_command(args, timeout=60):
    """Runs a tool; (exit status, output with error output). A timeout propagates."""
    process = subprocess.run(args, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, timeout=timeout)
    return process.returncode, _decode(process.stdout)


def run_windows_command(args, timeout=60):
    """Runs a command through the Windows command interpreter."""
    return run_command([User.CMD, "/C"] + list(args), timeout)


class FS(object):
    DRIVE_C = "c:"
    WINDOWS_DRIVE_MOUNTPOINT = "/mnt/c/"

    _root = None

    @classmethod
    def root(cls):
        """The Windows path of the WSL root file system (from the user's Lxss
        registry entries)."""
        if cls._root is None:
            code, output = run_command([cls.POWERSHELL, "-NoProfile", "-Command",
                                        "(Get-ChildItem HKCU:\\Software\\Microsoft\\Windows\\CurrentVersion\\Lxss "
                                        "| Get-ItemProperty).BasePath"])
            base = output.strip().splitlines()[0].strip() if output.strip() else ""
            if code or not base:
                raise RuntimeError("Cannot find the WSL root file system: {}".format(output.strip()))
            cls._root = base + "\\rootfs"
        return cls._root

    @classmethod
    def win_path(cls, path, rootfs=None):
        """The Windows form of a WSL path: below /mnt/c/ the C: drive, elsewhere
        inside the WSL root file system; a relative path only changes separators."""
        mount = cls.WINDOWS_DRIVE_MOUNTPOINT
        if path == mount.rstrip("/") or path.startswith(mount):
            rest = path[len(mount):] if path.startswith(mount) else ""
            return cls.DRIVE_C + "\\" + re.sub(r"/+", "\\\\", rest)
        if not path.startswith("/"):
            return re.sub(r"/+", "\\\\", path)
        if rootfs is None:
            rootfs = cls.root()
        return rootfs.rstrip("\\") + re.sub(r"/+", "\\\\", path)

    @classmethod
    def wsl_path(cls, path):
        """The WSL form of a Windows path: C: below /mnt/c/, separators "/", no "//"."""
        if path[:2].lower() == cls.DRIVE_C:
            path = cls.WINDOWS_DRIVE_MOUNTPOINT + path[2:].replace("\\", "/")
        else:
            path = path.replace("\\", "/")
        return re.sub(r"/{2,}", "/", path)

    @classmethod
    def platform_path(cls, path):
        return cls.win_path(path) if _native() else cls.wsl_path(path)

    @classmethod
    def _icacls(cls, args, failure):
        code, output = run_command([cls.ICALCS] + list(args))
        if code:
            logger.error(failure, output, code)
            raise RuntimeError("icacls.exe failed with code {}: {}".format(code, output))
        return output

    @classmethod
    def _win(cls, path, rootfs):
        return path if _native() else cls.win_path(path, rootfs)

    @classmethod
    def acl_grant(cls, path, user, perms, rootfs=None, reset=False):
        target = cls._win(path, rootfs)
        message = "Error changing permissions. Out: %s Ret.code: %s"
        if reset:
            cls._icacls([target, "/reset", "/q"], message)
        cls._icacls([target, "/grant:r", "{}:{}".format(user, perms)], message)

    @classmethod
    def acl_deny(cls, path, user, perms, rootfs=None):
        cls._icacls([cls._win(path, rootfs), "/deny", "{}:{}".format(user, perms), "/q"],
                    "Error changing permissions. Out: %s Ret.code: %s")

    @classmethod
    def acl_remove(cls, path, user, rootfs=None):
        cls._icacls([cls._win(path, rootfs), "/remove", user, "/q"], "Error changing permissions. Out: %s Ret.code: %s")

    @classmethod
    def acl_reset(cls, path, rootfs=None):
        cls._icacls([cls._win(path, rootfs), "/reset", "/q"], "Error changing permissions. Out: %s Ret.code: %s")

    @classmethod
    def acl_get(cls, path, rootfs=None):
        """(user, permissions) pairs of the path's entries, users without domain."""
        target = cls._win(path, rootfs)
        code, output = run_command([cls.ICALCS, target])
        if code:
            logger.error("icacls.exe failed with code %s and output %s", code, output)
            raise RuntimeError("icacls.exe failed with code {}: {}".format(code, output))
        lines = output.splitlines()[:-2]
        entries = []
        for index, line in enumerate(lines):
            if index == 0 and line.startswith(target):
                line = line[len(target):]
            line = line.strip()
            if not line or ":" not in line:
                continue
            user, _, perms = line.partition(":")
            entries.append((user.split("\\")[-1], perms))
        return entries

    @classmethod
    def acl_get_by_user(cls, path, user, rootfs=None):
        return "".join(" " + perms for name, perms in cls.acl_get(path, rootfs) if name == user)


class User(object):
    PSGETSID = posixpath.join(FS.WINDOWS_DRIVE_MOUNTPOINT, "tools", "PsGetsid.exe")
    SYSTEM32 = posixpath.join(FS.WINDOWS_DRIVE_MOUNTPOINT, "Windows/System32")
    REG = posixpath.join(SYSTEM32, "reg.exe")
    NET = posixpath.join(SYSTEM32, "net.exe")
    TAKEOWN = posixpath.join(SYSTEM32, "takeown.exe")
    CMD = posixpath.join(SYSTEM32, "cmd.exe")
    QUERY = posixpath.join(SYSTEM32, "query.exe")
    LOGOFF = posixpath.join(SYSTEM32, "logoff.exe")
    PROFILE_LIST = "HKLM\\Software\\Microsoft\\Windows NT\\CurrentVersion\\ProfileList\\{}"

    @classmethod
    def win_user_sid(cls, username, timeout=60):
        command = [cls.PSGETSID, "/accepteula", "-nobanner", username]
        try:
            _, output = run_command(command, timeout)
        except Exception:
            logger.exception("Error while execute %s", command)
            return False
        return output.split()[-1] if "SID" in output and output.split() else False

    @classmethod
    def win_user_exists(cls, username, timeout=60):
        command = [cls.NET, "user", username]
        try:
            return run_command(command, timeout)[0] == 0
        except subprocess.TimeoutExpired:
            logger.error("Timeout expired while execute %s", command)
            return False

    @classmethod
    def win_user_home_path(cls, username, timeout=60):
        sid = cls.win_user_sid(username, timeout)
        if not sid:
            return False
        _, output = run_command([cls.REG, "QUERY", cls.PROFILE_LIST.format(sid), "/v", "ProfileImagePath"], timeout)
        for word in output.split():
            if os.path.isdir(word) or os.path.isdir(FS.wsl_path(word)):
                return word
        return False

    @classmethod
    def win_remove_user(cls, username, logger=logger, timeout=60):
        command = [cls.NET, "user", "/DELETE", username]
        code, output = run_command(command, timeout)
        if code:
            logger.error("Can't remove user %s. cmd: %s\nReturned: %s", username, command, output)
            return False
        return True

    @classmethod
    def win_user_sessions(cls, username, timeout=60):
        if not cls.win_user_exists(username, timeout):
            return []
        _, output = run_command([cls.QUERY, "user"], timeout)
        sessions = []
        for line in output.splitlines():
            words = line.split()
            if len(words) >= 3 and words[0] in (username, ">" + username):
                sessions.append(words[2])
        return sessions

    @classmethod
    def win_logout_user(cls, username, logger=logger, timeout=60):
        for session in cls.win_user_sessions(username, timeout):
            code, output = run_command([cls.LOGOFF, session], timeout)
            if code:
                logger.error("Can't log off session %s of %s: %s", session, username, output)

    @classmethod
    def _remove_dir(cls, directory, timeout):
        run_command([cls.CMD, "/C", "del", "/F", "/S", "/Q", directory], timeout)
        return run_command([cls.CMD, "/C", "rmdir", "/S", "/Q", directory], timeout)[0] == 0

    @classmethod
    def win_remove_home_dir(cls, username, system_user, win_home_dir, timeout=600, logger=logger):
        if not win_home_dir:
            logger.warning("Home dir does not exist or not belongs to user, nothing to remove")
            return False
        if not cls._remove_dir(win_home_dir, timeout):
            run_command([cls.TAKEOWN, "/R", "/A", "/F", win_home_dir, "/D", "Y"], timeout)
            run_command([FS.ICALCS, win_home_dir, "/grant", "{}:F".format(system_user), "/T", "/C"], timeout)
            cls._remove_dir(win_home_dir, timeout)
        if os.path.exists(FS.platform_path(win_home_dir)):
            logger.error("Failed to remove %s's home dir %s", username, win_home_dir)
            return False
        return True

    @classmethod
    def win_create_user(cls, username, password, logger=logger, timeout=60):
        command = [cls.NET, "user", "/ADD", username, password]
        shown = command[:-1] + ["********"]
        logger.info("Creating user %s: %s", username, shown)
        code, output = run_command(command, timeout)
        if code:
            logger.error("Can't create user %s. cmd: %s\nReturned: %s", username, shown, output)
            return False
        return True


class Process(object):
    PSSUSPEND = posixpath.join(FS.WINDOWS_DRIVE_MOUNTPOINT, "tools/pssuspend.exe")
    TASKLIST = posixpath.join(User.SYSTEM32, "tasklist.exe")
    TASKKILL = posixpath.join(User.SYSTEM32, "taskkill.exe")

    @classmethod
    def win_user_processes(cls, username, timeout=60):
        _, output = run_command([cls.TASKLIST, "/FI", "USERNAME eq {}".format(username), "/FO", "LIST"], timeout)
        return [line.split(":", 1)[1].strip() for line in output.splitlines() if line.startswith("PID")]

    @classmethod
    def win_suspend_process(cls, ProcessId, timeout=60):
        return run_command([cls.PSSUSPEND, "/accepteula", str(ProcessId)], timeout)[0] == 0

    @classmethod
    def win_resume_process(cls, ProcessId, timeout=60):
        return run_command([cls.PSSUSPEND, "/accepteula", "-r", str(ProcessId)], timeout)[0] == 0

    @classmethod
    def win_kill_user_procs(cls, username, timeout=60, logger=None, exclude_self=False):
        logger = logger or globals()["logger"]
        command = [cls.TASKKILL, "/F", "/FI", "USERNAME eq {}".format(username)]
        if exclude_self:
            command += ["/FI", "PID ne {}".format(os.getpid()), "/FI", "IMAGENAME ne conhost.exe"]
        try:
            code, output = run_command(command, timeout)
            if code:
                logger.error("Can't kill user processes with cmd: %s", command)
        except subprocess.TimeoutExpired:
            logger.error("Timeout expired on %s", command)

    @classmethod
    def win_kill_process(cls, pid, timeout=60, logger=None):
        logger = logger or globals()["logger"]
        command = [cls.TASKKILL, "/PID", str(pid)]
        try:
            code, output = run_command(command, timeout)
            if code:
                logger.error("Can't kill process with cmd: %s: %s", command, output)
        except subprocess.TimeoutExpired:
            logger.error("Timeout expired on %s", command)


FS.SYSTEM32 = User.SYSTEM32
FS.POWERSHELL = posixpath.join(FS.WINDOWS_DRIVE_MOUNTPOINT, "Windows/System32/WindowsPowerShell/v1.0/powershell.exe")
FS.ICALCS = posixpath.join(FS.WINDOWS_DRIVE_MOUNTPOINT, "Windows/System32/icacls.exe")

if _native():
    # Natively the tools are called by their Windows paths.
    for _owner, _names in ((FS, ("SYSTEM32", "POWERSHELL", "ICALCS")),
                           (User, ("PSGETSID", "SYSTEM32", "REG", "NET", "TAKEOWN", "CMD", "QUERY", "LOGOFF")),
                           (Process, ("PSSUSPEND", "TASKLIST", "TASKKILL"))):
        for _name in _names:
            setattr(_owner, _name, FS.win_path(getattr(_owner, _name)))
