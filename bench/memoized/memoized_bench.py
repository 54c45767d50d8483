"""Cache hits of kernel.util.functional.memoized against functools.lru_cache.

Run with a program that carries the kernel package, as its plain interpreter:

    K_PYTHON_ENTRY_POINT=:main build/library/python/pytest/python_tests bench/memoized/memoized_bench.py

Each case calls an already cached function; the two sides are timed in
alternating rounds (best of the rounds, nanoseconds per call) and "ours/peer"
is printed (memoized / lru_cache; below 1 means memoized is faster).
"""

import functools
import sys
import timeit

from kernel.util.functional import cached, memoized


def plain(a, b=0):
    return a + b


class Holder(object):
    def method(self, a):
        return a


Holder.memoizedMethod = memoized(Holder.method)
Holder.lruMethod = functools.lru_cache(maxsize=None)(Holder.method)

CASES = [
    ("one positional argument", memoized(plain), functools.lru_cache(maxsize=None)(plain), "f(1)"),
    ("two positional arguments", memoized(plain), functools.lru_cache(maxsize=None)(plain), "f(1, 2)"),
    ("keyword argument", memoized(plain), functools.lru_cache(maxsize=None)(plain), "f(1, b=2)"),
    ("bounded lru_cache(128)", memoized(plain), functools.lru_cache(maxsize=128)(plain), "f(1)"),
    ("expiring cached(60)", cached(60)(plain), functools.lru_cache(maxsize=None)(plain), "f(1)"),
]


def _best(stmt, f, number, rounds):
    timer = timeit.Timer(stmt, globals={"f": f, "h": Holder()})
    return min(timer.repeat(repeat=rounds, number=number)) / number * 1e9


def main():
    number = int(sys.argv[1]) if len(sys.argv) > 1 else 200000
    rounds = int(sys.argv[2]) if len(sys.argv) > 2 else 7
    print("%-28s %12s %12s %9s" % ("case", "memoized ns", "lru ns", "ours/peer"))
    rows = [(name, a, b, stmt) for name, a, b, stmt in CASES]
    rows.append(("method of an instance", None, None, None))
    for name, ours, theirs, stmt in rows:
        if ours is None:
            ourStmt, theirStmt, ours, theirs = "h.memoizedMethod(1)", "h.lruMethod(1)", None, None
        else:
            ourStmt = theirStmt = stmt
        ours_ns = theirs_ns = float("inf")
        for _ in range(rounds):  # alternate the sides: the machine's load hits both alike
            ours_ns = min(ours_ns, _best(ourStmt, ours, number, 1))
            theirs_ns = min(theirs_ns, _best(theirStmt, theirs, number, 1))
        print("%-28s %12.1f %12.1f %9.2f" % (name, ours_ns, theirs_ns, ours_ns / theirs_ns))


if __name__ == "__main__":
    main()
