// Fuzz target of the FastLZ codecs: the input as a framed FastLZ block (either level,
// read from its first byte), and as data round-tripped through each level.
#include <library/cpp/blockcodecs/codecs/testing/codec_testing.h>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    static const std::vector<TStringBuf> names = {"fastlz", "fastlz-1", "fastlz-2"};
    return NBlockCodecs::NTesting::FuzzCodecs(names, data, size);
}
