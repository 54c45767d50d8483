/*
 * Tests the map's promises: one creation per key, stable addresses, no trace of a creator that
 * throws, and agreement between threads. The single-threaded tests mix hits and misses so that
 * dirty maps are promoted along the way. The threaded ones check results through atomics and
 * per-thread storage.
 */
#include <zr/zr/library/syncmap/map.h>

#include <gtest/gtest.h>

#include <atomic>
#include <stdexcept>
#include <thread>
#include <vector>

namespace NZR::NConcurrency {
namespace {

////////////////////////////////////////////////////////////////////////////////

using TIntMap = TSyncMap<int, int>;

TEST(TSyncMapTest, InsertsOnceAndFindsWhatWasInserted)
{
    TIntMap map;
    EXPECT_EQ(map.Find(1), nullptr);

    int calls = 0;
    auto [value, inserted] = map.FindOrInsert(1, [&] { ++calls; return 10; });
    EXPECT_TRUE(inserted);
    EXPECT_EQ(*value, 10);

    // Found in the dirty map, then (after the promotion) in the snapshot.
    for (int round = 0; round < 3; ++round) {
        EXPECT_EQ(map.Find(1), value);
    }
    // This creator would return 11; the unchanged address and call count show that it never ran.
    auto [again, insertedAgain] = map.FindOrInsert(1, [&] { ++calls; return 11; });
    EXPECT_FALSE(insertedAgain);
    EXPECT_EQ(again, value);
    EXPECT_EQ(calls, 1);
    EXPECT_EQ(map.Find(2), nullptr);
}

TEST(TSyncMapTest, AddressesSurvivePromotionsAndInsertions)
{
    TIntMap map;
    std::vector<int*> addresses;
    for (int key = 0; key < 500; ++key) {
        addresses.push_back(map.FindOrInsert(key, [&] { return key * 7; }).first);
        // Misses of absent keys alone promote the dirty map now and then.
        EXPECT_EQ(map.Find(-key - 1), nullptr);
        // These lookups add misses of present keys. Key 0 is promoted by the miss of -1; the next
        // dirty map reaches keys 0 to 3 and is promoted by its fourth miss, which is Find(1) here.
        if (key % 3 == 0) {
            EXPECT_EQ(map.Find(key / 2), addresses[key / 2]);
        }
    }
    // Misses in the first pass may promote the dirty map, so the second pass checks the addresses
    // across that change too.
    for (int round = 0; round < 2; ++round) {
        for (int key = 0; key < 500; ++key) {
            ASSERT_EQ(map.Find(key), addresses[key]) << key;
            ASSERT_EQ(*addresses[key], key * 7);
        }
    }
}

TEST(TSyncMapTest, ThrowingCreatorInsertsNothing)
{
    TIntMap map;
    map.FindOrInsert(1, [] { return 1; });
    // The exception must also release the spin lock, or the next lookup would wait forever.
    EXPECT_THROW(map.FindOrInsert(2, []() -> int { throw std::runtime_error("no"); }), std::runtime_error);
    // This miss equals the dirty map's size of 1 and promotes it, so the retry below starts from a
    // new dirty map.
    EXPECT_EQ(map.Find(2), nullptr);

    int calls = 0;
    auto [value, inserted] = map.FindOrInsert(2, [&] { ++calls; return 2; });
    EXPECT_TRUE(inserted);
    EXPECT_EQ(*value, 2);
    EXPECT_EQ(calls, 1);
    EXPECT_EQ(*map.Find(1), 1);
}

TEST(TSyncMapTest, ConcurrentInsertersAgreeOnOneValuePerKey)
{
    constexpr int ThreadCount = 8;
    constexpr int KeyCount = 200;

    TIntMap map;
    std::atomic<int> creations = 0;
    std::atomic<int> insertions = 0;
    std::vector<std::vector<int*>> seen(ThreadCount, std::vector<int*>(KeyCount));
    std::atomic<bool> start = false;

    std::vector<std::thread> threads;
    for (int thread = 0; thread < ThreadCount; ++thread) {
        // The thread number is captured by value because the loop variable changes while the
        // threads run.
        threads.emplace_back([&, thread] {
            while (!start.load()) {
            }
            // 37 and 200 share no factor, so each thread meets every key exactly once. Thread 1
            // starts with 11, 48, 85.
            for (int i = 0; i < KeyCount; ++i) {
                // Every thread walks the keys in its own order.
                int key = (i * 37 + thread * 11) % KeyCount;
                auto [value, inserted] = map.FindOrInsert(key, [&] {
                    ++creations;
                    return key + 1000;
                });
                if (inserted) {
                    ++insertions;
                }
                // Each thread writes only its own row, so the table needs no lock.
                seen[thread][key] = value;
                auto* found = map.Find(key);
                EXPECT_EQ(found, value);
            }
        });
    }
    start = true;
    for (auto& thread : threads) {
        thread.join();
    }

    // Losing threads find the key when they search again under the lock, so the creator runs once
    // per key.
    EXPECT_EQ(creations.load(), KeyCount);
    EXPECT_EQ(insertions.load(), KeyCount);
    for (int key = 0; key < KeyCount; ++key) {
        for (int thread = 0; thread < ThreadCount; ++thread) {
            ASSERT_EQ(seen[thread][key], seen[0][key]);
        }
        EXPECT_EQ(*seen[0][key], key + 1000);
    }
}

TEST(TSyncMapTest, ReadersSeeEveryPublishedValueWhileWritersInsert)
{
    TSyncMap<const void*, int> map;
    // The element addresses are the keys, so the vector must not be resized during the test.
    std::vector<int> anchors(1000);
    std::atomic<int> published = 0;

    std::thread writer([&] {
        for (int i = 0; i < static_cast<int>(anchors.size()); ++i) {
            map.FindOrInsert(&anchors[i], [&] { return i; });
            // Stored after the insertion, so a reader that sees count can expect all keys below
            // it.
            published.store(i + 1);
        }
    });
    std::vector<std::thread> readers;
    for (int reader = 0; reader < 4; ++reader) {
        readers.emplace_back([&] {
            while (published.load() < static_cast<int>(anchors.size())) {
                int count = published.load();
                for (int i = 0; i < count; i += 17) {
                    auto* value = map.Find(static_cast<const void*>(&anchors[i]));
                    // A failed assertion only leaves this lambda; the thread still ends and can be
                    // joined.
                    ASSERT_NE(value, nullptr);
                    ASSERT_EQ(*value, i);
                }
            }
        });
    }
    writer.join();
    for (auto& reader : readers) {
        reader.join();
    }
}

////////////////////////////////////////////////////////////////////////////////

} // namespace
} // namespace NZR::NConcurrency
