/*
 * Converts EWireType to and from its text names through fixed tables kept in two orders. Number to
 * name is an index into the number-ordered table, and Out takes that path too; name to number is a
 * binary search of the name-ordered one, which FromString wraps to turn a miss into an exception.
 * A new type needs a row in each table and a case in IsSimpleType.
 */
#include "public.h"

#include <tools/enum_parser/enum_serialization_runtime/enum_runtime.h>

#include <util/generic/kexception.h>
#include <util/system/kassert.h>

namespace NBrisk {

namespace {

////////////////////////////////////////////////////////////////////////////////

using TWireTypeDescription = NEnumSerializationRuntime::TEnumDescription<EWireType, int>;
using TPair = NEnumSerializationRuntime::TEnumStringPair<int>;

// By number: the direct lookup indexes this table.
constexpr TPair NamesByValue[] = {
    {0, "nothing"},
    {1, "int8"},
    {2, "int16"},
    {3, "int32"},
    {4, "int64"},
    {5, "int128"},
    {6, "uint8"},
    {7, "uint16"},
    {8, "uint32"},
    {9, "uint64"},
    {10, "uint128"},
    {11, "double"},
    {12, "boolean"},
    {13, "string32"},
    {14, "kson32"},
    {15, "tuple"},
    {16, "variant8"},
    {17, "variant16"},
    {18, "repeated_variant8"},
    {19, "repeated_variant16"},
};

// By name, bytewise: the binary search of FromString runs over this table.
constexpr TPair ValuesByName[] = {
    {12, "boolean"},
    {11, "double"},
    {5, "int128"},
    {2, "int16"},
    {3, "int32"},
    {4, "int64"},
    {1, "int8"},
    {14, "kson32"},
    {0, "nothing"},
    {19, "repeated_variant16"},
    {18, "repeated_variant8"},
    {13, "string32"},
    {15, "tuple"},
    {10, "uint128"},
    {7, "uint16"},
    {8, "uint32"},
    {9, "uint64"},
    {6, "uint8"},
    {17, "variant16"},
    {16, "variant8"},
};

// In number order as well, without the enum prefix, which WireTypeData passes separately: entry
// 14, Kson32, pairs with {14, "kson32"}.
constexpr TStringBuf CppNames[] = {
    "Nothing",
    "Int8",
    "Int16",
    "Int32",
    "Int64",
    "Int128",
    "Uint8",
    "Uint16",
    "Uint32",
    "Uint64",
    "Uint128",
    "Double",
    "Boolean",
    "String32",
    "Kson32",
    "Tuple",
    "Variant8",
    "Variant16",
    "RepeatedVariant8",
    "RepeatedVariant16",
};

const TWireTypeDescription::TInitializationData WireTypeData = {
    NamesByValue,
    ValuesByName,
    CppNames,
    "NBrisk::EWireType::",
    "NBrisk::EWireType",
};

////////////////////////////////////////////////////////////////////////////////

} // namespace

bool IsSimpleType(EWireType type)
{
    // There is no default label, so a number outside the enumeration drops out of the switch to
    // K_FAIL, and compiler switch warnings can point at an enumerator that has no case.
    switch (type) {
        case EWireType::Nothing:
        case EWireType::Int8:
        case EWireType::Int16:
        case EWireType::Int32:
        case EWireType::Int64:
        case EWireType::Int128:
        case EWireType::Uint8:
        case EWireType::Uint16:
        case EWireType::Uint32:
        case EWireType::Uint64:
        case EWireType::Uint128:
        case EWireType::Double:
        case EWireType::Boolean:
        case EWireType::String32:
        case EWireType::Kson32:
            return true;
        case EWireType::Tuple:
        case EWireType::Variant8:
        case EWireType::Variant16:
        case EWireType::RepeatedVariant8:
        case EWireType::RepeatedVariant16:
            return false;
    }
    K_FAIL("Unknown Brisk wire type");
}

TStringBuf ToStringBuf(EWireType type)
{
    // Indexing works because the numbers run from 0 to 19 without a gap: Variant8 is 16, and row
    // 16 holds "variant8".
    return TWireTypeDescription::ToStringBufDirect(type, WireTypeData);
}

} // namespace NBrisk

template <>
void Out<NBrisk::EWireType>(IOutputStream& out, TTypeTraits<NBrisk::EWireType>::TFuncParam value)
{
    out << NBrisk::ToStringBuf(value);
}

template <>
bool TryFromString<NBrisk::EWireType>(const char* data, size_t len, NBrisk::EWireType& result)
{
    // The search needs ValuesByName in byte order, not numeric order: "int128" precedes "int16"
    // because '2' is less than '6', and "int8" follows "int64". A misplaced row can leave a valid
    // name unfound.
    return NBrisk::TWireTypeDescription::TryFromStringSorted(TStringBuf(data, len), result, NBrisk::WireTypeData);
}

template <>
NBrisk::EWireType FromString<NBrisk::EWireType>(const char* data, size_t len)
{
    // Unset until the search succeeds, so only the success branch reads it.
    NBrisk::EWireType result;
    if (TryFromString<NBrisk::EWireType>(data, len, result)) {
        return result;
    }
    // The valid names in name order, the order FromString searches them in.
    kexception error = K_LOCATION + kexception();
    error << "Key '" << TStringBuf(data, len) << "' not found in enum " << NBrisk::WireTypeData.ClassName
          << ". Valid options are: ";
    bool first = true;
    for (const auto& pair : NBrisk::ValuesByName) {
        if (!first) {
            error << ", ";
        }
        first = false;
        error << '\'' << pair.Name << '\'';
    }
    // The trailing space counts: UnknownWireTypeError in the test helpers spells the message out
    // to that last character.
    error << ". ";
    throw error;
}
