#include "client_impl.h"
#include "helpers.h"

#include <util/string/cast.h>
#include <util/system/guard.h>
#include <util/system/kassert.h>
#include <util/system/spin_wait.h>

#include <algorithm>
#include <stdexcept>

namespace NMeldrin::NPrivate {
TClientSession::TClientSession(const TIntrusivePtr<TClient>& client, const TSessionParameters& parameters)
    : Client(client)
    , ConfiguredSessionId(parameters.SessionId)
    , SessionId(parameters.SessionId)
    , Meta(parameters.Meta)
    , Logger(client->CreateSessionLogger())
    , ClosePromise(NThreading::NewPromise())
    , Counters(parameters.Counters ? parameters.Counters : client->GetCounters()->GetDefaultSessionCounters())
    , MaxInflightBytes(parameters.MaxInflightBytes.GetOrElse(client->GetParameters().MaxInflightBytes))
{
    if (Meta.Defined() && !IsUtf8(*Meta)) {
        throw std::runtime_error("session meta contains non UTF-8 characters");
    }
    if (Client->GetParameters().EnableForkSupport && SessionId.Defined()) {
        kthrow kexception() << "explicit session id is not supported with forks";
    }
    Client->RegisterSession(this);
    TGuard<TAdaptiveLock> guard(Lock);
    DoStart(true);
}

TClientSession::~TClientSession()
{
    Close(TInstant::Zero());
    {
        TGuard<TAdaptiveLock> guard(Lock);
        Destroying = true;
    }
    AsyncJoiner.Join().Wait();
    Client->UnregisterSession(this);
    MD_LOG(Logger, TLOG_INFO, "destroyed");
}

void TClientSession::DoStart(bool mayYieldLock)
{
    K_VERIFY(!Started);
    MD_LOG(Logger, TLOG_INFO, "starting");
    if (mayYieldLock) {
        // The fork hooks take the client's Lock before this session's: while the
        // client's is held elsewhere, let this one go so that a fork can go on.
        TSpinWait spin;
        while (!Client->TryEnsureStarted()) {
            Lock.Release();
            spin.Sleep();
            Lock.Acquire();
            if (Started) {
                return;
            }
        }
    }
    grpc::CompletionQueue& queue = Client->GetCompletionQueue();
    MakeGrpcCallTimer = MakeHolder<TGrpcTimer>(queue, MakeIOCallback([this](EIOStatus status) {
        if (status == EIOStatus::Ok) {
            MakeGrpcCall();
        }
    },
                                                          &AsyncJoiner));
    ForceCloseTimer = MakeHolder<TGrpcTimer>(queue, MakeIOCallback([this](EIOStatus status) {
        if (status == EIOStatus::Ok) {
            MD_LOG(Logger, TLOG_INFO, "ForceCloseTimer");
            BeginClose(TInstant::Zero());
        }
    },
                                                        &AsyncJoiner));
    PollTimer = MakeHolder<TGrpcTimer>(queue, MakeIOCallback([this](EIOStatus status) {
        if (status == EIOStatus::Ok) {
            Poll();
        }
    },
                                                  &AsyncJoiner));
    EventNotification = MakeHolder<TGrpcNotification>(queue, MakeIOCallback([this](EIOStatus status) {
        K_VERIFY(status == EIOStatus::Ok);
        Poll();
    },
                                                                 &AsyncJoiner));
    // A first start, or a restart after the fork stop closed the session.
    MoveState("session close", CloseState, {ESessionCloseState::Open, ESessionCloseState::Closed},
        ESessionCloseState::Open);
    ClosePromise = NThreading::NewPromise();
    EventNotificationTriggered = false;
    LastEventsTime = TInstant::Now();
    PollerStopped = true;
    Client->GetCounters()->ActiveSessionsCount.Inc();
    MakeGrpcCallTimer->Set(TInstant::Now());
    MD_LOG(Logger, TLOG_INFO, "started, sessionId [%s]", ConfiguredSessionId.GetOrElse(TString()).c_str());
    Started = true;
}

void TClientSession::Drop(size_t size)
{
    Counters->DroppedMessages.Inc();
    Counters->DroppedBytes.Add(size);
    Counters->ErrorsCount.Inc();
}

void TClientSession::Send(TClientMessage&& message)
{
    const size_t size = SizeOf(message);
    Counters->ReceivedMessages.Inc();
    Counters->ReceivedBytes.Add(size);
    const size_t maxMessageSize = Client->GetParameters().GrpcMaxMessageSize;
    if (size > maxMessageSize) {
        MD_LOG(Logger, TLOG_ERR, "message size [%lu] is greater than max grpc message size [%lu], message dropped", size,
            maxMessageSize);
        Drop(size);
        return;
    }
    if (message.Meta.Defined() && !IsUtf8(*message.Meta)) {
        MD_LOG(Logger, TLOG_ERR, "message meta contains non UTF-8 characters, message dropped");
        Drop(size);
        return;
    }
    if (!message.Timestamp.Defined()) {
        message.Timestamp = TInstant::Now();
    }
    Counters->InflightMessages.Inc();
    Counters->InflightBytes.Add(size);

    Lock.Acquire();
    if (!Started) {
        DoStart(true);
    }
    if (CloseRequested) {
        Lock.Release();
        MD_LOG(Logger, TLOG_ERR, "session is closing, message dropped, [%lu] bytes", size);
        Counters->InflightMessages.Dec();
        Counters->InflightBytes.Sub(size);
        Drop(size);
        return;
    }
    if (InflightBytes.load() + size > MaxInflightBytes) {
        Lock.Release();
        MD_LOG(Logger, TLOG_ERR, "max inflight of [%lu] bytes reached, [%lu] bytes dropped", MaxInflightBytes, size);
        Counters->InflightMessages.Dec();
        Counters->InflightBytes.Sub(size);
        Drop(size);
        return;
    }
    InflightBytes.fetch_add(size);
    Events.emplace_back(TMessageReceivedEvent{std::move(message), size});
    UnpolledBytes += size;
    if ((PollerStopped || UnpolledBytes >= maxMessageSize) && !EventNotificationTriggered) {
        EventNotificationTriggered = true;
        EventNotification->Trigger();
    }
    Lock.Release();
}

NThreading::TFuture<void> TClientSession::CloseAsync(TInstant deadline)
{
    MD_LOG(Logger, TLOG_INFO, "close, deadline [%s]", ToString(deadline).c_str());
    TGuard<TAdaptiveLock> guard(Lock);
    if (ClosePromise.HasValue()) {
        return ClosePromise.GetFuture();
    }
    if (!Started) {
        return NThreading::MakeFuture();
    }
    CloseRequested = true;
    Events.emplace_back(TCloseRequestedEvent{deadline});
    if (!EventNotificationTriggered) {
        EventNotificationTriggered = true;
        EventNotification->Trigger();
    }
    return ClosePromise.GetFuture();
}

void TClientSession::Poll()
{
    if (ForkStopped) {
        return;
    }
    const TInstant now = TInstant::Now();
    const TDuration sendDelay = Client->GetParameters().GrpcSendDelay;

    // Never block on the Lock: a forking thread holds it while it waits for this
    // session to stop.
    TSpinWait spin;
    while (!Lock.TryAcquire()) {
        if (ForkInProgress.load()) {
            MD_LOG(Logger, TLOG_INFO, "poller 'fork in progress' signal received, stopping session");
            ForkStopped = true;
            // Bounded: a fork must not wait for an agent that does not answer. What is
            // still unacknowledged stays queued for after the fork.
            const TInstant deadline = TInstant::Now() + Client->GetParameters().ForkCloseTimeout;
            if (ActiveGrpcCall && ActiveGrpcCall->Initialized()) {
                if (ActiveGrpcCall->ReuseSessions()) {
                    ActiveGrpcCall->Poison();
                    BeginClose(deadline);
                } else {
                    BeginClose(TInstant::Zero());
                }
            } else {
                BeginClose(deadline);
            }
            return;
        }
        spin.Sleep();
    }
    const bool wasStopped = PollerStopped;
    if (!Events.empty()) {
        Events.swap(ProcessingEvents);
        UnpolledBytes = 0;
        LastEventsTime = now;
    }
    const bool active = sendDelay != TDuration::Zero() && !CloseRequested && now - LastEventsTime < sendDelay * 10;
    PollerStopped = !active;
    EventNotificationTriggered = false;
    Lock.Release();

    if (active) {
        PollTimer->Set(now + sendDelay);
    }
    if (wasStopped != !active) {
        MD_LOG(Logger, TLOG_DEBUG, "poller %s", active ? "started" : "stopped");
    }
    if (ProcessingEvents.empty()) {
        return;
    }
    size_t i = 0;
    bool added = false;
    for (; i < ProcessingEvents.size(); ++i) {
        auto* event = std::get_if<TMessageReceivedEvent>(&ProcessingEvents[i]);
        if (!event) {
            break;
        }
        K_VERIFY(CloseState == ESessionCloseState::Open);
        WriteQueue.push_back(TPendingMessage{std::move(event->Message), event->Size});
        added = true;
    }
    if (added && ActiveGrpcCall) {
        ActiveGrpcCall->NotifyMessageAdded();
    }
    for (; i < ProcessingEvents.size(); ++i) {
        BeginClose(std::get<TCloseRequestedEvent>(ProcessingEvents[i]).Deadline);
    }
    ProcessingEvents.clear();
}

void TClientSession::MakeGrpcCall()
{
    if (CloseState == ESessionCloseState::Closed) {
        MD_LOG(Logger, TLOG_INFO, "MakeGrpcCall, session already closed");
        return;
    }
    K_VERIFY(CloseState != ESessionCloseState::ClosingForced);
    K_VERIFY(!ActiveGrpcCall);
    ActiveGrpcCall = MakeIntrusive<TGrpcCall>(*this);
    ActiveGrpcCall->Start();
    Counters->GrpcCalls.Inc();
    if (CloseState == ESessionCloseState::Closing) {
        ActiveGrpcCall->BeginClose(false);
    }
}

void TClientSession::PrepareInitializeRequest(NMeldrinProto::Request& request)
{
    auto* initialize = request.mutable_initialize();
    if (SessionId.Defined()) {
        initialize->set_session_id(SessionId->data(), SessionId->size());
    }
    const auto& secret = Client->GetParameters().SharedSecretKey;
    if (secret.Defined() && Client->SendsSharedSecret()) {
        initialize->set_shared_secret_key(secret->data(), secret->size());
    }
    if (Meta.Defined()) {
        for (const auto& [name, value] : *Meta) {
            AddMeta(*initialize, name, value);
        }
    }
    if (!Meta.Defined() || Meta->find("_reusable") == Meta->end()) {
        AddMeta(*initialize, "_reusable", "true");
    }
}

void TClientSession::SetAgentMaxReceiveMessage(size_t size)
{
    AgentMaxReceiveMessage = size;
}

void TClientSession::OnGrpcCallInitialized(const TString& sessionId, uint64_t lastSeqNo)
{
    SessionId = sessionId;
    Acknowledge(lastSeqNo);
    NextWriteIndex = QueueFrontIndex;
    Counters->GrpcCallsInitialized.Inc();
    Counters->GrpcInflightMessages.Sub(GrpcInflightMessages);
    Counters->GrpcInflightBytes.Sub(GrpcInflightBytes);
    GrpcInflightMessages = 0;
    GrpcInflightBytes = 0;
    MD_LOG(Logger, TLOG_INFO, "grpc call initialized, session_id [%s], last_seq_no [%lu]", sessionId.c_str(), lastSeqNo);
}

uint64_t TClientSession::HighestKnownSeqNo() const noexcept
{
    return std::max(AckSeqNo.GetOrElse(0), HighestSentSeqNo.GetOrElse(0));
}

void TClientSession::Acknowledge(uint64_t seqNo)
{
    if (AckSeqNo.Defined() && seqNo > HighestKnownSeqNo()) {
        // Nothing numbered that high was ever sent: taking it as delivery would lose the
        // messages still in flight.
        Counters->ErrorsCount.Inc();
        MD_LOG(Logger, TLOG_ERR, "ack [%lu] is beyond the highest sent seq_no [%lu], ignored", seqNo,
            HighestKnownSeqNo());
        return;
    }
    size_t acknowledged = 0;
    size_t acknowledgedBytes = 0;
    size_t skipped = 0;
    size_t skippedBytes = 0;
    if (AckSeqNo.Defined()) {
        while (!WriteQueue.empty() && (*AckSeqNo < seqNo || WriteQueue.front().Skipped)) {
            const TPendingMessage& front = WriteQueue.front();
            if (front.Skipped) {
                ++skipped;
                skippedBytes += front.Size;
            } else {
                ++acknowledged;
                acknowledgedBytes += front.Size;
            }
            *AckSeqNo += 1;
            WriteQueue.pop_front();
            ++QueueFrontIndex;
        }
        NextWriteIndex = std::max(NextWriteIndex, QueueFrontIndex);
    }
    if (!AckSeqNo.Defined() || *AckSeqNo < seqNo) {
        AckSeqNo = seqNo;
    }
    Counters->AcknowledgedMessages.Add(acknowledged);
    Counters->AcknowledgedBytes.Add(acknowledgedBytes);
    Counters->InflightMessages.Sub(acknowledged + skipped);
    Counters->InflightBytes.Sub(acknowledgedBytes + skippedBytes);
    InflightBytes.fetch_sub(acknowledgedBytes + skippedBytes);
    // Messages acknowledged before this stream wrote them again are not in flight on it.
    const size_t grpcMessages = std::min(acknowledged, GrpcInflightMessages);
    const size_t grpcBytes = std::min(acknowledgedBytes, GrpcInflightBytes);
    Counters->GrpcInflightMessages.Sub(grpcMessages);
    Counters->GrpcInflightBytes.Sub(grpcBytes);
    GrpcInflightMessages -= grpcMessages;
    GrpcInflightBytes -= grpcBytes;
    MD_LOG(Logger, TLOG_DEBUG, "ack [%lu], [%lu] messages, [%lu] bytes", seqNo, acknowledged, acknowledgedBytes);
}

void TClientSession::PrepareWriteBatchRequest(NMeldrinProto::Request& target)
{
    K_VERIFY(AckSeqNo.Defined());
    const size_t maxMessageSize = Client->GetParameters().GrpcMaxMessageSize;
    TRequestBuilder requestBuilder(target, maxMessageSize, AgentMaxReceiveMessage);
    size_t count = 0;
    uint64_t firstSeqNo = 0;
    uint64_t lastSeqNo = 0;
    for (size_t i = NextWriteIndex - QueueFrontIndex; i < WriteQueue.size(); i = NextWriteIndex - QueueFrontIndex) {
        TPendingMessage& message = WriteQueue[i];
        const uint64_t seqNo = *AckSeqNo + i + 1;
        if (message.Skipped) {
            ++NextWriteIndex;
            continue;
        }
        const auto result = requestBuilder.TryAddMessage(message, seqNo);
        if (result.LimitExceeded) {
            if (target.data_batch().seq_no_size() == 0) {
                MD_LOG(Logger, TLOG_ERR, "single serialized message is too large [%lu] > [%lu], dropping it",
                    result.NewSerializedRequestSize, AgentMaxReceiveMessage.GetOrElse(0));
                message.Skipped = true;
                Drop(message.Size);
                ++NextWriteIndex;
                HighestSentSeqNo = std::max(HighestSentSeqNo.GetOrElse(0), seqNo);
                requestBuilder.ResetCounters();
                continue;
            }
            MD_LOG(Logger, TLOG_DEBUG,
                "batch limit exceeded: [%lu] > [%lu] (limit for serialized batch)OR [%lu] > [%lu] (limit for raw batch)",
                result.NewSerializedRequestSize, AgentMaxReceiveMessage.GetOrElse(0), result.NewRequestPayloadSize,
                maxMessageSize);
            break;
        }
        ++NextWriteIndex;
        HighestSentSeqNo = std::max(HighestSentSeqNo.GetOrElse(0), seqNo);
        if (count++ == 0) {
            firstSeqNo = seqNo;
        }
        lastSeqNo = seqNo;
    }
    if (count == 0) {
        return;
    }
    // Ranges and sizes only: payloads stay out of the report.
    K_VERIFY(requestBuilder.GetSerializedRequestSize() == target.ByteSizeLong(),
        " failed to calculate size for batch of [%lu] messages, seq_no [%lu..%lu], payload [%lu] bytes, "
        "estimated [%lu] bytes, serialized [%lu] bytes",
        count, firstSeqNo, lastSeqNo, requestBuilder.GetRequestPayloadSize(), requestBuilder.GetSerializedRequestSize(),
        target.ByteSizeLong());
    const size_t payloadSize = requestBuilder.GetRequestPayloadSize();
    GrpcInflightMessages += count;
    GrpcInflightBytes += payloadSize;
    MD_LOG(Logger, TLOG_DEBUG, "new write batch, [%lu] messages, [%lu] bytes, first seq_no [%lu], serialized size [%lu]",
        count, payloadSize, firstSeqNo, requestBuilder.GetSerializedRequestSize());
    Counters->GrpcWriteBatchRequests.Inc();
    Counters->GrpcInflightMessages.Add(count);
    Counters->GrpcInflightBytes.Add(payloadSize);
}

void TClientSession::OnGrpcCallFinished()
{
    K_VERIFY(CloseState != ESessionCloseState::Closed);
    K_VERIFY(ActiveGrpcCall);
    ActiveGrpcCall.Drop();
    if (CloseState == ESessionCloseState::ClosingForced ||
        (CloseState == ESessionCloseState::Closing && WriteQueue.empty())) {
        DoClose();
        return;
    }
    const TInstant next = TInstant::Now() + Client->GetParameters().GrpcReconnectDelay;
    MakeGrpcCallTimer->Set(next);
    MD_LOG(Logger, TLOG_INFO, "grpc call delayed until [%s]", ToString(next).c_str());
}

void TClientSession::BeginClose(TInstant deadline)
{
    if (CloseState == ESessionCloseState::Closed) {
        return;
    }
    if (CloseState == ESessionCloseState::Open) {
        MoveState("session close", CloseState, {ESessionCloseState::Open}, ESessionCloseState::Closing);
        MD_LOG(Logger, TLOG_INFO, "close started");
    }
    const bool forced = deadline == TInstant::Zero();
    if (forced && CloseState == ESessionCloseState::Closing) {
        MoveState("session close", CloseState, {ESessionCloseState::Closing}, ESessionCloseState::ClosingForced);
        MD_LOG(Logger, TLOG_INFO, "forced close started");
    }
    const bool forcedClose = CloseState == ESessionCloseState::ClosingForced;
    if (!ActiveGrpcCall && (forcedClose || WriteQueue.empty())) {
        DoClose();
        return;
    }
    if (!forced && deadline != TInstant::Max()) {
        ForceCloseTimer->Set(deadline);
    }
    if (ActiveGrpcCall) {
        ActiveGrpcCall->BeginClose(forcedClose);
    }
}

void TClientSession::DoClose()
{
    MoveState("session close", CloseState, {ESessionCloseState::Closing, ESessionCloseState::ClosingForced},
        ESessionCloseState::Closed);
    K_VERIFY(!ClosePromise.HasValue());
    MakeGrpcCallTimer->Cancel();
    ForceCloseTimer->Cancel();
    PollTimer->Cancel();
    if (!ForkStopped && !WriteQueue.empty()) {
        const auto [count, bytes] = PurgeWriteQueue();
        Counters->ErrorsCount.Inc();
        MD_LOG(Logger, TLOG_ERR, "DoClose, dropped [%lu] messages, [%lu] bytes", count, bytes);
    }
    Client->GetCounters()->ActiveSessionsCount.Dec();
    ClosePromise.SetValue();
    MD_LOG(Logger, TLOG_INFO, "session closed");
}

std::pair<size_t, size_t> TClientSession::PurgeWriteQueue()
{
    size_t count = WriteQueue.size();
    size_t bytes = 0;
    for (const auto& message : WriteQueue) {
        bytes += message.Size;
    }
    Counters->DroppedMessages.Add(count);
    Counters->DroppedBytes.Add(bytes);
    Counters->InflightMessages.Sub(count);
    Counters->InflightBytes.Sub(bytes);
    Counters->GrpcInflightMessages.Sub(GrpcInflightMessages);
    Counters->GrpcInflightBytes.Sub(GrpcInflightBytes);
    GrpcInflightMessages = 0;
    GrpcInflightBytes = 0;
    InflightBytes.fetch_sub(bytes);
    WriteQueue.clear();
    return {count, bytes};
}

void TClientSession::DropEvents(TVector<TEvent>& events)
{
    size_t count = 0;
    size_t bytes = 0;
    for (const auto& event : events) {
        if (const auto* message = std::get_if<TMessageReceivedEvent>(&event)) {
            ++count;
            bytes += message->Size;
        }
    }
    Counters->DroppedMessages.Add(count);
    Counters->DroppedBytes.Add(bytes);
    Counters->InflightMessages.Sub(count);
    Counters->InflightBytes.Sub(bytes);
    InflightBytes.fetch_sub(bytes);
    events.clear();
}

NThreading::TFuture<void> TClientSession::PreFork()
{
    MD_LOG(Logger, TLOG_INFO, "pre fork started");
    Lock.Acquire();
    if (Destroying) {
        return NThreading::MakeFuture();
    }
    if (Started) {
        MD_LOG(Logger, TLOG_INFO, "triggering event notification");
        if (!EventNotificationTriggered) {
            EventNotificationTriggered = true;
            EventNotification->Trigger();
        }
    }
    MD_LOG(Logger, TLOG_INFO, "setting 'fork in progress' flag");
    ForkInProgress.store(true);
    if (!Started && !ClosePromise.HasValue()) {
        ClosePromise.SetValue();
    }
    MD_LOG(Logger, TLOG_INFO, "pre fork finished");
    return ClosePromise.GetFuture();
}

void TClientSession::PostForkParent()
{
    MD_LOG(Logger, TLOG_INFO, "post fork parent started");
    if (!Destroying) {
        ForkInProgress.store(false);
        ForkStopped = false;
        Started = false;
        if (!CloseRequested) {
            DoStart(false);
            MD_LOG(Logger, TLOG_INFO, "triggering event notification");
            EventNotificationTriggered = true;
            EventNotification->Trigger();
        } else {
            // The close ended while the fork stopped the session: what it kept for after
            // the fork will not be sent.
            if (!WriteQueue.empty()) {
                const auto [count, bytes] = PurgeWriteQueue();
                Counters->ErrorsCount.Inc();
                MD_LOG(Logger, TLOG_ERR, "DoClose, dropped [%lu] messages, [%lu] bytes", count, bytes);
            }
            DropEvents(Events);
        }
    }
    Lock.Release();
    MD_LOG(Logger, TLOG_INFO, "post fork parent finished");
}

void TClientSession::PostForkChild()
{
    MD_LOG(Logger, TLOG_INFO, "post fork child started");
    if (!Destroying) {
        ForkInProgress.store(false);
        ForkStopped = false;
        Started = false;
        SessionId.Clear();
        QueueFrontIndex = 0;
        NextWriteIndex = 0;
        AckSeqNo.Clear();
        HighestSentSeqNo.Clear();
        PurgeWriteQueue();
        // Messages accepted but not yet polled also leave: their bytes no longer hold
        // room under the in-flight limit.
        DropEvents(Events);
        DropEvents(ProcessingEvents);
        UnpolledBytes = 0;
    }
    Lock.Release();
    MD_LOG(Logger, TLOG_INFO, "post fork child finished");
}
}
