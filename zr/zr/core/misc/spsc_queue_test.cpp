/*
 * Tests the queue from two sides: chunk lifetime on a single thread, and value order between a
 * producer and a consumer thread. The first test reads chunk allocation from the number of live
 * elements, since each chunk holds 128 constructed slots whether used or not. The second compares
 * a long run of consecutive numbers.
 */
#include <zr/zr/core/misc/spsc_queue.h>

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

namespace NZR {
namespace {

////////////////////////////////////////////////////////////////////////////////

// Counts live instances, so the test sees when a chunk's slots are destroyed.
struct TCounted
{
    static inline std::atomic<int> Alive = 0;

    int Value = -1;

    TCounted()
    {
        ++Alive;
    }

    explicit TCounted(int value)
        : Value(value)
    {
        ++Alive;
    }

    TCounted(const TCounted& other)
        : Value(other.Value)
    {
        ++Alive;
    }

    // Push assigns into a slot that already exists, so the live count must not change here.
    TCounted& operator=(TCounted&&) = default;

    ~TCounted()
    {
        --Alive;
    }
};

TEST(TSpscQueueTest, ChunksAreOpenedAndFreedAtTheirBoundaries)
{
    constexpr int Bucket = TSpscQueue<TCounted>::BucketSize;
    {
        TSpscQueue<TCounted> queue;
        EXPECT_EQ(nullptr, queue.Front());
        EXPECT_TRUE(queue.IsEmpty());
        // The constructor already opens one chunk.
        EXPECT_EQ(Bucket, TCounted::Alive.load());

        for (int index = 0; index < Bucket + 1; ++index) {
            // Destroyed at the end of each pass, so after the loop only slots are counted.
            TCounted value(index);
            queue.Push(std::move(value));
        }
        // The 129th value opened a second chunk.
        EXPECT_EQ(2 * Bucket, TCounted::Alive.load());
        EXPECT_FALSE(queue.IsEmpty());

        for (int index = 0; index < Bucket; ++index) {
            auto* front = queue.Front();
            ASSERT_NE(nullptr, front);
            EXPECT_EQ(index, front->Value);
            queue.Pop();
        }
        // The first chunk is consumed but still held until the next value is asked for.
        EXPECT_EQ(2 * Bucket, TCounted::Alive.load());
        // Position 128 lies in the second chunk, so this call frees the first.
        auto* front = queue.Front();
        ASSERT_NE(nullptr, front);
        EXPECT_EQ(Bucket, front->Value);
        EXPECT_EQ(Bucket, TCounted::Alive.load());
        queue.Pop();

        EXPECT_EQ(nullptr, queue.Front());
        EXPECT_TRUE(queue.IsEmpty());
    }
    EXPECT_EQ(0, TCounted::Alive.load());
}

TEST(TSpscQueueTest, ConsumerSeesProducerValuesInOrder)
{
    // Enough values to cross more than 2,300 chunk boundaries.
    constexpr uint64_t Count = 300'000;
    TSpscQueue<uint64_t> queue;
    std::thread producer([&] {
        for (uint64_t value = 0; value < Count; ++value) {
            queue.Push(uint64_t(value));
        }
    });

    uint64_t expected = 0;
    while (expected < Count) {
        // Null only means that the producer has not caught up yet, so the loop tries again.
        if (auto* front = queue.Front()) {
            ASSERT_EQ(expected, *front);
            queue.Pop();
            ++expected;
        }
    }
    producer.join();
    EXPECT_TRUE(queue.IsEmpty());
}

////////////////////////////////////////////////////////////////////////////////

} // namespace
} // namespace NZR
