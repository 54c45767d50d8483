// Delivery under faults: every accepted message reaches the agent once, with identical
// bytes, timestamp and meta, in order, or is counted as dropped; the sum of the unique
// delivered and the dropped equals what was sent. Each row drives a client against the
// loopback agent (testing/fake_agent.py) and breaks something on the way.

#include "client.h"

#include <pallworth/meldrin/client/testing/fake_agent.h>

#include <library/cpp/logger/backend.h>
#include <library/cpp/logger/test_helpers.h>

#include <util/string/cast.h>
#include <util/string/printf.h>

#include <gtest/gtest.h>


#include <atomic>
#include <chrono>
#include <fstream>
#include <functional>
#include <future>
#include <map>
#include <mutex>
#include <regex>
#include <set>
#include <thread>

#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

// The project's executable, in the trees that build it (k_build_paths).
extern const char MELDRIN_MAIN_EXECUTABLE[];

using namespace NMeldrin;
using NMeldrinTesting::TFakeAgent;

namespace {
// The first sequence number of a batch that is a poison pill instead of messages; VerifyBatches
// passes over such batches.
constexpr uint64_t PoisonPill = ~uint64_t(0);

// The client's diagnostics, kept for checks (batch sizes, no payload in any line).
using TLines = NLoggerTesting::TRecordingBackend;

// What the journal must hold for one message. Meta is empty both for a message without meta and
// for one with an empty map, so the comparison treats the two alike.
struct TSent
{
    std::string Payload;
    uint64_t Timestamp;
    std::map<std::string, std::string> Meta;
};

// One sender's messages: payloads start with "<tag>:<index>:".
struct TSender
{
    std::string Tag;
    // A message's position here is the index written in its payload; Verify finds the expected
    // record by it.
    std::vector<TSent> Sent;
};

// The state of one row. Members are destroyed in reverse order, so the session goes before the
// client, and both go before the agent they talk to.
struct THarness
{
    TFakeAgent Agent;
    // Owned by Log through the THolder given to it; this plain pointer serves to read the lines
    // back.
    TLines* Lines = nullptr;
    TLog Log;
    TIntrusivePtr<TClientSessionCounters> Counters;
    TIntrusivePtr<IClient> Client;
    TIntrusivePtr<IClientSession> Session;
    TSender Main{"P", {}};
    std::mutex SendLock;
    // Extra senders whose deliveries are checked too (a forked child).
    std::vector<std::pair<TSender, int64_t>> Others;
    // Zero means that the number of batches is not limited.
    size_t ExpectedMaxBatches = 0;
    // The row ran in another process, which checked it.
    bool Delegated = false;

    THarness()
    {
        Lines = new TLines();
        Log = TLog(THolder<TLogBackend>(Lines));
    }

    TClientParameters Parameters()
    {
        TClientParameters parameters(TString(Agent.Uri()));
        parameters.SetLog(Log);
        // A short delay, so that rows that kill the agent reconnect soon after its restart.
        parameters.SetGrpcReconnectDelay(TDuration::MilliSeconds(20));
        parameters.ForkCloseTimeout = TDuration::Seconds(5);
        return parameters;
    }

    void Connect(TClientParameters parameters, TSessionParameters session = {})
    {
        // A fresh group for the connection, so that the totals in Verify belong to this session
        // alone.
        Counters = MakeIntrusive<TClientSessionCounters>(MakeIntrusive<NMonitoring::TDynamicCounters>());
        session.Counters = Counters;
        Client = MakeClient(parameters);
        Session = Client->CreateSession(session);
    }

    // Builds the sender's next message and records it. The content depends on the tag, the index
    // and the size alone, so a second process can rebuild the same messages.
    static TClientMessage Message(TSender& sender, size_t payloadSize = 0)
    {
        const size_t i = sender.Sent.size();
        std::string payload = sender.Tag + ":" + std::string(Sprintf("%08zu", i)) + ":";
        // Filler after the prefix: for index 1, 7919 % 300 = 119 bytes, which with the 11 bytes of
        // "P:00000001:" make 130. A given payloadSize also comes on top of the prefix, so 5000
        // means 5011 bytes.
        const size_t extra = payloadSize ? payloadSize : (i * 7919) % 300;
        for (size_t j = 0; j < extra; ++j) {
            // The step 31 is odd, so 256 bytes in a row take on every value, zero and invalid
            // UTF-8 included: payloads have to pass as raw bytes.
            payload.push_back(static_cast<char>((i + j * 31) & 0xFF));
        }
        TClientMessage message;
        message.Payload = TString(payload);
        // The extra microsecond would expose a timestamp cut to milliseconds.
        message.Timestamp = TInstant::MicroSeconds(1'700'000'000'000'000 + i * 1000 + 1);
        TSent sent{payload, message.Timestamp->MicroSeconds(), {}};
        // Mixes the shapes of meta: none at multiples of 5, an empty map at the other multiples of
        // 7, else pairs. Index 13 gets i=13, k1=value-2 and a non-ASCII key with an empty value.
        if (i % 5 != 0) {
            message.Meta.ConstructInPlace();
            if (i % 7 != 0) {
                sent.Meta["i"] = ToString(i);
                sent.Meta["k" + ToString(i % 3)] = "value-" + ToString(i % 11);
                if (i % 13 == 0) {
                    sent.Meta["ключ"] = "";
                }
            }
            for (const auto& [k, v] : sent.Meta) {
                (*message.Meta)[TString(k)] = TString(v);
            }
        }
        sender.Sent.push_back(std::move(sent));
        return message;
    }

    void Send(size_t count, size_t payloadSize = 0)
    {
        for (size_t n = 0; n < count; ++n) {
            // Held over both building and sending, so that with several threads the indexes follow
            // the order of the Send calls; Verify checks that order.
            std::lock_guard<std::mutex> lock(SendLock);
            Session->Send(Message(Main, payloadSize));
        }
    }

    int64_t Journaled()
    {
        return Agent.Stats()["journaled"].GetInt64();
    }

    // Journaled does not mean acknowledged: the client may still hold these messages and send them
    // again after a break.
    bool WaitJournaled(int64_t n)
    {
        return Agent.WaitFor([n](const rapidjson::Document& s) { return s["journaled"].GetInt64() >= n; });
    }

    // Waits until nothing sent is still unacknowledged; the limit is for a broken test only.
    bool WaitSettled()
    {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        while (Counters->InflightMessages.Val() != 0) {
            if (std::chrono::steady_clock::now() > deadline) {
                return false;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return true;
    }

    // Closes within the timeout; false when the close did not come back by then.
    bool Close(TDuration deadline = TDuration::Seconds(30), TDuration wait = TDuration::Seconds(60))
    {
        // The deadline is the client's, the wait is the test's own. The wait is longer, so that a
        // close forced at the deadline still has time to come back.
        auto future = Session->CloseAsync(TInstant::Now() + deadline);
        return future.Wait(TInstant::Now() + wait);
    }

    // Compares the journal with what was sent. It expects a closed session, since it wants the
    // in-flight levels at zero, and an agent whose journal can still be read.
    void Verify()
    {
        if (Agent.Running()) {
            // A row may have left the agent stalled; it has to work again before it is questioned.
            Agent.Set(R"({"stop_reading": false, "hang_initialize": false})");
        }
        // Received covers what Send refused as well: the oversized message of ByteLimits is in
        // both the received and the dropped count.
        ASSERT_EQ(Counters->ReceivedMessages.Val(), static_cast<int64_t>(Main.Sent.size()));
        EXPECT_EQ(Counters->InflightMessages.Val(), 0);
        EXPECT_EQ(Counters->InflightBytes.Val(), 0);
        EXPECT_EQ(Counters->GrpcInflightMessages.Val(), 0);

        std::vector<std::pair<const TSender*, int64_t>> senders = {{&Main, Counters->DroppedMessages.Val()}};
        for (const auto& [sender, dropped] : Others) {
            senders.emplace_back(&sender, dropped);
        }
        const auto journal = Agent.Journal();
        for (const auto& [sender, dropped] : senders) {
            std::set<size_t> delivered;
            // Order is checked within an agent session, starting from -1. Gaps are allowed here,
            // as dropped messages leave them; the sum below accounts for those.
            std::map<std::string, int64_t> lastBySession;
            for (const auto& record : journal) {
                // The colon belongs to the prefix, so that a tag cannot match a longer one that
                // begins with it.
                const std::string prefix = sender->Tag + ":";
                if (record.Payload.compare(0, prefix.size(), prefix) != 0) {
                    continue;
                }
                // The eight digits after the prefix: "P:00000042:" gives 42.
                const size_t index = std::stoul(record.Payload.substr(prefix.size(), 8));
                ASSERT_LT(index, sender->Sent.size());
                EXPECT_TRUE(delivered.insert(index).second) << sender->Tag << " delivered twice: " << index;
                auto [it, fresh] = lastBySession.emplace(record.Session, -1);
                EXPECT_LT(it->second, static_cast<int64_t>(index)) << sender->Tag << " out of order: " << index;
                it->second = index;
                const TSent& sent = sender->Sent[index];
                EXPECT_EQ(record.Payload, sent.Payload) << index;
                EXPECT_EQ(record.Timestamp, sent.Timestamp) << index;
                EXPECT_EQ(record.Meta, sent.Meta) << index;
            }
            // Catches silent loss. In ByteLimits 20 * 52 + 1 = 1041 messages are sent and 21
            // dropped, so 1020 have to be in the journal.
            EXPECT_EQ(static_cast<int64_t>(delivered.size()) + dropped, static_cast<int64_t>(sender->Sent.size()))
                << sender->Tag << ": delivered " << delivered.size() << ", dropped " << dropped;
        }
        VerifyBatches();
    }

    // Every batch the agent received: python3-protobuf's len(SerializeToString()) equals
    // the bytes on the wire and the size the client's model gave it; no batch exceeds
    // the announced limit; no diagnostic line carries a payload.
    void VerifyBatches()
    {
        // From (first sequence number, message count) to the sizes the client logged. It keeps a
        // set, because a batch sent again or another session can repeat the same pair with another
        // size.
        std::map<std::pair<uint64_t, uint64_t>, std::set<uint64_t>> modelSizes;
        const std::regex batchLine(
            R"(new write batch, \[(\d+)\] messages, \[\d+\] bytes, first seq_no \[(\d+)\], serialized size \[(\d+)\])");
        for (const auto& line : Lines->Texts()) {
            std::smatch m;
            if (std::regex_search(line, m, batchLine)) {
                modelSizes[{std::stoull(m[2]), std::stoull(m[1])}].insert(std::stoull(m[3]));
            }
            // Indexes are padded to eight digits, so "P:0" begins the payload of any message below
            // index 10,000,000.
            for (const auto& tag : {Main.Tag + ":0"}) {
                EXPECT_EQ(line.find(tag), std::string::npos) << line;
            }
        }
        // With the agent down there is a null document instead of statistics, and the checks
        // against the agent are left out.
        const auto stats = Agent.Running() ? Agent.Stats() : rapidjson::Document();
        if (!stats.IsObject()) {
            return;
        }
        EXPECT_EQ(stats["oversize"].GetInt64(), 0);
        // The agent sessions that this client's messages went to.
        std::set<std::string> sessions;
        for (const auto& record : Agent.Journal()) {
            if (record.Payload.compare(0, Main.Tag.size() + 1, Main.Tag + ":") == 0) {
                sessions.insert(record.Session);
            }
        }
        size_t checked = 0;
        for (const auto& batch : stats["batches"].GetArray()) {
            const uint64_t first = batch["first"].GetUint64();
            // Batches of a forked child or of the Python process are passed over too: their log
            // lines are not in this process's recording.
            if (first == PoisonPill || !sessions.count(batch["session"].GetString())) {
                continue;
            }
            const uint64_t serialized = batch["serialized"].GetUint64();
            EXPECT_EQ(serialized, batch["raw"].GetUint64());
            const auto it = modelSizes.find({first, batch["count"].GetUint64()});
            ASSERT_NE(it, modelSizes.end()) << "a batch at " << first << " that the client did not make";
            EXPECT_EQ(it->second.count(serialized), 1u) << "batch at " << first;
            ++checked;
        }
        if (ExpectedMaxBatches) {
            EXPECT_LE(stats["batches"].GetArray().Size(), ExpectedMaxBatches);
        }
        if (!sessions.empty()) {
            // If messages arrived, at least one batch has to have been compared; otherwise the
            // loop could pass without checking anything.
            EXPECT_GT(checked, 0u);
        }
        ::testing::Test::RecordProperty("batches_checked", static_cast<int>(checked));
    }
};

using TScenario = std::function<void(THarness&)>;

struct TRow
{
    const char* Name;
    TScenario Run;
};

// The baseline without faults. A limit of 1000 batches for 10,000 messages asks for ten messages a
// batch on average.
void Happy(THarness& h)
{
    h.Agent.Start();
    h.Connect(h.Parameters());
    h.Send(10000);
    ASSERT_TRUE(h.Close());
    EXPECT_EQ(h.Counters->DroppedMessages.Val(), 0);
    // Batched: far fewer requests than messages.
    h.ExpectedMaxBatches = 1000;
}

void JournalRestart(THarness& h)
{
    h.Agent.Start();
    h.Connect(h.Parameters());
    h.Send(2000);
    // Half of the messages are enough to go on, so the kill may find others queued or not yet
    // acknowledged.
    ASSERT_TRUE(h.WaitJournaled(1000));
    h.Agent.Kill();
    h.Agent.Start();
    h.Send(2000);
    ASSERT_TRUE(h.Close());
    // The session presented the agent's id again and resumed after the journal's end.
    const auto stats = h.Agent.Stats();
    const auto& inits = stats["inits"].GetArray();
    ASSERT_GE(inits.Size(), 1u);
    EXPECT_NE(std::string(inits[0]["session_id"].GetString()), "");
    EXPECT_EQ(h.Counters->DroppedMessages.Val(), 0);
}

// The client cannot tell that the second batch arrived. On the next stream it has to skip what the
// agent reports as received, or Verify finds those messages delivered twice.
void LastBatchUnacknowledged(THarness& h)
{
    h.Agent.Start(R"({"end_after_batches": 2})");
    h.Connect(h.Parameters());
    // One batch per round: the second is journaled, then the stream ends unacknowledged.
    for (int round = 1; round <= 3; ++round) {
        h.Send(1000);
        // Waiting for the round's messages keeps the next round out of the same batch.
        ASSERT_TRUE(h.WaitJournaled(1000 * round));
    }
    ASSERT_TRUE(h.Close());
    EXPECT_GE(h.Counters->GrpcCalls.Val(), 2);
    EXPECT_EQ(h.Counters->DroppedMessages.Val(), 0);
}

// The sender runs for at least 250 ms (50 pauses of 5 ms), so messages can keep coming while the
// agent is away for 100 ms.
void KilledMidStream(THarness& h)
{
    h.Agent.Start(R"({"ack_delay": 0.002})");
    h.Connect(h.Parameters());
    std::thread sender([&] {
        for (int i = 0; i < 50; ++i) {
            h.Send(100);
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
    });
    ASSERT_TRUE(h.WaitJournaled(1000));
    h.Agent.Kill();
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    h.Agent.Start(R"({"ack_delay": 0.002})");
    // Joined before the close, so that no Send comes after CloseAsync.
    sender.join();
    ASSERT_TRUE(h.Close());
    EXPECT_EQ(h.Counters->DroppedMessages.Val(), 0);
}

void KilledDuringHandshake(THarness& h)
{
    h.Agent.Start(R"({"hang_initialize": true})");
    h.Connect(h.Parameters());
    h.Send(500);
    // The agent now has an Initialize request that it leaves unanswered, so the kill falls into
    // the handshake.
    ASSERT_TRUE(h.Agent.WaitFor([](const rapidjson::Document& s) { return s["inits"].GetArray().Size() >= 1; }));
    h.Agent.Kill();
    h.Agent.Start();
    h.Send(500);
    ASSERT_TRUE(h.Close());
    EXPECT_EQ(h.Counters->DroppedMessages.Val(), 0);
}

void KilledDuringClose(THarness& h)
{
    // Nothing is acknowledged before the kill, so that the close is still under way then
    // however late this thread gets to it.
    h.Agent.Start(R"({"no_ack": true})");
    h.Connect(h.Parameters());
    h.Send(3000);
    auto closed = h.Session->CloseAsync(TInstant::Now() + TDuration::Seconds(30));
    // One journaled record shows that the stream was carrying data when the agent is killed.
    ASSERT_TRUE(h.WaitJournaled(1));
    h.Agent.Kill();
    // Unacknowledged messages have to keep the close open; the same future is then fulfilled after
    // the restart.
    EXPECT_FALSE(closed.HasValue());
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    h.Agent.Start();
    ASSERT_TRUE(closed.Wait(TInstant::Now() + TDuration::Seconds(60)));
    EXPECT_EQ(h.Counters->DroppedMessages.Val(), 0);
}

// A kill can cut the journal's last record short; the restarted agent's records must
// not be glued onto it (the first of them would be lost to the journal).
void RestartedOverACutRecord(THarness& h)
{
    h.Agent.Start();
    h.Connect(h.Parameters());
    h.Send(100);
    // All 100 records are complete before the kill, so the cut record added below is none of the
    // messages that Verify expects.
    ASSERT_TRUE(h.WaitJournaled(100));
    h.Agent.Kill();
    // Breaks off inside the payload string and without a line end, as an interrupted write would.
    std::ofstream(h.Agent.JournalPath(), std::ios::app) << R"({"meta": {}, "payload": "50)";
    h.Agent.Start();
    h.Send(100);
    ASSERT_TRUE(h.Close());
    EXPECT_EQ(h.Counters->DroppedMessages.Val(), 0);
}

void SlowAcksAgainstTheInflightLimit(THarness& h)
{
    h.Agent.Start(R"({"no_ack": true})");
    auto parameters = h.Parameters();
    // The four threads send 4000 payloads of 111 bytes, 444,000 bytes against a limit of 32,768.
    // With nothing acknowledged, no room is freed and some messages have to be dropped.
    parameters.SetMaxInflightBytes(32 << 10);
    h.Connect(parameters);
    // Nothing is acknowledged while this runs: a Send that waited for room would never
    // come back.
    auto sending = std::async(std::launch::async, [&] {
        std::vector<std::thread> threads;
        for (int t = 0; t < 4; ++t) {
            threads.emplace_back([&] { h.Send(1000, 100); });
        }
        for (auto& thread : threads) {
            thread.join();
        }
    });
    ASSERT_EQ(sending.wait_for(std::chrono::seconds(60)), std::future_status::ready);
    EXPECT_GT(h.Counters->DroppedMessages.Val(), 0);
    // Acknowledgements start before the close, so that the messages that were accepted can drain.
    h.Agent.Set(R"({"no_ack": false, "ack_delay": 0.01})");
    ASSERT_TRUE(h.Close());
}

void AgentStopsReading(THarness& h)
{
    h.Agent.Start();
    h.Connect(h.Parameters());
    h.Send(500);
    // Settles the first messages, so that the stall hits a stream that is known to work.
    ASSERT_TRUE(h.WaitSettled());
    h.Agent.Set(R"({"stop_reading": true})");
    // About 20 MB, meant to be more than the path can take in while the agent does not read; what
    // is left at the deadline is counted as dropped.
    h.Send(20000, 1000);
    // The close must come back at its deadline, whatever the agent does.
    ASSERT_TRUE(h.Close(TDuration::Seconds(1), TDuration::Seconds(60)));
    EXPECT_GT(h.Counters->DroppedMessages.Val(), 0);
}

// Two limits at once: 4096 bytes announced by the agent and 65,536 set in the client. A message
// over the agent's limit has to be skipped without holding up those queued behind it.
void ByteLimits(THarness& h)
{
    h.Agent.Start(R"({"max_receive": 4096})");
    auto parameters = h.Parameters();
    parameters.SetGrpcMaxMessageSize(64 << 10);
    h.Connect(parameters);
    for (int round = 0; round < 20; ++round) {
        h.Send(50);
        h.Send(1, 5000); // within the client's limit, over the agent's: skipped
        h.Send(1, 4000); // fits alone
    }
    h.Send(1, 70 << 10); // over the client's limit: refused by Send
    ASSERT_TRUE(h.Close());
    // One skipped message in each of 20 rounds, plus the one that Send refused.
    EXPECT_EQ(h.Counters->DroppedMessages.Val(), 21);
}

void BadSizeHeader(THarness& h)
{
    // Starts with digits on purpose. Read as 12, it would make nearly every message too large, and
    // the drop count below would not be zero.
    h.Agent.Start(R"({"max_receive": "12abc"})");
    h.Connect(h.Parameters());
    h.Send(1000);
    ASSERT_TRUE(h.Close());
    EXPECT_EQ(h.Counters->DroppedMessages.Val(), 0);
}

// Makes a row in which the agent breaks the protocol the given number of times. Both arguments are
// captured by value, because the scenario runs long after this call; kind has to be a string that
// lives as long.
TScenario Violation(const char* kind, int times)
{
    return [kind, times](THarness& h) {
        h.Agent.Start(Sprintf(R"({"violation": "%s", "violations": %d})", kind, times));
        h.Connect(h.Parameters());
        // A batch per round, so that every violation gets its chance.
        for (int round = 1; round <= times + 1; ++round) {
            h.Send(500);
            ASSERT_TRUE(h.WaitJournaled(500 * round));
        }
        ASSERT_TRUE(h.Close());
        // The agent counts its violations down, so zero shows that all of them took place.
        EXPECT_EQ(h.Agent.Stats()["config"]["violations"].GetInt(), 0);
        EXPECT_EQ(h.Counters->DroppedMessages.Val(), 0);
        EXPECT_GE(h.Counters->ErrorsCount.Val(), times);
    };
}

// Runs the current row again in a new process of the same executable and takes over its verdict
// through the exit status.
void RunInFreshProcess()
{
    const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    std::vector<std::string> args = {
        "/proc/self/exe",
        std::string("--gtest_filter=") + info->test_suite_name() + "." + info->name(),
    };
    // posix_spawn takes arrays of pointers that end with a null. They point into the strings of
    // args, which must not change until the call.
    std::vector<char*> argv;
    for (auto& a : args) {
        argv.push_back(a.data());
    }
    argv.push_back(nullptr);
    // The mark that Fork looks for. Without it the new process would start yet another one, and so
    // on.
    std::vector<std::string> env = {"MELDRIN_FRESH_PROCESS=1"};
    for (char** e = environ; *e; ++e) {
        env.emplace_back(*e);
    }
    std::vector<char*> envp;
    for (auto& e : env) {
        envp.push_back(e.data());
    }
    envp.push_back(nullptr);
    pid_t pid = -1;
    ASSERT_EQ(posix_spawn(&pid, "/proc/self/exe", nullptr, nullptr, argv.data(), envp.data()), 0);
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "the row failed in its own process";
}

TScenario Fork(bool reuse)
{
    return [reuse](THarness& h) {
#if defined(K_SANITIZER_THREAD)
        GTEST_SKIP() << "ThreadSanitizer does not follow a multi-threaded process through fork";
#endif
        if (!getenv("MELDRIN_FRESH_PROCESS")) {
            // gRPC fixes its fork support at its first call in a process: run the row
            // again in a process of its own, where the client makes that call.
            RunInFreshProcess();
            // This harness was never connected and has no counters, so Verify must not run on it.
            h.Delegated = true;
            return;
        }
        h.Agent.Start(reuse ? R"({"ack_delay": 0.005, "reuse_sessions": true})" : R"({"ack_delay": 0.005})");
        auto parameters = h.Parameters();
        parameters.SetEnableForkSupport(true);
        h.Connect(parameters);
        h.Send(1000);
        // Together with the delayed acknowledgements this makes it likely that the fork meets a
        // live stream with messages in flight.
        ASSERT_TRUE(h.WaitJournaled(100));

        TSender child{"C", {}};
        int pipes[2];
        ASSERT_EQ(pipe(pipes), 0);
        const pid_t pid = fork();
        if (pid == 0) {
            // The child keeps the write end alone and reports through it.
            close(pipes[0]);
            // The child: its session starts afresh on its next message.
            const int64_t droppedAtStart = h.Counters->DroppedMessages.Val();
            for (int i = 0; i < 500; ++i) {
                // Fills the child's copy of the sender; the parent's copy stays empty until it is
                // rebuilt below.
                h.Session->Send(THarness::Message(child));
            }
            const bool closed = h.Close();
            if (!closed) {
                for (const auto& line : h.Lines->Texts()) {
                    (void)!write(2, line.data(), line.size());
                }
            }
            const int64_t result[2] = {closed ? 1 : 0, h.Counters->DroppedMessages.Val() - droppedAtStart};
            (void)!write(pipes[1], result, sizeof(result));
            // Leaves without destructors or exit handlers, so that the copied harness and gtest do
            // not clean up what belongs to the parent.
            _exit(0);
        }
        // With its own write end closed, the parent reads an end of file if the child dies before
        // it reports, instead of waiting forever.
        close(pipes[1]);
        // The parent's session has to carry on after the fork and deliver these messages too.
        h.Send(1000);
        ASSERT_TRUE(h.Close());
        int64_t result[2] = {0, 0};
        ASSERT_EQ(read(pipes[0], result, sizeof(result)), static_cast<ssize_t>(sizeof(result)));
        close(pipes[0]);
        int status = 0;
        ASSERT_EQ(waitpid(pid, &status, 0), pid);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
        EXPECT_EQ(result[0], 1);
        // The child's messages, rebuilt the same way, are checked like the parent's.
        for (int i = 0; i < 500; ++i) {
            // The returned message is thrown away; the call is made for the record it adds to the
            // sender.
            THarness::Message(child);
        }
        h.Others.emplace_back(child, result[1]);
        const auto stats = h.Agent.Stats();
        if (reuse) {
            // With session reuse allowed, a stream stopped for the fork ends with a pill.
            EXPECT_GE(stats["poison_pills"].GetInt64(), 1);
        }
    };
}

// Sends through the Python logging handler of the built executable. The script saves what it
// logged, and that list takes the place of a sender's record in Verify.
void PythonHandler(THarness& h)
{
#if defined(K_SANITIZER_THREAD) || defined(K_SANITIZER_ADDRESS)
    GTEST_SKIP() << "the project's executable is not built in this tree";
#else
    // Named, not built, by this test's build: the tree's whole build makes it before ctest runs.
    ASSERT_EQ(access(MELDRIN_MAIN_EXECUTABLE, X_OK), 0)
        << MELDRIN_MAIN_EXECUTABLE << " is missing: build check_operation_release_test first";
    h.Agent.Start();
    // The counters stay empty: the messages come from the executable's handler.
    h.Counters = MakeIntrusive<TClientSessionCounters>(MakeIntrusive<NMonitoring::TDynamicCounters>());
    const std::string script = h.Agent.Dir() + "/probe.py";
    const std::string manifest = h.Agent.Dir() + "/sent.json";
    // The temporary stream is closed at the end of this statement, so the script is complete
    // before the process starts.
    std::ofstream(script) << R"PY(
import json, logging, sys
from pallworth.meldrin.client.python import MeldrinHandler

uri, manifest, count = sys.argv[1], sys.argv[2], int(sys.argv[3])
handler = MeldrinHandler(uri, log_level=logging.ERROR)
sent = []

class Capture(logging.Handler):
    def emit(self, record):
        sent.append({"payload": handler.format(record), "ts": int(record.created * 1000000),
                     "level": record.levelname})

logger = logging.getLogger("probe")
logger.propagate = False
logger.setLevel(logging.DEBUG)
logger.addHandler(handler)
logger.addHandler(Capture())
levels = [logging.DEBUG, logging.INFO, logging.WARNING, logging.ERROR, 25]
for i in range(count):
    logger.log(levels[i % len(levels)], "H:%08d:%s", i, "\u00fc" * (i % 4))
handler.close()
with open(manifest, "w") as out:
    json.dump(sent, out)
)PY";
    std::vector<std::string> args = {MELDRIN_MAIN_EXECUTABLE, script, TString(h.Agent.Uri()).c_str(), manifest, "2000"};
    std::vector<char*> argv;
    for (auto& a : args) {
        argv.push_back(a.data());
    }
    argv.push_back(nullptr);
    // The whole environment of the new process; nothing is inherited from the test.
    std::vector<std::string> env = {"K_PYTHON_ENTRY_POINT=:main", "PATH=/usr/bin:/bin"};
    std::vector<char*> envp;
    for (auto& e : env) {
        envp.push_back(e.data());
    }
    envp.push_back(nullptr);
    pid_t pid = -1;
    ASSERT_EQ(posix_spawn(&pid, MELDRIN_MAIN_EXECUTABLE, nullptr, nullptr, argv.data(), envp.data()), 0);
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;

    rapidjson::Document doc;
    std::ifstream in(manifest);
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    doc.Parse(text.c_str());
    ASSERT_TRUE(doc.IsArray());
    TSender python{"H", {}};
    for (const auto& record : doc.GetArray()) {
        // The length is passed along, so a zero byte would not cut the payload. The level name has
        // to be the one meta entry in the journal.
        python.Sent.push_back(TSent{
            std::string(record["payload"].GetString(), record["payload"].GetStringLength()),
            record["ts"].GetUint64(),
            {{"log_level", record["level"].GetString()}}});
    }
    // A short list would still match a journal that is short in the same way, so the count is
    // checked by itself.
    ASSERT_EQ(python.Sent.size(), 2000u);
    // Nothing is dropped on this road: all must arrive.
    h.Others.emplace_back(python, 0);
#endif
}

// The names become part of the gtest names: they have to be unique and made of letters, digits and
// underscores. RunInFreshProcess selects its row by that name.
const TRow Rows[] = {
    {"happy_path", Happy},
    {"journal_restart", JournalRestart},
    {"last_batch_unacknowledged", LastBatchUnacknowledged},
    {"killed_mid_stream", KilledMidStream},
    {"killed_during_handshake", KilledDuringHandshake},
    {"killed_during_close", KilledDuringClose},
    {"restarted_over_a_cut_record", RestartedOverACutRecord},
    {"slow_acks_inflight_limit", SlowAcksAgainstTheInflightLimit},
    {"agent_stops_reading", AgentStopsReading},
    {"byte_limits", ByteLimits},
    {"bad_size_header", BadSizeHeader},
    {"violation_ack_first", Violation("ack_first", 2)},
    {"violation_empty_first", Violation("empty_first", 1)},
    {"violation_initialized_again", Violation("initialized_again", 1)},
    {"violation_ack_beyond", Violation("ack_beyond", 3)},
    {"fork_without_reuse", Fork(false)},
    {"fork_with_reuse", Fork(true)},
    {"python_handler", PythonHandler},
};

class TFaultTable : public ::testing::TestWithParam<TRow>
{
};

// Lets gtest show a row by name instead of dumping its bytes; it has to stay in the namespace of
// TRow to be found.
void PrintTo(const TRow& row, std::ostream* out)
{
    *out << row.Name;
}
}

TEST_P(TFaultTable, EveryMessageDeliveredOnceOrCountedAsDropped)
{
    THarness h;
    GetParam().Run(h);
    // After a skip or a fatal failure the harness may be half set up, without counters, so it is
    // not verified.
    if (!::testing::Test::IsSkipped() && !::testing::Test::HasFatalFailure() && !h.Delegated) {
        h.Verify();
    }
    if (::testing::Test::HasFailure()) {
        // The client's last diagnostics, for the failure report.
        const auto lines = h.Lines->Texts();
        // Starts 300 lines before the end: 450 lines start at 150. The comparison keeps the
        // unsigned difference from wrapping when there are fewer.
        for (size_t i = lines.size() > 300 ? lines.size() - 300 : 0; i < lines.size(); ++i) {
            std::cerr << lines[i];
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Scenarios, TFaultTable, ::testing::ValuesIn(Rows),
    [](const ::testing::TestParamInfo<TRow>& info) { return std::string(info.param.Name); });
