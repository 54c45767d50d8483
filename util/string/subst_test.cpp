/*
 * Checks SubstGlobal against fixed cases, against copies of a string and against a plain
 * find-and-replace loop on std::string. The insertions are shorter than, as long as and longer
 * than the pattern, so both the in-place and the growing path run. IsIntersect is tested at the
 * edges of a string, and the last test expects the process to die.
 */
#include <util/string/subst.h>

#include <gtest/gtest.h>

#include <string>

TEST(SubstGlobal, Table)
{
    struct TCase
    {
        const char* Text;
        const char* From;
        const char* To;
        size_t FromPos;
        const char* Expected;
        size_t Count;
    };
    // In the "pqpq" rows the search starts at 1, so the match at 0 is passed over and only the one
    // at 2 is replaced.
    const TCase cases[] = {
        {"aaaa", "aa", "b", 0, "bb", 2},
        {"aaaa", "a", "aa", 0, "aaaaaaaa", 4},
        {"pqpq", "pq", "x", 1, "pqx", 1},
        {"pqpq", "pq", "xyz", 1, "pqxyz", 1},
        {"abcabc", "b", "", 0, "acac", 2},
        {"abc", "x", "yy", 0, "abc", 0},
        {"abc", "", "yy", 0, "abc", 0},
        {"abc", "abc", "", 0, "", 1},
        {"a.b.c", ".", "::", 0, "a::b::c", 2},
        {"xxabxxab", "ab", "AB", 0, "xxABxxAB", 2},
        {"abc", "c", "d", 10, "abc", 0},
    };
    for (const TCase& c : cases) {
        TString s = c.Text;
        EXPECT_EQ(SubstGlobal(s, c.From, c.To, c.FromPos), c.Count) << c.Text << " " << c.From << " " << c.To;
        EXPECT_EQ(s, c.Expected);
    }
}

TEST(SubstGlobal, LeavesSharedCopiesAlone)
{
    TString a = "one two one";
    TString b = a;
    // The shorter insertion takes the in-place path, the longer one below takes the swap path;
    // neither may show through in the string the copy was made from.
    EXPECT_EQ(SubstGlobal(b, "one", "1"), 2u);
    EXPECT_EQ(a, "one two one");
    EXPECT_EQ(b, "1 two 1");
    TString c = a;
    EXPECT_EQ(SubstGlobal(c, "one", "three"), 2u);
    EXPECT_EQ(a, "one two one");
    EXPECT_EQ(c, "three two three");
}

TEST(SubstGlobal, AgreesWithNaiveReplacement)
{
    const char* texts[] = {"", "a", "abababab", "aabbaabbab", "bbbb", "abcabcabcab"};
    const char* froms[] = {"a", "ab", "ba", "abc", "bb"};
    const char* tos[] = {"", "x", "xy", "xyz", "wxyz"};
    for (const char* text : texts) {
        for (const char* from : froms) {
            for (const char* to : tos) {
                std::string expected = text;
                size_t count = 0;
                // Resuming behind the insertion keeps inserted text out of the search. With an
                // empty insertion it resumes at pos, so a match formed with bytes before pos
                // stays: "aabbaabbab" without "ab" becomes "abab" after three removals.
                for (size_t pos = expected.find(from); pos != std::string::npos; pos = expected.find(from, pos + strlen(to))) {
                    expected.replace(pos, strlen(from), to);
                    ++count;
                }
                TString s = text;
                EXPECT_EQ(SubstGlobal(s, from, to), count);
                EXPECT_EQ(std::string(s), expected) << text << " " << from << " " << to;
            }
        }
    }
}

TEST(IsIntersect, Overlap)
{
    const TString s = "abcdef";
    EXPECT_TRUE(IsIntersect(s, TStringBuf(s).substr(2, 2)));
    // The last byte still overlaps. With the view first, the call goes through the inline overload
    // that swaps the arguments.
    EXPECT_TRUE(IsIntersect(TStringBuf(s.data() + 5, size_t(1)), s));
    EXPECT_FALSE(IsIntersect(s, TStringBuf(s.data() + 6, size_t(0))));
    EXPECT_FALSE(IsIntersect(s, TStringBuf(s.data() + 6, size_t(1)))); // just behind
    EXPECT_FALSE(IsIntersect(s, TStringBuf("abc")));
    EXPECT_FALSE(IsIntersect(TString(), TStringBuf("abc")));
}

TEST(SubstGlobalDeathTest, RejectsArgumentsInsideTheString)
{
    TString s = "abcabc";
    // The view covers the string's own first byte, so the assertion on `from` fires before any
    // search or rewrite.
    EXPECT_DEATH(SubstGlobal(s, TStringBuf(s).substr(0, 1), "x"), "IsIntersect");
}
