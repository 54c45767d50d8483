/*
 * Exercises fibers, waits and scheduler threads on real threads. Most tests use a fixture that
 * joins one queue to one thread, and its Run posts a function and blocks for the result. Callbacks
 * start in queue order, so an empty Run doubles as a barrier: when it returns, earlier callbacks
 * have finished or parked. Promises set by the test thread decide when a parked fiber goes on. The
 * fiber pool and the profiler are shared by the whole process, so their totals are compared with
 * values taken beforehand.
 */
#include <zr/zr/core/concurrency/context_switch.h>
#include <zr/zr/core/concurrency/fiber.h>
#include <zr/zr/core/concurrency/fiber_scheduler.h>
#include <zr/zr/core/concurrency/finalizer_thread.h>
#include <zr/zr/core/concurrency/fls.h>
#include <zr/zr/core/concurrency/scheduler_api.h>
#include <zr/zr/core/concurrency/single_queue_scheduler_thread.h>

#include <zr/zr/core/actions/event_count.h>
#include <zr/zr/core/actions/future.h>
#include <zr/zr/core/misc/proc.h>

#include <util/system/testing/thread_state.h>

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

namespace NZR::NConcurrency {
namespace {

////////////////////////////////////////////////////////////////////////////////

// One single-queue scheduler thread with its queue.
class TTestSchedulerQueue
{
public:
    explicit TTestSchedulerQueue(const TString& name)
        : EventCount_(New<NThreading::TEventCount>())
        , Queue_(New<TMpscInvokerQueue>(EventCount_, GetThreadTags(name)))
        , Thread_(New<TMpscSingleQueueSchedulerThread>(Queue_, EventCount_, name, name))
    {
        EXPECT_TRUE(Thread_->Start());
    }

    // Stops without draining: callbacks still queued are dropped, so a test that needs their
    // effects has to wait for them before the scope ends.
    ~TTestSchedulerQueue()
    {
        Stop(false);
    }

    IInvokerPtr GetInvoker() const
    {
        return Queue_;
    }

    const TMpscInvokerQueuePtr& GetQueue() const
    {
        return Queue_;
    }

    TThreadId GetThreadId() const
    {
        return Thread_->GetThreadId();
    }

    void Stop(bool graceful)
    {
        Thread_->Stop(graceful);
    }

    bool IsStopping() const
    {
        return Thread_->IsStopping();
    }

    // Runs `function` on the queue's thread and waits for its result.
    template <class F>
    auto Run(F function) -> decltype(function())
    {
        using R = decltype(function());
        // Must not be called from the queue's own thread: Get would block the thread that has to
        // run the posted function.
        auto promise = NewPromise<R>();
        Queue_->Invoke([promise, function = std::move(function)]() mutable {
            if constexpr (std::is_void_v<R>) {
                function();
                // A void function has no value to deliver, so a default TError, which counts as
                // OK, signals that it has returned.
                promise.Set(TError());
            } else {
                promise.Set(function());
            }
        });
        if constexpr (std::is_void_v<R>) {
            EXPECT_TRUE(promise.ToFuture().Get().IsOK());
        } else {
            return promise.ToFuture().Get().ValueOrThrow();
        }
    }

private:
    // Members are built in this order because the queue takes the event count and the thread takes
    // both.
    const TIntrusivePtr<NThreading::TEventCount> EventCount_;
    const TMpscInvokerQueuePtr Queue_;
    const TMpscSingleQueueSchedulerThreadPtr Thread_;
};

// Atomic because instances are created and destroyed on a queue's thread while the test thread
// reads the count.
std::atomic<int> CountedAlive = 0;

struct TCounted
{
    TCounted()
    {
        ++CountedAlive;
    }
    ~TCounted()
    {
        --CountedAlive;
    }
    int Value = 0;
};

////////////////////////////////////////////////////////////////////////////////

TEST(TFiberSchedulerTest, CallbacksRunInOrderOnOneFiberWithFreshContexts)
{
    TTestSchedulerQueue queue("FiberOrder");
    std::vector<int> order;
    std::vector<TFiber*> fibers;
    std::vector<TFiberId> fiberIds;
    for (int index = 0; index < 100; ++index) {
        queue.GetInvoker()->Invoke([&, index] {
            order.push_back(index);
            fibers.push_back(CurrentFiber().Get());
            fiberIds.push_back(GetCurrentFiberId());
        });
    }
    // Queued behind the hundred callbacks, so its result arrives after they have run; from here on
    // the plain vectors can be read without a lock.
    queue.Run([] {});

    ASSERT_EQ(order.size(), 100u);
    for (int index = 0; index < 100; ++index) {
        EXPECT_EQ(order[index], index);
        EXPECT_EQ(fibers[index], fibers[0]) << "a callback that does not wait needs no new fiber";
        EXPECT_NE(fiberIds[index], InvalidFiberId);
        if (index > 0) {
            // Ids are compared with the previous callback's, while the fiber pointer stays the
            // same: an id belongs to one callback's context, not to the stack it runs on.
            EXPECT_NE(fiberIds[index], fiberIds[index - 1]) << "every callback gets its own fiber id";
        }
    }
    // The test thread runs no fiber, so it has no id.
    EXPECT_EQ(GetCurrentFiberId(), InvalidFiberId);
}

TEST(TFiberSchedulerTest, CurrentInvokerIsTheQueueWhileCallbackRuns)
{
    TTestSchedulerQueue queue("FiberInvoker");
    auto current = queue.Run([] { return GetCurrentInvoker(); });
    EXPECT_EQ(current, queue.GetInvoker());
    EXPECT_EQ(queue.GetThreadId(), queue.GetQueue()->GetThreadId());
    // Without this check, the equality above would also hold if neither side had an id yet.
    EXPECT_NE(queue.GetThreadId(), InvalidThreadId);
}

TEST(TFiberSchedulerTest, WaitForParksFiberAndThreadRunsOtherWork)
{
    TTestSchedulerQueue queue("FiberWait");
    auto promise = NewPromise<int>();
    std::atomic<bool> otherRan = false;
    auto result = NewPromise<int>();

    queue.GetInvoker()->Invoke([&] {
        auto value = WaitFor(promise.ToFuture()).ValueOrThrow();
        result.Set(value + 1);
    });
    // This one runs while the first waits: the thread is not blocked.
    queue.Run([&] { otherRan = true; });
    // That Run returned at all is the main evidence: had the first callback blocked the thread,
    // this line would not be reached.
    EXPECT_TRUE(otherRan);
    EXPECT_FALSE(result.ToFuture().IsSet());

    // Wakes the parked callback, which adds one to the 41 it receives.
    promise.Set(41);
    EXPECT_EQ(result.ToFuture().Get().ValueOrThrow(), 42);
}

TEST(TFiberSchedulerTest, WaitForOnAlreadySetFutureStillResumesThroughInvoker)
{
    TTestSchedulerQueue queue("FiberSetWait");
    auto value = queue.Run([] {
        // The future is set before the wait begins, so nothing will set it later; the wait must
        // still hand back the 7 instead of leaving the fiber parked.
        return WaitFor(MakeFuture(7)).ValueOrThrow();
    });
    EXPECT_EQ(value, 7);
}

TEST(TFiberSchedulerTest, FiberMigratesToResumeInvokerThread)
{
    TTestSchedulerQueue first("FiberFirst");
    TTestSchedulerQueue second("FiberSecond");
    auto promise = NewPromise<void>();

    struct TObserved
    {
        uint64_t ThreadIdBefore = 0;
        uint64_t ThreadIdAfter = 0;
        TFiberId FiberIdBefore = 0;
        TFiberId FiberIdAfter = 0;
        int FlsBefore = 0;
        int FlsAfter = 0;
    };
    // One slot serves both threads; which value it yields depends on the fiber context that is
    // current at the access.
    static TFls<int> fls;

    auto observed = NewPromise<TObserved>();
    first.GetInvoker()->Invoke([&, secondInvoker = second.GetInvoker()] {
        TObserved result;
        result.ThreadIdBefore = GetCurrentThreadId();
        result.FiberIdBefore = GetCurrentFiberId();
        *fls = 17;
        result.FlsBefore = *fls;
        // Resumption is posted to the second queue, so the lines below run on the second thread
        // although the callback began on the first.
        WaitFor(promise.ToFuture(), secondInvoker).ThrowOnError();
        result.ThreadIdAfter = GetCurrentThreadId();
        result.FiberIdAfter = GetCurrentFiberId();
        result.FlsAfter = *fls;
        observed.Set(result);
    });
    // Makes sure the fiber has parked on the first thread before the promise is set.
    first.Run([] {});
    promise.Set();

    auto result = observed.ToFuture().Get().ValueOrThrow();
    EXPECT_EQ(result.ThreadIdBefore, first.GetThreadId());
    EXPECT_EQ(result.ThreadIdAfter, second.GetThreadId());
    EXPECT_NE(result.ThreadIdBefore, result.ThreadIdAfter);
    EXPECT_EQ(result.FiberIdBefore, result.FiberIdAfter) << "the fiber context travels with the fiber";
    EXPECT_EQ(result.FlsAfter, 17) << "fiber-local values travel with the fiber";
    // Neither thread's own state was disturbed.
    EXPECT_EQ(second.Run([] { return GetCurrentFiberId() != InvalidFiberId; }), true);
    // A new callback on the second thread has its own context and reads the default 0, so the 17
    // did not stay behind on the thread that finished the migrated fiber.
    EXPECT_EQ(second.Run([] { return *fls; }), 0);
}

TEST(TFiberSchedulerTest, ResumedFiberBecomesIdleAndIsReused)
{
    TTestSchedulerQueue queue("FiberIdle");

    auto waitOnce = [&] {
        auto promise = NewPromise<void>();
        auto done = NewPromise<TFiber*>();
        queue.GetInvoker()->Invoke([&] {
            auto* fiber = CurrentFiber().Get();
            WaitFor(promise.ToFuture()).ThrowOnError();
            done.Set(fiber);
        });
        // Returns once the callback above has parked; this empty one already runs on the fiber
        // that took over.
        queue.Run([] {});
        promise.Set();
        auto* fiber = done.ToFuture().Get().ValueOrThrow();
        // The resumed fiber is pooled before the thread takes its next callback.
        queue.Run([] {});
        return fiber;
    };

    // A warm-up round. It may create a fiber to take over the thread, but when the resumed
    // callback ends, its fiber goes to the pool. Each later round takes one fiber out and puts one
    // back, so ten more rounds leave the creation count unchanged.
    waitOnce();
    auto idleBefore = TFiberManager::Get()->GetIdleFiberCount();
    EXPECT_GE(idleBefore, 1);
    auto createdBefore = TFiberProfiler::Get()->GetCreatedFibers();
    for (int index = 0; index < 10; ++index) {
        waitOnce();
    }
    // Every later wait takes a pooled fiber instead of creating one.
    EXPECT_EQ(TFiberProfiler::Get()->GetCreatedFibers(), createdBefore);
}

TEST(TFiberSchedulerTest, FiberLocalValuesArePerContextAndDestroyedAtItsEnd)
{
    static TFls<TCounted> fls;

    TTestSchedulerQueue queue("FiberFls");
    auto first = queue.Run([] {
        fls->Value = 5;
        // The address is just compared with null later; the object behind it is gone once this
        // callback's context ends.
        return fls.Get();
    });
    auto second = queue.Run([] {
        EXPECT_EQ(fls->Value, 0) << "a new fiber context starts with fresh values";
        return CountedAlive.load();
    });
    EXPECT_NE(first, nullptr);
    // The second callback's own value accounts for the 1; a surviving first value would make it 2.
    EXPECT_EQ(second, 1) << "the first context's value was destroyed with its context";
    // A context ends after its callback has returned: the next callback comes after it.
    queue.Run([] {});
    EXPECT_EQ(CountedAlive.load(), 0);
    // The plain thread has its own value, untouched by fiber contexts.
    EXPECT_FALSE(fls.IsInitialized());
}

TEST(TFiberSchedulerTest, CancelingAWaitingFiberCancelsItsFuture)
{
    TTestSchedulerQueue queue("FiberCancel");
    auto promise = NewPromise<void>();
    auto canceler = NewPromise<TCallback<void(const TError&)>>();
    auto outcome = NewPromise<TString>();

    queue.GetInvoker()->Invoke([&] {
        // The canceler belongs to the fiber context that asks for it, so it is fetched inside the
        // callback and passed out through a promise.
        canceler.Set(GetCurrentFiberCanceler());
        try {
            WaitFor(promise.ToFuture()).ThrowOnError();
            outcome.Set(TString("returned"));
        } catch (const TFiberCanceledException&) {
            outcome.Set(TString("canceled"));
            // Rethrown so that the exception travels up to the fiber main loop, which catches it
            // and takes the next callback.
            throw;
        }
    });
    auto cancel = canceler.ToFuture().Get().ValueOrThrow();
    ASSERT_TRUE(cancel);
    // Lets the fiber park first, so that the cancelation hits a wait in progress; the next test
    // covers canceling before the wait.
    queue.Run([] {});
    cancel(TError("stop it"));

    EXPECT_EQ(outcome.ToFuture().Get().ValueOrThrow(), "canceled");
    EXPECT_TRUE(promise.ToFuture().IsSet());
    // Nobody sets the promise in this test; the canceled wait completes its future with this code.
    EXPECT_EQ(promise.ToFuture().Get().GetCode(), NZR::EErrorCode::Canceled);
    // The loop dropped the exception and goes on.
    EXPECT_EQ(queue.Run([] { return 3; }), 3);
}

TEST(TFiberSchedulerTest, CanceledFiberCancelsItsNextWaitAtOnce)
{
    TTestSchedulerQueue queue("FiberCancelNext");
    auto outcome = queue.Run([] {
        auto cancel = GetCurrentFiberCanceler();
        cancel(TError("first"));
        // A repeated cancelation is accepted but does not replace the error, so "first" is what
        // remains.
        cancel(TError("second"));
        EXPECT_EQ(GetCanceler()->GetCancelationError().GetMessage(), "first");
        auto promise = NewPromise<void>();
        try {
            // Cancelation was requested before this wait, so it throws at once although the
            // promise is still unset.
            WaitFor(promise.ToFuture()).ThrowOnError();
            return TString("returned");
        } catch (const TFiberCanceledException&) {
            EXPECT_TRUE(promise.ToFuture().IsSet());
            // The exception is swallowed here because Run's promise is set when the function
            // returns; letting it escape would leave Run waiting.
            return TString("canceled");
        }
    });
    EXPECT_EQ(outcome, "canceled");
}

TEST(TFiberSchedulerTest, LostResumerUnwindsFiberOnFinalizer)
{
    auto finalizerThreadId = NConcurrency::GetFinalizerInvoker()->GetThreadId();
    // Checked up front so that the final comparison cannot succeed with two invalid ids.
    ASSERT_NE(finalizerThreadId, InvalidThreadId);

    TTestSchedulerQueue queue("FiberLost");
    auto dropping = New<TTestSchedulerQueue>("FiberDrop");
    IInvokerPtr droppingInvoker = dropping->GetQueue();
    // From now on this queue drops what is posted to it, which is how the resumption gets lost
    // further down.
    dropping->GetQueue()->Shutdown();

    auto promise = NewPromise<void>();
    auto unwoundOn = NewPromise<uint64_t>();
    auto error = NewPromise<TString>();
    queue.GetInvoker()->Invoke([&] {
        struct TUnwindProbe
        {
            TPromise<uint64_t> Promise;
            // Runs while the callback's stack is being unwound, so it records the thread that did
            // the unwinding.
            ~TUnwindProbe()
            {
                Promise.Set(GetCurrentThreadId());
            }
        } probe{unwoundOn};
        try {
            WaitFor(promise.ToFuture(), droppingInvoker).ThrowOnError();
        } catch (const TFiberCanceledException&) {
            error.Set(GetCanceler()->GetCancelationError().GetMessage());
            throw;
        }
    });
    queue.Run([] {});
    // Setting the promise posts the resumption to the shut-down queue, which drops it. The parked
    // fiber is then canceled and finishes on the finalizer thread: the catch block reports the
    // error first, and the probe reports the thread as the rethrow leaves the callback.
    promise.Set();

    EXPECT_EQ(error.ToFuture().Get().ValueOrThrow(), "Fiber resumer is lost");
    EXPECT_EQ(unwoundOn.ToFuture().Get().ValueOrThrow(), finalizerThreadId);
}

TEST(TFiberSchedulerTest, WaitingFibersGaugeCountsParkedFibers)
{
    TTestSchedulerQueue queue("FiberGauge");
    auto promise = NewPromise<void>();
    queue.GetInvoker()->Invoke([&] {
        WaitFor(promise.ToFuture()).ThrowOnError();
    });
    // The gauge hangs off the thread's own context, so it has to be read from a callback on that
    // thread. By then the first callback has parked and counts as 1.
    EXPECT_EQ(queue.Run([] { return TryGetFiberContext()->WaitingFibersCounter->GetValue(); }), 1);
    promise.Set();
    // The resumption was queued ahead of this callback, so the woken fiber has already taken its 1
    // back.
    EXPECT_EQ(queue.Run([] { return TryGetFiberContext()->WaitingFibersCounter->GetValue(); }), 0);
}

TEST(TFiberSchedulerTest, StackStatisticsFollowFiberLifetime)
{
    // Queues and pools shut down earlier in this process stop their threads, and free
    // those threads' fibers, on the finalizer thread: let it finish before counting.
    auto settled = NewPromise<void>();
    NConcurrency::GetFinalizerInvoker()->Invoke([settled]() mutable { settled.Set(); });
    ASSERT_TRUE(settled.ToFuture().Get().IsOK());

    auto* profiler = TFiberProfiler::Get();
    auto allocatedBefore = profiler->GetBytesAllocated();
    auto freedBefore = profiler->GetBytesFreed();
    {
        // The inner scope ends the thread, and with it the fiber, before the freed bytes are
        // compared.
        TTestSchedulerQueue queue("FiberStats");
        queue.Run([] {});
        // An empty callback does not wait, so the thread needs just its first fiber and exactly
        // one small stack is allocated.
        EXPECT_EQ(profiler->GetBytesAllocated() - allocatedBefore, static_cast<int64_t>(SmallExecutionStackSize));
    }
    // The thread's only fiber is destroyed when the thread stops.
    EXPECT_EQ(profiler->GetBytesFreed() - freedBefore, static_cast<int64_t>(SmallExecutionStackSize));

    // The same totals reach a sensor writer: two counters, then the gauge.
    NProfiling::TSensorBuffer buffer;
    profiler->CollectSensors(&buffer);
    const auto& counters = buffer.GetCounters();
    ASSERT_EQ(counters.size(), 2u);
    // In each counter entry, element 0 is the name and element 2 the value.
    EXPECT_EQ(std::get<0>(counters[0]), "/bytes_allocated");
    EXPECT_EQ(std::get<2>(counters[0]), profiler->GetBytesAllocated());
    EXPECT_EQ(std::get<0>(counters[1]), "/bytes_freed");
    EXPECT_EQ(std::get<2>(counters[1]), profiler->GetBytesFreed());
    const auto& gauges = buffer.GetGauges();
    ASSERT_EQ(gauges.size(), 1u);
    EXPECT_EQ(std::get<0>(gauges[0]), "/bytes_alive");
    EXPECT_EQ(std::get<2>(gauges[0]), static_cast<double>(profiler->GetBytesAlive()));
    EXPECT_EQ(TFiberProfiler::Get(), profiler);
}

////////////////////////////////////////////////////////////////////////////////

TEST(TSchedulerThreadTest, StopModesDecideAboutQueuedWork)
{
    struct TCase
    {
        bool Graceful;
        int ExpectedRuns;
    };
    // With a graceful stop the three queued increments still run; otherwise none of them does.
    for (auto [graceful, expectedRuns] : {TCase{true, 3}, TCase{false, 0}}) {
        TTestSchedulerQueue queue("StopModes");
        auto gate = NewPromise<void>();
        std::atomic<int> runs = 0;
        // Hold the thread on its first callback (blocking, not waiting) while work queues up.
        std::atomic<bool> entered = false;
        queue.GetInvoker()->Invoke([&] {
            entered = true;
            // Get blocks the whole thread. A WaitFor here would park the fiber instead and let the
            // thread run the increments before the stop request.
            gate.ToFuture().Get();
        });
        // Once the thread is known to be inside the first callback, the three increments are
        // certain to queue up behind it.
        while (!entered) {
            std::this_thread::yield();
        }
        for (int index = 0; index < 3; ++index) {
            queue.GetInvoker()->Invoke([&] { ++runs; });
        }
        // Stop runs on a helper thread because the scheduler thread cannot finish until this one
        // opens the gate.
        std::thread stopper([&] { queue.Stop(graceful); });
        // Let the stop request land before the thread asks for more work.
        while (!queue.IsStopping()) {
            std::this_thread::yield();
        }
        gate.Set();
        stopper.join();
        EXPECT_EQ(runs.load(), expectedRuns) << "graceful=" << graceful;
    }
}

TEST(TSchedulerThreadTest, ShutDownQueueDropsLaterActions)
{
    TTestSchedulerQueue queue("QueueShutdown");
    // Keep the thread inside a callback while the queue shuts down: a thread asking for
    // work could otherwise take the late action off the queue before it is dropped.
    NThreading::TEvent entered;
    NThreading::TEvent release;
    queue.GetInvoker()->Invoke([&] {
        entered.NotifyAll();
        release.Wait();
    });
    entered.Wait();
    queue.GetQueue()->Shutdown();
    std::atomic<bool> ran = false;
    queue.GetInvoker()->Invoke([&] { ran = true; });
    // The size counts callbacks that have not finished, including the one now blocked on
    // `release`: 1 running plus 0 for the dropped one.
    EXPECT_EQ(queue.GetQueue()->GetSize(), 1) << "the running callback still counts, the dropped one does not";
    release.NotifyAll();
    // A graceful stop would have run anything still queued, so `ran` staying false shows that the
    // action was dropped and not merely left over.
    queue.Stop(true);
    EXPECT_FALSE(ran);
    EXPECT_EQ(queue.GetQueue()->GetSize(), 0);
}

TEST(TSchedulerThreadTest, FinalizerInvokerIsOneFiberThread)
{
    const auto& invoker = NConcurrency::GetFinalizerInvoker();
    // Both namespaces must hand out the same invoker, or finalization work would be split between
    // two queues.
    EXPECT_EQ(invoker, NZR::GetFinalizerInvoker());
    auto promise = NewPromise<bool>();
    invoker->Invoke([promise] {
        // A non-null current fiber shows that the callback runs on a fiber rather than directly on
        // a thread's stack.
        promise.Set(CurrentFiber() && GetCurrentInvoker() == NConcurrency::GetFinalizerInvoker());
    });
    EXPECT_TRUE(promise.ToFuture().Get().ValueOrThrow());
}

////////////////////////////////////////////////////////////////////////////////

TEST(TWaitForTest, PlainThreadBlocksUntilSet)
{
    auto promise = NewPromise<int>();
    // Taken before the helper thread starts, since it must identify the thread that will wait and
    // not the one that sets.
    auto waiter = ::NTesting::CurrentThreadId();
    std::thread setter([&] {
        // Set only once the waiting thread sleeps in the wait.
        EXPECT_TRUE(::NTesting::WaitUntilBlocked(waiter));
        promise.Set(5);
    });
    EXPECT_EQ(WaitFor(promise.ToFuture()).ValueOrThrow(), 5);
    setter.join();

    // The future already holds an error, so this wait has nothing to sleep for and returns the
    // error as a value.
    auto failed = WaitFor(MakeFuture<int>(TError("bad")));
    EXPECT_FALSE(failed.IsOK()) << "the future's error is returned, not thrown";
}

TEST(TWaitForDeathTest, FiberMustNotWaitWithSyncInvoker)
{
    // The statement runs in a child process that is expected to abort. The last argument is a
    // regular expression, hence the escaped parentheses.
    EXPECT_DEATH({
        TTestSchedulerQueue queue("FiberSyncWait");
        queue.Run([] {
            // The future is already set, so the check has to fire even when there is nothing left
            // to wait for.
            WaitFor(MakeFuture(1), GetSyncInvoker()).ThrowOnError();
        });
    },
        "invoker != GetSyncInvoker\\(\\)");
}

////////////////////////////////////////////////////////////////////////////////

} // namespace
} // namespace NZR::NConcurrency

namespace NZR::NConcurrency {
namespace {

////////////////////////////////////////////////////////////////////////////////

TEST(TFiberRegistryDeathTest, IdleFibersAreDestroyedAtShutdown)
{
    // Runs in a child process, so emptying the pool for good does not affect other tests. The exit
    // code tells which check failed: 2 for no pooled fiber, 3 for a pool that is not empty
    // afterwards, 4 for a wrong amount of freed stack, 0 for success.
    EXPECT_EXIT({
        auto* profiler = TFiberProfiler::Get();
        {
            TTestSchedulerQueue queue("IdleShutdown");
            for (int round = 0; round < 3; ++round) {
                // Each round parks and resumes one callback and so returns a fiber to the pool.
                // Later rounds can reuse a pooled fiber, so three rounds need not leave three.
                auto promise = NewPromise<void>();
                queue.GetInvoker()->Invoke([&] { WaitFor(promise.ToFuture()).ThrowOnError(); });
                queue.Run([] {});
                promise.Set();
                queue.Run([] {});
            }
        }
        if (TFiberManager::Get()->GetIdleFiberCount() < 1) {
            // With an empty pool the checks below would hold trivially, as 0 bytes freed for 0
            // fibers.
            _exit(2);
        }
        auto aliveBefore = profiler->GetBytesAlive();
        auto idle = TFiberManager::Get()->GetIdleFiberCount();
        TFiberManager::Get()->DestroyIdleFibers();
        if (TFiberManager::Get()->GetIdleFiberCount() != 0) {
            _exit(3);
        }
        if (aliveBefore - profiler->GetBytesAlive() != idle * static_cast<int64_t>(SmallExecutionStackSize)) {
            // Each pooled fiber must give back one small stack: with 2 idle fibers, the live bytes
            // have to drop by twice the small stack size.
            _exit(4);
        }
        _exit(0);
    },
        testing::ExitedWithCode(0), "");
}

TEST(TFiberRegistryTest, ListsLiveFibersNewestFirst)
{
    TTestSchedulerQueue first("RegistryA");
    // The fiber stays alive and registered while its queue's thread runs, so the raw pointer can
    // still be found in the list later.
    auto* a = first.Run([] { return CurrentFiber().Get(); });
    // Started after the first thread has already run a callback, so its fiber is the later one to
    // register.
    TTestSchedulerQueue second("RegistryB");
    auto* b = second.Run([] { return CurrentFiber().Get(); });
    auto fibers = GetFiberRegistry()->List();
    auto posA = std::find(fibers.begin(), fibers.end(), a);
    auto posB = std::find(fibers.begin(), fibers.end(), b);
    ASSERT_NE(posA, fibers.end());
    ASSERT_NE(posB, fibers.end());
    // Only the relative order is checked, since other live fibers may stand anywhere in the list;
    // the newer one comes first.
    EXPECT_LT(posB, posA);
}

////////////////////////////////////////////////////////////////////////////////

} // namespace
} // namespace NZR::NConcurrency

namespace NZR::NConcurrency {
namespace {

TEST(TFiberSchedulerTest, CurrentInvokerGuardEndsAtFirstSwitchOut)
{
    TTestSchedulerQueue queue("InvokerGuard");
    TTestSchedulerQueue other("InvokerOther");
    auto result = queue.Run([otherInvoker = other.GetInvoker(), queueInvoker = queue.GetInvoker()] {
        std::vector<bool> observed;
        TCurrentInvokerGuard guard(otherInvoker);
        observed.push_back(GetCurrentInvoker() == otherInvoker);
        // Even with a future that is already set, the fiber switches out here and is resumed by a
        // callback of the queue.
        WaitFor(MakeFuture(1), queueInvoker).ThrowOnError();
        // Resumed by the queue's callback: the queue is current, the guard gave way.
        observed.push_back(GetCurrentInvoker() == queueInvoker);
        return observed;
    });
    // The extra parentheses keep the macro from splitting the braced list at its comma.
    EXPECT_EQ(result, (std::vector<bool>{true, true}));
}

} // namespace
} // namespace NZR::NConcurrency
