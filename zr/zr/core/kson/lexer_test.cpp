/*
 * Checks the stateless lexer one token at a time: the token's printed form and the bytes consumed
 * for good input, the message and offset for bad input. Each table runs through a single lexer, so
 * its cases also check that earlier calls, failed ones included, do not alter later results. The
 * last test checks where string values point.
 */
#include "lexer.h"
#include "kson_corpus.h"
#include "parser_test_helpers.h"

#include <gtest/gtest.h>

#include <cmath>

namespace NZR::NKson {
namespace {

using namespace NTesting;

////////////////////////////////////////////////////////////////////////////////

TEST(TKsonStatelessLexerTest, Tokens)
{
    struct TCase
    {
        TStringBuf Data;
        TStringBuf Token;
        size_t Consumed;
    };
    // Binary integers are varints with the low seven bits first: 80 01 gives 0 + (1 << 7) = 128.
    // Signed integers and string lengths are zigzag encoded as well, so 04 means 2, and the 06
    // before xyz means 3, which makes 1 + 1 + 3 = 5 bytes consumed.
    const TCase cases[] = {
        {"", "EndOfStream:", 0},
        {" \t\n ", "EndOfStream:", 4},
        {"  ;x", "Semicolon:;", 3},
        {"+5", "Int64:5", 2},
        {"+", "Plus:+", 1},
        {"+a", "Plus:+", 1},
        {"+-", "Plus:+", 1},
        {"-5", "Int64:-5", 2},
        {"5u", "Uint64:5", 2},
        {"1.5", "D:1.5", 3},
        {"1e3 ", "D:1000", 3},
        {KsonBytes(" \0x"), "EndOfStream:", 1},
        {"\x04", "Boolean:false", 1},
        {"\x05", "Boolean:true", 1},
        {"\x02\x04", "Int64:2", 2},
        {"\x06\x80\x01", "Uint64:128", 3},
        {KsonBytes("\x03\x00\x00\x00\x00\x00\x00\xF0\x3F"), "D:1", 9},
        {"\x01\x06xyz;", "S:xyz", 5},
        {"%true", "Boolean:true", 5},
        {"%falsey", "Boolean:false", 6},
        {"%nan", "D:nan", 4},
        {"%-inf", "D:-inf", 5},
        {"\"a\\nb\" x", "S:a\nb", 6},
        {"abc_1-2.3%x;", "S:abc_1-2.3%x", 11},
        {"(", "LeftParenthesis:(", 1},
        {")", "RightParenthesis:)", 1},
        {":", "Colon::", 1},
        {",", "Comma:,", 1},
        {"/", "Slash:/", 1},
        {"#", "Hash:#", 1},
        {"=", "Equals:=", 1},
        {"<>", "LeftAngle:<", 1},
    };
    TStatelessLexer lexer;
    for (const auto& testCase : cases) {
        SCOPED_TRACE(testCase.Data);
        TToken token(ETokenType::Comma);
        size_t consumed = lexer.GetToken(testCase.Data, &token);
        EXPECT_EQ(DescribeToken(token), testCase.Token);
        EXPECT_EQ(consumed, testCase.Consumed);
    }
}

TEST(TKsonStatelessLexerTest, Errors)
{
    struct TCase
    {
        TStringBuf Data;
        TStringBuf Message;
        TStringBuf Offset;
    };
    // The string length 0A means five bytes while only two follow, so that error comes at offset 1
    // + 1 + 2 = 4. Its literal is split because the hex escape would otherwise take in the a and b
    // as digits.
    const TCase cases[] = {
        {".5", "Unexpected \".\"", "<none>"},
        {"*", "Unexpected \"*\"", "<none>"},
        {"@", "Unexpected \"@\"", "<none>"},
        {"\x80", "Unexpected \"\\x80\"", "<none>"},
        {"  -", "Failed to parse Int64 literal \"-\"", "3"},
        {"1234567890123456789012345", "Failed to parse Int64 literal \"1234567890123456789012345\"", "25"},
        {"1234567890123456789012345u", "Failed to parse Uint64 literal \"1234567890123456789012345u\"", "26"},
        {"1.2.3", "Failed to parse Double literal \"1.2.3\"", "5"},
        {"12abc", "Unexpected \"a\" in numeric literal", "2"},
        {"\"abc", "Premature end of stream", "4"},
        {"\x01\x0A"
         "ab",
            "Premature end of stream", "4"},
        {"\x03\x01", "Premature end of stream", "2"},
        {"%x", "Incorrect %-literal prefix: \"x\"", "<none>"},
        {"%tru", "Failed to parse Boolean literal \"tru\\x00\"", "<none>"},
    };
    TStatelessLexer lexer;
    for (const auto& testCase : cases) {
        SCOPED_TRACE(testCase.Data);
        // Preset to a type that none of these inputs yields, so that the check after the catch can
        // tell whether a failed call wrote to the token.
        TToken token(ETokenType::Comma);
        try {
            lexer.GetToken(testCase.Data, &token);
            ADD_FAILURE() << "no error";
        } catch (const TErrorException& ex) {
            EXPECT_EQ(ex.Error().GetMessage(), testCase.Message);
            EXPECT_EQ(GetAttributeText(ex.Error(), "offset"), testCase.Offset);
        }
        EXPECT_EQ(token.GetType(), ETokenType::Comma);
    }
}

TEST(TKsonStatelessLexerTest, StringViews)
{
    TStatelessLexer lexer;
    TStringBuf binary = "\x01\x04xy";
    TToken token;
    lexer.GetToken(binary, &token);
    // A binary string is viewed in place, two bytes in: past the marker and the one-byte length.
    EXPECT_EQ(token.GetStringValue().data(), binary.data() + 2);

    TString quoted = "\"ab\"";
    lexer.GetToken(quoted, &token);
    EXPECT_EQ(token.GetStringValue(), "ab");
    // The quoted value has to lie outside the input, in the lexer's own buffer, even though it has
    // no escapes to decode.
    EXPECT_FALSE(token.GetStringValue().data() >= quoted.data() &&
        token.GetStringValue().data() < quoted.data() + quoted.size());
}

////////////////////////////////////////////////////////////////////////////////

} // namespace
} // namespace NZR::NKson
