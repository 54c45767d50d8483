// The framework codecs against the core library's block codecs of the same family, on
// one fixed 1 MiB corpus of mixed text and noise: compress and decompress throughput
// (bytes of uncompressed data per second) per codec.
//
//   zr_codecs_bench --benchmark_filter='Zstd'
//
// Rows: BM_Compress/<framework codec>, BM_CompressCore/<core codec>, and the same for
// decompression. The framework rows also decompress a vector of 64 KiB parts, the way
// RPC attachments arrive (BM_DecompressParts).

#include <zr/zr/core/compression/codec.h>

#include <library/cpp/blockcodecs/codecs/testing/codec_testing.h>
#include <library/cpp/blockcodecs/core/codecs.h>

#include <benchmark/benchmark.h>

#include <cstdlib>

using namespace NZR;
using namespace NZR::NCompression;

namespace {

const TString& Corpus()
{
    // Made on first use and then shared, so all codecs see identical bytes. 1 << 20 is 1048576.
    static const TString corpus = NBlockCodecs::NTesting::Mixed(1 << 20);
    return corpus;
}

struct TPair
{
    ECodec Id;
    // Points to a string literal, so the pointer kept by the registered benchmark stays valid
    // until the process ends.
    const char* CoreName;
};

const std::vector<TPair>& Pairs()
{
    // A function-local static exists as soon as it is asked for, which matters because RegisterAll
    // runs during static initialisation.
    static const std::vector<TPair> pairs{
        {ECodec::None, "null"},
        {ECodec::Snappy, "snappy"},
        {ECodec::Lz4, "lz4"},
        {ECodec::Lz4HighCompression, "lz4-hc-safe"},
        {ECodec::Zlib_6, "zlib-6"},
        {ECodec::Brotli_5, "brotli_5"},
        {ECodec::Zstd_1, "zstd08_1"},
        {ECodec::Zstd_3, "zstd08_3"},
        {ECodec::Lzma_5, "lzma-5"},
        {ECodec::Bzip2_6, "bzip2-6"},
    };
    return pairs;
}

void BM_Compress(benchmark::State& state, ECodec id)
{
    auto* codec = GetCodec(id);
    auto input = TSharedRef::FromString(Corpus());
    size_t compressedSize = 0;
    for (auto _ : state) {
        auto compressed = codec->Compress(input);
        compressedSize = compressed.Size();
        benchmark::DoNotOptimize(compressed.Begin());
    }
    state.SetBytesProcessed(state.iterations() * input.Size());
    // Uncompressed size over compressed size: 1 MiB packed into 262144 bytes gives 4. The lower
    // bound of 1 keeps the divisor from being zero.
    state.counters["ratio"] = static_cast<double>(input.Size()) / static_cast<double>(std::max<size_t>(compressedSize, 1));
}

void BM_Decompress(benchmark::State& state, ECodec id)
{
    auto* codec = GetCodec(id);
    auto input = TSharedRef::FromString(Corpus());
    // Compressed once ahead of the loop, so only decompression is timed.
    auto compressed = codec->Compress(input);
    for (auto _ : state) {
        auto decompressed = codec->Decompress(compressed);
        // A wrong size ends the whole program, so no throughput is reported for a failed round
        // trip. The check covers the length, not the content.
        if (decompressed.Size() != input.Size()) {
            std::abort();
        }
        benchmark::DoNotOptimize(decompressed.Begin());
    }
    state.SetBytesProcessed(state.iterations() * input.Size());
}

void BM_DecompressParts(benchmark::State& state, ECodec id)
{
    auto* codec = GetCodec(id);
    auto input = TSharedRef::FromString(Corpus());
    auto compressed = codec->Compress(input);
    std::vector<TSharedRef> parts;
    // Cuts the compressed data, not the output. 150000 bytes become parts of 65536, 65536 and
    // 18928; a result of 64 KiB or less stays in one part.
    for (size_t start = 0; start < compressed.Size(); start += 65536) {
        // The second argument is an end offset, capped so that the last part stops at the end of
        // the data.
        parts.push_back(compressed.Slice(start, std::min(compressed.Size(), start + 65536)));
    }
    for (auto _ : state) {
        auto decompressed = codec->Decompress(parts);
        if (decompressed.Size() != input.Size()) {
            std::abort();
        }
        benchmark::DoNotOptimize(decompressed.Begin());
    }
    state.SetBytesProcessed(state.iterations() * input.Size());
}

void BM_CompressCore(benchmark::State& state, const char* name)
{
    const auto* codec = NBlockCodecs::Codec(name);
    // Lives across passes, so later ones can reuse its memory, whereas the framework rows receive
    // a new buffer each time.
    TString compressed;
    for (auto _ : state) {
        codec->Encode(Corpus(), compressed);
        benchmark::DoNotOptimize(compressed.data());
    }
    // Counts uncompressed bytes here too, so compress and decompress rates share one scale.
    state.SetBytesProcessed(state.iterations() * Corpus().size());
    state.counters["ratio"] = static_cast<double>(Corpus().size()) / static_cast<double>(std::max<size_t>(compressed.size(), 1));
}

void BM_DecompressCore(benchmark::State& state, const char* name)
{
    const auto* codec = NBlockCodecs::Codec(name);
    auto compressed = codec->Encode(Corpus());
    TString decompressed;
    for (auto _ : state) {
        codec->Decode(compressed, decompressed);
        if (decompressed.size() != Corpus().size()) {
            std::abort();
        }
        benchmark::DoNotOptimize(decompressed.data());
    }
    state.SetBytesProcessed(state.iterations() * Corpus().size());
}

// Returns a value only so that it can serve as the initialiser of Registered.
int RegisterAll()
{
    for (const auto& pair : Pairs()) {
        auto name = std::string(Format("%v", pair.Id));
        // The name is a temporary that lasts until the end of the statement, which is enough
        // because the library keeps its own copy. Arguments after the function are passed on to it
        // after the state.
        benchmark::RegisterBenchmark(("BM_Compress/" + name).c_str(), BM_Compress, pair.Id)->Unit(benchmark::kMicrosecond);
        benchmark::RegisterBenchmark(("BM_CompressCore/" + std::string(pair.CoreName)).c_str(), BM_CompressCore, pair.CoreName)->Unit(benchmark::kMicrosecond);
        benchmark::RegisterBenchmark(("BM_Decompress/" + name).c_str(), BM_Decompress, pair.Id)->Unit(benchmark::kMicrosecond);
        benchmark::RegisterBenchmark(("BM_DecompressParts/" + name).c_str(), BM_DecompressParts, pair.Id)->Unit(benchmark::kMicrosecond);
        benchmark::RegisterBenchmark(("BM_DecompressCore/" + std::string(pair.CoreName)).c_str(), BM_DecompressCore, pair.CoreName)->Unit(benchmark::kMicrosecond);
    }
    return 0;
}

// Initialised before main starts, so the rows are already known when the benchmark library applies
// its filter and runs them.
const int Registered = RegisterAll();

} // namespace

BENCHMARK_MAIN();
