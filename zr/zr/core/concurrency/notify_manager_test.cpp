#include <zr/zr/core/concurrency/notify_manager.h>

#include <library/cpp/zr/memory/new.h>

#include <gtest/gtest.h>

#include <atomic>
#include <deque>
#include <mutex>
#include <thread>
#include <vector>

namespace NZR::NConcurrency {
namespace {

////////////////////////////////////////////////////////////////////////////////

class TTestNotifyManager
    : public TNotifyManager
{
public:
    TTestNotifyManager()
        : TNotifyManager(New<NThreading::TEventCount>())
    { }

    int GetQueueSize() const override
    {
        return 0;
    }
};

// True when the event count was notified after `cookie` was taken.
bool WasNotified(TTestNotifyManager* manager, NThreading::TEventCount::TCookie cookie)
{
    return manager->GetEventCount()->Wait(cookie, TInstant::Now());
}

TEST(TNotifyManagerTest, NotifyFromInvokeWakesWhenAllIdleOrLagging)
{
    struct TCase
    {
        const char* Name;
        int Waiters;
        int Threads;
        TDuration RecordedAge; // age of the recorded minimum; Zero() records the instant itself
        bool ExpectWakeUp;
    };
    const TCase cases[] = {
        {"all idle", 4, 4, TDuration::Zero(), true},
        {"some busy, fresh", 1, 4, TDuration::Zero(), false},
        {"some busy, lagging", 1, 4, TDuration::MilliSeconds(5), true},
        {"nobody idle, lagging", 0, 4, TDuration::MilliSeconds(5), true},
    };
    for (const auto& testCase : cases) {
        SCOPED_TRACE(testCase.Name);
        TTestNotifyManager manager;
        for (int index = 0; index < testCase.Waiters; ++index) {
            manager.IncrementWaiters();
        }
        auto now = GetCpuInstant();
        if (testCase.RecordedAge != TDuration::Zero()) {
            // Aged against `now` itself, so that a stall of this thread cannot shorten it.
            manager.NotifyFromInvoke(now - DurationToCpuDuration(testCase.RecordedAge), true, 1000);
            // The recorded minimum is old now; nothing was woken for it.
            ASSERT_FALSE(manager.IsNotifyLocked());
        }
        auto cookie = manager.GetEventCount()->PrepareWait();
        manager.NotifyFromInvoke(now, true, testCase.Threads);
        EXPECT_EQ(testCase.ExpectWakeUp, WasNotified(&manager, cookie));
        EXPECT_EQ(testCase.ExpectWakeUp, manager.IsNotifyLocked());
    }
}

TEST(TNotifyManagerTest, OnlyOneWakeUpInFlight)
{
    TTestNotifyManager manager;
    manager.IncrementWaiters();

    auto cookie = manager.GetEventCount()->PrepareWait();
    manager.NotifyFromInvoke(GetCpuInstant(), true, 1);
    EXPECT_TRUE(WasNotified(&manager, cookie));

    // The first wake-up is not consumed yet: further enqueues do not notify.
    cookie = manager.GetEventCount()->PrepareWait();
    manager.NotifyFromInvoke(GetCpuInstant(), true, 1);
    EXPECT_FALSE(WasNotified(&manager, cookie));

    // A thread entering Wait consumes the pending wake-up instead of sleeping: it returns
    // without a single poll (each of which asks whether to stop). With no lagging action
    // recorded, a poll could end only by that question.
    manager.ResetMinEnqueuedAt();
    int polls = 0;
    manager.Wait(manager.GetEventCount()->PrepareWait(), [&] {
        ++polls;
        return true;
    });
    EXPECT_EQ(0, polls);
    EXPECT_FALSE(manager.IsNotifyLocked());

    // ... after which the next enqueue notifies again.
    cookie = manager.GetEventCount()->PrepareWait();
    manager.NotifyFromInvoke(GetCpuInstant(), true, 1);
    EXPECT_TRUE(WasNotified(&manager, cookie));
}

TEST(TNotifyManagerTest, RecordedMinimumOnlyMovesEarlier)
{
    TTestNotifyManager manager;
    auto now = GetCpuInstant();

    // A producer never overwrites a recorded minimum.
    manager.NotifyFromInvoke(now, true, 1000);
    manager.NotifyFromInvoke(now + 10, true, 1000);
    EXPECT_EQ(now, manager.GetMinEnqueuedAt());
    // Without the flag nothing is recorded.
    EXPECT_EQ(now, manager.ResetMinEnqueuedAt());
    manager.NotifyFromInvoke(now, false, 1000);
    EXPECT_EQ(TNotifyManager::NoInstant, manager.GetMinEnqueuedAt());

    // A fetch moves it earlier, never later; the sentinel changes nothing.
    manager.NotifyAfterFetch(now, now);
    EXPECT_EQ(now, manager.GetMinEnqueuedAt());
    manager.NotifyAfterFetch(now, now + 100);
    EXPECT_EQ(now, manager.GetMinEnqueuedAt());
    manager.NotifyAfterFetch(now, TNotifyManager::NoInstant);
    EXPECT_EQ(now, manager.GetMinEnqueuedAt());
    manager.NotifyAfterFetch(now, now - 100);
    EXPECT_EQ(now - 100, manager.GetMinEnqueuedAt());
}

TEST(TNotifyManagerTest, FetchOfLaggingActionWakesAnotherThread)
{
    TTestNotifyManager manager;
    auto cookie = manager.GetEventCount()->PrepareWait();
    // A fresh action: no help needed. (One counter read for both, so that no stall of
    // this thread can come between them.)
    auto now = GetCpuInstant();
    manager.NotifyAfterFetch(now, now);
    EXPECT_FALSE(WasNotified(&manager, cookie));
    manager.ResetMinEnqueuedAt();

    // An action that waited 5 ms: wake another thread.
    now = GetCpuInstant();
    manager.NotifyAfterFetch(now, now - DurationToCpuDuration(TDuration::MilliSeconds(5)));
    EXPECT_TRUE(WasNotified(&manager, cookie));
    EXPECT_TRUE(manager.IsNotifyLocked());
}

TEST(TNotifyManagerTest, PollingWaiterFindsLaggingAction)
{
    TTestNotifyManager manager;
    // Record an action that nobody was woken for, then sleep: the polling waiter must leave
    // at its first poll although nobody notifies, for the lagging action (it leaves before
    // asking whether to stop, which would also end the wait).
    manager.NotifyFromInvoke(GetCpuInstant(), true, 1000);
    int stopQuestions = 0;
    manager.Wait(manager.GetEventCount()->PrepareWait(), [&] {
        ++stopQuestions;
        return true;
    });
    EXPECT_EQ(0, stopQuestions);
    EXPECT_FALSE(manager.IsPollingWaiterLocked());
}

TEST(TNotifyManagerTest, PollingWaiterLeavesWhenStopping)
{
    TTestNotifyManager manager;
    std::atomic<bool> stopping = false;
    std::thread waiter([&] {
        manager.Wait(manager.GetEventCount()->PrepareWait(), [&] { return stopping.load(); });
    });
    while (!manager.IsPollingWaiterLocked()) {
        std::this_thread::yield();
    }
    stopping = true;
    waiter.join();
    EXPECT_FALSE(manager.IsPollingWaiterLocked());
}

////////////////////////////////////////////////////////////////////////////////

// A multi-consumer queue driven by the notify manager exactly as a thread pool drives it.
class TTestQueue
    : public TNotifyManager
{
public:
    explicit TTestQueue(int threadCount)
        : TNotifyManager(New<NThreading::TEventCount>())
        , ThreadCount_(threadCount)
    {
        for (int index = 0; index < threadCount; ++index) {
            Threads_.emplace_back([this] { ThreadMain(); });
        }
    }

    ~TTestQueue()
    {
        Stopping_ = true;
        GetEventCount()->NotifyAll();
        for (auto& thread : Threads_) {
            thread.join();
        }
    }

    void Enqueue()
    {
        auto now = GetCpuInstant();
        {
            std::lock_guard guard(Lock_);
            Queue_.push_back(now);
        }
        NotifyFromInvoke(now, true, ThreadCount_);
    }

    int GetQueueSize() const override
    {
        std::lock_guard guard(Lock_);
        return static_cast<int>(Queue_.size());
    }

    std::atomic<int> Done = 0;

private:
    const int ThreadCount_;
    mutable std::mutex Lock_;
    std::deque<TCpuInstant> Queue_;
    std::atomic<bool> Stopping_ = false;
    std::vector<std::thread> Threads_;

    bool TryTake(TCpuInstant* enqueuedAt)
    {
        std::lock_guard guard(Lock_);
        if (Queue_.empty()) {
            return false;
        }
        *enqueuedAt = Queue_.front();
        Queue_.pop_front();
        return true;
    }

    void ThreadMain()
    {
        while (true) {
            IncrementWaiters();
            bool taken = false;
            while (true) {
                auto cookie = GetEventCount()->PrepareWait();
                auto minEnqueuedAt = ResetMinEnqueuedAt();
                TCpuInstant enqueuedAt = 0;
                taken = TryTake(&enqueuedAt);
                if (taken || Stopping_) {
                    CancelWait();
                    NotifyAfterFetch(GetCpuInstant(), taken ? enqueuedAt : minEnqueuedAt);
                    DecrementWaiters();
                    break;
                }
                Wait(cookie, [this] { return Stopping_.load(); });
            }
            if (!taken) {
                return;
            }
            ++Done;
        }
    }
};

TEST(TNotifyManagerTest, EveryActionIsTakenUnderConcurrentProducers)
{
    constexpr int ProducerCount = 4;
    constexpr int ActionsPerProducer = 2000;
    TTestQueue queue(3);
    std::vector<std::thread> producers;
    for (int index = 0; index < ProducerCount; ++index) {
        producers.emplace_back([&] {
            for (int action = 0; action < ActionsPerProducer; ++action) {
                queue.Enqueue();
                if (action % 256 == 0) {
                    std::this_thread::sleep_for(std::chrono::microseconds(200));
                }
            }
        });
    }
    for (auto& producer : producers) {
        producer.join();
    }
    auto deadline = TInstant::Now() + TDuration::Seconds(30);
    while (queue.Done.load() < ProducerCount * ActionsPerProducer && TInstant::Now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    EXPECT_EQ(ProducerCount * ActionsPerProducer, queue.Done.load());
}

////////////////////////////////////////////////////////////////////////////////

} // namespace
} // namespace NZR::NConcurrency
