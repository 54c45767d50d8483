"""An in-memory MongoDB for the document tests: the mongomock package is a
test-time dependency loaded from the system's installation (it is not carried
by the executable)."""

import sys

import pytest

SYSTEM_PACKAGES = "/usr/lib/python3/dist-packages"


def import_mongomock():
    try:
        import mongomock
        return mongomock
    except ImportError:
        pass
    sys.path.append(SYSTEM_PACKAGES)
    try:
        import mongomock
        return mongomock
    except ImportError:
        from __tests__.drovik.common.tests import fakes
        fakes.need(False, "python3-mongomock")
    finally:
        sys.path.remove(SYSTEM_PACKAGES)


@pytest.fixture
def mongo():
    """Connections of every read preference to one fresh in-memory database."""
    import_mongomock()
    from drovik.vqdrovik.database import mapping
    mapping.disconnect()
    connections = mapping.ensure_connection("mongodb://localhost/drovik_test", is_mock=True)
    yield connections
    mapping.disconnect()

