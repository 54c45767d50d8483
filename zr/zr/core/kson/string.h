#pragma once

// Links KSON strings with parsers and consumers: ValidateKson checks that encoded bytes
// are well-formed KSON of their type within a nesting limit (reading them once through
// the pull parser); Serialize hands a KSON string to a consumer as one OnRaw event.
// Stateless; thread-safe.

#include <library/cpp/zr/kson/consumer.h>
#include <library/cpp/zr/kson_string/string.h>

namespace NZR::NKson {

////////////////////////////////////////////////////////////////////////////////

//! Throws the pull parser's error when the bytes are not acceptable; a null view is
//! accepted. Fragments are checked item by item, an empty fragment is valid.
void ValidateKson(const TKsonStringBuf& str, int nestingLevelLimit = 256);

//! One OnRaw with the string's bytes and type; the string must not be null.
void Serialize(const TKsonString& str, IKsonConsumer* consumer);

////////////////////////////////////////////////////////////////////////////////

} // namespace NZR::NKson
