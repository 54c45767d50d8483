/*
 * Tests the cursor over the pull parser: the fragment-start flag, walking lists and maps,
 * whole-value operations, recording, and transfers to a consumer or a token writer. Each test
 * builds an input, a parser and a cursor in that order, and the cursor reads its first item on
 * construction. Items and events are compared as short texts such as "I:1" or "S:a". Some inputs
 * are cut into blocks of a few bytes so that values cross block borders.
 */
#include "kson_event_log.h"
#include "pull_parser.h"
#include "pull_parser_test_helpers.h"
#include "token_writer.h"

#include <gtest/gtest.h>

#include <util/stream/mem.h>
#include <util/stream/str.h>

#include <string>
#include <vector>

namespace NZR::NKson {
namespace {

using namespace NTesting;

////////////////////////////////////////////////////////////////////////////////

std::vector<std::string> DrainCursor(TKsonPullParserCursor* cursor)
{
    // Collects the current item and all that follow, with EndOfStream as the last entry. On a
    // fragment the caller must have called TryConsumeFragmentStart() first, or Next() ends the
    // process.
    std::vector<std::string> items;
    while (true) {
        items.push_back(RenderItem(cursor->GetCurrent()));
        if (cursor->GetCurrent().GetType() == EKsonItemType::EndOfStream) {
            return items;
        }
        cursor->Next();
    }
}

TEST(TPullParserCursorTest, FragmentStartProtocol)
{
    struct TCase
    {
        std::string Text;
        EKsonType Type;
        // What the first TryConsumeFragmentStart() returns: true for fragments, false for a Node
        // document.
        bool FragmentStart;
        std::vector<std::string> Items;
    };
    // The empty fragment also starts with the flag set, because the cursor looks at the read size
    // before it reads its first item. Separators and "=" yield no items.
    std::vector<TCase> cases = {
        {"{a=1}", EKsonType::Node, false, {"BeginMap", "S:a", "I:1", "EndMap", "EndOfStream"}},
        {"1;2;3", EKsonType::ListFragment, true, {"I:1", "I:2", "I:3", "EndOfStream"}},
        {"", EKsonType::ListFragment, true, {"EndOfStream"}},
        {"a=1;b=2", EKsonType::MapFragment, true, {"S:a", "I:1", "S:b", "I:2", "EndOfStream"}},
    };
    for (const auto& testCase : cases) {
        TMemoryInput input(testCase.Text);
        TKsonPullParser parser(&input, testCase.Type);
        TKsonPullParserCursor cursor(&parser);
        EXPECT_EQ(cursor.TryConsumeFragmentStart(), testCase.FragmentStart) << testCase.Text;
        // The first call cleared the flag, so a second one reports false for every kind of
        // document.
        EXPECT_FALSE(cursor.TryConsumeFragmentStart());
        EXPECT_EQ(DrainCursor(&cursor), testCase.Items) << testCase.Text;
    }
}

TEST(TPullParserCursorTest, FragmentParserThatAlreadyReadStartsWithoutTheFlag)
{
    TMemoryInput input("1;2");
    TKsonPullParser parser(&input, EKsonType::ListFragment);
    // This moves the read size off zero, which is what the cursor's constructor tests; the
    // fragment no longer counts as being at its start.
    parser.Next();
    TKsonPullParserCursor cursor(&parser);
    EXPECT_FALSE(cursor.TryConsumeFragmentStart());
    // The ";" is passed over on the way to the second item.
    EXPECT_EQ(RenderItem(cursor.GetCurrent()), "I:2");
}

TEST(TPullParserCursorDeathTest, NextWithoutConsumingTheFragmentStartIsFatal)
{
    // Run inside EXPECT_DEATH, because the failure ends the process and cannot be caught as an
    // exception.
    auto parseMapsWithoutAcknowledging = [] {
        TMemoryInput input("{a=1};{b=2}");
        TKsonPullParser parser(&input, EKsonType::ListFragment);
        TKsonPullParserCursor cursor(&parser);
        cursor.ParseMap([](TKsonPullParserCursor* cursor) {
            cursor->SkipComplexValue();
        });
    };
    EXPECT_DEATH(parseMapsWithoutAcknowledging(), "TryConsumeFragmentStart not called for list or map fragment");

    // A whole-value operation does not acknowledge the start.
    auto skipThenNext = [] {
        TMemoryInput input("1;2");
        TKsonPullParser parser(&input, EKsonType::ListFragment);
        TKsonPullParserCursor cursor(&parser);
        // This succeeds, as the skip reads the following item straight from the parser. The flag
        // is still set when Next() checks it on the line below.
        cursor.SkipComplexValue();
        cursor.Next();
    };
    EXPECT_DEATH(skipThenNext(), "TryConsumeFragmentStart not called");
}

TEST(TPullParserCursorTest, ParseListAndParseMap)
{
    TMemoryInput input("[[1;2;];{a=x;b=y};7]");
    TKsonPullParser parser(&input, EKsonType::Node);
    TKsonPullParserCursor cursor(&parser);
    // Steps from the outer list's begin to the begin of `[1;2;]`, since ParseList expects to stand
    // on a begin item.
    cursor.Next();

    std::vector<std::string> seen;
    cursor.ParseList([&](TKsonPullParserCursor* cursor) {
        seen.push_back(RenderItem(cursor->GetCurrent()));
        // The callback has to move past its own item. The trailing ";" in `[1;2;]` causes no third
        // call.
        cursor->Next();
    });
    EXPECT_EQ(seen, (std::vector<std::string>{"I:1", "I:2"}));
    // ParseList has also consumed the end of the list, so the cursor is on the next item of the
    // outer list.
    EXPECT_EQ(RenderItem(cursor.GetCurrent()), "BeginMap");

    // The wrong composite: the report names it and the cursor stays.
    try {
        cursor.ParseList([](TKsonPullParserCursor*) {});
        FAIL();
    } catch (const TErrorException& ex) {
        EXPECT_EQ(ex.Error().GetMessage(), "Cannot parse \"list\"; expected \"begin_list\", actual \"begin_map\"");
        // The offset counts the consumed bytes, including the brace of the current item:
        // `[[1;2;];{` is 9 bytes.
        EXPECT_EQ(AttributeText(ex.Error(), "offset"), "9");
        EXPECT_NE(AttributeText(ex.Error(), "marked_context"), "<none>");
    }
    EXPECT_EQ(RenderItem(cursor.GetCurrent()), "BeginMap");

    seen.clear();
    // Each call starts on a key, and the callback must consume both the key and its value.
    cursor.ParseMap([&](TKsonPullParserCursor* cursor) {
        seen.push_back(RenderItem(cursor->GetCurrent()));
        cursor->Next();
        seen.push_back(RenderItem(cursor->GetCurrent()));
        cursor->Next();
    });
    EXPECT_EQ(seen, (std::vector<std::string>{"S:a", "S:x", "S:b", "S:y"}));
    EXPECT_EQ(RenderItem(cursor.GetCurrent()), "I:7");
}

TEST(TPullParserCursorTest, WholeValueOperations)
{
    struct TCase
    {
        std::string Text;
        // The number of Next() calls that bring the cursor to the item under test; one call steps
        // into the outer container.
        int Advances;
        // A pointer to a member without arguments, so the skipping operations can share one table.
        void (TKsonPullParserCursor::*Operation)();
        std::string After;
    };
    // The first two cases start on the same `<`: skipping the value passes the attributes and the
    // map and lands on 3, while skipping the attributes stops at the map. In the third the current
    // item is the key `a`, which counts as a value of its own, so the cursor lands on the list
    // behind it.
    std::vector<TCase> cases = {
        {"[<a=1>{b=[2]};3]", 1, &TKsonPullParserCursor::SkipComplexValue, "I:3"},
        {"[<a=1>{b=[2]};3]", 1, &TKsonPullParserCursor::SkipAttributes, "BeginMap"},
        {"{a=[1];b=2}", 1, &TKsonPullParserCursor::SkipComplexValue, "BeginList"},
        {"[1;2]", 1, &TKsonPullParserCursor::SkipComplexValue, "I:2"},
        {"[[];2]", 1, &TKsonPullParserCursor::SkipComplexValue, "I:2"},
        {"[{}]", 1, &TKsonPullParserCursor::SkipComplexValue, "EndList"},
    };
    for (const auto& testCase : cases) {
        TMemoryInput input(testCase.Text);
        TKsonPullParser parser(&input, EKsonType::Node);
        TKsonPullParserCursor cursor(&parser);
        for (int i = 0; i < testCase.Advances; ++i) {
            cursor.Next();
        }
        (cursor.*testCase.Operation)();
        EXPECT_EQ(RenderItem(cursor.GetCurrent()), testCase.After) << testCase.Text;
    }

    TMemoryInput input("[1]");
    TKsonPullParser parser(&input, EKsonType::Node);
    TKsonPullParserCursor cursor(&parser);
    try {
        // The cursor is on the begin of a list, so the parser refuses before it reads anything.
        cursor.SkipAttributes();
        FAIL();
    } catch (const TErrorException& ex) {
        EXPECT_EQ(ex.Error().GetMessage(), "Cannot parse \"attributes\": expected \"begin_attributes\", actual \"begin_list\"");
    }
}

TEST(TPullParserCursorTest, RecordingAMapValue)
{
    // The recorded bytes must not depend on the block size. With blocks of 4 the recording reaches
    // the stream in three pieces, " =", " [1;" and " 2]", which join to the expected text.
    for (size_t blockSize : {size_t(1) << 20, size_t(1), size_t(4)}) {
        TChunkedInput input("{k = [1; 2] ; m=3}", blockSize);
        TKsonPullParser parser(&input, EKsonType::Node);
        TKsonPullParserCursor cursor(&parser);
        cursor.Next();
        ASSERT_EQ(RenderItem(cursor.GetCurrent()), "S:k");
        TStringStream out;
        // The key has been consumed and nothing after it, so the recording begins with the space
        // before "=".
        cursor.StartRecording(&out);
        cursor.Next();
        // The cursor is on the begin of the list. The skip reads up to "]" and the recording ends
        // there, before the search for the next item consumes " ; m".
        cursor.SkipComplexValueAndFinishRecording();
        EXPECT_EQ(out.Str(), " = [1; 2]") << blockSize;
        EXPECT_EQ(RenderItem(cursor.GetCurrent()), "S:m");

        // A scalar value: the recording is cancelled.
        TStringStream scalar;
        // Possible only because the first recording was finished: the reader refuses to start a
        // second one while another is active.
        cursor.StartRecording(&scalar);
        cursor.Next();
        EXPECT_EQ(RenderItem(cursor.GetCurrent()), "I:3");
        // The content of `scalar` is not compared, because with small blocks some bytes have
        // already been written to it when the block changed.
        cursor.CancelRecording();
        cursor.Next();
        EXPECT_EQ(RenderItem(cursor.GetCurrent()), "EndMap");
    }
}

////////////////////////////////////////////////////////////////////////////////

struct TTransferCase
{
    std::string Text;
    EKsonType Type;
    // Cursor advances before the transfer (after acknowledging a fragment start).
    int Advances;
    // The expected events, separated by spaces: "*" is OnListItem, "K:" a key, "S:" a string,
    // "I:", "U:", "D:" and "B:" the other scalars, "#" an entity, and brackets the begin and end
    // events.
    std::string Events;
    // The cursor's item after the transfer, or "error: " and the message.
    std::string After;
};

TEST(TPullParserCursorTest, TransferToConsumer)
{
    // Twenty levels exceed the 16 list flags that the consumer visitor holds in place, so this
    // case makes it grow them.
    std::string deep = std::string(20, '[') + "1" + std::string(20, ']');
    std::string deepEvents;
    for (int i = 0; i < 20; ++i) {
        // The outermost list is not an item of another list and therefore has no "*" in front.
        deepEvents += i == 0 ? "[" : " * [";
    }
    deepEvents += " * I:1";
    for (int i = 0; i < 20; ++i) {
        deepEvents += " ]";
    }
    // Several cases check that "*" comes once per item. In `[1;2;]` the last ";" raises the flag
    // again, and the end of the list clears it without an event. In `[<x=1>2;3]` the "*" stands
    // before the attributes and not again before the 2. The strings with an embedded NUL pass
    // their length explicitly, since the literal would otherwise be cut there.
    std::vector<TTransferCase> cases = {
        {"<a=1;b=[p;q]>{k=v;l=[1;{m=#}]}", EKsonType::Node, 0,
            "< K:a I:1 K:b [ * S:p * S:q ] > { K:k S:v K:l [ * I:1 * { K:m # } ] }", "EndOfStream"},
        {"[1;{a=2};<x=b>3;]", EKsonType::Node, 0,
            "[ * I:1 * { K:a I:2 } * < K:x S:b > I:3 ]", "EndOfStream"},
        {"[]", EKsonType::Node, 0, "[ ]", "EndOfStream"},
        {"{}", EKsonType::Node, 0, "{ }", "EndOfStream"},
        {"<>1", EKsonType::Node, 0, "< > I:1", "EndOfStream"},
        {"[1;2;]", EKsonType::Node, 0, "[ * I:1 * I:2 ]", "EndOfStream"},
        {"[[1];[]]", EKsonType::Node, 0, "[ * [ * I:1 ] * [ ] ]", "EndOfStream"},
        {"[[1;];[2]]", EKsonType::Node, 0, "[ * [ * I:1 ] * [ * I:2 ] ]", "EndOfStream"},
        {"[<x=1>2;3]", EKsonType::Node, 0, "[ * < K:x I:1 > I:2 * I:3 ]", "EndOfStream"},
        {"{a=<x=1>2}", EKsonType::Node, 0, "{ K:a < K:x I:1 > I:2 }", "EndOfStream"},
        {"<x=1>{a=2}", EKsonType::Node, 0, "< K:x I:1 > { K:a I:2 }", "EndOfStream"},
        {"{a=%true;b=%false;c=%nan;d=%-inf;e=#}", EKsonType::Node, 0,
            "{ K:a B:true K:b B:false K:c D:nan K:d D:-inf K:e # }", "EndOfStream"},
        {"12u", EKsonType::Node, 0, "U:12", "EndOfStream"},
        {"-7", EKsonType::Node, 0, "I:-7", "EndOfStream"},
        {"1e3", EKsonType::Node, 0, "D:1000", "EndOfStream"},
        {deep, EKsonType::Node, 0, deepEvents, "EndOfStream"},
        {std::string("{\x01\x02k=\x02\x04}", 8), EKsonType::Node, 0, "{ K:k I:2 }", "EndOfStream"},
        // Values inside fragments and keys.
        {"1;[2];3", EKsonType::ListFragment, 1, "[ * I:2 ]", "I:3"},
        {"[5;[2]]", EKsonType::Node, 2, "[ * I:2 ]", "EndList"},
        {"{a=1}", EKsonType::Node, 1, "K:a", "I:1"},
        {"a=1", EKsonType::MapFragment, 0, "K:a", "I:1"},
        // Failures: the events before stay delivered.
        {"<x=1><z=2>5", EKsonType::Node, 0, "< K:x I:1 >", "error: Value cannot have several attribute maps"},
        {"[1}", EKsonType::Node, 0, "[ * I:1", "error: Unexpected \"}\", expected \";\""},
        {"{a=1]", EKsonType::Node, 0, "{ K:a I:1", "error: Unexpected \"]\", expected \";\""},
        {"{a=1", EKsonType::Node, 0, "{ K:a I:1", "error: Unexpected \"finish\", expected \";\""},
        {std::string("{a=1\0}", 6), EKsonType::Node, 0, "{ K:a I:1", "error: Unexpected \"finish\", expected \";\""},
        {"[.5]", EKsonType::Node, 0, "[", "error: Unexpected \".\" while parsing node"},
        {"[!a]", EKsonType::Node, 0, "[", "error: Unexpected \"!\" while parsing node"},
        {"[" + std::string(20, '9') + "]", EKsonType::Node, 0, "[",
            "error: Failed to parse Int64 literal \"" + std::string(20, '9') + "\""},
    };
    for (const auto& testCase : cases) {
        // Blocks of 3 bytes split longer tokens and literals, such as the 20 digits, across
        // several reads.
        TChunkedInput input(testCase.Text, 3);
        TKsonPullParser parser(&input, testCase.Type);
        TKsonPullParserCursor cursor(&parser);
        // The result does not matter here: the call clears the flag for fragments, which the
        // advances below need, and changes nothing for Node documents.
        cursor.TryConsumeFragmentStart();
        for (int i = 0; i < testCase.Advances; ++i) {
            cursor.Next();
        }
        TKsonEventLog log;
        std::string after;
        try {
            cursor.TransferComplexValue(&log);
            after = RenderItem(cursor.GetCurrent());
        } catch (const TErrorException& ex) {
            // The failing cases fail inside the traversal, so the message is the plain one,
            // without the wrapper that Next() puts around its errors.
            after = "error: " + std::string(ex.Error().GetMessage());
        }
        // Checked for failures too. In `[.5]` the log stops at "[", since OnListItem is sent only
        // once the item's token has been read.
        EXPECT_EQ(std::string(log.GetLog()), testCase.Events) << testCase.Text;
        EXPECT_EQ(after, testCase.After) << testCase.Text;
    }
}

TEST(TPullParserCursorTest, TransferStopsAtAThrowingConsumer)
{
    struct TThrowingLog
        : public TKsonEventLog
    {
        void OnInt64Scalar(int64_t value) override
        {
            if (value == 2) {
                // Thrown before the base class logs the value, so the log ends with the "*" that
                // announced it.
                throw std::runtime_error("consumer failed");
            }
            TKsonEventLog::OnInt64Scalar(value);
        }
    };
    TMemoryInput input("[1;2;3]");
    TKsonPullParser parser(&input, EKsonType::Node);
    TKsonPullParserCursor cursor(&parser);
    TThrowingLog log;
    // The consumer's exception must arrive with its own type and not wrapped in a parser error.
    EXPECT_THROW(cursor.TransferComplexValue(&log), std::runtime_error);
    EXPECT_EQ(log.GetLog(), "[ * I:1 *");
    // The cursor replaces its item only after a transfer that returned, so it still shows the
    // start of the list, although the parser has read beyond it.
    EXPECT_EQ(RenderItem(cursor.GetCurrent()), "BeginList");
}

TEST(TPullParserCursorTest, TransferToTokenWriter)
{
    struct TCase
    {
        std::string Text;
        std::string Binary;
    };
    // The copy keeps the structure of the input, including the trailing ";" and the empty
    // attributes. Lengths are given explicitly because some of the expected strings contain NUL
    // bytes.
    std::vector<TCase> cases = {
        {"5", std::string("\x02\x0a", 2)},
        {"[1;]", std::string("[\x02\x02;]", 5)},
        {"{a=%true;b=\"x\"}", std::string("{\x01\x02"
                                          "a=\x05;\x01\x02"
                                          "b=\x01\x02x}",
                                  15)},
        {"<>#", "<>#"},
        {"%nan", std::string("\x03\x00\x00\x00\x00\x00\x00\xf8\x7f", 9)},
    };
    for (const auto& testCase : cases) {
        TMemoryInput input(testCase.Text);
        TKsonPullParser parser(&input, EKsonType::Node);
        TKsonPullParserCursor cursor(&parser);
        TStringStream out;
        {
            TCheckedKsonTokenWriter writer(&out);
            cursor.TransferComplexValue(&writer);
            // The output is compared below, so everything the writer holds back must have reached
            // the stream by then.
            writer.Flush();
        }
        EXPECT_EQ(std::string(out.Str()), testCase.Binary) << testCase.Text;
        // The transfer consumed the whole document, so the cursor has moved on to the end.
        EXPECT_EQ(cursor.GetCurrent().GetType(), EKsonItemType::EndOfStream);
    }

    // A larger value: the binary copy reads back as the same items.
    std::string text = "<a=1;b=[p;q]>{k=v;l=[1u;{m=#}];d=2.5;\"q u\"=%false}";
    TMemoryInput input(text);
    TKsonPullParser parser(&input, EKsonType::Node);
    TKsonPullParserCursor cursor(&parser);
    TStringStream out;
    {
        TCheckedKsonTokenWriter writer(&out);
        cursor.TransferComplexValue(&writer);
        writer.Flush();
    }
    // The bytes differ, as the copy is binary and the source is text, so the two are compared by
    // the items they parse into.
    EXPECT_EQ(PullAll(out.Str()), PullAll(text));
}

////////////////////////////////////////////////////////////////////////////////

} // namespace
} // namespace NZR::NKson
