#include <library/cpp/zr/misc/source_location.h>

#include <gtest/gtest.h>

namespace NZR {
namespace {

TEST(TSourceLocationTest, OrdersByFileThenLine)
{
    TSourceLocation none;
    EXPECT_EQ(none.GetFileName(), nullptr);
    EXPECT_EQ(none.GetLine(), -1);

    TSourceLocation a10("a.cpp", 10);
    TSourceLocation a20("a.cpp", 20);
    TSourceLocation b1("b.cpp", 1);
    TSourceLocation empty("", -1);

    EXPECT_TRUE(none < a10);
    EXPECT_FALSE(a10 < none);
    EXPECT_FALSE(none < TSourceLocation());
    EXPECT_FALSE(TSourceLocation() < none);
    // A null name counts as the empty one.
    EXPECT_FALSE(none < empty);
    EXPECT_FALSE(empty < none);
    EXPECT_TRUE(a10 < a20);
    EXPECT_FALSE(a20 < a10);
    EXPECT_TRUE(a20 < b1);

    // Names compare as text, not as pointers.
    char copy[] = "a.cpp";
    EXPECT_FALSE(TSourceLocation(copy, 10) < a10);
    EXPECT_TRUE(TSourceLocation(copy, 10) == a10);
}

} // namespace
} // namespace NZR
