/*
 * Implements a spin lock whose word names its owner, so a thread asking for a lock it already
 * holds fails at once instead of waiting for itself.
 */
#include "singleton.h"

#include <util/system/kassert.h>
#include <util/system/spin_wait.h>
#include <util/system/thread.h>

#include <cstring>

namespace {
size_t MyThreadId() noexcept
{
    const size_t id = TThread::CurrentThreadId();
    // 0 marks a free lock, so it cannot serve as an id.
    return id ? id : 1;
}
}

void NPrivate::FillWithTrash(void* p, size_t n) noexcept
{
    memset(p, 0xBA, n);
}

void NPrivate::LockRecursive(std::atomic<size_t>& lock) noexcept
{
    const size_t id = MyThreadId();
    K_VERIFY(lock.load(std::memory_order_acquire) != id, " recursive singleton initialization");

    size_t expected = 0;
    if (lock.compare_exchange_strong(expected, id)) {
        return;
    }
    TSpinWait sw;
    for (;;) {
        sw.Sleep();
        // A failed exchange overwrites expected with the value found.
        expected = 0;
        if (lock.load(std::memory_order_acquire) == 0 && lock.compare_exchange_strong(expected, id)) {
            return;
        }
    }
}

void NPrivate::UnlockRecursive(std::atomic<size_t>& lock) noexcept
{
    K_VERIFY(lock.load(std::memory_order_acquire) == MyThreadId(), " unlock from another thread?!?!");
    lock.store(0);
}
