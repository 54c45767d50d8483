#pragma once

// The Brisk wire types. A Brisk stream carries no type information of its own: the
// schema (brisk_schema.h), shared by writer and reader, decides the layout, and every
// schema node has one of these twenty wire types. The text names ("int64",
// "repeated_variant16", ...) are the types' serialised form: stream output, ToString and
// FromString<EWireType> use them.
//
//   ToString(EWireType::RepeatedVariant8)   -> "repeated_variant8"
//   FromString<EWireType>("kson32")          -> EWireType::Kson32
//   FromString<EWireType>("Kson32")          -> throws kexception "Key 'Kson32' not found
//                                               in enum NBrisk::EWireType. Valid options are: ..."
//
// Stateless and thread-safe.

#include <util/generic/strbuf.h>
#include <util/generic/typetraits.h>
#include <util/stream/output.h>
#include <util/string/cast.h>

#include <cstdint>

namespace NBrisk {

////////////////////////////////////////////////////////////////////////////////

enum class EWireType : int32_t
{
    // Simple types: leaves that carry one value.
    Nothing = 0,
    Int8 = 1,
    Int16 = 2,
    Int32 = 3,
    Int64 = 4,
    Int128 = 5, // named only: no reader or writer operation
    Uint8 = 6,
    Uint16 = 7,
    Uint32 = 8,
    Uint64 = 9,
    Uint128 = 10, // named only
    Double = 11,
    Boolean = 12,
    String32 = 13,
    Kson32 = 14,

    // Complex types: nodes with children.
    Tuple = 15,
    Variant8 = 16,
    Variant16 = 17,
    RepeatedVariant8 = 18,
    RepeatedVariant16 = 19,
};

// True for Nothing through Kson32, false for the five complex types. A value outside the
// enumeration is a fatal failure.
bool IsSimpleType(EWireType type);

// The text name without going through a stream.
TStringBuf ToStringBuf(EWireType type);

////////////////////////////////////////////////////////////////////////////////

} // namespace NBrisk

template <>
void Out<NBrisk::EWireType>(IOutputStream& out, TTypeTraits<NBrisk::EWireType>::TFuncParam value);

template <>
bool TryFromString<NBrisk::EWireType>(const char* data, size_t len, NBrisk::EWireType& result);

template <>
NBrisk::EWireType FromString<NBrisk::EWireType>(const char* data, size_t len);
