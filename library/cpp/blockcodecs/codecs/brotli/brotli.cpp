#include <library/cpp/blockcodecs/core/codecs.h>
#include <library/cpp/blockcodecs/core/common.h>

#include <util/string/cast.h>

#include <brotli/decode.h>
#include <brotli/encode.h>

using namespace NBlockCodecs;

namespace {
// "brotli_<quality>": one complete brotli stream (window 2^22, generic mode) behind the
// length prefix. The quality affects compression only: every codec of the family
// decodes every stream. One-shot library calls: safe from any thread.
struct TBrotliCodec : public TAddLengthCodec<TBrotliCodec>
{
    inline TBrotliCodec(uint32_t level)
        : Quality(level)
        , MyName(TStringBuf("brotli_") + ToString(level))
    {
    }

    static inline size_t DoMaxCompressedLength(size_t l) noexcept
    {
        return BrotliEncoderMaxCompressedSize(l);
    }

    inline size_t DoCompress(const TData& in, void* out) const
    {
        size_t resultSize = DoMaxCompressedLength(in.size());
        const BROTLI_BOOL result = BrotliEncoderCompress(Quality, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_GENERIC,
            in.size(), reinterpret_cast<const uint8_t*>(in.data()),
            &resultSize, static_cast<uint8_t*>(out));
        if (result != BROTLI_TRUE) {
            // The library's one-shot call has no error code beyond success or failure
            // (it fails on memory exhaustion and on a destination that is too small,
            // neither of which the framing's bound lets happen).
            kthrow kexception() << "internal brotli error during compression";
        }
        return resultSize;
    }

    // The stream must decode to exactly len bytes.
    inline void DoDecompress(const TData& in, void* out, size_t len) const
    {
        size_t size = len;
        const BrotliDecoderResult result = BrotliDecoderDecompress(in.size(), reinterpret_cast<const uint8_t*>(in.data()), &size, static_cast<uint8_t*>(out));
        if (result != BROTLI_DECODER_RESULT_SUCCESS) {
            kthrow kexception() << "internal brotli error during decompression";
        } else if (size != len) {
            kthrow TDecompressError(len, size);
        }
    }

    TStringBuf Name() const noexcept override
    {
        return MyName;
    }

    const int Quality;
    const TString MyName;
};

struct TBrotliRegistrar
{
    TBrotliRegistrar()
    {
        for (int i = 1; i <= 11; ++i) {
            RegisterCodec(MakeHolder<TBrotliCodec>(i));
        }
    }
};

// Families register in a fixed order after zstd (priority 102): brotli, bzip2,
// FastLZ, zstd 0.6, LZ4, LZMA, snappy, zlib.
const TBrotliRegistrar Registrar __attribute__((init_priority(103)));
}
