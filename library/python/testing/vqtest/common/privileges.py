"""Tests that need a privilege the machine may lack (mount namespaces, loop mounts, PAM,
user switching, FUSE) probe for it and call `missing` when it is absent: the test is
skipped with a reason that names what it needs. Under CI (`CI=true`), whose machine has
every such privilege, a missing one fails the test instead, so a check cannot quietly stop
running where it matters."""

import os

import pytest


def under_ci():
    return os.environ.get("CI") == "true"


def missing(what):
    """Skips the running test because `what` is missing here; fails it under CI."""
    if under_ci():
        pytest.fail("needs %s, which this CI machine lacks" % what, pytrace=False)
    pytest.skip("needs %s" % what)
