#pragma once

// For tests: an invoker that keeps what it is given until the test runs it, in any order.
// One thread at a time.

#include <zr/zr/core/actions/invoker.h>

#include <vector>

namespace NZR {

////////////////////////////////////////////////////////////////////////////////

class TManualInvoker
    : public IInvoker
{
public:
    void Invoke(TCallback<void()> callback) override
    {
        Queue.push_back(std::move(callback));
    }

    TThreadId GetThreadId() const override
    {
        return 0;
    }

    bool CheckAffinity(const IInvokerPtr& invoker) const override
    {
        return invoker.Get() == static_cast<const IInvoker*>(this);
    }

    //! Runs what is queued now, in order.
    void RunAll()
    {
        auto queue = std::move(Queue);
        Queue.clear();
        for (const auto& callback : queue) {
            callback();
        }
    }

    //! Runs the callback at `index`, leaving an empty one in its place.
    void Run(size_t index)
    {
        auto callback = std::move(Queue.at(index));
        callback();
    }

    std::vector<TCallback<void()>> Queue;
};

////////////////////////////////////////////////////////////////////////////////

} // namespace NZR
