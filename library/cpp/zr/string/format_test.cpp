/*
 * Checks formatting and the string builder, mostly by comparing whole rendered strings, so that
 * padding, quotes and separators count too. The cases run from placeholder parsing through the
 * kinds of values to ranges and a type with its own formatter; builder growth and flushing are
 * tested separately. Quotes around a value come from the engine that splits the format, escapes
 * inside it from the value's formatter. The death tests cover calls that must stop the process.
 */
#include <library/cpp/zr/string/format.h>
#include <library/cpp/zr/misc/guid.h>
#include <library/cpp/zr/small_containers/compact_vector.h>

#include <gtest/gtest.h>

#include <climits>
#include <cstdint>
#include <optional>
#include <vector>

namespace NZR {

namespace NFormatTest {

// Formattable only through its TValueFormatter specialisation: no FormatValue overload.
struct TPoint
{
    int X;
    int Y;
};

} // namespace NFormatTest

// The coordinates under the placeholder's own spec.
template <>
struct TValueFormatter<NFormatTest::TPoint>
{
    // Handing the spec to both coordinates applies it to each number, not to the whole: 5v would
    // pad X and Y separately.
    static void Do(TStringBuilderBase* builder, const NFormatTest::TPoint& point, TStringBuf spec)
    {
        builder->AppendChar('(');
        FormatValue(builder, point.X, spec);
        builder->AppendString(TStringBuf(", "));
        FormatValue(builder, point.Y, spec);
        builder->AppendChar(')');
    }
};

namespace {

////////////////////////////////////////////////////////////////////////////////

TEST(TFormatTest, PlaceholdersAndArguments)
{
    EXPECT_EQ(Format("%v%%", 5), "5%");
    EXPECT_EQ(Format("a%vb"), "a<missing argument>b");
    // Arguments beyond the last placeholder are ignored.
    EXPECT_EQ(Format("%v", 1, 2), "1");
    EXPECT_EQ(Format("%v and %v", "x"), "x and <missing argument>");
    // %n leaves the argument counter alone, so 7 is still the first argument when %v comes.
    EXPECT_EQ(Format("%n%v", 7), "7");
    EXPECT_EQ(Format("no placeholders"), "no placeholders");
    EXPECT_EQ(Format(""), "");
    EXPECT_EQ(Format("%%%v%%", "a"), "%a%");
    EXPECT_EQ(Format("[%v|%v|%v]", "s", 42, true), "[s|42|True]");
    // A format held in a string object rather than a literal.
    TString format = "%v-%v";
    EXPECT_EQ(Format(format, 1, "x"), "1-x");
}

TEST(TFormatTest, QuotedStrings)
{
    struct TCase
    {
        const char* Format;
        TStringBuf Value;
        TStringBuf Expected;
    };
    // Expected includes the outer quotes. Only the quote that matches the flag is escaped, a
    // backslash stays single, and unprintable bytes other than newline and tab become two-digit
    // hex escapes.
    const TCase cases[] = {
        {"%Qv", TStringBuf("a\"\n"), TStringBuf("\"a\\\"\\n\"")},
        {"%qv", TStringBuf("it's"), TStringBuf("'it\\'s'")},
        {"%Qv", TStringBuf("it's"), TStringBuf("\"it's\"")},
        {"%qv", TStringBuf("say \"hi\""), TStringBuf("'say \"hi\"'")},
        {"%Qv", TStringBuf("back\\slash"), TStringBuf("\"back\\slash\"")},
        {"%Qv", TStringBuf("\x01", 1), TStringBuf("\"\\x01\"")},
        {"%Qv", TStringBuf("\xff", 1), TStringBuf("\"\\xff\"")},
        {"%Qv", TStringBuf("\t\x7f", 2), TStringBuf("\"\\t\\x7f\"")},
        {"%Qv", TStringBuf("", 0), TStringBuf("\"\"")},
        {"%v", TStringBuf("raw\n\"'"), TStringBuf("raw\n\"'")},
    };
    for (const auto& testCase : cases) {
        EXPECT_EQ(Format(testCase.Format, testCase.Value), testCase.Expected)
            << testCase.Format << " of " << testCase.Value;
    }
    // The seven characters of the canonical example.
    EXPECT_EQ(Format("%Qv", "a\"\n").size(), 7u);
}

TEST(TFormatTest, WidthAndAlignment)
{
    EXPECT_EQ(Format("%5v", "ab"), "   ab");
    EXPECT_EQ(Format("%-5v", "ab"), "ab   ");
    EXPECT_EQ(Format("%1v", "abc"), "abc");
    // The quote flag is accepted on either side of the width, and the padding lands inside the
    // quotes.
    EXPECT_EQ(Format("%Q5v", "ab"), "\"   ab\"");
    EXPECT_EQ(Format("%5Qv", "ab"), "\"   ab\"");
    // The padding counts the raw bytes, not the escaped text.
    EXPECT_EQ(Format("%6Qv", "a\n"), "\"    a\\n\"");
    EXPECT_EQ(Format("%1000001v", "ab"), "<alignment overflow>");
    EXPECT_EQ(Format("%1000000v", "").size(), 1000000u);
}

TEST(TFormatTest, Integers)
{
    EXPECT_EQ(Format("%v", 0), "0");
    EXPECT_EQ(Format("%v", -7), "-7");
    EXPECT_EQ(Format("%v", 1234567890), "1234567890");
    EXPECT_EQ(Format("%v", INT_MIN), "-2147483648");
    EXPECT_EQ(Format("%v", INT64_MIN), "-9223372036854775808");
    EXPECT_EQ(Format("%v", INT64_MAX), "9223372036854775807");
    EXPECT_EQ(Format("%v", UINT64_MAX), "18446744073709551615");
    // Where the digits go from one part of eight to the next.
    EXPECT_EQ(Format("%v", 99999999), "99999999");
    EXPECT_EQ(Format("%v", -100000000), "-100000000");
    EXPECT_EQ(Format("%v", 9999999999999999LL), "9999999999999999");
    EXPECT_EQ(Format("%v", 10000000000000000ULL), "10000000000000000");
    // int8_t is a character type, yet it must print as a number.
    EXPECT_EQ(Format("%v", static_cast<int8_t>(-128)), "-128");
    EXPECT_EQ(Format("%v", static_cast<uint8_t>(200)), "200");
    EXPECT_EQ(Format("%v", static_cast<int16_t>(-32768)), "-32768");
    EXPECT_EQ(Format("%v", static_cast<uint16_t>(65535)), "65535");
    // Anything but a bare v goes through printf.
    EXPECT_EQ(Format("%x", 255), "ff");
    EXPECT_EQ(Format("%X", 255u), "FF");
    EXPECT_EQ(Format("%5v", 42), "   42");
    EXPECT_EQ(Format("%-5v|", 42), "42   |");
    // The zero fill goes after the sign, and the width of 5 counts the sign too.
    EXPECT_EQ(Format("%05d", -42), "-0042");
    // Becomes %llx on the way to printf; a plain %x would read only an unsigned int.
    EXPECT_EQ(Format("%x", UINT64_MAX), "ffffffffffffffff");
    EXPECT_EQ(Format("%o", static_cast<int64_t>(8)), "10");
    // Quote flags add quotes but do not reach printf.
    EXPECT_EQ(Format("%Qv", 42), "\"42\"");
    EXPECT_EQ(Format("%Qx", 255), "\"ff\"");
}

TEST(TFormatTest, LongPrintfResultsAreComplete)
{
    // 100 characters don't fit the 64-byte first attempt, so this takes the second snprintf call;
    // a cut text would fail the checks below.
    auto text = Format("%100v", 7);
    EXPECT_EQ(text.size(), 100u);
    EXPECT_EQ(text.back(), '7');
    EXPECT_EQ(text.find_first_not_of(' '), 99u);
}

TEST(TFormatTest, BoolsOptionalsAndMisc)
{
    EXPECT_EQ(Format("%v", true), "True");
    EXPECT_EQ(Format("%v", false), "False");
    EXPECT_EQ(Format("%lv", false), "false");
    EXPECT_EQ(Format("%Qlv", true), "\"true\"");
    EXPECT_EQ(Format("%v", 'c'), "c");
    EXPECT_EQ(Format("%v", std::optional<int>()), "<null>");
    EXPECT_EQ(Format("%v", std::optional<int>(3)), "3");
    // The optional hands its spec to the inner value, and the quotes are added once around the
    // result.
    EXPECT_EQ(Format("%Qv", std::optional<TString>("x")), "\"x\"");
    EXPECT_EQ(Format("%v", TDuration::MilliSeconds(3)), "3000us");
    EXPECT_EQ(Format("%v", TInstant::Seconds(0)), TInstant::Seconds(0).ToString());
    // The text of %p for a null pointer is up to the C library, so two renderings are compared
    // instead of a literal.
    EXPECT_EQ(Format("%v", static_cast<const void*>(nullptr)), Format("%p", static_cast<const void*>(nullptr)));
    // The constructor arguments print in reverse order, the last one first.
    EXPECT_EQ(Format("%v", TGuid(4, 3, 2, 1)), "1-2-3-4");
    EXPECT_EQ(Format("%Qv", TGuid(4, 3, 2, 1)), "\"1-2-3-4\"");
    EXPECT_EQ(Format("%.2f", 1.5), "1.50");
}

TEST(TFormatTest, Ranges)
{
    EXPECT_EQ(Format("%v", std::vector<int>{}), "[]");
    EXPECT_EQ(Format("%v", std::vector<int>{1, 2, 3}), "[1, 2, 3]");
    EXPECT_EQ(Format("%v", std::vector<TString>{"a", "b"}), "[a, b]");
    TCompactVector<int, 2> compact{4, 5, 6};
    EXPECT_EQ(Format("%v", compact), "[4, 5, 6]");

    // The views below keep iterators into this vector rather than a copy, so it must live until
    // they are rendered.
    std::vector<int> values{1, 2, 3, 4};
    auto formatter = [](TStringBuilderBase* builder, int value) {
        builder->AppendFormat("<%v>", value * 10);
    };
    EXPECT_EQ(Format("%v", MakeFormattableView(values, formatter)), "[<10>, <20>, <30>, <40>]");
    // After two items the separator is written before the limit is checked, which puts the comma
    // in front of the dots.
    EXPECT_EQ(Format("%v", MakeShrunkFormattableView(values, formatter, 2)), "[<10>, <20>, ...]");
    // With the limit equal to the size the loop ends first, so no dots appear.
    EXPECT_EQ(Format("%v", MakeShrunkFormattableView(values, formatter, 4)), "[<10>, <20>, <30>, <40>]");
    // At limit 0 the check stops the list before the first item, where no separator is written
    // yet.
    EXPECT_EQ(Format("%v", MakeShrunkFormattableView(values, formatter, 0)), "[...]");
}

////////////////////////////////////////////////////////////////////////////////

TEST(TStringBuilderTest, FlushReturnsEverythingAndResets)
{
    TStringBuilder builder;
    EXPECT_EQ(builder.GetLength(), 0u);
    EXPECT_EQ(builder.Flush(), "");

    TString expected;
    for (int index = 0; index < 200; ++index) {
        char ch = static_cast<char>('a' + index % 26);
        builder.AppendChar(ch);
        expected.append(ch);
    }
    EXPECT_EQ(builder.GetLength(), 200u);
    EXPECT_EQ(builder.GetBuffer(), expected);
    EXPECT_EQ(builder.Flush(), expected);
    EXPECT_EQ(builder.GetLength(), 0u);

    // Usable again after a flush.
    builder.AppendString("again");
    builder.AppendChar('!', 3);
    // A zero repeat and an empty view add nothing, so the text goes from the exclamation marks
    // straight to 1.
    builder.AppendChar('?', 0);
    builder.AppendString(TStringBuf());
    builder.AppendFormat("%v", 1);
    EXPECT_EQ(builder.Flush(), "again!!!1");
}

TEST(TStringBuilderTest, GrowsByAtLeastTheMinimumAndUsesCapacity)
{
    TStringBuilder builder;
    // One character is asked for, yet the Advance below moves by MinBufferLength, which works only
    // if the reservation was rounded up.
    char* first = builder.Preallocate(1);
    // The first growth reserves at least 128 characters.
    builder.Advance(TStringBuilderBase::MinBufferLength);
    EXPECT_EQ(builder.GetBuffer().data(), first);
    EXPECT_EQ(builder.GetLength(), TStringBuilderBase::MinBufferLength);

    TString big(100000, 'x');
    builder.AppendString(big);
    EXPECT_EQ(builder.GetLength(), 100000u + TStringBuilderBase::MinBufferLength);
}

TEST(TStringBuilderDeathTest, NegativeRepeatAndOverrun)
{
    TStringBuilder builder;
    // EXPECT_DEATH runs the statement in a child process and matches the pattern against its error
    // output, so the builder here stays unchanged.
    EXPECT_DEATH(builder.AppendChar('x', -1), "ZR_ASSERT\\(n >= 0\\) at library/cpp/zr/string/string_builder.h:[0-9]+ in AppendChar");
    EXPECT_DEATH(
        {
            builder.Preallocate(1);
            builder.Advance(1000);
        },
        "ZR_ASSERT\\(Current_ <= End_\\)");
}

TEST(TFormatDeathTest, OversizedPrintfSpec)
{
    // After the percent sign the spec has 64 characters, two more than the 62 allowed, so the
    // check fails before the format array is filled.
    TString format = "%" + TString(63, '1') + "d";
    EXPECT_DEATH(Format(format, 1), "format.length\\(\\) >= 1 && format.length\\(\\) <= MaxFormatSize - 2");
}

// Every road to a value (arguments, range items, optionals, single values) reaches a
// type's TValueFormatter specialisation with the placeholder's spec.
TEST(TFormatTest, ValueFormatterSpecialisation)
{
    using NFormatTest::TPoint;
    EXPECT_EQ(Format("at %v", TPoint{1, -2}), "at (1, -2)");
    EXPECT_EQ(Format("%x", TPoint{10, 255}), "(a, ff)");
    // The integer path drops the Q flag, so quotes appear once, around the whole point.
    EXPECT_EQ(Format("%Qv", TPoint{3, 4}), "\"(3, 4)\"");
    EXPECT_EQ(Format("%v", std::vector<TPoint>{{1, 2}, {3, 4}}), "[(1, 2), (3, 4)]");
    EXPECT_EQ(Format("%v %v", std::optional<TPoint>(TPoint{5, 6}), std::optional<TPoint>()), "(5, 6) <null>");
    EXPECT_EQ(ToStringViaBuilder(TPoint{7, 8}), "(7, 8)");
}

TEST(TToStringViaBuilderTest, RendersOneValue)
{
    EXPECT_EQ(ToStringViaBuilder(42), "42");
    EXPECT_EQ(ToStringViaBuilder(TStringBuf("ab"), "Qv"), "ab"); // quotes come from the engine only
    // The Q flag still turns on escaping, even without quotes around the text.
    EXPECT_EQ(ToStringViaBuilder(TStringBuf("a\n"), "Qv"), "a\\n");
    EXPECT_EQ(ToString(TGuid()), "0-0-0-0");
}

} // namespace
} // namespace NZR
