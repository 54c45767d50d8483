#include <library/cpp/blockcodecs/codecs/lzma/sdk/lzma_lib.h>
#include <library/cpp/blockcodecs/core/codecs.h>
#include <library/cpp/blockcodecs/core/common.h>

#include <util/string/cast.h>

using namespace NBlockCodecs;

namespace {
// "lzma-<level>": the 5-byte properties record and the raw LZMA stream (no end marker)
// behind the length prefix. The level sets the encoder's defaults (dictionary size and
// the rest); decoding reads them from the record. One-call SDK functions, no shared
// state: safe from any thread.
struct TLzmaCodec : public TAddLengthCodec<TLzmaCodec>
{
    inline TLzmaCodec(int level)
        : Level(level)
        , MyName("lzma-" + ToString(Level))
    {
    }

    // 5 % and 128 bytes over the block: incompressible blocks of a few hundred bytes
    // grow by up to 5 % plus 9 bytes, more than a floor of 128 bytes covers.
    static inline size_t DoMaxCompressedLength(size_t in) noexcept
    {
        return in + in / 20 + 128 + LZMA_PROPS_SIZE;
    }

    inline size_t DoCompress(const TData& in, void* buf) const
    {
        unsigned char* props = static_cast<unsigned char*>(buf);
        unsigned char* data = props + LZMA_PROPS_SIZE;
        size_t destLen = DoMaxCompressedLength(in.size()) - LZMA_PROPS_SIZE;
        size_t outPropsSize = LZMA_PROPS_SIZE;
        const int ret = LzmaCompress(data, &destLen, reinterpret_cast<const unsigned char*>(in.data()), in.size(), props, &outPropsSize, Level, 0, -1, -1, -1, -1, -1);
        if (ret != 0) {
            kthrow TCompressError(ret);
        }
        return destLen + LZMA_PROPS_SIZE;
    }

    inline void DoDecompress(const TData& in, void* out, size_t len) const
    {
        const unsigned char* props = reinterpret_cast<const unsigned char*>(in.data());
        if (in.size() <= LZMA_PROPS_SIZE) {
            kthrow TDataError() << "broken lzma stream";
        }
        const unsigned char* data = props + LZMA_PROPS_SIZE;
        size_t destLen = len;
        size_t srcLen = in.size() - LZMA_PROPS_SIZE;

        // The stream must end where the announced length does: one that holds more is
        // refused (SZ_ERROR_DATA) instead of being cut silently to the announced length;
        // one cut short is SZ_ERROR_INPUT_EOF.
        const int res = LzmaUncompress(static_cast<unsigned char*>(out), &destLen, data, &srcLen, props, LZMA_PROPS_SIZE);
        if (res != 0) {
            kthrow TDecompressError(res);
        }

        if (destLen != len) {
            kthrow TDecompressError(len, destLen);
        }
    }

    TStringBuf Name() const noexcept override
    {
        return MyName;
    }

    const int Level;
    const TString MyName;
};

struct TLzmaRegistrar
{
    TLzmaRegistrar()
    {
        for (int i = 0; i < 10; ++i) {
            RegisterCodec(MakeHolder<TLzmaCodec>(i));
        }
        RegisterAlias("lzma", "lzma-5");
    }
};

// Families register in a fixed order after zstd (priority 102): brotli, bzip2,
// FastLZ, zstd 0.6, LZ4, LZMA, snappy, zlib.
const TLzmaRegistrar Registrar __attribute__((init_priority(108)));
}
