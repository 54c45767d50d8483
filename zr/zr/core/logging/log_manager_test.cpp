#include <zr/zr/core/logging/log_file_test_helpers.h>
#include <zr/zr/core/logging/log_manager.h>
#include <zr/zr/core/logging/log_manager_test_helpers.h>

#include <zr/zr/core/ktree/fluent.h>
#include <zr/zr/core/misc/shutdown.h>

#include <library/cpp/zr/cpu_clock/clock.h>
#include <library/cpp/zr/misc/finally.h>
#include <library/cpp/zr/string/format.h>

#include <util/system/testing/fresh_process.h>
#include <util/system/testing/run_child.h>
#include <util/system/thread.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <barrier>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <map>
#include <regex>
#include <sstream>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

////////////////////////////////////////////////////////////////////////////////

// Every yield of the program's own code comes here (the definition in the executable
// takes the place of the C library's), counted and then made as before.
std::atomic<uint64_t> SchedYieldCalls;

extern "C" int sched_yield() noexcept
{
    SchedYieldCalls.fetch_add(1, std::memory_order_relaxed);
    return static_cast<int>(::syscall(SYS_sched_yield));
}

namespace NZR::NLogging {
namespace {

using namespace NTesting;

////////////////////////////////////////////////////////////////////////////////

std::vector<TString> SplitLines(TStringBuf text)
{
    std::vector<TString> lines;
    while (!text.empty()) {
        auto end = text.find('\n');
        if (end == TStringBuf::npos) {
            lines.emplace_back(text);
            break;
        }
        lines.emplace_back(text.substr(0, end));
        text.remove_prefix(end + 1);
    }
    return lines;
}

std::vector<TString> GrepLines(TStringBuf text, TStringBuf needle)
{
    std::vector<TString> result;
    for (auto& line : SplitLines(text)) {
        if (line.find(needle) != TString::npos) {
            result.push_back(std::move(line));
        }
    }
    return result;
}

// A configuration with one plain file writer "file" taking `minLevel` and above of the
// categories (all of them when none are given), and the default standard-error rule.
TLogManagerConfigPtr CreateFileConfig(const TString& path, TStringBuf extra = {}, TStringBuf categories = {})
{
    return ParseLogManagerConfig(Format(
        "{writers={Stderr={type=stderr};file={type=file;file_name=\"%v\"}};"
        "rules=[{min_level=info;writers=[Stderr]};{min_level=trace;%vwriters=[file]}];%v}",
        path,
        categories.empty() ? TString() : Format("include_categories=[%v];", categories),
        extra));
}

std::map<TString, double> CollectManagerSensors()
{
    NProfiling::TSensorBuffer buffer;
    TLogManager::Get()->CollectSensors(&buffer);
    std::map<TString, double> result;
    for (const auto& [name, tags, value] : buffer.GetCounters()) {
        result[name] = static_cast<double>(value);
    }
    for (const auto& [name, tags, value] : buffer.GetGauges()) {
        result[name] = value;
    }
    return result;
}

// Every test leaves the process-wide manager with the default configuration.
class TLogManagerTest
    : public ::testing::Test
{
protected:
    TLogManager* const Manager = TLogManager::Get();

    void TearDown() override
    {
        ApplyLogConfig(TLogManagerConfig::CreateDefault());
    }
};

TEST_F(TLogManagerTest, CategoriesAreUniquePerName)
{
    EXPECT_EQ(nullptr, Manager->GetCategory(""));
    auto* first = Manager->GetCategory("Unique");
    ASSERT_NE(nullptr, first);
    EXPECT_EQ(first, Manager->GetCategory("Unique"));
    EXPECT_NE(first, Manager->GetCategory("Unique2"));
    EXPECT_EQ("Unique", first->Name);
    EXPECT_EQ(GetDefaultLogManager(), static_cast<ILogManager*>(Manager));
    EXPECT_GE(Manager->GetVersion(), 1);
}

TEST_F(TLogManagerTest, CategoryLevelIsTheLowestApplicablePlainTextMinimum)
{
    ApplyLogConfig(ParseLogManagerConfig(
        "{writers={Stderr={type=stderr};Structured={type=stderr;format=kson}};rules=["
        "{min_level=warning;exclude_categories=[Excluded];writers=[Stderr]};"
        "{min_level=debug;include_categories=[Foo];writers=[Stderr]};"
        // A maximum of Info still lets Error pass the category check.
        "{min_level=info;max_level=info;include_categories=[Bounded];writers=[Stderr]};"
        // Structured rules play no part in the category's level.
        "{min_level=trace;family=structured;writers=[Structured]}]}"));

    struct TCase
    {
        TString Category;
        ELogLevel Expected;
    };
    const std::vector<TCase> cases = {
        {"Foo", ELogLevel::Debug},
        {"Bar", ELogLevel::Warning},
        {"Excluded", ELogLevel::Maximum},
        {"Bounded", ELogLevel::Info},
    };
    for (const auto& testCase : cases) {
        TLogger logger(testCase.Category);
        // The level check refreshes a stale category first.
        logger.IsLevelEnabled(ELogLevel::Fatal);
        EXPECT_EQ(testCase.Expected, logger.GetCategory()->MinPlainTextLevel.load()) << testCase.Category;
        EXPECT_EQ(Manager->GetVersion(), logger.GetCategory()->CurrentVersion.load());
    }
    EXPECT_TRUE(TLogger("Bounded").IsLevelEnabled(ELogLevel::Error));

    // No rules: nothing passes, Fatal included.
    ApplyLogConfig(ParseLogManagerConfig("{writers={};rules=[]}"));
    EXPECT_FALSE(TLogger("Foo").IsLevelEnabled(ELogLevel::Fatal));
}

TEST_F(TLogManagerTest, StatementsReachStderrByLevel)
{
    TLogger logger("EndToEnd");
    auto output = CaptureLoggedStderr([&] {
        ZR_LOG_DEBUG(logger, "Hidden debug line");
        ZR_LOG_INFO(logger, "Visible info line (Value: %v)", 7);
    });
    EXPECT_EQ(TString::npos, output.find("Hidden debug line"));
    auto lines = GrepLines(output, "\tI\tEndToEnd\tVisible info line (Value: 7)\t");
    ASSERT_EQ(1u, lines.size()) << output;
    EXPECT_EQ(6, std::count(lines[0].begin(), lines[0].end(), '\t')) << lines[0];

    ApplyLogConfig(CreateConfigWithRule(ELogLevel::Debug, {"EndToEnd"}));
    output = CaptureLoggedStderr([&] {
        ZR_LOG_DEBUG(logger, "Now visible debug line");
    });
    EXPECT_NE(TString::npos, output.find("\tD\tEndToEnd\tNow visible debug line\t")) << output;
}

// The merge is exact among the items that are in the queues when a dequeue tick looks:
// the logging thread is held in the opening of a writer on a FIFO (a configuration
// event) while the producers log, so that one tick later finds every event queued.
TEST_F(TLogManagerTest, EventsFromManyThreadsReachWritersInTimeOrder)
{
    constexpr int ThreadCount = 8;
    constexpr int EventsPerThread = 400;

    TScratchDir directory;
    TString fifo = directory.File("ordered.fifo");
    ASSERT_EQ(0, ::mkfifo(fifo.c_str(), 0600));

    // "abort_on_alert" is taken over before the writers are made: once it reads true, the
    // tick that handles the configuration has done its merge.
    auto config = CreateFileConfig(fifo, "abort_on_alert=%true", "Ordered");
    auto applied = Manager->Configure(config);
    while (!Manager->GetAbortOnAlert()) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }

    // Rounds separated by a barrier: the events of a round are in their queues before any
    // event of the next round is stamped.
    std::barrier roundBarrier(ThreadCount);
    std::vector<std::thread> threads;
    for (int thread = 0; thread < ThreadCount; ++thread) {
        threads.emplace_back([&, thread] {
            TLogger logger("Ordered");
            for (int index = 0; index < EventsPerThread; ++index) {
                ZR_LOG_INFO(logger, "Event (Thread: %v, Index: %v)", thread, index);
                if (index % 50 == 49) {
                    roundBarrier.arrive_and_wait();
                }
            }
        });
    }
    for (auto& thread : threads) {
        thread.join();
    }
    EXPECT_FALSE(applied.IsSet());

    // Opening the FIFO for reading lets the writer's open go on.
    int fd = ::open(fifo.c_str(), O_RDONLY);
    ASSERT_GE(fd, 0);
    auto closeFd = Finally([&] { ::close(fd); });
    ASSERT_TRUE(applied.Get().IsOK());
    // Stop the rule while the reader is still open, so that nothing more is written.
    auto waitedLines = [&] {
        TString text;
        char buffer[1 << 16];
        while (static_cast<int>(GrepLines(text, "\tOrdered\t").size()) < ThreadCount * EventsPerThread) {
            auto count = ::read(fd, buffer, sizeof(buffer));
            if (count <= 0) {
                break;
            }
            text.append(buffer, static_cast<size_t>(count));
        }
        return GrepLines(text, "\tOrdered\t");
    }();
    ApplyLogConfig(TLogManagerConfig::CreateDefault());

    ASSERT_EQ(static_cast<size_t>(ThreadCount * EventsPerThread), waitedLines.size());
    std::regex pattern("^(\\S+ \\S+)\tI\tOrdered\tEvent \\(Thread: (\\d+), Index: (\\d+)\\)\t.*$");
    // The time of the day in microseconds. The clock's calibration may move printed times
    // back by some microseconds; rounds, which the barrier orders, may not go back at all.
    auto toMicroseconds = [](const std::string& time) {
        int hours, minutes, seconds, micros;
        EXPECT_EQ(4, std::sscanf(time.c_str() + 11, "%d:%d:%d,%d", &hours, &minutes, &seconds, &micros)) << time;
        return ((hours * 60LL + minutes) * 60 + seconds) * 1'000'000 + micros;
    };
    std::vector<int> next(ThreadCount, 0);
    int64_t previousTime = 0;
    int previousRound = 0;
    for (const auto& line : waitedLines) {
        std::cmatch match;
        ASSERT_TRUE(std::regex_match(line.c_str(), match, pattern)) << line;
        auto time = toMicroseconds(match[1].str());
        int thread = std::stoi(match[2].str());
        int index = std::stoi(match[3].str());
        // Times do not go back (beyond a recalibration); rounds never interleave; each
        // thread keeps its order.
        EXPECT_LE(previousTime - 1000, time) << line;
        EXPECT_LE(previousRound, index / 50) << line;
        EXPECT_EQ(next[thread], index) << line;
        previousTime = time;
        previousRound = index / 50;
        next[thread] = index + 1;
    }
}

TEST(TAnchorMessageTest, Texts)
{
    struct TCase
    {
        TStringBuf Text;
        TString Expected;
    };
    const std::vector<TCase> cases = {
        {"Disabled log file (FileName: %v)", "Disabled log file"},
        {"  Plain message\t ", "Plain message"},
        {"(Only parameters)", ""},
        {"   (Blanks first)", ""},
        {"", "some/file.cpp:42"},
    };
    for (const auto& testCase : cases) {
        EXPECT_EQ(testCase.Expected, BuildAnchorMessage(::TSourceLocation("some/file.cpp", 42), testCase.Text));
    }
}

TEST_F(TLogManagerTest, SuppressedMessagePrefixes)
{
    struct TCase
    {
        TString Suppressed;
        bool Written;
    };
    const std::vector<TCase> cases = {
        {"[]", true},
        {"[Disabled]", false},
        {"[disabled]", true},
        {"[\"Disabled log file (\"]", true},
        {"[Other;\"\"]", false},
    };
    for (const auto& testCase : cases) {
        auto config = ParseLogManagerConfig(Format(
            "{writers={Stderr={type=stderr}};rules=[{min_level=info;writers=[Stderr]}];suppressed_messages=%v}",
            testCase.Suppressed));
        ApplyLogConfig(config);

        TLogger logger("Suppression");
        auto output = CaptureLoggedStderr([&] {
            ZR_LOG_INFO(logger, "Disabled log file (FileName: %v)", "a.log");
        });
        EXPECT_EQ(testCase.Written, output.find("Disabled log file (FileName: a.log)") != TString::npos)
            << testCase.Suppressed << ": " << output;
    }
}

TEST_F(TLogManagerTest, AnchorsAreListedOnceNewestFirst)
{
    // Registered anchors stay listed for the process, as the statements' static ones do.
    auto& first = *new TLoggingAnchor();
    auto& second = *new TLoggingAnchor();
    Manager->RegisterStaticAnchor(&first, ::TSourceLocation("a.cpp", 1), "First");
    Manager->RegisterStaticAnchor(&second, ::TSourceLocation("b.cpp", 2), "Second (X: %v)");
    Manager->RegisterStaticAnchor(&first, ::TSourceLocation("c.cpp", 3), "Again");

    EXPECT_EQ(&second, Manager->GetAnchorListHead());
    EXPECT_EQ(&first, second.NextAnchor);
    EXPECT_EQ("First", first.AnchorMessage);
    EXPECT_EQ(TStringBuf("a.cpp"), first.SourceLocation.File);
    EXPECT_EQ("Second", second.AnchorMessage);

    Manager->UpdateAnchor(&first);
    EXPECT_TRUE(first.Enabled.load());
    EXPECT_EQ(Manager->GetVersion(), first.CurrentVersion.load());
}

TEST_F(TLogManagerTest, RulesSelectWritersOncePerEvent)
{
    TScratchDir directory;
    TString one = directory.File("one.log");
    TString two = directory.File("two.log");
    ApplyLogConfig(ParseLogManagerConfig(Format(
        "{writers={one={type=file;file_name=\"%v\"};two={type=file;file_name=\"%v\"}};rules=["
        // Two rules naming "one" for Selected: its events reach it once.
        "{include_categories=[Selected];writers=[one]};"
        "{include_categories=[Selected;Other];min_level=warning;writers=[one;two]};"
        // Lets the manager's own category pass the level check.
        "{include_categories=[Logging];writers=[one]}]}",
        one,
        two)));

    TLogger selected("Selected");
    TLogger other("Other");
    TLogger system("Logging");
    ZR_LOG_WARNING(selected, "Selected warning");
    ZR_LOG_INFO(other, "Other info");
    ZR_LOG_WARNING(other, "Other warning");
    auto output = CaptureLoggedStderr([&] {
        // The manager's own category goes to standard error only, whatever the rules say.
        ZR_LOG_WARNING(system, "System warning");
    });

    auto oneText = ReadFile(one);
    auto twoText = ReadFile(two);
    EXPECT_EQ(1u, GrepLines(oneText, "Selected warning").size()) << oneText;
    EXPECT_EQ(1u, GrepLines(twoText, "Selected warning").size()) << twoText;
    EXPECT_EQ(0u, GrepLines(oneText + twoText, "Other info").size());
    EXPECT_EQ(1u, GrepLines(twoText, "Other warning").size());
    EXPECT_EQ(0u, GrepLines(oneText + twoText, "System warning").size());
    EXPECT_EQ(1u, GrepLines(output, "\tW\tLogging\tSystem warning\t").size()) << output;

    // New rules select anew: Other's Info now reaches "two".
    ApplyLogConfig(ParseLogManagerConfig(Format(
        "{writers={two={type=file;file_name=\"%v\"}};rules=[{include_categories=[Other];writers=[two]}]}",
        two)));
    ZR_LOG_INFO(other, "Other info again");
    WaitForLoggedEvents();
    EXPECT_EQ(1u, GrepLines(ReadFile(two), "Other info again").size());
}

TEST_F(TLogManagerTest, EqualConfigurationChangesNothing)
{
    TScratchDir directory;
    TString path = directory.File("same.log");
    ApplyLogConfig(CreateFileConfig(path));
    auto version = Manager->GetVersion();

    // An equal configuration, built anew: the writer is not reopened.
    ApplyLogConfig(CreateFileConfig(path));
    EXPECT_EQ(version, Manager->GetVersion());
    EXPECT_FALSE(Manager->IsConfiguredFromEnv());
    EXPECT_EQ(1u, GrepLines(ReadFile(path), "Logging started").size());

    // A different one is applied and reopens the file.
    ApplyLogConfig(CreateFileConfig(path, "min_disk_space=0"));
    EXPECT_EQ(version + 1, Manager->GetVersion());
    // The reopened writer's start line is in its buffer until the writers are flushed.
    WaitForLoggedEvents();
    EXPECT_EQ(2u, GrepLines(ReadFile(path), "Logging started").size());
}

TEST_F(TLogManagerTest, FailedConfigurationsChangeNothing)
{
    TScratchDir directory;
    TString path = directory.File("kept.log");
    ApplyLogConfig(CreateFileConfig(path, {}, "Kept"));
    auto version = Manager->GetVersion();

    struct TCase
    {
        TString Writers;
        TString Error;
    };
    const std::vector<TCase> cases = {
        {"{w={type=nosuch}}", "Unknown log writer type \"nosuch\""},
        // The second writer of a type is refused by its factory: nothing was dropped yet.
        {Format("{a={type=file;file_name=\"%v\"};b={type=file}}", TString(directory.File("new.log"))),
            "Missing required parameter /file_name"},
    };
    for (const auto& testCase : cases) {
        auto config = ParseLogManagerConfig(Format("{writers=%v;rules=[]}", testCase.Writers));
        auto result = Manager->Configure(config).Get();
        ASSERT_FALSE(result.IsOK());
        EXPECT_NE(TString::npos, ToString(result).find(testCase.Error)) << ToString(result);
        EXPECT_EQ(version, Manager->GetVersion());
    }
    EXPECT_FALSE(std::filesystem::exists(directory.File("new.log").c_str()));

    TLogger logger("Kept");
    ZR_LOG_INFO(logger, "Still written");
    WaitForLoggedEvents();
    EXPECT_EQ(1u, GrepLines(ReadFile(path), "Still written").size());
}

TEST_F(TLogManagerTest, SuppressedRequestsAreDropped)
{
    TScratchDir directory;
    auto* category = Manager->GetCategory("Requests");
    constexpr auto Timeout = TDuration::MilliSeconds(300);
    TString text;
    double suppressedBefore = 0;
    // The mark must come within the hold-back after the event; a thread held up longer on a
    // loaded machine tries again (a hundred times at most: then the checks go ahead and fail).
    for (int attempt = 0;; ++attempt) {
        TString path = directory.File(Format("requests%v.log", attempt));
        ApplyLogConfig(CreateFileConfig(path, Format("request_suppression_timeout=%v", Timeout.MilliSeconds()), "Requests"));

        auto enqueue = [&](TStringBuf message, TGuid requestId) {
            TLogEvent event;
            event.Category = category;
            event.Level = ELogLevel::Info;
            event.Message = TSharedRef::FromString(TString(message));
            event.Instant = GetCpuInstant();
            event.RequestId = requestId;
            Manager->Enqueue(std::move(event));
        };

        TGuid suppressed(1, 2, 3, 4 + attempt);
        TGuid kept(5, 6, 7, 8 + attempt);
        suppressedBefore = CollectManagerSensors()["/suppressed_events"];
        auto enqueuedAt = GetCpuInstant();
        enqueue("Event of the suppressed request", suppressed);
        enqueue("Event of the kept request", kept);
        enqueue("Event of no request", TGuid());
        // The mark arrives after the event (normally after the logging thread took it too):
        // the hold-back still finds it unwritten.
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        Manager->SuppressRequest(suppressed);
        Manager->SuppressRequest(TGuid());
        bool inTime = CpuDurationToDuration(GetCpuInstant() - enqueuedAt) < Timeout;
        WaitForLoggedEvents();
        text = ReadFile(path);
        if (inTime || attempt >= 100) {
            break;
        }
    }

    EXPECT_EQ(0u, GrepLines(text, "suppressed request").size()) << text;
    EXPECT_EQ(1u, GrepLines(text, "kept request").size()) << text;
    EXPECT_EQ(1u, GrepLines(text, "no request").size()) << text;
    EXPECT_EQ(suppressedBefore + 1, CollectManagerSensors()["/suppressed_events"]);
}

TEST_F(TLogManagerTest, SensorsFollowTheCounters)
{
    TLogger logger("Sensors");
    WaitForLoggedEvents();
    auto before = CollectManagerSensors();
    for (int index = 0; index < 10; ++index) {
        ZR_LOG_INFO(logger, "Counted");
    }
    auto after = CollectManagerSensors();
    // Other threads may log meanwhile, so at least the ten events.
    EXPECT_GE(after["/enqueued_events"], before["/enqueued_events"] + 10);
    EXPECT_GE(after["/backlog_events"], 0);
    EXPECT_GT(after["/message_buffers_size"], 0);
    for (const auto& name : {"/enqueued_events", "/backlog_events", "/dropped_events", "/suppressed_events", "/message_buffers_size"}) {
        EXPECT_TRUE(after.contains(name)) << name;
    }
}

struct TLogsAtExit
{
    int Thread = -1;

    ~TLogsAtExit()
    {
        ZR_LOG_INFO(TLogger("Ended"), "Logged at thread exit (Thread: %v)", Thread);
    }
};

thread_local TLogsAtExit LogsAtExit;

TEST_F(TLogManagerTest, StructuredEventsReachStructuredWriters)
{
    TScratchDir directory;
    TString json = directory.File("structured.json");
    TString kson = directory.File("structured.kson");
    ApplyLogConfig(ParseLogManagerConfig(Format(
        "{writers={"
        "json={type=file;format=structured;file_name=\"%v\";common_fields={host=h1};enable_system_messages=%%true};"
        "kson={type=file;format=kson;file_name=\"%v\"}};"
        "rules=[{family=structured;include_categories=[Structured];writers=[json;kson]}]}",
        json,
        kson)));

    TLogEvent event;
    event.Category = Manager->GetCategory("Structured");
    event.Level = ELogLevel::Warning;
    event.Family = ELogFamily::Structured;
    event.Instant = GetCpuInstant();
    event.StructuredMessage = NKTree::BuildKsonStringFluently<NKson::EKsonType::MapFragment>()
                                  .Item("request")
                                  .Value(42)
                                  .Finish();
    Manager->Enqueue(std::move(event));
    WaitForLoggedEvents();

    // Structured writers have no system messages unless told so; every record is one line.
    auto jsonLines = SplitLines(ReadFile(json));
    ASSERT_EQ(2u, jsonLines.size()) << ReadFile(json);
    EXPECT_TRUE(jsonLines[0].StartsWith("{\"host\":\"h1\",\"message\":\"Logging started\",\"version\":")) << jsonLines[0];
    EXPECT_TRUE(jsonLines[1].StartsWith("{\"host\":\"h1\",\"request\":42,\"instant\":")) << jsonLines[1];
    EXPECT_TRUE(jsonLines[1].EndsWith(",\"level\":\"warning\",\"category\":\"Structured\"}")) << jsonLines[1];

    auto ksonText = ReadFile(kson);
    EXPECT_EQ(TString::npos, ksonText.find("Logging started"));
    EXPECT_NE(TString::npos, ksonText.find("\"request\"=42;")) << ksonText;
    EXPECT_TRUE(ksonText.EndsWith(";\n")) << ksonText;
}

// A thread's queue is handed back when the thread ends; what the thread logs later in its
// exit (here: from a thread-local destructor) travels on the global stack. Nothing is lost.
TEST_F(TLogManagerTest, EventsOfEndedThreadsAreWritten)
{
    TScratchDir directory;
    TString path = directory.File("ended.log");
    ApplyLogConfig(CreateFileConfig(path, {}, "Ended"));

    constexpr int ThreadCount = 6;
    for (int round = 0; round < 3; ++round) {
        std::vector<std::thread> threads;
        for (int thread = 0; thread < ThreadCount; ++thread) {
            threads.emplace_back([thread] {
                // Made before the thread's first event, so destroyed after its queue is
                // handed back.
                LogsAtExit.Thread = thread;
                for (int index = 0; index < 300; ++index) {
                    ZR_LOG_INFO(TLogger("Ended"), "Logged while running (Thread: %v, Index: %v)", thread, index);
                }
            });
        }
        for (auto& thread : threads) {
            thread.join();
        }
    }
    WaitForLoggedEvents();

    auto text = ReadFile(path);
    EXPECT_EQ(3u * ThreadCount * 300, GrepLines(text, "Logged while running").size());
    EXPECT_EQ(3u * ThreadCount, GrepLines(text, "Logged at thread exit").size());
}

// The same events through plain, gzip and zstd files give the same text, and standard
// tools read the compressed ones.
TEST_F(TLogManagerTest, PlainGzipAndZstdFilesHoldTheSameText)
{
    TScratchDir directory;
    TString plain = directory.File("same.log");
    TString gzip = directory.File("same.log.gz");
    TString zstd = directory.File("same.log.zst");
    ApplyLogConfig(ParseLogManagerConfig(Format(
        "{writers={"
        "plain={type=file;file_name=\"%v\"};"
        "gzip={type=file;file_name=\"%v\";enable_compression=%%true;compression_method=gzip};"
        "zstd={type=file;file_name=\"%v\";enable_compression=%%true;compression_method=zstd;compression_level=3}};"
        "rules=[{include_categories=[Same];min_level=debug;writers=[plain;gzip;zstd]}];"
        "compression_thread_count=3}",
        plain,
        gzip,
        zstd)));

    TLogger logger("Same");
    std::vector<std::thread> threads;
    for (int thread = 0; thread < 4; ++thread) {
        threads.emplace_back([&, thread] {
            for (int index = 0; index < 2000; ++index) {
                ZR_LOG_DEBUG(logger, "Line with a tab\there and bytes \xc3\xa9 (Thread: %v, Index: %v)", thread, index);
            }
        });
    }
    for (auto& thread : threads) {
        thread.join();
    }
    WaitForLoggedEvents();
    // Closing flushes everything and adds no text.
    ApplyLogConfig(TLogManagerConfig::CreateDefault());

    EXPECT_EQ(0, RunCommand(Format("gzip -t '%v'", gzip)).ExitCode);
    auto gzipText = RunCommand(Format("gzip -dc '%v'", gzip));
    auto zstdText = RunCommand(Format("zstd -dcq '%v'", zstd));
    ASSERT_EQ(0, gzipText.ExitCode);
    ASSERT_EQ(0, zstdText.ExitCode);

    // The start lines carry each writer's own opening time; the event lines are the same.
    auto plainLines = GrepLines(ReadFile(plain), "\tSame\t");
    EXPECT_EQ(8000u, plainLines.size());
    EXPECT_EQ(plainLines, GrepLines(gzipText.Output, "\tSame\t"));
    auto zstdLines = GrepLines(zstdText.Output, "\tSame\t");
    EXPECT_EQ(plainLines.size(), zstdLines.size());
    for (size_t index = 0; index < std::min(plainLines.size(), zstdLines.size()); ++index) {
        if (plainLines[index] != zstdLines[index]) {
            ADD_FAILURE() << index << ": " << plainLines[index] << " vs " << zstdLines[index];
            break;
        }
    }
    EXPECT_EQ(plainLines, zstdLines);
    EXPECT_EQ(1u, GrepLines(gzipText.Output, "Logging started").size());
    EXPECT_EQ(1u, GrepLines(zstdText.Output, "Logging started").size());
}

// A reopen request closes and opens the files again before the next event is written:
// a file moved away keeps what was written before, the new file what came after.
TEST_F(TLogManagerTest, ReopenRequestReopensFilesBeforeTheNextEvent)
{
    TScratchDir directory;
    TString path = directory.File("reopened.log");
    TString moved = directory.File("moved.log");
    ApplyLogConfig(CreateFileConfig(path, {}, "Reopened"));
    TLogger logger("Reopened");
    ZR_LOG_INFO(logger, "Before the move");
    WaitForLoggedEvents();
    ASSERT_EQ(0, ::rename(path.c_str(), moved.c_str()));

    auto version = Manager->GetVersion();
    Manager->Reopen();
    // Nothing happens until an event is written.
    WaitForLoggedEvents();
    EXPECT_EQ(Manager->GetVersion(), version);
    EXPECT_NE(0, ::access(path.c_str(), F_OK));

    ZR_LOG_INFO(logger, "After the move");
    ZR_LOG_INFO(logger, "After the move, again");
    WaitForLoggedEvents();
    EXPECT_EQ(Manager->GetVersion(), version + 1);

    auto before = ReadFile(moved);
    auto after = ReadFile(path);
    EXPECT_EQ(1u, GrepLines(before, "\tReopened\tBefore the move").size());
    EXPECT_EQ(0u, GrepLines(before, "After the move").size());
    EXPECT_EQ(0u, GrepLines(after, "Before the move").size());
    EXPECT_EQ(2u, GrepLines(after, "\tReopened\tAfter the move").size());
}

////////////////////////////////////////////////////////////////////////////////

// A sensor registry that keeps the gauges' last values and the producers registered.
class TRecordingRegistry
    : public NProfiling::IRegistryImpl
{
public:
    struct TGauge
        : public NProfiling::IGaugeImpl
    {
        std::optional<double> Value;

        void Update(double value) override
        {
            Value = value;
        }
    };

    std::map<TString, TIntrusivePtr<TGauge>> Gauges;
    std::vector<std::pair<TString, NProfiling::ISensorProducerPtr>> Producers;

    NProfiling::ICounterImplPtr RegisterCounter(const TString&, const NProfiling::TTagSet&, NProfiling::TSensorOptions) override
    {
        return nullptr;
    }

    NProfiling::ITimeCounterImplPtr RegisterTimeCounter(const TString&, const NProfiling::TTagSet&, NProfiling::TSensorOptions) override
    {
        return nullptr;
    }

    NProfiling::IGaugeImplPtr RegisterGauge(const TString& name, const NProfiling::TTagSet&, NProfiling::TSensorOptions) override
    {
        auto gauge = New<TGauge>();
        Gauges[name] = gauge;
        return gauge;
    }

    NProfiling::ISummaryImplPtr RegisterSummary(const TString&, const NProfiling::TTagSet&, NProfiling::TSensorOptions) override
    {
        return nullptr;
    }

    NProfiling::ITimerImplPtr RegisterTimer(const TString&, const NProfiling::TTagSet&, NProfiling::TSensorOptions) override
    {
        return nullptr;
    }

    void RegisterFuncGauge(const TString&, const NProfiling::TTagSet&, NProfiling::TSensorOptions, TIntrusivePtr<TRefCounted>, std::function<double()>) override
    { }

    void RegisterProducer(const TString& prefix, const NProfiling::TTagSet&, NProfiling::TSensorOptions, NProfiling::ISensorProducerPtr producer) override
    {
        Producers.emplace_back(prefix, std::move(producer));
    }

    std::optional<double> GaugeValue(const TString& name) const
    {
        auto it = Gauges.find(name);
        return it == Gauges.end() ? std::nullopt : it->second->Value;
    }
};

// Installs testing hooks for the test's life: the periodic steps run only when asked.
class TTestingHooksGuard
{
public:
    explicit TTestingHooksGuard(TLogManagerTestingHooks hooks)
    {
        EXPECT_TRUE(TLogManager::Get()->SetTestingHooks(std::move(hooks)).Get().IsOK());
    }

    ~TTestingHooksGuard()
    {
        EXPECT_TRUE(TLogManager::Get()->SetTestingHooks(std::nullopt).Get().IsOK());
    }
};

void RunPeriodicStep(ELogManagerPeriodicStep step)
{
    auto result = TLogManager::Get()->RunPeriodicStep(step).Get();
    ASSERT_TRUE(result.IsOK()) << ToString(result);
}

const TLoggingAnchor* FindAnchor(TStringBuf message)
{
    for (auto* anchor = TLogManager::Get()->GetAnchorListHead(); anchor; anchor = anchor->NextAnchor) {
        if (anchor->AnchorMessage == message) {
            return anchor;
        }
    }
    return nullptr;
}

// The rates the anchor producer registered last publishes for the message: messages and
// bytes per second, or nothing when the message is not among them.
std::optional<std::pair<double, double>> PublishedRates(const TRecordingRegistry& registry, TStringBuf message)
{
    if (registry.Producers.empty()) {
        return std::nullopt;
    }
    const auto& [prefix, producer] = registry.Producers.back();
    EXPECT_EQ(prefix, "zr/logging/anchors");
    std::optional<double> messages;
    std::optional<double> bytes;
    for (const auto& [name, tags, value] : producer->GetBuffer()->GetGauges()) {
        if (tags.size() != 1 || tags[0] != NProfiling::TTag("message", TString(message))) {
            continue;
        }
        (name == "/logged_messages/rate" ? messages : bytes) = value;
    }
    if (!messages || !bytes) {
        return std::nullopt;
    }
    return std::pair(*messages, *bytes);
}

// Every period turns the anchors' counts into rates since the previous one, on the
// manager's clock; a period with profiling off leaves the counts where they were.
TEST_F(TLogManagerTest, AnchorProfilingPublishesRatesPerPeriod)
{
    TScratchDir directory;
    TString path = directory.File("profiled.log");
    TLogger logger("Profiled");
    // A statement counts into its anchor once per 256 runs on a thread.
    auto logBatch = [&] {
        for (int index = 0; index < 256; ++index) {
            ZR_LOG_DEBUG(logger, "Profiled line");
        }
    };
    constexpr double MessageBytes = 13;

    // The manager keeps the time of its last capture, and an anchor its counts, for the
    // life of the process: an earlier run of this test leaves both. A capture at the
    // start of a clock of its own takes the manager back to where a fresh process stands;
    // the anchor's counts, if it is there already, are this run's base.
    {
        TTestingHooksGuard restart(TLogManagerTestingHooks{
            .Now = [] { return TInstant::MicroSeconds(1); },
            .Registry = New<TRecordingRegistry>(),
        });
        ApplyLogConfig(CreateFileConfig(path, "enable_anchor_profiling=%true", "Profiled"));
        RunPeriodicStep(ELogManagerPeriodicStep::AnchorProfiling);
        ApplyLogConfig(TLogManagerConfig::CreateDefault());
    }
    const auto* earlier = FindAnchor("Profiled line");
    const int64_t messageBase = earlier ? earlier->MessageCounter.Current.load() : 0;
    const int64_t byteBase = earlier ? earlier->ByteCounter.Current.load() : 0;
    if (earlier) {
        ASSERT_EQ(earlier->MessageCounter.Previous, messageBase);
        ASSERT_EQ(earlier->ByteCounter.Previous, byteBase);
    }

    auto registry = New<TRecordingRegistry>();
    // Later than any capture the real clock made, so that intervals never saturate.
    auto now = TInstant::Now() + TDuration::Hours(24);
    TTestingHooksGuard hooks(TLogManagerTestingHooks{
        .Now = [&] { return now; },
        .Registry = registry,
    });

    ApplyLogConfig(CreateFileConfig(path, "enable_anchor_profiling=%true", "Profiled"));
    logBatch();
    const auto* anchor = FindAnchor("Profiled line");
    ASSERT_TRUE(anchor);
    EXPECT_EQ(anchor->MessageCounter.Current.load(), messageBase + 256);

    // The first period measures from the last capture ever made, at the start of the
    // clock: far below the threshold.
    RunPeriodicStep(ELogManagerPeriodicStep::AnchorProfiling);
    ASSERT_EQ(registry->Producers.size(), 1u);
    EXPECT_FALSE(PublishedRates(*registry, "Profiled line"));
    EXPECT_EQ(anchor->MessageCounter.Previous, messageBase + 256);

    logBatch();
    now = now + TDuration::Seconds(16);
    RunPeriodicStep(ELogManagerPeriodicStep::AnchorProfiling);
    auto rates = PublishedRates(*registry, "Profiled line");
    ASSERT_TRUE(rates);
    EXPECT_DOUBLE_EQ(rates->first, 256 / 16.0);
    EXPECT_DOUBLE_EQ(rates->second, 256 * MessageBytes / 16);

    // Off: no capture, nothing published any more.
    ApplyLogConfig(CreateFileConfig(path, "enable_anchor_profiling=%false", "Profiled"));
    logBatch();
    now = now + TDuration::Seconds(16);
    RunPeriodicStep(ELogManagerPeriodicStep::AnchorProfiling);
    EXPECT_EQ(anchor->MessageCounter.Current.load(), messageBase + 768);
    EXPECT_EQ(anchor->MessageCounter.Previous, messageBase + 512);
    EXPECT_EQ(anchor->ByteCounter.Previous, byteBase + 512 * MessageBytes);
    EXPECT_EQ(registry->Producers.size(), 1u);

    // On again: a new producer, and rates over the whole time since the last capture.
    ApplyLogConfig(CreateFileConfig(path, "enable_anchor_profiling=%true", "Profiled"));
    now = now + TDuration::Seconds(16);
    RunPeriodicStep(ELogManagerPeriodicStep::AnchorProfiling);
    ASSERT_EQ(registry->Producers.size(), 2u);
    rates = PublishedRates(*registry, "Profiled line");
    ASSERT_TRUE(rates);
    EXPECT_DOUBLE_EQ(rates->first, 256 / 32.0);
    EXPECT_DOUBLE_EQ(rates->second, 256 * MessageBytes / 32);
}

// The manager's space check disables a file writer on a short disk (one Error naming the
// directory) and reopens it once there is room (one Info); disk profiling keeps the
// smallest available and free space of the writers' disks, each on its own.
TEST_F(TLogManagerTest, DiskSpaceChecksAndProfiling)
{
    constexpr int64_t GiB = 1LL << 30;
    TScratchDir directory;
    TString first = directory.File("first");
    TString second = directory.File("second");
    ASSERT_EQ(0, ::mkdir(first.c_str(), 0700));
    ASSERT_EQ(0, ::mkdir(second.c_str(), 0700));
    std::map<TString, NFS::TDiskSpaceStatistics> disks{
        {first, {.TotalSpace = 100 * GiB, .FreeSpace = 12 * GiB, .AvailableSpace = 10 * GiB}},
        {second, {.TotalSpace = 100 * GiB, .FreeSpace = 20 * GiB, .AvailableSpace = 3 * GiB}},
    };
    auto registry = New<TRecordingRegistry>();
    TTestingHooksGuard hooks(TLogManagerTestingHooks{
        .GetDiskSpaceStatistics = [&](const TString& path) {
            auto it = disks.find(path);
            if (it == disks.end()) {
                THROW_ERROR_EXCEPTION("Failed to get disk space statistics for %v", path);
            }
            return it->second;
        },
        .Registry = registry,
    });

    ApplyLogConfig(ParseLogManagerConfig(Format(
        "{writers={Stderr={type=stderr};a={type=file;file_name=\"%v/a.log\"};b={type=file;file_name=\"%v/b.log\"}};"
        "rules=[{min_level=info;writers=[Stderr]};{min_level=debug;include_categories=[Space];writers=[a;b]}];"
        "min_disk_space=%v}",
        first,
        second,
        5 * GiB)));
    TLogger logger("Space");

    RunPeriodicStep(ELogManagerPeriodicStep::DiskProfiling);
    EXPECT_EQ(registry->GaugeValue("zr/logging/min_log_storage_available_space"), 3.0 * GiB);
    EXPECT_EQ(registry->GaugeValue("zr/logging/min_log_storage_free_space"), 12.0 * GiB);

    // The second disk is short: its writer stops, once.
    auto output = CaptureLoggedStderr([] {
        RunPeriodicStep(ELogManagerPeriodicStep::CheckSpace);
    });
    auto stopped = GrepLines(output, "Log file disabled");
    ASSERT_EQ(1u, stopped.size()) << output;
    EXPECT_NE(TString::npos, stopped[0].find(Format("\tE\tLogging\tLog file disabled: not enough space available (FileName: %v, AvailableSpace: %v, MinSpace: %v)", second, 3 * GiB, 5 * GiB))) << stopped[0];
    ZR_LOG_DEBUG(logger, "While short");
    output = CaptureLoggedStderr([] {
        RunPeriodicStep(ELogManagerPeriodicStep::CheckSpace);
    });
    EXPECT_EQ(0u, GrepLines(output, "Log file").size()) << output;

    // Room again: the writer reopens its file.
    disks[second].AvailableSpace = 6 * GiB;
    output = CaptureLoggedStderr([] {
        RunPeriodicStep(ELogManagerPeriodicStep::CheckSpace);
    });
    auto reopened = GrepLines(output, "Log file");
    ASSERT_EQ(1u, reopened.size()) << output;
    EXPECT_NE(TString::npos, reopened[0].find(Format("\tI\tLogging\tLog file enabled: space check passed (FileName: %v/b.log)", second))) << reopened[0];
    ZR_LOG_DEBUG(logger, "After the check");
    WaitForLoggedEvents();
    auto textA = ReadFile(first + "/a.log");
    auto textB = ReadFile(second + "/b.log");
    EXPECT_EQ(1u, GrepLines(textA, "While short").size());
    EXPECT_EQ(0u, GrepLines(textB, "While short").size());
    EXPECT_EQ(1u, GrepLines(textA, "After the check").size());
    EXPECT_EQ(1u, GrepLines(textB, "After the check").size());

    // A disk that cannot be measured spoils the whole pass: one Warning, no gauge moves.
    disks.erase(second);
    disks[first].AvailableSpace = 1 * GiB;
    output = CaptureLoggedStderr([] {
        RunPeriodicStep(ELogManagerPeriodicStep::DiskProfiling);
    });
    auto warnings = GrepLines(output, "\tW\tLogging\tFailed to get log storage disk statistics");
    EXPECT_EQ(1u, warnings.size()) << output;
    EXPECT_EQ(registry->GaugeValue("zr/logging/min_log_storage_available_space"), 3.0 * GiB);
}

////////////////////////////////////////////////////////////////////////////////

constexpr const char* KillDirectoryVariable = "ZR_LOGGING_KILL_DIRECTORY";
// The descriptor of the acknowledgements (standard output carries gtest's own lines).
constexpr int KillAcknowledgementFd = 100;

TLogManagerConfigPtr CreateThreeFilesConfig(const TString& directory, TStringBuf categories)
{
    return ParseLogManagerConfig(Format(
        "{writers={"
        "plain={type=file;file_name=\"%v/killed.log\"};"
        "gzip={type=file;file_name=\"%v/killed.log.gz\";enable_compression=%%true;compression_method=gzip};"
        "zstd={type=file;file_name=\"%v/killed.log.zst\";enable_compression=%%true;compression_method=zstd}};"
        "rules=[{include_categories=[%v];writers=[plain;gzip;zstd]}]}",
        directory,
        directory,
        directory,
        categories));
}

// Run by the next test as a process of its own: logs batches of events to a plain, a
// gzip and a zstd file, and after each batch is flushed says so on descriptor 100,
// until it is killed.
TEST(TLogManagerKillTest, DISABLED_WritesUntilKilled)
{
    const char* directory = ::getenv(KillDirectoryVariable);
    ASSERT_NE(nullptr, directory);
    ApplyLogConfig(CreateThreeFilesConfig(directory, "Killed"));
    TLogger logger("Killed");
    for (int batch = 0;; ++batch) {
        for (int index = 0; index < 500; ++index) {
            ZR_LOG_INFO(logger, "Event (Batch: %v, Index: %v)", batch, index);
        }
        WaitForLoggedEvents();
        auto line = Format("%v\n", batch);
        ASSERT_EQ(static_cast<ssize_t>(line.size()), ::write(KillAcknowledgementFd, line.data(), line.size()));
    }
}

// Killed with SIGKILL in the middle of its work, a process loses nothing it had flushed:
// every file, once reopened (compressed ones are repaired), holds every acknowledged batch.
TEST(TLogManagerKillTest, KilledProcessKeepsWhatItFlushed)
{
    TScratchDir directory;
    int pipeFds[2];
    ASSERT_EQ(0, ::pipe(pipeFds));
    auto pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        ::dup2(pipeFds[1], KillAcknowledgementFd);
        ::close(pipeFds[0]);
        ::setenv(KillDirectoryVariable, directory.Path().c_str(), 1);
        ::execl("/proc/self/exe", "child", "--gtest_also_run_disabled_tests",
            "--gtest_filter=TLogManagerKillTest.DISABLED_WritesUntilKilled", nullptr);
        ::_exit(127);
    }
    ::close(pipeFds[1]);

    int acknowledged = -1;
    TString pending;
    char buffer[256];
    while (acknowledged < 20) {
        auto count = ::read(pipeFds[0], buffer, sizeof(buffer));
        if (count <= 0) {
            break;
        }
        pending.append(buffer, static_cast<size_t>(count));
        for (size_t end; (end = pending.find('\n')) != TString::npos; pending = pending.substr(end + 1)) {
            acknowledged = std::stoi(pending.substr(0, end));
        }
    }
    ::kill(pid, SIGKILL);
    int status = 0;
    ::waitpid(pid, &status, 0);
    ::close(pipeFds[0]);
    ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL);
    ASSERT_EQ(20, acknowledged);

    // Opening the files the way a writer does repairs them.
    TString base = directory.File("killed.log");
    {
        auto config = CreateThreeFilesConfig(directory.Path(), "Reopened");
        ApplyLogConfig(config);
        ApplyLogConfig(TLogManagerConfig::CreateDefault());
    }
    EXPECT_EQ(0, RunCommand(Format("gzip -t '%v.gz'", base)).ExitCode);
    const std::vector<TString> texts = {
        ReadFile(base),
        RunCommand(Format("gzip -dc '%v.gz'", base)).Output,
        RunCommand(Format("zstd -dcq '%v.zst'", base)).Output,
    };
    for (const auto& text : texts) {
        std::map<int, int> perBatch;
        for (const auto& line : GrepLines(text, "\tKilled\tEvent (Batch: ")) {
            auto batchStart = line.find("Batch: ") + 7;
            ++perBatch[std::stoi(line.substr(batchStart))];
        }
        for (int batch = 0; batch <= acknowledged; ++batch) {
            EXPECT_EQ(500, perBatch[batch]) << batch;
        }
    }
}

////////////////////////////////////////////////////////////////////////////////

// Child processes start afresh (re-executed), so each sees a manager of its own.
using TLogManagerDeathTest = TLogManagerTest;

TEST_F(TLogManagerDeathTest, ShutdownDropsEventsAndCountsThem)
{
    EXPECT_EXIT({
        TLogger logger("AfterShutdown");
        auto* manager = TLogManager::Get();
        manager->Shutdown();
        ZR_LOG_INFO(logger, "Dropped line");
        auto sensors = CollectManagerSensors();
        bool ok = sensors["/dropped_events"] == 1 &&
            sensors["/enqueued_events"] == 0 &&
            manager->GetCategory("AfterShutdown") == logger.GetCategory();
        // A second shutdown returns at once.
        manager->Shutdown();
        std::exit(ok ? 0 : 1);
    },
        ::testing::ExitedWithCode(0), "^$");
}

// The process shutdown stops the timers of the periodic executors too (in no fixed order
// with the log manager); events accepted before it are still written.
TEST_F(TLogManagerDeathTest, ProcessShutdownWritesAcceptedEvents)
{
    TDeathTestDirectory directory;
    TString path = directory.File("shutdown.log");
    EXPECT_EXIT({
        // With a flush period only shutdown flushes after the ticks.
        ApplyLogConfig(CreateFileConfig(path, "flush_period=3600000", "Shutdown"));
        TLogger logger("Shutdown");
        for (int index = 0; index < 5000; ++index) {
            ZR_LOG_INFO(logger, "Accepted (Index: %v)", index);
        }
        NZR::Shutdown();
        ZR_LOG_INFO(logger, "After shutdown");
        std::exit(0);
    },
        ::testing::ExitedWithCode(0), "");

    auto text = ReadFile(path);
    EXPECT_EQ(5000u, GrepLines(text, "\tShutdown\tAccepted").size());
    EXPECT_EQ(0u, GrepLines(text, "After shutdown").size());
}

TEST_F(TLogManagerDeathTest, WatermarksSuspendAndResume)
{
    TDeathTestDirectory directory;
    TString path = directory.File("watermarks.log");
    EXPECT_EXIT({
        // A high watermark of 0 suspends at the first event; a low one of 0 never resumes.
        ApplyLogConfig(CreateFileConfig(path, "high_backlog_watermark=0;low_backlog_watermark=0", "Watermarks"));
        TLogger logger("Watermarks");
        auto droppedBefore = CollectManagerSensors()["/dropped_events"];
        for (int index = 0; index < 10; ++index) {
            ZR_LOG_INFO(logger, "Refused (Index: %v)", index);
        }
        auto dropped = CollectManagerSensors()["/dropped_events"] - droppedBefore;
        // Configurations still pass; with watermarks above the backlog the next event
        // resumes logging and is written.
        ApplyLogConfig(CreateFileConfig(path, "high_backlog_watermark=1000;low_backlog_watermark=1000", "Watermarks"));
        ZR_LOG_INFO(logger, "Accepted again");
        WaitForLoggedEvents();
        std::exit(dropped == 10 ? 0 : 1);
    },
        ::testing::ExitedWithCode(0), "Backlog size has exceeded high watermark, logging suspended \\(HighBacklogWatermark: 0\\)(.|\n)*"
                                      "Backlog size has dropped below low watermark, logging resumed \\(LowBacklogWatermark: 1000\\)");

    auto text = ReadFile(path);
    EXPECT_EQ(0u, GrepLines(text, "Refused").size()) << text;
    EXPECT_EQ(1u, GrepLines(text, "Accepted again").size()) << text;
}

// A level the environment gets wrong is reported once on standard error; the manager then
// runs on the default configuration.
TEST(TLogManagerStartupDeathTest, EnvironmentSetsTheStartingLevel)
{
    struct TCase
    {
        const char* Level;
        ELogLevel Expected;
        const char* Output;
    };
    const std::vector<TCase> cases = {
        {"verbose", ELogLevel::Info,
            "^Error configuring logging from environment variables\nError parsing ELogLevel value \"Verbose\"\n"},
        {" debug", ELogLevel::Info,
            "^Error configuring logging from environment variables\nError parsing ELogLevel value \" debug\"\n"},
        {"dEBUG", ELogLevel::Debug, ""},
    };
    for (const auto& testCase : cases) {
        ::setenv("ZR_LOG_LEVEL", testCase.Level, 1);
        // The child starts afresh: its manager reads the variable when it is made.
        EXPECT_EXIT({
            TLogger logger("Startup");
            auto level = logger.GetCategory()->MinPlainTextLevel.load();
            bool fromEnv = TLogManager::Get()->IsConfiguredFromEnv();
            bool ok = level == testCase.Expected &&
                fromEnv == (testCase.Expected == ELogLevel::Debug) &&
                TLogManager::Get()->GetVersion() == 1;
            std::exit(ok ? 0 : 1);
        },
            ::testing::ExitedWithCode(0), testCase.Output)
            << testCase.Level;
        ::unsetenv("ZR_LOG_LEVEL");
    }
}

TEST_F(TLogManagerDeathTest, FatalEventIsFramedAndAborts)
{
    EXPECT_EXIT({
        TLogger logger("FatalCategory");
        ZR_LOG_FATAL(logger, "Cannot go on (Code: %v)", 5);
    },
        ::testing::KilledBySignal(SIGABRT), "\n\\*\\*\\* Fatal error \\*\\*\\*\nCannot go on \\(Code: 5\\)\n\\*\\*\\* Aborting \\*\\*\\*\n");

    // A fatal event after a regular shutdown still writes its text and aborts.
    EXPECT_EXIT({
        TLogger logger("FatalCategory");
        TLogManager::Get()->Shutdown();
        ZR_LOG_FATAL(logger, "Fatal after shutdown");
    },
        ::testing::KilledBySignal(SIGABRT), "\\*\\*\\* Fatal error \\*\\*\\*\nFatal after shutdown\n");
}

// Everything accepted before a Fatal event, and the event itself, reaches the writers
// before the process ends.
TEST_F(TLogManagerDeathTest, FatalEventIsWrittenBeforeTheEnd)
{
    TDeathTestDirectory directory;
    TString path = directory.File("fatal.log");
    EXPECT_EXIT({
        TLogger logger("Fatal");
        ApplyLogConfig(CreateFileConfig(path, "flush_period=3600000", "Fatal"));
        for (int index = 0; index < 1000; ++index) {
            ZR_LOG_INFO(logger, "Before the end (Index: %v)", index);
        }
        ZR_LOG_FATAL(logger, "The end");
    },
        ::testing::KilledBySignal(SIGABRT), "The end");
    auto text = ReadFile(path);
    EXPECT_EQ(1000u, GrepLines(text, "\tI\tFatal\tBefore the end").size());
    EXPECT_EQ(1u, GrepLines(text, "\tF\tFatal\tThe end").size()) << text;
}

// A Fatal event that is the first event of the process starts no logging thread: standard
// error receives the framed text and nothing else, cut at 1024 bytes, and the process
// aborts once the grace timeout has passed.
TEST_F(TLogManagerDeathTest, FirstFatalEventWritesOnlyItsFramedText)
{
    const TString header = "\n*** Fatal error ***\n";
    const TString footer = "\n*** Aborting ***\n";
    struct TCase
    {
        TString Message;
        TString Expected;
    };
    const std::vector<TCase> cases{
        {"Cannot go on (Code: 5)", header + "Cannot go on (Code: 5)" + footer},
        // The closing line fits exactly.
        {TString(1024 - header.size() - footer.size(), 'y'), header + TString(1024 - header.size() - footer.size(), 'y') + footer},
        // A long message loses its end and the closing line.
        {TString(2000, 'x'), header + TString(1024 - header.size(), 'x')},
    };
    TDeathTestDirectory directory;
    TString path = directory.File("stderr.txt");
    for (const auto& testCase : cases) {
        EXPECT_EXIT({
            int output = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
            ::dup2(output, 2);
            TLogger logger("FatalCategory");
            ZR_LOG_FATAL(logger, "%v", testCase.Message);
        },
            ::testing::KilledBySignal(SIGABRT), "");
        auto text = ReadFile(path);
        EXPECT_LE(text.size(), 1024u);
        EXPECT_EQ(text, testCase.Expected);
    }
}

// Where the child's SIGABRT handler writes the yields counted since the Fatal statement.
char YieldReportPath[4096];

void ReportYields(int /*signal*/)
{
    char digits[24];
    char* end = digits + sizeof(digits);
    char* begin = end;
    auto count = SchedYieldCalls.load();
    do {
        *--begin = static_cast<char>('0' + count % 10);
        count /= 10;
    } while (count != 0);
    int fd = ::open(YieldReportPath, O_WRONLY | O_CREAT | O_TRUNC, 0600);
    [[maybe_unused]] auto written = ::write(fd, begin, static_cast<size_t>(end - begin));
    ::close(fd);
}

// A dying process waits for the flush of what it queued, the Fatal event included, on the
// flush itself: a wait that spins makes tens of thousands of yields in its grace second,
// and a contended lock's back-off at most one per wait. Both roads: a logging thread that
// writes a file, and none (the Fatal event is the process's first).
TEST_F(TLogManagerDeathTest, FatalShutdownWaitsWithoutSpinning)
{
    TDeathTestDirectory directory;
    TString path = directory.File("fatal.log");
    for (bool loggedBefore : {true, false}) {
        // One report per row: the child of a later row runs the checks of the earlier ones.
        TString report = directory.File(loggedBefore ? "yields-thread.txt" : "yields-first.txt");
        EXPECT_EXIT({
            std::snprintf(YieldReportPath, sizeof(YieldReportPath), "%s", report.c_str());
            std::signal(SIGABRT, &ReportYields);
            TLogger logger("Fatal");
            if (loggedBefore) {
                ApplyLogConfig(CreateFileConfig(path, "flush_period=3600000", "Fatal"));
                ZR_LOG_INFO(logger, "Before the end");
            }
            SchedYieldCalls.store(0);
            ZR_LOG_FATAL(logger, "The end");
        },
            ::testing::KilledBySignal(SIGABRT), "The end");
        auto yields = ReadFile(report);
        ASSERT_FALSE(yields.empty()) << loggedBefore;
        EXPECT_LT(std::stoull(yields), 100u) << loggedBefore;
    }
    EXPECT_EQ(1u, GrepLines(ReadFile(path), "\tF\tFatal\tThe end").size());
}

// A child forked after the logging thread ran has none: its shutdown ends at once, by
// either road, and when a callback hangs, the watchdog's abort waits on nothing either.
TEST_F(TLogManagerDeathTest, ShutdownOfAForkedChildEnds)
{
    struct TCase
    {
        const char* Name;
        bool ShutdownLogging;
        // Run in the child.
        std::function<void()> End;
        // How the child is to end: an exit status, or else a signal.
        int ExitCode;
        int Signal;
        const char* Output;
    };
    auto hangingShutdown = [](int priority) {
        return [priority] {
            static TIntrusivePtr<TRefCounted> cookie;
            cookie = RegisterShutdownCallback(
                "Hangs", [] {
                    while (true) {
                        ::pause();
                    }
                },
                priority);
            NZR::Shutdown({.GraceTimeout = TDuration::Seconds(1), .AbortOnHang = true});
        };
    };
    const std::vector<TCase> cases{
        {"the framework's shutdown", true, [] {
             NZR::Shutdown();
             ::_exit(7);
         },
            7, 0, "Thread does not exist in this process \\(a fork's child\\); counted as stopped \\(ThreadName: Logging"},
        {"the return from main", false, [] { std::exit(7); }, 7, 0, ""},
        {"a callback that hangs before the log manager's", false, hangingShutdown(1000), 0, SIGILL, "\\*\\*\\* Shutdown hung, aborting\n"},
        {"a callback that hangs after the log manager's", false, hangingShutdown(-1000), 0, SIGILL, "\\*\\*\\* Shutdown hung, aborting\n"},
    };
    for (const auto& testCase : cases) {
        if (testCase.ShutdownLogging) {
            ::setenv("ZR_ENABLE_SHUTDOWN_LOGGING", "1", 1);
        }
        EXPECT_IN_FRESH_PROCESS({
            TLogger logger("Fork");
            ZR_LOG_INFO(logger, "Before the fork");
            // The bound only turns a hang into a failure (SIGALRM).
            auto child = ::NTesting::RunInChild(testCase.End, /*timeoutSeconds*/ 60);
            if (testCase.Signal) {
                EXPECT_TRUE(child.Signalled(testCase.Signal)) << child.Status << "\n"
                                                              << child.Err;
            } else {
                EXPECT_TRUE(child.Exited(testCase.ExitCode)) << child.Status << "\n"
                                                             << child.Err;
            }
            EXPECT_TRUE(std::regex_search(child.Err, std::regex(testCase.Output))) << child.Err;
            // The parent's logging goes on.
            ZR_LOG_INFO(logger, "After the fork");
            WaitForLoggedEvents();
        }) << testCase.Name;
        ::unsetenv("ZR_ENABLE_SHUTDOWN_LOGGING");
    }
}

////////////////////////////////////////////////////////////////////////////////

} // namespace
} // namespace NZR::NLogging
