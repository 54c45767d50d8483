#include <util/string/printf.h>

#include <gtest/gtest.h>

#include <string>

namespace {
int CallV(TString& s, const char* fmt, ...)
{
    va_list args;
    va_start(args, fmt);
    const int r = vsprintf(s, fmt, args);
    va_end(args);
    return r;
}
}

TEST(Sprintf, Formats)
{
    EXPECT_EQ(Sprintf("%s=%d", "x", 42), "x=42");
    EXPECT_EQ(Sprintf("%lu/%05.1f", 18446744073709551615ul, 2.25), "18446744073709551615/002.2");
    EXPECT_EQ(Sprintf("%s", ""), "");
}

TEST(Sprintf, LongTexts)
{
    const std::string big(100000, 'z');
    const TString s = Sprintf("<%s>", big.c_str());
    EXPECT_EQ(s.size(), 100002u);
    EXPECT_EQ(std::string(s), "<" + big + ">");
}

TEST(Vsprintf, ReplacesTheContent)
{
    TString s = "old content";
    const TString shared = s;
    EXPECT_EQ(CallV(s, "%d-%d", 1, 2), 3);
    EXPECT_EQ(s, "1-2");
    EXPECT_EQ(shared, "old content");
    EXPECT_EQ(CallV(s, "%s", ""), 0);
    EXPECT_EQ(s, "");
}
