#include "invoker_queue.h"

#include <util/system/guard.h>

namespace NZR::NConcurrency {

////////////////////////////////////////////////////////////////////////////////

TInvokerQueue::TInvokerQueue(TIntrusivePtr<NThreading::TEventCount> callbackEventCount)
    : CallbackEventCount_(std::move(callbackEventCount))
{ }

void TInvokerQueue::Invoke(TCallback<void()> callback)
{
    if (!Running_.load(std::memory_order_relaxed)) {
        // Dropped unrun; destroyed here, outside any lock.
        return;
    }
    {
        TGuard guard(Lock_);
        Queue_.push_back(std::move(callback));
    }
    CallbackEventCount_->NotifyOne();
}

TThreadId TInvokerQueue::GetThreadId() const
{
    return ThreadId_.load();
}

bool TInvokerQueue::CheckAffinity(const IInvokerPtr& invoker) const
{
    return invoker.Get() == static_cast<const IInvoker*>(this);
}

void TInvokerQueue::SetThreadId(TThreadId threadId)
{
    ThreadId_.store(threadId);
}

void TInvokerQueue::Shutdown()
{
    Running_.store(false, std::memory_order_relaxed);
}

bool TInvokerQueue::IsRunning() const
{
    return Running_.load(std::memory_order_relaxed);
}

bool TInvokerQueue::TryDequeue(TCallback<void()>* callback)
{
    TGuard guard(Lock_);
    if (Queue_.empty()) {
        return false;
    }
    *callback = std::move(Queue_.front());
    Queue_.pop_front();
    return true;
}

void TInvokerQueue::Execute(TCallback<void()> callback)
{
    TCurrentInvokerGuard invokerGuard(MakeStrong(static_cast<IInvoker*>(this)));
    callback();
}

void TInvokerQueue::DrainConsumer()
{
    ZR_VERIFY(!Running_.load(std::memory_order_relaxed));
    std::deque<TCallback<void()>> drained;
    {
        TGuard guard(Lock_);
        drained.swap(Queue_);
    }
}

bool TInvokerQueue::IsEmpty() const
{
    TGuard guard(Lock_);
    return Queue_.empty();
}

////////////////////////////////////////////////////////////////////////////////

} // namespace NZR::NConcurrency
