"""Side-by-side timing shared by the Python benchmark scripts under bench/.

A script puts this directory on its path and calls `compare`:

    sys.path.insert(0, os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
    from side_by_side import compare

    compare("loads", ("kson_lib", lambda: kson_lib.loads(text)), [("json", lambda: json.loads(text))])

Each side runs in alternating rounds, so that a slow period of the machine hits both, with
the cyclic garbage collector paused during each timed call; the best round counts. One line
per peer gives the milliseconds of both and "ours/peer", our time over the peer's (below 1
means ours is faster), as every benchmark of the tree gives its ratio.
"""

import gc
import time

ROUNDS = 5


def timed(function):
    """Seconds one call of `function` takes, the garbage collector paused meanwhile."""
    gc.collect()
    gc.disable()
    try:
        start = time.perf_counter()
        function()
        return time.perf_counter() - start
    finally:
        gc.enable()


def compare(title, ours, peers, rounds=ROUNDS):
    """Times `ours` ((name, call)) against every (name, call) of `peers` and prints a line
    for each peer."""
    our_name, our_call = ours
    our_time = None
    peer_times = [None] * len(peers)
    for _ in range(rounds):
        elapsed = timed(our_call)
        our_time = elapsed if our_time is None else min(our_time, elapsed)
        for index, (_, peer_call) in enumerate(peers):
            elapsed = timed(peer_call)
            peer_times[index] = elapsed if peer_times[index] is None else min(peer_times[index], elapsed)
    for (peer_name, _), peer_time in zip(peers, peer_times):
        print_line(title, our_name, our_time, peer_name, peer_time)


def print_line(title, our_name, our_time, peer_name, peer_time):
    """The line of one comparison, times in seconds (bench/compare.sh reads it)."""
    print(
        "%-44s %s %8.1f ms  %-26s %8.1f ms  ours/peer %5.2f"
        % (title, our_name, our_time * 1e3, peer_name, peer_time * 1e3, our_time / peer_time)
    )
