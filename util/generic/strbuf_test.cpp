/*
 * Checks how a string view is built, clamped, trimmed, split, tokenised and compared. Most
 * expectations compare against literals and so depend on the view's own equality; data pointers
 * are compared where the view must share the source's storage. Several tests change one view step
 * by step, so the order of their statements matters.
 */
#include <util/generic/strbuf.h>
#include <util/generic/string.h>

#include <gtest/gtest.h>

#include <string>

TEST(TStringBuf, Construction)
{
    EXPECT_EQ(TStringBuf().size(), 0u);
    EXPECT_EQ(TStringBuf().data(), nullptr);
    EXPECT_EQ(TStringBuf(static_cast<const char*>(nullptr)).size(), 0u);
    EXPECT_EQ(TStringBuf("abc").size(), 3u);
    const char* p = "range";
    EXPECT_EQ(TStringBuf(p, p + 3), "ran");
    EXPECT_EQ(TStringBuf(TStringBuf("abcdef"), 2, 3), "cde");
    // Skipping 10 stops at the end of the six characters, which leaves nothing for the length 3 to
    // keep.
    EXPECT_EQ(TStringBuf(TStringBuf("abcdef"), 10, 3), "");
    EXPECT_EQ(TStringBuf(TStringBuf("abcdef"), 4), "ef");

    const TString s("owned");
    const TStringBuf v = s;
    // The same address shows that the view refers to the storage of s, so s has to outlive v.
    EXPECT_EQ(v.data(), s.data());
    const std::string st("std");
    EXPECT_EQ(TStringBuf(st).data(), st.data());

    // Fails to compile if construction from a literal stops being usable in constant expressions.
    static_assert(TStringBuf("abc").size() == 3);
}

TEST(TStringBuf, SubstrNeverFails)
{
    const TStringBuf s("xyz");
    // The rows cover positions inside the text, at its end (3) and past it (5 and npos). With npos
    // for both values a sum would wrap, so the start and the length have to be clamped one after
    // the other.
    const struct
    {
        size_t Pos;
        size_t N;
        const char* Expected;
    } cases[] = {
        {0, TStringBuf::npos, "xyz"},
        {1, 1, "y"},
        {1, 100, "yz"},
        {3, 1, ""},
        {5, 2, ""},
        {TStringBuf::npos, TStringBuf::npos, ""},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(s.substr(c.Pos, c.N), c.Expected) << c.Pos << " " << c.N;
    }
    EXPECT_EQ(s.SubStr(2), "z");
    EXPECT_EQ(s.SubStr(7), "");
}

TEST(TStringBuf, SkipTruncChop)
{
    TStringBuf s("abcdef");
    s.Skip(1);
    EXPECT_EQ(s, "bcdef");
    s.Trunc(3);
    EXPECT_EQ(s, "bcd");
    s.Chop(1);
    EXPECT_EQ(s, "bc");
    s.Skip(10);
    EXPECT_EQ(s, "");
    EXPECT_EQ(TStringBuf("abc").Head(10), "abc");
    EXPECT_EQ(TStringBuf("abc").Last(2), "bc");
    EXPECT_EQ(TStringBuf("abc").Last(10), "abc");
    EXPECT_EQ(TStringBuf("abc").Tail(1), "bc");

    TStringBuf pre("prefix.rest");
    EXPECT_TRUE(pre.SkipPrefix("prefix."));
    EXPECT_EQ(pre, "rest");
    // A failed SkipPrefix must leave the view as "rest", which the ChopSuffix step below starts
    // from.
    EXPECT_FALSE(pre.SkipPrefix("x"));
    EXPECT_TRUE(pre.ChopSuffix("st"));
    EXPECT_EQ(pre, "re");
}

TEST(TStringBuf, Splitting)
{
    TStringBuf l, r;
    EXPECT_TRUE(TStringBuf("k=v=w").TrySplit('=', l, r));
    EXPECT_EQ(l, "k");
    EXPECT_EQ(r, "v=w");
    EXPECT_TRUE(TStringBuf("k=v=w").TryRSplit('=', l, r));
    EXPECT_EQ(l, "k=v");
    EXPECT_EQ(r, "w");
    // The delimiter is found at 1 and is 2 long, so the right part starts at 3.
    EXPECT_TRUE(TStringBuf("a::b").TrySplit("::", l, r));
    EXPECT_EQ(l, "a");
    EXPECT_EQ(r, "b");
    EXPECT_FALSE(TStringBuf("abc").TrySplit('=', l, r));

    TStringBuf("abc").Split('=', l, r);
    EXPECT_EQ(l, "abc");
    EXPECT_EQ(r, "");
    TStringBuf("abc").RSplit('=', l, r);
    EXPECT_EQ(l, "");
    EXPECT_EQ(r, "abc");

    EXPECT_EQ(TStringBuf("a.b.c").Before('.'), "a");
    EXPECT_EQ(TStringBuf("a.b.c").After('.'), "b.c");
    EXPECT_EQ(TStringBuf("a.b.c").RBefore('.'), "a.b");
    EXPECT_EQ(TStringBuf("a.b.c").RAfter('.'), "c");
    EXPECT_EQ(TStringBuf("abc").After('.'), "abc");

    TStringBuf toks("x,y,,z");
    TStringBuf tok;
    std::string joined;
    // The rest goes from "y,,z" to ",z" to "z" to empty, so adjacent commas give an empty token.
    // The loop stops once the rest is empty, which means a trailing comma would add no token.
    while (toks.NextTok(',', tok)) {
        joined += "[" + std::string(tok) + "]";
    }
    EXPECT_EQ(joined, "[x][y][][z]");

    TStringBuf path("a/b/c");
    EXPECT_EQ(path.RNextTok('/'), "c");
    EXPECT_EQ(path, "a/b");

    // Covers both line endings and a last line that has none.
    TStringBuf lines("one\r\ntwo\nthree");
    TStringBuf line;
    std::string all;
    while (lines.ReadLine(line)) {
        all += std::string(line) + "|";
    }
    EXPECT_EQ(all, "one|two|three|");
}

TEST(TStringBuf, ComparisonAndAt)
{
    const char* null = nullptr;
    EXPECT_TRUE(TStringBuf() == null);
    EXPECT_FALSE(TStringBuf("x") == null);
    EXPECT_LT(TStringBuf("a"), TStringBuf("ab"));
    // As a signed char, 0xFF would be negative and sort before 'a'; compared as unsigned bytes it
    // is 255 against 97.
    EXPECT_LT(TStringBuf("a"), TStringBuf("\xFF"));
    EXPECT_EQ(TStringBuf("xyz").at(3), '\0');
    EXPECT_EQ(TStringBuf("xyz").at(1), 'y');
    EXPECT_TRUE(TStringBuf("ab") == std::string("ab"));
    // With the view on the right, C++20 finds the match by reversing the operands of the view's
    // operator==.
    EXPECT_TRUE(std::string("ab") == TStringBuf("ab"));
    EXPECT_TRUE(TStringBuf("ab") == std::string_view("ab"));
    EXPECT_TRUE(TStringBuf("hello").StartsWith("he"));
    EXPECT_TRUE(TStringBuf("hello").EndsWith("lo"));
    EXPECT_TRUE(TStringBuf("hello").Contains('l'));
    EXPECT_FALSE(TStringBuf());
    EXPECT_TRUE(TStringBuf("x"));
}
