// GCC 12 reports a false -Wstringop-overflow where the ref-counted release of a class with
// a virtual ref-counted base reads the counter after the destructor has run (the counter
// lives outside the destroyed part by design).
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wstringop-overflow"
#endif

#include "thread_pool.h"

#include "invoker_queue.h"
#include "notify_manager.h"
#include "scheduler_thread.h"
#include "single_queue_scheduler_thread.h"
#include "thread_pool_detail.h"

#include <library/cpp/zr/misc/assert.h>

#include <library/cpp/zr/cpu_clock/clock.h>
#include <library/cpp/zr/memory/new.h>

#include <functional>


namespace NZR::NConcurrency {

////////////////////////////////////////////////////////////////////////////////

namespace {

// The pool's shared queue and its wake-up policy.
class TInvokerQueueAdapter
    : public TMpmcInvokerQueue
    , public TNotifyManager
{
public:
    TInvokerQueueAdapter(
        TIntrusivePtr<NThreading::TEventCount> eventCount,
        const NProfiling::TTagSet& tagSet)
        : TMpmcInvokerQueue(eventCount, tagSet)
        , TNotifyManager(eventCount)
    { }

    void Invoke(TCallback<void()> callback) override
    {
        auto cpuInstant = EnqueueCallback(std::move(callback), /*profilingTag*/ 0, /*cpuProfilerTag*/ nullptr);
        auto threadCount = ThreadCount_.load();
        NotifyFromInvoke(cpuInstant, /*force*/ true, threadCount);
    }

    void Configure(int threadCount)
    {
        ThreadCount_.store(threadCount);
    }

    // Called by the pool threads only: closes the record's last action, then takes the
    // next one, parking while the queue is empty. Empty when the thread is to end.
    TCallback<void()> OnExecute(
        TEnqueuedAction* action,
        bool fetchNext,
        const std::function<bool()>& isStopping)
    {
        EndExecute(action);

        // Once the queue is shut down nothing queued may run any more, even before the
        // finalizer gets to stop this thread.
        if (!fetchNext || !IsRunning()) {
            return {};
        }

        IncrementWaiters();

        while (true) {
            auto cookie = GetEventCount()->PrepareWait();
            auto minEnqueuedAt = ResetMinEnqueuedAt();

            bool running = IsRunning();
            auto callback = running ? BeginExecute(action) : TCallback<void()>();

            if (callback || !running || isStopping()) {
                CancelWait();

                if (callback) {
                    ZR_ASSERT(action->EnqueuedAt > 0);
                    minEnqueuedAt = action->EnqueuedAt;
                }

                NotifyAfterFetch(GetCpuInstant(), minEnqueuedAt);
                DecrementWaiters();
                return callback;
            }

            Wait(cookie, isStopping);

            EndExecute(action);
        }
    }

protected:
    int GetQueueSize() const override
    {
        return GetSize();
    }

private:
    std::atomic<int> ThreadCount_ = 0;
};

using TInvokerQueueAdapterPtr = TIntrusivePtr<TInvokerQueueAdapter>;

////////////////////////////////////////////////////////////////////////////////

class TThreadPoolThread
    : public TSchedulerThread
{
public:
    TThreadPoolThread(
        TInvokerQueueAdapterPtr queue,
        TIntrusivePtr<NThreading::TEventCount> callbackEventCount,
        const TString& threadGroupName,
        const TString& threadName,
        int shutdownPriority = 0)
        : TSchedulerThread(std::move(callbackEventCount), threadGroupName, threadName, shutdownPriority)
        , Queue_(std::move(queue))
    { }

protected:
    const TInvokerQueueAdapterPtr Queue_;
    TEnqueuedAction CurrentAction_;

    TCallback<void()> OnExecute() override
    {
        // A thread stopped gracefully runs the queue empty before it ends.
        bool fetchNext = !IsStopping() || GracefulStop_.load();
        return Queue_->OnExecute(&CurrentAction_, fetchNext, [this] {
            return IsStopping();
        });
    }

    // OnExecute does all the fetching itself.
    TCallback<void()> BeginExecute() override
    {
        ZR_UNIMPLEMENTED();
    }

    void EndExecute() override
    {
        ZR_UNIMPLEMENTED();
    }
};

} // namespace

////////////////////////////////////////////////////////////////////////////////

class TThreadPool::TImpl
    : public TThreadPoolBase
{
public:
    TImpl(int threadCount, const TString& threadNamePrefix, bool startThreads)
        : TThreadPoolBase(threadNamePrefix)
        , EventCount_(New<NThreading::TEventCount>())
        , Queue_(New<TInvokerQueueAdapter>(EventCount_, GetThreadTags(ThreadNamePrefix_)))
        , Invoker_(Queue_)
    {
        Configure(threadCount);
        if (startThreads) {
            EnsureStarted();
        }
    }

    ~TImpl()
    {
        Shutdown();
    }

    const IInvokerPtr& GetInvoker()
    {
        EnsureStarted();
        return Invoker_;
    }

private:
    const TIntrusivePtr<NThreading::TEventCount> EventCount_;
    const TInvokerQueueAdapterPtr Queue_;
    const IInvokerPtr Invoker_;

    void DoShutdown() override
    {
        Queue_->Shutdown();
        TThreadPoolBase::DoShutdown();
    }

    TCallback<void()> MakeFinalizerCallback() override
    {
        return Bind([queue = Queue_, callback = TThreadPoolBase::MakeFinalizerCallback()] {
            callback();
            queue->DrainConsumer();
        });
    }

    void DoConfigure(int threadCount) override
    {
        Queue_->Configure(threadCount);
        TThreadPoolBase::DoConfigure(threadCount);
    }

    TSchedulerThreadBasePtr SpawnThread(int index) override
    {
        return New<TThreadPoolThread>(
            Queue_,
            EventCount_,
            ThreadNamePrefix_,
            MakeThreadName(index),
            /*shutdownPriority*/ 0);
    }
};

////////////////////////////////////////////////////////////////////////////////

TThreadPool::TThreadPool(
    int threadCount,
    const TString& threadNamePrefix,
    bool startThreads)
    : Impl_(New<TImpl>(threadCount, threadNamePrefix, startThreads))
{ }

TThreadPool::~TThreadPool() = default;

void TThreadPool::Configure(int threadCount)
{
    Impl_->Configure(threadCount);
}

void TThreadPool::EnsureStarted()
{
    Impl_->EnsureStarted();
}

const IInvokerPtr& TThreadPool::GetInvoker()
{
    return Impl_->GetInvoker();
}

int TThreadPool::GetThreadCount() const
{
    return Impl_->GetThreadCount();
}

////////////////////////////////////////////////////////////////////////////////

} // namespace NZR::NConcurrency
