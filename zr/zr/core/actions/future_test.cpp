#include <zr/zr/core/actions/future.h>

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

namespace NZR {
namespace {

////////////////////////////////////////////////////////////////////////////////

TEST(TFutureTest, SetGetAndSubscribersRunOnce)
{
    auto promise = NewPromise<int>();
    auto future = promise.ToFuture();
    EXPECT_FALSE(future.IsSet());

    std::atomic<int> calls = 0;
    std::thread::id subscriberThread;
    future.Subscribe([&] (const TErrorOr<int>& result) {
        EXPECT_EQ(result.Value(), 5);
        subscriberThread = std::this_thread::get_id();
        ++calls;
    });

    std::thread producer([&] { promise.Set(5); });
    EXPECT_EQ(future.Get().Value(), 5);
    producer.join();
    EXPECT_EQ(calls, 1);
    EXPECT_NE(subscriberThread, std::this_thread::get_id());

    // A late subscriber runs at once on the subscribing thread.
    EXPECT_EQ(future.Subscribe([&] (const TErrorOr<int>&) { ++calls; }), -1);
    EXPECT_EQ(calls, 2);

    EXPECT_FALSE(promise.TrySet(6));
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_DEATH(promise.Set(7), "ZR_VERIFY");
}

TEST(TFutureTest, RacingProducersSetOnce)
{
    for (int round = 0; round < 50; ++round) {
        auto promise = NewPromise<int>();
        std::atomic<int> winners = 0;
        std::vector<std::thread> producers;
        for (int index = 0; index < 4; ++index) {
            producers.emplace_back([&, index] {
                if (promise.TrySet(index)) {
                    ++winners;
                }
            });
        }
        for (auto& thread : producers) {
            thread.join();
        }
        EXPECT_EQ(winners, 1);
        EXPECT_TRUE(promise.ToFuture().IsSet());
    }
}

TEST(TFutureTest, CancelationReachesProducerOrSetsCanceled)
{
    auto withoutHandler = NewPromise<void>();
    EXPECT_TRUE(withoutHandler.ToFuture().Cancel(TError("stop")));
    const auto& result = withoutHandler.ToFuture().Get();
    EXPECT_EQ(result.GetCode(), EErrorCode::Canceled);
    EXPECT_EQ(result.GetMessage(), "Operation canceled");
    ASSERT_EQ(result.InnerErrors().size(), 1u);
    EXPECT_EQ(result.InnerErrors()[0].GetMessage(), "stop");

    auto withHandler = NewPromise<int>();
    TError seen;
    withHandler.OnCanceled([&] (const TError& error) { seen = error; });
    EXPECT_TRUE(withHandler.ToFuture().Cancel(TError("halt")));
    EXPECT_EQ(seen.GetMessage(), "halt");
    EXPECT_TRUE(withHandler.IsCanceled());
    EXPECT_FALSE(withHandler.ToFuture().IsSet());
    withHandler.Set(1);
}

TEST(TFutureTest, AbandonedPromiseWakesBlockedWaiter)
{
    for (int round = 0; round < 20; ++round) {
        auto promise = NewPromise<int>();
        auto future = promise.ToFuture();
        std::thread waiter([future] {
            const auto& result = future.Get();
            EXPECT_EQ(result.GetCode(), EErrorCode::Canceled);
            EXPECT_EQ(result.GetMessage(), "Promise abandoned");
        });
        std::this_thread::sleep_for(std::chrono::milliseconds(round % 3));
        promise.Reset();
        waiter.join();
    }
}

TEST(TFutureTest, AbandonedPromiseLazyAndEager)
{
    // Nobody watching: installed on the next observation.
    TFuture<int> lazy;
    {
        auto promise = NewPromise<int>();
        lazy = promise.ToFuture();
    }
    EXPECT_TRUE(lazy.IsSet());
    EXPECT_EQ(lazy.TryGet()->GetMessage(), "Promise abandoned");

    // A subscriber: delivered on the finalizer thread.
    auto promise = NewPromise<int>();
    auto future = promise.ToFuture();
    std::atomic<bool> onFinalizer = false;
    auto done = NewPromise<void>();
    future.Subscribe([&, done] (const TErrorOr<int>& result) {
        onFinalizer = GetFinalizerInvoker()->GetThreadId() == GetCurrentInvoker()->GetThreadId() &&
            result.GetMessage() == "Promise abandoned";
        done.Set();
    });
    promise.Reset();
    EXPECT_TRUE(done.ToFuture().Get().IsOK());
    EXPECT_TRUE(onFinalizer);
}

TEST(TFutureTest, ApplyChainsValuesErrorsAndFutures)
{
    auto promise = NewPromise<int>();
    auto doubled = promise.ToFuture().Apply([] (const int& value) { return value * 2; });
    auto chained = doubled.Apply([] (const int& value) { return MakeFuture(TString(std::to_string(value))); });
    auto thrown = promise.ToFuture().Apply([] (const int&) -> int { THROW_ERROR(EErrorCode::Timeout, "late"); });
    auto whole = promise.ToFuture().Apply([] (const TErrorOr<int>& result) { return result.IsOK(); });
    promise.Set(21);
    EXPECT_EQ(doubled.Get().Value(), 42);
    EXPECT_EQ(chained.Get().Value(), "42");
    EXPECT_EQ(thrown.Get().GetCode(), EErrorCode::Timeout);
    EXPECT_TRUE(whole.Get().Value());

    auto failing = NewPromise<int>();
    auto passed = failing.ToFuture().Apply([] (const int& value) { return value; });
    failing.Set(TError("broken"));
    EXPECT_EQ(passed.Get().GetMessage(), "broken");

    auto waitOnly = NewPromise<void>();
    EXPECT_FALSE(waitOnly.ToFuture().Wait(TDuration::MilliSeconds(10)));
}

TEST(TFutureTest, WellKnownFutures)
{
    EXPECT_TRUE(VoidFuture.Get().IsOK());
    EXPECT_TRUE(TrueFuture.Get().Value());
    EXPECT_FALSE(FalseFuture.Get().Value());
    EXPECT_EQ(MakeFuture(3).Get().Value(), 3);
}

////////////////////////////////////////////////////////////////////////////////

} // namespace
} // namespace NZR

namespace NZR {
namespace {

TEST(TFutureCombinerTest, AllSucceeded)
{
    auto empty = AllSucceeded(std::vector<TFuture<int>>{});
    EXPECT_TRUE(empty.Get().Value().empty());

    std::vector<TPromise<int>> promises{NewPromise<int>(), NewPromise<int>(), NewPromise<int>()};
    std::vector<TFuture<int>> futures;
    for (const auto& promise : promises) {
        futures.push_back(promise.ToFuture());
    }
    auto all = AllSucceeded(futures);
    promises[2].Set(3);
    promises[0].Set(1);
    EXPECT_FALSE(all.IsSet());
    promises[1].Set(2);
    EXPECT_EQ(all.Get().Value(), (std::vector<int>{1, 2, 3}));

    // The first failure decides and cancels the other inputs with the shortcut error.
    auto first = NewPromise<int>();
    auto second = NewPromise<int>();
    TError seen;
    second.OnCanceled([&] (const TError& error) { seen = error; });
    auto failed = AllSucceeded(std::vector<TFuture<int>>{first.ToFuture(), second.ToFuture()});
    first.Set(TError("broken"));
    EXPECT_EQ(failed.Get().GetMessage(), "broken");
    EXPECT_EQ(seen.GetCode(), EErrorCode::FutureCombinerShortcut);
    EXPECT_EQ(seen.GetMessage(), "All-of combiner shortcut: some response failed");
    ASSERT_EQ(seen.InnerErrors().size(), 1u);

    // Canceling the combined future reaches the inputs.
    auto input = NewPromise<int>();
    TError inputCancel;
    input.OnCanceled([&] (const TError& error) { inputCancel = error; });
    auto combined = AllSucceeded(std::vector<TFuture<int>>{input.ToFuture()});
    EXPECT_TRUE(combined.Cancel(TError("enough")));
    EXPECT_EQ(inputCancel.GetMessage(), "enough");
}

} // namespace
} // namespace NZR
