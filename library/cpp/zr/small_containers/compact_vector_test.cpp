/*
 * Exercises TCompactVector across its two storage states, inline slots inside the object and a
 * heap block, using strings, ints and shared pointers as elements. The compile-time checks pin the
 * object size, and the tests then cover the switch from inline to heap, pushes whose argument
 * lives in the vector itself, agreement with std::vector over random operations, and element
 * ownership counted through a shared pointer. The last test expects the process to die when an
 * empty vector is popped. Each test builds its own vectors, so the order of tests does not matter.
 */
#include <library/cpp/zr/small_containers/compact_vector.h>

#include <library/cpp/zralloc/api/zralloc.h>

#include <util/generic/string.h>

#include <gtest/gtest.h>

#include <memory>
#include <random>
#include <vector>

namespace NZR {
namespace {

static_assert(sizeof(TCompactVector<int, 6>) == 32);
// Seven chars leave one byte of the 8 for everything else the vector stores; with eight there is
// no room left and the size goes up to 16.
static_assert(sizeof(TCompactVector<char, 7>) == 8);
static_assert(sizeof(TCompactVector<char, 8>) == 16);
static_assert(sizeof(TCompactVector<TString, 6>) == 56);

TEST(TCompactVectorTest, InlineThenHeap)
{
    TCompactVector<TString, 6> vector;
    EXPECT_TRUE(vector.empty());
    EXPECT_TRUE(vector.IsInline());
    EXPECT_EQ(vector.capacity(), 6u);

    for (int index = 0; index < 6; ++index) {
        vector.push_back(TString(1, static_cast<char>('a' + index)));
        EXPECT_TRUE(vector.IsInline());
    }
    vector.push_back("g");
    EXPECT_FALSE(vector.IsInline());
    EXPECT_EQ(vector.size(), 7u);
    EXPECT_GE(vector.capacity(), 7u);
    // The block is sized by the allocator's size classes and fully used.
    size_t block = 16 + vector.capacity() * sizeof(TString);
    EXPECT_EQ(NZRAlloc::GetAllocationSize(block - sizeof(TString) + 1), NZRAlloc::GetAllocationSize(block));
    EXPECT_EQ(vector[0], "a");
    EXPECT_EQ(vector.back(), "g");

    // clear() keeps the block; further pushes reuse it.
    auto capacity = vector.capacity();
    const TString* data = vector.data();
    vector.clear();
    EXPECT_TRUE(vector.empty());
    // Emptying does not bring the vector back to its inline slots, so an empty vector can still
    // own a heap block.
    EXPECT_FALSE(vector.IsInline());
    EXPECT_EQ(vector.capacity(), capacity);
    vector.push_back("x");
    EXPECT_EQ(vector.data(), data);
}

TEST(TCompactVectorTest, PushingOwnElementWhileGrowing)
{
    TCompactVector<TString, 2> vector;
    vector.push_back("first, long enough to live on the heap");
    vector.push_back("second");
    ASSERT_TRUE(vector.IsInline());
    // Both inline slots are taken, so this push has to grow while its argument refers to an
    // element in the old storage. The new element must be built before that storage is torn down.
    vector.push_back(vector[0]);
    EXPECT_EQ(vector[2], "first, long enough to live on the heap");

    // Filling up to capacity guarantees that the next push reallocates, this time from one heap
    // block to another.
    while (vector.size() < vector.capacity()) {
        vector.push_back("filler");
    }
    // The same aliasing with an rvalue: slot 1 is moved from and not read again, while slot 0
    // stays intact for the emplace_back check below.
    vector.push_back(std::move(vector[1]));
    EXPECT_EQ(vector.back(), "second");

    while (vector.size() < vector.capacity()) {
        vector.push_back("filler");
    }
    vector.emplace_back(vector[0]);
    EXPECT_EQ(vector.back(), "first, long enough to live on the heap");
}

TEST(TCompactVectorTest, BehavesLikeStdVector)
{
    // A fixed seed makes each run replay the same sequence, so a failing step can be reproduced.
    std::mt19937 random(42);
    TCompactVector<int, 4> compact;
    std::vector<int> reference;
    for (int step = 0; step < 20000; ++step) {
        switch (random() % 8) {
            case 0:
            case 1:
            case 2: {
                int value = static_cast<int>(random() % 1000);
                compact.push_back(value);
                reference.push_back(value);
                break;
            }
            case 3:
                // pop_back on an empty std::vector is undefined and the compact one asserts, so
                // the step is skipped for both.
                if (!reference.empty()) {
                    compact.pop_back();
                    reference.pop_back();
                }
                break;
            case 4: {
                // Sizes 0 to 11 lie on both sides of the inline capacity of 4. Elements added by
                // growing must be zero, as std::vector makes them.
                size_t size = random() % 12;
                compact.resize(size);
                reference.resize(size);
                break;
            }
            case 5: {
                // Taken in about one of 160 steps (1/8 times 1/20).
                if (random() % 20 == 0) {
                    compact.clear();
                    reference.clear();
                }
                break;
            }
            case 6: {
                TCompactVector<int, 4> copy(compact);
                ASSERT_TRUE(std::equal(copy.begin(), copy.end(), reference.begin(), reference.end()));
                // Five elements do not fit the four inline slots, so the swap pairs a heap vector
                // with a copy that may hold anything from no elements upwards.
                TCompactVector<int, 4> other{1, 2, 3, 4, 5};
                other.swap(copy);
                ASSERT_TRUE(std::equal(other.begin(), other.end(), reference.begin(), reference.end()));
                // The contents equal the reference again after the swap, so this move assignment
                // must leave compact's value unchanged.
                compact = std::move(other);
                break;
            }
            case 7: {
                size_t size = random() % 10;
                std::vector<int> source(size, static_cast<int>(step));
                compact.assign(source.begin(), source.end());
                reference = source;
                break;
            }
        }
        ASSERT_EQ(compact.size(), reference.size());
        ASSERT_TRUE(std::equal(compact.begin(), compact.end(), reference.begin(), reference.end()));
    }
}

TEST(TCompactVectorTest, ElementLifetimes)
{
    auto token = std::make_shared<int>(1);
    {
        TCompactVector<std::shared_ptr<int>, 3> vector;
        for (int index = 0; index < 10; ++index) {
            vector.push_back(token);
        }
        // One reference is held by token itself and ten by the elements; shrinking to 4 must
        // destroy six of them, leaving 5.
        EXPECT_EQ(token.use_count(), 11);
        vector.resize(4);
        EXPECT_EQ(token.use_count(), 5);

        TCompactVector<std::shared_ptr<int>, 3> moved(std::move(vector));
        EXPECT_EQ(token.use_count(), 5);
        EXPECT_TRUE(vector.empty());

        TCompactVector<std::shared_ptr<int>, 3> inlineMoved;
        inlineMoved.push_back(token);
        TCompactVector<std::shared_ptr<int>, 3> target(std::move(inlineMoved));
        // token, four elements in moved and one in target make 6; the inline move must not leave
        // an extra reference behind in its source.
        EXPECT_EQ(token.use_count(), 6);
        moved = target;
        // The assignment releases the four old elements and copies one: token, moved and target
        // hold one reference each.
        EXPECT_EQ(token.use_count(), 3);
    }
    EXPECT_EQ(token.use_count(), 1);
}

TEST(TCompactVectorDeathTest, PopFromEmpty)
{
    TCompactVector<int, 2> vector;
    // The pattern leaves the line number open but fixes the header path, the condition text and
    // the method name, so changing one of those means updating it.
    EXPECT_DEATH(vector.pop_back(), "ZR_ASSERT\\(!empty\\(\\)\\) at library/cpp/zr/small_containers/compact_vector.h:[0-9]+ in pop_back");
}

} // namespace
} // namespace NZR
