/*
 * Passes each accepted spelling to both functions, so that no word counts as true and false at
 * once, and checks that near misses count as neither.
 */
#include <util/string/type.h>

#include <gtest/gtest.h>

TEST(BoolWords, TrueAndFalse)
{
    for (const char* w : {"true", "TRUE", "t", "T", "yes", "YES", "y", "Y", "on", "ON", "1", "da", "Da"}) {
        EXPECT_TRUE(IsTrue(w)) << w;
        EXPECT_FALSE(IsFalse(w)) << w;
    }
    for (const char* w : {"false", "False", "f", "no", "NO", "n", "off", "Off", "0", "net", "Net"}) {
        EXPECT_TRUE(IsFalse(w)) << w;
        EXPECT_FALSE(IsTrue(w)) << w;
    }
    for (const char* w : {"", "yes ", " yes", "tru", "truee", "2", "nett", "oui"}) {
        EXPECT_FALSE(IsTrue(w)) << w;
        EXPECT_FALSE(IsFalse(w)) << w;
    }
    // The explicit length keeps the zero byte in the view, making it longer than "y".
    EXPECT_FALSE(IsTrue(TStringBuf("y\0", 2)));
    EXPECT_FALSE(IsTrue(TStringBuf("\xD9\xC5\xD3"))); // no locale-dependent case folding
}
