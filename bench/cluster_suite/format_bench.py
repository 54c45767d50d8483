"""Formatting 100k host names with library.format.formatHosts (ranges in the
KR format), against sorting and joining the same names (the floor of any
formatter that looks at every name).

    K_PYTHON_ENTRY_POINT=:main build/library/python/pytest/python_tests bench/cluster_suite/format_bench.py
"""

import random
import sys
import time

from library.format import formatHosts


def hosts(count):
    rng = random.Random(5)
    names = ["ws%d-%03d.lab" % (rack, n) for rack in range(count // 500) for n in range(500)]
    rng.shuffle(names)
    return names[:count]


def main():
    rounds = int(sys.argv[1]) if len(sys.argv) > 1 else 5
    names = hosts(100000)
    ours, peer = [], []
    for _ in range(rounds):
        start = time.perf_counter()
        text = formatHosts(names)
        ours.append(time.perf_counter() - start)
        start = time.perf_counter()
        " ".join("+" + name for name in sorted(names))
        peer.append(time.perf_counter() - start)
    print("formatHosts(100k): %.1f ms, %d characters; sort+join: %.1f ms; ours/peer %.2f"
          % (min(ours) * 1e3, len(text), min(peer) * 1e3, min(ours) / min(peer)))


if __name__ == "__main__":
    main()
