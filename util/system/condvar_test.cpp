#include <util/system/condvar.h>
#include <util/system/event.h>
#include <util/system/mutex.h>
#include <util/system/testing/thread_state.h>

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
    // Deadlines long past: a wait that mistook one for a time to come (or for none) would
    // last an hour or for ever, far beyond what any load stretches an immediate return to.
    const auto start = std::chrono::steady_clock::now();
    EXPECT_FALSE(cv.WaitD(m, TInstant::Now() - TDuration::Hours(1)));
    EXPECT_FALSE(cv.WaitD(m, TInstant::Zero()));
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(60));
}

TEST(TCondVarTest, SignalWakesTimedAndUntimedWaiters)
{
    TMutex m;
    TCondVar cv;
    int ready = 0;
    int waiting = 0;
    std::atomic<int> woken{0};
    std::vector<std::thread> waiters;
    for (int i = 0; i < 4; ++i) {
        waiters.emplace_back([&, i] {
            TGuard<TMutex> g(m);
            ++waiting;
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
    // Counted under the mutex, which each waiter gives up only inside its wait: once all
    // four are counted, all four wait.
    for (;;) {
        {
            TGuard<TMutex> g(m);
            if (waiting == 4) {
                ready = 1;
                break;
            }
        }
        std::this_thread::yield();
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
    std::atomic<pid_t> ids[2] = {0, 0};
    std::vector<std::thread> waiters;
    for (int i = 0; i < 2; ++i) {
        waiters.emplace_back([&, i] {
            ids[i] = NTesting::CurrentThreadId();
            if (ev.WaitD(In(TDuration::Seconds(60)))) {
                ++released;
            } else {
                ++timedOut;
            }
        });
    }
    for (auto& id : ids) {
        while (!id.load()) {
            std::this_thread::yield();
        }
        EXPECT_TRUE(NTesting::WaitUntilBlocked(id));
    }
    // Both wait: one signal lets one of them go, and is used up by it.
    ev.Signal();
    while (released.load() + timedOut.load() == 0) {
        std::this_thread::yield();
    }
    // A second signal lets the other go. Had the first released both, this one would be
    // left set for a later wait.
    ev.Signal();
    for (auto& t : waiters) {
        t.join();
    }
    EXPECT_EQ(released.load(), 2);
    EXPECT_EQ(timedOut.load(), 0);
    EXPECT_FALSE(ev.WaitD(TInstant::Zero()));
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
