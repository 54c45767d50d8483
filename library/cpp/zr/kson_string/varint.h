#pragma once

// ZigZag mapping of signed integers and base-128 varints, as binary KSON encodes its
// lengths and integers: ZigZag maps 0, -1, 1, -2 to 0, 1, 2, 3; a varint holds 7 bits
// per byte, least significant group first, the high bit set on every byte but the last.
// Pure functions; thread-safe.

#include <cstdint>

class IOutputStream;

namespace NZR {

////////////////////////////////////////////////////////////////////////////////

//! The longest varint of a 64-bit value.
inline constexpr int MaxVarUint64Size = 10;
//! The longest varint of a 32-bit value.
inline constexpr int MaxVarUint32Size = 5;

inline constexpr uint32_t ZigZagEncode32(int32_t value) noexcept
{
    return (static_cast<uint32_t>(value) << 1) ^ static_cast<uint32_t>(value >> 31);
}

inline constexpr uint64_t ZigZagEncode64(int64_t value) noexcept
{
    return (static_cast<uint64_t>(value) << 1) ^ static_cast<uint64_t>(value >> 63);
}

inline constexpr int32_t ZigZagDecode32(uint32_t value) noexcept
{
    return static_cast<int32_t>((value >> 1) ^ (~(value & 1) + 1));
}

inline constexpr int64_t ZigZagDecode64(uint64_t value) noexcept
{
    return static_cast<int64_t>((value >> 1) ^ (~(value & 1) + 1));
}

//! Writes the varint of `value` at `buffer` (room for MaxVarUint64Size bytes) and
//! returns the number of bytes written.
inline int WriteVarUint64(char* buffer, uint64_t value) noexcept
{
    int count = 0;
    while (value >= 0x80) {
        buffer[count++] = static_cast<char>((value & 0x7f) | 0x80);
        value >>= 7;
    }
    buffer[count++] = static_cast<char>(value);
    return count;
}

//! Writes the varint of `value` to the stream, one byte per write; returns the count.
int WriteVarUint64(IOutputStream* output, uint64_t value);

////////////////////////////////////////////////////////////////////////////////

} // namespace NZR
