"""The sample suite's own conftest."""

import pytest

from library.python.pytest.tests.sample_support import order

order.LOADED.append("tests")


@pytest.fixture
def sample_value():
    return 42


def pytest_configure(config):
    config.addinivalue_line("markers", "sample_tag: a mark that listing mode reports as a tag")
