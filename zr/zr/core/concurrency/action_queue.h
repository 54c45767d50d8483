#pragma once

// TActionQueue: a named thread with its own queue; callbacks handed to its invoker run on
// that thread one at a time, in order. The thread starts with the first GetInvoker.
// Shutdown stops the queue once: later callbacks are dropped, and the thread is stopped
// and the leftovers dropped on the finalizer thread. Every caller of Shutdown returns with
// the queue refusing callbacks. A queue alive at process shutdown is shut down there
// (not gracefully) by the shutdown manager. Thread-safe.

#include <zr/zr/core/actions/invoker.h>

#include <util/generic/string.h>

#include <atomic>

namespace NZR::NConcurrency {

////////////////////////////////////////////////////////////////////////////////

class TActionQueue
    : public TRefCounted
{
public:
    explicit TActionQueue(TString threadName = "ActionQueue");
    ~TActionQueue();

    const IInvokerPtr& GetInvoker();
    void Shutdown(bool graceful = false);

    class TImpl;

private:
    const TIntrusivePtr<TImpl> Impl_;
};

using TActionQueuePtr = TIntrusivePtr<TActionQueue>;

////////////////////////////////////////////////////////////////////////////////

namespace NTesting {

// Null unless a test sets it. When set, the caller of Shutdown that performs a queue's
// shutdown calls it with the queue's thread name right after winning the once-only check,
// before handing the thread's stop to the finalizer, so that a test can hold it there.
extern std::atomic<void (*)(const TString& threadName)> ActionQueueShutdownHook;

} // namespace NTesting

////////////////////////////////////////////////////////////////////////////////

} // namespace NZR::NConcurrency
