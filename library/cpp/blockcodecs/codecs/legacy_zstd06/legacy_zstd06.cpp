#include <library/cpp/blockcodecs/codecs/legacy_zstd06/zstd06_frame.h>
#include <library/cpp/blockcodecs/core/codecs.h>
#include <library/cpp/blockcodecs/core/common.h>

#include <util/string/cast.h>

using namespace NBlockCodecs;

namespace {
// "zstd06_<level>": one zstd 0.6 frame behind the length prefix. Stateless, thread-safe.
struct TZStd06Codec : public TAddLengthCodec<TZStd06Codec>
{
    inline TZStd06Codec(unsigned level)
        : Level(level)
        , MyName(TStringBuf("zstd06_") + ToString(Level))
    {
    }

    static inline size_t CheckError(size_t ret, const char* what)
    {
        if (Legacy06_ZSTD_isError(ret)) {
            kthrow kexception() << what << " zstd error: " << Legacy06_ZSTD_getErrorName(ret);
        }
        return ret;
    }

    static inline size_t DoMaxCompressedLength(size_t l) noexcept
    {
        return Legacy06_ZSTD_compressBound(l);
    }

    inline size_t DoCompress(const TData& in, void* out) const
    {
        return CheckError(Legacy06_ZSTD_compress(out, DoMaxCompressedLength(in.size()), in.data(), in.size(), Level), "compress");
    }

    // A frame that decodes to more than dsize is a library error; to fewer, a
    // TDecompressError.
    inline void DoDecompress(const TData& in, void* out, size_t dsize) const
    {
        const size_t res = CheckError(Legacy06_ZSTD_decompress(out, dsize, in.data(), in.size()), "decompress");
        if (res != dsize) {
            kthrow TDecompressError(dsize, res);
        }
    }

    TStringBuf Name() const noexcept override
    {
        return MyName;
    }

    const unsigned Level;
    const TString MyName;
};

// One codec per level of the 0.6 interface, re-reading the maximum before each.
struct TZStd06Registrar
{
    TZStd06Registrar()
    {
        for (int i = 1; i <= Legacy06_ZSTD_maxCLevel(); ++i) {
            RegisterCodec(MakeHolder<TZStd06Codec>(i));
        }
    }
};

// Families register in a fixed order after zstd (priority 102): brotli, bzip2,
// FastLZ, zstd 0.6, LZ4, LZMA, snappy, zlib.
const TZStd06Registrar Registrar __attribute__((init_priority(106)));
}
