"""The kernel's utility package: the helpers of `kernel.util.misc`, the
package-resources `require`, and the package's own configuration `cfg`."""

from kernel.util.misc import *  # noqa: F401,F403

__DefaultValue__ = object()

_DEFAULTS = """
Net:
  SlowConnection: false
UnitTest:
  LogLevel: 0
  Skip: [slow, net]
DNS:
  NoExpiration: !vq!ev Net.SlowConnection
Gevent:
  Greenlet:
    Profiling: false
    PrintProfileOnExit: false
"""


def __getattr__(name):
    # The package-resources library is heavy: loaded when first asked for.
    if name == "require":
        from pkg_resources import require
        return require
    raise AttributeError("module %r has no attribute %r" % (__name__, name))


from kernel.util.config import Config  # noqa: E402

cfg = Config("vq.vantry.util", _DEFAULTS)
