/*
 * Keeps a queue and the thread that serves it in one leaky singleton, built on the first call to
 * any of the free functions below. Callers get only the queue, as an invoker, and its thread runs
 * what they hand over until the registered callback or ShutdownFinalizerThread stops it.
 */
#include "finalizer_thread.h"
#include "single_queue_scheduler_thread.h"

#include <zr/zr/core/misc/shutdown.h>

#include <library/cpp/zr/memory/leaky_singleton.h>

namespace NZR::NConcurrency {

////////////////////////////////////////////////////////////////////////////////

class TFinalizerManager
{
public:
    static TFinalizerManager* Get()
    {
        return LeakySingleton<TFinalizerManager>();
    }

    const IInvokerPtr& GetInvoker() const
    {
        return Invoker_;
    }

    void Shutdown()
    {
        Thread_->Stop(true);
    }

private:
    DECLARE_LEAKY_SINGLETON_FRIEND()

    const TIntrusivePtr<NThreading::TEventCount> EventCount_ = New<NThreading::TEventCount>();
    const TString ThreadName_ = "Finalizer";
    // Members are initialized in declaration order, so the event count and the name must stay
    // above the queue, and the queue above the thread.
    const TMpscInvokerQueuePtr Queue_ = New<TMpscInvokerQueue>(EventCount_, GetThreadTags(ThreadName_));
    const IInvokerPtr Invoker_ = Queue_;
    const TMpscSingleQueueSchedulerThreadPtr Thread_ = New<TMpscSingleQueueSchedulerThread>(
        Queue_,
        EventCount_,
        ThreadName_,
        ThreadName_,
        -201);
    TIntrusivePtr<TRefCounted> ShutdownCookie_;

    TFinalizerManager()
    {
        ShutdownCookie_ = RegisterShutdownCallback(
            "FinalizerManager",
            [this] { Shutdown(); },
            -200);
        Thread_->Start();
    }
};

const IInvokerPtr& GetFinalizerInvoker()
{
    return TFinalizerManager::Get()->GetInvoker();
}

void ShutdownFinalizerThread()
{
    // Get builds the manager if nobody has asked for it yet, so the thread may start here just to
    // be stopped.
    TFinalizerManager::Get()->Shutdown();
}

////////////////////////////////////////////////////////////////////////////////

} // namespace NZR::NConcurrency

namespace NZR {

////////////////////////////////////////////////////////////////////////////////

// Replaces the plain-thread fallback of the actions library wherever fibers are linked in.
IInvokerPtr GetFinalizerInvoker()
{
    // Unqualified, the name would find this very function and recurse.
    return NConcurrency::GetFinalizerInvoker();
}

////////////////////////////////////////////////////////////////////////////////

} // namespace NZR
