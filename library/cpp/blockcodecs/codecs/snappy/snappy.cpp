#include <library/cpp/blockcodecs/core/codecs.h>
#include <library/cpp/blockcodecs/core/common.h>

#include <util/generic/cast.h>

#include <snappy.h>

using namespace NBlockCodecs;

namespace {
// "snappy": snappy's raw format, which carries the decoded length itself (a varint at
// its front), so no length prefix is added. One-shot library calls: thread-safe.
struct TSnappyCodec : public ICodec
{
    size_t DecompressedLength(const TData& in) const override
    {
        size_t ret;
        if (!snappy::GetUncompressedLength(in.data(), in.size(), &ret)) {
            // The length varint is cut short or longer than 32 bits.
            kthrow TDecompressError(0);
        }
        return ret;
    }

    size_t MaxCompressedLength(const TData& in) const override
    {
        return snappy::MaxCompressedLength(in.size());
    }

    // The format's length is 32 bits: a bigger block would be stored with a cut length.
    size_t Compress(const TData& in, void* out) const override
    {
        size_t ret;
        snappy::RawCompress(in.data(), SafeIntegerCast<uint32_t>(in.size()), static_cast<char*>(out), &ret);
        return ret;
    }

    size_t Decompress(const TData& in, void* out) const override
    {
        if (snappy::RawUncompress(in.data(), in.size(), static_cast<char*>(out))) {
            return DecompressedLength(in);
        }
        kthrow TDecompressError(0);
    }

    TStringBuf Name() const noexcept override
    {
        return "snappy";
    }
};

struct TSnappyRegistrar
{
    TSnappyRegistrar()
    {
        RegisterCodec(MakeHolder<TSnappyCodec>());
    }
};

// Families register in a fixed order after zstd (priority 102): brotli, bzip2,
// FastLZ, zstd 0.6, LZ4, LZMA, snappy, zlib.
const TSnappyRegistrar Registrar __attribute__((init_priority(109)));
}
