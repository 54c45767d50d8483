/*
 * Tests TDeleteQueue for the order of a drain, for the freeing of nodes when a handler throws or
 * the queue dies, and for delivery under concurrent producers. The first two tests run on one
 * thread and compare exact results. The last lets four producers race with one taker, then checks
 * that each number was seen exactly once.
 */
#include <zr/zr/core/misc/delete_queue.h>

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace NZR {
namespace {

TEST(TDeleteQueueTest, DrainsNewestFirst)
{
    TDeleteQueue<std::string> queue;
    int calls = 0;
    queue.DequeueAll([&](const std::string&) { ++calls; });
    EXPECT_EQ(calls, 0);

    queue.Enqueue("A");
    queue.Enqueue("B");
    queue.Enqueue("C");
    std::vector<std::string> drained;
    queue.DequeueAll([&](std::string& value) { drained.push_back(std::move(value)); });
    EXPECT_EQ(drained, (std::vector<std::string>{"C", "B", "A"}));

    // The first drain detached the whole list, so a second one finds nothing to hand over.
    drained.clear();
    queue.DequeueAll([&](std::string& value) { drained.push_back(value); });
    EXPECT_TRUE(drained.empty());
}

// The values own a shared counter: its use count shows which values are still alive.
TEST(TDeleteQueueTest, NodesAreFreedOnThrowAndOnDestruction)
{
    auto token = std::make_shared<int>(0);
    {
        TDeleteQueue<std::shared_ptr<int>> queue;
        for (int i = 0; i < 3; ++i) {
            queue.Enqueue(std::shared_ptr<int>(token));
        }
        // The local token and three queued copies make four owners.
        EXPECT_EQ(token.use_count(), 4);

        int calls = 0;
        EXPECT_THROW(
            queue.DequeueAll([&](const std::shared_ptr<int>&) {
                ++calls;
                throw std::runtime_error("handler failed");
            }),
            std::runtime_error);
        EXPECT_EQ(calls, 1);
        // All three nodes are gone, not only the one handled.
        EXPECT_EQ(token.use_count(), 1);

        queue.Enqueue(std::shared_ptr<int>(token));
        queue.Enqueue(std::shared_ptr<int>(token));
        EXPECT_EQ(token.use_count(), 3);
        // Destroyed with two values inside: freed, no handler involved.
    }
    EXPECT_EQ(token.use_count(), 1);
}

TEST(TDeleteQueueTest, StressEveryValueExactlyOnce)
{
    constexpr int ProducerCount = 4;
    constexpr int ValuesPerProducer = 50000;
    constexpr int Total = ProducerCount * ValuesPerProducer;

    TDeleteQueue<int> queue;
    std::vector<int> seen(Total);
    std::atomic<int> producersLeft = ProducerCount;

    std::vector<std::thread> producers;
    for (int p = 0; p < ProducerCount; ++p) {
        producers.emplace_back([&, p] {
            for (int i = 0; i < ValuesPerProducer; ++i) {
                // Producers write disjoint ranges: with p = 2 the values run from 100000 to
                // 149999, so each value is also its index in seen.
                queue.Enqueue(p * ValuesPerProducer + i);
            }
            producersLeft.fetch_sub(1);
        });
    }

    // One taker drains concurrently with the producers: no value is lost or repeated.
    int drained = 0;
    // Runs on the test's own thread alone, so seen and drained need no synchronisation.
    auto drain = [&] {
        queue.DequeueAll([&](int value) {
            ++seen[value];
            ++drained;
        });
    };
    while (producersLeft.load() > 0) {
        drain();
    }
    for (auto& producer : producers) {
        producer.join();
    }
    // Values may arrive after the loop's last drain and before the counter reaches zero; with the
    // producers joined, this drain picks up the rest.
    drain();

    EXPECT_EQ(drained, Total);
    for (int i = 0; i < Total; ++i) {
        ASSERT_EQ(seen[i], 1) << "value " << i;
    }
}

} // namespace
} // namespace NZR
