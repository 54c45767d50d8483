#pragma once

// A fair-share thread pool: a fixed set of workers serving named buckets. GetInvoker(name)
// returns that name's bucket; whenever a worker wants work it takes the first action of
// the non-empty bucket charged the least CPU time so far (ticks of its running actions),
// so buckets share the workers evenly however many callbacks each submits. Workers start
// with the pool; Shutdown drops queued work and stops the workers on the finalizer thread.
// Every operation is thread-safe.

#include <zr/zr/core/actions/invoker.h>

#include <util/generic/string.h>

namespace NZR::NConcurrency {

////////////////////////////////////////////////////////////////////////////////

class IFairShareThreadPool
    : public virtual TRefCounted
{
public:
    virtual IInvokerPtr GetInvoker(const TString& name) = 0;
    // Clamped to 1..64.
    virtual void Configure(int threadCount) = 0;
    virtual void Shutdown() = 0;
};

using IFairShareThreadPoolPtr = TIntrusivePtr<IFairShareThreadPool>;

// Workers are named "<threadNamePrefix>:<index>".
IFairShareThreadPoolPtr CreateFairShareThreadPool(int threadCount, const TString& threadNamePrefix);

////////////////////////////////////////////////////////////////////////////////

} // namespace NZR::NConcurrency
