"""Tests that need a privilege the machine may lack (mount namespaces, loop mounts, PAM,
user switching, FUSE) probe for it and call `missing` when it is absent: the test is
skipped with a reason that names what it needs. Under CI (`CI=true`), whose machine has
every such privilege, a missing one fails the test instead, so a check cannot quietly stop
running where it matters.

The private mount namespace has its probe and one use here: running a program with
every Python tree of the machine hidden, to show that it needs no Python file on disk."""

import glob
import os
import shlex
import shutil
import subprocess

import pytest


def under_ci():
    return os.environ.get("CI") == "true"


def missing(what):
    """Skips the running test because `what` is missing here; fails it under CI."""
    if under_ci():
        pytest.fail("needs %s, which this CI machine lacks" % what, pytrace=False)
    pytest.skip("needs %s" % what)


_PRIVATE_MOUNTS = "a private mount namespace with tmpfs mounts (root, unshare, CAP_SYS_ADMIN)"


def require_private_mounts(probe_dir):
    """Calls `missing` unless this process can mount a tmpfs in a private mount
    namespace; the probe mounts one over probe_dir (an existing directory), in a
    namespace that ends with it. Root alone is not enough: an unprivileged
    container or a chroot whose root is no mount point refuses both."""
    if os.geteuid() != 0 or not shutil.which("unshare"):
        missing(_PRIVATE_MOUNTS)
    probe = subprocess.run(["unshare", "-m", "sh", "-c", 'mount -t tmpfs none "$0"', probe_dir],
                           capture_output=True, text=True, timeout=60)
    if probe.returncode != 0:
        missing("%s: %s" % (_PRIVATE_MOUNTS, probe.stderr.strip()))


def python_trees():
    """The directories that hold Python files on this machine: the system's
    libraries, local installations, the user's own and pyenv's interpreters."""
    patterns = ["/usr/lib/python3*", "/usr/local/lib/python3*", "~/.local/lib/python3*", "~/.pyenv"]
    if os.environ.get("PYENV_ROOT"):
        patterns.append(os.environ["PYENV_ROOT"])
    found = set()
    for pattern in patterns:
        found.update(d for d in glob.glob(os.path.expanduser(pattern)) if os.path.isdir(d))
    return sorted(found)


def without_python_trees(argv):
    """The command line that runs argv in a private mount namespace in which
    every directory of `python_trees()` is an empty tmpfs; it fails before
    starting argv when one of them still shows files. Call
    `require_private_mounts` first."""
    trees = python_trees()
    steps = ["mount -t tmpfs none %s" % shlex.quote(d) for d in trees]
    steps += ['test -z "$(ls -A %s)"' % shlex.quote(d) for d in trees]
    script = " && ".join(steps + ['exec "$@"'])
    return ["unshare", "-m", "sh", "-c", script, "sh"] + list(argv)
