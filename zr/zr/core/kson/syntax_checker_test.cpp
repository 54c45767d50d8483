/*
 * Checks the KSON syntax checker by driving it with short token strings and comparing exact
 * results. A helper turns each character into one checker event and gives either "ok" or the error
 * text with the state it was raised in, so a whole grammar case fits on one table row. Checkers
 * are built per row or scope, and the helper takes one by pointer so that its level and queries
 * can be read after the feed.
 */
#include "syntax_checker.h"
#include "pull_parser_test_helpers.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace NZR::NKson::NDetail {
namespace {

using NTesting::AttributeText;

////////////////////////////////////////////////////////////////////////////////

//! Feeds one event per character ('s' string, 'i' int64, 'u' uint64, 'd' double,
//! 'b' boolean, '#' entity, and the punctuation of KSON), then the end of the stream.
//! Gives "ok", or the error's message and its "kson_parser_state".
std::string Feed(TKsonSyntaxChecker* checker, const std::string& tokens, bool finish = true)
{
    // The try block encloses the whole loop, so feeding stops at the first refused token. For
    // "[;]" the ";" throws and the "]" is never fed.
    try {
        for (char token : tokens) {
            switch (token) {
                case 's': checker->OnStringValue(); break;
                case 'i': checker->OnNonStringValue(EKsonItemType::Int64Value); break;
                case 'u': checker->OnNonStringValue(EKsonItemType::Uint64Value); break;
                case 'd': checker->OnNonStringValue(EKsonItemType::DoubleValue); break;
                case 'b': checker->OnNonStringValue(EKsonItemType::BooleanValue); break;
                case '#': checker->OnNonStringValue(EKsonItemType::EntityValue); break;
                case '[': checker->OnBeginList(); break;
                case ']': checker->OnEndList(); break;
                case '{': checker->OnBeginMap(); break;
                case '}': checker->OnEndMap(); break;
                case '<': checker->OnBeginAttributes(); break;
                case '>': checker->OnEndAttributes(); break;
                case '=': checker->OnKeyValueSeparator(); break;
                case ';': checker->OnItemSeparator(); break;
                default: ADD_FAILURE() << "bad token " << token;
            }
        }
        // Callers that inspect a half-open sequence pass false, since the end of the stream is
        // itself checked and would throw after, say, "s" in a map fragment.
        if (finish) {
            checker->OnEndOfStream();
        }
    } catch (const TErrorException& ex) {
        auto state = AttributeText(ex.Error(), "kson_parser_state");
        return std::string(ex.Error().GetMessage()) + (state == "<none>" ? "" : " @" + state);
    }
    return "ok";
}

struct TCase
{
    EKsonType Type;
    std::string Tokens;
    std::string Expected;
};

// Covers complete sequences, sequences cut short and misplaced tokens for the three kinds. A
// trailing ";" is optional in lists, maps and both fragments; an empty fragment is complete, while
// an empty node is not.
TEST(TKsonSyntaxCheckerTest, Grammar)
{
    // The state after "@" is the one that refused the token. In "<s=i>" the ">" leaves the checker
    // waiting for a value without attributes, so the end of the stream reports
    // expect_attributeless_value, and a second "<" there gives the several-maps error instead. In
    // "{s=i]" the message names only ";", although "}" would be accepted too.
    std::vector<TCase> cases = {
        {EKsonType::Node, "", "Unexpected \"finish\", expected \"value\" @expect_value"},
        {EKsonType::Node, "i;i", "Unexpected \";\", expected \"no further tokens (kson is completed)\"; maybe you should use kson_type = \"list_fragment\" @terminated"},
        {EKsonType::Node, "ii", "Unexpected \"value\", expected \"no further tokens (kson is completed)\" @terminated"},
        {EKsonType::Node, "[i;i;]", "ok"},
        {EKsonType::Node, "{s=i;}", "ok"},
        {EKsonType::Node, "[]", "ok"},
        {EKsonType::Node, "{}", "ok"},
        {EKsonType::Node, "<>i", "ok"},
        {EKsonType::Node, "<s=i;>i", "ok"},
        {EKsonType::Node, "<s=<s=b>s>[<>#;{s=<>d}]", "ok"},
        {EKsonType::Node, "[;]", "Unexpected \";\", expected \"value\" @inside_list_expect_value"},
        {EKsonType::Node, "<s=i><s=i>i", "Value cannot have several attribute maps"},
        {EKsonType::Node, "[<><>i]", "Value cannot have several attribute maps"},
        {EKsonType::Node, "<s=i>", "Unexpected \"finish\", expected \"value\" @expect_attributeless_value"},
        {EKsonType::Node, "{i=i}", "Cannot parse key of map; expected \"string\" got \"Int64Value\""},
        {EKsonType::Node, "<#=i>i", "Cannot parse key of attribute map; expected \"string\" got \"EntityValue\""},
        {EKsonType::MapFragment, "u=i", "Cannot parse key of map fragment; expected string got \"Uint64Value\""},
        {EKsonType::Node, "{si}", "Unexpected \"value\", expected \"=\" @inside_map_expect_equality"},
        {EKsonType::Node, "{s=i]", "Unexpected \"]\", expected \";\" @inside_map_expect_separator"},
        {EKsonType::Node, "[i}", "Unexpected \"}\", expected \";\" @inside_list_expect_separator"},
        {EKsonType::Node, "{[", "Unexpected \"[\", expected \"key\" @inside_map_expect_key"},
        {EKsonType::Node, "<{", "Unexpected \"{\", expected \"attribute key\" @inside_attribute_map_expect_key"},
        {EKsonType::Node, "{s=}", "Unexpected \"}\", expected \"value\" @inside_map_expect_value"},
        {EKsonType::Node, "i>", "Unexpected \">\", expected \"no further tokens (kson is completed)\" @terminated"},
        {EKsonType::Node, "=", "Unexpected \"=\", expected \"value\" @expect_value"},
        {EKsonType::Node, "i<", "Unexpected \"<\", expected \"no further tokens (kson is completed)\" @terminated"},
        {EKsonType::ListFragment, "", "ok"},
        {EKsonType::ListFragment, "i", "ok"},
        {EKsonType::ListFragment, "i;", "ok"},
        {EKsonType::ListFragment, "i;s", "ok"},
        {EKsonType::ListFragment, "ii", "Unexpected \"value\", expected \";\" @inside_list_fragment_expect_separator"},
        {EKsonType::ListFragment, "<>", "Unexpected \"finish\", expected \"value\" @inside_list_fragment_expect_attributeless_value"},
        {EKsonType::ListFragment, ";", "Unexpected \";\", expected \"value\" @inside_list_fragment_expect_value"},
        {EKsonType::MapFragment, "", "ok"},
        {EKsonType::MapFragment, "s=i", "ok"},
        {EKsonType::MapFragment, "s=i;", "ok"},
        {EKsonType::MapFragment, "s=<s=i>[]", "ok"},
        {EKsonType::MapFragment, "s", "Unexpected \"finish\", expected \"=\" @inside_map_fragment_expect_equality"},
        {EKsonType::MapFragment, "s=", "Unexpected \"finish\", expected \"value\" @inside_map_fragment_expect_value"},
        {EKsonType::MapFragment, "s=<>", "Unexpected \"finish\", expected \"value\" @inside_map_fragment_expect_attributeless_value"},
        {EKsonType::MapFragment, "}", "Unexpected \"}\", expected \"key\" @inside_map_fragment_expect_key"},
    };
    for (const auto& testCase : cases) {
        // Each row needs a fresh checker, because states persist between events. The limit of 256
        // is far above the depth of these rows.
        TKsonSyntaxChecker checker(testCase.Type, 256);
        EXPECT_EQ(Feed(&checker, testCase.Tokens), testCase.Expected)
            << FormatEnum(testCase.Type) << " " << testCase.Tokens;
    }
}

// The two queries describe the token just checked, so each row ends at the token of interest. A
// string is a key in "{s" but a value in "{s=s", and ";" counts only in a list or list fragment,
// not between map entries.
TEST(TKsonSyntaxCheckerTest, KeyAndListSeparatorQueries)
{
    struct TQueryCase
    {
        EKsonType Type;
        std::string Tokens;
        bool AfterKey;
        bool AfterListSeparator;
    };
    std::vector<TQueryCase> cases = {
        {EKsonType::Node, "{s", true, false},
        {EKsonType::Node, "{s=s", false, false},
        {EKsonType::Node, "<s", true, false},
        {EKsonType::MapFragment, "s", true, false},
        {EKsonType::Node, "[i;", false, true},
        {EKsonType::ListFragment, "i;", false, true},
        {EKsonType::Node, "{s=i;", false, false},
        {EKsonType::MapFragment, "s=i;", false, false},
        {EKsonType::Node, "[s", false, false},
    };
    for (const auto& testCase : cases) {
        TKsonSyntaxChecker checker(testCase.Type, 256);
        // After a failed feed the queries would mean nothing, so ASSERT ends the test here.
        ASSERT_EQ(Feed(&checker, testCase.Tokens, /*finish*/ false), "ok") << testCase.Tokens;
        EXPECT_EQ(checker.IsAfterKey(), testCase.AfterKey) << testCase.Tokens;
        EXPECT_EQ(checker.IsAfterListSeparator(), testCase.AfterListSeparator) << testCase.Tokens;
    }
}

// A checker throws when the raised level reaches the limit, so a limit of N allows N - 1
// containers open at a time.
TEST(TKsonSyntaxCheckerTest, NestingLevel)
{
    {
        TKsonSyntaxChecker checker(EKsonType::Node, 256);
        ASSERT_EQ(Feed(&checker, std::string(255, '['), false), "ok");
        EXPECT_EQ(checker.GetNestingLevel(), 255u);
        // One more container of any kind reaches the limit; the level stays raised.
        auto nested = checker;
        // The copy takes the failing token, which leaves the original at level 255 for the
        // OnBeginList check below.
        EXPECT_EQ(Feed(&nested, "<", false), "Depth limit exceeded while parsing KSON");
        EXPECT_EQ(nested.GetNestingLevel(), 256u);
        try {
            checker.OnBeginList();
            FAIL();
        } catch (const TErrorException& ex) {
            EXPECT_EQ(AttributeText(ex.Error(), "limit"), "256u");
        }
    }
    // Both limits refuse the first container. Opening raises the level to 1, which equals limit 1
    // and already exceeds limit 0, so a comparison for equality alone would let limit 0 through.
    for (int limit : {0, 1}) {
        for (const char* tokens : {"[]", "{}", "<>i"}) {
            TKsonSyntaxChecker checker(EKsonType::Node, limit);
            EXPECT_EQ(Feed(&checker, tokens), "Depth limit exceeded while parsing KSON") << tokens << " " << limit;
        }
    }
    {
        // Closing must lower the level: the row opens four containers but never more than two at
        // once. Without the decrement the third opening, "{", would reach the limit of 3.
        TKsonSyntaxChecker checker(EKsonType::Node, 3);
        EXPECT_EQ(Feed(&checker, "<s=[i]>{s=[]}"), "ok");
        EXPECT_EQ(checker.GetNestingLevel(), 0u);
    }
    // Deeper than the 16 states kept inline.
    {
        TKsonSyntaxChecker checker(EKsonType::Node, 256);
        std::string tokens;
        // Each round leaves a map and a list open, while its attribute map closes again, so 40
        // rounds end at level 80, well under 256.
        for (int i = 0; i < 40; ++i) {
            tokens += "{s=<s=i>[";
        }
        tokens += "i";
        for (int i = 0; i < 40; ++i) {
            tokens += "]}";
        }
        EXPECT_EQ(Feed(&checker, tokens), "ok");
    }
    // The int limit is converted to unsigned: -1 wraps to 2^32 - 1, which acts as practically no
    // limit, while 2^30 and 256 come back unchanged.
    EXPECT_EQ(TKsonSyntaxChecker(EKsonType::Node, -1).GetNestingLevelLimit(), 4294967295u);
    EXPECT_EQ(TKsonSyntaxChecker(EKsonType::Node, 1 << 30).GetNestingLevelLimit(), 1u << 30);
    EXPECT_EQ(TKsonSyntaxChecker(EKsonType::Node, 256).GetNestingLevelLimit(), 256u);
}

TEST(TKsonSyntaxCheckerTest, StateExpectationStrings)
{
    // Rows stand in the order of the enum, because the loop below compares each position with the
    // state's numeric value.
    std::vector<std::pair<EKsonState, TStringBuf>> cases = {
        {EKsonState::Terminated, "no further tokens (kson is completed)"},
        {EKsonState::ExpectValue, "value"},
        {EKsonState::ExpectAttributelessValue, "value"},
        {EKsonState::InsideListFragmentExpectAttributelessValue, "value"},
        {EKsonState::InsideListFragmentExpectValue, "value"},
        {EKsonState::InsideListFragmentExpectSeparator, ";"},
        {EKsonState::InsideMapFragmentExpectKey, "key"},
        {EKsonState::InsideMapFragmentExpectEquality, "="},
        {EKsonState::InsideMapFragmentExpectAttributelessValue, "value"},
        {EKsonState::InsideMapFragmentExpectValue, "value"},
        {EKsonState::InsideMapFragmentExpectSeparator, ";"},
        {EKsonState::InsideMapExpectKey, "key"},
        {EKsonState::InsideMapExpectEquality, "="},
        {EKsonState::InsideMapExpectAttributelessValue, "value"},
        {EKsonState::InsideMapExpectValue, "value"},
        {EKsonState::InsideMapExpectSeparator, ";"},
        {EKsonState::InsideAttributeMapExpectKey, "attribute key"},
        {EKsonState::InsideAttributeMapExpectEquality, "="},
        {EKsonState::InsideAttributeMapExpectAttributelessValue, "value"},
        {EKsonState::InsideAttributeMapExpectValue, "value"},
        {EKsonState::InsideAttributeMapExpectSeparator, ";"},
        {EKsonState::InsideListExpectAttributelessValue, "value"},
        {EKsonState::InsideListExpectValue, "value"},
        {EKsonState::InsideListExpectSeparator, ";"},
    };
    // A state added to the enum fails here until it gets a row. With the position check below, no
    // state can be missing or listed twice.
    ASSERT_EQ(cases.size(), TEnumTraits<EKsonState>::DomainSize);
    for (size_t index = 0; index < cases.size(); ++index) {
        EXPECT_EQ(static_cast<size_t>(cases[index].first), index);
        EXPECT_EQ(TKsonSyntaxChecker::StateExpectationString(cases[index].first), cases[index].second);
    }
}

////////////////////////////////////////////////////////////////////////////////

} // namespace
} // namespace NZR::NKson::NDetail
