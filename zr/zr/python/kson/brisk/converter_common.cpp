#include "converter_common.h"

#include <library/cpp/zr/string/format.h>

#include <cstdlib>

namespace NZR::NPython {

////////////////////////////////////////////////////////////////////////////////

namespace {

const TString SchemaModuleName = "zr.wrapper.schema.internal_schema";

// The maintainers' contact named in internal errors; there is no built-in one.
TString GetMaintainersContact()
{
    const char* contact = std::getenv("ZR_MAINTAINERS_CONTACT");
    return contact ? TString(contact) : TString();
}

} // namespace

TPyRef GetSchemaType(const TString& name)
{
    return GetModuleAttribute(SchemaModuleName, name);
}

PyObject* GetSchemaClassHandle(PyObject*& slot, const TString& name)
{
    if (!slot) {
        // The import may let other threads in; whoever comes first keeps its copy.
        auto type = GetSchemaType(name);
        if (!slot) {
            slot = type.Release();
        }
    }
    return slot;
}

const TValueSchemaClasses& GetValueSchemaClasses()
{
    static TValueSchemaClasses classes;
    GetSchemaClassHandle(classes.Struct, "StructSchema");
    GetSchemaClassHandle(classes.Primitive, "PrimitiveSchema");
    GetSchemaClassHandle(classes.Optional, "OptionalSchema");
    GetSchemaClassHandle(classes.List, "ListSchema");
    GetSchemaClassHandle(classes.Dict, "DictSchema");
    return classes;
}

bool IsInstance(const Py::Object& object, PyObject* type)
{
    int result = PyObject_IsInstance(object.ptr(), type);
    if (result < 0) {
        ThrowPythonError();
    }
    return result == 1;
}

bool IsTiTypeOptional(const Py::Object& pySchema)
{
    return Py::GetAttr(pySchema, IsTiTypeOptionalFieldName.c_str()).isTrue();
}

EPythonType GetPythonType(const Py::Object& pyType)
{
    PyObject* type = pyType.ptr();
    if (type == reinterpret_cast<PyObject*>(&PyLong_Type)) {
        return EPythonType::Int;
    }
    if (type == reinterpret_cast<PyObject*>(&PyUnicode_Type)) {
        return EPythonType::Str;
    }
    if (type == reinterpret_cast<PyObject*>(&PyBytes_Type)) {
        return EPythonType::Bytes;
    }
    if (type == reinterpret_cast<PyObject*>(&PyFloat_Type)) {
        return EPythonType::Float;
    }
    if (type == reinterpret_cast<PyObject*>(&PyBool_Type)) {
        return EPythonType::Bool;
    }
    ThrowInternalError(Format("Unexpected python type %Qlv", Py::Repr(pyType)));
}

TString GetRowClassName(const Py::Object& rowSchema)
{
    auto structSchema = Py::GetAttr(rowSchema, StructSchemaFieldName.c_str());
    auto pyType = Py::GetAttr(structSchema, PyTypeFieldName.c_str());
    return Py::Str(Py::GetAttr(pyType, QualNameFieldName.c_str()));
}

TError MakeInternalError(const TString& message)
{
    return TError("It's a bug, please contact " + GetMaintainersContact() + ". " + message);
}

void ThrowInternalError(const TString& message)
{
    throw TErrorException() <<= MakeInternalError(message);
}

void ThrowWithPythonError(TError error)
{
    throw TErrorException() <<= (std::move(error) << Py::BuildErrorFromPythonException(/*clear*/ true));
}

Py::Object InternName(const TString& name)
{
    PyObject* object = CheckNew(PyUnicode_FromStringAndSize(name.data(), name.size()));
    PyUnicode_InternInPlace(&object);
    return Py::Object(object, /*owned*/ true);
}

////////////////////////////////////////////////////////////////////////////////

} // namespace NZR::NPython
