#include "lz4_methods.h"

#include <library/cpp/blockcodecs/core/codecs.h>
#include <library/cpp/blockcodecs/core/common.h>

#include <util/generic/cast.h>
#include <util/string/cast.h>

#include <lz4.h>
#include <lz4hc.h>

using namespace NBlockCodecs;

namespace {
// LZ4 takes sizes as int: blocks of 2^31 bytes and more are refused by the narrowing,
// blocks above LZ4_MAX_INPUT_SIZE by the bound (LZ4_compressBound gives 0 there).
struct TLz4Base
{
    static size_t DoMaxCompressedLength(size_t in)
    {
        const int bound = LZ4_compressBound(SafeIntegerCast<int>(in));
        if (bound <= 0) {
            kthrow TCompressError(0) << "lz4 cannot compress a block of " << in << " bytes";
        }
        return size_t(bound);
    }

    // 0 is a failure (even the empty block takes a byte); storing it would lose data.
    static size_t CheckCompressed(int ret)
    {
        if (ret <= 0) {
            kthrow TCompressError(ret);
        }
        return size_t(ret);
    }

    // A short block would otherwise leave the rest of the output uninitialised.
    static void CheckDecompressed(size_t len, int ret)
    {
        if (size_t(ret) != len) {
            kthrow TDecompressError(len, size_t(ret));
        }
    }
};

// Decodes with LZ4's bounded decoder; corrupt blocks raise TDecompressError.
struct TLz4FastDecompress
{
    static inline TStringBuf DPrefix()
    {
        return TStringBuf("fast");
    }

    inline void DoDecompress(const TData& in, void* out, size_t len) const
    {
        const int ret = LZ4_decompress_safe(in.data(), static_cast<char*>(out), SafeIntegerCast<int>(in.size()), SafeIntegerCast<int>(len));
        if (ret < 0) {
            kthrow TDecompressError(ret);
        }
        TLz4Base::CheckDecompressed(len, ret);
    }
};

// The same decoder under the other name of the pair. Both names decode every LZ4
// block; the two exist because stored blocks carry either name and must keep
// finding their codec.
struct TLz4SafeDecompress
{
    inline void DoDecompress(const TData& in, void* out, size_t len) const
    {
        const int ret = LZ4_decompress_safe(in.data(), static_cast<char*>(out), SafeIntegerCast<int>(in.size()), SafeIntegerCast<int>(len));
        if (ret < 0) {
            kthrow TDecompressError(ret);
        }
        TLz4Base::CheckDecompressed(len, ret);
    }

    static inline TStringBuf DPrefix()
    {
        return TStringBuf("safe");
    }
};

// LZ4's fast compressor with a hash table of 2^memory bytes ("fast<memory>").
struct TLz4FastCompress
{
    explicit TLz4FastCompress(int memory)
        : Memory_(memory)
        , Methods_(LZ4Methods(memory))
    {
    }

    inline size_t DoCompress(const TData& in, void* buf) const
    {
        const int size = SafeIntegerCast<int>(in.size());
        return TLz4Base::CheckCompressed(Methods_->LZ4CompressLimited(in.data(), static_cast<char*>(buf), size, LZ4_compressBound(size)));
    }

    inline TString CPrefix() const
    {
        return "fast" + ToString(Memory_);
    }

    const int Memory_;
    const TLz4Methods* const Methods_; // null when memory is outside 10..20
};

// LZ4's high-compression compressor at its default level ("hc").
struct TLz4BestCompress
{
    inline size_t DoCompress(const TData& in, void* buf) const
    {
        const int size = SafeIntegerCast<int>(in.size());
        return TLz4Base::CheckCompressed(LZ4_compress_HC(in.data(), static_cast<char*>(buf), size, LZ4_compressBound(size), 0));
    }

    static inline TString CPrefix()
    {
        return "hc";
    }
};

// "lz4-" + compressor name + "-" + decompressor name. Immutable: safe from any thread.
template <class TC, class TD>
class TLz4Codec : public TAddLengthCodec<TLz4Codec<TC, TD>>
    , public TLz4Base
    , public TC
    , public TD
{
public:
    using TLz4Base::DoMaxCompressedLength;

    template <class... TArgs>
    explicit TLz4Codec(TArgs&&... args)
        : TC(std::forward<TArgs>(args)...)
        , MyName_("lz4-" + TC::CPrefix() + "-" + TD::DPrefix())
    {
    }

    // LZ4 cannot produce a block of 2^31 bytes or more: such a length is refused before
    // Decode sizes its output by it.
    size_t DecompressedLength(const TData& in) const override
    {
        const size_t len = TAddLengthCodec<TLz4Codec<TC, TD>>::DecompressedLength(in);
        SafeIntegerCast<int>(len);
        return len;
    }

    TStringBuf Name() const noexcept override
    {
        return MyName_;
    }

private:
    const TString MyName_;
};

// The 22 fast codecs (table sizes 2^10..2^20, each with both decoder names), the two
// high-compression ones, then the aliases; an alias names the codec its target names
// when it is added, so "lz4" follows "lz4-fast-safe".
struct TLz4Registrar
{
    TLz4Registrar()
    {
        for (int memory = 0; memory < 30; ++memory) {
            auto fast = MakeHolder<TLz4Codec<TLz4FastCompress, TLz4FastDecompress>>(memory);
            auto safe = MakeHolder<TLz4Codec<TLz4FastCompress, TLz4SafeDecompress>>(memory);
            if (fast->Methods_) {
                RegisterCodec(std::move(fast));
            }
            if (safe->Methods_) {
                RegisterCodec(std::move(safe));
            }
        }
        RegisterCodec(MakeHolder<TLz4Codec<TLz4BestCompress, TLz4FastDecompress>>());
        RegisterCodec(MakeHolder<TLz4Codec<TLz4BestCompress, TLz4SafeDecompress>>());

        RegisterAlias("lz4-fast-safe", "lz4-fast14-safe");
        RegisterAlias("lz4-fast-fast", "lz4-fast14-fast");
        RegisterAlias("lz4", "lz4-fast-safe");
        RegisterAlias("lz4fast", "lz4-fast-fast");
        RegisterAlias("lz4hc", "lz4-hc-safe");
    }
};

// Families register in a fixed order after zstd (priority 102): brotli, bzip2,
// FastLZ, zstd 0.6, LZ4, LZMA, snappy, zlib.
const TLz4Registrar Registrar __attribute__((init_priority(107)));
}
