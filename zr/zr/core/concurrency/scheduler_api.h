#pragma once

// Waiting for futures. On a fiber, WaitFor parks the fiber without blocking its thread and
// resumes it inside a callback of the invoker named (possibly on another thread); on a
// plain thread it blocks until the future is set. A cancelled fiber leaves its wait with
// TFiberCanceledException. Callable from any thread.

#include "context_switch.h"

#include <zr/zr/core/actions/future.h>
#include <zr/zr/core/actions/invoker.h>

namespace NZR::NConcurrency {

////////////////////////////////////////////////////////////////////////////////

// Returns once the future is set; the result stays in the future.
void WaitUntilSet(TFuture<void> future, IInvokerPtr invoker = GetCurrentInvoker());

template <class T>
TErrorOr<T> WaitFor(TFuture<T> future, IInvokerPtr invoker = GetCurrentInvoker())
{
    ZR_ASSERT(future);
    ZR_ASSERT(invoker);
    WaitUntilSet(future.AsVoid(), std::move(invoker));
    return future.Get();
}

////////////////////////////////////////////////////////////////////////////////

} // namespace NZR::NConcurrency
