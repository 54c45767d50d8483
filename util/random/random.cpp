/*
 * Serves each RandomNumber() specialisation from a thread-local engine that GetRndGen() finds or
 * creates. A new engine seeds itself through a temporary TProcStream, whose first four bytes are a
 * hash and the rest entropy pool data. Narrow types truncate a 32-bit output, and bounded draws go
 * to the engine's Uniform().
 */
#include "random.h"

#include "entropy.h"
#include "mersenne.h"

#include <util/digest/numeric.h>
#include <util/generic/singleton.h>
#include <util/stream/mem.h>
#include <util/stream/multi.h>
#include <util/system/getpid.h>
#include <util/system/tls.h>

#include <cstdint>

namespace {
// Four bytes unique to this seeding, then the entropy pool.
struct TProcStream
{
    // The declaration order matters: MI points at Extra and TI at MI, so each must be initialised
    // before the next.
    uint32_t Extra;
    TMemoryInput MI;
    TMultiInput TI;

    static uint32_t ExtraData()
    {
        uint32_t data;
        EntropyPool().LoadOrFail(&data, sizeof(data));
        // With the process id mixed in, two processes that got the same pool word still hash
        // different values.
        return IntHash(static_cast<uint32_t>(GetPID()) ^ data);
    }

    TProcStream()
        : Extra(ExtraData())
        , MI(&Extra, sizeof(Extra))
        , TI(&MI, &EntropyPool())
    {
    }

    IInputStream& S() noexcept
    {
        return TI;
    }
};

template <class T>
struct TRndGen : public TMersenne<T>
{
    // The temporary lives until the base constructor returns, which is long enough because seeding
    // reads all its keys there.
    TRndGen()
        : TMersenne<T>(TProcStream().S())
    {
    }
};

template <class T>
TRndGen<T>* GetRndGen()
{
    // Each T has its own singleton type, so draws of one width do not advance the other engine.
    return FastTlsSingletonWithPriority<TRndGen<T>, 2>();
}
}

template <>
unsigned char RandomNumber<unsigned char>()
{
    return static_cast<unsigned char>(GetRndGen<unsigned int>()->GenRand());
}

template <>
unsigned short RandomNumber<unsigned short>()
{
    return static_cast<unsigned short>(GetRndGen<unsigned int>()->GenRand());
}

template <>
unsigned int RandomNumber<unsigned int>()
{
    return GetRndGen<unsigned int>()->GenRand();
}

template <>
unsigned long RandomNumber<unsigned long>()
{
    return GetRndGen<unsigned long>()->GenRand();
}

template <>
unsigned int RandomNumber<unsigned int>(unsigned int max)
{
    return GetRndGen<unsigned int>()->Uniform(max);
}

template <>
unsigned long RandomNumber<unsigned long>(unsigned long max)
{
    return GetRndGen<unsigned long>()->Uniform(max);
}

void ResetRandomState()
{
    *GetRndGen<unsigned int>() = TRndGen<unsigned int>();
    *GetRndGen<unsigned long>() = TRndGen<unsigned long>();
}
