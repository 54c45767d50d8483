"""Reading a settings file with the registry's loader (its bounds checked on the
parser's events as the nodes are made of them), against PyYAML's C loader alone
on the same bytes.

    K_PYTHON_ENTRY_POINT=:main build/library/python/pytest/python_tests bench/drovik/settings_bench.py

The file is the default settings' sections copied under new keys, about 100 KB
and 1 MB. Best of alternating rounds; each line gives the milliseconds of both
and "ours/peer", the registry loader's time over the C loader's (below 1 means
the registry is faster). The first lines pause the cyclic garbage collector during each call,
as the other benchmarks do; the last ones give the processor time with it
running, as it does when a program reads its settings.
"""

import gc
import os
import sys
import time

import yaml

from drovik.common import config

sys.path.insert(0, os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
from side_by_side import compare, print_line  # noqa: E402

ROUNDS = 5


def settings_text(copies):
    from library.python import resource
    defaults = resource.find("drovik/etc/.settings.yaml")
    section = b"".join(b"  " + line if line.strip() else line for line in defaults.splitlines(True))
    return b"".join(b"copy%d:\n" % number + section for number in range(copies))


def cpu_seconds(function):
    gc.collect()
    start = time.process_time()
    function()
    return time.process_time() - start


def main():
    for copies in (8, 80):
        text = settings_text(copies)
        title = "settings of %d KB" % (len(text) >> 10)
        assert config._parse_yaml(text, "bench.yaml") == yaml.load(text, Loader=yaml.CSafeLoader)
        ours = lambda: config._parse_yaml(text, "bench.yaml")  # noqa: E731
        peer = lambda: yaml.load(text, Loader=yaml.CSafeLoader)  # noqa: E731
        compare(title, ("registry", ours), [("C loader", peer)])
        our_time = peer_time = None
        for _ in range(ROUNDS):
            elapsed = cpu_seconds(ours)
            our_time = elapsed if our_time is None else min(our_time, elapsed)
            elapsed = cpu_seconds(peer)
            peer_time = elapsed if peer_time is None else min(peer_time, elapsed)
        print_line(title + ", collector on, CPU", "registry", our_time, "C loader", peer_time)


if __name__ == "__main__":
    main()
