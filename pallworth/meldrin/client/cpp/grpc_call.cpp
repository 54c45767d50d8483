/*
 * Drives one bidirectional gRPC stream for a client session through separate write, read and
 * finish state machines. Start opens the stream, EndAccept sends the initialize request and begins
 * reading, and each End callback then decides the next step. The first response completes
 * initialization; later ones acknowledge messages, while outgoing batches come from the session.
 * Errors, forced closes and orderly half-closes all lead to a single Finish, after which the
 * session is told once that the call is over.
 */
#include "client_impl.h"

#include <pallworth/meldrin/common/grpc/grpc_status_code.h>

#include <util/string/cast.h>
#include <util/system/kassert.h>

#include <limits>

namespace NMeldrin::NPrivate {
namespace {
constexpr uint64_t PoisonPillSeqNo = std::numeric_limits<uint64_t>::max();

template <class TState>
void Move(const char* machine, TState& state, TState from, TState to) noexcept
{
    MoveState(machine, state, {from}, to);
}
}

// One tag per kind of operation is enough, because the state machines allow only one of each kind
// in flight; each launch takes its own reference with Ref().
TGrpcCall::TGrpcCall(TClientSession& session)
    : Session(session)
    , AsyncJoinerToken(&session.GetAsyncJoiner())
    , AcceptTag(MakeIOCallback(this, &TGrpcCall::EndAccept))
    , ReadTag(MakeIOCallback(this, &TGrpcCall::EndRead))
    , WriteTag(MakeIOCallback(this, &TGrpcCall::EndWrite))
    , WritesDoneTag(MakeIOCallback(this, &TGrpcCall::EndWritesDone))
    , FinishTag(MakeIOCallback(this, &TGrpcCall::EndFinish))
    , Logger(session.GetLogger().Child("grpc"))
{
}

TGrpcCall::~TGrpcCall()
{
    MD_LOG(Logger, TLOG_INFO, "destroyed");
}

void TGrpcCall::Start()
{
    Move("write", Write, EWriteState::Created, EWriteState::Accepting);
    TClient& client = Session.GetClient();
    ReaderWriter = client.GetStub().AsyncSession(&Context, &client.GetCompletionQueue(), AcceptTag->Ref());
    MD_LOG(Logger, TLOG_INFO, "AsyncSession started");
}

void TGrpcCall::EndAccept(EIOStatus status)
{
    // Leaves Accepting before the error check, because ScheduleFinishOnError will not start Finish
    // while Write is still Accepting.
    Move("write", Write, EWriteState::Accepting, EWriteState::Idle);
    if (CheckHasError(status, "EndAccept")) {
        return;
    }
    BeginRead();
    Request.Clear();
    Session.PrepareInitializeRequest(Request);
    BeginWrite();
}

void TGrpcCall::BeginRead()
{
    Move("read", Read, EReadState::Idle, EReadState::Pending);
    Response.Clear();
    ReaderWriter->Read(&Response, ReadTag->Ref());
    MD_LOG(Logger, TLOG_DEBUG, "Read started");
}

void TGrpcCall::BeginWrite()
{
    Move("write", Write, EWriteState::Idle, EWriteState::Writing);
    ReaderWriter->Write(Request, WriteTag->Ref());
    MD_LOG(Logger, TLOG_DEBUG, "Write started");
}

void TGrpcCall::BeginWritesDone()
{
    Move("write", Write, EWriteState::Idle, EWriteState::HalfClosing);
    ReaderWriter->WritesDone(WritesDoneTag->Ref());
    MD_LOG(Logger, TLOG_INFO, "WritesDone started");
}

void TGrpcCall::EnsureFinishStarted()
{
    // Several failing completions may each ask for Finish, but gRPC accepts it once per stream.
    if (Finish != EFinishState::NotStarted) {
        return;
    }
    Move("finish", Finish, EFinishState::NotStarted, EFinishState::Pending);
    ReaderWriter->Finish(&FinishStatus, FinishTag->Ref());
    MD_LOG(Logger, TLOG_INFO, "Finish started");
}

void TGrpcCall::EndRead(EIOStatus status)
{
    Move("read", Read, EReadState::Pending, EReadState::Idle);
    // EndFinish saw this read still pending and left it to this callback to notify the session.
    if (Finish == EFinishState::Done) {
        Session.OnGrpcCallFinished();
        return;
    }
    // A failed read is the normal end of the stream once our half-close has begun. If WritesDone
    // is still in flight, EndWritesDone starts Finish, so whichever of the two completes last does
    // it.
    if (Failure == EFailure::None && status == EIOStatus::Error &&
        (Write == EWriteState::HalfClosing || Write == EWriteState::HalfClosed)) {
        // The agent ended its side after our half-close.
        MD_LOG(Logger, TLOG_INFO, "EndRead ReadsDone");
        Move("read", Read, EReadState::Idle, EReadState::Done);
        if (Write == EWriteState::HalfClosed) {
            EnsureFinishStarted();
        }
        return;
    }
    if (CheckHasError(status, "EndRead")) {
        return;
    }
    // Server metadata is examined here because a first successful read means it has arrived.
    if (!Initialized_) {
        const auto& metadata = Context.GetServerInitialMetadata();
        auto reuse = metadata.find("md-reuse-sessions");
        if (reuse != metadata.end() && TStringBuf(reuse->second.data(), reuse->second.size()) == "true") {
            ReuseSessions_ = true;
        }
        auto limit = metadata.find("md-max-receive-message-size");
        if (limit != metadata.end()) {
            const TStringBuf text(limit->second.data(), limit->second.size());
            uint64_t value = 0;
            // A value such as "4194304" reaches the session, while "4MB" fails to parse.
            if (TryFromString<uint64_t>(text, value)) {
                Session.SetAgentMaxReceiveMessage(value);
            } else {
                // Not a size: the agent's limit stays unknown rather than wrong.
                MD_LOG(Logger, TLOG_WARNING, "md-max-receive-message-size [%s] is not a size, ignored",
                    TString(text.substr(0, 64)).c_str());
            }
        }
        if (Response.response_case() != NMeldrinProto::Response::kInitialized) {
            SetError(Sprintf("EndRead while initializing, unexpected response_case [%d]",
                static_cast<int>(Response.response_case())));
            return;
        }
        Session.OnGrpcCallInitialized(TString(Response.initialized().session_id()), Response.initialized().last_seq_no());
        Initialized_ = true;
        // The response can be handled before the initialize write's own completion. EndWrite then
        // sees Initialized_ set and goes on sending; otherwise sending must be started here.
        if (Write != EWriteState::Writing) {
            ScheduleWrite();
        }
    } else {
        if (Response.response_case() != NMeldrinProto::Response::kAck) {
            SetError(Sprintf("EndRead unexpected response_case [%d]", static_cast<int>(Response.response_case())));
            return;
        }
        Session.Acknowledge(Response.ack().seq_no());
    }
    BeginRead();
}

void TGrpcCall::EndWrite(EIOStatus status)
{
    Move("write", Write, EWriteState::Writing, EWriteState::Idle);
    if (CheckHasError(status, "EndWrite")) {
        return;
    }
    if (Initialized_) {
        ScheduleWrite();
    }
}

// Needs Write to be Idle. Once a pill is requested the session is no longer asked for batches: the
// pill goes out alone, and after it Request stays empty.
void TGrpcCall::ScheduleWrite()
{
    Request.Clear();
    if (Poisoning == EPoison::None) {
        Session.PrepareWriteBatchRequest(Request);
    } else if (Poisoning == EPoison::Requested) {
        Poisoning = EPoison::PillSent;
        auto* batch = Request.mutable_data_batch();
        batch->add_seq_no(PoisonPillSeqNo);
        batch->add_timestamp(TInstant::Now().MicroSeconds());
        batch->add_payload("");
        MD_LOG(Logger, TLOG_INFO, "poison pill sent");
    }
    // A requested close waits until nothing is left to send, so batches the session still supplies
    // go out before the half-close.
    if (Request.data_batch().seq_no_size() == 0) {
        if (FinishRequested) {
            BeginWritesDone();
        }
        return;
    }
    BeginWrite();
}

void TGrpcCall::NotifyMessageAdded()
{
    // During a write EndWrite picks the message up, and before initialization EndRead or EndWrite
    // does. After a failure or a close request, no new write may start from here.
    if (Write == EWriteState::Writing || !Initialized_ || Failure != EFailure::None || FinishRequested) {
        return;
    }
    ScheduleWrite();
}

void TGrpcCall::Poison()
{
    if (Poisoning == EPoison::None) {
        Poisoning = EPoison::Requested;
    }
    NotifyMessageAdded();
}

void TGrpcCall::BeginClose(bool force)
{
    if (force) {
        if (Failure != EFailure::Cancelled) {
            // Set before SetError, which then skips the log line and the error counter and only
            // tries to start Finish.
            Failure = EFailure::Cancelled;
            Context.TryCancel();
            SetError("forced close");
        }
        return;
    }
    MD_LOG(Logger, TLOG_INFO,
        "Close Initialized [%d], AcceptPending [%d], WritePending [%d], FinishRequested [%d], ErrorOccured [%d]",
        Initialized_, Write == EWriteState::Accepting, Write == EWriteState::Writing, FinishRequested,
        Failure != EFailure::None);
    if (Failure != EFailure::None || FinishRequested) {
        return;
    }
    FinishRequested = true;
    // If initialization or a write is unfinished, ScheduleWrite does the half-close later.
    if (Initialized_ && Write == EWriteState::Idle) {
        BeginWritesDone();
    }
}

void TGrpcCall::EndWritesDone(EIOStatus status)
{
    MD_LOG(Logger, TLOG_INFO, "EndWritesDone [%s]", IOStatusText(status).c_str());
    Move("write", Write, EWriteState::HalfClosing, EWriteState::HalfClosed);
    if (CheckHasError(status, "EndWriteDone")) {
        return;
    }
    if (Read == EReadState::Done) {
        EnsureFinishStarted();
    }
}

void TGrpcCall::EndFinish(EIOStatus status)
{
    Move("finish", Finish, EFinishState::Pending, EFinishState::Done);
    const grpc::Status final =
        status == EIOStatus::Ok ? FinishStatus : grpc::Status(grpc::StatusCode::UNKNOWN, "finish error");
    const bool cancelled = Failure == EFailure::Cancelled;
    const ELogPriority priority = (final.ok() || cancelled || Poisoning != EPoison::None) ? TLOG_INFO : TLOG_ERR;
    MD_LOG(Logger, priority, "EndFinish, code [%s], message [%s]", GrpcStatusCodeText(final.error_code()).c_str(),
        final.error_message().c_str());
    // A forced close is not an error. After a pill, a bad status is logged as information yet
    // still counted.
    if (!final.ok() && !cancelled) {
        Session.GetCounters().ErrorsCount.Inc();
    }
    // A pending read will still call back into this object, so EndRead reports the end in that
    // case.
    if (Read != EReadState::Pending) {
        Session.OnGrpcCallFinished();
    }
}

// Also returns true for a successful operation when the call has already failed: that operation
// may have been what held Finish back, so Finish is tried again.
bool TGrpcCall::CheckHasError(EIOStatus status, const char* where)
{
    if (status == EIOStatus::Error) {
        SetError(Sprintf("%s %s", where, IOStatusText(status).c_str()));
        return true;
    }
    if (Failure != EFailure::None) {
        ScheduleFinishOnError();
        return true;
    }
    return false;
}

// Cancels the stream only on the first failure, but logs and counts each one until a forced close
// silences them.
void TGrpcCall::SetError(const TString& message)
{
    if (Failure != EFailure::Cancelled) {
        MD_LOG(Logger, TLOG_ERR, "%s", message.c_str());
        Session.GetCounters().ErrorsCount.Inc();
        // The stream is of no further use: cancelling it lets Finish complete even when
        // the agent keeps its side open after a protocol violation.
        if (Failure == EFailure::None) {
            Context.TryCancel();
        }
        Failure = EFailure::Failed;
    }
    ScheduleFinishOnError();
}

// May do nothing yet: if a read fails during a write, Finish waits until EndWrite comes back here
// through CheckHasError.
void TGrpcCall::ScheduleFinishOnError()
{
    // A pending read does not hold Finish back; the stream's start, a write and the
    // half-close do.
    if (Write != EWriteState::Accepting && Write != EWriteState::Writing && Write != EWriteState::HalfClosing) {
        EnsureFinishStarted();
    }
}
}
