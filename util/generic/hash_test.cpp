/*
 * Checks the default hash functors, the prime bucket table and the hash map and set built on them.
 * Predictable hash functors put keys in known buckets, so tests can state exact iteration orders
 * and bucket counts. A counting allocator records bucket array and node traffic in static
 * counters, which show when a table is reused, reallocated or freed. A randomized run compares the
 * map with std::unordered_map, and a throwing hash interrupts a growth step.
 */
#include <util/generic/hash.h>

#include <util/generic/string.h>
#include <util/generic/strbuf.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <stdexcept>
#include <type_traits>
#include <unordered_map>
#include <vector>

namespace {
// Integers hash to themselves, so bucket = key mod bucket count.
struct TIdentityHash
{
    size_t operator()(uint64_t v) const noexcept
    {
        return v;
    }
};

// Every key lands in one bucket.
struct TConstHash
{
    size_t operator()(int) const noexcept
    {
        return 42;
    }
};

// Counts live bucket arrays and nodes separately (bucket arrays are arrays of pointers).
struct TAllocStats
{
    // The counters are static because a container converts its allocator to other value types, and
    // those separate instantiations must add to the same totals. They count calls, not elements.
    static inline int BucketAllocs = 0;
    static inline int BucketFrees = 0;
    static inline int NodeAllocs = 0;
    static inline int NodeFrees = 0;

    // The totals outlive a test, so a test that expects absolute numbers must call this before it
    // creates its first container.
    static void Reset()
    {
        BucketAllocs = BucketFrees = NodeAllocs = NodeFrees = 0;
    }
};

template <class T>
struct TCountingAlloc
{
    using value_type = T;

    // Declared explicitly because the converting constructor below suppresses the implicit default
    // one.
    TCountingAlloc() = default;
    template <class U>
    TCountingAlloc(const TCountingAlloc<U>&) noexcept
    {
    }

    // The value type alone decides the counter: a pointer type counts as a bucket array, anything
    // else as a node.
    T* allocate(size_t n)
    {
        (std::is_pointer_v<T> ? TAllocStats::BucketAllocs : TAllocStats::NodeAllocs) += 1;
        return std::allocator<T>().allocate(n);
    }
    void deallocate(T* p, size_t n) noexcept
    {
        (std::is_pointer_v<T> ? TAllocStats::BucketFrees : TAllocStats::NodeFrees) += 1;
        std::allocator<T>().deallocate(p, n);
    }
    // Instances hold no state and share std::allocator, so memory taken through one may be
    // released through another.
    friend bool operator==(const TCountingAlloc&, const TCountingAlloc&)
    {
        return true;
    }
};

using TIdMap = THashMap<uint64_t, int, TIdentityHash, TEqualTo<uint64_t>>;
using TCountedMap = THashMap<uint64_t, int, TIdentityHash, TEqualTo<uint64_t>, TCountingAlloc<int>>;

// Returns keys in iteration order, unsorted, so that comparing two results also compares the order
// inside chains.
template <class TMap>
std::vector<uint64_t> Keys(const TMap& m)
{
    std::vector<uint64_t> r;
    for (const auto& kv : m) {
        r.push_back(kv.first);
    }
    return r;
}
}

TEST(THash, DefaultFunctors)
{
    enum EColor
    {
        Red = 1,
    };
    int x = 0;
    EXPECT_EQ(THash<int>()(5), 5u);
    EXPECT_EQ(THash<unsigned long>()(~0ul), ~size_t(0));
    // An enumeration goes through NumericHash, so 1 does not hash to 1 as an integer would.
    EXPECT_EQ(THash<EColor>()(Red), 0x62baf5a0u); // IntHash(1)
    EXPECT_EQ(THash<int*>()(&x), IntHashImpl(uint64_t(reinterpret_cast<uintptr_t>(&x))));
    EXPECT_EQ(THash<TString>()(TString("abc")), CityHash64("abc", 3));
    EXPECT_EQ(THash<TStringBuf>()(TStringBuf("abc")), CityHash64("abc", 3));
    // The comparison takes views, which lets an owning string be compared with a view directly.
    EXPECT_TRUE(TEqualTo<TString>()(TString("a"), TStringBuf("a")));
    EXPECT_FALSE(TEqualTo<int>()(1, 2));
}

TEST(THashPrimes, BucketCountExt)
{
    struct TRow
    {
        size_t N;
        uint32_t Expected;
    };
    // The rows probe both sides of a boundary: 17 is itself a bucket count and stays 17, while 18
    // moves on to 29. Past 3221225473 the answer stays at the largest prime, even for 2^40, which
    // exceeds it.
    const TRow rows[] = {
        {0, 7},
        {1, 7},
        {7, 7},
        {8, 17},
        {17, 17},
        {18, 29},
        {390, 769},
        {3221225473ull, 3221225473u},
        {3221225474ull, 4294967291u},
        {size_t(1) << 40, 4294967291u},
    };
    for (const TRow& row : rows) {
        EXPECT_EQ(HashBucketCountExt(row.N)(), row.Expected) << "n=" << row.N;
    }
    // The hint answers directly when n lies just above the hinted divisor, and falls back
    // to the search otherwise.
    EXPECT_EQ(HashBucketCountExt(8, -1 + 1)(), 17u); // outside (0, 7]: searched
    EXPECT_EQ(HashBucketCountExt(2, 0)(), 7u); // the sentinel wraps to 0
    // Hint 1 covers 8 to 17, so 9 is answered directly; 100 in the next line lies outside and is
    // searched.
    EXPECT_EQ(HashBucketCountExt(9, 1)(), 17u);
    EXPECT_EQ(HashBucketCountExt(100, 1)(), 193u);
    // Neither 40 nor -7 is a valid index, so both must be rejected before the table is read.
    EXPECT_EQ(HashBucketCountExt(100, 40)(), 193u);
    EXPECT_EQ(HashBucketCountExt(5, -7)(), 7u);
}

TEST(THashPrimes, TableAndReciprocals)
{
    using NPrivate::PRIME_DIVISORS_HOLDER;
    EXPECT_EQ(PRIME_DIVISORS_HOLDER[0].Divisor, 4294967295u);
    EXPECT_EQ(PRIME_DIVISORS_HOLDER[0].Hint, -1);
    EXPECT_EQ(PRIME_DIVISORS_HOLDER[1].Reciprocal, 0x2492492492492493ull);
    EXPECT_EQ(PRIME_DIVISORS_HOLDER[1].Shift, 2);
    EXPECT_EQ(PRIME_DIVISORS_HOLDER[31].Reciprocal, 0x50000001Aull);
    EXPECT_EQ(PRIME_DIVISORS_HOLDER[31].Shift, 31);

    // A fixed seed makes a failure reproducible.
    std::mt19937_64 rng(17);
    for (size_t i = 1; i < NPrivate::PRIME_DIVISORS_SIZE; ++i) {
        const auto& d = PRIME_DIVISORS_HOLDER[i];
        EXPECT_EQ(d.Hint, int(i) - 1);
        // Fixed probes sit where a reciprocal that is off by one would show: next to the divisor,
        // at its square and at the top of the 64-bit range. The square cannot overflow because the
        // divisor is below 2^32.
        std::vector<uint64_t> probes = {0, 1, d.Divisor - 1ull, d.Divisor, d.Divisor + 1ull, ~0ull, ~0ull - 1,
            uint64_t(d.Divisor) * d.Divisor, (1ull << 63) + 5};
        for (int k = 0; k < 2000; ++k) {
            probes.push_back(rng());
        }
        for (uint64_t h : probes) {
            // The built-in remainder is the reference. ASSERT stops at the first mismatch instead
            // of reporting thousands.
            ASSERT_EQ(d.Remainder(h), h % d.Divisor) << "d=" << d.Divisor << " h=" << h;
        }
    }
}

TEST(THashMap, EmptyMapUsesStaticTable)
{
    TAllocStats::Reset();
    {
        // Lookup, erase, clear and copy on an empty map must all work on the static one-bucket
        // table. The inner scope destroys both maps before the counters are read, so an attempt to
        // free that table would be counted too.
        TCountedMap m;
        EXPECT_EQ(m.bucket_count(), 1u);
        EXPECT_TRUE(m.begin() == m.end());
        EXPECT_TRUE(m.find(5u) == m.end());
        EXPECT_EQ(m.erase(5u), 0u);
        m.clear();
        TCountedMap copy(m);
        EXPECT_EQ(copy.bucket_count(), 1u);
    }
    EXPECT_EQ(TAllocStats::BucketAllocs, 0);
    EXPECT_EQ(TAllocStats::BucketFrees, 0);
}

TEST(THashMap, GrowthSequence)
{
    // key count after insertion -> bucket count
    TIdMap m;
    std::vector<std::pair<size_t, size_t>> seen;
    size_t last = m.bucket_count();
    for (uint64_t k = 0; k < 200; ++k) {
        m[k * 1000003] = int(k);
        // The load never exceeds one element per bucket, so growth happens on the insertion that
        // would break this.
        EXPECT_LE(m.size(), m.bucket_count());
        if (m.bucket_count() != last) {
            last = m.bucket_count();
            seen.emplace_back(m.size(), last);
        }
    }
    // Seven keys fit in 7 buckets and the eighth moves to 17. The first pair is {1, 7} because the
    // first insertion must leave the static table.
    const std::vector<std::pair<size_t, size_t>> expected = {{1, 7}, {8, 17}, {18, 29}, {30, 53}, {54, 97}, {98, 193}, {194, 389}};
    EXPECT_EQ(seen, expected);

    // A requested size is rounded up to a table prime: 97 is too small for 100, so 193 is used.
    TIdMap sized(100);
    EXPECT_EQ(sized.bucket_count(), 193u);
}

TEST(THashMap, InsertFindEraseSemantics)
{
    THashMap<TString, int> m;
    auto [it, inserted] = m.insert({TString("a"), 1});
    EXPECT_TRUE(inserted);
    EXPECT_EQ(it->second, 1);

    auto [it2, inserted2] = m.insert({TString("a"), 2});
    EXPECT_FALSE(inserted2);
    // A rejected insertion returns the iterator of the element already present and leaves its
    // value alone.
    EXPECT_TRUE(it2 == it);
    EXPECT_EQ(m.at("a"), 1);

    auto [it3, inserted3] = m.emplace("a", 3);
    EXPECT_FALSE(inserted3);
    EXPECT_EQ(it3->second, 1);

    m["a"] += 10; // existing: no insertion
    EXPECT_EQ(m.size(), 1u);
    EXPECT_EQ(m["a"], 11);
    EXPECT_EQ(m["b"], 0); // absent: default value inserted
    EXPECT_EQ(m.size(), 2u);

    EXPECT_TRUE(m.contains(TStringBuf("b")));
    EXPECT_FALSE(m.contains("c"));
    // ASSERT rather than EXPECT, since the next line dereferences the pointer.
    ASSERT_NE(m.FindPtr("a"), nullptr);
    EXPECT_EQ(*m.FindPtr("a"), 11);
    EXPECT_EQ(m.FindPtr("c"), nullptr);
    EXPECT_THROW(m.at("c"), std::out_of_range);

    EXPECT_EQ(m.erase("a"), 1u);
    EXPECT_EQ(m.erase("a"), 0u);
    m.erase(m.find("b"));
    EXPECT_TRUE(m.empty());
    EXPECT_TRUE(m.begin() == m.end());
}

TEST(THashMap, IterationOrder)
{
    // Buckets ascending; within a bucket newest first.
    TIdMap m;
    // With 7 buckets, 3 and 10 share bucket 3 and the later 10 comes first; 0 sits in bucket 0,
    // ahead of both.
    for (uint64_t k : {3, 10, 0}) {
        m[k] = 0;
    }
    EXPECT_EQ(Keys(m), (std::vector<uint64_t>{0, 10, 3}));

    // A rebuild reverses nodes that share both the old and the new bucket:
    // 0 and 119 are both 0 mod 7 and 0 mod 17.
    TIdMap g;
    for (uint64_t k : {0, 119, 1, 2, 3, 4, 5}) {
        g[k] = 0;
    }
    EXPECT_EQ(g.bucket_count(), 7u);
    EXPECT_EQ(Keys(g), (std::vector<uint64_t>{119, 0, 1, 2, 3, 4, 5}));
    // The eighth key forces the rebuild. The old chain is walked as 119, 0 and each node is pushed
    // to the front of new bucket 0, which leaves 0, 119.
    g[uint64_t(6)] = 0;
    EXPECT_EQ(g.bucket_count(), 17u);
    EXPECT_EQ(Keys(g), (std::vector<uint64_t>{0, 119, 1, 2, 3, 4, 5, 6}));
}

TEST(THashMap, OneBucketChains)
{
    THashMap<int, int, TConstHash, TEqualTo<int>> m;
    for (int k = 1; k <= 5; ++k) {
        m[k] = k;
    }
    // Since the hash is constant, this index stays valid as long as the bucket count does; the
    // erasures below do not change it.
    const size_t bucket = 42 % m.bucket_count();
    EXPECT_EQ(m.bucket_size(bucket), 5u);
    std::vector<int> order;
    for (const auto& kv : m) {
        order.push_back(kv.first);
    }
    EXPECT_EQ(order, (std::vector<int>{5, 4, 3, 2, 1}));

    m.erase(5); // the head: its successor becomes the head
    m.erase(3); // the middle
    m.erase(1); // the tail: the predecessor takes its tagged end
    order.clear();
    for (const auto& kv : m) {
        order.push_back(kv.first);
    }
    EXPECT_EQ(order, (std::vector<int>{4, 2}));
    m.erase(4);
    // Removes the last remaining node through an iterator, after which the bucket must read as
    // empty.
    m.erase(m.begin());
    EXPECT_EQ(m.bucket_size(bucket), 0u);
    EXPECT_TRUE(m.begin() == m.end());
    EXPECT_FALSE(m.contains(2));
}

TEST(THashMap, ClearShrinksInPlace)
{
    TAllocStats::Reset();
    TCountedMap m;
    uint64_t k = 0;
    // Growth to 769 comes with the 390th key, because 389 buckets hold 389 elements. The loop
    // therefore ends with k = 390.
    while (m.bucket_count() < 769) {
        m[k++] = 1;
    }
    EXPECT_EQ(m.bucket_count(), 769u);
    // Erasing leaves the bucket count alone; shrinking is left to clear().
    for (uint64_t i = 10; i < k; ++i) {
        m.erase(i);
    }
    EXPECT_EQ(m.size(), 10u);
    EXPECT_EQ(m.bucket_count(), 769u);

    const int allocs = TAllocStats::BucketAllocs;
    m.clear(); // n = (20 + 769) / 3 = 263 -> 389 buckets, same allocation
    EXPECT_EQ(m.bucket_count(), 389u);
    EXPECT_EQ(TAllocStats::BucketAllocs, allocs);
    // Applying the same formula again would give (0 + 389) / 3 = 129 and shrink to 193, so an
    // unchanged 389 shows that the empty case returns early.
    m.clear(); // empty: nothing happens
    EXPECT_EQ(m.bucket_count(), 389u);

    // The shrunken table still iterates to its end and finds its keys.
    for (uint64_t i = 0; i < 389; ++i) {
        m[i * 7919] = int(i);
    }
    EXPECT_EQ(m.bucket_count(), 389u);
    EXPECT_EQ(TAllocStats::BucketAllocs, allocs);
    EXPECT_EQ(Keys(m).size(), 389u);
    m[1u << 30] = 0; // past 389 elements: a new array of 769
    EXPECT_EQ(m.bucket_count(), 769u);
    EXPECT_EQ(TAllocStats::BucketAllocs, allocs + 1);
    EXPECT_EQ(Keys(m).size(), 390u);
}

TEST(THashMap, CopyAssignment)
{
    TAllocStats::Reset();
    {
        // The three sources differ in table size: 100 keys give 193 buckets, 5 give 7 and 10 give
        // 17.
        TCountedMap big;
        for (uint64_t i = 0; i < 100; ++i) {
            big[i * 31] = int(i);
        }
        TCountedMap small;
        for (uint64_t i = 0; i < 5; ++i) {
            // Multiples of 7 all fall into bucket 0 of 7, forming one chain. Copying by plain
            // reinsertion would reverse it, which the key comparison below would catch.
            small[i * 7] = int(i);
        }

        TCountedMap mid;
        for (uint64_t i = 0; i < 10; ++i) {
            mid[i * 13] = int(i);
        }

        // Source with fewer buckets: the larger allocation is kept.
        TCountedMap target = mid;
        EXPECT_EQ(target.bucket_count(), 17u);
        EXPECT_EQ(Keys(target), Keys(mid));
        // Taken after the copy construction, so the checks below see only what the assignments
        // allocate.
        const int allocs = TAllocStats::BucketAllocs;
        target = small;
        EXPECT_EQ(TAllocStats::BucketAllocs, allocs);
        EXPECT_EQ(target.bucket_count(), small.bucket_count());
        EXPECT_EQ(Keys(target), Keys(small)); // chains copied in order
        EXPECT_TRUE(target == small);
        // The sixth element still fits the 7 buckets now in use, so this insertion exercises the
        // reused array without growth.
        target[1000] = 1; // the table keeps working
        EXPECT_EQ(target.size(), 6u);

        // Source with more buckets: reallocated.
        target = big;
        EXPECT_EQ(TAllocStats::BucketAllocs, allocs + 1);
        EXPECT_EQ(Keys(target), Keys(big));

        target = target; // self-assignment changes nothing
        EXPECT_EQ(Keys(target), Keys(big));

        // An empty source returns the target to the static empty array.
        const int frees = TAllocStats::BucketFrees;
        // Exactly one array is freed, the target's own; the temporary never allocated one.
        target = TCountedMap();
        EXPECT_EQ(target.bucket_count(), 1u);
        EXPECT_EQ(TAllocStats::BucketFrees, frees + 1);
        EXPECT_TRUE(target.begin() == target.end());

        TCountedMap moved = std::move(big);
        EXPECT_EQ(moved.size(), 100u);
        // The moved-from map falls back to the static table, so the array has a single owner.
        EXPECT_EQ(big.bucket_count(), 1u);
    }
    // Checked after the scope closes, when every map is gone, so a leak or a double release would
    // unbalance the totals.
    EXPECT_EQ(TAllocStats::BucketAllocs, TAllocStats::BucketFrees);
    EXPECT_EQ(TAllocStats::NodeAllocs, TAllocStats::NodeFrees);
}

TEST(THashMap, RandomOperationsAgainstStd)
{
    // Differential check: the same random operations on THashMap and std::unordered_map.
    std::mt19937 rng(12345);
    THashMap<TString, uint32_t> m;
    std::unordered_map<std::string, uint32_t> ref;
    // Only 3000 distinct keys over 60000 steps, so operations regularly hit present as well as
    // absent keys.
    auto key = [&] {
        return TString("k" + std::to_string(rng() % 3000));
    };
    for (int step = 0; step < 60000; ++step) {
        // The operation is drawn before the key in a separate statement, which fixes the order of
        // random draws and keeps the run repeatable.
        const uint32_t op = rng() % 100;
        const TString k = key();
        if (op < 45) {
            m[k] = step;
            ref[std::string(k.data(), k.size())] = step;
        } else if (op < 60) {
            const bool a = m.insert({k, uint32_t(step)}).second;
            const bool b = ref.insert({std::string(k.data(), k.size()), uint32_t(step)}).second;
            ASSERT_EQ(a, b);
        } else if (op < 85) {
            ASSERT_EQ(m.erase(k), ref.erase(std::string(k.data(), k.size())));
        } else if (op < 99) {
            auto it = m.find(k);
            auto jt = ref.find(std::string(k.data(), k.size()));
            ASSERT_EQ(it == m.end(), jt == ref.end());
            if (jt != ref.end()) {
                ASSERT_EQ(it->second, jt->second);
                // Odd steps also erase through the iterator just found, covering a different path
                // from erasure by key.
                if (step % 2) {
                    m.erase(it);
                    ref.erase(jt);
                }
            }
        } else if (step % 7 == 0) {
            m.clear();
            ref.clear();
        } else {
            // Copies the map and moves the copy back, so the following steps run on a copied
            // table.
            THashMap<TString, uint32_t> copy;
            copy = m;
            m = std::move(copy);
        }
        // Comparing sizes after every step reports a divergence close to the operation that caused
        // it.
        ASSERT_EQ(m.size(), ref.size());
        ASSERT_LE(m.size(), std::max<size_t>(m.bucket_count(), 1));
    }
    size_t visited = 0;
    for (const auto& kv : m) {
        ++visited;
        auto jt = ref.find(std::string(kv.first.data(), kv.first.size()));
        ASSERT_NE(jt, ref.end());
        EXPECT_EQ(kv.second, jt->second);
    }
    // The loop shows that visited keys exist in the reference; the equal count shows that none of
    // the reference's keys is missing.
    EXPECT_EQ(visited, ref.size());
}

namespace {
struct TThrowingHash
{
    // The flag is static so that the test can switch it without reaching the functor copy inside
    // the container. It starts off, which lets the table be filled with key 3 first.
    static inline bool Throw = false;
    size_t operator()(int v) const
    {
        if (Throw && v == 3) {
            throw std::runtime_error("hash");
        }
        return size_t(v);
    }
};
}

TEST(THashMap, ThrowingHashDuringGrowthLeavesConsistentTable)
{
    THashMap<int, int, TThrowingHash, TEqualTo<int>> m;
    for (int i = 0; i < 7; ++i) {
        m[i] = i;
    }
    TThrowingHash::Throw = true;
    // Seven keys fill the 7 buckets, so key 7 triggers a rebuild. Its own hash succeeds; the
    // exception comes from rehashing key 3 midway.
    EXPECT_THROW(m[7] = 7, std::runtime_error);
    // Must be switched off before the map is used again, since the loop below hashes key 3.
    TThrowingHash::Throw = false;
    // Whatever was dropped, size and content agree and the table still works.
    size_t n = 0;
    for (const auto& kv : m) {
        EXPECT_EQ(kv.first, kv.second);
        ++n;
    }
    EXPECT_EQ(n, m.size());
    // Assignment overwrites survivors and reinserts dropped keys, so the size must be 50 whichever
    // elements were lost.
    for (int i = 0; i < 50; ++i) {
        m[i] = i;
    }
    EXPECT_EQ(m.size(), 50u);
}

TEST(THashSet, Basics)
{
    // The set stores views, not characters; string literals live for the whole program, so the
    // views stay valid.
    THashSet<TStringBuf> s = {"x", "y"};
    EXPECT_EQ(s.size(), 2u);
    EXPECT_FALSE(s.insert("x").second);
    EXPECT_TRUE(s.insert("X").second); // case matters
    EXPECT_TRUE(s.contains("X"));
    EXPECT_EQ(s.count("z"), 0u);
    EXPECT_EQ(s.erase("x"), 1u);
    std::vector<TStringBuf> all(s.begin(), s.end());
    // Iteration order depends on the hash values, so the keys are sorted before comparison;
    // uppercase sorts first in byte order.
    std::sort(all.begin(), all.end());
    EXPECT_EQ(all, (std::vector<TStringBuf>{"X", "y"}));

    THashSet<int> ints;
    for (int i = 0; i < 1000; ++i) {
        // Each of the 100 values is offered ten times, and the repeats must not add elements.
        ints.insert(i % 100);
    }
    EXPECT_EQ(ints.size(), 100u);
    ints.clear();
    EXPECT_TRUE(ints.empty());
}
