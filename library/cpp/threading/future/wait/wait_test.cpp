/*
 * Checks that the combined future is set by the last of its inputs, in that input's thread,
 * exactly once, and with the failure that was recorded first. Promises are set by hand in a chosen
 * order, or from racing threads in the last test.
 */
#include "wait.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <thread>

using namespace NThreading;

TEST(WaitAll, NoneAndOne)
{
    EXPECT_TRUE(WaitAll({}).HasValue());
    auto promise = NewPromise();
    TFuture<void> one[] = {promise.GetFuture()};
    auto all = WaitAll(one);
    EXPECT_FALSE(all.HasValue());
    promise.SetValue();
    EXPECT_TRUE(all.HasValue());
}

TEST(WaitAll, SetWhenTheLastIsSet)
{
    auto a = NewPromise();
    auto b = NewPromise();
    auto c = NewPromise();
    // Set before WaitAll, so these two callbacks run while the futures are being added; the result
    // must still wait for c.
    a.SetValue();
    b.SetValue();
    TFuture<void> futures[] = {a.GetFuture(), b.GetFuture(), c.GetFuture()};
    auto all = WaitAll(futures);
    EXPECT_FALSE(all.HasValue());
    std::thread::id ranIn;
    all.Subscribe([&](const TFuture<void>&) { ranIn = std::this_thread::get_id(); });
    std::thread setter([&] { c.SetValue(); });
    const auto id = setter.get_id();
    setter.join();
    EXPECT_TRUE(all.HasValue());
    EXPECT_EQ(ranIn, id);
}

TEST(WaitAll, FirstRecordedFailureWins)
{
    auto a = NewPromise();
    auto b = NewPromise();
    auto c = NewPromise();
    TFuture<void> futures[] = {a.GetFuture(), b.GetFuture(), c.GetFuture()};
    auto all = WaitAll(futures);
    // b fails before a although a stands first in the array: the order of completion decides, not
    // the position.
    b.SetException(std::make_exception_ptr(std::runtime_error("second")));
    a.SetException(std::make_exception_ptr(std::runtime_error("first")));
    // Two failures are recorded, yet nothing is published until c is set as well.
    EXPECT_FALSE(all.HasValue());
    EXPECT_FALSE(all.HasException());
    c.SetValue();
    EXPECT_TRUE(all.HasException());
    try {
        all.TryRethrow();
        FAIL();
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "second");
    }
}

TEST(WaitAll, RacingCompletionsPublishOnce)
{
    for (int round = 0; round < 200; ++round) {
        std::vector<TPromise<void>> promises;
        std::vector<TFuture<void>> futures;
        for (int i = 0; i < 4; ++i) {
            promises.push_back(NewPromise());
            futures.push_back(promises.back().GetFuture());
        }
        auto all = WaitAll(futures);
        std::atomic<int> callbacks = 0;
        all.Subscribe([&](const TFuture<void>&) { ++callbacks; });
        // The last setters may see the counts meet at the same moment; one callback run shows that
        // only one of them published.
        std::vector<std::thread> setters;
        for (auto& p : promises) {
            setters.emplace_back([&p] { p.SetValue(); });
        }
        for (auto& s : setters) {
            s.join();
        }
        all.Wait();
        EXPECT_EQ(callbacks.load(), 1);
    }
}
