#pragma once

// CheckedIntegralCast<T>(value): converts between integer types, throwing
// TSimpleException "Argument value <value> is out of expected range" when the value does
// not fit. Stateless; thread-safe.

#include <library/cpp/zr/exception/exception.h>

#include <util/generic/string.h>

#include <string>
#include <utility>

namespace NZR::NKTree {

////////////////////////////////////////////////////////////////////////////////

template <class TTarget, class TSource>
TTarget CheckedIntegralCast(TSource value)
{
    if (!std::in_range<TTarget>(value)) {
        throw TSimpleException(TString("Argument value ") + TString(std::to_string(value)) + " is out of expected range");
    }
    return static_cast<TTarget>(value);
}

////////////////////////////////////////////////////////////////////////////////

} // namespace NZR::NKTree
