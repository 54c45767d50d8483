// Session behaviour against the loopback agent: numbering, the initialize request,
// the limits of Send, closing, and the client's diagnostics.

#include "client.h"

#include <pallworth/meldrin/client/testing/fake_agent.h>

#include <library/cpp/logger/backend.h>
#include <library/cpp/logger/test_helpers.h>

#include <util/generic/kexception.h>

#include <gtest/gtest.h>

#include <chrono>
#include <mutex>
#include <regex>
#include <thread>

using namespace NMeldrin;
using NMeldrinTesting::TFakeAgent;

namespace {
using TLines = NLoggerTesting::TRecordingBackend;

// Each test builds its own agent, log and counters. Members are destroyed in reverse order, and
// clients declared after the fixture go before it, so the agent is still there while they shut
// down.
struct TFixture
{
    TFakeAgent Agent;
    // The THolder inside Log owns this object; the raw pointer is kept to read the recorded lines
    // back. It has to be declared before Log, whose initializer takes it.
    TLines* Lines = new TLines();
    TLog Log{THolder<TLogBackend>(Lines)};
    TIntrusivePtr<TClientSessionCounters> Counters =
        MakeIntrusive<TClientSessionCounters>(MakeIntrusive<NMonitoring::TDynamicCounters>());

    // The short reconnect delay keeps the tests that kill and restart the agent quick. Uri() is
    // also used by tests that do not start the agent at all.
    TClientParameters Parameters()
    {
        TClientParameters parameters(TString(Agent.Uri()));
        parameters.SetLog(Log);
        parameters.SetGrpcReconnectDelay(TDuration::MilliSeconds(20));
        return parameters;
    }

    // Sessions made from these parameters share one set of counters, so the counts of a test add
    // up over its sessions.
    TSessionParameters Session()
    {
        TSessionParameters parameters;
        parameters.Counters = Counters;
        return parameters;
    }
};

TClientMessage Text(const TString& payload)
{
    TClientMessage message;
    message.Payload = payload;
    return message;
}

// Sorted, so a comparison does not depend on the order in which the meta was sent. Expected lists
// must be sorted too: "_reusable" comes before "app" because '_' is less than 'a' in ASCII.
std::vector<std::vector<std::string>> InitMeta(const rapidjson::Value& init)
{
    std::vector<std::vector<std::string>> result;
    for (const auto& item : init["meta"].GetArray()) {
        result.push_back({item[0].GetString(), item[1].GetString()});
    }
    std::sort(result.begin(), result.end());
    return result;
}
}

TEST(TClientSession, NumbersAfterTheAgentsLastAndPresentsItsSessionAgain)
{
    TFixture f;
    f.Agent.Start(R"({"first_last_seq_no": 41})");
    auto parameters = f.Parameters();
    parameters.SetSharedSecretKey("local secret");
    auto client = MakeClient(parameters);
    auto session = client->CreateSession(f.Session().SetMeta({{"app", "test"}}));
    const TInstant before = TInstant::Now();
    session->Send(Text("first"));
    // The first message must be journaled before the agent is killed; otherwise the numbers and
    // the session id checked below would not come from two separate runs.
    ASSERT_TRUE(f.Agent.WaitFor([](const rapidjson::Document& s) { return s["journaled"].GetInt() == 1; }));
    const auto first = f.Agent.Stats();
    const auto& init = first["inits"][0];
    EXPECT_EQ(std::string(init["session_id"].GetString()), "");
    EXPECT_EQ(std::string(init["secret"].GetString()), "local secret");
    // The test gave only "app"; the client added "_reusable" with the value "true".
    EXPECT_EQ(InitMeta(init), (std::vector<std::vector<std::string>>{{"_reusable", "true"}, {"app", "test"}}));
    f.Agent.Kill();
    f.Agent.Start();
    session->Send(Text("second"));
    // Close waits up to 30 seconds for delivery, so the journal read next includes the message
    // sent across the restart.
    session->Close(TDuration::Seconds(30));

    const auto journal = f.Agent.Journal();
    ASSERT_EQ(journal.size(), 2u);
    // The agent reported 41 as its last number, so numbering starts at 42. The restarted agent is
    // given no such option, and the session still goes on to 43.
    EXPECT_EQ(journal[0].SeqNo, 42u);
    EXPECT_EQ(journal[1].SeqNo, 43u);
    // Without a timestamp the message carries the time of Send.
    EXPECT_GE(journal[0].Timestamp, before.MicroSeconds());
    EXPECT_LE(journal[0].Timestamp, TInstant::Now().MicroSeconds());

    // After the restart the session presents the id the agent gave it.
    const auto stats = f.Agent.Stats();
    const auto& inits = stats["inits"].GetArray();
    ASSERT_GE(inits.Size(), 1u);
    EXPECT_EQ(std::string(inits[0]["session_id"].GetString()), journal[0].Session);
    EXPECT_EQ(journal[1].Session, journal[0].Session);
}

// A "_reusable" given by the caller keeps its value, and the client adds no second entry.
TEST(TClientSession, ReusableMetaIsSentAsGiven)
{
    TFixture f;
    f.Agent.Start();
    auto client = MakeClient(f.Parameters());
    auto session = client->CreateSession(f.Session().SetMeta({{"_reusable", "no"}}));
    session->Send(Text("x"));
    session->Close(TDuration::Seconds(30));
    const auto stats = f.Agent.Stats();
    EXPECT_EQ(InitMeta(stats["inits"][0]), (std::vector<std::vector<std::string>>{{"_reusable", "no"}}));
}

TEST(TClientSession, SendLimits)
{
    TFixture f;
    // Without acknowledgements the first accepted message occupies the whole 100-byte bound until
    // the restart below.
    f.Agent.Start(R"({"no_ack": true})");
    auto parameters = f.Parameters();
    parameters.SetGrpcMaxMessageSize(100);
    auto client = MakeClient(parameters);
    auto sessionParameters = f.Session();
    sessionParameters.MaxInflightBytes = 100;
    auto session = client->CreateSession(sessionParameters);
    auto& c = *f.Counters;

    // 92 payload bytes + 8: exactly the limit.
    session->Send(Text(TString(92, 'a')));
    EXPECT_EQ(c.InflightMessages.Val(), 1);
    // 93 + 8 = 101, one byte over the limit.
    session->Send(Text(TString(93, 'b')));
    EXPECT_EQ(c.DroppedMessages.Val(), 1);
    EXPECT_EQ(f.Lines->CountContaining("message size [101] is greater than max grpc message size [100], message dropped"), 1u);
    // A message whose meta is not UTF-8.
    TClientMessage bad = Text("c");
    // Meta is optional and has to be constructed before it is dereferenced. The byte 0xFF cannot
    // occur in UTF-8.
    bad.Meta.ConstructInPlace();
    (*bad.Meta)["k"] = "\xFF";
    session->Send(std::move(bad));
    EXPECT_EQ(f.Lines->CountContaining("message meta contains non UTF-8 characters, message dropped"), 1u);
    // The in-flight bound: nothing is acknowledged, so the room stays taken.
    session->Send(Text(TString(52, 'd')));
    // 52 + 8 = 60 bytes, which do not fit beside the 100 already in flight.
    EXPECT_EQ(f.Lines->CountContaining("max inflight of [100] bytes reached, [60] bytes dropped"), 1u);
    // Four calls of Send: 'a' was accepted, while 'b', "c" and 'd' were dropped, each counted as
    // an error as well. Dropped messages leave the in-flight counters alone.
    EXPECT_EQ(c.ReceivedMessages.Val(), 4);
    EXPECT_EQ(c.DroppedMessages.Val(), 3);
    EXPECT_EQ(c.ErrorsCount.Val(), 3);
    EXPECT_EQ(c.InflightMessages.Val(), 1);
    EXPECT_EQ(c.InflightBytes.Val(), 100);

    // Once acknowledged (here by the last number of a restarted agent), the room is free.
    f.Agent.Kill();
    f.Agent.Start();
    // The counter changes on another thread, so it is polled. The deadline turns a lost
    // acknowledgement into a failed check instead of a hang.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (c.InflightMessages.Val() != 0 && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    EXPECT_EQ(c.AcknowledgedMessages.Val(), 1);
    session->Send(Text(TString(1, 'e')));
    // Closing starts here, but 'e' was accepted before it and is still delivered. "late" comes
    // after it and is dropped: 4 + 8 = 12 bytes.
    auto closed = session->CloseAsync(TInstant::Now() + TDuration::Seconds(30));
    session->Send(Text("late"));
    EXPECT_EQ(f.Lines->CountContaining("session is closing, message dropped, [12] bytes"), 1u);
    closed.Wait();
    // On a closed session the future is ready at once, even with a deadline long past.
    EXPECT_TRUE(session->CloseAsync(TInstant::Zero()).HasValue());
    session->Send(Text("later"));
    // The shorter text matches the lines of both "late" and "later".
    EXPECT_EQ(f.Lines->CountContaining("session is closing, message dropped"), 2u);
    EXPECT_EQ(c.InflightMessages.Val(), 0);
    EXPECT_EQ(c.InflightBytes.Val(), 0);
    // Just 'a' and 'e', with 'a' present once although it was acknowledged only after the restart.
    EXPECT_EQ(f.Agent.Journal().size(), 2u);
}

TEST(TClientSession, BadParameters)
{
    TFixture f;
    auto client = MakeClient(f.Parameters());
    try {
        // 0xC3 opens a two-byte UTF-8 sequence, and here the second byte is absent.
        client->CreateSession(f.Session().SetMeta({{"k", "\xC3"}}));
        FAIL();
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "session meta contains non UTF-8 characters");
    }
    auto parameters = f.Parameters();
    parameters.EnableForkSupport = true;
    // Fork support is refused by a process whose gRPC started already; the check on the
    // session id does not depend on it.
    auto forking = MakeClient(parameters);
    EXPECT_THROW(forking->CreateSession(f.Session().SetSessionId("given")), kexception);

    auto limited = f.Parameters();
    limited.LogRateLimitBytes = 1;
    EXPECT_THROW(MakeClient(limited), kexception);
}

TEST(TClient, LoggerNamesAndTheSecretsDestination)
{
    TFixture f;
    auto parameters = f.Parameters();
    auto first = MakeClient(parameters);
    auto second = MakeClient(parameters);
    auto a = second->CreateSession(f.Session());
    auto b = second->CreateSession(f.Session());
    // A zero deadline closes without waiting; no agent was started that could take anything.
    a->Close(TInstant::Zero());
    b->Close(TInstant::Zero());
    std::set<std::string> scopes;
    // Group 2 is the whole name, such as md_3 or md_3/1; the optional tail marks a session.
    const std::regex scope(R"( (INFO|DEBUG|ERROR|WARNING) (md_\d+(/\d+)?) )");
    for (const auto& line : f.Lines->Texts()) {
        std::smatch m;
        if (std::regex_search(line, m, scope)) {
            scopes.insert(m[2]);
        }
    }
    // Consecutive client numbers; sessions numbered within their client.
    ASSERT_GE(scopes.size(), 4u);
    std::vector<int> clients;
    for (const auto& s : scopes) {
        // No slash means a client; substr(3) skips "md_".
        if (s.find('/') == std::string::npos) {
            clients.push_back(std::stoi(s.substr(3)));
        }
    }
    ASSERT_EQ(clients.size(), 2u);
    // The set orders names as text, with md_10 before md_9, so the numbers are sorted again as
    // integers.
    std::sort(clients.begin(), clients.end());
    EXPECT_EQ(clients[1], clients[0] + 1);
    EXPECT_TRUE(scopes.count("md_" + std::to_string(clients[1]) + "/0"));
    EXPECT_TRUE(scopes.count("md_" + std::to_string(clients[1]) + "/1"));

    // A remote address without TLS does not get the secret.
    TClientParameters remote("dns:///agent.example.com:1");
    remote.SetLog(f.Log);
    remote.SetSharedSecretKey("secret");
    auto far = MakeClient(remote);
    EXPECT_EQ(f.Lines->CountContaining("the shared secret key is not sent to [dns:///agent.example.com:1]"), 1u);
    for (const auto& line : f.Lines->Texts()) {
        // Log messages put values in brackets, so a printed key would end in "secret]". The
        // warning's own words do not contain that text.
        EXPECT_EQ(line.find("secret]"), std::string::npos) << line;
    }
}
