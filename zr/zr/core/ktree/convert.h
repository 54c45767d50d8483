#pragma once

// The scalar reads of KSON strings that typed attribute reads use: ConvertTo<T> of one
// KSON node (text or binary) for int, ui64, bool, TString, TInstant, TGuid and lists of strings (a leading
// attribute map of an integer or string value is ignored); the shape of a KSON string and
// its conversion into an attribute dictionary. Failures throw. Stateless; thread-safe.

#include "public.h"

#include <library/cpp/zr/kson_string/string.h>
#include <library/cpp/zr/misc/guid.h>

#include <util/datetime/base.h>
#include <util/generic/string.h>

#include <cstdint>
#include <vector>

namespace NZR::NKson {
class TTokenizer;
class TToken;
} // namespace NZR::NKson

namespace NZR::NKTree {

////////////////////////////////////////////////////////////////////////////////

NKson::EKsonType GetKsonType(const NKson::TKsonString& value);
NKson::EKsonType GetKsonType(const NKson::TKsonStringBuf& value);

template <class T>
T ConvertTo(const NKson::TKsonString& value);

template <>
int ConvertTo<int>(const NKson::TKsonString& value);
template <>
uint64_t ConvertTo<uint64_t>(const NKson::TKsonString& value);
template <>
bool ConvertTo<bool>(const NKson::TKsonString& value);
template <>
TString ConvertTo<TString>(const NKson::TKsonString& value);
template <>
TInstant ConvertTo<TInstant>(const NKson::TKsonString& value);
template <>
TGuid ConvertTo<TGuid>(const NKson::TKsonString& value);
//! One list of strings, in order; attributes on the list and its items are skipped.
template <>
std::vector<TString> ConvertTo<std::vector<TString>>(const NKson::TKsonString& value);

//! A new dictionary with one entry per key of the map (or map fragment) the string holds,
//! keys of an attribute map in front of the map included; a later key overwrites an
//! earlier one. Any other value throws "Attributes can only be set from a map".
IAttributeDictionaryPtr ConvertToAttributes(const NKson::TKsonString& value);

//! Advances the tokenizer past an optional leading attribute map and returns the first
//! token of the value after it: a scalar's token, a list's "[", or for a map the token
//! after its closing brace. Ends at EndOfStream when the input stops inside the map.
const NKson::TToken& SkipAttributes(NKson::TTokenizer* tokenizer);

////////////////////////////////////////////////////////////////////////////////

} // namespace NZR::NKTree
