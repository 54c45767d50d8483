/*
 * Implements attribute dictionaries that map string keys to KSON node values, and their protobuf
 * form. The base class builds membership, clearing, merging and cloning from virtual primitives,
 * so an implementation supplies only listing, lookup, setting and removal. One implementation is a
 * hash map held in memory, the other an empty dictionary that aborts on writes. ToProto works
 * through the interface on either kind, while FromProto builds the in-memory one.
 */
#include "attributes.h"

#include <zr/zr/core/kson/string.h>

#include <zr/zr_proto/zr/core/ktree/proto/attributes.pb.h>

#include <library/cpp/zr/memory/leaky_singleton.h>
#include <library/cpp/zr/memory/new.h>

#include <util/generic/hash.h>

#include <algorithm>

namespace NZR::NKTree {

using NKson::EKsonType;
using NKson::TKsonString;

////////////////////////////////////////////////////////////////////////////////

bool IAttributeDictionary::Contains(TStringBuf key) const
{
    // FindKson must return a null string for a missing key, since that is what converts to false
    // here.
    return static_cast<bool>(FindKson(key));
}

void IAttributeDictionary::Clear()
{
    // ListKeys returns its own vector, so removing entries does not disturb the loop.
    for (const auto& key : ListKeys()) {
        Remove(key);
    }
}

void IAttributeDictionary::MergeFrom(const IAttributeDictionary& other)
{
    // Keys present on both sides take the value from other, and keys found only here stay:
    // {a=1;b=2} merged with {b=3} gives {a=1;b=3}.
    for (const auto& [key, value] : other.ListPairs()) {
        SetKson(key, value);
    }
}

IAttributeDictionaryPtr IAttributeDictionary::Clone() const
{
    // The copy is writable even when the source is the empty dictionary, and a nesting limit of
    // the source is not passed on.
    auto result = CreateEphemeralAttributes();
    result->MergeFrom(*this);
    return result;
}

////////////////////////////////////////////////////////////////////////////////

namespace {

class TEphemeralAttributeDictionary
    : public IAttributeDictionary
{
public:
    explicit TEphemeralAttributeDictionary(std::optional<int> ksonNestingLevelLimit)
        : KsonNestingLevelLimit_(ksonNestingLevelLimit)
    { }

    std::vector<TString> ListKeys() const override
    {
        std::vector<TString> keys;
        keys.reserve(Map_.size());
        for (const auto& [key, value] : Map_) {
            keys.push_back(key);
        }
        return keys;
    }

    std::vector<TKeyValuePair> ListPairs() const override
    {
        std::vector<TKeyValuePair> pairs;
        pairs.reserve(Map_.size());
        for (const auto& pair : Map_) {
            pairs.push_back(pair);
        }
        return pairs;
    }

    TKsonString FindKson(TStringBuf key) const override
    {
        auto it = Map_.find(key);
        return it == Map_.end() ? TKsonString() : it->second;
    }

    void SetKson(const TString& key, const TKsonString& value) override
    {
        ZR_ASSERT(value.GetType() == EKsonType::Node);
        // Validation precedes the assignment, so if it throws, the previous value of the key is
        // kept.
        if (KsonNestingLevelLimit_) {
            NKson::ValidateKson(value, *KsonNestingLevelLimit_);
        }
        Map_[key] = value;
    }

    bool Remove(const TString& key) override
    {
        return Map_.erase(key) > 0;
    }

private:
    THashMap<TString, TKsonString> Map_;
    const std::optional<int> KsonNestingLevelLimit_;
};

class TEmptyAttributeDictionary
    : public IAttributeDictionary
{
public:
    std::vector<TString> ListKeys() const override
    {
        return {};
    }

    std::vector<TKeyValuePair> ListPairs() const override
    {
        return {};
    }

    TKsonString FindKson(TStringBuf /*key*/) const override
    {
        return {};
    }

    void SetKson(const TString& /*key*/, const TKsonString& /*value*/) override
    {
        // A write here is treated as a programming error and ends the process. Merging an empty
        // dictionary into this one still works, because that makes no SetKson call.
        ZR_ABORT();
    }

    bool Remove(const TString& /*key*/) override
    {
        return false;
    }
};

} // namespace

////////////////////////////////////////////////////////////////////////////////

IAttributeDictionaryPtr CreateEphemeralAttributes(std::optional<int> ksonNestingLevelLimit)
{
    return New<TEphemeralAttributeDictionary>(ksonNestingLevelLimit);
}

const IAttributeDictionary& EmptyAttributes()
{
    // The singleton keeps one reference forever, so the dictionary is never freed.
    static const IAttributeDictionary* const empty = [] {
        // The lambda runs once, on the first call, and later calls return the same object.
        auto* holder = LeakySingleton<IAttributeDictionaryPtr>();
        *holder = New<TEmptyAttributeDictionary>();
        return holder->Get();
    }();
    return *empty;
}

void ToProto(NProto::TAttributeDictionary* protoAttributes, const IAttributeDictionary& attributes)
{
    protoAttributes->Clear();
    auto pairs = attributes.ListPairs();
    // Sorting pointers keeps the values in place.
    std::vector<const IAttributeDictionary::TKeyValuePair*> sorted;
    sorted.reserve(pairs.size());
    for (const auto& pair : pairs) {
        sorted.push_back(&pair);
    }
    // Hash order can vary, so sorting makes the entry order depend only on the keys: b, a is
    // written as a, b.
    std::sort(sorted.begin(), sorted.end(), [](const auto* lhs, const auto* rhs) {
        return lhs->first < rhs->first;
    });
    protoAttributes->mutable_attributes()->Reserve(static_cast<int>(sorted.size()));
    for (const auto* pair : sorted) {
        auto* entry = protoAttributes->add_attributes();
        entry->set_key(pair->first);
        auto bytes = pair->second.AsStringBuf();
        entry->set_value(bytes.data(), bytes.size());
    }
}

IAttributeDictionaryPtr FromProto(const NProto::TAttributeDictionary& protoAttributes)
{
    auto attributes = CreateEphemeralAttributes();
    for (const auto& entry : protoAttributes.attributes()) {
        // The message carries no value type, so Node is supplied, as SetKson requires. With a
        // repeated key the later entry wins.
        attributes->SetKson(TString(entry.key()), TKsonString(TString(entry.value()), EKsonType::Node));
    }
    return attributes;
}

void ValidateKTreeKey(TStringBuf /*key*/)
{ }

void ValidateKPathResolutionDepth(const TString& path, int depth)
{
    // The limit itself is still allowed; the first depth that throws is MaxKPathResolveIterations
    // + 1.
    if (depth > MaxKPathResolveIterations) {
        THROW_ERROR_EXCEPTION(EErrorCode::ResolveError, "Path %v exceeds resolve depth limit", path)
            << TErrorAttribute("limit", MaxKPathResolveIterations);
    }
}

////////////////////////////////////////////////////////////////////////////////

namespace NDetail {

void ThrowAttributeParseError(TStringBuf key, const std::exception& ex)
{
    // The caught exception becomes an inner error, so the report shows both the key and the cause.
    THROW_ERROR_EXCEPTION(NZR::EErrorCode::Generic, "Error parsing attribute %Qv", key)
        << TError(ex);
}

} // namespace NDetail

////////////////////////////////////////////////////////////////////////////////

} // namespace NZR::NKTree
