/*
 * Compares source locations by the text of the file name; line numbers decide only between equal
 * names.
 */
#include "source_location.h"

#include <cstring>

namespace NZR {

namespace {

int CompareFileNames(const char* lhs, const char* rhs) noexcept
{
    // strcmp needs non-null pointers, so null is replaced by the empty string.
    return ::strcmp(lhs ? lhs : "", rhs ? rhs : "");
}

} // namespace

bool TSourceLocation::operator<(const TSourceLocation& other) const noexcept
{
    int result = CompareFileNames(FileName_, other.FileName_);
    if (result != 0) {
        return result < 0;
    }
    return Line_ < other.Line_;
}

bool TSourceLocation::operator==(const TSourceLocation& other) const noexcept
{
    return CompareFileNames(FileName_, other.FileName_) == 0 && Line_ == other.Line_;
}

} // namespace NZR
