#pragma once

// The thin layer between gRPC's completion-queue interface and the client: completion
// callbacks that serve as the tags of queued operations, a manual event any thread can
// post onto a queue, a re-armable timer, and the thread that takes events off a queue
// and runs their callbacks, one at a time.
//
//   TGrpcCompletionQueueHost host;
//   host.Start();                                      // thread "md_grpc_cq"
//   TGrpcNotification wake(host.GetCompletionQueue(), MakeIOCallback(this, &TMe::OnWake));
//   wake.Trigger();                                    // from any thread; coalesced
//   ...
//   host.Stop();                                       // after every queued event ran
//
// Every queued operation holds one reference on its owner (IIOCallback::Ref) from the
// moment it is queued until its callback has run, so an owner can wait for its
// operations to drain before it goes away. An exception that escapes a callback stops
// the process.

#include <util/datetime/base.h>
#include <util/generic/maybe.h>
#include <util/generic/ptr.h>

#include <grpc/support/time.h>
#include <grpcpp/alarm.h>
#include <grpcpp/completion_queue.h>

#include <atomic>
#include <cstdint>
#include <thread>
#include <utility>

#if defined(K_SANITIZER_THREAD)
#include <sanitizer/tsan_interface.h>
#endif

namespace NMeldrin {
// gRPC hands a tag from the thread that queues an operation to the thread that takes
// its event off the queue; the library's own synchronisation is not visible to
// ThreadSanitizer, so the hand-over is declared: release when a tag is queued, acquire
// when it is taken.
inline void AnnounceTagQueued([[maybe_unused]] const void* tag) noexcept
{
#if defined(K_SANITIZER_THREAD)
    __tsan_release(const_cast<void*>(tag));
#endif
}

inline void AnnounceTagTaken([[maybe_unused]] const void* tag) noexcept
{
#if defined(K_SANITIZER_THREAD)
    __tsan_acquire(const_cast<void*>(tag));
#endif
}

enum class EIOStatus
{
    Ok = 0,
    Error = 1,
};

class IIOCallback
{
public:
    virtual ~IIOCallback() = default;

    // Takes a reference on whatever keeps the owner alive and returns the tag to hand
    // to gRPC (the callback itself).
    virtual IIOCallback* Ref() = 0;
    // Runs when the operation's event is taken off the queue; releases that reference.
    virtual void OnIOCompleted(EIOStatus status) = 0;
};

template <class TCallback, class TCounter>
class TIOCallback : public IIOCallback
{
public:
    TIOCallback(TCallback&& callback, TCounter* counter)
        : Callback(std::move(callback))
        , Counter(counter)
    {
    }

    IIOCallback* Ref() override
    {
        Counter->Ref();
        AnnounceTagQueued(this);
        return this;
    }

    void OnIOCompleted(EIOStatus status) override
    {
        TCounter* counter = Counter;
        Callback(status);
        // Last: the release may destroy the owner and this callback with it.
        counter->UnRef();
    }

private:
    TCallback Callback;
    TCounter* Counter;
};

template <class TCallback, class TCounter>
THolder<IIOCallback> MakeIOCallback(TCallback&& callback, TCounter* counter)
{
    return MakeHolder<TIOCallback<std::decay_t<TCallback>, TCounter>>(std::forward<TCallback>(callback), counter);
}

template <class T, class TCounter = T>
THolder<IIOCallback> MakeIOCallback(T* instance, void (T::*method)(EIOStatus), TCounter* counter = nullptr)
{
    TCounter* c = counter ? counter : instance;
    return MakeIOCallback([instance, method](EIOStatus status) { (instance->*method)(status); }, c);
}

gpr_timespec InstantToTimespec(TInstant instant) noexcept;

// A manual event posted onto a queue from any thread. Triggers are coalesced while an
// event is queued; a Trigger made while the callback runs posts a new one. Must not be
// triggered after the queue's shutdown, nor destroyed while an event is queued.
class TGrpcNotification : private IIOCallback
{
public:
    TGrpcNotification(grpc::CompletionQueue& completionQueue, THolder<IIOCallback>&& callback);
    ~TGrpcNotification() override;

    void Trigger();

private:
    IIOCallback* Ref() override;
    void OnIOCompleted(EIOStatus status) override;

    grpc::CompletionQueue& CompletionQueue;
    THolder<IIOCallback> Callback;
    // Posts the event: an alarm at a past deadline on the queue.
    grpc::Alarm Completion;
    std::atomic<bool> InQueue = false;
};

// A re-armable timer on a queue. However many times Set is called while it is armed,
// the callback runs once, at the last time set (Ok); a Cancel that reaches an armed
// timer makes it run once with Error. Not synchronised: set it first from the thread
// that made it, afterwards only from the queue's thread.
class TGrpcTimer : public IIOCallback
{
public:
    TGrpcTimer(grpc::CompletionQueue& completionQueue, THolder<IIOCallback>&& callback);

    void Set(TInstant triggerTime);
    void Cancel();

    IIOCallback* Ref() override;
    void OnIOCompleted(EIOStatus status) override;

private:
    grpc::CompletionQueue& CompletionQueue;
    THolder<IIOCallback> Callback;
    grpc::Alarm Alarm;
    bool AlarmIsSet = false;
    TMaybe<TInstant> NextTriggerTime;
};

// The thread that takes events off a queue until it is shut down and drained.
class TGrpcCompletionQueuePoller
{
public:
    explicit TGrpcCompletionQueuePoller(grpc::CompletionQueue& completionQueue) noexcept;

    // Throws std::system_error when the thread cannot be created.
    void Start();
    void Join();

private:
    grpc::CompletionQueue& CompletionQueue;
    std::thread Thread;
};

// A queue with its poller. Stop shuts the queue down and returns after every queued
// event has reached its callback. Must be stopped before it is destroyed.
class TGrpcCompletionQueueHost
{
public:
    TGrpcCompletionQueueHost();

    void Start();
    void Stop();
    grpc::CompletionQueue& GetCompletionQueue() noexcept
    {
        return CompletionQueue;
    }

private:
    grpc::CompletionQueue CompletionQueue;
    TGrpcCompletionQueuePoller Poller;
};

// One-time process-wide set-up: reads MD_GRPC_EXECUTOR_THREADS_LIMIT (missing, empty or
// unreadable: 2; 0: no cap). The gRPC build in use has no executor thread limit to set,
// so the value is only kept (GrpcExecutorThreadsLimit).
void EnsureGrpcConfigured();
// The limit read by EnsureGrpcConfigured, empty before it ran.
TMaybe<uint64_t> GrpcExecutorThreadsLimit();

// gRPC's own tracing: every tracer and debug verbosity, or none and error verbosity.
void StartGrpcTracing();
void FinishGrpcTracing();
}
