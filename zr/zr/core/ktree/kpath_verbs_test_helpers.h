#pragma once

// Test helpers for tree verbs: request messages as the KPath client frames them, a
// resolve-then-invoke loop over KPath service contexts, and response parsing (Build and
// Text come with the configuration test helpers).

#include <zr/zr/core/ktree/kpath_detail.h>
#include <zr/zr/core/ktree/kson_serializable_test_helpers.h>

#include <zr/zr/core/misc/error.h>
#include <zr/zr/core/misc/error_proto.h>
#include <zr/zr/core/misc/protobuf_helpers.h>
#include <zr/zr/core/rpc/message.h>

#include <google/protobuf/message.h>

namespace NZR::NKTree::NTesting {

////////////////////////////////////////////////////////////////////////////////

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

//! Resolves the target path from `root` and invokes the service it ends at; a failed
//! resolution is answered with a one-part error response.
inline TSharedRefArray Execute(
    const IKPathServicePtr& root,
    const TSharedRefArray& request,
    const NLogging::TLogger& logger = {})
{
    NRpc::NProto::TRequestHeader header;
    ZR_VERIFY(NRpc::ParseRequestHeader(request, &header));
    const auto originalPath = GetRequestTargetKPath(header);
    auto path = originalPath;

    auto resolveContext = CreateKPathContext(request);
    auto service = root;
    try {
        for (int iteration = 0;; ++iteration) {
            ValidateKPathResolutionDepth(originalPath, iteration);
            auto result = service->Resolve(path, resolveContext);
            if (auto* here = std::get_if<IKPathService::TResolveResultHere>(&result)) {
                path = here->Path;
                break;
            }
            auto& there = std::get<IKPathService::TResolveResultThere>(result);
            service = std::move(there.Service);
            path = std::move(there.Path);
        }
    } catch (const std::exception& ex) {
        return NRpc::CreateErrorResponseMessage(
            TError(EErrorCode::ResolveError, "Error resolving path %v", originalPath) << TError(ex));
    }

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
