/*
 * Parks a fiber until a future is set, then resumes it through the chosen invoker; a thread
 * without a fiber blocks instead. The fiber yields with a continuation that subscribes to the
 * future, and the subscription hands the invoker a resume action owning the fiber. Whether that
 * action runs or is destroyed, the fiber continues after its yield, where cancelation becomes an
 * exception.
 */
#include "scheduler_api.h"
#include "private.h"
#include "fiber_scheduler.h"
#include "finalizer_thread.h"

#include <library/cpp/zr/misc/assert.h>

namespace NZR::NConcurrency {

////////////////////////////////////////////////////////////////////////////////

namespace {

// The resume action of a parked fiber. Destroyed without having run (its invoker dropped
// it), it cancels the fiber and unwinds it on the finalizer thread.
class TResumeGuard
{
public:
    TResumeGuard(TFiberPtr fiber, TCancelerPtr canceler)
        : Fiber_(std::move(fiber))
        , Canceler_(std::move(canceler))
    { }

    TResumeGuard(TResumeGuard&& other) noexcept
        : Fiber_(std::move(other.Fiber_))
        , Canceler_(std::move(other.Canceler_))
    {
        // The destructor acts on a non-null Fiber_, so a moved-from guard must be empty or it
        // would cancel a fiber it gave away.
        other.Fiber_.Reset();
        other.Canceler_.Reset();
    }

    TResumeGuard(const TResumeGuard&) = delete;
    TResumeGuard& operator=(const TResumeGuard&) = delete;
    TResumeGuard& operator=(TResumeGuard&&) = delete;

    void operator()()
    {
        ZR_VERIFY(Fiber_);
        Canceler_.Reset();
        // Emptied before the switch, so the destructor finds nothing to unwind; a second call
        // fails the check above.
        auto fiber = std::move(Fiber_);
        Fiber_.Reset();
        ResumeFiber(std::move(fiber));
    }

    ~TResumeGuard()
    {
        if (!Fiber_) {
            return;
        }
        ZR_LOG_TRACE(ConcurrencyLogger, "Unwinding fiber (TargetFiberId: %x)", Canceler_->GetId());
        // Cancel first: the resumed fiber tests IsCanceled right after its yield and must find it
        // true to throw.
        Canceler_->Run(TError("Fiber resumer is lost"));
        Canceler_.Reset();
        GetFinalizerInvoker()->Invoke(Bind</*Propagate*/ false>([fiber = std::move(Fiber_)]() mutable {
            ResumeFiber(std::move(fiber));
        }));
    }

private:
    TFiberPtr Fiber_;
    TCancelerPtr Canceler_;
};

} // namespace

void WaitUntilSet(TFuture<void> future, IInvokerPtr invoker)
{
    ZR_VERIFY(future);
    ZR_ASSERT(invoker);

    if (!CurrentFiber()) {
        // Without a fiber the caller continues on this same thread, so no other invoker could be
        // honoured.
        ZR_VERIFY(invoker == GetCurrentInvoker());
        ZR_VERIFY(invoker == GetSyncInvoker());
        ZR_VERIFY(future.Wait(TDuration::Max()));
        return;
    }

    ZR_VERIFY(invoker != GetSyncInvoker());

    GetCurrentFiberCanceler();
    auto canceler = GetCanceler();

    // A fiber already cancelled does not throw here: it passes its error to the future, still
    // yields, and throws after waking.
    if (canceler->IsCanceled()) {
        future.Cancel(canceler->GetCancelationError());
    }

    canceler->SetFuture(future);
    struct TResetFutureGuard
    {
        TCanceler* Canceler;

        ~TResetFutureGuard()
        {
            Canceler->ResetFuture();
        }
    } resetFutureGuard{canceler.Get()};

    // The continuation, the wake-up handler and the resume action bind without
    // propagation: the trace context and the propagating storage travel with the fiber.
    TCallback<void()> continuation = Bind</*Propagate*/ false>([canceler,
                                                                   invoker = std::move(invoker),
                                                                   future = std::move(future),
                                                                   fiber = CurrentFiber()]() mutable {
        // Subscribing waits until the fiber has yielded: a future already set may call the handler
        // at once, which could otherwise resume a fiber still running.
        future.Subscribe(Bind</*Propagate*/ false>([invoker = std::move(invoker),
                                                       fiber = std::move(fiber),
                                                       canceler = std::move(canceler)](const TErrorOr<void>&) mutable {
            ZR_LOG_DEBUG(ConcurrencyLogger, "Waking up fiber (TargetFiberId: %x)", canceler->GetId());
            invoker->Invoke(Bind</*Propagate*/ false>(TResumeGuard(std::move(fiber), std::move(canceler))));
        }));
    });

    TSwitchHandler::TGuard switchGuard;

    YieldFiber(std::move(continuation));

    // Tested even if the future was set normally, so cancelation wins over a ready result. The
    // lambda moved from its own copy of canceler, so this one is still valid.
    if (canceler->IsCanceled()) {
        ZR_LOG_DEBUG(ConcurrencyLogger, "Throwing fiber cancelation exception");
        throw TFiberCanceledException();
    }
}

////////////////////////////////////////////////////////////////////////////////

} // namespace NZR::NConcurrency
