"""Progressive waits for retry loops, flattening, grouping, recursive merge
and counting."""

import itertools as _itertools
import time

# Growth factor of the service's retry and wait schedules.
_FACTOR = 55.0 / 34

# The clock of the waits, a name tests can replace.
_clock = time.time


def progressive_yielder(tick, max_tick, max_wait, sleep_first=True, sleep_func=None):
    """Yields (slept, tick) with growing pauses between the steps, until
    `max_wait` seconds have passed. Without sleep_first the first step comes at
    once, with slept None."""
    sleep = sleep_func or time.sleep
    slept = tick if sleep_first else None
    started = _clock()
    while (slept or 0) < max_wait:
        if slept is not None:
            sleep(min(tick, max_wait - slept))
        yield slept, tick
        slept = _clock() - started
        tick = min(max_tick, tick * _FACTOR) or 0.001


def progressive_waiter(tick, max_tick, max_wait, checker, sleep_first=True, inverse=False, sleep_func=None):
    """Calls checker() at each step of a progressive yielder until its truth value
    differs from `inverse`; returns (last checker value, last slept value)."""
    result, slept = None, 0
    for slept, _ in progressive_yielder(tick, max_tick, max_wait, sleep_first=sleep_first, sleep_func=sleep_func):
        result = checker()
        if bool(result) != inverse:
            break
    return result, slept


def _is_sequence(value):
    if isinstance(value, (str, bytes)):
        return False
    try:
        iter(value)
    except TypeError:
        return False
    return True


def chain(*args, recurse=False):
    """The elements of every iterable argument (strings count as single values)
    and every other argument itself; with recurse nested iterables are flattened
    completely."""
    for arg in args:
        if not _is_sequence(arg):
            yield arg
            continue
        for item in arg:
            if recurse and _is_sequence(item):
                yield from chain(item, recurse=True)
            else:
                yield item


def as_list(*args):
    return [item for item in chain(*args) if item is not None]


def grouper(iterable, n):
    """Lists of n elements; the last one may be shorter."""
    iterator = iter(iterable)
    while True:
        group = list(_itertools.islice(iterator, n))
        if not group:
            return
        yield group


def grouper_longest(iterable, n, fillvalue=None):
    """Tuples of n elements; the last one padded with fillvalue."""
    return _itertools.zip_longest(*([iter(iterable)] * n), fillvalue=fillvalue)


def chunker(data, size):
    """Successive slices of a sequence."""
    return (data[pos:pos + size] for pos in range(0, len(data), size))


def merge_dicts(d1, d2):
    """d2 merged recursively over d1 (a new dictionary)."""
    if not isinstance(d2, dict):
        return d2
    if not isinstance(d1, dict):
        return d1
    result = dict(d1)
    for key, value in d2.items():
        result[key] = merge_dicts(d1[key], value) if isinstance(d1.get(key), dict) else value
    return result


def count(iterable):
    try:
        return len(iterable)
    except TypeError:
        return sum(1 for _ in iterable)
