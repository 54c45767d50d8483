// GCC 12 misreads the counter of a class with a virtual base reached through two paths
// (the prioritized invoker) as an out-of-bounds access.
#pragma GCC diagnostic ignored "-Wstringop-overflow"

#include "serialized_invoker.h"

#include <library/cpp/zr/threading/spin_lock.h>

#include <util/system/guard.h>

#include <atomic>
#include <deque>
#include <queue>
#include <vector>


namespace NZR::NConcurrency {

////////////////////////////////////////////////////////////////////////////////

namespace {

class TSerializedInvoker
    : public TInvokerWrapper
{
public:
    explicit TSerializedInvoker(IInvokerPtr underlyingInvoker)
        : TInvokerWrapper(std::move(underlyingInvoker))
    { }

    void Invoke(TCallback<void()> callback) override
    {
        {
            TGuard guard(QueueLock_);
            Queue_.push_back(std::move(callback));
        }
        TrySchedule();
    }

private:
    // Ends a run: releases the flag whether the run executed, threw or was dropped.
    class TInvocationGuard
    {
    public:
        explicit TInvocationGuard(TIntrusivePtr<TSerializedInvoker> invoker)
            : Invoker_(std::move(invoker))
        { }

        TInvocationGuard(TInvocationGuard&& other) noexcept
            : Invoker_(std::move(other.Invoker_))
            , Activated_(other.Activated_)
        { }

        TInvocationGuard(const TInvocationGuard&) = delete;

        ~TInvocationGuard()
        {
            if (Invoker_) {
                Invoker_->OnFinished(Activated_);
                Invoker_.Reset();
            }
        }

        void Activate()
        {
            ZR_VERIFY(!Activated_);
            Activated_ = true;
        }

    private:
        TIntrusivePtr<TSerializedInvoker> Invoker_;
        bool Activated_ = false;
    };

    NThreading::TSpinLock QueueLock_;
    std::deque<TCallback<void()>> Queue_;
    std::atomic_flag Lock_ = ATOMIC_FLAG_INIT;

    void TrySchedule()
    {
        if (Lock_.test_and_set(std::memory_order_seq_cst)) {
            // A run is scheduled or executing; its end step sees the callback just added.
            return;
        }
        auto self = TIntrusivePtr<TSerializedInvoker>(this);
        UnderlyingInvoker_->Invoke(Bind(
            &TSerializedInvoker::RunCallback,
            self,
            Passed(TInvocationGuard(self))));
    }

    void RunCallback(TInvocationGuard guard)
    {
        guard.Activate();
        TCurrentInvokerGuard currentInvokerGuard(TIntrusivePtr<IInvoker>(this));
        TCallback<void()> callback;
        if (TryDequeue(&callback)) {
            callback();
        }
    }

    bool TryDequeue(TCallback<void()>* callback)
    {
        TGuard guard(QueueLock_);
        if (Queue_.empty()) {
            return false;
        }
        *callback = std::move(Queue_.front());
        Queue_.pop_front();
        return true;
    }

    bool IsQueueEmpty()
    {
        TGuard guard(QueueLock_);
        return Queue_.empty();
    }

    void OnFinished(bool activated)
    {
        // The clear and the check below must not be reordered: a producer that pushed
        // after our check must find the flag clear. A sequentially consistent clear
        // followed by a full fence guarantees it.
        Lock_.clear(std::memory_order_seq_cst);
#if !defined(K_SANITIZER_THREAD)
        std::atomic_thread_fence(std::memory_order_seq_cst);
#endif
        if (activated) {
            if (!IsQueueEmpty()) {
                TrySchedule();
            }
        } else {
            DrainQueue();
        }
    }

    void DrainQueue()
    {
        std::deque<TCallback<void()>> drained;
        {
            TGuard guard(QueueLock_);
            drained.swap(Queue_);
        }
    }
};

////////////////////////////////////////////////////////////////////////////////

class TPrioritizedInvoker
    : public IPrioritizedInvoker
    , public TInvokerWrapper
{
public:
    explicit TPrioritizedInvoker(IInvokerPtr underlyingInvoker)
        : TInvokerWrapper(std::move(underlyingInvoker))
    { }

    using TInvokerWrapper::Invoke;

    void Invoke(TCallback<void()> callback) override
    {
        TInvokerWrapper::Invoke(std::move(callback));
    }

    TThreadId GetThreadId() const override
    {
        return TInvokerWrapper::GetThreadId();
    }

    bool CheckAffinity(const IInvokerPtr& invoker) const override
    {
        return TInvokerWrapper::CheckAffinity(invoker);
    }

    void Invoke(TCallback<void()> callback, int64_t priority) override
    {
        {
            TGuard guard(Lock_);
            Heap_.push(TEntry{std::move(callback), priority, Index_--});
        }
        UnderlyingInvoker_->Invoke([this_ = TIntrusivePtr<TPrioritizedInvoker>(this)] {
            this_->RunOne();
        });
    }

private:
    struct TEntry
    {
        TCallback<void()> Callback;
        int64_t Priority;
        int64_t Index;

        bool operator<(const TEntry& other) const
        {
            return std::tie(Priority, Index) < std::tie(other.Priority, other.Index);
        }
    };

    NThreading::TSpinLock Lock_;
    std::priority_queue<TEntry> Heap_;
    int64_t Index_ = 0;

    void RunOne()
    {
        TCallback<void()> callback;
        {
            TGuard guard(Lock_);
            callback = std::move(const_cast<TEntry&>(Heap_.top()).Callback);
            Heap_.pop();
        }
        callback();
    }
};

} // namespace

IInvokerPtr CreateSerializedInvoker(IInvokerPtr underlyingInvoker)
{
    return New<TSerializedInvoker>(std::move(underlyingInvoker));
}

IPrioritizedInvokerPtr CreatePrioritizedInvoker(IInvokerPtr underlyingInvoker)
{
    return New<TPrioritizedInvoker>(std::move(underlyingInvoker));
}

////////////////////////////////////////////////////////////////////////////////

} // namespace NZR::NConcurrency
