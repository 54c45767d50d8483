"""A conftest outside the test directory: it must load before the tests' own."""

from library.python.pytest.tests.sample_support import order

order.LOADED.append("support")
