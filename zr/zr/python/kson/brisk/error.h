#pragma once

// BriskError (of zr.wrapper.schema) from a framework error met while typed rows are
// read or written, with the table index and, when known, the row index of the row.

#include <zr/zr/python/common/helpers.h>

#include <zr/zr/core/misc/error.h>

#include <util/generic/string.h>

#include <cstdint>
#include <optional>

namespace NZR::NPython {

////////////////////////////////////////////////////////////////////////////////

//! Makes the BriskError instance the pending exception and returns the exception to
//! throw. The attributes hold "row_index" (unless it is -1) and "table_index" when a
//! table index is given, nothing otherwise.
Py::Exception CreateBriskError(const TString& message, const TError& error, std::optional<int32_t> tableIndex, int64_t rowIndex);

//! The same for a row context (with TableIndex and RowIndex), which may be null.
template <class TRowContext>
Py::Exception CreateBriskError(const TString& message, const TError& error, const TRowContext* context)
{
    if (!context) {
        return CreateBriskError(message, error, std::nullopt, -1);
    }
    return CreateBriskError(message, error, context->TableIndex, context->RowIndex);
}

////////////////////////////////////////////////////////////////////////////////

} // namespace NZR::NPython
