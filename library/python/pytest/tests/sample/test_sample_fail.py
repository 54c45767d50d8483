"""Failing tests of the runner's sample suite (driven by test_runner.py)."""

import os
import signal

import pytest

import vqtest.common as vc


def test_assert_fails():
    x = 1
    assert x == 2


@pytest.fixture
def broken_setup():
    raise RuntimeError("setup boom")


def test_setup_fails(broken_setup):
    pass


@pytest.fixture
def broken_teardown():
    yield
    raise RuntimeError("teardown boom")


def test_teardown_fails(broken_teardown):
    pass


def test_bad_result():
    return object()


def test_restart():
    raise vc.RestartTestException("try again")


def test_skipped():
    pytest.skip("not today")


@pytest.mark.xfail(reason="known bug")
def test_xfail():
    assert False


def test_graceful_shutdown():
    if os.environ.get("SAMPLE_SHUTDOWN"):
        # What the outer runner sends to end a run gracefully.
        os.kill(os.getpid(), signal.SIGUSR2)
