#include <zr/zr/core/misc/is_space.h>

#include <gtest/gtest.h>

namespace NZR {
namespace {

TEST(TIsSpaceTest, ExactlySixBytes)
{
    for (int c = 0; c < 256; ++c) {
        bool expected = c == 0x09 || c == 0x0A || c == 0x0B || c == 0x0C || c == 0x0D || c == 0x20;
        EXPECT_EQ(IsSpace(static_cast<char>(c)), expected) << "byte " << c;
    }
    // Neither NUL nor the Latin-1 next-line and no-break space count.
    EXPECT_FALSE(IsSpace('\0'));
    EXPECT_FALSE(IsSpace('\x85'));
    EXPECT_FALSE(IsSpace('\xA0'));
}

} // namespace
} // namespace NZR
