/*
 * Checks the exact text produced by the literal and index helpers, and the paths a TKPathStack
 * reports as items are pushed, increased and popped. Failures are covered too: bad indices must
 * throw a plain error with a fixed message, while misuse of the stack must end the process.
 */
#include <zr/zr/core/kpath/helpers.h>
#include <zr/zr/core/kpath/stack.h>

#include <zr/zr/core/misc/error.h>
#include <zr/zr/core/ktree/attributes.h>

#include <gtest/gtest.h>

#include <limits>

namespace NZR::NKPath {
namespace {

////////////////////////////////////////////////////////////////////////////////

TEST(TKPathHelpersTest, Literals)
{
    // The bounds matter here: 0x7f stays as it is while 0xc3 and 0xa9 are escaped. The NUL case
    // passes its length, since a plain string literal would end at the NUL and test an empty
    // value.
    std::vector<std::pair<TString, TString>> cases{
        {"", ""},
        {"a/b", "a\\/b"},
        {"@x", "\\@x"},
        {"\\*&[{", "\\\\\\*\\&\\[\\{"},
        {"\n", "\\x0a"},
        {"\xc3\xa9", "\\xc3\\xa9"},
        {"\x7f", "\x7f"},
        {"a]b }=; ", "a]b }=; "},
        {TString("\0", 1), "\\x00"},
    };
    for (const auto& [input, expected] : cases) {
        EXPECT_EQ(ToKPathLiteral(TStringBuf(input)), expected) << input;
    }
    EXPECT_EQ(ToKPathLiteral(int64_t(-5)), "-5");
    EXPECT_EQ(KPathJoin("/a", "b/c"), "/a/b\\/c");
    EXPECT_EQ(KPathJoin("", "x"), "/x");
}

TEST(TKPathHelpersTest, ListIndices)
{
    // "1:2" and "-1" stay whole for different reasons: the first starts with a digit, the second
    // has no colon.
    std::vector<std::pair<TString, TString>> extracted{
        {"before:2", "2"}, {"after:-1", "-1"}, {"end", "end"}, {"3", "3"}, {"p:q:r", "q:r"}, {"1:2", "1:2"}, {"-1", "-1"}};
    for (const auto& [token, expected] : extracted) {
        EXPECT_EQ(ExtractListIndex(token), expected) << token;
    }

    EXPECT_EQ(ParseListIndex("-1"), -1);
    EXPECT_EQ(ParseListIndex("2147483647"), std::numeric_limits<int>::max());
    // 2147483648 is one more than the largest 32-bit int, so it must fail instead of wrapping.
    for (TStringBuf bad : {"2147483648", "1x", "", "end"}) {
        try {
            ParseListIndex(bad);
            ADD_FAILURE() << bad;
        } catch (const TErrorException& ex) {
            EXPECT_EQ(ex.Error().GetMessage(), Format("Invalid list index %Qv", bad));
            EXPECT_EQ(ex.Error().GetCode(), EErrorCode::Generic);
            EXPECT_TRUE(ex.Error().Attributes().ListKeys().empty());
        }
    }
}

TEST(TKPathStackTest, Paths)
{
    TKPathStack stack;
    EXPECT_TRUE(stack.IsEmpty());
    EXPECT_EQ(stack.GetPath(), "");
    EXPECT_EQ(stack.GetHumanReadablePath(), "(root)");
    EXPECT_FALSE(stack.TryGetStringifiedLastPathToken());

    // An index starts at 0 and two increases make it 2, the way a list walk would count.
    stack.Push(0);
    stack.IncreaseLastIndex();
    stack.IncreaseLastIndex();
    stack.Push(TString("k/"));
    EXPECT_EQ(stack.GetPath(), "/2/k\\/");
    EXPECT_EQ(stack.GetHumanReadablePath(), "/2/k\\/");
    // The last token comes back unescaped, unlike the same key inside GetPath().
    EXPECT_EQ(stack.TryGetStringifiedLastPathToken(), "k/");
    stack.Pop();
    EXPECT_EQ(stack.TryGetStringifiedLastPathToken(), "2");
    EXPECT_EQ(stack.GetPath(), "/2");
}

TEST(TKPathStackDeathTest, Misuse)
{
    TKPathStack stack;
    // The pattern matches the text of the failed condition. The statement runs in a child process,
    // so the parent's stack is still empty and usable afterwards.
    EXPECT_DEATH(stack.Pop(), "Items_.empty");
    stack.Push(TString("k"));
    EXPECT_DEATH(stack.IncreaseLastIndex(), "holds_alternative");
}

////////////////////////////////////////////////////////////////////////////////

} // namespace
} // namespace NZR::NKPath
