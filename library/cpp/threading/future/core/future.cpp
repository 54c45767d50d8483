/*
 * Implements a one-shot state that promises and futures share through reference counting. Setting
 * it goes through one function that records the outcome and collects the event and callbacks under
 * the lock, then signals and calls back with the lock released. Subscribing and waiting check the
 * state under the same lock, so each either registers before the set or sees it done. The promise
 * and future methods check that a state exists and forward to it.
 */
#include "future.h"

#include <util/generic/singleton.h>
#include <util/system/guard.h>
#include <util/system/kassert.h>

namespace NThreading {
namespace NImpl {
void ThrowFutureException(TStringBuf message, const TSourceLocation& location)
{
    throw location + TFutureException() << message;
}

bool TFutureState<void>::TrySet(std::exception_ptr e)
{
    // Held to the end: a waiter that wakes up may drop the last outside reference while
    // the event is still being signalled and the callbacks run.
    TIntrusivePtr<TFutureState<void>> self(this);
    TSystemEvent* readyEvent = nullptr;
    TVector<TCallback> callbacks;
    {
        TGuard<TAdaptiveLock> guard(StateLock);
        if (ReadyState.load() != NotReady) {
            return false;
        }
        // Stored before ReadyState, because TryRethrow reads Exception without the lock once it
        // sees ExceptionSet.
        Exception = std::move(e);
        readyEvent = ReadyEvent.Get();
        // Moved out so that they run without the lock; a callback may then subscribe to or wait on
        // this same future without deadlock.
        callbacks = std::move(Callbacks);
        Callbacks.clear();
        ReadyState.store(Exception ? ExceptionSet : ValueSet);
    }
    if (readyEvent) {
        readyEvent->Signal();
    }
    if (!callbacks.empty()) {
        const TFuture<void> future(self);
        for (auto& callback : callbacks) {
            callback(future);
        }
    }
    return true;
}

bool TFutureState<void>::TrySetValue()
{
    return TrySet(nullptr);
}

bool TFutureState<void>::TrySetException(std::exception_ptr e)
{
    return TrySet(std::move(e));
}

bool TFutureState<void>::Subscribe(TCallback&& callback)
{
    TGuard<TAdaptiveLock> guard(StateLock);
    if (ReadyState.load() != NotReady) {
        return false;
    }
    Callbacks.emplace_back(std::move(callback));
    return true;
}

bool TFutureState<void>::Wait(TInstant deadline) const
{
    TSystemEvent* readyEvent = nullptr;
    {
        TGuard<TAdaptiveLock> guard(StateLock);
        if (ReadyState.load() != NotReady) {
            return true;
        }
        // Created by the first waiter, so a state nobody blocks on has no event. Manual reset
        // keeps it signalled, so one Signal releases every waiter.
        if (!ReadyEvent) {
            ReadyEvent = MakeHolder<TSystemEvent>(TSystemEvent::ManualReset);
        }
        readyEvent = ReadyEvent.Get();
    }
    K_ASSERT(readyEvent);
    return readyEvent->WaitD(deadline);
}

void TFutureState<void>::TryRethrow() const
{
    if (ReadyState.load() == ExceptionSet) {
        K_ASSERT(Exception);
        std::rethrow_exception(Exception);
    }
}
}

void TFuture<void>::EnsureInitialized() const
{
    if (!State_) {
        NImpl::ThrowFutureException("state not initialized", K_LOCATION);
    }
}

void TFuture<void>::Wait() const
{
    EnsureInitialized();
    State_->Wait(TInstant::Max());
}

bool TFuture<void>::Wait(TInstant deadline) const
{
    EnsureInitialized();
    return State_->Wait(deadline);
}

void TFuture<void>::TryRethrow() const
{
    if (State_) {
        State_->TryRethrow();
    }
}

const TFuture<void>& TFuture<void>::Subscribe(TState::TCallback callback) const
{
    EnsureInitialized();
    if (!State_->Subscribe(std::move(callback))) {
        // The std::move above is only a cast, and the state moves from the callback only when it
        // stores it, so after false the callback is still whole.
        callback(*this);
    }
    return *this;
}

// noexcept also covers the check for a missing state, so calling this on an empty future ends the
// process.
const TFuture<void>& TFuture<void>::NoexceptSubscribe(TState::TCallback callback) const noexcept
{
    return Subscribe(std::move(callback));
}

void TPromise<void>::EnsureInitialized() const
{
    if (!State_) {
        NImpl::ThrowFutureException("state not initialized", K_LOCATION);
    }
}

void TPromise<void>::SetValue()
{
    EnsureInitialized();
    if (!State_->TrySetValue()) {
        NImpl::ThrowFutureException("value already set", K_LOCATION);
    }
}

bool TPromise<void>::TrySetValue()
{
    EnsureInitialized();
    return State_->TrySetValue();
}

void TPromise<void>::SetException(std::exception_ptr e)
{
    EnsureInitialized();
    if (!State_->TrySetException(std::move(e))) {
        NImpl::ThrowFutureException("value already set", K_LOCATION);
    }
}

bool TPromise<void>::TrySetException(std::exception_ptr e)
{
    EnsureInitialized();
    return State_->TrySetException(std::move(e));
}

TFuture<void> TPromise<void>::GetFuture() const
{
    EnsureInitialized();
    return TFuture<void>(State_);
}

TPromise<void> NewPromise()
{
    return TPromise<void>(MakeIntrusive<NImpl::TFutureState<void>>(false));
}

namespace {
// The state starts out as ValueSet, so subscribers run at once and waits return without creating
// an event; one instance can therefore serve all calls.
struct TReadyFuture
{
    TFuture<void> Future{MakeIntrusive<NImpl::TFutureState<void>>(true)};
};
}

TFuture<void> MakeFuture()
{
    return Singleton<TReadyFuture>()->Future;
}
}
