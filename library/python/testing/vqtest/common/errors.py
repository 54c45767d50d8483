"""Errors through which a test tells the outer runner to restart it or that
the infrastructure failed. Creating one marks the run as failed for good."""

import os
import sys


def _signal_outer_runner(marker):
    sys.stderr.write(marker + "\n")
    sys.stderr.flush()
    # Keeps the process status at 1 even under the outer runner.
    os.environ["FORCE_EXIT_TESTSFAILED"] = "1"


class RestartTestException(Exception):
    def __init__(self, *args, **kwargs):
        super(RestartTestException, self).__init__(*args, **kwargs)
        _signal_outer_runner("##restart-test##")


class InfrastructureException(Exception):
    def __init__(self, *args, **kwargs):
        super(InfrastructureException, self).__init__(*args, **kwargs)
        _signal_outer_runner("##infrastructure-error##")
