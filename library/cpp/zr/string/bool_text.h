#pragma once

// The boolean text codec used when booleans are read from KSON strings and tree nodes:
// "true"/"1" and "false"/"0", exactly and case-sensitively. Stateless.

#include <util/generic/strbuf.h>

namespace NZR {

// False for any other text, `*result` untouched.
bool TryParseBool(TStringBuf text, bool* result) noexcept;

// Throws TSimpleException "Error parsing boolean value "<text>"".
bool ParseBool(TStringBuf text);

// "true" or "false".
TStringBuf FormatBool(bool value) noexcept;

} // namespace NZR
