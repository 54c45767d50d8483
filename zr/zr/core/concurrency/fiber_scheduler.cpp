/*
 * Moves control between a scheduler thread's own stack and the fibers that run its callbacks. The
 * thread installs its context and switches into a first fiber, whose main loop runs callbacks
 * until OnExecute returns null. A waiting callback hands the thread to another fiber, and resuming
 * it lends it the resuming fiber's thread until it parks again or finishes. Each switch has one
 * slot for an action that runs on the receiving side, so the slot is filled before the switch and
 * emptied before the next one.
 */
#include "fiber_scheduler.h"
#include "private.h"
#include "context_switch.h"
#include "propagating_storage.h"

#include <library/cpp/zr/misc/assert.h>
#include <zr/zr/core/misc/error.h>

#include <exception>

namespace NZR::NConcurrency {

////////////////////////////////////////////////////////////////////////////////

namespace {

thread_local TFiberContext* FiberContext = nullptr;

// Every access goes through this out-of-line accessor: a fiber may leave one thread and
// resume on another, so the thread-local slot must be looked up anew after each switch.
__attribute__((noipa)) TFiberContext*& FiberContextSlot()
{
    return FiberContext;
}

TFiberContext* GetFiberContextChecked()
{
    auto* context = FiberContextSlot();
    ZR_VERIFY(context);
    return context;
}

TFiberPtr& NullFiberPtr()
{
    // Allocated once and not freed, so the reference stays valid late in process exit. It is
    // shared by all threads without a context and must stay null.
    static auto* nullFiber = new TFiberPtr();
    return *nullFiber;
}

TExceptionSafeContext* ThreadContext()
{
    return &GetFiberContextChecked()->ThreadContext;
}

TCallback<void()>& AfterSwitch()
{
    return GetFiberContextChecked()->AfterSwitch;
}

void SetAfterSwitch(TCallback<void()>&& action)
{
    // There is one slot per thread; a second action would overwrite a first that has not run yet.
    ZR_VERIFY(!AfterSwitch());
    AfterSwitch() = std::move(action);
}

TFiberPtr& ResumerFiber()
{
    return GetFiberContextChecked()->ResumerFiber;
}

TIntrusivePtr<TRefCountedGauge> GetWaitingFibersCounter()
{
    return GetFiberContextChecked()->WaitingFibersCounter;
}

void RunAfterSwitch()
{
    // The slot is emptied first, so the action runs with it free, and whatever the action captured
    // is released on this stack.
    auto action = std::move(AfterSwitch());
    AfterSwitch().Reset();
    if (action) {
        ZR_VERIFY(!AfterSwitch());
        action();
    }
}

void SwitchImpl(TExceptionSafeContext* from, TExceptionSafeContext* to)
{
    // Returns when something switches back to `from`; the action run next was set by that later
    // switch, not by this caller.
    from->SwitchTo(to);
    // Possibly on another thread now.
    RunAfterSwitch();
    ZR_VERIFY(!AfterSwitch());
}

void FiberMain()
{
    TFiberProfiler::Get()->OnFiberCreated();
    ZR_LOG_DEBUG(ConcurrencyLogger, "Fiber started");

    // A raw pointer, because a strong reference held on the fiber's own stack would keep the fiber
    // alive.
    auto* currentFiber = CurrentFiber().Get();

    // The thread is looked up on each pass, since the last callback may have resumed on a
    // different one.
    while (GetFiberThread()) {
        ZR_VERIFY(!ResumerFiber());

        TCallback<void()> callback;
        {
            TNullPropagatingStorageGuard nullPropagatingStorageGuard;
            callback = GetFiberThread()->OnExecute();
        }

        if (!callback) {
            break;
        }

        try {
            RunInFiberContext(std::move(callback));
        } catch (const TFiberCanceledException&) {
            // The callback was cancelled while it waited; go on with the next one.
        }

        if (ResumerFiber()) {
            // Resumed and finished: park in the idle pool and give the thread back.
            ZR_VERIFY(currentFiber);
            // Pooling is put off until this stack is left; otherwise another thread could dequeue
            // the fiber and enter it while it still runs. The captured reference also keeps the
            // fiber alive across the switch.
            SetAfterSwitch(Bind</*Propagate*/ false>([fiber = TFiberPtr(currentFiber)]() mutable {
                TFiberManager::Get()->EnqueueIdleFiber(std::move(fiber));
            }));
            auto resumer = std::move(ResumerFiber());
            ResumerFiber().Reset();
            SwitchFromFiber(std::move(resumer));
        }
    }

    ZR_LOG_DEBUG(ConcurrencyLogger, "Fiber finished");

    // The last reference must not die on the fiber's own stack.
    SetAfterSwitch(Bind</*Propagate*/ false>([fiber = TFiberPtr(currentFiber)]() mutable {
        fiber.Reset();
    }));
}

} // namespace

////////////////////////////////////////////////////////////////////////////////

TFiberContext* TryGetFiberContext()
{
    return FiberContextSlot();
}

void SetFiberContext(TFiberContext* context)
{
    FiberContextSlot() = context;
}

TFiberPtr& CurrentFiber()
{
    auto* context = FiberContextSlot();
    return context ? context->CurrentFiber : NullFiberPtr();
}

TFiberScheduler* GetFiberThread()
{
    return GetFiberContextChecked()->FiberThread;
}

void SwitchFromThread(TFiberPtr fiber)
{
    ZR_VERIFY(!CurrentFiber());
    auto* context = fiber->GetContext();
    CurrentFiber() = std::move(fiber);
    SwitchImpl(ThreadContext(), context);
    ZR_VERIFY(!CurrentFiber());
}

void SwitchFromFiber(TFiberPtr target)
{
    auto* currentFiber = CurrentFiber().Get();
    ZR_VERIFY(currentFiber);

    auto* from = currentFiber->GetContext();
    auto* to = target ? target->GetContext() : ThreadContext();

    // The slot's own reference is overwritten below, so a second one must exist or the running
    // fiber would be destroyed under its own feet.
    ZR_VERIFY(currentFiber->GetRefCount() > 1);

    CurrentFiber() = std::move(target);
    SwitchImpl(from, to);
}

void TFiber::DoRunNaked()
{
    // A first entry does not return through SwitchImpl, so the action left by the previous fiber
    // has to be run here.
    RunAfterSwitch();

    ZR_VERIFY(!Terminated_);

    FiberMain();

    Terminated_ = true;

    SwitchFromFiber(nullptr);

    ZR_ABORT();
}

void YieldFiber(TCallback<void()> afterSwitch)
{
    ZR_VERIFY(CurrentFiber());

    SetAfterSwitch(std::move(afterSwitch));

    // The resumer goes first because it is suspended inside ResumeFiber, which expects the slot to
    // be empty when it gets control back.
    auto target = std::move(ResumerFiber());
    ResumerFiber().Reset();
    ZR_ASSERT(!ResumerFiber());

    if (!target) {
        target = TFiberManager::Get()->TryDequeueIdleFiber();
    }
    if (!target) {
        target = New<TFiber>();
    }

    // Kept in a local because the fiber may wake on another thread, and the decrement must reach
    // the gauge that was incremented.
    auto waitingFibersCounter = GetWaitingFibersCounter();
    if (waitingFibersCounter) {
        waitingFibersCounter->Increment(1);
    }

    SwitchFromFiber(std::move(target));

    ZR_VERIFY(ResumerFiber());

    if (waitingFibersCounter) {
        waitingFibersCounter->Increment(-1);
    }
}

void ResumeFiber(TFiberPtr fiber)
{
    ZR_VERIFY(CurrentFiber());
    // Besides naming whom to return to, this copy is the second reference that SwitchFromFiber
    // demands.
    ResumerFiber() = CurrentFiber();
    SwitchFromFiber(std::move(fiber));
    ZR_VERIFY(!ResumerFiber());
}

////////////////////////////////////////////////////////////////////////////////

TFiberScheduler::TFiberScheduler(TString threadGroupName, TString threadName, int shutdownPriority)
    : TThread(std::move(threadName), shutdownPriority)
    , ThreadGroupName_(std::move(threadGroupName))
{ }

const TString& TFiberScheduler::GetThreadGroupName() const
{
    return ThreadGroupName_;
}

void TFiberScheduler::ThreadMain()
{
    auto strongThis = MakeStrong(this);

    try {
        ZR_LOG_DEBUG(ConcurrencyLogger, "Thread started (Name: %v)", GetThreadName());

        TFiberContext fiberContext;
        fiberContext.FiberThread = this;
        auto profiler = NProfiling::TProfiler("/action_queue", "zr")
                            .WithTag("thread", ThreadGroupName_)
                            .WithHot(true);
        fiberContext.WaitingFibersCounter = New<TRefCountedGauge>(profiler);

        // The context lives on this stack. The guard is declared after it, so the slot is cleared
        // before the context is destroyed, also when an exception leaves the block.
        SetFiberContext(&fiberContext);
        struct TResetGuard
        {
            ~TResetGuard()
            {
                SetFiberContext(nullptr);
            }
        } resetGuard;

        // Returns once a main loop on this thread ends, which may be that of a different fiber
        // than the one started here.
        SwitchFromThread(New<TFiber>());

        ZR_LOG_DEBUG(ConcurrencyLogger, "Thread stopped (Name: %v)", GetThreadName());
    } catch (const std::exception& ex) {
        fprintf(stderr, "Unhandled exception in executor thread (Name: %s)\n%s\n",
            GetThreadName().c_str(),
            ToString(TError(ex)).c_str());
        ZR_ABORT();
    }
}

////////////////////////////////////////////////////////////////////////////////

} // namespace NZR::NConcurrency
