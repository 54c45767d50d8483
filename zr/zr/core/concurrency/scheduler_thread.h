#pragma once

// Scheduler threads: fiber scheduler threads that sleep on an event count while idle.
// TSchedulerThreadBase adds the event count and the stop mode (Stop(true) runs what is
// queued first, Stop() / Stop(false) stops at once); TSchedulerThread implements
// OnExecute over BeginExecute/EndExecute, through which a subclass takes its next action
// and closes the previous one. Start and Stop may be called from any thread; the execute
// hooks run on the scheduler thread only.

#include "fiber_scheduler.h"

#include <zr/zr/core/actions/event_count.h>

namespace NZR::NConcurrency {

////////////////////////////////////////////////////////////////////////////////

class TSchedulerThreadBase
    : public TFiberScheduler
{
public:
    TSchedulerThreadBase(
        TIntrusivePtr<NThreading::TEventCount> callbackEventCount,
        TString threadGroupName,
        TString threadName,
        int shutdownPriority = 0);
    ~TSchedulerThreadBase();

    void Stop(bool graceful);
    void Stop();

protected:
    const TIntrusivePtr<NThreading::TEventCount> CallbackEventCount_;
    std::atomic<bool> GracefulStop_ = false;

    void StartEpilogue() override;
    void StopPrologue() override;
    void StopEpilogue() override;

    virtual void OnStart();
    virtual void OnStop();
};

class TSchedulerThread
    : public TSchedulerThreadBase
{
public:
    using TSchedulerThreadBase::TSchedulerThreadBase;

    TCallback<void()> OnExecute() override;

protected:
    // The next action, or a null callback when there is none now.
    virtual TCallback<void()> BeginExecute() = 0;
    // Closes the action of the last BeginExecute; does nothing when there is none.
    virtual void EndExecute() = 0;
};

using TSchedulerThreadBasePtr = TIntrusivePtr<TSchedulerThreadBase>;

////////////////////////////////////////////////////////////////////////////////

} // namespace NZR::NConcurrency
