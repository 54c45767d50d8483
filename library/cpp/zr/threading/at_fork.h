#pragma once

// The at-fork manager: owns the process fork lock (a reader/writer spin lock that code
// holds for reading where a fork must not happen; the process takes it for writing
// around fork()) and runs up to eight sets of prepare/parent/child handlers, each phase
// in registration order. Registered with pthread_atfork before main; never destroyed.
// Registration is thread-safe and may race with a fork.

#include "rw_spin_lock.h"

#include <library/cpp/zr/memory/leaky_singleton.h>

#include <array>
#include <atomic>
#include <functional>

namespace NZR::NThreading {

using TAtForkHandler = std::function<void()>;

inline constexpr int MaxAtForkHandlerSets = 8;

class TAtForkManager
{
public:
    static TAtForkManager* Get();

    // Any handler may be empty. The ninth registration is a fatal failure.
    void RegisterAtForkHandlers(TAtForkHandler prepare, TAtForkHandler parent, TAtForkHandler child);

    TReaderWriterSpinLock* GetForkLock();

private:
    DECLARE_LEAKY_SINGLETON_FRIEND()

    struct TAtForkHandlerSet
    {
        TAtForkHandler Prepare;
        TAtForkHandler Parent;
        TAtForkHandler Child;
        std::atomic<bool> Initialized = false;
    };

    TReaderWriterSpinLock ForkLock_;
    std::array<TAtForkHandlerSet, MaxAtForkHandlerSets> AtForkHandlerSets_;
    std::atomic<int> AtForkHandlerCount_ = 0;

    TAtForkManager();

    template <class F>
    void ForEachInitializedSet(const F& func);

    void OnPrepare();
    void OnParent();
    void OnChild();
};

void RegisterAtForkHandlers(TAtForkHandler prepare, TAtForkHandler parent, TAtForkHandler child);

// The process fork lock.
TReaderWriterSpinLock* GetForkLock();

} // namespace NZR::NThreading
