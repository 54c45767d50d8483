#pragma once

// The typed view of a request context: a handler reads the decoded request message and
// fills the response message, then replies once.
//
//   auto context = New<TTypedServiceContext<NProto::TReqGet, NProto::TRspGet>>(rawContext, {});
//   if (!context->DeserializeRequest()) {
//       return;                 // the raw context has replied the decoding error
//   }
//   context->Response().Message().set_value(...);
//   context->Reply();           // encodes the response, then replies the raw context
//
// A typed context serves one request; a handler that replies later keeps a reference.
// When the raw context allows pooling, the request and response objects come from
// process-wide pools (at most 256 idle objects per message type) and go back cleared.

#include "helpers.h"
#include "message_format.h"
#include "server_detail.h"

#include <zr/zr/core/compression/public.h>
#include <zr/zr/core/kson/protobuf_interop.h>
#include <zr/zr/core/misc/error.h>
#include <zr/zr/core/misc/pool.h>
#include <zr/zr/core/misc/protobuf_helpers.h>

#include <library/cpp/zr/kson_string/string.h>
#include <library/cpp/zr/string/enum.h>
#include <zr/zr/core/actions/callback.h>

#include <memory>
#include <optional>
#include <vector>

namespace NZR::NRpc {

////////////////////////////////////////////////////////////////////////////////

struct THandlerInvocationOptions
{
    //! Encode and reply on the dispatcher's heavy pool instead of the replying thread.
    bool Heavy = false;
    //! Given to the raw context when that one has no response codec yet.
    NCompression::ECodec ResponseCodec = NCompression::ECodec::None;
};

////////////////////////////////////////////////////////////////////////////////

//! A request or response message with its attachments: the decompressed attachments of a
//! request, or the (uncompressed) attachments a reply carries. Generated message classes
//! are final, so the message is held rather than derived from.
template <class TMessage>
class TTypedServiceMessage
{
public:
    TMessage& Message()
    {
        return Message_;
    }

    std::vector<TSharedRef>& Attachments()
    {
        return Attachments_;
    }

    IServiceContext* GetContext() const
    {
        return Context_;
    }

    void SetContext(IServiceContext* context)
    {
        Context_ = context;
    }

private:
    TMessage Message_;
    std::vector<TSharedRef> Attachments_;
    IServiceContext* Context_ = nullptr;
};

template <class TRequestMessage>
using TTypedServiceRequest = TTypedServiceMessage<TRequestMessage>;

template <class TResponseMessage>
using TTypedServiceResponse = TTypedServiceMessage<TResponseMessage>;

//! Pooled typed messages are handed out cleared: message and attachments. The context
//! pointer stays until the next user sets its own.
template <class TMessage>
struct TPooledTypedMessageTraits
    : public TPooledObjectTraitsBase<TTypedServiceMessage<TMessage>>
{
    static void Clean(TTypedServiceMessage<TMessage>* object)
    {
        object->Message().Clear();
        object->Attachments().clear();
    }
};

template <class TRequestMessage>
struct TPooledTypedRequestTraits
    : public TPooledTypedMessageTraits<TRequestMessage>
{ };

template <class TResponseMessage>
struct TPooledTypedResponseTraits
    : public TPooledTypedMessageTraits<TResponseMessage>
{ };

////////////////////////////////////////////////////////////////////////////////

namespace NDetail {

//! The format options of a header field, or a null string when absent.
NKson::TKsonString GetFormatOptions(bool present, const TString& options);
//! Runs the callback on the dispatcher's heavy pool.
void InvokeHeavy(TCallback<void()> callback);

} // namespace NDetail

template <class TRequestMessage, class TResponseMessage>
class TTypedServiceContext
    : public TServiceContextWrapper
{
public:
    using TTypedRequest = TTypedServiceRequest<TRequestMessage>;
    using TTypedResponse = TTypedServiceResponse<TResponseMessage>;

    TTypedServiceContext(IServiceContextPtr context, const THandlerInvocationOptions& options)
        : TServiceContextWrapper(std::move(context))
        , Options_(options)
    {
        TypedResponse_ = InnerContext_->IsPooled()
            ? ObjectPool<TTypedResponse, TPooledTypedResponseTraits<TResponseMessage>>().Allocate()
            : std::make_shared<TTypedResponse>();
        TypedResponse_->SetContext(InnerContext_.Get());
        if (InnerContext_->GetResponseCodec() == NCompression::ECodec::None) {
            InnerContext_->SetResponseCodec(Options_.ResponseCodec);
        }
    }

    ~TTypedServiceContext() override
    {
        // Response, then request, then (with the base) the raw context.
        TypedResponse_.reset();
        TypedRequest_.reset();
    }

    //! Decodes the request; false when the raw context has replied a decoding error.
    bool DeserializeRequest()
    {
        TypedRequest_ = InnerContext_->IsPooled()
            ? ObjectPool<TTypedRequest, TPooledTypedRequestTraits<TRequestMessage>>().Allocate()
            : std::make_shared<TTypedRequest>();
        TypedRequest_->SetContext(InnerContext_.Get());

        const auto& header = InnerContext_->GetRequestHeader();
        auto body = InnerContext_->GetRequestBody();

        if (header.has_request_format()) {
            auto format = static_cast<EMessageFormat>(header.request_format());
            if (format != EMessageFormat::Protobuf) {
                body = ConvertMessageFromFormat(
                    body,
                    format,
                    NKson::ReflectProtobufMessageType<TRequestMessage>(),
                    NDetail::GetFormatOptions(header.has_request_format_options(), header.request_format_options()));
            }
        }

        std::optional<NCompression::ECodec> bodyCodec;
        auto attachmentCodec = NCompression::ECodec::None;
        if (header.has_request_codec()) {
            if (!TryEnumCast(header.request_codec(), &attachmentCodec)) {
                InnerContext_->Reply(TError(
                    EErrorCode::ProtocolError,
                    "Request codec %v is not supported",
                    header.request_codec()));
                return false;
            }
            bodyCodec = attachmentCodec;
        }

        bool parsed = bodyCodec
            ? TryDeserializeProtoWithCompression(&TypedRequest_->Message(), body, *bodyCodec)
            : TryDeserializeProtoWithEnvelope(&TypedRequest_->Message(), body);
        if (!parsed) {
            InnerContext_->Reply(TError(EErrorCode::ProtocolError, "Error deserializing request body"));
            return false;
        }

        std::vector<TSharedRef> attachments;
        try {
            const auto& rawAttachments = InnerContext_->RequestAttachments();
            attachments = DecompressAttachments(TRange<TSharedRef>(rawAttachments), attachmentCodec);
        } catch (const std::exception& ex) {
            InnerContext_->Reply(TError(EErrorCode::ProtocolError, "Error deserializing request attachments")
                << TError(ex));
            return false;
        }
        TypedRequest_->Attachments() = std::move(attachments);
        return true;
    }

    TTypedRequest& Request()
    {
        return *TypedRequest_;
    }

    TTypedResponse& Response()
    {
        return *TypedResponse_;
    }

    const THandlerInvocationOptions& GetOptions() const
    {
        return Options_;
    }

    //! A successful reply.
    void Reply()
    {
        Reply(TError());
    }

    void Reply(const TError& error) override
    {
        if (Options_.Heavy) {
            NDetail::InvokeHeavy(Bind(&TTypedServiceContext::DoReply, MakeStrong(this), error));
        } else {
            DoReply(error);
        }
    }

    using TServiceContextWrapper::Reply;

private:
    const THandlerInvocationOptions Options_;
    std::shared_ptr<TTypedRequest> TypedRequest_;
    std::shared_ptr<TTypedResponse> TypedResponse_;

    void DoReply(const TError& error)
    {
        if (error.IsOK()) {
            const auto& header = InnerContext_->GetRequestHeader();
            auto codec = InnerContext_->GetResponseCodec();
            TSharedRef body;
            auto attachmentCodec = NCompression::ECodec::None;
            if (header.has_response_codec()) {
                body = SerializeProtoToRefWithCompression(TypedResponse_->Message(), codec, /*partial*/ false);
                attachmentCodec = codec;
            } else {
                body = SerializeProtoToRefWithEnvelope(TypedResponse_->Message(), codec, /*partial*/ true);
            }

            if (header.has_response_format()) {
                EMessageFormat format;
                if (!TryEnumCast(header.response_format(), &format)) {
                    InnerContext_->Reply(TError(
                        EErrorCode::ProtocolError,
                        "Message format %v is not supported",
                        header.response_format()));
                    return;
                }
                if (format != EMessageFormat::Protobuf) {
                    body = ConvertMessageToFormat(
                        body,
                        format,
                        NKson::ReflectProtobufMessageType<TResponseMessage>(),
                        NDetail::GetFormatOptions(header.has_response_format_options(), header.response_format_options()));
                }
            }

            auto attachments = CompressAttachments(TRange<TSharedRef>(TypedResponse_->Attachments()), attachmentCodec);
            InnerContext_->SetResponseBody(body);
            InnerContext_->ResponseAttachments() = std::move(attachments);
        }
        InnerContext_->Reply(error);
    }
};

////////////////////////////////////////////////////////////////////////////////

} // namespace NZR::NRpc
