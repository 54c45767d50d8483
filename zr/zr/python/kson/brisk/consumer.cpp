/*
 * Collects parsed rows as plain native values and turns them into Python records later. Between
 * OnBeginRow and OnEndRow the value callbacks append to CurrentRow_, string data going into one
 * byte buffer per row, and OnEndRow moves the row to FinishedRows_. BuildPending drains that queue
 * through BuildRecord into Objects_, from which ExtractObject hands records out in row order.
 * Emptied rows go back through FreeRows_ to become CurrentRow_ again.
 */
#include "consumer.h"
#include "record.h"
#include "schema.h"

#include <zr/zr/python/kson/pull_object_builder.h>

#include <zr/zr/core/kson/pull_parser.h>

#include <util/stream/mem.h>

namespace NZR::NPython {

////////////////////////////////////////////////////////////////////////////////

Py::Object LoadKsonFromStringBuf(TStringBuf kson, const std::optional<TString>& encoding)
{
    // The stream reads the caller's buffer in place, so the buffer must stay alive until the
    // parsing below is over.
    TMemoryInput input(kson);
    NKson::TKsonPullParser parser(&input, NKson::EKsonType::Node, /*nestingLevelLimit*/ 256);
    TPullObjectBuilder builder(&parser, /*alwaysCreateAttributes*/ false, encoding);
    auto result = builder.ParseObject();
    // Null has two meanings: with StopIteration pending the buffer held no value, with any other
    // error the parsing itself failed and that error is passed on.
    if (!result) {
        if (PyErr_ExceptionMatches(PyExc_StopIteration)) {
            // Not to be taken for the end of an iteration by the caller's caller.
            PyErr_Clear();
            THROW_ERROR_EXCEPTION("Brisk row holds an empty KSON value");
        }
        ThrowPythonError();
    }
    return Py::Object(result.Release(), /*owned*/ true);
}

////////////////////////////////////////////////////////////////////////////////

void TPythonBriskRecordBuilder::TPendingRow::Clear()
{
    // The table index and the other-columns offsets keep their old values: OnBeginRow overwrites
    // the index, and the offsets are read only while HasOtherColumns is true.
    Values.clear();
    Bytes.clear();
    HasOtherColumns = false;
}

// Utf8_ is computed from the member Encoding_, because the parameter has already been moved from
// at that point.
TPythonBriskRecordBuilder::TPythonBriskRecordBuilder(std::vector<Py::Object> schemas, std::optional<TString> encoding)
    : Schemas_(std::move(schemas))
    , Encoding_(std::move(encoding))
    , Utf8_(IsUtf8Encoding(Encoding_))
{
    // NativeSchemas_ runs index for index with Schemas_, so one table index selects both in
    // BuildRecord.
    for (const auto& schema : Schemas_) {
        NativeSchemas_.push_back(GetBriskSchemaObject(schema));
    }
}

TPythonBriskRecordBuilder::~TPythonBriskRecordBuilder() = default;

void TPythonBriskRecordBuilder::OnBeginRow(uint16_t tableIndex)
{
    // With two schemas, 0 and 1 pass and 2 throws. BuildRecord relies on this check when it
    // indexes both schema vectors.
    if (tableIndex >= Schemas_.size()) {
        THROW_ERROR_EXCEPTION("Invalid schema index")
            << TErrorAttribute("schema_index", tableIndex)
            << TErrorAttribute("schema_count", static_cast<uint64_t>(Schemas_.size()));
    }
    // Also drops whatever a row left behind if it was begun but never ended.
    CurrentRow_.Clear();
    CurrentRow_.TableIndex = tableIndex;
}

void TPythonBriskRecordBuilder::OnEndRow()
{
    // The move leaves CurrentRow_ in an unspecified state, so both branches below assign it a
    // whole new row.
    FinishedRows_.push_back(std::move(CurrentRow_));
    if (!FreeRows_.empty()) {
        CurrentRow_ = std::move(FreeRows_.back());
        FreeRows_.pop_back();
    } else {
        CurrentRow_ = TPendingRow();
    }
}

void TPythonBriskRecordBuilder::AddValue(EValueKind kind, uint16_t columnId, TValue value)
{
    // The callbacks fill in the payload only; kind and column are stamped here, and the kind
    // decides which payload member BuildRecord may read.
    value.Kind = kind;
    value.ColumnId = columnId;
    CurrentRow_.Values.push_back(value);
}

std::pair<size_t, size_t> TPythonBriskRecordBuilder::AddBytes(TStringBuf bytes)
{
    // An offset stays valid when a later append reallocates the buffer, where a pointer would not.
    // Adding "ab" and then "cde" to an empty row returns {0, 2} and {2, 3}.
    size_t offset = CurrentRow_.Bytes.size();
    CurrentRow_.Bytes.append(bytes.data(), bytes.size());
    return {offset, bytes.size()};
}

void TPythonBriskRecordBuilder::OnInt64Scalar(int64_t value, uint16_t columnId)
{
    TValue entry{};
    entry.Int64 = value;
    AddValue(EValueKind::Int64, columnId, entry);
}

void TPythonBriskRecordBuilder::OnUint64Scalar(uint64_t value, uint16_t columnId)
{
    // Kept apart from Int64 so that values above 9223372036854775807 stay positive.
    TValue entry{};
    entry.Uint64 = value;
    AddValue(EValueKind::Uint64, columnId, entry);
}

void TPythonBriskRecordBuilder::OnDoubleScalar(double value, uint16_t columnId)
{
    TValue entry{};
    entry.Double = value;
    AddValue(EValueKind::Double, columnId, entry);
}

void TPythonBriskRecordBuilder::OnBooleanScalar(bool value, uint16_t columnId)
{
    TValue entry{};
    entry.Boolean = value;
    AddValue(EValueKind::Boolean, columnId, entry);
}

void TPythonBriskRecordBuilder::OnEntity(uint16_t columnId)
{
    AddValue(EValueKind::Entity, columnId, TValue{});
}

void TPythonBriskRecordBuilder::OnStringScalar(TStringBuf value, uint16_t columnId)
{
    TValue entry{};
    std::tie(entry.Offset, entry.Length) = AddBytes(value);
    AddValue(EValueKind::String, columnId, entry);
}

void TPythonBriskRecordBuilder::OnKsonString(TStringBuf value, uint16_t columnId)
{
    TValue entry{};
    std::tie(entry.Offset, entry.Length) = AddBytes(value);
    AddValue(EValueKind::Kson, columnId, entry);
}

void TPythonBriskRecordBuilder::OnOtherColumns(TStringBuf value)
{
    // Held outside Values because this value has no column id; BuildRecord unpacks it after the
    // ordinary columns.
    std::tie(CurrentRow_.OtherColumnsOffset, CurrentRow_.OtherColumnsLength) = AddBytes(value);
    CurrentRow_.HasOtherColumns = true;
}

PyObject* TPythonBriskRecordBuilder::BuildString(TStringBuf bytes) const
{
    // Without an encoding the value stays Python bytes; with one it becomes str, and "strict"
    // makes undecodable input an error instead of replacing characters.
    if (!Encoding_) {
        return CheckNew(PyBytes_FromStringAndSize(bytes.data(), bytes.size()));
    }
    if (Utf8_) {
        return CheckNew(PyUnicode_DecodeUTF8(bytes.data(), bytes.size(), "strict"));
    }
    return CheckNew(PyUnicode_Decode(bytes.data(), bytes.size(), Encoding_->c_str(), "strict"));
}

Py::Object TPythonBriskRecordBuilder::BuildRecord(const TPendingRow& row)
{
    const Py::Object& schemaObject = Schemas_[row.TableIndex];
    auto record = NativeSchemas_[row.TableIndex]->CreateNewRecord();
    for (const auto& value : row.Values) {
        PyObject* object = nullptr;
        // Each case yields a new reference, Py_NewRef and new_reference_to included, so
        // SetParsedField receives the same kind of reference whatever the value.
        switch (value.Kind) {
            case EValueKind::Int64:
                object = CheckNew(PyLong_FromLongLong(value.Int64));
                break;
            case EValueKind::Uint64:
                object = CheckNew(PyLong_FromUnsignedLongLong(value.Uint64));
                break;
            case EValueKind::Double:
                object = CheckNew(PyFloat_FromDouble(value.Double));
                break;
            case EValueKind::Boolean:
                object = Py_NewRef(value.Boolean ? Py_True : Py_False);
                break;
            case EValueKind::Entity:
                object = Py_NewRef(Py_None);
                break;
            case EValueKind::String:
                object = BuildString(TStringBuf(row.Bytes.data() + value.Offset, value.Length));
                break;
            case EValueKind::Kson:
                object = Py::new_reference_to(LoadKsonFromStringBuf(TStringBuf(row.Bytes.data() + value.Offset, value.Length), Encoding_));
                break;
        }
        record->SetParsedField(value.ColumnId, object);
    }
    if (row.HasOtherColumns) {
        auto columns = LoadKsonFromStringBuf(TStringBuf(row.Bytes.data() + row.OtherColumnsOffset, row.OtherColumnsLength), Encoding_);
        Py::Object items(CheckNew(PyMapping_Items(columns.ptr())), /*owned*/ true);
        Py_ssize_t count = PyList_GET_SIZE(items.ptr());
        // The list and its tuples lend their entries; the Py::Object wrappers take references of
        // their own. An empty map adds no fields.
        for (Py_ssize_t i = 0; i < count; ++i) {
            PyObject* item = PyList_GET_ITEM(items.ptr(), i);
            record->SetOtherField(
                Py::ConvertStringObjectToString(Py::Object(PyTuple_GET_ITEM(item, 0))),
                Py::Object(PyTuple_GET_ITEM(item, 1)));
        }
    }
    return TBriskRecordPython::Create(schemaObject, std::move(record));
}

void TPythonBriskRecordBuilder::BuildPending()
{
    while (!FinishedRows_.empty()) {
        Py::Object record;
        try {
            record = BuildRecord(FinishedRows_.front());
        } catch (...) {
            // Without this the failing row would stay at the front and fail again on the next
            // call.
            FinishedRows_.clear();
            throw;
        }
        // The record holds Python objects built from the row, not views of its bytes, so the row
        // can be cleared and reused.
        Objects_.push_back(std::move(record));
        FinishedRows_.front().Clear();
        FreeRows_.push_back(std::move(FinishedRows_.front()));
        FinishedRows_.pop_front();
    }
}

Py::Object TPythonBriskRecordBuilder::ExtractObject()
{
    // The queue must not be empty: check HasObject first.
    Py::Object result = std::move(Objects_.front());
    Objects_.pop_front();
    return result;
}

////////////////////////////////////////////////////////////////////////////////

} // namespace NZR::NPython
