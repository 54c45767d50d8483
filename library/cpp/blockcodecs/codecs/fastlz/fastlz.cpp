#include "fastlz_block.h"

#include <library/cpp/blockcodecs/core/codecs.h>
#include <library/cpp/blockcodecs/core/common.h>

#include <util/generic/cast.h>
#include <util/string/cast.h>

#include <algorithm>

using namespace NBlockCodecs;

namespace {
// "fastlz-<level>": level 0 lets the format pick (level 1 below 64 KiB, level 2 from
// there), levels 1 and 2 force one. Every level decodes every block (the level is in
// its first byte). Sizes are int: 2 GiB and more are refused. Thread-safe.
class TFastLZCodec : public TAddLengthCodec<TFastLZCodec>
{
public:
    inline TFastLZCodec(int level)
        : MyName_("fastlz-" + ToString(level))
        , Level_(level)
    {
    }

    static inline size_t DoMaxCompressedLength(size_t in) noexcept
    {
        return std::max<size_t>(in + in / 20, 128);
    }

    TStringBuf Name() const noexcept override
    {
        return MyName_;
    }

    // A result that is negative or not exactly len bytes is a corrupt block.
    inline void DoDecompress(const TData& in, void* out, size_t len) const
    {
        const int ret = NFastLZ::Decompress(in.data(), SafeIntegerCast<int>(in.size()), out, SafeIntegerCast<int>(len));
        if (ret < 0 || size_t(ret) != len) {
            kthrow TDataError() << "can not decompress";
        }
    }

    // An empty block encodes as nothing; for any other block 0 is a failure, and
    // storing it would lose the data.
    inline size_t DoCompress(const TData& in, void* buf) const
    {
        const int size = SafeIntegerCast<int>(in.size());
        const int ret = Level_ ? NFastLZ::CompressLevel(Level_, in.data(), size, buf) : NFastLZ::Compress(in.data(), size, buf);
        if (ret <= 0 && size) {
            kthrow TCompressError(ret);
        }
        return size_t(ret);
    }

    // Blocks of 2^31 bytes and more do not exist: such a length is refused before Decode
    // sizes its output by it.
    size_t DecompressedLength(const TData& in) const override
    {
        const size_t len = TAddLengthCodec<TFastLZCodec>::DecompressedLength(in);
        SafeIntegerCast<int>(len);
        return len;
    }

private:
    const TString MyName_;
    const int Level_;
};

struct TFastLZRegistrar
{
    TFastLZRegistrar()
    {
        for (int i = 0; i < 3; ++i) {
            RegisterCodec(MakeHolder<TFastLZCodec>(i));
        }
        RegisterAlias("fastlz", "fastlz-0");
    }
};

// Families register in a fixed order after zstd (priority 102): brotli, bzip2,
// FastLZ, zstd 0.6, LZ4, LZMA, snappy, zlib.
const TFastLZRegistrar Registrar __attribute__((init_priority(105)));
}
