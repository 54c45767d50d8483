#pragma once

// The tree model's standard errors about node kinds, children, attributes and verbs. Each
// function throws a TErrorException with a fixed code and message naming a node by its
// path ("Root node" or "Node <path>") and a key by its KPath literal.
// Stateless; thread-safe.

#include "public.h"

#include <util/generic/hash.h>
#include <util/generic/strbuf.h>
#include <util/generic/string.h>

#include <optional>

namespace NZR::NKTree {

////////////////////////////////////////////////////////////////////////////////

//! ResolveError: "%v has invalid type: expected %Qlv, actual %Qlv".
[[noreturn]] void ThrowInvalidNodeType(const IConstNodePtr& node, ENodeType expectedType, ENodeType actualType);
//! ResolveError "%v has invalid type: expected one of %v, actual %Qlv" unless the node's
//! kind is in the set; `typesString` is the set's text.
void ValidateNodeType(
    const IConstNodePtr& node,
    const THashSet<ENodeType>& expectedTypes,
    const TString& typesString);
//! ResolveError: "%v has no child with key %Qv".
[[noreturn]] void ThrowNoSuchChildKey(const IConstNodePtr& node, TStringBuf key);
//! ResolveError: "%v has no child with index %v".
[[noreturn]] void ThrowNoSuchChildIndex(const IConstNodePtr& node, int index);
//! Generic: "%v cannot have children".
[[noreturn]] void ThrowCannotHaveChildren(const IConstNodePtr& node);
//! Generic: "%v cannot be removed".
[[noreturn]] void ThrowCannotRemoveNode(const IConstNodePtr& node);

//! ResolveError: "Attribute %Qv is not found".
[[noreturn]] void ThrowNoSuchAttribute(TStringBuf key);
//! ResolveError: "Custom attribute %Qv is not found".
[[noreturn]] void ThrowNoSuchCustomAttribute(TStringBuf key);
//! ResolveError: "Builtin attribute %Qv is not found".
[[noreturn]] void ThrowNoSuchBuiltinAttribute(TStringBuf key);
//! The RPC code NoSuchMethod (103): "Method %v is not supported", with "resolve_type".
[[noreturn]] void ThrowMethodNotSupported(TStringBuf method, const std::optional<TString>& resolveType = std::nullopt);
//! Generic: "Attribute %Qv cannot be removed".
[[noreturn]] void ThrowCannotRemoveAttribute(TStringBuf key);
//! Generic: "Builtin attribute %Qv cannot be set".
[[noreturn]] void ThrowCannotSetBuiltinAttribute(TStringBuf key);

////////////////////////////////////////////////////////////////////////////////

} // namespace NZR::NKTree
