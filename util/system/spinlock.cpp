/*
 * Holds the contended paths of both spin locks, entered after a first TryAcquire has failed.
 */
#include "spinlock.h"

#include <util/system/spin_wait.h>

void TSpinLock::AcquireSlow() noexcept
{
    for (;;) {
        SpinLockPause();
        // The plain load comes first so that waiters mostly read the word instead of contending to
        // write it.
        if (Val_.load(std::memory_order_acquire) == 0 && TryAcquire()) {
            return;
        }
    }
}

void TAdaptiveLock::AcquireSlow() noexcept
{
    TSpinWait sw;
    for (;;) {
        if (Val_.load(std::memory_order_acquire) == 0 && TryAcquire()) {
            return;
        }
        sw.Sleep();
    }
}
