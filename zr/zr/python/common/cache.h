#pragma once

// TPythonStringCache: the Python objects for byte strings (bytes, or str decoded with
// the cache's encoding, or a KsonStringProxy when the bytes do not decode), kept in a
// least-recently-used cache bounded by an estimate of the memory its entries keep
// alive (1 MiB), so that a repeated map key costs one lookup and yields the same
// object. Used under the interpreter lock by one owner.

#include "helpers.h"

#include <util/generic/strbuf.h>
#include <util/generic/string.h>

#include <cstdint>
#include <list>
#include <optional>
#include <string_view>
#include <unordered_map>

namespace NZR::NPython {

////////////////////////////////////////////////////////////////////////////////

//! Least-recently-used entries bounded by their total weight. Keys are hashed once
//! by the caller (Hash) and passed with their hash.
template <class TKey, class TValue>
class TSimpleLruCache
{
public:
    explicit TSimpleLruCache(uint64_t capacity)
        : Capacity_(capacity)
    { }

    static size_t Hash(const TKey& key) noexcept
    {
        return std::hash<std::string_view>()(std::string_view(key.data(), key.size()));
    }

    //! The value, made the most recently used; null when absent.
    TValue* Find(const TKey& key, size_t hash)
    {
        auto it = Map_.find(THashedKey{key, hash});
        if (it == Map_.end()) {
            return nullptr;
        }
        Order_.splice(Order_.begin(), Order_, it->second);
        return &it->second->Value;
    }

    TValue* Insert(const TKey& key, size_t hash, TValue value, uint64_t weight)
    {
        if (auto it = Map_.find(THashedKey{key, hash}); it != Map_.end()) {
            Weight_ -= it->second->Weight;
            Order_.erase(it->second);
            Map_.erase(it);
        }
        while (!Map_.empty() && Capacity_ < Weight_ + weight) {
            Pop();
        }
        Order_.push_front(TEntry{THashedKey{key, hash}, std::move(value), weight});
        auto [it, inserted] = Map_.emplace(Order_.front().Key, Order_.begin());
        ZR_VERIFY(inserted);
        Weight_ += weight;
        return &Order_.front().Value;
    }

    void Pop()
    {
        auto& entry = Order_.back();
        Weight_ -= entry.Weight;
        Map_.erase(entry.Key);
        Order_.pop_back();
    }

    size_t GetSize() const
    {
        return Map_.size();
    }

    uint64_t GetWeight() const
    {
        return Weight_;
    }

private:
    struct THashedKey
    {
        TKey Key;
        size_t Hash;

        bool operator==(const THashedKey& other) const
        {
            return Hash == other.Hash && Key == other.Key;
        }
    };

    struct TEntry
    {
        THashedKey Key;
        TValue Value;
        uint64_t Weight;
    };

    struct THasher
    {
        size_t operator()(const THashedKey& key) const noexcept
        {
            return key.Hash;
        }
    };

    const uint64_t Capacity_;
    uint64_t Weight_ = 0;
    std::list<TEntry> Order_;
    std::unordered_map<THashedKey, typename std::list<TEntry>::iterator, THasher> Map_;
};

class TPythonStringCache
{
public:
    static constexpr uint64_t Capacity = 1 << 20;

    TPythonStringCache(bool enable, std::optional<TString> encoding);

    //! A new reference to the object for those bytes.
    TPyRef GetPythonString(TStringBuf bytes);

    size_t GetSize() const
    {
        return Cache_.GetSize();
    }

private:
    struct TItem
    {
        TPyRef Bytes;
        TPyRef Decoded;
    };

    const bool Enable_;
    const std::optional<TString> Encoding_;
    const bool Utf8_;
    TSimpleLruCache<TStringBuf, TItem> Cache_;
    TPyRef StringProxyClass_;

    TPyRef BuildResult(const TItem& item) const;
};

////////////////////////////////////////////////////////////////////////////////

} // namespace NZR::NPython
