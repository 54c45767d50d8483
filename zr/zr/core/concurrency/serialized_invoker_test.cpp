#include <zr/zr/core/concurrency/action_queue.h>
#include <zr/zr/core/concurrency/scheduler_api.h>
#include <zr/zr/core/concurrency/serialized_invoker.h>

#include <zr/zr/core/actions/event_count.h>
#include <zr/zr/core/actions/future.h>

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <deque>
#include <limits>
#include <stdexcept>
#include <string>
#include <mutex>
#include <thread>
#include <vector>

namespace NZR::NConcurrency {
namespace {

////////////////////////////////////////////////////////////////////////////////

// A small pool: several threads take callbacks from one shared queue, so consecutive
// runs of a serialized invoker land on different threads.
class TTestPool
    : public IInvoker
{
public:
    explicit TTestPool(int threadCount)
    {
        for (int index = 0; index < threadCount; ++index) {
            Threads_.emplace_back([this] { ThreadMain(); });
        }
    }

    ~TTestPool()
    {
        Stop();
    }

    void Stop()
    {
        {
            std::lock_guard guard(Mutex_);
            Stopping_ = true;
        }
        WakeUp_.notify_all();
        for (auto& thread : Threads_) {
            if (thread.joinable()) {
                thread.join();
            }
        }
    }

    void Invoke(TCallback<void()> callback) override
    {
        {
            std::lock_guard guard(Mutex_);
            Queue_.push_back(std::move(callback));
        }
        WakeUp_.notify_one();
    }

    TThreadId GetThreadId() const override
    {
        return 0;
    }

    bool CheckAffinity(const IInvokerPtr& invoker) const override
    {
        return invoker.Get() == static_cast<const IInvoker*>(this);
    }

private:
    std::mutex Mutex_;
    std::condition_variable WakeUp_;
    std::deque<TCallback<void()>> Queue_;
    bool Stopping_ = false;
    std::vector<std::thread> Threads_;

    void ThreadMain()
    {
        while (true) {
            TCallback<void()> callback;
            {
                std::unique_lock guard(Mutex_);
                WakeUp_.wait(guard, [&] { return Stopping_ || !Queue_.empty(); });
                if (Queue_.empty()) {
                    return;
                }
                callback = std::move(Queue_.front());
                Queue_.pop_front();
            }
            callback();
        }
    }
};

TEST(TSerializedInvokerTest, MultiProducerStress)
{
    constexpr int ProducerCount = 8;
    constexpr int CallbacksPerProducer = 5000;

    auto pool = New<TTestPool>(4);
    auto serialized = CreateSerializedInvoker(pool);

    std::atomic<int> running = 0;
    std::atomic<bool> overlap = false;
    std::atomic<bool> wrongCurrent = false;
    std::vector<int> lastSeen(ProducerCount, -1); // guarded by serialization itself
    std::vector<int> runs(ProducerCount * CallbacksPerProducer, 0);
    std::atomic<bool> outOfOrder = false;
    std::atomic<int> total = 0;
    NThreading::TEvent done;

    std::vector<std::thread> producers;
    for (int producer = 0; producer < ProducerCount; ++producer) {
        producers.emplace_back([&, producer] {
            for (int index = 0; index < CallbacksPerProducer; ++index) {
                serialized->Invoke([&, producer, index] {
                    if (running.fetch_add(1) != 0) {
                        overlap = true;
                    }
                    if (GetCurrentInvoker() != serialized) {
                        wrongCurrent = true;
                    }
                    if (lastSeen[producer] != index - 1) {
                        outOfOrder = true;
                    }
                    lastSeen[producer] = index;
                    ++runs[producer * CallbacksPerProducer + index];
                    running.fetch_sub(1);
                    if (total.fetch_add(1) + 1 == ProducerCount * CallbacksPerProducer) {
                        done.NotifyAll();
                    }
                });
            }
        });
    }
    for (auto& thread : producers) {
        thread.join();
    }

    ASSERT_TRUE(done.Wait(TDuration::Seconds(60).ToDeadLine()));
    pool->Stop();
    EXPECT_FALSE(overlap);
    EXPECT_FALSE(outOfOrder);
    EXPECT_FALSE(wrongCurrent);
    for (int count : runs) {
        ASSERT_EQ(count, 1);
    }
}

// Runs callbacks at once, or drops them while told to.
class TTogglingInvoker
    : public IInvoker
{
public:
    std::atomic<bool> Drop = false;

    void Invoke(TCallback<void()> callback) override
    {
        if (!Drop) {
            callback();
        }
    }

    TThreadId GetThreadId() const override
    {
        return 0;
    }

    bool CheckAffinity(const IInvokerPtr& invoker) const override
    {
        return invoker.Get() == static_cast<const IInvoker*>(this);
    }
};

TEST(TSerializedInvokerTest, DroppedRunDrainsAndInvokerStaysUsable)
{
    auto underlying = New<TTogglingInvoker>();
    auto serialized = CreateSerializedInvoker(underlying);

    std::vector<int> order;
    serialized->Invoke([&] { order.push_back(1); });
    serialized->Invoke([&] { order.push_back(2); });
    EXPECT_EQ(order, (std::vector<int>{1, 2}));

    underlying->Drop = true;
    auto token = std::make_shared<int>(0);
    serialized->Invoke([&, token] { order.push_back(3); });
    // The dropped run released the flag and destroyed the waiting callback unrun.
    EXPECT_EQ(token.use_count(), 1);

    underlying->Drop = false;
    serialized->Invoke([&] { order.push_back(4); });
    EXPECT_EQ(order, (std::vector<int>{1, 2, 4}));
}

TEST(TPrioritizedInvokerTest, HighestPriorityFirstThenEarliest)
{
    auto queue = New<TActionQueue>("PrioTest");
    auto prioritized = CreatePrioritizedInvoker(queue->GetInvoker());

    // Block the queue so that all entries wait together.
    NThreading::TEvent release;
    queue->GetInvoker()->Invoke([&] { release.Wait(); });

    std::vector<int> order;
    auto done = NewPromise<void>();
    prioritized->Invoke([&] { order.push_back(1); }, 1);
    prioritized->Invoke([&] { order.push_back(2); }, 5);
    prioritized->Invoke([&] { order.push_back(3); }, 5);
    prioritized->Invoke([&] { order.push_back(4); }, 0);
    prioritized->Invoke([&, done] { done.Set(); }, -100);
    release.NotifyAll();
    EXPECT_TRUE(done.ToFuture().Get().IsOK());
    EXPECT_EQ(order, (std::vector<int>{2, 3, 1, 4}));
    queue->Shutdown();
}

TEST(TSerializedInvokerTest, NestedInvokeIsQueuedAndExceptionPassesTheTurn)
{
    auto underlying = New<TTogglingInvoker>();
    auto serialized = CreateSerializedInvoker(underlying);

    std::vector<std::string> log;
    serialized->Invoke([&] {
        log.push_back("outer begin");
        EXPECT_EQ(serialized, GetCurrentInvoker());
        serialized->Invoke([&] { log.push_back("nested"); });
        log.push_back("outer end");
    });
    EXPECT_EQ(log, (std::vector<std::string>{"outer begin", "outer end", "nested"}));
    EXPECT_NE(serialized, GetCurrentInvoker());

    // With a synchronous underlying invoker the exception reaches the caller of Invoke;
    // the turn is released all the same.
    EXPECT_THROW(serialized->Invoke([] { throw std::runtime_error("failure"); }), std::runtime_error);
    serialized->Invoke([&] { log.push_back("after throw"); });
    EXPECT_EQ(log.back(), "after throw");
}

// Counts the runs a serialized invoker hands to the underlying invoker.
class TCountingInvoker
    : public TInvokerWrapper
{
public:
    using TInvokerWrapper::TInvokerWrapper;

    void Invoke(TCallback<void()> callback) override
    {
        ++Invocations;
        TInvokerWrapper::Invoke(std::move(callback));
    }

    std::atomic<int> Invocations = 0;
};

TEST(TSerializedInvokerTest, ParkedCallbackGivesUpItsTurn)
{
    auto queue = New<TActionQueue>("SerialPark");
    auto counting = New<TCountingInvoker>(queue->GetInvoker());
    auto serialized = CreateSerializedInvoker(counting);

    std::mutex lock;
    std::vector<std::string> log;
    auto append = [&](std::string entry) {
        std::lock_guard guard(lock);
        log.push_back(std::move(entry));
    };

    // Block the queue's thread until all three callbacks are handed over: otherwise the
    // second one may run and set the promise before the third is queued, and the resumed
    // first one then rightly comes before the third.
    NThreading::TEvent release;
    queue->GetInvoker()->Invoke([&] { release.Wait(); });

    auto promise = NewPromise<void>();
    auto done = NewPromise<void>();
    serialized->Invoke([&] {
        append("first begin");
        // Parks the fiber; resumes through the current invoker, the serialized one.
        WaitFor(promise.ToFuture()).ThrowOnError();
        EXPECT_EQ(serialized, GetCurrentInvoker());
        // Queued while the resumption holds the turn: it needs exactly one run of its own
        // once that turn ends, and a second end of the parked run's turn would schedule
        // another one.
        serialized->Invoke([&] {
            append("fourth");
            done.Set();
        });
        append("first end");
    });
    serialized->Invoke([&] {
        append("second");
        promise.Set();
    });
    serialized->Invoke([&] { append("third"); });
    release.NotifyAll();

    ASSERT_TRUE(done.ToFuture().Get().IsOK());
    // Let the turn settle: one more callback runs after everything above.
    auto fence = NewPromise<void>();
    serialized->Invoke([&] { fence.Set(); });
    ASSERT_TRUE(fence.ToFuture().Get().IsOK());

    EXPECT_EQ(log, (std::vector<std::string>{"first begin", "second", "third", "first end", "fourth"}));
    // One run per callback, the resumption and the fence: the parked callback neither
    // ended its turn twice nor scheduled an extra run when it completed.
    EXPECT_EQ(6, counting->Invocations.load());
    queue->Shutdown(true);
}

TEST(TPrioritizedInvokerTest, FullSignedRangeAndPlainInvoke)
{
    auto queue = New<TActionQueue>("PrioRange");
    auto prioritized = CreatePrioritizedInvoker(queue->GetInvoker());

    NThreading::TEvent release;
    queue->GetInvoker()->Invoke([&] { release.Wait(); });

    std::vector<std::string> order;
    auto done = NewPromise<void>();
    const std::pair<const char*, int64_t> entries[] = {
        {"min", std::numeric_limits<int64_t>::min()},
        {"minus one", -1},
        {"max", std::numeric_limits<int64_t>::max()},
        {"zero", 0},
    };
    for (const auto& [name, priority] : entries) {
        prioritized->Invoke([&order, name = std::string(name)] { order.push_back(name); }, priority);
    }
    // A plain Invoke bypasses the heap: it lands behind the executor actions already
    // queued, but those take the parked entries by priority.
    prioritized->Invoke([&] { order.push_back("plain"); });
    // A callback that hands more work to the same invoker does not deadlock.
    prioritized->Invoke([&] {
        prioritized->Invoke([&, done] { order.push_back("nested"); done.Set(); }, 0);
    },
        std::numeric_limits<int64_t>::min());
    release.NotifyAll();
    EXPECT_TRUE(done.ToFuture().Get().IsOK());
    EXPECT_EQ(order, (std::vector<std::string>{"max", "zero", "minus one", "min", "plain", "nested"}));
    queue->Shutdown();
}

////////////////////////////////////////////////////////////////////////////////

} // namespace
} // namespace NZR::NConcurrency
