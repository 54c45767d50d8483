#pragma once

// Small pieces shared by the JSON parser and the JSON writer.

#include <util/generic/strbuf.h>

namespace NZR::NJson {

////////////////////////////////////////////////////////////////////////////////

//! A key that begins with "$": such keys of KSON maps are written with one more "$" in
//! front, and the parser takes that one away again.
bool IsSpecialJsonKey(TStringBuf key);

////////////////////////////////////////////////////////////////////////////////

} // namespace NZR::NJson
