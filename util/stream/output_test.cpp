/*
 * Checks which hook each public write reaches and the exact text the formatters produce. A
 * recording sink counts the hook calls and collects the bytes; the formatting cases read their
 * result from a string stream.
 */
#include "stream_test_helpers.h"

#include <util/stream/output.h>
#include <util/stream/str.h>

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

TEST(IOutputStream, WriteDispatch)
{
    TRecordingOutput out;
    out.Write("abc", 0);
    EXPECT_TRUE(out.WriteLens.empty());

    // Write drops an empty buffer, but a lone empty part still reaches DoWrite, leaving one
    // recorded length of 0.
    const IOutputStream::TPart empty(nullptr, 0);
    out.Write(&empty, 1);
    ASSERT_EQ(out.WriteLens.size(), 1u);
    EXPECT_EQ(out.WriteLens[0], 0u);

    out.Write(&empty, 0);
    EXPECT_EQ(out.WriteLens.size(), 1u);
    EXPECT_EQ(out.WriteVCalls, 0);

    const IOutputStream::TPart parts[] = {TStringBuf("ab"), TStringBuf("cd")};
    out.Write(parts, 2);
    EXPECT_EQ(out.WriteVCalls, 1);
    out.Write('e');
    EXPECT_EQ(out.WriteCCalls, 1);
    EXPECT_EQ(out.Data, "abcde");

    out.Finish(); // the default finish flushes
    EXPECT_EQ(out.FlushCalls, 1);
    out << Endl;
    EXPECT_EQ(out.FlushCalls, 2);
    EXPECT_EQ(out.Data, "abcde\n");
}

TEST(IOutputStream, Formatters)
{
    TStringStream s;
    const char* null = nullptr;
    s << null << '|' << -5 << ' ' << std::numeric_limits<unsigned long>::max();
    EXPECT_EQ(s.Str(), "(null)|-5 18446744073709551615");

    s.Clear();
    // The minimum values have no positive counterpart in their type, so a plain negation would
    // overflow.
    s << std::numeric_limits<long>::min() << ' ' << std::numeric_limits<int>::min() << ' ' << short(-7) << ' '
      << static_cast<unsigned char>('u') << ' ' << true;
    EXPECT_EQ(s.Str(), "-9223372036854775808 -2147483648 -7 u true");

    s.Clear();
    // The explicit lengths keep the zero byte from ending the text: 3 + 1 + 1 + 1 = 6 bytes.
    s << TString("a\0b", 3) << std::string("s") << TStringBuf("v") << std::string_view("w");
    EXPECT_EQ(s.Str(), TString("a\0bsvw", 6));
}

TEST(IOutputStream, DoubleFormatting)
{
    // Ten significant digits decide the form: 1e9 still fits, 1e10 needs eleven and gets an
    // exponent. 12345678905 lies exactly halfway between two results and rounds up to
    // 1.234567891e+10.
    const struct
    {
        double Value;
        const char* Expected;
    } cases[] = {
        {0.1, "0.1"},
        {1e20, "1e+20"},
        {1e-5, "1e-05"},
        {1.0, "1"},
        {1e9, "1000000000"},
        {1e10, "1e+10"},
        {0.0001, "0.0001"},
        {1.5e-7, "1.5e-07"},
        {-2.5, "-2.5"},
        {123456789012.0, "1.23456789e+11"},
        {12345678905.0, "1.234567891e+10"},
        {1e100, "1e+100"},
        {0.0, "0"},
        {std::numeric_limits<double>::infinity(), "inf"},
        {-std::numeric_limits<double>::infinity(), "-inf"},
        {std::nan(""), "nan"},
    };
    for (const auto& c : cases) {
        TStringStream s;
        s << c.Value;
        EXPECT_EQ(s.Str(), c.Expected) << c.Expected;
    }
}
