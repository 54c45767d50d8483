#include <zr/zr/core/logging/log_manager.h>

#include <util/system/thread.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <fcntl.h>
#include <cstdlib>
#include <fstream>
#include <regex>
#include <sstream>
#include <thread>
#include <unistd.h>

namespace NZR::NLogging {
namespace {

////////////////////////////////////////////////////////////////////////////////

// Every test leaves the process-wide manager with the default configuration.
class TLogManagerTest
    : public ::testing::Test
{
protected:
    TLogManager* const Manager = TLogManager::Get();

    void TearDown() override
    {
        Manager->Configure(TLogConfig::CreateDefault());
    }

    static TLogRule MakeRule(
        ELogLevel minLevel,
        std::optional<std::unordered_set<TString>> include = std::nullopt,
        std::unordered_set<TString> exclude = {})
    {
        TLogRule rule;
        rule.MinLevel = minLevel;
        rule.IncludeCategories = std::move(include);
        rule.ExcludeCategories = std::move(exclude);
        return rule;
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
    EXPECT_FALSE(Manager->GetAbortOnAlert());
}

TEST_F(TLogManagerTest, CategoryLevelIsTheLowestApplicableRuleMinimum)
{
    TLogConfig config;
    config.Rules.push_back(MakeRule(ELogLevel::Warning, std::nullopt, {"Excluded"}));
    config.Rules.push_back(MakeRule(ELogLevel::Debug, std::unordered_set<TString>{"Foo"}));
    // A rule whose maximum is Info still lets Error pass the category check.
    config.Rules.push_back(MakeRule(ELogLevel::Info, std::unordered_set<TString>{"Bounded"}));
    config.Rules.back().MaxLevel = ELogLevel::Info;
    Manager->Configure(std::move(config));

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
    Manager->Configure(TLogConfig());
    TLogger logger("Foo");
    EXPECT_FALSE(logger.IsLevelEnabled(ELogLevel::Fatal));
}

TEST_F(TLogManagerTest, ConcurrentStatementsWriteWholeLines)
{
    constexpr int ThreadCount = 4;
    constexpr int LinesPerThread = 200;
    auto debugConfig = [] {
        auto config = TLogConfig::CreateDefault();
        config.Rules.push_back(MakeRule(ELogLevel::Debug, std::unordered_set<TString>{"Concurrent"}));
        return config;
    };

    ::testing::internal::CaptureStderr();
    std::atomic<bool> stop = false;
    std::thread reconfigurer([&] {
        // Flips the category's level while the statements run.
        for (int index = 0; !stop; ++index) {
            Manager->Configure(index % 2 ? debugConfig() : TLogConfig::CreateDefault());
        }
    });
    std::vector<std::thread> threads;
    for (int thread = 0; thread < ThreadCount; ++thread) {
        threads.emplace_back([thread] {
            TLogger logger("Concurrent");
            for (int index = 0; index < LinesPerThread; ++index) {
                ZR_LOG_INFO(logger, "Info line (Thread: %v, Index: %v)", thread, index);
                ZR_LOG_DEBUG(logger, "Debug line (Thread: %v, Index: %v)", thread, index);
            }
        });
    }
    for (auto& thread : threads) {
        thread.join();
    }
    stop = true;
    reconfigurer.join();
    auto output = ::testing::internal::GetCapturedStderr();

    // Every Info line is there, whole; Debug lines come and go with the configuration.
    std::istringstream lines(output);
    std::string line;
    int infoLines = 0;
    while (std::getline(lines, line)) {
        if (line.find("\tI\tConcurrent\tInfo line (Thread: ") != std::string::npos) {
            ++infoLines;
            EXPECT_EQ(6, std::count(line.begin(), line.end(), '\t')) << line;
        }
    }
    EXPECT_EQ(ThreadCount * LinesPerThread, infoLines);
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
        std::vector<TString> Suppressed;
        bool Written;
    };
    const std::vector<TCase> cases = {
        {{}, true},
        {{"Disabled"}, false},
        {{"disabled"}, true},
        {{"Disabled log file ("}, true},
        {{"Other", ""}, false},
    };
    for (const auto& testCase : cases) {
        TLogConfig config = TLogConfig::CreateDefault();
        config.SuppressedMessages = testCase.Suppressed;
        Manager->Configure(std::move(config));

        TLogger logger("Suppression");
        ::testing::internal::CaptureStderr();
        ZR_LOG_INFO(logger, "Disabled log file (FileName: %v)", "a.log");
        auto output = ::testing::internal::GetCapturedStderr();
        EXPECT_EQ(testCase.Written, output.find("Disabled log file (FileName: a.log)") != TString::npos) << output;
    }
}

TEST_F(TLogManagerTest, AnchorsAreListedOnceNewestFirst)
{
    TLoggingAnchor first;
    TLoggingAnchor second;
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

TEST_F(TLogManagerTest, StatementsReachStderrByLevel)
{
    TLogger logger("EndToEnd");
    ::testing::internal::CaptureStderr();
    ZR_LOG_DEBUG(logger, "Hidden debug line");
    ZR_LOG_INFO(logger, "Visible info line (Value: %v)", 7);
    auto output = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(TString::npos, output.find("Hidden debug line"));
    EXPECT_NE(TString::npos, output.find("\tI\tEndToEnd\tVisible info line (Value: 7)\t")) << output;

    auto config = TLogConfig::CreateDefault();
    config.Rules.push_back(MakeRule(ELogLevel::Debug, std::unordered_set<TString>{"EndToEnd"}));
    Manager->Configure(std::move(config));
    ::testing::internal::CaptureStderr();
    ZR_LOG_DEBUG(logger, "Now visible debug line");
    output = ::testing::internal::GetCapturedStderr();
    EXPECT_NE(TString::npos, output.find("\tD\tEndToEnd\tNow visible debug line\t")) << output;
}

TEST(TLogEventLineTest, Fields)
{
    TLoggingCategory category;
    category.Name = "Cat";

    auto makeEvent = [&](TStringBuf message) {
        TLogEvent event;
        event.Category = &category;
        event.Level = ELogLevel::Warning;
        event.Message = TSharedRef::FromString(TString(message));
        event.Instant = GetCpuInstant();
        return event;
    };

    struct TCase
    {
        TString Name;
        std::function<void(TLogEvent&)> Setup;
        TString ExpectedTail;
    };
    const std::vector<TCase> cases = {
        {"Named", [](TLogEvent& event) {
             ::memcpy(event.ThreadName.Buffer, "Worker", 6);
             event.ThreadName.Length = 6;
             event.ThreadId = 0xabc;
             event.FiberId = 0x1f;
             event.TraceId = TGuid(1u, 2u, 3u, 4u);
         },
            "\tW\tCat\tline\tWorker\t1f\t4-3-2-1\n"},
        {"ThreadIdOnly", [](TLogEvent& event) {
             event.ThreadId = 0xabc;
         },
            "\tW\tCat\tline\tabc\t\t\n"},
        {"Nothing", [](TLogEvent&) {}, "\tW\tCat\tline\t\t\t\n"},
    };
    std::regex timePrefix("^\\d{4}-\\d\\d-\\d\\d \\d\\d:\\d\\d:\\d\\d,\\d{6}\t");
    for (const auto& testCase : cases) {
        auto event = makeEvent("line");
        testCase.Setup(event);
        auto line = FormatLogEventLine(event);
        EXPECT_TRUE(std::regex_search(line.c_str(), timePrefix)) << line;
        EXPECT_TRUE(TStringBuf(line).EndsWith(testCase.ExpectedTail)) << testCase.Name << ": " << line;
    }

    // Newlines and TABs of the message are escaped: one event, one line.
    auto line = FormatLogEventLine(makeEvent("a\nb\tc"));
    EXPECT_NE(TString::npos, line.find("\ta\\nb\\tc\t")) << line;
    EXPECT_EQ(1, std::count(line.begin(), line.end(), '\n'));
}

TEST(TLogConfigTest, FromEnvironment)
{
    struct TCase
    {
        const char* Level;
        const char* Include;
        const char* Exclude;
        bool Present;
        ELogLevel ExpectedLevel;
        std::optional<std::unordered_set<TString>> ExpectedInclude;
        std::unordered_set<TString> ExpectedExclude;
    };
    const std::vector<TCase> cases = {
        {"", "A", "B", false, ELogLevel::Minimum, std::nullopt, {}},
        {"debug", "", "", true, ELogLevel::Debug, std::nullopt, {}},
        {"Warning", "A,B", "C", true, ELogLevel::Warning, std::unordered_set<TString>{"A", "B"}, {"C"}},
        {"trace", ",", ",,D,", true, ELogLevel::Trace, std::nullopt, {"D"}},
        {"dEBUG", "", "", true, ELogLevel::Debug, std::nullopt, {}},
    };
    for (const auto& testCase : cases) {
        ::setenv("ZR_LOG_LEVEL", testCase.Level, 1);
        ::setenv("ZR_LOG_INCLUDE_CATEGORIES", testCase.Include, 1);
        ::setenv("ZR_LOG_EXCLUDE_CATEGORIES", testCase.Exclude, 1);
        auto config = TLogConfig::TryCreateFromEnv();
        ASSERT_EQ(testCase.Present, config.has_value()) << testCase.Level;
        if (config) {
            ASSERT_EQ(1u, config->Rules.size());
            const auto& rule = config->Rules[0];
            EXPECT_EQ(testCase.ExpectedLevel, rule.MinLevel);
            EXPECT_EQ(testCase.ExpectedInclude, rule.IncludeCategories);
            EXPECT_EQ(testCase.ExpectedExclude, rule.ExcludeCategories);
        }
    }

    ::setenv("ZR_LOG_LEVEL", "verbose", 1);
    try {
        TLogConfig::TryCreateFromEnv();
        ADD_FAILURE() << "no exception";
    } catch (const std::exception& ex) {
        EXPECT_EQ(TString("Error parsing ELogLevel value \"Verbose\""), TString(ex.what()));
    }
    ::unsetenv("ZR_LOG_LEVEL");
    ::unsetenv("ZR_LOG_INCLUDE_CATEGORIES");
    ::unsetenv("ZR_LOG_EXCLUDE_CATEGORIES");
}

////////////////////////////////////////////////////////////////////////////////

using TLogManagerDeathTest = TLogManagerTest;

TEST_F(TLogManagerDeathTest, ShutdownDropsEventsAndCountsThem)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT({
        TLogger logger("AfterShutdown");
        auto* manager = TLogManager::Get();
        manager->Shutdown();
        ::testing::internal::CaptureStderr();
        ZR_LOG_INFO(logger, "Dropped line");
        auto output = ::testing::internal::GetCapturedStderr();
        bool ok = output.empty() && manager->GetDroppedEvents() == 1 &&
            manager->GetCategory("AfterShutdown") == logger.GetCategory();
        std::exit(ok ? 0 : 1);
    },
        ::testing::ExitedWithCode(0), "");
}

// A level the environment gets wrong is reported once on standard error; the manager then
// runs on the default configuration.
TEST(TLogManagerStartupDeathTest, EnvironmentSetsTheStartingLevel)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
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
            std::exit(level == testCase.Expected ? 0 : 1);
        },
            ::testing::ExitedWithCode(0), testCase.Output)
            << testCase.Level;
        ::unsetenv("ZR_LOG_LEVEL");
    }
}

TEST_F(TLogManagerDeathTest, FatalEventIsFramedAndEndsTheProcess)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_DEATH({
        TLogger logger("FatalCategory");
        ZR_LOG_FATAL(logger, "Cannot go on (Code: %v)", 5);
    },
        "\n\\*\\*\\* Fatal error \\*\\*\\*\nCannot go on \\(Code: 5\\)\n\\*\\*\\* Aborting \\*\\*\\*\n");

    // A fatal event after a regular shutdown still ends the process with its text.
    EXPECT_DEATH({
        TLogger logger("FatalCategory");
        TLogManager::Get()->Shutdown();
        ZR_LOG_FATAL(logger, "Fatal after shutdown");
    },
        "\\*\\*\\* Fatal error \\*\\*\\*\nFatal after shutdown\n");
}

TEST_F(TLogManagerDeathTest, LongFatalTextIsCutAt1024Bytes)
{
    // The child must write to the file the parent made: fork without re-running the test.
    GTEST_FLAG_SET(death_test_style, "fast");
    char path[] = "/tmp/fatal_text_XXXXXX";
    int fd = ::mkstemp(path);
    ASSERT_GE(fd, 0);
    ::close(fd);

    EXPECT_DEATH({
        int output = ::open(path, O_WRONLY | O_TRUNC);
        ::dup2(output, 2);
        TLogger logger("FatalCategory");
        ZR_LOG_FATAL(logger, "%v", TString(2000, 'x'));
    },
        "");

    std::ifstream input(path, std::ios::binary);
    std::stringstream stream;
    stream << input.rdbuf();
    auto text = stream.str();
    ::unlink(path);

    TString header = "\n*** Fatal error ***\n";
    ASSERT_GE(text.size(), 1024u);
    EXPECT_EQ(header + TString(1024 - header.size(), 'x'), text.substr(0, 1024));
    EXPECT_EQ(std::string::npos, text.find("*** Aborting ***"));
}

////////////////////////////////////////////////////////////////////////////////

} // namespace
} // namespace NZR::NLogging
