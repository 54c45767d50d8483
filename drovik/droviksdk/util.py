"""Small helpers of the first SDK generation."""

import platform


def system_info():
    """The host's system parameters."""
    return {"arch": platform.machine(), "os": {"name": platform.system().lower(), "version": platform.release()},
            "python": platform.python_version(), "fqdn": platform.node()}


def _host_family():
    from drovik.common.config import Registry
    return str(Registry().this.system.family)


def is_arch_compatible(arch1, arch2=None):
    arch2 = arch2 if arch2 is not None else _host_family()
    return arch1 == "any" or arch2 == "any" or arch1 == arch2


def filter_traceback(traceback_path, output_html):
    from drovik.droviksdk import channel
    task = channel.channel.task
    from drovik.sdk2.helpers import gdb
    return gdb.filter_traceback(getattr(task, "id", None), None, traceback_path, output_html)
