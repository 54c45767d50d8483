#pragma once

// Test helpers for tree verbs: request messages as the KPath client frames them, verb
// execution with a chosen logger, and response parsing (Build and
// Text come with the configuration test helpers).

#include <zr/zr/core/ktree/kpath_client.h>
#include <zr/zr/core/ktree/kpath_detail.h>
#include <zr/zr/core/ktree/kson_serializable_test_helpers.h>

#include <zr/zr/core/misc/error.h>
#include <zr/zr/core/misc/error_proto.h>
#include <zr/zr/core/misc/protobuf_helpers.h>
#include <zr/zr/core/rpc/message.h>

#include <google/protobuf/message.h>

namespace NZR::NKTree::NTesting {

////////////////////////////////////////////////////////////////////////////////

//! One row of a verb table: the verb run on a fresh tree built from `Tree`.
struct TVerbCase
{
    TString Tree;
    TString Verb;
    TString Path;
    // The request message in protobuf text form.
    TString Request;
    // The verb's result as the table prints it; empty for verbs without one.
    TString Result;
    // The error as the table prints it; empty for success.
    TString Error;
    // The tree after the verb; empty when it must not change.
    TString TreeAfter;
};

//! A request of service "Node" with the KPath extension and the body in envelope form.
inline TSharedRefArray MakeRequestMessage(
    const TString& method,
    const TString& path,
    const google::protobuf::MessageLite& body,
    bool mutating = false)
{
    NRpc::NProto::TRequestHeader header;
    header.set_service("Node");
    header.set_method(method);
    auto* ext = header.MutableExtension(NProto::TKPathHeaderExt::kpath_header_ext);
    ext->set_mutating(mutating);
    ext->set_target_path(path);
    return NRpc::CreateRequestMessage(
        header,
        SerializeProtoToRefWithEnvelope(body, NCompression::ECodec::None, /*partial*/ true),
        {});
}

//! ExecuteVerb with a logger of the caller's choice on the invoking context; the service
//! must reply within Invoke.
inline TSharedRefArray Execute(
    const IKPathServicePtr& root,
    const TSharedRefArray& request,
    const NLogging::TLogger& logger = {})
{
    IKPathServicePtr service;
    TString path;
    try {
        ResolveKPath(root, CreateKPathContext(request), &service, &path);
    } catch (const std::exception& ex) {
        return NRpc::CreateErrorResponseMessage(TError(ex));
    }

    NRpc::NProto::TRequestHeader header;
    ZR_VERIFY(NRpc::ParseRequestHeader(request, &header));
    SetRequestTargetKPath(&header, path);
    auto context = CreateKPathContext(NRpc::SetRequestHeader(request, header), logger);
    auto response = context->GetAsyncResponseMessage();
    service->Invoke(context);
    ZR_VERIFY(response.IsSet());
    return response.Get().ValueOrThrow();
}

//! The reply's error; on success the body is parsed into `body`.
inline TError ParseResponse(const TSharedRefArray& message, google::protobuf::MessageLite* body)
{
    NRpc::NProto::TResponseHeader header;
    ZR_VERIFY(NRpc::TryParseResponseHeader(message, &header));
    TError error;
    if (header.has_error()) {
        FromProto(&error, header.error());
    }
    if (error.IsOK()) {
        ZR_VERIFY(message.Size() >= 2);
        ZR_VERIFY(TryDeserializeProtoWithEnvelope(body, message[1]));
    }
    return error;
}

//! The error with all its inner errors, depth first, as "code: message" joined by " | ";
//! empty for success.
inline TString FormatErrorChain(const TError& error)
{
    if (error.IsOK()) {
        return {};
    }
    auto text = Format("%v: %v", static_cast<int>(error.GetCode()), error.GetMessage());
    for (const auto& inner : error.InnerErrors()) {
        text += " | " + FormatErrorChain(inner);
    }
    return text;
}

inline const TError& Innermost(const TError& error)
{
    const auto* current = &error;
    while (!current->InnerErrors().empty()) {
        current = &current->InnerErrors().front();
    }
    return *current;
}

////////////////////////////////////////////////////////////////////////////////

} // namespace NZR::NKTree::NTesting
