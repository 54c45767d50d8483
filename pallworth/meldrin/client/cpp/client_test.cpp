/*
 * Checks the client's small building blocks without an agent: where the secret may go, how a
 * message is sized, how counter records share counters, which meta passes as UTF-8, and how a
 * state machine refuses a wrong step. The tests share no state of their own, so they do not depend
 * on their order. The last one lets a process die on purpose and has gtest match the message it
 * leaves.
 */
#include "client.h"
#include "client_impl.h"
#include "counters.h"
#include "helpers.h"

#include <library/cpp/logger/backend.h>

#include <util/generic/kexception.h>

#include <gtest/gtest.h>

using namespace NMeldrin;

TEST(TClientAddress, WhereTheSecretMayGo)
{
    const std::pair<const char*, bool> rows[] = {
        {"unix:/run/agent.sock", true},
        {"unix:///run/agent.sock", true},
        {"unix-abstract:agent", true},
        {"localhost:1234", true},
        {"LOCALHOST:1234", true},
        {"dns:///localhost:1234", true},
        {"dns:localhost:1234", true},
        {"127.0.0.1:80", true},
        {"127.255.0.9:80", true},
        {"ipv4:127.0.0.1:80,127.0.0.2:81", true},
        {"ipv4:127.0.0.1:80,10.0.0.1:81", false},
        {"[::1]:80", true},
        {"ipv6:[::1]:80", true},
        {"localhost", true},
        {"agent.example.com:80", false},
        {"dns://8.8.8.8/localhost:80", true},
        {"dns://localhost/agent.example.com:80", false},
        {"10.0.0.1:80", false},
        {"127.0.0.1.example.com:80", false},
        {"1270.0.0.1:80", false},
        {"localhost.evil:80", false},
        {"", false},
        {"tls:agent.example.com:443", false},
    };
    for (const auto& [uri, local] : rows) {
        EXPECT_EQ(NMeldrin::NPrivate::IsLocalAddress(uri), local) << uri;
    }
    // The flag is reused by both calls, so the second must write false over the true left by the
    // first.
    bool tls = false;
    EXPECT_EQ(NMeldrin::NPrivate::GrpcTarget("tls:agent.example.com:443", &tls), "agent.example.com:443");
    EXPECT_TRUE(tls);
    EXPECT_EQ(NMeldrin::NPrivate::GrpcTarget("unix:/x", &tls), "unix:/x");
    EXPECT_FALSE(tls);
}

TEST(TClientMessage, AccountedSize)
{
    // Five payload bytes and a fixed 8 make 13. An empty map adds nothing; the pair key/value then
    // adds 3 + 5 for 21, and the empty pair adds 0.
    TClientMessage m;
    m.Payload = "12345";
    EXPECT_EQ(SizeOf(m), 13u);
    m.Meta.ConstructInPlace();
    EXPECT_EQ(SizeOf(m), 13u);
    (*m.Meta)["key"] = "value";
    (*m.Meta)[""] = "";
    EXPECT_EQ(SizeOf(m), 21u);
}

TEST(TClientCounters, NamesAndSharing)
{
    auto group = MakeIntrusive<NMonitoring::TDynamicCounters>();
    TClientCounters first(group);
    TClientCounters second(group);
    EXPECT_EQ(&first.ActiveSessionsCount, &second.ActiveSessionsCount);
    EXPECT_EQ(&first.ClientLogDroppedBytes, group->GetCounter("ClientLogDroppedBytes").Get());
    EXPECT_TRUE(first.ClientLogDroppedBytes.ForDerivative());
    EXPECT_FALSE(first.ActiveSessionsCount.ForDerivative());

    auto a = first.GetDefaultSessionCounters();
    auto b = second.GetDefaultSessionCounters();
    EXPECT_EQ(&a->ErrorsCount, &b->ErrorsCount);
    auto session = group->FindSubgroup("session", "default");
    ASSERT_TRUE(session);
    const std::pair<const char*, bool> names[] = {
        {"ReceivedMessages", true},
        {"ReceivedBytes", true},
        {"AcknowledgedMessages", true},
        {"AcknowledgedBytes", true},
        {"InflightMessages", false},
        {"InflightBytes", false},
        {"GrpcWriteBatchRequests", true},
        {"GrpcInflightMessages", false},
        {"GrpcInflightBytes", false},
        {"GrpcCalls", true},
        {"GrpcCallsInitialized", true},
        {"DroppedMessages", true},
        {"DroppedBytes", true},
        {"ErrorsCount", true},
    };
    // Compared before the loop, because GetCounter makes a counter that is missing. A counter
    // added without a row here fails on the size.
    EXPECT_EQ(session->ReadSnapshot().size(), std::size(names));
    for (const auto& [name, derivative] : names) {
        EXPECT_EQ(session->GetCounter(name)->ForDerivative(), derivative) << name;
    }
}

TEST(IsUtf8, MetaMaps)
{
    EXPECT_TRUE(NMeldrin::NPrivate::IsUtf8(THashMap<TString, TString>()));
    EXPECT_TRUE(NMeldrin::NPrivate::IsUtf8(THashMap<TString, TString>{{"", ""}}));
    EXPECT_TRUE(NMeldrin::NPrivate::IsUtf8(THashMap<TString, TString>{{"ключ", "значение"}}));
    // 0xFF occurs nowhere in UTF-8, and 0xC3 opens a two-byte character that is cut off here. One
    // bad string is a value, the other a key.
    EXPECT_FALSE(NMeldrin::NPrivate::IsUtf8(THashMap<TString, TString>{{"k", "\xFF"}}));
    EXPECT_FALSE(NMeldrin::NPrivate::IsUtf8(THashMap<TString, TString>{{"\xC3", "v"}}));
}

TEST(MoveState, LeavesOnlyTheStatesNamed)
{
    using NMeldrin::NPrivate::EWriteState;
    using NMeldrin::NPrivate::MoveState;
    EWriteState write = EWriteState::Idle;
    MoveState("write", write, {EWriteState::Idle}, EWriteState::Writing);
    EXPECT_EQ(write, EWriteState::Writing);
    // Writing is the second of the allowed states, so the whole list has to be searched.
    MoveState("write", write, {EWriteState::Idle, EWriteState::Writing}, EWriteState::Idle);
    EXPECT_EQ(write, EWriteState::Idle);
    // A half-close while a write is outstanding is an order the stream cannot produce.
    // The check runs in a process of its own: other tests leave gRPC threads behind.
    write = EWriteState::Writing;
    EXPECT_DEATH(MoveState("write", write, {EWriteState::Idle}, EWriteState::HalfClosing),
        "write: unexpected transition Writing -> HalfClosing");
}
