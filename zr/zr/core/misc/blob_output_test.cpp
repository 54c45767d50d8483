/*
 * Exercises the output stream through its public calls: plain writes, borrowed blocks that are
 * partly given back, reservations and flushes. Expected capacities are expressed in the system's
 * page size, since reservations are rounded to whole pages. The last test crosses the undo limit
 * and expects the process to die.
 */
#include <zr/zr/core/misc/blob_output.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace NZR {
namespace {

////////////////////////////////////////////////////////////////////////////////

std::string ToString(const TSharedRef& ref)
{
    return std::string(ref.Begin(), ref.Size());
}

TEST(TBlobOutputTest, FlushHandsOverWithoutCopying)
{
    TBlobOutput output;
    // Flushing before anything was written yields an empty reference and leaves the output usable.
    EXPECT_EQ(output.Flush().Size(), 0u);

    output.Write("hello", 5);
    output.Write(" world", 6);
    const char* data = output.Begin();
    auto first = output.Flush();
    EXPECT_EQ(ToString(first), "hello world");
    // Equal addresses prove that the buffer itself was handed over and not a copy of it.
    EXPECT_EQ(first.Begin(), data);
    EXPECT_EQ(output.size(), 0u);

    // A new buffer; the earlier reference stays valid.
    output.Write("next", 4);
    auto second = output.Flush();
    EXPECT_EQ(ToString(second), "next");
    EXPECT_EQ(ToString(first), "hello world");
    // The first reference still holds its buffer, so the second one cannot have been given the
    // same address.
    EXPECT_NE(second.Begin(), first.Begin());
}

TEST(TBlobOutputTest, ReserveRoundsToPagesAndNeverShrinks)
{
    const auto page = GetPageSize();
    struct TCase
    {
        size_t Initial;
        size_t Capacity;
    };
    // One byte already costs a page and one byte over a page costs two; zero reserves nothing.
    const TCase cases[] = {
        {0, 0},
        {1, page},
        {page, page},
        {page + 1, 2 * page},
    };
    for (const auto& testCase : cases) {
        TBlobOutput output(testCase.Initial);
        EXPECT_EQ(output.GetBlob().Capacity(), testCase.Capacity) << testCase.Initial;
        output.Reserve(1);
        // Reserve(1) asks for one page: that raises the empty case from 0 to a page and leaves the
        // two-page case at two.
        EXPECT_EQ(output.GetBlob().Capacity(), std::max(testCase.Capacity, page)) << testCase.Initial;
    }
}

TEST(TBlobOutputTest, NextHandsOutAllSpareCapacityAndGrowsByHalf)
{
    const auto page = GetPageSize();
    TBlobOutput output;

    char* block = nullptr;
    // The first block is a full page although the minimum request is far smaller, because of the
    // rounding.
    ASSERT_EQ(output.Next(&block), page);
    ASSERT_EQ(output.size(), page);
    std::memset(block, 'a', page);

    // Full: capacity grows to 1.5 pages, rounded up to 2 pages; the new room is handed out.
    char* next = nullptr;
    ASSERT_EQ(output.Next(&next), page);
    EXPECT_EQ(output.GetBlob().Capacity(), 2 * page);
    std::memset(next, 'b', page);

    // Give back all but 3 bytes of the second block.
    output.Undo(page - 3);
    EXPECT_EQ(output.size(), page + 3);

    // The remaining room of the current capacity comes first.
    char* rest = nullptr;
    ASSERT_EQ(output.Next(&rest), page - 3);
    // The whole block is returned, so the size is back at page + 3 and the next write lands right
    // behind the three kept bytes.
    output.Undo(page - 3);

    output.Write("xyz", 3);
    auto ref = output.Flush();
    ASSERT_EQ(ref.Size(), page + 6);
    EXPECT_EQ(std::string(ref.Begin(), 2), "aa");
    // The second page starts with the three bytes kept from the borrowed block, followed by the
    // written ones.
    EXPECT_EQ(std::string(ref.Begin() + page, 6), "bbbxyz");
}

// Thousands of small writes force the blob to grow repeatedly; contents and page alignment must
// survive each move.
TEST(TBlobOutputTest, ManyWritesKeepTheBytes)
{
    TBlobOutput output(0, /*pageAligned*/ true);
    std::string expected;
    for (int index = 0; index < 5000; ++index) {
        auto piece = std::to_string(index) + ",";
        output.Write(piece.data(), piece.size());
        expected += piece;
    }
    auto ref = output.Flush();
    EXPECT_EQ(ToString(ref), expected);
    EXPECT_EQ(reinterpret_cast<uintptr_t>(ref.Begin()) % GetPageSize(), 0u);
}

using TBlobOutputDeathTest = ::testing::Test;

// Two bytes were written and three are taken back. The failed check ends the child process with
// SIGILL, and its message names the condition and the function.
TEST_F(TBlobOutputDeathTest, UndoBeyondWrittenBytes)
{
    EXPECT_EXIT(
        {
            TBlobOutput output;
            output.Write("ab", 2);
            output.Undo(3);
        },
        ::testing::KilledBySignal(SIGILL),
        "ZR_VERIFY\\(len <= Blob_.Size\\(\\)\\) at .* in DoUndo");
}

////////////////////////////////////////////////////////////////////////////////

} // namespace
} // namespace NZR
