/*
 * Classifies a byte as whitespace through a table built at compile time.
 */
#include "is_space.h"

#include <array>

namespace NZR {

////////////////////////////////////////////////////////////////////////////////

namespace {

constexpr std::array<bool, 256> SpaceTable = [] {
    std::array<bool, 256> table{};
    for (unsigned char c : {'\t', '\n', '\v', '\f', '\r', ' '}) {
        table[c] = true;
    }
    return table;
}();

} // namespace

bool IsSpace(char c) noexcept
{
    // The cast keeps negative chars in range: -1 becomes index 255.
    return SpaceTable[static_cast<unsigned char>(c)];
}

} // namespace NZR
