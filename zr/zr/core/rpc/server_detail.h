#pragma once

// TServiceContextBase: the request context of an in-process service. The constructor
// parses the request header (the message must be a request of at least two parts); a
// derived context supplies DoReply and the request and response log lines. A reply builds
// the response message from the context's own fields (request id, format, memory zone
// and codec named by the request), checks it against the message limits, publishes it,
// runs DoReply, logs the response and sets the future of GetAsyncResponseMessage.
//
// TServiceContextWrapper forwards every operation to an inner context, except Cancel,
// which it ignores; typed contexts derive from it and override single operations.

#include "service.h"

#include <library/cpp/zr/small_containers/compact_vector.h>
#include <library/cpp/zr/threading/spin_lock.h>

#include <atomic>
#include <memory>

namespace NZR::NRpc {

////////////////////////////////////////////////////////////////////////////////

class TServiceContextBase
    : public IServiceContext
{
public:
    const NProto::TRequestHeader& GetRequestHeader() const override;
    TSharedRefArray GetRequestMessage() const override;
    TRequestId GetRequestId() const override;
    NBus::TBusNetworkStatistics GetBusStatistics() const override;
    const NKTree::IAttributeDictionary& GetEndpointAttributes() const override;
    const TString& GetEndpointDescription() const override;

    std::optional<TInstant> GetStartTime() const override;
    std::optional<TDuration> GetTimeout() const override;
    TInstant GetArriveInstant() const override;
    std::optional<TInstant> GetRunInstant() const override;
    std::optional<TInstant> GetFinishInstant() const override;
    std::optional<TDuration> GetWaitDuration() const override;
    std::optional<TDuration> GetExecutionDuration() const override;

    NTracing::TTraceContextPtr GetTraceContext() const override;
    std::optional<TDuration> GetTraceContextTime() const override;

    bool IsRetry() const override;
    TMutationId GetMutationId() const override;
    TString GetService() const override;
    TString GetMethod() const override;
    TRealmId GetRealmId() const override;
    const TAuthenticationIdentity& GetAuthenticationIdentity() const override;

    bool IsReplied() const override;
    void Reply(const TError& error) override;
    void Reply(const TSharedRefArray& responseMessage) override;
    void SetComplete() override;

    bool IsCanceled() const override;
    void SubscribeCanceled(const TCallback<void()>& callback) override;
    void UnsubscribeCanceled(const TCallback<void()>& callback) override;
    void SubscribeReplied(const TCallback<void()>& callback) override;
    void UnsubscribeReplied(const TCallback<void()>& callback) override;
    void Cancel() override;

    TFuture<TSharedRefArray> GetAsyncResponseMessage() const override;
    const TSharedRefArray& GetResponseMessage() const override;
    const TError& GetError() const override;

    TSharedRef GetRequestBody() const override;
    TSharedRef GetResponseBody() override;
    void SetResponseBody(const TSharedRef& responseBody) override;

    std::vector<TSharedRef>& RequestAttachments() override;
    NConcurrency::IAsyncZeroCopyInputStreamPtr GetRequestAttachmentsStream() override;
    std::vector<TSharedRef>& ResponseAttachments() override;
    NConcurrency::IAsyncZeroCopyOutputStreamPtr GetResponseAttachmentsStream() override;

    const NProto::TRequestHeader& RequestHeader() const override;
    NProto::TRequestHeader& RequestHeader() override;

    void SetRawRequestInfo(TString info, bool incremental) override;
    void SetRawResponseInfo(TString info, bool incremental) override;

    const NLogging::TLogger& GetLogger() const override;
    NLogging::ELogLevel GetLogLevel() const override;

    bool IsPooled() const override;

    NCompression::ECodec GetResponseCodec() const override;
    void SetResponseCodec(NCompression::ECodec codec) override;

protected:
    const std::unique_ptr<NProto::TRequestHeader> RequestHeader_;
    const TSharedRefArray RequestMessage_;
    const NLogging::TLogger Logger_;
    const NLogging::ELogLevel LogLevel_;

    TRequestId RequestId_;
    TRealmId RealmId_;
    TAuthenticationIdentity AuthenticationIdentity_;

    TSharedRef RequestBody_;
    std::vector<TSharedRef> RequestAttachments_;

    std::atomic<bool> Replied_ = false;
    TError Error_;

    TSharedRef ResponseBody_;
    std::vector<TSharedRef> ResponseAttachments_;

    TCompactVector<TString, 4> RequestInfos_;
    TCompactVector<TString, 4> ResponseInfos_;

    NCompression::ECodec ResponseCodec_ = NCompression::ECodec::None;

    //! Guards ResponseMessage_, AsyncResponseMessage_ and the commit of Replied_.
    mutable NThreading::TSpinLock ResponseLock_;
    TSharedRefArray ResponseMessage_;
    mutable TPromise<TSharedRefArray> AsyncResponseMessage_;

    //! The request message must be a request with at least two parts.
    TServiceContextBase(
        TSharedRefArray requestMessage,
        NLogging::TLogger logger,
        NLogging::ELogLevel logLevel);

    //! Runs once, after the reply is committed and before the response is logged.
    virtual void DoReply() = 0;
    //! Runs once, after the response is logged and before the response future is set.
    virtual void DoFlush();

    //! Called by each non-incremental request info call while logging is enabled.
    virtual void LogRequest() = 0;
    //! Called by the reply while logging is enabled.
    virtual void LogResponse() = 0;

private:
    void Initialize();
    void ReplyEpilogue();
    TSharedRefArray BuildResponseMessage();
};

////////////////////////////////////////////////////////////////////////////////

class TServiceContextWrapper
    : public IServiceContext
{
public:
    explicit TServiceContextWrapper(IServiceContextPtr innerContext);

    const NProto::TRequestHeader& GetRequestHeader() const override;
    TSharedRefArray GetRequestMessage() const override;
    TRequestId GetRequestId() const override;
    NBus::TBusNetworkStatistics GetBusStatistics() const override;
    const NKTree::IAttributeDictionary& GetEndpointAttributes() const override;
    const TString& GetEndpointDescription() const override;

    std::optional<TInstant> GetStartTime() const override;
    std::optional<TDuration> GetTimeout() const override;
    TInstant GetArriveInstant() const override;
    std::optional<TInstant> GetRunInstant() const override;
    std::optional<TInstant> GetFinishInstant() const override;
    std::optional<TDuration> GetWaitDuration() const override;
    std::optional<TDuration> GetExecutionDuration() const override;

    NTracing::TTraceContextPtr GetTraceContext() const override;
    std::optional<TDuration> GetTraceContextTime() const override;

    bool IsRetry() const override;
    TMutationId GetMutationId() const override;
    TString GetService() const override;
    TString GetMethod() const override;
    TRealmId GetRealmId() const override;
    const TAuthenticationIdentity& GetAuthenticationIdentity() const override;

    bool IsReplied() const override;
    void Reply(const TError& error) override;
    void Reply(const TSharedRefArray& responseMessage) override;
    void SetComplete() override;

    bool IsCanceled() const override;
    void SubscribeCanceled(const TCallback<void()>& callback) override;
    void UnsubscribeCanceled(const TCallback<void()>& callback) override;
    void SubscribeReplied(const TCallback<void()>& callback) override;
    void UnsubscribeReplied(const TCallback<void()>& callback) override;
    //! Does nothing: the inner context is not cancelled through a wrapper.
    void Cancel() override;

    TFuture<TSharedRefArray> GetAsyncResponseMessage() const override;
    const TSharedRefArray& GetResponseMessage() const override;
    const TError& GetError() const override;

    TSharedRef GetRequestBody() const override;
    TSharedRef GetResponseBody() override;
    void SetResponseBody(const TSharedRef& responseBody) override;

    std::vector<TSharedRef>& RequestAttachments() override;
    NConcurrency::IAsyncZeroCopyInputStreamPtr GetRequestAttachmentsStream() override;
    std::vector<TSharedRef>& ResponseAttachments() override;
    NConcurrency::IAsyncZeroCopyOutputStreamPtr GetResponseAttachmentsStream() override;

    const NProto::TRequestHeader& RequestHeader() const override;
    NProto::TRequestHeader& RequestHeader() override;

    void SetRawRequestInfo(TString info, bool incremental) override;
    void SetRawResponseInfo(TString info, bool incremental) override;

    const NLogging::TLogger& GetLogger() const override;
    NLogging::ELogLevel GetLogLevel() const override;

    bool IsPooled() const override;

    NCompression::ECodec GetResponseCodec() const override;
    void SetResponseCodec(NCompression::ECodec codec) override;

protected:
    const IServiceContextPtr InnerContext_;
};

////////////////////////////////////////////////////////////////////////////////

} // namespace NZR::NRpc
