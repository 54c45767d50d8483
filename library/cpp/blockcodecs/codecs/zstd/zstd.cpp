#include <library/cpp/blockcodecs/core/codecs.h>
#include <library/cpp/blockcodecs/core/common.h>

#include <util/string/cast.h>

#include <zstd.h>

using namespace NBlockCodecs;

namespace {
    // One zstd compression level over the length-prefix framing: "zstd08_<level>".
    // Single-shot library calls only, no shared context: safe from any thread.
    class TZStd08Codec: public TAddLengthCodec<TZStd08Codec> {
    public:
        explicit TZStd08Codec(unsigned level);

        // The byte count of a library result, or kexception naming the step.
        static size_t CheckError(size_t ret, const char* what) {
            if (ZSTD_isError(ret)) {
                kthrow kexception() << what << " zstd error: " << ZSTD_getErrorName(ret);
            }
            return ret;
        }

        static size_t DoMaxCompressedLength(size_t n) noexcept {
            return ZSTD_compressBound(n);
        }

        // The caller provides MaxCompressedLength(in) bytes, so the bound is the capacity.
        size_t DoCompress(const TData& in, void* out) const {
            return CheckError(ZSTD_compress(out, DoMaxCompressedLength(in.size()), in.data(), in.size(), Level_), "compress");
        }

        // A frame that decodes to more than len is a library error; to fewer, a TDecompressError.
        void DoDecompress(const TData& in, void* out, size_t len) const {
            const size_t res = CheckError(ZSTD_decompress(out, len, in.data(), in.size()), "decompress");
            if (res != len) {
                kthrow TDecompressError(len, res);
            }
        }

        TStringBuf Name() const noexcept override {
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
    struct TZStd08Registrar {
        TZStd08Registrar() {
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

// Referenced by the library's link options (--undefined) so that the linker keeps this
// object, and with it the registrar, although nothing calls into it.
extern "C" const char KBlockCodecsZstdRegistrar = 0;
