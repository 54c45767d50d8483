#include "codecs.h"
#include "common.h"

#include <util/generic/hash.h>
#include <util/generic/singleton.h>
#include <util/generic/vector.h>
#include <util/system/kassert.h>

#include <deque>
#include <limits>

using namespace NBlockCodecs;

namespace {
// The registry; written by the families' static initialisers, then only read.
struct TCodecFactory
{
    TCodecFactory()
    {
        Add(&Null);
    }

    void Add(ICodec* codec)
    {
        Registry[codec->Name()] = codec;
    }

    void Add(TCodecPtr codec)
    {
        Codecs.push_back(std::move(codec));
        Add(Codecs.back().Get());
    }

    ICodec* Find(const TStringBuf& name) const
    {
        if (ICodec* const* codec = Registry.FindPtr(name)) {
            return *codec;
        }
        kthrow TNotFound() << "can not found " << name << " codec";
    }

    void Alias(TStringBuf from, TStringBuf to)
    {
        // Resolved now: the alias keeps naming this object whatever `to` names later.
        ICodec* codec = Find(to);
        AliasNames.emplace_back(from);
        Registry[TStringBuf(AliasNames.back())] = codec;
    }

    // Copies of the alias names; a deque never moves its elements, so the registry's
    // views of them stay valid.
    std::deque<TString> AliasNames;
    TNullCodec Null;
    // Registration order; owns every registered codec, also those whose name was
    // registered again later.
    TVector<TCodecPtr> Codecs;
    // Name views point at a codec's own name or into AliasNames.
    THashMap<TStringBuf, ICodec*> Registry;
    size_t MaxPossibleDecompressedLength = std::numeric_limits<size_t>::max();
};

TCodecFactory* Factory()
{
    return Singleton<TCodecFactory>();
}
}

ICodec* NBlockCodecs::Codec(const TStringBuf& name)
{
    return Factory()->Find(name);
}

void NBlockCodecs::RegisterCodec(TCodecPtr codec)
{
    Factory()->Add(std::move(codec));
}

void NBlockCodecs::RegisterAlias(TStringBuf from, TStringBuf to)
{
    Factory()->Alias(from, to);
}

size_t NBlockCodecs::GetMaxPossibleDecompressedLength()
{
    return Factory()->MaxPossibleDecompressedLength;
}

size_t TNullCodec::DecompressedLength(const TData& in) const
{
    return in.size();
}

size_t TNullCodec::MaxCompressedLength(const TData& in) const
{
    return in.size();
}

size_t TNullCodec::Compress(const TData& in, void* out) const
{
    if (!in.empty()) {
        memcpy(out, in.data(), in.size());
    }
    return in.size();
}

size_t TNullCodec::Decompress(const TData& in, void* out) const
{
    return Compress(in, out);
}

TStringBuf TNullCodec::Name() const noexcept
{
    return TStringBuf("null");
}

ICodec::~ICodec() = default;

// Convenience operations built on the five virtual ones. They keep no state of their
// own, so they are exactly as thread-safe as the codec they run on (codecs are immutable,
// so that means: safe from any thread).
//
// GetDecompressedLength checks the declared length against the registry's maximum before
// any memory is reserved for it, so that with a maximum set a corrupt length field cannot
// make Decode allocate without bound.
size_t ICodec::GetDecompressedLength(const TData& in) const
{
    const size_t len = DecompressedLength(in);
    if (len > GetMaxPossibleDecompressedLength()) {
        kthrow kexception() << "Attempt to decompress the block that is larger than maximum possible decompressed length, see MARLOW-8344 for details. ";
    }
    return len;
}

TString ICodec::Decode(const TData& in) const
{
    TString out;
    Decode(in, out);
    return out;
}

// Encode sizes the output from the codec's bound, compresses in place and cuts the string
// to what was written. It is the inverse of Decode for every codec: Decode(Encode(x)) == x.
void ICodec::Encode(const TData& in, TString& out) const
{
    out.ReserveAndResize(MaxCompressedLength(in));
    out.resize(Compress(in, out.begin()));
}

TString ICodec::Encode(const TData& in) const
{
    TString out;
    Encode(in, out);
    return out;
}

// Decode sizes the output once from the declared length and decodes in place, without an
// intermediate buffer; on a codec error `out` holds unspecified bytes of that length.
// A codec may write less than it declared (the string is then cut to what it wrote),
// never more.
void ICodec::Decode(const TData& in, TString& out) const
{
    const size_t maxLen = GetDecompressedLength(in);
    out.ReserveAndResize(maxLen);
    const size_t actualLen = Decompress(in, out.begin());
    K_ASSERT(actualLen <= maxLen);
    out.resize(actualLen);
}
