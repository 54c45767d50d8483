#include <util/string/escape.h>

#include <gtest/gtest.h>

#include <random>
#include <string>

namespace {
TString Esc(const std::string& s)
{
    return EscapeC(s.data(), s.size());
}

TString Unesc(const std::string& s)
{
    return UnescapeC(s.data(), s.size());
}
}

TEST(EscapeC, Table)
{
    const std::pair<std::string, std::string> cases[] = {
        {"", ""},
        {"plain text", "plain text"},
        {std::string("\x01"
                     "2"),
            "\\0012"}, // a digit follows: three octal digits
        {std::string("\x01"
                     "x"),
            "\\1x"}, // short octal form
        {std::string("\x01"
                     "8"),
            "\\18"}, // 8 is no octal digit
        {std::string("\x01"
                     "7"),
            "\\0017"},
        {"\x7F", "\\x7F"},
        {"\xFF"
         "a",
            "\\377a"}, // a hex digit follows: octal
        {"\xFF"
         "g",
            "\\xFFg"},
        {std::string("\0", 1), "\\0"},
        {"??", "\\x3F?"},
        {"???", "\\x3F\\x3F?"},
        {"a\"b", "a\\\"b"},
        {"back\\slash", "back\\\\slash"},
        {"\r\n\t", "\\r\\n\\t"},
        {"\x1b[0m", "\\x1B[0m"},
        {"'", "'"},
    };
    for (const auto& [input, expected] : cases) {
        EXPECT_EQ(Esc(input), expected) << expected;
    }
}

TEST(EscapeC, AppendsAndWorksOnTString)
{
    TString r = "prefix:";
    EXPECT_EQ(EscapeC("a\nb", 3, r), "prefix:a\\nb");
    EXPECT_EQ(EscapeC(TString("q\"")), "q\\\"");
    EXPECT_EQ(TString("p\"q").Quote(), "\"p\\\"q\"");
}

TEST(UnescapeC, Table)
{
    const std::pair<std::string, std::string> cases[] = {
        {"\\101\\x41\\u0041", "AAA"},
        {"\\400", std::string("\x20"
                              "0")}, // a leading 4 takes at most two digits
        {"\\377", "\xFF"},
        {"\\0", std::string("\0", 1)},
        {"\\1x", "\x01x"},
        {"\\xg", "xg"},
        {"\\x4", "\x04"},
        {"\\x414", "A4"},
        {"\\u00e9", "\xC3\xA9"},
        {"\\ud83d\\ude00", "\xF0\x9F\x98\x80"},
        {"\\ud83d\\u0041", "\xEF\xBF\xBD"}, // a bad pair: U+FFFD, both escapes consumed
        {"\\ud83d", "\xED\xA0\xBD"}, // a lone surrogate is written as it is
        {"\\ude00x", "\xED\xB8\x80x"},
        {"\\u12", "u12"},
        {"\\uzzzz", "uzzzz"},
        {"\\U0001F600", "\xF0\x9F\x98\x80"},
        {"\\U1F600", "U1F600"},
        {"pqr\\", "pqr"},
        {"\\a\\b\\f\\n\\r\\t\\v", "\a\b\f\n\r\t\v"},
        {"\\\"\\\\\\'\\?\\q", "\"\\'?q"},
        {"no escapes", "no escapes"},
    };
    for (const auto& [input, expected] : cases) {
        EXPECT_EQ(std::string(Unesc(input)), expected) << input;
    }
    TString r = "x";
    EXPECT_EQ(UnescapeCImpl("\\n", 2, r), "x\n");
}

TEST(EscapeC, RoundTripsAnyBytes)
{
    std::mt19937 rng(11);
    const char alphabet[] = "\x00\x01\x07\x08"
                            "0178x9aAfFgG?\"\\'\n\r\t \x7F\x80\xFF";
    for (int i = 0; i < 5000; ++i) {
        std::string s;
        const size_t len = rng() % 12;
        for (size_t j = 0; j < len; ++j) {
            s.push_back(alphabet[rng() % (sizeof(alphabet) - 1)]);
        }
        const TString escaped = Esc(s);
        ASSERT_EQ(escaped.find("??"), TString::npos) << escaped;
        for (char c : escaped) {
            ASSERT_TRUE(c >= 32 && c <= 126) << escaped;
        }
        ASSERT_EQ(std::string(Unesc(std::string(escaped))), s) << escaped;
    }
}
