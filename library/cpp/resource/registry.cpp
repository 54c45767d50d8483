#include "registry.h"
#include "index_allocator.h"
#include "key_hash.h"

#include <library/cpp/blockcodecs/core/codecs.h>
#include <util/generic/hash.h>
#include <util/generic/kexception.h>
#include <util/generic/singleton.h>
#include <util/stream/std.h>
#include <util/system/env.h>
#include <util/system/kassert.h>

#include <deque>
#include <stdexcept>
#include <utility>

using namespace NResource;

namespace {
// The store's codec, "zstd08_5" (defined below).
const NBlockCodecs::ICodec* GetCodec();

using TDescriptor = std::pair<TStringBuf, TStringBuf>; // (key, blob)

// A key of the index with its KeyHash, which generated registrations bring along.
struct TIndexKey
{
    TStringBuf Key;
    uint32_t Hash;

    TIndexKey(TStringBuf key, uint32_t hash) noexcept
        : Key(key)
        , Hash(hash)
    {
    }

    explicit TIndexKey(TStringBuf key) noexcept
        : TIndexKey(key, KeyHash(key.data(), key.size()))
    {
    }

    bool operator==(const TIndexKey& other) const noexcept
    {
        return Hash == other.Hash && Key == other.Key;
    }
};

struct TIndexKeyHash
{
    size_t operator()(const TIndexKey& key) const noexcept
    {
        return key.Hash;
    }
};

using TIndex = THashMap<TIndexKey, TDescriptor*, TIndexKeyHash, TEqualTo<TIndexKey>, NStoreIndex::TIndexAllocator<TDescriptor*>>;

// The tables of the generated registrations (tools/py_embed/packer.cpp): every group
// puts its entries, 20 bytes each, into the section kres_index, whose bounds the linker
// defines. A program without such groups leaves both null.
extern "C" [[gnu::weak]] const char __start_kres_index[];
extern "C" [[gnu::weak]] const char __stop_kres_index[];
constexpr size_t GeneratedEntrySize = 20;

// The registration list (a deque: appending never moves an entry) and the key index
// pointing into it. Invariant: both hold the same keys, each once.
class TStore final : public IStore
    , public TIndex
{
public:
    // The index is sized at once for the generated registrations (at least as many as
    // the keys they hold), so that it is not rebuilt, with every key hashed again, each
    // time it grows.
    TStore()
    {
        if (__start_kres_index && __stop_kres_index > __start_kres_index) {
            reserve(static_cast<size_t>(__stop_kres_index - __start_kres_index) / GeneratedEntrySize);
        }
    }

    void Store(const TStringBuf key, const TStringBuf blob) override
    {
        Store(TIndexKey(key), blob);
    }

    void Store(const TIndexKey indexKey, const TStringBuf blob)
    {
        const TStringBuf key = indexKey.Key;
        // One look-up: the index entry is found or made (null) at once.
        TDescriptor*& entry = (*this)[indexKey];
        if (entry) {
            const TStringBuf value = entry->second;
            if (value != blob) {
                const size_t vsize = GetCodec()->DecompressedLength(value);
                const size_t dsize = GetCodec()->DecompressedLength(blob);
                if (vsize < 1000 && dsize < 1000 && vsize + dsize < 1000) {
                    const TString vdata = Decompress(value);
                    const TString ddata = Decompress(blob);
                    K_VERIFY(false, "Redefinition of key %s:\n  old value: %s,\n  new value: %s.", Quote(key).c_str(), Quote(vdata).c_str(), Quote(ddata).c_str());
                } else {
                    // Too long to show in full: the decoded lengths only. Each
                    // length is checked on its own as well, so that a sum that wraps
                    // around cannot make the store try to decompress huge values.
                    K_VERIFY(false, "Redefinition of key %s, old size: %zu, new size: %zu.", Quote(key).c_str(), vsize, dsize);
                }
            }
        } else {
            try {
                D_.emplace_back(key, blob);
            } catch (...) {
                erase(indexKey);
                throw;
            }
            entry = &D_.back();
        }

        K_VERIFY(size() == Count(), "size mismatch");
    }

    bool FindExact(const TStringBuf key, TString* out) const override
    {
        if (TDescriptor* const* res = FindPtr(TIndexKey(key))) {
            // Decode into a temporary: *out changes only on success.
            *out = DecompressOrReport(**res);
            return true;
        }
        return false;
    }

    bool FindBlob(const TStringBuf key, TStringBuf* blob) const
    {
        if (TDescriptor* const* res = FindPtr(TIndexKey(key))) {
            *blob = (*res)->second;
            return true;
        }
        return false;
    }

    void FindMatch(const TStringBuf prefix, IMatch& cb) const override
    {
        for (const auto& [key, descr] : *this) {
            if (key.Key.StartsWith(prefix)) {
                const TResource res{descr->first, DecompressOrReport(*descr)};
                cb.OnFound(res);
            }
        }
    }

    size_t Count() const noexcept override
    {
        return D_.size();
    }

    TStringBuf KeyByIndex(size_t index) const override
    {
        if (index >= D_.size()) {
            throw std::out_of_range("deque");
        }
        return D_[index].first;
    }

private:
    static TString Quote(TStringBuf s)
    {
        return TString(s).Quote();
    }

    // Decodes a blob. A failure of the core exception type is reported on standard
    // error when RESOURCE_DECOMPRESS_DIAG is non-empty and rethrown as a plain
    // kexception with the same message; other errors pass through untouched.
    static TString DecompressOrReport(const TDescriptor& d)
    {
        try {
            return Decompress(d.second);
        } catch (const kexception& e) {
            if (!GetEnv("RESOURCE_DECOMPRESS_DIAG").empty()) {
                NPrivate::StdErrStream() << "Can't decompress resource " << d.first << Endl << e.what() << Endl;
            }
            throw kexception() << e.what();
        }
    }

    std::deque<TDescriptor> D_;
};

// Looked up once, on the first call; a lookup that throws is tried again next time.
const NBlockCodecs::ICodec* GetCodec()
{
    static const NBlockCodecs::ICodec* const codec = NBlockCodecs::Codec("zstd08_5");
    return codec;
}
}

IStore::~IStore() = default;

IStore* NResource::CommonStore()
{
    return SingletonWithPriority<TStore, 0>();
}

bool NResource::FindBlob(const TStringBuf key, TStringBuf* blob)
{
    return SingletonWithPriority<TStore, 0>()->FindBlob(key, blob);
}

TString NResource::Decompress(const TStringBuf blob)
{
    return GetCodec()->Decode(blob);
}

TRegHelper::TRegHelper(const TStringBuf key, const TStringBuf blob)
{
    CommonStore()->Store(key, blob);
}

TRegHelper::TRegHelper(const TStringBuf key, const TStringBuf blob, uint32_t keyHash)
{
    SingletonWithPriority<TStore, 0>()->Store(TIndexKey(key, keyHash), blob);
}
