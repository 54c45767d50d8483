#include "registry.h"
#include "group.h"
#include "key_hash.h"

#include <library/cpp/blockcodecs/core/codecs.h>
#include <util/generic/kexception.h>
#include <util/generic/singleton.h>
#include <util/stream/std.h>
#include <util/system/env.h>
#include <util/system/kassert.h>

#include <algorithm>
#include <atomic>
#include <bit>
#include <cstdlib>
#include <new>
#include <stdexcept>
#include <utility>
#include <vector>

using namespace NResource;

namespace {
// The store's codec, "zstd08_5" (defined below).
const NBlockCodecs::ICodec* GetCodec();

// The tables of the generated groups (group.h): every group puts its entries into the
// section kres_index, whose bounds the linker defines. A program without such groups
// leaves both null.
extern "C" [[gnu::weak]] const char __start_kres_index[];
extern "C" [[gnu::weak]] const char __stop_kres_index[];

// Resources that follow each other in registration order: consecutive entries of one
// generated group, or one resource registered on its own (Entries null).
struct TRun
{
    size_t First = 0; // the registration number of the run's first resource
    size_t Count = 0;
    const TGroupEntry* Entries = nullptr;
    const char* Keys = nullptr;
    const char* Values = nullptr;
    TStringBuf Key;
    TStringBuf Blob;

    TStringBuf KeyAt(size_t i) const noexcept
    {
        return Entries ? TStringBuf(Keys + Entries[i].KeyOffset, Entries[i].KeySize) : Key;
    }

    TStringBuf BlobAt(size_t i) const noexcept
    {
        return Entries ? TStringBuf(Values + Entries[i].ValueOffset, Entries[i].ValueSize) : Blob;
    }
};

// A slot of the key index: the key's hash and its registration number plus one (0: an
// empty slot).
struct TSlot
{
    uint32_t Hash;
    uint32_t Number;
};

// The registration list, kept as runs (entries never move, nothing is copied), and the
// key index: open addressing with linear probing over the registration numbers, at most
// half full. Both hold the same keys, each once, so the count sizes the index too.
class TStore final : public IStore
{
public:
    // The index is sized at once for the generated groups (at least as many keys as
    // their tables hold), so that it does not grow while they register.
    TStore()
    {
        const char* const start = __start_kres_index;
        const char* const stop = __stop_kres_index;
        const size_t expected = start && stop > start ? static_cast<size_t>(stop - start) / sizeof(TGroupEntry) : 0;
        Resize(Capacity(expected));
    }

    ~TStore() override
    {
        std::free(Slots_);
    }

    TStore(const TStore&) = delete;
    TStore& operator=(const TStore&) = delete;

    void Store(const TStringBuf key, const TStringBuf blob) override
    {
        Store(key, blob, KeyHash(key.data(), key.size()));
    }

    // Registers one resource. A key registered before with the same bytes changes
    // nothing; with other bytes the process ends.
    void Store(const TStringBuf key, const TStringBuf blob, uint32_t hash)
    {
        TSlot* slot = &Probe(key, hash);
        if (slot->Number) {
            size_t offset = 0;
            StoreAgain(key, RunOf(slot->Number - 1, &offset).BlobAt(offset), blob);
            return;
        }
        if ((Count_ + 1) * 2 > Mask_ + 1) {
            Reserve(Count_ + 1);
            slot = &Probe(key, hash);
        }
        K_VERIFY(Count_ < UINT32_MAX, "too many resources");
        Runs_.push_back(TRun{.First = Count_, .Count = 1, .Key = key, .Blob = blob});
        *slot = TSlot{hash, static_cast<uint32_t>(++Count_)};
    }

    // Store for every entry of a group, in a loop of its own: the index has room for
    // them all beforehand, and the last run grows while the entries come in order.
    void StoreGroup(const TGroupEntry* entries, size_t count, const char* keys, const char* values)
    {
        Reserve(Count_ + count);
        K_VERIFY(count < UINT32_MAX - Count_, "too many resources");
        TSlot* const slots = Slots_;
        const size_t mask = Mask_;
        size_t number = Count_;
        // The run that ends with the entry before, or null.
        TRun* run = nullptr;
        for (size_t i = 0; i < count; ++i) {
            const TGroupEntry& e = entries[i];
            size_t j = Home(e.KeyHash);
            bool registered = false;
            for (; slots[j].Number; j = (j + 1) & mask) {
                if (slots[j].Hash == e.KeyHash &&
                    IsKey(slots[j], TStringBuf(keys + e.KeyOffset, e.KeySize), TStringBuf(values + e.ValueOffset, e.ValueSize))) {
                    registered = true;
                    break;
                }
            }
            if (registered) {
                run = nullptr;
                continue;
            }
            if (run) {
                ++run->Count;
            } else {
                run = &Runs_.emplace_back(TRun{.First = number, .Count = 1, .Entries = &e, .Keys = keys, .Values = values, .Key = {}, .Blob = {}});
            }
            slots[j] = TSlot{e.KeyHash, static_cast<uint32_t>(++number)};
        }
        Count_ = number;
    }

    bool FindExact(const TStringBuf key, TString* out) const override
    {
        TStringBuf blob;
        if (FindBlob(key, &blob)) {
            // Decode into a temporary: *out changes only on success.
            *out = DecompressOrReport(key, blob);
            return true;
        }
        return false;
    }

    bool FindBlob(const TStringBuf key, TStringBuf* blob) const
    {
        const TSlot& slot = Probe(key, KeyHash(key.data(), key.size()));
        if (!slot.Number) {
            return false;
        }
        size_t offset = 0;
        *blob = RunOf(slot.Number - 1, &offset).BlobAt(offset);
        return true;
    }

    // Registration order: callers may rely on no order at all.
    void FindMatch(const TStringBuf prefix, IMatch& cb) const override
    {
        for (const TRun& run : Runs_) {
            for (size_t i = 0; i < run.Count; ++i) {
                const TStringBuf key = run.KeyAt(i);
                if (key.StartsWith(prefix)) {
                    const TResource res{key, DecompressOrReport(key, run.BlobAt(i))};
                    cb.OnFound(res);
                }
            }
        }
    }

    size_t Count() const noexcept override
    {
        return Count_;
    }

    TStringBuf KeyByIndex(size_t index) const override
    {
        if (index >= Count()) {
            throw std::out_of_range("deque");
        }
        size_t offset = 0;
        return RunOf(index, &offset).KeyAt(offset);
    }

private:
    // Whether slot (of the same hash) holds key; if so, checks blob as StoreAgain does.
    [[gnu::noinline]] bool IsKey(const TSlot& slot, const TStringBuf key, const TStringBuf blob) const
    {
        size_t offset = 0;
        const TRun& run = RunOf(slot.Number - 1, &offset);
        if (run.KeyAt(offset) != key) {
            return false;
        }
        StoreAgain(key, run.BlobAt(offset), blob);
        return true;
    }

    // A registered key again, value its blob: the same bytes are ignored, others end
    // the process.
    [[gnu::noinline]] static void StoreAgain(const TStringBuf key, const TStringBuf value, const TStringBuf blob)
    {
        if (value != blob) {
            Store(key, value, blob);
        }
    }

    // The failure report of a redefinition (it names the function Store).
    [[noreturn]] static void Store(const TStringBuf key, const TStringBuf value, const TStringBuf blob)
    {
        const size_t vsize = GetCodec()->DecompressedLength(value);
        const size_t dsize = GetCodec()->DecompressedLength(blob);
        if (vsize < 1000 && dsize < 1000 && vsize + dsize < 1000) {
            const TString vdata = Decompress(value);
            const TString ddata = Decompress(blob);
            K_VERIFY(false, "Redefinition of key %s:\n  old value: %s,\n  new value: %s.", Quote(key).c_str(), Quote(vdata).c_str(), Quote(ddata).c_str());
        }
        // Too long to show in full: the decoded lengths only. Each length is checked on
        // its own as well, so that a sum that wraps around cannot make the store try to
        // decompress huge values.
        K_VERIFY(false, "Redefinition of key %s, old size: %zu, new size: %zu.", Quote(key).c_str(), vsize, dsize);
        std::abort();
    }

    // The slot that holds key, or the empty slot where it would go.
    const TSlot& Probe(const TStringBuf key, uint32_t hash) const noexcept
    {
        for (size_t i = Home(hash);; i = (i + 1) & Mask_) {
            const TSlot& slot = Slots_[i];
            if (!slot.Number) {
                return slot;
            }
            if (slot.Hash == hash) {
                size_t offset = 0;
                if (RunOf(slot.Number - 1, &offset).KeyAt(offset) == key) {
                    return slot;
                }
            }
        }
    }

    TSlot& Probe(const TStringBuf key, uint32_t hash) noexcept
    {
        return const_cast<TSlot&>(std::as_const(*this).Probe(key, hash));
    }

    // The first slot to try: the top bits of the hash times a 32-bit golden ratio.
    size_t Home(uint32_t hash) const noexcept
    {
        return static_cast<uint32_t>(hash * 0x9E3779B9u) >> Shift_;
    }

    // The number of slots for n keys: a power of two, at least twice n.
    static size_t Capacity(size_t n) noexcept
    {
        size_t capacity = 16;
        while (capacity < 2 * n) {
            capacity *= 2;
        }
        return capacity;
    }

    void Reserve(size_t n)
    {
        if (Capacity(n) > Mask_ + 1) {
            Resize(Capacity(n));
        }
    }

    // Moves the index to capacity slots (a power of two). Fresh zeroed memory from
    // calloc: a large index comes straight from the kernel, already zero.
    void Resize(size_t capacity)
    {
        K_VERIFY(capacity <= (size_t(1) << 32), "resource index too large");
        auto* slots = static_cast<TSlot*>(std::calloc(capacity, sizeof(TSlot)));
        if (!slots) {
            throw std::bad_alloc();
        }
        TSlot* const old = Slots_;
        const size_t oldCapacity = old ? Mask_ + 1 : 0;
        Slots_ = slots;
        Mask_ = capacity - 1;
        Shift_ = 32 - static_cast<unsigned>(std::countr_zero(capacity));
        for (size_t i = 0; i < oldCapacity; ++i) {
            if (old[i].Number) {
                size_t j = Home(old[i].Hash);
                while (Slots_[j].Number) {
                    j = (j + 1) & Mask_;
                }
                Slots_[j] = old[i];
            }
        }
        std::free(old);
    }

    // The run that holds the resource registered number-th, and its place in the run.
    // The run found last is tried first: scans in registration order stay in one run.
    const TRun& RunOf(size_t number, size_t* offset) const noexcept
    {
        size_t r = LastRun_.load(std::memory_order_relaxed);
        if (r >= Runs_.size() || number < Runs_[r].First || number - Runs_[r].First >= Runs_[r].Count) {
            const auto it = std::upper_bound(Runs_.begin(), Runs_.end(), number, [](size_t n, const TRun& run) {
                return n < run.First;
            });
            r = static_cast<size_t>(it - Runs_.begin()) - 1;
            LastRun_.store(r, std::memory_order_relaxed);
        }
        *offset = number - Runs_[r].First;
        return Runs_[r];
    }

    static TString Quote(TStringBuf s)
    {
        return TString(s).Quote();
    }

    // Decodes a blob. A failure of the core exception type is reported on standard
    // error when RESOURCE_DECOMPRESS_DIAG is non-empty and rethrown as a plain
    // kexception with the same message; other errors pass through untouched.
    static TString DecompressOrReport(const TStringBuf key, const TStringBuf blob)
    {
        try {
            return Decompress(blob);
        } catch (const kexception& e) {
            if (!GetEnv("RESOURCE_DECOMPRESS_DIAG").empty()) {
                NPrivate::StdErrStream() << "Can't decompress resource " << key << Endl << e.what() << Endl;
            }
            throw kexception() << e.what();
        }
    }

    std::vector<TRun> Runs_;
    TSlot* Slots_ = nullptr;
    size_t Mask_ = 0;
    unsigned Shift_ = 32;
    size_t Count_ = 0;
    mutable std::atomic<size_t> LastRun_{0};
};

// Looked up once, on the first call; a lookup that throws is tried again next time.
const NBlockCodecs::ICodec* GetCodec()
{
    static const NBlockCodecs::ICodec* const codec = NBlockCodecs::Codec("zstd08_5");
    return codec;
}

uint64_t ReadLittleEndian(const char* data, size_t size) noexcept
{
    uint64_t value = 0;
    for (size_t i = size; i-- > 0;) {
        value = value << 8 | static_cast<unsigned char>(data[i]);
    }
    return value;
}

// A blob that the resource packer stored without compression (tools/py_embed/packer.cpp,
// RawFrame): the declared length, then one zstd frame with a single-segment header and
// an eight-byte content size equal to it, and raw blocks, the last one flagged, whose
// sizes add up to it and that end the blob. Its value is the blocks' bytes, as the codec
// decodes them; copying them leaves the codec, and the compression library with it,
// untouched (every start reads such values). Returns false for any other blob, and for
// a length above the codec registry's maximum: the codec decodes those, and reports the
// errors.
bool CopyRawFrame(const TStringBuf blob, TString* value)
{
    constexpr uint32_t Magic = 0xFD2FB528u;
    constexpr unsigned char SingleSegmentWithEightByteSize = 0xE0;
    constexpr size_t HeaderSize = 8 + 4 + 1 + 8;
    constexpr size_t BlockHeaderSize = 3;
    if (blob.size() < HeaderSize || ReadLittleEndian(blob.data() + 8, 4) != Magic ||
        static_cast<unsigned char>(blob[12]) != SingleSegmentWithEightByteSize) {
        return false;
    }
    const uint64_t length = ReadLittleEndian(blob.data(), 8);
    if (ReadLittleEndian(blob.data() + 13, 8) != length || length > NBlockCodecs::GetMaxPossibleDecompressedLength()) {
        return false;
    }
    // The blocks are checked before anything is copied.
    uint64_t total = 0;
    size_t pos = HeaderSize;
    for (bool last = false; !last;) {
        if (blob.size() - pos < BlockHeaderSize) {
            return false;
        }
        const uint64_t header = ReadLittleEndian(blob.data() + pos, BlockHeaderSize);
        const uint64_t size = header >> 3;
        last = header & 1;
        pos += BlockHeaderSize;
        if ((header >> 1 & 3) != 0 || size > blob.size() - pos) {
            return false;
        }
        pos += size;
        total += size;
    }
    if (pos != blob.size() || total != length) {
        return false;
    }
    TString out;
    out.reserve(length);
    for (pos = HeaderSize; pos < blob.size();) {
        const size_t size = ReadLittleEndian(blob.data() + pos, BlockHeaderSize) >> 3;
        out.append(blob.data() + pos + BlockHeaderSize, size);
        pos += BlockHeaderSize + size;
    }
    *value = std::move(out);
    return true;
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
    TString value;
    if (CopyRawFrame(blob, &value)) {
        return value;
    }
    return GetCodec()->Decode(blob);
}

TRegHelper::TRegHelper(const TStringBuf key, const TStringBuf blob)
{
    CommonStore()->Store(key, blob);
}

TRegHelper::TRegHelper(const TStringBuf key, const TStringBuf blob, uint32_t keyHash)
{
    SingletonWithPriority<TStore, 0>()->Store(key, blob, keyHash);
}

TGroupRegistration::TGroupRegistration(const TGroupEntry* entries, size_t count, const char* keys, const char* values)
{
    SingletonWithPriority<TStore, 0>()->StoreGroup(entries, count, keys, values);
}
