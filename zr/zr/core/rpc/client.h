#pragma once

// The client's view of RPC: TServiceDescriptor, what a client knows of a service (its name
// and protocol version), and IClientRequest, one outgoing request: its header, the
// serialised message, and the header fields a caller may adjust before sending.

#include "public.h"

#include <zr/zr/core/concurrency/async_stream.h>

#include <zr/zr_proto/zr/core/rpc/proto/rpc.pb.h>

#include <library/cpp/zr/memory/ref.h>

#include <cstddef>

namespace NZR::NRpc {

////////////////////////////////////////////////////////////////////////////////

struct TServiceDescriptor
{
    explicit TServiceDescriptor(const TString& serviceName);

    TString ServiceName;
    TProtocolVersion ProtocolVersion = DefaultProtocolVersion;
};

////////////////////////////////////////////////////////////////////////////////

//! One outgoing request. Operations an implementation does not support are programming
//! errors there (they stop the process); callers must not use them.
struct IClientRequest
    : public virtual TRefCounted
{
    //! The request message: header, body and attachments.
    virtual TSharedRefArray Serialize() = 0;

    virtual const NProto::TRequestHeader& Header() const = 0;
    virtual NProto::TRequestHeader& Header() = 0;

    virtual bool IsStreamingEnabled() const = 0;

    virtual const NProto::TStreamingParameters& ClientAttachmentsStreamingParameters() const = 0;
    virtual NProto::TStreamingParameters& ClientAttachmentsStreamingParameters() = 0;
    virtual const NProto::TStreamingParameters& ServerAttachmentsStreamingParameters() const = 0;
    virtual NProto::TStreamingParameters& ServerAttachmentsStreamingParameters() = 0;

    virtual NConcurrency::IAsyncZeroCopyOutputStreamPtr GetRequestAttachmentsStream() const = 0;
    virtual NConcurrency::IAsyncZeroCopyInputStreamPtr GetResponseAttachmentsStream() const = 0;

    virtual TRequestId GetRequestId() const = 0;
    virtual TRealmId GetRealmId() const = 0;
    virtual TString GetService() const = 0;
    virtual TString GetMethod() const = 0;

    virtual void DeclareClientFeature(int featureId) = 0;
    virtual void RequireServerFeature(int featureId) = 0;

    virtual const TString& GetUser() const = 0;
    virtual void SetUser(const TString& user) = 0;
    virtual const TString& GetUserTag() const = 0;
    virtual void SetUserTag(const TString& tag) = 0;
    virtual void SetUserAgent(const TString& userAgent) = 0;

    virtual bool GetRetry() const = 0;
    virtual void SetRetry(bool retry) = 0;

    virtual TMutationId GetMutationId() const = 0;
    //! The null id removes the mutation id from the header.
    virtual void SetMutationId(TMutationId id) = 0;

    virtual bool IsLegacyRpcCodecsEnabled() = 0;

    virtual size_t GetHash() const = 0;
};

using IClientRequestPtr = TIntrusivePtr<IClientRequest>;

////////////////////////////////////////////////////////////////////////////////

} // namespace NZR::NRpc
