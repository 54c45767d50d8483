#pragma once

// Serialized invokers: callbacks handed to one run one at a time, in the order they were
// handed over, on the underlying invoker (each run takes one callback and schedules the
// next). A callback whose fiber parks (waits for a future) gives up its turn at once, so
// at most one callback is between its start and its first park or end. Prioritized
// invokers run the highest priority first, earliest among equals. Invoke may be called
// from any thread; no mutex is taken.

#include <zr/zr/core/actions/invoker.h>

namespace NZR::NConcurrency {

////////////////////////////////////////////////////////////////////////////////

IInvokerPtr CreateSerializedInvoker(IInvokerPtr underlyingInvoker);
IPrioritizedInvokerPtr CreatePrioritizedInvoker(IInvokerPtr underlyingInvoker);

////////////////////////////////////////////////////////////////////////////////

} // namespace NZR::NConcurrency
