/*
 * Checks when TrimBlob reallocates a blob, and that size, bytes and tag cookie survive either way.
 */
#include "codec_base.h"

#include <gtest/gtest.h>

namespace NZR::NCompression {
namespace {

TEST(TCodecBaseTest, TrimsOnlyLargeSlack)
{
    struct TCase
    {
        size_t Size;
        size_t Capacity;
        size_t ExpectedCapacity;
    };
    // Both limits are tested from each side. For 16384 bytes, 1.05 times the size is 17203.2, so
    // capacity 17204 is trimmed and 17203 is kept; 16383 is below the minimum capacity however
    // little is used. A 10-byte copy is expected to have capacity 16.
    std::vector<TCase> cases{
        {16384, 17204, 16384},
        {16384, 17203, 17203},
        {1000, 16383, 16383},
        {10000, 16384, 10000},
        {0, 16384, 0},
        {10, 100000, 16},
    };
    for (const auto& testCase : cases) {
        TBlob blob(GetRefCountedTypeCookie<TDefaultBlobTag>(), 0, /*initializeStorage*/ false);
        // Reserving first sets the capacity under test; the smaller Resize then leaves slack.
        blob.Reserve(testCase.Capacity);
        blob.Resize(testCase.Size, /*initializeStorage*/ true);
        for (size_t index = 0; index < testCase.Size; ++index) {
            blob.Begin()[index] = static_cast<char>(index * 31);
        }
        NDetail::TrimBlob(&blob);
        EXPECT_EQ(blob.Capacity(), testCase.ExpectedCapacity) << testCase.Size << " " << testCase.Capacity;
        ASSERT_EQ(blob.Size(), testCase.Size);
        for (size_t index = 0; index < testCase.Size; ++index) {
            ASSERT_EQ(blob.Begin()[index], static_cast<char>(index * 31));
        }
        EXPECT_EQ(blob.GetTagCookie(), GetRefCountedTypeCookie<TDefaultBlobTag>());
    }
}

} // namespace
} // namespace NZR::NCompression
