/*
 * Tests what a fiber context installs, carries across a park and checks at its end. Simple cases
 * call RunInFiberContext on the test's own thread; cases that park post callbacks to a scheduler
 * thread and wait on a promise, which also keeps the captured locals alive while they are used.
 * Death tests check that leftover state aborts the process. The remaining tests cover propagating
 * storage guards and the growth and limit of fiber-local slots.
 */
#include <zr/zr/core/concurrency/context_switch.h>
#include <zr/zr/core/concurrency/fls.h>
#include <zr/zr/core/concurrency/propagating_storage.h>
#include <zr/zr/core/concurrency/scheduler_api.h>
#include <zr/zr/core/concurrency/single_queue_scheduler_thread.h>

#include <gtest/gtest.h>

#include <thread>
#include <vector>

namespace NZR::NConcurrency {
namespace {

////////////////////////////////////////////////////////////////////////////////

TEST(TContextSwitchTest, OutsideFiberContextNothingIsInstalled)
{
    EXPECT_EQ(GetCurrentFiberId(), InvalidFiberId);
    EXPECT_EQ(GetSwitchHandler(), nullptr);
    EXPECT_FALSE(GetCurrentFiberCanceler());
    bool ran = false;
    {
        // With no switch handler on the thread, the guard registers nothing and its destructor
        // removes nothing.
        TContextSwitchGuard guard([&] { ran = true; }, [&] { ran = true; });
    }
    EXPECT_FALSE(ran);
}

TEST(TContextSwitchTest, FiberIdsAreNeverZeroNorRepeated)
{
    std::vector<TFiberId> ids;
    for (int index = 0; index < 1000; ++index) {
        ids.push_back(GetFiberIdGenerator()->Generate());
    }
    // Sorting puts repeated ids side by side and would bring a zero to the front, so two checks
    // cover all 1000 ids.
    std::sort(ids.begin(), ids.end());
    EXPECT_EQ(std::adjacent_find(ids.begin(), ids.end()), ids.end());
    EXPECT_NE(ids.front(), InvalidFiberId);
}

TEST(TContextSwitchTest, RunInFiberContextInstallsAndRestores)
{
    static TFls<int> fls;
    *fls = 3;
    TFiberId inside = InvalidFiberId;
    // The callback runs on this same thread, so the value 3 set above would show inside if the
    // context did not bring its own holder.
    RunInFiberContext([&] {
        inside = GetCurrentFiberId();
        EXPECT_NE(GetSwitchHandler(), nullptr);
        EXPECT_EQ(*fls, 0) << "a fiber context has its own holder";
        *fls = 4;
    });
    EXPECT_NE(inside, InvalidFiberId);
    EXPECT_EQ(GetCurrentFiberId(), InvalidFiberId);
    EXPECT_EQ(GetSwitchHandler(), nullptr);
    EXPECT_EQ(*fls, 3) << "the thread's own value is untouched";
}

TEST(TContextSwitchTest, CancelersAreSharedWithinOneContext)
{
    RunInFiberContext([] {
        auto first = GetCurrentFiberCanceler();
        auto second = GetCurrentFiberCanceler();
        ASSERT_TRUE(first && second);
        EXPECT_FALSE(GetCanceler()->IsCanceled());
        // Both callbacks share the canceler made by the first request, so calling the second one
        // marks the context that the first refers to.
        second(TError("once"));
        EXPECT_TRUE(GetCanceler()->IsCanceled());
        EXPECT_EQ(GetCanceler()->GetId(), GetCurrentFiberId());
    });
}

// Parks one fiber twice with two ordinary hooks and a one-shot hook registered, and records the
// order in which they run.
TEST(TContextSwitchTest, HandlersRunNewestFirstAroundParking)
{
    auto eventCount = New<NThreading::TEventCount>();
    auto queue = New<TMpscInvokerQueue>(eventCount);
    auto thread = New<TMpscSingleQueueSchedulerThread>(queue, eventCount, "Switches", "Switches");
    thread->Start();

    auto done = NewPromise<std::vector<TString>>();
    queue->Invoke([&] {
        std::vector<TString> events;
        int oneShotRuns = 0;
        TPropagatingStorage storage = TPropagatingStorage::Create();
        {
            TPropagatingStorageGuard storageGuard(storage);
            TContextSwitchGuard outer([&] { events.push_back("out A"); }, [&] { events.push_back("in A"); });
            TContextSwitchGuard inner(
                [&] { events.push_back("out B"); },
                [&] {
                    events.push_back("in B");
                    EXPECT_EQ(GetCurrentPropagatingStorage(), storage) << "state is back before in-handlers run";
                });
            TOneShotContextSwitchGuard oneShot([&] { ++oneShotRuns; });
            for (int index = 0; index < 2; ++index) {
                // These futures are already set, yet each wait still switches the fiber out and
                // back in; the expected list counts on both switches.
                WaitFor(MakeFuture(index)).ThrowOnError();
            }
            EXPECT_EQ(GetCurrentPropagatingStorage(), storage);
        }
        EXPECT_TRUE(GetCurrentPropagatingStorage().IsNull());
        // Two switches out happened, but the hook disarmed itself at the first.
        EXPECT_EQ(oneShotRuns, 1);
        done.Set(events);
    });

    auto events = done.ToFuture().Get().ValueOrThrow();
    // Each of the two waits adds four entries. B was registered last, so it comes first on the way
    // out and also on the way in.
    std::vector<TString> expected{"out B", "out A", "in B", "in A", "out B", "out A", "in B", "in A"};
    EXPECT_EQ(events, expected);
    thread->Stop();
}

TEST(TContextSwitchTest, ManyNestedGuardsWork)
{
    RunInFiberContext([] {
        std::vector<std::unique_ptr<TContextSwitchGuard>> guards;
        // Forty hooks exceed the 16 that the handler's list stores inline, so the list has to grow
        // onto the heap and shrink again.
        for (int index = 0; index < 40; ++index) {
            guards.push_back(std::make_unique<TContextSwitchGuard>(nullptr, nullptr));
        }
        // Guards are removed one by one from the back to keep them strictly nested.
        while (!guards.empty()) {
            guards.pop_back();
        }
    });
}

// Stands in for an allocator that keeps a memory tag per thread; installed while it lives.
class TThreadMemoryTags
{
public:
    TThreadMemoryTags()
    {
        NZRAlloc::SetMemoryTagHooks(&Hooks);
    }

    ~TThreadMemoryTags()
    {
        NZRAlloc::SetMemoryTagHooks(nullptr);
    }

private:
    // One value per thread, so a fiber's tag stays on the thread after a park unless the switch
    // handler moves it.
    static inline thread_local NZRAlloc::TMemoryTag CurrentTag = NZRAlloc::NullMemoryTag;

    // Static, so the pointer handed to the allocator stays valid after the object is gone.
    static constexpr NZRAlloc::TMemoryTagHooks Hooks{
        .GetCurrentMemoryTag = []() noexcept { return CurrentTag; },
        .SetCurrentMemoryTag = [](NZRAlloc::TMemoryTag tag) noexcept { CurrentTag = tag; },
    };
};

TEST(TContextSwitchTest, MemoryTagTravelsWithTheFiber)
{
    // Declared before the scheduler thread, so the hooks stay installed until that thread has been
    // stopped.
    TThreadMemoryTags tags;

    auto eventCount = New<NThreading::TEventCount>();
    auto queue = New<TMpscInvokerQueue>(eventCount);
    auto thread = New<TMpscSingleQueueSchedulerThread>(queue, eventCount, "Tags", "Tags");
    thread->Start();

    // The first callback tags its fiber and parks; the second runs on the same thread
    // meanwhile, tags its own fiber and wakes the first, which runs again once the second
    // has ended.
    auto resume = NewPromise<void>();
    auto done = NewPromise<void>();
    std::vector<std::pair<TString, NZRAlloc::TMemoryTag>> seen;
    queue->Invoke([&] {
        // Parking moves 17 into the fiber's handler and gives the thread the null tag, which is
        // what the second callback sees first.
        NZRAlloc::SetCurrentMemoryTag(17);
        WaitFor(resume.ToFuture()).ThrowOnError();
        seen.emplace_back("first, resumed", NZRAlloc::GetCurrentMemoryTag());
        // The tag must be null before the callback ends, or the handler's destructor aborts.
        NZRAlloc::SetCurrentMemoryTag(NZRAlloc::NullMemoryTag);
        done.Set();
    });
    queue->Invoke([&] {
        seen.emplace_back("second", NZRAlloc::GetCurrentMemoryTag());
        NZRAlloc::SetCurrentMemoryTag(5);
        // Makes the first fiber ready but does not run it inside this call, so the tag read on the
        // next line is still this fiber's 5.
        resume.Set();
        seen.emplace_back("second, after waking the first", NZRAlloc::GetCurrentMemoryTag());
        NZRAlloc::SetCurrentMemoryTag(NZRAlloc::NullMemoryTag);
    });

    // Waiting here orders the reads of seen after the scheduler thread's last write to it.
    ASSERT_TRUE(done.ToFuture().Get().IsOK());
    std::vector<std::pair<TString, NZRAlloc::TMemoryTag>> expected{
        {"second", NZRAlloc::NullMemoryTag},
        {"second, after waking the first", 5},
        {"first, resumed", 17},
    };
    EXPECT_EQ(seen, expected);
    thread->Stop();
}

TEST(TContextSwitchDeathTest, LeftoverMemoryTagIsFatal)
{
    // The statement runs in a child process, so neither the abort nor the installed hooks reach
    // the other tests. The pattern matches the text of the condition that fails.
    EXPECT_DEATH({
        TThreadMemoryTags tags;
        RunInFiberContext([] {
            // Left in place on purpose: when the context ends, the swap moves 9 into the handler
            // and its check for a null tag fails.
            NZRAlloc::SetCurrentMemoryTag(9);
        });
    },
        "MemoryTag_ == NZRAlloc::NullMemoryTag");
}

TEST(TContextSwitchDeathTest, LeftoverPropagatingStorageIsFatal)
{
    // Bound without propagation: a propagating bind would put its runner's storage back.
    EXPECT_DEATH({
        RunInFiberContext(Bind</*Propagate*/ false>([] {
            // Drops the storage it replaces and leaves the new one installed at the end of the
            // context.
            SwapCurrentPropagatingStorage(TPropagatingStorage::Create());
        }));
    },
        "PropagatingStorage_.IsNull\\(\\)");
}

////////////////////////////////////////////////////////////////////////////////

TEST(TPropagatingStorageTest, GuardsRestoreWhatTheyFound)
{
    EXPECT_TRUE(GetCurrentPropagatingStorage().IsNull());
    auto outer = TPropagatingStorage::Create();
    auto inner = TPropagatingStorage::Create();
    {
        TPropagatingStorageGuard outerGuard(outer);
        EXPECT_EQ(GetCurrentPropagatingStorage(), outer);
        {
            TPropagatingStorageGuard innerGuard(inner);
            EXPECT_EQ(GetCurrentPropagatingStorage(), inner);
            {
                // Hides the inner storage for this block; leaving the block brings it back rather
                // than the outer one.
                TNullPropagatingStorageGuard nullGuard;
                EXPECT_TRUE(GetCurrentPropagatingStorage().IsNull());
            }
            EXPECT_EQ(GetCurrentPropagatingStorage(), inner);
        }
        EXPECT_EQ(GetCurrentPropagatingStorage(), outer);
    }
    EXPECT_TRUE(GetCurrentPropagatingStorage().IsNull());

    auto copy = outer;
    EXPECT_EQ(copy, outer);
    auto moved = std::move(copy);
    // A moved-from storage reads as null, while a copy compares equal to its source.
    EXPECT_TRUE(copy.IsNull());
    EXPECT_EQ(moved, outer);
}

////////////////////////////////////////////////////////////////////////////////

TEST(TFlsTest, SlotAllocatedLaterGrowsExistingHolders)
{
    // On a thread of its own: the slots are process-wide and never freed, so a repeated
    // run must start from a holder that has not seen them yet. The first run in a process
    // allocates `late` after the holder was sized for `early`, so the holder grows.
    std::thread([] {
        static TFls<int> early;
        *early = 1;
        static TFls<int> late;
        // The slot exists but this thread holds no value in it yet; the first dereference creates
        // one, starting at 0.
        EXPECT_FALSE(late.IsInitialized());
        EXPECT_EQ(*late, 0);
        EXPECT_TRUE(late.IsInitialized());
        // Growing the holder for the later slot must keep the values already stored in it.
        EXPECT_EQ(*early, 1);
        EXPECT_LT(NDetail::FlsCountSlots(), NDetail::FlsMaxSize);
        EXPECT_EQ(NDetail::SetCurrentFsdHolder(nullptr), nullptr) << "the thread's own holder reads as null";
    }).join();
}

TEST(TFlsDeathTest, TooManySlotsAreFatal)
{
    // The loop makes one request more than the limit, so it fails at the last one at the latest,
    // even when other tests have already taken slots. Running in a child process keeps these slots
    // from using up the parent's supply.
    EXPECT_DEATH({
        for (int index = 0; index <= NDetail::FlsMaxSize; ++index) {
            NDetail::FlsAllocateSlot([](uintptr_t) {});
        }
    },
        "index < FlsMaxSize");
}

////////////////////////////////////////////////////////////////////////////////

} // namespace
} // namespace NZR::NConcurrency
