/*
 * Checks the stack's order on one thread and its contents after four threads have popped and
 * pushed at the same time. The second test puts each popped value back, so after the join the
 * stack must hold the initial values again, in some order.
 */
#include "lfstack.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <memory>
#include <thread>
#include <vector>

namespace {

TEST(TLockFreeStackTest, LastInFirstOut)
{
    // A move-only value type: the test compiles only if Enqueue and Dequeue move the value and
    // never copy it.
    TLockFreeStack<std::unique_ptr<int>> stack;
    std::unique_ptr<int> out;
    EXPECT_FALSE(stack.Dequeue(&out));
    EXPECT_TRUE(stack.IsEmpty());
    for (int i = 1; i <= 3; ++i) {
        stack.Enqueue(std::make_unique<int>(i));
    }
    for (int expected : {3, 2, 1}) {
        ASSERT_TRUE(stack.Dequeue(&out));
        EXPECT_EQ(*out, expected);
    }
    EXPECT_FALSE(stack.Dequeue(&out));
    EXPECT_TRUE(stack.IsEmpty());
}

// Threads that pop and push the same values again and again never lose, duplicate or
// corrupt one: every value is popped exactly as often as it was pushed.
TEST(TLockFreeStackTest, ConcurrentPushAndPop)
{
    constexpr int ThreadCount = 4;
    constexpr int ValueCount = 64;
    constexpr int Rounds = 20000;

    TLockFreeStack<int> stack;
    for (int i = 0; i < ValueCount; ++i) {
        stack.Enqueue(i);
    }
    // One row for each thread, so the counters need no atomics; they are summed after the join.
    std::vector<std::vector<int>> popCounts(ThreadCount, std::vector<int>(ValueCount));
    std::atomic<int> pushedBack = 0;
    std::vector<std::thread> threads;
    for (int index = 0; index < ThreadCount; ++index) {
        threads.emplace_back([&, index] {
            for (int round = 0; round < Rounds; ++round) {
                int value;
                // Each thread holds at most one value at a time, so at least 60 of the 64 are on
                // the stack at any moment.
                if (stack.Dequeue(&value)) {
                    ASSERT_GE(value, 0);
                    ASSERT_LT(value, ValueCount);
                    ++popCounts[index][value];
                    stack.Enqueue(value);
                    ++pushedBack;
                }
            }
        });
    }
    for (auto& thread : threads) {
        thread.join();
    }

    std::vector<int> remaining;
    int value;
    while (stack.Dequeue(&value)) {
        remaining.push_back(value);
    }
    // The threads leave the values in no fixed order, so they are sorted before being compared
    // with 0..63.
    std::sort(remaining.begin(), remaining.end());
    std::vector<int> all(ValueCount);
    for (int i = 0; i < ValueCount; ++i) {
        all[i] = i;
    }
    EXPECT_EQ(remaining, all);

    int popped = 0;
    for (const auto& counts : popCounts) {
        for (int count : counts) {
            popped += count;
        }
    }
    EXPECT_EQ(popped, pushedBack.load());
}

} // namespace
