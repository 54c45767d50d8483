/*
 * Maps a compression id to the one process-wide object serving it, each object being a thin
 * adapter from ICodec to one format's functions. GetCodec returns None and Snappy from
 * constant-initialised storage; other supported ids go through a table of slots, where the first
 * request builds the object with CreateCodec and later ones reuse it. Adapters hold at most a
 * level or a flag, fixed at construction. All but the None codec inherit the range operations from
 * TCodecBase, which calls back into DoCompress or DoDecompress. GetId has to invert CreateCodec.
 */
#include "codec.h"
#include "brotli.h"
#include "bzip2.h"
#include "codec_base.h"
#include "lz.h"
#include "lzma.h"
#include "snappy.h"
#include "zlib.h"
#include "zstd.h"

#include <library/cpp/zr/misc/assert.h>
#include <zr/zr/core/misc/error.h>
#include <zr/zr/core/misc/protobuf_helpers.h>

#include <array>
#include <atomic>
#include <mutex>

namespace NZR::NCompression {

////////////////////////////////////////////////////////////////////////////////

namespace {

// Bypasses TCodecBase, as there is no stream to run: data passes through unchanged in both
// directions.
class TNoneCodec
    : public ICodec
{
public:
    constexpr TNoneCodec() = default;

    TSharedRef Compress(const TSharedRef& block) override
    {
        // Returns a reference to the caller's own memory, so the result shares its bytes with the
        // input.
        return block;
    }

    TSharedRef Compress(const std::vector<TSharedRef>& blocks) override
    {
        // Joins into new memory under this codec's own tag; a vector of one block takes this path
        // too and is not passed through.
        return MergeRefsToRef<TCompressedBlockTag<TNoneCodec>>(blocks);
    }

    TSharedRef Decompress(const TSharedRef& block) override
    {
        return block;
    }

    TSharedRef Decompress(const std::vector<TSharedRef>& blocks) override
    {
        return MergeRefsToRef<TDecompressedBlockTag<TNoneCodec>>(blocks);
    }

    ECodec GetId() const override
    {
        return ECodec::None;
    }
};

class TSnappyCodec
    : public TCodecBase<TSnappyCodec>
{
public:
    constexpr TSnappyCodec() = default;

    // Not virtual: TCodecBase takes its address as &TCodec::DoCompress, so the name and signature
    // must match its TOperation, and it must stay accessible there. The same holds for
    // DoDecompress and for the other codecs below.
    void DoCompress(snappy::Source* source, TBlob* output)
    {
        SnappyCompress(source, output);
    }

    void DoDecompress(snappy::Source* source, TBlob* output)
    {
        SnappyDecompress(source, output);
    }

    ECodec GetId() const override
    {
        return ECodec::Snappy;
    }
};

class TLz4Codec
    : public TCodecBase<TLz4Codec>
{
public:
    explicit TLz4Codec(bool highCompression)
        : HighCompression_(highCompression)
    { }

    void DoCompress(snappy::Source* source, TBlob* output)
    {
        Lz4Compress(HighCompression_, source, output);
    }

    // The flag is not passed on, so one decoder reads what either LZ4 variant writes.
    void DoDecompress(snappy::Source* source, TBlob* output)
    {
        Lz4Decompress(source, output);
    }

    ECodec GetId() const override
    {
        return HighCompression_ ? ECodec::Lz4HighCompression : ECodec::Lz4;
    }

private:
    const bool HighCompression_;
};

// Codecs whose one parameter is a level; the id is the literal "<family>_<level>".
template <class TDerived>
class TLevelCodecBase
    : public TCodecBase<TDerived>
{
public:
    // The level is not checked here. CreateCodec passes levels taken from valid ids, and GetId
    // aborts on a level that has no id.
    explicit TLevelCodecBase(int level)
        : Level_(level)
    { }

protected:
    // Used for compression and for GetId only; the decoders are not told the level, so any codec
    // of a family runs the same decoder.
    const int Level_;
};

class TZlibCodec
    : public TLevelCodecBase<TZlibCodec>
{
public:
    using TLevelCodecBase::TLevelCodecBase;

    void DoCompress(snappy::Source* source, TBlob* output)
    {
        ZlibCompress(Level_, source, output);
    }

    void DoDecompress(snappy::Source* source, TBlob* output)
    {
        ZlibDecompress(source, output);
    }

    ECodec GetId() const override
    {
        // A table rather than arithmetic, because the Zlib ids do not follow the levels: Zlib_6
        // and Zlib_9 stand apart from the run Zlib_1 to Zlib_5.
        switch (Level_) {
            case 1: return ECodec::Zlib_1;
            case 2: return ECodec::Zlib_2;
            case 3: return ECodec::Zlib_3;
            case 4: return ECodec::Zlib_4;
            case 5: return ECodec::Zlib_5;
            case 6: return ECodec::Zlib_6;
            case 7: return ECodec::Zlib_7;
            case 8: return ECodec::Zlib_8;
            case 9: return ECodec::Zlib_9;
            default: ZR_ABORT();
        }
    }
};

class TBrotliCodec
    : public TLevelCodecBase<TBrotliCodec>
{
public:
    using TLevelCodecBase::TLevelCodecBase;

    void DoCompress(snappy::Source* source, TBlob* output)
    {
        BrotliCompress(Level_, source, output);
    }

    void DoDecompress(snappy::Source* source, TBlob* output)
    {
        BrotliDecompress(source, output);
    }

    ECodec GetId() const override
    {
        // Spelled out for the same reason as in TZlibCodec: the Brotli ids are not one run in
        // level order.
        switch (Level_) {
            case 1: return ECodec::Brotli_1;
            case 2: return ECodec::Brotli_2;
            case 3: return ECodec::Brotli_3;
            case 4: return ECodec::Brotli_4;
            case 5: return ECodec::Brotli_5;
            case 6: return ECodec::Brotli_6;
            case 7: return ECodec::Brotli_7;
            case 8: return ECodec::Brotli_8;
            case 9: return ECodec::Brotli_9;
            case 10: return ECodec::Brotli_10;
            case 11: return ECodec::Brotli_11;
            default: ZR_ABORT();
        }
    }
};

class TZstdCodec
    : public TLevelCodecBase<TZstdCodec>
{
public:
    using TLevelCodecBase::TLevelCodecBase;

    void DoCompress(snappy::Source* source, TBlob* output)
    {
        ZstdCompress(Level_, source, output);
    }

    void DoDecompress(snappy::Source* source, TBlob* output)
    {
        ZstdDecompress(source, output);
    }

    ECodec GetId() const override
    {
        if (Level_ < 1 || Level_ > 21) {
            ZR_ABORT();
        }
        // Relies on Zstd_1 to Zstd_21 being consecutive: level 3 gives Zstd_1 + 2, which is
        // Zstd_3. The check above keeps the result from running into a neighbouring family's ids.
        return static_cast<ECodec>(static_cast<int>(ECodec::Zstd_1) + Level_ - 1);
    }
};

class TLzmaCodec
    : public TLevelCodecBase<TLzmaCodec>
{
public:
    using TLevelCodecBase::TLevelCodecBase;

    void DoCompress(snappy::Source* source, TBlob* output)
    {
        LzmaCompress(Level_, source, output);
    }

    void DoDecompress(snappy::Source* source, TBlob* output)
    {
        LzmaDecompress(source, output);
    }

    ECodec GetId() const override
    {
        if (Level_ < 0 || Level_ > 9) {
            ZR_ABORT();
        }
        // Levels start at 0 here, so there is no "- 1": level 0 is Lzma_0 itself.
        return static_cast<ECodec>(static_cast<int>(ECodec::Lzma_0) + Level_);
    }
};

class TBzip2Codec
    : public TLevelCodecBase<TBzip2Codec>
{
public:
    using TLevelCodecBase::TLevelCodecBase;

    void DoCompress(snappy::Source* source, TBlob* output)
    {
        Bzip2Compress(Level_, source, output);
    }

    void DoDecompress(snappy::Source* source, TBlob* output)
    {
        Bzip2Decompress(source, output);
    }

    ECodec GetId() const override
    {
        if (Level_ < 1 || Level_ > 9) {
            ZR_ABORT();
        }
        return static_cast<ECodec>(static_cast<int>(ECodec::Bzip2_1) + Level_ - 1);
    }
};

////////////////////////////////////////////////////////////////////////////////

// Storage that is constant-initialised and whose object is never destroyed, so that the
// codec stays usable from code running at process exit.
template <class T>
union TImmortal
{
    // Being constexpr, this lets the objects below be built at compile time, provided T has a
    // constexpr default constructor.
    constexpr TImmortal()
        : Value()
    { }

    // Must be written out: T has a non-trivial destructor, so the union's implicit one would be
    // deleted. The empty body leaves Value undestroyed.
    ~TImmortal()
    { }

    T Value;
};

// constinit turns any need for run-time initialisation into a compile error, so both objects are
// ready even for static initialisers that run before this file's own.
constinit TImmortal<TNoneCodec> NoneCodec;
constinit TImmortal<TSnappyCodec> SnappyCodec;

// The highest id that has a codec, Bzip2_9. It bounds the check in GetCodec and sizes the slot
// table, so a new id above it needs this raised.
constexpr int MaxCodecId = 65;

// Builds the codec of an id with a codec other than None and Snappy; null for the rest.
ICodec* CreateCodec(int id)
{
    auto codec = static_cast<ECodec>(id);
    // Handles the ids that lie outside the long runs tested further down. Neighbouring ids share a
    // branch and derive the level from the distance to the first: Brotli_10 is one past Brotli_9,
    // so it gives 1 + 9 = 10.
    switch (codec) {
        case ECodec::Lz4:
            return new TLz4Codec(false);
        case ECodec::Lz4HighCompression:
            return new TLz4Codec(true);
        case ECodec::Zlib_6:
            return new TZlibCodec(6);
        case ECodec::Zlib_9:
            return new TZlibCodec(9);
        case ECodec::Zlib_7:
        case ECodec::Zlib_8:
            return new TZlibCodec(id - static_cast<int>(ECodec::Zlib_7) + 7);
        case ECodec::Brotli_3:
            return new TBrotliCodec(3);
        case ECodec::Brotli_5:
            return new TBrotliCodec(5);
        case ECodec::Brotli_8:
            return new TBrotliCodec(8);
        case ECodec::Brotli_1:
        case ECodec::Brotli_2:
            return new TBrotliCodec(id - static_cast<int>(ECodec::Brotli_1) + 1);
        case ECodec::Brotli_4:
            return new TBrotliCodec(4);
        case ECodec::Brotli_6:
        case ECodec::Brotli_7:
            return new TBrotliCodec(id - static_cast<int>(ECodec::Brotli_6) + 6);
        case ECodec::Brotli_9:
        case ECodec::Brotli_10:
        case ECodec::Brotli_11:
            return new TBrotliCodec(id - static_cast<int>(ECodec::Brotli_9) + 9);
        default:
            break;
    }
    // From here on each family is one unbroken run of ids, and the offset from its first id gives
    // the level. With Zstd_3 as 28 and Zstd_1 as 26, 28 - 26 + 1 = 3.
    if (id >= static_cast<int>(ECodec::Zlib_1) && id <= static_cast<int>(ECodec::Zlib_5)) {
        return new TZlibCodec(id - static_cast<int>(ECodec::Zlib_1) + 1);
    }
    if (id >= static_cast<int>(ECodec::Zstd_1) && id <= static_cast<int>(ECodec::Zstd_21)) {
        return new TZstdCodec(id - static_cast<int>(ECodec::Zstd_1) + 1);
    }
    if (id >= static_cast<int>(ECodec::Lzma_0) && id <= static_cast<int>(ECodec::Lzma_9)) {
        return new TLzmaCodec(id - static_cast<int>(ECodec::Lzma_0));
    }
    if (id >= static_cast<int>(ECodec::Bzip2_1) && id <= static_cast<int>(ECodec::Bzip2_9)) {
        return new TBzip2Codec(id - static_cast<int>(ECodec::Bzip2_1) + 1);
    }
    return nullptr;
}

// One lazily built codec. Codec is written inside the call_once on Once and read only after that
// call returns, which makes the plain pointer safe to share between threads.
struct TCodecSlot
{
    std::once_flag Once;
    ICodec* Codec = nullptr;
};

// Leaked on purpose: codecs outlive every static destructor.
std::array<TCodecSlot, MaxCodecId + 1>& GetCodecSlots()
{
    // Initialisation of a function-local static runs once even when threads race to it; the table
    // has MaxCodecId + 1 slots because ids index it directly from 0.
    static auto* slots = new std::array<TCodecSlot, MaxCodecId + 1>();
    return *slots;
}

[[noreturn]] void ThrowUnsupportedCodec(ECodec id)
{
    THROW_ERROR_EXCEPTION("Unsupported compression codec %Qlv", id);
}

} // namespace

////////////////////////////////////////////////////////////////////////////////

ICodec* GetCodec(ECodec id)
{
    // Going through uint8_t makes negative ids large instead of negative: -1 becomes 255 and fails
    // the bound below, so the index can never fall before the table.
    auto index = static_cast<int>(static_cast<uint8_t>(id));
    if (index > MaxCodecId) {
        ThrowUnsupportedCodec(id);
    }
    // None and Snappy return before the table is touched, so they need neither allocation nor
    // locking.
    switch (index) {
        case static_cast<int>(ECodec::None):
            return &NoneCodec.Value;
        case static_cast<int>(ECodec::Snappy):
            return &SnappyCodec.Value;
        case static_cast<int>(ECodec::QuickLz):
        // Id 7 lies within the bound but has no codec. It must be refused here like QuickLz, since
        // CreateCodec would return null for it and the check below would fail.
        case 7:
            ThrowUnsupportedCodec(id);
        default:
            break;
    }

    auto& slot = GetCodecSlots()[index];
    // Threads asking for the same id at once wait until the first has built the codec. If
    // construction throws, the flag stays unset and the next request tries again.
    std::call_once(slot.Once, [&] {
        slot.Codec = CreateCodec(index);
    });
    // Holds as long as CreateCodec covers every id the switch above lets through.
    ZR_VERIFY(slot.Codec);
    return slot.Codec;
}

////////////////////////////////////////////////////////////////////////////////

} // namespace NZR::NCompression
