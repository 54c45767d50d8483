/*
 * Seeds the 32-bit Mersenne twister and regenerates its state a whole block at a time. Index_
 * carries the status between methods: N + 1 means unseeded, N means seeded with the block used up,
 * and InitNext sets it to 0 for a fresh block.
 */
#include "mersenne32.h"

#include <util/stream/input.h>

namespace {
constexpr uint32_t MatrixA = 0x9908b0dfUL;
constexpr uint32_t UpperMask = 0x80000000UL;
constexpr uint32_t LowerMask = 0x7fffffffUL;
}

namespace NPrivate {
TMersenne32::TMersenne32(IInputStream& input)
    : Index_(N + 1)
{
    uint32_t keys[128];
    input.LoadOrFail(keys, sizeof(keys));
    InitByArray(keys, 128);
}

void TMersenne32::InitGenRand(uint32_t seed) noexcept
{
    State_[0] = seed;
    // The member itself is the loop counter, so it ends at N and InitNext will not apply the
    // default seed.
    for (Index_ = 1; Index_ < N; ++Index_) {
        State_[Index_] = 1812433253UL * (State_[Index_ - 1] ^ (State_[Index_ - 1] >> 30)) + static_cast<uint32_t>(Index_);
    }
}

void TMersenne32::InitByArray(const uint32_t* keys, size_t count) noexcept
{
    InitGenRand(19650218UL);

    size_t i = 1;
    size_t j = 0;
    // Runs for the longer of state and key list, so that each key is mixed in and short lists
    // repeat.
    for (size_t k = (N > count ? N : count); k; --k) {
        State_[i] = (State_[i] ^ ((State_[i - 1] ^ (State_[i - 1] >> 30)) * 1664525UL)) + keys[j] + static_cast<uint32_t>(j);
        ++i;
        ++j;
        if (i >= N) {
            // Copies the last word to the front so that State_[i - 1] at i = 1 continues the
            // chain.
            State_[0] = State_[N - 1];
            i = 1;
        }
        if (j >= count) {
            j = 0;
        }
    }
    for (size_t k = N - 1; k; --k) {
        State_[i] = (State_[i] ^ ((State_[i - 1] ^ (State_[i - 1] >> 30)) * 1566083941UL)) - static_cast<uint32_t>(i);
        ++i;
        if (i >= N) {
            State_[0] = State_[N - 1];
            i = 1;
        }
    }
    // A nonzero word rules out the all-zero state, from which the recurrence could produce only
    // zeros.
    State_[0] = 0x80000000UL;
}

void TMersenne32::InitNext() noexcept
{
    static constexpr uint32_t mag01[2] = {0x0UL, MatrixA};

    if (Index_ == N + 1) {
        InitGenRand(5489UL);
    }

    int kk = 0;
    for (; kk < N - M; ++kk) {
        const uint32_t y = (State_[kk] & UpperMask) | (State_[kk + 1] & LowerMask);
        State_[kk] = State_[kk + M] ^ (y >> 1) ^ mag01[y & 0x1UL];
    }
    // From here the partner word wraps round to the front and was already renewed in this pass, so
    // the ascending order matters.
    for (; kk < N - 1; ++kk) {
        const uint32_t y = (State_[kk] & UpperMask) | (State_[kk + 1] & LowerMask);
        State_[kk] = State_[kk + (M - N)] ^ (y >> 1) ^ mag01[y & 0x1UL];
    }
    const uint32_t y = (State_[N - 1] & UpperMask) | (State_[0] & LowerMask);
    State_[N - 1] = State_[M - 1] ^ (y >> 1) ^ mag01[y & 0x1UL];

    Index_ = 0;
}
}
