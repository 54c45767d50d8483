#pragma once

// The other-columns type (BriskOtherColumns) as the typed converters use it.

#include <zr/zr/python/common/helpers.h>

#include <util/generic/string.h>

namespace NZR::NPython {

////////////////////////////////////////////////////////////////////////////////

//! The Python type BriskOtherColumns, called with the KSON bytes of a row's other columns.
Py::Callable GetBriskOtherColumnsType();

//! The KSON bytes of a BriskOtherColumns object; any other object raises TypeError.
TString GetBriskOtherColumnsKsonString(const Py::Object& value);

////////////////////////////////////////////////////////////////////////////////

} // namespace NZR::NPython
