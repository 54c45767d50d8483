#pragma once

// TMersenne<T>: the Mersenne twister for T = unsigned int (MT19937) or unsigned long
// (MT19937-64), with the shared generator operations (Uniform, RandMax). One thread at a
// time per generator.
//
//   TMersenne<unsigned long> rng(EntropyPool());   // seeded with 1,024 bytes of the stream
//   uint64_t x = rng.GenRand();

#include <util/random/common_ops.h>
#include <util/random/mersenne32.h>
#include <util/random/mersenne64.h>

#include <cstddef>
#include <type_traits>

template <class T>
class TMersenne : public TCommonRNG<T, TMersenne<T>>
{
    static_assert(std::is_same_v<T, unsigned int> || std::is_same_v<T, unsigned long>,
        "TMersenne works with unsigned int or unsigned long");
    static_assert(sizeof(unsigned int) == 4 && sizeof(unsigned long) == 8);

    using TEngine = std::conditional_t<std::is_same_v<T, unsigned int>, NPrivate::TMersenne32, NPrivate::TMersenne64>;
    using TKey = std::conditional_t<std::is_same_v<T, unsigned int>, uint32_t, uint64_t>;

public:
    // InitGenRand(seed).
    explicit TMersenne(T seed) noexcept
        : Engine_(seed)
    {
    }

    // InitByArray(keys, count).
    TMersenne(const T* keys, size_t count) noexcept
        : Engine_(reinterpret_cast<const TKey*>(keys), count)
    {
    }

    // Seeds from 128 keys read from the stream (512 or 1,024 bytes).
    explicit TMersenne(IInputStream& seed)
        : Engine_(seed)
    {
    }

    T GenRand() noexcept
    {
        return Engine_.GenRand();
    }

private:
    TEngine Engine_;
};
