"""The DNS resolver pool with 500 greenlets resolving one name at once,
against the same 500 look-ups through gevent's own thread-pool resolver.

    K_PYTHON_ENTRY_POINT=:main build/library/python/pytest/python_tests bench/cluster_suite/dns_bench.py

Only loopback names are resolved ("localhost", from /etc/hosts).
"""

import sys
import time

import gevent
from gevent.resolver.thread import Resolver as GeventThreadResolver

from kernel.util.net.dns import RetriedGeventResolver


def run(lookup, count):
    start = time.perf_counter()
    lets = [gevent.spawn(lookup) for _ in range(count)]
    gevent.joinall(lets, raise_error=True)
    return time.perf_counter() - start


def main():
    rounds = int(sys.argv[1]) if len(sys.argv) > 1 else 5
    ours, peer = [], []
    gresolver = GeventThreadResolver()
    for _ in range(rounds):
        with RetriedGeventResolver(workers=20, queueSize=40, retries=3) as resolver:
            ours.append(run(lambda: resolver.getaddrinfo("localhost", 10000, timeout=60), 500))
        peer.append(run(lambda: gresolver.getaddrinfo("localhost", 10000), 500))
    print("500 greenlets: pool %.1f ms (%.1f us per look-up); gevent thread resolver %.1f ms; ours/peer %.2f"
          % (min(ours) * 1e3, min(ours) / 500 * 1e6, min(peer) * 1e3, min(ours) / min(peer)))


if __name__ == "__main__":
    main()
