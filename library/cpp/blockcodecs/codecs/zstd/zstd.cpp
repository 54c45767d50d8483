#include <library/cpp/blockcodecs/core/codecs.h>
#include <library/cpp/blockcodecs/core/common.h>

#include <util/string/cast.h>

#include <zstd.h>
#include <new>
#include <utility>

using namespace NBlockCodecs;

namespace {
// The library contexts of the calling thread, made on first use and kept for the
// thread's life. The one-shot calls ZSTD_compress/ZSTD_decompress make and free a
// context each time, and making one probes the processor (cpuid), which costs
// microseconds, far more in a virtual machine, on every small resource read.
class TThreadContexts
{
public:
    ~TThreadContexts()
    {
        ZSTD_freeCCtx(std::exchange(C_, nullptr));
        ZSTD_freeDCtx(std::exchange(D_, nullptr));
    }

    static ZSTD_CCtx* Compression()
    {
        TThreadContexts& t = Get();
        if (!t.C_ && !(t.C_ = ZSTD_createCCtx())) {
            throw std::bad_alloc();
        }
        return t.C_;
    }

    static ZSTD_DCtx* Decompression()
    {
        TThreadContexts& t = Get();
        if (!t.D_ && !(t.D_ = ZSTD_createDCtx())) {
            throw std::bad_alloc();
        }
        return t.D_;
    }

private:
    static TThreadContexts& Get()
    {
        thread_local TThreadContexts contexts;
        return contexts;
    }

    ZSTD_CCtx* C_ = nullptr;
    ZSTD_DCtx* D_ = nullptr;
};

// One zstd compression level over the length-prefix framing: "zstd08_<level>".
// Each call runs on the calling thread's own contexts: safe from any thread.
class TZStd08Codec : public TAddLengthCodec<TZStd08Codec>
{
public:
    explicit TZStd08Codec(unsigned level);

    // The byte count of a library result, or kexception naming the step.
    static size_t CheckError(size_t ret, const char* what)
    {
        if (ZSTD_isError(ret)) {
            kthrow kexception() << what << " zstd error: " << ZSTD_getErrorName(ret);
        }
        return ret;
    }

    static size_t DoMaxCompressedLength(size_t n) noexcept
    {
        return ZSTD_compressBound(n);
    }

    // The caller provides MaxCompressedLength(in) bytes, so the bound is the capacity.
    size_t DoCompress(const TData& in, void* out) const
    {
        return CheckError(ZSTD_compressCCtx(TThreadContexts::Compression(), out, DoMaxCompressedLength(in.size()),
                              in.data(), in.size(), Level_),
            "compress");
    }

    // A frame that decodes to more than len is a library error; to fewer, a TDecompressError.
    void DoDecompress(const TData& in, void* out, size_t len) const
    {
        const size_t res = CheckError(ZSTD_decompressDCtx(TThreadContexts::Decompression(), out, len, in.data(), in.size()),
            "decompress");
        if (res != len) {
            kthrow TDecompressError(len, res);
        }
    }

    TStringBuf Name() const noexcept override
    {
        return Name_;
    }

private:
    const unsigned Level_;
    const TString Name_;
};

TZStd08Codec::TZStd08Codec(unsigned level)
    : Level_(level)
    , Name_(TString("zstd08_") + ToString(level))
{
}

// Registers every level of the linked library with its "zstd_<level>" alias.
struct TZStd08Registrar
{
    TZStd08Registrar()
    {
        for (int level = 1; level <= ZSTD_maxCLevel(); ++level) {
            RegisterCodec(MakeHolder<TZStd08Codec>(unsigned(level)));
            RegisterAlias(TString("zstd_") + ToString(level), TString("zstd08_") + ToString(level));
        }
    }
};

// Runs right after the processor check (priority 101) and before every default-
// priority initialiser, so "zstd08_5" exists when the first resource is registered.
const TZStd08Registrar Registrar __attribute__((init_priority(102)));
}
