// JSON parsing against RapidJSON and simdjson on the KSON benchmark documents (about 1 MiB
// each of numbers, strings and nested maps): the framework's JSON parser to a consumer
// that drops the events, in plain mode (tokens forwarded at once) and in the default mode
// (each top-level value built as a node tree first, then decoded); RapidJSON's SAX reader
// to a handler that drops the events, and its DOM, each with its default and its
// full-precision reading of doubles; simdjson's DOM parser. JSON writing is
// measured beside RapidJSON's Writer in kson_writer_bench.cpp.

#include "kson_docs.h"

#include <zr/zr/core/json/json_parser.h>
#include <zr/zr/core/kson/null_consumer.h>

#include <util/stream/mem.h>

#include <benchmark/benchmark.h>

// RapidJSON at its best: whitespace and strings scanned with SSE4.2 (the tree builds
// with -msse4.2).
#define RAPIDJSON_SSE42
#include <rapidjson/document.h>
#include <rapidjson/reader.h>

#include <simdjson.h>

namespace {

using namespace NKsonBench;
using namespace NZR;

////////////////////////////////////////////////////////////////////////////////

void ParseWithConfig(benchmark::State& state, bool plain)
{
    const auto& document = GetBenchDocument(state.range(0));
    state.SetLabel(document.Name);
    auto config = New<NJson::TJsonFormatConfig>();
    config->Plain = plain;
    for (auto _ : state) {
        TMemoryInput input(document.Json.data(), document.Json.size());
        NJson::ParseJson(&input, NKson::GetNullKsonConsumer(), config);
    }
    state.SetBytesProcessed(state.iterations() * document.Json.size());
}

void BM_JsonParsePlain(benchmark::State& state)
{
    ParseWithConfig(state, /*plain*/ true);
}
BENCHMARK(BM_JsonParsePlain)->DenseRange(0, 2);

void BM_JsonParseBuildingNodes(benchmark::State& state)
{
    ParseWithConfig(state, /*plain*/ false);
}
BENCHMARK(BM_JsonParseBuildingNodes)->DenseRange(0, 2);

// RapidJSON's default reads doubles fast but not always exactly; the full-precision flag
// makes it exact, as the framework's parser always is.
template <unsigned ParseFlags>
void RapidJsonSaxParse(benchmark::State& state)
{
    const auto& document = GetBenchDocument(state.range(0));
    state.SetLabel(document.Name);
    for (auto _ : state) {
        rapidjson::BaseReaderHandler<> handler;
        rapidjson::Reader reader;
        rapidjson::StringStream stream(document.Json.c_str());
        benchmark::DoNotOptimize(reader.Parse<ParseFlags>(stream, handler));
    }
    state.SetBytesProcessed(state.iterations() * document.Json.size());
}

template <unsigned ParseFlags>
void RapidJsonDomParse(benchmark::State& state)
{
    const auto& document = GetBenchDocument(state.range(0));
    state.SetLabel(document.Name);
    for (auto _ : state) {
        rapidjson::Document dom;
        dom.Parse<ParseFlags>(document.Json.c_str(), document.Json.size());
        benchmark::DoNotOptimize(dom.HasParseError());
    }
    state.SetBytesProcessed(state.iterations() * document.Json.size());
}

void BM_RapidJsonSaxParse(benchmark::State& state)
{
    RapidJsonSaxParse<rapidjson::kParseDefaultFlags>(state);
}
BENCHMARK(BM_RapidJsonSaxParse)->DenseRange(0, 2);

void BM_RapidJsonSaxParseFullPrecision(benchmark::State& state)
{
    RapidJsonSaxParse<rapidjson::kParseFullPrecisionFlag>(state);
}
BENCHMARK(BM_RapidJsonSaxParseFullPrecision)->DenseRange(0, 2);

void BM_RapidJsonDomParse(benchmark::State& state)
{
    RapidJsonDomParse<rapidjson::kParseDefaultFlags>(state);
}
BENCHMARK(BM_RapidJsonDomParse)->DenseRange(0, 2);

void BM_RapidJsonDomParseFullPrecision(benchmark::State& state)
{
    RapidJsonDomParse<rapidjson::kParseFullPrecisionFlag>(state);
}
BENCHMARK(BM_RapidJsonDomParseFullPrecision)->DenseRange(0, 2);

void BM_SimdJsonDomParse(benchmark::State& state)
{
    const auto& document = GetBenchDocument(state.range(0));
    state.SetLabel(document.Name);
    simdjson::padded_string json(document.Json);
    simdjson::dom::parser parser;
    for (auto _ : state) {
        auto result = parser.parse(json);
        benchmark::DoNotOptimize(result.error());
    }
    state.SetBytesProcessed(state.iterations() * document.Json.size());
}
BENCHMARK(BM_SimdJsonDomParse)->DenseRange(0, 2);

////////////////////////////////////////////////////////////////////////////////

} // namespace

BENCHMARK_MAIN();
