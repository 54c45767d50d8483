#include <zr/zr/core/actions/event_count.h>
#include <zr/zr/core/actions/invoker.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <memory>
#include <stdexcept>
#include <thread>
#include <vector>

namespace NZR {
namespace {

////////////////////////////////////////////////////////////////////////////////

// Drops every callback it gets.
class TDroppingInvoker
    : public IInvoker
{
public:
    void Invoke(TCallback<void()> /*callback*/) override
    { }

    TThreadId GetThreadId() const override
    {
        return 0;
    }

    bool CheckAffinity(const IInvokerPtr& invoker) const override
    {
        return invoker.Get() == static_cast<const IInvoker*>(this);
    }
};

TEST(TInvokerTest, SyncAndCurrentInvoker)
{
    auto sync = GetSyncInvoker();
    IInvokerPtr seen;
    sync->Invoke([&] { seen = GetCurrentInvoker(); });
    EXPECT_EQ(seen, sync);

    auto finalizer = GetFinalizerInvoker();
    NThreading::TEvent done;
    TThreadId threadId = 0;
    finalizer->Invoke([&] {
        seen = GetCurrentInvoker();
        threadId = GetCurrentInvoker()->GetThreadId();
        done.NotifyAll();
    });
    EXPECT_TRUE(done.Wait());
    EXPECT_EQ(seen, finalizer);
    EXPECT_NE(threadId, 0u);
    EXPECT_TRUE(finalizer->CheckAffinity(finalizer));
    EXPECT_FALSE(finalizer->CheckAffinity(sync));
}

// Work handed to the synchronous invoker from inside a synchronous run waits until the
// outer callback returns, and then runs in the order it was handed over, before the
// outermost Invoke returns.
TEST(TSyncInvokerTest, NestedHandOffsRunAfterTheOuterCallbackInOrder)
{
    auto sync = GetSyncInvoker();
    std::vector<TString> log;
    sync->Invoke([&] {
        log.push_back("first begins");
        sync->Invoke([&] {
            log.push_back("second");
            sync->Invoke([&] { log.push_back("fourth"); });
        });
        sync->Invoke([&] { log.push_back("third"); });
        log.push_back("first ends");
    });
    log.push_back("outermost Invoke returned");
    EXPECT_EQ(log, (std::vector<TString>{"first begins", "first ends", "second", "third", "fourth", "outermost Invoke returned"}));

    // Without nesting the callback runs before Invoke returns.
    bool ran = false;
    sync->Invoke([&] { ran = true; });
    EXPECT_TRUE(ran);
}

// Each step of a long continuation chain hands the next one over: the stack stays flat.
TEST(TSyncInvokerTest, MillionContinuationsDoNotGrowTheStack)
{
    constexpr int ChainLength = 1'000'000;
    constexpr uintptr_t DepthLimit = 64 * 1024;

    struct TChain
    {
        IInvokerPtr Sync = GetSyncInvoker();
        int Steps = 0;
        uintptr_t Base = 0;
        uintptr_t Deepest = 0;
    } chain;

    struct TStep
    {
        TChain* Chain;

        void operator()() const
        {
            auto here = reinterpret_cast<uintptr_t>(__builtin_frame_address(0));
            if (Chain->Steps == 0) {
                Chain->Base = here;
            }
            Chain->Deepest = std::max(Chain->Deepest, Chain->Base - std::min(Chain->Base, here));
            // A recursing invoker would overflow the stack: stop the chain early instead.
            if (++Chain->Steps < ChainLength && Chain->Deepest <= DepthLimit) {
                Chain->Sync->Invoke(TStep{Chain});
            }
        }
    };

    chain.Sync->Invoke(TStep{&chain});
    EXPECT_LE(chain.Deepest, DepthLimit);
    EXPECT_EQ(chain.Steps, ChainLength);
}

// A throwing callback ends the run: the exception leaves Invoke, what it handed over is
// dropped unrun, and the next Invoke runs at once.
TEST(TSyncInvokerTest, ExceptionEndsTheRun)
{
    auto sync = GetSyncInvoker();
    bool pendingRan = false;
    EXPECT_THROW(
        sync->Invoke([&] {
            sync->Invoke([&] { pendingRan = true; });
            throw std::runtime_error("failed");
        }),
        std::runtime_error);
    EXPECT_FALSE(pendingRan);

    std::vector<int> order;
    sync->Invoke([&] {
        sync->Invoke([&] { order.push_back(2); });
        order.push_back(1);
    });
    EXPECT_EQ(order, (std::vector<int>{1, 2}));
    EXPECT_FALSE(pendingRan);
}

// A synchronous run in progress on one thread does not hold back another thread's.
TEST(TSyncInvokerTest, ThreadsRunIndependently)
{
    auto sync = GetSyncInvoker();
    NThreading::TEvent inside;
    NThreading::TEvent release;
    std::thread holder([&] {
        sync->Invoke([&] {
            inside.NotifyAll();
            EXPECT_TRUE(release.Wait());
        });
    });
    EXPECT_TRUE(inside.Wait());
    bool ran = false;
    sync->Invoke([&] { ran = true; });
    EXPECT_TRUE(ran);
    release.NotifyAll();
    holder.join();
}

TEST(TInvokerTest, GuardedInvokeReportsDrops)
{
    int ran = 0;
    int canceled = 0;
    GuardedInvoke(
        GetSyncInvoker(), [&] { ++ran; }, [&] { ++canceled; });
    EXPECT_EQ(ran, 1);
    EXPECT_EQ(canceled, 0);

    GuardedInvoke(
        New<TDroppingInvoker>(), [&] { ++ran; }, [&] { ++canceled; });
    EXPECT_EQ(ran, 1);
    EXPECT_EQ(canceled, 1);
}

TEST(TInvokerDeathTest, GuardedInvokeRefusesMissingArguments)
{
    TCallback<void()> callback = [] {};
    struct TCase
    {
        IInvokerPtr Invoker;
        TCallback<void()> OnSuccess;
        TCallback<void()> OnCancel;
        const char* Message;
    };
    std::vector<TCase> cases = {
        {nullptr, callback, callback, "ZR_ASSERT\\(invoker\\)"},
        {GetSyncInvoker(), {}, callback, "ZR_ASSERT\\(onSuccess\\)"},
        {GetSyncInvoker(), callback, {}, "ZR_ASSERT\\(onCancel\\)"},
    };
    for (const auto& testCase : cases) {
        EXPECT_DEATH(GuardedInvoke(testCase.Invoker, testCase.OnSuccess, testCase.OnCancel), testCase.Message);
    }
}

TEST(TEventTest, EventAndEventCount)
{
    NThreading::TEvent event;
    EXPECT_FALSE(event.Wait(TDuration::MilliSeconds(5).ToDeadLine()));
    std::thread setter([&] { event.NotifyAll(); });
    EXPECT_TRUE(event.Wait());
    setter.join();
    EXPECT_TRUE(event.Test());

    auto eventCount = New<NThreading::TEventCount>();
    auto cookie = eventCount->PrepareWait();
    EXPECT_FALSE(eventCount->Wait(cookie, TDuration::MilliSeconds(5).ToDeadLine()));
    cookie = eventCount->PrepareWait();
    eventCount->NotifyOne();
    // A notification after the key was taken is not lost.
    EXPECT_TRUE(eventCount->Wait(cookie, TDuration::Seconds(5).ToDeadLine()));

    // Every later wait on a signaled event answers at once.
    for (int i = 0; i < 3; ++i) {
        EXPECT_TRUE(event.Wait(TInstant::Zero()));
    }
}

TEST(TEventTest, AwaitAndNotifyMany)
{
    auto eventCount = New<NThreading::TEventCount>();
    int calls = 0;
    // A deadline that passes ends the wait without testing the condition again.
    EXPECT_FALSE(eventCount->Await([&] { ++calls; return false; }, TDuration::MilliSeconds(5).ToDeadLine()));
    EXPECT_EQ(calls, 2);

    for (int count : {0, 1, 2, 2147483647}) {
        std::atomic<bool> flag = false;
        std::thread waiter([&] { EXPECT_TRUE(eventCount->Await([&] { return flag.load(); })); });
        flag = true;
        eventCount->NotifyMany(count);
        waiter.join();
    }
}

// The waiter destroys the event as soon as Wait returns, while the notifier may not
// have left NotifyAll yet (AddressSanitizer and ThreadSanitizer see a late touch).
TEST(TEventTest, DestroyedRightAfterWait)
{
    for (int i = 0; i < 2000; ++i) {
        auto event = std::make_unique<NThreading::TEvent>();
        std::thread notifier([raw = event.get(), i] {
            if (i % 2) {
                raw->NotifyAll();
            } else {
                raw->NotifyOne();
            }
        });
        EXPECT_TRUE(event->Wait());
        event.reset();
        notifier.join();
    }
}

////////////////////////////////////////////////////////////////////////////////

} // namespace
} // namespace NZR
