/*
 * Serves KPath requests on tree nodes and builds the changes those requests make. A request enters
 * through DoInvoke, which picks a thunk by method name. ResolveRecursive either passes the request
 * on to a child with the rest of the path or keeps it at this node with the path it was given.
 * Maps and lists override resolution and supply SetChild, which the shared SetRecursive calls
 * inside a node factory that it commits last. Reads stream KSON through an asynchronous writer and
 * reply when its output is complete. The end of the file holds the throwing defaults for the node
 * casts and the state checks of transactional factories.
 */
#include "node_detail.h"

#include "exception_helpers.h"
#include "node_serialize.h"
#include "tree_visitor.h"

#include <zr/zr/core/kpath/helpers.h>
#include <zr/zr/core/kpath/tokenizer.h>
#include <zr/zr/core/kson/async_writer.h>

#include <library/cpp/zr/kson_string/convert.h>
#include <library/cpp/zr/string/string_builder.h>

#include <util/string/cast.h>

#include <limits>

#include <vector>

namespace NZR::NKTree {

////////////////////////////////////////////////////////////////////////////////

TString TNodeBase::GetPath() const
{
    // Tokens are gathered from the node up to the top, so they end up in reverse. For a node under
    // key "b" of a map that is item 2 of the list under "a", they are b, 2, a, and the result is
    // "/a/2/b". A node without parent skips the loop and gives an empty path.
    std::vector<TString> tokens;
    IConstNodePtr current(this);
    while (auto parent = current->GetParent()) {
        switch (parent->GetType()) {
            case ENodeType::Map:
                tokens.push_back(NKPath::ToKPathLiteral(parent->AsMap()->GetChildKeyOrThrow(current)));
                break;
            case ENodeType::List:
                tokens.push_back(NKPath::ToKPathLiteral(parent->AsList()->GetChildIndexOrThrow(current)));
                break;
            default:
                // A parent is a map or a list; no other kind holds children.
                ZR_ABORT();
        }
        // `parent` holds a strong reference, so moving it keeps the next node alive although the
        // child's own link to it is weak.
        current = std::move(parent);
    }

    TStringBuilder builder;
    for (auto it = tokens.rbegin(); it != tokens.rend(); ++it) {
        builder.AppendChar('/');
        builder.AppendString(*it);
    }
    return builder.Flush();
}

namespace {

using NKPath::ETokenType;
using NKPath::TTokenizer;

//! Stores the written value in the response and replies once it is complete.
template <class TResponse, class TContext>
void ReplyWhenWritten(NKson::TAsyncKsonWriter* writer, TResponse* response, const TIntrusivePtr<TContext>& context)
{
    // The callback captures the response and the context but not the writer: the writer is a local
    // of the calling method and may be gone by the time the result arrives. An error from any part
    // of the output replaces the whole reply.
    writer->Finish().Subscribe(Bind([response, context](const TErrorOr<NKson::TKsonString>& result) {
        if (result.IsOK()) {
            response->set_value(result.Value().ToString());
            context->Reply();
        } else {
            context->Reply(TError(result));
        }
    }));
}

// Keeps "no filter given" (nullopt) apart from "filter given with no keys" (an empty vector),
// which the key list alone could not tell.
std::optional<std::vector<TString>> GetAttributeFilter(bool present, const NProto::TAttributeKeys& keys)
{
    if (!present) {
        return std::nullopt;
    }
    return std::vector<TString>(keys.keys().begin(), keys.keys().end());
}

} // namespace

// Names are matched exactly. A method not handled here goes to the base class, whose result is
// returned, so a new method needs both its thunk and a branch in this chain.
bool TNodeBase::DoInvoke(const NRpc::IServiceContextPtr& context)
{
    const auto method = context->GetMethod();
    NRpc::THandlerInvocationOptions options;
    if (method == "GetKey") {
        GetKeyThunk(context, options);
    } else if (method == "Get") {
        GetThunk(context, options);
    } else if (method == "Set") {
        SetThunk(context, options);
    } else if (method == "Remove") {
        RemoveThunk(context, options);
    } else if (method == "List") {
        ListThunk(context, options);
    } else if (method == "Exists") {
        ExistsThunk(context, options);
    } else if (method == "Multiset") {
        MultisetThunk(context, options);
    } else if (method == "MultisetAttributes") {
        MultisetAttributesThunk(context, options);
    } else {
        return TKPathServiceBase::DoInvoke(context);
    }
    return true;
}

IKPathService::TResolveResult TNodeBase::ResolveRecursive(
    const TString& path,
    const NRpc::IServiceContextPtr& context)
{
    // This default serves nodes that cannot have children. Exists must be able to answer for a
    // path below such a node, so it stays here with the leftover path, while other methods fail.
    if (context->GetMethod() == "Exists") {
        return TResolveResultHere{path};
    }
    ThrowCannotHaveChildren(IConstNodePtr(this));
}

void TNodeBase::GetKeySelf(TReqGetKey* /*request*/, TRspGetKey* response, const TCtxGetKeyPtr& context)
{
    context->SetRequestInfo();
    ValidatePermission(EPermissionCheckScope::Object, EPermission::Read);

    // GetKey has no answer at the top of the tree, since a key belongs to the link between parent
    // and child.
    auto parent = GetParent();
    if (!parent) {
        THROW_ERROR_EXCEPTION("Node has no parent");
    }

    TString key;
    switch (parent->GetType()) {
        case ENodeType::Map:
            key = parent->AsMap()->GetChildKeyOrThrow(IConstNodePtr(this));
            break;
        case ENodeType::List:
            key = ::ToString(parent->AsList()->GetChildIndexOrThrow(IConstNodePtr(this)));
            break;
        default:
            ZR_ABORT();
    }

    context->SetResponseInfo("Key: %v", key);
    // The reply is a KSON string for list items too: the item at index 2 yields the string "2",
    // not an integer.
    response->set_value(NKson::ConvertToKsonString(TStringBuf(key)).ToString());
    context->Reply();
}

void TNodeBase::GetSelf(TReqGet* request, TRspGet* response, const TCtxGetPtr& context)
{
    auto attributeFilter = GetAttributeFilter(request->has_attributes(), request->attributes());
    auto limit = request->has_limit() ? std::make_optional(request->limit()) : std::nullopt;
    context->SetRequestInfo("Limit: %v", limit);

    ValidatePermission(EPermissionCheckScope::Object, EPermission::Read);

    NKson::TAsyncKsonWriter writer;
    VisitTree(INodePtr(this), &writer, /*sortedKeys*/ false, attributeFilter, /*omitEntityMapChildren*/ false);
    ReplyWhenWritten(&writer, response, context);
}

void TNodeBase::RemoveSelf(TReqRemove* request, TRspRemove* /*response*/, const TCtxRemovePtr& context)
{
    bool recursive = request->recursive();
    bool force = request->force();
    context->SetRequestInfo("Recursive: %v, Force: %v", recursive, force);

    ValidatePermission(EPermissionCheckScope::Object | EPermissionCheckScope::Descendants, EPermission::Remove);
    // Removal also changes the parent's set of children, so the parent must permit that in
    // addition to the node and its descendants permitting their removal.
    ValidatePermission(EPermissionCheckScope::Parent, EPermission::Write | EPermission::ChangeChildren);

    auto type = GetType();
    // The kind is tested before AsComposite is called because the default cast throws for other
    // kinds. An empty map or list can be removed without `recursive`.
    bool composite = type == ENodeType::Map || type == ENodeType::List;
    if (!recursive && composite && AsComposite()->GetChildCount() > 0) {
        THROW_ERROR_EXCEPTION("Cannot remove non-empty composite node");
    }

    DoRemoveSelf(recursive, force);
    context->Reply();
}

void TNodeBase::DoRemoveSelf(bool /*recursive*/, bool /*force*/)
{
    // Removal is done by the parent, so a node without one cannot be removed. Both flags are
    // ignored here; RemoveSelf has already applied `recursive`.
    auto parent = GetParent();
    if (!parent) {
        ThrowCannotRemoveNode(IConstNodePtr(this));
    }
    // The temporary INodePtr keeps this node alive during the call, even if the parent held the
    // last other reference.
    parent->AsComposite()->RemoveChild(INodePtr(this));
}

////////////////////////////////////////////////////////////////////////////////

void TCompositeNodeMixin::RemoveRecursive(
    const TString& path,
    TReqRemove* request,
    TRspRemove* /*response*/,
    const TCtxRemovePtr& context)
{
    context->SetRequestInfo();

    // `path` comes without its leading slash, so the first token is already the child name or "*".
    TTokenizer tokenizer(path);
    if (tokenizer.Advance() == ETokenType::Asterisk) {
        tokenizer.Advance();
        tokenizer.Expect(ETokenType::EndOfStream);
        ValidatePermission(EPermissionCheckScope::Object, EPermission::Write | EPermission::ChangeChildren);
        ValidatePermission(EPermissionCheckScope::Descendants, EPermission::Remove);
        // "*" removes the children and keeps the node itself, which is why Write is checked on the
        // node and Remove on its descendants.
        Clear();
        context->Reply();
        return;
    }

    // A map sends a literal name here only when it has no such child, so with `force` there is
    // nothing to do and the request succeeds.
    if (request->force()) {
        context->Reply();
        return;
    }

    ThrowNoSuchChildKey(IConstNodePtr(this), tokenizer.GetLiteralValue());
}

void TCompositeNodeMixin::SetRecursive(
    const TString& path,
    TReqSet* request,
    TRspSet* /*response*/,
    const TCtxSetPtr& context)
{
    ValidatePermission(EPermissionCheckScope::Object, EPermission::Write);

    // The factory stays active until Commit. If parsing the value or SetChild throws, it is
    // destroyed while active and rolls back.
    auto factory = CreateFactory();
    auto child = ConvertToNode(NKson::TKsonString(TStringBuf(request->value()), NKson::EKsonType::Node), factory.get());
    // SetChild expects a path that starts with a slash, and `path` has had it stripped.
    SetChild(factory.get(), "/" + path, child, request->recursive());
    // Commit comes after the child is attached and before the reply, so success is not reported
    // for uncommitted work.
    factory->Commit();
    context->Reply();
}

int TCompositeNodeMixin::GetMaxChildCount() const
{
    return std::numeric_limits<int>::max();
}

void TCompositeNodeMixin::ValidateChildCount(const TString& path, int childCount) const
{
    int maxChildCount = GetMaxChildCount();
    // `childCount` is the count before the insertion, hence >= and not >. With a maximum of 3, a
    // count of 2 passes and the third child may be added, while a count of 3 throws.
    if (childCount >= maxChildCount) {
        THROW_ERROR_EXCEPTION(
            EErrorCode::MaxChildCountViolation,
            "Composite node %v is not allowed to contain more than %v items",
            path,
            maxChildCount);
    }
}

////////////////////////////////////////////////////////////////////////////////

IKPathService::TResolveResult TMapNodeMixin::ResolveRecursive(
    const TString& path,
    const NRpc::IServiceContextPtr& context)
{
    const auto method = context->GetMethod();

    TTokenizer tokenizer(path);
    switch (tokenizer.Advance()) {
        case ETokenType::Literal: {
            const auto& key = tokenizer.GetLiteralValue();
            // A map can hold an empty key, but a path cannot address it.
            if (key.empty()) {
                THROW_ERROR_EXCEPTION("Child key cannot be empty");
            }

            if (auto child = FindChild(key)) {
                // The child resolves the remainder: for "a/b" with child "a" present, the request
                // moves to that child with "/b".
                return TResolveResultThere{std::move(child), TString(tokenizer.GetSuffix())};
            }

            // These methods have a meaning for an absent child: Exists reports it, Remove may be
            // forced, and Set and the creating methods can add it. They run on this map with the
            // slash put back, so Set on "a/b" without "a" stays here with "/a/b". Other methods
            // fail at once.
            if (method == "Exists" || method == "Remove" || method == "Set" || method == "Create" || method == "Copy" ||
                method == "EndCopy") {
                return TResolveResultHere{"/" + path};
            }
            ThrowNoSuchChildKey(IConstNodePtr(this), key);
        }

        case ETokenType::Asterisk: {
            if (method != "Remove") {
                THROW_ERROR_EXCEPTION("\"*\" is only allowed for Remove method");
            }
            tokenizer.Advance();
            tokenizer.Expect(ETokenType::EndOfStream);
            return TResolveResultHere{"/" + path};
        }

        default:
            tokenizer.ThrowUnexpected();
    }
}

void TMapNodeMixin::SetChild(INodeFactory* factory, const TString& path, const INodePtr& child, bool recursive)
{
    auto [key, value] = PrepareSetChild(factory, path, child, recursive);
    // AddChild returns false when the key is taken, which would trip the check. The key must be
    // known to be absent beforehand; for Set, ResolveRecursive keeps the request here only after
    // FindChild found nothing.
    ZR_VERIFY(AddChild(key, value));
}

std::pair<TString, INodePtr> TMapNodeMixin::PrepareSetChild(
    INodeFactory* factory,
    const TString& path,
    const INodePtr& child,
    bool recursive)
{
    // The factory is needed only to make intermediate maps, so it may be null when `recursive` is
    // off.
    ZR_VERIFY(factory || !recursive);

    TTokenizer tokenizer(path);
    // An empty path names no child. Without this check the loop would not run and there would be
    // no key to return.
    if (tokenizer.Advance() == ETokenType::EndOfStream) {
        tokenizer.ThrowUnexpected();
    }

    IMapNodePtr root = AsMap();
    TString rootKey;
    INodePtr rootValue;
    IMapNodePtr currentNode = root;

    // Builds the new branch without touching this map, so a failure midway leaves the tree as it
    // was. For "/a/b/c" the first step records key "a" with a new map, the second adds a map "b"
    // to it, and the third adds `child` as "c". The returned pair is "a" and its map, which the
    // caller attaches.
    try {
        while (tokenizer.GetType() != ETokenType::EndOfStream) {
            tokenizer.Skip(ETokenType::Ampersand);
            tokenizer.Expect(ETokenType::Slash);
            tokenizer.Advance();
            tokenizer.Expect(ETokenType::Literal);
            TString key = tokenizer.GetLiteralValue();

            if (static_cast<int64_t>(key.size()) > GetMaxKeyLength()) {
                ThrowMaxKeyLengthViolated();
            }

            tokenizer.Advance();
            bool lastStep = tokenizer.GetType() == ETokenType::EndOfStream;
            // Without `recursive` only the last name may be new; a missing intermediate node is an
            // error.
            if (!recursive && !lastStep) {
                ThrowNoSuchChildKey(IConstNodePtr(currentNode), key);
            }

            // The count is that of the map being filled at this step, but the path in the error is
            // that of this node, since the new maps are not attached yet.
            ValidateChildCount(GetPath(), currentNode->GetChildCount());

            INodePtr newChild = lastStep ? child : INodePtr(factory->CreateMap());
            // The first child is only recorded, because attaching it to this map is left to the
            // caller. Deeper maps are fresh and empty, so adding to them cannot meet a taken key.
            if (currentNode != root) {
                ZR_VERIFY(currentNode->AddChild(key, newChild));
            } else {
                rootKey = key;
                rootValue = newChild;
            }

            if (!lastStep) {
                currentNode = newChild->AsMap();
            }
        }
    } catch (const std::exception& ex) {
        // The original error becomes an inner error of the recursive failure; a plain set passes
        // it on unchanged.
        if (recursive) {
            THROW_ERROR_EXCEPTION("Failed to set node recursively") << TError(ex);
        }
        throw;
    }

    ZR_VERIFY(!rootKey.empty());
    return {rootKey, rootValue};
}

void TMapNodeMixin::ListSelf(TReqList* request, TRspList* response, const TCtxListPtr& context)
{
    ValidatePermission(EPermissionCheckScope::Object, EPermission::Read);

    auto attributeFilter = GetAttributeFilter(request->has_attributes(), request->attributes());
    auto limit = request->has_limit() ? std::make_optional(request->limit()) : std::nullopt;
    context->SetRequestInfo("Limit: %v", limit);

    NKson::TAsyncKsonWriter writer;
    auto children = GetChildren();
    // Attributes precede the value in KSON, so truncation has to be known before the list begins.
    // With 5 children and a limit of 3 the list is marked "incomplete" and holds 3 keys; with a
    // limit of 5 there is no mark. Which keys are kept is unspecified, as the order of GetChildren
    // is.
    if (limit && static_cast<int64_t>(children.size()) > *limit) {
        writer.OnBeginAttributes();
        writer.OnKeyedItem("incomplete");
        writer.OnBooleanScalar(true);
        writer.OnEndAttributes();
    }

    int64_t written = 0;
    writer.OnBeginList();
    for (const auto& [key, child] : children) {
        if (limit && written >= *limit) {
            break;
        }
        writer.OnListItem();
        // The child's attributes must be written before its key, since they attach to the string
        // that follows. Each item is the key, not the child's value.
        child->WriteAttributes(&writer, attributeFilter, /*stable*/ false);
        writer.OnStringScalar(key);
        ++written;
    }
    writer.OnEndList();

    ReplyWhenWritten(&writer, response, context);
}

int TMapNodeMixin::GetMaxKeyLength() const
{
    return std::numeric_limits<int>::max();
}

void TMapNodeMixin::ThrowMaxKeyLengthViolated() const
{
    THROW_ERROR_EXCEPTION(
        EErrorCode::MaxKeyLengthViolation,
        "Map node %v is not allowed to contain items with keys longer than %v symbols",
        GetPath(),
        GetMaxKeyLength());
}

////////////////////////////////////////////////////////////////////////////////

IKPathService::TResolveResult TListNodeMixin::ResolveRecursive(
    const TString& path,
    const NRpc::IServiceContextPtr& context)
{
    TTokenizer tokenizer(path);
    switch (tokenizer.Advance()) {
        case ETokenType::Literal: {
            auto token = tokenizer.GetToken();
            // "begin" and "end" style tokens name insertion points, not children, so the request
            // stays on the list and SetChild works out the position.
            if (token == NKPath::ListBeginToken || token == NKPath::ListEndToken) {
                tokenizer.Advance();
                tokenizer.Expect(ETokenType::EndOfStream);
                return TResolveResultHere{"/" + path};
            }

            if (token.StartsWith(NKPath::ListBeforeToken) || token.StartsWith(NKPath::ListAfterToken)) {
                // The adjusted index is dropped: the call is made so that an anchor that does not
                // exist throws here. SetChild computes the index again from the path.
                AdjustChildIndexOrThrow(NKPath::ParseListIndex(NKPath::ExtractListIndex(token)));
                tokenizer.Advance();
                tokenizer.Expect(ETokenType::EndOfStream);
                return TResolveResultHere{"/" + path};
            }

            int index = NKPath::ParseListIndex(token);
            // Negative indices count from the end: with 3 children, -1 becomes 2, and -4 gives no
            // position.
            auto position = TryAdjustChildIndex(index, GetChildCount());
            if (position) {
                if (auto child = FindChild(*position)) {
                    return TResolveResultThere{std::move(child), TString(tokenizer.GetSuffix())};
                }
            }

            // Unlike a map, a list does not keep Set for a missing child: an absent index is an
            // error, and new items go in through the insertion tokens.
            if (context->GetMethod() == "Exists") {
                return TResolveResultHere{"/" + path};
            }
            // The error names the adjusted position if there is one, otherwise the index as given.
            ThrowNoSuchChildIndex(IConstNodePtr(this), position.value_or(index));
        }

        case ETokenType::Asterisk: {
            tokenizer.Advance();
            tokenizer.Expect(ETokenType::EndOfStream);
            return TResolveResultHere{"/" + path};
        }

        default:
            tokenizer.ThrowUnexpected();
    }
}

void TListNodeMixin::SetChild(INodeFactory* /*factory*/, const TString& path, const INodePtr& child, bool recursive)
{
    // A list has no way to create missing intermediate nodes by name, so the option is refused and
    // the factory is not used.
    if (recursive) {
        THROW_ERROR_EXCEPTION("List node %v does not support \"recursive\" option", GetPath());
    }

    TTokenizer tokenizer(path);
    tokenizer.Advance();
    tokenizer.Skip(ETokenType::Ampersand);
    tokenizer.Expect(ETokenType::Slash);
    tokenizer.Advance();
    tokenizer.Expect(ETokenType::Literal);

    auto token = tokenizer.GetToken();
    // The result must not be negative, because AddChild treats a negative index as a request to
    // append. In a list of 3, inserting before -1 gives 2 and inserting after -1 gives 2 + 1 = 3,
    // which equals the count and puts the child at the end.
    int beforeIndex;
    if (token.StartsWith(NKPath::ListBeginToken)) {
        beforeIndex = 0;
    } else if (token.StartsWith(NKPath::ListEndToken)) {
        beforeIndex = GetChildCount();
    } else if (token.StartsWith(NKPath::ListBeforeToken)) {
        beforeIndex = AdjustChildIndexOrThrow(NKPath::ParseListIndex(NKPath::ExtractListIndex(token)));
    } else if (token.StartsWith(NKPath::ListAfterToken)) {
        beforeIndex = AdjustChildIndexOrThrow(NKPath::ParseListIndex(NKPath::ExtractListIndex(token))) + 1;
    } else {
        tokenizer.ThrowUnexpected();
    }

    // An insertion token must be the last part of the path, as the new item is the value itself.
    // This is checked before the list changes.
    tokenizer.Advance();
    tokenizer.Expect(ETokenType::EndOfStream);

    ValidateChildCount(GetPath(), GetChildCount());
    AddChild(child, beforeIndex);
}

////////////////////////////////////////////////////////////////////////////////

void TNodeBase::ThrowInvalidType(ENodeType expectedType) const
{
    // Does not return, which is what lets the cast methods below end without a return statement.
    ThrowInvalidNodeType(IConstNodePtr(this), expectedType, GetType());
}

// Defines the const and non-const casts for one kind, both throwing. A node class overrides the
// pair for the kinds it really is, so a cast to another kind ends up here.
#define ZR_DETAIL_DEFINE_DEFAULT_CAST(kind) \
    I##kind##NodePtr TNodeBase::As##kind() \
    { \
        ThrowInvalidType(ENodeType::kind); \
    } \
\
    IConst##kind##NodePtr TNodeBase::As##kind() const \
    { \
        ThrowInvalidType(ENodeType::kind); \
    }

ZR_DETAIL_DEFINE_DEFAULT_CAST(Entity)
ZR_DETAIL_DEFINE_DEFAULT_CAST(Composite)
ZR_DETAIL_DEFINE_DEFAULT_CAST(String)
ZR_DETAIL_DEFINE_DEFAULT_CAST(Int64)
ZR_DETAIL_DEFINE_DEFAULT_CAST(Uint64)
ZR_DETAIL_DEFINE_DEFAULT_CAST(Double)
ZR_DETAIL_DEFINE_DEFAULT_CAST(Boolean)
ZR_DETAIL_DEFINE_DEFAULT_CAST(List)
ZR_DETAIL_DEFINE_DEFAULT_CAST(Map)

#undef ZR_DETAIL_DEFINE_DEFAULT_CAST

////////////////////////////////////////////////////////////////////////////////

TTransactionalNodeFactoryBase::~TTransactionalNodeFactoryBase()
{
    // A derived factory must call RollbackIfNeeded in its own destructor. By the time this one
    // runs the derived part is gone, so a virtual Rollback could no longer reach its override, and
    // a state that is still Active trips the check.
    ZR_VERIFY(State_ == EState::Committed || State_ == EState::RolledBack);
}

void TTransactionalNodeFactoryBase::Commit()
{
    // Committed and RolledBack are final: a second Commit, or one after Rollback, trips the check.
    // An override has to call this method too, or the state stays Active.
    ZR_VERIFY(State_ == EState::Active);
    State_ = EState::Committed;
}

void TTransactionalNodeFactoryBase::Rollback()
{
    // Like Commit, valid once and only while active.
    ZR_VERIFY(State_ == EState::Active);
    State_ = EState::RolledBack;
}

void TTransactionalNodeFactoryBase::RollbackIfNeeded()
{
    // Does nothing once the work has ended, so a destructor can call it unconditionally, where a
    // direct Rollback after Commit would trip the check.
    if (State_ == EState::Active) {
        Rollback();
    }
}

////////////////////////////////////////////////////////////////////////////////

} // namespace NZR::NKTree
