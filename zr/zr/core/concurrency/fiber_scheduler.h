#pragma once

// TFiberScheduler: a framework thread whose body runs callbacks on fibers. The thread's
// own stack only starts the first fiber; each fiber runs the main loop (take the next
// callback from OnExecute, run it in a fiber context). A callback that waits parks its
// fiber (YieldFiber) and the thread goes on with a resumer, idle or new fiber; a parked
// fiber is resumed (ResumeFiber) from a callback on any thread. The per-thread fiber
// context is reached only through out-of-line accessors, so a fiber that moves between
// threads always sees the context of the thread it runs on.

#include "fiber.h"
#include "thread.h"

#include <zr/zr/core/actions/callback.h>

namespace NZR::NConcurrency {

////////////////////////////////////////////////////////////////////////////////

class TFiberScheduler
    : public TThread
{
public:
    TFiberScheduler(TString threadGroupName, TString threadName, int shutdownPriority = 0);

    const TString& GetThreadGroupName() const;

    // The next callback to run; a null callback ends the thread. Runs on a fiber.
    virtual TCallback<void()> OnExecute() = 0;

protected:
    void ThreadMain() override;

private:
    const TString ThreadGroupName_;
};

////////////////////////////////////////////////////////////////////////////////

// The scheduling state of one thread.
struct TFiberContext
{
    TExceptionSafeContext ThreadContext;
    TCallback<void()> AfterSwitch;
    TFiberPtr ResumerFiber;
    TFiberPtr CurrentFiber;
    TFiberScheduler* FiberThread = nullptr;
    TIntrusivePtr<TRefCountedGauge> WaitingFibersCounter;
};

// The calling thread's context; null outside scheduler threads.
TFiberContext* TryGetFiberContext();
void SetFiberContext(TFiberContext* context);

// The running fiber; null on a thread that runs none.
TFiberPtr& CurrentFiber();
TFiberScheduler* GetFiberThread();

void SwitchFromThread(TFiberPtr fiber);
void SwitchFromFiber(TFiberPtr target);

// Parks the current fiber; `afterSwitch` runs on the fiber that takes over, once this
// fiber's stack is no longer in use. Returns when the fiber is resumed.
void YieldFiber(TCallback<void()> afterSwitch);

// From a callback on a fiber: runs the parked fiber until it gives the thread back.
void ResumeFiber(TFiberPtr fiber);

////////////////////////////////////////////////////////////////////////////////

} // namespace NZR::NConcurrency
