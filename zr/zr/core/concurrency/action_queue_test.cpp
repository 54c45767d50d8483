#include <zr/zr/core/concurrency/action_queue.h>

#include <zr/zr/core/actions/callback_via.h>
#include <zr/zr/core/actions/event_count.h>
#include <zr/zr/core/actions/future.h>
#include <zr/zr/core/concurrency/scheduler_api.h>
#include <zr/zr/core/misc/proc.h>
#include <zr/zr/core/misc/shutdown.h>

#include <library/cpp/zr/misc/finally.h>

#include <util/system/thread.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <pthread.h>

#include <cstdio>
#include <cstdlib>

#include <atomic>
#include <future>
#include <memory>
#include <thread>
#include <vector>

namespace NZR::NConcurrency {
namespace {

////////////////////////////////////////////////////////////////////////////////

TString CurrentThreadName()
{
    char name[32] = {};
    ::pthread_getname_np(::pthread_self(), name, sizeof(name));
    return name;
}

// Runs in a child process of its own, as shutdown happens once per process; the shutdown
// log, turned on there, shows what the shutdown manager ran.
TEST(TActionQueueDeathTest, ProcessShutdownStopsTheLiveQueues)
{
    ::setenv("ZR_ENABLE_SHUTDOWN_LOGGING", "1", 1);
    auto unsetLogging = Finally([] { ::unsetenv("ZR_ENABLE_SHUTDOWN_LOGGING"); });
    const char* order =
        "Shutdown callback registered \\(Name: ActionQueue\\(AliveQueue\\), Priority: 100\\)\n"
        ".*Shutdown callback unregistered \\(Name: ActionQueue\\(GoneQueue\\), Priority: 100\\)\n"
        ".*--- shutdown\n"
        ".*Running callback \\(Name: ActionQueue\\(AliveQueue\\), Priority: 100\\)\n"
        ".*Running callback \\(Name: Thread\\(AliveQueue\\), Priority: 0\\)\n"
        ".*Shutdown completed\n"
        ".*--- late callback dropped\n"
        ".*Attempt to register shutdown callback when shutdown is already in progress \\(Name: ActionQueue\\(LateQueue\\)\\)\n"
        ".*--- done\n";
    auto shutdownLog = testing::AllOf(
        testing::ContainsRegex(order),
        testing::ContainsRegex("Thread stopped \\(ThreadName: AliveQueue,.*Shutdown completed\n"),
        testing::Not(testing::HasSubstr("Running callback (Name: ActionQueue(GoneQueue)")));
    EXPECT_EXIT({
        auto alive = New<TActionQueue>("AliveQueue");
        auto invoker = alive->GetInvoker();
        if (!TExtendedCallback<void()>([] {}).AsyncVia(invoker)().Get().IsOK()) {
            _exit(1);
        }
        auto gone = New<TActionQueue>("GoneQueue");
        gone->GetInvoker();
        gone.Reset();

        fprintf(stderr, "--- shutdown\n");
        NZR::Shutdown();

        auto token = std::make_shared<int>(0);
        auto ran = std::make_shared<std::atomic<bool>>(false);
        invoker->Invoke([token, ran] { *ran = true; });
        fprintf(stderr, "--- late callback %s\n", token.use_count() == 1 && !*ran ? "dropped" : "kept");

        // Created during shutdown: refused by the manager, and still destroyed cleanly.
        auto late = New<TActionQueue>("LateQueue");
        late.Reset();
        fprintf(stderr, "--- done\n");
        _exit(0);
    },
        testing::ExitedWithCode(0), shutdownLog);
}

TEST(TActionQueueTest, RunsInOrderOnItsOwnThread)
{
    auto queue = New<TActionQueue>("TestQueue");
    const auto& invoker = queue->GetInvoker();

    std::vector<int> order;
    std::vector<std::thread> producers;
    for (int index = 0; index < 1000; ++index) {
        invoker->Invoke([&order, index] { order.push_back(index); });
    }
    TString name;
    TThreadId threadId = 0;
    IInvokerPtr current;
    auto result = TExtendedCallback<int()>([&] {
        name = CurrentThreadName();
        threadId = GetCurrentThreadId();
        current = GetCurrentInvoker();
        return 7;
    }).AsyncVia(invoker)()
                      .Get();
    EXPECT_EQ(result.Value(), 7);

    ASSERT_EQ(order.size(), 1000u);
    for (int index = 0; index < 1000; ++index) {
        ASSERT_EQ(order[index], index);
    }
    EXPECT_EQ(name, "TestQueue");
    EXPECT_EQ(threadId, invoker->GetThreadId());
    EXPECT_EQ(current, invoker);
    EXPECT_TRUE(invoker->CheckAffinity(invoker));
    EXPECT_EQ(&queue->GetInvoker(), &invoker);
    queue->Shutdown();
}

// The synchronous invoker's state belongs to the fiber: a fiber parked in the middle of a
// synchronous run keeps its pending work, while another fiber of the same thread runs its
// own synchronous work at once. Inside a synchronous run the queue stays the current
// invoker, so a wait there resumes through it.
TEST(TActionQueueTest, SynchronousRunsArePerFiber)
{
    auto queue = New<TActionQueue>("SyncFibers");
    const auto& invoker = queue->GetInvoker();
    auto sync = GetSyncInvoker();
    auto promise = NewPromise<void>();
    NThreading::TEvent done;
    // Touched on the queue's thread only, read after `done`.
    std::vector<TString> log;
    IInvokerPtr currentInside;

    invoker->Invoke([&] {
        sync->Invoke([&] {
            sync->Invoke([&] { log.push_back("A's continuation"); });
            currentInside = GetCurrentInvoker();
            WaitFor(promise.ToFuture()).ThrowOnError();
            log.push_back("A resumed");
        });
        log.push_back("A done");
        done.NotifyAll();
    });
    invoker->Invoke([&] {
        sync->Invoke([&] { log.push_back("B"); });
        log.push_back("B done");
        promise.Set();
    });

    ASSERT_TRUE(done.Wait(TDuration::Seconds(30).ToDeadLine()));
    EXPECT_EQ(log, (std::vector<TString>{"B", "B done", "A resumed", "A's continuation", "A done"}));
    EXPECT_EQ(currentInside, invoker);
    queue->Shutdown(true);
}

TEST(TActionQueueTest, ShutdownDropsLaterCallbacks)
{
    auto queue = New<TActionQueue>("DropQueue");
    auto invoker = queue->GetInvoker();
    EXPECT_TRUE(TExtendedCallback<void()>([] {}).AsyncVia(invoker)().Get().IsOK());

    // The finalizer, which stops the queue's thread after Shutdown, is held to the end:
    // the thread keeps running and wakes up for each callback handed over below.
    auto release = std::make_shared<NThreading::TEvent>();
    GetFinalizerInvoker()->Invoke([release] { release->Wait(); });
    auto releaseFinalizer = Finally([&] { release->NotifyAll(); });

    queue->Shutdown();
    queue->Shutdown(); // once only

    // Callbacks handed over once Shutdown has returned are dropped at once, never run.
    auto token = std::make_shared<int>(0);
    auto ran = std::make_shared<std::atomic<int>>(0);
    int kept = 0;
    for (int index = 0; index < 10000; ++index) {
        invoker->Invoke([ran, token] { ++*ran; });
        kept += token.use_count() > 1;
    }
    EXPECT_EQ(kept, 0);

    // A future whose run was dropped fails with the abandonment error.
    auto dropped = TExtendedCallback<int()>([] { return 1; }).AsyncVia(invoker)();
    const auto& result = dropped.Get();
    EXPECT_EQ(result.GetMessage(), "Promise abandoned");
    EXPECT_EQ(*ran, 0);
}

TEST(TActionQueueTest, CancelingAsyncViaFutureCancelsTheWaitingFiber)
{
    auto queue = New<TActionQueue>("CancelQueue");
    auto blocker = NewPromise<void>();
    std::promise<void> started;
    auto future = Bind([&] {
        started.set_value();
        WaitFor(blocker.ToFuture()).ThrowOnError();
        return 1;
    }).AsyncVia(queue->GetInvoker())();
    started.get_future().get();

    future.Cancel(TError("Not needed"));
    // The fiber's cancelation reached the future it waits for and woke it up.
    EXPECT_TRUE(blocker.ToFuture().Wait(TDuration::Seconds(30)));
    EXPECT_TRUE(blocker.IsCanceled());
    EXPECT_EQ(future.Get().GetCode(), EErrorCode::Canceled);
    queue->Shutdown(true);
}

// A graceful shutdown runs every callback accepted before it, whatever is handed over
// afterwards: a late callback is dropped on its own.
TEST(TActionQueueTest, GracefulShutdownRunsQueuedCallbacks)
{
    for (bool late : {false, true}) {
        auto queue = New<TActionQueue>("GraceQueue");
        auto invoker = queue->GetInvoker();
        NThreading::TEvent started;
        NThreading::TEvent release;
        std::atomic<int> ran = 0;
        invoker->Invoke([&] {
            started.NotifyAll();
            release.Wait();
            ++ran;
        });
        // The thread holds the first callback: the ten below wait on the producer side.
        ASSERT_TRUE(started.Wait(TDuration::Seconds(30).ToDeadLine()));
        for (int index = 0; index < 10; ++index) {
            invoker->Invoke([&] { ++ran; });
        }
        queue->Shutdown(/*graceful*/ true);
        auto lateToken = std::make_shared<int>(0);
        auto lateRan = std::make_shared<std::atomic<bool>>(false);
        if (late) {
            invoker->Invoke([lateToken, lateRan] { *lateRan = true; });
            EXPECT_EQ(lateToken.use_count(), 1) << "the late callback is dropped at once";
        }
        release.NotifyAll();
        // The finalizer runs in order: once this has run, the thread has been stopped and
        // the queue drained.
        EXPECT_TRUE(TExtendedCallback<void()>([] {}).AsyncVia(GetFinalizerInvoker())().Get().IsOK());
        EXPECT_EQ(ran, 11) << "late=" << late;
        EXPECT_FALSE(*lateRan);
    }
}

// Set by the test below while it holds the first caller of Shutdown; other queues'
// shutdowns read them too.
std::atomic<NThreading::TEvent*> HeldShutdownEntered;
std::atomic<NThreading::TEvent*> HeldShutdownRelease;

// A caller that finds the shutdown already begun returns with the queue refusing
// callbacks, even while the caller that began it has not got any further.
TEST(TActionQueueTest, EveryShutdownReturnsWithTheQueueRefusingCallbacks)
{
    auto queue = New<TActionQueue>("HeldShutdown");
    auto invoker = queue->GetInvoker();
    EXPECT_TRUE(TExtendedCallback<void()>([] {}).AsyncVia(invoker)().Get().IsOK());

    NThreading::TEvent entered;
    NThreading::TEvent release;
    HeldShutdownEntered = &entered;
    HeldShutdownRelease = &release;
    NTesting::ActionQueueShutdownHook = [](const TString& threadName) {
        if (threadName == "HeldShutdown") {
            HeldShutdownEntered.load()->NotifyAll();
            HeldShutdownRelease.load()->Wait();
        }
    };
    auto resetHook = Finally([&] {
        release.NotifyAll();
        NTesting::ActionQueueShutdownHook = nullptr;
    });

    std::thread first([&] { queue->Shutdown(); });
    auto joinFirst = Finally([&] {
        release.NotifyAll();
        first.join();
    });
    ASSERT_TRUE(entered.Wait(TDuration::Seconds(30).ToDeadLine()));

    queue->Shutdown();
    auto token = std::make_shared<int>(0);
    auto ran = std::make_shared<std::atomic<bool>>(false);
    invoker->Invoke([token, ran] { *ran = true; });
    EXPECT_EQ(token.use_count(), 1) << "the callback is queued";
    EXPECT_FALSE(*ran);
}

TEST(TActionQueueTest, DestroyedQueueStopsItsThread)
{
    for (int round = 0; round < 20; ++round) {
        auto queue = New<TActionQueue>("ShortQueue");
        // The callback may still run after the queue is dropped: it owns what it touches.
        auto ran = std::make_shared<std::atomic<int>>(0);
        queue->GetInvoker()->Invoke([ran] { ++*ran; });
        queue.Reset();
    }
    // The finalizer still works after stopping all those threads.
    EXPECT_TRUE(TExtendedCallback<void()>([] {}).AsyncVia(GetFinalizerInvoker())().Get().IsOK());
}

////////////////////////////////////////////////////////////////////////////////

} // namespace
} // namespace NZR::NConcurrency
