"""Passing tests of the runner's sample suite (driven by test_runner.py)."""

import logging
import os

import pytest

import vqtest.common as vc
from library.python.pytest.tests.sample_support import order

logger = logging.getLogger(__name__)


def test_good():
    assert 1 + 1 == 2


def test_returns_value():
    return {"b": 1, "a": [b"x", None]}


class TestGroup(object):
    def test_one(self):
        pass

    def test_two(self):
        pass

    def test_three(self):
        pass


@pytest.mark.parametrize("value", [1, 2])
def test_param(value):
    assert value in (1, 2)


@pytest.mark.sample_tag
def test_tagged():
    pass


def test_logs_token():
    logger.info("token is <%s> short is <%s>", os.environ.get("SAMPLE_TOKEN"), os.environ.get("SHORT_TOKEN"))


def test_test_param():
    return vc.get_param("sample")


def test_fixtures(metrics, links):
    metrics.set("answer", 42)
    path = vc.output_path("attached.txt")
    with open(path, "w") as f:
        f.write("attached")
    links.set("attached", path)
    assert links.get("attached") == path


def test_conftest_fixture(sample_value):
    assert sample_value == 42


def test_conftest_order():
    assert order.LOADED == ["support", "tests"]


def test_output_paths():
    assert os.path.isdir(vc.test_output_path())
    assert vc.output_path().endswith(os.path.basename(vc.output_path()))


async def test_coroutine():
    pass


def doubled(x):
    """
    >>> doubled(21)
    42
    """
    return 2 * x
