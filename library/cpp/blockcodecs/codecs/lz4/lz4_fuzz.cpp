// Fuzz target of the LZ4 codecs: the input as a framed LZ4 block (liblz4's decoder behind
// the length prefix), and as data round-tripped through the compressors of several
// hash-table sizes and the high-compression one.
#include <library/cpp/blockcodecs/codecs/testing/codec_testing.h>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    static const std::vector<TStringBuf> names = {"lz4", "lz4-fast10-fast", "lz4-fast12-safe", "lz4-fast16-safe", "lz4-fast20-fast", "lz4hc"};
    return NBlockCodecs::NTesting::FuzzCodecs(names, data, size);
}
