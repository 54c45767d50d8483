/*
 * Checks that the join future waits for the last reference, in one thread and under contention,
 * and that taking a reference after the count reached zero kills the process.
 */
#include "async_joiner.h"

#include <util/generic/ptr.h>

#include <gtest/gtest.h>

#include <thread>
#include <vector>

using NMeldrin::TAsyncJoiner;

TEST(TAsyncJoiner, ReadyWhenTheLastReferenceGoes)
{
    TAsyncJoiner joiner;
    TIntrusivePtr<TAsyncJoiner> first(&joiner);
    TIntrusivePtr<TAsyncJoiner> second(&joiner);
    // The count is 3 before this call and 2 after it, so both drops are needed.
    auto joined = joiner.Join();
    EXPECT_FALSE(joined.HasValue());
    first.Drop();
    EXPECT_FALSE(joined.HasValue());
    second.Drop();
    EXPECT_TRUE(joined.HasValue());
}

TEST(TAsyncJoiner, ManyThreads)
{
    TAsyncJoiner joiner;
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t) {
        // Taken before the thread exists, so that Join cannot bring the count to zero while a
        // thread has yet to start.
        joiner.Ref();
        threads.emplace_back([&] {
            for (int i = 0; i < 1000; ++i) {
                TIntrusivePtr<TAsyncJoiner> token(&joiner);
            }
            joiner.UnRef();
        });
    }
    joiner.Join().Wait();
    for (auto& t : threads) {
        t.join();
    }
}

TEST(TAsyncJoinerDeathTest, RefAfterJoin)
{
    TAsyncJoiner joiner;
    joiner.Join();
    EXPECT_DEATH(joiner.Ref(), "already joined");
}
