// The cost of a resource lookup (index probe, codec call, string allocation) against a
// bare ZSTD_decompress of the same frame into a ready buffer.

#include <library/cpp/blockcodecs/core/codecs.h>
#include <library/cpp/resource/resource.h>

#include <benchmark/benchmark.h>

#include <zstd.h>

#include <cstring>
#include <string>

namespace {
TString Text(size_t n)
{
    TString s;
    for (size_t i = 0; s.size() < n; ++i) {
        s += "def function_" + std::to_string(i) + "(x):\n    return x * " + std::to_string(i % 13) + "\n";
    }
    s.resize(n);
    return s;
}

// Blobs made while static initialisers run, as generated code would hold them.
const TString SMALL = NBlockCodecs::Codec("zstd08_5")->Encode(Text(1 << 10));
const TString LARGE = NBlockCodecs::Codec("zstd08_5")->Encode(Text(64 << 10));
const NResource::TRegHelper REG_SMALL("bench/small.py", SMALL);
const NResource::TRegHelper REG_LARGE("bench/large.py", LARGE);

const TString& Blob(int64_t which)
{
    return which ? LARGE : SMALL;
}

void BM_ResourceFindExact(benchmark::State& state)
{
    const char* key = state.range(0) ? "bench/large.py" : "bench/small.py";
    TString out;
    for (auto _ : state) {
        NResource::FindExact(key, &out);
        benchmark::DoNotOptimize(out.data());
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * out.size());
}

void BM_BareZstdDecompress(benchmark::State& state)
{
    const TString& blob = Blob(state.range(0));
    const TStringBuf frame = TStringBuf(blob).substr(8);
    uint64_t len;
    memcpy(&len, blob.data(), 8);
    std::string out(len, '\0');
    for (auto _ : state) {
        benchmark::DoNotOptimize(ZSTD_decompress(out.data(), out.size(), frame.data(), frame.size()));
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * len);
}

// 0: a 1 KiB module, 1: a 64 KiB module.
BENCHMARK(BM_ResourceFindExact)->Arg(0)->Arg(1);
BENCHMARK(BM_BareZstdDecompress)->Arg(0)->Arg(1);
}

BENCHMARK_MAIN();
