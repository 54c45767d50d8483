/*
 * Decides which wire types the parser can deliver and raises its errors, for use by the parser
 * template. Each thrower formats one failure and never returns.
 */
#include "parser.h"

namespace NZR::NBriskExt::NDetail {

using namespace NBrisk;

////////////////////////////////////////////////////////////////////////////////

void ValidateParsedWireType(const TFieldDescription& field, EWireType wireType)
{
    // This list has to match the switch in ParseField: a type added only here would pass
    // construction and abort on its first value.
    switch (wireType) {
        case EWireType::Int64:
        case EWireType::Uint64:
        case EWireType::Double:
        case EWireType::Boolean:
        case EWireType::String32:
        case EWireType::Kson32:
            return;
        default:
            THROW_ERROR_EXCEPTION(
                "Column %Qv of Brisk wire type %Qlv cannot be parsed: supported types are int64, uint64, double, "
                "boolean, string32 and kson32",
                field.Name,
                wireType);
    }
}

void ThrowUnknownTableIndex(uint16_t tag)
{
    // The tag goes into an attribute, so the message is the same for every bad index and code that
    // needs the number reads "tag".
    throw TErrorException() <<= TError("Unknown table index varint16 tag") << TErrorAttribute("tag", tag);
}

void ThrowBadVariant8Tag(uint8_t tag, const TString& fieldName)
{
    // A number, not a character.
    THROW_ERROR_EXCEPTION(
        "Found bad variant8 tag %Qv when parsing optional field %Qv",
        static_cast<unsigned int>(tag),
        fieldName);
}

void ThrowBadSparseFieldIndex(uint16_t index, size_t sparseFieldCount)
{
    // The index is out of range when it equals the count: with one sparse field only 0 is valid.
    THROW_ERROR_EXCEPTION(
        "Bad sparse field index %Qv, total sparse field count %Qv",
        static_cast<unsigned int>(index),
        sparseFieldCount);
}

void ThrowParsingEnded()
{
    THROW_ERROR_EXCEPTION("Brisk stream has already been finished or has failed; no more data can be parsed");
}

////////////////////////////////////////////////////////////////////////////////

} // namespace NZR::NBriskExt::NDetail
