"""The client tests' `proxy`: a loopback fake proxy over an empty in-memory
cluster, stopped when the test ends.

A module or a test that needs another proxy says how with the mark
`fake_proxy`: `tokens` ({token: login}) makes the proxy accept only those
tokens, `on_this_host=True` makes the cluster name this host as its local-mode
host, so that jobs read the packed files in place instead of downloading them."""

import socket

import pytest


def pytest_configure(config):
    config.addinivalue_line(
        "markers", "fake_proxy(tokens=None, on_this_host=False): how the `proxy` fixture's fake proxy is set up"
    )


@pytest.fixture
def proxy(request):
    # Imported here: every suite of the program loads this conftest, few use the proxy.
    from __tests__.zr.tests.fake_proxy import FakeProxy

    mark = request.node.get_closest_marker("fake_proxy")
    options = dict(mark.kwargs) if mark else {}
    on_this_host = options.pop("on_this_host", False)
    with FakeProxy(**options) as fake:
        if on_this_host:
            fake.tree["//sys/@local_mode_fqdn"] = socket.getfqdn()
        yield fake
