#pragma once

// IAttributeDictionary: named attributes, each one KSON node kept unparsed as a
// TKsonString until it is read as a typed value. TEphemeralAttributeDictionary (made by
// CreateEphemeralAttributes) is the in-memory one; EmptyAttributes() is a shared,
// read-only, always empty one. Dictionaries take no locks: one thread at a time; the
// empty dictionary may be read from any thread.

#include "convert.h"
#include "public.h"

#include <zr/zr/core/misc/error.h>

#include <library/cpp/zr/kson_string/convert.h>
#include <library/cpp/zr/kson_string/string.h>

#include <util/generic/string.h>

#include <optional>
#include <utility>
#include <vector>

namespace NZR::NKTree {

namespace NProto {
class TAttributeDictionary;
} // namespace NProto

////////////////////////////////////////////////////////////////////////////////

struct IAttributeDictionary
    : public TRefCounted
{
    using TKeyValuePair = std::pair<TString, NKson::TKsonString>;

    virtual std::vector<TString> ListKeys() const = 0;
    virtual std::vector<TKeyValuePair> ListPairs() const = 0;
    //! The value, or a null string when the key is absent.
    virtual NKson::TKsonString FindKson(TStringBuf key) const = 0;
    //! Inserts or overwrites; the value must be of type Node.
    virtual void SetKson(const TString& key, const NKson::TKsonString& value) = 0;
    //! True when the key was present.
    virtual bool Remove(const TString& key) = 0;

    bool Contains(TStringBuf key) const;
    void Clear();
    //! Copies every pair of the other dictionary here, overwriting equal keys.
    void MergeFrom(const IAttributeDictionary& other);
    //! An ephemeral copy without a nesting limit.
    TIntrusivePtr<IAttributeDictionary> Clone() const;
    //! A new map node (attribute-showing in-memory factory) with one child per attribute,
    //! each value parsed into a tree; a malformed value throws the parser's error.
    IMapNodePtr ToMap() const;

    //! Empty when absent; a value that does not convert throws "Error parsing attribute".
    template <class T>
    std::optional<T> Find(TStringBuf key) const;
    template <class T>
    T Get(TStringBuf key, const T& defaultValue) const;
    //! Removes the key only when its value converts.
    template <class T>
    T GetAndRemove(const TString& key, const T& defaultValue);
    //! Stores the value as binary KSON.
    template <class T>
    void Set(const TString& key, const T& value);
};

DEFINE_REFCOUNTED_TYPE(IAttributeDictionary)

////////////////////////////////////////////////////////////////////////////////

//! Equal when both hold the same keys and, key by key, values that are equal as trees
//! (AreNodesEqual): text and binary forms of one value are equal, an int64 and a uint64
//! are not. A malformed value throws the parser's error.
bool operator==(const IAttributeDictionary& lhs, const IAttributeDictionary& rhs);
bool operator!=(const IAttributeDictionary& lhs, const IAttributeDictionary& rhs);

IAttributeDictionaryPtr CreateEphemeralAttributes(std::optional<int> ksonNestingLevelLimit = std::nullopt);
const IAttributeDictionary& EmptyAttributes();

//! Entries sorted by key (byte order), values as stored.
void ToProto(NProto::TAttributeDictionary* protoAttributes, const IAttributeDictionary& attributes);
//! A new ephemeral dictionary; values are not parsed, a repeated key keeps its last value.
IAttributeDictionaryPtr FromProto(const NProto::TAttributeDictionary& protoAttributes);

//! Map keys: every key is accepted.
void ValidateKTreeKey(TStringBuf key);
//! Throws ResolveError "Path %v exceeds resolve depth limit" beyond MaxKPathResolveIterations.
void ValidateKPathResolutionDepth(const TString& path, int depth);

////////////////////////////////////////////////////////////////////////////////

namespace NDetail {

[[noreturn]] void ThrowAttributeParseError(TStringBuf key, const std::exception& ex);

} // namespace NDetail

template <class T>
std::optional<T> IAttributeDictionary::Find(TStringBuf key) const
{
    auto value = FindKson(key);
    if (!value) {
        return std::nullopt;
    }
    try {
        return ConvertTo<T>(value);
    } catch (const std::exception& ex) {
        NDetail::ThrowAttributeParseError(key, ex);
    }
}

template <class T>
T IAttributeDictionary::Get(TStringBuf key, const T& defaultValue) const
{
    auto result = Find<T>(key);
    return result ? std::move(*result) : defaultValue;
}

template <class T>
T IAttributeDictionary::GetAndRemove(const TString& key, const T& defaultValue)
{
    auto result = Find<T>(key);
    if (!result) {
        return defaultValue;
    }
    Remove(key);
    return std::move(*result);
}

template <class T>
void IAttributeDictionary::Set(const TString& key, const T& value)
{
    SetKson(key, NKson::ConvertToKsonString(value));
}

////////////////////////////////////////////////////////////////////////////////

} // namespace NZR::NKTree
