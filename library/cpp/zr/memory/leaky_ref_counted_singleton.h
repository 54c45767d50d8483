#pragma once

// LeakyRefCountedSingleton<T>(): a new strong pointer to the one process-wide T, made with
// New<T>() on the first call (once, however many threads make the first call together)
// and never destroyed: the singleton holds one strong reference of its own that it never
// gives back. Thread-safe; later calls cost one acquire load and one reference.
//
//   IInvokerPtr GetSyncInvoker()
//   {
//       return LeakyRefCountedSingleton<TSyncInvoker>();
//   }

#include "new.h"

#include <atomic>
#include <mutex>

namespace NZR {

template <class T>
TIntrusivePtr<T> LeakyRefCountedSingleton()
{
    static std::atomic<T*> Instance;
    static std::once_flag Initialized;

    auto* instance = Instance.load(std::memory_order_acquire);
    if (!instance) [[unlikely]] {
        std::call_once(Initialized, [] {
            // Release() keeps the reference New gave: that is the singleton's own.
            Instance.store(New<T>().Release());
        });
        instance = Instance.load(std::memory_order_acquire);
    }
    return TIntrusivePtr<T>(instance);
}

} // namespace NZR
