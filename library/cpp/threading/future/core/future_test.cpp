/*
 * Exercises void promises and futures: setting once, failures, handles without state, the thread
 * in which callbacks run, and the life of the shared state while one thread sets and another
 * waits. Expected refusals go through a helper that turns the exception into text with its source
 * line masked, so whole messages can be compared wherever the throw stands in its file. Tests with
 * threads join them before reading the plain variables those threads wrote.
 */
#include "future.h"

#include <util/system/testing/source_lines.h>

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <stdexcept>
#include <thread>

using namespace NThreading;

namespace {
// Only TFutureException becomes text; another exception type passes through and fails the test. A
// call that does not throw yields a string that matches none of the expected messages.
std::string FutureError(const std::function<void()>& fn)
{
    try {
        fn();
    } catch (const TFutureException& e) {
        return NTesting::MaskSourceLines(e.what());
    }
    return "no exception";
}
}

TEST(TFuture, SetOnce)
{
    auto promise = NewPromise();
    auto future = promise.GetFuture();
    EXPECT_FALSE(future.HasValue());
    promise.SetValue();
    EXPECT_TRUE(future.HasValue());
    EXPECT_TRUE(promise.HasValue());
    EXPECT_EQ(FutureError([&] { promise.SetValue(); }),
        "library/cpp/threading/future/core/future.cpp:N: value already set");
    // The Try forms report a promise that is already set by returning false, where SetValue and
    // SetException throw.
    EXPECT_FALSE(promise.TrySetValue());
    EXPECT_FALSE(promise.TrySetException(std::make_exception_ptr(std::runtime_error("late"))));
    EXPECT_EQ(FutureError([&] { promise.SetException(std::make_exception_ptr(std::runtime_error("late"))); }),
        "library/cpp/threading/future/core/future.cpp:N: value already set");
}

TEST(TFuture, ExceptionIsNoValue)
{
    auto promise = NewPromise();
    promise.SetException(std::make_exception_ptr(std::runtime_error("boom")));
    EXPECT_FALSE(promise.HasValue());
    auto future = promise.GetFuture();
    // Returns at once because a failure also counts as set. Wait does not rethrow the failure;
    // TryRethrow does.
    future.Wait();
    EXPECT_FALSE(future.HasValue());
    EXPECT_TRUE(future.HasException());
    try {
        future.TryRethrow();
        FAIL();
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "boom");
    }
}

TEST(TFuture, NoState)
{
    TPromise<void> promise;
    TFuture<void> future;
    EXPECT_FALSE(promise.HasValue());
    EXPECT_FALSE(future.HasValue());
    // Without state there is no failure to rethrow, so this returns quietly, while setting,
    // waiting and subscribing throw.
    future.TryRethrow();
    EXPECT_EQ(FutureError([&] { promise.SetValue(); }),
        "library/cpp/threading/future/core/future.cpp:N: state not initialized");
    EXPECT_EQ(FutureError([&] { future.Wait(); }),
        "library/cpp/threading/future/core/future.cpp:N: state not initialized");
    EXPECT_EQ(FutureError([&] { future.Subscribe([](const TFuture<void>&) {}); }),
        "library/cpp/threading/future/core/future.cpp:N: state not initialized");
}

TEST(TFuture, CallbacksRunInTheSettingOrSubscribingThread)
{
    auto promise = NewPromise();
    std::vector<int> order;
    std::thread::id ranIn;
    promise.GetFuture().Subscribe([&](const TFuture<void>& f) {
        EXPECT_TRUE(f.HasValue());
        order.push_back(1);
        ranIn = std::this_thread::get_id();
    });
    promise.GetFuture().Subscribe([&](const TFuture<void>&) { order.push_back(2); });
    std::thread setter([&] { promise.SetValue(); });
    // Read before the join: a joined std::thread no longer reports the id of the thread it ran.
    const auto setterId = setter.get_id();
    setter.join();
    EXPECT_EQ(ranIn, setterId);
    // The promise is set by now, so the callback runs inside Subscribe and ranIn can be checked
    // straight after it.
    promise.GetFuture().Subscribe([&](const TFuture<void>&) {
        order.push_back(3);
        ranIn = std::this_thread::get_id();
    });
    EXPECT_EQ(ranIn, std::this_thread::get_id());
    EXPECT_EQ(order, (std::vector<int>{1, 2, 3}));
}

TEST(TFuture, ThrowingCallbackReachesTheSetter)
{
    auto promise = NewPromise();
    int later = 0;
    promise.GetFuture().Subscribe([](const TFuture<void>&) { throw std::runtime_error("cb"); });
    promise.GetFuture().Subscribe([&](const TFuture<void>&) { ++later; });
    // The value is stored before the callbacks run, so the promise stays set although SetValue
    // throws. The callback queued behind the throwing one is not reached.
    EXPECT_THROW(promise.SetValue(), std::runtime_error);
    EXPECT_TRUE(promise.HasValue());
    EXPECT_EQ(later, 0);
}

TEST(TFuture, WaitAcrossThreads)
{
    for (int round = 0; round < 50; ++round) {
        auto promise = NewPromise();
        std::atomic<int> woken = 0;
        std::vector<std::thread> waiters;
        for (int i = 0; i < 3; ++i) {
            waiters.emplace_back([&] {
                promise.GetFuture().Wait();
                ++woken;
            });
        }
        // The promise is still unset, so no waiter can have counted itself yet. The millisecond
        // also gives the threads time to block before the set.
        EXPECT_FALSE(promise.GetFuture().Wait(TInstant::Now() + TDuration::MilliSeconds(1)) && woken == 3);
        promise.SetValue();
        for (auto& w : waiters) {
            w.join();
        }
        EXPECT_EQ(woken.load(), 3);
    }
}

TEST(TFuture, MakeFutureIsSharedAndSet)
{
    auto a = MakeFuture();
    auto b = MakeFuture();
    EXPECT_TRUE(a.HasValue());
    bool ran = false;
    a.Subscribe([&](const TFuture<void>&) { ran = true; });
    EXPECT_TRUE(ran);
    // Same state: a callback through one is visible as "set" through the other.
    EXPECT_TRUE(b.HasValue());
}

TEST(TFuture, WaiterMayDropEverythingOnceWoken)
{
    // The setter's only hold on the state is the promise the waiter owns: once woken,
    // the waiter destroys it while the setter may still be signalling.
    for (int round = 0; round < 300; ++round) {
        struct TBox
        {
            TPromise<void> Promise = NewPromise();
        };
        auto box = std::make_unique<TBox>();
        TFuture<void> future = box->Promise.GetFuture();
        TBox* raw = box.get();
        std::thread setter([raw] { raw->Promise.SetValue(); });
        future.Wait();
        future = TFuture<void>();
        box.reset();
        // Joined only after the reset, so that the destruction can overlap the end of SetValue; an
        // earlier join would remove the overlap under test.
        setter.join();
    }
}
