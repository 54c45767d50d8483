/*
 * Fills and renews the 312-word state from which GenRand() takes its outputs. Each constructor
 * ends in one of the two seeding routines, which leave Index_ at NN, so the first draw runs
 * InitNext(). That renews the whole state in place and sets Index_ back to 0.
 */
#include "mersenne64.h"

#include <util/stream/input.h>

namespace {
constexpr uint64_t MatrixA = 0xb5026f5aa96619e9ULL;
constexpr uint64_t UpperMask = 0xffffffff80000000ULL;
constexpr uint64_t LowerMask = 0x7fffffffULL;
}

namespace NPrivate {
TMersenne64::TMersenne64(IInputStream& input)
    : Index_(NN + 1)
{
    uint64_t keys[128];
    input.LoadOrFail(keys, sizeof(keys));
    InitByArray(keys, 128);
}

void TMersenne64::InitGenRand(uint64_t seed) noexcept
{
    State_[0] = seed;
    // Index_ is the loop counter itself and ends at NN: seeded, but with no output ready.
    for (Index_ = 1; Index_ < NN; ++Index_) {
        State_[Index_] = 6364136223846793005ULL * (State_[Index_ - 1] ^ (State_[Index_ - 1] >> 62)) + static_cast<uint64_t>(Index_);
    }
}

void TMersenne64::InitByArray(const uint64_t* keys, size_t count) noexcept
{
    InitGenRand(19650218ULL);

    size_t i = 1;
    size_t j = 0;
    // max(NN, count) steps use every key and reach every word: 4 keys are each used 78 times. The
    // first step reads keys[0], so count must be at least 1.
    for (size_t k = (NN > count ? NN : count); k; --k) {
        State_[i] = (State_[i] ^ ((State_[i - 1] ^ (State_[i - 1] >> 62)) * 3935559000370003845ULL)) + keys[j] + j;
        ++i;
        ++j;
        if (i >= NN) {
            // Word 1 mixes in its predecessor, word 0, so the last word is copied there before
            // wrapping.
            State_[0] = State_[NN - 1];
            i = 1;
        }
        if (j >= count) {
            j = 0;
        }
    }
    for (size_t k = NN - 1; k; --k) {
        State_[i] = (State_[i] ^ ((State_[i - 1] ^ (State_[i - 1] >> 62)) * 2862933555777941757ULL)) - i;
        ++i;
        if (i >= NN) {
            State_[0] = State_[NN - 1];
            i = 1;
        }
    }
    // Keeps the state from being all zeros, from which the recurrence would yield only zeros.
    State_[0] = 1ULL << 63;
}

void TMersenne64::InitNext() noexcept
{
    static constexpr uint64_t mag01[2] = {0ULL, MatrixA};

    if (Index_ == NN + 1) {
        InitGenRand(5489ULL);
    }

    int i = 0;
    for (; i < NN - MM; ++i) {
        const uint64_t x = (State_[i] & UpperMask) | (State_[i + 1] & LowerMask);
        State_[i] = State_[i + MM] ^ (x >> 1) ^ mag01[x & 1ULL];
    }
    for (; i < NN - 1; ++i) {
        const uint64_t x = (State_[i] & UpperMask) | (State_[i + 1] & LowerMask);
        // MM - NN is -156, so this reads words already renewed in this pass: i = 156 uses
        // State_[0].
        State_[i] = State_[i + (MM - NN)] ^ (x >> 1) ^ mag01[x & 1ULL];
    }
    const uint64_t x = (State_[NN - 1] & UpperMask) | (State_[0] & LowerMask);
    State_[NN - 1] = State_[MM - 1] ^ (x >> 1) ^ mag01[x & 1ULL];

    Index_ = 0;
}
}
