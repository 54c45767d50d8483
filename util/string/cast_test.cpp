/*
 * Checks the text and number conversions from both directions: fixed tables pin exact texts,
 * values, messages and buffer limits, while seeded random loops compare results with
 * std::to_chars, std::from_chars and double-conversion. Failure cases run through MessageOf, which
 * captures the exception text, and ExpectThrownAt, which checks its source prefix and wording. The
 * second half builds one large set of doubles in DoubleTable and feeds it to both the shortest
 * printer and the parser, with ReferenceShortest and ReferenceParse supplying the expected
 * answers. Formatted results are read through their returned length, because several of the
 * formatters write no terminating zero.
 */
#include <util/string/cast.h>

#include <util/stream/str.h>

#include <gtest/gtest.h>

#include <double-conversion/double-conversion.h>

#include <charconv>
#include <cmath>
#include <cstring>
#include <limits>
#include <random>
#include <regex>
#include <string>
#include <utility>
#include <vector>

namespace {
// The message of the exception f throws, which must be an E.
template <class E, class F>
std::string MessageOf(F&& f)
{
    // E is tried first, so a kexception passed as E also catches its subclasses. A wrong type or a
    // normal return records a failure and yields an empty string, which then fails the caller's
    // text comparison as well.
    try {
        f();
    } catch (const E& e) {
        // The text is copied into a std::string here because the pointer from what() is not usable
        // once the exception object is gone.
        return e.what();
    } catch (const std::exception& e) {
        ADD_FAILURE() << "unexpected exception type: " << e.what();
        return {};
    }
    ADD_FAILURE() << "no exception";
    return {};
}

// "util/string/cast.cpp:<line>: <text>"
void ExpectThrownAt(const std::string& what, const std::string& text)
{
    const std::string prefix = "util/string/cast.cpp:";
    // A fatal assertion returns from this helper alone; the calling test carries on with its next
    // check.
    ASSERT_EQ(what.substr(0, prefix.size()), prefix) << what;
    size_t pos = prefix.size();
    size_t digits = 0;
    while (pos < what.size() && isdigit(static_cast<unsigned char>(what[pos]))) {
        ++pos;
        ++digits;
    }
    // At least one digit must follow the prefix, but the number itself is not compared, so moving
    // code around in the throwing file does not break these tests.
    EXPECT_GT(digits, 0u) << what;
    // The rest must match to the last byte, including the trailing space that most parse messages
    // end with.
    EXPECT_EQ(what.substr(pos), ": " + text) << what;
}

template <class T>
std::string FormatInt(T value, size_t len = 64)
{
    // The array is fixed at 64 bytes, so len must not exceed 64; a smaller len imitates a tighter
    // buffer. The returned count sets the string's length, since integer formatting adds no zero.
    char buf[64];
    return std::string(buf, ToString(value, buf, len));
}
}

TEST(IntToString, FormatsEveryType)
{
    EXPECT_EQ(FormatInt<signed char>(-128), "-128");
    EXPECT_EQ(FormatInt<unsigned short>(65535), "65535");
    EXPECT_EQ(FormatInt<int>(0), "0");
    // The magnitude 2147483648 does not fit in int, so the minimum cannot be formatted by simply
    // negating the value in its own type.
    EXPECT_EQ(FormatInt<int>(std::numeric_limits<int>::min()), "-2147483648");
    EXPECT_EQ(FormatInt<unsigned int>(4294967295u), "4294967295");
    EXPECT_EQ(FormatInt<long>(std::numeric_limits<long>::min()), "-9223372036854775808");
    EXPECT_EQ(FormatInt<long long>(-1), "-1");
    EXPECT_EQ(FormatInt<unsigned long>(18446744073709551615ul), "18446744073709551615");
    // 10000000000000000000 is above the signed 64-bit maximum of 9223372036854775807, so a
    // formatter that went through a signed type would print it wrongly.
    EXPECT_EQ(FormatInt<unsigned long long>(10000000000000000000ull), "10000000000000000000");
    // Where the digits go from one part of eight to the next, and a buffer too short
    // for a long text.
    EXPECT_EQ(FormatInt<int>(-99999999), "-99999999");
    // One more than the largest eight-digit number: nine digits, so one digit stands before a full
    // group of eight zeros that must all be printed.
    EXPECT_EQ(FormatInt<unsigned int>(100000000u), "100000000");
    // Seventeen digits make two full groups of eight and one digit in front.
    EXPECT_EQ(FormatInt<long>(10000000000000000l), "10000000000000000");
    // Sixteen digits and the sign take exactly 17 bytes, so this must succeed although the longest
    // text of a 64-bit long needs 20.
    EXPECT_EQ(FormatInt<long>(-9999999999999999l, 17), "-9999999999999999");
}

TEST(IntToString, MatchesToCharsAcrossMagnitudes)
{
    // The constant seed gives the same sequence on each run, so a failure can be reproduced.
    std::mt19937_64 rng(42);
    for (int i = 0; i < 20000; ++i) {
        // Spread over all digit counts.
        const int shift = static_cast<int>(rng() % 64);
        // The shift evens out the text lengths: without it nearly all values would have 18 to 20
        // digits, while a shift of 60 leaves at most 15. With a shift of 0 the top bit may
        // survive, so the converted value can already be negative before the sign is applied.
        const int64_t v = static_cast<int64_t>(rng() >> shift) * ((rng() & 1) ? 1 : -1);
        char expected[32];
        const auto r = std::to_chars(expected, expected + sizeof(expected), v);
        ASSERT_EQ(FormatInt(v), std::string(expected, r.ptr)) << v;
        const uint64_t u = rng() >> shift;
        char hex[32];
        char hexExpected[32];
        const auto rh = std::to_chars(hexExpected, hexExpected + sizeof(hexExpected), u, 16);
        std::string upper(hexExpected, rh.ptr);
        for (char& c : upper) {
            // std::to_chars writes lower-case hexadecimal letters and IntToString upper-case ones.
            // The inner cast keeps the argument in the range toupper is defined for.
            c = static_cast<char>(toupper(static_cast<unsigned char>(c)));
        }
        ASSERT_EQ(std::string(hex, IntToString<16>(u, hex, sizeof(hex))), upper) << u;
    }
}

TEST(IntToString, HexAndOctal)
{
    char buf[32];
    EXPECT_EQ(std::string(buf, IntToString<16>(255u, buf, sizeof(buf))), "FF");
    EXPECT_EQ(std::string(buf, IntToString<16>(0xDEADBEEFul, buf, sizeof(buf))), "DEADBEEF");
    EXPECT_EQ(std::string(buf, IntToString<8>(8u, buf, sizeof(buf))), "10");
}

TEST(IntToString, BufferLimits)
{
    char buf[8] = {};
    // The sign counts towards the room needed: "-5" takes two bytes.
    ExpectThrownAt(MessageOf<kexception>([&] { ToString(-5, buf, 1); }), "not enough room in buffer");
    ExpectThrownAt(MessageOf<kexception>([&] { ToString(123, buf, 0); }), "zero length");
    ExpectThrownAt(MessageOf<kexception>([&] { ToString(123, buf, 2); }), "not enough room in buffer");
    ExpectThrownAt(MessageOf<kexception>([&] { ToString(-123, buf, 3); }), "not enough room in buffer");
    // A buffer of exactly the text's size is enough, because no byte is reserved for a terminating
    // zero.
    EXPECT_EQ(ToString(123, buf, 3), 3u);
    EXPECT_EQ(std::string(buf, 3), "123");
    EXPECT_EQ(ToString(-12, buf, 3), 3u);
    EXPECT_EQ(std::string(buf, 3), "-12");
    // 256 is "100" in base 16, three digits for two bytes.
    ExpectThrownAt(MessageOf<kexception>([&] { IntToString<16>(256u, buf, 2); }), "not enough room in buffer");
}

TEST(ToString, ReturnsStrings)
{
    EXPECT_EQ(ToString(-42), "-42");
    EXPECT_EQ(ToString(18446744073709551615ull), "18446744073709551615");
    EXPECT_EQ(ToString(TString("abc")), "abc");
    // IsCastInteger excludes char, so this goes through the output operator and prints the
    // character instead of its numeric code.
    EXPECT_EQ(ToString('x'), "x");
    EXPECT_EQ(ToString(TStringBuf("view")), "view");
}

TEST(FromString, AcceptsIntegers)
{
    // The lower bound's magnitude is one more than the upper bound's, so a parser that built a
    // positive int first and then negated it would reject this text.
    EXPECT_EQ(FromString<int>("-2147483648"), std::numeric_limits<int>::min());
    EXPECT_EQ(FromString<int>("+2147483647"), std::numeric_limits<int>::max());
    EXPECT_EQ(FromString<int>("007"), 7);
    EXPECT_EQ(FromString<unsigned short>("65535"), 65535);
    EXPECT_EQ(FromString<unsigned int>("+4294967295"), 4294967295u);
    EXPECT_EQ(FromString<long>("-9223372036854775808"), std::numeric_limits<long>::min());
    EXPECT_EQ(FromString<long long>("9223372036854775807"), std::numeric_limits<long long>::max());
    EXPECT_EQ(FromString<unsigned long>("18446744073709551615"), std::numeric_limits<unsigned long>::max());
    // Long inputs take the slow path: leading zeros are fine.
    EXPECT_EQ(FromString<unsigned long long>("000000000000000000000000018446744073709551615"),
        std::numeric_limits<unsigned long long>::max());
    EXPECT_EQ(FromString<int>(TString("12")), 12);
    // The view covers "23" in the middle of a longer run of digits. Reading past its length would
    // give 23456, so this shows that the length ends the number.
    EXPECT_EQ(FromString<int>(TStringBuf("123456").substr(1, 2)), 23);
    EXPECT_EQ(FromString<int>("12345", 2), 12);
}

TEST(FromString, RejectsIntegersWithMessages)
{
    struct TCase
    {
        std::string Input;
        std::string Message;
    };
    // A sign with no digits is reported as a whole string, while a bad byte is reported with its
    // zero-based position, counting the sign: in "+-1" the minus is at 1. Both int bounds are
    // exceeded by exactly one.
    const TCase intCases[] = {
        {"", "Cannot parse empty string as number. "},
        {"+", "Cannot parse string \"+\" as number. "},
        {"-", "Cannot parse string \"-\" as number. "},
        {" 1", "Unexpected symbol \" \" at pos 0 in string \" 1\". "},
        {"12a", "Unexpected symbol \"a\" at pos 2 in string \"12a\". "},
        {"+-1", "Unexpected symbol \"-\" at pos 1 in string \"+-1\". "},
        {"1\n", "Unexpected symbol \"\\n\" at pos 1 in string \"1\\n\". "},
        {"2147483648", "Integer overflow in string \"2147483648\". "},
        {"-2147483649", "Integer overflow in string \"-2147483649\". "},
        {"0x10", "Unexpected symbol \"x\" at pos 1 in string \"0x10\". "},
    };
    for (const TCase& c : intCases) {
        SCOPED_TRACE(c.Input);
        ExpectThrownAt(MessageOf<TFromStringException>([&] { FromString<int>(c.Input); }), c.Message);
        // The value 77 appears in none of the inputs, so a rejected parse that stored a partial
        // result would be noticed.
        int untouched = 77;
        EXPECT_FALSE(TryFromString<int>(c.Input, untouched));
        EXPECT_EQ(untouched, 77);
    }
    ExpectThrownAt(MessageOf<TFromStringException>([] { FromString<unsigned int>("-1"); }),
        "Unexpected symbol \"-\" at pos 0 in string \"-1\". ");
    // For an unsigned type the minus is not a sign at all, so a lone "-" gives the unexpected
    // symbol message, unlike the same text parsed as int.
    ExpectThrownAt(MessageOf<TFromStringException>([] { FromString<unsigned int>("-"); }),
        "Unexpected symbol \"-\" at pos 0 in string \"-\". ");
    ExpectThrownAt(MessageOf<TFromStringException>([] { FromString<unsigned short>("65536"); }),
        "Integer overflow in string \"65536\". ");
    ExpectThrownAt(MessageOf<TFromStringException>([] { FromString<unsigned long>("18446744073709551616"); }),
        "Integer overflow in string \"18446744073709551616\". ");
    // The first problem from the left decides, also on the slow path.
    ExpectThrownAt(MessageOf<TFromStringException>([] { FromString<unsigned long>("1x99999999999999999999"); }),
        "Unexpected symbol \"x\" at pos 1 in string \"1x99999999999999999999\". ");
    // Twenty nines already exceed 18446744073709551615 before the "x" is reached, so the overflow
    // is the error reported. In the case above, the "x" comes before enough digits to overflow.
    ExpectThrownAt(MessageOf<TFromStringException>([] { FromString<unsigned long>("99999999999999999999x"); }),
        "Integer overflow in string \"99999999999999999999x\". ");
    // The explicit length makes a one-byte view. The byte is not printable ASCII, and the message
    // shows it as an escape.
    ExpectThrownAt(MessageOf<TFromStringException>([] { FromString<int>(TStringBuf("\xff", 1)); }),
        "Unexpected symbol \"\\xFF\" at pos 0 in string \"\\xFF\". ");
}

TEST(FromString, ExceptionHierarchy)
{
    // The same failure is caught as each of these types, so callers may handle it at whichever
    // level they need.
    EXPECT_THROW(FromString<int>("z"), TBadCastException);
    EXPECT_THROW(FromString<int>("z"), TBadArgumentException);
    EXPECT_THROW(FromString<int>("z"), kexception);
    EXPECT_THROW(FromString<int>("z"), std::exception);
}

TEST(FromString, RoundTripsEveryIntegerWidth)
{
    std::mt19937_64 rng(7);
    for (int i = 0; i < 5000; ++i) {
        const int shift = static_cast<int>(rng() % 64);
        const int64_t s = static_cast<int64_t>(rng() >> shift) * ((rng() & 1) ? 1 : -1);
        const uint64_t u = rng() >> shift;
        ASSERT_EQ(FromString<int64_t>(ToString(s)), s);
        ASSERT_EQ(FromString<uint64_t>(ToString(u)), u);
        int32_t narrow = 0;
        // The range check is done in 64 bits, where s is exact. Parsing must succeed for just
        // these values: 2147483647 fits, 2147483648 does not.
        const bool fits = s >= std::numeric_limits<int32_t>::min() && s <= std::numeric_limits<int32_t>::max();
        ASSERT_EQ(TryFromString<int32_t>(ToString(s), narrow), fits) << s;
        if (fits) {
            ASSERT_EQ(narrow, s);
        }
    }
}

TEST(IntFromString, OtherBases)
{
    // The extra parentheses are needed because the comma between the template arguments would
    // otherwise split the macro's arguments.
    EXPECT_EQ((IntFromString<unsigned int, 16>("fF", 2)), 255u);
    EXPECT_EQ((IntFromString<unsigned int, 16>("FFFFFFFF", 8)), 4294967295u);
    EXPECT_EQ((IntFromString<unsigned int, 8>("777", 3)), 511u);
    ExpectThrownAt(MessageOf<TFromStringException>([] { IntFromString<unsigned int, 16>("0x10", 4); }),
        "Unexpected symbol \"x\" at pos 1 in string \"0x10\". ");
    ExpectThrownAt(MessageOf<TFromStringException>([] { IntFromString<unsigned int, 8>("8", 1); }),
        "Unexpected symbol \"8\" at pos 0 in string \"8\". ");
    // Nine hexadecimal digits here mean 2 to the power 32, one more than the eight F digits
    // accepted above.
    ExpectThrownAt(MessageOf<TFromStringException>([] { IntFromString<unsigned int, 16>("100000000", 9); }),
        "Integer overflow in string \"100000000\". ");
    unsigned short v = 1;
    // Leading zeros do not count towards the width: 00e9 is 14 * 16 + 9 = 233.
    EXPECT_TRUE(TryIntFromString<16>("00e9", 4, v));
    EXPECT_EQ(v, 0xE9);
    EXPECT_FALSE(TryIntFromString<16>("g000", 4, v));
    // 10000 in base 16 is 65536, one above the unsigned short maximum. Together with the bad digit
    // before it, this must leave v at the value from the successful call.
    EXPECT_FALSE(TryIntFromString<16>("10000", 5, v));
    EXPECT_EQ(v, 0xE9);
}

TEST(FromString, Booleans)
{
    for (const char* text : {"1", "true", "TRUE", "t", "YES", "y", "On", "Da"}) {
        EXPECT_TRUE(FromString<bool>(text)) << text;
    }
    for (const char* text : {"0", "false", "F", "no", "N", "off", "Net"}) {
        EXPECT_FALSE(FromString<bool>(text)) << text;
    }
    // Starting from true lets the check at the end notice a rejected text that was stored as
    // false.
    bool b = true;
    EXPECT_FALSE(TryFromString<bool>("2", b));
    EXPECT_FALSE(TryFromString<bool>("", b));
    EXPECT_FALSE(TryFromString<bool>("yes ", b));
    EXPECT_TRUE(b);
    ExpectThrownAt(MessageOf<TFromStringException>([] { FromString<bool>("2"); }), "Cannot parse bool(2). ");
}

TEST(FromString, Strings)
{
    EXPECT_EQ(FromString<TString>("abc"), "abc");
    TString s;
    // Empty text is a valid string value, although the same input is an error for numbers and
    // booleans.
    EXPECT_TRUE(TryFromString<TString>("", s));
    EXPECT_TRUE(s.empty());
}

TEST(FromString, Doubles)
{
    EXPECT_EQ(FromString<double>(" 1.5"), 1.5);
    EXPECT_EQ(FromString<double>("0x10"), 16.0);
    EXPECT_EQ(FromString<double>("-2.5e3"), -2500.0);
    // A double too large to represent becomes infinity and counts as success, while an integer
    // that is too large is rejected.
    EXPECT_EQ(FromString<double>("1e400"), std::numeric_limits<double>::infinity());
    // Blanks are accepted before a number but not after it. The words "inf" and "nan" are rejected
    // too, so the texts printed for those values do not read back.
    for (const char* bad : {"1.5 ", "inf", "nan", "", "1.5x", "abc", "-"}) {
        SCOPED_TRACE(bad);
        double d = 3.0;
        EXPECT_FALSE(TryFromString<double>(bad, d));
        EXPECT_EQ(d, 3.0);
    }
    ExpectThrownAt(MessageOf<TFromStringException>([] { FromString<double>("1.5 "); }), "cannot parse float(1.5 )");
}

TEST(StrToD, ReportsConsumedBytes)
{
    const char text[] = "  12.5rest";
    char* end = nullptr;
    EXPECT_EQ(StrToD(text, text + strlen(text), &end), 12.5);
    // Two leading blanks and the four bytes of "12.5" are consumed, which puts the end at offset
    // 6.
    EXPECT_EQ(end, text + 6);
    // Starting at "rest" there is no number to read: the result is NaN and the end stays at the
    // start, which is how a caller can tell that nothing was consumed.
    EXPECT_TRUE(std::isnan(StrToD(text + 6, text + strlen(text), &end)));
    EXPECT_EQ(end, text + 6);
    // The range stops before the point, so "12" is read even though more of the number follows in
    // memory. A null end pointer is allowed.
    EXPECT_EQ(StrToD(text, text + 4, nullptr), 12.0);
}

TEST(DoubleToString, TenSignificantDigits)
{
    // Ten digits are the limit for plain notation: 1e9 has ten and stays plain, 1e10 has eleven
    // and takes an exponent. 123456789012 rounds to 1.234567890e+11, and dropping the trailing
    // zero leaves 1.23456789e+11. Exponents have at least two digits.
    const std::pair<double, std::string> cases[] = {
        {0.1, "0.1"},
        {1e20, "1e+20"},
        {1e-5, "1e-05"},
        {1.0, "1"},
        {1e9, "1000000000"},
        {1e10, "1e+10"},
        {-5.0, "-5"},
        {0.0, "0"},
        {1.0 / 3, "0.3333333333"},
        {123456789012.0, "1.23456789e+11"},
        {1e-4, "0.0001"},
        {1.5e300, "1.5e+300"},
        {std::numeric_limits<double>::infinity(), "inf"},
        {-std::numeric_limits<double>::infinity(), "-inf"},
        {std::numeric_limits<double>::quiet_NaN(), "nan"},
    };
    for (const auto& [value, expected] : cases) {
        char buf[512];
        // Filling the buffer with a non-zero byte proves that the zero after the text was written
        // by the call.
        memset(buf, 'x', sizeof(buf));
        const size_t n = ToString(value, buf, sizeof(buf));
        EXPECT_EQ(std::string(buf, n), expected);
        EXPECT_EQ(buf[n], 0) << "terminating zero";
        EXPECT_EQ(ToString(value), expected);
    }
}

TEST(FloatToString, Modes)
{
    struct TCase
    {
        double Value;
        EFloatToStringMode Mode;
        int Digits;
        std::string Expected;
    };
    // Automatic mode is plain from 1e-10 up to, but not including, 1e21. Asking for 0 significant
    // digits acts as 1, so 123.456 becomes 1e+02. Stripping zeros also removes a point left with
    // nothing after it, as in "2".
    const TCase cases[] = {
        {0.1, PREC_AUTO, 0, "0.1"},
        {1e21, PREC_AUTO, 0, "1e+21"},
        {1e20, PREC_AUTO, 0, "100000000000000000000"},
        {1e-10, PREC_AUTO, 0, "0.0000000001"},
        {1e-11, PREC_AUTO, 0, "1e-11"},
        {1e-7, PREC_AUTO, 0, "0.0000001"},
        {5e-324, PREC_AUTO, 0, "5e-324"},
        {-0.0, PREC_AUTO, 0, "-0"},
        {0.30000000000000004, PREC_AUTO, 0, "0.30000000000000004"},
        {123.456, PREC_NDIGITS, 0, "1e+02"},
        {123.456, PREC_NDIGITS, 4, "123.5"},
        {1.5, PREC_NDIGITS, 500, "1.5"},
        {1.25, PREC_POINT_DIGITS, 3, "1.250"},
        {1.25, PREC_POINT_DIGITS_STRIP_ZEROES, 3, "1.25"},
        {2.0, PREC_POINT_DIGITS_STRIP_ZEROES, 3, "2"},
        {1e70, PREC_POINT_DIGITS, 2, "1e+70"}, // fixed refused: shortest instead
        {1.5, PREC_POINT_DIGITS, 101, "1.5"}, // too many digits: shortest instead
        {1.5, PREC_POINT_DIGITS, -1, "1.5"}, // negative digits: shortest instead
        {std::numeric_limits<double>::infinity(), PREC_POINT_DIGITS, 2, "inf"},
    };
    for (const TCase& c : cases) {
        SCOPED_TRACE(c.Expected);
        char buf[512];
        const size_t n = FloatToString(c.Value, buf, sizeof(buf), c.Mode, c.Digits);
        EXPECT_EQ(std::string(buf, n), c.Expected);
    }
    // ndigits 500 behaves as 120: enough for the exact binary value of 1/3.
    char buf[512];
    // The exact expansion of this double has 54 significant digits, fewer than 120, so nothing is
    // rounded and no zero padding follows.
    const size_t n = FloatToString(1.0 / 3, buf, sizeof(buf), PREC_NDIGITS, 500);
    EXPECT_EQ(std::string(buf, n), "0.333333333333333314829616256247390992939472198486328125");
    char buf120[512];
    // A second buffer is needed because the macro's arguments have no guaranteed order of
    // evaluation, and formatting into buf here could change the text it is compared with.
    EXPECT_EQ(std::string(buf120, FloatToString(1.0 / 3, buf120, sizeof(buf120), PREC_NDIGITS, 120)), std::string(buf, n));
}

TEST(FloatToString, ShortestRoundTrips)
{
    std::mt19937_64 rng(3);
    for (int i = 0; i < 20000; ++i) {
        double d;
        const uint64_t bits = rng();
        memcpy(&d, &bits, sizeof(d));
        // Random bits can form an infinity or a NaN, whose texts the parser refuses, so they
        // cannot make the round trip.
        if (!std::isfinite(d)) {
            continue;
        }
        char buf[64];
        const size_t n = FloatToString(d, buf, sizeof(buf));
        // The length must be strictly below the buffer size, both to leave room for the zero and
        // to keep the next access in bounds.
        ASSERT_LT(n, sizeof(buf));
        ASSERT_EQ(buf[n], 0);
        double back = 0;
        ASSERT_TRUE(TryFromString<double>(TStringBuf(buf, n), back)) << buf;
        // Comparing bytes tells -0 from 0, which == would treat as equal.
        ASSERT_EQ(memcmp(&back, &d, sizeof(d)), 0) << buf;
    }
}

TEST(FloatToString, ChecksTheCallersBuffer)
{
    // "0.1" needs 4 bytes with its terminating zero.
    char buf[8];
    memset(buf, 'x', sizeof(buf));
    ExpectThrownAt(MessageOf<kexception>([&] { FloatToString(0.1, buf, 3); }), "not enough room in buffer");
    EXPECT_EQ(std::string(buf, sizeof(buf)), std::string(8, 'x')) << "nothing written on refusal";
    // Three characters and the zero fill the four bytes exactly, one more than the refused size
    // above.
    EXPECT_EQ(FloatToString(0.1, buf, 4), 3u);
    EXPECT_EQ(std::string(buf), "0.1");
    ExpectThrownAt(MessageOf<kexception>([&] { FloatToString(0.1, buf, 0); }), "not enough room in buffer");
    // The exponent fix-up's extra byte counts: "1e-05" and its zero need 6.
    ExpectThrownAt(MessageOf<kexception>([&] { ToString(1e-5, buf, 5); }), "not enough room in buffer");
    EXPECT_EQ(ToString(1e-5, buf, 6), 5u);
    // Fixed modes write no terminating zero, so the text alone must fit.
    EXPECT_EQ(FloatToString(1.25, buf, 4, PREC_POINT_DIGITS, 2), 4u);
    EXPECT_EQ(std::string(buf, 4), "1.25");
    ExpectThrownAt(MessageOf<kexception>([&] { FloatToString(1.25, buf, 3, PREC_POINT_DIGITS, 2); }),
        "not enough room in buffer");
    // The longest fixed text (sign, 60 digits, point, 100 digits) into a buffer that holds just it.
    char big[162];
    EXPECT_EQ(FloatToString(-9.99e59, big, sizeof(big), PREC_POINT_DIGITS, 100), 162u);
    // One byte less than the exact fit must be refused.
    EXPECT_THROW(FloatToString(-9.99e59, big, sizeof(big) - 1, PREC_POINT_DIGITS, 100), kexception);
}

namespace {
// The printer and the parser the double conversions have always been defined by:
// double-conversion's shortest mode (with the exponent fix-up) and its string-to-double
// converter with the flags of StrToD.
std::string ReferenceShortest(double value)
{
    // The bounds -10 and 21 choose plain notation for shortest output, so 1e-10 is plain and 1e-11
    // has an exponent. The following 4 and 0 affect precision mode, which is not used here. The
    // converter is built once and shared by later calls.
    static const double_conversion::DoubleToStringConverter printer(
        double_conversion::DoubleToStringConverter::EMIT_POSITIVE_EXPONENT_SIGN, "inf", "nan", 'e', -10, 21, 4, 0, 0);
    char buf[128];
    double_conversion::StringBuilder builder(buf, sizeof(buf));
    EXPECT_TRUE(printer.ToShortest(value, &builder));
    std::string text(builder.Finalize());
    // A sign just before the last character means a one-digit exponent, so "1e-5" becomes "1e-05"
    // while "1e+21" is left alone. The size check protects short negative numbers: without it "-5"
    // would become "-05".
    if (text.size() > 2 && (text[text.size() - 2] == '-' || text[text.size() - 2] == '+')) {
        text.insert(text.size() - 1, "0");
    }
    return text;
}

std::pair<double, size_t> ReferenceParse(const std::string& text)
{
    // Trailing junk is allowed so that a number followed by other text still yields its value and
    // the count of bytes used. Without an infinity or NaN symbol, those words are not recognised,
    // and text with no number gives NaN.
    static const double_conversion::StringToDoubleConverter parser(
        double_conversion::StringToDoubleConverter::ALLOW_HEX | double_conversion::StringToDoubleConverter::ALLOW_TRAILING_JUNK |
            double_conversion::StringToDoubleConverter::ALLOW_LEADING_SPACES,
        0.0, std::numeric_limits<double>::quiet_NaN(), nullptr, nullptr);
    int processed = 0;
    const double value = parser.StringToDouble(text.data(), static_cast<int>(text.size()), &processed);
    return {value, static_cast<size_t>(processed)};
}

bool SameDouble(double a, double b)
{
    // Equal bits keep the two zeros apart. NaNs have many bit patterns, so any two of them count
    // as the same.
    return std::memcmp(&a, &b, sizeof(a)) == 0 || (std::isnan(a) && std::isnan(b));
}

double FromBits(uint64_t bits)
{
    double d;
    // Copying the bytes reinterprets the pattern without breaking the aliasing rules, as a pointer
    // cast would.
    std::memcpy(&d, &bits, sizeof(d));
    return d;
}

// Round trips, boundaries, subnormals, every binary exponent and every decimal
// exponent, both signs, and random bit patterns.
std::vector<double> DoubleTable()
{
    std::vector<double> values = {
        0.0,
        1.0,
        0.1,
        0.5,
        1.0 / 3,
        2.0 / 3,
        100.0,
        123456.789,
        0.30000000000000004,
        9007199254740992.0,
        9007199254740993.0,
        18446744073709551616.0,
        1e20,
        1e21,
        1e22,
        1e23,
        1e-10,
        1e-11,
        1e-7,
        5e-324,
        1e-323,
        2.5e-323,
        std::numeric_limits<double>::min(),
        std::numeric_limits<double>::max(),
        std::numeric_limits<double>::denorm_min(),
        std::nextafter(std::numeric_limits<double>::min(), 0.0),
        std::nextafter(std::numeric_limits<double>::max(), 0.0),
        std::numeric_limits<double>::epsilon(),
        FromBits(0x000FFFFFFFFFFFFFull),
        FromBits(0x0010000000000001ull),
        FromBits(0x7FEFFFFFFFFFFFFEull),
    };
    // The field stops at 2046 because 2047 encodes infinities and NaNs. Field 0 gives zero and the
    // subnormals.
    for (uint64_t exponent = 0; exponent < 2047; ++exponent) {
        // Mantissa 0 is a power of two, where the gap to the next lower double is usually half the
        // gap above, a special case for shortest digits. The others are the ends of the range, its
        // middle and an alternating pattern.
        for (uint64_t mantissa : {uint64_t(0), uint64_t(1), uint64_t(2), (uint64_t(1) << 52) - 1, uint64_t(1) << 51,
                 uint64_t(0x8000000000001), uint64_t(0x5555555555555)}) {
            values.push_back(FromBits(exponent << 52 | mantissa));
        }
    }
    for (int exponent = -324; exponent <= 308; ++exponent) {
        const double power = std::strtod(("1e" + std::to_string(exponent)).c_str(), nullptr);
        for (double d : {power, 9.999999999999999 * power, 5 * power, 1.2345678901234567 * power}) {
            // The ends of the loop leave the range of double: 1e-324 reads as zero and 5 * 1e308
            // overflows to infinity. Both are dropped here.
            if (std::isfinite(d) && d != 0) {
                values.push_back(d);
                values.push_back(std::nextafter(d, 0.0));
                values.push_back(std::nextafter(d, HUGE_VAL));
            }
        }
    }
    std::mt19937_64 rng(20261217);
    for (int i = 0; i < 60000; ++i) {
        // A third of the patterns stay unmasked and may be infinite or NaN, so users of the table
        // have to filter with isfinite.
        uint64_t bits = rng();
        if (i % 3 == 1) {
            bits &= 0x000FFFFFFFFFFFFFull; // subnormal
        } else if (i % 3 == 2) {
            bits &= ~uint64_t(0xFFFFFFFF); // short digit strings
        }
        values.push_back(FromBits(bits));
    }
    // The count is taken before the loop because each push_back grows the vector; testing
    // values.size() instead would never end.
    const size_t positive = values.size();
    for (size_t i = 0; i < positive; ++i) {
        values.push_back(-values[i]);
    }
    return values;
}

std::string ToChars(double value, std::chars_format format, int precision = -1)
{
    // The longest text requested here is a fixed one: sign, 309 digits, point and up to 29
    // decimals make 340 bytes, so the conversion does not run out of room.
    char buf[512];
    const auto r = precision < 0 ? std::to_chars(buf, buf + sizeof(buf), value, format)
                                 : std::to_chars(buf, buf + sizeof(buf), value, format, precision);
    return std::string(buf, r.ptr);
}
}

// The shortest text is the standard library's shortest round-trip digits in the
// printer's layout, and reading text gives std::from_chars' value; both agree byte for
// byte and bit for bit with double-conversion, which defines the formats.
TEST(FloatToString, ShortestAgreesWithTheStandardLibraryAndDoubleConversion)
{
    for (double d : DoubleTable()) {
        if (!std::isfinite(d)) {
            continue;
        }
        char buf[64];
        const std::string text(buf, FloatToString(d, buf, sizeof(buf)));
        ASSERT_EQ(text, ReferenceShortest(d)) << ToChars(d, std::chars_format::scientific);
        double back = 0;
        ASSERT_TRUE(TryFromString<double>(text, back)) << text;
        ASSERT_TRUE(SameDouble(back, d)) << text;
        // The same digits as std::to_chars: both texts read back to d, and the digit
        // strings without sign, point, leading zeros and exponent are equal.
        const auto digitsOf = [](const std::string& s) {
            std::string digits;
            for (char c : s) {
                // Digits of the exponent are not part of the number's digit string.
                if (c == 'e') {
                    break;
                }
                // A zero is skipped only while nothing has been kept, so "0.0102" gives "102". A
                // value of zero gives an empty string on both sides.
                if (std::isdigit(static_cast<unsigned char>(c)) && !(digits.empty() && c == '0')) {
                    digits += c;
                }
            }
            // Plain notation pads with zeros that scientific notation leaves out:
            // "100000000000000000000" is reduced to "1", matching "1e+20".
            while (digits.size() > 1 && digits.back() == '0') {
                digits.pop_back();
            }
            return digits;
        };
        ASSERT_EQ(digitsOf(text), digitsOf(ToChars(d, std::chars_format::scientific))) << text;
    }
    // These are compared with the reference printer alone, since their texts cannot be parsed
    // back.
    for (double special : {std::numeric_limits<double>::infinity(), -std::numeric_limits<double>::infinity(),
             std::numeric_limits<double>::quiet_NaN(), -std::numeric_limits<double>::quiet_NaN()}) {
        char buf[64];
        EXPECT_EQ(std::string(buf, FloatToString(special, buf, sizeof(buf))), ReferenceShortest(special));
    }
}

TEST(FromString, DoublesAgreeWithTheStandardLibraryAndDoubleConversion)
{
    // Mixes partly readable texts with rounding edges. Half the smallest subnormal lies between
    // 2.4703282292062327e-324, which gives zero, and the same number ending in 8, which does not.
    // 1.7976931348623158e308 still rounds to the largest double, while ending in 9 gives infinity.
    // In the long strings the digits and exponent cancel out: a 1 with 400 zeros and e-400 is 1,
    // so neither part may be judged alone.
    std::vector<std::string> texts = {
        "0",
        "-0",
        "00012",
        "1.",
        ".5",
        "-.5",
        "1.e5",
        "1e",
        "1e+",
        "1.5e-",
        "0x1A",
        "-0x10",
        "0x",
        " 7",
        "+7",
        "1.5.",
        "1e5e5",
        "1,5",
        "1_0",
        "1-2",
        "1+2",
        "12abc",
        "9.9e999",
        "1e400",
        "-1e400",
        "1e-400",
        "2.4703282292062327e-324",
        "2.4703282292062328e-324",
        "4.9406564584124654e-324",
        "1.7976931348623157e308",
        "1.7976931348623158e308",
        "1.7976931348623159e308",
        "9007199254740993",
        "9007199254740992.5",
        "0.1000000000000000055511151231257827021181583404541015625",
        "1e0000000000000000000000000001",
        "0e99999999999",
        "1" + std::string(400, '0') + "e-400",
        "0." + std::string(400, '0') + "1e400",
        std::string(800, '9') + "e-800",
    };
    std::mt19937_64 rng(5);
    for (double d : DoubleTable()) {
        // About a quarter of the finite values are kept, which limits the work while still
        // covering the whole table.
        if (!std::isfinite(d) || rng() % 4 != 0) {
            continue;
        }
        texts.push_back(ToChars(d, std::chars_format::general));
        // Sixteen digits after the point make 17 significant ones, enough to identify a double.
        // The random precisions that follow may round to a different number, so the results are
        // checked against the reference parser and not against d.
        texts.push_back(ToChars(d, std::chars_format::scientific, 16));
        texts.push_back(ToChars(d, std::chars_format::scientific, static_cast<int>(rng() % 40)));
        texts.push_back(ToChars(d, std::chars_format::fixed, static_cast<int>(rng() % 30)));
    }
    for (const std::string& text : texts) {
        SCOPED_TRACE(text);
        const auto [expected, consumed] = ReferenceParse(text);
        char* end = nullptr;
        const double value = StrToD(text.data(), text.data() + text.size(), &end);
        ASSERT_TRUE(SameDouble(value, expected)) << value << " " << expected;
        ASSERT_EQ(static_cast<size_t>(end - text.data()), consumed);
        double parsed = 0;
        const bool whole = TryFromString<double>(text, parsed);
        // TryFromString requires the whole text to be consumed, whereas StrToD accepts a number at
        // its start: "12abc" gives 12 with two bytes used, and is rejected here.
        ASSERT_EQ(whole, !text.empty() && consumed == text.size());
        double standard = 0;
        const auto r = std::from_chars(text.data(), text.data() + text.size(), standard);
        // std::from_chars takes no leading blank, plus sign or 0x prefix and reports out-of-range
        // values as errors, so it is compared only where it also read the whole text.
        if (whole && r.ec == std::errc() && r.ptr == text.data() + text.size()) {
            ASSERT_TRUE(SameDouble(parsed, standard));
        }
    }
}
