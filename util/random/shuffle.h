#pragma once

// Shuffle(begin, end, rng): permutes a random-access range in place with the given
// generator's Uniform() (n - 1 draws for n elements, none for 0 or 1).

#include <util/system/kassert.h>

#include <cstddef>
#include <utility>

template <class TRandIter, class TRandIterEnd, class TRandGen>
inline void Shuffle(TRandIter begin, TRandIterEnd end, TRandGen&& gen)
{
    K_ASSERT(begin <= end);
    const size_t size = end - begin;
    for (size_t i = 1; i < size; ++i) {
        using std::swap;
        swap(*(begin + i), *(begin + gen.Uniform(i + 1)));
    }
}
