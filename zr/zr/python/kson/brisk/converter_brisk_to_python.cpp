/*
 * Builds trees of callable converters from Python schema objects and runs them over a Brisk parser
 * to create Python values. CreateBriskToPythonConverter picks a converter by schema class and
 * recurses into fields, elements, keys and values; optional values get a wrapper that reads a tag
 * first. At run time the converters share one parser and each call moves it forward, so the order
 * of calls must equal the order on the wire. A row converter reads the struct fields first, then
 * the enabled system columns into the row context, and the other columns last.
 */
#include "converter_brisk_to_python.h"
#include "other_columns.h"

#include <zr/zr/library/brisk_ext/public.h>

#include <library/cpp/zr/string/format.h>

#include <util/system/kassert.h>

namespace NZR::NPython {

using NBrisk::EWireType;

////////////////////////////////////////////////////////////////////////////////

namespace {

// The returned TPyRef takes over a reference, so None gets one of its own first; otherwise each
// null value would lower the count of None.
TPyRef NewNone()
{
    Py_INCREF(Py_None);
    return TPyRef(Py_None);
}

//! The argument tuple of `cls.__new__(cls)`'s slot: empty, shared by every call.
PyObject* GetEmptyTuple()
{
    // Created on first use and never released. The interpreter lock is what keeps the check and
    // the assignment together.
    static PyObject* EmptyTuple = nullptr;
    if (!EmptyTuple) {
        EmptyTuple = CheckNew(PyTuple_New(0));
    }
    return EmptyTuple;
}

} // namespace

////////////////////////////////////////////////////////////////////////////////

template <class TConverter>
TPyRef TOptionalBriskToPythonConverter<TConverter>::operator()(NBrisk::TUncheckedBriskParser* parser)
{
    // Each optional layer consumes exactly one tag. After tag 0 no value bytes follow, so the
    // wrapped converter must not run.
    uint8_t tag = parser->ParseVariant8Tag();
    if (tag == 0) {
        return NewNone();
    }
    if (tag == 1) [[likely]] {
        return Converter_(parser);
    }
    THROW_ERROR("Expected variant8 tag in range [0, 2), got %v", static_cast<unsigned>(tag));
}

template <class TConverter>
TBriskToPythonConverter MaybeWrapBriskToPythonConverter(const Py::Object& pySchema, TConverter converter, bool forceOptional)
{
    if (forceOptional) {
        // A forced wrapper reads one tag. A schema that is optional by itself would have a second
        // tag on the wire, which this path would leave unread, so the caller must handle double
        // optionals before coming here.
        K_VERIFY(!IsTiTypeOptional(pySchema));
        return CreateOptionalBriskToPythonConverter(std::move(converter));
    }
    if (IsTiTypeOptional(pySchema)) {
        return CreateOptionalBriskToPythonConverter(std::move(converter));
    }
    // The std::function stores the converter by value, so a finished tree owns its children and
    // copying the function copies the tree.
    return converter;
}

////////////////////////////////////////////////////////////////////////////////

TBriskToPythonConverter CreateBriskToPythonConverter(TString description, Py::Object pySchema)
{
    const auto& classes = GetValueSchemaClasses();
    PyObject* StructSchemaClass = classes.Struct;
    PyObject* PrimitiveSchemaClass = classes.Primitive;
    PyObject* OptionalSchemaClass = classes.Optional;
    PyObject* ListSchemaClass = classes.List;
    PyObject* DictSchemaClass = classes.Dict;

    if (IsInstance(pySchema, PrimitiveSchemaClass)) {
        return CreatePrimitiveBriskToPythonConverter(std::move(description), pySchema, /*forceOptional*/ false);
    }
    if (IsInstance(pySchema, StructSchemaClass)) {
        return CreateStructBriskToPythonConverter(std::move(description), pySchema, /*forceOptional*/ false);
    }
    if (IsInstance(pySchema, OptionalSchemaClass)) {
        // The path gains this part even when the column is required and no tag is read, so
        // messages follow the Python schema, not the wire.
        TString elementDescription = description + ".<optional-element>";
        auto element = Py::GetAttr(pySchema, ItemFieldName.c_str());
        if (!IsTiTypeOptional(pySchema)) {
            // A Python Optional over a required column: no tag, never None.
            return CreateBriskToPythonConverter(std::move(elementDescription), element);
        }
        // Both tags are read in turn: 0 gives None, 1 then 0 also gives None, and 1 then 1 is
        // followed by the value.
        if (IsTiTypeOptional(element)) {
            // Optional twice in the table schema: the element reads the inner tag.
            return CreateOptionalBriskToPythonConverter(CreateBriskToPythonConverter(std::move(elementDescription), element));
        }
        // In this and the next three cases the element's factory puts the optional reader directly
        // around the concrete converter. The generic route at the end would put it around a
        // std::function, adding an indirect call per value.
        if (IsInstance(element, PrimitiveSchemaClass)) {
            return CreatePrimitiveBriskToPythonConverter(std::move(elementDescription), element, /*forceOptional*/ true);
        }
        if (IsInstance(element, StructSchemaClass)) {
            return CreateStructBriskToPythonConverter(std::move(elementDescription), element, /*forceOptional*/ true);
        }
        if (IsInstance(element, ListSchemaClass)) {
            return CreateListBriskToPythonConverter(std::move(elementDescription), element, /*forceOptional*/ true);
        }
        if (IsInstance(element, DictSchemaClass)) {
            return CreateDictBriskToPythonConverter(std::move(elementDescription), element, /*forceOptional*/ true);
        }
        // Reached, for example, by an element that is a Python Optional over a required type: it
        // adds no tag, so the recursive call peels it off and this wrapper reads the only one.
        return CreateOptionalBriskToPythonConverter(CreateBriskToPythonConverter(std::move(elementDescription), element));
    }
    if (IsInstance(pySchema, ListSchemaClass)) {
        return CreateListBriskToPythonConverter(std::move(description), pySchema, /*forceOptional*/ false);
    }
    if (IsInstance(pySchema, DictSchemaClass)) {
        return CreateDictBriskToPythonConverter(std::move(description), pySchema, /*forceOptional*/ false);
    }
    ThrowInternalError(Format("Unknown schema type %Qv", Py::Repr(pySchema.type())));
}

TBriskToPythonConverter CreateStructBriskToPythonConverter(TString description, Py::Object pySchema, bool forceOptional)
{
    // The schema goes in twice: here it shapes the converter, and in the next step it tells
    // whether the value itself carries an optional tag.
    TStructBriskToPythonConverter converter(std::move(description), pySchema);
    return MaybeWrapBriskToPythonConverter(pySchema, std::move(converter), forceOptional);
}

TBriskToPythonConverter CreateListBriskToPythonConverter(TString description, Py::Object pySchema, bool forceOptional)
{
    TListBriskToPythonConverter converter(std::move(description), pySchema);
    return MaybeWrapBriskToPythonConverter(pySchema, std::move(converter), forceOptional);
}

TBriskToPythonConverter CreateDictBriskToPythonConverter(TString description, Py::Object pySchema, bool forceOptional)
{
    TDictBriskToPythonConverter converter(std::move(description), pySchema);
    return MaybeWrapBriskToPythonConverter(pySchema, std::move(converter), forceOptional);
}

////////////////////////////////////////////////////////////////////////////////

TStructBriskToPythonConverter::TStructBriskToPythonConverter(TString description, const Py::Object& pySchema)
    : Description_(std::move(description))
{
    // The class handles are static, so they are shared by all struct converters and stay in place
    // between constructions.
    static PyObject* StructFieldClass = nullptr;
    static PyObject* FieldMissingFromSchemaClass = nullptr;
    GetSchemaClassHandle(StructFieldClass, "StructField");
    GetSchemaClassHandle(FieldMissingFromSchemaClass, "FieldMissingFromSchema");

    PyType_ = Py::GetAttr(pySchema, PyTypeFieldName.c_str());
    Py::List fields(Py::GetAttr(pySchema, FieldsFieldName.c_str()));
    // The order of the fields list becomes the order of FieldConverters_, and so the order in
    // which the values are read from the wire.
    for (int index = 0; index < static_cast<int>(fields.length()); ++index) {
        Py::Object entry = fields[index];
        if (IsInstance(entry, StructFieldClass)) {
            TString name = Py::ConvertStringObjectToString(Py::GetAttr(entry, NameFieldName.c_str()));
            // Recursion happens here, so nested structs extend the path: field "b" inside field
            // "a" of class "Row" is described as "Row.a.b".
            FieldConverters_.push_back(CreateBriskToPythonConverter(Description_ + "." + name, Py::GetAttr(entry, PySchemaFieldName.c_str())));
            // Must come before the move on the next line, which may leave the name empty. Interned
            // names let attribute lookups compare pointers first.
            FieldNameObjects_.push_back(InternName(name));
            FieldNames_.push_back(std::move(name));
        } else if (IsInstance(entry, FieldMissingFromSchemaClass)) {
            // These fields exist in the row class but have no bytes on the wire, so they get a
            // name and no converter.
            TString name = Py::Str(Py::GetAttr(entry, NameFieldName.c_str()));
            MissingFieldNameObjects_.push_back(InternName(name));
            MissingFieldNames_.push_back(std::move(name));
        }
        // A column that the row class lacks is not on the wire.
    }
}

TPyRef TStructBriskToPythonConverter::operator()(NBrisk::TUncheckedBriskParser* parser)
{
    // cls.__new__(cls): neither __init__ nor the defaults run.
    auto* type = reinterpret_cast<PyTypeObject*>(PyType_.ptr());
    // A type without this slot cannot be instantiated. The check avoids calling a null pointer and
    // raises a TypeError as Python would.
    if (!type->tp_new) [[unlikely]] {
        throw Py::TypeError(std::string("cannot create '") + type->tp_name + "' instances");
    }
    TPyRef instance(CheckNew(type->tp_new(type, GetEmptyTuple(), nullptr)));
    // Each converter starts where the previous one stopped. If one throws, the half-filled
    // instance is released and the parser stays in the middle of the row.
    for (size_t index = 0; index < FieldConverters_.size(); ++index) {
        auto value = FieldConverters_[index](parser);
        // Setting the attribute takes its own reference, and the one in value is dropped at the
        // end of the pass. The call goes through the class, so a descriptor or __setattr__ that
        // raises ends the conversion.
        if (PyObject_SetAttr(instance.Get(), FieldNameObjects_[index].ptr(), value.Get()) < 0) [[unlikely]] {
            ThrowWithPythonError(TError("Failed to set field \"%v.%v\"", Description_, FieldNames_[index]));
        }
    }
    // Since __init__ is skipped, these attributes would otherwise not be set on the instance; they
    // become None whatever default the class declares.
    for (size_t index = 0; index < MissingFieldNames_.size(); ++index) {
        if (PyObject_SetAttr(instance.Get(), MissingFieldNameObjects_[index].ptr(), Py_None) < 0) [[unlikely]] {
            ThrowWithPythonError(TError("Failed to set missing field \"%v.%v\"", Description_, MissingFieldNames_[index]));
        }
    }
    return instance;
}

////////////////////////////////////////////////////////////////////////////////

namespace {

//! Reads the tag before an element of a repeated_variant8: true for an element, false
//! at the end.
bool ParseRepeatedTag(NBrisk::TUncheckedBriskParser* parser)
{
    // A sequence has no count in front. Two elements a and b arrive as 0, a, 0, b, end tag, and an
    // empty sequence is the end tag alone.
    uint8_t tag = parser->ParseVariant8Tag();
    if (tag == 0) [[likely]] {
        return true;
    }
    if (tag == NBrisk::EndOfSequenceTag8) {
        return false;
    }
    THROW_ERROR("Expected tag 0 or %v for repeated_variant8, got %v", static_cast<unsigned>(NBrisk::EndOfSequenceTag8), static_cast<unsigned>(tag));
}

} // namespace

// The item path is built from the member Description_, which works because it is declared before
// ItemConverter_ and so is initialized first.
TListBriskToPythonConverter::TListBriskToPythonConverter(TString description, const Py::Object& pySchema)
    : Description_(std::move(description))
    , ItemConverter_(CreateBriskToPythonConverter(Description_ + ".<list-element>", Py::GetAttr(pySchema, ItemFieldName.c_str())))
{ }

TPyRef TListBriskToPythonConverter::operator()(NBrisk::TUncheckedBriskParser* parser)
{
    // The length is not known until the end tag, so the list starts empty and grows by appending.
    TPyRef list(PyList_New(0));
    if (!list) [[unlikely]] {
        ThrowWithPythonError(TError("Failed to create list for field %Qv", Description_));
    }
    while (ParseRepeatedTag(parser)) {
        auto item = ItemConverter_(parser);
        // PyList_Append adds a reference of its own, so item still releases the one it holds.
        if (PyList_Append(list.Get(), item.Get()) < 0) [[unlikely]] {
            ThrowWithPythonError(TError("Failed to append element to list for field %Qv", Description_));
        }
    }
    return list;
}

// As in the list converter, Description_ has to stay declared ahead of the two converters whose
// paths are built from it.
TDictBriskToPythonConverter::TDictBriskToPythonConverter(TString description, const Py::Object& pySchema)
    : Description_(std::move(description))
    , KeyConverter_(CreateBriskToPythonConverter(Description_ + ".<key>", Py::GetAttr(pySchema, KeyFieldName.c_str())))
    , ValueConverter_(CreateBriskToPythonConverter(Description_ + ".<value>", Py::GetAttr(pySchema, ValueFieldName.c_str())))
{ }

TPyRef TDictBriskToPythonConverter::operator()(NBrisk::TUncheckedBriskParser* parser)
{
    TPyRef dict(PyDict_New());
    if (!dict) [[unlikely]] {
        ThrowWithPythonError(TError("Failed to create dict for field %Qv", Description_));
    }
    while (ParseRepeatedTag(parser)) {
        // Key and value are read in separate statements because the key comes first on the wire;
        // as arguments of one call their order would be unspecified.
        auto key = KeyConverter_(parser);
        auto value = ValueConverter_(parser);
        // A repeated key keeps its first position and takes the last value. An unhashable key,
        // such as a list, fails here.
        if (PyDict_SetItem(dict.Get(), key.Get(), value.Get()) < 0) [[unlikely]] {
            ThrowWithPythonError(TError("Failed to set item of dict for field %Qv", Description_));
        }
    }
    return dict;
}

////////////////////////////////////////////////////////////////////////////////

template <EWireType WireType, EPythonType PythonType>
TPyRef TPrimitiveBriskToPythonConverter<WireType, PythonType>::operator()(NBrisk::TUncheckedBriskParser* parser)
{
    PyObject* result;
    // Failures come in two forms: the parser throws, while the Python constructors return null
    // with an error pending. Both end up as an error with the same text, naming the field and both
    // types.
    try {
        result = DoConvert(parser);
    } catch (const std::exception& ex) {
        throw TErrorException() <<= (TError("Failed to parse field %Qv of Python type %Qlv from wire type %Qlv", Description_, PythonType, WireType) << TError(ex));
    }
    if (!result) [[unlikely]] {
        ThrowWithPythonError(TError("Failed to parse field %Qv of Python type %Qlv from wire type %Qlv", Description_, PythonType, WireType));
    }
    return TPyRef(result);
}

template <EWireType WireType, EPythonType PythonType>
PyObject* TPrimitiveBriskToPythonConverter<WireType, PythonType>::ParseInt(NBrisk::TUncheckedBriskParser* parser)
{
    // The wire type decides the width and the sign: the byte 0xFF gives -1 as Int8 and 255 as
    // Uint8. Reading another width would also leave the parser misplaced for every value after it.
    if constexpr (WireType == EWireType::Int8) {
        return PyLong_FromLongLong(parser->ParseInt8());
    } else if constexpr (WireType == EWireType::Int16) {
        return PyLong_FromLongLong(parser->ParseInt16());
    } else if constexpr (WireType == EWireType::Int32) {
        return PyLong_FromLongLong(parser->ParseInt32());
    } else if constexpr (WireType == EWireType::Int64) {
        return PyLong_FromLongLong(parser->ParseInt64());
    } else if constexpr (WireType == EWireType::Uint8) {
        return PyLong_FromUnsignedLongLong(parser->ParseUint8());
    } else if constexpr (WireType == EWireType::Uint16) {
        return PyLong_FromUnsignedLongLong(parser->ParseUint16());
    } else if constexpr (WireType == EWireType::Uint32) {
        return PyLong_FromUnsignedLongLong(parser->ParseUint32());
    } else {
        // The last branch is Uint64 only; instantiating this for a wire type that is not an
        // integer stops the build instead of misreading data. The unsigned constructor keeps
        // 18446744073709551615 from turning into -1.
        static_assert(WireType == EWireType::Uint64);
        return PyLong_FromUnsignedLongLong(parser->ParseUint64());
    }
}

template <EWireType WireType, EPythonType PythonType>
PyObject* TPrimitiveBriskToPythonConverter<WireType, PythonType>::DoConvert(NBrisk::TUncheckedBriskParser* parser)
{
    // The branch is chosen at compile time, so no type test is left per value, and the asserts pin
    // the wire type that each Python type other than int accepts.
    if constexpr (PythonType == EPythonType::Int) {
        return ParseInt(parser);
    } else if constexpr (PythonType == EPythonType::Str) {
        static_assert(WireType == EWireType::String32);
        auto data = parser->ParseString32();
        // Decodes as strict UTF-8: invalid bytes give null with a UnicodeDecodeError pending,
        // which operator() turns into the field's error. The size is passed explicitly, so zero
        // bytes inside the text are kept.
        return PyUnicode_FromStringAndSize(data.data(), data.size());
    } else if constexpr (PythonType == EPythonType::Bytes) {
        static_assert(WireType == EWireType::String32);
        auto data = parser->ParseString32();
        // Copies the bytes as they are, with no check of their encoding.
        return PyBytes_FromStringAndSize(data.data(), data.size());
    } else if constexpr (PythonType == EPythonType::Float) {
        static_assert(WireType == EWireType::Double);
        return PyFloat_FromDouble(parser->ParseDouble());
    } else {
        static_assert(PythonType == EPythonType::Bool && WireType == EWireType::Boolean);
        return PyBool_FromLong(parser->ParseBoolean());
    }
}

template <EWireType WireType, EPythonType PythonType>
TBriskToPythonConverter CreatePrimitiveBriskToPythonConverterImpl(TString description, Py::Object pySchema, bool forceOptional)
{
    TPrimitiveBriskToPythonConverter<WireType, PythonType> converter(std::move(description));
    // The description has moved into the converter, so the schema is needed from here on only for
    // the optional test.
    return MaybeWrapBriskToPythonConverter(pySchema, std::move(converter), forceOptional);
}

TBriskToPythonConverter CreatePrimitiveBriskToPythonConverter(TString description, Py::Object pySchema, bool forceOptional)
{
    // The wire type comes from the schema as a name, the Python type as a class. Both are resolved
    // once, while the tree is being built, not per value.
    TString wireTypeName = Py::ConvertStringObjectToString(Py::GetAttr(pySchema, WireTypeFieldName.c_str()));
    EPythonType pythonType = GetPythonType(Py::GetAttr(pySchema, PyTypeFieldName.c_str()));
    // Parsed for every Python type: an unknown name fails even where it is not used.
    auto wireType = FromString<EWireType>(wireTypeName);

    // Turns the two run-time types into template arguments. The first callback moves the
    // description out of this function, so it can be run once only; the second reports a wire type
    // that cannot be read as int.
    return ChoosePrimitivePair(
        pythonType,
        wireType,
        [&]<EWireType WireType, EPythonType PythonType>() {
            return CreatePrimitiveBriskToPythonConverterImpl<WireType, PythonType>(std::move(description), pySchema, forceOptional);
        },
        [](EWireType unexpected) {
            ThrowInternalError(Format("Unexpected wire type %Qlv for int python type", unexpected));
        });
}

////////////////////////////////////////////////////////////////////////////////

TOtherColumnsBriskToPythonConverter::TOtherColumnsBriskToPythonConverter(TString description)
    : OtherColumnsClass_(Py::PythonClass<TBriskOtherColumns>::type())
    , ArgsTuple_(1)
    , Description_(std::move(description))
{ }

TPyRef TOtherColumnsBriskToPythonConverter::operator()(NBrisk::TUncheckedBriskParser* parser)
{
    auto data = parser->ParseString32();
    // A raw new reference, held by nothing until PyTuple_SetItem takes it over below.
    PyObject* bytes = PyBytes_FromStringAndSize(data.data(), data.size());
    if (!bytes) [[unlikely]] {
        ThrowWithPythonError(TError("Failed to create bytes for field %Qv", Description_));
    }
    // The tuple is changed in place only while nothing else holds it (a copy of this
    // converter shares it): otherwise it is replaced first.
    if (Py_REFCNT(ArgsTuple_.ptr()) != 1) {
        ArgsTuple_ = Py::Tuple(1);
    }
    // PyTuple_SetItem takes over the reference to bytes even when it fails, so bytes must not be
    // released here. It also drops the previous row's entry, and it refuses a tuple that has other
    // holders.
    if (PyTuple_SetItem(ArgsTuple_.ptr(), 0, bytes) < 0) [[unlikely]] {
        ThrowWithPythonError(TError("Failed to set tuple element for constructor of field %Qv", Description_));
    }
    // The tuple keeps its reference to the bytes after the call, until the next row replaces the
    // entry. A constructor that held on to the tuple would raise its count and make the next call
    // allocate another.
    TPyRef result(PyObject_Call(OtherColumnsClass_.ptr(), ArgsTuple_.ptr(), nullptr));
    if (!result) [[unlikely]] {
        ThrowWithPythonError(TError("Failed to create OtherColumns field %Qv", Description_));
    }
    return result;
}

////////////////////////////////////////////////////////////////////////////////

TRowBriskToPythonConverterImpl::TRowBriskToPythonConverterImpl(const Py::Object& rowSchema)
    : RowClassName_(GetRowClassName(rowSchema))
    , StructConverter_(RowClassName_, Py::GetAttr(rowSchema, StructSchemaFieldName.c_str()))
{
    // Nothing is read from the wire here. The constructor only settles which system columns are
    // present, so that DoParseSystemColumns need not consult Python objects to find out.
    Py::Tuple columns(Py::GetAttr(rowSchema, SystemColumnsFieldName.c_str()));
    Py::Dict attributes(Py::GetAttr(rowSchema, ControlAttributesFieldName.c_str()));
    int cursor = 0;
    // Compares the next name in the schema's list with the one expected and steps on. The reading
    // order is fixed in DoParseSystemColumns, so a schema listing "row_index" first fails here
    // instead of having its bytes misread later.
    auto checkColumn = [&](const char* name) {
        if (Py::Str(columns.getItem(cursor)) != name) {
            ThrowInternalError(Format("System column order mismatch for column %Qv", name));
        }
        ++cursor;
    };
    // An absent key counts as disabled, the same as a false value.
    auto isEnabled = [&](const char* key) {
        return attributes.hasKey(key) && attributes.getItem(key).isTrue();
    };

    // These checks must follow the order of the reads in DoParseSystemColumns; change the two
    // together. A name is checked even when its column is disabled.
    checkColumn("key_switch");
    HasKeySwitch_ = isEnabled("enable_key_switch");
    checkColumn("row_index");
    HasRowIndex_ = isEnabled("enable_row_index");
    checkColumn("range_index");
    HasRangeIndex_ = isEnabled("enable_range_index");
    checkColumn("other_columns");
    auto structSchema = Py::GetAttr(rowSchema, StructSchemaFieldName.c_str());
    auto field = Py::GetAttr(structSchema, OtherColumnsFieldFieldName.c_str());
    // Without such a field the converter stays empty, and DoParseSystemColumns then reads no bytes
    // for other columns.
    if (!field.isNone()) {
        OtherColumnsFieldName_ = Py::Str(Py::GetAttr(field, NameFieldName.c_str()));
        OtherColumnsConverter_.emplace(RowClassName_ + "." + OtherColumnsFieldName_);
    }
}

TPyRef TRowBriskToPythonConverterImpl::operator()(NBrisk::TUncheckedBriskParser* parser, TBriskRowContext* context)
{
    // The struct's values precede the system columns on the wire. This call stays outside the try
    // block because field errors already carry their own path.
    auto row = StructConverter_(parser);
    try {
        DoParseSystemColumns(parser, context, row.Get());
    } catch (const Py::BaseException&) {
        // A Python error is already pending at this point; rethrowing it unwrapped keeps its type
        // for the Python caller.
        throw;
    } catch (const std::exception& ex) {
        throw TErrorException() <<= (TError("Failed to parse system columns for class %Qv from Brisk", RowClassName_) << TError(ex));
    }
    return row;
}

void TRowBriskToPythonConverterImpl::DoParseSystemColumns(NBrisk::TUncheckedBriskParser* parser, TBriskRowContext* context, PyObject* row)
{
    // A disabled column has no bytes on the wire, so it is neither read nor skipped, and its
    // context member keeps the value it had.
    if (HasKeySwitch_) {
        context->KeySwitch = parser->ParseBoolean();
    }
    if (HasRowIndex_) {
        // A null leaves the context as it was, since the caller passes it in from outside: if
        // RowIndex is 7 and tag 0 arrives, it remains 7.
        if (auto value = ParseOptionalInt64(parser)) {
            context->RowIndex = *value;
        }
    }
    if (HasRangeIndex_) {
        if (auto value = ParseOptionalInt64(parser)) {
            context->RangeIndex = *value;
        }
    }
    // Read last, and stored on the row object instead of the context.
    if (OtherColumnsConverter_) {
        auto value = (*OtherColumnsConverter_)(parser);
        if (PyObject_SetAttrString(row, OtherColumnsFieldName_.c_str(), value.Get()) < 0) {
            // Leaves with the error that the attribute assignment raised; the caller lets such
            // errors through without adding its own message.
            ThrowPythonError();
        }
    }
}

std::optional<int64_t> TRowBriskToPythonConverterImpl::ParseOptionalInt64(NBrisk::TUncheckedBriskParser* parser)
{
    // The same tag rule as in the optional converter, but the result stays a native integer, so no
    // Python object is made for an index.
    uint8_t tag = parser->ParseVariant8Tag();
    if (tag == 0) {
        return std::nullopt;
    }
    if (tag == 1) {
        return parser->ParseInt64();
    }
    THROW_ERROR("Expected variant8 tag in range [0, 2), got %v", static_cast<unsigned>(tag));
}

TRowBriskToPythonConverter CreateRowBriskToPythonConverter(Py::Object rowSchema)
{
    // The std::function needs a copyable converter. Copies share the Python objects inside,
    // including the argument tuple of the other-columns converter, which is why that converter
    // checks the reference count.
    return TRowBriskToPythonConverterImpl(rowSchema);
}

////////////////////////////////////////////////////////////////////////////////

} // namespace NZR::NPython
