/*
 * Checks the lock-free stack in one thread first, then under contention, and last its destructor
 * check. The list never owns items: they sit in arrays or vectors of the test and are linked only
 * through Next. Each item carries an index in Value, so after an extraction the tests can tell
 * which items came out and how often. The stress tests join their threads before they look at the
 * totals, and a list has to be empty again when it is destroyed.
 */
#include <zr/zr/core/misc/free_list.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <csignal>
#include <thread>
#include <vector>

namespace NZR {
namespace {

struct TItem
    : public TFreeListItemBase<TItem>
{
    int Value = 0;
};

// Follows Next down to the null of the bottom item, so values come out top first. The items stay
// linked; the chain must already be detached, since another thread could otherwise relink it
// during the walk.
std::vector<int> Values(TItem* chain)
{
    std::vector<int> result;
    for (auto* item = chain; item; item = item->Next.load()) {
        result.push_back(item->Value);
    }
    return result;
}

TEST(TFreeListTest, PutChainAndExtractAll)
{
    TFreeList<TItem> list;
    EXPECT_TRUE(list.IsEmpty());
    EXPECT_EQ(list.ExtractAll(), nullptr);

    TItem items[5];
    for (int i = 0; i < 5; ++i) {
        items[i].Value = i;
    }
    list.Put(&items[0]);
    list.Put(&items[1]);
    // A pre-linked chain 2 -> 3 -> 4 goes on top as one unit.
    items[2].Next = &items[3];
    items[3].Next = &items[4];
    // Put overwrites the tail's Next with the current top, so item 4 now leads to item 1 and the
    // links 2 -> 3 -> 4 stay as they were set.
    list.Put(&items[2], &items[4]);
    EXPECT_FALSE(list.IsEmpty());

    EXPECT_EQ(Values(list.ExtractAll()), (std::vector<int>{2, 3, 4, 1, 0}));
    EXPECT_TRUE(list.IsEmpty());
    EXPECT_EQ(list.ExtractAll(), nullptr);

    // Items can be put back after extraction.
    list.Put(&items[0]);
    EXPECT_EQ(Values(list.ExtractAll()), (std::vector<int>{0}));
}

// Producers put items while consumers extract everything: every item comes out
// exactly once, and items are recycled to exercise put-back of extracted heads.
TEST(TFreeListTest, StressEveryItemExactlyOnce)
{
    constexpr int ProducerCount = 4;
    constexpr int ConsumerCount = 2;
    constexpr int ItemsPerProducer = 50000;
    constexpr int Total = ProducerCount * ItemsPerProducer;

    TFreeList<TItem> list;
    std::vector<TItem> items(Total);
    std::vector<std::atomic<int>> seen(Total);
    std::atomic<int> extracted = 0;

    std::vector<std::thread> threads;
    for (int p = 0; p < ProducerCount; ++p) {
        threads.emplace_back([&, p] {
            // Single items and pre-linked chains of two and three, in turn.
            int i = 0;
            // The batch size runs 1, 2, 3, 1 and so on. Six items go per cycle, so 49998 are done
            // after 8333 cycles; a single follows, and the min below cuts the next pair to the one
            // item left.
            for (int batch = 1; i < ItemsPerProducer; batch = batch % 3 + 1) {
                // Each producer fills its own index range, so no two threads write the same item.
                // Producer 1 at i = 3 starts at item 50003, and Value equals that index.
                int first = p * ItemsPerProducer + i;
                int count = std::min(batch, ItemsPerProducer - i);
                for (int k = 0; k < count; ++k) {
                    items[first + k].Value = first + k;
                    // Relaxed order is enough because no other thread can reach the item yet; the
                    // locked exchange in Put publishes it. The null at the chain's end is replaced
                    // by Put.
                    items[first + k].Next.store(k + 1 < count ? &items[first + k + 1] : nullptr, std::memory_order_relaxed);
                }
                list.Put(&items[first], &items[first + count - 1]);
                i += count;
            }
        });
    }
    for (int c = 0; c < ConsumerCount; ++c) {
        threads.emplace_back([&] {
            // The running total ends the loop, not an empty list, because the list can be empty
            // for a moment while producers are still at work.
            while (extracted.load() < Total) {
                for (auto* item = list.ExtractAll(); item;) {
                    auto* next = item->Next.load(std::memory_order_acquire);
                    seen[item->Value].fetch_add(1);
                    extracted.fetch_add(1);
                    item = next;
                }
            }
        });
    }
    for (auto& thread : threads) {
        thread.join();
    }

    EXPECT_TRUE(list.IsEmpty());
    EXPECT_EQ(extracted.load(), Total);
    for (int i = 0; i < Total; ++i) {
        ASSERT_EQ(seen[i].load(), 1) << "item " << i;
    }
}

// Items are extracted and put back again and again by several threads; the counter
// must prevent a stale head from being swapped in. The population never changes.
TEST(TFreeListTest, StressRecycling)
{
    constexpr int ThreadCount = 4;
    constexpr int ItemCount = 64;
    constexpr int Rounds = 50000;

    TFreeList<TItem> list;
    std::vector<TItem> items(ItemCount);
    for (int i = 0; i < ItemCount; ++i) {
        items[i].Value = i;
        list.Put(&items[i]);
    }

    std::vector<std::thread> threads;
    for (int t = 0; t < ThreadCount; ++t) {
        threads.emplace_back([&] {
            for (int round = 0; round < Rounds; ++round) {
                auto* head = list.ExtractAll();
                if (!head) {
                    continue;
                }
                auto* tail = head;
                // Put needs both ends of the chain. The extracted chain belongs to this thread
                // alone, so it can be walked freely; it ends in null because its bottom item was
                // put on an empty list.
                while (auto* next = tail->Next.load(std::memory_order_acquire)) {
                    tail = next;
                }
                list.Put(head, tail);
            }
        });
    }
    for (auto& thread : threads) {
        thread.join();
    }

    std::vector<int> counts(ItemCount);
    // With all threads joined, one extraction returns the whole population. A lost item would
    // leave a count of 0, a duplicated one a count above 1.
    for (int value : Values(list.ExtractAll())) {
        ++counts[value];
    }
    for (int i = 0; i < ItemCount; ++i) {
        ASSERT_EQ(counts[i], 1) << "item " << i;
    }
}

TEST(TFreeListDeathTest, DestroyingNonEmptyListTraps)
{
    // The block runs in a child process, so the trap does not end the test run. The list is
    // declared after the item and is destroyed first, while it still holds that item.
    EXPECT_EXIT(
        {
            TItem item;
            TFreeList<TItem> list;
            list.Put(&item);
        },
        ::testing::KilledBySignal(SIGILL),
        "ZR_VERIFY\\(IsEmpty\\(\\)\\) at .* in ~TFreeList");
}

} // namespace
} // namespace NZR
