"""Facts of the running host: whether this is the single-file executable, the
processor model, memory, disk space and the host description sent to the
service."""

import collections
import functools
import os
import platform as _platform
import subprocess
import sys

from drovik.common.patterns import classproperty

DiskSpace = collections.namedtuple("DiskSpace", ("total", "free"))


def inside_the_binary():
    return bool(getattr(sys, "is_standalone_binary", False))


def _plain_name(name):
    """Whether `name` holds no NUL and, when it is text, no lone surrogate (as
    surrogate escapes of bytes that are not UTF-8 leave)."""
    if isinstance(name, str):
        try:
            name = name.encode("utf-8")
        except UnicodeEncodeError:
            return False
    return b"\0" not in name


def file_on_disk(module_file):
    """Where a module's file name (its `__file__`) lies on disk, or None.

    A module served from the executable's resources is named by its path
    relative to the repository root; resolved against the current directory,
    that name would reach whatever lies there. It counts only under the source
    root the executable is configured with, and never climbs out of it. A name
    with a NUL or a lone surrogate in it lies nowhere, as the executable's own
    resolution of names has it."""
    if not module_file or not _plain_name(module_file):
        return None
    if os.path.isabs(module_file):
        return module_file
    try:
        import __res
    except ImportError:
        return None
    path = __res.source_tree_path(module_file)
    # absolute, so that a root given as a relative path does not move with the
    # later changes of directory of the process and of the tasks it starts
    return os.path.abspath(os.fsdecode(path)) if path else None


def code_root():
    """The directory of the service's `drovik` package on disk, or None when the
    package has none (served from the executable without a source root)."""
    here = file_on_disk(__file__)
    return os.path.dirname(os.path.dirname(here)) if here else None


def skip_if_binary(function):
    """Inside the single-file executable the decorated function is not run."""
    @functools.wraps(function)
    def wrapper(*args, **kwargs):
        if inside_the_binary():
            return None
        return function(*args, **kwargs)
    return wrapper


def _first_line(command):
    try:
        output = subprocess.run(command, capture_output=True, check=True).stdout.decode("utf-8", "replace")
    except (OSError, subprocess.CalledProcessError):
        return ""
    lines = output.splitlines()
    return lines[0] if lines else ""


class CPU(object):
    UNKNOWN_MODEL = "unknown"
    INTEL_NOISY_WORDS = ("Intel", "Xeon", "CPU", "Core", "(R)", "(TM)")

    @classmethod
    def raw_cpu_model(cls):
        system = _platform.system().lower()
        if system.startswith("freebsd"):
            return _first_line(["/sbin/sysctl", "hw.model"]).replace("hw.model:", "").strip()
        if system == "linux" or system.startswith("cygwin"):
            try:
                with open("/proc/cpuinfo") as f:
                    for line in f:
                        if line.startswith("model name"):
                            return line.split(":", 1)[1].strip()
            except OSError:
                pass
            return cls.UNKNOWN_MODEL
        if system == "darwin":
            return _first_line(["/usr/sbin/sysctl", "-n", "machdep.cpu.brand_string"]).strip()
        return cls.UNKNOWN_MODEL

    @classmethod
    def parse_cpu_model(cls, cpu_model):
        if "5148" in cpu_model:
            return "E5148"
        words = cpu_model.split()
        if "QEMU" in cpu_model:
            tail = cpu_model.split("CPU version", 1)[1].split() if "CPU version" in cpu_model else []
            return "QEMU-" + (tail[0] if tail else "")
        if "AMD" in cpu_model:
            tail = cpu_model.split("Processor", 1)[1].split() if "Processor" in cpu_model else []
            return "AMD" + (tail[0] if tail else "")
        if "Intel" in cpu_model:
            for word in cls.INTEL_NOISY_WORDS:
                cpu_model = cpu_model.replace(word, "")
            return " ".join(cpu_model.split("@", 1)[0].split())
        return " ".join(words)

    @classproperty
    def model(cls):
        return cls.parse_cpu_model(cls.raw_cpu_model()) or cls.UNKNOWN_MODEL


def _physical_memory():
    if _platform.system().lower().startswith("cygwin"):
        with open("/proc/meminfo") as f:
            for line in f:
                if line.startswith("MemTotal"):
                    return int(line.split()[1]) << 10
    import psutil
    return psutil.virtual_memory().total


def get_sysparams():
    from drovik.common import platform as common_platform
    from drovik.common.config import Registry
    settings = Registry()
    family = settings.this.system.family
    return {
        "platform": common_platform.platform(),
        "fqdn": settings.this.fqdn,
        "arch": family,
        "os": {"version": _platform.release(), "name": family},
        "cpu": CPU.model,
        "ncpu": settings.this.cpu.cores,
        "physmem": _physical_memory(),
        "fileserver": "http://{}:{}/".format(_platform.node(), settings.client.fileserver.port),
        "tasks_dir": settings.client.tasks.data_dir,
    }


def get_disk_space(mount_point):
    info = os.statvfs(mount_point)
    return DiskSpace(info.f_blocks * info.f_frsize, info.f_bavail * info.f_frsize)
