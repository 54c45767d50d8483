/*
 * Feeds hand-written and generated KSON texts to the push parser and compares what it reports with
 * expected text. An event log turns the callbacks into one string, where "[" opens a list, "*"
 * starts an item, "K:" is a key and "I:", "U:", "S:", "D:" and "B:" are scalars. A parse failure
 * arrives as an outer error that carries the context, with an inner error that carries the
 * message. Many inputs go in both as a whole buffer and as blocks, and the two ways must agree.
 * Some consumers derive from the log to throw from a callback or to record the parser's position
 * or a stack address.
 */
#include "kson_corpus.h"
#include "parser.h"
#include "parser_detail.h"
#include "parser_test_helpers.h"

#include <util/string/escape.h>

#include <gtest/gtest.h>

#include <iostream>
#include <stdexcept>

namespace NZR::NKson {
namespace {

using namespace NTesting;

////////////////////////////////////////////////////////////////////////////////

TEST(TKsonPushParserTest, Corpus)
{
    // Expected means two things: the event text for a valid case and the inner error's message for
    // an invalid one.
    for (const auto& testCase : GetKsonCorpus()) {
        SCOPED_TRACE(testCase.Name);
        auto outcome = ParseToLog(testCase.Text, testCase.Type);
        if (testCase.Valid) {
            EXPECT_FALSE(outcome.Error) << ToString(*outcome.Error);
            EXPECT_EQ(outcome.Events, testCase.Expected);
        } else {
            ASSERT_TRUE(outcome.Error);
            EXPECT_EQ(outcome.Error->GetMessage(), "Error occurred while parsing KSON");
            EXPECT_EQ(outcome.InnerMessage(), testCase.Expected);
        }
    }
}

// Events go out as the text is read and are not taken back on failure. A list item is announced
// before its value is read, so "[1;;2]" leaves a trailing "*" with no value. A key is announced
// after it has been read, so "{a=1;;b=2}" ends at I:1. In "<a=1><b=2>3" the second attribute block
// fails before its "<" is sent.
TEST(TKsonPushParserTest, EventsBeforeFailureStaySent)
{
    struct TCase
    {
        TStringBuf Text;
        TStringBuf Events;
    };
    const TCase cases[] = {
        {"1 2", "I:1"},
        {"[1;;2]", "[ * I:1 *"},
        {"[;]", "[ *"},
        {"{a}", "{ K:a"},
        {"{a=1;;b=2}", "{ K:a I:1"},
        {"<a=1><b=2>3", "< K:a I:1 >"},
    };
    for (const auto& testCase : cases) {
        SCOPED_TRACE(testCase.Text);
        auto outcome = ParseToLog(testCase.Text);
        ASSERT_TRUE(outcome.Error);
        EXPECT_EQ(outcome.Events, testCase.Events);
    }
}

// Offsets count from zero, lines and columns from one. In "[\n1;\n 2 3]" the stray 3 is byte 8;
// the third line starts at byte 5, so the column is 8 - 5 + 1 = 4. Without line tracking the error
// still has its offset but no line or column.
TEST(TKsonPushParserTest, PositionAttributes)
{
    struct TCase
    {
        TStringBuf Text;
        bool TrackLines;
        TStringBuf Offset;
        TStringBuf Line;
        TStringBuf Column;
    };
    const TCase cases[] = {
        {"1 2", false, "2", "<none>", "<none>"},
        {"[\n1;\n 2 3]", true, "8", "3", "4"},
        {"[\n1;\n 2 3]", false, "8", "<none>", "<none>"},
        // The byte just after the number's text.
        {"[12345678901234567890123]", false, "24", "<none>", "<none>"},
        // A CR LF pair is two bytes and one line.
        {"\r\n\r\n  x y", true, "8", "3", "5"},
    };
    for (const auto& testCase : cases) {
        SCOPED_TRACE(testCase.Text);
        TKsonParserConfig config;
        config.TrackLinePositions = testCase.TrackLines;
        auto outcome = ParseToLog(testCase.Text, EKsonType::Node, config);
        ASSERT_TRUE(outcome.Error);
        const auto& inner = outcome.Error->InnerErrors().at(0);
        EXPECT_EQ(GetAttributeText(inner, "offset"), testCase.Offset);
        EXPECT_EQ(GetAttributeText(inner, "line"), testCase.Line);
        EXPECT_EQ(GetAttributeText(inner, "column"), testCase.Column);
    }
}

// The context hangs on the outer error, and context_pos tells where the checkpoint lies in it. The
// position counts raw bytes, not escaped characters: in the third case "@" is byte 19 and the
// context starts at byte 9, so the position is 10, although the escapes put "@" at index 12 of the
// printed text.
TEST(TKsonPushParserTest, ErrorContext)
{
    struct TCase
    {
        TStringBuf Text;
        bool KeepContext;
        TStringBuf Context;
        TStringBuf Position;
    };
    const TCase cases[] = {
        {"[1;2;%x]", true, "[1;2;%x]", "5"},
        {"[1;2;%x]", false, "<context is disabled>", "0"},
        // Ten bytes before the checkpoint at most; escaped by the context writer.
        {"[\"abcdefghijklmn\";\n@]", true, "hijklmn\\\";\\n@]", "10"},
        // The context is cut to 64 bytes from the checkpoint.
        {"[x;\"0123456789012345678901234567890123456789012345678901234567890123456789", true,
            "[x;\\\"012345678901234567890123456789012345678901234567890123456789", "3"},
    };
    for (const auto& testCase : cases) {
        SCOPED_TRACE(testCase.Text);
        TKsonParserConfig config;
        config.KeepErrorContext = testCase.KeepContext;
        auto outcome = ParseToLog(testCase.Text, EKsonType::Node, config);
        ASSERT_TRUE(outcome.Error);
        EXPECT_EQ(GetAttributeText(*outcome.Error, "context"), testCase.Context);
        EXPECT_EQ(GetAttributeText(*outcome.Error, "context_pos"), testCase.Position);
    }
}

// The limit is on the depth of nodes, with the root at level 1. A scalar counts as much as a list,
// so "[1]" needs a limit of 2 while "[]" passes with 1. Items of a fragment start at level 1 too,
// and attribute values lie one below their node. A zero or negative limit refuses the first node,
// but an empty list fragment has none and passes at 0.
TEST(TKsonPushParserTest, NestingLimit)
{
    struct TCase
    {
        TStringBuf Text;
        EKsonType Type;
        int Limit;
        TStringBuf Events;
        bool Valid;
        // Of a failure: where its context starts (the last item begun).
        TStringBuf ContextPosition = "";
    };
    // In "[{a=[[]]}]" the outer list is level 1, the map 2, the value of a 3 and the innermost
    // list 4, so limit 3 fails after the last "*" and limit 4 passes. For a map item the context
    // position is that of the "=", not of the key: 3 in "{a = {}}". Some literals are split after
    // a hex escape because the a or d that follows would be read as part of it.
    const TCase cases[] = {
        {"1", EKsonType::Node, 1, "I:1", true},
        {"[]", EKsonType::Node, 1, "[ ]", true},
        {"{}", EKsonType::Node, 1, "{ }", true},
        {"<>1", EKsonType::Node, 1, "< > I:1", true},
        {"[1]", EKsonType::Node, 1, "[ *", false, "1"},
        {"{a=1}", EKsonType::Node, 1, "{ K:a", false, "2"},
        {"<a=1>2", EKsonType::Node, 1, "< K:a", false, "2"},
        {"1", EKsonType::Node, 0, "", false, "0"},
        {"", EKsonType::ListFragment, 0, "", true},
        {"1", EKsonType::ListFragment, 0, "*", false, "0"},
        {"1", EKsonType::Node, -5, "", false, "0"},
        // Every kind of item value at the limit and one level below it, text and binary.
        {"[[];{};#;\x02\x02;\x01\x02x;\x05;<>1;%true]", EKsonType::Node, 2,
            "[ * [ ] * { } * # * I:1 * S:x * B:true * < > I:1 * B:true ]", true},
        {"{a=[];b={};c=#;\x01\x02"
         "d=\x06\x01;e=<>1}",
            EKsonType::Node, 2,
            "{ K:a [ ] K:b { } K:c # K:d U:1 K:e < > I:1 }", true},
        {"[1;[]]", EKsonType::Node, 1, "[ *", false, "1"},
        {"[[]]", EKsonType::Node, 1, "[ *", false, "1"},
        {"[{}]", EKsonType::Node, 1, "[ *", false, "1"},
        {"[#]", EKsonType::Node, 1, "[ *", false, "1"},
        {"[\x05]", EKsonType::Node, 1, "[ *", false, "1"},
        {"{a={}}", EKsonType::Node, 1, "{ K:a", false, "2"},
        {"{a=[]}", EKsonType::Node, 1, "{ K:a", false, "2"},
        {"{\x01\x02"
         "a=#}",
            EKsonType::Node, 1, "{ K:a", false, "4"},
        {"{a = {}}", EKsonType::Node, 1, "{ K:a", false, "3"},
        {"[{a=[[]]}]", EKsonType::Node, 3, "[ * { K:a [ *", false, "5"},
        {"[{a=[[]]}]", EKsonType::Node, 4, "[ * { K:a [ * [ ] ] } ]", true},
        {"[];{a=[]}", EKsonType::ListFragment, 1, "* [ ] * { K:a", false, "5"},
        {"a={b=[]}", EKsonType::MapFragment, 1, "K:a { K:b", false, "4"},
    };
    for (const auto& testCase : cases) {
        SCOPED_TRACE(testCase.Text);
        TKsonParserConfig config;
        config.MaxNestingLevel = testCase.Limit;
        // Zero stands for the whole buffer here. The limit must act after the same event for all
        // three ways of feeding.
        for (size_t blockSize : {0, 1, 3}) {
            auto outcome = blockSize == 0
                ? ParseToLog(testCase.Text, testCase.Type, config)
                : ParseIncrementallyToLog(testCase.Text, blockSize, testCase.Type, config);
            EXPECT_EQ(outcome.Events, testCase.Events);
            if (testCase.Valid) {
                EXPECT_FALSE(outcome.Error);
            } else {
                ASSERT_TRUE(outcome.Error);
                EXPECT_EQ(outcome.InnerMessage(), "Depth limit exceeded while parsing KSON");
                // The error names the limit as configured, negative values included, and has no
                // offset.
                EXPECT_EQ(GetAttributeText(outcome.Error->InnerErrors()[0], "limit"), ::ToString(testCase.Limit));
                EXPECT_EQ(GetAttributeText(outcome.Error->InnerErrors()[0], "offset"), "<none>");
                // The failing texts are short and their checkpoints lie at most 5 bytes in, so
                // neither the ten-byte lead nor the 64-byte cap cuts anything and the context is
                // the whole text.
                if (blockSize == 0) {
                    EXPECT_EQ(GetAttributeText(*outcome.Error, "context_pos"), testCase.ContextPosition);
                    EXPECT_EQ(GetAttributeText(*outcome.Error, "context"), EscapeC(TString(testCase.Text)));
                }
            }
        }
    }
}

// Gives lists + 1 nested nodes, since the 1 in the middle is a node too.
TString Nested(int lists)
{
    TString text;
    for (int index = 0; index < lists; ++index) {
        text += '[';
    }
    text += '1';
    for (int index = 0; index < lists; ++index) {
        text += ']';
    }
    return text;
}

// 255 lists plus the scalar make 256 levels, which the default allows; one more list makes 257 and
// fails.
TEST(TKsonPushParserTest, DefaultNestingLimitCountsNodes)
{
    EXPECT_FALSE(ParseToLog(Nested(255)).Error);
    auto outcome = ParseToLog(Nested(256));
    ASSERT_TRUE(outcome.Error);
    EXPECT_EQ(outcome.InnerMessage(), "Depth limit exceeded while parsing KSON");
}

TEST(TKsonPushParserTest, CallerNestingLimitIsClamped)
{
    // A huge limit must not let the recursion run off the stack.
    TKsonParserConfig config;
    config.MaxNestingLevel = std::numeric_limits<int32_t>::max();
    EXPECT_FALSE(ParseToLog(Nested(NDetail::MaxPushParserNestingLevel - 1), EKsonType::Node, config).Error);
    auto outcome = ParseToLog(Nested(200000), EKsonType::Node, config);
    ASSERT_TRUE(outcome.Error);
    EXPECT_EQ(outcome.InnerMessage(), "Depth limit exceeded while parsing KSON");
    // The error names the limit in force after clamping, not the huge one asked for.
    EXPECT_EQ(
        GetAttributeText(outcome.Error->InnerErrors()[0], "limit"),
        ::ToString(NDetail::MaxPushParserNestingLevel));
}

// Text tokens are measured as written, without quotes or the "%" sign: "ab\x41" counts 6 bytes
// though it yields 3. A limit of 0 turns the check off. Binary lengths are zigzag varints, so the
// prefix 0x14 (20) means 10 bytes and 0x28 (40) means 20, of which 10 are there to be counted. The
// escaped string in the last two cases is 13 bytes; it and the 4 bytes of 1234 pass a limit of 13
// because they are not added up.
TEST(TKsonPushParserTest, MemoryLimit)
{
    struct TCase
    {
        TStringBuf Text;
        int64_t Limit;
        TStringBuf Events;
        TStringBuf Error;
    };
    const TCase cases[] = {
        {"abcd", 4, "S:abcd", ""},
        {"abcde", 4, "", "Memory limit exceeded while parsing KSON stream: allocated 5, limit 4"},
        {"\"abcde\"", 4, "", "Memory limit exceeded while parsing KSON stream: allocated 5, limit 4"},
        {"\"ab\\x41\"", 6, "S:abA", ""},
        {"12345", 4, "", "Memory limit exceeded while parsing KSON stream: allocated 5, limit 4"},
        {"%false", 4, "", "Memory limit exceeded while parsing KSON stream: allocated 5, limit 4"},
        {"abcdefghij", 0, "S:abcdefghij", ""},
        // A binary string inside the buffer is not copied and not limited.
        {"\x01\x14"
         "0123456789",
            4, "S:0123456789", ""},
        // A cut binary string is copied: the limit applies to the bytes present.
        {"\x01\x28"
         "0123456789",
            4, "", "Memory limit exceeded while parsing KSON stream: allocated 10, limit 4"},
        // The key is limited like a value.
        {"{abcde=1}", 4, "{", "Memory limit exceeded while parsing KSON stream: allocated 5, limit 4"},
        // Each token is limited alone: the unescaped string before the number counts not.
        {"[\"\\x41bcdefghij\";1234]", 13, "[ * S:Abcdefghij * I:1234 ]", ""},
        {"[\"\\x41bcdefghij\";12345678901234]", 13, "[ * S:Abcdefghij *",
            "Memory limit exceeded while parsing KSON stream: allocated 14, limit 13"},
    };
    for (const auto& testCase : cases) {
        SCOPED_TRACE(testCase.Text);
        TKsonParserConfig config;
        config.MemoryLimit = testCase.Limit;
        auto outcome = ParseToLog(testCase.Text, EKsonType::Node, config);
        EXPECT_EQ(outcome.Events, testCase.Events);
        if (testCase.Error.empty()) {
            EXPECT_FALSE(outcome.Error);
        } else {
            ASSERT_TRUE(outcome.Error);
            EXPECT_EQ(outcome.InnerMessage(), testCase.Error);
            EXPECT_EQ(GetAttributeText(outcome.Error->InnerErrors()[0], "offset"), "<none>");
        }
    }
}

TEST(TKsonPushParserTest, QuotedStringsOfEveryShortLength)
{
    // The closing quote and an escape at every position of strings up to 40 bytes, as a
    // value and as a key, before the next item or at the end of the input, whole and in
    // blocks of five bytes.
    const std::pair<TStringBuf, TStringBuf> escapes[] = {{"", ""}, {"\\\"", "\""}, {"\\\\", "\\"}, {"\\n", "\n"}};
    for (size_t length = 0; length <= 40; ++length) {
        TString plain;
        for (size_t index = 0; index < length; ++index) {
            plain.push_back(static_cast<char>('a' + index % 26));
        }
        for (auto [escaped, unescaped] : escapes) {
            // The position runs up to length itself, which puts the escape right before the
            // closing quote. The empty escape changes nothing wherever it goes, so one position is
            // enough for it.
            for (size_t position = 0; position <= (escaped.empty() ? 0 : length); ++position) {
                auto body = plain.substr(0, position) + escaped + plain.substr(position);
                auto value = plain.substr(0, position) + unescaped + plain.substr(position);
                const std::pair<TString, TString> cases[] = {
                    {"\"" + body + "\"", "S:" + value},
                    {"[\"" + body + "\";1]", "[ * S:" + value + " * I:1 ]"},
                    {"{\"" + body + "\"=1}", "{ K:" + value + " I:1 }"},
                };
                for (const auto& [text, events] : cases) {
                    SCOPED_TRACE(text);
                    EXPECT_EQ(ParseToLog(text).Events, events);
                    EXPECT_EQ(ParseIncrementallyToLog(text, 5).Events, events);
                }
            }
        }
    }
}

TEST(TKsonPushParserTest, BinaryStringsOfEveryShortLength)
{
    // Keys and values of lengths with one-byte and two-byte length prefixes, whole and
    // in blocks that end at every byte of them. Each block is a copy of its own, so that
    // nothing beyond it reads as the input.
    auto parseInCopiedBlocks = [](TStringBuf text, size_t blockSize) {
        TKsonEventLog log;
        TKsonParser parser(&log);
        for (size_t offset = 0; offset < text.size(); offset += blockSize) {
            // The copy dies at the end of each pass, so a token that spans blocks survives only if
            // the parser has kept its earlier bytes.
            TString block(text.SubStr(offset, blockSize));
            parser.Read(block);
        }
        parser.Finish();
        return log.GetLog();
    };
    for (size_t length = 0; length <= 70; ++length) {
        TString value;
        for (size_t index = 0; index < length; ++index) {
            value.push_back(static_cast<char>('a' + index % 26));
        }
        TString binary = "\x01";
        // Writes the length as a zigzag varint, low seven bits first. Length 63 gives 126, one
        // byte; length 64 gives 128, written as 0x80 0x01. The exit test stands after the write,
        // so that length 0 still gets its one zero byte.
        for (uint64_t encoded = length * 2;; encoded >>= 7) {
            binary.push_back(static_cast<char>(encoded < 0x80 ? encoded : (encoded & 0x7F) | 0x80));
            if (encoded < 0x80) {
                break;
            }
        }
        binary += value;
        const std::pair<TString, TString> cases[] = {
            {"{" + binary + "=" + binary + ";" + binary + "=#}", "{ K:" + value + " S:" + value + " K:" + value + " # }"},
            {"[" + binary + ";" + binary + "]", "[ * S:" + value + " * S:" + value + " ]"},
            {binary, "S:" + value},
        };
        for (const auto& [text, events] : cases) {
            SCOPED_TRACE(length);
            EXPECT_EQ(ParseToLog(text).Events, events);
            for (size_t blockSize : {1, 2, 3, 7}) {
                EXPECT_EQ(parseInCopiedBlocks(text, blockSize), events);
            }
        }
    }
}

// 9223372036854775808 is 2^63, one above the int64 maximum. It fails at offset 19, just past its
// 19 digits, and the error of the conversion itself sits one level below the literal's error.
TEST(TKsonPushParserTest, LiteralErrorsCarryConversionFailure)
{
    auto outcome = ParseToLog("9223372036854775808");
    ASSERT_TRUE(outcome.Error);
    const auto& literalError = outcome.Error->InnerErrors().at(0);
    EXPECT_EQ(GetAttributeText(literalError, "offset"), "19");
    ASSERT_EQ(literalError.InnerErrors().size(), 1u);
    EXPECT_NE(literalError.InnerErrors()[0].GetMessage().find("overflow"), TString::npos);

    // 120 digits and a minus make 121 bytes; the message quotes the first 100 and adds a
    // truncation mark.
    TString longNumber(120, '1');
    longNumber += "-";
    auto longOutcome = ParseToLog(longNumber);
    ASSERT_TRUE(longOutcome.Error);
    EXPECT_EQ(
        longOutcome.InnerMessage(),
        "Failed to parse Int64 literal \"" + TString(100, '1') + "...<literal truncated>\"");
}

// Throws on the value 2 before the base class logs it, so the log stops at that item's "*". The
// flag picks between a std::runtime_error and a bare int, which the parser treats differently.
class TThrowingConsumer
    : public TKsonEventLog
{
public:
    explicit TThrowingConsumer(bool standard)
        : Standard_(standard)
    { }

    void OnInt64Scalar(int64_t value) override
    {
        if (value == 2) {
            if (Standard_) {
                throw std::runtime_error("consumer failed");
            }
            throw 42;
        }
        TKsonEventLog::OnInt64Scalar(value);
    }

private:
    const bool Standard_;
};

// A std::runtime_error from the consumer comes out as a TErrorException, with its text as the
// inner error under the usual parse message. An int passes through with its type unchanged. Events
// logged before the throw stay in the log.
TEST(TKsonPushParserTest, ConsumerExceptions)
{
    {
        TThrowingConsumer consumer(/*standard*/ true);
        try {
            ParseKsonStringBuffer("[1;2;3]", EKsonType::Node, &consumer);
            FAIL();
        } catch (const TErrorException& ex) {
            EXPECT_EQ(ex.Error().GetMessage(), "Error occurred while parsing KSON");
            EXPECT_EQ(ex.Error().InnerErrors().at(0).GetMessage(), "consumer failed");
        }
        EXPECT_EQ(consumer.GetLog(), "[ * I:1 *");
    }
    {
        TThrowingConsumer consumer(/*standard*/ false);
        EXPECT_THROW(ParseKsonStringBuffer("[1;2;3]", EKsonType::Node, &consumer), int);
    }
}

// Line tracking and context keeping must not change events, validity or inner messages, so the
// corpus gives the same results under all four settings.
TEST(TKsonPushParserTest, ConfigVariantsAgreeOnCorpus)
{
    for (bool trackLines : {false, true}) {
        for (bool keepContext : {false, true}) {
            TKsonParserConfig config;
            config.TrackLinePositions = trackLines;
            config.KeepErrorContext = keepContext;
            for (const auto& testCase : GetKsonCorpus()) {
                SCOPED_TRACE(testCase.Name);
                auto outcome = ParseToLog(testCase.Text, testCase.Type, config);
                EXPECT_EQ(!outcome.Error, testCase.Valid);
                if (testCase.Valid) {
                    EXPECT_EQ(outcome.Events, testCase.Expected);
                } else {
                    EXPECT_EQ(outcome.InnerMessage(), testCase.Expected);
                }
            }
        }
    }
}

////////////////////////////////////////////////////////////////////////////////

} // namespace
} // namespace NZR::NKson

namespace NZR::NKson {
namespace {

using namespace NTesting;

////////////////////////////////////////////////////////////////////////////////

TEST(TKsonIncrementalParserTest, OneLastBlockMatchesWholeBuffer)
{
    // With the whole text in one last block no allowance is made: even the messages of premature
    // ends must match. InnerMessage is also read for valid cases, so it has to work on an outcome
    // without an error.
    for (const auto& testCase : GetKsonCorpus()) {
        SCOPED_TRACE(testCase.Name);
        auto whole = ParseToLog(testCase.Text, testCase.Type);
        auto incremental = ParseIncrementallyToLog(testCase.Text, 0, testCase.Type);
        EXPECT_EQ(incremental.Events, whole.Events);
        EXPECT_EQ(incremental.InnerMessage(), whole.InnerMessage());
    }
}

TEST(TKsonIncrementalParserTest, AnySplitGivesTheSameEvents)
{
    for (const auto& testCase : GetKsonCorpus()) {
        SCOPED_TRACE(testCase.Name);
        auto whole = ParseToLog(testCase.Text, testCase.Type);
        for (size_t blockSize = 1; blockSize <= testCase.Text.size() + 1; ++blockSize) {
            SCOPED_TRACE(blockSize);
            auto incremental = ParseIncrementallyToLog(testCase.Text, blockSize, testCase.Type);
            EXPECT_EQ(bool(incremental.Error), bool(whole.Error));
            // With at least one success the events must match in full. With two failures and a
            // premature end in the split parse, its events need only be a prefix and the messages
            // may differ. Any other failure must match in events and message, and in offset too
            // unless a varint is at fault.
            if (!whole.Error || !incremental.Error) {
                EXPECT_EQ(incremental.Events, whole.Events);
            } else if (incremental.InnerMessage() == "Premature end of stream") {
                // Learning of the end by asking for one more block is the one allowed
                // difference: the parse may stop a little earlier.
                EXPECT_TRUE(whole.Events.StartsWith(incremental.Events))
                    << incremental.Events << " / " << whole.Events;
            } else {
                EXPECT_EQ(incremental.Events, whole.Events);
                {
                    EXPECT_EQ(incremental.InnerMessage(), whole.InnerMessage());
                    const auto& wholeInner = whole.Error->InnerErrors().at(0);
                    const auto& incrementalInner = incremental.Error->InnerErrors().at(0);
                    // A bad varint read byte by byte is reported after its tenth byte.
                    if (whole.InnerMessage() != "Error parsing varint value") {
                        EXPECT_EQ(
                            GetAttributeText(incrementalInner, "offset"),
                            GetAttributeText(wholeInner, "offset"));
                    }
                }
            }
        }
    }
}

TEST(TKsonIncrementalParserTest, NumbersAgreeWithByteByByteReading)
{
    // Number texts whose runs of digits end at every position of the eight-byte steps of
    // a whole buffer, against blocks of one byte, which read them byte by byte.
    auto digits = [](size_t count) {
        TString run;
        for (size_t index = 0; index < count; ++index) {
            run.push_back(static_cast<char>('0' + (index * 7 + 3) % 10));
        }
        return run;
    };
    // No expected result is written down: many of these texts are malformed, and the claim is that
    // both ways of reading reach the same events and message. Count 0 leaves the heads and tails
    // on their own, and the run of 20 digits exceeds even the uint64 maximum, so missing digits
    // and overflow are both covered.
    for (size_t count = 0; count <= 20; ++count) {
        for (TStringBuf head : {"", "-", "1.", "5e-"}) {
            for (TStringBuf tail : {"", "u", ".5", "e3", "x", "-"}) {
                auto number = TString(head) + digits(count) + tail;
                for (const auto& text : {number, "[" + number + "]", "[" + number + ";1]"}) {
                    SCOPED_TRACE(text);
                    auto whole = ParseToLog(text);
                    auto byBytes = ParseIncrementallyToLog(text, 1);
                    EXPECT_EQ(whole.Events, byBytes.Events);
                    EXPECT_EQ(whole.InnerMessage(), byBytes.InnerMessage());
                }
            }
        }
    }
}

TEST(TKsonIncrementalParserTest, SplitTokensAndPositions)
{
    struct TCase
    {
        std::vector<TStringBuf> Blocks;
        TStringBuf Events;
        TStringBuf Error;
        TStringBuf Offset;
        TStringBuf Line;
        TStringBuf Column;
    };
    const TCase cases[] = {
        // A backslash at the end of one block escapes the quote that starts the next.
        {{"\"a\\", "\"b\""}, "S:a\"b", "", "", "", ""},
        // A unicode escape split between blocks.
        {{"\"\\u00", "41\""}, "S:A", "", "", "", ""},
        {{KsonBytes("\x03\x00\x00\x00"), "", KsonBytes("\x00\x00\x00\xF0\x3F")}, "D:1", "", "", "", ""},
        {{"\x06\x80", "\x80\x01"}, "U:16384", "", "", "", ""},
        {{"ab", "c\n", " x"}, "S:abc", "Stray \"x\" found", "5", "2", "2"},
        {{"[1;", "", "2 ", "3]"}, "[ * I:1 * I:2", "Expected \";\" or \"]\" but \"3\" found", "5", "1", "6"},
    };
    for (const auto& testCase : cases) {
        TKsonEventLog log;
        TKsonParserConfig config;
        config.TrackLinePositions = true;
        TKsonParser parser(&log, EKsonType::Node, config);
        std::optional<TError> error;
        // An error may surface in Read, or only once Finish tells the parser that the input has
        // ended, so both calls are inside the try.
        try {
            for (auto block : testCase.Blocks) {
                parser.Read(block);
            }
            parser.Finish();
        } catch (const TErrorException& ex) {
            error = ex.Error();
        }
        EXPECT_EQ(log.GetLog(), testCase.Events);
        if (testCase.Error.empty()) {
            EXPECT_FALSE(error);
        } else {
            ASSERT_TRUE(error);
            const auto& inner = error->InnerErrors().at(0);
            EXPECT_EQ(inner.GetMessage(), testCase.Error);
            EXPECT_EQ(GetAttributeText(inner, "offset"), testCase.Offset);
            EXPECT_EQ(GetAttributeText(inner, "line"), testCase.Line);
            EXPECT_EQ(GetAttributeText(inner, "column"), testCase.Column);
        }
    }
}

// The context may reach into blocks already consumed, so the parser has to keep bytes from them.
// The 64-byte cap includes the bytes before the checkpoint: in the second case 10 spaces, the
// quote with abcd, 30 times b and 19 of the 40 c make 10 + 5 + 30 + 19 = 64. The string there is
// never closed, so its error comes with the end of the input, long after the checkpoint's block
// was read.
TEST(TKsonIncrementalParserTest, ContextAcrossBlocks)
{
    struct TCase
    {
        std::vector<TString> Blocks;
        TString Context;
        TStringBuf Position;
    };
    const TCase cases[] = {
        // Blocks of 3 and 30 bytes, the failing item at the start of the second block: the
        // first block's bytes come from the tail kept of it.
        {{"[1;", "@" + TString(29, ' ')}, "[1;@" + TString(29, ' '), "3"},
        // Blocks of 20, 30 and 40 bytes, the checkpoint at index 15 of the first and no later
        // one: ten bytes before it, then whatever follows up to 64 bytes.
        {{TString(15, ' ') + "\"abcd", TString(30, 'b'), TString(40, 'c')},
            TString(10, ' ') + "\\\"abcd" + TString(30, 'b') + TString(19, 'c'), "10"},
        // A checkpoint at the start of the third block: the last ten bytes of the second.
        {{"[" + TString(19, ' '), TString(30, ' '), "@" + TString(39, ' ')},
            TString(10, ' ') + "@" + TString(39, ' '), "10"},
    };
    for (const auto& testCase : cases) {
        TKsonEventLog log;
        TKsonParser parser(&log);
        std::optional<TError> error;
        try {
            for (const auto& block : testCase.Blocks) {
                parser.Read(block);
            }
            parser.Finish();
        } catch (const TErrorException& ex) {
            error = ex.Error();
        }
        ASSERT_TRUE(error);
        EXPECT_EQ(GetAttributeText(*error, "context"), testCase.Context);
        EXPECT_EQ(GetAttributeText(*error, "context_pos"), testCase.Position);
    }
}

// A parser takes one input. It ends by Finish, by Read with the finish flag or by an error, and a
// further call then throws. An empty Read is not an end.
TEST(TKsonIncrementalParserTest, Lifecycle)
{
    {
        TKsonEventLog log;
        // An empty list fragment is valid, so the first Finish succeeds; the node in the next
        // block needs a value, so its Finish throws.
        TKsonParser parser(&log, EKsonType::ListFragment);
        parser.Finish();
        EXPECT_EQ(log.GetLog(), "");
        EXPECT_THROW(parser.Finish(), TErrorException);
    }
    {
        TKsonEventLog log;
        TKsonParser parser(&log);
        EXPECT_THROW(parser.Finish(), TErrorException);
        try {
            parser.Read("1");
            FAIL();
        } catch (const TErrorException& ex) {
            EXPECT_EQ(ex.Error().GetMessage(), "Input is already parsed");
        }
    }
    {
        TKsonEventLog log;
        TKsonParser parser(&log);
        // More digits could still follow the 1; the flag rules that out, so the event arrives
        // within Read.
        parser.Read("1", /*finish*/ true);
        EXPECT_EQ(log.GetLog(), "I:1");
        EXPECT_THROW(parser.Finish(), TErrorException);
    }
    {
        TKsonEventLog log;
        TKsonParser parser(&log);
        parser.Read("");
        EXPECT_EQ(log.GetLog(), "");
        EXPECT_THROW(parser.Read("[1 2]"), TErrorException);
        EXPECT_THROW(parser.Read("3"), TErrorException);
    }
    {
        // Destroying a suspended parse sends nothing more and throws nothing.
        TKsonEventLog log;
        {
            TKsonParser parser(&log);
            parser.Read("[1;2;\"abc");
        }
        EXPECT_EQ(log.GetLog(), "[ * I:1 * I:2 *");
    }
}

// Asks the parser, from inside a callback, where it stands in the current block. The parser takes
// its consumer on construction, so the pointer back to it is set afterwards, and has to be set
// before a Read that yields an int64.
class TPositionProbe
    : public TKsonEventLog
{
public:
    TKsonParser* Parser = nullptr;
    std::vector<const char*> Positions;

    void OnInt64Scalar(int64_t value) override
    {
        Positions.push_back(Parser->GetCurrentPositionInBlock());
        TKsonEventLog::OnInt64Scalar(value);
    }
};

TEST(TKsonIncrementalParserTest, CurrentPositionInBlock)
{
    TPositionProbe probe;
    TKsonParser parser(&probe, EKsonType::ListFragment);
    probe.Parser = &parser;
    TString block = "1;22;";
    parser.Read(block);
    EXPECT_EQ(parser.GetCurrentPositionInBlock(), block.data() + block.size());
    TString last = "3";
    parser.Read(last);
    parser.Finish();
    ASSERT_EQ(probe.Positions.size(), 3u);
    // In "1;22;" the event for 1 comes at index 1 and that for 22 at index 4, each on the
    // delimiter that ended the number. The pointers are compared with block's own buffer, so block
    // must stay unchanged until here.
    EXPECT_EQ(probe.Positions[0], block.data() + 1);
    EXPECT_EQ(probe.Positions[1], block.data() + 4);
    // The number 3 ends only at the end of the input: the empty last block.
    EXPECT_EQ(probe.Positions[2], nullptr);
}

////////////////////////////////////////////////////////////////////////////////

} // namespace
} // namespace NZR::NKson

namespace NZR::NKson {
namespace {

using namespace NTesting;

TEST(TKsonIncrementalParserTest, DeepestNestingFitsTheCoroutineStack)
{
    // Each repetition opens three nodes: a map value, an attribute value and a list item.
    auto makeText = [](int repetitions) {
        TString text;
        for (int index = 0; index < repetitions; ++index) {
            text += "{a=<b=[";
        }
        text += "\"x\"";
        for (int index = 0; index < repetitions; ++index) {
            text += "]>c}";
        }
        return text;
    };
    struct TCase
    {
        int32_t Limit;
        int Repetitions;
        bool Valid;
    };
    // A text has 3 * Repetitions + 1 levels, the extra one being "x": 85 gives 256 and passes, 86
    // gives 259 and fails. For the largest accepted level M, (M - 1) / 3 rounds down and stays
    // within M levels, while (M + 2) / 3 is M / 3 rounded up, which gives at least M + 1.
    const TCase cases[] = {
        {std::numeric_limits<int32_t>::max(), (NDetail::MaxPushParserNestingLevel - 1) / 3, true},
        {std::numeric_limits<int32_t>::max(), (NDetail::MaxPushParserNestingLevel + 2) / 3, false},
        {256, 85, true},
        {256, 86, false},
    };
    for (const auto& testCase : cases) {
        for (bool trackLines : {false, true}) {
            TKsonParserConfig config;
            config.MaxNestingLevel = testCase.Limit;
            config.TrackLinePositions = trackLines;
            // The opening unit "{a=<b=[" is 7 bytes long, so each block of the descent adds one
            // repetition, and the parse is suspended at ever greater depth.
            auto outcome = ParseIncrementallyToLog(makeText(testCase.Repetitions), 7, EKsonType::Node, config);
            EXPECT_EQ(!outcome.Error, testCase.Valid) << testCase.Repetitions;
            if (outcome.Error) {
                EXPECT_EQ(outcome.InnerMessage(), "Depth limit exceeded while parsing KSON");
            }
        }
    }
}

} // namespace
} // namespace NZR::NKson

namespace NZR::NKson {
namespace {

// The address of a local in the callback shows how far the stack has grown at that moment. The two
// overrides record it and do not call the base, so the log lacks these events.
class TStackProbe
    : public TKsonEventLog
{
public:
    std::vector<intptr_t> Addresses;

    void OnListItem() override
    {
        volatile char marker = 0;
        Addresses.push_back(reinterpret_cast<intptr_t>(&marker));
    }

    void OnKeyedItem(TStringBuf /*key*/) override
    {
        volatile char marker = 0;
        Addresses.push_back(reinterpret_cast<intptr_t>(&marker));
    }
};

TEST(TKsonIncrementalParserTest, StackUsePerLevel)
{
    const std::pair<TStringBuf, TStringBuf> patterns[] = {{"[", "]"}, {"{a=", "}"}, {"<a=", ">1"}};
    for (auto [open, close] : patterns) {
        TString text;
        for (int index = 0; index < 20; ++index) {
            text += open;
        }
        text += "1";
        for (int index = 0; index < 20; ++index) {
            text += close;
        }
        TStackProbe probe;
        TKsonParserConfig config;
        config.TrackLinePositions = true;
        TKsonParser parser(&probe, EKsonType::Node, config);
        parser.Read(text, /*finish*/ true);
        // Each opener sends one item event, so 20 levels give 20 addresses. Two neighbours from
        // the middle are compared, away from the first and last levels. The stack is taken to grow
        // towards lower addresses, so the outer level minus the inner one is positive.
        auto perLevel = probe.Addresses[10] - probe.Addresses[11];
        std::cerr << open << " " << perLevel << " bytes per level" << std::endl;
        // The small stack holds the levels it is chosen for with room to spare, and the
        // large one (8 MiB) every level the parser accepts. Sanitized builds have larger
        // frames and always take the large stack.
#if !defined(K_SANITIZER_ADDRESS) && !defined(K_SANITIZER_THREAD)
        EXPECT_LT(perLevel * NDetail::MaxSmallStackNestingLevel, 160 * 1024);
#endif
        // The bar is half of the large stack, and it holds for sanitized builds as well.
        EXPECT_LT(perLevel * NDetail::MaxPushParserNestingLevel, 4 * 1024 * 1024);
    }
}

} // namespace
} // namespace NZR::NKson
