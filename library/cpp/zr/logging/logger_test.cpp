#include <library/cpp/zr/logging/logger.h>

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <map>
#include <thread>
#include <vector>

namespace NZR::NLogging {
namespace {

////////////////////////////////////////////////////////////////////////////////

// A manager that records what the front end asks of it.
class TRecordingLogManager
    : public ILogManager
{
public:
    std::vector<TLogEvent> Events;
    std::vector<TString> SuppressedPrefixes;
    std::map<TString, ELogLevel> Levels;
    ELogLevel DefaultLevel = ELogLevel::Minimum;
    std::atomic<int> Version = 1;
    int RegisterCalls = 0;
    int UpdateAnchorCalls = 0;
    int UpdateCategoryCalls = 0;
    int GetCategoryCalls = 0;

    void RegisterStaticAnchor(TLoggingAnchor* anchor, ::TSourceLocation sourceLocation, TStringBuf anchorText) override
    {
        ++RegisterCalls;
        if (anchor->Registered.exchange(true)) {
            return;
        }
        anchor->SourceLocation = sourceLocation;
        anchor->AnchorMessage = TString(anchorText);
    }

    void UpdateAnchor(TLoggingAnchor* anchor) override
    {
        ++UpdateAnchorCalls;
        bool enabled = true;
        for (const auto& prefix : SuppressedPrefixes) {
            if (TStringBuf(anchor->AnchorMessage).StartsWith(prefix)) {
                enabled = false;
            }
        }
        anchor->Enabled = enabled;
        anchor->CurrentVersion = Version.load();
    }

    void Enqueue(TLogEvent&& event) override
    {
        Events.push_back(std::move(event));
    }

    const TLoggingCategory* GetCategory(TStringBuf categoryName) override
    {
        ++GetCategoryCalls;
        if (categoryName.empty()) {
            return nullptr;
        }
        auto& category = Categories_[TString(categoryName)];
        if (!category) {
            category = std::make_unique<TLoggingCategory>();
            category->Name = TString(categoryName);
            category->ManagerVersion = &Version;
            Compute(category.get());
        }
        return category.get();
    }

    void UpdateCategory(TLoggingCategory* category) override
    {
        ++UpdateCategoryCalls;
        Compute(category);
    }

    bool GetAbortOnAlert() const override
    {
        return false;
    }

    // Makes every category and anchor stale.
    void Reconfigure()
    {
        ++Version;
    }

    TString MessageText(size_t index) const
    {
        return TString(Events.at(index).Message.ToStringBuf());
    }

private:
    std::map<TString, std::unique_ptr<TLoggingCategory>> Categories_;

    void Compute(TLoggingCategory* category)
    {
        auto it = Levels.find(category->Name);
        category->MinPlainTextLevel = it == Levels.end() ? DefaultLevel : it->second;
        category->CurrentVersion = Version.load();
    }
};

// A value that counts how often it is formatted.
struct TCountedValue
{
    int* Count;
};

void FormatValue(TStringBuilderBase* builder, const TCountedValue& value, TStringBuf /*spec*/)
{
    ++*value.Count;
    builder->AppendString("counted");
}

////////////////////////////////////////////////////////////////////////////////

TEST(TLogLevelTest, LettersAndTextForms)
{
    struct TCase
    {
        ELogLevel Level;
        char Letter;
        TStringBuf Text;
    };
    const std::vector<TCase> cases = {
        {ELogLevel::Minimum, '?', "minimum"},
        {ELogLevel::Trace, 'T', "trace"},
        {ELogLevel::Debug, 'D', "debug"},
        {ELogLevel::Info, 'I', "info"},
        {ELogLevel::Warning, 'W', "warning"},
        {ELogLevel::Error, 'E', "error"},
        {ELogLevel::Alert, 'A', "alert"},
        {ELogLevel::Fatal, 'F', "fatal"},
        {ELogLevel::Maximum, '?', "maximum"},
        {static_cast<ELogLevel>(12), '?', "ELogLevel(12)"},
    };
    for (const auto& testCase : cases) {
        EXPECT_EQ(testCase.Letter, FormatLevel(testCase.Level)) << static_cast<int>(testCase.Level);
        EXPECT_EQ(testCase.Text, Format("%lv", testCase.Level));
    }
    EXPECT_EQ(1, static_cast<int>(ELogLevel::Trace));
    EXPECT_EQ(7, static_cast<int>(ELogLevel::Fatal));
}

TEST(TLoggerTest, EmptyLoggerRejectsEveryLevelWithoutAManager)
{
    TLogger logger;
    for (int level = 0; level <= static_cast<int>(ELogLevel::Fatal); ++level) {
        EXPECT_FALSE(logger.IsLevelEnabled(static_cast<ELogLevel>(level)));
    }
    EXPECT_EQ(nullptr, logger.GetCategory());
    EXPECT_TRUE(logger.IsAnchorUpToDate(TLoggingAnchor()));
}

TEST(TLoggerTest, CategoryLevelDecidesAndStaleCategoryIsRefreshedOnce)
{
    TRecordingLogManager manager;
    manager.DefaultLevel = ELogLevel::Info;
    TLogger logger(&manager, "Test");
    ASSERT_NE(nullptr, logger.GetCategory());
    EXPECT_EQ(TStringBuf("Test"), logger.GetCategory()->Name);

    const std::vector<std::pair<ELogLevel, bool>> cases = {
        {ELogLevel::Trace, false},
        {ELogLevel::Debug, false},
        {ELogLevel::Info, true},
        {ELogLevel::Warning, true},
        {ELogLevel::Fatal, true},
    };
    for (auto [level, enabled] : cases) {
        EXPECT_EQ(enabled, logger.IsLevelEnabled(level)) << Format("%v", level);
    }
    EXPECT_EQ(0, manager.UpdateCategoryCalls);

    manager.Levels["Test"] = ELogLevel::Error;
    manager.Reconfigure();
    EXPECT_FALSE(logger.IsLevelEnabled(ELogLevel::Warning));
    EXPECT_EQ(1, manager.UpdateCategoryCalls);
    EXPECT_TRUE(logger.IsLevelEnabled(ELogLevel::Error));
    EXPECT_EQ(1, manager.UpdateCategoryCalls);
}

TEST(TLoggerTest, CopyKeepsManagerCategoryAndTag)
{
    TRecordingLogManager manager;
    auto logger = TLogger(&manager, "Copy").WithTag("Tag");
    TLogger copy(logger);
    EXPECT_EQ(&manager, copy.GetLogManager());
    EXPECT_EQ(logger.GetCategory(), copy.GetCategory());
    EXPECT_EQ("Tag", copy.GetTag());
    EXPECT_FALSE(copy.IsEssential());
    EXPECT_TRUE(copy.IsLevelEnabled(ELogLevel::Trace));
}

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
    EXPECT_EQ(TStringBuf("library/cpp/zr/logging/logger_test.cpp"), event.SourceFile);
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
}

TEST(TLoggerTest, SuppressedAnchorSkipsMessageBuilding)
{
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
}

using TLoggerDeathTest = ::testing::Test;

TEST_F(TLoggerDeathTest, RejectedFatalStatementAborts)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_DEATH({
        TRecordingLogManager manager;
        manager.DefaultLevel = ELogLevel::Maximum;
        TLogger logger(&manager, "Fatal");
        ZR_LOG_FATAL(logger, "Never enqueued");
    },
        "ZR_ABORT\\(\\) at library/cpp/zr/logging/logger_test.cpp");
}

////////////////////////////////////////////////////////////////////////////////
// Message texts.

TEST(TLogMessageTest, TextsWithTags)
{
    struct TCase
    {
        TString LoggerTag;
        TString TraceTag;
        std::function<TLogMessage(const TLoggingContext&, const TLogger&)> Build;
        TString ExpectedText;
        TString ExpectedAnchor;
    };
    using namespace NDetail;
    const std::vector<TCase> cases = {
        {"L", "R", [](auto& c, auto& l) { return BuildLogMessage(c, l, "Started (Id: %v)", 5); },
            "Started (Id: 5, L, R)", "Started (Id: %v)"},
        {"L", "R", [](auto& c, auto& l) { return BuildLogMessage(c, l, "Started"); },
            "Started (L, R)", "Started"},
        {"", "R", [](auto& c, auto& l) { return BuildLogMessage(c, l, "Started"); },
            "Started (R)", "Started"},
        {"L", "", [](auto& c, auto& l) { return BuildLogMessage(c, l, "Started"); },
            "Started (L)", "Started"},
        {"", "", [](auto& c, auto& l) { return BuildLogMessage(c, l, "Started (Id: %v)", 5); },
            "Started (Id: 5)", "Started (Id: %v)"},
        {"T", "", [](auto& c, auto& l) {
             return BuildLogMessage(c, l, "Thread pool reconfigured (ThreadPoolSize: %v -> %v)", 4, 8);
         },
            "Thread pool reconfigured (ThreadPoolSize: 4 -> 8, T)", "Thread pool reconfigured (ThreadPoolSize: %v -> %v)"},
        // Only the format is looked at: an argument ending with ")" does not merge.
        {"T", "", [](auto& c, auto& l) { return BuildLogMessage(c, l, "Value %v", "(x)"); }, "Value (x) (T)", "Value %v"},
        // A one-byte ")" format is too short to merge.
        {"T", "", [](auto& c, auto& l) { return BuildLogMessage(c, l, ")", 1); }, ") (T)", ")"},
        // A literal without arguments is not a format.
        {"", "", [](auto& c, auto& l) { return BuildLogMessage(c, l, "100% (%v) done"); }, "100% (%v) done", "100% (%v) done"},
        {"", "", [](auto& c, auto& l) { return BuildLogMessage(c, l, "%v%%", 100); }, "100%", "%v%%"},
        // A single value: no anchor text, tags never merge.
        {"", "", [](auto& c, auto& l) { return BuildLogMessage(c, l, TString("plain (x)")); }, "plain (x)", ""},
        {"T", "", [](auto& c, auto& l) { return BuildLogMessage(c, l, TString("plain (x)")); }, "plain (x) (T)", ""},
        {"T", "", [](auto& c, auto& l) { return BuildLogMessage(c, l, TStringBuf("view (x)")); }, "view (x) (T)", "view (x)"},
        {"", "", [](auto& c, auto& l) { return BuildLogMessage(c, l, "Missing %v and %v", 1); }, "Missing 1 and <missing argument>", "Missing %v and %v"},
    };
    for (const auto& testCase : cases) {
        TRecordingLogManager manager;
        auto logger = TLogger(&manager, "Messages").WithTag(testCase.LoggerTag);
        TLoggingContext context;
        context.TraceLoggingTag = testCase.TraceTag;
        auto message = testCase.Build(context, logger);
        EXPECT_EQ(testCase.ExpectedText, message.MessageRef.ToStringBuf());
        EXPECT_EQ(TStringBuf(testCase.ExpectedAnchor), message.Anchor);
    }
}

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
// Message chunks. Each case runs on a new thread, whose cache starts without a chunk.

template <class F>
void RunOnNewThread(F&& function)
{
    std::thread(std::forward<F>(function)).join();
}

TSharedRef BuildOfLength(size_t length)
{
    TMessageStringBuilder builder;
    builder.AppendString(TString(length, 'x'));
    return builder.Flush();
}

TEST(TMessageStringBuilderTest, ConsecutiveMessagesShareAChunk)
{
    RunOnNewThread([] {
        auto first = BuildOfLength(3);
        auto second = BuildOfLength(3);
        EXPECT_EQ("xxx", first.ToStringBuf());
        EXPECT_EQ(first.GetHolder(), second.GetHolder());
        EXPECT_EQ(128, second.Begin() - first.Begin());
    });
}

TEST(TMessageStringBuilderTest, NewestSliceGrowsInPlace)
{
    RunOnNewThread([] {
        TMessageStringBuilder builder;
        builder.AppendString(TString(100, 'a'));
        const char* before = builder.GetBuffer().data();
        builder.AppendString(TString(200, 'b'));
        EXPECT_EQ(before, builder.GetBuffer().data());
        auto text = builder.Flush();
        EXPECT_EQ(TString(100, 'a') + TString(200, 'b'), text.ToStringBuf());

        // Capacity 512 was taken in place: the next slice starts 512 bytes after it.
        auto next = BuildOfLength(1);
        EXPECT_EQ(512, next.Begin() - text.Begin());
    });
}

TEST(TMessageStringBuilderTest, SliceTakenByAnotherBuilderForcesACopy)
{
    RunOnNewThread([] {
        TMessageStringBuilder builder;
        builder.AppendString(TString(100, 'a'));
        const char* before = builder.GetBuffer().data();
        auto other = BuildOfLength(1);
        builder.AppendString(TString(200, 'b'));
        EXPECT_NE(before, builder.GetBuffer().data());
        EXPECT_EQ(TString(100, 'a') + TString(200, 'b'), builder.Flush().ToStringBuf());
        EXPECT_EQ("x", other.ToStringBuf());
    });
}

TEST(TMessageStringBuilderTest, LargeMessagesTakeChunksOfTheirOwn)
{
    RunOnNewThread([] {
        auto small = BuildOfLength(10);
        auto large = BuildOfLength(70000);
        EXPECT_EQ(70000u, large.Size());
        EXPECT_NE(small.GetHolder(), large.GetHolder());
        // The large chunk is full: the next message takes a fresh regular chunk.
        auto after = BuildOfLength(10);
        EXPECT_NE(large.GetHolder(), after.GetHolder());
        EXPECT_NE(small.GetHolder(), after.GetHolder());

        auto huge = BuildOfLength(200000);
        EXPECT_EQ(TString(200000, 'x'), huge.ToStringBuf());
        // Earlier messages are intact: slices never overlap.
        EXPECT_EQ(TString(10, 'x'), small.ToStringBuf());
        EXPECT_EQ(TString(70000, 'x'), large.ToStringBuf());
    });
}

TEST(TMessageStringBuilderTest, WithoutCacheEachMessageHasItsOwnBlock)
{
    RunOnNewThread([] {
        TMessageStringBuilder::DisablePerThreadCache();
        auto first = BuildOfLength(5);
        auto second = BuildOfLength(5);
        EXPECT_EQ("xxxxx", first.ToStringBuf());
        EXPECT_EQ("xxxxx", second.ToStringBuf());
        EXPECT_NE(first.GetHolder(), second.GetHolder());
        // A message in a block of its own has the whole block as room: no reallocation.
        TMessageStringBuilder builder;
        builder.AppendString(TString(10, 'y'));
        const char* before = builder.GetBuffer().data();
        builder.AppendString(TString(100000, 'z'));
        EXPECT_EQ(before, builder.GetBuffer().data());
    });
}

TEST(TMessageStringBuilderTest, EmptyBuilderFlushesEmptyRef)
{
    TMessageStringBuilder builder;
    auto ref = builder.Flush();
    EXPECT_EQ(0u, ref.Size());
    EXPECT_FALSE(ref.GetHolder());
}

TEST(TMessageStringBuilderTest, MessageOutlivesItsThread)
{
    TSharedRef message;
    RunOnNewThread([&] {
        message = BuildOfLength(3);
    });
    EXPECT_EQ("xxx", message.ToStringBuf());
}

////////////////////////////////////////////////////////////////////////////////

} // namespace
} // namespace NZR::NLogging
