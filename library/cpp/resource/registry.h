#pragma once

// The process-wide resource store: named, compressed data files that generated code
// registers before main, one TRegHelper per resource:
//
//   static const NResource::TRegHelper REG_1("PY_MAIN", TStringBuf(blob, blobLen));
//
// Keys and blobs are views into the executable's static data; the store never copies
// or frees them. A blob is what the block codec "zstd08_5" writes: an 8-byte
// little-endian decoded length, then one zstd frame. Registration runs on the start-up
// thread only and takes no lock; afterwards the store is read-only and every lookup
// may run from any number of threads at once.

#include <util/generic/strbuf.h>
#include <util/generic/string.h>

#include <cstddef>
#include <cstdint>

namespace NResource {
// One prefix match: the whole registered key and the decompressed value.
struct TResource
{
    TStringBuf Key;
    TString Value;
};

// The callback of a prefix match.
class IMatch
{
public:
    virtual void OnFound(const TResource& res) = 0;

protected:
    ~IMatch() = default;
};

class IStore
{
public:
    // Registers one resource. The same key with identical bytes again is ignored;
    // with different bytes the process ends with a fatal failure report.
    virtual void Store(const TStringBuf key, const TStringBuf blob) = 0;
    // True and the decompressed value in *out when the key is registered; false and
    // *out untouched otherwise. Decompression errors are rethrown as kexception.
    virtual bool FindExact(const TStringBuf key, TString* out) const = 0;
    // Calls cb.OnFound for every key that begins with prefix, in no fixed order.
    virtual void FindMatch(const TStringBuf prefix, IMatch& cb) const = 0;
    // The number of distinct keys.
    virtual size_t Count() const noexcept = 0;
    // The key first registered index-th (from 0); std::out_of_range beyond Count().
    virtual TStringBuf KeyByIndex(size_t index) const = 0;
    virtual ~IStore();
};

// The process-wide store, created on first use (destroyed at exit, priority 0).
IStore* CommonStore();

// Decodes one stored blob with the store's codec.
TString Decompress(const TStringBuf blob);

// The stored blob of key (a view of static data, not decoded) in *blob; false and
// *blob untouched when the key is absent. For readers that can use the stored form
// as it is, such as a value stored without compression.
bool FindBlob(const TStringBuf key, TStringBuf* blob);

// Constructing one registers one resource in CommonStore(). keyHash, when given, is
// KeyHash(key) (key_hash.h), computed when the registration was generated.
struct TRegHelper
{
    TRegHelper(const TStringBuf key, const TStringBuf blob);
    TRegHelper(const TStringBuf key, const TStringBuf blob, uint32_t keyHash);
};
}
