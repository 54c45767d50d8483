/*
 * Exercises the logger front end against TRecordingLogManager: level names, filtering by category
 * level, message texts with their anchors, and the memory behind those texts. The manager carries
 * a version number and counts category updates, which shows when a logger goes back to it for a
 * refresh. Message cases call BuildLogMessage directly and compare both the text and the anchor.
 * Chunk cases compare holders and addresses: an equal holder means two messages share one block,
 * and the distance between their starts shows how much room a slice took.
 */
#include <library/cpp/zr/logging/logger.h>
#include <library/cpp/zr/logging/logger_test_helpers.h>

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <thread>
#include <vector>

namespace NZR::NLogging {
namespace {

using NTesting::TRecordingLogManager;

////////////////////////////////////////////////////////////////////////////////

TEST(TLogLevelTest, LettersAndTextForms)
{
    struct TCase
    {
        ELogLevel Level;
        char Letter;
        TStringBuf Text;
    };
    // Both bounds and the out-of-range value 12 share the letter '?'. Only the text form tells
    // them apart, and a value without a name is written as the type with its number.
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
        // The number is printed on failure because several rows share the letter '?'.
        EXPECT_EQ(testCase.Letter, FormatLevel(testCase.Level)) << static_cast<int>(testCase.Level);
        EXPECT_EQ(testCase.Text, Format("%lv", testCase.Level));
    }
    // Pins the numeric ends of the real levels. Other tests walk levels as integers up to Fatal.
    EXPECT_EQ(1, static_cast<int>(ELogLevel::Trace));
    EXPECT_EQ(7, static_cast<int>(ELogLevel::Fatal));
}

TEST(TLoggerTest, EmptyLoggerRejectsEveryLevelWithoutAManager)
{
    TLogger logger;
    // Goes by number from 0 to 7, so the value below Trace is tried as well.
    for (int level = 0; level <= static_cast<int>(ELogLevel::Fatal); ++level) {
        EXPECT_FALSE(logger.IsLevelEnabled(static_cast<ELogLevel>(level)));
    }
    EXPECT_EQ(nullptr, logger.GetCategory());
    // An empty logger has no manager that could refresh an anchor, so even a default one must
    // count as current.
    EXPECT_TRUE(logger.IsAnchorUpToDate(TLoggingAnchor()));
}

TEST(TLoggerTest, CategoryLevelDecidesAndStaleCategoryIsRefreshedOnce)
{
    TRecordingLogManager manager;
    // Set before the logger is built, because the manager computes a category's minimum level when
    // that category is first requested.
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
    // The category was computed at version 1, which is still the manager's version, so none of the
    // checks above needed a refresh.
    EXPECT_EQ(0, manager.UpdateCategoryCalls);

    // Changing Levels alone does not touch the category already handed out. Reconfigure raises the
    // version from 1 to 2, which makes the category stale, and the next level check recomputes it.
    manager.Levels["Test"] = ELogLevel::Error;
    manager.Reconfigure();
    // Warning passed under Info and fails under Error, so this check must have refreshed the
    // category before answering.
    EXPECT_FALSE(logger.IsLevelEnabled(ELogLevel::Warning));
    EXPECT_EQ(1, manager.UpdateCategoryCalls);
    EXPECT_TRUE(logger.IsLevelEnabled(ELogLevel::Error));
    // Still 1: the first check stored version 2 in the category, so the second found it current.
    EXPECT_EQ(1, manager.UpdateCategoryCalls);
}

TEST(TLoggerTest, CopyKeepsManagerCategoryAndTag)
{
    TRecordingLogManager manager;
    auto logger = TLogger(&manager, "Copy").WithTag("Tag");
    TLogger copy(logger);
    EXPECT_EQ(&manager, copy.GetLogManager());
    // Compares pointers: the copy refers to the same category object, so a refresh through either
    // logger serves both.
    EXPECT_EQ(logger.GetCategory(), copy.GetCategory());
    EXPECT_EQ("Tag", copy.GetTag());
    EXPECT_FALSE(copy.IsEssential());
    // The manager's default level is Minimum, so Trace passes.
    EXPECT_TRUE(copy.IsLevelEnabled(ELogLevel::Trace));
}

////////////////////////////////////////////////////////////////////////////////
// Message texts.

TEST(TLogMessageTest, TextsWithTags)
{
    // Build is a callback because each row passes its own argument types, and the result depends
    // on whether the message is a literal, a TString or a TStringBuf.
    struct TCase
    {
        TString LoggerTag;
        TString TraceTag;
        std::function<TLogMessage(const TLoggingContext&, const TLogger&)> Build;
        TString ExpectedText;
        TString ExpectedAnchor;
    };
    using namespace NDetail;
    // Tags are joined with ", ", the logger's before the trace one. A format ending with ")" takes
    // them into its own parentheses, so "Started (Id: %v)" with 5, L and R gives "Started (Id: 5,
    // L, R)"; otherwise they get a pair of their own, as in "Started (L, R)". An empty tag adds
    // nothing. A TStringBuf message serves as its own anchor, while a TString leaves the anchor
    // empty.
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
    // Each row gets a new manager, logger and context, so no tag carries over to the next.
    for (const auto& testCase : cases) {
        TRecordingLogManager manager;
        auto logger = TLogger(&manager, "Messages").WithTag(testCase.LoggerTag);
        TLoggingContext context;
        context.TraceLoggingTag = testCase.TraceTag;
        auto message = testCase.Build(context, logger);
        EXPECT_EQ(testCase.ExpectedText, message.MessageRef.ToStringBuf());
        // The anchor is the format before arguments and tags are put in, so it stays the same
        // whatever values a statement logs.
        EXPECT_EQ(TStringBuf(testCase.ExpectedAnchor), message.Anchor);
    }
}

////////////////////////////////////////////////////////////////////////////////
// Message chunks. Each case runs on a new thread, whose cache starts without a chunk.

template <class F>
void RunOnNewThread(F&& function)
{
    // Joining before the return lets callbacks capture the caller's locals by reference, and means
    // the thread has ended when the caller goes on.
    std::thread(std::forward<F>(function)).join();
}

// The builder is gone when this returns, so the returned ref alone has to keep the text's memory
// alive.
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
        // Two 3-byte texts start 128 bytes apart: a slice takes its whole reserved room from the
        // chunk, not just the length of its text.
        EXPECT_EQ(128, second.Begin() - first.Begin());
    });
}

TEST(TMessageStringBuilderTest, NewestSliceGrowsInPlace)
{
    RunOnNewThread([] {
        TMessageStringBuilder builder;
        builder.AppendString(TString(100, 'a'));
        const char* before = builder.GetBuffer().data();
        // The total of 300 bytes outgrows the first slice. No other builder has taken the bytes
        // behind it, so it can be extended without moving.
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
        // This message is placed while the first builder is still open and takes the room behind
        // its slice, so that slice can no longer grow in place.
        auto other = BuildOfLength(1);
        builder.AppendString(TString(200, 'b'));
        EXPECT_NE(before, builder.GetBuffer().data());
        // The first 100 bytes must have been carried over to the new place.
        EXPECT_EQ(TString(100, 'a') + TString(200, 'b'), builder.Flush().ToStringBuf());
        // The neighbour's byte shows that growth did not write over the slice behind.
        EXPECT_EQ("x", other.ToStringBuf());
    });
}

TEST(TMessageStringBuilderTest, LargeMessagesTakeChunksOfTheirOwn)
{
    RunOnNewThread([] {
        auto small = BuildOfLength(10);
        // Too long for the chunk that holds the small message, so it gets another holder.
        auto large = BuildOfLength(70000);
        EXPECT_EQ(70000u, large.Size());
        EXPECT_NE(small.GetHolder(), large.GetHolder());
        // The large chunk is full: the next message takes a fresh regular chunk.
        auto after = BuildOfLength(10);
        EXPECT_NE(large.GetHolder(), after.GetHolder());
        // The cache has moved on from the first chunk and does not return to it.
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
        // Switched off before this thread builds its first message, so there is no cached chunk
        // for the two to share.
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
        // The text reaches 100010 bytes at an unchanged address.
        builder.AppendString(TString(100000, 'z'));
        EXPECT_EQ(before, builder.GetBuffer().data());
    });
}

TEST(TMessageStringBuilderTest, EmptyBuilderFlushesEmptyRef)
{
    TMessageStringBuilder builder;
    auto ref = builder.Flush();
    EXPECT_EQ(0u, ref.Size());
    // With nothing appended there is no block to hold, so the holder is null.
    EXPECT_FALSE(ref.GetHolder());
}

TEST(TMessageStringBuilderTest, MessageOutlivesItsThread)
{
    // Declared outside the callback so that the ref survives the thread that fills it.
    TSharedRef message;
    RunOnNewThread([&] {
        message = BuildOfLength(3);
    });
    // The building thread has been joined by now, so the ref's own holder is what keeps the bytes
    // readable.
    EXPECT_EQ("xxx", message.ToStringBuf());
}

////////////////////////////////////////////////////////////////////////////////

} // namespace
} // namespace NZR::NLogging
