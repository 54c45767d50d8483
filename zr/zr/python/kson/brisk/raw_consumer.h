/*
 * Lets the raw iterator use the parser purely to find row boundaries. For each row the parser
 * reports the table index, which is checked, then the values, which are ignored, and then the end
 * of the row, where the callback can cut the row's bytes out of the stream.
 */
#pragma once

// TPythonBriskRawRecordBuilder: the consumer of the raw iterator's parser; it looks at
// no value and runs its callback at the end of every row.

#include <zr/zr/core/misc/error.h>

#include <util/generic/strbuf.h>

#include <cstdint>
#include <functional>

namespace NZR::NPython {

////////////////////////////////////////////////////////////////////////////////

class TPythonBriskRawRecordBuilder
{
public:
    TPythonBriskRawRecordBuilder(uint64_t schemaCount, std::function<void()> rowCallback)
        : SchemaCount_(schemaCount)
        , RowCallback_(std::move(rowCallback))
    { }

    void OnBeginRow(uint16_t tableIndex)
    {
        // With two schemas the indexes 0 and 1 pass and 2 throws.
        if (tableIndex >= SchemaCount_) {
            THROW_ERROR_EXCEPTION("Invalid schema index")
                << TErrorAttribute("schema_index", tableIndex)
                << TErrorAttribute("schema_count", SchemaCount_);
        }
    }

    void OnEndRow()
    {
        // Runs synchronously inside the parser's call, so the callback sees the parser's position
        // at this row's end, and what it throws goes back through the parser.
        RowCallback_();
    }

    void OnStringScalar(TStringBuf, uint16_t)
    { }
    void OnInt64Scalar(int64_t, uint16_t)
    { }
    void OnUint64Scalar(uint64_t, uint16_t)
    { }
    void OnDoubleScalar(double, uint16_t)
    { }
    void OnBooleanScalar(bool, uint16_t)
    { }
    void OnEntity(uint16_t)
    { }
    void OnKsonString(TStringBuf, uint16_t)
    { }
    void OnOtherColumns(TStringBuf)
    { }

private:
    const uint64_t SchemaCount_;
    const std::function<void()> RowCallback_;
};

////////////////////////////////////////////////////////////////////////////////

} // namespace NZR::NPython
