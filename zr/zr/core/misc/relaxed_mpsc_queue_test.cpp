#include <zr/zr/core/misc/relaxed_mpsc_queue.h>

#include <gtest/gtest.h>

#include <atomic>
#include <csignal>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace NZR {

// Reaches into the queue to check its state at rest and to stop a producer between
// its exchange on Head_ and the link of its predecessor.
class TRelaxedMpscQueueTestAccess
{
public:
    static bool IsAtRest(const TRelaxedMpscQueueBase& queue)
    {
        return queue.Head_.load() == &queue.Stub_ &&
            queue.Tail_ == &queue.Stub_ &&
            queue.Stub_.Next.load() == nullptr;
    }

    // The first half of an enqueue; returns the predecessor to link later.
    static TRelaxedMpscQueueHook* ExchangeOnly(TRelaxedMpscQueueBase& queue, TRelaxedMpscQueueHook* hook)
    {
        hook->Next.store(nullptr);
        return queue.Head_.exchange(hook);
    }

    static void Link(TRelaxedMpscQueueHook* predecessor, TRelaxedMpscQueueHook* hook)
    {
        predecessor->Next.store(hook);
    }
};

namespace {

struct TObject
{
    static inline std::atomic<int> Alive = 0;

    std::string Payload;
    TRelaxedMpscQueueHook Hook; // deliberately not the first member
    int Value = 0;

    explicit TObject(int value)
        : Payload("object " + std::to_string(value))
        , Value(value)
    {
        ++Alive;
    }

    ~TObject()
    {
        --Alive;
    }
};

using TObjectQueue = TRelaxedIntrusiveMpscQueue<TObject, &TObject::Hook>;

class TTestObjectQueue
    : public TObjectQueue
{
public:
    const TRelaxedMpscQueueBase& Base() const { return *this; }
    TRelaxedMpscQueueBase& Base() { return *this; }
};

TEST(TRelaxedMpscQueueTest, EmptyAndFifoOrder)
{
    TRelaxedMpscQueue<std::string> queue;
    std::string out = "untouched";
    EXPECT_FALSE(queue.TryDequeue(&out));
    EXPECT_EQ(out, "untouched");

    for (int round = 0; round < 3; ++round) {
        for (int i = 0; i < 10; ++i) {
            queue.Enqueue(std::to_string(i));
        }
        for (int i = 0; i < 10; ++i) {
            ASSERT_TRUE(queue.TryDequeue(&out));
            EXPECT_EQ(out, std::to_string(i));
        }
        EXPECT_FALSE(queue.TryDequeue(&out));
        EXPECT_EQ(out, "9");
    }
}

TEST(TRelaxedMpscQueueTest, IntrusiveObjectsComeBackAndRestState)
{
    {
        TTestObjectQueue queue;
        EXPECT_TRUE(TRelaxedMpscQueueTestAccess::IsAtRest(queue.Base()));
        EXPECT_EQ(queue.TryDequeue(), nullptr);

        auto object = std::make_unique<TObject>(1);
        auto* raw = object.get();
        queue.Enqueue(std::move(object));
        auto back = queue.TryDequeue();
        ASSERT_EQ(back.get(), raw);
        EXPECT_EQ(back->Value, 1);
        EXPECT_EQ(back->Payload, "object 1");
        // One in, one out: the stub is alone again and the queue can be destroyed.
        EXPECT_TRUE(TRelaxedMpscQueueTestAccess::IsAtRest(queue.Base()));

        for (int i = 0; i < 5; ++i) {
            queue.Enqueue(std::make_unique<TObject>(i));
        }
        EXPECT_EQ(TObject::Alive.load(), 6);
        // Destroyed holding five objects: they are freed.
    }
    EXPECT_EQ(TObject::Alive.load(), 0);
}

TEST(TRelaxedMpscQueueTest, SuspendedProducerIsSeenOnceLinked)
{
    TTestObjectQueue queue;
    queue.Enqueue(std::make_unique<TObject>(1));

    auto* suspended = new TObject(2);
    auto* predecessor = TRelaxedMpscQueueTestAccess::ExchangeOnly(queue.Base(), &suspended->Hook);

    // The first object can still be taken only once it has a successor; it has none
    // linked yet, so the consumer sees nothing.
    EXPECT_EQ(queue.TryDequeue(), nullptr);

    // A third producer gets in behind the suspended one.
    queue.Enqueue(std::make_unique<TObject>(3));
    EXPECT_EQ(queue.TryDequeue(), nullptr);

    TRelaxedMpscQueueTestAccess::Link(predecessor, &suspended->Hook);
    for (int expected : {1, 2, 3}) {
        auto object = queue.TryDequeue();
        ASSERT_NE(object, nullptr);
        EXPECT_EQ(object->Value, expected);
    }
    EXPECT_EQ(queue.TryDequeue(), nullptr);
    EXPECT_TRUE(TRelaxedMpscQueueTestAccess::IsAtRest(queue.Base()));
}

TEST(TRelaxedMpscQueueTest, SuspendedProducerOfLastItem)
{
    TTestObjectQueue queue;
    auto* first = new TObject(1);
    queue.Enqueue(std::unique_ptr<TObject>(first));
    ASSERT_NE(queue.TryDequeue(), nullptr);

    // The consumer, holding the last hook, re-enqueues the stub while a producer is
    // suspended: it must report empty and later return both items in order.
    queue.Enqueue(std::make_unique<TObject>(2));
    auto* suspended = new TObject(3);
    auto* predecessor = TRelaxedMpscQueueTestAccess::ExchangeOnly(queue.Base(), &suspended->Hook);
    auto second = queue.TryDequeue();
    EXPECT_EQ(second, nullptr);
    TRelaxedMpscQueueTestAccess::Link(predecessor, &suspended->Hook);
    for (int expected : {2, 3}) {
        auto object = queue.TryDequeue();
        ASSERT_NE(object, nullptr);
        EXPECT_EQ(object->Value, expected);
    }
    EXPECT_EQ(queue.TryDequeue(), nullptr);
    EXPECT_TRUE(TRelaxedMpscQueueTestAccess::IsAtRest(queue.Base()));
}

// Several producers, one consumer running at the same time: every value arrives
// exactly once, and each producer's values arrive in their enqueue order.
TEST(TRelaxedMpscQueueTest, StressManyProducersOneConsumer)
{
    constexpr int ProducerCount = 4;
    constexpr int ValuesPerProducer = 100000;
    constexpr int Total = ProducerCount * ValuesPerProducer;

    struct TItem
    {
        int Producer = 0;
        int Index = 0;
    };

    TRelaxedMpscQueue<TItem> queue;
    std::atomic<bool> start = false;
    std::vector<std::thread> producers;
    for (int p = 0; p < ProducerCount; ++p) {
        producers.emplace_back([&, p] {
            while (!start.load()) { }
            for (int i = 0; i < ValuesPerProducer; ++i) {
                queue.Enqueue(TItem{p, i});
            }
        });
    }

    std::vector<int> nextIndex(ProducerCount);
    int received = 0;
    bool ordered = true;
    start.store(true);
    while (received < Total) {
        TItem item;
        if (!queue.TryDequeue(&item)) {
            continue;
        }
        ordered = ordered && item.Index == nextIndex[item.Producer];
        nextIndex[item.Producer] = item.Index + 1;
        ++received;
    }
    for (auto& producer : producers) {
        producer.join();
    }

    EXPECT_TRUE(ordered);
    for (int p = 0; p < ProducerCount; ++p) {
        EXPECT_EQ(nextIndex[p], ValuesPerProducer);
    }
    TItem extra;
    EXPECT_FALSE(queue.TryDequeue(&extra));
}

TEST(TRelaxedMpscQueueDeathTest, DestroyingWithUnlinkedProducerTraps)
{
    EXPECT_EXIT(
        {
            TTestObjectQueue queue;
            queue.Enqueue(std::make_unique<TObject>(1));
            static TObject suspended(2);
            TRelaxedMpscQueueTestAccess::ExchangeOnly(queue.Base(), &suspended.Hook);
        },
        ::testing::KilledBySignal(SIGILL),
        "ZR_VERIFY\\(Head_ == Tail_\\) at zr/zr/core/misc/relaxed_mpsc_queue.cpp:[0-9]+ in ~TRelaxedMpscQueueBase");
}

} // namespace
} // namespace NZR
