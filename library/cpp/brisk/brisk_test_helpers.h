#pragma once

// Helpers shared by the Brisk library's tests.

#include "brisk_schema.h"

#include <util/system/testing/source_lines.h>

#include <functional>
#include <string>

namespace NBrisk::NTesting {

////////////////////////////////////////////////////////////////////////////////

// The text names of the wire types, by number.
inline constexpr const char* WireTypeNames[] = {
    "nothing",
    "int8",
    "int16",
    "int32",
    "int64",
    "int128",
    "uint8",
    "uint16",
    "uint32",
    "uint64",
    "uint128",
    "double",
    "boolean",
    "string32",
    "kson32",
    "tuple",
    "variant8",
    "variant16",
    "repeated_variant8",
    "repeated_variant16",
};

// The text (line number masked) of the error FromString<EWireType> throws for `name`.
inline std::string UnknownWireTypeError(const std::string& name)
{
    return "library/cpp/brisk/public.cpp:N: Key '" + name +
        "' not found in enum NBrisk::EWireType. Valid options are: 'boolean', 'double', 'int128', 'int16', 'int32', "
        "'int64', 'int8', 'kson32', 'nothing', 'repeated_variant16', 'repeated_variant8', 'string32', 'tuple', "
        "'uint128', 'uint16', 'uint32', 'uint64', 'uint8', 'variant16', 'variant8'. ";
}

// The text of the TBriskException the action throws, line numbers masked; "no error" when
// it throws none.
inline std::string BriskErrorOf(const std::function<void()>& action)
{
    try {
        action();
    } catch (const TBriskException& e) {
        return ::NTesting::MaskSourceLines(e.what());
    }
    return "no error";
}

////////////////////////////////////////////////////////////////////////////////

} // namespace NBrisk::NTesting
