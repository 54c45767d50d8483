"""Joining a group of threads under one deadline."""

import time

__all__ = ["joinall"]


def joinall(threads, timeout=None):
    if timeout is None:
        return [thread.join() for thread in threads]
    assert isinstance(timeout, (int, float)) and not isinstance(timeout, bool) and timeout > 0, \
        "timeout must be a number above 0"
    deadline = time.time() + timeout
    for thread in threads:
        left = deadline - time.time()
        if left <= 0:
            return False
        thread.join(left)
    return not any(thread.is_alive() for thread in threads)
