#pragma once

// TReallyFastRng32: a fast 32-bit generator, a 64-bit LCG (multiplier 6364136223846793005,
// increment 1) with the PCG XSH-RR output. Not for cryptography. One thread at a time.
//
//   TReallyFastRng32 rng(seed);
//   uint32_t x = rng.GenRand();
//   uint32_t die = rng.Uniform(6);

#include <util/random/common_ops.h>
#include <util/random/lcg_engine.h>

class TReallyFastRng32 : public TCommonRNG<unsigned int, TReallyFastRng32>
    , public TLcgRngBase<TFastLcgIterator<unsigned long, 6364136223846793005UL, 1UL>, TPCGMixer>
{
public:
    explicit TReallyFastRng32(unsigned long seed) noexcept
        : TLcgRngBase(seed)
    {
    }

    using TLcgRngBase::GenRand;
};
