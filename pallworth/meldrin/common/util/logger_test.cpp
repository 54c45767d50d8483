/*
 * Exercises TLogger, its scope handles and TThrottler: line layout, scope names, error counting,
 * the byte cap and tracing. Many tests write into a recording backend that the log owns and the
 * test reads through a raw pointer. Tracing writes to standard error, so its tests run in a child
 * process and examine the captured output. The throttler tests use a tick counter moved by hand,
 * which makes the window edges exact.
 */
#include "logger.h"
#include "throttling.h"

#include <library/cpp/logger/backend.h>
#include <library/cpp/logger/test_helpers.h>
#include <library/cpp/logger/filter.h>
#include <library/cpp/logger/null.h>
#include <library/cpp/logger/stream.h>

#include <util/generic/kexception.h>
#include <util/stream/str.h>
#include <util/system/getpid.h>
#include <util/system/testing/run_child.h>
#include <util/system/thread.h>

#include <gtest/gtest.h>

#include <mutex>
#include <regex>
#include <vector>

using namespace NMeldrin;

namespace {
using TLines = NLoggerTesting::TRecordingBackend;

// A log over a recording backend.
std::pair<TLog, TLines*> RecordingLog()
{
    // Ownership goes to the log; the raw pointer is usable only while a TLog over this backend
    // lives.
    auto* lines = new TLines();
    return {TLog(THolder<TLogBackend>(lines)), lines};
}

// Shared by the throttler tests, so each one sets it before building its throttler.
uint64_t FakeTicks = 0;
uint64_t ReadFakeTicks()
{
    return FakeTicks;
}
}

TEST(TLogger, LineFormat)
{
    auto [log, lines] = RecordingLog();
    TLogger logger(log);
    TScopeLogger client = logger.Child("md_1");
    TScopeLogger session = client.Child("3");
    MD_LOG(session, TLOG_ERR, "size [%d] %s", 5, "x");
    // An empty scope must drop its separator as well, leaving one space between the priority and
    // the text.
    MD_LOG(logger.Child(""), TLOG_INFO, "no scope");
    const auto got = lines->Texts();
    ASSERT_EQ(got.size(), 2u);
    // The zone may be Z or an offset, because the line carries local time and the test must pass
    // in any zone.
    const std::string prefix = R"(^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{6}(Z|[+-]\d\d:\d\d) )" +
        std::to_string(GetPID()) + " " + std::to_string(TThread::CurrentThreadId()) + " ";
    EXPECT_TRUE(std::regex_match(got[0], std::regex(prefix + R"(ERROR md_1/3 size \[5\] x\n$)"))) << got[0];
    EXPECT_TRUE(std::regex_match(got[1], std::regex(prefix + R"(INFO no scope\n$)"))) << got[1];
}

TEST(TLogger, ScopeNames)
{
    auto [log, lines] = RecordingLog();
    TLogger logger(log);
    const std::pair<TScopeLogger, std::string> rows[] = {
        {logger.Child("md_1"), "md_1"},
        {logger.Child("md_1").Child("3"), "md_1/3"},
        {logger.Child("").Child("x"), "/x"},
        {logger.Child("md_1").Child("3").Child("grpc"), "md_1/3/grpc"},
    };
    for (const auto& [scope, name] : rows) {
        EXPECT_EQ(scope.GetScope(), name);
    }
    TScopeLogger inert;
    EXPECT_EQ(inert.Accept(TLOG_EMERG), nullptr);
    EXPECT_EQ(inert.Child("x").Accept(TLOG_EMERG), nullptr);
}

TEST(TLogger, AcceptCountsErrorsFirst)
{
    NMonitoring::TDeprecatedCounter errors;
    auto* lines = new TLines();
    // The filter lets through TLOG_CRIT and more severe records, so TLOG_ERR is refused below and
    // yet counted.
    TLog log(MakeHolder<TFilteredLogBackend>(THolder<TLogBackend>(lines), TLOG_CRIT));
    TLogger logger(log);
    TScopeLogger scope = logger.Child("s", &errors);
    EXPECT_EQ(scope.Accept(TLOG_ERR), nullptr);
    EXPECT_EQ(errors.Val(), 1);
    EXPECT_NE(scope.Accept(TLOG_CRIT), nullptr);
    EXPECT_EQ(errors.Val(), 2);
    EXPECT_EQ(scope.Accept(TLOG_WARNING), nullptr);
    // Passing true turns counting off, so the total stays at 2.
    EXPECT_EQ(scope.Accept(TLOG_ERR, true), nullptr);
    EXPECT_EQ(errors.Val(), 2);
    // Children inherit the counter unless given their own.
    scope.Child("c").Accept(TLOG_EMERG);
    EXPECT_EQ(errors.Val(), 3);

    // A null log accepts nothing but still counts.
    TLogger nullLogger{TLog()};
    EXPECT_EQ(nullLogger.Child("s", &errors).Accept(TLOG_EMERG), nullptr);
    EXPECT_EQ(errors.Val(), 4);
}

TEST(TLogger, RateLimitBelowTwoIsRefused)
{
    for (uint64_t rate : {0, 1}) {
        EXPECT_THROW(TLogger(TLog(), rate), kexception) << rate;
    }
    // The lowest accepted rate; half of it is a burst of 1.
    EXPECT_NO_THROW(TLogger(TLog(), 2));
}

TEST(TLogger, RateLimitDropsAndCountsLines)
{
    auto [log, lines] = RecordingLog();
    const size_t lineSize = TLogger::FormatLogLine(TLOG_INFO, "0123456789", "scope").size();
    // A budget of one line per 500 ms window (thread ids may differ by a digit).
    TLogger logger(log, 2 * lineSize + 2);
    NMonitoring::TDeprecatedCounter dropped;
    logger.SetDroppedBytesCounter(&dropped);
    TScopeLogger scope = logger.Child("scope");
    for (int i = 0; i < 5; ++i) {
        MD_LOG(scope, TLOG_INFO, "0123456789");
    }
    // With an 80-byte line the rate is 162 and the window's budget 81. The first line leaves 1
    // byte, so the other four are refused and counted in full, provided the loop stays within one
    // window.
    EXPECT_EQ(lines->Texts().size(), 1u);
    EXPECT_EQ(dropped.Val(), static_cast<int64_t>(4 * lineSize));

    // Without a limit nothing is dropped.
    auto [log2, lines2] = RecordingLog();
    TLogger unlimited(log2);
    NMonitoring::TDeprecatedCounter untouched;
    unlimited.SetDroppedBytesCounter(&untouched);
    for (int i = 0; i < 100; ++i) {
        MD_LOG(unlimited.Child("s"), TLOG_INFO, "line");
    }
    EXPECT_EQ(lines2->Texts().size(), 100u);
    EXPECT_EQ(untouched.Val(), 0);
}

TEST(TLogger, TracingGoesToStandardError)
{
    auto result = NTesting::RunInChild([] {
        TLogger logger{TLog()};
        TScopeLogger scope = logger.Child("md_0");
        MD_LOG(scope, TLOG_DEBUG, "before");
        logger.StartTracing(TLOG_DEBUG);
        MD_LOG(scope, TLOG_DEBUG, "while tracing");
        MD_LOG(scope, TLOG_RESOURCES, "too verbose");
        // A second start at the same priority reuses the context but announces itself again, hence
        // the two "started" lines expected below.
        logger.StartTracing(TLOG_DEBUG);
        logger.FinishTracing();
        MD_LOG(scope, TLOG_EMERG, "after");
    });
    EXPECT_TRUE(result.Exited(0));
    EXPECT_EQ(result.CountInErr("INFO tracing started, log priority is set to [DEBUG]\n"), 2u) << result.Err;
    EXPECT_EQ(result.CountInErr("DEBUG md_0 while tracing\n"), 1u) << result.Err;
    EXPECT_EQ(result.CountInErr("before"), 0u);
    EXPECT_EQ(result.CountInErr("too verbose"), 0u);
    EXPECT_EQ(result.CountInErr("after"), 0u);
    // Finishing writes to the default log, which is null here.
    EXPECT_EQ(result.CountInErr("tracing finished"), 0u);
}

TEST(TLogger, TracingIsNeverThrottled)
{
    auto result = NTesting::RunInChild([] {
        auto* lines = new TLines();
        // A rate of 2 leaves a budget of 1 byte per window, too small for any line to the default
        // log.
        TLogger logger(TLog(THolder<TLogBackend>(lines)), 2);
        NMonitoring::TDeprecatedCounter dropped;
        logger.SetDroppedBytesCounter(&dropped);
        TScopeLogger scope = logger.Child("s");
        MD_LOG(scope, TLOG_INFO, "capped");
        // Must be above zero, which shows that the cap was at work before tracing began.
        const int64_t droppedBefore = dropped.Val();
        logger.StartTracing(TLOG_INFO);
        for (int i = 0; i < 3; ++i) {
            MD_LOG(scope, TLOG_INFO, "traced");
        }
        // The results travel back through standard output. "0 1" means that no line reached the
        // default backend and that tracing added nothing to the dropped bytes.
        printf("%zu %d", lines->Texts().size(), dropped.Val() == droppedBefore && droppedBefore > 0);
    });
    EXPECT_TRUE(result.Exited(0));
    EXPECT_EQ(result.Out, "0 1");
    EXPECT_EQ(result.CountInErr("INFO s traced\n"), 3u) << result.Err;
}

TEST(TThrottler, FixedWindows)
{
    // 1000 ticks per millisecond; 1000 units per second, burst 500: 500 ms windows.
    FakeTicks = 5'000'000;
    TThrottler throttler(1000.0, 500.0, &ReadFakeTicks, 1000);
    struct TStep
    {
        uint64_t Advance; // ticks before the request
        double Amount;
        bool Accepted;
    };
    // The rows share one throttler, so their order matters. A window lasts 500'000 ticks: the
    // advances of 499'999 and 1 land just before its end and exactly on it. In the second window
    // 100 is taken, 401 is refused without being charged, and 400 then fits exactly. A request for
    // 0 passes even with the budget used up.
    const TStep steps[] = {
        {0, 100, true},
        {0, 100, true},
        {0, 100, true},
        {0, 100, true},
        {0, 100, true},
        {0, 100, false}, // the sixth line of the window
        {0, 1, false},
        {499'999, 1, false}, // still the first window
        {1, 100, true}, // a new window: full budget, nothing carried over
        {0, 401, false},
        {0, 400, true},
        {0, 0, true},
        {0, 1, false},
        {10'000'000, 500, true}, // many windows later
        {0, 501, false},
    };
    int i = 0;
    for (const auto& step : steps) {
        FakeTicks += step.Advance;
        EXPECT_EQ(throttler.TryConsume(step.Amount), step.Accepted) << "step " << i;
        ++i;
    }
}

TEST(TThrottler, WindowFromRateAndBurst)
{
    FakeTicks = 1;
    // An odd rate: the window is (R-1)/(2R) seconds truncated to microseconds, its budget
    // that duration times R.
    TThrottler odd(3.0, 1.0, &ReadFakeTicks, 1000);
    // The window of 0.333333 seconds times 3 gives a budget of 0.999999: 0.99 fits, but 0.02 more
    // would make 1.01.
    EXPECT_TRUE(odd.TryConsume(0.99));
    EXPECT_FALSE(odd.TryConsume(0.02));
    FakeTicks += 333 * 1000; // 333 ms: the window is 333.333 ms, cut to 333 ms of ticks
    EXPECT_TRUE(odd.TryConsume(0.9));
}
