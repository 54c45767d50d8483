#pragma once

// Integer mixing functions (Thomas Wang's 32- and 64-bit hashes) and the hash
// combination used by the hash containers. Pure constexpr functions.

#include <cstddef>
#include <cstdint>
#include <type_traits>

constexpr uint32_t IntHashImpl(uint32_t key) noexcept
{
    key += ~(key << 15);
    key ^= (key >> 10);
    key += (key << 3);
    key ^= (key >> 6);
    key += ~(key << 11);
    key ^= (key >> 16);
    return key;
}

constexpr uint64_t IntHashImpl(uint64_t key) noexcept
{
    key += ~(key << 32);
    key ^= (key >> 22);
    key += ~(key << 13);
    key ^= (key >> 8);
    key += (key << 3);
    key ^= (key >> 15);
    key += ~(key << 27);
    key ^= (key >> 31);
    return key;
}

// The mixer of T's width: 32-bit for types of up to 4 bytes, 64-bit for 8-byte types.
template <class T>
    requires std::is_integral_v<T>
constexpr auto IntHash(T t) noexcept
{
    if constexpr (sizeof(T) <= 4) {
        return IntHashImpl(static_cast<uint32_t>(static_cast<std::make_unsigned_t<T>>(t)));
    } else {
        return IntHashImpl(static_cast<uint64_t>(t));
    }
}

// Enumerations through the 32-bit mixer of their value, pointers through the 64-bit
// mixer of their address, integers through the mixer of their width.
template <class T>
constexpr size_t NumericHash(T t) noexcept
{
    if constexpr (std::is_pointer_v<T>) {
        return IntHashImpl(static_cast<uint64_t>(reinterpret_cast<uintptr_t>(t)));
    } else if constexpr (std::is_enum_v<T>) {
        return IntHashImpl(static_cast<uint32_t>(static_cast<std::underlying_type_t<T>>(t)));
    } else {
        return IntHash(t);
    }
}

// b XOR the 64-bit IntHash of a.
constexpr size_t CombineHashes(size_t a, size_t b) noexcept
{
    return b ^ IntHashImpl(static_cast<uint64_t>(a));
}
