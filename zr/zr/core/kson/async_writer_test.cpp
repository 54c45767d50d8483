/*
 * Checks the async writer by comparing exact output bytes, and the adapter by the events it passes
 * on. Most writer tests hold promises, feed their futures to the writer, call Finish and then set
 * the promises, so they control when and in which order values arrive. The remaining ones cover
 * failure, cancellation and repeated Finish. In the expected bytes an integer or string length
 * appears doubled after its marker byte, so 1 is written as \x02\x02 and the key k as \x01\x02k.
 */
#include "async_writer.h"
#include "async_consumer.h"
#include "consumer_test_helpers.h"

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <thread>
#include <zr/zr/core/ktree/attributes.h>

namespace NZR::NKson {
namespace {

////////////////////////////////////////////////////////////////////////////////

TString WriteBuffered(const std::function<void(IKsonConsumer*)>& producer, EKsonType type)
{
    // Declared outside the inner block because the writer points to it and must be destroyed
    // first. Nothing here calls Flush, so the stream is read only after the writer is gone.
    TStringStream stream;
    {
        TBufferedBinaryKsonWriter writer(&stream, type);
        producer(&writer);
    }
    return stream.Str();
}

// With no segments there is nothing to wait for, so the future is set at once. Its string is empty
// but not null, and it carries the type given to the writer.
TEST(TAsyncKsonWriterTest, NoEvents)
{
    for (auto type : {EKsonType::Node, EKsonType::ListFragment, EKsonType::MapFragment}) {
        TAsyncKsonWriter writer(type);
        auto future = writer.Finish();
        ASSERT_TRUE(future.IsSet());
        const auto& result = future.Get().Value();
        ASSERT_TRUE(result);
        EXPECT_EQ(result.AsStringBuf(), "");
        EXPECT_EQ(result.GetType(), type);
    }
}

// Without future values the whole document is one ready segment, so the result is available
// immediately and must equal what the plain buffered writer produces from the same events.
TEST(TAsyncKsonWriterTest, SynchronousEventsMatchTheBufferedWriter)
{
    auto producer = [](IKsonConsumer* c) {
        c->OnBeginAttributes();
        c->OnKeyedItem("a");
        c->OnDoubleScalar(2.5);
        c->OnEndAttributes();
        c->OnBeginMap();
        c->OnKeyedItem("b");
        c->OnRaw("[1;2]", EKsonType::Node);
        c->OnKeyedItem("c");
        c->OnBooleanScalar(false);
        c->OnEndMap();
    };
    TAsyncKsonWriter writer;
    producer(&writer);
    auto future = writer.Finish();
    ASSERT_TRUE(future.IsSet());
    EXPECT_EQ(future.Get().Value().AsStringBuf(), WriteBuffered(producer, EKsonType::Node));
    EXPECT_EQ(future.Get().Value().GetType(), EKsonType::Node);
}

// Covers both inputs of the separator choice: where the value stands and whether it is a node or a
// fragment. A node gets ';' inside a list, inside attributes or at the top of a fragment, but not
// as the whole of a Node document.
TEST(TAsyncKsonWriterTest, SeparatorsOfFutureValues)
{
    struct TCase
    {
        TString Name;
        EKsonType WriterType;
        std::function<void(TAsyncKsonWriter*, TFuture<TKsonString>)> Producer;
        TKsonString Value;
        TStringBuf Expected;
    };
    auto node = TKsonString(TStringBuf("<a=b>1"), EKsonType::Node);
    // Already ends with ';', so the writer must not add another: the list case expects "[1;2;]",
    // not "[1;2;;]".
    auto listFragment = TKsonString(TStringBuf("1;2;"), EKsonType::ListFragment);
    TCase cases[] = {
        {"node at top of node", EKsonType::Node,
            [](auto* w, auto f) { w->OnRaw(f); }, node, "<a=b>1"},
        {"node at top of fragment", EKsonType::ListFragment,
            [](auto* w, auto f) { w->OnListItem(); w->OnInt64Scalar(1); w->OnListItem(); w->OnRaw(f); w->OnListItem(); w->OnInt64Scalar(2); },
            node, "\x02\x02;<a=b>1;\x02\x04;"},
        {"node in list", EKsonType::Node,
            [](auto* w, auto f) { w->OnBeginList(); w->OnListItem(); w->OnRaw(f); w->OnEndList(); }, node, "[<a=b>1;]"},
        {"node in attributes", EKsonType::Node,
            [](auto* w, auto f) { w->OnBeginAttributes(); w->OnKeyedItem("k"); w->OnRaw(f); w->OnEndAttributes(); w->OnEntity(); },
            node, "<\x01\x02k=<a=b>1;>#"},
        {"fragment in list", EKsonType::Node,
            [](auto* w, auto f) { w->OnBeginList(); w->OnRaw(f); w->OnEndList(); }, listFragment, "[1;2;]"},
        {"fragment at top of fragment", EKsonType::ListFragment,
            [](auto* w, auto f) { w->OnRaw(f); }, listFragment, "1;2;"},
    };
    for (const auto& testCase : cases) {
        // Runs each case with the value present before the writer sees the future and with the
        // value arriving after Finish; the bytes must be the same.
        for (bool setBefore : {false, true}) {
            // A fresh promise for each run, since a promise can be set only once.
            auto promise = NewPromise<TKsonString>();
            if (setBefore) {
                promise.Set(testCase.Value);
            }
            TAsyncKsonWriter writer(testCase.WriterType);
            testCase.Producer(&writer, promise.ToFuture());
            auto future = writer.Finish();
            // The future value is the only segment that can be pending, so the result is ready
            // exactly when it was set beforehand.
            EXPECT_EQ(future.IsSet(), setBefore) << testCase.Name;
            if (!setBefore) {
                promise.Set(testCase.Value);
            }
            ASSERT_TRUE(future.IsSet());
            EXPECT_EQ(future.Get().Value().AsStringBuf(), testCase.Expected) << testCase.Name;
            EXPECT_EQ(future.Get().Value().GetType(), testCase.WriterType);
        }
    }
}

// Position is decided when OnRaw is called, not when a value arrives: the second value is set
// first and still comes second.
TEST(TAsyncKsonWriterTest, SegmentsJoinInEventOrder)
{
    auto first = NewPromise<TKsonString>();
    auto second = NewPromise<TKsonString>();
    TFuture<TKsonString> result;
    {
        auto writer = std::make_unique<TAsyncKsonWriter>(EKsonType::Node);
        writer->OnBeginList();
        // Two future values in a row: no empty segment between them.
        writer->OnListItem();
        writer->OnRaw(first.ToFuture());
        writer->OnListItem();
        writer->OnRaw(second.ToFuture());
        writer->OnListItem();
        writer->OnStringScalar("z");
        writer->OnEndList();
        result = writer->Finish();
        // The writer may go before the values arrive.
    }
    EXPECT_FALSE(result.IsSet());
    second.Set(TKsonString(TStringBuf("%false"), EKsonType::Node));
    // One of the two values is still missing, so the result must keep waiting.
    EXPECT_FALSE(result.IsSet());
    first.Set(TKsonString(TStringBuf("x"), EKsonType::Node));
    ASSERT_TRUE(result.IsSet());
    // The segments are "[", "x" with ';', "%false" with ';', and the final buffer with the string
    // z and the closing bracket: 1 + 2 + 7 + 5 = 15 bytes.
    EXPECT_EQ(result.Get().Value().AsStringBuf(), "[x;%false;\x01\x02z;]");
}

// Alternates 16 direct integers with 16 future values, each completed on its own thread. The order
// of completion is left to the scheduler, while the output order must follow the index.
TEST(TAsyncKsonWriterTest, ValuesArrivingOnManyThreads)
{
    constexpr int Count = 16;
    std::vector<TPromise<TKsonString>> promises;
    TAsyncKsonWriter writer(EKsonType::ListFragment);
    for (int index = 0; index < Count; ++index) {
        promises.push_back(NewPromise<TKsonString>());
        writer.OnListItem();
        writer.OnInt64Scalar(index);
        writer.OnListItem();
        writer.OnRaw(promises.back().ToFuture());
    }
    auto result = writer.Finish();
    std::vector<std::thread> threads;
    for (int index = Count - 1; index >= 0; --index) {
        // The vector is complete before the first thread starts, so the reference stays valid; the
        // index is captured by value because the loop goes on changing it.
        threads.emplace_back([&promises, index] {
            promises[index].Set(TKsonString(::ToString(index * 10), EKsonType::Node));
        });
    }
    // After the joins every Set has returned, so the result is expected to be ready with no
    // further wait.
    for (auto& thread : threads) {
        thread.join();
    }
    ASSERT_TRUE(result.IsSet());
    TString expected;
    for (int index = 0; index < Count; ++index) {
        // Each step adds an integer item and its future value; index 1 gives \x02\x02; followed by
        // 10; in the expected bytes.
        expected += WriteBuffered([&](IKsonConsumer* c) { c->OnListItem(); c->OnInt64Scalar(index); }, EKsonType::ListFragment);
        expected += ::ToString(index * 10) + ";";
    }
    EXPECT_EQ(result.Get().Value().AsStringBuf(), expected);
}

// The first Finish takes a snapshot and leaves the writer usable. The second result repeats the
// first item and adds y, while the first result stays as it was.
TEST(TAsyncKsonWriterTest, FinishTwiceContinuesTheDocument)
{
    TAsyncKsonWriter writer(EKsonType::ListFragment);
    writer.OnListItem();
    writer.OnInt64Scalar(1);
    auto first = writer.Finish();
    writer.OnListItem();
    writer.OnRaw(MakeFuture(TKsonString(TStringBuf("y"), EKsonType::Node)));
    auto second = writer.Finish();
    ASSERT_TRUE(first.IsSet());
    ASSERT_TRUE(second.IsSet());
    EXPECT_EQ(first.Get().Value().AsStringBuf(), "\x02\x02;");
    EXPECT_EQ(second.Get().Value().AsStringBuf(), "\x02\x02;y;");
}

// One failed value settles the whole result without waiting for the rest, and the values still
// pending are told to cancel.
TEST(TAsyncKsonWriterTest, FailureCancelsTheOtherSegments)
{
    auto failing = NewPromise<TKsonString>();
    auto pending = NewPromise<TKsonString>();
    TError pendingCancel;
    // Registered before the failure so that the handler sees the cancellation, which travels back
    // from the writer's mapped segment to this promise.
    pending.OnCanceled([&](const TError& error) { pendingCancel = error; });

    TAsyncKsonWriter writer;
    writer.OnBeginList();
    writer.OnListItem();
    writer.OnRaw(failing.ToFuture());
    writer.OnListItem();
    writer.OnRaw(pending.ToFuture());
    writer.OnEndList();
    auto result = writer.Finish();

    auto error = TError("value failed") << TErrorAttribute("what", 7);
    failing.Set(error);
    ASSERT_TRUE(result.IsSet());
    // Get returns either a value or an error; the cast reads the error part.
    const auto& resultError = static_cast<const TError&>(result.Get());
    EXPECT_EQ(resultError.GetMessage(), "value failed");
    // The original error arrives with its attributes, not only its message.
    EXPECT_TRUE(resultError.Attributes().Contains("what"));
    EXPECT_EQ(pendingCancel.GetCode(), EErrorCode::FutureCombinerShortcut);
    EXPECT_EQ(pendingCancel.GetMessage(), "All-of combiner shortcut: some response failed");
    // The cancelled producer can learn the cause: the error that triggered the cancellation is
    // nested inside the one it receives.
    ASSERT_EQ(pendingCancel.InnerErrors().size(), 1u);
    EXPECT_EQ(pendingCancel.InnerErrors()[0].GetMessage(), "value failed");
}

// The buffer is empty around this value, so it is the only segment. Its failure becomes the
// result, and no other value is left to cancel.
TEST(TAsyncKsonWriterTest, SingleFailingSegmentCancelsNothing)
{
    auto failing = NewPromise<TKsonString>();
    bool canceled = false;
    failing.OnCanceled([&](const TError&) { canceled = true; });
    TAsyncKsonWriter writer;
    writer.OnRaw(failing.ToFuture());
    auto result = writer.Finish();
    failing.Set(TError("broken"));
    ASSERT_TRUE(result.IsSet());
    EXPECT_EQ(static_cast<const TError&>(result.Get()).GetMessage(), "broken");
    EXPECT_FALSE(canceled);
}

// The value never arrives, yet cancelling the result is accepted and completes it with the
// Canceled code. The assertions look at the result, not at the pending promise.
TEST(TAsyncKsonWriterTest, CancellingTheResultReachesPendingValues)
{
    auto pending = NewPromise<TKsonString>();
    TAsyncKsonWriter writer;
    writer.OnBeginList();
    writer.OnRaw(pending.ToFuture());
    writer.OnEndList();
    auto result = writer.Finish();
    EXPECT_TRUE(result.Cancel(TError("stop")));
    ASSERT_TRUE(result.IsSet());
    const auto& error = static_cast<const TError&>(result.Get());
    EXPECT_EQ(error.GetCode(), EErrorCode::Canceled);
}

////////////////////////////////////////////////////////////////////////////////

TEST(TAsyncKsonConsumerAdapterTest, PassesEventsOn)
{
    // Declared before the adapter, which keeps only a pointer to it.
    TRecordingKsonConsumer target;
    TAsyncKsonConsumerAdapter adapter(&target);
    adapter.OnBeginMap();
    adapter.OnKeyedItem("k");
    adapter.OnRaw("1;2", EKsonType::ListFragment);
    adapter.OnEndMap();
    adapter.OnUint64Scalar(7);
    // The number after Raw reflects the type passed on, here 1 for ListFragment, so a lost or
    // changed type would show up.
    EXPECT_EQ(target.Events, (std::vector<TString>{"BeginMap", "Key k", "Raw 1 1;2", "EndMap", "Uint64 7"}));
}

// The future is already set, which shows that the adapter rejects the kind of call and not just
// late values.
TEST(TAsyncKsonConsumerAdapterDeathTest, FutureValuesAreNotSupported)
{
    TRecordingKsonConsumer target;
    TAsyncKsonConsumerAdapter adapter(&target);
    EXPECT_DEATH(adapter.OnRaw(MakeFuture(TKsonString(TStringBuf("1"), EKsonType::Node))), "ZR_ABORT");
}

////////////////////////////////////////////////////////////////////////////////

} // namespace
} // namespace NZR::NKson
