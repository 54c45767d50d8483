#pragma once

// TSingleQueueSchedulerThread<TQueueImpl>: a scheduler thread whose only source of work is
// one single-consumer invoker queue; it runs the queue's callbacks one by one on fibers.
// The queue and the thread share one event count. GetThreadTags names a thread's sensors.
// Start/Stop as for every scheduler thread; the execute hooks run on the thread itself.

#include "invoker_queue.h"
#include "scheduler_thread.h"

namespace NZR::NConcurrency {

////////////////////////////////////////////////////////////////////////////////

template <class TQueueImpl>
class TSingleQueueSchedulerThread
    : public TSchedulerThread
{
public:
    TSingleQueueSchedulerThread(
        TIntrusivePtr<TInvokerQueue<TQueueImpl>> queue,
        TIntrusivePtr<NThreading::TEventCount> callbackEventCount,
        const TString& threadGroupName,
        const TString& threadName,
        int shutdownPriority = 0);

protected:
    const TIntrusivePtr<TInvokerQueue<TQueueImpl>> Queue_;
    typename TQueueImpl::TConsumerToken Token_;
    TEnqueuedAction CurrentAction_;

    TCallback<void()> BeginExecute() override;
    void EndExecute() override;
    void OnStart() override;
};

using TMpscSingleQueueSchedulerThread = TSingleQueueSchedulerThread<TMpscQueueImpl>;
using TMpscSingleQueueSchedulerThreadPtr = TIntrusivePtr<TMpscSingleQueueSchedulerThread>;

// One tag: ("thread", threadName).
NProfiling::TTagSet GetThreadTags(const TString& threadName);

////////////////////////////////////////////////////////////////////////////////

} // namespace NZR::NConcurrency
