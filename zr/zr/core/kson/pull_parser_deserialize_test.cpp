/*
 * Table-driven tests of the Deserialize overloads. Most rows go through Check and ReadAs, which
 * parse a text as a list fragment, read one value and render it together with the item the cursor
 * reaches, or render the error message. One expected string thus covers the conversion, the cursor
 * position and the failure text. Whole fragments, the state after a failure and the attribute
 * helper need a cursor set up differently, so those tests build their own.
 */
#include "pull_parser_deserialize.h"
#include "pull_parser_test_helpers.h"

#include <gtest/gtest.h>

#include <util/stream/mem.h>

#include <algorithm>
#include <functional>
#include <string>
#include <vector>

namespace NZR::NKson {
namespace {

using namespace NTesting;

////////////////////////////////////////////////////////////////////////////////

//! Reads the text (a node) as T; gives the value in text form and the cursor's next
//! item, or "error: " and the exception's message.
template <class T>
std::string ReadAs(const std::string& text, const std::function<std::string(const T&)>& render)
{
    TMemoryInput input(text);
    TKsonPullParser parser(&input, EKsonType::ListFragment);
    TKsonPullParserCursor cursor(&parser);
    // Moves past the fragment's start to the first value. This also means that string sets read
    // through here take the list path, not the whole-fragment one.
    cursor.TryConsumeFragmentStart();
    T value{};
    try {
        Deserialize(value, &cursor);
    } catch (const TErrorException& ex) {
        // Uses the error's own message, which for malformed input is the parser's general "Error
        // occurred while parsing KSON".
        return "error: " + std::string(ex.Error().GetMessage());
    } catch (const std::exception& ex) {
        // Covers exceptions of other types, such as the TSimpleException from the integer range
        // check.
        return "error: " + std::string(ex.what());
    }
    // The part after "then" shows that exactly one value was consumed: for "5;6" read as int the
    // result is "5 then I:6".
    return render(value) + " then " + RenderItem(cursor.GetCurrent());
}

struct TCase
{
    std::string Text;
    std::string Expected;
};

// T is named at each call, which lets a plain lambda convert to the std::function parameter. The
// input text is printed with a mismatch to identify the row.
template <class T>
void Check(const std::vector<TCase>& cases, const std::function<std::string(const T&)>& render)
{
    for (const auto& testCase : cases) {
        EXPECT_EQ(ReadAs<T>(testCase.Text, render), testCase.Expected) << testCase.Text;
    }
}

// Takes int64_t so that both the int and the long tables can use it.
std::string IntegerText(int64_t value)
{
    return std::to_string(value);
}

TEST(TPullParserDeserializeTest, Integers)
{
    // The rows sit on the edges of a 32-bit int: -2147483648 is accepted, and 2147483648, one
    // above the maximum, is refused both as a signed and as an unsigned item. The doubled
    // attribute map is rejected by the parser itself, hence the general message.
    Check<int>({
                   {"<a=1>5;6", "5 then I:6"},
                   {"5u;6", "5 then I:6"},
                   {"-2147483648", "-2147483648 then EndOfStream"},
                   {"2147483648", "error: Argument value 2147483648 is out of expected range"},
                   {"2147483648u", "error: Argument value 2147483648 is out of expected range"},
                   {"<a=1><b=2>5", "error: Error occurred while parsing KSON"},
                   {"x", "error: Cannot parse \"int\"; expected one of the tokens {\"int64_value\", \"uint64_value\", }, actual \"string_value\""},
               },
        [](const int& value) { return IntegerText(value); });

    // The unsigned suffix alone is no reason to refuse: 9223372036854775807u still fits a 64-bit
    // long, while 18446744073709551615u does not. A double such as 1.5 is rejected, not truncated.
    Check<long>({
                    {"-1", "-1 then EndOfStream"},
                    {"9223372036854775807u", "9223372036854775807 then EndOfStream"},
                    {"18446744073709551615u", "error: Argument value 18446744073709551615 is out of expected range"},
                    {"1.5", "error: Cannot parse \"long\"; expected one of the tokens {\"int64_value\", \"uint64_value\", }, actual \"double_value\""},
                },
        [](const long& value) { return IntegerText(value); });
}

TEST(TPullParserDeserializeTest, DoublesStringsBooleans)
{
    // Signed and unsigned integers widen to double, but a boolean is not taken for a number.
    Check<double>({
                      {"3", "3 then EndOfStream"},
                      {"3u", "3 then EndOfStream"},
                      {"<x=y>2.5", "2.5 then EndOfStream"},
                      {"%true", "error: Cannot parse \"double\"; expected one of the tokens {\"int64_value\", \"uint64_value\", \"double_value\", }, actual \"boolean_value\""},
                  },
        [](const double& value) { return std::string(Format("%g", value)); });

    // Quoted and unquoted strings read alike; a number is not converted to text.
    Check<TString>({
                       {"abc;1", "abc then I:1"},
                       {"<x=1>\"q\"", "q then EndOfStream"},
                       {"1", "error: Cannot parse \"string\"; expected \"string_value\", actual \"int64_value\""},
                   },
        [](const TString& value) { return std::string(value); });

    auto renderBool = [](const bool& value) { return std::string(value ? "true" : "false"); };
    // The number 0u and the string "0" reach false by different branches, the integer comparison
    // and ParseBool. The number 2 and the string "yes" fail in those same two branches, each with
    // its own message.
    Check<bool>({
                    {"%true", "true then EndOfStream"},
                    {"1", "true then EndOfStream"},
                    {"0u", "false then EndOfStream"},
                    {"2", "error: Expected 0 or 1 but found 2"},
                    {"\"0\"", "false then EndOfStream"},
                    {"yes", "error: Error parsing boolean value \"yes\""},
                    {"#", "error: Cannot parse \"bool\"; expected one of the tokens {\"boolean_value\", \"string_value\", }, actual \"entity_value\""},
                },
        std::function<std::string(const bool&)>(renderBool));
}

TEST(TPullParserDeserializeTest, DurationsAndInstants)
{
    auto renderDuration = [](const TDuration& value) { return std::to_string(value.MicroSeconds()) + "us"; };
    // Numbers are milliseconds, so 1500 renders as 1500000us and 1.5 as 1500us. The rows -1 and
    // -1.0 exercise the signed and the double overloads, which give the same message. Infinity
    // passes the NaN and sign checks and fails on range; the largest unsigned value fails in the
    // integer overload's division check.
    Check<TDuration>({
                         {"1500", "1500000us then EndOfStream"},
                         {"1500u", "1500000us then EndOfStream"},
                         {"1.5", "1500us then EndOfStream"},
                         {"-1", "error: Duration cannot be negative"},
                         {"-1.0", "error: Duration cannot be negative"},
                         {"%nan", "error: Duration cannot be NaN"},
                         {"%inf", "error: Duration of inf milliseconds is out of range"},
                         {"18446744073709551615u", "error: Duration of 18446744073709551615 milliseconds is out of range"},
                         {"\"1.5s\"", "1500000us then EndOfStream"},
                         {"%true", "error: Cannot parse \"TDuration\"; expected one of the tokens {\"int64_value\", \"uint64_value\", }, actual \"boolean_value\""},
                     },
        std::function<std::string(const TDuration&)>(renderDuration));

    auto renderInstant = [](const TInstant& value) { return std::string(value.ToString()); };
    // The row 1000u is one second after the epoch. The sign is checked before scaling and
    // truncation, so -0.5 is an error. 1e300 is still finite after multiplying by 1000, but far
    // above 2^64.
    Check<TInstant>({
                        {"0", "1970-01-01T00:00:00.000000Z then EndOfStream"},
                        {"1000u", "1970-01-01T00:00:01.000000Z then EndOfStream"},
                        {"\"2023-11-14T22:13:20Z\"", "2023-11-14T22:13:20.000000Z then EndOfStream"},
                        {"-0.5", "error: Duration cannot be negative"},
                        {"-1", "error: Duration cannot be negative"},
                        {"%nan", "error: Duration cannot be NaN"},
                        {"1e300", "error: Duration of 1e+300 milliseconds is out of range"},
                        {"#", "error: Cannot parse \"TInstant\"; expected one of the tokens {\"int64_value\", \"uint64_value\", \"string_value\", }, actual \"entity_value\""},
                    },
        std::function<std::string(const TInstant&)>(renderInstant));
}

TEST(TPullParserDeserializeTest, Guids)
{
    auto renderGuid = [](const TGuid& value) { return std::string(ToString(value)); };
    // The GUID is rendered back with ToString, so each string row is a round trip through the text
    // form.
    Check<TGuid>({
                     {"\"1-2-3-4\"", "1-2-3-4 then EndOfStream"},
                     {"<a=b>\"a-b-c-d\"", "a-b-c-d then EndOfStream"},
                     {"1", "error: Cannot parse \"GUID\"; expected \"string_value\", actual \"int64_value\""},
                 },
        std::function<std::string(const TGuid&)>(renderGuid));
}

// Two words in ExtraSafe make the underscore-case text, extra_safe, differ from the declared name
// by more than letter case.
DEFINE_ENUM(ETestMode,
    (Plain)(ExtraSafe));

TEST(TPullParserDeserializeTest, EnumsAndStringSets)
{
    // Three distinct failures: the declared name in place of its underscore-case form, a word that
    // matches no value, and an item that is not a string. The first two come from ParseEnum, the
    // last from the type check before it.
    Check<ETestMode>({
                         {"extra_safe;1", "extra_safe then I:1"},
                         {"<a=1>plain", "plain then EndOfStream"},
                         {"ExtraSafe", "error: Enum value \"ExtraSafe\" is not in a proper underscore case; did you mean \"extra_safe\"?"},
                         {"safe", "error: Error parsing ETestMode value \"safe\""},
                         {"1", "error: Cannot parse \"enum\"; expected \"string_value\", actual \"int64_value\""},
                     },
        [](const ETestMode& value) { return std::string(FormatEnum(value)); });

    // Sorts first because a hash set has no fixed iteration order. Every element is followed by a
    // comma, so an empty set renders as an empty string.
    auto renderSet = [](const THashSet<TString>& value) {
        std::vector<std::string> elements(value.begin(), value.end());
        std::sort(elements.begin(), elements.end());
        std::string result;
        for (const auto& element : elements) {
            result += element + ",";
        }
        return result;
    };
    // Attributes are skipped both before the list and before an element inside it. In [a;1] the
    // failure comes from the second element's own type check, whereas {} is refused before any
    // element is read.
    Check<THashSet<TString>>({
                                 {"[b;a;b];1", "a,b, then I:1"},
                                 {"<x=1>[<y=2>a]", "a, then EndOfStream"},
                                 {"[]", " then EndOfStream"},
                                 {"[a;1]", "error: Cannot parse \"string\"; expected \"string_value\", actual \"int64_value\""},
                                 {"{}", "error: Cannot parse \"list\"; expected \"begin_list\", actual \"begin_map\""},
                             },
        std::function<std::string(const THashSet<TString>&)>(renderSet));

    // At the start of a list fragment the whole fragment is the set.
    TMemoryInput input("b;a;b");
    TKsonPullParser parser(&input, EKsonType::ListFragment);
    // TryConsumeFragmentStart is deliberately not called here, unlike in ReadAs; Deserialize must
    // find the fragment start itself to take the whole-fragment path.
    TKsonPullParserCursor cursor(&parser);
    // Starts non-empty to show that earlier contents are dropped: "old" must be missing from the
    // result.
    THashSet<TString> value{"old"};
    Deserialize(value, &cursor);
    EXPECT_EQ(renderSet(value), "a,b,");
    EXPECT_EQ(RenderItem(cursor.GetCurrent()), "EndOfStream");
}

TEST(TPullParserDeserializeTest, FailureLeavesValueAndCursor)
{
    TMemoryInput input("[<a=1>x;2]");
    TKsonPullParser parser(&input, EKsonType::Node);
    TKsonPullParserCursor cursor(&parser);
    // Steps from the list's opening item to the attribute map of its first element.
    cursor.Next();
    int value = 42;
    EXPECT_THROW(Deserialize(value, &cursor), TErrorException);
    EXPECT_EQ(value, 42);
    // The attribute map was skipped; the cursor stands on the offending item.
    EXPECT_EQ(RenderItem(cursor.GetCurrent()), "S:x");
    // A failed read does not consume the offending item, so the caller has to step over it before
    // reading the next element.
    cursor.Next();
    Deserialize(value, &cursor);
    EXPECT_EQ(value, 2);
    EXPECT_EQ(RenderItem(cursor.GetCurrent()), "EndList");
}

TEST(TPullParserDeserializeTest, RepeatedAttributes)
{
    // The parser refuses a second attribute map for one value, so the helper's own
    // check is reached only through a cursor standing before a value that has one.
    TMemoryInput input("<a=1>5");
    TKsonPullParser parser(&input, EKsonType::Node);
    TKsonPullParserCursor cursor(&parser);
    MaybeSkipAttributes(&cursor);
    EXPECT_EQ(RenderItem(cursor.GetCurrent()), "I:5");
    // The cursor now stands on the integer, so a second call must change nothing.
    MaybeSkipAttributes(&cursor);
    EXPECT_EQ(RenderItem(cursor.GetCurrent()), "I:5");
}

////////////////////////////////////////////////////////////////////////////////

} // namespace
} // namespace NZR::NKson
