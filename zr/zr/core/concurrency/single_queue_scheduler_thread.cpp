/*
 * Feeds a scheduler thread from one queue. BeginExecute takes an action into CurrentAction_
 * through Token_, and EndExecute closes that same record, so the two must work on the same member.
 * Neither member is locked here, which holds only while both hooks stay on one thread.
 */
#include "single_queue_scheduler_thread.h"

namespace NZR::NConcurrency {

////////////////////////////////////////////////////////////////////////////////

template <class TQueueImpl>
TSingleQueueSchedulerThread<TQueueImpl>::TSingleQueueSchedulerThread(
    TIntrusivePtr<TInvokerQueue<TQueueImpl>> queue,
    TIntrusivePtr<NThreading::TEventCount> callbackEventCount,
    const TString& threadGroupName,
    const TString& threadName,
    int shutdownPriority)
    : TSchedulerThread(std::move(callbackEventCount), threadGroupName, threadName, shutdownPriority)
    , Queue_(std::move(queue))
    , Token_(Queue_->MakeConsumerToken())
{ }

template <class TQueueImpl>
TCallback<void()> TSingleQueueSchedulerThread<TQueueImpl>::BeginExecute()
{
    return Queue_->BeginExecute(&CurrentAction_, &Token_);
}

template <class TQueueImpl>
void TSingleQueueSchedulerThread<TQueueImpl>::EndExecute()
{
    Queue_->EndExecute(&CurrentAction_);
}

template <class TQueueImpl>
void TSingleQueueSchedulerThread<TQueueImpl>::OnStart()
{
    // Hands the queue this thread's id, so it must run once the id is set.
    Queue_->SetThreadId(GetThreadId());
}

// The template bodies are visible only in this source file, so another queue implementation needs
// its own instantiation here.
template class TSingleQueueSchedulerThread<TMpscQueueImpl>;

NProfiling::TTagSet GetThreadTags(const TString& threadName)
{
    NProfiling::TTagSet tags;
    tags.AddTag({"thread", threadName});
    return tags;
}

////////////////////////////////////////////////////////////////////////////////

} // namespace NZR::NConcurrency
