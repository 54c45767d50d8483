/*
 * Checks what GetLoggingContext captures for the calling thread: its name, its ids, the clock and
 * the current trace context. State bound to a thread is probed on separate threads, which are
 * joined before the test goes on.
 */
#include <zr/zr/core/logging/log.h>

#include <zr/zr/core/tracing/trace_context.h>

#include <util/system/thread.h>

#include <gtest/gtest.h>

#include <thread>

namespace NZR::NLogging {
namespace {

////////////////////////////////////////////////////////////////////////////////

TEST(TLoggingContextTest, ThreadNameIsCachedOnceCutAt15Bytes)
{
    struct TCase
    {
        TString Name;
        TString Expected;
    };
    const std::vector<TCase> cases = {
        {"Logging", "Logging"},
        {"ExactlyFifteen_", "ExactlyFifteen_"},
        // The system itself keeps at most 15 bytes of a name.
        {"TwentyBytesLongName!", "TwentyBytesLong"},
    };
    // Each case needs a thread of its own: the name is cached per thread, so on a shared thread
    // the second case would still see "Logging".
    for (const auto& testCase : cases) {
        std::thread([&] {
            TThread::SetCurrentThreadName(testCase.Name.c_str());
            // The first call on this thread fills the cache, so it has to come after the name is
            // set.
            auto first = GetLoggingContext();
            EXPECT_EQ(testCase.Expected, first.ThreadName.ToStringBuf());
            EXPECT_EQ(static_cast<int>(testCase.Expected.size()), first.ThreadName.Length);
            // The rest of the buffer stays zero.
            for (size_t index = testCase.Expected.size(); index < sizeof(first.ThreadName.Buffer); ++index) {
                EXPECT_EQ(0, first.ThreadName.Buffer[index]);
            }

            // A later rename is not seen: the first name stays cached.
            TThread::SetCurrentThreadName("Renamed");
            auto second = GetLoggingContext();
            EXPECT_EQ(testCase.Expected, second.ThreadName.ToStringBuf());
        }).join();
    }
}

TEST(TLoggingContextTest, ThreadFiberAndClock)
{
    auto first = GetLoggingContext();
    auto second = GetLoggingContext();
    EXPECT_EQ(TThread::CurrentThreadId(), first.ThreadId);
    // The test body runs outside any fiber, hence the zero id.
    EXPECT_EQ(0u, first.FiberId);
    // Equality is allowed, as two calls in a row may read the same clock value.
    EXPECT_LE(first.Instant, second.Instant);

    // A plain variable is enough, because join orders the thread's write before the comparison.
    uint64_t otherThreadId = 0;
    std::thread([&] {
        otherThreadId = GetLoggingContext().ThreadId;
    }).join();
    EXPECT_NE(first.ThreadId, otherThreadId);
}

TEST(TLoggingContextTest, TraceContextIdsAndTag)
{
    // No guard is active yet, so this is the baseline with all trace fields empty.
    auto without = GetLoggingContext();
    EXPECT_TRUE(without.TraceId.IsEmpty());
    EXPECT_TRUE(without.RequestId.IsEmpty());
    EXPECT_TRUE(without.TraceLoggingTag.empty());

    auto context = NTracing::TTraceContext::NewRoot("Request");
    context->SetRequestId(TGuid(1u, 2u, 3u, 4u));
    context->SetLoggingTag("RequestId: 4-3-2-1");
    {
        NTracing::TTraceContextSwitchGuard guard(context);
        auto with = GetLoggingContext();
        EXPECT_EQ(context->GetTraceId(), with.TraceId);
        EXPECT_EQ(TGuid(1u, 2u, 3u, 4u), with.RequestId);
        EXPECT_EQ("RequestId: 4-3-2-1", with.TraceLoggingTag);
    }
    // The guard's scope has ended, so the thread must be back to having no trace context.
    EXPECT_TRUE(GetLoggingContext().TraceId.IsEmpty());
}

////////////////////////////////////////////////////////////////////////////////

} // namespace
} // namespace NZR::NLogging
