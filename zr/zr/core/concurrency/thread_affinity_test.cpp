#include <zr/zr/core/concurrency/action_queue.h>
#include <zr/zr/core/concurrency/scheduler_api.h>
#include <zr/zr/core/concurrency/thread_affinity.h>

#include <zr/zr/core/actions/future.h>

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

namespace NZR::NConcurrency {
namespace {

////////////////////////////////////////////////////////////////////////////////

TEST(TThreadAffinitySlotTest, FirstCheckBindsTheSlot)
{
    TThreadAffinitySlot slot;
    std::thread([&] { slot.Check(); slot.Check(); }).join();
    // Explicit ids bypass the calling thread.
    TThreadAffinitySlot explicitSlot;
    explicitSlot.Check(42);
    explicitSlot.Check(42);
}

TEST(TThreadAffinitySlotTest, CheckPassesAcrossFiberSwitchesOnOneThread)
{
    auto queue = New<TActionQueue>("AffinityTest");
    TThreadAffinitySlot slot;
    auto gate = NewPromise<void>();
    auto done = NewPromise<void>();
    // Both callbacks run on the queue's one thread, on different fibers; the first parks
    // in the middle and checks again after it is resumed.
    queue->GetInvoker()->Invoke([&] {
        slot.Check();
        WaitFor(gate.ToFuture()).ThrowOnError();
        slot.Check();
        done.Set();
    });
    queue->GetInvoker()->Invoke([&] {
        slot.Check();
        gate.Set();
    });
    ASSERT_TRUE(done.ToFuture().Wait(TDuration::Seconds(60)));
    queue->Shutdown(true);
}

TEST(TThreadAffinitySlotDeathTest, CheckFromAnotherThreadIsFatal)
{
    EXPECT_DEATH(
        {
            TThreadAffinitySlot slot;
            slot.Check();
            std::thread([&] { slot.Check(); }).join();
        },
        "ZR_VERIFY\\(expectedId == threadId\\)");
    EXPECT_DEATH(
        {
            TThreadAffinitySlot slot;
            slot.Check(1);
            slot.Check(2);
        },
        "expectedId == threadId");
}

TEST(TThreadAffinitySlotDeathTest, RacingFirstChecksBindExactlyOnce)
{
    // All threads race for an unbound slot with distinct explicit ids: exactly one wins,
    // every other one fails the check, so the process dies.
    EXPECT_DEATH(
        {
            TThreadAffinitySlot slot;
            std::vector<std::thread> threads;
            for (int index = 1; index <= 4; ++index) {
                threads.emplace_back([&slot, index] { slot.Check(index); });
            }
            for (auto& thread : threads) {
                thread.join();
            }
        },
        "expectedId == threadId");
}

////////////////////////////////////////////////////////////////////////////////

} // namespace
} // namespace NZR::NConcurrency
