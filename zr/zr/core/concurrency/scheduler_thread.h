#pragma once

// TSingleQueueSchedulerThread: a named thread that runs the callbacks of one invoker
// queue, one at a time, in order. Start is idempotent; Stop(graceful) ends the thread
// (a graceful stop first runs what is queued) and joins it, or detaches it when called
// on the thread itself. Start and Stop may be called from any thread.

#include "invoker_queue.h"

#include <util/generic/string.h>

#include <atomic>
#include <mutex>
#include <thread>

namespace NZR::NConcurrency {

////////////////////////////////////////////////////////////////////////////////

class TSingleQueueSchedulerThread
    : public TRefCounted
{
public:
    TSingleQueueSchedulerThread(
        TInvokerQueuePtr queue,
        TIntrusivePtr<NThreading::TEventCount> callbackEventCount,
        TString threadGroupName,
        TString threadName,
        int shutdownPriority = 0);
    ~TSingleQueueSchedulerThread();

    bool Start();
    void Stop(bool graceful);

private:
    const TInvokerQueuePtr Queue_;
    const TIntrusivePtr<NThreading::TEventCount> CallbackEventCount_;
    const TString ThreadGroupName_;
    const TString ThreadName_;
    const int ShutdownPriority_;

    std::mutex StartStopLock_;
    std::thread Thread_;
    std::atomic<bool> Started_ = false;
    std::atomic<bool> Stopping_ = false;
    std::atomic<bool> Graceful_ = false;

    void ThreadMain();
};

using TSingleQueueSchedulerThreadPtr = TIntrusivePtr<TSingleQueueSchedulerThread>;

////////////////////////////////////////////////////////////////////////////////

} // namespace NZR::NConcurrency
