/*
 * Wraps a framework error in a Python BriskError: the error becomes its inner errors, the table
 * and row position its attributes, and the instance is left pending so that the returned exception
 * only signals it.
 */
#include "error.h"

#include <zr/zr/python/kson/error.h>

namespace NZR::NPython {

////////////////////////////////////////////////////////////////////////////////

Py::Exception CreateBriskError(const TString& message, const TError& error, std::optional<int32_t> tableIndex, int64_t rowIndex)
{
    auto innerErrors = ConvertErrorsToPython({error});
    // Looked up once; a failed lookup is tried again by the next call.
    static PyObject* errorClass = nullptr;
    // The reference is released into the static and never dropped, so the class stays alive for
    // later calls.
    if (!errorClass) {
        errorClass = GetModuleAttribute("zr.wrapper.schema", "BriskError").Release();
    }
    Py::Dict attributes;
    // The test is on the optional, not on its number: table 0 with row index -1 still gives
    // table_index 0, without row_index.
    if (tableIndex) {
        if (rowIndex != -1) {
            attributes.setItem("row_index", Py::Long(static_cast<long long>(rowIndex)));
        }
        attributes.setItem("table_index", Py::Long(static_cast<long>(*tableIndex)));
    }
    Py::Dict kwargs;
    kwargs.setItem("message", Py::ConvertToPythonString(message));
    kwargs.setItem("code", Py::Long(1));
    kwargs.setItem("attributes", attributes);
    kwargs.setItem("inner_errors", innerErrors);
    TPyRef args(CheckNew(PyTuple_New(0)));
    TPyRef instance(CheckNew(PyObject_Call(errorClass, args.Get(), kwargs.ptr())));
    PyErr_SetObject(reinterpret_cast<PyObject*>(Py_TYPE(instance.Get())), instance.Get());
    return Py::Exception();
}

////////////////////////////////////////////////////////////////////////////////

} // namespace NZR::NPython
