"""Percentiles and progress."""

import fractions
import math as _math


def percentile(iterable, percent):
    """The percentile (percent in [0, 1]) of a sorted sequence, truncated to an
    integer between elements; None for an empty sequence."""
    if not iterable:
        return None
    k = (len(iterable) - 1) * percent
    floor, ceil = _math.floor(k), _math.ceil(k)
    if floor == ceil:
        return iterable[int(k)]
    return int(iterable[floor] * (ceil - k) + iterable[ceil] * (k - floor))


def progress(start, current, end):
    """Per cent of the way from start to end (current clamped), 100 when they meet."""
    if start == end:
        return 100
    low, high = min(start, end), max(start, end)
    current = min(max(current, low), high)
    return int(fractions.Fraction(100 * (fractions.Fraction(current) - fractions.Fraction(start)),
                                  fractions.Fraction(end) - fractions.Fraction(start)))
