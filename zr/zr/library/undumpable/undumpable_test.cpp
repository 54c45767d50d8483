/*
 * Checks that both counters read zero and that cutting memory from core dumps leaves the byte
 * count there.
 */
#include <zr/zr/library/undumpable/undumpable.h>

#include <gtest/gtest.h>

namespace NZR {
namespace {

TEST(TUndumpableTest, NothingIsMarked)
{
    EXPECT_EQ(GetUndumpableBytesCount(), 0);
    EXPECT_EQ(GetUndumpableMemoryFootprint(), 0);
    CutUndumpableFromCoredump();
    EXPECT_EQ(GetUndumpableBytesCount(), 0);
}

} // namespace
} // namespace NZR
