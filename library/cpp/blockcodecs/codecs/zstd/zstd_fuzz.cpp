// Fuzz target of the zstd codecs: the input as a framed zstd frame (libzstd's decoder
// behind the length prefix), and as data round-tripped through four levels.
#include <library/cpp/blockcodecs/codecs/testing/codec_testing.h>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    static const std::vector<TStringBuf> names = {"zstd08_1", "zstd08_3", "zstd08_9", "zstd08_19"};
    return NBlockCodecs::NTesting::FuzzCodecs(names, data, size);
}
