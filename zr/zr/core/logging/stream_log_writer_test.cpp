/*
 * Tests the stream writer's rate limits, its handling of a missing or failing stream, and the
 * config checks of the writer factories. The fixture's writers print into a string stream, and the
 * tests count text fragments in it. Events are sized to give lines of 60 bytes, so a limit of 100
 * lets exactly two through in a second. Scenarios that depend on the clock run in a retry loop and
 * keep copies of the output at the points to be checked afterwards.
 */
#include <zr/zr/core/logging/file_log_writer.h>
#include <zr/zr/core/logging/stream_log_writer.h>

#include <zr/zr/core/ktree/kson_serializable_test_helpers.h>

#include <library/cpp/zr/cpu_clock/clock.h>

#include <util/stream/str.h>

#include <gtest/gtest.h>

#include <fcntl.h>
#include <stdexcept>
#include <thread>
#include <unistd.h>

namespace NZR::NLogging {
namespace {

////////////////////////////////////////////////////////////////////////////////

class TStreamLogWriterTest
    : public ::testing::Test
{
protected:
    // Events hold pointers to these categories, so they are members that last as long as the test.
    TLoggingCategory First;
    TLoggingCategory Second;
    TStringStream Output;

    TStreamLogWriterTest()
    {
        First.Name = "First";
        Second.Name = "Second";
    }

    ILogWriterPtr CreateWriter()
    {
        return CreateStreamLogWriter(std::make_unique<TPlainTextLogFormatter>(), "writer", &Output);
    }

    // A plain-text line of 60 bytes with the date, the level and the category's name.
    static TLogEvent MakeEvent(const TLoggingCategory& category)
    {
        TLogEvent event;
        event.Category = &category;
        event.Level = ELogLevel::Info;
        event.Instant = GetCpuInstant();
        // 27 is the date with microseconds and a tab, 2 the level letter and a tab. "First" has 5
        // letters, so its message has 60 - 27 - 2 - 5 - 5 = 21 bytes; "Second" gets 20, which
        // keeps both lines equally long.
        event.Message = TSharedRef::FromString(TString(60 - 27 - 2 - category.Name.size() - 5, 'm'));
        return event;
    }

    int CountLines(TStringBuf needle) const
    {
        return CountLines(Output.Str(), needle);
    }

    static int CountLines(TStringBuf text, TStringBuf needle)
    {
        int count = 0;
        // Counts occurrences, not whole lines. The search resumes one byte after the start of a
        // match, and without that step it would find the same match forever.
        for (size_t position = 0; (position = text.find(needle, position)) != TStringBuf::npos; ++position) {
            ++count;
        }
        return count;
    }

    // Whether what began at `start` took less than the limits' second, so that no second
    // turned over in its middle. A thread held up that long on a loaded machine runs its
    // scenario again (a hundred times at most: then the checks go ahead and fail).
    static bool WithinOneSecond(TInstant start, int attempt)
    {
        return TInstant::Now() - start < TDuration::Seconds(1) || attempt >= 100;
    }
};

TEST_F(TStreamLogWriterTest, WriterLimitDropsAndReportsAfterASecond)
{
    TString burst;
    for (int attempt = 0;; ++attempt) {
        // Each attempt needs an empty output and a new writer, or lines and counters of the
        // abandoned attempt would spoil the counts.
        Output.Clear();
        auto start = TInstant::Now();
        auto writer = CreateWriter();
        writer->SetRateLimit(100);
        for (int index = 0; index < 5; ++index) {
            writer->Write(MakeEvent(First));
        }
        // Copied before the sleep, so that the checks can tell the burst from what the later write
        // adds.
        burst = Output.Str();
        if (!WithinOneSecond(start, attempt)) {
            continue;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(1100));
        // This write brings out the report.
        writer->Write(MakeEvent(First));
        break;
    }
    // The second line crosses the limit; the rest are dropped.
    EXPECT_EQ(2, CountLines(burst, "\tFirst\t"));
    EXPECT_EQ(0, CountLines(burst, "Skipped log records"));

    // A second later the next line reports them.
    EXPECT_EQ(1, CountLines("Skipped log records in last second (Count: 3, SkippedBy: writer)"));
    // Two lines from the burst and the one written after the sleep.
    EXPECT_EQ(3, CountLines("\tFirst\t"));
    // The report comes before the line that found the second gone.
    EXPECT_LT(Output.Str().find("Skipped log records"), Output.Str().rfind("\tFirst\t"));
}

TEST_F(TStreamLogWriterTest, CategoryLimitsAreApartFromEachOtherAndFromTheWriters)
{
    TString limited;
    TString reported;
    for (int attempt = 0;; ++attempt) {
        Output.Clear();
        auto start = TInstant::Now();
        auto writer = CreateWriter();
        // Only First is limited: two of its four lines pass and two are dropped, while all four of
        // Second pass.
        writer->SetCategoryRateLimits({{"First", 100}});
        for (int index = 0; index < 4; ++index) {
            writer->Write(MakeEvent(First));
            writer->Write(MakeEvent(Second));
        }
        limited = Output.Str();

        // An event that the writer's own limit drops does not count against its category.
        writer->SetRateLimit(0);
        writer->Write(MakeEvent(First));
        // Lifting the writer's own limit keeps its count of dropped lines: the report is still
        // expected to show the one dropped under the limit of 0.
        writer->SetRateLimit(std::nullopt);
        if (!WithinOneSecond(start, attempt)) {
            continue;
        }

        std::this_thread::sleep_for(std::chrono::milliseconds(1100));
        // The timing starts again, since the writes from here on must fit into a new second of
        // their own.
        start = TInstant::Now();
        writer->Write(MakeEvent(First));
        reported = Output.Str();

        // Removing the limits forgets what they had dropped.
        for (int index = 0; index < 4; ++index) {
            // Together with the line above these make five in the new second, again more than the
            // limit of 100 admits, so there are drops to forget.
            writer->Write(MakeEvent(First));
        }
        writer->SetCategoryRateLimits({});
        if (!WithinOneSecond(start, attempt)) {
            continue;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(1100));
        // Would bring out a second report for First if the dropped lines were still remembered.
        writer->Write(MakeEvent(First));
        break;
    }
    EXPECT_EQ(2, CountLines(limited, "\tFirst\t"));
    EXPECT_EQ(4, CountLines(limited, "\tSecond\t"));
    // Four lines less the two written. The line dropped by the writer's own limit would have made
    // it 3.
    EXPECT_EQ(1, CountLines(reported, "(Count: 2, SkippedBy: First)"));
    EXPECT_EQ(1, CountLines(reported, "(Count: 1, SkippedBy: writer)"));
    // Searches the whole output: the only report for First is the earlier one.
    EXPECT_EQ(1, CountLines("SkippedBy: First"));
}

TEST_F(TStreamLogWriterTest, NoStreamWritesNothing)
{
    // There is no output to inspect here; the calls only have to return normally with a null
    // stream.
    auto writer = CreateStreamLogWriter(std::make_unique<TPlainTextLogFormatter>(), "null", nullptr);
    writer->SetRateLimit(1);
    writer->Write(MakeEvent(First));
    writer->Flush();
    writer->Reload();

    // The stream outlives the writer and stays usable.
    {
        auto streamWriter = CreateWriter();
        streamWriter->Write(MakeEvent(First));
        streamWriter->Flush();
    }
    Output << "after";
    // The writer's line ends in a line feed, and its destruction added nothing between that and
    // the new text.
    EXPECT_TRUE(TStringBuf(Output.Str()).EndsWith("\nafter"));
}

TEST(TLogWriterFactoryTest, FactoriesAreProcessWideAndValidate)
{
    // Fetched on another thread, so equal pointers also show that the factory is not kept per
    // thread.
    ILogWriterFactoryPtr fromThread;
    std::thread([&] { fromThread = GetStderrLogWriterFactory(); }).join();
    EXPECT_EQ(fromThread, GetStderrLogWriterFactory());
    EXPECT_EQ(GetFileLogWriterFactory(), GetFileLogWriterFactory());

    using NKTree::NTesting::Build;
    // Keys that mean nothing to this type must be accepted; an exception would fail the test.
    GetStderrLogWriterFactory()->ValidateConfig(Build("{type=stderr;anything=[1;2];file_name=f}")->AsMap());

    struct TCase
    {
        TString Node;
        // A part of the expected exception text; empty when the node must be accepted.
        TString Error;
    };
    // The cases sit on both sides of the bounds: zstd takes 22 and -5 but not 23, and gzip refuses
    // 10. The level is checked even where the node does not mention enable_compression.
    const std::vector<TCase> cases = {
        {"{type=file}", "Missing required parameter /file_name"},
        {"{type=file;file_name=f;compression_method=gzip;compression_level=10}",
            "Invalid \"compression_level\" attribute for \"gzip\" compression method"},
        {"{type=file;file_name=f;enable_compression=%true;compression_method=zstd;compression_level=22}", ""},
        {"{type=file;file_name=f;compression_method=zstd;compression_level=23}",
            "Invalid \"compression_level\" attribute for \"zstd\" compression method"},
        {"{type=file;file_name=f;compression_method=zstd;compression_level=-5}", ""},
    };
    for (const auto& testCase : cases) {
        TString error;
        try {
            GetFileLogWriterFactory()->ValidateConfig(Build(testCase.Node)->AsMap());
        } catch (const std::exception& ex) {
            // Validation reports a bad node by throwing, so the text stays empty for an accepted
            // one.
            error = ex.what();
        }
        if (testCase.Error.empty()) {
            EXPECT_EQ("", error) << testCase.Node;
        } else {
            EXPECT_NE(TString::npos, error.find(testCase.Error)) << testCase.Node << ": " << error;
        }
    }
}

////////////////////////////////////////////////////////////////////////////////

class TThrowingOutput
    : public IOutputStream
{
private:
    void DoWrite(const void*, size_t) override
    {
        // The text must match the one in the death test's expected message.
        throw std::runtime_error("the disk fell off");
    }
};

using TStreamLogWriterDeathTest = TStreamLogWriterTest;

// EXPECT_EXIT runs each block in a child process, so redirecting descriptor 2 does not touch the
// test's own standard error. The first pattern is anchored at both ends, so nothing else may be
// printed. In the second block every write to /dev/full fails, and status 100 instead of the final
// exit's 0 shows that the failure was noticed.
TEST_F(TStreamLogWriterDeathTest, FailingStreamEndsTheProcessWithStatus100)
{
    EXPECT_EXIT({
        TThrowingOutput output;
        auto writer = CreateStreamLogWriter(std::make_unique<TPlainTextLogFormatter>(), "throwing", &output);
        writer->Write(MakeEvent(First));
    },
        ::testing::ExitedWithCode(100), "^\n\\*\\*\\* Unhandled exception in log writer: the disk fell off\n\\*\\*\\* Aborting \\*\\*\\*\n$");

    // Standard error itself on a full device: the message cannot be written either.
    EXPECT_EXIT({
        int full = ::open("/dev/full", O_WRONLY);
        ::dup2(full, 2);
        auto writer = CreateStderrLogWriter(std::make_unique<TPlainTextLogFormatter>(), "stderr");
        writer->Write(MakeEvent(First));
        writer->Flush();
        std::exit(0);
    },
        ::testing::ExitedWithCode(100), "");
}

////////////////////////////////////////////////////////////////////////////////

} // namespace
} // namespace NZR::NLogging
