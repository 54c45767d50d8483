/*
 * Turns Python records into Brisk rows. DumpBrisk draws objects from a Python iterator: a table
 * switch only changes the current table index, while a record is built whole in a buffer and then
 * passed to the stream of that table. SerializeBrisk lays a row out by the table's schema, first
 * dense fields, then sparse ones, then the map of other columns, and SerializeField writes a
 * single value by its wire type. The streams are closed once the iterator has ended without an
 * error.
 */
#include "serialize.h"
#include "switch.h"

#include <zr/zr/python/common/stream.h>
#include <zr/zr/python/kson/serialize.h>

#include <zr/zr/core/kson/writer.h>

#include <util/stream/str.h>

#include <memory>
#include <string>
#include <vector>

namespace NZR::NPython {

////////////////////////////////////////////////////////////////////////////////

using NBrisk::EWireType;

namespace {

TString SerializeToKson(const Py::Object& value, NKson::EKsonFormat format)
{
    TString result;
    TStringOutput output(result);
    NKson::TKsonWriter writer(&output, format, NKson::EKsonType::Node, /*enableRaw*/ false, 4);
    NKTree::Serialize(value, &writer, DefaultEncoding, /*ignoreInnerAttributes*/ false, NKson::EKsonType::Node, /*sortKeys*/ false, 0, nullptr);
    writer.Flush();
    return result;
}

// Builds a single binary map keyed by column name. With no other columns in the record it is an
// empty map rather than no bytes, so a schema with other columns gets a value in every row.
TString SerializeOtherColumns(const TBriskRecord::TOtherFields& fields)
{
    TString result;
    TStringOutput output(result);
    NKson::TKsonWriter writer(&output, NKson::EKsonFormat::Binary, NKson::EKsonType::Node, /*enableRaw*/ false, 4);
    writer.OnBeginMap();
    for (const auto& [name, value] : fields) {
        writer.OnKeyedItem(name);
        // Each value lies inside the map of the columns, which counts towards the readers'
        // nesting limit.
        NKTree::Serialize(value.ToObject(), &writer, DefaultEncoding, /*ignoreInnerAttributes*/ false, NKson::EKsonType::Node, /*sortKeys*/ false, /*depth*/ 1, nullptr);
    }
    writer.OnEndMap();
    writer.Flush();
    return result;
}

const NBriskExt::TFieldDescription& GetDescription(const TBriskSchema& schema, uint16_t index)
{
    return schema.GetFieldDescription(index);
}

} // namespace

void SerializeField(
    const NBriskExt::TFieldDescription& field,
    EWireType wireType,
    PyObject* object,
    bool required,
    const std::optional<TString>& encoding,
    NBrisk::TUncheckedBriskWriter* writer)
{
    // None in an optional field is tag 0 and nothing more; the number 5 is tag 1 followed by 5. A
    // required field has no tag, so None goes on to the conversion of its type.
    if (!required) {
        if (object == Py_None) {
            writer->WriteVariant8Tag(0);
            return;
        }
        writer->WriteVariant8Tag(1);
    }
    switch (wireType) {
        case EWireType::Int64: {
            long long result = PyLong_AsLongLong(object);
            // -1 is both a legal value and the failure mark of the call, so the pending exception
            // decides. An integer beyond the signed 64-bit range, such as 2**63, fails here with
            // OverflowError.
            if (result == -1 && PyErr_Occurred()) {
                ThrowPythonError();
            }
            writer->WriteInt64(result);
            return;
        }
        case EWireType::Uint64: {
            unsigned long long result = PyLong_AsUnsignedLongLong(object);
            // The largest value, 2**64 - 1, doubles as the failure mark. A negative integer is an
            // error and does not wrap round.
            if (result == static_cast<unsigned long long>(-1) && PyErr_Occurred()) {
                ThrowPythonError();
            }
            writer->WriteUint64(result);
            return;
        }
        case EWireType::Double: {
            // An exact float is read directly. Anything else goes through Python's float
            // conversion, which also takes integers and numeric strings, so "1.5" is written as
            // 1.5.
            if (PyFloat_CheckExact(object)) {
                writer->WriteDouble(PyFloat_AS_DOUBLE(object));
                return;
            }
            TPyRef converted(CheckNew(PyNumber_Float(object)));
            writer->WriteDouble(PyFloat_AS_DOUBLE(converted.Get()));
            return;
        }
        case EWireType::Boolean: {
            // Python truth is written, not only bool: the non-empty string "false" gives true and
            // an empty list gives false. A negative result means that the object's own truth test
            // raised.
            int truth = PyObject_IsTrue(object);
            if (truth < 0) {
                ThrowPythonError();
            }
            writer->WriteBoolean(truth == 1);
            return;
        }
        case EWireType::String32: {
            TPyRef holder;
            writer->WriteString32(EncodeStringObject(object, encoding, nullptr, &holder));
            return;
        }
        case EWireType::Kson32:
            // None would be written as the entity, which a reader refuses for a required
            // column: the row could not be loaded again.
            if (object == Py_None) {
                THROW_ERROR_EXCEPTION("Column %Qv is required, but holds None", field.Name);
            }
            writer->WriteKson32(SerializeToKson(Py::Object(object), NKson::EKsonFormat::Text));
            return;
        default:
            THROW_ERROR_EXCEPTION("Column %Qv of Brisk wire type %Qlv cannot be written", field.Name, wireType);
    }
}

void SerializeBrisk(
    const TBriskRecordPtr& record,
    NBrisk::TUncheckedBriskWriter* writer,
    const TBriskSchemaPtr& schema,
    const std::optional<TString>& encoding)
{
    // Values are matched to the schema by position, not by name. Dense values past the schema's
    // count are not written, and a record with too few of them fails at the first missing index.
    size_t denseCount = schema->GetDenseFieldsCount();
    for (uint16_t i = 0; i < denseCount; ++i) {
        const auto& field = GetDescription(*schema, i);
        const auto& type = schema->GetFieldType(i);
        if (!type.WireType) {
            field.ValidatedSimplify();
        }
        const auto& dense = record->GetDenseFields();
        if (i >= dense.size()) {
            throw Py::IndexError(std::to_string(i));
        }
        SerializeField(field, *type.WireType, dense[i].Get(), type.Required, encoding, writer);
    }
    size_t sparseCount = schema->GetSparseFieldsCount();
    if (sparseCount > 0) {
        // The tag is the position in the sparse list, not the field index. With 2 dense and 3
        // sparse fields, a record holding only index 3 gives j = 1: tag 1, the value, then the end
        // tag.
        for (uint16_t j = 0; j < sparseCount; ++j) {
            uint16_t index = static_cast<uint16_t>(denseCount + j);
            const auto& field = GetDescription(*schema, index);
            const auto& type = schema->GetFieldType(index);
            if (!type.WireType) {
                field.ValidatedSimplify();
            }
            auto it = record->GetSparseFields().find(index);
            // A missing field and one set to None are written alike, as nothing. The tag itself
            // tells that a value is present, hence required is true and no optional tag follows.
            if (it == record->GetSparseFields().end() || it->second.Get() == Py_None) {
                continue;
            }
            writer->WriteVariant16Tag(j);
            SerializeField(field, *type.WireType, it->second.Get(), /*required*/ true, encoding, writer);
        }
        writer->WriteVariant16Tag(NBrisk::EndOfSequenceTag16);
    }
    if (schema->HasOtherColumns()) {
        writer->WriteKson32(SerializeOtherColumns(record->GetOtherFields()));
    }
}

////////////////////////////////////////////////////////////////////////////////

Py::Object DumpBrisk(Py::Tuple& args, Py::Dict& kwargs)
{
    auto objects = ExtractArgument(args, kwargs, "objects");
    auto streams = ExtractArgument(args, kwargs, "streams");
    if (Py_TYPE(streams.ptr()) != &PyList_Type) {
        throw Py::TypeError("\"streams\" should be a list");
    }
    std::vector<std::unique_ptr<TBufferedStreamWrapper>> streamWrappers;
    Py::List streamList(streams);
    for (size_t i = 0; i < streamList.size(); ++i) {
        streamWrappers.push_back(CreateZeroCopyOutputStreamWrapper(streamList[i]));
    }
    auto schemas = ExtractArgument(args, kwargs, "schemas");
    if (Py_TYPE(schemas.ptr()) != &PyList_Type) {
        throw Py::TypeError("\"schemas\" should be a list");
    }
    std::optional<TString> encoding = DefaultEncoding;
    // Leaving encoding out means the default one, while passing None leaves it unset.
    if (HasArgument(args, kwargs, "encoding")) {
        auto value = ExtractArgument(args, kwargs, "encoding");
        encoding = value.isNone() ? std::nullopt : std::optional<TString>(Py::ConvertStringObjectToString(value));
    }
    ValidateArgumentsEmpty(args, kwargs);

    std::vector<TBriskSchemaPtr> tableSchemas;
    // One schema is taken per stream, so the same index serves both vectors. Too few schemas end
    // in an IndexError; extra ones are not looked at.
    for (size_t i = 0; i < streamWrappers.size(); ++i) {
        Py::Object schema(CheckNew(PySequence_GetItem(schemas.ptr(), i)), /*owned*/ true);
        tableSchemas.push_back(GetBriskSchemaObject(schema));
    }

    ConvertNativeErrors([&] {
        uint16_t tableIndex = 0;
        auto iterator = Py::CreateIterator(objects);
        // A row is made whole in this buffer before it goes to its stream, so that a
        // failure leaves no part of it behind.
        TString row;
        // PyIter_Next returns null both at the end and on an error; the check after the loop tells
        // them apart.
        while (TPyRef item{PyIter_Next(iterator.ptr())}) {
            if (Py::PythonClass<TBriskTableSwitchPython>::check(item.Get())) {
                auto index = Py::PythonClassObject<TBriskTableSwitchPython>(item.Get()).getCxxObject()->GetTableIndex();
                if (index >= tableSchemas.size()) {
                    THROW_ERROR_EXCEPTION("Invalid table index")
                        << TErrorAttribute("table_index", index);
                }
                tableIndex = index;
                continue;
            }
            // Indexes from switches were checked on arrival, so only the starting table 0 can be
            // out of range, when there are no tables.
            if (tableSchemas.empty()) {
                THROW_ERROR_EXCEPTION("Invalid table index")
                    << TErrorAttribute("table_index", tableIndex);
            }
            row.clear();
            {
                TStringOutput output(row);
                NBrisk::TUncheckedBriskWriter writer(&output);
                writer.WriteVariant16Tag(0);
                Py::PythonClassObject<TBriskRecordPython> record(item.Get());
                const auto& nativeRecord = record.getCxxObject()->GetRecordObject();
                if (!nativeRecord) {
                    throw Py::RuntimeError("BriskRecord has no record; create it with BriskSchema.create_record");
                }
                SerializeBrisk(nativeRecord, &writer, tableSchemas[tableIndex], encoding);
                writer.Finish();
            }
            // Rows completed before a failing one have already been passed on and are not taken
            // back.
            streamWrappers[tableIndex]->Write(row.data(), row.size());
        }
        if (PyErr_Occurred()) {
            ThrowPythonError();
        }
    });
    // The last buffered bytes go out here, so that a failing write is raised.
    for (auto& wrapper : streamWrappers) {
        wrapper->Close();
    }
    return Py::None();
}

////////////////////////////////////////////////////////////////////////////////

} // namespace NZR::NPython
