/*
 * Checks the enum lookups in both directions against small hand-written tables, through the typed
 * layer and, where the raw key or pair matters, through the base class. The tables differ on
 * purpose: consecutive keys from 0, repeated and widely spaced unsigned keys, keys starting at 5
 * with an empty name, and no entries at all. Failure cases go through ThrownMessage, which turns
 * an exception into text, so that whole messages can be compared. The tables are constant and
 * shared by the tests, so the tests don't depend on each other's order.
 */
#include "enum_runtime.h"

#include <util/generic/kexception.h>
#include <util/stream/str.h>

#include <gtest/gtest.h>

#include <functional>
#include <string>

using namespace NEnumSerializationRuntime;

namespace {
// Tables laid out as the generator emits them.
enum ELogPriority
{
    TLOG_EMERG = 0,
    TLOG_ALERT = 1,
    TLOG_CRIT = 2,
    TLOG_ERR = 3,
    TLOG_WARNING = 4,
    TLOG_NOTICE = 5,
    TLOG_INFO = 6,
    TLOG_DEBUG = 7,
    TLOG_RESOURCES = 8,
};

using TLogPriorityDescription = TEnumDescription<ELogPriority, int>;
using TIntPair = TEnumStringPair<int>;

// Keys run from 0 without gaps, so each key equals its index and both the direct and the sorted
// lookup apply. Names need not follow the enumerators: TLOG_CRIT is "CRITICAL_INFO".
constexpr TIntPair LOG_NAMES_INITIALIZATION_PAIRS_PAYLOAD[] = {
    {0, "EMERG"},
    {1, "ALERT"},
    {2, "CRITICAL_INFO"},
    {3, "ERROR"},
    {4, "WARNING"},
    {5, "NOTICE"},
    {6, "INFO"},
    {7, "DEBUG"},
    {8, "RESOURCES"},
};
// The same pairs ordered by name for the binary search. A new entry has to go into both tables,
// each time at its sorted place, or lookups may miss names that are present.
constexpr TIntPair LOG_VALUES_INITIALIZATION_PAIRS_PAYLOAD[] = {
    {1, "ALERT"},
    {2, "CRITICAL_INFO"},
    {7, "DEBUG"},
    {0, "EMERG"},
    {3, "ERROR"},
    {6, "INFO"},
    {5, "NOTICE"},
    {8, "RESOURCES"},
    {4, "WARNING"},
};
constexpr TStringBuf LOG_CPP_NAMES_INITIALIZATION_ARRAY_PAYLOAD[] = {
    "TLOG_EMERG",
    "TLOG_ALERT",
    "TLOG_CRIT",
    "TLOG_ERR",
    "TLOG_WARNING",
    "TLOG_NOTICE",
    "TLOG_INFO",
    "TLOG_DEBUG",
    "TLOG_RESOURCES",
};
const TLogPriorityDescription::TInitializationData LogPriorityData = {
    LOG_NAMES_INITIALIZATION_PAIRS_PAYLOAD,
    LOG_VALUES_INITIALIZATION_PAIRS_PAYLOAD,
    LOG_CPP_NAMES_INITIALIZATION_ARRAY_PAYLOAD,
    "",
    "ELogPriority",
};

// Several names for one value, as in NTi::ETypeName: only the sorted lookup applies.
enum class EShape : unsigned int
{
    Dot = 0,
    Line = 2,
    // Above the largest 32-bit int, 2147483647, so this key exercises the unsigned instantiation;
    // a signed comparison would sort it before 0.
    Square = 4000000000u,
};
using TShapeDescription = TEnumDescription<EShape, unsigned int>;
using TUIntPair = TEnumStringPair<unsigned int>;

// Two pairs share key 0, and their order here decides which name is printed. The repeat and the
// gap after 2 also mean that an index can't be computed from a key.
constexpr TUIntPair SHAPE_NAMES[] = {
    {0, "dot"},
    {0, "point"},
    {2, "line"},
    {4000000000u, "square"},
};
// Sorting by name separates the two names of key 0: "line" falls between "dot" and "point", yet
// both still lead back to 0.
constexpr TUIntPair SHAPE_VALUES[] = {
    {0, "dot"},
    {2, "line"},
    {0, "point"},
    {4000000000u, "square"},
};
constexpr TStringBuf SHAPE_CPP_NAMES[] = {"Dot", "Dot", "Line", "Square"};
const TShapeDescription::TInitializationData ShapeData = {
    SHAPE_NAMES,
    SHAPE_VALUES,
    SHAPE_CPP_NAMES,
    "NGeo::EShape::",
    "NGeo::EShape",
};

// Consecutive keys from 5; one enumerator has the empty name.
constexpr TIntPair FROM_FIVE_NAMES[] = {{5, "five"}, {6, ""}, {7, "seven"}};
// The empty name sorts before every other name, so key 6 comes first here although it is in the
// middle of the names table.
constexpr TIntPair FROM_FIVE_VALUES[] = {{6, ""}, {5, "five"}, {7, "seven"}};
constexpr TStringBuf FROM_FIVE_CPP_NAMES[] = {"Five", "Six", "Seven"};
const TEnumDescriptionBase<int>::TInitializationData FromFiveData = {
    FROM_FIVE_NAMES,
    FROM_FIVE_VALUES,
    FROM_FIVE_CPP_NAMES,
    "",
    "EFromFive",
};

// With no entries, every lookup must miss without touching a first element.
const TEnumDescriptionBase<int>::TInitializationData EmptyData = {{}, {}, {}, "", "EEmpty"};

// Runs the call and returns the text of its kexception. A call that doesn't throw yields "(no
// exception)", which matches none of the expected messages, so a missing throw fails the
// comparison. Exceptions of other types pass through to the test framework.
template <class F>
std::string ThrownMessage(F&& f)
{
    try {
        f();
    } catch (const kexception& e) {
        return e.what();
    }
    return "(no exception)";
}

// The trailing space belongs to the message, and the comparison is exact.
std::string UndefinedValue(const std::string& value, const std::string& enumName)
{
    return "Undefined value " + value + " in " + enumName + ". ";
}
}

TEST(EnumRuntimeTest, ValueToName)
{
    for (const auto& pair : LOG_NAMES_INITIALIZATION_PAIRS_PAYLOAD) {
        const auto value = static_cast<ELogPriority>(pair.Key);
        EXPECT_EQ(TLogPriorityDescription::ToStringBufDirect(value, LogPriorityData), pair.Name);
        // Both lookups must agree on every key of a consecutive table.
        EXPECT_EQ(TLogPriorityDescription::ToStringBufSorted(value, LogPriorityData), pair.Name);
    }

    TString printed;
    TStringOutput out(printed);
    TLogPriorityDescription::OutDirect(&out, TLOG_CRIT, LogPriorityData);
    out << ' ';
    TLogPriorityDescription::OutSorted(&out, TLOG_RESOURCES, LogPriorityData);
    EXPECT_EQ(printed, "CRITICAL_INFO RESOURCES");

    // With several names for a value, the first of the names table is printed.
    EXPECT_EQ(TShapeDescription::ToStringBufSorted(EShape::Dot, ShapeData), "dot");
    EXPECT_EQ(TShapeDescription::ToStringBufSorted(EShape::Square, ShapeData), "square");
}

TEST(EnumRuntimeTest, UndefinedValues)
{
    // The message has no throw-site prefix.
    const struct
    {
        // The calls are stored unexecuted, so each one throws inside ThrownMessage in the loop
        // below. The keys sit next to the edges: 9 is one past the last priority, 4 and 8 enclose
        // the range 5 to 7, 1 falls in a gap between shape keys, and 4294967295 lies beyond the
        // last one, where the search reaches the end of the table.
        std::function<void()> Call;
        std::string Message;
    } cases[] = {
        {[] { TLogPriorityDescription::ToStringBufDirect(static_cast<ELogPriority>(9), LogPriorityData); }, UndefinedValue("9", "ELogPriority")},
        {[] { TLogPriorityDescription::ToStringBufDirect(static_cast<ELogPriority>(-1), LogPriorityData); }, UndefinedValue("-1", "ELogPriority")},
        {[] { TLogPriorityDescription::ToStringBufSorted(static_cast<ELogPriority>(9), LogPriorityData); }, UndefinedValue("9", "ELogPriority")},
        {[] {
             TString s;
             TStringOutput out(s);
             TLogPriorityDescription::OutDirect(&out, static_cast<ELogPriority>(9), LogPriorityData);
         },
            UndefinedValue("9", "ELogPriority")},
        {[] { TEnumDescriptionBase<int>::ToStringBufDirect(4, FromFiveData); }, UndefinedValue("4", "EFromFive")},
        {[] { TEnumDescriptionBase<int>::ToStringBufDirect(8, FromFiveData); }, UndefinedValue("8", "EFromFive")},
        {[] { TEnumDescriptionBase<int>::ToStringBufDirect(0, EmptyData); }, UndefinedValue("0", "EEmpty")},
        {[] { TShapeDescription::ToStringBufSorted(static_cast<EShape>(1), ShapeData); }, UndefinedValue("1", "NGeo::EShape")},
        {[] { TShapeDescription::ToStringBufSorted(static_cast<EShape>(4294967295u), ShapeData); }, UndefinedValue("4294967295", "NGeo::EShape")},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(ThrownMessage(c.Call), c.Message);
    }

    // The first and last keys, index 0 and index 2, must still be accepted right beside the
    // refused 4 and 8.
    EXPECT_EQ(TEnumDescriptionBase<int>::ToStringBufDirect(5, FromFiveData), "five");
    EXPECT_EQ(TEnumDescriptionBase<int>::ToStringBufDirect(7, FromFiveData), "seven");
}

TEST(EnumRuntimeTest, NameToValue)
{
    // Starts at a value other than the expected one, so the check below proves that the call
    // assigned it.
    ELogPriority value = TLOG_EMERG;
    EXPECT_TRUE(TLogPriorityDescription::TryFromStringSorted("WARNING", value, LogPriorityData));
    EXPECT_EQ(value, TLOG_WARNING);
    EXPECT_EQ(TLogPriorityDescription::FromStringSorted("EMERG", LogPriorityData), TLOG_EMERG);
    for (const auto& pair : LOG_NAMES_INITIALIZATION_PAIRS_PAYLOAD) {
        EXPECT_EQ(TLogPriorityDescription::FromStringSorted(pair.Name, LogPriorityData), pair.Key);
    }

    // Exact, case-sensitive, full-length matches only; a miss leaves the value alone.
    for (const char* miss : {"warning", "WARN", "WARNINGS", ""}) {
        // Reset on each pass to a non-zero value: a miss that wrote the default key 0 would turn
        // it into TLOG_EMERG and be caught.
        value = TLOG_INFO;
        EXPECT_FALSE(TLogPriorityDescription::TryFromStringSorted(miss, value, LogPriorityData)) << miss;
        EXPECT_EQ(value, TLOG_INFO);
    }
    // The explicit length 6 keeps the null character in the name, so this differs from the
    // five-letter "EMERG" and must not match.
    EXPECT_FALSE(TLogPriorityDescription::TryFromStringSorted(TStringBuf("EMERG\0", 6), value, LogPriorityData));
    // Calls the base class to see the raw pair, which the typed layer hides; a miss carries key 0.
    EXPECT_EQ(TEnumDescriptionBase<int>::TryFromStringSorted("nope", LogPriorityData), std::make_pair(false, 0));

    // The empty name is an ordinary name.
    EXPECT_EQ(TEnumDescriptionBase<int>::FromStringSorted("", FromFiveData), 6);
    // A second name for a value is accepted on input, although output prints "dot".
    EXPECT_EQ(TShapeDescription::FromStringSorted("point", ShapeData), EShape::Dot);
    EXPECT_EQ(TShapeDescription::FromStringSorted("square", ShapeData), EShape::Square);
}

TEST(EnumRuntimeTest, UndefinedNameListsEveryName)
{
    const std::string message = ThrownMessage([] { TLogPriorityDescription::FromStringSorted("warning", LogPriorityData); });
    // The throw site, then the text.
    const std::string site = "tools/enum_parser/enum_serialization_runtime/enum_runtime.cpp:";
    const std::string text =
        ": Key 'warning' not found in enum ELogPriority. Valid options are: "
        "'EMERG', 'ALERT', 'CRITICAL_INFO', 'ERROR', 'WARNING', 'NOTICE', 'INFO', 'DEBUG', 'RESOURCES'. ";
    // Assertions that stop the test are used here because the slicing below relies on this prefix
    // and on the next colon being found.
    ASSERT_EQ(message.substr(0, site.size()), site) << message;
    const size_t lineEnd = message.find(':', site.size());
    ASSERT_NE(lineEnd, std::string::npos) << message;
    const std::string line = message.substr(site.size(), lineEnd - site.size());
    EXPECT_FALSE(line.empty());
    // Only digits are required between the two colons, not a fixed number, so moving the throw
    // within its source doesn't break the test.
    EXPECT_EQ(line.find_first_not_of("0123456789"), std::string::npos) << message;
    // The slice starts at the second colon itself, which is why the expected text begins with one.
    EXPECT_EQ(message.substr(lineEnd), text);

    // Even without options to list, the message keeps its frame. A substring search is enough
    // here, as the prefix was checked above.
    const std::string empty = ThrownMessage([] { TEnumDescriptionBase<int>::FromStringSorted("x", EmptyData); });
    EXPECT_NE(empty.find(": Key 'x' not found in enum EEmpty. Valid options are: . "), std::string::npos) << empty;
}
