#pragma once

// TThreadPoolBase: what every framework thread pool has, however work reaches its
// threads: the name, the configured thread count (clamped to 1..64), the named threads
// ("<prefix>:<index>"), their lazy start on first use, resizing while running, and a
// shutdown that hands the stop and join of the threads to the finalizer thread, so that
// no caller of Shutdown (nor the thread dropping the last reference) waits for a pool
// thread. A concrete pool supplies SpawnThread and the queue its threads share.
// Every public operation is thread-safe.

#include "scheduler_thread.h"

#include <zr/zr/core/actions/invoker.h>

#include <library/cpp/zr/memory/ref_counted.h>
#include <library/cpp/zr/threading/spin_lock.h>

#include <util/generic/string.h>

#include <atomic>
#include <vector>

namespace NZR::NConcurrency {

////////////////////////////////////////////////////////////////////////////////

class TThreadPoolBase
    : public virtual TRefCounted
{
public:
    static constexpr int MaxThreadCount = 64;

    explicit TThreadPoolBase(TString threadNamePrefix);

    // Clamps the count to 1..MaxThreadCount. Before the start it only records the count;
    // afterwards it resizes at once (shrinking waits for the removed threads' running
    // actions).
    void Configure(int threadCount);

    // Starts the threads on the first call; later calls return at once.
    void EnsureStarted();

    // Shuts the pool down on the first call; later calls do nothing. Never waits for a
    // pool thread.
    void Shutdown();

    int GetThreadCount() const;

    // "<prefix>:<index>", e.g. "Compression:3".
    TString MakeThreadName(int index) const;

protected:
    const TString ThreadNamePrefix_;

    TIntrusivePtr<TRefCounted> ShutdownCookie_;

    std::atomic<int> ThreadCount_ = 0;
    std::atomic<bool> StartRequested_ = false;
    std::atomic<bool> ShutdownRequested_ = false;

    NThreading::TSpinLock Lock_;
    std::vector<TSchedulerThreadBasePtr> Threads_;
    IInvokerPtr FinalizerInvoker_;

    virtual void DoStart();
    virtual void DoShutdown();
    virtual TCallback<void()> MakeFinalizerCallback();
    virtual void DoConfigure(int threadCount);
    // A new, not yet started thread named MakeThreadName(index).
    virtual TSchedulerThreadBasePtr SpawnThread(int index) = 0;

    void Resize();
    void EnsureFinalizerInvoker();
};

////////////////////////////////////////////////////////////////////////////////

} // namespace NZR::NConcurrency
