"""gevent's `Timeout`."""

from gevent.timeout import Timeout  # noqa: F401

__all__ = ["Timeout"]
