#pragma once

// The client of the local log-shipping agent. A client owns one gRPC channel to the
// agent, one completion-queue thread and its diagnostics; sessions created from it each
// deliver an ordered stream of messages over their own bidirectional stream, in
// numbered batches that the agent acknowledges, re-sending what is unacknowledged after
// reconnects.
//
//   auto client = NMeldrin::MakeClient(NMeldrin::TClientParameters("unix:/run/agent.sock")
//       .SetSharedSecretKey(secret));
//   auto session = client->CreateSession(NMeldrin::TSessionParameters().SetMeta({{"app", "x"}}));
//   session->Send({.Payload = "hello"});      // never blocks, never throws
//   session->Close(TDuration::Seconds(3));    // drain, then force at the deadline
//
// Send drops (logs and counts) what it cannot accept: a message above
// GrpcMaxMessageSize, meta that is not UTF-8, a session that is closing, a session whose
// accepted but unacknowledged bytes would exceed MaxInflightBytes. Only bad parameters
// throw. The shared secret is sent as it is to unix: and loopback addresses, and to an
// address that asks for TLS with the prefix "tls:" (the rest is the gRPC target);
// elsewhere it is not sent. With EnableForkSupport the client keeps working in both
// processes after fork(): pending messages stay with the parent, a child starts afresh.
//
// Clients and sessions are reference counted and may be used from any thread.

#include "counters.h"

#include <library/cpp/logger/log.h>
#include <library/cpp/threading/future/core/future.h>

#include <util/datetime/base.h>
#include <util/generic/hash.h>
#include <util/generic/maybe.h>
#include <util/generic/ptr.h>
#include <util/generic/refcount.h>
#include <util/generic/string.h>

#include <cstddef>

namespace NMeldrin {
struct TClientParameters
{
    static const TDuration DefaultGrpcSendDelay;

    explicit TClientParameters(const TString& uri);

    // The agent's gRPC target, handed to channel creation ("tls:" first: over TLS).
    TString Uri;
    TMaybe<TString> SharedSecretKey;
    // Per session: accepted, not yet acknowledged bytes (unless the session sets its own).
    size_t MaxInflightBytes = 10 << 20;
    // The client's own diagnostics; a copy of the global log by default.
    TLog Log;
    // Bytes per second of diagnostics; at least 2. Empty: no limit.
    TMaybe<size_t> LogRateLimitBytes;
    // Pause between the end of one stream and the start of the next.
    TDuration GrpcReconnectDelay = TDuration::MilliSeconds(50);
    // Period of a session's batching poller.
    TDuration GrpcSendDelay = DefaultGrpcSendDelay;
    bool EnableForkSupport = false;
    // The largest message a session accepts, and the bound on a batch's raw payload.
    size_t GrpcMaxMessageSize = 1 << 20;
    // How long a fork waits for a session whose stream cannot be stopped at once
    // (unacknowledged messages stay queued for after the fork).
    TDuration ForkCloseTimeout = TDuration::Seconds(3);
    // Null: the client makes its own over a new counter group.
    TIntrusivePtr<TClientCounters> Counters;

    TClientParameters& SetSharedSecretKey(const TString& key);
    TClientParameters& SetMaxInflightBytes(size_t bytes);
    TClientParameters& SetLog(const TLog& log);
    TClientParameters& SetGrpcReconnectDelay(TDuration delay);
    TClientParameters& SetEnableForkSupport(bool enable);
    TClientParameters& SetGrpcMaxMessageSize(size_t bytes);
};

struct TSessionParameters
{
    // The agent session to continue (not with fork support).
    TMaybe<TString> SessionId;
    // Sent when each stream opens; keys and values must be UTF-8.
    TMaybe<THashMap<TString, TString>> Meta;
    // Null: the client counters' default session counters.
    TIntrusivePtr<TClientSessionCounters> Counters;
    TMaybe<size_t> MaxInflightBytes;

    TSessionParameters& SetSessionId(const TString& id);
    TSessionParameters& SetMeta(const THashMap<TString, TString>& meta);
};

struct TClientMessage
{
    TString Payload;
    // Keys and values must be UTF-8.
    TMaybe<THashMap<TString, TString>> Meta;
    // Absent: the time of Send.
    TMaybe<TInstant> Timestamp;
};

// The accounted size of a message: payload + 8 + every meta key and value.
size_t SizeOf(const TClientMessage& message) noexcept;

class IClientSession : public TAtomicRefCount<IClientSession>
{
public:
    virtual ~IClientSession() = default;

    virtual void Send(TClientMessage&& message) = 0;
    // Ready when the session is closed. TInstant::Zero() forces at once,
    // TInstant::Max() never forces.
    virtual NThreading::TFuture<void> CloseAsync(TInstant deadline) = 0;

    void Close(TInstant deadline);
    void Close(TDuration timeout);
};

class IClient : public TAtomicRefCount<IClient>
{
public:
    virtual ~IClient() = default;

    // Throws std::runtime_error for session meta that is not UTF-8, and kexception for
    // a session id together with fork support.
    virtual TIntrusivePtr<IClientSession> CreateSession(const TSessionParameters& parameters) = 0;
    // Diagnostics and gRPC's own tracing to standard error at the priority, and back.
    virtual void StartTracing(ELogPriority priority);
    virtual void FinishTracing();
};

// Throws kexception for a log rate limit below 2 bytes per second.
TIntrusivePtr<IClient> MakeClient(const TClientParameters& parameters);
}
