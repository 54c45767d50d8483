// Fuzz target of the snappy codec: the input as a snappy block (no prefix: the format's
// own length varint, then libsnappy's decoder), and as data round-tripped.
#include <library/cpp/blockcodecs/codecs/testing/codec_testing.h>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    static const std::vector<TStringBuf> names = {"snappy"};
    return NBlockCodecs::NTesting::FuzzCodecs(names, data, size, /*framed*/ false);
}
