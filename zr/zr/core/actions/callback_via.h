#pragma once

// Callbacks via invokers. Via(invoker) turns a callback into one that, when run, hands
// the original (bound to the run's arguments) to the invoker; neither of its binds
// propagates, so the work sees what the original's own bind state installs. AsyncVia
// also gives a future of the result, set from the value, from the thrown error, or to
// "Promise abandoned" when the invoker drops the work; its binds propagate the caller's
// trace context and propagating storage. The returned callbacks may run on any thread.

#include "callback.h"
#include "future.h"
#include "invoker.h"

#include <zr/zr/core/concurrency/public.h>
#include <zr/zr/core/misc/error.h>

#include <exception>

namespace NZR {

namespace NConcurrency {

// The cancel action of the fiber running the caller; a null callback when no fiber runs.
TCallback<void(const TError&)> GetCurrentFiberCanceler();

} // namespace NConcurrency

////////////////////////////////////////////////////////////////////////////////

template <class R, class... TArgs>
TExtendedCallback<R(TArgs...)> TExtendedCallback<R(TArgs...)>::Via(IInvokerPtr invoker) const
{
    static_assert(std::is_void_v<R>, "Via requires a callback that returns nothing");
    ZR_ASSERT(invoker);
    return Bind<false>(
        [callback = TCallback<R(TArgs...)>(*this), invoker = std::move(invoker)](TArgs... args) {
            invoker->Invoke(Bind<false>(callback, std::forward<TArgs>(args)...));
        });
}

namespace NDetail {

template <class TSignature>
struct TAsyncViaHelper;

template <class R, class... TArgs>
struct TAsyncViaHelper<R(TArgs...)>
{
    using TSourceCallback = TCallback<R(TArgs...)>;
    using TTargetCallback = TExtendedCallback<TFuture<R>(TArgs...)>;

    // Runs on the invoker.
    static void Inner(const TSourceCallback& this_, TPromise<R> promise, TArgs... args)
    {
        if (auto canceler = NConcurrency::GetCurrentFiberCanceler()) {
            promise.OnCanceled(std::move(canceler));
        }

        if (promise.IsCanceled()) {
            promise.TrySet(TErrorOr<R>(TError(EErrorCode::Canceled, "Computation was canceled before it was started")));
            return;
        }

        try {
            if constexpr (std::is_void_v<R>) {
                this_.Run(std::forward<TArgs>(args)...);
                promise.TrySet(TErrorOr<R>(TError()));
            } else {
                promise.TrySet(TErrorOr<R>(this_.Run(std::forward<TArgs>(args)...)));
            }
        } catch (const TErrorException& ex) {
            promise.TrySet(TErrorOr<R>(ex.Error()));
        } catch (const NConcurrency::TFiberCanceledException&) {
            // The computing fiber was canceled: nobody will compute the result.
            promise.TrySet(TErrorOr<R>(MakeAbandonedError()));
        } catch (const std::exception& ex) {
            promise.TrySet(TErrorOr<R>(TError(ex)));
        }
    }

    // What the returned callback runs.
    static TFuture<R> Outer(const TSourceCallback& this_, const IInvokerPtr& invoker, TArgs... args)
    {
        auto promise = NewPromise<R>();
        invoker->Invoke(Bind(&Inner, this_, promise, std::forward<TArgs>(args)...));
        return promise.ToFuture();
    }

    static TTargetCallback Do(TSourceCallback this_, IInvokerPtr invoker)
    {
        return Bind(&Outer, std::move(this_), std::move(invoker));
    }
};

} // namespace NDetail

template <class R, class... TArgs>
TExtendedCallback<TFuture<R>(TArgs...)> TExtendedCallback<R(TArgs...)>::AsyncVia(IInvokerPtr invoker) const
{
    return NDetail::TAsyncViaHelper<R(TArgs...)>::Do(*this, std::move(invoker));
}

////////////////////////////////////////////////////////////////////////////////

} // namespace NZR
