#pragma once

// TInvokerQueue<TQueueImpl>: an invoker that queues what it is given as TEnqueuedAction
// records and hands them one at a time to the consumer thread(s), measuring wait and run
// times and making itself the current invoker while a callback runs. Two flavours:
// TMpscQueueImpl (many producers, one consumer thread) and TMpmcQueueImpl (many consumers).
// Producers may call Invoke from any thread; BeginExecute/EndExecute are for consumers
// (one at a time in the single-consumer flavour). Actions handed over after Shutdown has
// returned are dropped one by one and never reach a consumer; what was queued before stays
// for the consumers until DrainConsumer drops it.

#include "public.h"

#include <zr/zr/core/actions/event_count.h>
#include <zr/zr/core/actions/invoker.h>

#include <zr/zr/library/profiling/cpu_profiler_tags.h>
#include <zr/zr/library/profiling/profiler.h>

#include <library/cpp/zr/cpu_clock/clock.h>

#include <concurrentqueue/concurrentqueue.h>

#include <atomic>
#include <memory>
#include <variant>
#include <vector>

namespace NZR::NConcurrency {

////////////////////////////////////////////////////////////////////////////////

struct TEnqueuedAction
{
    bool Finished = true;
    TCpuInstant EnqueuedAt = 0;
    TCpuInstant StartedAt = 0;
    TCpuInstant FinishedAt = 0;
    TCallback<void()> Callback;
    int ProfilingTag = 0;
    NZRProf::TProfilerTagPtr CpuProfilerTag;
};

////////////////////////////////////////////////////////////////////////////////

// A lock-free queue for many producers and one consumer; first in, first out.
template <class T>
class TMpscQueue
{
public:
    TMpscQueue() = default;
    TMpscQueue(const TMpscQueue&) = delete;
    TMpscQueue& operator=(const TMpscQueue&) = delete;

    ~TMpscQueue()
    {
        DeleteList(Head_.exchange(nullptr));
        DeleteList(Tail_);
    }

    void Enqueue(T&& value)
    {
        auto* node = new TNode{std::move(value), nullptr};
        auto* head = Head_.load(std::memory_order_relaxed);
        do {
            node->Next = head;
        } while (!Head_.compare_exchange_weak(head, node));
    }

    bool TryDequeue(T* value)
    {
        if (!Tail_) {
            auto* node = Head_.exchange(nullptr);
            TNode* reversed = nullptr;
            while (node) {
                auto* next = node->Next;
                node->Next = reversed;
                reversed = node;
                node = next;
            }
            Tail_ = reversed;
        }
        if (!Tail_) {
            return false;
        }
        auto* node = Tail_;
        *value = std::move(node->Value);
        Tail_ = node->Next;
        delete node;
        return true;
    }

    // Both return how many values they destroyed.
    int DrainProducer()
    {
        int count = 0;
        while (auto* node = Head_.exchange(nullptr)) {
            count += DeleteList(node);
        }
        return count;
    }

    int DrainConsumer()
    {
        int count = DeleteList(Tail_);
        Tail_ = nullptr;
        return count + DrainProducer();
    }

private:
    struct TNode
    {
        T Value;
        TNode* Next;
    };

    std::atomic<TNode*> Head_ = nullptr;
    TNode* Tail_ = nullptr;

    static int DeleteList(TNode* node)
    {
        int count = 0;
        while (node) {
            auto* next = node->Next;
            delete node;
            node = next;
            ++count;
        }
        return count;
    }
};

struct TMpscQueueImpl
{
    using TConsumerToken = std::monostate;

    void Enqueue(TEnqueuedAction&& action);
    bool TryDequeue(TEnqueuedAction* action, TConsumerToken* token = nullptr);
    // Both return how many actions they dropped.
    int DrainProducer();
    int DrainConsumer();
    TConsumerToken MakeConsumerToken();

    TMpscQueue<TEnqueuedAction> Queue;
};

struct TMpmcQueueImpl
{
    using TConsumerToken = moodycamel::ConsumerToken;

    void Enqueue(TEnqueuedAction&& action);
    bool TryDequeue(TEnqueuedAction* action, TConsumerToken* token = nullptr);
    int DrainProducer();
    int DrainConsumer();
    TConsumerToken MakeConsumerToken();

    moodycamel::ConcurrentQueue<TEnqueuedAction> Queue{192};
};

////////////////////////////////////////////////////////////////////////////////

template <class TQueueImpl>
class TInvokerQueue
    : public IInvoker
{
public:
    using TConsumerToken = typename TQueueImpl::TConsumerToken;

    TInvokerQueue(
        TIntrusivePtr<NThreading::TEventCount> callbackEventCount,
        const NProfiling::TTagSet& tagSet = {});

    void Invoke(TCallback<void()> callback) override;
    TThreadId GetThreadId() const override;
    bool CheckAffinity(const IInvokerPtr& invoker) const override;

    void Invoke(TCallback<void()> callback, int profilingTag, NZRProf::TProfilerTagPtr cpuProfilerTag);
    // Enqueues without waking anybody; returns the enqueue instant.
    TCpuInstant EnqueueCallback(TCallback<void()> callback, int profilingTag, NZRProf::TProfilerTagPtr cpuProfilerTag);

    void SetThreadId(TThreadId threadId);
    void Shutdown();
    bool IsRunning() const;
    void DrainProducer();
    void DrainConsumer();

    // Consumer side: fills the slot with the next action and returns its callback (null
    // when there is none); EndExecute closes the slot's action.
    TCallback<void()> BeginExecute(TEnqueuedAction* action, TConsumerToken* token = nullptr);
    void EndExecute(TEnqueuedAction* action);

    int GetSize() const;
    TConsumerToken MakeConsumerToken();

private:
    struct TCounters
    {
        NProfiling::TCounter EnqueuedCounter;
        NProfiling::TCounter DequeuedCounter;
        NProfiling::TEventTimer WaitTimer;
        NProfiling::TEventTimer ExecTimer;
        NProfiling::TTimeCounter CumulativeTimeCounter;
        NProfiling::TEventTimer TotalTimer;
        std::atomic<int> ActiveCallbacks = 0;
    };

    const TIntrusivePtr<NThreading::TEventCount> CallbackEventCount_;
    TQueueImpl QueueImpl_;
    std::atomic<TThreadId> ThreadId_ = InvalidThreadId;
    std::atomic<bool> Running_ = true;
    // Counts the calls of DrainConsumer: once one has come, nothing queued is taken.
    std::atomic<int> DrainCount_ = 0;
    std::atomic<int> Size_ = 0;
    std::vector<std::unique_ptr<TCounters>> Counters_;

    std::unique_ptr<TCounters> CreateCounters(const NProfiling::TTagSet& tagSet);
    void TraceDroppedAction(const void* callbackHandle);
    IInvokerPtr GetProfilingTagSettingInvoker(int profilingTag);
};

using TMpscInvokerQueue = TInvokerQueue<TMpscQueueImpl>;
using TMpscInvokerQueuePtr = TIntrusivePtr<TMpscInvokerQueue>;
using TMpmcInvokerQueue = TInvokerQueue<TMpmcQueueImpl>;
using TMpmcInvokerQueuePtr = TIntrusivePtr<TMpmcInvokerQueue>;

////////////////////////////////////////////////////////////////////////////////

namespace NTesting {

// Null unless a test sets it. When set, Invoke calls it with the queue once the action has
// found the queue running and before it is enqueued, so that a test can hold it there
// while the queue shuts down.
extern std::atomic<void (*)(const void* queue)> InvokerQueueEnqueueHook;

} // namespace NTesting

////////////////////////////////////////////////////////////////////////////////

} // namespace NZR::NConcurrency
