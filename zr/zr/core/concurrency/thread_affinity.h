#pragma once

// TThreadAffinitySlot: checks that a group of operations of one object always runs on one
// operating-system thread. The first Check binds the slot to the calling thread; a Check
// from any other thread afterwards is a fatal invariant failure. Thread-safe: concurrent
// first checks bind the slot exactly once.

#include <zr/zr/core/actions/invoker.h>

#include <atomic>

namespace NZR::NConcurrency {

////////////////////////////////////////////////////////////////////////////////

class TThreadAffinitySlot
{
public:
    void Check(TThreadId threadId);
    void Check();

private:
    std::atomic<TThreadId> ExpectedThreadId_ = 0;
};

////////////////////////////////////////////////////////////////////////////////

} // namespace NZR::NConcurrency
