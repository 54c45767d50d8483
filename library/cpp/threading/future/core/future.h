#pragma once

// One-shot futures without a value. A TPromise<void> is set once, with success or with
// an exception; every TFuture<void> over the same state can test it, wait for it, or
// have a callback run when it is set.
//
//   NThreading::TPromise<void> done = NThreading::NewPromise();
//   done.GetFuture().Subscribe([](const NThreading::TFuture<void>&) { ... });
//   done.SetValue();            // runs the callback here, in this thread
//   done.GetFuture().Wait();    // returns at once
//
// Promises and futures are used from any threads. Callbacks run in the thread that
// sets the state, or in the subscriber's thread when the state is set already. Every
// operation but HasValue on an object without state throws TFutureException
// "state not initialized".

#include <util/datetime/base.h>
#include <util/generic/kexception.h>
#include <util/generic/ptr.h>
#include <util/generic/refcount.h>
#include <util/generic/vector.h>
#include <util/system/event.h>
#include <util/system/spinlock.h>

#include <atomic>
#include <exception>
#include <functional>

namespace NThreading {
class TFutureException : public kexception
{
};

template <class T>
class TFuture;
template <class T>
class TPromise;

namespace NImpl {
// Throws TFutureException "file:line: message".
[[noreturn]] void ThrowFutureException(TStringBuf message, const TSourceLocation& location);

template <class T>
class TFutureState;

template <>
class TFutureState<void> : public TAtomicRefCount<TFutureState<void>>
{
public:
    using TCallback = std::function<void(const TFuture<void>&)>;

    enum : int64_t
    {
        NotReady = 0,
        ValueSet = 1,
        ExceptionSet = 2,
    };

    explicit TFutureState(bool valueSet = false) noexcept
        : ReadyState(valueSet ? ValueSet : NotReady)
    {
    }

    bool HasValue() const noexcept
    {
        return ReadyState.load() == ValueSet;
    }
    bool HasException() const noexcept
    {
        return ReadyState.load() == ExceptionSet;
    }
    bool IsReady() const noexcept
    {
        return ReadyState.load() != NotReady;
    }

    // False when the state was set already. Callbacks run in this thread; an exception
    // of one leaves the call and the rest are not called.
    bool TrySetValue();
    bool TrySetException(std::exception_ptr e);
    // Stores the callback while the state is not set; false when it is (the caller
    // then runs the callback itself).
    bool Subscribe(TCallback&& callback);
    // True when the state was set before the deadline.
    bool Wait(TInstant deadline) const;
    void TryRethrow() const;

private:
    // Moves the state out of NotReady: with success for a null exception.
    bool TrySet(std::exception_ptr e);

    std::atomic<int64_t> ReadyState;
    mutable TAdaptiveLock StateLock;
    TVector<TCallback> Callbacks;
    mutable THolder<TSystemEvent> ReadyEvent;
    std::exception_ptr Exception;
};
}

template <>
class TFuture<void>
{
public:
    using TState = NImpl::TFutureState<void>;

    TFuture() noexcept = default;
    explicit TFuture(const TIntrusivePtr<TState>& state) noexcept
        : State_(state)
    {
    }

    // False without state; an exception is not a value.
    bool HasValue() const noexcept
    {
        return State_ && State_->HasValue();
    }
    bool HasException() const noexcept
    {
        return State_ && State_->HasException();
    }
    bool Initialized() const noexcept
    {
        return State_.Get() != nullptr;
    }

    // Blocks until the state is set, either way; does not throw a stored exception.
    void Wait() const;
    // True when the state was set before the deadline.
    bool Wait(TInstant deadline) const;
    // Throws a copy of the stored exception, if any.
    void TryRethrow() const;

    const TFuture<void>& Subscribe(TState::TCallback callback) const;
    // The same; an exception that escapes the callback ends the process.
    const TFuture<void>& NoexceptSubscribe(TState::TCallback callback) const noexcept;

private:
    void EnsureInitialized() const;

    TIntrusivePtr<TState> State_;
};

template <>
class TPromise<void>
{
public:
    using TState = NImpl::TFutureState<void>;

    TPromise() noexcept = default;
    explicit TPromise(const TIntrusivePtr<TState>& state) noexcept
        : State_(state)
    {
    }

    // Throws "value already set" when the state was set already.
    void SetValue();
    bool TrySetValue();
    void SetException(std::exception_ptr e);
    bool TrySetException(std::exception_ptr e);

    bool HasValue() const noexcept
    {
        return State_ && State_->HasValue();
    }
    bool HasException() const noexcept
    {
        return State_ && State_->HasException();
    }
    bool Initialized() const noexcept
    {
        return State_.Get() != nullptr;
    }

    TFuture<void> GetFuture() const;
    operator TFuture<void>() const
    {
        return GetFuture();
    }

private:
    void EnsureInitialized() const;

    TIntrusivePtr<TState> State_;
};

// A promise over a new state, not set.
TPromise<void> NewPromise();
// A future set with success; the same state for every call.
TFuture<void> MakeFuture();
}
