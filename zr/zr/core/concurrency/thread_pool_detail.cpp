/*
 * Grows, shrinks, starts and stops a pool's list of threads, which derived classes create. A
 * requested size is only stored until a start is requested; Resize then brings Threads_ to it.
 * Lock_ covers changes to Threads_ and FinalizerInvoker_ and is released before threads are
 * started or stopped. Shutdown leaves the stopping to a callback on the finalizer invoker.
 */
#include "thread_pool_detail.h"
#include "private.h"

#include "finalizer_thread.h"

#include <zr/zr/core/misc/shutdown.h>

#include <library/cpp/zr/logging/logger.h>
#include <library/cpp/zr/string/format.h>

#include <util/system/guard.h>

#include <algorithm>

namespace NZR::NConcurrency {

////////////////////////////////////////////////////////////////////////////////

TThreadPoolBase::TThreadPoolBase(TString threadNamePrefix)
    : ThreadNamePrefix_(std::move(threadNamePrefix))
    , ShutdownCookie_(RegisterShutdownCallback(
          Format("ThreadPool(%v)", ThreadNamePrefix_),
          Bind(&TThreadPoolBase::Shutdown, MakeWeak(this)),
          /*priority*/ 100))
{ }

void TThreadPoolBase::Configure(int threadCount)
{
    DoConfigure(std::clamp(threadCount, 1, MaxThreadCount));
}

int TThreadPoolBase::GetThreadCount() const
{
    return ThreadCount_.load();
}

void TThreadPoolBase::EnsureStarted()
{
    // Only the first caller goes on; a concurrent second one may return before the threads run.
    if (StartRequested_.exchange(true)) {
        return;
    }
    Resize();
    DoStart();
}

void TThreadPoolBase::Shutdown()
{
    if (ShutdownRequested_.exchange(true)) {
        return;
    }
    // Makes a later EnsureStarted return at its first check.
    StartRequested_.store(true);
    DoShutdown();
}

TString TThreadPoolBase::MakeThreadName(int index) const
{
    return Format("%v:%v", ThreadNamePrefix_, index);
}

void TThreadPoolBase::DoStart()
{
    decltype(Threads_) threads;
    {
        auto guard = Guard(Lock_);
        // Start waits for the new thread, so it is called on a copy, outside the lock. Threads
        // already running return from it at once.
        threads = Threads_;
    }

    EnsureFinalizerInvoker();

    for (const auto& thread : threads) {
        thread->Start();
    }
}

void TThreadPoolBase::DoShutdown()
{
    EnsureFinalizerInvoker();

    IInvokerPtr finalizerInvoker;
    {
        auto guard = Guard(Lock_);
        finalizerInvoker = std::move(FinalizerInvoker_);
        FinalizerInvoker_.Reset();
    }

    finalizerInvoker->Invoke(MakeFinalizerCallback());
}

TCallback<void()> TThreadPoolBase::MakeFinalizerCallback()
{
    decltype(Threads_) threads;
    {
        auto guard = Guard(Lock_);
        // Leaves the pool's list empty; the callback owns the threads and can stop them without
        // the pool.
        std::swap(threads, Threads_);
    }

    return Bind([threads = std::move(threads)] {
        for (const auto& thread : threads) {
            thread->Stop();
        }
    });
}

void TThreadPoolBase::DoConfigure(int threadCount)
{
    // Stored before the flag is read, while EnsureStarted sets the flag before Resize reads the
    // count, so at least one of two racing calls applies the new size.
    ThreadCount_.store(threadCount);
    if (StartRequested_.load()) {
        Resize();
    }
}

void TThreadPoolBase::Resize()
{
    decltype(Threads_) threadsToStop;

    int oldThreadCount;
    int newThreadCount;
    {
        auto guard = Guard(Lock_);

        oldThreadCount = std::ssize(Threads_);
        newThreadCount = ThreadCount_.load();

        while (std::ssize(Threads_) < newThreadCount) {
            // The current size is the next index: growing from 2 to 4 adds 2 and 3, and shrinking
            // back removes 3, then 2.
            Threads_.push_back(SpawnThread(std::ssize(Threads_)));
        }

        while (std::ssize(Threads_) > newThreadCount) {
            threadsToStop.push_back(std::move(Threads_.back()));
            Threads_.pop_back();
        }
    }

    ZR_LOG_DEBUG(ConcurrencyLogger, "Thread pool reconfigured (ThreadPoolSize: %v -> %v)",
        oldThreadCount,
        newThreadCount);

    for (const auto& thread : threadsToStop) {
        thread->Stop();
    }

    DoStart();
}

void TThreadPoolBase::EnsureFinalizerInvoker()
{
    auto guard = Guard(Lock_);
    if (!FinalizerInvoker_) {
        FinalizerInvoker_ = GetFinalizerInvoker();
    }
    ZR_VERIFY(FinalizerInvoker_);
}

////////////////////////////////////////////////////////////////////////////////

} // namespace NZR::NConcurrency
