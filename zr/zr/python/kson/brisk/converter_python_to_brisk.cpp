#include "converter_python_to_brisk.h"
#include "other_columns.h"

#include <zr/zr/library/brisk_ext/public.h>

#include <library/cpp/zr/string/format.h>

#include <util/system/kassert.h>

#include <limits>
#include <type_traits>

namespace NZR::NPython {

using NBrisk::EWireType;

////////////////////////////////////////////////////////////////////////////////

namespace {

//! Holds one new reference for a scope.
struct TOwned
{
    PyObject* Object;
    ~TOwned()
    {
        Py_XDECREF(Object);
    }
};

} // namespace

////////////////////////////////////////////////////////////////////////////////

//! Writes the variant8 tag of an optional table type before the value. With
//! `PythonOptional` None is the absent value; without it None is refused.
template <bool PythonOptional, class TConverter>
class TOptionalPythonToBriskConverter
{
public:
    explicit TOptionalPythonToBriskConverter(TConverter converter)
        : Converter_(std::move(converter))
    { }

    void operator()(PyObject* value, NBrisk::TUncheckedBriskWriter* writer)
    {
        if (value == Py_None) {
            if constexpr (PythonOptional) {
                writer->WriteVariant8Tag(0);
                return;
            } else {
                THROW_ERROR("Malformed dataclass: None in required field");
            }
        }
        writer->WriteVariant8Tag(1);
        Converter_(value, writer);
    }

private:
    TConverter Converter_;
};

template <bool PythonOptional, class TConverter>
TPythonToBriskConverter CreateOptionalPythonToBriskConverter(TConverter converter)
{
    return TOptionalPythonToBriskConverter<PythonOptional, TConverter>(std::move(converter));
}

template <bool PythonOptional, bool TiTypeOptional, class TConverter>
TPythonToBriskConverter WrapPythonToBriskConverterImpl(TConverter converter)
{
    if constexpr (PythonOptional && TiTypeOptional) {
        // Refused when the tree is built (CreatePythonToBriskConverter): one tag cannot
        // stand for the two levels of a doubly optional table type.
        K_FAIL("a doubly optional table type reached the optional wrapping");
    } else if constexpr (PythonOptional || TiTypeOptional) {
        return CreateOptionalPythonToBriskConverter<PythonOptional>(std::move(converter));
    } else {
        return converter;
    }
}

template <bool PythonOptional, class TConverter>
TPythonToBriskConverter MaybeWrapPythonToBriskConverter(const Py::Object& pySchema, TConverter converter)
{
    if (IsTiTypeOptional(pySchema)) {
        return WrapPythonToBriskConverterImpl<PythonOptional, true>(std::move(converter));
    }
    return WrapPythonToBriskConverterImpl<PythonOptional, false>(std::move(converter));
}

////////////////////////////////////////////////////////////////////////////////

TPythonToBriskConverter CreatePythonToBriskConverter(TString description, Py::Object pySchema)
{
    static PyObject* OptionalSchemaClass = nullptr;
    GetSchemaClassHandle(OptionalSchemaClass, "OptionalSchema");

    if (IsInstance(pySchema, OptionalSchemaClass)) {
        if (!IsTiTypeOptional(pySchema)) {
            ThrowInternalError(Format("Can not write optional python field %Qv to non-optional schema field", description));
        }
        auto item = Py::GetAttr(pySchema, ItemFieldName.c_str());
        if (!IsInstance(item, OptionalSchemaClass) && IsTiTypeOptional(item)) {
            // The client's Brisk schema nests two variant8 levels here, which an optional
            // Python value cannot fill in: None would not say which level is absent.
            THROW_ERROR("Can not write optional python field %Qv to doubly optional schema field", description);
        }
        return CreatePythonToBriskConverterImpl<true>(description + ".<optional-element>", item);
    }
    return CreatePythonToBriskConverterImpl<false>(std::move(description), pySchema);
}

template <bool PythonOptional>
TPythonToBriskConverter CreatePythonToBriskConverterImpl(TString description, Py::Object pySchema)
{
    const auto& classes = GetValueSchemaClasses();
    PyObject* StructSchemaClass = classes.Struct;
    PyObject* PrimitiveSchemaClass = classes.Primitive;
    PyObject* OptionalSchemaClass = classes.Optional;
    PyObject* ListSchemaClass = classes.List;
    PyObject* DictSchemaClass = classes.Dict;

    if (IsInstance(pySchema, StructSchemaClass)) {
        TStructPythonToBriskConverter converter(std::move(description), pySchema);
        return MaybeWrapPythonToBriskConverter<PythonOptional>(pySchema, std::move(converter));
    }
    if (IsInstance(pySchema, PrimitiveSchemaClass)) {
        return CreatePrimitivePythonToBriskConverter<PythonOptional>(std::move(description), pySchema);
    }
    if (IsInstance(pySchema, OptionalSchemaClass)) {
        ThrowInternalError("Optional[Optional[T]] is not allowed");
    }
    if (IsInstance(pySchema, ListSchemaClass)) {
        TListPythonToBriskConverter converter(std::move(description), pySchema);
        return MaybeWrapPythonToBriskConverter<PythonOptional>(pySchema, std::move(converter));
    }
    if (IsInstance(pySchema, DictSchemaClass)) {
        TDictPythonToBriskConverter converter(std::move(description), pySchema);
        return MaybeWrapPythonToBriskConverter<PythonOptional>(pySchema, std::move(converter));
    }
    ThrowInternalError(Format("Unknown schema type %Qv", Py::Repr(pySchema.type())));
}

////////////////////////////////////////////////////////////////////////////////

TStructPythonToBriskConverter::TStructPythonToBriskConverter(TString description, const Py::Object& pySchema)
    : Description_(std::move(description))
{
    static PyObject* StructFieldClass = nullptr;
    GetSchemaClassHandle(StructFieldClass, "StructField");

    Py::List fields(Py::GetAttr(pySchema, FieldsFieldName.c_str()));
    for (int index = 0; index < static_cast<int>(fields.length()); ++index) {
        Py::Object entry = fields[index];
        if (!IsInstance(entry, StructFieldClass)) {
            continue;
        }
        TString name = Py::ConvertStringObjectToString(Py::GetAttr(entry, NameFieldName.c_str()));
        FieldConverters_.push_back(CreatePythonToBriskConverter(Description_ + "." + name, Py::GetAttr(entry, PySchemaFieldName.c_str())));
        FieldNameObjects_.push_back(InternName(name));
        FieldNames_.push_back(std::move(name));
    }
}

void TStructPythonToBriskConverter::operator()(PyObject* value, NBrisk::TUncheckedBriskWriter* writer)
{
    for (size_t index = 0; index < FieldConverters_.size(); ++index) {
        TOwned field{PyObject_GetAttr(value, FieldNameObjects_[index].ptr())};
        if (!field.Object) [[unlikely]] {
            ThrowWithPythonError(TError("Failed to get field \"%v.%v\"", Description_, FieldNames_[index]));
        }
        FieldConverters_[index](field.Object, writer);
    }
}

TListPythonToBriskConverter::TListPythonToBriskConverter(TString description, const Py::Object& pySchema)
    : Description_(std::move(description))
    , ItemConverter_(CreatePythonToBriskConverter(Description_ + ".<list-element>", Py::GetAttr(pySchema, ItemFieldName.c_str())))
{ }

void TListPythonToBriskConverter::operator()(PyObject* value, NBrisk::TUncheckedBriskWriter* writer)
{
    TOwned iterator{PyObject_GetIter(value)};
    if (!iterator.Object) [[unlikely]] {
        ThrowWithPythonError(TError("Failed to iterate over %Qv", Description_));
    }
    while (true) {
        TOwned item{PyIter_Next(iterator.Object)};
        if (!item.Object) {
            break;
        }
        writer->WriteVariant8Tag(0);
        ItemConverter_(item.Object, writer);
    }
    if (PyErr_Occurred()) [[unlikely]] {
        ThrowWithPythonError(TError("Error occurred during iteration over %Qv", Description_));
    }
    writer->WriteVariant8Tag(NBrisk::EndOfSequenceTag8);
}

TDictPythonToBriskConverter::TDictPythonToBriskConverter(TString description, const Py::Object& pySchema)
    : Description_(std::move(description))
    , KeyConverter_(CreatePythonToBriskConverter(Description_ + ".<key>", Py::GetAttr(pySchema, KeyFieldName.c_str())))
    , ValueConverter_(CreatePythonToBriskConverter(Description_ + ".<value>", Py::GetAttr(pySchema, ValueFieldName.c_str())))
{ }

void TDictPythonToBriskConverter::operator()(PyObject* value, NBrisk::TUncheckedBriskWriter* writer)
{
    // The walk below sees entries of dicts only; anything else would pass as empty.
    if (!PyDict_Check(value)) [[unlikely]] {
        THROW_ERROR("Expected value of type dict for field %Qv, got %v", Description_, Py::Repr(Py::Object(value)));
    }
    Py_ssize_t position = 0;
    PyObject* key = nullptr;
    PyObject* item = nullptr;
    while (PyDict_Next(value, &position, &key, &item)) {
        // The converters may run Python code: the entry is held while it is written.
        Py_INCREF(key);
        TOwned keyHolder{key};
        Py_INCREF(item);
        TOwned itemHolder{item};
        writer->WriteVariant8Tag(0);
        KeyConverter_(key, writer);
        ValueConverter_(item, writer);
    }
    if (PyErr_Occurred()) [[unlikely]] {
        ThrowWithPythonError(TError("Error occurred during iteration over %Qv", Description_));
    }
    writer->WriteVariant8Tag(NBrisk::EndOfSequenceTag8);
}

////////////////////////////////////////////////////////////////////////////////

template <EWireType WireType, EPythonType PythonType>
void TPrimitivePythonToBriskConverter<WireType, PythonType>::operator()(PyObject* value, NBrisk::TUncheckedBriskWriter* writer)
{
    TError cause;
    try {
        Write(value, writer);
        return;
    } catch (const Py::BaseException&) {
        cause = Py::BuildErrorFromPythonException(/*clear*/ true);
    } catch (const std::exception& ex) {
        cause = TError(ex);
    }
    throw TErrorException() <<= (TError("Failed to write field %Qv of Python type %Qlv as Brisk type %Qlv", Description_, PythonType, WireType) << std::move(cause));
}

template <EWireType WireType, EPythonType PythonType>
template <class T>
T TPrimitivePythonToBriskConverter<WireType, PythonType>::CheckAndGetLongLong(PyObject* value)
{
    if (!PyLong_Check(value)) {
        THROW_ERROR("Expected value of type int, got %v", Py::Repr(Py::Object(value)));
    }
    if constexpr (std::is_signed_v<T>) {
        long long result = PyLong_AsLongLong(value);
        if (result == -1 && PyErr_Occurred()) {
            PyErr_Clear();
            THROW_ERROR("Got too large integer value %v", Py::Repr(Py::Object(value)));
        }
        if (result < std::numeric_limits<T>::min() || result > std::numeric_limits<T>::max()) {
            THROW_ERROR(
                "Got integer value %v out of range [%v, %v]",
                static_cast<int64_t>(result),
                static_cast<int64_t>(std::numeric_limits<T>::min()),
                static_cast<int64_t>(std::numeric_limits<T>::max()));
        }
        return static_cast<T>(result);
    } else {
        unsigned long long result = PyLong_AsUnsignedLongLong(value);
        if (result == static_cast<unsigned long long>(-1) && PyErr_Occurred()) {
            PyErr_Clear();
            THROW_ERROR("Got too large integer value %v", Py::Repr(Py::Object(value)));
        }
        if (result > std::numeric_limits<T>::max()) {
            THROW_ERROR(
                "Got integer value %v out of range [%v, %v]",
                static_cast<uint64_t>(result),
                static_cast<uint64_t>(0),
                static_cast<uint64_t>(std::numeric_limits<T>::max()));
        }
        return static_cast<T>(result);
    }
}

template <EWireType WireType, EPythonType PythonType>
void TPrimitivePythonToBriskConverter<WireType, PythonType>::WriteInt(PyObject* value, NBrisk::TUncheckedBriskWriter* writer)
{
    if constexpr (WireType == EWireType::Int8) {
        writer->WriteInt8(CheckAndGetLongLong<int8_t>(value));
    } else if constexpr (WireType == EWireType::Int16) {
        writer->WriteInt16(CheckAndGetLongLong<int16_t>(value));
    } else if constexpr (WireType == EWireType::Int32) {
        writer->WriteInt32(CheckAndGetLongLong<int32_t>(value));
    } else if constexpr (WireType == EWireType::Int64) {
        writer->WriteInt64(CheckAndGetLongLong<int64_t>(value));
    } else if constexpr (WireType == EWireType::Uint8) {
        writer->WriteUint8(CheckAndGetLongLong<uint8_t>(value));
    } else if constexpr (WireType == EWireType::Uint16) {
        writer->WriteUint16(CheckAndGetLongLong<uint16_t>(value));
    } else if constexpr (WireType == EWireType::Uint32) {
        writer->WriteUint32(CheckAndGetLongLong<uint32_t>(value));
    } else {
        static_assert(WireType == EWireType::Uint64);
        writer->WriteUint64(CheckAndGetLongLong<uint64_t>(value));
    }
}

template <EWireType WireType, EPythonType PythonType>
void TPrimitivePythonToBriskConverter<WireType, PythonType>::WriteBytes(PyObject* value, NBrisk::TUncheckedBriskWriter* writer)
{
    writer->WriteString32(Py::ConvertToStringBuf(value));
}

template <EWireType WireType, EPythonType PythonType>
void TPrimitivePythonToBriskConverter<WireType, PythonType>::Write(PyObject* value, NBrisk::TUncheckedBriskWriter* writer)
{
    if constexpr (PythonType == EPythonType::Int) {
        WriteInt(value, writer);
    } else if constexpr (PythonType == EPythonType::Str) {
        static_assert(WireType == EWireType::String32);
        if (!PyUnicode_Check(value)) {
            PyErr_Format(PyExc_TypeError, "expected str, %.200s found", Py_TYPE(value)->tp_name);
            throw Py::Exception();
        }
        // Strict UTF-8: a lone surrogate is refused. The text of an ASCII string is
        // used in place.
        Py_ssize_t size = 0;
        const char* data = PyUnicode_AsUTF8AndSize(value, &size);
        if (!data) {
            throw Py::Exception();
        }
        writer->WriteString32(TStringBuf(data, size));
    } else if constexpr (PythonType == EPythonType::Bytes) {
        static_assert(WireType == EWireType::String32);
        WriteBytes(value, writer);
    } else if constexpr (PythonType == EPythonType::Float) {
        static_assert(WireType == EWireType::Double);
        double result = PyFloat_AsDouble(value);
        if (result == -1.0 && PyErr_Occurred()) {
            throw Py::Exception();
        }
        writer->WriteDouble(result);
    } else {
        static_assert(PythonType == EPythonType::Bool && WireType == EWireType::Boolean);
        if (Py_TYPE(value) != &PyBool_Type) {
            THROW_ERROR("Expected value of type bool, got %Qv", Py::Repr(Py::Object(value)));
        }
        writer->WriteBoolean(value == Py_True);
    }
}

template <bool PythonOptional, EWireType WireType, EPythonType PythonType>
TPythonToBriskConverter CreatePrimitivePythonToBriskConverterImpl(TString description, Py::Object pySchema)
{
    TPrimitivePythonToBriskConverter<WireType, PythonType> converter(std::move(description));
    return MaybeWrapPythonToBriskConverter<PythonOptional>(pySchema, std::move(converter));
}

template <bool PythonOptional>
TPythonToBriskConverter CreatePrimitivePythonToBriskConverter(TString description, Py::Object pySchema)
{
    TString wireTypeName = Py::ConvertStringObjectToString(Py::GetAttr(pySchema, WireTypeFieldName.c_str()));
    auto wireType = FromString<EWireType>(wireTypeName);
    EPythonType pythonType = GetPythonType(Py::GetAttr(pySchema, PyTypeFieldName.c_str()));

    return ChoosePrimitivePair(
        pythonType,
        wireType,
        [&]<EWireType WireType, EPythonType PythonType>() {
            return CreatePrimitivePythonToBriskConverterImpl<PythonOptional, WireType, PythonType>(std::move(description), pySchema);
        },
        [](EWireType unexpected) {
            ThrowInternalError(Format("Unexpected wire type %Qlv for \"int\" python type", unexpected));
        });
}

////////////////////////////////////////////////////////////////////////////////

namespace {

// The other columns of a row whose other-columns field is None: an empty map.
constexpr TStringBuf EmptyOtherColumns = "{}";

} // namespace

TRowPythonToBriskConverter::TRowPythonToBriskConverter(const Py::Object& rowSchema)
    : RowClassName_(GetRowClassName(rowSchema))
    , StructConverter_(RowClassName_, Py::GetAttr(rowSchema, StructSchemaFieldName.c_str()))
{
    auto structSchema = Py::GetAttr(rowSchema, StructSchemaFieldName.c_str());
    auto field = Py::GetAttr(structSchema, OtherColumnsFieldFieldName.c_str());
    if (!field.isNone()) {
        OtherColumnsFieldName_ = Py::Str(Py::GetAttr(field, NameFieldName.c_str()));
    }
}

void TRowPythonToBriskConverter::operator()(PyObject* row, NBrisk::TUncheckedBriskWriter* writer)
{
    StructConverter_(row, writer);
    if (!OtherColumnsFieldName_) {
        return;
    }
    TOwned value{PyObject_GetAttrString(row, OtherColumnsFieldName_->c_str())};
    if (!value.Object) {
        ThrowWithPythonError(TError("Failed to get OtherColumns field \"%v.%v\"", RowClassName_, *OtherColumnsFieldName_));
    }
    if (value.Object == Py_None) {
        writer->WriteKson32(EmptyOtherColumns);
        return;
    }
    // Anything but a BriskOtherColumns fails the wrapper's type check (TypeError).
    Py::PythonClassObject<TBriskOtherColumns> otherColumns{Py::Object(value.Object)};
    writer->WriteKson32(otherColumns.getCxxObject()->GetKsonString());
}

TPythonToBriskConverter CreateRowPythonToBriskConverter(Py::Object rowSchema)
{
    return TRowPythonToBriskConverter(rowSchema);
}

////////////////////////////////////////////////////////////////////////////////

} // namespace NZR::NPython
