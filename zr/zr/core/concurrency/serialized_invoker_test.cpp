#include <zr/zr/core/concurrency/action_queue.h>
#include <zr/zr/core/concurrency/serialized_invoker.h>

#include <zr/zr/core/actions/event_count.h>
#include <zr/zr/core/actions/future.h>

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <deque>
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
    std::vector<int> lastSeen(ProducerCount, -1);  // guarded by serialization itself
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

////////////////////////////////////////////////////////////////////////////////

} // namespace
} // namespace NZR::NConcurrency
