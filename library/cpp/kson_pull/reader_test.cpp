/*
 * Pins the reader's behaviour by printing the events of an input as one text and comparing it with
 * the expected text. ReadAll drives a TReader until EndStream or the first TBadInput, so a table
 * row checks the event order, the scalar kinds, and the offset and message of a failure together.
 * The remaining tests call the reader directly for what the printed form cannot show: infinities
 * and NaN, reads after the end, and the NReadOps helpers with their depth limit.
 */
#include "read_ops.h"
#include "reader.h"

#include <library/cpp/kson_pull/exceptions.h>

#include <util/generic/string_builder.h>
#include <util/system/testing/source_lines.h>

#include <gtest/gtest.h>

#include <cmath>

using namespace NKsonPull;

namespace {

// Every event of the input printed, one after another; a failure ends the text with
// "! " and the error.
TString ReadAll(TStringBuf input, EStreamType mode = EStreamType::Node)
{
    TReader reader(NInput::FromMemory(input), mode);
    // Lives outside the try block, so the events printed before a failure stay in the text and the
    // expected strings can show how far the reader got.
    NPrivateStringBuilder::TStringBuilder out;
    try {
        while (true) {
            const TEvent& e = reader.NextEvent();
            out << e;
            // The type is tested after printing, so "(EndStream)" is part of the text. Stopping
            // here matters, because a further NextEvent() would throw and add an error to a good
            // result.
            if (e.Type() == EEventType::EndStream) {
                break;
            }
        }
    } catch (const NException::TBadInput& e) {
        // Only TBadInput becomes text. Another kind of exception leaves ReadAll and fails the
        // test.
        out << "! " << e.what();
    }
    // The cast selects the string inside the builder, so its text is moved out rather than copied.
    return std::move(static_cast<TString&>(out));
}

} // namespace

TEST(TReader, Table)
{
    // Offsets count bytes from zero. An unexpected ordinary byte is reported at its own index: in
    // "{1=2}" the "1" gives 1. A misplaced bracket or separator has already been consumed, so the
    // offset is one past it: in "[1}" the "}" has index 2 and the error says 3.
    const struct
    {
        // Inputs holding a zero byte pass their length explicitly, since a view built from a plain
        // literal would stop at that byte. "1\0garbage" is 9 bytes long, and its row shows that
        // the reader takes the zero byte as the end of the stream.
        TStringBuf Input;
        // The mode decides what an empty input means: an error for Node, a complete stream for
        // ListFragment. Node still yields both scalars of "1;2", while text after a closed list,
        // as in "[1] 2", is an error.
        EStreamType Mode;
        // In the escape row \101 and \x41 both give "A". \400 would exceed a byte, so only \40 is
        // taken, giving a blank, and the "0" stays as text. \x without hex digits gives "x" and \q
        // gives "q", hence "AA 0xq". In the binary row AC 02 the low seven bits come first: 44 + 2
        // * 128 = 300.
        TStringBuf Expected;
    } cases[] = {
        {"1", EStreamType::Node, "(BeginStream)(Scalar (Int64 1))(EndStream)"},
        {"<a=1>{b=[%true;#]}", EStreamType::Node,
            "(BeginStream)(BeginAttributes)(Key \"a\")(Scalar (Int64 1))(EndAttributes)(BeginMap)(Key \"b\")"
            "(BeginList)(Scalar (Boolean true))(Scalar (Entity))(EndList)(EndMap)(EndStream)"},
        {"1;2", EStreamType::ListFragment, "(BeginStream)(Scalar (Int64 1))(Scalar (Int64 2))(EndStream)"},
        {"", EStreamType::ListFragment, "(BeginStream)(EndStream)"},
        {"a=1;b=2", EStreamType::MapFragment,
            "(BeginStream)(Key \"a\")(Scalar (Int64 1))(Key \"b\")(Scalar (Int64 2))(EndStream)"},
        {"", EStreamType::Node, "(BeginStream)! Invalid KSON at offset 0: Unexpected end of stream"},
        {" \n ", EStreamType::Node, "(BeginStream)! Invalid KSON at offset 3: Unexpected end of stream"},
        {"[1] \n", EStreamType::Node, "(BeginStream)(BeginList)(Scalar (Int64 1))(EndList)(EndStream)"},
        {"[1] 2", EStreamType::Node,
            "(BeginStream)(BeginList)(Scalar (Int64 1))(EndList)! Invalid KSON at offset 4: Expected stream end, but found \"2\""},
        {"1;", EStreamType::Node, "(BeginStream)(Scalar (Int64 1))(EndStream)"},
        {"1;2", EStreamType::Node, "(BeginStream)(Scalar (Int64 1))(Scalar (Int64 2))(EndStream)"},
        {"1 2", EStreamType::Node,
            "(BeginStream)(Scalar (Int64 1))! Invalid KSON at offset 2: Unexpected \"2\", expected one of \";\", \"]\", \"}\", \">\""},
        {TStringBuf("1\0garbage", 9), EStreamType::Node, "(BeginStream)(Scalar (Int64 1))(EndStream)"},
        {"[1;]", EStreamType::Node, "(BeginStream)(BeginList)(Scalar (Int64 1))(EndList)(EndStream)"},
        {"{a=1;}", EStreamType::Node, "(BeginStream)(BeginMap)(Key \"a\")(Scalar (Int64 1))(EndMap)(EndStream)"},
        {"[;]", EStreamType::Node, "(BeginStream)(BeginList)! Invalid KSON at offset 2: Unexpected \";\""},
        {"[1}", EStreamType::Node,
            "(BeginStream)(BeginList)(Scalar (Int64 1))! Invalid KSON at offset 3: Unpaired events: expected opening "
            "'BeginMap' for 'EndMap', but 'BeginList' is found."},
        {"{a=1]", EStreamType::Node,
            "(BeginStream)(BeginMap)(Key \"a\")(Scalar (Int64 1))! Invalid KSON at offset 5: Unpaired events: "
            "expected opening 'BeginList' for 'EndList', but 'BeginMap' is found."},
        {"1]", EStreamType::ListFragment,
            "(BeginStream)(Scalar (Int64 1))! Invalid KSON at offset 2: Unpaired events: expected opening "
            "'BeginList' for 'EndList', but 'BeginStream' is found."},
        {"[1", EStreamType::Node,
            "(BeginStream)(BeginList)(Scalar (Int64 1))! Invalid KSON at offset 2: Unpaired events: expected "
            "opening 'BeginStream' for 'EndStream', but 'BeginList' is found."},
        {"{a", EStreamType::Node, "(BeginStream)(BeginMap)(Key \"a\")! Invalid KSON at offset 2: Unexpected end of stream"},
        {"{a=", EStreamType::Node, "(BeginStream)(BeginMap)(Key \"a\")! Invalid KSON at offset 3: Unexpected end of stream"},
        {"<a=1><b=2>3", EStreamType::Node,
            "(BeginStream)(BeginAttributes)(Key \"a\")(Scalar (Int64 1))(EndAttributes)! Invalid KSON at offset 6: "
            "Unexpected \"<\""},
        {"<>1", EStreamType::Node, "(BeginStream)(BeginAttributes)(EndAttributes)(Scalar (Int64 1))(EndStream)"},
        {"{1=2}", EStreamType::Node,
            "(BeginStream)(BeginMap)! Invalid KSON at offset 1: Unexpected \"1\", expected key string"},
        {"{a 1}", EStreamType::Node,
            "(BeginStream)(BeginMap)(Key \"a\")! Invalid KSON at offset 3: Unexpected \"1\", expected \"=\""},
        {"{\"k\"=1;\x01\x02k=2;k=3}", EStreamType::Node,
            "(BeginStream)(BeginMap)(Key \"k\")(Scalar (Int64 1))(Key \"k\")(Scalar (Int64 2))(Key \"k\")"
            "(Scalar (Int64 3))(EndMap)(EndStream)"},
        {"!", EStreamType::Node, "(BeginStream)! Invalid KSON at offset 0: Invalid kson value."},
        // Lexer: numbers, %-literals, strings.
        {"123u", EStreamType::Node, "(BeginStream)(Scalar (UInt64 123))(EndStream)"},
        {"+7u", EStreamType::Node, "(BeginStream)(Scalar (UInt64 7))(EndStream)"},
        {"1.5", EStreamType::Node, "(BeginStream)(Scalar (Float64 1.5))(EndStream)"},
        {"1e3", EStreamType::Node, "(BeginStream)(Scalar (Float64 1000))(EndStream)"},
        {"12abc", EStreamType::Node,
            "(BeginStream)! Invalid KSON at offset 2: Unexpected \"a\" in numeric literal"},
        {"%false", EStreamType::Node, "(BeginStream)(Scalar (Boolean false))(EndStream)"},
        {"%True", EStreamType::Node, "(BeginStream)! Invalid KSON at offset 2: Incorrect %-literal prefix \"T\""},
        {"%-inx", EStreamType::Node, "(BeginStream)! Invalid KSON at offset 5: Incorrect %-literal prefix \"-inx\""},
        {"%tru", EStreamType::Node, "(BeginStream)! Invalid KSON at offset 4: Premature end of stream"},
        {"%truex", EStreamType::Node,
            "(BeginStream)(Scalar (Boolean true))! Invalid KSON at offset 5: Unexpected \"x\", expected one of \";\", "
            "\"]\", \"}\", \">\""},
        {"a.b-c%d_e9", EStreamType::Node, "(BeginStream)(Scalar (String \"a.b-c%d_e9\"))(EndStream)"},
        {"[left right]", EStreamType::Node,
            "(BeginStream)(BeginList)(Scalar (String \"left\"))! Invalid KSON at offset 6: Unexpected \"r\", "
            "expected one of \";\", \"]\", \"}\", \">\""},
        // Bytes from 0x80 up are neither letters nor digits, whatever the locale.
        {"ab\xC3\xA9", EStreamType::Node,
            "(BeginStream)(Scalar (String \"ab\"))! Invalid KSON at offset 2: Unexpected \"\xC3\", expected one of "
            "\";\", \"]\", \"}\", \">\""},
        {"1\xC3", EStreamType::Node,
            "(BeginStream)(Scalar (Int64 1))! Invalid KSON at offset 1: Unexpected \"\xC3\", expected one of \";\", "
            "\"]\", \"}\", \">\""},
        {R"("\101\x41\400\x\q")", EStreamType::Node, "(BeginStream)(Scalar (String \"AA 0xq\"))(EndStream)"},
        {R"(["a\\";"b\\\"c"])", EStreamType::Node,
            "(BeginStream)(BeginList)(Scalar (String \"a\\\\\"))(Scalar (String \"b\\\\\\\"c\"))(EndList)(EndStream)"},
        {"\"open", EStreamType::Node, "(BeginStream)! Invalid KSON at offset 5: Premature end of stream"},
        // Empty quoted strings, first of all (the token buffer has no storage yet) and later.
        {"\"\"", EStreamType::Node, "(BeginStream)(Scalar (String \"\"))(EndStream)"},
        {"{\"\"=\"\"}", EStreamType::Node, "(BeginStream)(BeginMap)(Key \"\")(Scalar (String \"\"))(EndMap)(EndStream)"},
        // Binary scalars.
        {TStringBuf("\x01\x00", 2), EStreamType::Node, "(BeginStream)(Scalar (String \"\"))(EndStream)"},
        {"\x01\x01x", EStreamType::Node, "(BeginStream)! Invalid KSON at offset 2: Negative binary string literal length -1"},
        {"\x02\x01", EStreamType::Node, "(BeginStream)(Scalar (Int64 -1))(EndStream)"},
        {"\x06\xAC\x02", EStreamType::Node, "(BeginStream)(Scalar (UInt64 300))(EndStream)"},
        {"\x06\xFF\xFF\xFF\xFF\xFF\xFF\xFF\xFF\xFF\xFF", EStreamType::Node,
            "(BeginStream)! Invalid KSON at offset 1: Error parsing varint value"},
        {"\x06\xFF\xFF", EStreamType::Node, "(BeginStream)! Invalid KSON at offset 3: Error parsing varint value"},
        {TStringBuf("\x03\x00\x00\x00\x00\x00\x00\xF0\x3F", 9), EStreamType::Node, "(BeginStream)(Scalar (Float64 1))(EndStream)"},
        {TStringBuf("\x03\x00\x00", 3), EStreamType::Node, "(BeginStream)! Invalid KSON at offset 3: Error parsing binary double literal"},
        {"[\x04;\x05]", EStreamType::Node,
            "(BeginStream)(BeginList)(Scalar (Boolean false))(Scalar (Boolean true))(EndList)(EndStream)"},
    };
    for (const auto& c : cases) {
        // The input is added to the message because the rows share this one line; without it a
        // failure would not tell which row broke.
        EXPECT_EQ(ReadAll(c.Input, c.Mode), c.Expected) << c.Input;
    }
}

// Both inputs consist of characters that may occur in a number, but in an order that forms none.
// "12abc" in the table differs: there the letter itself is refused.
TEST(TReader, NumbersTheParseRejects)
{
    for (TStringBuf input : {"1-2", "-5u"}) {
        const TString text = ReadAll(input);
        // Position 0 means that the error follows BeginStream at once, so no scalar was delivered
        // first. The offset and the wording after it are left open.
        EXPECT_EQ(text.find("(BeginStream)! Invalid KSON at offset "), 0u) << text;
    }
}

TEST(TReader, SpecialFloats)
{
    const struct
    {
        TStringBuf Input;
        double Value;
    } cases[] = {{"%inf", INFINITY}, {"%-inf", -INFINITY}};
    for (const auto& c : cases) {
        TReader reader(NInput::FromMemory(c.Input), EStreamType::Node);
        // Steps over BeginStream, so that the next event is the scalar.
        reader.NextEvent();
        EXPECT_EQ(reader.NextEvent().AsScalar().AsFloat64(), c.Value);
    }
    TReader reader(NInput::FromMemory("%nan"), EStreamType::Node);
    reader.NextEvent();
    // NaN compares unequal to itself, so the equality check used for the infinities cannot work
    // here.
    EXPECT_TRUE(std::isnan(reader.NextEvent().AsScalar().AsFloat64()));
}

TEST(TReader, PastTheEnd)
{
    TReader reader(NInput::FromMemory("1"), EStreamType::Node);
    // LastEvent() already reports BeginStream before the first NextEvent(), which then returns
    // BeginStream as well.
    EXPECT_EQ(reader.LastEvent().Type(), EEventType::BeginStream);
    // The condition does the reading, so the loop leaves the reader just after EndStream.
    while (reader.NextEvent().Type() != EEventType::EndStream) {
    }
    // Two rounds show that the failure is repeatable: the second call gives the same message, and
    // the offset stays at 1, the length of the input.
    for (int i = 0; i < 2; ++i) {
        try {
            reader.NextEvent();
            // Reached only when NextEvent() returned instead of throwing.
            FAIL();
        } catch (const NException::TBadInput& e) {
            EXPECT_STREQ(e.what(), "Invalid KSON at offset 1: Attempted read past stream end");
        }
    }
}

TEST(TReadOps, SkipAndExpect)
{
    TReader reader(NInput::FromMemory("<a=[1;2]>{b=3}"), EStreamType::Node);
    reader.NextEvent();
    // Attributes and the value they belong to count as one value. Had only "<a=[1;2]>" been
    // skipped, the next event would be BeginMap and not EndStream.
    NReadOps::SkipValue(reader);
    EXPECT_EQ(reader.NextEvent().Type(), EEventType::EndStream);

    TReader scalar(NInput::FromMemory("1"), EStreamType::Node);
    scalar.NextEvent();
    try {
        NReadOps::Expect(scalar.NextEvent(), EEventType::Key);
        FAIL();
    } catch (const NReadOps::TExpectationFailure& e) {
        // The message carries the source line of the check. Masking it as N keeps the test
        // independent of edits that shift lines in reader.cpp.
        EXPECT_EQ(NTesting::MaskSourceLines(e.what()),
            "library/cpp/kson_pull/reader.cpp:N: expected Key, got (Scalar (Int64 1))");
    }
    // An end event starts no value, so there is nothing to skip and the call must throw.
    EXPECT_THROW(NReadOps::SkipCurrentValue(TEvent(EEventType::EndMap), scalar), kexception);
}

TEST(TReadOps, SkippingIsBounded)
{
    // Builds lists nested depth levels deep, "[[]]" for 2, and skips them as one value. The text
    // is declared before the reader and so outlives it.
    const auto skip = [](size_t depth) {
        const TString text = TString(depth, '[') + TString(depth, ']');
        TReader reader(NInput::FromMemory(text), EStreamType::Node);
        reader.NextEvent();
        NReadOps::SkipValue(reader);
        return reader.NextEvent().Type();
    };
    // The limit is inclusive: MaxSkipDepth levels pass and one more throws.
    EXPECT_EQ(skip(NReadOps::MaxSkipDepth), EEventType::EndStream);
    EXPECT_THROW(skip(NReadOps::MaxSkipDepth + 1), kexception);
    // Far beyond the limit the outcome must still be an ordinary exception, here on ten million
    // bytes of brackets.
    EXPECT_THROW(skip(5'000'000), kexception);
}
