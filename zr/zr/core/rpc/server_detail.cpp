/*
 * Turns one request message into a context that a handler reads from, fills with a response and
 * answers at most once. Construction splits the message into header, body and attachments. Both
 * Reply overloads only settle the outcome fields and then meet in ReplyEpilogue, which builds and
 * commits the response and wakes waiters, so body, attachments, codec and infos have to be set
 * before it. A spin lock covers the handover between the reply and GetAsyncResponseMessage,
 * whichever comes first. The wrapper holds nothing but a pointer to another context, so all
 * wrappers of one context share its state.
 */
#include "server_detail.h"

#include "helpers.h"
#include "message.h"
#include "private.h"

#include <library/cpp/zr/misc/assert.h>
#include <zr/zr/core/misc/error_proto.h>

#include <util/system/guard.h>

namespace NZR::NRpc {

////////////////////////////////////////////////////////////////////////////////

TServiceContextBase::TServiceContextBase(
    TSharedRefArray requestMessage,
    NLogging::TLogger logger,
    NLogging::ELogLevel logLevel)
    : RequestHeader_(std::make_unique<NProto::TRequestHeader>())
    , RequestMessage_(std::move(requestMessage))
    , Logger_(std::move(logger))
    , LogLevel_(logLevel)
{
    // Fills the header object allocated in the initializer list. It has to precede Initialize,
    // which reads the header fields; a message whose header does not parse fails the check here.
    ZR_VERIFY(ParseRequestHeader(RequestMessage_, RequestHeader_.get()));
    Initialize();
}

// Takes snapshots of the ids and the identity: a later change through the mutable RequestHeader()
// does not reach them, while getters such as GetTimeout and GetService read the header anew at
// each call.
void TServiceContextBase::Initialize()
{
    if (RequestHeader_->has_request_id()) {
        RequestId_ = FromProto(RequestHeader_->request_id());
    }
    if (RequestHeader_->has_realm_id()) {
        RealmId_ = FromProto(RequestHeader_->realm_id());
    }

    // The defaults form a chain, so the user must be settled before the tag. A header with neither
    // field gives root for both; one with user "robot" and no tag gives "robot" for both.
    AuthenticationIdentity_.User = RequestHeader_->has_user()
        ? TString(RequestHeader_->user())
        : RootUserName;
    AuthenticationIdentity_.UserTag = RequestHeader_->has_user_tag()
        ? TString(RequestHeader_->user_tag())
        : AuthenticationIdentity_.User;

    // Part 0 is the header, part 1 the body and the rest are attachments: a message of 4 parts
    // gives 2 attachments, and one of exactly 2 parts gives none, because the range then starts at
    // its end.
    ZR_ASSERT(RequestMessage_.Size() >= 2);
    RequestBody_ = RequestMessage_[1];
    RequestAttachments_.assign(RequestMessage_.Begin() + 2, RequestMessage_.End());
}

const NProto::TRequestHeader& TServiceContextBase::GetRequestHeader() const
{
    return *RequestHeader_;
}

TSharedRefArray TServiceContextBase::GetRequestMessage() const
{
    return RequestMessage_;
}

TRequestId TServiceContextBase::GetRequestId() const
{
    return RequestId_;
}

NBus::TBusNetworkStatistics TServiceContextBase::GetBusStatistics() const
{
    return {};
}

const NKTree::IAttributeDictionary& TServiceContextBase::GetEndpointAttributes() const
{
    return NKTree::EmptyAttributes();
}

const TString& TServiceContextBase::GetEndpointDescription() const
{
    // Static because the method returns a reference, which has to outlive the call.
    static const TString EmptyDescription;
    return EmptyDescription;
}

std::optional<TInstant> TServiceContextBase::GetStartTime() const
{
    // Presence is tested explicitly, so a start time that was not sent stays distinct from one
    // sent as zero.
    if (!RequestHeader_->has_start_time()) {
        return std::nullopt;
    }
    return TInstant::MicroSeconds(static_cast<uint64_t>(RequestHeader_->start_time()));
}

std::optional<TDuration> TServiceContextBase::GetTimeout() const
{
    if (!RequestHeader_->has_timeout()) {
        return std::nullopt;
    }
    // The header counts in microseconds: 1500000 becomes 1.5 seconds. A timeout sent as zero comes
    // back as a zero duration, not as nullopt.
    return TDuration::MicroSeconds(static_cast<uint64_t>(RequestHeader_->timeout()));
}

// The base takes no timestamps. The zero instant here and the nullopt of the getters below mean
// "not measured"; a derived context that keeps times can override them.
TInstant TServiceContextBase::GetArriveInstant() const
{
    return TInstant::Zero();
}

std::optional<TInstant> TServiceContextBase::GetRunInstant() const
{
    return std::nullopt;
}

std::optional<TInstant> TServiceContextBase::GetFinishInstant() const
{
    return std::nullopt;
}

std::optional<TDuration> TServiceContextBase::GetWaitDuration() const
{
    return std::nullopt;
}

std::optional<TDuration> TServiceContextBase::GetExecutionDuration() const
{
    return std::nullopt;
}

NTracing::TTraceContextPtr TServiceContextBase::GetTraceContext() const
{
    return nullptr;
}

std::optional<TDuration> TServiceContextBase::GetTraceContextTime() const
{
    return std::nullopt;
}

bool TServiceContextBase::IsRetry() const
{
    return RequestHeader_->retry();
}

TMutationId TServiceContextBase::GetMutationId() const
{
    // The qualified name selects the free function of the namespace; unqualified, the lookup would
    // stop at this member, which takes no argument.
    return NRpc::GetMutationId(*RequestHeader_);
}

TString TServiceContextBase::GetService() const
{
    return TString(RequestHeader_->service());
}

TString TServiceContextBase::GetMethod() const
{
    return TString(RequestHeader_->method());
}

TRealmId TServiceContextBase::GetRealmId() const
{
    return RealmId_;
}

const TAuthenticationIdentity& TServiceContextBase::GetAuthenticationIdentity() const
{
    return AuthenticationIdentity_;
}

bool TServiceContextBase::IsReplied() const
{
    // Turns true when ReplyEpilogue commits, so it already holds inside DoReply.
    return Replied_.load();
}

// An OK error makes this a success reply, which sends the body and attachments set so far.
void TServiceContextBase::Reply(const TError& error)
{
    ZR_ASSERT(!Replied_);
    Error_ = error;
    ReplyEpilogue();
}

// Takes only the error, body and attachments from the given message. Its header is not passed on:
// ReplyEpilogue builds a new one, so that the response carries the id of this request.
void TServiceContextBase::Reply(const TSharedRefArray& responseMessage)
{
    ZR_ASSERT(!Replied_);
    ZR_ASSERT(responseMessage.Size() >= 1);

    NProto::TResponseHeader header;
    ZR_VERIFY(TryParseResponseHeader(responseMessage, &header));
    // Without an error in the header Error_ keeps its value, OK by default, and the message counts
    // as a success.
    if (header.has_error()) {
        FromProto(&Error_, header.error());
    }
    if (Error_.IsOK()) {
        // A success needs a body part as well, while an error message may consist of the header
        // alone; hence 1 above and 2 here.
        ZR_ASSERT(responseMessage.Size() >= 2);
        ResponseBody_ = responseMessage[1];
        ResponseAttachments_.assign(responseMessage.Begin() + 2, responseMessage.End());
    } else {
        // Drops what the handler may have stored earlier, so that the accessors do not show a
        // partial success next to an error.
        ResponseBody_.Reset();
        ResponseAttachments_.clear();
    }

    ReplyEpilogue();
}

void TServiceContextBase::SetComplete()
{ }

bool TServiceContextBase::IsCanceled() const
{
    return false;
}

// The callback is dropped, not stored: IsCanceled is constantly false in this class, so there is
// no event to deliver.
void TServiceContextBase::SubscribeCanceled(const TCallback<void()>& /*callback*/)
{ }

void TServiceContextBase::UnsubscribeCanceled(const TCallback<void()>& /*callback*/)
{ }

// Callbacks are not kept here either; code that has to react to the reply of this base can use
// GetAsyncResponseMessage.
void TServiceContextBase::SubscribeReplied(const TCallback<void()>& /*callback*/)
{ }

void TServiceContextBase::UnsubscribeReplied(const TCallback<void()>& /*callback*/)
{ }

void TServiceContextBase::Cancel()
{ }

// Creates the promise on first demand and works on either side of the reply. Before the commit,
// ReplyEpilogue finds the promise and sets it; after the commit, this method sets it itself. Later
// calls share the same promise.
TFuture<TSharedRefArray> TServiceContextBase::GetAsyncResponseMessage() const
{
    auto guard = Guard(ResponseLock_);
    if (!AsyncResponseMessage_) {
        AsyncResponseMessage_ = NewPromise<TSharedRefArray>();
        // A message without a promise means the commit has passed and ReplyEpilogue picked up an
        // empty promise, so nobody else would set the one just created.
        if (ResponseMessage_) {
            auto promise = AsyncResponseMessage_;
            auto message = ResponseMessage_;
            // The lock is released before Set because another thread may already have subscribed
            // to the future, and a subscriber run by Set could call back into this context and
            // block on the lock.
            guard.Release();
            promise.Set(std::move(message));
            return promise.ToFuture();
        }
    }
    return AsyncResponseMessage_.ToFuture();
}

// Hands out the member by reference without locking. This relies on the message being assigned
// once, at the commit, so call it only after the reply.
const TSharedRefArray& TServiceContextBase::GetResponseMessage() const
{
    ZR_ASSERT(ResponseMessage_);
    return ResponseMessage_;
}

const TError& TServiceContextBase::GetError() const
{
    ZR_ASSERT(Replied_);
    // May differ from the error passed to Reply, since a response over the message limits replaces
    // it.
    return Error_;
}

TSharedRef TServiceContextBase::GetRequestBody() const
{
    return RequestBody_;
}

TSharedRef TServiceContextBase::GetResponseBody()
{
    return ResponseBody_;
}

void TServiceContextBase::SetResponseBody(const TSharedRef& responseBody)
{
    // The reply reads ResponseBody_ once, while building the message; a body set afterwards would
    // not be sent.
    ZR_ASSERT(!Replied_);
    ResponseBody_ = responseBody;
}

std::vector<TSharedRef>& TServiceContextBase::RequestAttachments()
{
    return RequestAttachments_;
}

NConcurrency::IAsyncZeroCopyInputStreamPtr TServiceContextBase::GetRequestAttachmentsStream()
{
    return nullptr;
}

// Direct access without a check for a reply: the caller has to finish filling the vector before
// calling Reply.
std::vector<TSharedRef>& TServiceContextBase::ResponseAttachments()
{
    return ResponseAttachments_;
}

NConcurrency::IAsyncZeroCopyOutputStreamPtr TServiceContextBase::GetResponseAttachmentsStream()
{
    return nullptr;
}

const NProto::TRequestHeader& TServiceContextBase::RequestHeader() const
{
    return *RequestHeader_;
}

// Changes made here affect the getters that read the header and the response fields chosen in
// BuildResponseMessage. GetRequestMessage still returns the message as it arrived.
NProto::TRequestHeader& TServiceContextBase::RequestHeader()
{
    return *RequestHeader_;
}

// Gathers pieces of the request log line until a non-incremental call triggers LogRequest. An
// incremental "a" followed by a non-incremental "b" logs once, with both in RequestInfos_. An
// empty info adds no piece, yet still logs if it is non-incremental.
void TServiceContextBase::SetRawRequestInfo(TString info, bool incremental)
{
    ZR_ASSERT(!Replied_);
    // Nothing is stored when the level is off, so the infos can serve logging only, not the logic
    // of a service.
    if (!Logger_.IsLevelEnabled(LogLevel_)) {
        return;
    }
    if (!info.empty()) {
        RequestInfos_.push_back(std::move(info));
    }
    if (!incremental) {
        LogRequest();
    }
}

void TServiceContextBase::SetRawResponseInfo(TString info, bool incremental)
{
    ZR_ASSERT(!Replied_);
    if (!Logger_.IsLevelEnabled(LogLevel_)) {
        return;
    }
    // Unlike on the request side, a non-incremental call replaces what was gathered, and logging
    // waits for the reply. After incremental "a" and "b", a non-incremental "c" leaves just "c",
    // and a non-incremental empty info leaves nothing.
    if (!incremental) {
        ResponseInfos_.clear();
    }
    if (!info.empty()) {
        ResponseInfos_.push_back(std::move(info));
    }
}

const NLogging::TLogger& TServiceContextBase::GetLogger() const
{
    return Logger_;
}

NLogging::ELogLevel TServiceContextBase::GetLogLevel() const
{
    return LogLevel_;
}

bool TServiceContextBase::IsPooled() const
{
    return false;
}

NCompression::ECodec TServiceContextBase::GetResponseCodec() const
{
    return ResponseCodec_;
}

void TServiceContextBase::SetResponseCodec(NCompression::ECodec codec)
{
    ResponseCodec_ = codec;
}

void TServiceContextBase::DoFlush()
{ }

// Common tail of both Reply overloads; the order of its steps is what hooks and waiters depend on.
void TServiceContextBase::ReplyEpilogue()
{
    // Built before the commit and before the logging, because building may still change Error_.
    auto responseMessage = BuildResponseMessage();

    TPromise<TSharedRefArray> promise;
    {
        // Message, promise and flag are handled under one lock, so a concurrent
        // GetAsyncResponseMessage either has its promise picked up here or sees the message and
        // sets the future itself; no waiter is lost. The flag goes last, so whoever reads it as
        // true finds the message in place.
        auto guard = Guard(ResponseLock_);
        ZR_ASSERT(!ResponseMessage_);
        ResponseMessage_ = responseMessage;
        promise = AsyncResponseMessage_;
        Replied_.store(true);
    }

    // The lock is already released, so the hooks may call GetAsyncResponseMessage without blocking
    // on it.
    DoReply();

    if (Logger_.IsLevelEnabled(LogLevel_)) {
        LogResponse();
    }

    DoFlush();

    // Empty if nobody had asked for the future before the commit. The local message can be moved
    // away, as ResponseMessage_ holds its own reference.
    if (promise) {
        promise.Set(std::move(responseMessage));
    }
}

TSharedRefArray TServiceContextBase::BuildResponseMessage()
{
    NProto::TResponseHeader header;
    ToProto(header.mutable_request_id(), RequestId_);
    ToProto(header.mutable_error(), Error_);
    // Format and memory zone are echoed from the request; if it names none, the field stays unset
    // rather than getting a default.
    if (RequestHeader_->has_response_format()) {
        header.set_format(RequestHeader_->response_format());
    }
    if (RequestHeader_->has_response_memory_zone()) {
        header.set_memory_zone(RequestHeader_->response_memory_zone());
    }
    // The request only decides whether a codec is reported. The value is the context's own
    // ResponseCodec_, which is None unless SetResponseCodec was called.
    if (RequestHeader_->has_response_codec()) {
        header.set_codec(static_cast<int>(ResponseCodec_));
    }

    // A failed reply is made from the header alone, even if a body or attachments were set.
    auto message = Error_.IsOK()
        ? CreateResponseMessage(header, ResponseBody_, ResponseAttachments_)
        : CreateErrorResponseMessage(header);

    // The check needs the finished message, with all of its parts.
    auto limitsError = CheckBusMessageLimits(message);
    if (!limitsError.IsOK()) {
        // The context's error follows what is sent, so that GetError and the response log
        // report the refusal rather than the handler's success.
        Error_ = limitsError;
        return CreateErrorResponseMessage(limitsError);
    }
    return message;
}

////////////////////////////////////////////////////////////////////////////////

TServiceContextWrapper::TServiceContextWrapper(IServiceContextPtr innerContext)
    : InnerContext_(std::move(innerContext))
{
    // The forwarding methods dereference the pointer without a test, so null is refused once,
    // here.
    ZR_ASSERT(InnerContext_);
}

// The reference returned belongs to the inner context, which the wrapper's counted pointer keeps
// alive; this holds for the other getters that return references too.
const NProto::TRequestHeader& TServiceContextWrapper::GetRequestHeader() const
{
    return InnerContext_->GetRequestHeader();
}

TSharedRefArray TServiceContextWrapper::GetRequestMessage() const
{
    return InnerContext_->GetRequestMessage();
}

TRequestId TServiceContextWrapper::GetRequestId() const
{
    return InnerContext_->GetRequestId();
}

NBus::TBusNetworkStatistics TServiceContextWrapper::GetBusStatistics() const
{
    return InnerContext_->GetBusStatistics();
}

const NKTree::IAttributeDictionary& TServiceContextWrapper::GetEndpointAttributes() const
{
    return InnerContext_->GetEndpointAttributes();
}

const TString& TServiceContextWrapper::GetEndpointDescription() const
{
    return InnerContext_->GetEndpointDescription();
}

std::optional<TInstant> TServiceContextWrapper::GetStartTime() const
{
    return InnerContext_->GetStartTime();
}

std::optional<TDuration> TServiceContextWrapper::GetTimeout() const
{
    return InnerContext_->GetTimeout();
}

TInstant TServiceContextWrapper::GetArriveInstant() const
{
    return InnerContext_->GetArriveInstant();
}

std::optional<TInstant> TServiceContextWrapper::GetRunInstant() const
{
    return InnerContext_->GetRunInstant();
}

std::optional<TInstant> TServiceContextWrapper::GetFinishInstant() const
{
    return InnerContext_->GetFinishInstant();
}

std::optional<TDuration> TServiceContextWrapper::GetWaitDuration() const
{
    return InnerContext_->GetWaitDuration();
}

std::optional<TDuration> TServiceContextWrapper::GetExecutionDuration() const
{
    return InnerContext_->GetExecutionDuration();
}

NTracing::TTraceContextPtr TServiceContextWrapper::GetTraceContext() const
{
    return InnerContext_->GetTraceContext();
}

std::optional<TDuration> TServiceContextWrapper::GetTraceContextTime() const
{
    return InnerContext_->GetTraceContextTime();
}

bool TServiceContextWrapper::IsRetry() const
{
    return InnerContext_->IsRetry();
}

TMutationId TServiceContextWrapper::GetMutationId() const
{
    return InnerContext_->GetMutationId();
}

TString TServiceContextWrapper::GetService() const
{
    return InnerContext_->GetService();
}

TString TServiceContextWrapper::GetMethod() const
{
    return InnerContext_->GetMethod();
}

TRealmId TServiceContextWrapper::GetRealmId() const
{
    return InnerContext_->GetRealmId();
}

const TAuthenticationIdentity& TServiceContextWrapper::GetAuthenticationIdentity() const
{
    return InnerContext_->GetAuthenticationIdentity();
}

bool TServiceContextWrapper::IsReplied() const
{
    // The replied state lives in the inner context, so a reply made directly or through another
    // wrapper shows here as well.
    return InnerContext_->IsReplied();
}

// The inner context builds and sends the reply through its own methods, so what a class derived
// from this wrapper overrides is not consulted there.
void TServiceContextWrapper::Reply(const TError& error)
{
    InnerContext_->Reply(error);
}

void TServiceContextWrapper::Reply(const TSharedRefArray& responseMessage)
{
    InnerContext_->Reply(responseMessage);
}

void TServiceContextWrapper::SetComplete()
{
    InnerContext_->SetComplete();
}

bool TServiceContextWrapper::IsCanceled() const
{
    return InnerContext_->IsCanceled();
}

void TServiceContextWrapper::SubscribeCanceled(const TCallback<void()>& callback)
{
    InnerContext_->SubscribeCanceled(callback);
}

void TServiceContextWrapper::UnsubscribeCanceled(const TCallback<void()>& callback)
{
    InnerContext_->UnsubscribeCanceled(callback);
}

void TServiceContextWrapper::SubscribeReplied(const TCallback<void()>& callback)
{
    InnerContext_->SubscribeReplied(callback);
}

void TServiceContextWrapper::UnsubscribeReplied(const TCallback<void()>& callback)
{
    InnerContext_->UnsubscribeReplied(callback);
}

// IsCanceled still reports the inner state; cancelling takes a call on the inner context itself.
void TServiceContextWrapper::Cancel()
{ }

TFuture<TSharedRefArray> TServiceContextWrapper::GetAsyncResponseMessage() const
{
    return InnerContext_->GetAsyncResponseMessage();
}

const TSharedRefArray& TServiceContextWrapper::GetResponseMessage() const
{
    return InnerContext_->GetResponseMessage();
}

const TError& TServiceContextWrapper::GetError() const
{
    return InnerContext_->GetError();
}

TSharedRef TServiceContextWrapper::GetRequestBody() const
{
    return InnerContext_->GetRequestBody();
}

TSharedRef TServiceContextWrapper::GetResponseBody()
{
    return InnerContext_->GetResponseBody();
}

void TServiceContextWrapper::SetResponseBody(const TSharedRef& responseBody)
{
    InnerContext_->SetResponseBody(responseBody);
}

// This is the inner vector itself, not a copy, so changes are visible to every holder of the
// context.
std::vector<TSharedRef>& TServiceContextWrapper::RequestAttachments()
{
    return InnerContext_->RequestAttachments();
}

NConcurrency::IAsyncZeroCopyInputStreamPtr TServiceContextWrapper::GetRequestAttachmentsStream()
{
    return InnerContext_->GetRequestAttachmentsStream();
}

std::vector<TSharedRef>& TServiceContextWrapper::ResponseAttachments()
{
    return InnerContext_->ResponseAttachments();
}

NConcurrency::IAsyncZeroCopyOutputStreamPtr TServiceContextWrapper::GetResponseAttachmentsStream()
{
    return InnerContext_->GetResponseAttachmentsStream();
}

const NProto::TRequestHeader& TServiceContextWrapper::RequestHeader() const
{
    // The pointer gives non-const access even in a const method; as_const makes the call pick the
    // const overload of the inner context.
    return std::as_const(*InnerContext_).RequestHeader();
}

NProto::TRequestHeader& TServiceContextWrapper::RequestHeader()
{
    return InnerContext_->RequestHeader();
}

// Pieces passed here join those given to the inner context directly, and a non-incremental call
// has the inner context do the logging.
void TServiceContextWrapper::SetRawRequestInfo(TString info, bool incremental)
{
    InnerContext_->SetRawRequestInfo(std::move(info), incremental);
}

void TServiceContextWrapper::SetRawResponseInfo(TString info, bool incremental)
{
    InnerContext_->SetRawResponseInfo(std::move(info), incremental);
}

const NLogging::TLogger& TServiceContextWrapper::GetLogger() const
{
    return InnerContext_->GetLogger();
}

NLogging::ELogLevel TServiceContextWrapper::GetLogLevel() const
{
    return InnerContext_->GetLogLevel();
}

bool TServiceContextWrapper::IsPooled() const
{
    return InnerContext_->IsPooled();
}

NCompression::ECodec TServiceContextWrapper::GetResponseCodec() const
{
    return InnerContext_->GetResponseCodec();
}

void TServiceContextWrapper::SetResponseCodec(NCompression::ECodec codec)
{
    InnerContext_->SetResponseCodec(codec);
}

////////////////////////////////////////////////////////////////////////////////

} // namespace NZR::NRpc
