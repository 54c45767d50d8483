/*
 * Checks the text forms of priorities, the sharing of backends between TLog handles, the choice of
 * a backend by name, and the global log. Tests of handles give a TRecordingBackend to a log and
 * keep a raw pointer to read back what arrived. Tests that write to standard error run in a child
 * process, where the whole output can be captured and compared.
 */
#include "creators.h"
#include "filter.h"
#include "global.h"
#include "log.h"
#include "null.h"
#include "stream.h"
#include "test_helpers.h"
#include "thread.h"

#include <util/generic/kexception.h>
#include <util/stream/str.h>
#include <util/system/testing/run_child.h>

#include <gtest/gtest.h>

using namespace NLoggerTesting;

TEST(TLogPriority, TextForms)
{
    // The text of TLOG_CRIT is "CRITICAL_INFO", not a shortened constant name; ParsingIsExact
    // checks that "CRIT" is refused.
    const std::pair<ELogPriority, const char*> rows[] = {
        {TLOG_EMERG, "EMERG"},
        {TLOG_ALERT, "ALERT"},
        {TLOG_CRIT, "CRITICAL_INFO"},
        {TLOG_ERR, "ERROR"},
        {TLOG_WARNING, "WARNING"},
        {TLOG_NOTICE, "NOTICE"},
        {TLOG_INFO, "INFO"},
        {TLOG_DEBUG, "DEBUG"},
        {TLOG_RESOURCES, "RESOURCES"},
    };
    for (const auto& [priority, text] : rows) {
        EXPECT_EQ(ToString(priority), text);
        ELogPriority parsed = TLOG_EMERG;
        EXPECT_TRUE(TryFromString<ELogPriority>(TString(text), parsed)) << text;
        EXPECT_EQ(parsed, priority) << text;
    }
}

TEST(TLogPriority, ParsingIsExact)
{
    // Near misses: wrong case, a shortened name, the C++ name, a trailing space, no text at all
    // and a number.
    for (const char* text : {"warning", "WARN", "TLOG_WARNING", "INFO ", "", "CRIT", "8"}) {
        // None of the texts stands for NOTICE, so a failed parse that still wrote to `parsed`
        // would show.
        ELogPriority parsed = TLOG_NOTICE;
        EXPECT_FALSE(TryFromString<ELogPriority>(TString(text), parsed)) << text;
        EXPECT_EQ(parsed, TLOG_NOTICE) << text;
    }
}

TEST(TLogPriority, PrintingAnUnnamedValueThrows)
{
    // The nearest values on either side of the valid range 0..8.
    for (int value : {-1, 9}) {
        try {
            ToString(static_cast<ELogPriority>(value));
            FAIL() << value;
        } catch (const kexception& e) {
            EXPECT_EQ(std::string(e.what()), "Undefined value " + std::to_string(value) + " in ELogPriority. ");
        }
    }
}

TEST(TLog, NullLogs)
{
    TLog none;
    EXPECT_TRUE(none.IsNullLog());
    none.Write(TLOG_EMERG, "nowhere");

    TLog null(MakeHolder<TNullLogBackend>());
    EXPECT_TRUE(null.IsNullLog());
    null.Write(TLOG_EMERG, "nowhere");

    // Wrappers around a null backend are not null logs.
    TLog filtered(MakeHolder<TFilteredLogBackend>(MakeHolder<TNullLogBackend>(), TLOG_INFO));
    EXPECT_FALSE(filtered.IsNullLog());
    // Declared before `threaded`, so it is destroyed after the log that points at it.
    TNullLogBackend slave;
    TLog threaded(MakeHolder<TThreadedLogBackend>(&slave));
    EXPECT_FALSE(threaded.IsNullLog());
}

TEST(TLog, CopiesShareOneBackend)
{
    // The log owns the backend; this pointer stays valid only while some copy of the log lives.
    auto* backend = new TRecordingBackend();
    THolder<TLog> first = MakeHolder<TLog>(THolder<TLogBackend>(backend));
    TLog second = *first;
    first->Write(TLOG_INFO, "a");
    first.Reset();
    // The backend outlives the first copy.
    second.Write(TLOG_ERR, TStringBuf("b\0c", 3), {{"k", "v"}, {"k2", "v2"}});
    const auto entries = backend->Entries();
    ASSERT_EQ(entries.size(), 2u);
    EXPECT_EQ(entries[0].Text, "a");
    EXPECT_EQ(entries[0].Priority, TLOG_INFO);
    // The explicit length keeps the zero byte; built from the plain literal, the expected string
    // would end after "b".
    EXPECT_EQ(entries[1].Text, std::string("b\0c", 3));
    EXPECT_EQ(entries[1].MetadataSize, 2u);
}

TEST(TLog, AssignmentSwapsSharedParts)
{
    auto* a = new TRecordingBackend();
    auto* b = new TRecordingBackend();
    TLog logA{THolder<TLogBackend>(a)};
    TLog logB{THolder<TLogBackend>(b)};
    // logA held the only reference to `a`, so that backend is destroyed here and `a` must not be
    // used below.
    logA = logB;
    logA.Write(TLOG_INFO, "to b");
    TLog moved;
    moved = std::move(logB);
    moved.Write(TLOG_INFO, "to b again");
    EXPECT_EQ(b->Texts(), (std::vector<std::string>{"to b", "to b again"}));
}

TEST(TLogByName, Backends)
{
    TScratchDir dir;
    EXPECT_TRUE(TLog("null", TLOG_RESOURCES).IsNullLog());
    EXPECT_TRUE(TLog("", TLOG_RESOURCES).IsNullLog());
    // At TLOG_RESOURCES above, the null backend comes bare; at TLOG_INFO a filter is put around
    // it, and IsNullLog does not look inside.
    TLog filteredNull("null", TLOG_INFO);
    EXPECT_FALSE(filteredNull.IsNullLog());
    EXPECT_EQ(filteredNull.FiltrationLevel(), TLOG_INFO);
    EXPECT_EQ(TLog("cerr", TLOG_RESOURCES).FiltrationLevel(), TLOG_RESOURCES);

    // A name that no creator has is a file path.
    const std::string path = dir.File("app.log");
    TLog file(TString(path), TLOG_INFO);
    file.Write(TLOG_DEBUG, "dropped");
    file.Write(TLOG_INFO, "kept");
    // `file` is still open here, so the record has to reach the file without waiting for the log
    // to be destroyed.
    EXPECT_EQ(ReadFile(path), "kept");
}

TEST(TLogByName, CerrWritesBytesUnchanged)
{
    auto result = NTesting::RunInChild([] {
        TLog log("cerr", TLOG_INFO);
        log.Write(TLOG_DEBUG, "debug");
        log.Write(TLOG_INFO, "info");
        log.Write(TLOG_ERR, "|err");
    });
    EXPECT_TRUE(result.Exited(0));
    // The two kept records join with nothing between them, which shows that no newline or prefix
    // is added.
    EXPECT_EQ(result.Err, "info|err");
}

TEST(TGlobalLog, ConsoleAtInfo)
{
    auto result = NTesting::RunInChild([] {
        TLog& log = TLoggerOperator<TGlobalLog>::Log();
        printf("%d %d", &log == &TLoggerOperator<TGlobalLog>::Log(), static_cast<int>(log.FiltrationLevel()));
        log.Write(TLOG_INFO, "info\n");
        log.Write(TLOG_DEBUG, "debug\n");
    });
    EXPECT_TRUE(result.Exited(0));
    // The 1 says that both calls returned the same object; the 6 is TLOG_INFO.
    EXPECT_EQ(result.Out, "1 6");
    EXPECT_EQ(result.Err, "info\n");
}
