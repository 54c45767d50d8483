#pragma once

// Varints: little-endian base 128, seven bits per byte, the high bit telling that
// another byte follows; at most 5 bytes for 32-bit and 10 for 64-bit values.
// ZigZag maps signed to unsigned values: 0, -1, 1, -2 become 0, 1, 2, 3.

#include <cstddef>
#include <cstdint>
#include <type_traits>

namespace NKsonPull::NDetail {

namespace NZigZag {

template <class TSigned>
constexpr std::make_unsigned_t<TSigned> encode(TSigned value) noexcept
{
    using TUnsigned = std::make_unsigned_t<TSigned>;
    return (static_cast<TUnsigned>(value) << 1) ^ static_cast<TUnsigned>(value >> (sizeof(TSigned) * 8 - 1));
}

template <class TUnsigned>
constexpr std::make_signed_t<TUnsigned> decode(TUnsigned value) noexcept
{
    return static_cast<std::make_signed_t<TUnsigned>>((value >> 1) ^ (~(value & 1) + 1));
}

} // namespace NZigZag

namespace NVarInt {

template <class T>
constexpr size_t max_size = sizeof(T) == 4 ? 5 : 10;

// Encodes value into out (room for max_size<T> bytes); returns the length.
template <class T>
size_t write(T value, uint8_t* out) noexcept
{
    using TUnsigned = std::make_unsigned_t<T>;
    auto rest = static_cast<TUnsigned>(value);
    size_t length = 0;
    while (rest >= 0x80) {
        out[length++] = static_cast<uint8_t>(rest | 0x80);
        rest >>= 7;
    }
    out[length++] = static_cast<uint8_t>(rest);
    return length;
}

} // namespace NVarInt
} // namespace NKsonPull::NDetail
