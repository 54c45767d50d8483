#pragma once

// TDelayedExecutor: the process-wide timer. Submit hands over a callback and a delay (or a
// deadline) and returns a cookie; once due, the callback is invoked on the chosen invoker
// (or on the "DelayedExecutor" action queue) with aborted = false. When the executor stops
// at process shutdown, or cannot start, pending callbacks run with aborted = true.
// CancelAndClear drops a callback that has not been taken yet. Each callback is run or
// dropped exactly once. All operations are thread-safe and take no lock; the one
// "DelayedPoller" thread keeps the deadlines.

#include <zr/zr/core/actions/callback.h>
#include <zr/zr/core/actions/invoker.h>

#include <util/datetime/base.h>

#include <atomic>
#include <optional>
#include <set>

namespace NZR::NConcurrency {

////////////////////////////////////////////////////////////////////////////////

namespace NDetail {

struct TDelayedExecutorEntry;
using TDelayedExecutorEntryPtr = TIntrusivePtr<TDelayedExecutorEntry>;

// Earlier deadline first; equal deadlines by address.
struct TDelayedExecutorEntryComparer
{
    bool operator()(const TDelayedExecutorEntryPtr& lhs, const TDelayedExecutorEntryPtr& rhs) const;
};

using TDelayedExecutorEntrySet = std::set<TDelayedExecutorEntryPtr, TDelayedExecutorEntryComparer>;

// One submission; shared by the cookie and the poller.
struct TDelayedExecutorEntry
    : public TRefCounted
{
    using TComparer = TDelayedExecutorEntryComparer;

    TDelayedExecutorEntry(TCallback<void(bool)> callback, TInstant deadline, IInvokerPtr invoker);

    TCallback<void(bool)> Callback;
    std::atomic<bool> CallbackTaken = false;
    TInstant Deadline;
    IInvokerPtr Invoker;

    // The poller thread's alone.
    bool Canceled = false;
    std::optional<TDelayedExecutorEntrySet::iterator> Iterator;
};

class TDelayedExecutorImpl;

} // namespace NDetail

using TDelayedExecutorCookie = NDetail::TDelayedExecutorEntryPtr;

////////////////////////////////////////////////////////////////////////////////

class TDelayedExecutor
{
public:
    // The deadline is now plus `delay`, saturating. A null invoker means the
    // "DelayedExecutor" action queue.
    static TDelayedExecutorCookie Submit(
        TCallback<void(bool)> callback,
        TDuration delay,
        IInvokerPtr invoker = nullptr);
    static TDelayedExecutorCookie Submit(
        TCallback<void(bool)> callback,
        TInstant deadline,
        IInvokerPtr invoker = nullptr);

    // Drops the callback unless it was taken already; the cookie is null afterwards.
    static void CancelAndClear(TDelayedExecutorCookie& cookie);
};

////////////////////////////////////////////////////////////////////////////////

} // namespace NZR::NConcurrency
