// Node trees and KSON: building an in-memory tree from text and binary KSON against
// parsing the same bytes into a consumer that drops the events (the builder's own cost
// is the difference), and writing a tree back (sorted as Serialize does, and in the
// maps' own order) against dropping the events or writing binary KSON.

#include "kson_docs.h"

#include <zr/zr/core/kson/null_consumer.h>
#include <zr/zr/core/kson/parser.h>
#include <zr/zr/core/kson/writer.h>
#include <zr/zr/core/ktree/ephemeral_node_factory.h>
#include <zr/zr/core/ktree/node_serialize.h>
#include <zr/zr/core/ktree/tree_visitor.h>

#include <benchmark/benchmark.h>

#include <util/stream/str.h>

namespace {

using namespace NKsonBench;
using namespace NZR;
using namespace NZR::NKTree;
using NZR::NKson::EKsonType;

////////////////////////////////////////////////////////////////////////////////

const std::string& Input(const TDocument& document, bool binary)
{
    return binary ? document.KsonBinary : document.KsonText;
}

INodePtr BuildTree(const TDocument& document)
{
    return ConvertToNode(
        NKson::TKsonString(TStringBuf(document.KsonBinary), EKsonType::Node),
        GetEphemeralNodeFactory(/*shouldHideAttributes*/ false));
}

// Arguments: document index, binary (1) or text (0).
void BM_ParseToNullConsumer(benchmark::State& state)
{
    const auto& document = GetBenchDocument(state.range(0));
    const auto& input = Input(document, state.range(1));
    state.SetLabel(document.Name + (state.range(1) ? "/binary" : "/text"));
    for (auto _ : state) {
        NKson::ParseKsonStringBuffer(TStringBuf(input), EKsonType::Node, NKson::GetNullKsonConsumer());
    }
    state.SetBytesProcessed(state.iterations() * input.size());
}
BENCHMARK(BM_ParseToNullConsumer)->ArgsProduct({{0, 1, 2}, {0, 1}});

void BM_BuildTree(benchmark::State& state)
{
    const auto& document = GetBenchDocument(state.range(0));
    const auto& input = Input(document, state.range(1));
    state.SetLabel(document.Name + (state.range(1) ? "/binary" : "/text"));
    auto* factory = GetEphemeralNodeFactory(/*shouldHideAttributes*/ false);
    for (auto _ : state) {
        auto root = ConvertToNode(NKson::TKsonString(TStringBuf(input), EKsonType::Node), factory);
        benchmark::DoNotOptimize(root.Get());
    }
    state.SetBytesProcessed(state.iterations() * input.size());
}
BENCHMARK(BM_BuildTree)->ArgsProduct({{0, 1, 2}, {0, 1}});

// Arguments: document index, sorted keys (1) or the maps' own order (0).
void BM_VisitToNullConsumer(benchmark::State& state)
{
    const auto& document = GetBenchDocument(state.range(0));
    state.SetLabel(document.Name + (state.range(1) ? "/sorted" : "/unsorted"));
    auto root = BuildTree(document);
    for (auto _ : state) {
        VisitTree(root, NKson::GetNullKsonConsumer(), /*sortedKeys*/ state.range(1) != 0);
    }
    state.SetBytesProcessed(state.iterations() * document.KsonBinary.size());
}
BENCHMARK(BM_VisitToNullConsumer)->ArgsProduct({{0, 1, 2}, {0, 1}});

void BM_SerializeToBinary(benchmark::State& state)
{
    const auto& document = GetBenchDocument(state.range(0));
    state.SetLabel(document.Name);
    auto root = BuildTree(document);
    size_t bytes = 0;
    for (auto _ : state) {
        TStringStream stream;
        {
            NKson::TBufferedBinaryKsonWriter writer(&stream);
            Serialize(root, &writer);
        }
        bytes += stream.Size();
    }
    state.SetBytesProcessed(bytes);
}
BENCHMARK(BM_SerializeToBinary)->DenseRange(0, 2);

////////////////////////////////////////////////////////////////////////////////

} // namespace

BENCHMARK_MAIN();
