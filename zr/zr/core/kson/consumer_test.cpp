/*
 * These tests pin down how raw KSON moves between consumers, producers, strings and the validator.
 * Most feed a short input to a recording consumer and compare the event list it collects, while
 * the validator tests look only at whether an exception comes. Recoverable bad input is expected
 * to throw TErrorException, whereas null views, strings and callbacks are expected to end the
 * process, which is why those cases are death tests.
 */
#include "consumer.h"
#include "consumer_test_helpers.h"
#include "null_consumer.h"
#include "producer.h"
#include "string.h"
#include "writer.h"

#include <zr/zr/core/misc/error.h>

#include <util/stream/str.h>

#include <gtest/gtest.h>

namespace NZR::NKson {
namespace {

////////////////////////////////////////////////////////////////////////////////

using TEvents = std::vector<TString>;

TEST(TKsonConsumerBaseTest, RawIsParsedIntoEvents)
{
    struct TCase
    {
        TStringBuf Bytes;
        EKsonType Type;
        TEvents Events;
    };
    // The fragment types yield items or keys without an enclosing BeginList or BeginMap. The last
    // case is a binary scalar, which must give the same kind of event as text would.
    TCase cases[] = {
        {"[1;2]", EKsonType::Node,
            {"BeginList", "ListItem", "Int64 1", "ListItem", "Int64 2", "EndList"}},
        {"1;<a=b>#", EKsonType::ListFragment,
            {"ListItem", "Int64 1", "ListItem", "BeginAttributes", "Key a", "String b", "EndAttributes", "Entity"}},
        {"a=1u;b={}", EKsonType::MapFragment,
            {"Key a", "Uint64 1", "Key b", "BeginMap", "EndMap"}},
        {"\x02\x0A", EKsonType::Node, {"Int64 5"}},
    };
    for (const auto& testCase : cases) {
        TParsingKsonRecorder recorder;
        recorder.OnRaw(testCase.Bytes, testCase.Type);
        EXPECT_EQ(recorder.Events, testCase.Events) << testCase.Bytes;

        // The non-virtual form takes a view.
        TParsingKsonRecorder viewRecorder;
        viewRecorder.OnRaw(TKsonStringBuf(testCase.Bytes, testCase.Type));
        EXPECT_EQ(viewRecorder.Events, testCase.Events);
    }
}

TEST(TKsonConsumerBaseTest, ParseErrorsPassWithEarlierEventsDelivered)
{
    TParsingKsonRecorder recorder;
    // Before the unfinished map the parser has already delivered BeginList and two pairs of
    // ListItem and Int64, which makes the five events required below.
    EXPECT_THROW(recorder.OnRaw("[1;2;{", EKsonType::Node), TErrorException);
    ASSERT_GE(recorder.Events.size(), 5u);
    EXPECT_EQ(recorder.Events[0], "BeginList");

    // 300 open brackets exceed the default nesting limit of 256, and they are never closed either.
    TString deep(300, '[');
    TParsingKsonRecorder deepRecorder;
    EXPECT_THROW(deepRecorder.OnRaw(deep, EKsonType::Node), TErrorException);
}

TEST(TKsonConsumerDeathTest, NullViewIsAnInvariantFailure)
{
    TRecordingKsonConsumer recorder;
    EXPECT_DEATH(recorder.OnRaw(TKsonStringBuf()), "ZR_VERIFY");
}

// The unbalanced calls and malformed raw bytes are deliberate: the null consumer must neither
// parse nor check the order of events. Both calls of the getter must return one shared object.
TEST(TNullKsonConsumerTest, AcceptsEverything)
{
    auto* consumer = GetNullKsonConsumer();
    EXPECT_EQ(consumer, GetNullKsonConsumer());
    consumer->OnBeginMap();
    consumer->OnKeyedItem("a");
    consumer->OnRaw("this is [not KSON", EKsonType::Node);
    consumer->OnEndList();
    consumer->OnDoubleScalar(1.5);
    consumer->OnRaw(TKsonStringBuf(TStringBuf("}}}"), EKsonType::MapFragment));
}

TEST(TKsonProducerTest, RunsTheCallbackEachTime)
{
    int runs = 0;
    // The callback captures the counter by reference, so the values 1 and 2 show that each Run
    // calls it anew instead of replaying stored events.
    TKsonProducer producer(TCallback<void(IKsonConsumer*)>([&](IKsonConsumer* consumer) {
        ++runs;
        consumer->OnInt64Scalar(runs);
    }),
        EKsonType::Node);
    EXPECT_EQ(producer.GetType(), EKsonType::Node);
    TRecordingKsonConsumer first;
    producer.Run(&first);
    TRecordingKsonConsumer second;
    producer.Run(&second);
    EXPECT_EQ(first.Events, TEvents{"Int64 1"});
    EXPECT_EQ(second.Events, TEvents{"Int64 2"});
}

TEST(TKsonProducerDeathTest, NullCallbackIsAnInvariantFailure)
{
    // The failure is expected from the constructor itself, before any Run.
    EXPECT_DEATH(TKsonProducer(TCallback<void(IKsonConsumer*)>(), EKsonType::Node), "ZR_ASSERT");
}

////////////////////////////////////////////////////////////////////////////////

TEST(TKsonStringSerializeTest, OneRawEvent)
{
    TRecordingKsonConsumer recorder;
    // The recorder prints the type as a number, so "Raw 1" is the list fragment and "Raw 0" the
    // node. The bytes must arrive unparsed, trailing semicolon included.
    Serialize(TKsonString(TStringBuf("1;2;"), EKsonType::ListFragment), &recorder);
    Serialize(TKsonString(TStringBuf("{}"), EKsonType::Node), &recorder);
    EXPECT_EQ(recorder.Events, (TEvents{"Raw 1 1;2;", "Raw 0 {}"}));

    TStringStream stream;
    // With raw output off, the fragment has to be parsed and written again, which the added quotes
    // show. The fragment brings its own ListItem events, and the one sent before it must not leave
    // an empty item.
    TKsonWriter writer(&stream, EKsonFormat::Text, EKsonType::Node, /*enableRaw*/ false);
    writer.OnBeginList();
    writer.OnListItem();
    Serialize(TKsonString(TStringBuf("x;y"), EKsonType::ListFragment), &writer);
    writer.OnEndList();
    EXPECT_EQ(stream.Str(), "[\"x\";\"y\";]");
}

// Serialize demands a value, unlike ValidateKson, which accepts a null view.
TEST(TKsonStringSerializeDeathTest, NullStringIsAnInvariantFailure)
{
    TRecordingKsonConsumer recorder;
    EXPECT_DEATH(Serialize(TKsonString(), &recorder), "ZR_VERIFY");
}

TEST(TValidateKsonTest, AcceptsAndRefuses)
{
    struct TCase
    {
        TStringBuf Bytes;
        EKsonType Type;
        bool Valid;
    };
    // Empty input is valid for both fragment types but not for a node, which needs exactly one
    // value. The literals with a zero byte carry explicit sizes, because a length taken from the C
    // string would stop at that byte.
    TCase cases[] = {
        {"{a=[1;2;<x=y>#]}", EKsonType::Node, true},
        {"\x02\x0A", EKsonType::Node, true},
        {"", EKsonType::Node, false},
        {"1;2", EKsonType::Node, false},
        {"[1", EKsonType::Node, false},
        {"{a=1", EKsonType::Node, false},
        {"1 2", EKsonType::Node, false},
        {"1;[2;3];{}", EKsonType::ListFragment, true},
        {"", EKsonType::ListFragment, true},
        {"1;[2;", EKsonType::ListFragment, false},
        {"1;2;]", EKsonType::ListFragment, false},
        {"a=1;b=[]", EKsonType::MapFragment, true},
        {"", EKsonType::MapFragment, true},
        {"a=1;b", EKsonType::MapFragment, false},
        {"a=1;2=3", EKsonType::MapFragment, false},
        // A zero byte outside a string ends what the parser reads, but stored where a larger
        // document embeds it, it would end that document too.
        {TStringBuf("\"a\\0b\"", 6), EKsonType::Node, true},
        {TStringBuf("\"a\0b\"", 5), EKsonType::Node, true},
        {TStringBuf("1\0", 2), EKsonType::Node, false},
        {TStringBuf("1\0;2", 4), EKsonType::Node, false},
        {TStringBuf("{a=1}\0{b=2}", 11), EKsonType::Node, false},
        {TStringBuf("1;2;\0;3", 7), EKsonType::ListFragment, false},
        {TStringBuf("a=1;\0", 5), EKsonType::MapFragment, false},
    };
    for (const auto& testCase : cases) {
        TKsonStringBuf str(testCase.Bytes, testCase.Type);
        if (testCase.Valid) {
            EXPECT_NO_THROW(ValidateKson(str)) << testCase.Bytes;
        } else {
            EXPECT_THROW(ValidateKson(str), TErrorException) << testCase.Bytes;
        }
    }
    // A null view has no bytes to check and passes, although an empty node that is not null is
    // refused above.
    EXPECT_NO_THROW(ValidateKson(TKsonStringBuf()));
}

TEST(TValidateKsonTest, NestingLimit)
{
    auto nested = [](int depth) {
        return TString(depth, '[') + TString(depth, ']');
    };
    // The limit is exclusive for plain lists: with 10, nine levels pass and ten throw. The
    // temporary string outlives the view because both last until the end of the full expression.
    EXPECT_NO_THROW(ValidateKson(TKsonStringBuf(nested(9), EKsonType::Node), 10));
    EXPECT_THROW(ValidateKson(TKsonStringBuf(nested(10), EKsonType::Node), 10), TErrorException);
    EXPECT_THROW(ValidateKson(TKsonStringBuf(nested(300), EKsonType::Node)), TErrorException);
}

////////////////////////////////////////////////////////////////////////////////

} // namespace
} // namespace NZR::NKson
