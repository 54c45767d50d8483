#pragma once

// TPythonBriskRecordBuilder: the consumer of the Brisk multi-table parser that turns
// rows into BriskRecord objects, queued first in, first out.
//
// The parser calls it on its coroutine, whose stack is small; so the callbacks only
// note each row's values natively (numbers, and string bytes copied into the row), and
// Python objects are made by BuildPending, which the iterator calls on its own stack
// after each Read or Finish. A value the record refuses ends the building there: the
// records before it stay queued, that row and the rows after it are dropped.

#include "schema.h"

#include <zr/zr/python/common/helpers.h>

#include <util/generic/strbuf.h>
#include <util/generic/string.h>

#include <cstdint>
#include <deque>
#include <optional>
#include <vector>

namespace NZR::NPython {

////////////////////////////////////////////////////////////////////////////////

//! One KSON value of the buffer as a Python object (maps as plain dicts).
Py::Object LoadKsonFromStringBuf(TStringBuf kson, const std::optional<TString>& encoding);

class TPythonBriskRecordBuilder
{
public:
    //! The schemas are BriskSchema objects, one per table.
    TPythonBriskRecordBuilder(std::vector<Py::Object> schemas, std::optional<TString> encoding);
    ~TPythonBriskRecordBuilder();

    void OnBeginRow(uint16_t tableIndex);
    void OnEndRow();
    void OnInt64Scalar(int64_t value, uint16_t columnId);
    void OnUint64Scalar(uint64_t value, uint16_t columnId);
    void OnDoubleScalar(double value, uint16_t columnId);
    void OnBooleanScalar(bool value, uint16_t columnId);
    void OnEntity(uint16_t columnId);
    void OnStringScalar(TStringBuf value, uint16_t columnId);
    void OnKsonString(TStringBuf value, uint16_t columnId);
    void OnOtherColumns(TStringBuf value);

    //! Makes the records of the rows finished so far; call it with the interpreter lock,
    //! off the parser's coroutine.
    void BuildPending();

    bool HasObject() const
    {
        return !Objects_.empty();
    }

    Py::Object ExtractObject();

private:
    enum class EValueKind : uint8_t
    {
        Int64,
        Uint64,
        Double,
        Boolean,
        Entity,
        String,
        Kson,
    };

    struct TValue
    {
        EValueKind Kind;
        uint16_t ColumnId;
        union
        {
            int64_t Int64;
            uint64_t Uint64;
            double Double;
            bool Boolean;
        };
        // String and Kson: the bytes in the row's Bytes.
        size_t Offset;
        size_t Length;
    };

    struct TPendingRow
    {
        uint16_t TableIndex = 0;
        std::vector<TValue> Values;
        TString Bytes;
        bool HasOtherColumns = false;
        size_t OtherColumnsOffset = 0;
        size_t OtherColumnsLength = 0;

        void Clear();
    };

    const std::vector<Py::Object> Schemas_;
    std::vector<TBriskSchemaPtr> NativeSchemas_;
    const std::optional<TString> Encoding_;
    const bool Utf8_;
    std::deque<Py::Object> Objects_;

    TPendingRow CurrentRow_;
    std::deque<TPendingRow> FinishedRows_;
    // Cleared rows kept for their capacity.
    std::vector<TPendingRow> FreeRows_;

    void AddValue(EValueKind kind, uint16_t columnId, TValue value);
    std::pair<size_t, size_t> AddBytes(TStringBuf bytes);
    Py::Object BuildRecord(const TPendingRow& row);
    PyObject* BuildString(TStringBuf bytes) const;
};

////////////////////////////////////////////////////////////////////////////////

} // namespace NZR::NPython
