"""A zivozer that stands for the release check's implementation in the domain
tests: it needs no service, fails when its quota name starts with "fail", and
logs "leaf ran <quota>". `main` is the entry point of a ZR job of the tests: it
puts the stand-in in place, then runs the real job entry."""

import logging

from ostrane.check_operation_release.proto.zivozer_zivozer import ZivozerBase as CheckBase

CHECK_PATH = "ostrane.check_operation_release.impl:CheckOperationRelease"

logger = logging.getLogger(__name__)


class Leaf(CheckBase):
    def run(self):
        quota = self.input.ostrane_quota.quota_name
        logger.info("leaf ran %s", quota)
        if quota.startswith("fail"):
            raise ValueError("quota " + quota)


def install(monkeypatch=None):
    """Makes the release check's class path import the stand-in."""
    from zivozer.runtime import utils

    real = utils.import_symbol

    def import_symbol(path):
        return Leaf if path == CHECK_PATH else real(path)

    if monkeypatch is not None:
        monkeypatch.setattr(utils, "import_symbol", import_symbol)
    else:
        utils.import_symbol = import_symbol


def main():
    install()
    from zivozer.domain.zr import main as job_main

    job_main.main()
