#pragma once

// IServiceContext: the server side of one request. It owns the request message, exposes
// its parsed header, body and attachments, collects the handler's answer and replies
// exactly once, either with an error or with the response body and attachments; the
// reply fixes the response message, which waiters get from GetAsyncResponseMessage.
// Replying twice is an invariant failure.
//
//   context->SetRequestInfo("Path: %v", path);   // formatted only when Debug is enabled
//   context->SetResponseBody(body);
//   context->Reply(TError());
//
// A context serves one handler at a time; IsReplied and GetAsyncResponseMessage may be
// called from any thread.

#include "public.h"

#include <zr/zr/core/actions/callback.h>
#include <zr/zr/core/actions/future.h>
#include <zr/zr/core/compression/public.h>
#include <zr/zr/core/concurrency/async_stream.h>
#include <zr/zr/core/ktree/attributes.h>
#include <zr/zr/core/misc/error.h>
#include <zr/zr/core/tracing/trace_context.h>

#include <zr/zr_proto/zr/core/rpc/proto/rpc.pb.h>

#include <library/cpp/zr/logging/logger.h>
#include <library/cpp/zr/memory/ref.h>
#include <library/cpp/zr/memory/ref_counted.h>
#include <library/cpp/zr/string/format.h>

#include <util/datetime/base.h>

#include <optional>
#include <vector>

namespace NZR::NRpc {

////////////////////////////////////////////////////////////////////////////////

//! Who a request is served as.
struct TAuthenticationIdentity
{
    TString User;
    TString UserTag;
};

////////////////////////////////////////////////////////////////////////////////

struct IServiceContext
    : public virtual TRefCounted
{
    virtual const NProto::TRequestHeader& GetRequestHeader() const = 0;
    virtual TSharedRefArray GetRequestMessage() const = 0;
    virtual TRequestId GetRequestId() const = 0;
    virtual NBus::TBusNetworkStatistics GetBusStatistics() const = 0;
    virtual const NKTree::IAttributeDictionary& GetEndpointAttributes() const = 0;
    virtual const TString& GetEndpointDescription() const = 0;

    virtual std::optional<TInstant> GetStartTime() const = 0;
    virtual std::optional<TDuration> GetTimeout() const = 0;
    virtual TInstant GetArriveInstant() const = 0;
    virtual std::optional<TInstant> GetRunInstant() const = 0;
    virtual std::optional<TInstant> GetFinishInstant() const = 0;
    virtual std::optional<TDuration> GetWaitDuration() const = 0;
    virtual std::optional<TDuration> GetExecutionDuration() const = 0;

    virtual NTracing::TTraceContextPtr GetTraceContext() const = 0;
    virtual std::optional<TDuration> GetTraceContextTime() const = 0;

    virtual bool IsRetry() const = 0;
    virtual TMutationId GetMutationId() const = 0;
    virtual TString GetService() const = 0;
    virtual TString GetMethod() const = 0;
    virtual TRealmId GetRealmId() const = 0;
    virtual const TAuthenticationIdentity& GetAuthenticationIdentity() const = 0;

    virtual bool IsReplied() const = 0;
    //! An OK error is a successful reply with the response body and attachments set.
    virtual void Reply(const TError& error) = 0;
    //! Replies with the error, or the body and attachments, of a prepared response.
    virtual void Reply(const TSharedRefArray& responseMessage) = 0;
    virtual void SetComplete() = 0;

    virtual bool IsCanceled() const = 0;
    virtual void SubscribeCanceled(const TCallback<void()>& callback) = 0;
    virtual void UnsubscribeCanceled(const TCallback<void()>& callback) = 0;
    virtual void SubscribeReplied(const TCallback<void()>& callback) = 0;
    virtual void UnsubscribeReplied(const TCallback<void()>& callback) = 0;
    virtual void Cancel() = 0;

    //! Set with the response message when the context replies; the same future each call.
    virtual TFuture<TSharedRefArray> GetAsyncResponseMessage() const = 0;
    //! Only after the reply.
    virtual const TSharedRefArray& GetResponseMessage() const = 0;
    //! Only after the reply.
    virtual const TError& GetError() const = 0;

    virtual TSharedRef GetRequestBody() const = 0;
    virtual TSharedRef GetResponseBody() = 0;
    virtual void SetResponseBody(const TSharedRef& responseBody) = 0;

    virtual std::vector<TSharedRef>& RequestAttachments() = 0;
    virtual NConcurrency::IAsyncZeroCopyInputStreamPtr GetRequestAttachmentsStream() = 0;
    virtual std::vector<TSharedRef>& ResponseAttachments() = 0;
    virtual NConcurrency::IAsyncZeroCopyOutputStreamPtr GetResponseAttachmentsStream() = 0;

    virtual const NProto::TRequestHeader& RequestHeader() const = 0;
    virtual NProto::TRequestHeader& RequestHeader() = 0;

    //! Records request info; a non-incremental call logs the request with all infos so far.
    virtual void SetRawRequestInfo(TString info, bool incremental) = 0;
    //! Records response info; a non-incremental call replaces the infos recorded before.
    virtual void SetRawResponseInfo(TString info, bool incremental) = 0;

    virtual const NLogging::TLogger& GetLogger() const = 0;
    virtual NLogging::ELogLevel GetLogLevel() const = 0;

    virtual bool IsPooled() const = 0;

    virtual NCompression::ECodec GetResponseCodec() const = 0;
    virtual void SetResponseCodec(NCompression::ECodec codec) = 0;

    // Convenience forms of the info recording.

    //! Logs the request with the infos recorded so far, whatever the log level.
    void SetRequestInfo();

    template <class... TArgs>
    void SetRequestInfo(const char* format, TArgs&&... args);

    template <class... TArgs>
    void SetResponseInfo(const char* format, TArgs&&... args);
};

DEFINE_REFCOUNTED_TYPE(IServiceContext)

////////////////////////////////////////////////////////////////////////////////

template <class... TArgs>
void IServiceContext::SetRequestInfo(const char* format, TArgs&&... args)
{
    if (GetLogger().IsLevelEnabled(NLogging::ELogLevel::Debug)) {
        SetRawRequestInfo(Format(TStringBuf(format), args...), false);
    }
}

template <class... TArgs>
void IServiceContext::SetResponseInfo(const char* format, TArgs&&... args)
{
    if (GetLogger().IsLevelEnabled(NLogging::ELogLevel::Debug)) {
        SetRawResponseInfo(Format(TStringBuf(format), args...), false);
    }
}

////////////////////////////////////////////////////////////////////////////////

} // namespace NZR::NRpc
