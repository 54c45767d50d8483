/*
 * Contended acquisition polls through TryAndTryAcquire, whose plain load spares the
 * compare-and-swap while the lock is taken.
 */
#include "spin_lock.h"
#include "spin_wait.h"

#include <library/cpp/zr/misc/assert.h>

namespace NZR::NThreading {

bool TSpinLock::TryAndTryAcquire() noexcept
{
    auto value = Value_.load(std::memory_order_relaxed);
    // A thread stores only its own id, so finding it here means re-entry, which would otherwise
    // spin forever.
    ZR_ASSERT(value != GetSequentialThreadId());
    if (value != UnlockedValue) {
        return false;
    }
    return TryAcquire();
}

void TSpinLock::Release() noexcept
{
    ZR_ASSERT(Value_.exchange(UnlockedValue, std::memory_order_release) != UnlockedValue);
}

void TSpinLock::AcquireSlow() noexcept
{
    TSpinWait spinWait(Location_, ESpinLockActivityKind::Exclusive);
    while (!TryAndTryAcquire()) {
        spinWait.Wait();
    }
}

} // namespace NZR::NThreading
