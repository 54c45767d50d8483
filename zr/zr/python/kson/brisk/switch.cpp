/*
 * Builds the Python object that carries a table index for a Brisk stream. The constructor takes a
 * single argument, turns it into a Python integer, checks that it fits into 16 bits and only then
 * stores it, so a constructed object holds a checked index. InitType sets up the Python type.
 */
#include "switch.h"
#include "schema.h"

#include <limits>

namespace NZR::NPython {

////////////////////////////////////////////////////////////////////////////////

TBriskTableSwitchPython::TBriskTableSwitchPython(Py::PythonClassInstance* self, Py::Tuple& args, Py::Dict& kwargs)
    : Py::PythonClass<TBriskTableSwitchPython>(self, args, kwargs)
{
    Py::Tuple restArgs(args);
    Py::Dict restKwargs(kwargs);
    auto value = ExtractArgument(restArgs, restKwargs, "table_index");
    ValidateArgumentsEmpty(restArgs, restKwargs);

    Py::Object integer(CheckNew(PyNumber_Long(value.ptr())), /*owned*/ true);
    int overflow = 0;
    long long index = PyLong_AsLongLongAndOverflow(integer.ptr(), &overflow);
    // An out-of-range integer gives -1 with the overflow flag set and no exception, so it passes
    // this test and is refused below: 2**70 arrives as index -1 with a positive overflow. A plain
    // -1 takes the same way with a zero flag.
    if (index == -1 && PyErr_Occurred()) {
        ThrowPythonError();
    }
    ConvertNativeErrors([&] {
        if (overflow != 0 || index < 0 || index > std::numeric_limits<uint16_t>::max()) {
            // Beyond the 64-bit range the attribute holds the nearest 64-bit bound.
            int64_t attribute = overflow > 0 ? std::numeric_limits<int64_t>::max() : overflow < 0 ? std::numeric_limits<int64_t>::min()
                                                                                                  : index;
            THROW_ERROR_EXCEPTION("Invalid table index, it must fit into ui16")
                << TErrorAttribute("table_index", attribute);
        }
    });
    TableIndex_ = static_cast<uint16_t>(index);
}

TBriskTableSwitchPython::~TBriskTableSwitchPython() = default;

void TBriskTableSwitchPython::InitType()
{
    behaviors().name("kson_lib.BriskTableSwitcher");
    behaviors().doc("Brisk table switcher");
    behaviors().supportGetattro();
    behaviors().supportSetattro();
    behaviors().readyType();
}

////////////////////////////////////////////////////////////////////////////////

} // namespace NZR::NPython
