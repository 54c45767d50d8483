"""Base of the suite's test cases: logging set up once per process, and skip
markers for slow, network-bound and POSIX-only cases."""

import os

try:
    from unittest2 import *  # noqa: F401,F403
    import unittest2 as _framework
except ImportError:
    from unittest import *  # noqa: F401,F403
    import unittest as _framework

from kernel.util import logging
from kernel.util.config import Config
from kernel.util.functional import singleton

cfg = Config("vq.vantry.util.unittest", {"Skip": [], "LogLevel": 3},
             searchPackages=["kernel.util", "vq.vantry.util"])

_skip = cfg.Skip
slow = _framework.skipIf("slow" in _skip, "slow")
net = _framework.skipIf("net" in _skip, "net")
posixOnly = _framework.skipIf(os.name != "posix", "Posix only")


@singleton
def installLogger():
    return logging.initialize(level=logging.FATAL - cfg.LogLevel * 10)


class TestCase(_framework.TestCase):
    def setUp(self):
        installLogger()
        _framework.TestCase.setUp(self)
