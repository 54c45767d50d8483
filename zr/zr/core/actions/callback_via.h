#pragma once

// Callbacks via invokers: Via(invoker) turns a callback into one that, when run, hands
// the original (with the arguments) to the invoker; AsyncVia also gives a future of the
// result, set from the value, the thrown error, or "Promise abandoned" when the invoker
// drops the run. Thread-safe as the invoker is.

#include "callback.h"
#include "future.h"
#include "invoker.h"

namespace NZR {

////////////////////////////////////////////////////////////////////////////////

template <class R, class... TArgs>
TCallback<R(TArgs...)> TCallback<R(TArgs...)>::Via(IInvokerPtr invoker) const
{
    static_assert(std::is_void_v<R>, "Via requires a callback that returns nothing");
    ZR_VERIFY(invoker);
    return [callback = *this, invoker = std::move(invoker)] (TArgs... args) {
        invoker->Invoke([callback, ... args = std::decay_t<TArgs>(std::forward<TArgs>(args))] () mutable {
            callback(std::move(args)...);
        });
    };
}

template <class R, class... TArgs>
TCallback<TFuture<R>(TArgs...)> TCallback<R(TArgs...)>::AsyncVia(IInvokerPtr invoker) const
{
    ZR_VERIFY(invoker);
    return [callback = *this, invoker = std::move(invoker)] (TArgs... args) {
        auto promise = NewPromise<R>();
        invoker->Invoke([callback, promise, ... args = std::decay_t<TArgs>(std::forward<TArgs>(args))] () mutable {
            if (promise.IsCanceled()) {
                promise.TrySet(TErrorOr<R>(TError(EErrorCode::Canceled, "Computation was canceled before it was started")));
                return;
            }
            try {
                if constexpr (std::is_void_v<R>) {
                    callback(std::move(args)...);
                    promise.TrySet(TError());
                } else {
                    promise.TrySet(TErrorOr<R>(callback(std::move(args)...)));
                }
            } catch (const std::exception& ex) {
                promise.TrySet(TErrorOr<R>(TError(ex)));
            }
        });
        return promise.ToFuture();
    };
}

////////////////////////////////////////////////////////////////////////////////

} // namespace NZR
