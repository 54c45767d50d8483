/*
 * Checks when the two attribute consumers send brackets and keys, mostly by recording the events
 * that reach the target and comparing them with a list. Inner blocks end a consumer's life before
 * the check, which matters for the fragment consumer because its closing bracket comes from the
 * destructor. Tests with TAsyncKsonWriter as the target then show the bytes that result once
 * future values arrive.
 */
#include "attribute_consumer.h"
#include "async_writer.h"
#include "consumer_test_helpers.h"

#include <gtest/gtest.h>

namespace NZR::NKson {
namespace {

////////////////////////////////////////////////////////////////////////////////

using TEvents = std::vector<TString>;

// Brackets must appear once around all items and not at all when nothing, or only empty raw bytes,
// came in.
TEST(TAttributeFragmentConsumerTest, BracketsOnlyAroundItems)
{
    struct TCase
    {
        TString Name;
        std::function<void(TAttributeFragmentConsumer*)> Producer;
        TEvents Expected;
    };
    // The nested case has a key inside a map, which must not open a second pair of brackets. The
    // future case gets brackets although its fragment is empty, since the consumer does not look
    // inside futures.
    TCase cases[] = {
        {"nothing", [](auto*) {}, {}},
        {"empty raw fragments", [](auto* c) { c->OnRaw("", EKsonType::MapFragment); c->OnRaw("", EKsonType::MapFragment); }, {}},
        {"two items", [](auto* c) { c->OnKeyedItem("a"); c->OnInt64Scalar(1); c->OnKeyedItem("b"); c->OnInt64Scalar(2); },
            {"BeginAttributes", "Key a", "Int64 1", "Key b", "Int64 2", "EndAttributes"}},
        {"raw fragment", [](auto* c) { c->OnRaw("a=1;", EKsonType::MapFragment); },
            {"BeginAttributes", "Raw 2 a=1;", "EndAttributes"}},
        {"nested value", [](auto* c) { c->OnKeyedItem("a"); c->OnBeginMap(); c->OnKeyedItem("b"); c->OnEntity(); c->OnEndMap(); },
            {"BeginAttributes", "Key a", "BeginMap", "Key b", "Entity", "EndMap", "EndAttributes"}},
        {"future", [](auto* c) { c->OnRaw(MakeFuture(TKsonString(TStringBuf(""), EKsonType::MapFragment))); },
            {"BeginAttributes", "RawFuture", "EndAttributes"}},
    };
    for (const auto& testCase : cases) {
        TRecordingKsonConsumer target;
        {
            // Destroyed at the end of this block, so EndAttributes is recorded before the
            // comparison.
            TAttributeFragmentConsumer consumer(&target);
            testCase.Producer(&consumer);
        }
        EXPECT_EQ(target.Events, testCase.Expected) << testCase.Name;
    }
}

// Shows the cost of a future in bytes: the empty fragment adds nothing, but the brackets were
// already sent.
TEST(TAttributeFragmentConsumerTest, FutureGivesEmptyBracketsInAWriter)
{
    TAsyncKsonWriter writer;
    {
        TAttributeFragmentConsumer consumer(&writer);
        consumer.OnRaw(MakeFuture(TKsonString(TStringBuf(""), EKsonType::MapFragment)));
    }
    // Sent after the consumer is gone, so the entity follows the closing bracket and is the value
    // that carries the attributes.
    writer.OnEntity();
    auto result = writer.Finish();
    ASSERT_TRUE(result.IsSet());
    EXPECT_EQ(result.Get().Value().AsStringBuf(), "<>#");
}

// The key k must come exactly once, before the first event, and must be missing when there is no
// event. Keys inside the value pass through unchanged.
TEST(TAttributeValueConsumerTest, KeyBeforeTheFirstEvent)
{
    struct TCase
    {
        TString Name;
        std::function<void(TAttributeValueConsumer*)> Producer;
        TEvents Expected;
    };
    TCase cases[] = {
        {"nothing", [](auto*) {}, {}},
        {"scalar", [](auto* c) { c->OnInt64Scalar(5); }, {"Key k", "Int64 5"}},
        {"map", [](auto* c) { c->OnBeginMap(); c->OnKeyedItem("x"); c->OnEntity(); c->OnKeyedItem("y"); c->OnEntity(); c->OnEndMap(); },
            {"Key k", "BeginMap", "Key x", "Entity", "Key y", "Entity", "EndMap"}},
        {"empty raw", [](auto* c) { c->OnRaw("", EKsonType::Node); }, {"Key k", "Raw 0 "}},
        {"list then future", [](auto* c) {
             c->OnBeginList();
             c->OnListItem();
             // OnBeginList has already sent the key, so this future is forwarded as a plain list
             // item.
             c->OnRaw(MakeFuture(TKsonString(TStringBuf("1"), EKsonType::Node)));
             c->OnEndList();
         },
            {"Key k", "BeginList", "ListItem", "RawFuture", "EndList"}},
    };
    for (const auto& testCase : cases) {
        TRecordingKsonConsumer target;
        {
            TAttributeValueConsumer consumer(&target, "k");
            testCase.Producer(&consumer);
        }
        EXPECT_EQ(target.Events, testCase.Expected) << testCase.Name;
    }
}

// While the key is pending, the target sees a single future and no key event; the key is found
// inside the future's result.
TEST(TAttributeValueConsumerTest, FutureCarriesTheKey)
{
    struct TCase
    {
        TKsonString Value;
        TStringBuf Expected;
    };
    // The key size has 4 characters, hence the length byte \x08. The second value is already
    // binary and is embedded unchanged, and the null value yields no bytes.
    TCase cases[] = {
        {TKsonString(TStringBuf("5"), EKsonType::Node), "\x01\x08size=5;"},
        {TKsonString(TStringBuf("\x02\x0A"), EKsonType::Node), "\x01\x08size=\x02\x0A;"},
        {TKsonString(), ""},
    };
    for (const auto& testCase : cases) {
        TRecordingKsonConsumer target;
        auto promise = NewPromise<TKsonString>();
        {
            TAttributeValueConsumer consumer(&target, "size");
            consumer.OnRaw(promise.ToFuture());
        }
        // No key event was sent, because at this point it is not known whether the value will be
        // null.
        ASSERT_EQ(target.Events, TEvents{"RawFuture"});
        // The consumer is gone; the mapping holds its own key.
        promise.Set(testCase.Value);
        auto result = target.Futures[0];
        ASSERT_TRUE(result.IsSet());
        const auto& str = result.Get().Value();
        // Holds for the null input as well: the mapping turns it into an empty string of map
        // fragment type.
        ASSERT_TRUE(str);
        EXPECT_EQ(str.AsStringBuf(), testCase.Expected);
        EXPECT_EQ(str.GetType(), EKsonType::MapFragment);
    }
}

// The mapping does not run on an error, so the target receives the original message and no key.
TEST(TAttributeValueConsumerTest, FailedFutureKeepsItsError)
{
    TRecordingKsonConsumer target;
    TAttributeValueConsumer consumer(&target, "k");
    consumer.OnRaw(MakeFuture<TKsonString>(TError("no value")));
    ASSERT_EQ(target.Futures.size(), 1u);
    ASSERT_TRUE(target.Futures[0].IsSet());
    EXPECT_EQ(static_cast<const TError&>(target.Futures[0].Get()).GetMessage(), "no value");
}

// Puts four attributes through a real writer: one direct, one late, one that turns out null and
// one whose consumer gets no event.
TEST(TAttributeValueConsumerTest, AttributeMapThroughTheAsyncWriter)
{
    TAsyncKsonWriter writer;
    auto later = NewPromise<TKsonString>();
    auto absent = NewPromise<TKsonString>();
    writer.OnBeginMap();
    {
        TAttributeValueConsumer opaque(&writer, "opaque");
        opaque.OnEntity();
    }
    {
        TAttributeValueConsumer value(&writer, "later");
        value.OnRaw(later.ToFuture());
    }
    {
        TAttributeValueConsumer value(&writer, "absent");
        value.OnRaw(absent.ToFuture());
    }
    {
        // Its destructor sends nothing, so the key never reaches the writer.
        TAttributeValueConsumer unused(&writer, "unused");
    }
    writer.OnEndMap();
    auto result = writer.Finish();
    // Both values arrive after Finish, when the map is already closed.
    later.Set(TKsonString(TStringBuf("[1]"), EKsonType::Node));
    absent.Set(TKsonString());
    ASSERT_TRUE(result.IsSet());
    // Only opaque and later remain. Their length bytes are \x0C for 6 characters and \x0A for 5,
    // and the ';' after [1] comes from the mapped fragment, not from the async writer.
    EXPECT_EQ(result.Get().Value().AsStringBuf(), "{\x01\x0Copaque=#;\x01\x0Alater=[1];}");
}

// The future is already set, so the mapping and its type check run inside OnRaw, within the
// statement that is expected to die.
TEST(TAttributeValueConsumerDeathTest, FragmentValueIsAnInvariantFailure)
{
    TRecordingKsonConsumer target;
    TAttributeValueConsumer consumer(&target, "k");
    EXPECT_DEATH(consumer.OnRaw(MakeFuture(TKsonString(TStringBuf("1;"), EKsonType::ListFragment))), "ZR_VERIFY");
}

////////////////////////////////////////////////////////////////////////////////

} // namespace
} // namespace NZR::NKson
