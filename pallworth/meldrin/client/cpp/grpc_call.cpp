#include "client_impl.h"

#include <pallworth/meldrin/common/grpc/grpc_status_code.h>

#include <util/string/cast.h>
#include <util/system/kassert.h>

#include <limits>

namespace NMeldrin::NPrivate {
namespace {
constexpr uint64_t PoisonPillSeqNo = std::numeric_limits<uint64_t>::max();
}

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
    AcceptPending = true;
    TClient& client = Session.GetClient();
    ReaderWriter = client.GetStub().AsyncSession(&Context, &client.GetCompletionQueue(), AcceptTag->Ref());
    MD_LOG(Logger, TLOG_INFO, "AsyncSession started");
}

void TGrpcCall::EndAccept(EIOStatus status)
{
    K_VERIFY(AcceptPending);
    AcceptPending = false;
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
    ReadPending = true;
    Response.Clear();
    ReaderWriter->Read(&Response, ReadTag->Ref());
    MD_LOG(Logger, TLOG_DEBUG, "Read started");
}

void TGrpcCall::BeginWrite()
{
    WritePending = true;
    ReaderWriter->Write(Request, WriteTag->Ref());
    MD_LOG(Logger, TLOG_DEBUG, "Write started");
}

void TGrpcCall::BeginWritesDone()
{
    WritesDonePending = true;
    ReaderWriter->WritesDone(WritesDoneTag->Ref());
    MD_LOG(Logger, TLOG_INFO, "WritesDone started");
}

void TGrpcCall::EnsureFinishStarted()
{
    if (FinishStarted) {
        return;
    }
    FinishStarted = true;
    ReaderWriter->Finish(&FinishStatus, FinishTag->Ref());
    MD_LOG(Logger, TLOG_INFO, "Finish started");
}

void TGrpcCall::EndRead(EIOStatus status)
{
    ReadPending = false;
    if (FinishDone) {
        Session.OnGrpcCallFinished();
        return;
    }
    if (!ErrorOccured && status == EIOStatus::Error && WritesDoneStarted) {
        // The agent ended its side after our half-close.
        K_VERIFY(!WritePending);
        MD_LOG(Logger, TLOG_INFO, "EndRead ReadsDone");
        ReadsDone = true;
        if (WritesDone) {
            EnsureFinishStarted();
        }
        return;
    }
    if (CheckHasError(status, "EndRead")) {
        return;
    }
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
        if (!WritePending) {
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
    WritePending = false;
    if (CheckHasError(status, "EndWrite")) {
        return;
    }
    if (Initialized_) {
        ScheduleWrite();
    }
}

void TGrpcCall::ScheduleWrite()
{
    Request.Clear();
    if (!Poisoned) {
        Session.PrepareWriteBatchRequest(Request);
    } else if (!PoisonPillSent) {
        PoisonPillSent = true;
        auto* batch = Request.mutable_data_batch();
        batch->add_seq_no(PoisonPillSeqNo);
        batch->add_timestamp(TInstant::Now().MicroSeconds());
        batch->add_payload("");
        MD_LOG(Logger, TLOG_INFO, "poison pill sent");
    }
    if (Request.data_batch().seq_no_size() == 0) {
        if (FinishRequested) {
            WritesDoneStarted = true;
            BeginWritesDone();
        }
        return;
    }
    BeginWrite();
}

void TGrpcCall::NotifyMessageAdded()
{
    if (WritePending || !Initialized_ || ErrorOccured || FinishRequested) {
        return;
    }
    ScheduleWrite();
}

void TGrpcCall::Poison()
{
    Poisoned = true;
    NotifyMessageAdded();
}

void TGrpcCall::BeginClose(bool force)
{
    if (force) {
        if (!Cancelled) {
            Cancelled = true;
            Context.TryCancel();
            SetError("forced close");
        }
        return;
    }
    MD_LOG(Logger, TLOG_INFO,
        "Close Initialized [%d], AcceptPending [%d], WritePending [%d], FinishRequested [%d], ErrorOccured [%d]",
        Initialized_, AcceptPending, WritePending, FinishRequested, ErrorOccured);
    if (ErrorOccured || FinishRequested) {
        return;
    }
    FinishRequested = true;
    if (Initialized_ && !WritePending) {
        WritesDoneStarted = true;
        BeginWritesDone();
    }
}

void TGrpcCall::EndWritesDone(EIOStatus status)
{
    MD_LOG(Logger, TLOG_INFO, "EndWritesDone [%s]", IOStatusText(status).c_str());
    K_VERIFY(!WritePending && !WritesDone && WritesDonePending);
    WritesDonePending = false;
    WritesDone = true;
    if (CheckHasError(status, "EndWriteDone")) {
        return;
    }
    if (ReadsDone) {
        EnsureFinishStarted();
    }
}

void TGrpcCall::EndFinish(EIOStatus status)
{
    FinishDone = true;
    const grpc::Status final =
        status == EIOStatus::Ok ? FinishStatus : grpc::Status(grpc::StatusCode::UNKNOWN, "finish error");
    const ELogPriority priority = (final.ok() || Cancelled || Poisoned) ? TLOG_INFO : TLOG_ERR;
    MD_LOG(Logger, priority, "EndFinish, code [%s], message [%s]", GrpcStatusCodeText(final.error_code()).c_str(),
        final.error_message().c_str());
    if (!final.ok() && !Cancelled) {
        Session.GetCounters().ErrorsCount.Inc();
    }
    if (!ReadPending) {
        Session.OnGrpcCallFinished();
    }
}

bool TGrpcCall::CheckHasError(EIOStatus status, const char* where)
{
    if (status == EIOStatus::Error) {
        SetError(Sprintf("%s %s", where, IOStatusText(status).c_str()));
        return true;
    }
    if (ErrorOccured) {
        ScheduleFinishOnError();
        return true;
    }
    return false;
}

void TGrpcCall::SetError(const TString& message)
{
    if (!Cancelled) {
        MD_LOG(Logger, TLOG_ERR, "%s", message.c_str());
        Session.GetCounters().ErrorsCount.Inc();
        // The stream is of no further use: cancelling it lets Finish complete even when
        // the agent keeps its side open after a protocol violation.
        if (!ErrorOccured) {
            Context.TryCancel();
        }
    }
    ErrorOccured = true;
    ScheduleFinishOnError();
}

void TGrpcCall::ScheduleFinishOnError()
{
    if (!AcceptPending && !WritePending && !WritesDonePending) {
        EnsureFinishStarted();
    }
}
}
