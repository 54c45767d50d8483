// Fuzz target of the bzip2 codecs: the input as a framed bzip2 stream (libbz2's decoder
// behind the length prefix), and as data round-tripped through two block sizes.
#include <library/cpp/blockcodecs/codecs/testing/codec_testing.h>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    static const std::vector<TStringBuf> names = {"bzip2", "bzip2-1", "bzip2-9"};
    return NBlockCodecs::NTesting::FuzzCodecs(names, data, size);
}
