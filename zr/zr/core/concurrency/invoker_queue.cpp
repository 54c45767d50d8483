#include "invoker_queue.h"
#include "private.h"

#include <library/cpp/zr/misc/assert.h>

#include <iterator>

namespace NZR::NConcurrency {

////////////////////////////////////////////////////////////////////////////////

namespace {

thread_local NZRProf::TCpuProfilerTagGuard CpuProfilerTagGuard;

__attribute__((noipa)) NZRProf::TCpuProfilerTagGuard& CpuProfilerTagGuardSlot()
{
    return CpuProfilerTagGuard;
}

} // namespace

namespace NTesting {

std::atomic<void (*)(const void* queue)> InvokerQueueEnqueueHook = nullptr;

} // namespace NTesting

////////////////////////////////////////////////////////////////////////////////

void TMpscQueueImpl::Enqueue(TEnqueuedAction&& action)
{
    Queue.Enqueue(std::move(action));
}

bool TMpscQueueImpl::TryDequeue(TEnqueuedAction* action, TConsumerToken* /*token*/)
{
    return Queue.TryDequeue(action);
}

int TMpscQueueImpl::DrainProducer()
{
    return Queue.DrainProducer();
}

int TMpscQueueImpl::DrainConsumer()
{
    return Queue.DrainConsumer();
}

TMpscQueueImpl::TConsumerToken TMpscQueueImpl::MakeConsumerToken()
{
    return {};
}

void TMpmcQueueImpl::Enqueue(TEnqueuedAction&& action)
{
    Queue.enqueue(std::move(action));
}

bool TMpmcQueueImpl::TryDequeue(TEnqueuedAction* action, TConsumerToken* token)
{
    if (token) {
        return Queue.try_dequeue(*token, *action);
    }
    return Queue.try_dequeue(*action);
}

int TMpmcQueueImpl::DrainProducer()
{
    int count = 0;
    TEnqueuedAction action;
    while (Queue.try_dequeue(action)) {
        action = {};
        ++count;
    }
    return count;
}

int TMpmcQueueImpl::DrainConsumer()
{
    return DrainProducer();
}

TMpmcQueueImpl::TConsumerToken TMpmcQueueImpl::MakeConsumerToken()
{
    return TConsumerToken(Queue);
}

////////////////////////////////////////////////////////////////////////////////

template <class TQueueImpl>
TInvokerQueue<TQueueImpl>::TInvokerQueue(
    TIntrusivePtr<NThreading::TEventCount> callbackEventCount,
    const NProfiling::TTagSet& tagSet)
    : CallbackEventCount_(std::move(callbackEventCount))
{
    Counters_.push_back(CreateCounters(tagSet));
}

template <class TQueueImpl>
std::unique_ptr<typename TInvokerQueue<TQueueImpl>::TCounters> TInvokerQueue<TQueueImpl>::CreateCounters(const NProfiling::TTagSet& tagSet)
{
    auto profiler = NProfiling::TProfiler("/action_queue").WithTags(tagSet).WithHot();
    auto counters = std::make_unique<TCounters>();
    counters->EnqueuedCounter = profiler.Counter("/enqueued");
    counters->DequeuedCounter = profiler.Counter("/dequeued");
    counters->WaitTimer = profiler.Timer("/time/wait");
    counters->ExecTimer = profiler.Timer("/time/exec");
    counters->CumulativeTimeCounter = profiler.TimeCounter("/time/cumulative");
    counters->TotalTimer = profiler.Timer("/time/total");
    // The gauge holds the counter set, not the queue: a strong owner here would keep the
    // queue alive for as long as a registry keeps the gauge.
    profiler.AddFuncGauge("/size", nullptr, [counters = counters.get()] {
        return static_cast<double>(counters->ActiveCallbacks.load());
    });
    return counters;
}

template <class TQueueImpl>
void TInvokerQueue<TQueueImpl>::Invoke(TCallback<void()> callback)
{
    ZR_ASSERT(Counters_.size() == 1);
    Invoke(std::move(callback), 0, nullptr);
}

template <class TQueueImpl>
void TInvokerQueue<TQueueImpl>::Invoke(TCallback<void()> callback, int profilingTag, NZRProf::TProfilerTagPtr cpuProfilerTag)
{
    EnqueueCallback(std::move(callback), profilingTag, std::move(cpuProfilerTag));
    CallbackEventCount_->NotifyOne();
}

template <class TQueueImpl>
TCpuInstant TInvokerQueue<TQueueImpl>::EnqueueCallback(TCallback<void()> callback, int profilingTag, NZRProf::TProfilerTagPtr cpuProfilerTag)
{
    ZR_ASSERT(callback);
    ZR_ASSERT(profilingTag >= 0 && profilingTag < std::ssize(Counters_));

    // Taken before the callback moves into the action: the shutdown line names it too.
    auto callbackHandle = reinterpret_cast<const void*>(callback.GetHandle());
    ZR_LOG_TRACE(ConcurrencyLogger, "Callback enqueued (Callback: %v, ProfilingTag: %v)", callbackHandle, profilingTag);

    auto now = GetCpuInstant();
    // After Shutdown an action is not enqueued at all: a consumer that still runs could
    // take it. Only this action is dropped; what was accepted before stays queued, for a
    // consumer that stops gracefully or for the final drain.
    if (!Running_.load(std::memory_order_relaxed)) {
        callback.Reset();
        TraceDroppedAction(callbackHandle);
        return now;
    }
    if (auto hook = NTesting::InvokerQueueEnqueueHook.load(std::memory_order_acquire)) [[unlikely]] {
        hook(this);
    }
    Size_ += 1;
    auto& counters = *Counters_[profilingTag];
    counters.ActiveCallbacks += 1;
    counters.EnqueuedCounter.Increment(1);

    TEnqueuedAction action;
    action.Finished = false;
    action.EnqueuedAt = now;
    action.Callback = std::move(callback);
    action.ProfilingTag = profilingTag;
    action.CpuProfilerTag = std::move(cpuProfilerTag);
    QueueImpl_.Enqueue(std::move(action));

    // Shutdown came while the action was being enqueued: it was accepted, and stays for
    // the consumer or the final drain, unless that drain has already run. Then nobody
    // takes what is queued any more and it is dropped here. Both sides read and write
    // DrainCount_: either the drain comes later and sees the action, or this sees the drain.
    if (!Running_.load(std::memory_order_relaxed)) {
        if (DrainCount_.fetch_add(0, std::memory_order_acq_rel) > 0) {
            DrainProducer();
            TraceDroppedAction(callbackHandle);
        }
    }

    return now;
}

template <class TQueueImpl>
void TInvokerQueue<TQueueImpl>::TraceDroppedAction(const void* callbackHandle)
{
    ZR_LOG_TRACE(ConcurrencyLogger, "Queue had been shut down, incoming action ignored (Callback: %v)", callbackHandle);
}

template <class TQueueImpl>
TThreadId TInvokerQueue<TQueueImpl>::GetThreadId() const
{
    return ThreadId_.load(std::memory_order_relaxed);
}

template <class TQueueImpl>
bool TInvokerQueue<TQueueImpl>::CheckAffinity(const IInvokerPtr& invoker) const
{
    return invoker.Get() == static_cast<const IInvoker*>(this);
}

template <class TQueueImpl>
void TInvokerQueue<TQueueImpl>::SetThreadId(TThreadId threadId)
{
    ThreadId_.store(threadId, std::memory_order_relaxed);
}

template <class TQueueImpl>
void TInvokerQueue<TQueueImpl>::Shutdown()
{
    Running_.store(false, std::memory_order_relaxed);
}

template <class TQueueImpl>
bool TInvokerQueue<TQueueImpl>::IsRunning() const
{
    return Running_.load(std::memory_order_relaxed);
}

template <class TQueueImpl>
void TInvokerQueue<TQueueImpl>::DrainProducer()
{
    ZR_VERIFY(!Running_.load(std::memory_order_relaxed));
    // Only what was dropped leaves the size: an action a consumer has taken counts until
    // its EndExecute, which may come after the drain.
    Size_ -= QueueImpl_.DrainProducer();
}

template <class TQueueImpl>
void TInvokerQueue<TQueueImpl>::DrainConsumer()
{
    ZR_VERIFY(!Running_.load(std::memory_order_relaxed));
    DrainCount_.fetch_add(1, std::memory_order_acq_rel);
    Size_ -= QueueImpl_.DrainConsumer();
}

template <class TQueueImpl>
TCallback<void()> TInvokerQueue<TQueueImpl>::BeginExecute(TEnqueuedAction* action, TConsumerToken* token)
{
    ZR_ASSERT(action && action->Finished);

    if (!QueueImpl_.TryDequeue(action, token)) {
        return {};
    }

    action->StartedAt = GetCpuInstant();
    auto wait = CpuDurationToDuration(action->StartedAt - action->EnqueuedAt);

    auto& counters = *Counters_[action->ProfilingTag];
    counters.DequeuedCounter.Increment(1);
    counters.WaitTimer.Record(wait);

    CpuProfilerTagGuardSlot() = action->CpuProfilerTag
        ? NZRProf::TCpuProfilerTagGuard(action->CpuProfilerTag)
        : NZRProf::TCpuProfilerTagGuard();

    SetCurrentInvoker(GetProfilingTagSettingInvoker(action->ProfilingTag));

    auto callback = std::move(action->Callback);
    action->Callback.Reset();
    return callback;
}

template <class TQueueImpl>
void TInvokerQueue<TQueueImpl>::EndExecute(TEnqueuedAction* action)
{
    CpuProfilerTagGuardSlot() = NZRProf::TCpuProfilerTagGuard();
    SetCurrentInvoker(nullptr);

    ZR_ASSERT(action);

    if (action->Finished) {
        return;
    }

    action->FinishedAt = GetCpuInstant();
    action->Finished = true;

    auto exec = CpuDurationToDuration(action->FinishedAt - action->StartedAt);
    auto total = CpuDurationToDuration(action->FinishedAt - action->EnqueuedAt);

    Size_ -= 1;

    auto& counters = *Counters_[action->ProfilingTag];
    counters.ExecTimer.Record(exec);
    counters.CumulativeTimeCounter.Add(exec);
    counters.TotalTimer.Record(total);
    counters.ActiveCallbacks -= 1;
}

template <class TQueueImpl>
int TInvokerQueue<TQueueImpl>::GetSize() const
{
    return Size_.load();
}

template <class TQueueImpl>
typename TInvokerQueue<TQueueImpl>::TConsumerToken TInvokerQueue<TQueueImpl>::MakeConsumerToken()
{
    return QueueImpl_.MakeConsumerToken();
}

template <class TQueueImpl>
IInvokerPtr TInvokerQueue<TQueueImpl>::GetProfilingTagSettingInvoker(int profilingTag)
{
    ZR_ASSERT(profilingTag == 0);
    return MakeStrong(static_cast<IInvoker*>(this));
}

template class TInvokerQueue<TMpscQueueImpl>;
template class TInvokerQueue<TMpmcQueueImpl>;

////////////////////////////////////////////////////////////////////////////////

} // namespace NZR::NConcurrency
