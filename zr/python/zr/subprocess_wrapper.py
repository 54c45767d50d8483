"""The subprocess names the client uses; check_output returns text."""

import subprocess
from subprocess import PIPE, STDOUT, CalledProcessError, Popen, check_call  # noqa: F401


def check_output(*args, **kwargs):
    return subprocess.check_output(*args, **kwargs).decode("utf-8")
