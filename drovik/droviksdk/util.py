"""Small helpers of the first SDK generation."""


def system_info():
    """The host's system parameters."""
    from drovik.common.system import get_sysparams
    return get_sysparams()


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
