/*
 * Exercises the date-time and duration parsers both through the throwing entry points and through
 * the fallback templates. Tables of accepted texts are compared in microseconds, and date-times
 * are also fed in small pieces to show that parser state survives between calls. Rejected texts go
 * through a shared helper that checks the exception's message, not just its type. Separate checks
 * cover the broken-down fields, a machine that has already failed, and the fallback values.
 */
#include <util/datetime/parser.h>

#include <gtest/gtest.h>

#include <string>

namespace {
// Anything other than TDateTimeParseException is not caught here and fails the calling test.
// ASSERT_GE returns from this helper alone, so the caller's loop goes on to its next text.
void ExpectParseError(const std::string& text, bool duration)
{
    try {
        if (duration) {
            TDuration::Parse(text);
        } else {
            TInstant::ParseIso8601(text);
        }
        // Reached just when the parse returned normally; ADD_FAILURE records the failure without
        // throwing, so the catch below is skipped.
        ADD_FAILURE() << "no exception for '" << text << "'";
    } catch (const TDateTimeParseException& e) {
        const std::string what = e.what();
        // The message has to start with the place of the throw, which is ParseUnsafe in the
        // header, so moving that kthrow to another file breaks this check.
        const std::string prefix = "util/datetime/parser.h:";
        EXPECT_EQ(what.substr(0, prefix.size()), prefix) << what;
        const std::string tail = ": error in datetime parsing. Input data: " + text;
        // Guards the subtraction below: with a shorter message the unsigned difference would wrap
        // and substr would throw std::out_of_range.
        ASSERT_GE(what.size(), tail.size());
        EXPECT_EQ(what.substr(what.size() - tail.size()), tail) << what;
    }
}

// The instant of a text fed to a parser in pieces of `step` characters.
TInstant ParseInPieces(const std::string& text, size_t step)
{
    TIso8601DateTimeParser parser;
    for (size_t i = 0; i < text.size(); i += step) {
        // The last piece may be shorter than step. Max() stands for failure here, as it does in
        // ParseUnsafe, so it can't be mistaken for an expected value in the table.
        if (!parser.ParsePart(text.data() + i, std::min(step, text.size() - i))) {
            return TInstant::Max();
        }
    }
    return parser.GetResult(TInstant::Max());
}
}

TEST(Iso8601, Accepts)
{
    // Expected values are UTC microseconds, so a zone is subtracted: 22:13 at +0300 is 19:13:00
    // UTC, or 1700000000 - 20 - 10800 = 1699989180 s. Fraction digits past the sixth are cut, not
    // rounded. Second 60 runs into the next day: 1699920000 + 86400 = 1700006400. Year 0023
    // becomes 2023 and 0100 becomes 2000.
    const std::pair<std::string, uint64_t> cases[] = {
        {"2023-11-14T22:13:20Z", 1700000000000000},
        {"20231114T221320Z", 1700000000000000},
        {"2023-11-14t22:13:20z", 1700000000000000},
        {"2023-11-14T221320", 1700000000000000},
        {"20231114 22:13:20", 1700000000000000},
        {"2023-11-14", 1699920000000000},
        {"2023-11-14T22:13+0300", 1699989180000000},
        {"2023-11-14 22:13:20 +03:00", 1699989200000000},
        {"2023-11-14T22:13:20+03:", 1699989200000000},
        {"2023-11-14T22:13:20-0130", 1700005400000000},
        {"2023-11-14T22:13:20\t-01", 1700003600000000},
        {"2023-11-14T2213+03", 1699989180000000},
        {"2023-11-14T22:13:20.1234567Z", 1700000000123456},
        {"2023-11-14T22:13:20.5", 1700000000500000},
        {"2023-11-14T22:13:20.000001+00:00", 1700000000000001},
        {"2023-11-14T23:59:60Z", 1700006400000000},
        {"2024-02-29", 1709164800000000},
        {"0023-01-01", 1672531200000000},
        {"0100-01-01", 946684800000000},
        {"1970-01-01T01:00+01:00", 0},
        {"1970-01-01T00:00-01:00", 3600000000},
        {"1970-01-01", 0},
        {"9999-12-31T23:59:59.999999Z", 253402300799999999},
    };
    for (const auto& [text, us] : cases) {
        EXPECT_EQ(TInstant::ParseIso8601(text).MicroSeconds(), us) << text;
        // Step 1 puts a piece boundary between every two characters; 3 and 7 cut inside numbers
        // and separators at varying places, so a half-read number must carry over to the next
        // call.
        for (size_t step : {1, 3, 7}) {
            EXPECT_EQ(ParseInPieces(text, step).MicroSeconds(), us) << text << " by " << step;
        }
    }
}

TEST(Iso8601, Rejects)
{
    // Two kinds of failure are mixed: texts outside the grammar, such as a zone of one or three
    // digits, and well-formed texts whose fields name no valid instant. 0160 is past the
    // loose-year range and stays year 160, while 00:59:59+01 on the first day gives -1 s, before
    // the epoch.
    for (const char* text : {
             "",
             "2023-02-29",
             "2023-11-14T24:00",
             "2023-11-14T23:60",
             "2023-11-14T23:59:61",
             "2023-13-01",
             "2023-00-10",
             "2023-04-31",
             "2023-01-00", // day 0 would name 2022-12-31
             "0160-01-01",
             "1969-12-31",
             "0060-01-01", // 1960
             "1970-01-01T00:00+01:00",
             "1970-01-01T00:59:59+01",
             "2023-11-14T22:13:20 Z",
             "2023-11-14T22:13:20+3",
             "2023-11-14T22:13:20+03:0",
             "2023-11-14T22:13:20+030",
             "2023-11-14T22",
             "2023-11-14T",
             "2023-11",
             "2023-1114",
             "202311-14",
             "2023-11-14T221320.5Z",
             "2023-11-14T22:13:20 ",
             "2023-11-14T22:13:20.Z",
             "2023-11-14T22:13:20Zx",
             "2023-11-14Z",
             "2023-11-14  22:13",
             "2023-11-14T22:13:20  +03",
             "x2023-11-14",
             "2023-11-14T22:13:2",
         }) {
        SCOPED_TRACE(text);
        ExpectParseError(text, false);
        // The non-throwing form must hand back the caller's own default, so a value other than
        // Max() is used.
        EXPECT_EQ((Parse<TIso8601DateTimeParser, TInstant>(text, strlen(text), TInstant::Seconds(7))), TInstant::Seconds(7));
    }
}

TEST(Iso8601, Fields)
{
    TIso8601DateTimeParser parser;
    // Year 59 is below 60 and becomes 2059, .7 scales to 700000 microseconds, and the minus sign
    // covers both zone parts: -(8 * 60 + 30) = -510.
    const std::string text = "0059-02-03T04:05:06.7-08:30";
    ASSERT_TRUE(parser.ParsePart(text.data(), text.size()));
    // The fields are read without calling GetResult, so ParsePart alone must have completed them
    // by the last character.
    const TDateTimeFields& f = parser.GetDateTimeFields();
    EXPECT_EQ(f.Year, 2059u);
    EXPECT_EQ(f.Month, 2u);
    EXPECT_EQ(f.Day, 3u);
    EXPECT_EQ(f.Hour, 4u);
    EXPECT_EQ(f.Minute, 5u);
    EXPECT_EQ(f.Second, 6u);
    EXPECT_EQ(f.MicroSecond, 700000u);
    EXPECT_EQ(f.ZoneOffsetMinutes, -510);
    // A failed machine refuses further input.
    TIso8601DateTimeParser bad;
    // After the x the machine is in its error state. Were it still reading the year, the next
    // piece would complete 2023 and be accepted.
    EXPECT_FALSE(bad.ParsePart("20x", 3));
    EXPECT_FALSE(bad.ParsePart("23", 2));
}

TEST(Duration, Parses)
{
    // Results are cut to whole microseconds: 1500ns gives 1 and 999ns gives 0. Leading zeros do
    // not count as overflow however many there are. The largest value that can be returned is 2^64
    // - 2, since 2^64 - 1 is Max() and means failure.
    const std::pair<std::string, uint64_t> cases[] = {
        {"10", 10000000},
        {"1.5", 1500000},
        {"100ms", 100000},
        {"5m", 300000000},
        {"1.5h", 5400000000},
        {"3.25d", 280800000000},
        {"1w", 604800000000},
        {"20us", 20},
        {"1500ns", 1},
        {"999ns", 0},
        {"1.2345678s", 1234567},
        {"0", 0},
        {"0.5ms", 500},
        {"1.5us", 1},
        {"000000000000000000000000001s", 1000000},
        {"18446744073709551614us", 18446744073709551614u},
        {"18446744073709551615ns", 18446744073709551},
        {"18446744073709.551614s", 18446744073709551614u},
    };
    for (const auto& [text, us] : cases) {
        EXPECT_EQ(TDuration::Parse(text).MicroSeconds(), us) << text;
    }
}

TEST(Duration, Rejects)
{
    // Overflow is tried at each stage of the computation. 30500568904943w is 18446744073709526400
    // s, which still fits into 64 bits, so the scaling to microseconds is what goes beyond them.
    // 18446744073709.551616s is exactly 2^64 microseconds, one step past the range.
    for (const char* text : {
             "5.",
             ".5",
             "1 s",
             "1S",
             "1m5s",
             "",
             "s",
             "-1",
             "+1",
             "1ss",
             "1mss",
             "1u",
             "1n",
             "1x",
             "1e3",
             "18446744073709551615us", // exactly Max()
             "18446744073709551616us", // beyond 64 bits: an error, not a wrap to 0
             "36893488147419103232us",
             "18446744073709552s", // the product overflows
             "18446744073709.551616s", // the sum overflows
             "30500568904943w",
             "99999999999999999999999999999ns",
         }) {
        SCOPED_TRACE(text);
        ExpectParseError(text, true);
    }
    EXPECT_EQ((Parse<TDurationParser, TDuration>("1q", 2, TDuration::Seconds(3))), TDuration::Seconds(3));
    // With the last template argument false, a failure comes back as Max() instead of an
    // exception.
    EXPECT_EQ((ParseUnsafe<TDurationParser, TDuration, false>("1q", 2)), TDuration::Max());
}
