/*
 * Feeds SplitString a table of inputs through a helper that converts the tokens to std::string
 * lists, covering both delimiter kinds, the field limit and the empty-token option. Two further
 * tests go around the helper: one hands NPrivate::SplitStringImpl a vector that already has
 * content, the other passes an explicit length to keep a zero byte inside the text.
 */
#include <util/string/split.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {
std::vector<std::string> Split(const char* text, const char* delim, size_t maxFields = 0, int options = 0)
{
    std::vector<std::string> out;
    for (const TString& t : SplitString(text, text ? strlen(text) : 0, delim, maxFields, options)) {
        out.emplace_back(t);
    }
    return out;
}

using TV = std::vector<std::string>;
}

TEST(SplitString, Table)
{
    EXPECT_EQ(Split("a,,b,", ","), (TV{"a", "b"}));
    EXPECT_EQ(Split("a,,b,", ",", 0, KEEP_EMPTY_TOKENS), (TV{"a", "", "b", ""}));
    EXPECT_EQ(Split("a,,b,", ",", 2), (TV{"a", "b,"}));
    EXPECT_EQ(Split("a,,b,", ",", 2, KEEP_EMPTY_TOKENS), (TV{"a", ",b,"}));
    EXPECT_EQ(Split("a,b,c", ",", 1), (TV{"a,b,c"}));
    // Dropped tokens do not use up the limit: both leading commas are skipped before the rest is
    // taken whole.
    EXPECT_EQ(Split(",,a,b", ",", 1), (TV{"a,b"}));
    EXPECT_EQ(Split("a,b,c", ",", 3), (TV{"a", "b", "c"}));
    EXPECT_EQ(Split("a,b,c", ",", 10), (TV{"a", "b", "c"}));
    EXPECT_EQ(Split("", ",", 0, KEEP_EMPTY_TOKENS), (TV{""}));
    EXPECT_EQ(Split("", ","), TV{});
    EXPECT_EQ(Split("a::b:c::", "::"), (TV{"a", "b:c"}));
    EXPECT_EQ(Split("a::b:c::", "::", 0, KEEP_EMPTY_TOKENS), (TV{"a", "b:c", ""}));
    // The delimiter matches at offset 0 and the search resumes at 2, where the one colon left is
    // plain text.
    EXPECT_EQ(Split(":::", "::", 0, KEEP_EMPTY_TOKENS), (TV{"", ":"}));
    EXPECT_EQ(Split("abc", "x"), (TV{"abc"}));
}

TEST(SplitString, EmptyDelimiterAndNullInput)
{
    TVector<TString> res = {"kept"};
    NPrivate::SplitStringImpl(&res, "a,b", 3, "", 0, 0);
    ASSERT_EQ(res.size(), 1u);
    EXPECT_EQ(res[0], "kept");
    NPrivate::SplitStringImpl(&res, nullptr, 0, ",", 0, KEEP_EMPTY_TOKENS);
    EXPECT_TRUE(res.empty());
}

TEST(SplitString, EmbeddedZeroBytes)
{
    const char text[] = "a\0b,c";
    const TVector<TString> res = SplitString(text, 5, ",");
    ASSERT_EQ(res.size(), 2u);
    EXPECT_EQ(res[0], TString(text, 3));
    EXPECT_EQ(res[1], "c");
}
