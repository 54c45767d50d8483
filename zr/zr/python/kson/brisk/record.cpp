/*
 * Turns Python keys and values into checked record fields and walks them back out as name and
 * value pairs. A write goes from the mapping slot through DispatchKey to SetField, which picks the
 * dense vector, the sparse map or the map of other columns, and checks values of schema fields
 * against the cached field types before storing them. Indices cover the whole table, dense fields
 * first and sparse ones after them, and the sparse map is keyed by that whole-table index. The
 * Python object and its items iterators share one counted TBriskRecord, so an iterator sees writes
 * made while it runs. Native errors are turned into Python ones at the mapping slots.
 */
#include "record.h"

#include <library/cpp/zr/string/format.h>

#include <string>

namespace NZR::NPython {

////////////////////////////////////////////////////////////////////////////////

namespace {

using NBrisk::EWireType;

[[noreturn]] void ThrowInvalidValue(const char* message, const char* expectedType, const TString& value)
{
    THROW_ERROR_EXCEPTION(message)
        << TErrorAttribute("expected_type", TString(expectedType))
        << TErrorAttribute("value", value);
}

// The integer that the writer takes from the value: what PyNumber_Index gives (an int
// for an int or an object with __index__; floats and strings are refused, as the
// writer refuses them).
Py::Object CheckInteger(const Py::Object& value, bool isSigned)
{
    // The conversion comes first so that the range is checked on the integer itself: an object
    // whose __index__ gives 2^63 is refused for a signed field and admitted for an unsigned one.
    Py::Object integer(CheckNew(PyNumber_Index(value.ptr())), /*owned*/ true);
    int overflow = 0;
    if (isSigned) {
        // Overflow is reported through the flag without setting a Python error, so this branch has
        // nothing to clear, unlike the unsigned one.
        PyLong_AsLongLongAndOverflow(integer.ptr(), &overflow);
        if (overflow != 0) {
            ThrowInvalidValue("Invalid value passed to BriskRecord, it must be in range [-2^63, 2^63 - 1]", "int64", Py::Str(integer));
        }
    } else {
        PyLong_AsUnsignedLongLong(integer.ptr());
        // The failure result has the same bits as 2^64 - 1, a valid value, so only the pending
        // error tells them apart. A negative number fails here too. The error is cleared because
        // the framework error below replaces it.
        if (PyErr_Occurred()) {
            PyErr_Clear();
            ThrowInvalidValue("Invalid value passed to BriskRecord, it must be in range [0, 2^64 - 1]", "uint64", Py::Str(integer));
        }
    }
    // An int is stored as it was given (True stays True); another object as its int.
    return PyLong_Check(value.ptr()) ? value : integer;
}

// Looks copy.deepcopy up once and keeps that reference for the life of the process. The static is
// set only after a successful lookup, so a failed import is tried again on the next call. The
// result is borrowed: callers must not release it.
PyObject* GetDeepCopy()
{
    static PyObject* deepCopy = nullptr;
    if (!deepCopy) {
        TPyRef module(PyImport_ImportModule("copy"));
        if (!module) {
            PyErr_Clear();
            throw Py::RuntimeError("Failed to import module copy");
        }
        deepCopy = CheckNew(PyObject_GetAttrString(module.Get(), "deepcopy"));
    }
    return deepCopy;
}

Py::Object DeepCopyValue(const Py::Object& value)
{
    return Py::Object(CheckNew(PyObject_CallOneArg(GetDeepCopy(), value.ptr())), /*owned*/ true);
}

[[noreturn]] void ThrowIndexError(uint16_t index)
{
    throw Py::IndexError(std::to_string(index));
}

// Applies the schema's cached type to one value. Required counts only for dense fields; a sparse
// field admits None whatever its description says.
Py::Object CheckFieldOfSchema(const TBriskSchema& schema, uint16_t index, const Py::Object& value, bool sparse)
{
    const auto& type = schema.GetFieldType(index);
    // An empty wire type marks a field that has no simple type. ValidatedSimplify is called for
    // the error it raises, and the dereference below relies on it not returning normally for such
    // a field.
    if (!type.WireType) {
        schema.GetFieldDescription(index).ValidatedSimplify();
    }
    return CheckFieldType(value, *type.WireType, !sparse && type.Required);
}

} // namespace

Py::Object CheckFieldType(const Py::Object& value, EWireType wireType, bool required)
{
    // None is settled before the wire type is looked at, so an optional field of whatever type
    // takes it, and the cases below can count on a real value.
    if (value.isNone()) {
        if (required) {
            THROW_ERROR_EXCEPTION("Field is required, but None passed to BriskRecord");
        }
        return value;
    }
    PyObject* object = value.ptr();
    switch (wireType) {
        case EWireType::Int64:
            return CheckInteger(value, /*isSigned*/ true);
        case EWireType::Uint64:
            return CheckInteger(value, /*isSigned*/ false);
        case EWireType::Double:
            // The conversion only proves that the value can become a float; its result is dropped
            // and the original is stored. An int 3 given to a double field therefore reads back as
            // the int 3.
            if (!PyFloat_CheckExact(object)) {
                Py::Object converted(CheckNew(PyNumber_Float(object)), /*owned*/ true);
            }
            return value;
        case EWireType::Boolean:
            // The check is strict: 1 and 0 are refused, though Python treats them as equal to True
            // and False.
            if (!PyBool_Check(object)) {
                ThrowInvalidValue("Invalid value passed to BriskRecord", "boolean", Py::Str(value));
            }
            return value;
        case EWireType::String32:
            if (!PyBytes_Check(object) && !PyUnicode_Check(object)) {
                ThrowInvalidValue("Invalid value passed to BriskRecord", "string", Py::Str(value));
            }
            return value;
        case EWireType::Kson32:
            return value;
        default:
            THROW_ERROR_EXCEPTION("Values of Brisk wire type %Qlv are not supported by BriskRecord", wireType);
    }
}

////////////////////////////////////////////////////////////////////////////////

TBriskRecord::TBriskRecord(TBriskSchema* schema)
    : Schema_(schema)
    , DenseFields_(schema->GetDenseFieldsCount())
{ }

// Takes ready containers over without checking them, as DeepCopy needs. The caller must supply one
// dense value per dense field of the schema, since the vector's size is what separates dense
// indices from sparse ones.
TBriskRecord::TBriskRecord(TBriskSchemaPtr schema, std::vector<TPyValue> denseFields, TSparseFields sparseFields, TOtherFields otherFields)
    : Schema_(std::move(schema))
    , DenseFields_(std::move(denseFields))
    , SparseFields_(std::move(sparseFields))
    , OtherFields_(std::move(otherFields))
{ }

TBriskRecord::~TBriskRecord() = default;

// With 3 dense and 2 sparse fields, index 1 reads the vector, index 4 looks up key 4 in the sparse
// map, and index 5 raises IndexError. The bound is tested here because GetSparseField gives None
// for an index it does not find, in range or not.
Py::Object TBriskRecord::GetField(uint16_t index) const
{
    if (index < DenseFields_.size()) {
        return DenseFields_[index].ToObject();
    }
    if (index >= Schema_->Size()) {
        ThrowIndexError(index);
    }
    return GetSparseField(index);
}

// A schema field wins over another column of the same name. An unset sparse field reads as None,
// while a name found neither in the schema nor among the other columns raises KeyError.
Py::Object TBriskRecord::GetField(const TString& name) const
{
    if (auto index = Schema_->FindFieldIndex(name)) {
        return GetField(*index);
    }
    auto it = OtherFields_.find(name);
    if (it == OtherFields_.end()) {
        throw Py::KeyError(std::string(name));
    }
    return it->second.ToObject();
}

Py::Object TBriskRecord::GetDenseField(uint16_t index) const
{
    if (index >= DenseFields_.size()) {
        ThrowIndexError(index);
    }
    return DenseFields_[index].ToObject();
}

Py::Object TBriskRecord::GetSparseField(uint16_t index) const
{
    auto it = SparseFields_.find(index);
    return it == SparseFields_.end() ? Py::None() : it->second.ToObject();
}

void TBriskRecord::SetField(uint16_t index, const Py::Object& value)
{
    if (index < DenseFields_.size()) {
        SetDenceField(index, value);
    } else if (index < Schema_->Size()) {
        SetSparseField(index, value);
    } else {
        ThrowIndexError(index);
    }
}

// Names outside the schema are accepted only when the table has other columns; otherwise a
// misspelt name ends in KeyError instead of being stored.
void TBriskRecord::SetField(const TString& name, const Py::Object& value)
{
    if (auto index = Schema_->FindFieldIndex(name)) {
        SetField(*index, value);
    } else if (Schema_->HasOtherColumns()) {
        SetOtherField(name, value);
    } else {
        throw Py::KeyError(std::string(name));
    }
}

void TBriskRecord::SetDenceField(uint16_t index, const Py::Object& value)
{
    if (index >= DenseFields_.size()) {
        ThrowIndexError(index);
    }
    // A dense slot cannot be removed from the vector, so deletion becomes a write of None. It then
    // passes the same check, which means that deleting a required field fails and leaves the old
    // value in place.
    Py::Object given = value.ptr() ? value : Py::None();
    DenseFields_[index] = TPyValue(CheckFieldOfSchema(*Schema_, index, given, /*sparse*/ false));
}

void TBriskRecord::SetSparseField(uint16_t index, const Py::Object& value)
{
    if (index < DenseFields_.size() || index >= Schema_->Size()) {
        ThrowIndexError(index);
    }
    // Deletion drops the entry, and deleting an unset field does nothing. Assigning None is
    // different: it stores an entry that Size counts and the items iterator yields.
    if (!value.ptr()) {
        SparseFields_.erase(index);
        return;
    }
    // The right side of an assignment is evaluated first, so a refused value throws before
    // operator[] can insert an entry for the index.
    SparseFields_[index] = TPyValue(CheckFieldOfSchema(*Schema_, index, value, /*sparse*/ true));
}

// Other columns have no declared type, so the value is stored as given, None included. Deleting a
// name that is not there does nothing.
void TBriskRecord::SetOtherField(const TString& name, const Py::Object& value)
{
    if (!value.ptr()) {
        OtherFields_.erase(name);
    } else {
        OtherFields_[name] = TPyValue(value);
    }
}

void TBriskRecord::SetParsedField(uint16_t index, PyObject* value)
{
    // Takes the caller's reference over before the checks, so that a throw below releases it. The
    // caller must not release the value itself, whether the call succeeds or fails.
    TPyValue object(value);
    if (index < DenseFields_.size()) {
        if (value == Py_None && Schema_->GetFieldType(index).Required) {
            THROW_ERROR_EXCEPTION("Field is required, but None passed to BriskRecord");
        }
        DenseFields_[index] = std::move(object);
    } else if (index < Schema_->Size()) {
        SparseFields_[index] = std::move(object);
    } else {
        ThrowIndexError(index);
    }
}

// Dense fields count even when they are None. With 3 dense fields, all unset, and one sparse entry
// the size is 4, while iteration yields just the sparse item.
size_t TBriskRecord::Size() const
{
    return DenseFields_.size() + SparseFields_.size() + OtherFields_.size();
}

// Copies the values through Python's deepcopy but passes the same schema pointer on, so field
// indices mean the same in both records. None entries of the sparse map are kept as entries.
TBriskRecordPtr TBriskRecord::DeepCopy() const
{
    std::vector<TPyValue> denseFields;
    denseFields.reserve(DenseFields_.size());
    for (const auto& value : DenseFields_) {
        denseFields.emplace_back(DeepCopyValue(value.ToObject()));
    }
    TSparseFields sparseFields;
    for (const auto& [index, value] : SparseFields_) {
        sparseFields.emplace(index, TPyValue(DeepCopyValue(value.ToObject())));
    }
    TOtherFields otherFields;
    for (const auto& [name, value] : OtherFields_) {
        otherFields.emplace(name, TPyValue(DeepCopyValue(value.ToObject())));
    }
    return New<TBriskRecord>(Schema_, std::move(denseFields), std::move(sparseFields), std::move(otherFields));
}

////////////////////////////////////////////////////////////////////////////////

namespace {

// A record key: an integer is a field index (taken as 16 bits), anything else a name.
template <class TByIndex, class TByName>
auto DispatchKey(const Py::Object& key, TByIndex&& byIndex, TByName&& byName)
{
    if (PyLong_Check(key.ptr())) {
        long long value = PyLong_AsLongLong(key.ptr());
        // -1 is both a valid result and the failure mark, so the pending error decides. An int too
        // large for 64 bits ends here rather than being narrowed. A bool is an int in Python, so
        // True selects field 1.
        if (value == -1 && PyErr_Occurred()) {
            ThrowPythonError();
        }
        return byIndex(static_cast<uint16_t>(value));
    }
    return byName(Py::ConvertStringObjectToString(key));
}

} // namespace

// The constructor behind a call of the type from Python. It keeps the schema object but leaves
// Record_ empty, so methods that need a record fail until SetBriskRecordObject supplies one.
TBriskRecordPython::TBriskRecordPython(Py::PythonClassInstance* self, Py::Tuple& args, Py::Dict& kwargs)
    : Py::PythonClass<TBriskRecordPython>(self, args, kwargs)
{
    Py::Tuple restArgs(args);
    Py::Dict restKwargs(kwargs);
    Schema_ = ExtractArgument(restArgs, restKwargs, "schema");
    ValidateArgumentsEmpty(restArgs, restKwargs);
}

TBriskRecordPython::~TBriskRecordPython() = default;

void TBriskRecordPython::InitType()
{
    behaviors().name("kson_lib.BriskRecord");
    behaviors().doc("Brisk record");
    behaviors().supportGetattro();
    behaviors().supportSetattro();
    behaviors().supportMappingType(Py::PythonType::support_mapping_length | Py::PythonType::support_mapping_subscript | Py::PythonType::support_mapping_ass_subscript);
    behaviors().supportIter(Py::PythonType::support_iter_iter);
    PYCXX_ADD_NOARGS_METHOD(get_schema, GetSchemaMethod, "Return schema associated with record");
    PYCXX_ADD_NOARGS_METHOD(__copy__, CopyRecord, "Make shallow copy");
    PYCXX_ADD_NOARGS_METHOD(items, Items, "Return iterator over record items");
    // Takes arguments because copy.deepcopy passes its memo dictionary to __deepcopy__;
    // DeepCopyRecord ignores it.
    PYCXX_ADD_VARARGS_METHOD(__deepcopy__, DeepCopyRecord, "Make deep copy");
    // Must come last: the slots and methods chosen above have to be in place when the type is made
    // ready.
    behaviors().readyType();
}

namespace {

// The base constructor takes its arguments by non-const reference, so the direct constructor needs
// real objects to pass; one shared pair spares making them for each record. They are allocated and
// never deleted, so no destructor touches Python objects at process exit.
Py::Tuple& GetEmptyTuple()
{
    static auto* tuple = new Py::Tuple();
    return *tuple;
}

Py::Dict& GetEmptyDict()
{
    static auto* dict = new Py::Dict();
    return *dict;
}

} // namespace

TBriskRecordPython::TBriskRecordPython(Py::PythonClassInstance* self, const Py::Object& schema, TBriskRecordPtr record)
    : Py::PythonClass<TBriskRecordPython>(self, GetEmptyTuple(), GetEmptyDict())
    , Record_(std::move(record))
    , Schema_(schema)
{ }

Py::Object TBriskRecordPython::Create(const Py::Object& schema, TBriskRecordPtr record)
{
    PyTypeObject* type = type_object();
    // Allocates the instance without running the type's Python-level construction. The owning
    // wrapper is made before the C++ object, so if that constructor throws, the instance is
    // released.
    Py::Object object(CheckNew(type->tp_alloc(type, 0)), /*owned*/ true);
    auto* instance = reinterpret_cast<Py::PythonClassInstance*>(object.ptr());
    instance->m_pycxx_object = new TBriskRecordPython(instance, schema, std::move(record));
    return object;
}

// The pointer is borrowed from Record_ and is valid while this object keeps that record.
TBriskRecord* TBriskRecordPython::GetRecordOrThrow() const
{
    if (!Record_) {
        throw Py::RuntimeError("BriskRecord has no record; create it with BriskSchema.create_record");
    }
    return Record_.Get();
}

PyCxx_ssize_t TBriskRecordPython::mapping_length()
{
    return GetRecordOrThrow()->Size();
}

Py::Object TBriskRecordPython::mapping_subscript(const Py::Object& key)
{
    auto* record = GetRecordOrThrow();
    return ConvertNativeErrors([&] {
        return DispatchKey(
            key,
            [&](uint16_t index) { return record->GetField(index); },
            [&](const TString& name) { return record->GetField(name); });
    });
}

int TBriskRecordPython::mapping_ass_subscript(const Py::Object& key, const Py::Object& value)
{
    auto* record = GetRecordOrThrow();
    // SetField can fail with a framework error, for instance on a value out of range, and such an
    // error has to become a Python exception before it leaves the slot. A null value, meaning
    // deletion, goes through unchanged.
    ConvertNativeErrors([&] {
        DispatchKey(
            key,
            [&](uint16_t index) { record->SetField(index, value); },
            [&](const TString& name) { record->SetField(name, value); });
    });
    return 0;
}

Py::Object TBriskRecordPython::iter()
{
    return Items();
}

Py::Object TBriskRecordPython::GetSchemaMethod()
{
    return Schema_;
}

// The new object holds the same TBriskRecord, so a field set through one object is seen through
// the other. The first call is there for its check alone.
Py::Object TBriskRecordPython::CopyRecord()
{
    GetRecordOrThrow();
    return Create(Schema_, Record_);
}

Py::Object TBriskRecordPython::Items()
{
    auto* record = GetRecordOrThrow();
    TPyRef object(CheckNew(PyObject_CallNoArgs(reinterpret_cast<PyObject*>(TBriskRecordItemsIterator::type_object()))));
    // Init is a separate step because the type is called without arguments. It hands the iterator
    // its own counted reference, so the record outlives this object if the iterator does.
    Py::PythonClassObject<TBriskRecordItemsIterator>(object.Get()).getCxxObject()->Init(record);
    return Py::Object(object.Release(), /*owned*/ true);
}

Py::Object TBriskRecordPython::DeepCopyRecord(const Py::Tuple& /*args*/)
{
    auto* record = GetRecordOrThrow();
    // The schema object is new but shares its TBriskSchema with the old one, and the copied record
    // points to that same TBriskSchema, so the two stay in agreement.
    Py::Object schema = Py::PythonClassObject<TBriskSchemaPython>(Schema_).getCxxObject()->DeepCopySchema(Py::Tuple());
    return Create(schema, record->DeepCopy());
}

////////////////////////////////////////////////////////////////////////////////

TBriskRecordItemsIterator::TBriskRecordItemsIterator(Py::PythonClassInstance* self, Py::Tuple& args, Py::Dict& kwargs)
    : Py::PythonClass<TBriskRecordItemsIterator>(self, args, kwargs)
{ }

TBriskRecordItemsIterator::~TBriskRecordItemsIterator() = default;

void TBriskRecordItemsIterator::InitType()
{
    behaviors().name("kson_lib.BriskRecordIterator");
    behaviors().doc("Iterates over Brisk record");
    behaviors().supportGetattro();
    behaviors().supportSetattro();
    behaviors().supportIter();
    behaviors().readyType();
}

void TBriskRecordItemsIterator::Init(TBriskRecordPtr record)
{
    Record_ = std::move(record);
    DenseFieldIndex_ = 0;
    KeysTaken_ = false;
    SparseKeys_.clear();
    OtherKeys_.clear();
    SparseFieldsPosition_ = 0;
    OtherFieldsPosition_ = 0;
}

Py::Object TBriskRecordItemsIterator::iter()
{
    return self();
}

namespace {

// Returns a new tuple that holds its own references to key and value, so the record keeps its
// reference. A name that is not valid UTF-8 fails under strict decoding.
PyObject* MakeItem(TStringBuf name, const TPyValue& value)
{
    TPyRef key(CheckNew(PyUnicode_DecodeUTF8(name.data(), name.size(), "strict")));
    return CheckNew(PyTuple_Pack(2, key.Get(), value.Get()));
}

} // namespace

// Gives a new reference, or null with a Python error set. With dense values 7, None and "x" and a
// sparse entry at index 4, successive calls yield fields 0, 2 and 4 and then StopIteration.
// Positions move forward before an item is built, so an item that fails is not tried again.
PyObject* TBriskRecordItemsIterator::iternext()
{
    try {
        if (!Record_) {
            throw Py::RuntimeError("BriskRecordIterator is not initialized");
        }
        // GetSchema returns a temporary pointer, but the reference stays valid because the record
        // holds the schema as well.
        const auto& schema = *Record_->GetSchema();
        const auto& dense = Record_->GetDenseFields();
        while (DenseFieldIndex_ < dense.size()) {
            uint16_t index = static_cast<uint16_t>(DenseFieldIndex_++);
            if (dense[index].Get() != Py_None) {
                return MakeItem(schema.GetFieldDescription(index).Name, dense[index]);
            }
        }
        if (!KeysTaken_) {
            KeysTaken_ = true;
            for (const auto& [index, value] : Record_->GetSparseFields()) {
                SparseKeys_.push_back(index);
            }
            for (const auto& [name, value] : Record_->GetOtherFields()) {
                OtherKeys_.push_back(name);
            }
        }
        // Unlike the dense walk, this one yields entries whose value is None. The order is that of
        // the hash map, not of the field indices.
        while (SparseFieldsPosition_ < SparseKeys_.size()) {
            uint16_t index = SparseKeys_[SparseFieldsPosition_++];
            auto it = Record_->GetSparseFields().find(index);
            if (it != Record_->GetSparseFields().end()) {
                return MakeItem(schema.GetFieldDescription(index).Name, it->second);
            }
        }
        while (OtherFieldsPosition_ < OtherKeys_.size()) {
            const auto& name = OtherKeys_[OtherFieldsPosition_++];
            auto it = Record_->GetOtherFields().find(name);
            if (it != Record_->GetOtherFields().end()) {
                return MakeItem(name, it->second);
            }
        }
        PyErr_SetNone(PyExc_StopIteration);
        // The Python error was already set when the exception was thrown, so returning null is
        // enough to report it.
        return nullptr;
    } catch (const Py::BaseException&) {
        return nullptr;
    }
}

////////////////////////////////////////////////////////////////////////////////

} // namespace NZR::NPython
