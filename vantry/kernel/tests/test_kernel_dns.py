"""kernel.util.net.dns: the threaded resolver pool."""

import errno
import time

import gevent
import pytest

from kernel.util.gevent.threadsafe import AsyncResult
from kernel.util.net import dns


def test_many_greenlets_resolve_through_the_pool():
    results = []
    with dns.RetriedGeventResolver(workers=20, queueSize=40, retries=3) as resolver:
        def lookup():
            results.append(resolver.getaddrinfo("localhost", 10000, timeout=60))
        gevent.joinall([gevent.spawn(lookup) for _ in range(500)], timeout=120)
        assert resolver.workers <= 20
    assert len(results) == 500 and all(isinstance(r, list) and r for r in results)


class _BrokenResult(AsyncResult):
    def set(self, value=None):
        raise IOError(errno.EPIPE, "broken")


def test_dying_worker_and_recovery():
    class Retried(dns.RetriedResolverMixin, dns.Resolver):
        pass
    resolver = Retried(1, 1, _BrokenResult, retries=2)
    with pytest.raises(AsyncResult.Timeout):
        resolver.getaddrinfo("localhost", 0, 0, 0, timeout=1.0)
    deadline = time.monotonic() + 60
    while resolver.workers and time.monotonic() < deadline:
        time.sleep(0.01)
    assert resolver.workers == 0
    resolver.ResultClass = AsyncResult
    assert resolver.getaddrinfo("localhost", 0, 0, 0, timeout=60)
    resolver.stop()


def test_adjustment_thresholds():
    resolver = dns.Resolver(workers=5)
    started = []
    for _ in range(3):
        resolver.queue.put(object())
    resolver.workers = 1
    original = dns._Worker.start
    dns._Worker.start = lambda self: started.append(self)
    try:
        resolver._adjustWorkers()
    finally:
        dns._Worker.start = original
    assert len(started) == 1 and resolver.workers == 2


def test_retirement_counts_tokens():
    resolver = dns.Resolver(workers=5)
    resolver.workers = 5
    resolver._adjustWorkers()
    assert resolver.workers == 3 and resolver.queue.qsize() == 2


def test_lookup_failure_reaches_the_caller():
    resolver = dns.RetriedGeventResolver(workers=2, queueSize=4, retries=2)
    import socket
    with pytest.raises(socket.gaierror):
        resolver.getaddrinfo("name.invalid.", 80, timeout=30)
    resolver.stop()
