/*
 * Checks the fast generator, the bounded draw and Shuffle. A scripted generator feeds chosen
 * outputs into Uniform to reach its rejection branch, and a counting wrapper shows how many draws
 * Shuffle makes. The remaining tests use fixed seeds, so their results repeat from run to run.
 */
#include "common_ops.h"
#include "fast.h"
#include "shuffle.h"

#include <util/system/testing/run_child.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <deque>
#include <numeric>
#include <vector>

namespace {
// Gives scripted outputs and counts the draws.
class TScriptedRng : public TCommonRNG<unsigned int, TScriptedRng>
{
public:
    explicit TScriptedRng(std::deque<unsigned int> outputs)
        : Outputs_(std::move(outputs))
    {
    }

    unsigned int GenRand()
    {
        ++Draws;
        // The script must hold enough outputs for each draw, rejected ones included: front() on an
        // empty deque is undefined.
        const unsigned int value = Outputs_.front();
        Outputs_.pop_front();
        return value;
    }

    size_t Draws = 0;

private:
    std::deque<unsigned int> Outputs_;
};

// Counts Uniform() calls of a real generator.
struct TCountingRng
{
    TReallyFastRng32 Rng{7};
    size_t Draws = 0;

    unsigned int Uniform(unsigned int max)
    {
        ++Draws;
        return Rng.Uniform(max);
    }
};
}

TEST(ReallyFastRngTest, ReferenceOutputs)
{
    TReallyFastRng32 zero(0);
    // Seed 0 gives 0 first because the state advances to 1 before mixing, and the mixer's shifts
    // drop that single low bit.
    for (unsigned int expected : {0u, 3837872008u, 932996374u, 1548399547u}) {
        EXPECT_EQ(zero.GenRand(), expected);
    }
    TReallyFastRng32 fortyTwo(42);
    for (unsigned int expected : {210066564u, 812384312u, 2560358063u}) {
        EXPECT_EQ(fortyTwo.GenRand(), expected);
    }
    EXPECT_EQ(TReallyFastRng32::RandMax(), 4294967295u);
}

TEST(UniformTest, RejectsTheIncompleteLastBlock)
{
    // RandMax() % 3 == 0: only RandMax() itself is rejected.
    TScriptedRng three({4294967295u, 4294967294u});
    // The limit is 4294967295, so the first output is rejected; 4294967294 % 3 is 2.
    EXPECT_EQ(three.Uniform(3), 2u);
    EXPECT_EQ(three.Draws, 2u);

    // max = 2^31 + 1: limit = 2^32 - 1 - (2^31 - 2) = 2^31 + 1, so every draw from max on
    // is rejected.
    TScriptedRng large({2147483650u, 4000000000u, 2147483649u, 2147483648u});
    // The first three outputs are at or above the limit 2147483649; the fourth is just below it
    // and is returned unchanged.
    EXPECT_EQ(large.Uniform(2147483649u), 2147483648u);
    EXPECT_EQ(large.Draws, 4u);

    TScriptedRng one({12345u});
    EXPECT_EQ(one.Uniform(1), 0u);
}

TEST(UniformTest, ZeroBoundIsFatal)
{
    const auto result = NTesting::RunInChild([] {
        TReallyFastRng32 rng(1);
        rng.Uniform(0);
    });
    EXPECT_TRUE(result.Signalled(SIGABRT)) << result.Status;
    EXPECT_NE(result.Err.find("Invalid random number range [0, 0)"), std::string::npos) << result.Err;
    EXPECT_NE(result.Err.find("max > 0"), std::string::npos) << result.Err;
}

TEST(UniformTest, RoughlyUniform)
{
    TReallyFastRng32 rng(123);
    std::vector<int> counts(10);
    for (int i = 0; i < 100000; ++i) {
        ++counts[rng.Uniform(10)];
    }
    for (int c : counts) {
        // Each bucket expects 10000 of the 100000 draws; the bounds allow 5 percent either way.
        EXPECT_GT(c, 9500);
        EXPECT_LT(c, 10500);
    }
}

TEST(ShuffleTest, DrawsAndPermutes)
{
    for (size_t n : {0, 1, 2, 10, 1000}) {
        std::vector<int> v(n);
        std::iota(v.begin(), v.end(), 0);
        TCountingRng rng;
        // Passed as an lvalue so that the draw count can be read afterwards.
        Shuffle(v.begin(), v.end(), rng);
        // The last element left has no choice of place, hence n - 1 draws. Zero is handled apart
        // because the unsigned n - 1 would wrap.
        EXPECT_EQ(rng.Draws, n ? n - 1 : 0);
        std::vector<int> sorted = v;
        std::sort(sorted.begin(), sorted.end());
        for (size_t i = 0; i < n; ++i) {
            ASSERT_EQ(sorted[i], int(i));
        }
        // Short ranges may rightly come out in their old order, and a single element must, so only
        // the longest is required to change.
        if (n == 1000) {
            EXPECT_NE(sorted, v);
        }
    }

    // The same generator state gives the same permutation.
    std::vector<int> a(50), b(50);
    std::iota(a.begin(), a.end(), 0);
    std::iota(b.begin(), b.end(), 0);
    Shuffle(a.begin(), a.end(), TReallyFastRng32(5));
    // Raw pointers must lead to the same draws and swaps as vector iterators.
    Shuffle(b.data(), b.data() + b.size(), TReallyFastRng32(5));
    EXPECT_EQ(a, b);
}
