#include "action_queue.h"

#include "single_queue_scheduler_thread.h"

#include <zr/zr/core/misc/shutdown.h>

#include <library/cpp/zr/string/format.h>

#include <atomic>

namespace NZR::NConcurrency {

////////////////////////////////////////////////////////////////////////////////

namespace NTesting {

std::atomic<void (*)(const TString& threadName)> ActionQueueShutdownHook = nullptr;

} // namespace NTesting

////////////////////////////////////////////////////////////////////////////////

class TActionQueue::TImpl
    : public TRefCounted
{
public:
    explicit TImpl(const TString& threadName)
        : CallbackEventCount_(New<NThreading::TEventCount>())
        , Queue_(New<TMpscInvokerQueue>(CallbackEventCount_, GetThreadTags(threadName)))
        , Invoker_(Queue_)
        , Thread_(New<TMpscSingleQueueSchedulerThread>(Queue_, CallbackEventCount_, threadName, threadName, 0))
        // Through a weak pointer: the registration does not keep the queue alive, and once
        // the queue is gone the callback does nothing. Null when shutdown has begun.
        , ShutdownCookie_(RegisterShutdownCallback(
              Format("ActionQueue(%v)", threadName),
              Bind(&TImpl::Shutdown, MakeWeak(this), /*graceful*/ false),
              /*priority*/ 100))
        , FinalizerInvoker_(GetFinalizerInvoker())
    { }

    ~TImpl()
    {
        Shutdown(false);
    }

    const IInvokerPtr& GetInvoker()
    {
        EnsureStarted();
        return Invoker_;
    }

    void Shutdown(bool graceful)
    {
        // Before the once-only check: a caller that loses it must not return while the
        // winner has yet to shut the queue down.
        Queue_->Shutdown();
        if (Stopped_.exchange(true)) {
            return;
        }
        if (auto hook = NTesting::ActionQueueShutdownHook.load()) {
            hook(Thread_->GetThreadName());
        }
        FinalizerInvoker_->Invoke([graceful, thread = Thread_, queue = Queue_] {
            thread->Stop(graceful);
            queue->DrainConsumer();
        });
        FinalizerInvoker_.Reset();
    }

private:
    const TIntrusivePtr<NThreading::TEventCount> CallbackEventCount_;
    const TMpscInvokerQueuePtr Queue_;
    const IInvokerPtr Invoker_;
    const TMpscSingleQueueSchedulerThreadPtr Thread_;
    // Released with the queue, which unregisters its shutdown callback.
    const TIntrusivePtr<TRefCounted> ShutdownCookie_;
    std::atomic<bool> Started_ = false;
    std::atomic<bool> Stopped_ = false;
    IInvokerPtr FinalizerInvoker_;

    void EnsureStarted()
    {
        if (Started_.load(std::memory_order_relaxed)) {
            return;
        }
        if (Started_.exchange(true)) {
            return;
        }
        Thread_->Start();
    }
};

////////////////////////////////////////////////////////////////////////////////

TActionQueue::TActionQueue(TString threadName)
    : Impl_(New<TImpl>(threadName))
{ }

TActionQueue::~TActionQueue() = default;

const IInvokerPtr& TActionQueue::GetInvoker()
{
    return Impl_->GetInvoker();
}

void TActionQueue::Shutdown(bool graceful)
{
    Impl_->Shutdown(graceful);
}

////////////////////////////////////////////////////////////////////////////////

} // namespace NZR::NConcurrency
