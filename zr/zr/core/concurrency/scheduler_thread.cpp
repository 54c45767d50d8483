/*
 * Feeds a fiber scheduler with actions and lets its thread sleep on an event count when there are
 * none. Each request for an action closes the previous one, announces a wait, then checks for a
 * stop and for work. Stopping wakes the sleeper so that it checks again.
 */
#include "scheduler_thread.h"

namespace NZR::NConcurrency {

////////////////////////////////////////////////////////////////////////////////

TSchedulerThreadBase::TSchedulerThreadBase(
    TIntrusivePtr<NThreading::TEventCount> callbackEventCount,
    TString threadGroupName,
    TString threadName,
    int shutdownPriority)
    : TFiberScheduler(std::move(threadGroupName), std::move(threadName), shutdownPriority)
    , CallbackEventCount_(std::move(callbackEventCount))
{ }

TSchedulerThreadBase::~TSchedulerThreadBase()
{
    Stop();
}

void TSchedulerThreadBase::Stop(bool graceful)
{
    // Stored before the stop begins, so a thread that sees the stop also sees its mode.
    GracefulStop_.store(graceful);
    TThread::Stop();
}

void TSchedulerThreadBase::Stop()
{
    TThread::Stop();
}

void TSchedulerThreadBase::StartEpilogue()
{
    OnStart();
}

void TSchedulerThreadBase::StopPrologue()
{
    CallbackEventCount_->NotifyAll();
}

void TSchedulerThreadBase::StopEpilogue()
{
    OnStop();
}

void TSchedulerThreadBase::OnStart()
{ }

void TSchedulerThreadBase::OnStop()
{ }

////////////////////////////////////////////////////////////////////////////////

TCallback<void()> TSchedulerThread::OnExecute()
{
    EndExecute();
    while (true) {
        // Announced before both checks: a notification arriving between them and Wait then ends
        // that Wait instead of being lost.
        auto cookie = CallbackEventCount_->PrepareWait();

        auto stopping = IsStopping();
        if (stopping && !GracefulStop_.load()) {
            CallbackEventCount_->CancelWait();
            return {};
        }

        auto callback = BeginExecute();
        // In a graceful stop, queued actions are still returned one per call; the first null
        // callback ends the work.
        if (callback || stopping) {
            CallbackEventCount_->CancelWait();
            return callback;
        }

        CallbackEventCount_->Wait(cookie, TInstant::Max());

        EndExecute();
    }
}

////////////////////////////////////////////////////////////////////////////////

} // namespace NZR::NConcurrency
