// The log statements (ZR_LOG_*) of the logger front end: they take the calling thread's
// logging context, which this layer makes (log.cpp), so they are tested here against a
// recording manager rather than with the front end in library/cpp/zr/logging.

#include <zr/zr/core/misc/error.h>

#include <library/cpp/zr/logging/logger.h>
#include <library/cpp/zr/logging/logger_test_helpers.h>

#include <util/system/testing/fresh_process.h>

#include <gtest/gtest.h>

#include <thread>

namespace NZR::NLogging {
namespace {

using NTesting::TCountedValue;
using NTesting::TRecordingLogManager;

////////////////////////////////////////////////////////////////////////////////

TEST(TLoggerTest, EventCarriesContextLevelAndSourcePosition)
{
    TRecordingLogManager manager;
    TLogger logger(&manager, "Events");
    int line = __LINE__ + 1;
    ZR_LOG_WARNING(logger, "Value is %v", 42);

    ASSERT_EQ(1u, manager.Events.size());
    const auto& event = manager.Events[0];
    EXPECT_EQ(logger.GetCategory(), event.Category);
    EXPECT_EQ(ELogLevel::Warning, event.Level);
    EXPECT_EQ(ELogFamily::PlainText, event.Family);
    EXPECT_FALSE(event.Essential);
    EXPECT_EQ("Value is 42", manager.MessageText(0));
    EXPECT_EQ(TStringBuf("zr/zr/core/logging/log_statement_test.cpp"), event.SourceFile);
    EXPECT_EQ(line, event.SourceLine);
    EXPECT_NE(0u, event.ThreadId);
    EXPECT_NE(0, event.Instant);

    TLogEvent empty;
    EXPECT_EQ(-1, empty.SourceLine);
    EXPECT_EQ(ELogLevel::Minimum, empty.Level);
    EXPECT_EQ(nullptr, empty.Category);
    EXPECT_EQ(0u, empty.Message.Size());
}

TEST(TLoggerTest, OneAnchorPerStatementRegisteredOnFirstEvent)
{
    // In a fresh process: a statement's anchor, once registered, stays so for the life of the
    // process.
    EXPECT_IN_FRESH_PROCESS({
        TRecordingLogManager manager;
        TLogger logger(&manager, "Anchors");
        for (int index = 0; index < 3; ++index) {
            ZR_LOG_INFO(logger, "First statement (Index: %v)", index);
            ZR_LOG_INFO(logger, "Second statement");
        }
        EXPECT_EQ(6u, manager.Events.size());
        // One registration and one refresh per statement: the later events find it current.
        EXPECT_EQ(2, manager.RegisterCalls);
        EXPECT_EQ(2, manager.UpdateAnchorCalls);

        manager.Reconfigure();
        for (int index = 0; index < 2; ++index) {
            ZR_LOG_INFO(logger, "Second statement");
        }
        EXPECT_EQ(3, manager.RegisterCalls);
        EXPECT_EQ(3, manager.UpdateAnchorCalls);
    });
}

TEST(TLoggerTest, SuppressedAnchorSkipsMessageBuilding)
{
    // In a fresh process: a statement's anchor, once registered, stays so for the life of the
    // process.
    EXPECT_IN_FRESH_PROCESS({
        TRecordingLogManager manager;
        manager.SuppressedPrefixes = {"Noisy"};
        TLogger logger(&manager, "Suppressed");
        int formatted = 0;
        for (int index = 0; index < 3; ++index) {
            ZR_LOG_INFO(logger, "Noisy statement (Value: %v)", TCountedValue{&formatted});
        }
        EXPECT_TRUE(manager.Events.empty());
        // The stale anchor's first event builds its message before the anchor is refreshed;
        // once current and disabled, nothing is formatted.
        EXPECT_EQ(1, formatted);

        manager.SuppressedPrefixes.clear();
        manager.Reconfigure();
        ZR_LOG_INFO(logger, "Noisy statement (Value: %v)", TCountedValue{&formatted});
        EXPECT_EQ(1u, manager.Events.size());
    });
}

TEST(TLoggerTest, RejectedLevelFormatsNothing)
{
    TRecordingLogManager manager;
    manager.DefaultLevel = ELogLevel::Warning;
    TLogger logger(&manager, "Rejected");
    int formatted = 0;
    ZR_LOG_DEBUG(logger, "Debug (Value: %v)", TCountedValue{&formatted});
    EXPECT_EQ(0, formatted);
    EXPECT_TRUE(manager.Events.empty());
    EXPECT_EQ(0, manager.RegisterCalls);
}

TEST(TLoggerTest, AnchorCountersFlushEvery256MessagesPerThread)
{
    // In a fresh process: a statement's anchor, once registered, stays so for the life of the
    // process.
    EXPECT_IN_FRESH_PROCESS({
        struct TAnchorKeeper
            : public TRecordingLogManager
        {
            TLoggingAnchor* Last = nullptr;

            void RegisterStaticAnchor(TLoggingAnchor* anchor, ::TSourceLocation location, TStringBuf text) override
            {
                Last = anchor;
                TRecordingLogManager::RegisterStaticAnchor(anchor, location, text);
            }
        };
        TAnchorKeeper keeper;
        TLogger keptLogger(&keeper, "Kept");
        auto logKept = [&] {
            ZR_LOG_INFO(keptLogger, "abcd");
        };
        for (int index = 0; index < 255; ++index) {
            logKept();
        }
        ASSERT_NE(nullptr, keeper.Last);
        EXPECT_EQ(0, keeper.Last->MessageCounter.Current.load());
        logKept();
        EXPECT_EQ(256, keeper.Last->MessageCounter.Current.load());
        EXPECT_EQ(256 * 4, keeper.Last->ByteCounter.Current.load());

        // 128 on each of two new threads: neither thread's counter wraps.
        auto* last = keeper.Last;
        for (int thread = 0; thread < 2; ++thread) {
            std::thread([&] {
                for (int index = 0; index < 128; ++index) {
                    logKept();
                }
            }).join();
        }
        EXPECT_EQ(256, last->MessageCounter.Current.load());
        EXPECT_EQ(256 * 4, last->ByteCounter.Current.load());
    });
}

using TLoggerDeathTest = ::testing::Test;

TEST_F(TLoggerDeathTest, RejectedFatalStatementAborts)
{
    EXPECT_DEATH({
        TRecordingLogManager manager;
        manager.DefaultLevel = ELogLevel::Maximum;
        TLogger logger(&manager, "Fatal");
        ZR_LOG_FATAL(logger, "Never enqueued");
    },
        "ZR_ABORT\\(\\) at zr/zr/core/logging/log_statement_test.cpp");
}

////////////////////////////////////////////////////////////////////////////////
// Statements with an error.

TEST(TLogMessageTest, ErrorStatements)
{
    TRecordingLogManager manager;
    TLoggingContext context;
    TError error("Disk is full");
    auto errorText = ToString(error);

    auto plain = NDetail::BuildLogMessage(context, TLogger(&manager, "E"), error, "Write failed");
    EXPECT_EQ("Write failed\n" + errorText, plain.MessageRef.ToStringBuf());
    EXPECT_EQ(TStringBuf("Write failed"), plain.Anchor);

    // The literal of an error statement is a format even without arguments.
    auto percent = NDetail::BuildLogMessage(context, TLogger(&manager, "E"), error, "Done 100%%");
    EXPECT_EQ("Done 100%\n" + errorText, percent.MessageRef.ToStringBuf());

    auto tagged = NDetail::BuildLogMessage(
        context, TLogger(&manager, "E").WithTag("T"), error, "Write failed (Path: %v)", "/a");
    EXPECT_EQ("Write failed (Path: /a, T)\n" + errorText, tagged.MessageRef.ToStringBuf());

    auto untaggedList = NDetail::BuildLogMessage(
        context, TLogger(&manager, "E").WithTag("T"), error, "Write failed");
    EXPECT_EQ("Write failed (T)\n" + errorText, untaggedList.MessageRef.ToStringBuf());

    TLogger logger(&manager, "E");
    ZR_LOG_ERROR(logger, error, "Statement failed (Attempt: %v)", 3);
    ASSERT_EQ(1u, manager.Events.size());
    EXPECT_EQ("Statement failed (Attempt: 3)\n" + errorText, manager.MessageText(0));
}

////////////////////////////////////////////////////////////////////////////////

} // namespace
} // namespace NZR::NLogging
