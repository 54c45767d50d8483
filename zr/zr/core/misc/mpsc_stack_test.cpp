/*
 * Exercises the stack on a single thread for order, emptiness and ownership, then under four
 * producers with the test's own thread as the taker. Both tests use `DequeueAll` as the observer:
 * its return value, the vector it builds or the callback's arguments. Order is judged per
 * producer, since pushes of different threads interleave freely.
 */
#include <zr/zr/core/misc/mpsc_stack.h>

#include <gtest/gtest.h>

#include <thread>

namespace NZR {
namespace {

////////////////////////////////////////////////////////////////////////////////

TEST(TMpscStackTest, TakesEverythingInEitherOrder)
{
    TMpscStack<int> stack;
    // On an empty stack the callback must not run at all, so reaching it fails the test.
    EXPECT_FALSE(stack.DequeueAll(true, [](int&) { FAIL(); }));
    EXPECT_TRUE(stack.DequeueAll().empty());

    for (int value : {1, 2, 3}) {
        stack.Enqueue(value);
    }
    EXPECT_EQ(std::vector<int>({1, 2, 3}), stack.DequeueAll(/*reverse*/ true));
    EXPECT_TRUE(stack.DequeueAll().empty());

    for (int value : {1, 2, 3}) {
        stack.Enqueue(value);
    }
    EXPECT_EQ(std::vector<int>({3, 2, 1}), stack.DequeueAll(/*reverse*/ false));

    // Values left on the stack are freed with it.
    auto shared = std::make_shared<int>(7);
    {
        TMpscStack<std::shared_ptr<int>> owner;
        owner.Enqueue(shared);
        // The lvalue overload copies, so one reference is held here and one by the node.
        EXPECT_EQ(2, shared.use_count());
    }
    EXPECT_EQ(1, shared.use_count());
}

TEST(TMpscStackTest, ConcurrentProducersLoseNothingAndKeepTheirOrder)
{
    constexpr int ProducerCount = 4;
    constexpr int PerProducer = 50'000;
    TMpscStack<std::pair<int, int>> stack;

    std::vector<std::thread> producers;
    for (int producer = 0; producer < ProducerCount; ++producer) {
        producers.emplace_back([&, producer] {
            for (int index = 0; index < PerProducer; ++index) {
                stack.Enqueue({producer, index});
            }
        });
    }

    std::vector<int> next(ProducerCount, 0);
    int taken = 0;
    while (taken < ProducerCount * PerProducer) {
        stack.DequeueAll(/*reverse*/ true, [&](std::pair<int, int>& item) {
            // With the oldest push first, each producer's indices arrive as 0, 1, 2 and so on,
            // across takes as well.
            ASSERT_EQ(next[item.first], item.second);
            ++next[item.first];
            ++taken;
        });
    }
    for (auto& producer : producers) {
        producer.join();
    }
    EXPECT_TRUE(stack.DequeueAll().empty());
}

////////////////////////////////////////////////////////////////////////////////

} // namespace
} // namespace NZR
