/*
 * Both functions throw NotImplementedError whatever they are given, so a caller gets neither a
 * type nor KSON bytes here, only the exception.
 */
#include "other_columns_type.h"

namespace NZR::NPython {

////////////////////////////////////////////////////////////////////////////////

Py::Callable GetBriskOtherColumnsType()
{
    throw Py::NotImplementedError("BriskOtherColumns is not available");
}

TString GetBriskOtherColumnsKsonString(const Py::Object& /*value*/)
{
    throw Py::NotImplementedError("BriskOtherColumns is not available");
}

////////////////////////////////////////////////////////////////////////////////

} // namespace NZR::NPython
