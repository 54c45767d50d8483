#pragma once

// TBriskMultiTableParser: a push parser of Brisk streams that mix rows of several tables.
// The caller hands it the stream in chunks of any size (Read) and ends it (Finish); the
// parser calls its consumer once per field with a column id the caller chose, so the
// consumer never looks at schemas.
//
// Stream: a sequence of rows, each
//   - the table index as a variant16 tag;
//   - the table's dense fields in order, an optional field preceded by a variant8 tag
//     (00 null, 01 value);
//   - if the table has sparse fields: pairs of (variant16 sparse index, bare value), closed
//     by FF FF (a row with no sparse value set holds just FF FF there);
//   - if the table has other columns: one kson32 value.
//
// Consumer operations (all called inside Read or Finish, on the caller's thread):
//   OnBeginRow(uint16_t tableIndex)            OnEndRow()
//   OnEntity(uint16_t columnId)                null optional field
//   OnInt64Scalar(int64_t, uint16_t)           OnUint64Scalar(uint64_t, uint16_t)
//   OnDoubleScalar(double, uint16_t)           OnBooleanScalar(bool, uint16_t)
//   OnStringScalar(TStringBuf, uint16_t)       OnKsonString(TStringBuf, uint16_t)
//   OnOtherColumns(TStringBuf)
// A TStringBuf is valid only during the call. A row's OnEndRow comes during the Read that
// supplies its last byte.
//
// Inside, the row loop is plain pull code over the unchecked parser and runs on a
// coroutine (a small pooled stack of 256 KiB, so consumers keep their stack use modest):
// each Read resumes it, and it suspends when it needs bytes that have not arrived.
// Failures (malformed stream, premature end, the consumer's own exceptions) come out of
// the Read or Finish during which they happened; after that, or after Finish, the parser
// refuses further calls. One thread at a time.

#include "schema_match.h"

#include <library/cpp/brisk/brisk.h>

#include <zr/zr/core/concurrency/coroutine_pipe.h>

#include <util/generic/strbuf.h>
#include <util/generic/string.h>

#include <cstdint>
#include <memory>
#include <vector>

namespace NZR::NBriskExt {

////////////////////////////////////////////////////////////////////////////////

// The column ids of one table, handed to the consumer with each value.
struct TBriskTableColumnIds
{
    // One per dense field, in field order.
    std::vector<uint16_t> DenseFieldColumnIds;
    // One per sparse field, in sparse-index order.
    std::vector<uint16_t> SparseFieldColumnIds;
};

template <class TConsumer>
class TBriskMultiTableParser
{
public:
    // The table index of a row is the position of its schema. Throws what
    // CreateTableDescriptionList throws; "Column %Qv cannot be represented with Brisk schema
    // %Qv" for a field without a simple wire type; "Column %Qv of Brisk wire type %Qlv
    // cannot be parsed: ..." for a simple type that has no consumer operation (nothing,
    // int8 to uint32, the 128-bit types). One TBriskTableColumnIds per schema, matching its
    // field counts (a mismatch is fatal). Reads no data.
    TBriskMultiTableParser(
        TConsumer* consumer,
        std::vector<NBrisk::TBriskSchemaPtr> schemas,
        const std::vector<TBriskTableColumnIds>& tablesColumnIds,
        const TString& rangeIndexColumnName,
        const TString& rowIndexColumnName);
    ~TBriskMultiTableParser();

    TBriskMultiTableParser(const TBriskMultiTableParser&) = delete;
    TBriskMultiTableParser& operator=(const TBriskMultiTableParser&) = delete;

    // Parses as far as the chunk allows; an empty chunk is ignored. The chunk needs to stay
    // valid only until Read returns.
    void Read(TStringBuf data);
    // Ends the stream; throws "Premature end of stream while parsing Brisk" when it ends
    // inside a row.
    void Finish();

    // Stream bytes consumed so far (0 before the first Read).
    uint64_t GetReadBytesCount() const;

private:
    class TImpl;

    enum class EState
    {
        Parsing,
        Finished,
        Failed,
    };

    const std::unique_ptr<TImpl> Impl_;
    // Destroyed before the implementation whose parser it feeds.
    NConcurrency::TCoroPipe Pipe_;
    EState State_ = EState::Parsing;

    void EnsureParsing() const;
};

////////////////////////////////////////////////////////////////////////////////

} // namespace NZR::NBriskExt

#define PARSER_INL_H_
#include "parser-inl.h"
#undef PARSER_INL_H_
