/*
 * A node tree is walked recursively and streamed into a msgpack buffer, each container's header
 * being followed by its children.
 */
#pragma once

// The benchmark documents (kson_docs.h) in msgpack-c's form: a node packed with the
// same types (nil, bool, int64/uint64, double, str, array, map with str keys).

#define MSGPACK_NO_BOOST
#include <msgpack.hpp>

#include "kson_docs.h"

namespace NKsonBench {

inline void PackNode(msgpack::packer<msgpack::sbuffer>* packer, const TNode& node)
{
    std::visit([&](const auto& value) {
        using T = std::decay_t<decltype(value)>;
        if constexpr (std::is_same_v<T, std::monostate>) {
            packer->pack_nil();
        } else if constexpr (std::is_same_v<T, bool>) {
            packer->pack(value);
        } else if constexpr (std::is_same_v<T, int64_t> || std::is_same_v<T, uint64_t> || std::is_same_v<T, double>) {
            // The packer picks the shortest integer encoding, so a non-negative int64_t reaches a
            // reader as a positive integer, its signed type lost.
            packer->pack(value);
        } else if constexpr (std::is_same_v<T, std::string>) {
            packer->pack_str(value.size());
            packer->pack_str_body(value.data(), value.size());
        } else if constexpr (std::is_same_v<T, TList>) {
            // Containers have no end marker, so exactly as many items must follow as the header
            // announces.
            packer->pack_array(value.size());
            for (const auto& item : value) {
                PackNode(packer, *item);
            }
        } else {
            packer->pack_map(value.size());
            for (const auto& [key, item] : value) {
                packer->pack_str(key.size());
                packer->pack_str_body(key.data(), key.size());
                PackNode(packer, *item);
            }
        }
    },
        node.Value);
}

} // namespace NKsonBench
