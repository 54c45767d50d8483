/*
 * Checks TRingQueue where its circular layout matters: at the last free slot, across the wrap,
 * during growth while wrapped, and when elements are left at destruction. Walk copies a queue
 * front to back so that it can be compared with an expected vector. A longer pseudo-random run
 * uses std::deque as the model, and the last test expects the process to die.
 */
#include <zr/zr/core/misc/ring_queue.h>

#include <gtest/gtest.h>

#include <deque>
#include <memory>
#include <string>
#include <vector>

namespace NZR {
namespace {

// Copies each element, so it works for copyable types only; the unique_ptr test iterates over its
// queue directly.
template <class TQueue>
std::vector<typename TQueue::value_type> Walk(const TQueue& queue)
{
    std::vector<typename TQueue::value_type> result;
    for (const auto& value : TRingQueueIterableWrapper(queue)) {
        result.push_back(value);
    }
    return result;
}

TEST(TRingQueueTest, FifteenFitSixteenthDoubles)
{
    TRingQueue<int> queue;
    EXPECT_TRUE(queue.empty());
    EXPECT_EQ(queue.capacity(), 16u);
    EXPECT_TRUE(Walk(queue).empty());

    for (int i = 0; i < 15; ++i) {
        queue.push(i);
    }
    EXPECT_EQ(queue.size(), 15u);
    EXPECT_EQ(queue.capacity(), 16u);

    // With 15 elements, Size_ + 1 equals the 16 slots, so this push grows the buffer before it
    // stores the value.
    queue.push(15);
    EXPECT_EQ(queue.size(), 16u);
    EXPECT_EQ(queue.capacity(), 32u);

    std::vector<int> expected;
    for (int i = 0; i < 16; ++i) {
        expected.push_back(i);
    }
    EXPECT_EQ(Walk(queue), expected);
}

TEST(TRingQueueTest, WrappedIterationAndGrowthKeepOrder)
{
    TRingQueue<int> queue;
    // Move the head to slot 10, then fill so that the elements wrap.
    for (int i = 0; i < 10; ++i) {
        queue.push(-1);
        queue.pop();
    }
    std::vector<int> expected;
    // Slots 10 to 15 take 0 to 5 and slots 0 to 8 take 6 to 14. Slot 9 stays free, so the buffer
    // is full but has not grown.
    for (int i = 0; i < 15; ++i) {
        queue.push(i);
        expected.push_back(i);
    }
    EXPECT_EQ(queue.capacity(), 16u);
    EXPECT_EQ(Walk(queue), expected);
    EXPECT_EQ(&queue.front(), &*queue.begin());

    // Growth while wrapped: the front lands at the start of the new buffer.
    queue.push(15);
    expected.push_back(15);
    EXPECT_EQ(queue.capacity(), 32u);
    EXPECT_EQ(Walk(queue), expected);
    EXPECT_EQ(queue.front(), 0);

    for (int value : expected) {
        ASSERT_FALSE(queue.empty());
        EXPECT_EQ(queue.front(), value);
        queue.pop();
    }
    EXPECT_TRUE(queue.empty());
    EXPECT_EQ(queue.begin(), queue.end());
}

// Cross-check against std::deque with a non-trivial element type under a mixed
// push/pop pattern that wraps and grows several times.
TEST(TRingQueueTest, MatchesDequeWithOwningElements)
{
    TRingQueue<std::unique_ptr<std::string>> queue;
    std::deque<std::string> reference;
    uint64_t state = 12345;
    for (int step = 0; step < 5000; ++step) {
        state = state * 6364136223846793005ULL + 1442695040888963407ULL;
        // The low bits of such a generator repeat quickly, hence the shift. About two steps in
        // three push, and an empty model forces a push, so pop never meets an empty queue.
        bool doPush = (state >> 33) % 3 != 0 || reference.empty();
        if (doPush) {
            auto text = std::to_string(step) + std::string(step % 40, 'x');
            queue.push(std::make_unique<std::string>(text));
            reference.push_back(text);
        } else {
            ASSERT_EQ(*queue.front(), reference.front());
            queue.pop();
            reference.pop_front();
        }
        ASSERT_EQ(queue.size(), reference.size());
    }
    size_t index = 0;
    for (const auto& value : queue) {
        ASSERT_EQ(*value, reference[index++]);
    }
    EXPECT_EQ(index, reference.size());
    // The remaining elements are destroyed by the queue (checked under sanitizers).
}

TEST(TRingQueueTest, CopyPushAndDestroyRemaining)
{
    auto shared = std::make_shared<int>(7);
    {
        TRingQueue<std::shared_ptr<int>> queue;
        for (int i = 0; i < 40; ++i) {
            queue.push(shared);
        }
        // 40 copies plus the local one: growth at the 16th and 32nd push moves the pointers, which
        // leaves the count alone.
        EXPECT_EQ(shared.use_count(), 41);
        queue.pop();
        EXPECT_EQ(shared.use_count(), 40);
    }
    EXPECT_EQ(shared.use_count(), 1);
}

TEST(TRingQueueDeathTest, PopOfEmptyQueueTraps)
{
    TRingQueue<int> queue;
    EXPECT_EXIT(queue.pop(), ::testing::KilledBySignal(SIGILL), "ZR_ASSERT\\(Size_ > 0\\)");
}

} // namespace
} // namespace NZR
