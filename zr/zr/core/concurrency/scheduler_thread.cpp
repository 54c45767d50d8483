#include "scheduler_thread.h"

#include <util/system/thread.h>

#include <future>

#include <pthread.h>

namespace NZR::NConcurrency {

////////////////////////////////////////////////////////////////////////////////

TSingleQueueSchedulerThread::TSingleQueueSchedulerThread(
    TInvokerQueuePtr queue,
    TIntrusivePtr<NThreading::TEventCount> callbackEventCount,
    TString threadGroupName,
    TString threadName,
    int shutdownPriority)
    : Queue_(std::move(queue))
    , CallbackEventCount_(std::move(callbackEventCount))
    , ThreadGroupName_(std::move(threadGroupName))
    , ThreadName_(std::move(threadName))
    , ShutdownPriority_(shutdownPriority)
{ }

TSingleQueueSchedulerThread::~TSingleQueueSchedulerThread()
{
    Stop(false);
}

bool TSingleQueueSchedulerThread::Start()
{
    std::lock_guard guard(StartStopLock_);
    if (Started_.load() || Stopping_.load()) {
        return Started_.load() && !Stopping_.load();
    }
    std::promise<void> running;
    auto runningFuture = running.get_future();
    Thread_ = std::thread([this, &running] {
        auto name = ThreadName_.substr(0, 15);
        ::pthread_setname_np(::pthread_self(), name.c_str());
        Queue_->SetThreadId(TThread::CurrentThreadId());
        running.set_value();
        ThreadMain();
    });
    runningFuture.wait();
    Started_.store(true);
    return true;
}

void TSingleQueueSchedulerThread::Stop(bool graceful)
{
    std::lock_guard guard(StartStopLock_);
    Graceful_.store(graceful);
    if (Stopping_.exchange(true)) {
        return;
    }
    if (!Started_.load()) {
        return;
    }
    CallbackEventCount_->NotifyAll();
    if (Thread_.get_id() == std::this_thread::get_id()) {
        Thread_.detach();
    } else if (Thread_.joinable()) {
        Thread_.join();
    }
}

void TSingleQueueSchedulerThread::ThreadMain()
{
    while (true) {
        auto cookie = CallbackEventCount_->PrepareWait();
        bool stopping = Stopping_.load();
        if (stopping && !Graceful_.load()) {
            CallbackEventCount_->CancelWait();
            return;
        }
        TCallback<void()> callback;
        if (Queue_->TryDequeue(&callback)) {
            CallbackEventCount_->CancelWait();
            Queue_->Execute(std::move(callback));
            continue;
        }
        if (stopping) {
            return;
        }
        CallbackEventCount_->Wait(cookie);
    }
}

////////////////////////////////////////////////////////////////////////////////

} // namespace NZR::NConcurrency
