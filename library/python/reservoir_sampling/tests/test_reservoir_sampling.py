import collections
import random

import pytest

from library.python.reservoir_sampling import reservoir_sampling


@pytest.mark.parametrize(
    'data, nsamples, expected',
    [
        ([1, 2, 3], 5, [1, 2, 3]),
        ([], 3, []),
        ([1, 2, 3], 0, []),
        ([1, 2, 3], -1, []),
        (iter('abc'), 3, ['a', 'b', 'c']),
    ],
)
def test_small_inputs(data, nsamples, expected):
    assert reservoir_sampling(data, nsamples) == expected


def test_reproducible_with_seeded_generator():
    a = reservoir_sampling(range(1000), 10, random.Random(42))
    b = reservoir_sampling(range(1000), 10, random.Random(42))
    assert a == b and len(a) == 10 and len(set(a)) == 10


def test_draws_for_every_element_past_the_sample():
    class Counting(object):
        calls = 0

        def randint(self, a, b):
            Counting.calls += 1
            return b

    reservoir_sampling(range(10), 0, Counting())
    assert Counting.calls == 10


def test_uniformity():
    prng = random.Random(1)
    counts = collections.Counter()
    for _ in range(4000):
        counts.update(reservoir_sampling(range(10), 3, prng))
    # every element is drawn with probability 3/10: 1200 expected per element
    assert all(1000 < counts[i] < 1400 for i in range(10))
