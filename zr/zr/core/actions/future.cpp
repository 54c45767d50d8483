/*
 * Implements the shared state that joins promises to futures: the result, its subscribers, the
 * cancel handlers and the reference counts. The promises together hold one future reference, and
 * the futures together hold one cancelable reference, so losing the last of one kind steps down to
 * the next. Set_ and Canceled_ are also read without SpinLock_ as a fast path, so the result and
 * the cancelation error must be written before them. Losing the last promise with nobody watching
 * only marks the state, and later readers turn that mark into an error.
 */
#include "future.h"

namespace NZR {
namespace NDetail {

////////////////////////////////////////////////////////////////////////////////

TError MakeCanceledError(const TError& error)
{
    return TError(EErrorCode::Canceled, "Operation canceled") << error;
}

TError MakeAbandonedError()
{
    return TError(EErrorCode::Canceled, "Promise abandoned");
}

////////////////////////////////////////////////////////////////////////////////

TFutureState<void>::TFutureState(int promiseRefCount, int futureRefCount, int cancelableRefCount) noexcept
    : TCancelableStateBase(/*wellKnown*/ false, cancelableRefCount)
    , PromiseRefCount_(promiseRefCount)
    , FutureRefCount_(futureRefCount)
    , Set_(false)
{ }

// Makes a state that is set from birth. With wellKnown true, the future counts are not touched
// afterwards.
TFutureState<void>::TFutureState(
    bool wellKnown,
    int promiseRefCount,
    int futureRefCount,
    int cancelableRefCount,
    TError&& value) noexcept
    : TCancelableStateBase(wellKnown, cancelableRefCount)
    , PromiseRefCount_(promiseRefCount)
    , FutureRefCount_(futureRefCount)
    , Set_(true)
    , VoidResult_(std::move(value))
{ }

void TFutureState<void>::RefFuture() noexcept
{
    if (WellKnown_) {
        return;
    }
    auto oldCount = FutureRefCount_.fetch_add(1);
    ZR_ASSERT(oldCount > 0);
}

void TFutureState<void>::UnrefFuture() noexcept
{
    if (WellKnown_) {
        return;
    }
    auto oldCount = FutureRefCount_.fetch_sub(1);
    ZR_ASSERT(oldCount > 0);
    if (oldCount == 1) {
        OnLastFutureRefLost();
    }
}

// Takes a future reference only while one still exists. A plain increment could raise the count
// from 0 to 1 on a state whose result is already being released; the loop adds one only to a
// nonzero count, and a failed exchange reloads oldCount.
bool TFutureState<void>::TryRefFuture() noexcept
{
    if (WellKnown_) {
        return true;
    }
    auto oldCount = FutureRefCount_.load();
    while (true) {
        if (oldCount == 0) {
            return false;
        }
        if (FutureRefCount_.compare_exchange_weak(oldCount, oldCount + 1)) {
            return true;
        }
    }
}

void TFutureState<void>::RefPromise() noexcept
{
    ZR_ASSERT(!WellKnown_);
    auto oldCount = PromiseRefCount_.fetch_add(1);
    // The future count is positive here because live promises hold one future reference between
    // them.
    ZR_ASSERT(oldCount > 0 && FutureRefCount_ > 0);
}

void TFutureState<void>::UnrefPromise() noexcept
{
    ZR_ASSERT(!WellKnown_);
    auto oldCount = PromiseRefCount_.fetch_sub(1);
    ZR_ASSERT(oldCount > 0);
    if (oldCount == 1) {
        OnLastPromiseRefLost();
    }
}

void TFutureState<void>::OnLastFutureRefLost() noexcept
{
    // Comes first: once the cancelable reference is given back, this state may no longer be
    // touched.
    ResetResult();
    UnrefCancelable();
}

void TFutureState<void>::OnLastPromiseRefLost() noexcept
{
    // The promises' future reference is given back at the end of every path.
    if (Set_) {
        UnrefFuture();
        return;
    }

    TGuard<NThreading::TSpinLock> guard(SpinLock_);
    // Checked again under the lock, as a concurrent Cancel may have set the result since the first
    // look.
    if (Set_) {
        guard.Release();
        UnrefFuture();
        return;
    }

    // A thread blocked in Wait created the ready event: it watches as much as a subscriber
    // does and must be woken, which the lazy path would never do.
    if (HasHandlers_ || Canceled_ || ReadyEvent_) {
        // Released before any reference is given back, because the state that contains the lock
        // may go away with it.
        guard.Release();
        // The promises' future reference keeps the state alive until the callback has run.
        GetFinalizerInvoker()->Invoke([this] {
            // A cancelation may set the state before this callback runs, so losing that race is
            // normal.
            TrySetError(MakeAbandonedError());
            UnrefFuture();
        });
        return;
    }

    ZR_ASSERT(!AbandonedUnset_);
    // Nobody is watching, so no error is built yet. If a future is queried later, say by TryGet,
    // InstallAbandonedError stores "Promise abandoned" and the caller gets that.
    AbandonedUnset_ = true;
    guard.Release();
    UnrefFuture();
}

// Runs no handlers and signals no event. That is enough because the mark is made only when there
// are none, and Subscribe and the waits call this before adding their own.
void TFutureState<void>::InstallAbandonedError() noexcept
{
    ZR_ASSERT((SpinLock_).IsLocked());
    if (AbandonedUnset_ && !Set_) {
        // The error is stored before Set_ is raised, since readers that see Set_ read the result
        // without the lock.
        SetResultError(MakeAbandonedError());
        Set_ = true;
    }
}

void TFutureState<void>::ResetResult() noexcept
{ }

void TFutureState<void>::SetResultError(const TError& error) noexcept
{
    ZR_ASSERT((SpinLock_).IsLocked());
    VoidResult_ = error;
}

bool TFutureState<void>::DoUnsubscribe(int cookie, TGuard<NThreading::TSpinLock>* guard) noexcept
{
    ZR_ASSERT((SpinLock_).IsLocked());
    return VoidResultHandlers_.TryRemove(cookie, guard);
}

void TFutureState<void>::Set(const TError& error) noexcept
{
    DoSet</*MustSet*/ true>(
        [&] { VoidResult_ = error; },
        [] {});
}

bool TFutureState<void>::TrySet(const TError& error) noexcept
{
    // A cheap early exit only; DoSet still settles the race between several setters.
    if (Set_) {
        return false;
    }
    return DoSet</*MustSet*/ false>(
        [&] { VoidResult_ = error; },
        [] {});
}

bool TFutureState<void>::TrySetError(const TError& error) noexcept
{
    return TrySet(error);
}

// Not a pure query: an abandoned state becomes a set one here, so callers may read the result
// after true.
bool TFutureState<void>::CheckIfSet() noexcept
{
    if (Set_) {
        return true;
    }
    if (AbandonedUnset_) {
        TGuard<NThreading::TSpinLock> guard(SpinLock_);
        InstallAbandonedError();
        return Set_;
    }
    return false;
}

std::optional<TError> TFutureState<void>::TryGet() noexcept
{
    if (!CheckIfSet()) {
        return std::nullopt;
    }
    return VoidResult_;
}

std::optional<TError> TFutureState<void>::TryGetUnique() noexcept
{
    return TryGet();
}

// The reference points into the state, so the caller must keep a future while using it.
const TError& TFutureState<void>::Get() noexcept
{
    WaitUntilSet();
    return VoidResult_;
}

// The event is made on first need. Its existence also tells OnLastPromiseRefLost that a thread may
// be asleep. Callers use the pointer after dropping the lock, so the event must not be replaced or
// freed before the state.
NThreading::TEvent* TFutureState<void>::GetOrCreateReadyEvent() noexcept
{
    ZR_ASSERT((SpinLock_).IsLocked());
    if (!ReadyEvent_) {
        ReadyEvent_ = std::make_unique<NThreading::TEvent>();
    }
    return ReadyEvent_.get();
}

bool TFutureState<void>::Wait(TInstant deadline) noexcept
{
    // An abandoned state counts as ready; the error itself is installed by whichever read follows.
    if (Set_ || AbandonedUnset_) {
        return true;
    }
    NThreading::TEvent* readyEvent;
    {
        TGuard<NThreading::TSpinLock> guard(SpinLock_);
        InstallAbandonedError();
        if (Set_) {
            return true;
        }
        // Made in the same lock hold as the check above. Otherwise the last promise could vanish
        // in between, see no event and leave this thread sleeping.
        readyEvent = GetOrCreateReadyEvent();
    }
    return readyEvent->Wait(deadline);
}

bool TFutureState<void>::Wait(TDuration timeout) noexcept
{
    return Wait(timeout.ToDeadLine());
}

void TFutureState<void>::WaitUntilSet() noexcept
{
    // Unlike Wait, this takes no shortcut on AbandonedUnset_, because Get reads VoidResult_ right
    // after and needs the error installed.
    if (Set_) {
        return;
    }
    NThreading::TEvent* readyEvent;
    {
        TGuard<NThreading::TSpinLock> guard(SpinLock_);
        InstallAbandonedError();
        if (Set_) {
            return;
        }
        readyEvent = GetOrCreateReadyEvent();
    }
    readyEvent->Wait(TInstant::Max());
}

// Returns a cookie for Unsubscribe, or -1 when the result was ready and the callback has already
// run in the calling thread.
int TFutureState<void>::Subscribe(TVoidResultHandler callback) noexcept
{
    if (Set_) {
        callback(VoidResult_);
        return -1;
    }
    TGuard<NThreading::TSpinLock> guard(SpinLock_);
    InstallAbandonedError();
    if (Set_) {
        // The callback may call back into this state, and the spin lock cannot be taken twice by
        // one thread.
        guard.Release();
        callback(VoidResult_);
        return -1;
    }
    // Makes the loss of the last promise deliver the abandoned error eagerly, for this
    // subscriber's sake.
    HasHandlers_ = true;
    return VoidResultHandlers_.Add(std::move(callback));
}

bool TFutureState<void>::Unsubscribe(int cookie) noexcept
{
    TGuard<NThreading::TSpinLock> guard(SpinLock_);
    if (Set_) {
        return false;
    }
    return DoUnsubscribe(cookie, &guard);
}

// True means the handler was stored or has just been run with the earlier cancelation error; false
// means the result came first and the handler is dropped.
bool TFutureState<void>::OnCanceled(TCancelHandler handler) noexcept
{
    if (Set_) {
        return false;
    }
    if (Canceled_) {
        handler(CancelationError_);
        return true;
    }
    TGuard<NThreading::TSpinLock> guard(SpinLock_);
    InstallAbandonedError();
    if (Canceled_) {
        guard.Release();
        handler(CancelationError_);
        return true;
    }
    if (Set_) {
        guard.Release();
        return false;
    }
    CancelHandlers_.push_back(std::move(handler));
    return true;
}

bool TFutureState<void>::Cancel(const TError& error) noexcept
{
    // With every future and promise gone there is nobody to tell.
    if (!TryRefFuture()) {
        return false;
    }

    bool result;
    {
        TGuard<NThreading::TSpinLock> guard(SpinLock_);
        // Only the first Cancel of an unset state passes, so the handlers run at most once.
        if (Set_ || AbandonedUnset_ || Canceled_) {
            guard.Release();
            UnrefFuture();
            return false;
        }
        // Written before Canceled_, because OnCanceled reads the error without the lock once it
        // sees the flag.
        CancelationError_ = error;
        Canceled_ = true;
    }

    // From here on this thread alone owns the cancel handlers.
    if (CancelHandlers_.empty()) {
        // No producer asked to hear of cancelation, so the state is set to the error here. The
        // call returns false if a result got in first.
        result = TrySetError(MakeCanceledError(error));
    } else {
        // With handlers present the state stays unset: they ask the producer to stop, and it still
        // decides the final result.
        for (const auto& handler : CancelHandlers_) {
            handler(error);
        }
        CancelHandlers_.clear();
        result = true;
    }

    // Given back last, since the handlers may drop the other references to this state.
    UnrefFuture();
    return result;
}

} // namespace NDetail

////////////////////////////////////////////////////////////////////////////////

// Made at start-up, in this order; their states are never freed.
const TFuture<void> VoidFuture = MakeWellKnownFuture<void>(TError());
const TFuture<bool> TrueFuture = MakeWellKnownFuture<bool>(true);
const TFuture<bool> FalseFuture = MakeWellKnownFuture<bool>(false);

////////////////////////////////////////////////////////////////////////////////

} // namespace NZR
