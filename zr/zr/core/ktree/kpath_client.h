#pragma once

// The caller's side of the tree verbs, and helpers over whole node trees.
//
// One verb call, synchronously against an in-memory tree:
//
//   auto value = SyncKPathGet(root, "/a/b", std::nullopt);   // KSON of the node at /a/b
//   SyncKPathSet(root, "/a/c", value, /*recursive*/ false);
//   auto keys = SyncKPathList(root, "/a", std::nullopt);      // {"b", "c"}
//
// Underneath: TKPathProxy makes the verb's typed request (a TKPathRequest that is also the
// verb's request message), ExecuteVerb serialises it, resolves its target path hop by hop
// from the root service, invokes the service the path ends at on a fresh KPath service
// context and reads the reply into a typed response (a TKPathResponse that is also the
// verb's response message). Every failure (resolution, the verb, a malformed reply) is the
// error of the returned future; the Sync* forms throw it. The Sync* forms never wait:
// the service must have replied within Invoke, as in-memory nodes do.
//
// Tree helpers:
//
//   auto copy = CloneNode(node);                 // independent deep copy, attributes included
//   auto merged = PatchNode(base, patch);        // maps merged key by key, the rest replaced
//   if (AreNodesEqual(oldConfig, newConfig)) ... // deep comparison, map key order ignored
//
// Results are built by the attribute-showing in-memory factory. Nothing here keeps state
// or takes a lock; requests and responses are used by one thread at a time.

#include "kpath_detail.h"
#include "node.h"

#include <zr/zr/core/actions/future.h>
#include <zr/zr/core/compression/public.h>
#include <zr/zr/core/misc/protobuf_helpers.h>
#include <zr/zr/core/rpc/client.h>

#include <zr/zr_proto/zr/core/ktree/proto/kpath.pb.h>

#include <library/cpp/zr/kson_string/string.h>

#include <any>
#include <functional>
#include <optional>
#include <vector>

namespace NZR::NKTree {

////////////////////////////////////////////////////////////////////////////////

//! One tree-verb request addressed by KPath: a header naming the service and the method
//! and carrying the KPath extension (target path, mutating flag), a body supplied by the
//! typed subclass, and attachments sent after the body. Streaming, users and legacy
//! codecs are not supported (calling those operations stops the process).
class TKPathRequest
    : public NRpc::IClientRequest
{
public:
    //! Free for the request's owner; nothing here reads it.
    std::any OwnerTag;

    TSharedRefArray Serialize() override;

    const NRpc::NProto::TRequestHeader& Header() const override;
    NRpc::NProto::TRequestHeader& Header() override;

    bool IsStreamingEnabled() const override;

    const NRpc::NProto::TStreamingParameters& ClientAttachmentsStreamingParameters() const override;
    NRpc::NProto::TStreamingParameters& ClientAttachmentsStreamingParameters() override;
    const NRpc::NProto::TStreamingParameters& ServerAttachmentsStreamingParameters() const override;
    NRpc::NProto::TStreamingParameters& ServerAttachmentsStreamingParameters() override;

    NConcurrency::IAsyncZeroCopyOutputStreamPtr GetRequestAttachmentsStream() const override;
    NConcurrency::IAsyncZeroCopyInputStreamPtr GetResponseAttachmentsStream() const override;

    //! Always the null id, whatever the header holds.
    NRpc::TRequestId GetRequestId() const override;
    //! Always the null id.
    NRpc::TRealmId GetRealmId() const override;
    TString GetService() const override;
    TString GetMethod() const override;

    void DeclareClientFeature(int featureId) override;
    void RequireServerFeature(int featureId) override;

    const TString& GetUser() const override;
    void SetUser(const TString& user) override;
    const TString& GetUserTag() const override;
    void SetUserTag(const TString& tag) override;
    void SetUserAgent(const TString& userAgent) override;

    bool GetRetry() const override;
    void SetRetry(bool retry) override;

    NRpc::TMutationId GetMutationId() const override;
    void SetMutationId(NRpc::TMutationId id) override;

    bool IsLegacyRpcCodecsEnabled() override;

    //! Always 0.
    size_t GetHash() const override;

    std::vector<TSharedRef>& Attachments();
    const std::vector<TSharedRef>& Attachments() const;

    //! The request body.
    virtual TSharedRef SerializeBody() const = 0;

protected:
    //! The header gets `service`, `method` and the KPath extension with `mutating` (always
    //! written) and `target_path` = `path`; nothing else.
    TKPathRequest(TString service, TString method, TString path, bool mutating);

private:
    NRpc::NProto::TRequestHeader Header_;
    std::vector<TSharedRef> Attachments_;
};

using TKPathRequestPtr = TIntrusivePtr<TKPathRequest>;

////////////////////////////////////////////////////////////////////////////////

//! The reply to one tree verb, filled once by Deserialize.
class TKPathResponse
    : public TRefCounted
{
public:
    //! Free for the response's owner; nothing here reads it.
    std::any OwnerTag;

    //! Reads a response message: an error in its header is thrown as it came; otherwise
    //! part 1 is the body (handed to TryDeserializeBody) and the parts after it become the
    //! attachments, sharing the message's bytes. Malformed messages throw ProtocolError;
    //! on any throw the attachments keep their previous content.
    void Deserialize(const TSharedRefArray& message);

    //! Parts 2 and up of the message read last.
    const std::vector<TSharedRef>& Attachments() const;

protected:
    //! The body without a codec is in envelope form; with one, compressed by it. The base
    //! accepts any body.
    virtual bool TryDeserializeBody(TRef data, std::optional<NCompression::ECodec> codec);

private:
    std::vector<TSharedRef> Attachments_;
};

using TKPathResponsePtr = TIntrusivePtr<TKPathResponse>;

////////////////////////////////////////////////////////////////////////////////

// Generated messages cannot be derived from, so the typed request and response embed the
// verb's message (one allocation all the same) and hand it out through Message().

//! The reply of one verb, read through the verb's response message (for example
//! `Message().value()` of a Get).
template <class TRequestMessage, class TResponseMessage>
class TTypedKPathResponse
    : public TKPathResponse
{
public:
    const TResponseMessage& Message() const
    {
        return Message_;
    }

protected:
    bool TryDeserializeBody(TRef data, std::optional<NCompression::ECodec> codec) override
    {
        return codec
            ? TryDeserializeProtoWithCompression(&Message_, data, *codec)
            : TryDeserializeProtoWithEnvelope(&Message_, data);
    }

private:
    TResponseMessage Message_;
};

//! The request of one verb, filled through the verb's request message (for example
//! `Message().set_limit(5)` of a List). Its body is that message in envelope form, codec
//! None, unset required fields left out.
template <class TRequestMessage, class TResponseMessage>
class TTypedKPathRequest
    : public TKPathRequest
{
public:
    using TTypedResponse = TTypedKPathResponse<TRequestMessage, TResponseMessage>;

    TTypedKPathRequest(const TString& service, const TString& method, const TString& path, bool mutating)
        : TKPathRequest(service, method, path, mutating)
    { }

    TRequestMessage& Message()
    {
        return Message_;
    }

    const TRequestMessage& Message() const
    {
        return Message_;
    }

    TSharedRef SerializeBody() const override
    {
        return SerializeProtoToRefWithEnvelope(Message_, NCompression::ECodec::None, /*partial*/ true);
    }

private:
    TRequestMessage Message_;
};

////////////////////////////////////////////////////////////////////////////////

//! Factories of the typed requests of the service "Node".
class TKPathProxy
{
public:
    using TReqGet = TTypedKPathRequest<NProto::TReqGet, NProto::TRspGet>;
    using TReqExists = TTypedKPathRequest<NProto::TReqExists, NProto::TRspExists>;
    using TReqSet = TTypedKPathRequest<NProto::TReqSet, NProto::TRspSet>;
    using TReqRemove = TTypedKPathRequest<NProto::TReqRemove, NProto::TRspRemove>;
    using TReqList = TTypedKPathRequest<NProto::TReqList, NProto::TRspList>;

    //! The one descriptor of the service "Node", made on first use.
    static const NRpc::TServiceDescriptor& GetDescriptor();

    static TIntrusivePtr<TReqGet> Get(const TString& path);
    static TIntrusivePtr<TReqExists> Exists(const TString& path);
    //! Mutating.
    static TIntrusivePtr<TReqSet> Set(const TString& path);
    //! Mutating.
    static TIntrusivePtr<TReqRemove> Remove(const TString& path);
    static TIntrusivePtr<TReqList> List(const TString& path);
};

////////////////////////////////////////////////////////////////////////////////

//! Resolves the context's target path from `rootService`, one Resolve per hop (at most
//! MaxKPathResolveIterations), and writes the service that keeps the path and what is
//! left of it. A failing hop throws ResolveError "Error resolving path %v" (the path as
//! first requested, the attribute "method", the hop's error inside); too many hops throw
//! the depth error unwrapped.
void ResolveKPath(
    const IKPathServicePtr& rootService,
    const NRpc::IServiceContextPtr& context,
    IKPathServicePtr* suffixService,
    TString* suffixPath);

//! Runs a serialised request in process: resolves its target path from `service`,
//! rewrites the target path to the rest the final service handles and invokes that
//! service on a fresh KPath service context. The future of the response message is set
//! at once when the service replies within Invoke, and when resolution fails (then with
//! a one-part error response).
TFuture<TSharedRefArray> ExecuteVerb(const IKPathServicePtr& service, const TSharedRefArray& requestMessage);

//! The same for a typed request; the reply is read into a new typed response, and every
//! failure, that of reading the reply included, is the future's error.
template <class TTypedRequest>
TFuture<TIntrusivePtr<typename TTypedRequest::TTypedResponse>> ExecuteVerb(
    const IKPathServicePtr& service,
    const TIntrusivePtr<TTypedRequest>& request)
{
    using TTypedResponse = typename TTypedRequest::TTypedResponse;
    ZR_ASSERT(request);
    return ExecuteVerb(service, request->Serialize()).Apply(Bind([](const TSharedRefArray& message) {
        auto response = New<TTypedResponse>();
        response->Deserialize(message);
        return response;
    }));
}

////////////////////////////////////////////////////////////////////////////////

//! The node at `path` as KSON, with the listed attributes (none given: the service's
//! default). The bytes are passed on unchecked.
TFuture<NKson::TKsonString> AsyncKPathGet(
    const IKPathServicePtr& service,
    const TString& path,
    const std::optional<std::vector<TString>>& attributeKeys);
//! Whether something exists at `path`, as the service answers it.
TFuture<bool> AsyncKPathExists(const IKPathServicePtr& service, const TString& path);
//! Puts `value` (not null) at `path`; `recursive` creates missing maps on the way.
TFuture<void> AsyncKPathSet(
    const IKPathServicePtr& service,
    const TString& path,
    const NKson::TKsonString& value,
    bool recursive);
TFuture<void> AsyncKPathRemove(const IKPathServicePtr& service, const TString& path, bool recursive, bool force);
//! The keys below `path` in their order; the reply must be a KSON list of strings.
TFuture<std::vector<TString>> AsyncKPathList(
    const IKPathServicePtr& service,
    const TString& path,
    std::optional<int64_t> limit);

// The same, for services that reply within Invoke; the error is thrown.
NKson::TKsonString SyncKPathGet(
    const IKPathServicePtr& service,
    const TString& path,
    const std::optional<std::vector<TString>>& attributeKeys);
bool SyncKPathExists(const IKPathServicePtr& service, const TString& path);
void SyncKPathSet(const IKPathServicePtr& service, const TString& path, const NKson::TKsonString& value, bool recursive);
void SyncKPathRemove(const IKPathServicePtr& service, const TString& path, bool recursive, bool force);
std::vector<TString> SyncKPathList(const IKPathServicePtr& service, const TString& path, std::optional<int64_t> limit);

////////////////////////////////////////////////////////////////////////////////

//! A new tree equal to `node`; a null node gives a new entity.
INodePtr CloneNode(const INodePtr& node);

//! `base` with `patch` laid over it, as a new tree; neither argument changes and both must
//! be non-null. Two maps merge recursively and take the patch's attributes over the base's;
//! anything else is the patch, carrying the base's attributes (when the kinds agree) under
//! its own.
INodePtr PatchNode(const INodePtr& base, const INodePtr& patch);

//! Deep equality of kinds, attributes and values; doubles are equal when they differ by
//! less than 1e-6 (NaN equals nothing). Either argument may be null.
bool AreNodesEqual(const INodePtr& lhs, const INodePtr& rhs);

////////////////////////////////////////////////////////////////////////////////

//! What a walk along a KPath does at a dead end: throw, or answer with a node.
struct TNodeWalkOptions
{
    std::function<INodePtr(const TString& key)> OnMissingAttribute;
    std::function<INodePtr(const IMapNodePtr& node, const TString& key)> OnMissingChildKey;
    std::function<INodePtr(const IListNodePtr& node, int index)> OnMissingChildIndex;
    std::function<INodePtr(const INodePtr& node)> OnChildlessNode;
};

//! Every dead end throws the tree's standard error.
extern const TNodeWalkOptions GetNodeByKPathOptions;
//! Missing attributes and children give null; a childless node throws as above.
extern const TNodeWalkOptions FindNodeByKPathOptions;

////////////////////////////////////////////////////////////////////////////////

} // namespace NZR::NKTree
