#pragma once

// The shared state behind futures, promises and cancelable handles: the result, the
// subscriber lists, the three reference counts and the strong pointers that hold them.
// Only future.h includes this file; see there for the contract.

#include "callback.h"
#include "event_count.h"
#include "invoker.h"

#include <zr/zr/core/concurrency/public.h>
#include <zr/zr/core/misc/error.h>

#include <library/cpp/zr/memory/new.h>
#include <library/cpp/zr/small_containers/compact_vector.h>
#include <library/cpp/zr/threading/spin_lock.h>

#include <util/datetime/base.h>
#include <util/system/guard.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <type_traits>
#include <utility>
#include <vector>

namespace NZR {

////////////////////////////////////////////////////////////////////////////////

template <class T>
class TFuture;

template <class T>
class TPromise;

namespace NDetail {

// "Operation canceled" (code Canceled) with `error` as its one inner error.
TError MakeCanceledError(const TError& error);
// "Promise abandoned" (code Canceled).
TError MakeAbandonedError();

////////////////////////////////////////////////////////////////////////////////

// What a cancelable handle points to: the object's lifetime (the cancelable count) and the
// cancel operation. The count holds one reference for all future references together.
class TCancelableStateBase
    : public TRefCountedBase
{
public:
    TCancelableStateBase(bool wellKnown, int cancelableRefCount) noexcept
        : WellKnown_(wellKnown)
        , CancelableRefCount_(cancelableRefCount)
    { }

    ~TCancelableStateBase() noexcept override = default;

    // Requests cancelation; true when accepted and either handed to the producer's cancel
    // handlers or turned into the result. Never throws.
    virtual bool Cancel(const TError& error) noexcept = 0;

    void RefCancelable() noexcept
    {
        if (WellKnown_) {
            return;
        }
        auto oldCount = CancelableRefCount_.fetch_add(1);
        ZR_ASSERT(oldCount > 0);
    }

    void UnrefCancelable() noexcept
    {
        if (WellKnown_) {
            return;
        }
        auto oldCount = CancelableRefCount_.fetch_sub(1);
        ZR_ASSERT(oldCount > 0);
        if (oldCount == 1) {
            DestroyRefCounted();
        }
    }

    // States have no weak references: destruction frees the memory at once.
    template <class T>
    static void DestroyRefCountedImpl(T* ptr) noexcept
    {
        ptr->~T();
        TFreeMemory<T>::Do(ptr);
    }

protected:
    const bool WellKnown_;
    std::atomic<int> CancelableRefCount_;
};

////////////////////////////////////////////////////////////////////////////////

// Subscribers of one result list. Slot i holds the subscriber with cookie MinCookie + i (or
// nothing once removed); freed slots are reused last-freed-first. Not synchronised: the
// owning state guards it with its spin lock until the result is set, after which only the
// setting thread touches it.
template <class TCallback, int MinCookie, int MaxCookie>
class TFutureCallbackList
{
public:
    int Add(TCallback callback)
    {
        ZR_ASSERT(callback);
        // The slot index first, then the cookie (wide enough not to wrap past MaxCookie).
        int64_t cookie;
        if (FreeCookies_.empty()) {
            cookie = static_cast<int64_t>(Callbacks_.size());
            Callbacks_.push_back(std::move(callback));
        } else {
            cookie = FreeCookies_.back();
            FreeCookies_.pop_back();
            ZR_ASSERT(!Callbacks_[cookie]);
            Callbacks_[cookie] = std::move(callback);
        }
        cookie += MinCookie;
        ZR_ASSERT(cookie <= MaxCookie);
        return static_cast<int>(cookie);
    }

    // Releases the state's lock through `guard` before the removed callback is destroyed.
    bool TryRemove(int cookie, TGuard<NThreading::TSpinLock>* guard)
    {
        if (!IsValidCookie(cookie)) {
            return false;
        }
        cookie -= MinCookie;
        ZR_ASSERT(cookie >= 0 && cookie < static_cast<int>(Callbacks_.size()));
        ZR_ASSERT(Callbacks_[cookie]);
        FreeCookies_.push_back(cookie);
        auto callback = std::move(Callbacks_[cookie]);
        Callbacks_[cookie] = TCallback();
        guard->Release();
        return true;
    }

    template <class... TArgs>
    void RunAndClear(TArgs&&... args)
    {
        for (const auto& callback : Callbacks_) {
            if (callback) {
                callback(args...);
            }
        }
        Callbacks_.clear();
        FreeCookies_.clear();
    }

    bool IsEmpty() const noexcept
    {
        return Callbacks_.size() == FreeCookies_.size();
    }

    static bool IsValidCookie(int cookie) noexcept
    {
        return MinCookie <= cookie && cookie <= MaxCookie;
    }

private:
    TCompactVector<TCallback, 8> Callbacks_;
    TCompactVector<int, 8> FreeCookies_;
};

////////////////////////////////////////////////////////////////////////////////

template <class T>
class TFutureState;

template <class T>
class TPromiseState;

// The state of a future without a value; the base of every typed state.
template <>
class TFutureState<void>
    : public TCancelableStateBase
{
public:
    using TVoidResultHandler = TCallback<void(const TError&)>;
    using TCancelHandler = TCallback<void(const TError&)>;

    static constexpr int VoidCookieMin = 0;
    static constexpr int VoidCookieMax = 1073741823;

    // An unset state.
    TFutureState(int promiseRefCount, int futureRefCount, int cancelableRefCount) noexcept;
    // A state that is already set.
    TFutureState(bool wellKnown, int promiseRefCount, int futureRefCount, int cancelableRefCount, TError&& value) noexcept;

    ~TFutureState() noexcept override = default;

    // Reference counting; the strong state pointers call these.
    void RefFuture() noexcept;
    void UnrefFuture() noexcept;
    bool TryRefFuture() noexcept;
    void RefPromise() noexcept;
    void UnrefPromise() noexcept;

    // Setting.
    void Set(const TError& error) noexcept;
    bool TrySet(const TError& error) noexcept;
    virtual bool TrySetError(const TError& error) noexcept;

    // Reading.
    bool IsSet() const noexcept
    {
        return Set_ || AbandonedUnset_;
    }

    bool IsCanceled() const noexcept
    {
        return Canceled_;
    }

    bool CheckIfSet() noexcept;
    std::optional<TError> TryGet() noexcept;
    std::optional<TError> TryGetUnique() noexcept;
    // Blocks the calling thread until the result is there.
    const TError& Get() noexcept;

    bool Wait(TInstant deadline) noexcept;
    bool Wait(TDuration timeout) noexcept;
    void WaitUntilSet() noexcept;

    // Subscribing; -1 when the callback ran at once.
    int Subscribe(TVoidResultHandler callback) noexcept;
    // Removes a subscriber registered under `cookie` unless the result is already set
    // (then the setting thread owns the lists and the subscriber runs or has run).
    bool Unsubscribe(int cookie) noexcept;

    // Cancelation.
    bool OnCanceled(TCancelHandler handler) noexcept;
    bool Cancel(const TError& error) noexcept override;

protected:
    std::atomic<int> PromiseRefCount_;
    std::atomic<int> FutureRefCount_;
    NThreading::TSpinLock SpinLock_;
    std::atomic<bool> Canceled_ = false;
    TError CancelationError_;
    std::atomic<bool> Set_;
    std::atomic<bool> AbandonedUnset_ = false;
    TError VoidResult_;
    bool HasHandlers_ = false;
    TFutureCallbackList<TVoidResultHandler, VoidCookieMin, VoidCookieMax> VoidResultHandlers_;
    TCompactVector<TCancelHandler, 8> CancelHandlers_;
    std::unique_ptr<NThreading::TEvent> ReadyEvent_;

    virtual void ResetResult() noexcept;
    virtual void SetResultError(const TError& error) noexcept;
    virtual bool DoUnsubscribe(int cookie, TGuard<NThreading::TSpinLock>* guard) noexcept;

    // Under SpinLock_: completes a lazy abandonment.
    void InstallAbandonedError() noexcept;

    // The set procedure: `store` puts the result in place under the lock, `runTyped` runs
    // the typed subscribers after the void ones. False when the result was there already
    // (fatal in the must-set mode unless a cancelation came first).
    template <bool MustSet, class TStore, class TRunTyped>
    bool DoSet(const TStore& store, const TRunTyped& runTyped) noexcept;

private:
    void OnLastFutureRefLost() noexcept;
    void OnLastPromiseRefLost() noexcept;
    NThreading::TEvent* GetOrCreateReadyEvent() noexcept;
};

template <bool MustSet, class TStore, class TRunTyped>
bool TFutureState<void>::DoSet(const TStore& store, const TRunTyped& runTyped) noexcept
{
    // Keeps the state alive while waiters wake and handlers run, whatever they drop.
    RefFuture();
    bool canceled;
    NThreading::TEvent* readyEvent;
    {
        TGuard<NThreading::TSpinLock> guard(SpinLock_);
        ZR_ASSERT(!AbandonedUnset_);
        if (Set_) {
            if constexpr (MustSet) {
                if (!Canceled_) {
                    ZR_ASSERT(!Set_);
                }
            }
            guard.Release();
            UnrefFuture();
            return false;
        }
        store();
        Set_ = true;
        canceled = Canceled_;
        readyEvent = ReadyEvent_.get();
    }

    if (readyEvent) {
        readyEvent->NotifyAll();
    }
    if (!canceled) {
        CancelHandlers_.clear();
    }
    VoidResultHandlers_.RunAndClear(VoidResult_);
    runTyped();

    UnrefFuture();
    return true;
}

////////////////////////////////////////////////////////////////////////////////

// The state of a future with a value.
template <class T>
class TFutureState
    : public TFutureState<void>
{
public:
    using TResultHandler = TCallback<void(const TErrorOr<T>&)>;
    using TUniqueResultHandler = TCallback<void(TErrorOr<T>&&)>;

    static constexpr int CookieMin = 1073741824;
    static constexpr int CookieMax = 2147483647;

    TFutureState(int promiseRefCount, int futureRefCount, int cancelableRefCount) noexcept
        : TFutureState<void>(promiseRefCount, futureRefCount, cancelableRefCount)
    { }

    TFutureState(bool wellKnown, int promiseRefCount, int futureRefCount, int cancelableRefCount, TErrorOr<T>&& value)
        : TFutureState<void>(wellKnown, promiseRefCount, futureRefCount, cancelableRefCount, TError(static_cast<const TError&>(value)))
        , Result_(std::move(value))
    { }

    // Setting: `value` is a T, a TErrorOr<T> or a failed TError.
    template <class U>
    void Set(U&& value) noexcept
    {
        DoSetTyped</*MustSet*/ true>(std::forward<U>(value));
    }

    template <class U>
    bool TrySet(U&& value) noexcept
    {
        if (Set_) {
            return false;
        }
        return DoSetTyped</*MustSet*/ false>(std::forward<U>(value));
    }

    bool TrySetError(const TError& error) noexcept override
    {
        return TrySet(error);
    }

    // Reading.
    const TErrorOr<T>& GetResult() const noexcept
    {
        ZR_ASSERT(!ResultMovedOut_);
        ZR_ASSERT(Result_);
        return *Result_;
    }

    TErrorOr<T> GetUniqueResult() noexcept
    {
        ZR_ASSERT(!ResultMovedOut_.exchange(true));
        ZR_ASSERT(Result_);
        auto result = std::move(*Result_);
        Result_.reset();
        return result;
    }

    const TErrorOr<T>& Get() noexcept
    {
        WaitUntilSet();
        return GetResult();
    }

    std::optional<TErrorOr<T>> TryGet() noexcept
    {
        if (!CheckIfSet()) {
            return std::nullopt;
        }
        return GetResult();
    }

    std::optional<TErrorOr<T>> TryGetUnique() noexcept
    {
        if (!CheckIfSet()) {
            return std::nullopt;
        }
        return GetUniqueResult();
    }

    // Subscribing.
    int Subscribe(TResultHandler callback) noexcept
    {
        if (Set_) {
            callback(GetResult());
            return -1;
        }
        TGuard<NThreading::TSpinLock> guard(SpinLock_);
        InstallAbandonedError();
        if (Set_) {
            guard.Release();
            callback(GetResult());
            return -1;
        }
        HasHandlers_ = true;
        return ResultHandlers_.Add(std::move(callback));
    }

    void SubscribeUnique(TUniqueResultHandler callback) noexcept
    {
        if (Set_) {
            callback(GetUniqueResult());
            return;
        }
        TGuard<NThreading::TSpinLock> guard(SpinLock_);
        InstallAbandonedError();
        if (Set_) {
            guard.Release();
            callback(GetUniqueResult());
            return;
        }
        ZR_ASSERT(!UniqueResultHandler_);
        ZR_ASSERT(ResultHandlers_.IsEmpty());
        UniqueResultHandler_ = std::move(callback);
        HasHandlers_ = true;
    }

protected:
    void ResetResult() noexcept override
    {
        Result_.reset();
    }

    void SetResultError(const TError& error) noexcept override
    {
        ZR_ASSERT((SpinLock_).IsLocked());
        TFutureState<void>::SetResultError(error);
        Result_.emplace(error);
    }

    bool DoUnsubscribe(int cookie, TGuard<NThreading::TSpinLock>* guard) noexcept override
    {
        ZR_ASSERT((SpinLock_).IsLocked());
        if (ResultHandlers_.TryRemove(cookie, guard)) {
            return true;
        }
        return TFutureState<void>::DoUnsubscribe(cookie, guard);
    }

private:
    std::optional<TErrorOr<T>> Result_;
    std::atomic<bool> ResultMovedOut_ = false;
    TFutureCallbackList<TResultHandler, CookieMin, CookieMax> ResultHandlers_;
    TUniqueResultHandler UniqueResultHandler_;

    template <bool MustSet, class U>
    bool DoSetTyped(U&& value) noexcept
    {
        return DoSet<MustSet>(
            [&] {
                Result_.reset();
                Result_.emplace(std::forward<U>(value));
                if (!Result_->IsOK()) {
                    VoidResult_ = static_cast<const TError&>(*Result_);
                }
            },
            [&] {
                if (!ResultHandlers_.IsEmpty()) {
                    ResultHandlers_.RunAndClear(GetResult());
                }
                if (UniqueResultHandler_) {
                    UniqueResultHandler_(GetUniqueResult());
                    UniqueResultHandler_.Reset();
                }
            });
    }
};

// The type promises point to.
template <class T>
class TPromiseState
    : public TFutureState<T>
{
public:
    using TFutureState<T>::TFutureState;
};

////////////////////////////////////////////////////////////////////////////////

// Which counter of the state a strong pointer holds.
struct TFutureRefOps
{
    template <class TState>
    static void Ref(TState* state) noexcept
    {
        state->RefFuture();
    }

    template <class TState>
    static void Unref(TState* state) noexcept
    {
        state->UnrefFuture();
    }
};

struct TPromiseRefOps
{
    template <class TState>
    static void Ref(TState* state) noexcept
    {
        state->RefPromise();
    }

    template <class TState>
    static void Unref(TState* state) noexcept
    {
        state->UnrefPromise();
    }
};

struct TCancelableRefOps
{
    template <class TState>
    static void Ref(TState* state) noexcept
    {
        state->RefCancelable();
    }

    template <class TState>
    static void Unref(TState* state) noexcept
    {
        state->UnrefCancelable();
    }
};

// A strong pointer to a future state that holds one reference of the kind TOps names. A
// pointer of another kind is made from the raw state pointer and adds its own reference;
// the creators adopt the references a fresh state starts with.
template <class TState, class TOps>
class TStatePtr
{
public:
    TStatePtr() noexcept = default;

    TStatePtr(std::nullptr_t) noexcept
    { }

    // Adds a reference when `addReference` is set; otherwise adopts one the caller holds.
    explicit TStatePtr(TState* state, bool addReference = true) noexcept
        : State_(state)
    {
        if (State_ && addReference) {
            TOps::Ref(State_);
        }
    }

    TStatePtr(const TStatePtr& other) noexcept
        : TStatePtr(other.State_)
    { }

    TStatePtr(TStatePtr&& other) noexcept
        : State_(std::exchange(other.State_, nullptr))
    { }

    ~TStatePtr()
    {
        if (State_) {
            TOps::Unref(State_);
        }
    }

    TStatePtr& operator=(TStatePtr other) noexcept
    {
        std::swap(State_, other.State_);
        return *this;
    }

    void Reset() noexcept
    {
        TStatePtr().Swap(*this);
    }

    TState* Get() const noexcept
    {
        return State_;
    }

    TState* operator->() const noexcept
    {
        return State_;
    }

    explicit operator bool() const noexcept
    {
        return State_ != nullptr;
    }

    void Swap(TStatePtr& other) noexcept
    {
        std::swap(State_, other.State_);
    }

private:
    TState* State_ = nullptr;
};

template <class T>
using TFutureStatePtr = TStatePtr<TFutureState<T>, TFutureRefOps>;

template <class T>
using TPromiseStatePtr = TStatePtr<TPromiseState<T>, TPromiseRefOps>;

using TCancelableStatePtr = TStatePtr<TCancelableStateBase, TCancelableRefOps>;

// Allocates a promise state; the caller adopts the references the counts start with.
template <class T, class... TArgs>
TPromiseState<T>* NewPromiseState(TArgs&&... args)
{
    using TWrapper = TRefCountedWrapper<TPromiseState<T>>;
    void* ptr = AllocateForNew<sizeof(TWrapper), alignof(TWrapper)>();
    try {
        return new (ptr) TWrapper(std::forward<TArgs>(args)...);
    } catch (...) {
        TFreeMemory<TPromiseState<T>>::Do(ptr);
        throw;
    }
}

} // namespace NDetail

////////////////////////////////////////////////////////////////////////////////

} // namespace NZR
