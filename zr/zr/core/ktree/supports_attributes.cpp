/*
 * Serves reads, listings, existence checks, writes and removals on an object's attributes, which
 * come from two optional sources: a custom dictionary and a builtin attribute provider. A path is
 * split into an attribute key and a remainder; the key selects the source, and a non-empty
 * remainder is applied to a temporary tree built from the value. Reads travel as futures because
 * builtin values may be computed asynchronously, and the reply is sent when the future is set.
 * Writes run synchronously and store the whole changed value back. The combined dictionary offers
 * both sources through one plain dictionary interface.
 */
#include "supports_attributes.h"

#include "ephemeral_node_factory.h"
#include "exception_helpers.h"
#include "kpath_client.h"
#include "node_serialize.h"

#include <zr/zr/core/kpath/helpers.h>
#include <zr/zr/core/kpath/tokenizer.h>
#include <zr/zr/core/kson/async_writer.h>
#include <zr/zr/core/kson/attribute_consumer.h>
#include <zr/zr/core/kson/pull_parser.h>
#include <zr/zr/core/kson/writer.h>
#include <zr/zr/core/misc/error.h>
#include <zr/zr/core/misc/error_proto.h>
#include <zr/zr/core/misc/protobuf_helpers.h>
#include <zr/zr/core/rpc/message.h>

#include <util/stream/mem.h>
#include <util/stream/str.h>

#include <algorithm>
#include <map>

namespace NZR::NKTree {

using namespace NRpc;
using NKPath::ETokenType;
using NKPath::TTokenizer;
using NKson::EKsonType;
using NKson::TKsonString;

////////////////////////////////////////////////////////////////////////////////

namespace {

// Verbs below an attribute run on a temporary in-memory copy of its value through the
// in-process KPath client (messages, resolution and a service context), so the copy
// answers with the tree verbs' own results and errors.

//! A temporary in-memory tree holding the value.
INodePtr MakeTemporaryNode(const TKsonString& value)
{
    return ConvertToNode(value, GetEphemeralNodeFactory(/*shouldHideAttributes*/ false));
}

// Inverse of MakeTemporaryNode: the changed tree becomes binary KSON again, ready to be stored as
// a whole attribute value.
TKsonString EncodeNode(const INodePtr& node)
{
    TStringStream stream;
    NKson::TBufferedBinaryKsonWriter writer(&stream, EKsonType::Node);
    Serialize(*node, &writer);
    // The writer is buffered, so the stream may still lack the tail of the data until the flush;
    // it must come before stream.Str().
    writer.Flush();
    return TKsonString(stream.Str(), EKsonType::Node);
}

// Keeps the order of the items as given; an empty vector yields an empty list, not a null string.
TKsonString WriteStringList(const std::vector<TString>& items)
{
    TStringStream stream;
    NKson::TBufferedBinaryKsonWriter writer(&stream, EKsonType::Node, /*enableRaw*/ true);
    writer.OnBeginList();
    for (const auto& item : items) {
        writer.OnListItem();
        writer.OnStringScalar(item);
    }
    writer.OnEndList();
    writer.Flush();
    return TKsonString(stream.Str(), EKsonType::Node);
}

//! A value that arrives in a request must be exactly one node: it is stored as it came and
//! later written verbatim into attribute maps, where trailing items would become keys of
//! their own.
TKsonString CheckRequestValue(const TString& bytes)
{
    TMemoryInput input(bytes.data(), bytes.size());
    NKson::TKsonPullParser parser(&input, EKsonType::Node, /*nestingLevelLimit*/ 256);
    // Skipping one complex value parses the entire first node, so malformed bytes or nesting above
    // the limit throw here, before anything is stored. Afterwards the cursor must stand at the end
    // of the stream; whatever else it finds means that more data follows the node.
    NKson::TKsonPullParserCursor cursor(&parser);
    cursor.SkipComplexValue();
    if (cursor->GetType() != NKson::EKsonItemType::EndOfStream) {
        THROW_ERROR_EXCEPTION("Attribute value must be a single KSON node");
    }
    return TKsonString(bytes, EKsonType::Node);
}

//! The request's bytes, copied when the string holds much more memory than it needs.
TString TakeRequestBytes(const TString& bytes)
{
    // The limit is a quarter above the size, in integer arithmetic: for 100 bytes it is 125, so a
    // capacity of 126 leads to a copy and 125 does not. For 3 bytes it is 3, so there any spare
    // capacity leads to a copy.
    if (bytes.capacity() > bytes.size() * 5 / 4) {
        return TString(bytes.data(), bytes.size());
    }
    return bytes;
}

// Bridges a future and an RPC reply: exactly one Reply is sent, either with the value or with the
// error. The callback may run after the handler has returned, so it holds a reference to the
// context; the response is a raw pointer and must stay valid until then.
template <class TResponse, class TContext>
void ReplyWithValue(const TFuture<TKsonString>& future, TResponse* response, const TIntrusivePtr<TContext>& context)
{
    future.Subscribe(Bind([response, context](const TErrorOr<TKsonString>& result) {
        if (result.IsOK()) {
            response->set_value(result.Value().ToString());
            context->Reply();
        } else {
            context->Reply(TError(result));
        }
    }));
}

// Takes the keys by value, so callers iterate over their own snapshot and may remove entries from
// the dictionary inside the loop, in an order that does not depend on how the dictionary stores
// them.
std::vector<TString> Sorted(std::vector<TString> keys)
{
    std::sort(keys.begin(), keys.end());
    return keys;
}

} // namespace

////////////////////////////////////////////////////////////////////////////////

class TSupportsAttributes::TCombinedAttributeDictionary
    : public IAttributeDictionary
{
public:
    // Only stores the pointer. The owner creates this object inside its own constructor, when
    // overrides of its virtual methods are not yet in effect, so the sources must be asked for on
    // each call and not cached here.
    explicit TCombinedAttributeDictionary(TSupportsAttributes* owner)
        : Owner_(owner)
    { }

    // Builtin keys come first, then custom ones. No values are computed, so a key listed here can
    // be missing from ListPairs when its builtin value turns out to be null.
    std::vector<TString> ListKeys() const override
    {
        std::vector<TString> keys;
        if (auto* provider = Owner_->GetBuiltinAttributeProvider()) {
            for (const auto& descriptor : ListReadableBuiltins(provider)) {
                keys.push_back(descriptor.InternedKey.Unintern());
            }
        }
        if (auto* custom = Owner_->GetCustomAttributes()) {
            auto customKeys = custom->ListKeys();
            keys.insert(keys.end(), customKeys.begin(), customKeys.end());
        }
        return keys;
    }

    std::vector<TKeyValuePair> ListPairs() const override
    {
        std::vector<TKeyValuePair> pairs;
        if (auto* provider = Owner_->GetBuiltinAttributeProvider()) {
            for (const auto& descriptor : ListReadableBuiltins(provider)) {
                // Only a value that is available synchronously can be returned here; a null one
                // drops the key from the result.
                if (auto value = provider->FindBuiltinAttribute(descriptor.InternedKey)) {
                    pairs.emplace_back(descriptor.InternedKey.Unintern(), std::move(value));
                }
            }
        }
        if (auto* custom = Owner_->GetCustomAttributes()) {
            auto customPairs = custom->ListPairs();
            pairs.insert(pairs.end(), customPairs.begin(), customPairs.end());
        }
        return pairs;
    }

    // A key that the provider serves as builtin is answered by the provider alone, even when the
    // value is null; the custom dictionary is not tried as a fallback. This differs from
    // DoFindAttribute, which asks the custom dictionary first.
    TKsonString FindKson(TStringBuf key) const override
    {
        auto* provider = Owner_->GetBuiltinAttributeProvider();
        if (auto internedKey = FindBuiltinKey(provider, key)) {
            return provider->FindBuiltinAttribute(*internedKey);
        }
        auto* custom = Owner_->GetCustomAttributes();
        return custom ? custom->FindKson(key) : TKsonString();
    }

    void SetKson(const TString& key, const TKsonString& value) override
    {
        auto* provider = Owner_->GetBuiltinAttributeProvider();
        if (auto internedKey = FindBuiltinKey(provider, key)) {
            // A false result is the provider's refusal to set the attribute; it is turned into an
            // exception because this interface has no return value to report it.
            if (!provider->SetBuiltinAttribute(*internedKey, value)) {
                ThrowCannotSetBuiltinAttribute(key);
            }
            return;
        }
        auto* custom = Owner_->GetCustomAttributes();
        if (!custom) {
            ThrowNoSuchBuiltinAttribute(key);
        }
        custom->SetKson(key, value);
    }

    bool Remove(const TString& key) override
    {
        auto* provider = Owner_->GetBuiltinAttributeProvider();
        if (auto internedKey = FindBuiltinKey(provider, key)) {
            // The provider's result is passed on unchanged, so for a builtin key the caller learns
            // of a refusal through false and not through an exception.
            return provider->RemoveBuiltinAttribute(*internedKey);
        }
        auto* custom = Owner_->GetCustomAttributes();
        if (!custom) {
            ThrowNoSuchBuiltinAttribute(key);
        }
        return custom->Remove(key);
    }

private:
    // Not owned. The owner holds this dictionary, so a pointer obtained from GetCombinedAttributes
    // must not be used after the owner is gone.
    TSupportsAttributes* const Owner_;

    //! Present builtin attributes whose values are computed when all are read.
    static std::vector<ISystemAttributeProvider::TAttributeDescriptor> ListReadableBuiltins(
        ISystemAttributeProvider* provider)
    {
        std::vector<ISystemAttributeProvider::TAttributeDescriptor> descriptors;
        provider->ReserveAndListSystemAttributes(&descriptors);
        // Attributes marked Custom are left to the custom dictionary, which would otherwise list
        // them a second time. Opaque ones are left out so that reading everything does not compute
        // them; FindKson still serves them by name.
        std::erase_if(descriptors, [](const auto& descriptor) {
            return !descriptor.Available || descriptor.Custom || descriptor.Opaque;
        });
        return descriptors;
    }

    //! The interned key when the provider serves `key` as a builtin attribute.
    static std::optional<TInternedAttributeKey> FindBuiltinKey(ISystemAttributeProvider* provider, TStringBuf key)
    {
        if (!provider) {
            return std::nullopt;
        }
        // Lookup yields the invalid key for a name that is not interned, and the test for it comes
        // first so that the key set is asked only about valid keys.
        auto internedKey = TInternedAttributeKey::Lookup(key);
        if (internedKey == InvalidInternedAttribute || !provider->GetBuiltinAttributeKeys().contains(internedKey)) {
            return std::nullopt;
        }
        return internedKey;
    }
};

////////////////////////////////////////////////////////////////////////////////

TSupportsAttributes::TSupportsAttributes()
    : CombinedAttributes_(New<TCombinedAttributeDictionary>(this))
{ }

// Defined here because releasing CombinedAttributes_ needs the complete nested class, whose
// definition is in this source file.
TSupportsAttributes::~TSupportsAttributes() = default;

IAttributeDictionary* TSupportsAttributes::GetCombinedAttributes()
{
    return CombinedAttributes_.Get();
}

// Attribute requests always resolve to this same object. The path arrives without its prefix,
// which is put back for the verb handler: "a/b" becomes "/@a/b". The method name must match the
// list exactly, so a new verb on attributes has to be added here, or it is refused at this point.
IKPathService::TResolveResult TSupportsAttributes::ResolveAttributes(
    const TString& path,
    const IServiceContextPtr& context)
{
    const auto method = context->GetMethod();
    for (TStringBuf verb : {"Get", "Set", "List", "Remove", "Exists", "Multiset", "MultisetAttributes"}) {
        if (method == verb) {
            return TResolveResultHere{"/@" + path};
        }
    }
    ThrowMethodNotSupported(method);
}

// Null means that the object has no custom attributes. Callers here test for it before use, as
// they do for the builtin provider below.
IAttributeDictionary* TSupportsAttributes::GetCustomAttributes()
{
    return nullptr;
}

// Null means that there are no builtin attributes. The Guarded methods do not test for it, so they
// may be called only after the provider or one of its descriptors has been found.
ISystemAttributeProvider* TSupportsAttributes::GetBuiltinAttributeProvider()
{
    return nullptr;
}

////////////////////////////////////////////////////////////////////////////////

TFuture<TKsonString> TSupportsAttributes::DoFindAttribute(TStringBuf key)
{
    // Sources are tried from the simplest to the costliest: a stored custom value, a builtin value
    // available at once, then an asynchronous one. A custom value therefore hides a builtin one of
    // the same name.
    if (auto* custom = GetCustomAttributes()) {
        if (auto value = custom->FindKson(key)) {
            return MakeFuture(std::move(value));
        }
    }

    if (auto* provider = GetBuiltinAttributeProvider()) {
        auto internedKey = TInternedAttributeKey::Lookup(key);
        if (internedKey != InvalidInternedAttribute) {
            if (auto value = provider->FindBuiltinAttribute(internedKey)) {
                return MakeFuture(std::move(value));
            }
        }
        if (auto future = provider->GetBuiltinAttributeAsync(internedKey)) {
            return future;
        }
    }

    // An uninitialized future says that neither source knows the key. Callers must test for it
    // before calling Apply: get and list replace it with a future holding a null value, and exists
    // answers false.
    return {};
}

void TSupportsAttributes::GetAttribute(
    const TString& path,
    TReqGet* request,
    TRspGet* response,
    const TCtxGetPtr& context)
{
    context->SetRequestInfo();

    std::optional<std::vector<TString>> attributeKeys;
    // An absent filter and an empty one differ: without the field the optional stays unset and all
    // attributes are returned, while a present but empty key list gives a set optional with no
    // keys.
    if (request->has_attributes()) {
        const auto& keys = request->attributes().keys();
        attributeKeys.emplace(keys.begin(), keys.end());
    }

    ReplyWithValue(DoGetAttribute(path, attributeKeys), response, context);
}

TFuture<TKsonString> TSupportsAttributes::DoGetAttribute(
    const TString& path,
    const std::optional<std::vector<TString>>& attributeKeys)
{
    // The check comes before the path is parsed, so a caller without read permission gets the same
    // error whether or not the attribute exists. Exceptions from here leave the handler directly,
    // while those thrown inside Apply arrive as an error in the future.
    ValidatePermission(EPermissionCheckScope::Object, EPermission::Read, TString());

    auto* provider = GetBuiltinAttributeProvider();

    TTokenizer tokenizer(path);
    if (tokenizer.Advance() == ETokenType::EndOfStream) {
        // An asynchronous writer lets values still being computed take their place in the map;
        // Finish returns a future for the complete text.
        NKson::TAsyncKsonWriter writer(EKsonType::Node);
        writer.OnBeginMap();
        if (attributeKeys) {
            WriteAttributesFragment(&writer, attributeKeys, /*stable*/ false);
        } else {
            if (provider) {
                std::vector<ISystemAttributeProvider::TAttributeDescriptor> builtins;
                provider->ListBuiltinAttributes(&builtins);
                for (const auto& descriptor : builtins) {
                    if (!descriptor.Available) {
                        continue;
                    }
                    // The key is handed over together with the value and not written directly,
                    // since all the attempts below may give no value, and then the map must not
                    // receive a bare key.
                    NKson::TAttributeValueConsumer consumer(&writer, descriptor.InternedKey.Unintern());
                    // An opaque attribute shows up as an entity, which tells the client that it
                    // exists without computing it. Asking for it by name goes through
                    // DoFindAttribute, which ignores this flag.
                    if (descriptor.Opaque) {
                        consumer.OnEntity();
                        continue;
                    }
                    // False means that the provider has no synchronous value, and only then is the
                    // asynchronous way tried.
                    if (GuardedGetBuiltinAttribute(descriptor.InternedKey, &consumer)) {
                        continue;
                    }
                    if (auto future = provider->GetBuiltinAttributeAsync(descriptor.InternedKey)) {
                        consumer.OnRaw(std::move(future));
                    }
                }
            }
            if (auto* custom = GetCustomAttributes()) {
                for (const auto& [key, value] : custom->ListPairs()) {
                    writer.OnKeyedItem(key);
                    // The stored bytes go out verbatim, which is why CheckRequestValue insists on
                    // a single node when a value is stored.
                    writer.OnRaw(value.AsStringBuf(), EKsonType::Node);
                }
            }
        }
        writer.OnEndMap();
        return writer.Finish();
    }

    tokenizer.Expect(ETokenType::Literal);
    auto key = tokenizer.GetLiteralValue();
    auto value = DoFindAttribute(key);
    if (!value) {
        // Sends a missing attribute down the same path as a null value, so that
        // DoGetAttributeFragment raises the error in both cases.
        value = NoneKsonFuture;
    }
    tokenizer.Advance();
    // The remainder is copied into a string because the callback may run after the tokenizer and
    // the path it views are gone. For "a/b" the key is "a" and the remainder "/b"; for plain "a"
    // the remainder is empty.
    return value.Apply([key, rest = TString(tokenizer.GetInput())](const TKsonString& value) {
        return DoGetAttributeFragment(key, rest, value);
    });
}

TKsonString TSupportsAttributes::DoGetAttributeFragment(TStringBuf key, const TString& path, const TKsonString& value)
{
    if (!value) {
        ThrowNoSuchAttribute(key);
    }
    // Without a remainder the stored value is returned as it is, which spares building a tree.
    if (path.empty()) {
        return value;
    }
    return SyncKPathGet(MakeTemporaryNode(value), path, std::nullopt);
}

void TSupportsAttributes::ListAttribute(
    const TString& path,
    TReqList* /*request*/,
    TRspList* response,
    const TCtxListPtr& context)
{
    context->SetRequestInfo();
    ReplyWithValue(DoListAttribute(path), response, context);
}

TFuture<TKsonString> TSupportsAttributes::DoListAttribute(const TString& path)
{
    ValidatePermission(EPermissionCheckScope::Object, EPermission::Read, TString());

    TTokenizer tokenizer(path);
    if (tokenizer.Advance() == ETokenType::EndOfStream) {
        std::vector<TString> keys;
        // Custom keys come first, then builtin ones, without sorting. Opaque attributes are
        // included, since listing needs no values.
        if (auto* custom = GetCustomAttributes()) {
            keys = custom->ListKeys();
        }
        if (auto* provider = GetBuiltinAttributeProvider()) {
            std::vector<ISystemAttributeProvider::TAttributeDescriptor> builtins;
            provider->ListBuiltinAttributes(&builtins);
            for (const auto& descriptor : builtins) {
                if (descriptor.Available) {
                    keys.push_back(descriptor.InternedKey.Unintern());
                }
            }
        }
        return MakeFuture(WriteStringList(keys));
    }

    tokenizer.Expect(ETokenType::Literal);
    auto key = tokenizer.GetLiteralValue();
    auto value = DoFindAttribute(key);
    if (!value) {
        value = NoneKsonFuture;
    }
    tokenizer.Advance();
    return value.Apply([key, rest = TString(tokenizer.GetInput())](const TKsonString& value) {
        return DoListAttributeFragment(key, rest, value);
    });
}

TKsonString TSupportsAttributes::DoListAttributeFragment(TStringBuf key, const TString& path, const TKsonString& value)
{
    if (!value) {
        ThrowNoSuchAttribute(key);
    }
    // Unlike in a get, an empty remainder also needs the tree, because the answer is the value's
    // child keys and not the value: for {x=1;y=2} it is the list of x and y.
    return WriteStringList(SyncKPathList(MakeTemporaryNode(value), path, std::nullopt));
}

void TSupportsAttributes::ExistsAttribute(
    const TString& path,
    TReqExists* /*request*/,
    TRspExists* response,
    const TCtxExistsPtr& context)
{
    context->SetRequestInfo();
    DoExistsAttribute(path).Subscribe(Bind([response, context](const TErrorOr<bool>& result) {
        if (result.IsOK()) {
            response->set_value(result.Value());
            context->SetResponseInfo("Result: %v", result.Value());
            context->Reply();
        } else {
            context->Reply(TError(result));
        }
    }));
}

TFuture<bool> TSupportsAttributes::DoExistsAttribute(const TString& path)
{
    ValidatePermission(EPermissionCheckScope::Object, EPermission::Read, TString());

    TTokenizer tokenizer(path);
    if (tokenizer.Advance() == ETokenType::EndOfStream) {
        // The attribute collection itself exists for every object, even when both sources are
        // null.
        return TrueFuture;
    }

    tokenizer.Expect(ETokenType::Literal);
    auto key = tokenizer.GetLiteralValue();
    // For a bare key the builtin side is answered from the descriptor alone, so a costly or
    // asynchronous value is not computed just to learn that it exists.
    if (tokenizer.Advance() == ETokenType::EndOfStream) {
        auto* custom = GetCustomAttributes();
        if (custom && custom->FindKson(key)) {
            return TrueFuture;
        }
        auto* provider = GetBuiltinAttributeProvider();
        if (!provider) {
            return MakeFuture(false);
        }
        auto internedKey = TInternedAttributeKey::Lookup(key);
        if (internedKey == InvalidInternedAttribute) {
            return MakeFuture(false);
        }
        auto descriptor = provider->FindBuiltinAttributeDescriptor(internedKey);
        return MakeFuture(descriptor && descriptor->Available);
    }

    auto value = DoFindAttribute(key);
    if (!value) {
        return MakeFuture(false);
    }
    // The callback takes a TErrorOr and not a plain value, so that it also runs when the value's
    // computation has failed and can turn the failure into false.
    return value.Apply([key, rest = TString(tokenizer.GetInput())](const TErrorOr<TKsonString>& valueOrError) {
        return DoExistsAttributeFragment(key, rest, valueOrError);
    });
}

bool TSupportsAttributes::DoExistsAttributeFragment(
    TStringBuf /*key*/,
    const TString& path,
    const TErrorOr<TKsonString>& valueOrError)
{
    if (!valueOrError.IsOK() || !valueOrError.Value()) {
        return false;
    }
    // Trouble with building the tree or following the remainder means that nothing exists there,
    // so it gives false. Errors in the first path token are raised earlier, in DoExistsAttribute,
    // and still reach the client.
    try {
        return SyncKPathExists(MakeTemporaryNode(valueOrError.Value()), path);
    } catch (const std::exception&) {
        return false;
    }
}

// Returns false when there is no synchronous value. Exceptions are wrapped in an error that names
// the attribute, since one failing attribute fails the whole read and the client must see which
// one it was.
bool TSupportsAttributes::GuardedGetBuiltinAttribute(TInternedAttributeKey key, NKson::IKsonConsumer* consumer)
{
    try {
        return GetBuiltinAttributeProvider()->GetBuiltinAttribute(key, consumer);
    } catch (const std::exception& ex) {
        THROW_ERROR_EXCEPTION("Error getting builtin attribute %Qv", NKPath::ToKPathLiteral(key.Unintern())) << TError(ex);
    }
}

////////////////////////////////////////////////////////////////////////////////

void TSupportsAttributes::SetAttribute(
    const TString& path,
    TReqSet* request,
    TRspSet* /*response*/,
    const TCtxSetPtr& context)
{
    context->SetRequestInfo();
    // The bytes are trimmed first and checked second, so the string that was checked is the very
    // one that gets stored. The reply is sent only once the change has gone through without an
    // exception.
    DoSetAttribute(path, CheckRequestValue(TakeRequestBytes(request->value())));
    context->Reply();
}

void TSupportsAttributes::SetAttributes(
    const TString& path,
    TReqMultisetAttributes* request,
    TRspMultisetAttributes* /*response*/)
{
    // Subrequests are applied one by one in request order, each with its own permission checks, so
    // a later one works on the result of the earlier ones.
    for (const auto& subrequest : request->subrequests()) {
        const auto& attribute = subrequest.attribute();
        // With an empty path an empty name would produce an empty target, which DoSetAttribute
        // takes as an order to replace the entire attribute map.
        if (attribute.empty()) {
            THROW_ERROR_EXCEPTION("Empty attribute names are not allowed");
        }
        // Path "a" with attribute "b" gives "a/b"; an empty path gives just "b", without a leading
        // slash, because DoSetAttribute expects a literal first.
        auto target = path.empty() ? TString(attribute) : path + "/" + attribute;
        DoSetAttribute(target, CheckRequestValue(subrequest.value()));
    }
}

EPermission TSupportsAttributes::GetCustomAttributeModifyPermission()
{
    auto* provider = GetBuiltinAttributeProvider();
    // Without a provider to name another permission, changing custom attributes requires Write.
    return provider ? provider->GetCustomAttributeModifyPermission() : EPermission::Write;
}

void TSupportsAttributes::DoSetAttribute(const TString& path, const TKsonString& value)
{
    // One validator serves the whole call and is handed to DoSetAttributeMap, which asks for
    // permissions key by key.
    TCachingPermissionValidator validator(this, EPermissionCheckScope::Object);
    auto* custom = GetCustomAttributes();
    auto* provider = GetBuiltinAttributeProvider();

    TTokenizer tokenizer(path);
    switch (tokenizer.Advance()) {
        // An empty path addresses the whole collection, so the value must be a map that replaces
        // all attributes and not only adds to them.
        case ETokenType::EndOfStream:
            DoSetAttributeMap(value, &validator);
            return;
        case ETokenType::Literal:
            break;
        default:
            tokenizer.ThrowUnexpected();
    }

    const auto key = tokenizer.GetLiteralValue();
    ValidateAttributeKey(key);

    std::optional<ISystemAttributeProvider::TAttributeDescriptor> descriptor;
    if (provider) {
        auto internedKey = TInternedAttributeKey::Lookup(key);
        if (internedKey != InvalidInternedAttribute) {
            descriptor = provider->FindBuiltinAttributeDescriptor(internedKey);
        }
    }

    // Sets `rest` inside the current value on a temporary copy; the changed copy.
    auto setInside = [&](const TKsonString& current, const TString& rest) {
        auto node = MakeTemporaryNode(current);
        SyncKPathSet(node, rest, value, /*recursive*/ false);
        return EncodeNode(node);
    };

    // A builtin descriptor settles the matter: such a key is set through the provider or refused,
    // and is not stored as a custom attribute.
    if (descriptor) {
        if (!descriptor->Settable) {
            ThrowCannotSetBuiltinAttribute(key);
        }
        validator.Validate(descriptor->RequiredPermission, TString());
        TKsonString newValue = value;
        // The provider takes only whole values, so a deeper path is resolved here first. With the
        // value {x=1;y=2}, path "a/x" and new value 5, it receives {x=5;y=2}.
        if (tokenizer.Advance() != ETokenType::EndOfStream) {
            auto current = provider->FindBuiltinAttribute(descriptor->InternedKey);
            if (!current) {
                ThrowNoSuchBuiltinAttribute(key);
            }
            newValue = setInside(current, TString(tokenizer.GetInput()));
        }
        if (!GuardedSetBuiltinAttribute(descriptor->InternedKey, newValue)) {
            ThrowCannotSetBuiltinAttribute(key);
        }
        return;
    }

    if (!custom) {
        THROW_ERROR_EXCEPTION("Custom attributes are not supported");
    }
    // Permission is checked before the current value is looked up, so the error about a missing
    // attribute reaches only callers who may modify it.
    validator.Validate(GetCustomAttributeModifyPermission(), TString());
    if (tokenizer.Advance() == ETokenType::EndOfStream) {
        custom->SetKson(key, value);
        return;
    }
    auto current = custom->FindKson(key);
    if (!current) {
        ThrowNoSuchCustomAttribute(key);
    }
    custom->SetKson(key, setInside(current, TString(tokenizer.GetInput())));
}

void TSupportsAttributes::DoSetAttributeMap(const TKsonString& value, TCachingPermissionValidator* validator)
{
    // This dictionary serves as the work list: each entry is removed once it has been applied, and
    // whatever is left at the end has found no taker.
    auto newAttributes = ConvertToAttributes(value);
    auto* custom = GetCustomAttributes();
    auto* provider = GetBuiltinAttributeProvider();

    std::map<TInternedAttributeKey, ISystemAttributeProvider::TAttributeDescriptor> descriptors;
    if (provider) {
        provider->ListSystemAttributes(&descriptors);
    }

    if (custom) {
        const auto permission = GetCustomAttributeModifyPermission();
        // Custom attributes missing from the new map are dropped first. Permission is asked for
        // only when there is something to change, so a map that keeps every custom key passes this
        // loop without a check.
        for (const auto& key : Sorted(custom->ListKeys())) {
            if (!newAttributes->Contains(key)) {
                validator->Validate(permission, TString());
                ZR_VERIFY(custom->Remove(key));
            }
        }

        // The pairs are a separate sorted copy, which allows entries to be removed from
        // newAttributes during the loop.
        auto pairs = newAttributes->ListPairs();
        std::sort(pairs.begin(), pairs.end(), [](const auto& lhs, const auto& rhs) {
            return lhs.first < rhs.first;
        });
        for (const auto& [key, newValue] : pairs) {
            auto it = descriptors.find(TInternedAttributeKey::Lookup(key));
            // A key with a builtin descriptor is left in the work list for the loop below. Keys
            // without a descriptor, or with one marked Custom, belong to the custom dictionary.
            if (it != descriptors.end() && !it->second.Custom) {
                continue;
            }
            validator->Validate(permission, TString());
            custom->SetKson(key, newValue);
            ZR_VERIFY(newAttributes->Remove(key));
        }
    }

    for (const auto& [internedKey, descriptor] : descriptors) {
        if (descriptor.Custom) {
            continue;
        }
        const auto& key = internedKey.Unintern();
        // A builtin attribute named in the new map must be settable. One that is not named is
        // removed if its descriptor allows that, and otherwise keeps its value.
        if (auto newValue = newAttributes->FindKson(key)) {
            if (!descriptor.Settable) {
                ThrowCannotSetBuiltinAttribute(key);
            }
            validator->Validate(descriptor.RequiredPermission, TString());
            if (!GuardedSetBuiltinAttribute(internedKey, newValue)) {
                ThrowCannotSetBuiltinAttribute(key);
            }
            ZR_VERIFY(newAttributes->Remove(key));
        } else if (descriptor.Removable) {
            validator->Validate(descriptor.RequiredPermission, TString());
            if (!GuardedRemoveBuiltinAttribute(internedKey)) {
                ThrowCannotRemoveAttribute(key);
            }
        }
    }

    // With a custom dictionary every entry has been consumed or has thrown by now, so leftovers
    // arise only without one: a key with no builtin descriptor then has nowhere to go, and the
    // first such key is reported.
    auto leftovers = newAttributes->ListKeys();
    if (!leftovers.empty()) {
        ThrowCannotSetBuiltinAttribute(leftovers.front());
    }
}

void TSupportsAttributes::RemoveAttribute(
    const TString& path,
    TReqRemove* request,
    TRspRemove* /*response*/,
    const TCtxRemovePtr& context)
{
    context->SetRequestInfo();
    DoRemoveAttribute(path, request->force());
    context->Reply();
}

void TSupportsAttributes::DoRemoveAttribute(const TString& path, bool force)
{
    TCachingPermissionValidator validator(this, EPermissionCheckScope::Object);
    auto* custom = GetCustomAttributes();
    auto* provider = GetBuiltinAttributeProvider();

    TTokenizer tokenizer(path);
    switch (tokenizer.Advance()) {
        // The asterisk clears custom attributes only; builtin ones stay, even removable ones.
        // Without a custom dictionary there is nothing to do, and the call succeeds.
        case ETokenType::Asterisk:
            if (custom) {
                validator.Validate(GetCustomAttributeModifyPermission(), TString());
                for (const auto& key : Sorted(custom->ListKeys())) {
                    ZR_VERIFY(custom->Remove(key));
                }
            }
            return;
        case ETokenType::Literal:
            break;
        default:
            tokenizer.ThrowUnexpected();
    }

    const auto key = tokenizer.GetLiteralValue();
    const auto internedKey = TInternedAttributeKey::Lookup(key);
    // The custom value is fetched up front because its presence decides both branches below: it
    // takes precedence over a builtin attribute of the same name.
    auto customValue = custom ? custom->FindKson(key) : TKsonString();
    std::optional<ISystemAttributeProvider::TAttributeDescriptor> descriptor;
    if (provider && internedKey != InvalidInternedAttribute) {
        descriptor = provider->FindBuiltinAttributeDescriptor(internedKey);
    }

    // Removes `rest` inside the value on a temporary copy; the changed copy.
    auto removeInside = [](const TKsonString& current, const TString& rest, bool force) {
        auto node = MakeTemporaryNode(current);
        SyncKPathRemove(node, rest, /*recursive*/ true, force);
        return EncodeNode(node);
    };

    if (tokenizer.Advance() == ETokenType::EndOfStream) {
        if (customValue) {
            validator.Validate(GetCustomAttributeModifyPermission(), TString());
            ZR_VERIFY(custom->Remove(key));
        } else if (provider) {
            // The force flag excuses only a key that has no descriptor. A known builtin attribute
            // that is not removable, or whose removal the provider declines, still raises an
            // error.
            if (descriptor) {
                if (!descriptor->Removable) {
                    ThrowCannotRemoveAttribute(key);
                }
                validator.Validate(descriptor->RequiredPermission, TString());
                if (!GuardedRemoveBuiltinAttribute(internedKey)) {
                    ThrowNoSuchBuiltinAttribute(key);
                }
            } else if (!force) {
                ThrowNoSuchAttribute(key);
            }
        } else if (!force) {
            ThrowNoSuchCustomAttribute(key);
        }
        return;
    }

    // From here on the path leads inside the value, so the attribute itself stays and only its
    // content changes.
    const TString rest(tokenizer.GetInput());
    if (customValue) {
        validator.Validate(GetCustomAttributeModifyPermission(), TString());
        custom->SetKson(key, removeInside(customValue, rest, force));
    } else if (descriptor) {
        // Removing a part of a builtin value means setting the shortened whole, so Settable
        // decides here and not Removable.
        if (!descriptor->Settable) {
            ThrowCannotSetBuiltinAttribute(key);
        }
        validator.Validate(descriptor->RequiredPermission, TString());
        auto current = provider->FindBuiltinAttribute(internedKey);
        if (!current) {
            if (!force) {
                ThrowNoSuchAttribute(key);
            }
            return;
        }
        if (!GuardedSetBuiltinAttribute(internedKey, removeInside(current, rest, /*force*/ false))) {
            ThrowCannotSetBuiltinAttribute(key);
        }
    } else if (!force) {
        ThrowNoSuchAttribute(key);
    }
}

// Keeps two kinds of failure apart: false is the provider's refusal, for which the caller picks
// the error, while an exception is wrapped with the attribute's name and the cause inside.
bool TSupportsAttributes::GuardedSetBuiltinAttribute(TInternedAttributeKey key, const TKsonString& value)
{
    try {
        return GetBuiltinAttributeProvider()->SetBuiltinAttribute(key, value);
    } catch (const std::exception& ex) {
        THROW_ERROR_EXCEPTION("Error setting builtin attribute %Qv", NKPath::ToKPathLiteral(key.Unintern())) << TError(ex);
    }
}

// Works like the setter above, but callers read false differently: replacing the map reports that
// the attribute cannot be removed, while a direct removal reports that it does not exist.
bool TSupportsAttributes::GuardedRemoveBuiltinAttribute(TInternedAttributeKey key)
{
    try {
        return GetBuiltinAttributeProvider()->RemoveBuiltinAttribute(key);
    } catch (const std::exception& ex) {
        THROW_ERROR_EXCEPTION("Error removing builtin attribute %Qv", NKPath::ToKPathLiteral(key.Unintern()))
            << TError(ex);
    }
}

void TSupportsAttributes::ValidateAttributeKey(TStringBuf key) const
{
    if (key.empty()) {
        THROW_ERROR_EXCEPTION("Attribute key cannot be empty");
    }
}

////////////////////////////////////////////////////////////////////////////////

} // namespace NZR::NKTree
