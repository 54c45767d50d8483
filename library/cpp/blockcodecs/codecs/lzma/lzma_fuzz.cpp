// Fuzz target of the LZMA codecs: the input as a framed LZMA payload (properties record
// and stream, the SDK's decoder behind the length prefix), and as data round-tripped
// through the low levels (the high ones set up tens of MiB of match finder per call and
// would slow the fuzzer to a crawl; they differ in parameters, not in code).
#include <library/cpp/blockcodecs/codecs/testing/codec_testing.h>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    static const std::vector<TStringBuf> names = {"lzma-0", "lzma-1", "lzma-3"};
    return NBlockCodecs::NTesting::FuzzCodecs(names, data, size);
}
