#include <util/system/condvar.h>
#include <util/system/event.h>
#include <util/system/mutex.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

namespace {
TInstant In(TDuration d)
{
    return TInstant::Now() + d;
}
}

TEST(TCondVarTest, PastDeadlineTimesOutAtOnce)
{
    TMutex m;
    TCondVar cv;
    TGuard<TMutex> g(m);
    const auto start = std::chrono::steady_clock::now();
    EXPECT_FALSE(cv.WaitD(m, TInstant::Now() - TDuration::Seconds(1)));
    EXPECT_FALSE(cv.WaitD(m, TInstant::Zero()));
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(1));
}

TEST(TCondVarTest, SignalWakesTimedAndUntimedWaiters)
{
    TMutex m;
    TCondVar cv;
    int ready = 0;
    std::atomic<int> woken{0};
    std::vector<std::thread> waiters;
    for (int i = 0; i < 4; ++i) {
        waiters.emplace_back([&, i] {
            TGuard<TMutex> g(m);
            while (!ready) {
                if (i % 2) {
                    EXPECT_TRUE(cv.Wait(m));
                } else {
                    cv.WaitD(m, In(TDuration::Seconds(30)));
                }
            }
            ++woken;
        });
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    {
        TGuard<TMutex> g(m);
        ready = 1;
    }
    cv.BroadCast();
    for (auto& t : waiters) {
        t.join();
    }
    EXPECT_EQ(woken.load(), 4);
}

TEST(TCondVarTest, ProducerConsumerQueue)
{
    TMutex m;
    TCondVar notEmpty;
    std::vector<int> queue;
    long long sum = 0;
    constexpr int Items = 10000;
    std::thread consumer([&] {
        for (int got = 0; got < Items; ++got) {
            TGuard<TMutex> g(m);
            while (queue.empty()) {
                notEmpty.WaitI(m);
            }
            sum += queue.back();
            queue.pop_back();
        }
    });
    for (int i = 1; i <= Items; ++i) {
        {
            TGuard<TMutex> g(m);
            queue.push_back(i);
        }
        notEmpty.Signal();
    }
    consumer.join();
    EXPECT_EQ(sum, static_cast<long long>(Items) * (Items + 1) / 2);
}

TEST(TSystemEventTest, ManualResetStaysSet)
{
    TSystemEvent ev(TSystemEvent::ManualReset);
    EXPECT_FALSE(ev.WaitD(In(TDuration::MilliSeconds(10))));
    std::thread signaller([ev]() mutable { ev.Signal(); });
    EXPECT_TRUE(ev.WaitD(In(TDuration::Seconds(30))));
    signaller.join();
    ev.Signal(); // a second signal changes nothing
    for (int i = 0; i < 3; ++i) {
        EXPECT_TRUE(ev.WaitD(TInstant::Zero()));
        EXPECT_TRUE(ev.Wait());
    }
}

TEST(TSystemEventTest, AutoResetSignalReleasesOneWaiter)
{
    TSystemEvent ev(TSystemEvent::AutoReset);
    std::atomic<int> released{0};
    std::atomic<int> timedOut{0};
    std::vector<std::thread> waiters;
    for (int i = 0; i < 2; ++i) {
        waiters.emplace_back([&] {
            if (ev.WaitD(In(TDuration::MilliSeconds(300)))) {
                ++released;
            } else {
                ++timedOut;
            }
        });
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    ev.Signal();
    for (auto& t : waiters) {
        t.join();
    }
    EXPECT_EQ(released.load(), 1);
    EXPECT_EQ(timedOut.load(), 1);
}

TEST(TSystemEventTest, AutoResetSignalWithoutWaiterIsKeptForOne)
{
    TSystemEvent ev(TSystemEvent::AutoReset);
    ev.Signal();
    EXPECT_TRUE(ev.WaitD(TInstant::Zero()));
    EXPECT_FALSE(ev.WaitD(In(TDuration::MilliSeconds(10))));
}

TEST(TSystemEventTest, CopiesShareState)
{
    TSystemEvent a(TSystemEvent::ManualReset);
    TSystemEvent b = a;
    std::thread waiter([&] { EXPECT_TRUE(b.WaitD(In(TDuration::Seconds(30)))); });
    a.Signal();
    waiter.join();
    TSystemEvent c(TSystemEvent::ManualReset);
    c = a;
    EXPECT_TRUE(c.WaitD(TInstant::Zero()));
}
