/*
 * Implements the back-off steps and spreads the sleeps of different waiters.
 */
#include "spin_wait.h"

#include <util/system/compiler.h>
#include <util/system/yield.h>

#include <algorithm>
#include <atomic>

#include <unistd.h>

namespace {
// The 32-bit integer mixing hash.
uint32_t MixHash32(uint32_t k) noexcept
{
    k += ~(k << 15);
    k ^= (k >> 10);
    k += (k << 3);
    k ^= (k >> 6);
    k += ~(k << 11);
    k ^= (k >> 16);
    return k;
}

std::atomic<uint32_t> SleepCounter{0};
}

uint32_t RandomizeSleepTime(uint32_t t) noexcept
{
    const uint32_t h = MixHash32(++SleepCounter);
    // The remainder h % t adds up to two fifths of t: for t = 500, 0 gives 400 and 499 gives 599.
    return (4 * t + 2 * (h % t)) / 5;
}

void TSpinWait::Sleep() noexcept
{
    ++Calls;
    if (Calls == 2047) {
        ThreadYield();
    } else if ((Calls % 2048) == 0) {
        usleep(RandomizeSleepTime(Delay));
        // 500 becomes 750, then 1125; the cap also keeps the product from overflowing.
        Delay = std::min<uint32_t>(Delay * 3 / 2, 20000);
    } else {
        SpinLockPause();
    }
}
