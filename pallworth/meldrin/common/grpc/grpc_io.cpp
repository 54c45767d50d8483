/*
 * Turns events of a gRPC completion queue into calls of IIOCallback. The tag of each operation is
 * an IIOCallback pointer, which the poller's thread casts back and runs. The notification and the
 * timer are tags themselves and wrap the owner's callback: they take its reference when they queue
 * an event, and running the wrapped callback gives it back.
 */
#include "grpc_io.h"

#include <util/generic/kexception.h>
#include <util/string/cast.h>
#include <util/system/env.h>
#include <util/system/kassert.h>
#include <util/system/thread.h>

#include <grpc/grpc.h>
#include <grpc/support/log.h>

#include <mutex>

namespace NMeldrin {
namespace {
std::once_flag GrpcConfigured;
// Set after the limit is stored, so a reader that sees true also sees the limit.
std::atomic<bool> ThreadsLimitRead = false;
std::atomic<uint64_t> ConfiguredThreadsLimit = 0;
}

// For example, 1500.000123 s after the epoch becomes tv_sec 1500 and tv_nsec 123000.
gpr_timespec InstantToTimespec(TInstant instant) noexcept
{
    gpr_timespec result;
    result.tv_sec = static_cast<int64_t>(instant.Seconds());
    result.tv_nsec = static_cast<int32_t>(instant.NanoSecondsOfSecond());
    result.clock_type = GPR_CLOCK_REALTIME;
    return result;
}

TGrpcNotification::TGrpcNotification(grpc::CompletionQueue& completionQueue, THolder<IIOCallback>&& callback)
    : CompletionQueue(completionQueue)
    , Callback(std::move(callback))
{
}

TGrpcNotification::~TGrpcNotification() = default;

void TGrpcNotification::Trigger()
{
    bool expected = false;
    // Only the caller that turns the flag from false to true posts an event, so each event takes
    // exactly one reference. The others rely on the event already queued.
    if (!InQueue.compare_exchange_strong(expected, true)) {
        return;
    }
    // A successful user event with this notification's tag: an alarm that is due at
    // once. The public interface of the gRPC at hand offers no other way to post one.
    Callback->Ref();
    AnnounceTagQueued(static_cast<IIOCallback*>(this));
    Completion.Set(&CompletionQueue, gpr_inf_past(GPR_CLOCK_MONOTONIC), static_cast<IIOCallback*>(this));
}

// Takes no owner reference: Trigger does that itself through Callback->Ref.
IIOCallback* TGrpcNotification::Ref()
{
    return this;
}

void TGrpcNotification::OnIOCompleted(EIOStatus)
{
    // Taken off the queue: a Trigger from now on posts a new event.
    K_VERIFY(InQueue.exchange(false));
    // The event's own status is dropped; the owner sees Ok.
    Callback->OnIOCompleted(EIOStatus::Ok);
}

TGrpcTimer::TGrpcTimer(grpc::CompletionQueue& completionQueue, THolder<IIOCallback>&& callback)
    : CompletionQueue(completionQueue)
    , Callback(std::move(callback))
{
}

void TGrpcTimer::Set(TInstant triggerTime)
{
    // An armed alarm isn't set again directly. The new time is noted and the alarm cancelled; its
    // event then reaches OnIOCompleted, which arms it for the noted time. If the alarm had already
    // fired, Cancel does nothing, but the queued event still finds the new time.
    if (AlarmIsSet) {
        NextTriggerTime = triggerTime;
        AnnounceTagQueued(static_cast<IIOCallback*>(this));
        Alarm.Cancel();
        return;
    }
    AlarmIsSet = true;
    Alarm.Set(&CompletionQueue, InstantToTimespec(triggerTime), Ref());
}

void TGrpcTimer::Cancel()
{
    // Cleared first, or the cancelled event would arm the timer again.
    NextTriggerTime.Clear();
    if (AlarmIsSet) {
        AnnounceTagQueued(static_cast<IIOCallback*>(this));
        Alarm.Cancel();
    }
}

IIOCallback* TGrpcTimer::Ref()
{
    Callback->Ref();
    AnnounceTagQueued(static_cast<IIOCallback*>(this));
    return this;
}

void TGrpcTimer::OnIOCompleted(EIOStatus status)
{
    K_VERIFY(AlarmIsSet);
    // A superseded event: arm for the latest time without running the callback. No Ref here,
    // because the reference taken by the first Set is still held.
    if (NextTriggerTime.Defined()) {
        const TInstant next = *NextTriggerTime;
        NextTriggerTime.Clear();
        AnnounceTagQueued(static_cast<IIOCallback*>(this));
        Alarm.Set(&CompletionQueue, InstantToTimespec(next), static_cast<IIOCallback*>(this));
        return;
    }
    // Cleared before the callback, so that the callback can call Set and arm a new round with its
    // own reference.
    AlarmIsSet = false;
    Callback->OnIOCompleted(status);
}

TGrpcCompletionQueuePoller::TGrpcCompletionQueuePoller(grpc::CompletionQueue& completionQueue) noexcept
    : CompletionQueue(completionQueue)
{
}

void TGrpcCompletionQueuePoller::Start()
{
    Thread = std::thread([this] {
        TThread::SetCurrentThreadName("md_grpc_cq");
        void* tag = nullptr;
        bool ok = false;
        // Next blocks, and returns false only once the queue is shut down and drained. A cancelled
        // alarm arrives with ok false, hence Error.
        while (CompletionQueue.Next(&tag, &ok)) {
            AnnounceTagTaken(tag);
            try {
                static_cast<IIOCallback*>(tag)->OnIOCompleted(ok ? EIOStatus::Ok : EIOStatus::Error);
            } catch (...) {
                K_FAIL(" unexpected exception [%s]", CurrentExceptionMessage().c_str());
            }
        }
    });
}

void TGrpcCompletionQueuePoller::Join()
{
    Thread.join();
}

// The poller keeps a reference to CompletionQueue, which is declared first and so outlives it.
TGrpcCompletionQueueHost::TGrpcCompletionQueueHost()
    : Poller(CompletionQueue)
{
}

void TGrpcCompletionQueueHost::Start()
{
    Poller.Start();
}

void TGrpcCompletionQueueHost::Stop()
{
    // Must precede Join: without the shutdown the thread's loop would never end.
    CompletionQueue.Shutdown();
    Poller.Join();
}

void EnsureGrpcConfigured()
{
    std::call_once(GrpcConfigured, [] {
        const TString value = GetEnv("MD_GRPC_EXECUTOR_THREADS_LIMIT", "");
        uint64_t limit = 2;
        // "eight" and "-1" fall back to 2, while "0" is kept as 0.
        if (value.empty() || !TryFromString<uint64_t>(value, limit)) {
            limit = 2;
        }
        // The gRPC build in use sizes its executors without a settable limit: the value
        // is kept for those who ask, and nothing else changes.
        ConfiguredThreadsLimit.store(limit);
        ThreadsLimitRead.store(true);
    });
}

TMaybe<uint64_t> GrpcExecutorThreadsLimit()
{
    if (!ThreadsLimitRead.load()) {
        return Nothing();
    }
    return ConfiguredThreadsLimit.load();
}

void StartGrpcTracing()
{
    grpc_tracer_set_enabled("all", 1);
    gpr_set_log_verbosity(GPR_LOG_SEVERITY_DEBUG);
}

void FinishGrpcTracing()
{
    grpc_tracer_set_enabled("all", 0);
    gpr_set_log_verbosity(GPR_LOG_SEVERITY_ERROR);
}
}
