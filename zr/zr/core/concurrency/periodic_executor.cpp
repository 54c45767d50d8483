/*
 * Drives a callback through a loop of timer, invoker and cleanup. A timer posts a run to the
 * invoker; the run marks the executor busy, calls the callback and ends in a cleanup that arms the
 * next timer or posts a requested run straight away. A run that the invoker drops re-arms the
 * timer instead. The spin lock guards the shared state but is released before the callback is
 * called, the promises are set or a run is posted. Timers and posted runs hold weak references, so
 * they do not keep the executor alive.
 */
#include "periodic_executor.h"
#include "private.h"

#include "context_switch.h"
#include "delayed_executor.h"

#include <library/cpp/zr/misc/assert.h>
#include <zr/zr/core/misc/error.h>
#include <zr/zr/core/utilex/random.h>

#include <library/cpp/zr/logging/logger.h>

#include <util/system/guard.h>

namespace NZR::NConcurrency {

////////////////////////////////////////////////////////////////////////////////

TPeriodicExecutor::TPeriodicExecutor(
    IInvokerPtr invoker,
    TCallback<void()> callback,
    std::optional<TDuration> period)
    : TPeriodicExecutor(
          std::move(invoker),
          std::move(callback),
          TPeriodicExecutorOptions{
              .Period = period,
              .Splay = TDuration::Zero(),
              .Jitter = 0.0,
          })
{ }

TPeriodicExecutor::TPeriodicExecutor(
    IInvokerPtr invoker,
    TCallback<void()> callback,
    TPeriodicExecutorOptions options)
    : Invoker_(std::move(invoker))
    , Callback_(std::move(callback))
    , Options_(options)
    , SpinLock_(::TSourceLocation(__FILE__, __LINE__))
{
    ZR_VERIFY(Invoker_);
    ZR_VERIFY(Callback_);
}

void TPeriodicExecutor::Start()
{
    auto guard = Guard(SpinLock_);

    if (Started_) {
        return;
    }
    NextRunPromise_.Reset();
    RunEndPromise_.Reset();
    Started_ = true;

    if (Options_.Period) {
        PostDelayedCallback(RandomDuration(Options_.Splay));
    }
}

void TPeriodicExecutor::ScheduleOutOfBand()
{
    {
        auto guard = Guard(SpinLock_);
        if (!Started_) {
            return;
        }
        if (Busy_) {
            // A flag, not a counter: three requests during one run leave a single follow-up, which
            // RunCleanup posts.
            OutOfBandPending_ = true;
            return;
        }
    }

    PostCallback();
}

void TPeriodicExecutor::SetPeriod(std::optional<TDuration> period)
{
    auto guard = Guard(SpinLock_);

    // Going from 100 s to 10 ms while idle replaces the pending timer, as does going from no
    // period to some period. During a run nothing is armed here, because the cleanup will read the
    // new period itself.
    if (Started_ && period && (!Options_.Period || *period < *Options_.Period) && !Busy_) {
        PostDelayedCallback(RandomDuration(Options_.Splay));
    }

    // Stored last, since the check above compares against the old period.
    Options_.Period = period;
}

// Replaces the pending timer, so at most one is remembered in TimerCookie_; the caller must hold
// SpinLock_, which guards that cookie.
void TPeriodicExecutor::PostDelayedCallback(TDuration delay)
{
    ZR_VERIFY((SpinLock_).IsLocked());
    TDelayedExecutor::CancelAndClear(TimerCookie_);
    TimerCookie_ = TDelayedExecutor::Submit(
        Bind(&TPeriodicExecutor::OnTimer, MakeWeak(this)),
        delay,
        GetSyncInvoker());
}

void TPeriodicExecutor::OnTimer(bool aborted)
{
    if (aborted) {
        return;
    }
    PostCallback();
}

// Call without SpinLock_: an invoker that runs or drops the work at once enters a handler that
// takes this lock.
void TPeriodicExecutor::PostCallback()
{
    auto weakThis = MakeWeak(this);
    GuardedInvoke(
        Invoker_,
        Bind(&TPeriodicExecutor::OnCallbackSuccess, weakThis),
        Bind(&TPeriodicExecutor::OnCallbackFailure, weakThis));
}

void TPeriodicExecutor::OnCallbackSuccess()
{
    TPromise<void> runPromise;
    {
        auto guard = Guard(SpinLock_);
        // Several posts may be queued together, say a timer's and a request's. One that arrives
        // while another run is in progress gives way here, which keeps runs from overlapping.
        if (!Started_ || Busy_) {
            return;
        }
        Busy_ = true;
        CallbackRunning_ = true;
        RunCanceler_ = GetCurrentFiberCanceler();
        // Whatever started this run, the periodic schedule restarts from its end.
        TDelayedExecutor::CancelAndClear(TimerCookie_);
        runPromise = std::move(NextRunPromise_);
        NextRunPromise_.Reset();
        if (RunEndPromise_) {
            RunEndPromise_ = NewPromise<void>();
        }
    }

    try {
        // Called without the lock, so the callback may itself use SetPeriod or ScheduleOutOfBand.
        Callback_();
    } catch (const TFiberCanceledException&) {
        // Finish the run later, off the cancelled fiber; keep the executor alive till then.
        TDelayedExecutor::Submit(
            Bind([this_ = TIntrusivePtr<TPeriodicExecutor>(this), runPromise](bool aborted) {
                this_->RunCleanup(runPromise, aborted);
            }),
            TDuration::Zero());
        throw;
    } catch (const std::exception& ex) {
        // A failing run must not stop the schedule: the next run follows as usual.
        ZR_LOG_ERROR(ConcurrencyLogger, TError(ex), "Periodic callback failed");
    } catch (...) {
        ZR_LOG_ERROR(ConcurrencyLogger, "Periodic callback failed with an unknown exception");
    }

    RunCleanup(std::move(runPromise), /*aborted*/ false);
}

void TPeriodicExecutor::RunCleanup(TPromise<void> runPromise, bool aborted)
{
    if (aborted) {
        return;
    }

    TPromise<void> runEndPromise;
    TCallback<void(const TError&)> runCanceler;
    {
        auto guard = Guard(SpinLock_);
        runEndPromise = RunEndPromise_;
        CallbackRunning_ = false;
        // Released once the lock is, as the promises are set: neither under the lock.
        runCanceler = std::move(RunCanceler_);
        RunCanceler_.Reset();
    }

    // Busy_ stays true while the promises are set: a request made by one of their subscribers is
    // recorded as pending and picked up below, instead of starting an overlapping run.
    if (runEndPromise) {
        runEndPromise.TrySet();
    }
    if (runPromise) {
        runPromise.TrySet();
    }

    bool postCallback = false;
    {
        auto guard = Guard(SpinLock_);

        ZR_VERIFY(Busy_);
        Busy_ = false;

        if (Started_) {
            // A pending request takes precedence over the timer. None is armed in that case; the
            // requested run arms it in its own cleanup, or OnCallbackFailure does if that run is
            // dropped.
            if (OutOfBandPending_) {
                OutOfBandPending_ = false;
                postCallback = true;
            } else if (Options_.Period) {
                PostDelayedCallback(NextDelay());
            }
        }
    }

    if (postCallback) {
        PostCallback();
    }
}

// The dropped run never set Busy_, so there is nothing to clean up; only the next attempt has to
// be armed.
void TPeriodicExecutor::OnCallbackFailure()
{
    auto guard = Guard(SpinLock_);
    if (Started_ && Options_.Period) {
        PostDelayedCallback(NextDelay());
    }
}

// Callers hold SpinLock_ and have checked that a period is present, as it is dereferenced here.
TDuration TPeriodicExecutor::NextDelay()
{
    return NDetail::GetPeriodicExecutorDelay(*Options_.Period, Options_.Jitter);
}

TDuration NDetail::GetPeriodicExecutorDelay(TDuration period, double jitter)
{
    if (jitter == 0.0) {
        return period;
    }
    auto randomPart = RandomDuration(period) * jitter;
    // With a period of 10 s and jitter 0.2, the random part is up to 2 s and the half is 1 s. A
    // draw of 1.7 s gives 10.7 s; a draw of 0.5 s saturates to zero and gives 10 s. The
    // parentheses below matter: adding the period first would give 9.5 s for the second draw.
    auto halfJitter = period * jitter / 2.0;
    // Duration subtraction saturates at zero.
    return period + (randomPart - halfJitter);
}

////////////////////////////////////////////////////////////////////////////////

} // namespace NZR::NConcurrency
