#pragma once

// What the typed Brisk converters know of the client's schema objects (the module
// zr.wrapper.schema.internal_schema): the names of the attributes they read, the lookup
// of the schema classes, a few readers and the Python type of a primitive leaf. Both
// directions build their converter trees from these objects once per schema, holding
// the interpreter lock, and never look at them again while converting values.

#include <zr/zr/python/common/helpers.h>

#include <library/cpp/brisk/public.h>
#include <library/cpp/zr/string/enum.h>

#include <util/system/kassert.h>

#include <util/generic/string.h>

namespace NZR::NPython {

////////////////////////////////////////////////////////////////////////////////

// Attribute names of the schema objects; nothing else spells them.
const TString WireTypeFieldName = "_wire_type";
const TString PyTypeFieldName = "_py_type";
const TString FieldsFieldName = "_fields";
const TString PySchemaFieldName = "_py_schema";
const TString NameFieldName = "_name";
const TString ItemFieldName = "_item";
const TString KeyFieldName = "_key";
const TString ValueFieldName = "_value";
const TString StructSchemaFieldName = "_struct_schema";
const TString OtherColumnsFieldFieldName = "_other_columns_field";
const TString ControlAttributesFieldName = "_control_attributes";
const TString SystemColumnsFieldName = "_SYSTEM_COLUMNS";
const TString IsTiTypeOptionalFieldName = "_is_ti_type_optional";
const TString QualNameFieldName = "__qualname__";

// The Python type of a primitive leaf. The values are fixed: the primitive converters
// take them as template arguments.
DEFINE_ENUM(EPythonType,
    ((Str)(0))((Bytes)(1))((Int)(2))((Float)(3))((Bool)(4)));

////////////////////////////////////////////////////////////////////////////////

//! A new reference to the class of that name of the schema module (imported on
//! demand). Not cached here: callers keep it in their class handles.
TPyRef GetSchemaType(const TString& name);

//! A class handle: the schema class of that name, looked up on the first call that
//! finds `slot` empty and kept for the process. A failed lookup leaves it empty.
PyObject* GetSchemaClassHandle(PyObject*& slot, const TString& name);

//! The class handles of the five value schema classes.
struct TValueSchemaClasses
{
    PyObject* Struct = nullptr;
    PyObject* Primitive = nullptr;
    PyObject* Optional = nullptr;
    PyObject* List = nullptr;
    PyObject* Dict = nullptr;
};

//! Looks the five up (in the order above) on the first call that finds one missing.
const TValueSchemaClasses& GetValueSchemaClasses();

//! isinstance(object, type); a failing test raises its Python error.
bool IsInstance(const Py::Object& object, PyObject* type);

//! The truth of the schema object's `_is_ti_type_optional`.
bool IsTiTypeOptional(const Py::Object& pySchema);

//! The leaf type of a `_py_type`, by identity with int, str, bytes, float and bool.
EPythonType GetPythonType(const Py::Object& pyType);

//! The `__qualname__` of the row class of a row schema object.
TString GetRowClassName(const Py::Object& rowSchema);

//! An error for a disagreement between the schema module and the native code: the
//! request to report it, then the message.
TError MakeInternalError(const TString& message);
[[noreturn]] void ThrowInternalError(const TString& message);

//! Throws the error with the pending Python exception as its inner error (which clears it).
[[noreturn]] void ThrowWithPythonError(TError error);

//! The interned Python string of a field name, for attribute access by object.
Py::Object InternName(const TString& name);

//! Calls `create.template operator()<WireType, PythonType>()` for the (wire type, Python
//! type) pair of a primitive leaf: str and bytes are string32, float is double and bool
//! is boolean whatever the wire type says; int takes the integer wire type given, and
//! `unexpected(wireType)` is called (and must throw) for any other.
template <class TCreate, class TUnexpected>
auto ChoosePrimitivePair(EPythonType pythonType, NBrisk::EWireType wireType, TCreate&& create, TUnexpected&& unexpected)
{
    using NBrisk::EWireType;
    switch (pythonType) {
        case EPythonType::Str:
            return create.template operator()<EWireType::String32, EPythonType::Str>();
        case EPythonType::Bytes:
            return create.template operator()<EWireType::String32, EPythonType::Bytes>();
        case EPythonType::Float:
            return create.template operator()<EWireType::Double, EPythonType::Float>();
        case EPythonType::Bool:
            return create.template operator()<EWireType::Boolean, EPythonType::Bool>();
        case EPythonType::Int:
            switch (wireType) {
                case EWireType::Int8:
                    return create.template operator()<EWireType::Int8, EPythonType::Int>();
                case EWireType::Int16:
                    return create.template operator()<EWireType::Int16, EPythonType::Int>();
                case EWireType::Int32:
                    return create.template operator()<EWireType::Int32, EPythonType::Int>();
                case EWireType::Int64:
                    return create.template operator()<EWireType::Int64, EPythonType::Int>();
                case EWireType::Uint8:
                    return create.template operator()<EWireType::Uint8, EPythonType::Int>();
                case EWireType::Uint16:
                    return create.template operator()<EWireType::Uint16, EPythonType::Int>();
                case EWireType::Uint32:
                    return create.template operator()<EWireType::Uint32, EPythonType::Int>();
                case EWireType::Uint64:
                    return create.template operator()<EWireType::Uint64, EPythonType::Int>();
                default:
                    unexpected(wireType);
                    K_FAIL("the handler of an unexpected wire type returned");
            }
    }
    K_FAIL("a Python type outside EPythonType");
}

////////////////////////////////////////////////////////////////////////////////

} // namespace NZR::NPython
