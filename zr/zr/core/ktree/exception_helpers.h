#pragma once

// The tree model's standard errors about attributes and verbs. Each function throws a
// TErrorException with a fixed code and message naming the key by its KPath literal.
// Stateless; thread-safe.

#include "public.h"

#include <util/generic/strbuf.h>
#include <util/generic/string.h>

#include <optional>

namespace NZR::NKTree {

////////////////////////////////////////////////////////////////////////////////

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
