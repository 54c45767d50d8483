// Fuzz target of the zstd 0.6 codecs: the input as a framed 0.6 frame (libzstd's legacy
// decoder behind the length prefix and the magic check), and as data round-tripped
// through the frame writer.
#include <library/cpp/blockcodecs/codecs/testing/codec_testing.h>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    static const std::vector<TStringBuf> names = {"zstd06_1", "zstd06_22"};
    return NBlockCodecs::NTesting::FuzzCodecs(names, data, size);
}
