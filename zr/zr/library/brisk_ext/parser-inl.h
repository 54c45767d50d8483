/*
 * Turns a chunked byte stream into consumer calls, one for each field value or null. The
 * constructor flattens the schemas into per-table field lists, and the pipe runs DoParse over
 * them, pulling tags and values and handing each value on with its column id. Read and Finish feed
 * that pipe after checking a state that leaves Parsing for good once a call throws or Finish
 * succeeds. Unusable fields are refused during construction, while an empty schema list is noticed
 * only when DoParse starts.
 */
#ifndef PARSER_INL_H_
#error "Direct inclusion of this file is not allowed, include parser.h"
// For the sake of sane code completion.
#include "parser.h"
#endif

#include <library/cpp/zr/misc/assert.h>
#include <zr/zr/core/misc/error.h>

#include <util/system/compiler.h>

#include <optional>
#include <utility>

namespace NZR::NBriskExt {

////////////////////////////////////////////////////////////////////////////////

namespace NDetail {

// Throws unless the parser can deliver values of this simplified wire type.
void ValidateParsedWireType(const TFieldDescription& field, NBrisk::EWireType wireType);

// These throwers are not templates, so the message formatting is compiled once and not again for
// each consumer type.
[[noreturn]] void ThrowUnknownTableIndex(uint16_t tag);
[[noreturn]] void ThrowBadVariant8Tag(uint8_t tag, const TString& fieldName);
[[noreturn]] void ThrowBadSparseFieldIndex(uint16_t index, size_t sparseFieldCount);
[[noreturn]] void ThrowParsingEnded();

} // namespace NDetail

////////////////////////////////////////////////////////////////////////////////

template <class TConsumer>
class TBriskMultiTableParser<TConsumer>::TImpl
{
public:
    // The consumer is kept as a bare pointer and has to outlive the parsing. The column ids are
    // copied into the field lists, so tablesColumnIds is needed only during construction.
    TImpl(
        TConsumer* consumer,
        std::vector<NBrisk::TBriskSchemaPtr> schemas,
        const std::vector<TBriskTableColumnIds>& tablesColumnIds,
        const TString& rangeIndexColumnName,
        const TString& rowIndexColumnName)
        : Consumer_(consumer)
        , BriskSchemaList_(std::move(schemas))
    {
        // Uses the member, because the schemas parameter has already been moved from.
        const auto genericTableDescriptions =
            CreateTableDescriptionList(BriskSchemaList_, rangeIndexColumnName, rowIndexColumnName);
        // This check and the two size checks in the loop guard the plain indexing of the id
        // vectors, which has no bounds check of its own.
        ZR_VERIFY(tablesColumnIds.size() == genericTableDescriptions.size());
        TableDescriptions_.reserve(genericTableDescriptions.size());
        for (size_t tableIndex = 0; tableIndex < genericTableDescriptions.size(); ++tableIndex) {
            const auto& description = genericTableDescriptions[tableIndex];
            auto& table = TableDescriptions_.emplace_back();
            table.HasOtherColumns = description.HasOtherColumns;

            ZR_VERIFY(
                tablesColumnIds[tableIndex].DenseFieldColumnIds.size() ==
                genericTableDescriptions[tableIndex].DenseFieldDescriptionList.size());
            for (size_t index = 0; index < description.DenseFieldDescriptionList.size(); ++index) {
                const auto& field = description.DenseFieldDescriptionList[index];
                table.DenseFields.push_back(
                    MakeField(field, tablesColumnIds[tableIndex].DenseFieldColumnIds[index], field.IsRequired()));
            }

            ZR_VERIFY(
                tablesColumnIds[tableIndex].SparseFieldColumnIds.size() ==
                genericTableDescriptions[tableIndex].SparseFieldDescriptionList.size());
            for (size_t index = 0; index < description.SparseFieldDescriptionList.size(); ++index) {
                const auto& field = description.SparseFieldDescriptionList[index];
                // A sparse value counts as required even if its schema is optional: the index in
                // the stream already says that the value is there, so no variant8 tag precedes it.
                // An optional double at sparse index 2 is read as 02 00 and then eight bytes of
                // double.
                table.SparseFields.push_back(
                    MakeField(field, tablesColumnIds[tableIndex].SparseFieldColumnIds[index], /*required*/ true));
            }
        }
    }

    // The row loop; runs on the pipe's coroutine until the input ends between two rows.
    void DoParse(IZeroCopyInput* input)
    {
        // With no tables the variant16 factory refuses: no stream can be read.
        const auto streamSchema = NBrisk::CreateVariant16Schema(BriskSchemaList_);
        // The parser needs the pipe's input, which exists only once the coroutine runs, so it is
        // created here and not in the constructor.
        Parser_.emplace(streamSchema, input);
        auto& parser = *Parser_;

        // The one place where the end of input is normal. Running out of bytes in any parse call
        // below means that the stream ended inside a row.
        while (parser.HasMoreData()) {
            const uint16_t tableIndex = parser.ParseVariant16Tag();
            // With three tables the tags 0 to 2 pass. A stray end-of-sequence tag also lands here,
            // since it reads as 65535.
            if (tableIndex >= TableDescriptions_.size()) {
                NDetail::ThrowUnknownTableIndex(tableIndex);
            }
            const auto& table = TableDescriptions_[tableIndex];

            // Called before any field is read, so a row that fails later leaves an OnBeginRow
            // without its OnEndRow.
            Consumer_->OnBeginRow(tableIndex);
            for (const auto& field : table.DenseFields) {
                ParseField(parser, field);
            }
            // A table without sparse fields has no terminator in the stream; looking for one would
            // swallow the bytes that follow, such as the next row's table tag.
            if (!table.SparseFields.empty()) {
                while (true) {
                    const uint16_t index = parser.ParseVariant16Tag();
                    // Has to come before the range check, which would otherwise report the
                    // terminator as a bad index.
                    if (index == NBrisk::EndOfSequenceTag16) {
                        break;
                    }
                    if (index >= table.SparseFields.size()) {
                        NDetail::ThrowBadSparseFieldIndex(index, table.SparseFields.size());
                    }
                    // Order and repetition are not checked: pairs reach the consumer as they come,
                    // and an index given twice produces two calls.
                    ParseField(parser, table.SparseFields[index]);
                }
            }
            if (table.HasOtherColumns) {
                Consumer_->OnOtherColumns(parser.ParseKson32());
            }
            // Comes before the loop asks for more data, so the row is closed without waiting for
            // the next chunk.
            Consumer_->OnEndRow();
        }
    }

    uint64_t GetReadBytesCount() const
    {
        return Parser_ ? Parser_->GetReadBytesCount() : 0;
    }

private:
    // What ParseField needs for one value, worked out once at construction so that the row loop
    // never touches a schema.
    struct TField
    {
        TString Name;
        NBrisk::EWireType WireType;
        uint16_t ColumnId;
        // False: each value is preceded by a variant8 tag.
        bool Required;
    };

    struct TTableDescription
    {
        std::vector<TField> DenseFields;
        // The position is the sparse index.
        std::vector<TField> SparseFields;
        bool HasOtherColumns = false;
    };

    TConsumer* const Consumer_;
    // Kept after construction because DoParse builds the stream schema from it.
    const std::vector<NBrisk::TBriskSchemaPtr> BriskSchemaList_;
    // Empty until DoParse starts.
    std::optional<NBrisk::TUncheckedBriskParser> Parser_;
    std::vector<TTableDescription> TableDescriptions_;

    // Narrows in two steps: ValidatedSimplify refuses a field without a simple wire type, then
    // ValidateParsedWireType refuses simple types that have no consumer call. ParseField's switch
    // relies on both.
    static TField MakeField(const TFieldDescription& description, uint16_t columnId, bool required)
    {
        const auto wireType = description.ValidatedSimplify();
        NDetail::ValidateParsedWireType(description, wireType);
        return TField{description.Name, wireType, columnId, required};
    }

    K_FORCE_INLINE void ParseField(NBrisk::TUncheckedBriskParser& parser, const TField& field)
    {
        if (!field.Required) {
            const uint8_t tag = parser.ParseVariant8Tag();
            if (tag == 0) {
                // A null has no value bytes, so the field ends with its tag.
                Consumer_->OnEntity(field.ColumnId);
                return;
            }
            if (tag != 1) {
                NDetail::ThrowBadVariant8Tag(tag, field.Name);
            }
        }
        switch (field.WireType) {
            case NBrisk::EWireType::Int64:
                Consumer_->OnInt64Scalar(parser.ParseInt64(), field.ColumnId);
                break;
            case NBrisk::EWireType::Uint64:
                Consumer_->OnUint64Scalar(parser.ParseUint64(), field.ColumnId);
                break;
            case NBrisk::EWireType::Double:
                Consumer_->OnDoubleScalar(parser.ParseDouble(), field.ColumnId);
                break;
            case NBrisk::EWireType::Boolean:
                Consumer_->OnBooleanScalar(parser.ParseBoolean(), field.ColumnId);
                break;
            case NBrisk::EWireType::String32:
                Consumer_->OnStringScalar(parser.ParseString32(), field.ColumnId);
                break;
            case NBrisk::EWireType::Kson32:
                Consumer_->OnKsonString(parser.ParseKson32(), field.ColumnId);
                break;
            default:
                // Refused at construction (ValidateParsedWireType).
                ZR_ABORT();
        }
    }
};

////////////////////////////////////////////////////////////////////////////////

template <class TConsumer>
TBriskMultiTableParser<TConsumer>::TBriskMultiTableParser(
    TConsumer* consumer,
    std::vector<NBrisk::TBriskSchemaPtr> schemas,
    const std::vector<TBriskTableColumnIds>& tablesColumnIds,
    const TString& rangeIndexColumnName,
    const TString& rowIndexColumnName)
    : Impl_(std::make_unique<TImpl>(consumer, std::move(schemas), tablesColumnIds, rangeIndexColumnName, rowIndexColumnName))
    , Pipe_([impl = Impl_.get()](IZeroCopyInput* input) { impl->DoParse(input); })
{ }

template <class TConsumer>
TBriskMultiTableParser<TConsumer>::~TBriskMultiTableParser() = default;

template <class TConsumer>
void TBriskMultiTableParser<TConsumer>::Read(TStringBuf data)
{
    // Stays outside the try block, so a refused call on a finished parser does not turn its state
    // into Failed.
    EnsureParsing();
    try {
        Pipe_.Feed(data);
    } catch (...) {
        // An exception ends the row loop in the middle of its work, so the state must block any
        // later attempt to feed it.
        State_ = EState::Failed;
        throw;
    }
}

template <class TConsumer>
void TBriskMultiTableParser<TConsumer>::Finish()
{
    EnsureParsing();
    try {
        Pipe_.Finish();
    } catch (...) {
        State_ = EState::Failed;
        throw;
    }
    State_ = EState::Finished;
}

template <class TConsumer>
uint64_t TBriskMultiTableParser<TConsumer>::GetReadBytesCount() const
{
    // Does not check the state, so the count can still be asked for after Finish or a failure.
    return Impl_->GetReadBytesCount();
}

template <class TConsumer>
void TBriskMultiTableParser<TConsumer>::EnsureParsing() const
{
    if (State_ != EState::Parsing) {
        NDetail::ThrowParsingEnded();
    }
}

////////////////////////////////////////////////////////////////////////////////

} // namespace NZR::NBriskExt
