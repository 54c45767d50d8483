// GCC 12 misreads the counter of a class with a virtual base reached through two paths
// (the prioritized invoker) as an out-of-bounds access.
#pragma GCC diagnostic ignored "-Wstringop-overflow"

#include "serialized_invoker.h"

#include "context_switch.h"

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
    // Travels inside each scheduled run and ends that run exactly once: when the run is
    // destroyed unrun (the pending callbacks are dropped), when it returns or throws, or,
    // through Reset, earlier, when its fiber is switched out.
    class TInvocationGuard
    {
    public:
        explicit TInvocationGuard(TIntrusivePtr<TSerializedInvoker> owner)
            : Owner_(std::move(owner))
        { }

        TInvocationGuard(TInvocationGuard&& other) noexcept
            : Owner_(std::move(other.Owner_))
            , Activated_(other.Activated_)
        { }

        TInvocationGuard(const TInvocationGuard&) = delete;

        ~TInvocationGuard()
        {
            if (Owner_) {
                Owner_->OnFinished(Activated_);
                Owner_.Reset();
            }
        }

        void Activate()
        {
            ZR_ASSERT(!Activated_);
            Activated_ = true;
        }

        void Reset()
        {
            Owner_.Reset();
        }

    private:
        TIntrusivePtr<TSerializedInvoker> Owner_;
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

    void RunCallback(TInvocationGuard invocationGuard)
    {
        invocationGuard.Activate();
        TCurrentInvokerGuard currentInvokerGuard(TIntrusivePtr<IInvoker>(this));
        // A callback whose fiber parks gives up its turn at once, so the next one can
        // start while it waits; its run then ends without finishing a second time.
        TOneShotContextSwitchGuard contextSwitchGuard([this, &invocationGuard] {
            invocationGuard.Reset();
            OnFinished(true);
        });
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
