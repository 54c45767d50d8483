#include <library/cpp/blockcodecs/core/codecs.h>
#include <library/cpp/blockcodecs/core/common.h>

#include <util/generic/cast.h>
#include <util/string/cast.h>

#include <bzlib.h>

using namespace NBlockCodecs;

namespace {
// "bzip2-<level>": one complete bzip2 stream, block size level * 100 000 bytes, behind
// the length prefix. bzip2 counts in unsigned int: blocks of 4 GiB and more are refused.
struct TBZipCodec : public TAddLengthCodec<TBZipCodec>
{
    inline TBZipCodec(int level)
        : Level(level)
        , MyName("bzip2-" + ToString(Level))
    {
    }

    static inline size_t DoMaxCompressedLength(size_t in) noexcept
    {
        return in * 2 + 128;
    }

    // The capacity is cut to what unsigned int counts; a stream beyond it is BZ_OUTBUFF_FULL.
    inline size_t DoCompress(const TData& in, void* buf) const
    {
        unsigned int ret = DoMaxCompressedLength(in.size()) > 0xFFFFFFFFu ? 0xFFFFFFFFu : unsigned(DoMaxCompressedLength(in.size()));
        const int res = BZ2_bzBuffToBuffCompress(static_cast<char*>(buf), &ret, const_cast<char*>(in.data()), SafeIntegerCast<unsigned int>(in.size()), Level, 0, 0);
        if (res != BZ_OK) {
            kthrow TCompressError(res);
        }
        return ret;
    }

    // len and the payload size are narrowed to unsigned int with a check: a frame of
    // 4 GiB or more is refused before decoding (TBadCastException).
    inline void DoDecompress(const TData& in, void* out, size_t len) const
    {
        unsigned int tmp = SafeIntegerCast<unsigned int>(len);
        const int res = BZ2_bzBuffToBuffDecompress(static_cast<char*>(out), &tmp, const_cast<char*>(in.data()), SafeIntegerCast<unsigned int>(in.size()), 0, 0);
        if (res != BZ_OK) {
            kthrow TDecompressError(res);
        }

        if (len != tmp) {
            kthrow TDecompressError(len, tmp);
        }
    }

    // bzip2 cannot produce 4 GiB or more in one call: such a length is refused before
    // Decode sizes its output by it.
    size_t DecompressedLength(const TData& in) const override
    {
        const size_t len = TAddLengthCodec<TBZipCodec>::DecompressedLength(in);
        SafeIntegerCast<unsigned int>(len);
        return len;
    }

    TStringBuf Name() const noexcept override
    {
        return MyName;
    }

    const int Level;
    const TString MyName;
};

struct TBZipRegistrar
{
    TBZipRegistrar()
    {
        for (int i = 1; i < 10; ++i) {
            RegisterCodec(MakeHolder<TBZipCodec>(i));
        }
        RegisterAlias("bzip2", "bzip2-6");
    }
};

// Families register in a fixed order after zstd (priority 102): brotli, bzip2,
// FastLZ, zstd 0.6, LZ4, LZMA, snappy, zlib.
const TBZipRegistrar Registrar __attribute__((init_priority(104)));
}
