"""Tests that run past their time limit, each blocked in its own way, and one after them."""

import os
import threading
import time

import pytest


@pytest.mark.timeout(1)
def test_sleeps_past_its_limit():
    time.sleep(3600)


@pytest.mark.timeout(timeout=1)
def test_waits_for_an_event_nobody_sets():
    threading.Event().wait()


@pytest.mark.timeout(1)
def test_waits_in_the_event_loop():
    import gevent.select

    # The main greenlet parks on a pipe nobody writes to; the hub sits in the event loop's poll.
    read_end, write_end = os.pipe()
    try:
        gevent.select.select([read_end], [], [])
    finally:
        os.close(read_end)
        os.close(write_end)


@pytest.fixture
def stuck_teardown():
    yield
    time.sleep(3600)


@pytest.mark.timeout(1)
def test_teardown_runs_past_the_limit(stuck_teardown):
    pass


def test_runs_after_them():
    pass
