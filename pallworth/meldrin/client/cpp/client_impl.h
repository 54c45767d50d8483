#pragma once

// The implementation of the client: TClient (channel, stub, completion-queue host,
// diagnostics, registry of sessions, fork hooks), TForkProtector (the process's fork
// handlers), TClientSession (the queue of messages, batching, acknowledgements,
// reconnects, close) and TGrpcCall (one bidirectional stream of a session).
//
// Threads: application threads call Send, CloseAsync and the destructors; everything
// else of a session and its stream runs on the client's completion-queue thread, one
// event at a time, without locks. A session's Lock guards what both sides touch.
// Lock order: the protector's Lock, then a client's Lock, then a session's Lock. A
// session that starts (holding its own Lock) only tries the client's Lock and lets its
// own go while the client's is held elsewhere, so a fork that holds the client's Lock
// and waits for the session's never waits forever.

#include "client.h"
#include "client_states.h"
#include "request_weighing.h"

#include <pallworth/meldrin/common/grpc/grpc_io.h>
#include <pallworth/meldrin/common/util/async_joiner.h>
#include <pallworth/meldrin/common/util/logger.h>
#include <pallworth/meldrin/plugins/grpc_input/proto/meldrin.grpc.pb.h>
#include <pallworth/meldrin/plugins/grpc_input/proto/meldrin.pb.h>

#include <util/generic/vector.h>
#include <util/system/mutex.h>
#include <util/system/spinlock.h>

#include <grpcpp/channel.h>
#include <grpcpp/client_context.h>
#include <grpcpp/impl/codegen/grpc_library.h>

#include <atomic>
#include <deque>
#include <memory>
#include <variant>

namespace NMeldrin::NPrivate {
class TClient;
class TClientSession;

// Whether the shared secret may go to this address: unix sockets and loopback hosts in
// the clear, any address over TLS.
bool IsLocalAddress(const TString& uri);
// The gRPC target of a URI with the TLS prefix removed.
TString GrpcTarget(const TString& uri, bool* tls = nullptr);

// The library's first call into gRPC, once per process; with forkSupport it first sets
// GRPC_ENABLE_FORK_SUPPORT. Whether gRPC's fork support is on.
bool StartGrpc(bool forkSupport);

std::shared_ptr<grpc::Channel> CreateChannel(const TString& uri);
void AddMeta(NMeldrinProto::Request_Initialize& request, const TString& name, const TString& value);

class TForkProtector
{
public:
    explicit TForkProtector(bool enabled);
    ~TForkProtector();

    // The protector, made when asked and absent.
    static std::shared_ptr<TForkProtector> Get(bool create);

    void Register(TClient& client);
    void Unregister(TClient& client);
    bool IsEnabled() const noexcept
    {
        return Enabled;
    }

    static void PreFork();
    static void PostForkParent();
    static void PostForkChild();

private:
    TVector<TClient*> Clients;
    grpc::GrpcLibraryCodegen GrpcLibrary{true};
    const bool Enabled;
    TAdaptiveLock Lock;

    static std::weak_ptr<TForkProtector> Instance;
    static TMutex InstanceLock;
    static bool SubscribedToForks;
    // The protector whose Lock the forking thread holds between the hooks.
    static std::shared_ptr<TForkProtector> Forking;
};

class TClient : public IClient
{
public:
    TClient(const TClientParameters& parameters, std::shared_ptr<TForkProtector> forkProtector);
    ~TClient() override;

    TIntrusivePtr<IClientSession> CreateSession(const TSessionParameters& parameters) override;
    void StartTracing(ELogPriority priority) override;
    void FinishTracing() override;

    const TClientParameters& GetParameters() const noexcept
    {
        return Parameters;
    }
    const TIntrusivePtr<TClientCounters>& GetCounters() const noexcept
    {
        return Counters;
    }
    // Valid while the client is started.
    NMeldrinProto::MeldrinService::Stub& GetStub() noexcept
    {
        return *Stub;
    }
    grpc::CompletionQueue& GetCompletionQueue() noexcept
    {
        return ActiveCompletionQueue->GetCompletionQueue();
    }
    bool SendsSharedSecret() const noexcept
    {
        return SendSharedSecret;
    }

    void EnsureStarted();
    // EnsureStarted unless the Lock is held elsewhere (then false).
    bool TryEnsureStarted();
    void RegisterSession(TClientSession* session);
    void UnregisterSession(TClientSession* session);
    TScopeLogger CreateSessionLogger();

    void PreFork();
    void PostForkParent();
    void PostForkChild();

    static std::atomic<size_t> Id;

private:
    void StartNoLock();
    void StopNoLock();

    TClientParameters Parameters;
    std::shared_ptr<TForkProtector> ForkProtector;
    TIntrusivePtr<TClientCounters> Counters;
    TLog Log;
    TLogger MainLogger;
    TScopeLogger Logger;
    bool SendSharedSecret;
    std::shared_ptr<grpc::Channel> Channel;
    std::unique_ptr<NMeldrinProto::MeldrinService::Stub> Stub;
    THolder<TGrpcCompletionQueueHost> ActiveCompletionQueue;
    std::atomic<size_t> SessionLogLabel = 0;
    TVector<TClientSession*> ActiveSessions;
    bool Started = false;
    bool Destroyed = false;
    TAdaptiveLock Lock;
};

class TGrpcCall;

class TClientSession : public IClientSession
{
public:
    struct TMessageReceivedEvent
    {
        TClientMessage Message;
        size_t Size;
    };
    struct TCloseRequestedEvent
    {
        TInstant Deadline;
    };
    using TEvent = std::variant<TCloseRequestedEvent, TMessageReceivedEvent>;

    struct TPendingMessage
    {
        TClientMessage Message;
        size_t Size;
        bool Skipped = false;
    };

    // Fills one data batch from consecutive queued messages within the raw payload
    // limit and the serialized size limit, checking each message on the size model
    // before it is copied into the request.
    class TRequestBuilder
    {
    public:
        struct TAddResult
        {
            bool LimitExceeded;
            size_t NewRequestPayloadSize;
            size_t NewSerializedRequestSize;
        };

        TRequestBuilder(NMeldrinProto::Request& target, size_t requestPayloadLimitBytes,
            TMaybe<size_t> serializedRequestLimitBytes);

        TAddResult TryAddMessage(const TPendingMessage& message, uint64_t seqNo);
        // Only while the request is still empty: a new model, sizes 0.
        void ResetCounters();

        size_t GetSerializedRequestSize() const noexcept
        {
            return SerializedRequestSize;
        }
        size_t GetRequestPayloadSize() const noexcept
        {
            return RequestPayloadSize;
        }

    private:
        struct TMetaItemBuilder
        {
            size_t ItemIndex;
            size_t NextMessageIndex;
        };

        NMeldrinProto::Request& Target;
        TMaybe<TRequest> Counters;
        THashMap<TString, TMetaItemBuilder> MetaItems;
        size_t RequestPayloadSize = 0;
        size_t RequestPayloadLimitBytes;
        size_t SerializedRequestSize = 0;
        TMaybe<size_t> SerializedRequestLimitBytes;
        bool CountersInvalid = false;
    };

    TClientSession(const TIntrusivePtr<TClient>& client, const TSessionParameters& parameters);
    ~TClientSession() override;

    void Send(TClientMessage&& message) override;
    NThreading::TFuture<void> CloseAsync(TInstant deadline) override;

    // Completion-queue side.
    void MakeGrpcCall();
    void Poll();
    void BeginClose(TInstant deadline);
    void DoClose();
    void PrepareInitializeRequest(NMeldrinProto::Request& request);
    void SetAgentMaxReceiveMessage(size_t size);
    void OnGrpcCallInitialized(const TString& sessionId, uint64_t lastSeqNo);
    void Acknowledge(uint64_t seqNo);
    void PrepareWriteBatchRequest(NMeldrinProto::Request& request);
    void OnGrpcCallFinished();

    TClient& GetClient() noexcept
    {
        return *Client;
    }
    const TScopeLogger& GetLogger() const noexcept
    {
        return Logger;
    }
    TClientSessionCounters& GetCounters() noexcept
    {
        return *Counters;
    }
    TAsyncJoiner& GetAsyncJoiner() noexcept
    {
        return AsyncJoiner;
    }

    // Fork hooks, on the forking thread, with the client's Lock held.
    NThreading::TFuture<void> PreFork();
    void PostForkParent();
    void PostForkChild();

private:
    // Lock held. mayYieldLock: the Lock may be let go while the client's Lock is busy.
    void DoStart(bool mayYieldLock);
    std::pair<size_t, size_t> PurgeWriteQueue();
    // Drops the message events of `events` (counted, their bytes released).
    void DropEvents(TVector<TEvent>& events);
    void Drop(size_t size);
    uint64_t HighestKnownSeqNo() const noexcept;

    // Guards: "Lock" is this session's Lock; "queue thread" is the client's
    // completion-queue thread, which runs the session's timers, notification and stream
    // one event at a time. DoStart (under Lock, on the starting thread) also resets
    // queue-thread fields: it runs only while no completion-queue work of the session is
    // pending. The fork hooks run under Lock while the client's queue is stopped.

    // Thread-safe; counts the queue operations and streams that refer to the session.
    TAsyncJoiner AsyncJoiner;
    // Set at construction.
    TIntrusivePtr<TClient> Client;
    // Set at construction.
    TMaybe<TString> ConfiguredSessionId;
    // Queue thread; cleared by the child's fork hook.
    TMaybe<TString> SessionId;
    // Set at construction.
    TMaybe<THashMap<TString, TString>> Meta;
    // Set at construction; the logger is thread-safe.
    TScopeLogger Logger;
    // Queue thread; DoStart reopens it.
    ESessionCloseState CloseState = ESessionCloseState::Open;
    // Queue thread (the poller sets it); the fork hooks clear it.
    bool ForkStopped = false;
    // Lock.
    bool Started = false;
    // Replaced by DoStart (Lock); fulfilled on the queue thread (DoClose) or by PreFork;
    // the promise itself is thread-safe.
    NThreading::TPromise<void> ClosePromise;
    // Queue thread.
    TIntrusivePtr<TGrpcCall> ActiveGrpcCall;
    // Queue thread, and the fork hooks.
    std::deque<TPendingMessage> WriteQueue;
    // Queue thread, and the child's fork hook.
    size_t QueueFrontIndex = 0;
    // Queue thread, and the child's fork hook.
    size_t NextWriteIndex = 0;
    // Queue thread, and the child's fork hook.
    TMaybe<uint64_t> AckSeqNo;
    // The highest sequence number written on a stream or passed over as too large;
    // acknowledgements beyond it are not taken as delivery. Queue thread, and the
    // child's fork hook.
    TMaybe<uint64_t> HighestSentSeqNo;
    // Lock.
    TInstant LastEventsTime;
    // Set at construction; the counters are atomic.
    TIntrusivePtr<TClientSessionCounters> Counters;
    // Each timer: made by DoStart (Lock); set and cancelled on the queue thread.
    THolder<TGrpcTimer> MakeGrpcCallTimer;
    THolder<TGrpcTimer> ForceCloseTimer;
    THolder<TGrpcTimer> PollTimer;
    // Queue thread, and the fork hooks.
    size_t GrpcInflightMessages = 0;
    // Queue thread, and the fork hooks.
    size_t GrpcInflightBytes = 0;
    // Atomic; Send reads it under Lock for the limit check.
    std::atomic<size_t> InflightBytes = 0;
    // Lock.
    bool CloseRequested = false;
    // Lock.
    size_t UnpolledBytes = 0;
    // Lock.
    bool PollerStopped = true;
    // Made by DoStart (Lock); triggered from any thread.
    THolder<TGrpcNotification> EventNotification;
    // Lock: at most one wake-up pending.
    bool EventNotificationTriggered = false;
    // Lock; filled by application threads.
    TVector<TEvent> Events;
    // Queue thread (swapped with Events under Lock), and the child's fork hook.
    TVector<TEvent> ProcessingEvents;
    // Atomic: set by PreFork, read by the poller while it spins for Lock.
    std::atomic<bool> ForkInProgress = false;
    // Lock. Set by the destructor once closed: the fork hooks leave the session alone.
    bool Destroying = false;
    // The session's lock: guards the fields marked "Lock" above.
    TAdaptiveLock Lock;
    // Set at construction.
    size_t MaxInflightBytes;
    // Queue thread.
    TMaybe<size_t> AgentMaxReceiveMessage;
};

class TGrpcCall : public TAtomicRefCount<TGrpcCall>
{
public:
    explicit TGrpcCall(TClientSession& session);
    ~TGrpcCall();

    void Start();
    void BeginClose(bool force);
    void Poison();
    void NotifyMessageAdded();

    bool Initialized() const noexcept
    {
        return Initialized_;
    }
    bool ReuseSessions() const noexcept
    {
        return ReuseSessions_;
    }

private:
    void EndAccept(EIOStatus status);
    void EndRead(EIOStatus status);
    void EndWrite(EIOStatus status);
    void EndWritesDone(EIOStatus status);
    void EndFinish(EIOStatus status);

    void BeginRead();
    void BeginWrite();
    void BeginWritesDone();
    void ScheduleWrite();
    void EnsureFinishStarted();
    bool CheckHasError(EIOStatus status, const char* where);
    void SetError(const TString& message);
    void ScheduleFinishOnError();

    // Everything below is the client's completion-queue thread's: the session's calls
    // into the stream and the completion handlers run there, one at a time, without
    // locks. Only the reference count is shared (atomic).

    // How the stream failed: an operation or the agent's reply (Failed), or our forced
    // close (Cancelled, a failure that is neither logged nor counted). Never goes back.
    enum class EFailure
    {
        None,
        Failed,
        Cancelled,
    };
    // The poison pill: asked for by the fork stop, then written as the last batch.
    enum class EPoison
    {
        None,
        Requested,
        PillSent,
    };

    // Set at construction; the session outlives the stream (AsyncJoinerToken).
    TClientSession& Session;
    // Set at construction; released with the stream.
    TIntrusivePtr<TAsyncJoiner> AsyncJoinerToken;
    // Set at construction; the completion queue holds a reference while an operation
    // is outstanding.
    THolder<IIOCallback> AcceptTag;
    THolder<IIOCallback> ReadTag;
    THolder<IIOCallback> WriteTag;
    THolder<IIOCallback> WritesDoneTag;
    THolder<IIOCallback> FinishTag;
    // Set at construction; the logger is thread-safe.
    TScopeLogger Logger;
    // Queue thread.
    EWriteState Write = EWriteState::Created;
    // Queue thread.
    EReadState Read = EReadState::Idle;
    // Queue thread.
    EFinishState Finish = EFinishState::NotStarted;
    // Queue thread.
    EFailure Failure = EFailure::None;
    // Queue thread.
    EPoison Poisoning = EPoison::None;
    // Queue thread: the agent's initialized reply was handled; stays set after a
    // later failure.
    bool Initialized_ = false;
    // Queue thread: an orderly close was asked for; the writes run dry, then the
    // half-close.
    bool FinishRequested = false;
    // Queue thread: the agent's initial metadata allows session reuse.
    bool ReuseSessions_ = false;
    // Queue thread: filled by the Finish operation, read by EndFinish.
    grpc::Status FinishStatus;
    // Set up at construction; queue thread after (initial metadata, cancel).
    grpc::ClientContext Context;
    // Made by Start on the queue thread.
    std::unique_ptr<grpc::ClientAsyncReaderWriter<NMeldrinProto::Request, NMeldrinProto::Response>> ReaderWriter;
    // Queue thread; owned by the outstanding write while Write is Writing.
    NMeldrinProto::Request Request;
    // Queue thread; owned by the outstanding read while Read is Pending.
    NMeldrinProto::Response Response;
};
}
