/*
 * Checks the log backends by wiring them to recorders, a throwing backend or a child process and
 * comparing what arrives. Where a recorder is handed over in a THolder, the test keeps a raw
 * pointer to inspect it, valid only while the owning backend lives. The threaded tests control
 * timing with the recorder's gate: a closed gate holds the worker inside a write, WaitStarted
 * tells when it got there, and opening the gate lets the queue drain. Tests that read standard
 * error or change the environment run in a child process.
 */
#include "composite.h"
#include "filter.h"
#include "log.h"
#include "null.h"
#include "stream.h"
#include "system.h"
#include "test_helpers.h"
#include "thread.h"

#include <util/generic/kexception.h>
#include <util/stream/str.h>
#include <util/system/testing/run_child.h>

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include <syslog.h>

using namespace NLoggerTesting;

namespace {
void Write(TLogBackend& backend, const std::string& text, ELogPriority priority = TLOG_INFO)
{
    backend.WriteData(TLogRecord(priority, text.data(), text.size()));
}

// Fails on both calls without recording anything, to show what a composite does with the backends
// behind it.
class TThrowingBackend : public TLogBackend
{
public:
    void WriteData(const TLogRecord&) override
    {
        throw std::runtime_error("write failed");
    }
    void ReopenLog() override
    {
        throw std::runtime_error("reopen failed");
    }
};
}

TEST(TStreamLogBackend, AddsNothing)
{
    TString out;
    TStringOutput stream(out);
    TStreamLogBackend backend(&stream);
    Write(backend, "a");
    Write(backend, "b");
    backend.ReopenLog();
    // Neither a newline nor a separator is added between records, and the reopen leaves no trace
    // in the stream.
    EXPECT_EQ(out, "ab");
    EXPECT_EQ(backend.FiltrationLevel(), TLOG_RESOURCES);
    EXPECT_THROW(backend.QueueSize(), kexception);
}

TEST(TFilteredLogBackend, Levels)
{
    struct TRow
    {
        int Level;
        std::string Passing; // the priorities 0..8 that pass, as digits
    };
    // A record passes when its number is not greater than the level, so TLOG_INFO lets 0 to 6
    // through. The last two rows lie outside the priorities: -1 blocks everything, 9 blocks
    // nothing, and FiltrationLevel must return both unchanged.
    const TRow rows[] = {
        {TLOG_INFO, "0123456"},
        {TLOG_RESOURCES, "012345678"},
        {TLOG_EMERG, "0"},
        {-1, ""},
        {9, "012345678"},
    };
    for (const auto& row : rows) {
        auto* recorder = new TRecordingBackend();
        TFilteredLogBackend filter(THolder<TLogBackend>(recorder), static_cast<ELogPriority>(row.Level));
        for (int p = 0; p <= 8; ++p) {
            Write(filter, std::to_string(p), static_cast<ELogPriority>(p));
        }
        std::string passed;
        for (const auto& text : recorder->Texts()) {
            passed += text;
        }
        EXPECT_EQ(passed, row.Passing) << row.Level;
        EXPECT_EQ(static_cast<int>(filter.FiltrationLevel()), row.Level);
    }
}

TEST(TFilteredLogBackend, ReopenNoFlushReopensTheWrappedBackend)
{
    auto* recorder = new TRecordingBackend();
    TFilteredLogBackend filter(THolder<TLogBackend>(recorder), TLOG_INFO);
    filter.ReopenLogNoFlush();
    // The recorder notes a reopen as the text "<reopen>", so a single entry means that the call
    // came through exactly once.
    EXPECT_EQ(recorder->Texts(), (std::vector<std::string>{"<reopen>"}));
}

TEST(TCompositeLogBackend, OrderAndFirstFailureStops)
{
    // With no backends added both calls loop over nothing and must not fail.
    TCompositeLogBackend empty;
    Write(empty, "x");
    empty.ReopenLog();

    TCompositeLogBackend composite;
    auto* first = new TRecordingBackend();
    auto* second = new TRecordingBackend();
    composite.AddLogBackend(THolder<TLogBackend>(first));
    composite.AddLogBackend(THolder<TLogBackend>(second));
    Write(composite, "both");
    composite.ReopenLog();
    EXPECT_EQ(first->Texts(), (std::vector<std::string>{"both", "<reopen>"}));
    EXPECT_EQ(second->Texts(), (std::vector<std::string>{"both", "<reopen>"}));

    TCompositeLogBackend failing;
    auto* after = new TRecordingBackend();
    // The throwing backend is added first on purpose: its exception leaves the loop before the
    // recorder's turn. In the opposite order the recorder would already have received the record.
    failing.AddLogBackend(MakeHolder<TThrowingBackend>());
    failing.AddLogBackend(THolder<TLogBackend>(after));
    EXPECT_THROW(Write(failing, "lost"), std::runtime_error);
    EXPECT_THROW(failing.ReopenLog(), std::runtime_error);
    EXPECT_TRUE(after->Texts().empty());
}

TEST(TSysLogBackend, PriorityAndOptionMapping)
{
    const std::pair<ELogPriority, int> levels[] = {
        {TLOG_EMERG, LOG_EMERG},
        {TLOG_ERR, LOG_ERR},
        {TLOG_DEBUG, LOG_DEBUG},
        {TLOG_RESOURCES, LOG_DEBUG},
    };
    for (const auto& [priority, level] : levels) {
        EXPECT_EQ(TSysLogBackend::ELogPriority2SyslogPriority(priority), level) << static_cast<int>(priority);
    }
    // LOG_PID and LOG_NDELAY are set whatever the flags. Bit 0 adds LOG_PERROR and bit 1 adds
    // LOG_CONS, so 3 gives both; 4 has neither bit and changes nothing.
    const std::pair<int, int> options[] = {
        {0, LOG_PID | LOG_NDELAY},
        {1, LOG_PID | LOG_NDELAY | LOG_PERROR},
        {2, LOG_PID | LOG_NDELAY | LOG_CONS},
        {3, LOG_PID | LOG_NDELAY | LOG_PERROR | LOG_CONS},
        {4, LOG_PID | LOG_NDELAY},
    };
    for (const auto& [flags, expected] : options) {
        EXPECT_EQ(TSysLogBackend::OpenLogOptions(flags), expected) << flags;
    }
}

TEST(TSysLogBackend, FacilityOutsideLocalRangeIsRefused)
{
    // Syslog has eight local facilities, 0 to 7, so -1 and 8 are the nearest values on either
    // side.
    for (int facility : {-1, 8, 100}) {
        EXPECT_THROW(TSysLogBackend("test", static_cast<TSysLogBackend::EFacility>(facility), 0), kexception)
            << facility;
    }
}

TEST(TSysLogBackend, WritesThroughTheSystemLog)
{
    // LOG_PERROR copies each message to standard error, where the test can see it; a
    // percent sign stays text and a zero byte cuts the message.
    auto result = NTesting::RunInChild([] {
        TSysLogBackend backend("logger-test", TSysLogBackend::TSYSLOG_LOCAL3, TSysLogBackend::LogPerror);
        EXPECT_EQ(backend.GetIdent(), "logger-test");
        Write(backend, "100% %s%n done");
        // The explicit length of 8 keeps the zero byte and "here" in the string; built from the
        // literal alone it would end after "cut".
        Write(backend, std::string("cut\0here", 8), TLOG_RESOURCES);
    });
    EXPECT_TRUE(result.Exited(0));
    EXPECT_NE(result.Err.find("100% %s%n done"), std::string::npos) << result.Err;
    EXPECT_NE(result.Err.find("cut"), std::string::npos) << result.Err;
    EXPECT_EQ(result.Err.find("here"), std::string::npos) << result.Err;
    // The identifier is printed in front of each message, so two writes give two matches.
    EXPECT_EQ(result.CountInErr("logger-test"), 2u) << result.Err;
}

TEST(TThreadedLogBackend, DeliversInOrderAndDrainsOnDestruction)
{
    // Declared outside the block, because the threaded backend holds only a pointer to it and
    // still writes to it while being destroyed.
    TRecordingBackend slave;
    slave.SetGate(false);
    {
        TThreadedLogBackend backend(&slave);
        EXPECT_EQ(backend.FiltrationLevel(), TLOG_RESOURCES);
        for (int i = 0; i < 100; ++i) {
            // This string is gone after each turn, while nearly all records are still queued, so
            // the texts compared below cannot depend on it.
            const std::string text = std::to_string(i);
            backend.WriteData(TLogRecord(TLOG_INFO, text.data(), text.size(), {{"k", "v"}}));
        }
        // Once the first record has reached the slave it no longer counts as queued, which leaves
        // 100 - 1 = 99. Without this wait the size could still be 100.
        slave.WaitStarted(1);
        EXPECT_EQ(backend.QueueSize(), 99u);
        // The gate must open before the block ends: the destructor waits for the queue to drain,
        // and the worker is stuck in the slave until then.
        slave.SetGate(true);
    }
    const auto entries = slave.Entries();
    ASSERT_EQ(entries.size(), 100u);
    for (int i = 0; i < 100; ++i) {
        EXPECT_EQ(entries[i].Text, std::to_string(i));
        // Key/value pairs are not carried through the queue.
        EXPECT_EQ(entries[i].MetadataSize, 0u);
    }
}

TEST(TThreadedLogBackend, FullQueueDropsRecords)
{
    for (bool withCallback : {false, true}) {
        TRecordingBackend slave;
        slave.SetGate(false);
        std::atomic<int> overflows = 0;
        std::function<void()> callback;
        if (withCallback) {
            callback = [&] { ++overflows; };
        }
        {
            TThreadedLogBackend backend(&slave, 1, callback);
            Write(backend, "first");
            // The queue has one slot. The worker must have taken "first" out of it before "second"
            // is written, or "second" could be the record that is dropped.
            slave.WaitStarted(1);
            Write(backend, "second");
            if (withCallback) {
                Write(backend, "third");
                Write(backend, "fourth");
                // "second" fills the only slot, so "third" and "fourth" each overflow and call the
                // callback once. Without a callback the same overflow throws from the write.
                EXPECT_EQ(overflows.load(), 2);
            } else {
                try {
                    Write(backend, "third");
                    FAIL();
                } catch (const kexception& e) {
                    EXPECT_NE(std::string(e.what()).find("log queue exhausted"), std::string::npos);
                }
            }
            // A reopen never consults the callback.
            EXPECT_THROW(backend.ReopenLog(), kexception);
            slave.SetGate(true);
        }
        // Neither the dropped records nor the refused reopen reach the slave, even after the queue
        // has room again.
        EXPECT_EQ(slave.Texts(), (std::vector<std::string>{"first", "second"})) << withCallback;
    }
}

TEST(TThreadedLogBackend, ReopenWaitsForQueuedRecords)
{
    TRecordingBackend slave;
    TThreadedLogBackend backend(&slave);
    for (int i = 0; i < 10; ++i) {
        Write(backend, std::to_string(i));
    }
    // The reopen queues behind the ten records and returns only when it is done, so the slave can
    // be read while the backend is still alive: 10 texts plus "<reopen>" make 11.
    backend.ReopenLog();
    const auto texts = slave.Texts();
    ASSERT_EQ(texts.size(), 11u);
    EXPECT_EQ(texts.back(), "<reopen>");
}

TEST(TThreadedLogBackend, SlaveFailuresReachNoWriter)
{
    auto result = NTesting::RunInChild([] {
        // Set in the child only, so the other tests keep their environment.
        setenv("DBGOUT", "1", 1);
        TRecordingBackend slave;
        slave.SetThrowOnWrite(true);
        {
            TThreadedLogBackend backend(&slave);
            Write(backend, "a");
            Write(backend, "b");
        }
        // The first backend is destroyed by now, so "a" and "b" have both been tried and refused;
        // that accounts for the two error lines. Only "c" is recorded, hence the printed 1.
        slave.SetThrowOnWrite(false);
        {
            TThreadedLogBackend backend(&slave);
            Write(backend, "c");
        }
        printf("%zu", slave.Texts().size());
    });
    EXPECT_TRUE(result.Exited(0));
    EXPECT_EQ(result.Out, "1");
    EXPECT_EQ(result.CountInErr("[mtp queue] (std::runtime_error) backend refused"), 2u) << result.Err;
}

TEST(TThreadedLogBackend, ManyWritersOneSlaveThread)
{
    TRecordingBackend slave;
    {
        TOwningThreadedLogBackend* owning = nullptr;
        auto* inner = new TRecordingBackend();
        // Ownership forms a chain: the log owns this backend, which owns the recorder, so both raw
        // pointers stay valid until the log goes away.
        owning = new TOwningThreadedLogBackend(inner, 0);
        TLog log{THolder<TLogBackend>(owning)};
        std::vector<std::thread> threads;
        for (int t = 0; t < 4; ++t) {
            threads.emplace_back([&log, t] {
                for (int i = 0; i < 500; ++i) {
                    log.Write(TLOG_INFO, std::to_string(t) + ":" + std::to_string(i));
                }
            });
        }
        for (auto& t : threads) {
            t.join();
        }
        log.Write(TLOG_INFO, "last");
        // Records of each writer arrive in the writer's order.
        owning->ReopenLog();
        std::vector<int> next(4, 0);
        const auto texts = inner->Texts();
        // 4 writers times 500 records, plus "last" and "<reopen>", make 2002.
        ASSERT_EQ(texts.size(), 2002u);
        // The two closing entries are skipped. Writers may interleave freely, so each has its own
        // counter: "2:1" must come after "2:0", but may stand anywhere among the records of writer
        // 3.
        for (size_t i = 0; i + 2 < texts.size(); ++i) {
            const int t = texts[i][0] - '0';
            EXPECT_EQ(texts[i], std::to_string(t) + ":" + std::to_string(next[t]++));
        }
    }
}
