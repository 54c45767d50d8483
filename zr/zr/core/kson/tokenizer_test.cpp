/*
 * Checks the token sequence that TTokenizer yields for whole inputs, and how it reports a
 * malformed token. Each walk drains the input with ParseNext, turns the tokens into "Type:text"
 * strings and compares them in order.
 */
#include "tokenizer.h"
#include "kson_corpus.h"
#include "parser_test_helpers.h"

#include <gtest/gtest.h>

namespace NZR::NKson {
namespace {

using namespace NTesting;

////////////////////////////////////////////////////////////////////////////////

TEST(TKsonTokenizerTest, Walk)
{
    struct TCase
    {
        TStringBuf Input;
        std::vector<TStringBuf> Tokens;
    };
    // A zero byte outside a string ends the stream, so the ";" after it gives no token. A sign
    // directly before digits belongs to the number, while a lone "+" is a token.
    const TCase cases[] = {
        {"<a=1>5", {"LeftAngle:<", "S:a", "Equals:=", "Int64:1", "RightAngle:>", "Int64:5"}},
        {"", {}},
        {"  ", {}},
        {KsonBytes("[x]\0;"), {"LeftBracket:[", "S:x", "RightBracket:]"}},
        {"{\"k\"=%false;\x02\x02}", {"LeftBrace:{", "S:k", "Equals:=", "Boolean:false", "Semicolon:;", "Int64:1", "RightBrace:}"}},
        {"a/b(c)+1 +", {"S:a", "Slash:/", "S:b", "LeftParenthesis:(", "S:c", "RightParenthesis:)", "Int64:1", "Plus:+"}},
    };
    for (const auto& testCase : cases) {
        SCOPED_TRACE(testCase.Input);
        TTokenizer tokenizer(testCase.Input);
        std::vector<TString> tokens;
        while (tokenizer.ParseNext()) {
            tokens.push_back(DescribeToken(tokenizer.CurrentToken()));
        }
        EXPECT_EQ(tokenizer.GetCurrentType(), ETokenType::EndOfStream);
        // The end is stable: a further call returns false again.
        EXPECT_FALSE(tokenizer.ParseNext());
        ASSERT_EQ(tokens.size(), testCase.Tokens.size());
        for (size_t index = 0; index < tokens.size(); ++index) {
            EXPECT_EQ(tokens[index], testCase.Tokens[index]);
        }
    }
}

TEST(TKsonTokenizerTest, ErrorOffsetCountsFromTheCall)
{
    TTokenizer tokenizer("1 2 3 4 -");
    for (int index = 0; index < 4; ++index) {
        ASSERT_TRUE(tokenizer.ParseNext());
        EXPECT_EQ(tokenizer.CurrentToken().GetInt64Value(), index + 1);
    }
    try {
        tokenizer.ParseNext();
        FAIL();
    } catch (const TErrorException& ex) {
        EXPECT_EQ(ex.Error().GetMessage(), "Failed to parse Int64 literal \"-\"");
        // Counted within what was left after the 4, not within the whole string, where "-" is at
        // index 8.
        EXPECT_EQ(GetAttributeText(ex.Error(), "offset"), "2");
    }
    EXPECT_TRUE(tokenizer.CurrentToken().IsEmpty());
}

////////////////////////////////////////////////////////////////////////////////

} // namespace
} // namespace NZR::NKson
