#include "registry.h"
#include "index_allocator.h"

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

using TIndex = THashMap<TStringBuf, TDescriptor*, THash<TStringBuf>, TEqualTo<TStringBuf>, NStoreIndex::TIndexAllocator<TDescriptor*>>;

// The registration list (a deque: appending never moves an entry) and the key index
// pointing into it. Invariant: both hold the same keys, each once.
class TStore final : public IStore
    , public TIndex
{
public:
    void Store(const TStringBuf key, const TStringBuf blob) override
    {
        // One hash of the key: the index entry is found or made (null) at once.
        TDescriptor*& entry = (*this)[key];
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
                erase(key);
                throw;
            }
            entry = &D_.back();
        }

        K_VERIFY(size() == Count(), "size mismatch");
    }

    bool FindExact(const TStringBuf key, TString* out) const override
    {
        if (TDescriptor* const* res = FindPtr(key)) {
            // Decode into a temporary: *out changes only on success.
            *out = DecompressOrReport(**res);
            return true;
        }
        return false;
    }

    void FindMatch(const TStringBuf prefix, IMatch& cb) const override
    {
        for (const auto& [key, descr] : *this) {
            if (key.StartsWith(prefix)) {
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

TString NResource::Decompress(const TStringBuf blob)
{
    return GetCodec()->Decode(blob);
}

TRegHelper::TRegHelper(const TStringBuf key, const TStringBuf blob)
{
    CommonStore()->Store(key, blob);
}
