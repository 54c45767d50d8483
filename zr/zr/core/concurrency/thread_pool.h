#pragma once

// TThreadPool: the framework's general thread pool. A configurable number of fiber
// scheduler threads (1..64) take actions from one shared lock-free multi-consumer invoker
// queue; callers get one invoker for the whole pool and any free pool thread runs the
// next action. Idle threads park on one event count and are woken only when the whole
// pool is idle or the oldest waiting action has waited longer than the wake-up limit.
// Threads start at construction or, when asked not to, on the first GetInvoker. At
// shutdown queued actions are dropped unrun. All operations are thread-safe.

#include <zr/zr/core/actions/invoker.h>

#include <library/cpp/zr/memory/ref_counted.h>

#include <util/generic/string.h>

namespace NZR::NConcurrency {

////////////////////////////////////////////////////////////////////////////////

class TThreadPool
    : public TRefCounted
{
public:
    TThreadPool(
        int threadCount,
        const TString& threadNamePrefix,
        bool startThreads = true);

    ~TThreadPool();

    // Resizes the pool (clamped to 1..64); shrinking waits for the removed threads'
    // running actions, and actions still queued are left for the remaining threads.
    void Configure(int threadCount);

    void EnsureStarted();

    // Starts the threads when they are not started yet.
    const IInvokerPtr& GetInvoker();

    int GetThreadCount() const;

private:
    class TImpl;
    const TIntrusivePtr<TImpl> Impl_;
};

using TThreadPoolPtr = TIntrusivePtr<TThreadPool>;

////////////////////////////////////////////////////////////////////////////////

} // namespace NZR::NConcurrency
