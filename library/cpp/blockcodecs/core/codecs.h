#pragma once

// Block codecs: named objects that turn one whole in-memory block into another in a
// single call, and the process-wide registry that names them.
//
//   const NBlockCodecs::ICodec* c = NBlockCodecs::Codec("zstd08_5");
//   TString packed = c->Encode(data);
//   TString plain = c->Decode(packed);
//
// Codecs are registered by the families' static initialisers before main and looked up
// afterwards; after start-up the registry is only read, so lookups need no lock. Codecs
// are immutable: one codec object serves any number of threads at once.

#include <util/generic/ptr.h>
#include <util/generic/strbuf.h>
#include <util/generic/string.h>

#include <cstddef>

namespace NBlockCodecs {
// A read-only view of one block.
using TData = TStringBuf;

class ICodec
{
public:
    virtual ~ICodec();

    // The length `in` decodes to.
    virtual size_t DecompressedLength(const TData& in) const = 0;
    // An upper bound of the encoded length of `in`.
    virtual size_t MaxCompressedLength(const TData& in) const = 0;
    // Encodes `in` into `out`, which has room for MaxCompressedLength(in) bytes;
    // returns the bytes written.
    virtual size_t Compress(const TData& in, void* out) const = 0;
    // Decodes `in` into `out`, which has room for DecompressedLength(in) bytes;
    // returns the bytes written.
    virtual size_t Decompress(const TData& in, void* out) const = 0;
    // The registered name; valid as long as the codec lives.
    virtual TStringBuf Name() const noexcept = 0;

    // DecompressedLength(in), refused (kexception) above the registry's maximum.
    size_t GetDecompressedLength(const TData& in) const;

    // Decodes `in` into `out`, replacing its content; sized once from the declared length.
    void Decode(const TData& in, TString& out) const;
    TString Decode(const TData& in) const;

    // Encodes `in` into `out`, replacing its content.
    void Encode(const TData& in, TString& out) const;
    TString Encode(const TData& in) const;
};

using TCodecPtr = THolder<ICodec>;

// The identity codec, registered as "null".
class TNullCodec : public ICodec
{
public:
    size_t DecompressedLength(const TData& in) const override;
    size_t MaxCompressedLength(const TData& in) const override;
    size_t Compress(const TData& in, void* out) const override;
    size_t Decompress(const TData& in, void* out) const override;
    TStringBuf Name() const noexcept override;
};

// The codec registered under `name` (a codec name or an alias, compared byte for
// byte); TNotFound when there is none. The pointer stays valid until exit.
ICodec* Codec(const TStringBuf& name);

// Takes ownership of `codec` and registers it under its Name(). A later codec of the
// same name replaces the mapping; the earlier one stays alive until exit.
void RegisterCodec(TCodecPtr codec);

// Makes `from` (copied) another name of the codec now registered as `to`: the alias
// names that object, not the name `to`. TNotFound when `to` is not registered.
void RegisterAlias(TStringBuf from, TStringBuf to);

// The largest decompressed length GetDecompressedLength accepts.
size_t GetMaxPossibleDecompressedLength();
}
