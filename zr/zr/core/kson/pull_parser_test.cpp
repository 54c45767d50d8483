/*
 * Drives the pull parser from outside and compares what it hands out, as text, with expected
 * lists. Input reaches the parser either in one piece or through an input that cuts it into blocks
 * of a chosen size, since results must not depend on where a block ends. The table-driven cases at
 * the top cover grammar and tokens through PullAll; the later tests hold a parser themselves to
 * check state that lives between calls: bytes consumed, nesting depth, error position, active
 * recording. Errors from Next arrive wrapped in an outer error that carries the position, while
 * traversals and skips throw theirs bare, so the tests look for messages at different levels.
 * Misuse that must end the process is tested last.
 */
#include "pull_parser.h"
#include "pull_parser_test_helpers.h"

#include <gtest/gtest.h>

#include <util/stream/mem.h>
#include <util/stream/str.h>
#include <util/string/escape.h>

#include <string>
#include <vector>
#include <zr/zr/core/ktree/attributes.h>

namespace NZR::NKson {
namespace {

using namespace NTesting;
using TItems = std::vector<std::string>;

////////////////////////////////////////////////////////////////////////////////

struct TPullCase
{
    // A std::string and not a char pointer, because several cases hold NUL bytes; those are built
    // with an explicit length, or the literal would be cut at the first NUL.
    std::string Input;
    // Selects the grammar at the top level, so the same bytes may pass or fail: "1;" ends normally
    // as a list fragment but is an error as a node.
    EKsonType Type;
    // The rendered items in order. The last entry is "EndOfStream" or "error: " with the innermost
    // message; items read before a failure stay in the list.
    TItems Expected;
};

// Every case is read whole and split into blocks of 1, 2 and 7 bytes: the items (and
// the innermost error message) must not depend on where blocks end.
class TPullItemsTest
    : public ::testing::TestWithParam<TPullCase>
{ };

// gtest finds this by argument-dependent lookup when it prints a parameter. The input is escaped
// because many cases contain NUL, control or non-ASCII bytes that would garble the test log.
void PrintTo(const TPullCase& testCase, std::ostream* out)
{
    *out << EscapeC(TString(testCase.Input));
}

// gtest accepts only letters, digits and underscores in these suffixes and needs them unique,
// which the inputs themselves cannot offer. The index does, but inserting a case in the middle
// renumbers the ones behind it.
std::string CaseIndex(const ::testing::TestParamInfo<TPullCase>& info)
{
    // The index restarts at 0 in each instantiation; the Grammar and Tokens prefixes keep the full
    // test names apart.
    return std::to_string(info.index);
}

TEST_P(TPullItemsTest, SameItemsForEveryBlockSize)
{
    const auto& param = GetParam();
    // The first size is larger than every input, so it gives the unsplit reading. Size 1 puts a
    // block end inside every token longer than one byte, including escapes, varints and the eight
    // bytes of a double; 2 and 7 vary which bytes share a block.
    for (size_t blockSize : {size_t(1) << 20, size_t(1), size_t(2), size_t(7)}) {
        // EXPECT and not ASSERT, so one run shows all the block sizes that fail, each named in the
        // message.
        EXPECT_EQ(PullAll(param.Input, param.Type, blockSize), param.Expected)
            << "block size " << blockSize;
    }
}

// Long enough for two effects at once: 120 digits overflow Int64, and the text exceeds the 100
// characters that the error message quotes before it truncates.
const std::string LongNumber(120, '7');

// Structure rather than tokens. One trailing ";" is accepted before a closing bracket or at the
// end of a fragment, but "[;]" fails because a value must come first. Items already delivered
// precede an error: "{a 1}" yields BeginMap and S:a before the missing "=" is reported. A NUL byte
// counts as the end of input, so it completes "1\0;" as a node, while in "[1;\0 2]" the list is
// still open and the end is unexpected. Keys must be strings, whatever the kind of map.
INSTANTIATE_TEST_SUITE_P(Grammar, TPullItemsTest, ::testing::Values(TPullCase{"<a=1>{b=[%true;x];c=#}", EKsonType::Node, {"BeginAttributes", "S:a", "I:1", "EndAttributes", "BeginMap", "S:b", "BeginList", "B:true", "S:x", "EndList", "S:c", "EntityValue", "EndMap", "EndOfStream"}}, TPullCase{"1;a;[]", EKsonType::ListFragment, {"I:1", "S:a", "BeginList", "EndList", "EndOfStream"}}, TPullCase{"1;a;[];", EKsonType::ListFragment, {"I:1", "S:a", "BeginList", "EndList", "EndOfStream"}}, TPullCase{"a=1;b=<x=%false>2u", EKsonType::MapFragment, {"S:a", "I:1", "S:b", "BeginAttributes", "S:x", "B:false", "EndAttributes", "U:2", "EndOfStream"}}, TPullCase{"", EKsonType::ListFragment, {"EndOfStream"}}, TPullCase{"", EKsonType::MapFragment, {"EndOfStream"}}, TPullCase{"", EKsonType::Node, {"error: Unexpected \"finish\", expected \"value\""}}, TPullCase{"1 2", EKsonType::Node, {"I:1", "error: Unexpected \"value\", expected \"no further tokens (kson is completed)\""}}, TPullCase{"   7   ", EKsonType::Node, {"I:7", "EndOfStream"}}, TPullCase{"1;", EKsonType::Node, {"I:1", "error: Unexpected \";\", expected \"no further tokens (kson is completed)\"; maybe you should use kson_type = \"list_fragment\""}}, TPullCase{"{1=2}", EKsonType::Node, {"BeginMap", "error: Cannot parse key of map; expected \"string\" got \"Int64Value\""}}, TPullCase{"1=2", EKsonType::MapFragment, {"error: Cannot parse key of map fragment; expected string got \"Int64Value\""}}, TPullCase{"<%true=2>1", EKsonType::Node, {"BeginAttributes", "error: Cannot parse key of attribute map; expected \"string\" got \"BooleanValue\""}}, TPullCase{"a=1;b", EKsonType::MapFragment, {"S:a", "I:1", "S:b", "error: Unexpected \"finish\", expected \"=\""}}, TPullCase{"a=", EKsonType::MapFragment, {"S:a", "error: Unexpected \"finish\", expected \"value\""}}, TPullCase{"a=1;", EKsonType::MapFragment, {"S:a", "I:1", "EndOfStream"}}, TPullCase{"<a=1>", EKsonType::ListFragment, {"BeginAttributes", "S:a", "I:1", "EndAttributes", "error: Unexpected \"finish\", expected \"value\""}}, TPullCase{"<a=1><b=2>3", EKsonType::Node, {"BeginAttributes", "S:a", "I:1", "EndAttributes", "error: Value cannot have several attribute maps"}}, TPullCase{"[1;2;]", EKsonType::Node, {"BeginList", "I:1", "I:2", "EndList", "EndOfStream"}}, TPullCase{"{a=1;}", EKsonType::Node, {"BeginMap", "S:a", "I:1", "EndMap", "EndOfStream"}}, TPullCase{"<a=1;>#", EKsonType::Node, {"BeginAttributes", "S:a", "I:1", "EndAttributes", "EntityValue", "EndOfStream"}}, TPullCase{"<>#", EKsonType::Node, {"BeginAttributes", "EndAttributes", "EntityValue", "EndOfStream"}}, TPullCase{"[;]", EKsonType::Node, {"BeginList", "error: Unexpected \";\", expected \"value\""}}, TPullCase{"{a 1}", EKsonType::Node, {"BeginMap", "S:a", "error: Unexpected \"value\", expected \"=\""}}, TPullCase{"[1}", EKsonType::Node, {"BeginList", "I:1", "error: Unexpected \"}\", expected \";\""}}, TPullCase{"{a=1]", EKsonType::Node, {"BeginMap", "S:a", "I:1", "error: Unexpected \"]\", expected \";\""}}, TPullCase{"{a=1>", EKsonType::Node, {"BeginMap", "S:a", "I:1", "error: Unexpected \">\", expected \";\""}}, TPullCase{"{[", EKsonType::Node, {"BeginMap", "error: Unexpected \"[\", expected \"key\""}}, TPullCase{"<{", EKsonType::Node, {"BeginAttributes", "error: Unexpected \"{\", expected \"attribute key\""}}, TPullCase{"1 <", EKsonType::Node, {"I:1", "error: Unexpected \"<\", expected \"no further tokens (kson is completed)\""}}, TPullCase{"=", EKsonType::Node, {"error: Unexpected \"=\", expected \"value\""}}, TPullCase{std::string("\0", 1), EKsonType::Node, {"error: Unexpected \"finish\", expected \"value\""}}, TPullCase{std::string("1;\0garbage", 10), EKsonType::ListFragment, {"I:1", "EndOfStream"}}, TPullCase{std::string("1;\0 \0\n", 6), EKsonType::ListFragment, {"I:1", "EndOfStream"}}, TPullCase{std::string("[1]\0]", 5), EKsonType::Node, {"BeginList", "I:1", "EndList", "EndOfStream"}}, TPullCase{std::string("1\0;", 3), EKsonType::Node, {"I:1", "EndOfStream"}}, TPullCase{std::string("a=1\0b=2", 7), EKsonType::MapFragment, {"S:a", "I:1", "EndOfStream"}}, TPullCase{std::string("[1;\0 2]", 7), EKsonType::Node, {"BeginList", "I:1", "error: Unexpected \"finish\", expected \"value\""}}, TPullCase{std::string("\x02\x04;7", 4), EKsonType::ListFragment, {"I:2", "I:7", "EndOfStream"}}), CaseIndex);

// Tokens one by one. Signed binary integers and string lengths are zigzag varints: AC 02 is 44 + 2
// * 128 = 300, which decodes to 150, and a length byte 06 means 3 while 01 means -1 and is
// refused. The unsigned form has no zigzag, so nine FF bytes and 01 give 2^64 - 1. A %-literal
// ends with its last letter, so "%truex" is true followed by a second value. In text numbers a "u"
// suffix selects Uint64, and "." or "e" selects Double.
INSTANTIATE_TEST_SUITE_P(Tokens, TPullItemsTest, ::testing::Values(
                                                     // Quoted strings and their escapes.
                                                     TPullCase{"\"a\\\\\"", EKsonType::Node, {"S:a\\", "EndOfStream"}}, TPullCase{"\"a\\\"b\"", EKsonType::Node, {"S:a\"b", "EndOfStream"}}, TPullCase{"\"\\x41\\101\\u0041\"", EKsonType::Node, {"S:AAA", "EndOfStream"}}, TPullCase{"\"\\q\"", EKsonType::Node, {"S:q", "EndOfStream"}}, TPullCase{"\"\\x\"", EKsonType::Node, {"S:x", "EndOfStream"}}, TPullCase{"\"\\u12\"", EKsonType::Node, {"S:u12", "EndOfStream"}}, TPullCase{"\"abc", EKsonType::Node, {"error: Premature end of stream"}}, TPullCase{"abc_1-2.3%x;b", EKsonType::ListFragment, {"S:abc_1-2.3%x", "S:b", "EndOfStream"}},
                                                     // Binary scalars.
                                                     TPullCase{std::string("\x01\x01", 2), EKsonType::Node, {"error: Negative binary string literal length -1"}}, TPullCase{std::string("\x01\x00", 2), EKsonType::Node, {"S:", "EndOfStream"}}, TPullCase{std::string("\x01\x06xyz", 5), EKsonType::Node, {"S:xyz", "EndOfStream"}}, TPullCase{std::string("\x01\x08xyz", 5), EKsonType::Node, {"error: Premature end of stream"}}, TPullCase{std::string("\x02\x01", 2), EKsonType::Node, {"I:-1", "EndOfStream"}}, TPullCase{std::string("\x02\x02", 2), EKsonType::Node, {"I:1", "EndOfStream"}}, TPullCase{std::string("\x02\xAC\x02", 3), EKsonType::Node, {"I:150", "EndOfStream"}}, TPullCase{std::string("\x06\xFF\xFF\xFF\xFF\xFF\xFF\xFF\xFF\xFF\x01", 11), EKsonType::Node, {"U:18446744073709551615", "EndOfStream"}}, TPullCase{std::string("\x06\xFF\xFF\xFF\xFF\xFF\xFF\xFF\xFF\xFF\xFF", 11), EKsonType::Node, {"error: Error parsing varint value"}}, TPullCase{std::string("\x06\xFF\xFF", 3), EKsonType::Node, {"error: Premature end of stream"}}, TPullCase{std::string("\x03\x00\x00\x00\x00\x00\x00\xF0\x3F", 9), EKsonType::Node, {"D:1", "EndOfStream"}}, TPullCase{std::string("\x03\x00\x00\x00", 4), EKsonType::Node, {"error: Premature end of stream"}}, TPullCase{std::string("[\x04;\x05]", 5), EKsonType::Node, {"BeginList", "B:false", "B:true", "EndList", "EndOfStream"}},
                                                     // %-literals.
                                                     TPullCase{"[%true;%false;%nan;%inf;%+inf;%-inf]", EKsonType::Node, {"BeginList", "B:true", "B:false", "D:nan", "D:inf", "D:inf", "D:-inf", "EndList", "EndOfStream"}}, TPullCase{"%tru", EKsonType::Node, {"error: Premature end of stream"}}, TPullCase{"%trux", EKsonType::Node, {"error: Failed to parse Boolean literal \"trux\""}}, TPullCase{"%-inx", EKsonType::Node, {"error: Incorrect %-literal prefix \"-inx\", expected \"-inf\""}}, TPullCase{"%x", EKsonType::Node, {"error: Incorrect %-literal prefix: \"x\""}}, TPullCase{"%", EKsonType::Node, {"error: Premature end of stream"}}, TPullCase{"%truex", EKsonType::Node, {"B:true", "error: Unexpected \"value\", expected \"no further tokens (kson is completed)\""}},
                                                     // Numbers.
                                                     TPullCase{"1u", EKsonType::Node, {"U:1", "EndOfStream"}}, TPullCase{"123u", EKsonType::Node, {"U:123", "EndOfStream"}}, TPullCase{"-5", EKsonType::Node, {"I:-5", "EndOfStream"}}, TPullCase{"+5", EKsonType::Node, {"I:5", "EndOfStream"}}, TPullCase{"+5u", EKsonType::Node, {"U:5", "EndOfStream"}}, TPullCase{"-0", EKsonType::Node, {"I:0", "EndOfStream"}}, TPullCase{"999999999999999999", EKsonType::Node, {"I:999999999999999999", "EndOfStream"}}, TPullCase{"-999999999999999999", EKsonType::Node, {"I:-999999999999999999", "EndOfStream"}}, TPullCase{"1000000000000000000", EKsonType::Node, {"I:1000000000000000000", "EndOfStream"}}, TPullCase{"9223372036854775807", EKsonType::Node, {"I:9223372036854775807", "EndOfStream"}}, TPullCase{"-9223372036854775808", EKsonType::Node, {"I:-9223372036854775808", "EndOfStream"}}, TPullCase{"18446744073709551615u", EKsonType::Node, {"U:18446744073709551615", "EndOfStream"}}, TPullCase{"1e3", EKsonType::Node, {"D:1000", "EndOfStream"}}, TPullCase{"1.5", EKsonType::Node, {"D:1.5", "EndOfStream"}}, TPullCase{"12x", EKsonType::Node, {"error: Unexpected \"x\" in numeric literal"}}, TPullCase{"12;", EKsonType::ListFragment, {"I:12", "EndOfStream"}},
                                                     // Bytes that start no token.
                                                     TPullCase{".5", EKsonType::Node, {"error: Unexpected \".\" while parsing node"}}, TPullCase{":", EKsonType::Node, {"error: Unexpected \":\" while parsing node"}}, TPullCase{",", EKsonType::Node, {"error: Unexpected \",\" while parsing node"}}, TPullCase{"~", EKsonType::Node, {"error: Unexpected \"~\" while parsing node"}}, TPullCase{"\x80", EKsonType::Node, {"error: Unexpected \"\\x80\" while parsing node"}}, TPullCase{"[!a]", EKsonType::Node, {"BeginList", "error: Unexpected \"!\" while parsing node"}}),
    CaseIndex);

////////////////////////////////////////////////////////////////////////////////

// Number conversion failures: the literal error names the token kind and the whole
// text, and carries the conversion failure as its inner error.
TEST(TPullParserTest, NumberConversionFailures)
{
    struct TCase
    {
        std::string Input;
        // The message of the literal error, which sits one level below the error that Next throws.
        std::string Message;
    };
    // The limits are missed by one: 18446744073709551616 is 2^64 and 9223372036854775808 is 2^63.
    // "1-2" and "1.5.5" show that the whole run of number characters is collected first and
    // converted afterwards, so the error quotes all of it. In "1u.5" the dot outweighs the "u",
    // and the literal is reported as a Double.
    std::vector<TCase> cases = {
        {"-1u", "Failed to parse Uint64 literal \"-1u\""},
        {"18446744073709551616u", "Failed to parse Uint64 literal \"18446744073709551616u\""},
        {"9223372036854775808", "Failed to parse Int64 literal \"9223372036854775808\""},
        {"1-2", "Failed to parse Int64 literal \"1-2\""},
        {"1.5.5", "Failed to parse Double literal \"1.5.5\""},
        {"1u.5", "Failed to parse Double literal \"1u.5\""},
        {LongNumber, "Failed to parse Int64 literal \"" + LongNumber.substr(0, 100) + "...<literal truncated>\""},
    };
    for (const auto& testCase : cases) {
        // The memory input only refers to the bytes of the string, so the string must outlive the
        // parser; here it belongs to the vector of cases.
        TMemoryInput input(testCase.Input);
        TKsonPullParser parser(&input, EKsonType::Node);
        try {
            parser.Next();
            // Reached only when Next returns without throwing. It is a non-fatal failure, so the
            // remaining cases still run.
            ADD_FAILURE() << testCase.Input;
        } catch (const TErrorException& ex) {
            const auto& error = ex.Error();
            EXPECT_EQ(error.GetMessage(), "Error occurred while parsing KSON");
            // Must be an ASSERT, because the next line takes element 0. The chain is the outer
            // parse error, then the literal error, then the conversion failure.
            ASSERT_EQ(error.InnerErrors().size(), 1u);
            const auto& literalError = error.InnerErrors()[0];
            EXPECT_EQ(literalError.GetMessage(), testCase.Message) << testCase.Input;
            EXPECT_EQ(literalError.InnerErrors().size(), 1u) << testCase.Input;
            // The literal error itself has no attributes; offset and context are put on the outer
            // error, as the ErrorAttributes test checks.
            EXPECT_TRUE(literalError.Attributes().ListKeys().empty());
        }
    }
}

TEST(TPullParserTest, EndOfStreamRepeatsWithoutAskingTheInputAgain)
{
    // Blocks of two bytes give "  " and "7 ", so both the blanks before the number and the one
    // after it have to be passed on the way to the end.
    TChunkedInput input("  7 ", 2);
    TKsonPullParser parser(&input, EKsonType::Node);
    EXPECT_EQ(RenderItem(parser.Next()), "I:7");
    EXPECT_EQ(RenderItem(parser.Next()), "EndOfStream");
    // Counted after the first EndOfStream, since finding the end may itself take a call to the
    // input. From here on the number must stay the same.
    int calls = input.NextCalls;
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(RenderItem(parser.Next()), "EndOfStream");
    }
    EXPECT_EQ(input.NextCalls, calls);
}

// A NUL byte where a token may begin is the end of the input: it stays unconsumed, and
// neither the bytes after it in its block nor later blocks are read.
TEST(TPullParserTest, NulByteEndsTheInput)
{
    // The NUL lies at offset 2 and the explicit length of 11 keeps the bytes behind it. If the
    // parser read on, "garbage" would show up as another item.
    const std::string text("1;\0garbage]", 11);
    for (size_t blockSize : {size_t(1), size_t(3), text.size()}) {
        TChunkedInput input(text, blockSize);
        TKsonPullParser parser(&input, EKsonType::ListFragment);
        EXPECT_EQ(RenderItem(parser.Next()), "I:1");
        for (int i = 0; i < 3; ++i) {
            EXPECT_EQ(RenderItem(parser.Next()), "EndOfStream");
        }
        // Only "1;" is counted. The NUL is seen again by each further Next, yet never adds to the
        // size.
        EXPECT_EQ(parser.GetTotalReadSize(), 2u);
        // Rounds 3 / blockSize up: the blocks needed to reach the third byte, the NUL. That is 3
        // calls for size 1, and one call for sizes 3 and 11.
        EXPECT_EQ(input.NextCalls, static_cast<int>((2 + blockSize) / blockSize)) << blockSize;
    }
}

TEST(TPullParserTest, TotalReadSize)
{
    {
        TMemoryInput input("1;2");
        TKsonPullParser parser(&input, EKsonType::ListFragment);
        // Creating the parser consumes nothing.
        EXPECT_EQ(parser.GetTotalReadSize(), 0u);
        parser.Next();
        // The ";" after the number was only looked at.
        EXPECT_EQ(parser.GetTotalReadSize(), 1u);
        // This call takes the separator left over from before and then the "2", so the size grows
        // by two, from 1 to 3.
        parser.Next();
        EXPECT_EQ(parser.GetTotalReadSize(), 3u);
    }
    {
        // An empty fragment is valid, and reaching its end counts no bytes.
        TMemoryInput input("");
        TKsonPullParser parser(&input, EKsonType::ListFragment);
        EXPECT_EQ(parser.Next().GetType(), EKsonItemType::EndOfStream);
        EXPECT_EQ(parser.GetTotalReadSize(), 0u);
    }
}

TEST(TPullParserTest, BinaryStringIsViewOfBlockOnlyWhenWhollyInside)
{
    // One marker byte and one length byte, 06 for length 3, so the payload starts at offset 2.
    std::string data("\x01\x06xyz", 5);
    {
        TMemoryInput input(data);
        TKsonPullParser parser(&input, EKsonType::Node);
        auto item = parser.Next();
        // Comparing pointers, not text, proves that the payload was not copied when the whole
        // string lies in one block.
        EXPECT_EQ(item.UncheckedAsString().data(), data.data() + 2);
    }
    {
        // Blocks of three cut the payload after "x", so no single block holds "xyz" and the parser
        // has to join the parts in memory of its own.
        TChunkedInput input(data, 3);
        TKsonPullParser parser(&input, EKsonType::Node);
        auto item = parser.Next();
        EXPECT_EQ(item.UncheckedAsString(), "xyz");
        // The view must point outside the source string. The item is used before the next read, as
        // its view would not outlast one.
        EXPECT_FALSE(item.UncheckedAsString().data() >= data.data() && item.UncheckedAsString().data() < data.data() + data.size());
    }
}

TEST(TPullParserTest, StringsOf4GiBAreRejected)
{
    // The view is never read: only its length is looked at.
    static const char byte = 'x';
    // The visitor is called directly, so that the limit can be tested without producing 4 GiB of
    // input.
    NDetail::TKsonItemCreatingVisitor visitor;
    auto item = visitor.OnString(TStringBuf(&byte, 1));
    EXPECT_EQ(item.UncheckedAsString(), "x");
    // Held in 64 bits so that adding one below gives 4294967296 and does not wrap to 0.
    uint64_t largest = std::numeric_limits<uint32_t>::max();
    EXPECT_EQ(visitor.OnString(TStringBuf(&byte, largest)).UncheckedAsString().size(), largest);
    // TKsonItem stores the length in 32 bits, where 4294967296 would become 0. The visitor
    // therefore has to throw before it builds the item.
    EXPECT_THROW(visitor.OnString(TStringBuf(&byte, largest + 1)), TErrorException);
}

////////////////////////////////////////////////////////////////////////////////

struct TDepthCase
{
    std::string Input;
    // The depth that may not be reached: at most Limit - 1 brackets can be open at once, so
    // "[[1]]" passes with 3 and "[[[1]]]" does not.
    int Limit;
    bool Ok;
};

TEST(TPullParserTest, NestingLimit)
{
    // All three bracket kinds count alike, and a scalar needs no level. In "<a=<b=1>2>3" the inner
    // attribute map opens while the outer one is open, which makes two levels: too many for limit
    // 2, fine for 3.
    std::vector<TDepthCase> cases = {
        {"[[1]]", 3, true},
        {"[[[1]]]", 3, false},
        {"[]", 1, false},
        {"{}", 1, false},
        {"<>1", 1, false},
        {"1", 1, true},
        {"[]", 0, false},
        {"<a=<b=1>2>3", 2, false},
        {"<a=<b=1>2>3", 3, true},
        // The map behind an attribute map opens at the level the attribute map had.
        {"<a=1>[[1]]", 3, true},
    };
    for (const auto& testCase : cases) {
        // The large block size keeps each input in one piece, so only the limit varies here.
        auto items = PullAll(testCase.Input, EKsonType::Node, 1 << 20, testCase.Limit);
        bool ok = items.back() == "EndOfStream";
        EXPECT_EQ(ok, testCase.Ok) << testCase.Input << " limit " << testCase.Limit;
        if (!ok) {
            EXPECT_EQ(items.back(), "error: Depth limit exceeded while parsing KSON") << testCase.Input;
        }
    }

    TMemoryInput input("[[[1]]]");
    TKsonPullParser parser(&input, EKsonType::Node, 3);
    // These two calls take the first two brackets, at depths 1 and 2. The third bracket would
    // reach the limit of 3.
    parser.Next();
    parser.Next();
    try {
        parser.Next();
        FAIL();
    } catch (const TErrorException& ex) {
        // The limit is stored on the inner error and the position on the outer one. The "u" shows
        // an unsigned attribute. Offset 3 means the bracket that was refused is already counted as
        // consumed.
        EXPECT_EQ(AttributeText(ex.Error().InnerErrors()[0], "limit"), "3u");
        EXPECT_EQ(AttributeText(ex.Error(), "offset"), "3");
    }
}

// Limits above any default are kept as given, and the error names the limit applied.
TEST(TPullParserTest, LargeAndNegativeNestingLimitsAreKept)
{
    // Builds balanced lists, so a document that stays under the limit parses to its end and the
    // limit is the only possible cause of an error.
    auto nested = [](int depth) {
        return std::string(depth, '[') + std::string(depth, ']');
    };
    // Returns the limit named by the inner error, or "none" when the whole document was read.
    auto limitError = [](const std::string& data, int limit) -> std::string {
        TMemoryInput input(data);
        TKsonPullParser parser(&input, EKsonType::Node, limit);
        try {
            // The body is empty because the condition does the work: each test of it reads one
            // item.
            while (parser.Next().GetType() != EKsonItemType::EndOfStream) {
            }
        } catch (const TErrorException& ex) {
            return AttributeText(ex.Error().InnerErrors()[0], "limit");
        }
        return "none";
    };
    // With limit 10000, 9999 levels pass and 10000 fail, the same off-by-one rule as for small
    // limits.
    EXPECT_EQ(limitError(nested(9999), 10000), "none");
    EXPECT_EQ(limitError(nested(10000), 10000), "10000u");
    // A negative limit is not clamped to zero or to a default: even 100000 levels pass.
    EXPECT_EQ(limitError(nested(100000), -1), "none");
    EXPECT_EQ(limitError(nested(256), 256), "256u");
}

////////////////////////////////////////////////////////////////////////////////

struct TContextCase
{
    std::string Input;
    EKsonType Type;
    // Decides whether the bytes before the checkpoint lie in the current block or have to come
    // from an earlier one.
    size_t BlockSize;
    // The Next calls that must succeed first. They fix the checkpoint, the position where the
    // failing Next starts, around which the context is built.
    int ItemsBeforeError;
    // Bytes consumed when the error was raised, which may lie beyond the checkpoint.
    std::string Offset;
    std::string Context;
    // Where the checkpoint lies in the context, counted in bytes before escaping. In the last case
    // it is 5, although the escaped text in front of the marker is 8 characters long.
    std::string ContextPos;
    // The context with the marker inserted at the checkpoint, hence before the separator that the
    // failing Next began with, not before the offending byte.
    std::string MarkedContext;
};

TEST(TPullParserTest, ErrorAttributes)
{
    // Makes the input longer than the 64 bytes of context, so that the cut at the end can be seen.
    std::string longTail(80, 'b');
    // Two kinds of failure differ in their offset. A misplaced "}" is a token and has been
    // consumed, so "[1;2;}" reports 6. A byte that starts no token, such as ":", is only looked
    // at: after 20 letters and ";" the offset is 21. The context in that case takes 10 bytes
    // before the checkpoint at 20 and 54 from it on, 64 in total.
    std::vector<TContextCase> cases = {
        // The checkpoint lies 4 bytes into the only block.
        {"[1;2;}", EKsonType::Node, 1 << 20, 3, "6", "[1;2;}", "4u", "[1;2  ERROR>>>  ;}"},
        // A failure in the first Next: the first 64 bytes, position 0.
        {"}" + longTail, EKsonType::Node, 1 << 20, 0, "1", "}" + longTail.substr(0, 63), "0u",
            "  ERROR>>>  }" + longTail.substr(0, 63)},
        // The checkpoint 20 bytes into its block: the context starts 10 bytes before it.
        {std::string(20, 'a') + ";:" + longTail, EKsonType::ListFragment, 1 << 20, 1, "21",
            std::string(10, 'a') + ";:" + longTail.substr(0, 52), "10u",
            std::string(10, 'a') + "  ERROR>>>  ;:" + longTail.substr(0, 52)},
        // The checkpoint 2 bytes into its block: 8 bytes come from the earlier block.
        {std::string(12, 'a') + ";:bbbbbb", EKsonType::ListFragment, 10, 1, "13",
            std::string(10, 'a') + ";:bbbbbb", "10u", std::string(10, 'a') + "  ERROR>>>  ;:bbbbbb"},
        // Bytes that need escaping.
        {"[\"\\n\";\x81]", EKsonType::Node, 1 << 20, 2, "6", "[\\\"\\\\n\\\";\\x81]", "5u",
            "[\\\"\\\\n\\\"  ERROR>>>  ;\\x81]"},
    };
    for (const auto& testCase : cases) {
        TChunkedInput input(testCase.Input, testCase.BlockSize);
        TKsonPullParser parser(&input, testCase.Type);
        // After this loop the parser stands at the checkpoint. With no iterations the failing call
        // is the first one, and the context position is 0.
        for (int i = 0; i < testCase.ItemsBeforeError; ++i) {
            parser.Next();
        }
        try {
            parser.Next();
            ADD_FAILURE() << testCase.Input;
        } catch (const TErrorException& ex) {
            const auto& error = ex.Error();
            EXPECT_EQ(error.GetMessage(), "Error occurred while parsing KSON");
            EXPECT_EQ(AttributeText(error, "offset"), testCase.Offset) << testCase.Input;
            EXPECT_EQ(AttributeText(error, "context"), testCase.Context) << testCase.Input;
            EXPECT_EQ(AttributeText(error, "context_pos"), testCase.ContextPos) << testCase.Input;
            EXPECT_EQ(AttributeText(error, "marked_context"), testCase.MarkedContext) << testCase.Input;
        }
    }
}

// When the checkpoint's block is left before the error, the context starts before the
// checkpoint and runs on into the following blocks.
TEST(TPullParserTest, ErrorContextAcrossBlocks)
{
    // An unclosed string that brings the text to 34 bytes. In blocks of 8 the failing call starts
    // in the first block and runs out of input in the fifth, so the context has to be kept while
    // blocks are replaced.
    std::string text = "[1;\"" + std::string(30, 's');
    TChunkedInput input(text, 8);
    TKsonPullParser parser(&input, EKsonType::Node);
    parser.Next();
    parser.Next();
    try {
        parser.Next();
        FAIL();
    } catch (const TErrorException& ex) {
        EXPECT_EQ(InnermostMessage(ex.Error()), "Premature end of stream");
        // All 34 bytes were consumed looking for the closing quote.
        EXPECT_EQ(AttributeText(ex.Error().InnerErrors()[0], "offset"), "34");
        // The failed Next began at offset 2, just after "1".
        EXPECT_EQ(AttributeText(ex.Error(), "context_pos"), "2u");
        // The text is shorter than 64 bytes and the checkpoint less than 10 bytes from its start,
        // so the context is the entire input, escaped because of the quote in it.
        EXPECT_EQ(AttributeText(ex.Error(), "context"), std::string(EscapeC(TString(text))));
    }
}

////////////////////////////////////////////////////////////////////////////////

TEST(TPullParserTest, RecordingTakesExactlyTheConsumedBytes)
{
    // With small blocks the recorded range spans several of them, and the pieces must join without
    // gaps or repeats.
    for (size_t blockSize : {size_t(1) << 20, size_t(1), size_t(3)}) {
        TChunkedInput input("1; 22 ;3", blockSize);
        TKsonPullParser parser(&input, EKsonType::ListFragment);
        EXPECT_EQ(RenderItem(parser.Next()), "I:1");
        TStringStream out;
        // Recording begins at the current position, just behind the "1", not at the start of the
        // next token.
        parser.StartRecording(&out);
        EXPECT_EQ(RenderItem(parser.Next()), "I:22");
        parser.FinishRecording();
        // The separator and the blank in front of 22 were consumed by the recorded Next and belong
        // to the result; the blank behind it was not and is left out.
        EXPECT_EQ(out.Str(), "; 22") << blockSize;
        EXPECT_EQ(RenderItem(parser.Next()), "I:3");
        // Reading on after FinishRecording must not add to the output.
        EXPECT_EQ(out.Str(), "; 22");
    }
}

TEST(TPullParserTest, RecordingStartedBeforeTheFirstBlock)
{
    TChunkedInput input(" [1]", 2);
    TKsonPullParser parser(&input, EKsonType::Node);
    TStringStream out;
    // No block has been fetched yet. The recording still has to catch the leading blank, which the
    // first Next passes over before the bracket.
    parser.StartRecording(&out);
    auto item = parser.Next();
    // Consumes the rest of the list, so the recording ends exactly behind the closing bracket, in
    // the second block.
    parser.SkipComplexValue(item);
    parser.FinishRecording();
    EXPECT_EQ(out.Str(), " [1]");
}

TEST(TPullParserTest, CancelledRecordingKeepsFinishedBlocks)
{
    // The blocks are "1;", "23", "45" and ";6". The number ends at a block border, so the parser
    // has to fetch ";6" to know that no digit follows.
    TChunkedInput input("1;2345;6", 2);
    TKsonPullParser parser(&input, EKsonType::ListFragment);
    parser.Next();
    TStringStream out;
    parser.StartRecording(&out);
    EXPECT_EQ(RenderItem(parser.Next()), "I:2345");
    parser.CancelRecording();
    // Cancelling does not take back what was written when earlier blocks were left: the rest of
    // the first block, then "23" and "45".
    EXPECT_EQ(out.Str(), ";2345");
    EXPECT_EQ(RenderItem(parser.Next()), "I:6");
    EXPECT_EQ(out.Str(), ";2345");
}

////////////////////////////////////////////////////////////////////////////////

//! Records the traversal events as text.
class TEventRecorder
{
public:
    std::vector<std::string> Events;

    void OnBeginAttributes() { Events.push_back("<"); }
    void OnEndAttributes() { Events.push_back(">"); }
    void OnBeginMap() { Events.push_back("{"); }
    void OnEndMap() { Events.push_back("}"); }
    void OnBeginList() { Events.push_back("["); }
    void OnEndList() { Events.push_back("]"); }
    // Copies the text, because the view may not survive the parser's next read while the events
    // are compared only at the end.
    void OnString(TStringBuf value) { Events.push_back("S:" + std::string(value)); }
    void OnInt64(int64_t value) { Events.push_back("I:" + std::to_string(value)); }
    void OnUint64(uint64_t value) { Events.push_back("U:" + std::to_string(value)); }
    void OnDouble(double value) { Events.push_back("D:" + std::string(Format("%v", value))); }
    void OnBoolean(bool value) { Events.push_back(value ? "B:true" : "B:false"); }
    void OnEntity() { Events.push_back("#"); }
    // None of the traversal cases expects this event, since a traversal stops with the value it
    // was given.
    void OnEndOfStream() { Events.push_back("EOS"); }
    // Equality and separator marks have no item kind, so Next never returns them; only the
    // traversal makes them visible.
    void OnEquality() { Events.push_back("="); }
    void OnSeparator() { Events.push_back(";"); }
};

struct TTraverseCase
{
    std::string Input;
    // When true, the traversal stops behind the closing ">" and leaves the value for the next
    // Next.
    bool StopAfterAttributes;
    // Includes the events delivered before an error, which a consumer has already seen when the
    // exception arrives.
    std::vector<std::string> Events;
    // The item the next Next returns, or the error the traversal throws.
    std::string After;
};

TEST(TPullParserTest, TraversalFromItem)
{
    // A trailing separator is reported like any other, so "[1;[2;3];]" gives a ";" just before the
    // last "]". With StopAfterAttributes false, an attribute map must be followed by its value:
    // "<a=1>" alone reports all its events and then fails at the end of the input.
    std::vector<TTraverseCase> cases = {
        {"<a=1>[b;{c=%true}]", false,
            {"<", "S:a", "=", "I:1", ">", "[", "S:b", ";", "{", "S:c", "=", "B:true", "}", "]"}, "EndOfStream"},
        {"<a=1>[b;{c=%true}]", true, {"<", "S:a", "=", "I:1", ">"}, "BeginList"},
        {"{}", false, {"{", "}"}, "EndOfStream"},
        {"[1;[2;3];]", false, {"[", "I:1", ";", "[", "I:2", ";", "I:3", "]", ";", "]"}, "EndOfStream"},
        {"<a=1> 5", true, {"<", "S:a", "=", "I:1", ">"}, "I:5"},
        {"<a=1> <b=2> 5", false, {"<", "S:a", "=", "I:1", ">"}, "error: Value cannot have several attribute maps"},
        {"<a=1>", false, {"<", "S:a", "=", "I:1", ">"}, "error: Unexpected \"finish\", expected \"value\""},
        {"{a=1;b=[2", false, {"{", "S:a", "=", "I:1", ";", "S:b", "=", "[", "I:2"},
            "error: Unexpected \"finish\", expected \";\""},
        {"{1=2}", false, {"{"}, "error: Cannot parse key of map; expected \"string\" got \"Int64Value\""},
        {"<#=2>x", false, {"<"}, "error: Cannot parse key of attribute map; expected \"string\" got \"EntityValue\""},
        {"[.5]", false, {"["}, "error: Unexpected \".\" while parsing node"},
    };
    for (const auto& testCase : cases) {
        TChunkedInput input(testCase.Input, 3);
        TKsonPullParser parser(&input, EKsonType::Node);
        // The traversal starts from an item already read, so the first recorded event comes from
        // this item and not from the input.
        auto item = parser.Next();
        TEventRecorder recorder;
        std::string after;
        try {
            parser.TraverseComplexValueOrAttributes(&recorder, item, testCase.StopAfterAttributes);
            // Shows where the traversal left the parser. An error raised by this Next would be
            // wrapped and would fail the check for inner errors, so the expected errors have to
            // come from the traversal itself.
            after = RenderItem(parser.Next());
        } catch (const TErrorException& ex) {
            // Traversals do not wrap their errors.
            EXPECT_TRUE(ex.Error().InnerErrors().empty()) << testCase.Input;
            after = "error: " + std::string(ex.Error().GetMessage());
        }
        EXPECT_EQ(recorder.Events, testCase.Events) << testCase.Input;
        EXPECT_EQ(after, testCase.After) << testCase.Input;
    }
}

TEST(TPullParserTest, SkipLeavesTheParserRightAfterTheValue)
{
    struct TCase
    {
        std::string Input;
        std::vector<std::string> Items;
    };
    // Each input is a list fragment; the first item is skipped.
    std::vector<TCase> cases = {
        {"5;6", {"I:6", "EndOfStream"}},
        {"[1;[2];];6", {"I:6", "EndOfStream"}},
        {"<a=[1]>{b=<c=d>[]};6", {"I:6", "EndOfStream"}},
        {"{} ; 6", {"I:6", "EndOfStream"}},
    };
    for (const auto& testCase : cases) {
        TChunkedInput input(testCase.Input, 2);
        TKsonPullParser parser(&input, EKsonType::ListFragment);
        auto item = parser.Next();
        parser.SkipComplexValue(item);
        std::vector<std::string> items;
        // Ends at EndOfStream only; an error would leave the loop as an exception and fail the
        // test.
        while (true) {
            items.push_back(RenderItem(parser.Next()));
            if (items.back() == "EndOfStream") {
                break;
            }
        }
        EXPECT_EQ(items, testCase.Items) << testCase.Input;
    }
}

TEST(TPullParserTest, SkipRespectsTheNestingLimitFromTheTop)
{
    const int limit = 10;
    // One level below the limit and exactly at it. The first Next opens level 1 and the skip opens
    // the rest, so the levels opened before the skip have to count too.
    for (int depth : {limit - 1, limit}) {
        std::string text = std::string(depth, '[') + std::string(depth, ']');
        TMemoryInput input(text);
        TKsonPullParser parser(&input, EKsonType::Node, limit);
        auto item = parser.Next();
        if (depth < limit) {
            parser.SkipComplexValue(item);
            EXPECT_EQ(parser.Next().GetType(), EKsonItemType::EndOfStream);
        } else {
            try {
                parser.SkipComplexValue(item);
                FAIL();
            } catch (const TErrorException& ex) {
                // The message is on the thrown error itself, without the outer error that Next
                // would add.
                EXPECT_EQ(ex.Error().GetMessage(), "Depth limit exceeded while parsing KSON");
                EXPECT_EQ(AttributeText(ex.Error(), "limit"), std::to_string(limit) + "u");
            }
        }
    }
}

TEST(TPullParserTest, SkipAttributesOnAnotherItemReports)
{
    TMemoryInput input("{a=1}");
    TKsonPullParser parser(&input, EKsonType::Node);
    auto item = parser.Next();
    try {
        // The item is a begin_map, so the kind has to be checked before anything is read.
        parser.SkipAttributes(item);
        FAIL();
    } catch (const TErrorException& ex) {
        EXPECT_EQ(
            ex.Error().GetMessage(),
            "Cannot parse \"attributes\": expected \"begin_attributes\", actual \"begin_map\"");
        // The offset is 1 because Next already consumed the "{", while the context position is 0:
        // the checkpoint is still where that Next began.
        EXPECT_EQ(AttributeText(ex.Error(), "offset"), "1");
        EXPECT_EQ(AttributeText(ex.Error(), "context_pos"), "0u");
        EXPECT_EQ(AttributeText(ex.Error(), "context"), "{a=1}");
        EXPECT_EQ(AttributeText(ex.Error(), "marked_context"), "  ERROR>>>  {a=1}");
    }
    // Nothing was consumed.
    EXPECT_EQ(RenderItem(parser.Next()), "S:a");
}

////////////////////////////////////////////////////////////////////////////////

TEST(TPullParserTest, ExpectedItemTypesString)
{
    EXPECT_EQ(CreateExpectedItemTypesString({EKsonItemType::StringValue}), "\"string_value\"");
    // Several kinds are listed in braces, each followed by a comma and a blank, including the last
    // one.
    EXPECT_EQ(
        CreateExpectedItemTypesString({EKsonItemType::Int64Value, EKsonItemType::Uint64Value}),
        "one of the tokens {\"int64_value\", \"uint64_value\", }");
    // The thirteen kinds are numbered 0 to 12, so 13 is the first value without a name and is
    // printed as the type with its number.
    EXPECT_EQ(Format("%v", static_cast<EKsonItemType>(13)), "EKsonItemType(13)");
}

TEST(TPullParserTest, UnexpectedTokenReportEscapesTheDescription)
{
    TMemoryInput input("1");
    TKsonPullParser parser(&input, EKsonType::Node);
    auto item = parser.Next();
    try {
        // The description is escaped before it is placed in quotes, so its own quote and line
        // break cannot break up the message. The error is thrown bare, without an inner error.
        ThrowUnexpectedKsonTokenException("a\"b\n", parser, item, {EKsonItemType::StringValue});
    } catch (const TErrorException& ex) {
        EXPECT_EQ(ex.Error().GetMessage(), "Cannot parse \"a\\\"b\\n\": expected \"string_value\", actual \"int64_value\"");
        EXPECT_TRUE(ex.Error().InnerErrors().empty());
    }
}

////////////////////////////////////////////////////////////////////////////////

} // namespace
} // namespace NZR::NKson

namespace NZR::NKson {
namespace {

using namespace NTesting;

// Misuse by calling code ends the process through the framework's assertion handler.
TEST(TPullParserDeathTest, InvariantFailures)
{
    // EXPECT_DEATH runs the block in a child process and matches the pattern against its error
    // output, where the failed condition appears. A second recording may not start while one is
    // active.
    EXPECT_DEATH({
        TMemoryInput input("1");
        TKsonPullParser parser(&input, EKsonType::Node);
        TStringStream out;
        parser.StartRecording(&out);
        parser.StartRecording(&out);
    },
        "!RecordOutput_");
    // Finishing needs an active recording; calling it without one is a mistake of the caller, not
    // an input error, so nothing is thrown.
    EXPECT_DEATH({
        TMemoryInput input("1");
        TKsonPullParser parser(&input, EKsonType::Node);
        parser.FinishRecording();
    },
        "RecordOutput_");
    // The item is an Int64Value. Reading it as a string would take the wrong union member, which
    // the assertion in the accessor prevents. The parentheses are escaped because the pattern is a
    // regular expression.
    EXPECT_DEATH({
        TMemoryInput input("1");
        TKsonPullParser parser(&input, EKsonType::Node);
        parser.Next().UncheckedAsString();
    },
        "GetType\\(\\) == EKsonItemType::StringValue");
    // The second Next returns EndList, which begins no value, so there is nothing a skip could
    // follow to its end.
    EXPECT_DEATH({
        TMemoryInput input("[]");
        TKsonPullParser parser(&input, EKsonType::Node);
        parser.Next();
        parser.SkipComplexValue(parser.Next());
    },
        "TraverseComplexValueOrAttributes");
    // The list of expected kinds must name at least one, or the message would have nothing to say.
    EXPECT_DEATH(CreateExpectedItemTypesString({}), "!expected.empty\\(\\)");
}

} // namespace
} // namespace NZR::NKson
