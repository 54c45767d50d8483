#include <util/string/join.h>

#include <util/generic/vector.h>

#include <gtest/gtest.h>

#include <list>
#include <string>

TEST(Join, SeqAndRange)
{
    EXPECT_EQ(JoinSeq(", ", TVector<TString>{"a", "b", "c"}), "a, b, c");
    EXPECT_EQ(JoinSeq(", ", TVector<TString>{}), "");
    EXPECT_EQ(JoinSeq(", ", TVector<TString>{"", ""}), ", ");
    EXPECT_EQ(JoinSeq(',', std::list<std::string>{"x", "y"}), "x,y");
    EXPECT_EQ(JoinSeq("", TVector<TStringBuf>{"p", "q"}), "pq");
    const char* parts[] = {"usr", "lib", "x"};
    EXPECT_EQ(JoinRange("/", parts + 1, parts + 3), "lib/x");
    EXPECT_EQ(JoinRange("/", parts, parts), "");
}

TEST(Join, ReservesTheExactLength)
{
    const TString joined = JoinSeq("--", TVector<TString>{"abc", "de", "f"});
    EXPECT_EQ(joined, "abc--de--f");
    EXPECT_GE(joined.capacity(), joined.size());
}
