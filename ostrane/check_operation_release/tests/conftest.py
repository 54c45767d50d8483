"""Fakes of the release check's two clients: a version-control client that serves
file contents from the test data files, and a workflow-platform client whose
HTTP session is a mock."""

import os
from unittest import mock

import pytest

from ostrane.check_operation_release import impl
from ostrane.check_operation_release.impl import ostrane_client
from ostrane.check_operation_release.impl.orv_client import OrvClient
from ostrane.check_operation_release.impl.ostrane_client import OstraneClient

TESTS_SOURCE_DIR = "ostrane/check_operation_release/tests"
_PROBE_PATH = TESTS_SOURCE_DIR + "/data/operations_with_autopack.py"
# As stored in the program; the loader clears __file__ once the module is loaded.
_CONFTEST_DIR = os.path.dirname(__file__)

DUMMY_TOKEN = "dummy-ostrane-token"
DUMMY_BASE_URL = "https://ostrane.test/api/public/v1/"


def get_vq_common():
    """The test library's common module when the test trees are known, else None."""
    try:
        import vqtest.common as vq_common

        if vq_common.source_path(_PROBE_PATH):
            return vq_common
    except (ImportError, AttributeError, NotImplementedError, TypeError):
        pass
    return None


def in_vq_test():
    return get_vq_common() is not None


def read_test_datafile(relative_path):
    name = os.path.join("data", relative_path)
    vq_common = get_vq_common()
    if vq_common is not None:
        path = vq_common.source_path(os.path.join(TESTS_SOURCE_DIR, name))
    else:
        path = os.path.join(_CONFTEST_DIR, name)
    with open(path, "rb") as f:
        return f.read()


class MockOrvClient(OrvClient):
    """Serves registered (path, revision) pairs from test data files; opens no channel."""

    def __init__(self):
        self._expected = {}

    def expect_read(self, path, revision, result_file):
        self._expected[(str(path), revision)] = result_file
        return self

    def read(self, path, revision):
        key = (str(path), revision)
        if key not in self._expected:
            raise AssertionError("Unexpected attempt to read path '{}' and revision {}".format(path, revision))
        return read_test_datafile(self._expected[key])


class MockResponse(object):
    """A fake HTTP response, usable as an asynchronous context manager."""

    def __init__(self, text, status, error=None):
        self._text = text
        self.status = status
        self.error = error

    async def text(self):
        return self._text

    def raise_for_status(self):
        if self.error is not None:
            raise self.error

    async def __aenter__(self):
        return self

    async def __aexit__(self, exc_type, exc_value, tb):
        return False


@pytest.fixture
def mock_orv_client():
    return MockOrvClient()


@pytest.fixture
def mock_os_client(monkeypatch):
    async def no_pause(*args, **kwargs):
        return None

    monkeypatch.setattr(impl, "sleep", no_pause)
    monkeypatch.setattr(ostrane_client, "sleep", no_pause)
    monkeypatch.setattr(ostrane_client, "BASE_URL", DUMMY_BASE_URL)
    client = OstraneClient(DUMMY_TOKEN)
    client.session = mock.MagicMock()
    return client
