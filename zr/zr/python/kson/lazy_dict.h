#pragma once

// Lazy maps: Python mappings (KsonLazyMapBase, and KsonLazyMap with a lazy attribute
// map) whose values stay in their KSON form (raw bytes, or a scalar item) until they
// are first read. TLazyDict is their storage. Everything runs under the interpreter
// lock.

#include <zr/zr/python/common/helpers.h>

#include <zr/zr/core/kson/pull_parser_item.h>

#include <library/cpp/zr/kson/consumer.h>
#include <library/cpp/zr/memory/ref.h>

#include <optional>
#include <unordered_map>
#include <variant>

namespace NZR::NPython {

////////////////////////////////////////////////////////////////////////////////

struct TLazyDictValue
{
    std::variant<TSharedRef, NKson::TKsonItem> Value;
    TPyRef Built;
    //! Raw values: the most containers open at once inside them, noted when they were
    //! read, so that writing them deeper is checked without parsing them.
    int RawDepth = 0;
};

struct TPyObjectHasher
{
    size_t operator()(const TPyRef& key) const;
};

struct TPyObjectEqual
{
    bool operator()(const TPyRef& lhs, const TPyRef& rhs) const;
};

class TLazyDict
{
public:
    using THashMap = std::unordered_map<TPyRef, TLazyDictValue, TPyObjectHasher, TPyObjectEqual>;

    TLazyDict(bool alwaysCreateAttributes, std::optional<TString> encoding);

    //! The value of a present key, built when needed (borrowed).
    PyObject* GetItem(PyObject* key);
    void SetItem(TPyRef key, TLazyDictValue value);
    void SetItem(PyObject* key, PyObject* value);
    bool HasItem(PyObject* key);
    void DeleteItem(PyObject* key);
    void Clear();
    size_t Length() const;

    THashMap& GetUnderlyingHashMap();
    //! (encoding or None, always_create_attributes): the arguments of a like map.
    TPyRef GetConsumerParams() const;

    bool GetAlwaysCreateAttributes() const
    {
        return AlwaysCreateAttributes_;
    }

private:
    THashMap Map_;
    TPyRef Classes_[5];
    TPyRef ArgumentTuple_;
    const bool AlwaysCreateAttributes_;
    const std::optional<TString> Encoding_;

    TPyRef Build(const TLazyDictValue& value);
};

//! Creates the two types; called once by the module's initialisation.
void InitTLazyKsonMapType();

//! True for an object whose type is exactly one of the two lazy map types.
bool IsKsonLazyMap(PyObject* object);

//! A new, initialised KsonLazyMap (or KsonLazyMapBase) with these parameters.
TPyRef CreateLazyMap(bool withAttributes, bool alwaysCreateAttributes, const std::optional<TString>& encoding);

//! The storage of a lazy map object.
TLazyDict* GetLazyDict(PyObject* object);

////////////////////////////////////////////////////////////////////////////////

} // namespace NZR::NPython
