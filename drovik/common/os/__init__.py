"""Operating-system facilities of the service's client on Linux hosts: control
groups, namespaces, capability sets, per-process samples, the process list and
path helpers. Also offers everything of drovik.common.os.user and
drovik.common.os.subprocess.

    memory = CGroup("/drovik/task42").memory
    memory["limit_in_bytes"] = 1 << 30      # memory.limit_in_bytes, or memory.max on cgroup v2
    memory += pid

Control groups of both kernel layouts are handled: the per-controller
hierarchies (v1, "ROOT/<controller>/<group>") and the unified hierarchy (v2,
"ROOT/<group>", recognised by ROOT/cgroup.controllers). On v2 the v1 names of
the settings the service uses are translated; a setting v2 does not have raises
CGroupError instead of being dropped.
"""

import collections
import ctypes
import ctypes.util
import errno
import os
import platform
import pwd
import re
import time

from drovik.common.enum import Enum
from drovik.common.patterns import Abstract, classproperty
from drovik.common.os.user import *  # noqa: F401,F403
from drovik.common.os.subprocess import *  # noqa: F401,F403


class CGroupError(EnvironmentError):
    """A control-group operation the running kernel's layout cannot do."""


class FreezerState(Enum):
    FROZEN = None
    THAWED = None


def _read_lines(path):
    with open(path) as f:
        return [line.strip() for line in f]


def _read_words(path):
    with open(path) as f:
        return f.read().split()


def _write(path, value):
    with open(path, "w") as f:
        f.write("{}\n".format(value))


# Translation of the v1 settings the service uses to the unified hierarchy:
# (controller, v1 resource) -> (v2 file, value to v2, value from v2).
def _limit_to_v2(value):
    value = int(str(value).strip())
    return "max" if value < 0 else str(value)


def _limit_from_v2(text):
    return str(2 ** 63 - 1) if text == "max" else text


def _shares_to_weight(value):
    shares = int(str(value).strip())
    return str(max(1, min(10000, 1 + (shares - 2) * 9999 // 262142)))


def _weight_to_shares(text):
    return str(2 + (int(text) - 1) * 262142 // 9999)


def _freezer_to_v2(value):
    state = str(value).strip()
    if state not in (FreezerState.FROZEN, FreezerState.THAWED):
        raise CGroupError(errno.EINVAL, "unknown freezer state {!r}".format(state))
    return "1" if state == FreezerState.FROZEN else "0"


def _freezer_from_v2(text):
    return FreezerState.FROZEN if text == "1" else FreezerState.THAWED


_V2_RESOURCES = {
    ("memory", "limit_in_bytes"): ("memory.max", _limit_to_v2, _limit_from_v2),
    ("memory", "usage_in_bytes"): ("memory.current", None, None),
    ("memory", "max_usage_in_bytes"): ("memory.peak", None, None),
    ("memory", "memsw.limit_in_bytes"): None,   # v2 limits swap alone, not memory and swap together
    ("pids", "max"): ("pids.max", _limit_to_v2, None),
    ("pids", "current"): ("pids.current", None, None),
    ("cpu", "shares"): ("cpu.weight", _shares_to_weight, _weight_to_shares),
    ("freezer", "state"): ("cgroup.freeze", _freezer_to_v2, _freezer_from_v2),
}
_V2_CONTROLLER = {"cpuacct": "cpu", "blkio": "io", "freezer": None}


class CGroup(object):
    """A control group: a path in the hierarchy, present in several subsystems."""

    ROOT = "/sys/fs/cgroup"
    EXCLUDE_SUBSYSTEMS = ["cpuset"]

    def __new__(cls, name=None, pid=None, owner=None, iterate_all_subsystems=False):
        if not cls.mounted:
            try:
                from drovik.common.config import Registry
                available = Registry().client.cgroup_available
            except Exception:
                available = False
            assert not available, "cgroups available but not mounted"
            return None
        return super(CGroup, cls).__new__(cls)

    def __init__(self, name=None, pid=None, owner=None, iterate_all_subsystems=False):
        name = name or ""
        if name != "/" and name.endswith("/"):
            name = name.rstrip("/") or "/"
        self.name = name
        if name.startswith("/"):
            self.pid = pid
        else:
            self.pid = pid if pid is not None else os.getpid()
        self.owner = owner
        self.iterate_all_subsystems = iterate_all_subsystems

    # layout

    @classproperty
    def mounted(cls):
        return os.path.isdir(cls.ROOT) and bool(os.listdir(cls.ROOT))

    @classproperty
    def unified(cls):
        """True on the unified (v2) hierarchy."""
        return os.path.exists(os.path.join(cls.ROOT, "cgroup.controllers"))

    @classmethod
    def _subsystem_names(cls):
        if cls.unified:
            controllers = set(_read_words(os.path.join(cls.ROOT, "cgroup.controllers")))
            names = set(controllers) | {"freezer"}
            if "cpu" in controllers:
                names.add("cpuacct")
            return sorted(names)
        return sorted(entry for entry in os.listdir(cls.ROOT)
                      if os.path.isfile(os.path.join(cls.ROOT, entry, "tasks")))

    # derived groups

    def _derive(self, name, owner):
        return CGroup(name, pid=self.pid if not name.startswith("/") else None, owner=owner,
                      iterate_all_subsystems=self.iterate_all_subsystems)

    def __rshift__(self, name):
        if self.name == "/":
            child = "/" + name
        elif not self.name:
            child = name
        else:
            child = self.name + "/" + name
        return self._derive(child, None)

    def __lshift__(self, level):
        parts = self.name.split("/")
        name = "/".join(parts[:max(len(parts) - level, 0)])
        if self.name.startswith("/") and not name:
            name = "/"
        return self._derive(name, self.owner)

    def __repr__(self):
        return "<{}({})>".format(type(self).__name__, self.name)

    def __eq__(self, other):
        return isinstance(other, CGroup) and (self.name, self.pid) == (other.name, other.pid)

    def __hash__(self):
        return hash((self.name, self.pid))

    # subsystems

    def __iter__(self):
        for name in self._subsystem_names():
            if not self.iterate_all_subsystems and name in self.EXCLUDE_SUBSYSTEMS:
                continue
            subsystem = self[name]
            if subsystem is not None:
                yield subsystem

    def _distinct(self):
        seen = set()
        for subsystem in self:
            if subsystem.path not in seen:
                seen.add(subsystem.path)
                yield subsystem

    def __getitem__(self, name):
        return self.Subsystem.make(name, self)

    @property
    def cpu(self):
        return self["cpu"]

    @property
    def cpuacct(self):
        return self["cpuacct"]

    @property
    def devices(self):
        return self["devices"]

    @property
    def freezer(self):
        return self["freezer"]

    @property
    def memory(self):
        return self["memory"]

    def __contains__(self, pid):
        return any(pid in subsystem for subsystem in self)

    def __iadd__(self, pid):
        for subsystem in self._distinct():
            subsystem += pid
        return self

    @property
    def exists(self):
        return any(subsystem.exists for subsystem in self)

    def create(self):
        for subsystem in self:
            subsystem.create()
        return self

    def delete(self):
        for subsystem in self._distinct():
            subsystem.delete()

    def set_current(self):
        for subsystem in self._distinct():
            subsystem.set_current()

    class Subsystem(object):
        """A control group in one subsystem (controller)."""

        def __init__(self, name, cgroup, path, owner=None):
            self.name = name
            self.cgroup = cgroup
            self.path = path
            self.owner = owner

        @classmethod
        def make(cls, name, cgroup):
            root = CGroup.ROOT
            if CGroup.unified:
                base = ""
                if not cgroup.name.startswith("/"):
                    base = _proc_cgroup_path(cgroup.pid, None)
                    if base is None:
                        return None
            else:
                actual = name
                directory = os.path.join(root, name)
                if os.path.islink(directory):
                    actual = os.path.basename(os.readlink(directory))
                base = ""
                if not cgroup.name.startswith("/"):
                    base = _proc_cgroup_path(cgroup.pid, actual)
                    if base is None:
                        return None
                root = directory
            path = os.path.normpath("/".join((root, base.strip("/"), cgroup.name.strip("/"))).replace("//", "/"))
            return cls(name, cgroup, path, cgroup.owner)

        def __repr__(self):
            return "<{}.{}({}: {})>".format(CGroup.__name__, type(self).__name__, self.name, self.cgroup.name)

        @property
        def unified(self):
            return CGroup.unified

        @property
        def exists(self):
            return os.path.isdir(self.path)

        @property
        def _tasks_file(self):
            return os.path.join(self.path, "cgroup.procs" if self.unified else "tasks")

        @property
        def tasks(self):
            if not self.exists:
                return []
            return [int(line) for line in _read_lines(self._tasks_file) if line]

        @tasks.setter
        def tasks(self, pid):
            self.create()
            _write(self._tasks_file, pid)

        def __iadd__(self, pid):
            self.tasks = pid
            return self

        def __contains__(self, pid):
            if not self.exists:
                return False
            for directory, _, files in os.walk(self.path):
                tasks = os.path.join(directory, "cgroup.procs" if self.unified else "tasks")
                if os.path.exists(tasks) and pid in [int(line) for line in _read_lines(tasks) if line]:
                    return True
            return False

        def _enable_controller(self):
            """v2: a controller's files appear in a group only when its parent
            delegates the controller; delegates it down from the root."""
            controller = _V2_CONTROLLER.get(self.name, self.name)
            if controller is None:
                return
            relative = os.path.relpath(self.path, CGroup.ROOT)
            parts = [] if relative == "." else relative.split(os.sep)
            directory = CGroup.ROOT
            for part in parts:
                control = os.path.join(directory, "cgroup.subtree_control")
                try:
                    enabled = _read_words(control) if os.path.exists(control) else []
                    if controller not in enabled:
                        _write(control, "+" + controller)
                except OSError as ex:
                    raise CGroupError(ex.errno, "cannot delegate controller {} below {}: {}".format(
                        controller, directory, ex.strerror))
                directory = os.path.join(directory, part)

        def create(self):
            if not self.exists:
                from drovik.common.fs import make_dirs
                make_dirs(self.path, 0o755)
                if self.owner:
                    record = pwd.getpwnam(self.owner)
                    os.chown(self.path, record.pw_uid, record.pw_gid)
            if self.unified:
                self._enable_controller()
            return self

        def delete(self):
            if not self.exists:
                return
            for child in list(self):
                child.delete()
            os.rmdir(self.path)

        def set_current(self):
            if self.exists:
                _write(self._tasks_file, os.getpid())

        def _file(self, resource, write):
            """The file of a resource and the translation of its value."""
            if not self.unified:
                return os.path.join(self.path, "{}.{}".format(self.name, resource)), None, None
            key = (_V2_CONTROLLER.get(self.name, self.name) or self.name, resource)
            if self.name == "cpuacct" and resource == "usage":
                return os.path.join(self.path, "cpu.stat"), None, "usage"
            if key in _V2_RESOURCES:
                mapping = _V2_RESOURCES[key]
                if mapping is None:
                    raise CGroupError(errno.ENOTSUP, "cgroup v2 has no equivalent of {}.{}".format(
                        self.name, resource))
                name, to_v2, from_v2 = mapping
                return os.path.join(self.path, name), to_v2, from_v2
            name = "{}.{}".format(key[0], resource)
            path = os.path.join(self.path, name)
            if not os.path.exists(path) and (write or self.exists):
                raise CGroupError(errno.ENOTSUP, "cgroup v2 has no {} (asked for {}.{})".format(
                    name, self.name, resource))
            return path, None, None

        def __getitem__(self, resource):
            path, _, from_v2 = self._file(resource, write=False)
            lines = _read_lines(path)
            if from_v2 == "usage":
                usage = dict(line.split() for line in lines if line)
                return [str(int(usage["usage_usec"]) * 1000)]
            if from_v2 is not None:
                return [from_v2(line) for line in lines]
            return lines

        def __setitem__(self, resource, value):
            self.create()
            path, to_v2, _ = self._file(resource, write=True)
            _write(path, to_v2(value) if to_v2 is not None else value)

        def __iter__(self):
            if not self.exists:
                return
            for entry in sorted(os.listdir(self.path)):
                if os.path.isdir(os.path.join(self.path, entry)):
                    yield self >> entry

        def __rshift__(self, name):
            child = self.cgroup >> name
            return type(self)(self.name, child, os.path.join(self.path, name), None)

        def __lshift__(self, level):
            parent = self.cgroup << level
            path = self.path
            for _ in range(level):
                path = os.path.dirname(path)
            return type(self)(self.name, parent, path, self.owner)


def _proc_cgroup_path(pid, subsystem):
    """The process's group in the subsystem's hierarchy (v2: the unified one)."""
    try:
        lines = _read_lines("/proc/{}/cgroup".format(pid))
    except OSError:
        return None
    for line in lines:
        parts = line.split(":", 2)
        if len(parts) != 3:
            continue
        if subsystem is None and parts[0] == "0" and parts[1] == "":
            return parts[2]
        if subsystem is not None and (":" + subsystem + ":") in line:
            return parts[2]
    return None


# Namespaces ----------------------------------------------------------------

ParsedNamespace = collections.namedtuple("ParsedNamespace", ("type", "id"))


class Namespace(str):
    """The link text of a namespace, such as "net:[4026531840]"."""

    NS_ID_REGEXP = re.compile(r"([a-z]+):\[(\d+)]")

    class Type(Enum):
        Enum.lower_case()
        IPC = None
        MNT = None
        NET = None
        PID = None
        USER = None
        UTS = None

    class CloneFlags(object):
        CLONE_NEWUSER = 0x10000000
        CLONE_NEWNS = 0x00020000

    @property
    def parsed(self):
        match = self.NS_ID_REGEXP.match(self)
        return ParsedNamespace(match.group(1), int(match.group(2))) if match else None

    @classmethod
    def from_pid(cls, pid, ns_type):
        if ns_type not in cls.Type:
            raise ValueError("ns_type must be one of: {}".format(", ".join(cls.Type)))
        try:
            return cls(os.readlink("/proc/{}/ns/{}".format(pid, ns_type)))
        except OSError:
            return None

    @property
    def pids(self):
        ns_type = self.parsed.type
        result = []
        for entry in os.listdir("/proc"):
            if entry.isdigit() and self.from_pid(entry, ns_type) == self:
                result.append(int(entry))
        return result

    @classmethod
    def unshare(cls, flags, uid_map=None, gid_map=None):
        libc = ctypes.CDLL(ctypes.util.find_library("c") or "libc.so.6", use_errno=True)
        if libc.unshare(ctypes.c_int(flags)) != 0:
            code = ctypes.get_errno()
            raise OSError(code, os.strerror(code))
        pid = os.getpid()
        if uid_map is not None:
            _write("/proc/{}/uid_map".format(pid), uid_map)
        if gid_map is not None:
            _write("/proc/{}/setgroups".format(pid), "deny")
            _write("/proc/{}/gid_map".format(pid), gid_map)


def real_pid(pid, namespace):
    """The host pid of the process that is `pid` inside the PID namespace."""
    for candidate in namespace.pids:
        try:
            lines = _read_lines("/proc/{}/status".format(candidate))
        except OSError:
            continue
        for line in lines:
            if line.startswith("NSpid:"):
                values = line.split()[1:]
                if values and int(values[-1]) == pid:
                    return int(values[0])
    return None


# Process statistics ----------------------------------------------------------

class SystemStatistics(object):
    """CPU and memory samples of a process, at most one per wall-clock second."""

    Point = collections.namedtuple("Point", ("time", "user_cpu", "system_cpu", "rss", "vms"))

    def __init__(self, pid=None):
        self.pid = pid or os.getpid()
        self._points = collections.deque()
        self._last = None  # (second, user ticks, system ticks, monotonic time)
        self._ticks = os.sysconf("SC_CLK_TCK")
        self._page = os.sysconf("SC_PAGE_SIZE")

    def _cpu_ticks(self):
        with open("/proc/{}/stat".format(self.pid)) as f:
            fields = f.read().rsplit(")", 1)[1].split()
        # fields of stat counted after the command name: 14 and 15 overall are 12 and 13 here
        return int(fields[11]), int(fields[12])

    def checkpoint(self):
        second = int(time.time())
        if self._last is not None and self._last[0] == second:
            return
        user, system = self._cpu_ticks()
        now = time.monotonic()
        if self._last is not None:
            previous_second, previous_user, previous_system, previous_time = self._last
            with open("/proc/{}/statm".format(self.pid)) as f:
                vms_pages, rss_pages = (int(value) for value in f.read().split()[:2])
            elapsed = (now - previous_time) * self._ticks
            self._points.append(self.Point(
                previous_second,
                (user - previous_user) * 100.0 / elapsed if elapsed else 0.0,
                (system - previous_system) * 100.0 / elapsed if elapsed else 0.0,
                rss_pages * self._page,
                vms_pages * self._page,
            ))
        self._last = (second, user, system, now)

    def __iter__(self):
        while self._points:
            yield self._points.popleft()


Proc = collections.namedtuple("Proc", ("pid", "uid", "gid", "exe"))


def processes():
    """(pid, uid, gid, exe) of every process; vanished or forbidden ones skipped."""
    if platform.system().lower().startswith("cygwin"):
        for entry in os.listdir("/proc"):
            if entry.isdigit():
                try:
                    info = os.stat("/proc/" + entry)
                except OSError:
                    continue
                yield Proc(int(entry), info.st_uid, info.st_gid, None)
        return
    import psutil
    for process in psutil.process_iter():
        try:
            uids, gids = process.uids(), process.gids()
            try:
                exe = process.exe()
            except psutil.AccessDenied:
                exe = process.name()
            yield Proc(process.pid, uids.real, gids.real, exe)
        except (psutil.NoSuchProcess, psutil.AccessDenied, psutil.ZombieProcess):
            continue


def path_env(value, prepend=True, key="PATH"):
    entries = [entry for entry in os.environ.get(key, "").split(os.pathsep)
               if entry and not entry.startswith("/vantry/python/bin")]
    entries = [value] + entries if prepend else entries + [value]
    return os.pathsep.join(entry for entry in entries if entry)


def system_log_path(prefix="/"):
    system = platform.system()
    if system == "Linux":
        for name in ("var/log/messages", "var/log/syslog"):
            path = os.path.join(prefix, name)
            if os.path.exists(path):
                return path
        return None
    if system == "Darwin":
        return "/var/log/system.log"
    return None


# Capabilities ----------------------------------------------------------------

_CAP_NAMES = (
    "CAP_CHOWN", "CAP_DAC_OVERRIDE", "CAP_DAC_READ_SEARCH", "CAP_FOWNER", "CAP_FSETID", "CAP_KILL", "CAP_SETGID",
    "CAP_SETUID", "CAP_SETPCAP", "CAP_LINUX_IMMUTABLE", "CAP_NET_BIND_SERVICE", "CAP_NET_BROADCAST",
    "CAP_NET_ADMIN", "CAP_NET_RAW", "CAP_IPC_LOCK", "CAP_IPC_OWNER", "CAP_SYS_MODULE", "CAP_SYS_RAWIO",
    "CAP_SYS_CHROOT", "CAP_SYS_PTRACE", "CAP_SYS_PACCT", "CAP_SYS_ADMIN", "CAP_SYS_BOOT", "CAP_SYS_NICE",
    "CAP_SYS_RESOURCE", "CAP_SYS_TIME", "CAP_SYS_TTY_CONFIG", "CAP_MKNOD", "CAP_LEASE", "CAP_AUDIT_WRITE",
    "CAP_AUDIT_CONTROL", "CAP_SETFCAP", "CAP_MAC_OVERRIDE", "CAP_MAC_ADMIN", "CAP_SYSLOG", "CAP_WAKE_ALARM",
    "CAP_BLOCK_SUSPEND", "CAP_AUDIT_READ", "CAP_PERFMON", "CAP_BPF",
)

_CAP_EFFECTIVE, _CAP_PERMITTED, _CAP_INHERITABLE = 0, 1, 2
_CAP_SET = 1


def _libcap():
    lib = getattr(_libcap, "lib", None)
    if lib is None:
        path = ctypes.util.find_library("cap") or "libcap.so.2"
        lib = ctypes.CDLL(path, use_errno=True)
        lib.cap_get_proc.restype = ctypes.c_void_p
        lib.cap_get_pid.restype = ctypes.c_void_p
        lib.cap_get_pid.argtypes = [ctypes.c_int]
        lib.cap_init.restype = ctypes.c_void_p
        lib.cap_free.argtypes = [ctypes.c_void_p]
        lib.cap_get_flag.argtypes = [ctypes.c_void_p, ctypes.c_int, ctypes.c_int, ctypes.POINTER(ctypes.c_int)]
        lib.cap_set_flag.argtypes = [ctypes.c_void_p, ctypes.c_int, ctypes.c_int, ctypes.POINTER(ctypes.c_int),
                                     ctypes.c_int]
        lib.cap_set_proc.argtypes = [ctypes.c_void_p]
        lib.cap_get_bound.argtypes = [ctypes.c_int]
        lib.cap_drop_bound.argtypes = [ctypes.c_int]
        _libcap.lib = lib
    return lib


class Capabilities(object):
    """`with Capabilities(bits):` runs the block with the bits added to the
    process's effective capabilities."""

    class Cap(Abstract):
        __slots__ = ("version", "effective", "permitted", "inheritable")
        __defs__ = (0x20080522, 0, 0, 0)

        def _set(self, name, bits):
            setattr(self, name, getattr(self, name) | bits)

        def _unset(self, name, bits):
            setattr(self, name, getattr(self, name) & ~bits)

        def set_effective(self, bits):
            self._set("effective", bits)

        def unset_effective(self, bits):
            self._unset("effective", bits)

        def check_effective(self, bits):
            return self.effective & bits == bits

        def set_permitted(self, bits):
            self._set("permitted", bits)

        def unset_permitted(self, bits):
            self._unset("permitted", bits)

        def check_permitted(self, bits):
            return self.permitted & bits == bits

        def set_inheritable(self, bits):
            self._set("inheritable", bits)

        def unset_inheritable(self, bits):
            self._unset("inheritable", bits)

        def check_inheritable(self, bits):
            return self.inheritable & bits == bits

    def __init__(self, effective_bits=0):
        self.effective_bits = effective_bits
        self._saved = None

    def __enter__(self):
        self._saved = self.get()
        wanted = self._saved.copy()
        wanted.set_effective(self.effective_bits)
        self.set(wanted)
        return self

    def __exit__(self, exc_type, exc_value, tb):
        self.set(self._saved)
        return False

    @classmethod
    def get(cls, pid=0):
        lib = _libcap()
        handle = lib.cap_get_proc() if not pid else lib.cap_get_pid(pid)
        if not handle:
            code = ctypes.get_errno()
            raise OSError(code, os.strerror(code))
        try:
            sets = [0, 0, 0]
            value = ctypes.c_int()
            for bit in range(64):
                for index, flag in enumerate((_CAP_EFFECTIVE, _CAP_PERMITTED, _CAP_INHERITABLE)):
                    if lib.cap_get_flag(handle, bit, flag, ctypes.byref(value)) == 0 and value.value:
                        sets[index] |= 1 << bit
        finally:
            lib.cap_free(handle)
        return cls.Cap(0x20080522, *sets)

    @classmethod
    def set(cls, cap):
        """Applies the sets to the calling process; true on success."""
        lib = _libcap()
        handle = lib.cap_init()
        if not handle:
            return False
        try:
            for index, flag in enumerate((_CAP_EFFECTIVE, _CAP_PERMITTED, _CAP_INHERITABLE)):
                mask = (cap.effective, cap.permitted, cap.inheritable)[index]
                for bit in range(64):
                    if mask & (1 << bit):
                        value = ctypes.c_int(bit)
                        if lib.cap_set_flag(handle, flag, 1, ctypes.byref(value), _CAP_SET) != 0:
                            return False
            return lib.cap_set_proc(handle) == 0
        finally:
            lib.cap_free(handle)

    @classmethod
    def get_bound(cls, cap_bits):
        lib = _libcap()
        return sum(1 << bit for bit in range(64) if cap_bits & (1 << bit) and lib.cap_get_bound(bit) > 0)

    @classmethod
    def drop_bound(cls, cap_bits):
        lib = _libcap()
        return sum(1 << bit for bit in range(64) if cap_bits & (1 << bit) and lib.cap_drop_bound(bit) == 0)


class _CapBits(object):
    pass


for _bit, _name in enumerate(_CAP_NAMES):
    setattr(_CapBits, _name, 1 << _bit)
Capabilities.Cap.Bits = _CapBits
del _bit, _name
