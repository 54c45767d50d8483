#pragma once

// TPeriodicExecutor: runs one callback again and again on an invoker chosen by its owner:
// first after a random splay, then one period after the previous run has ended (fixed
// delay, lengthened by a random jitter), and out of band whenever asked. Two runs never
// overlap; out-of-band requests that arrive during a run make exactly one more run follow
// it. The period may change or be absent (then only out-of-band runs happen). The
// executor owns no thread: timers come from the delayed executor. A callback that throws
// is logged and the schedule goes on. All public operations are thread-safe.

#include "delayed_executor.h"

#include <zr/zr/core/actions/callback.h>
#include <zr/zr/core/actions/future.h>
#include <zr/zr/core/actions/invoker.h>

#include <library/cpp/zr/memory/ref_counted.h>
#include <library/cpp/zr/threading/spin_lock.h>

#include <util/datetime/base.h>

#include <optional>

namespace NZR::NConcurrency {

namespace NDetail {

// The pause after a run: the period, lengthened by a random 0..period*jitter minus half of
// period*jitter, never shortened (so about half of the pauses are exactly the period).
TDuration GetPeriodicExecutorDelay(TDuration period, double jitter);

} // namespace NDetail

////////////////////////////////////////////////////////////////////////////////

struct TPeriodicExecutorOptions
{
    // The pause from the end of one run to the start of the next; none: on request only.
    std::optional<TDuration> Period;
    // Upper bound of the random delay before the first run (and after a re-arming
    // SetPeriod).
    TDuration Splay;
    // Each pause is lengthened by up to Period * Jitter / 2; zero or positive.
    double Jitter = 0.0;
};

class TPeriodicExecutor
    : public TRefCounted
{
public:
    TPeriodicExecutor(
        IInvokerPtr invoker,
        TCallback<void()> callback,
        std::optional<TDuration> period = std::nullopt);

    TPeriodicExecutor(
        IInvokerPtr invoker,
        TCallback<void()> callback,
        TPeriodicExecutorOptions options);

    // Begins periodic work; a second call does nothing.
    void Start();

    // Asks for a run as soon as possible (nothing before Start).
    void ScheduleOutOfBand();

    // A shorter period re-arms the pending timer at once (unless a run is in progress);
    // an equal or longer one applies from the next run's end; none stops periodic runs
    // after the pending timer.
    void SetPeriod(std::optional<TDuration> period);

private:
    const IInvokerPtr Invoker_;
    const TCallback<void()> Callback_;
    TPeriodicExecutorOptions Options_;

    // Guards Options_.Period and everything below.
    NThreading::TSpinLock SpinLock_;
    bool Started_ = false;
    // A run is in progress, from its start until its cleanup has finished.
    bool Busy_ = false;
    bool OutOfBandPending_ = false;
    // The callback itself is running: set with Busy_, cleared as the cleanup begins.
    bool CallbackRunning_ = false;
    // The canceler of the fiber that runs the callback, during a run.
    TCallback<void(const TError&)> RunCanceler_;
    TDelayedExecutorCookie TimerCookie_;
    // When present at the start of a run, replaced by a new promise; when present at its
    // end, set.
    TPromise<void> RunEndPromise_;
    // When present at the start of a run, taken over by it and set when it ends.
    TPromise<void> NextRunPromise_;

    void PostDelayedCallback(TDuration delay);
    void OnTimer(bool aborted);
    void PostCallback();
    void OnCallbackSuccess();
    void OnCallbackFailure();
    // `runPromise` is what the run took over from NextRunPromise_.
    void RunCleanup(TPromise<void> runPromise, bool aborted);
    TDuration NextDelay();
};

using TPeriodicExecutorPtr = TIntrusivePtr<TPeriodicExecutor>;

////////////////////////////////////////////////////////////////////////////////

} // namespace NZR::NConcurrency
