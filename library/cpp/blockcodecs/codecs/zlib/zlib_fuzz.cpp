// Fuzz target of the zlib codecs: the input as a framed zlib stream (zlib's decoder
// behind the length prefix), and as data round-tripped through three levels.
#include <library/cpp/blockcodecs/codecs/testing/codec_testing.h>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    static const std::vector<TStringBuf> names = {"zlib", "zlib-0", "zlib-9"};
    return NBlockCodecs::NTesting::FuzzCodecs(names, data, size);
}
