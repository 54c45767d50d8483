/*
 * Carries tree verbs from typed requests to typed results, and clones, patches and compares node
 * trees. A request is serialised into message parts, its path is resolved service by service, and
 * the last service is invoked with the remaining path; the reply's parts are then checked and
 * turned into a typed response. The asynchronous calls build on that path, and the synchronous
 * ones take the result out of the already completed future. The tree helpers read their arguments
 * and build separate results. The option sets at the end depend on their order of definition.
 */
#include "kpath_client.h"

#include "attributes.h"
#include "convert.h"
#include "ephemeral_node_factory.h"
#include "exception_helpers.h"
#include "node_serialize.h"

#include <library/cpp/zr/misc/assert.h>
#include <zr/zr/core/misc/error_proto.h>
#include <zr/zr/core/rpc/helpers.h>
#include <zr/zr/core/rpc/message.h>

#include <algorithm>
#include <cmath>

namespace NZR::NKTree {

using namespace NRpc;

////////////////////////////////////////////////////////////////////////////////

TKPathRequest::TKPathRequest(TString service, TString method, TString path, bool mutating)
{
    Header_.set_service(std::move(service));
    Header_.set_method(std::move(method));
    auto* ext = Header_.MutableExtension(NProto::TKPathHeaderExt::kpath_header_ext);
    ext->set_mutating(mutating);
    ext->set_target_path(std::move(path));
}

TSharedRefArray TKPathRequest::Serialize()
{
    // The body is produced by the typed subclass at this moment, so changes made to the request's
    // message afterwards do not reach the returned parts.
    return CreateRequestMessage(Header_, SerializeBody(), Attachments_);
}

const NRpc::NProto::TRequestHeader& TKPathRequest::Header() const
{
    return Header_;
}

NRpc::NProto::TRequestHeader& TKPathRequest::Header()
{
    return Header_;
}

// Tells callers not to use the streaming accessors below, which have no state to return and stop
// the process.
bool TKPathRequest::IsStreamingEnabled() const
{
    return false;
}

const NRpc::NProto::TStreamingParameters& TKPathRequest::ClientAttachmentsStreamingParameters() const
{
    ZR_ABORT();
}

NRpc::NProto::TStreamingParameters& TKPathRequest::ClientAttachmentsStreamingParameters()
{
    ZR_ABORT();
}

const NRpc::NProto::TStreamingParameters& TKPathRequest::ServerAttachmentsStreamingParameters() const
{
    ZR_ABORT();
}

NRpc::NProto::TStreamingParameters& TKPathRequest::ServerAttachmentsStreamingParameters()
{
    ZR_ABORT();
}

NConcurrency::IAsyncZeroCopyOutputStreamPtr TKPathRequest::GetRequestAttachmentsStream() const
{
    ZR_ABORT();
}

NConcurrency::IAsyncZeroCopyInputStreamPtr TKPathRequest::GetResponseAttachmentsStream() const
{
    ZR_ABORT();
}

TRequestId TKPathRequest::GetRequestId() const
{
    return {};
}

TRealmId TKPathRequest::GetRealmId() const
{
    return {};
}

TString TKPathRequest::GetService() const
{
    return TString(Header_.service());
}

TString TKPathRequest::GetMethod() const
{
    return TString(Header_.method());
}

void TKPathRequest::DeclareClientFeature(int featureId)
{
    // Ids are appended without a check for duplicates, so declaring the same feature twice stores
    // it twice.
    Header_.add_declared_client_feature_ids(featureId);
}

void TKPathRequest::RequireServerFeature(int featureId)
{
    Header_.add_required_server_feature_ids(featureId);
}

const TString& TKPathRequest::GetUser() const
{
    ZR_ABORT();
}

void TKPathRequest::SetUser(const TString& /*user*/)
{
    ZR_ABORT();
}

const TString& TKPathRequest::GetUserTag() const
{
    ZR_ABORT();
}

void TKPathRequest::SetUserTag(const TString& /*tag*/)
{
    ZR_ABORT();
}

void TKPathRequest::SetUserAgent(const TString& /*userAgent*/)
{
    ZR_ABORT();
}

bool TKPathRequest::GetRetry() const
{
    return Header_.retry();
}

void TKPathRequest::SetRetry(bool retry)
{
    Header_.set_retry(retry);
}

TMutationId TKPathRequest::GetMutationId() const
{
    // The NRpc qualifier is needed: inside the class the plain name would find this method instead
    // of the free function that reads the header.
    return NRpc::GetMutationId(Header_);
}

void TKPathRequest::SetMutationId(TMutationId id)
{
    if (id.IsEmpty()) {
        // An empty id removes the field instead of storing a null id, so setting an empty id also
        // undoes an earlier one.
        Header_.clear_mutation_id();
    } else {
        ToProto(Header_.mutable_mutation_id(), id);
    }
}

bool TKPathRequest::IsLegacyRpcCodecsEnabled()
{
    ZR_ABORT();
}

size_t TKPathRequest::GetHash() const
{
    return 0;
}

std::vector<TSharedRef>& TKPathRequest::Attachments()
{
    return Attachments_;
}

const std::vector<TSharedRef>& TKPathRequest::Attachments() const
{
    return Attachments_;
}

////////////////////////////////////////////////////////////////////////////////

void TKPathResponse::Deserialize(const TSharedRefArray& message)
{
    ZR_ASSERT(message);

    NRpc::NProto::TResponseHeader header;
    if (!TryParseResponseHeader(message, &header)) {
        THROW_ERROR_EXCEPTION(NRpc::EErrorCode::ProtocolError, "Error parsing response header");
    }

    // Must come before the check of the part count, because an error reply may consist of the
    // header alone, as when ExecuteVerb fails to resolve the path.
    if (header.has_error()) {
        TError error;
        FromProto(&error, header.error());
        error.ThrowOnError();
    }

    // Part 0 is the header and part 1 the body, so two parts are the least a successful reply can
    // have, even when the body carries no data.
    if (message.Size() < 2) {
        THROW_ERROR_EXCEPTION(
            NRpc::EErrorCode::ProtocolError,
            "Too few response message parts: %v < 2",
            message.Size());
    }

    // Passing no codec makes the typed response choose the envelope form, which matches how the
    // typed request writes its own body.
    if (!TryDeserializeBody(message[1], /*codec*/ std::nullopt)) {
        THROW_ERROR_EXCEPTION(NRpc::EErrorCode::ProtocolError, "Error deserializing response body");
    }

    // Done last, after every check that can throw. With five parts, parts 2, 3 and 4 become
    // attachments 0, 1 and 2; with two parts the list becomes empty.
    Attachments_.assign(message.Begin() + 2, message.End());
}

const std::vector<TSharedRef>& TKPathResponse::Attachments() const
{
    return Attachments_;
}

bool TKPathResponse::TryDeserializeBody(TRef /*data*/, std::optional<NCompression::ECodec> /*codec*/)
{
    // There is no message to fill at this level; the typed response overrides this with real
    // parsing.
    return true;
}

////////////////////////////////////////////////////////////////////////////////

const TServiceDescriptor& TKPathProxy::GetDescriptor()
{
    static const TServiceDescriptor descriptor("Node");
    return descriptor;
}

namespace {

// Gives every verb the service name from the one descriptor, so the factories below differ only in
// request type, method name and mutating flag.
template <class TRequest>
TIntrusivePtr<TRequest> CreateRequest(const TString& method, const TString& path, bool mutating)
{
    return New<TRequest>(TKPathProxy::GetDescriptor().ServiceName, method, path, mutating);
}

} // namespace

TIntrusivePtr<TKPathProxy::TReqGet> TKPathProxy::Get(const TString& path)
{
    return CreateRequest<TReqGet>("Get", path, /*mutating*/ false);
}

TIntrusivePtr<TKPathProxy::TReqExists> TKPathProxy::Exists(const TString& path)
{
    return CreateRequest<TReqExists>("Exists", path, /*mutating*/ false);
}

TIntrusivePtr<TKPathProxy::TReqSet> TKPathProxy::Set(const TString& path)
{
    return CreateRequest<TReqSet>("Set", path, /*mutating*/ true);
}

TIntrusivePtr<TKPathProxy::TReqRemove> TKPathProxy::Remove(const TString& path)
{
    return CreateRequest<TReqRemove>("Remove", path, /*mutating*/ true);
}

TIntrusivePtr<TKPathProxy::TReqList> TKPathProxy::List(const TString& path)
{
    return CreateRequest<TReqList>("List", path, /*mutating*/ false);
}

////////////////////////////////////////////////////////////////////////////////

void ResolveKPath(
    const IKPathServicePtr& rootService,
    const IServiceContextPtr& context,
    IKPathServicePtr* suffixService,
    TString* suffixPath)
{
    ZR_ASSERT(rootService);
    ZR_ASSERT(suffixService);
    ZR_ASSERT(suffixPath);

    auto currentService = rootService;
    // Kept apart from currentPath, which each hop replaces, so that errors name the path the
    // caller asked for.
    const auto originalPath = GetOriginalRequestTargetKPath(context->RequestHeader());
    auto currentPath = GetRequestTargetKPath(context->RequestHeader());

    // The loop has no other bound than the depth check: two services that kept referring to each
    // other would never end it. The check stands outside the try block, so its error is not
    // wrapped as a failed hop.
    for (int iteration = 1;; ++iteration) {
        ValidateKPathResolutionDepth(originalPath, iteration);
        try {
            auto result = currentService->Resolve(currentPath, context);
            // The current service handles the path itself, so it and the path it returned are the
            // result. The outputs are written only here; on a throw they keep what the caller had
            // in them.
            if (auto* here = std::get_if<IKPathService::TResolveResultHere>(&result)) {
                *suffixService = std::move(currentService);
                *suffixPath = std::move(here->Path);
                return;
            }
            auto& there = std::get<IKPathService::TResolveResultThere>(result);
            ZR_ASSERT(there.Service);
            // The next round asks the new service about the new path. For example, a service asked
            // for "/a/b" may answer with another service and "/b", and that one is then asked for
            // "/b".
            currentService = std::move(there.Service);
            currentPath = std::move(there.Path);
        } catch (const std::exception& ex) {
            THROW_ERROR_EXCEPTION(EErrorCode::ResolveError, "Error resolving path %v", originalPath)
                << TErrorAttribute("method", context->GetMethod())
                << TError(ex);
        }
    }
}

// Uses two contexts for one request: the first lets the services resolve the original path, and
// the second carries the rewritten path into the call. A context is built from a complete message,
// so the new path needs a new message first.
TFuture<TSharedRefArray> ExecuteVerb(const IKPathServicePtr& service, const TSharedRefArray& requestMessage)
{
    IKPathServicePtr suffixService;
    TString suffixPath;
    try {
        auto resolveContext = CreateKPathContext(requestMessage, NLogging::TLogger(), NLogging::ELogLevel::Debug);
        ResolveKPath(service, resolveContext, &suffixService, &suffixPath);
    } catch (const std::exception& ex) {
        // A failure to resolve is returned as a response message, not as a failed future. It thus
        // takes the same way as an error reply from a verb, and Deserialize throws it in the typed
        // overload.
        return MakeFuture(CreateErrorResponseMessage(TError(ex)));
    }

    NRpc::NProto::TRequestHeader requestHeader;
    ZR_VERIFY(ParseRequestHeader(requestMessage, &requestHeader));
    // The final service must see only the part of the path left to it. Without this step it would
    // receive the full path again, including the part that earlier services have already consumed.
    SetRequestTargetKPath(&requestHeader, std::move(suffixPath));
    auto updatedMessage = SetRequestHeader(requestMessage, requestHeader);

    auto invokeContext = CreateKPathContext(std::move(updatedMessage), NLogging::TLogger(), NLogging::ELogLevel::Debug);
    // Taken before the call, so that a reply within Invoke leaves it set.
    auto responseMessage = invokeContext->GetAsyncResponseMessage();
    suffixService->Invoke(invokeContext);
    return responseMessage;
}

////////////////////////////////////////////////////////////////////////////////

namespace {

//! The reply's `value` as a KSON node; the bytes stay in the response, which the string
//! keeps alive.
template <class TResponse>
NKson::TKsonString ValueAsKson(const TIntrusivePtr<TResponse>& response)
{
    const auto& value = response->Message().value();
    return NKson::TKsonString(TSharedRef(value.data(), value.size(), response), NKson::EKsonType::Node);
}

} // namespace

TFuture<NKson::TKsonString> AsyncKPathGet(
    const IKPathServicePtr& service,
    const TString& path,
    const std::optional<std::vector<TString>>& attributeKeys)
{
    auto request = TKPathProxy::Get(path);
    // No value leaves the attributes field unset, while an empty list still creates it with no
    // keys. The service can therefore tell "not specified" from "none wanted".
    if (attributeKeys) {
        auto* keys = request->Message().mutable_attributes()->mutable_keys();
        keys->Assign(attributeKeys->begin(), attributeKeys->end());
    }
    // The conversion runs only on a successful response; an error passes by it into the returned
    // future.
    return ExecuteVerb(service, request).Apply(Bind(&ValueAsKson<TKPathProxy::TReqGet::TTypedResponse>));
}

TFuture<bool> AsyncKPathExists(const IKPathServicePtr& service, const TString& path)
{
    auto request = TKPathProxy::Exists(path);
    return ExecuteVerb(service, request).Apply(Bind([](const TIntrusivePtr<TKPathProxy::TReqExists::TTypedResponse>& response) {
        // The flag is copied out, so the response can be released afterwards.
        return response->Message().value();
    }));
}

TFuture<void> AsyncKPathSet(
    const IKPathServicePtr& service,
    const TString& path,
    const NKson::TKsonString& value,
    bool recursive)
{
    auto request = TKPathProxy::Set(path);
    request->Message().set_value(value.ToString());
    request->Message().set_recursive(recursive);
    // Only the value is dropped here. The reply has still been read into a typed response, so an
    // error or a malformed body fails this future too.
    return ExecuteVerb(service, request).AsVoid();
}

TFuture<void> AsyncKPathRemove(const IKPathServicePtr& service, const TString& path, bool recursive, bool force)
{
    auto request = TKPathProxy::Remove(path);
    request->Message().set_recursive(recursive);
    request->Message().set_force(force);
    return ExecuteVerb(service, request).AsVoid();
}

TFuture<std::vector<TString>> AsyncKPathList(
    const IKPathServicePtr& service,
    const TString& path,
    std::optional<int64_t> limit)
{
    auto request = TKPathProxy::List(path);
    // Without a limit the field stays unset, which differs from a limit of 0: that one is sent as
    // 0.
    if (limit) {
        request->Message().set_limit(*limit);
    }
    return ExecuteVerb(service, request).Apply(Bind([](const TIntrusivePtr<TKPathProxy::TReqList::TTypedResponse>& response) {
        // A value that does not convert to a list of strings throws inside the callback, and this
        // becomes the future's error.
        return ConvertTo<std::vector<TString>>(ValueAsKson(response));
    }));
}

// The synchronous forms take the result that the call has already produced; a service
// that has not replied by then is a misuse.

NKson::TKsonString SyncKPathGet(
    const IKPathServicePtr& service,
    const TString& path,
    const std::optional<std::vector<TString>>& attributeKeys)
{
    // TryGetUnique does not wait: it gives nothing when the future is not yet set, and the check
    // below then stops the process. An error reply counts as a result and is thrown by
    // ValueOrThrow.
    auto optionalResult = AsyncKPathGet(service, path, attributeKeys).TryGetUnique();
    ZR_VERIFY(optionalResult);
    return std::move(*optionalResult).ValueOrThrow();
}

bool SyncKPathExists(const IKPathServicePtr& service, const TString& path)
{
    auto optionalResult = AsyncKPathExists(service, path).TryGetUnique();
    ZR_VERIFY(optionalResult);
    return optionalResult->ValueOrThrow();
}

void SyncKPathSet(const IKPathServicePtr& service, const TString& path, const NKson::TKsonString& value, bool recursive)
{
    auto optionalResult = AsyncKPathSet(service, path, value, recursive).TryGetUnique();
    ZR_VERIFY(optionalResult);
    // There is no value to return, so without this line a failed Set would go unnoticed.
    optionalResult->ThrowOnError();
}

void SyncKPathRemove(const IKPathServicePtr& service, const TString& path, bool recursive, bool force)
{
    auto optionalResult = AsyncKPathRemove(service, path, recursive, force).TryGetUnique();
    ZR_VERIFY(optionalResult);
    optionalResult->ThrowOnError();
}

std::vector<TString> SyncKPathList(const IKPathServicePtr& service, const TString& path, std::optional<int64_t> limit)
{
    auto optionalResult = AsyncKPathList(service, path, limit).TryGetUnique();
    ZR_VERIFY(optionalResult);
    // The result is moved out, so the list of keys is not copied.
    return std::move(*optionalResult).ValueOrThrow();
}

////////////////////////////////////////////////////////////////////////////////

INodePtr CloneNode(const INodePtr& node)
{
    // Writes the node out and builds new nodes from that, so the copy shares no nodes with the
    // original. Hiding is off in the factory so that attributes come along.
    return ConvertToNode(node, GetEphemeralNodeFactory(/*shouldHideAttributes*/ false));
}

INodePtr PatchNode(const INodePtr& base, const INodePtr& patch)
{
    ZR_ASSERT(base);
    ZR_ASSERT(patch);

    if (base->GetType() == ENodeType::Map && patch->GetType() == ENodeType::Map) {
        // Starting from a full copy keeps the keys the patch does not mention. For example,
        // {a=1;b={c=2;d=3}} patched with {b={d=4};e=5} gives {a=1;b={c=2;d=4};e=5}.
        auto result = CloneNode(base);
        auto resultMap = result->AsMap();
        auto baseMap = base->AsMap();
        auto patchMap = patch->AsMap();
        for (const auto& key : patchMap->GetKeys()) {
            auto patchChild = patchMap->GetChildOrThrow(key);
            if (auto baseChild = baseMap->FindChild(key)) {
                // The old child has to go first, because AddChild reports failure for a key in use
                // and the check around it would stop the process. The recursion reads baseChild
                // from the untouched base, not the copy removed here. An entity in the patch does
                // not delete the key; it becomes the new value.
                resultMap->RemoveChild(key);
                ZR_VERIFY(resultMap->AddChild(key, PatchNode(baseChild, patchChild)));
            } else {
                // A copy is added because the original child still belongs to the patch's tree.
                ZR_VERIFY(resultMap->AddChild(key, CloneNode(patchChild)));
            }
        }
        // The copy already carries the base's attributes, so merging the patch's over them lets
        // the patch win.
        result->MutableAttributes()->MergeFrom(patch->Attributes());
        return result;
    }

    auto result = CloneNode(patch);
    auto* attributes = result->MutableAttributes();
    // The copied attributes are cleared so that they can be laid down again in order, the base's
    // first and the patch's last. For example, <x=1;y=2>5 patched with <y=3>7 gives <x=1;y=3>7,
    // while a string as the base would give <y=3>7. Two lists also come this way, so the patch's
    // list replaces the base's whole.
    attributes->Clear();
    if (base->GetType() == patch->GetType()) {
        attributes->MergeFrom(base->Attributes());
    }
    attributes->MergeFrom(patch->Attributes());
    return result;
}

bool AreNodesEqual(const INodePtr& lhs, const INodePtr& rhs)
{
    // Two null pointers are equal, and a null pointer differs from any node. Past this point both
    // can be dereferenced.
    if (!lhs || !rhs) {
        return !lhs && !rhs;
    }

    auto type = lhs->GetType();
    // Kinds are compared before values, so a signed 1 and an unsigned 1 are different.
    if (type != rhs->GetType()) {
        return false;
    }
    if (lhs->Attributes() != rhs->Attributes()) {
        return false;
    }

    switch (type) {
        case ENodeType::String:
            return lhs->AsString()->GetValue() == rhs->AsString()->GetValue();
        case ENodeType::Int64:
            return lhs->AsInt64()->GetValue() == rhs->AsInt64()->GetValue();
        case ENodeType::Uint64:
            return lhs->AsUint64()->GetValue() == rhs->AsUint64()->GetValue();
        case ENodeType::Boolean:
            return lhs->AsBoolean()->GetValue() == rhs->AsBoolean()->GetValue();
        // The tolerance is absolute, not relative to size: 1.0 and 1.0000005 are equal, while 1.0
        // and 1.00001 are not.
        case ENodeType::Double:
            // NaN fails the comparison on either side.
            return std::fabs(lhs->AsDouble()->GetValue() - rhs->AsDouble()->GetValue()) < 1e-6;
        case ENodeType::Map: {
            auto lhsMap = lhs->AsMap();
            auto rhsMap = rhs->AsMap();
            auto lhsKeys = lhsMap->GetKeys();
            auto rhsKeys = rhsMap->GetKeys();
            // Equal sizes also keep the index into rhsKeys within range in the loop below.
            if (lhsKeys.size() != rhsKeys.size()) {
                return false;
            }
            // The two maps may list the same keys in different orders, so both lists are sorted
            // before they are compared position by position.
            std::sort(lhsKeys.begin(), lhsKeys.end());
            std::sort(rhsKeys.begin(), rhsKeys.end());
            for (size_t index = 0; index < lhsKeys.size(); ++index) {
                if (lhsKeys[index] != rhsKeys[index]) {
                    return false;
                }
            }
            // The key sets are known to match here, so both lookups find a child. Comparing all
            // the keys first avoids walking subtrees of maps that already differ in a key.
            for (const auto& key : lhsKeys) {
                if (!AreNodesEqual(lhsMap->FindChild(key), rhsMap->FindChild(key))) {
                    return false;
                }
            }
            return true;
        }
        case ENodeType::List: {
            auto lhsList = lhs->AsList();
            auto rhsList = rhs->AsList();
            int count = lhsList->GetChildCount();
            if (count != rhsList->GetChildCount()) {
                return false;
            }
            // List elements are compared by position, so [1;2] and [2;1] differ.
            for (int index = 0; index < count; ++index) {
                if (!AreNodesEqual(lhsList->FindChild(index), rhsList->FindChild(index))) {
                    return false;
                }
            }
            return true;
        }
        case ENodeType::Entity:
            // An entity has no value, and its attributes were compared above.
            return true;
        default:
            ZR_ABORT();
    }
}

////////////////////////////////////////////////////////////////////////////////

const TNodeWalkOptions GetNodeByKPathOptions{
    .OnMissingAttribute = [](const TString& key) -> INodePtr {
        // The lambdas here need no return statement because the helpers they call leave by
        // throwing.
        ThrowNoSuchAttribute(key);
    },
    .OnMissingChildKey = [](const IMapNodePtr& node, const TString& key) -> INodePtr {
        ThrowNoSuchChildKey(IConstNodePtr(node), key);
    },
    .OnMissingChildIndex = [](const IListNodePtr& node, int index) -> INodePtr {
        ThrowNoSuchChildIndex(IConstNodePtr(node), index);
    },
    .OnChildlessNode = [](const INodePtr& node) -> INodePtr {
        ThrowCannotHaveChildren(node);
    },
};

// Must stay below GetNodeByKPathOptions: its last member is copied from there, and objects in one
// source file are initialised in the order they are defined. Placed above, it would copy a
// function that has not been set yet.
const TNodeWalkOptions FindNodeByKPathOptions{
    .OnMissingAttribute = [](const TString& /*key*/) -> INodePtr {
        return nullptr;
    },
    .OnMissingChildKey = [](const IMapNodePtr& /*node*/, const TString& /*key*/) -> INodePtr {
        return nullptr;
    },
    .OnMissingChildIndex = [](const IListNodePtr& /*node*/, int /*index*/) -> INodePtr {
        return nullptr;
    },
    .OnChildlessNode = GetNodeByKPathOptions.OnChildlessNode,
};

////////////////////////////////////////////////////////////////////////////////

} // namespace NZR::NKTree
