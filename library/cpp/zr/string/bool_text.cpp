/*
 * Converts booleans by comparing whole strings; ParseBool delegates to TryParseBool and turns its
 * false return into an exception.
 */
#include "bool_text.h"
#include "format.h"

#include <library/cpp/zr/exception/exception.h>

namespace NZR {

bool TryParseBool(TStringBuf text, bool* result) noexcept
{
    if (text == TStringBuf("true") || text == TStringBuf("1")) {
        *result = true;
        return true;
    }
    if (text == TStringBuf("false") || text == TStringBuf("0")) {
        *result = false;
        return true;
    }
    return false;
}

bool ParseBool(TStringBuf text)
{
    // May stay uninitialised, because it is read only after TryParseBool returned true and
    // therefore wrote it.
    bool result;
    if (!TryParseBool(text, &result)) {
        throw TSimpleException(Format("Error parsing boolean value %Qv", text));
    }
    return result;
}

TStringBuf FormatBool(bool value) noexcept
{
    return value ? TStringBuf("true") : TStringBuf("false");
}

} // namespace NZR
