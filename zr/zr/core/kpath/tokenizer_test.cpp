/*
 * Drives TTokenizer over short paths and compares token types, source text, unescaped values and
 * exact error messages. Tokenize collects a whole path for the table test, and ErrorOf turns a
 * thrown error into its message so that failures can be compared as strings. The remaining tests
 * step through a tokenizer by hand to check its views, Reset, its behaviour at the end and the
 * round trip with ToKPathLiteral.
 */
#include <zr/zr/core/kpath/helpers.h>
#include <zr/zr/core/kpath/tokenizer.h>

#include <zr/zr/core/misc/error.h>

#include <gtest/gtest.h>

#include <vector>

namespace NZR::NKPath {
namespace {

////////////////////////////////////////////////////////////////////////////////

struct TTokenCase
{
    ETokenType Type;
    // Source text of the token, escapes included; Value below has them resolved.
    TString Token;
    TString Value;
};

// Collects the tokens before EndOfStream, so an empty path gives an empty vector. Errors from
// Advance pass through to the caller, which the Errors test relies on.
std::vector<TTokenCase> Tokenize(const TString& path)
{
    TTokenizer tokenizer(path);
    std::vector<TTokenCase> result;
    while (tokenizer.Advance() != ETokenType::EndOfStream) {
        // The token is copied into a string of its own because the view dies with the local
        // tokenizer, and the literal value is rewritten by the next Advance.
        result.push_back({tokenizer.GetType(), TString(tokenizer.GetToken()), tokenizer.GetLiteralValue()});
    }
    return result;
}

// Runs the action and returns the message of the TErrorException it throws, checking the code on
// the way. If nothing is thrown, the test is marked failed and an empty string is returned, so the
// remaining checks still run.
TString ErrorOf(const std::function<void()>& action)
{
    try {
        action();
    } catch (const TErrorException& ex) {
        EXPECT_EQ(ex.Error().GetCode(), NZR::EErrorCode::Generic);
        return ex.Error().GetMessage();
    }
    ADD_FAILURE() << "no error";
    return {};
}

TEST(TKPathTokenizerTest, Tokens)
{
    using E = ETokenType;
    struct TCase
    {
        TString Path;
        std::vector<TTokenCase> Tokens;
    };
    // Backslashes are doubled for C++: "a\\/b" is the path a\/b. The table covers escapes inside a
    // literal, hex digits in both cases, special characters that end a literal, and closing
    // brackets and spaces that do not.
    std::vector<TCase> cases{
        {"", {}},
        {"/a/b", {{E::Slash, "/", ""}, {E::Literal, "a", "a"}, {E::Slash, "/", ""}, {E::Literal, "b", "b"}}},
        {"a\\/b", {{E::Literal, "a\\/b", "a/b"}}},
        {"a\\x41", {{E::Literal, "a\\x41", "aA"}}},
        {"\\xc3\\xA9", {{E::Literal, "\\xc3\\xA9", "\xc3\xa9"}}},
        {"&/@x", {{E::Ampersand, "&", ""}, {E::Slash, "/", ""}, {E::At, "@", ""}, {E::Literal, "x", "x"}}},
        {"xy[1:2]", {{E::Literal, "xy", "xy"}, {E::Range, "[1:2]", ""}}},
        {"{a,b}/c", {{E::Range, "{a,b}/c", ""}}},
        {"a b]}", {{E::Literal, "a b]}", "a b]}"}}},
        {"/*", {{E::Slash, "/", ""}, {E::Asterisk, "*", ""}}},
        {"a*b", {{E::Literal, "a", "a"}, {E::Asterisk, "*", ""}, {E::Literal, "b", "b"}}},
    };
    for (const auto& [path, expected] : cases) {
        auto tokens = Tokenize(path);
        // ASSERT stops the test on a size mismatch; the loop below would otherwise index past the
        // end of expected.
        ASSERT_EQ(tokens.size(), expected.size()) << path;
        for (size_t index = 0; index < tokens.size(); ++index) {
            EXPECT_EQ(tokens[index].Type, expected[index].Type) << path << " #" << index;
            EXPECT_EQ(tokens[index].Token, expected[index].Token) << path << " #" << index;
            EXPECT_EQ(tokens[index].Value, expected[index].Value) << path << " #" << index;
        }
    }
}

TEST(TKPathTokenizerTest, InputAndSuffix)
{
    TTokenizer tokenizer("/a/b");
    EXPECT_EQ(tokenizer.GetType(), ETokenType::StartOfStream);
    EXPECT_EQ(tokenizer.Advance(), ETokenType::Slash);
    EXPECT_EQ(tokenizer.Advance(), ETokenType::Literal);
    // The input starts at the current token and the suffix just after it; the slash already passed
    // is in neither.
    EXPECT_EQ(tokenizer.GetInput(), "a/b");
    EXPECT_EQ(tokenizer.GetSuffix(), "/b");

    // Skip of another type changes nothing.
    EXPECT_FALSE(tokenizer.Skip(ETokenType::Slash));
    EXPECT_EQ(tokenizer.GetToken(), "a");
    EXPECT_EQ(tokenizer.GetInput(), "a/b");
    EXPECT_EQ(tokenizer.GetLiteralValue(), "a");
    // A matching Skip advances, so the current token becomes the second slash.
    EXPECT_TRUE(tokenizer.Skip(ETokenType::Literal));
    EXPECT_EQ(tokenizer.GetType(), ETokenType::Slash);

    // Reset in the middle of a path must drop the old position and type, so the next Advance reads
    // from the start of "x".
    tokenizer.Reset("x");
    EXPECT_EQ(tokenizer.GetType(), ETokenType::StartOfStream);
    EXPECT_EQ(tokenizer.Advance(), ETokenType::Literal);
    EXPECT_EQ(tokenizer.GetLiteralValue(), "x");
}

TEST(TKPathTokenizerTest, Errors)
{
    // Advances a fresh tokenizer the given number of times, then returns the message Expect throws
    // for the type. The count chooses the current token: 0 would leave it at StartOfStream.
    auto expectAfter = [](TString path, int advances, ETokenType type) {
        return ErrorOf([&] {
            TTokenizer tokenizer(path);
            for (int index = 0; index < advances; ++index) {
                tokenizer.Advance();
            }
            tokenizer.Expect(type);
        });
    };
    auto unexpectedAfter = [](TString path, int advances) {
        return ErrorOf([&] {
            TTokenizer tokenizer(path);
            for (int index = 0; index < advances; ++index) {
                tokenizer.Advance();
            }
            tokenizer.ThrowUnexpected();
        });
    };
    // Escape errors come from Advance itself, so reading the tokens is enough to raise them.
    auto tokenize = [](TString path) {
        return ErrorOf([&] { Tokenize(path); });
    };

    EXPECT_EQ(expectAfter("", 1, ETokenType::Literal), "Expected \"literal\" in KPath but found end-of-string");
    // "/a/" has three tokens, so the fourth Advance reaches the end with the slash as the previous
    // token.
    EXPECT_EQ(
        expectAfter("/a/", 4, ETokenType::Literal),
        "Expected \"literal\" in KPath but found end-of-string; please note that KPath cannot normally end with \"/\"");
    // A second Advance at the end forgets the slash.
    EXPECT_EQ(expectAfter("/a/", 5, ETokenType::Literal), "Expected \"literal\" in KPath but found end-of-string");
    EXPECT_EQ(expectAfter("xy", 1, ETokenType::Slash), "Expected \"slash\" in KPath but found \"literal\" token \"xy\"");
    // Advance never yields StartOfStream, so expecting it after a step must fail; this also shows
    // the underscore spelling of a two-part name.
    EXPECT_EQ(
        expectAfter("{x}", 1, ETokenType::StartOfStream),
        "Expected \"start_of_stream\" in KPath but found \"range\" token \"{x}\"");

    EXPECT_EQ(unexpectedAfter("", 1), "Unexpected end-of-string in KPath");
    EXPECT_EQ(
        unexpectedAfter("/", 2),
        "Unexpected end-of-string in KPath; please note that KPath cannot normally end with \"/\"");
    EXPECT_EQ(unexpectedAfter("/*", 2), "Unexpected \"asterisk\" token \"*\" in KPath");
    EXPECT_EQ(unexpectedAfter("&", 1), "Unexpected \"ampersand\" token \"&\" in KPath");

    EXPECT_EQ(tokenize("ab\\"), "Unexpected end-of-string in KPath while parsing escape sequence");
    // The digits are present but 'g' is not hexadecimal, so the message quotes all four
    // characters. The next case is cut short and quotes only the three that exist.
    EXPECT_EQ(tokenize("\\x4g"), "Malformed escape sequence \"\\x4g\" in KPath");
    EXPECT_EQ(tokenize("a\\x4"), "Malformed escape sequence \"\\x4\" in KPath");
    // This is a backslash and the letter n, not a newline: only special characters and 'x' may
    // follow a backslash.
    EXPECT_EQ(tokenize("\\n"), "Malformed escape sequence \"\\n\" in KPath");
    EXPECT_EQ(tokenize("\\1"), "Malformed escape sequence \"\\1\" in KPath");
}

TEST(TKPathTokenizerTest, AdvanceAtEnd)
{
    TTokenizer tokenizer("{r}");
    EXPECT_EQ(tokenizer.Advance(), ETokenType::Range);
    EXPECT_EQ(tokenizer.GetLiteralValue(), "");
    // The range took the whole input, so the next step is the end.
    EXPECT_EQ(tokenizer.Advance(), ETokenType::EndOfStream);
    EXPECT_EQ(tokenizer.GetToken(), "");
    // Advancing again at the end is allowed and stays there, with an empty token and suffix.
    EXPECT_EQ(tokenizer.Advance(), ETokenType::EndOfStream);
    EXPECT_EQ(tokenizer.GetSuffix(), "");
}

TEST(TKPathTokenizerTest, LiteralRoundTrip)
{
    TString bytes;
    // The counter is an int because an unsigned char could never reach 256 and the loop would not
    // end.
    for (int byte = 0; byte < 256; ++byte) {
        bytes.push_back(static_cast<char>(byte));
    }
    // The second value holds all 256 byte values, NUL and the special characters among them; the
    // third holds characters that need no escape.
    for (TString value : {TString("a/b@c*d&e[f{g\\h"), bytes, TString(" ]}=;")}) {
        TTokenizer tokenizer(ToKPathLiteral(TStringBuf(value)));
        // One Literal followed by the end shows that no character in the value was left to split
        // it.
        EXPECT_EQ(tokenizer.Advance(), ETokenType::Literal);
        EXPECT_EQ(tokenizer.GetLiteralValue(), value);
        EXPECT_EQ(tokenizer.Advance(), ETokenType::EndOfStream);
    }
}

////////////////////////////////////////////////////////////////////////////////

} // namespace
} // namespace NZR::NKPath
