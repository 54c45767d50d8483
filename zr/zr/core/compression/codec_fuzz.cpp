// Fuzz target of one codec's decoder (the codec id comes from ZR_FUZZ_CODEC_ID):
//  - the input as a compressed form, whole and split in two: decoding either succeeds,
//    the same way for both, or throws the framework's error;
//  - the input as data: it must come back unchanged through Compress and Decompress.
// Anything else (another exception, a crash, a hang, a sanitizer report) is a finding.
#include <zr/zr/core/compression/codec.h>
#include <zr/zr/core/misc/error.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

using namespace NZR;
using namespace NZR::NCompression;

namespace {

TSharedRef Copy(const uint8_t* data, size_t size)
{
    auto buffer = TSharedMutableRef::Allocate(size, /*initializeStorage*/ false);
    if (size > 0) {
        ::memcpy(buffer.Begin(), data, size);
    }
    return buffer;
}

bool Equal(const TSharedRef& lhs, const TSharedRef& rhs)
{
    return lhs.Size() == rhs.Size() && (lhs.Size() == 0 || ::memcmp(lhs.Begin(), rhs.Begin(), lhs.Size()) == 0);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    auto* codec = GetCodec(static_cast<ECodec>(ZR_FUZZ_CODEC_ID));
    auto input = Copy(data, size);

    TSharedRef whole;
    bool wholeFailed = false;
    try {
        whole = codec->Decompress(input);
    } catch (const TErrorException&) {
        wholeFailed = true;
    }

    size_t cut = size == 0 ? 0 : data[0] % (size + 1);
    std::vector<TSharedRef> parts{input.Slice(0, cut), input.Slice(cut, size)};
    try {
        auto split = codec->Decompress(parts);
        if (wholeFailed || !Equal(split, whole)) {
            ::abort();
        }
    } catch (const TErrorException&) {
        if (!wholeFailed) {
            ::abort();
        }
    }

    auto compressed = codec->Compress(parts);
    if (!Equal(codec->Decompress(compressed), input)) {
        ::abort();
    }
    return 0;
}
