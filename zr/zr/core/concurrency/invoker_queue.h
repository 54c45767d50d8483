#pragma once

// TInvokerQueue: a multi-producer, single-consumer queue of callbacks that is itself an
// invoker. Invoke enqueues and wakes the consumer through the event count; the consuming
// thread takes callbacks one at a time and runs them with the queue as current invoker.
// After Shutdown, incoming callbacks are dropped unrun. Producers may be on any thread;
// only one thread consumes.

#include <zr/zr/core/actions/event_count.h>
#include <zr/zr/core/actions/invoker.h>

#include <library/cpp/zr/threading/spin_lock.h>

#include <atomic>
#include <deque>

namespace NZR::NConcurrency {

////////////////////////////////////////////////////////////////////////////////

class TInvokerQueue
    : public IInvoker
{
public:
    explicit TInvokerQueue(TIntrusivePtr<NThreading::TEventCount> callbackEventCount);

    void Invoke(TCallback<void()> callback) override;
    TThreadId GetThreadId() const override;
    bool CheckAffinity(const IInvokerPtr& invoker) const override;

    void SetThreadId(TThreadId threadId);
    void Shutdown();
    bool IsRunning() const;

    // Consumer side: takes the oldest callback; false when the queue is empty.
    bool TryDequeue(TCallback<void()>* callback);
    // Runs one taken callback with this queue as the current invoker.
    void Execute(TCallback<void()> callback);
    // Destroys every waiting callback unrun; the queue must be shut down.
    void DrainConsumer();
    bool IsEmpty() const;

private:
    const TIntrusivePtr<NThreading::TEventCount> CallbackEventCount_;
    mutable NThreading::TSpinLock Lock_;
    std::deque<TCallback<void()>> Queue_;
    std::atomic<bool> Running_ = true;
    std::atomic<TThreadId> ThreadId_ = 0;
};

using TInvokerQueuePtr = TIntrusivePtr<TInvokerQueue>;

////////////////////////////////////////////////////////////////////////////////

} // namespace NZR::NConcurrency
