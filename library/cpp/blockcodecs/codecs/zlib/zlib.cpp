#include <library/cpp/blockcodecs/core/codecs.h>
#include <library/cpp/blockcodecs/core/common.h>

#include <util/string/cast.h>

#include <zlib.h>

using namespace NBlockCodecs;

namespace {
// "zlib-<level>": a zlib stream (header and checksum included) as compress2 writes it,
// behind the length prefix. One-shot library calls: safe from any thread.
struct TZLibCodec : public TAddLengthCodec<TZLibCodec>
{
    inline TZLibCodec(int level)
        : MyName("zlib-" + ToString(level))
        , Level(level)
    {
    }

    static inline size_t DoMaxCompressedLength(size_t in) noexcept
    {
        return compressBound(in);
    }

    TStringBuf Name() const noexcept override
    {
        return MyName;
    }

    inline size_t DoCompress(const TData& in, void* buf) const
    {
        uLongf ret = DoMaxCompressedLength(in.size());
        const int res = compress2(static_cast<Bytef*>(buf), &ret, reinterpret_cast<const Bytef*>(in.data()), in.size(), Level);
        if (res != Z_OK) {
            kthrow TCompressError(res);
        }
        return ret;
    }

    // zlib's return code first (Z_BUF_ERROR when the stream decodes to more than len),
    // then the decoded length.
    inline void DoDecompress(const TData& in, void* out, size_t len) const
    {
        uLongf ret = len;
        const int res = uncompress(static_cast<Bytef*>(out), &ret, reinterpret_cast<const Bytef*>(in.data()), in.size());
        if (res != Z_OK) {
            kthrow TDecompressError(res);
        }

        if (ret != len) {
            kthrow TDecompressError(len, ret);
        }
    }

    const TString MyName;
    const int Level;
};

struct TZLibRegistrar
{
    TZLibRegistrar()
    {
        for (int i = 0; i < 10; ++i) {
            RegisterCodec(MakeHolder<TZLibCodec>(i));
        }
        RegisterAlias("zlib", "zlib-6");
    }
};

// Families register in a fixed order after zstd (priority 102): brotli, bzip2,
// FastLZ, zstd 0.6, LZ4, LZMA, snappy, zlib.
const TZLibRegistrar Registrar __attribute__((init_priority(110)));
}
