/*
 * Checks the token model from outside: the mappings between characters and kinds, emptiness, text
 * forms, kind names, typed getters and aborts. Larger sets of cases are table rows that do not
 * depend on each other. Type mismatches are expected as exceptions whose message is compared
 * exactly, while contract violations end the process and therefore need death tests.
 */
#include "token.h"

#include <zr/zr/core/misc/error.h>

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace NZR::NKson {
namespace {

////////////////////////////////////////////////////////////////////////////////

TEST(TKsonTokenTest, CharactersAndKinds)
{
    const std::pair<char, ETokenType> table[] = {
        {';', ETokenType::Semicolon},
        {'=', ETokenType::Equals},
        {'#', ETokenType::Hash},
        {'[', ETokenType::LeftBracket},
        {']', ETokenType::RightBracket},
        {'{', ETokenType::LeftBrace},
        {'}', ETokenType::RightBrace},
        {'<', ETokenType::LeftAngle},
        {'>', ETokenType::RightAngle},
        {'(', ETokenType::LeftParenthesis},
        {')', ETokenType::RightParenthesis},
        {'+', ETokenType::Plus},
        {':', ETokenType::Colon},
        {',', ETokenType::Comma},
        {'/', ETokenType::Slash},
    };
    int punctuation = 0;
    // Walks all byte values and checks that each character with a kind maps back to itself, which
    // also proves that no two characters share a kind.
    for (int byte = 0; byte < 256; ++byte) {
        char ch = static_cast<char>(byte);
        auto type = CharToTokenType(ch);
        if (type == ETokenType::EndOfStream) {
            continue;
        }
        ++punctuation;
        EXPECT_EQ(TokenTypeToChar(type), ch);
        EXPECT_EQ(TokenTypeToString(type), TString(1, ch));
    }
    // The table has 15 rows, so this count together with the table loop shows that no other byte
    // maps to a kind.
    EXPECT_EQ(punctuation, 15);
    for (auto [ch, type] : table) {
        EXPECT_EQ(CharToTokenType(ch), type) << ch;
        EXPECT_EQ(ToString(TToken(type)), TString(1, ch));
    }
    // '\x80' and '\xff' are negative where char is signed, so the row covers that range too.
    for (char ch : {'a', '1', ' ', '"', '\0', '\x80', '\xff'}) {
        EXPECT_EQ(CharToTokenType(ch), ETokenType::EndOfStream);
    }
}

TEST(TKsonTokenTest, EmptyTokens)
{
    EXPECT_TRUE(TToken().IsEmpty());
    EXPECT_TRUE(TToken(ETokenType::EndOfStream).IsEmpty());
    EXPECT_TRUE(TToken::EndOfStream.IsEmpty());
    EXPECT_FALSE(TToken(ETokenType::Semicolon).IsEmpty());
    // An empty string is still a String token: emptiness goes by the type, not by the text.
    EXPECT_FALSE(TToken(TStringBuf()).IsEmpty());
    EXPECT_EQ(TToken(TStringBuf()).GetType(), ETokenType::String);

    // Reset must drop the type as well as the value, so the Int64 getter throws afterwards instead
    // of returning -7 or 0.
    TToken token(int64_t(-7));
    token.Reset();
    EXPECT_TRUE(token.IsEmpty());
    EXPECT_EQ(ToString(token), "");
    EXPECT_THROW(token.GetInt64Value(), TErrorException);
}

TEST(TKsonTokenTest, TextForms)
{
    struct TCase
    {
        TToken Token;
        TStringBuf Text;
    };
    const TCase cases[] = {
        {TToken(), ""},
        {TToken(int64_t(-42)), "-42"},
        {TToken(std::numeric_limits<uint64_t>::max()), "18446744073709551615"},
        {TToken(2.5), "2.5"},
        {TToken(100.0), "100"},
        {TToken(true), "true"},
        {TToken(false), "false"},
        {TToken(TStringBuf("a\"b")), "a\"b"},
        {TToken(ETokenType::LeftAngle), "<"},
    };
    for (const auto& testCase : cases) {
        EXPECT_EQ(ToString(testCase.Token), testCase.Text);
    }
    EXPECT_EQ(Format("%Qv", TToken(TStringBuf())), "\"\"");
    // The quote, tab, newline and the byte 0xff come out escaped, while ToString above leaves a
    // quote untouched.
    EXPECT_EQ(Format("%Qv", TToken(TStringBuf("a\"\t\n\xff"))), "\"a\\\"\\t\\n\\xff\"");
}

TEST(TKsonTokenTest, KindNames)
{
    EXPECT_EQ(Format("%v", ETokenType::LeftBracket), "LeftBracket");
    EXPECT_EQ(Format("%lv", ETokenType::Int64), "int64");
    EXPECT_EQ(Format("%Qlv", ETokenType::EndOfStream), "\"end_of_stream\"");
    // The last kind, Slash, has the value 20, so 21 is the first number without a name.
    EXPECT_EQ(Format("%v", static_cast<ETokenType>(21)), "ETokenType(21)");
}

TEST(TKsonTokenTest, TypedGetters)
{
    double negativeZero = -0.0;
    // -0.0 equals 0.0 and NaN equals nothing, so an equality check could not show that the sign
    // and the NaN survive.
    EXPECT_TRUE(std::signbit(TToken(negativeZero).GetDoubleValue()));
    EXPECT_TRUE(std::isnan(TToken(std::numeric_limits<double>::quiet_NaN()).GetDoubleValue()));
    EXPECT_EQ(TToken(int64_t(-1)).GetInt64Value(), -1);
    EXPECT_EQ(TToken(uint64_t(7)).GetUint64Value(), 7u);
    EXPECT_TRUE(TToken(true).GetBooleanValue());
    EXPECT_EQ(TToken(TStringBuf("xyz")).GetStringValue(), "xyz");

    struct TCase
    {
        TToken Token;
        ETokenType Expected;
        TStringBuf Message;
    };
    const TCase cases[] = {
        {TToken(TStringBuf("xyz")), ETokenType::Int64,
            "Unexpected token \"xyz\" of type \"string\"; expected type is \"int64\""},
        {TToken(), ETokenType::String, "Unexpected end of stream; expected type is \"string\""},
        {TToken(int64_t(5)), ETokenType::Double,
            "Unexpected token \"5\" of type \"int64\"; expected type is \"double\""},
        {TToken(ETokenType::LeftParenthesis), ETokenType::Boolean,
            "Unexpected token \"(\" of type \"left_parenthesis\"; expected type is \"boolean\""},
        {TToken(TStringBuf("\t\"")), ETokenType::Uint64,
            "Unexpected token \"\\t\\\"\" of type \"string\"; expected type is \"uint64\""},
    };
    for (const auto& testCase : cases) {
        try {
            testCase.Token.ExpectType(testCase.Expected);
            // Reached only when ExpectType returns, which it must not do in these rows.
            ADD_FAILURE() << testCase.Message;
        } catch (const TErrorException& ex) {
            EXPECT_EQ(ex.Error().GetMessage(), testCase.Message);
            EXPECT_EQ(ex.Error().GetCode(), EErrorCode::Generic);
        }
    }
}

TEST(TKsonTokenDeathTest, ContractViolations)
{
    // EXPECT_DEATH runs the statement in a child process; the empty pattern accepts any output, so
    // only the abort counts.
    EXPECT_DEATH(TToken token(ETokenType::Int64), "");
    EXPECT_DEATH(TokenTypeToChar(ETokenType::String), "");
    EXPECT_DEATH(TokenTypeToChar(static_cast<ETokenType>(21)), "");
}

////////////////////////////////////////////////////////////////////////////////

} // namespace
} // namespace NZR::NKson
