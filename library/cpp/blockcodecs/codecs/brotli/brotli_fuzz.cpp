// Fuzz target of the brotli codecs: the input as a framed brotli stream (libbrotli's
// decoder behind the length prefix), and as data round-tripped through three qualities.
#include <library/cpp/blockcodecs/codecs/testing/codec_testing.h>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    static const std::vector<TStringBuf> names = {"brotli_1", "brotli_5", "brotli_11"};
    return NBlockCodecs::NTesting::FuzzCodecs(names, data, size);
}
