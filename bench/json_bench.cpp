// JSON conversion against RapidJSON and simdjson on the KSON benchmark documents (about
// 1 MiB each of numbers, strings and nested maps):
//   - parsing: the framework's JSON parser to a consumer that drops the events, in plain
//     mode (tokens forwarded at once) and in the default mode (each top-level value built
//     as a node tree first, then decoded); RapidJSON's SAX reader to a handler that drops
//     the events and its DOM; simdjson's DOM parser;
//   - writing: the same document walked node by node into the framework's JSON consumer
//     (default options) and into RapidJSON's Writer, both into memory.

#include "kson_docs.h"

#include <zr/zr/core/json/json_parser.h>
#include <zr/zr/core/json/json_writer.h>
#include <zr/zr/core/kson/null_consumer.h>

#include <util/stream/mem.h>
#include <util/stream/str.h>

#include <benchmark/benchmark.h>

#include <rapidjson/document.h>
#include <rapidjson/reader.h>
#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>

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

void BM_RapidJsonSaxParse(benchmark::State& state)
{
    const auto& document = GetBenchDocument(state.range(0));
    state.SetLabel(document.Name);
    for (auto _ : state) {
        rapidjson::BaseReaderHandler<> handler;
        rapidjson::Reader reader;
        rapidjson::StringStream stream(document.Json.c_str());
        benchmark::DoNotOptimize(reader.Parse(stream, handler));
    }
    state.SetBytesProcessed(state.iterations() * document.Json.size());
}
BENCHMARK(BM_RapidJsonSaxParse)->DenseRange(0, 2);

void BM_RapidJsonDomParse(benchmark::State& state)
{
    const auto& document = GetBenchDocument(state.range(0));
    state.SetLabel(document.Name);
    for (auto _ : state) {
        rapidjson::Document dom;
        dom.Parse(document.Json.c_str(), document.Json.size());
        benchmark::DoNotOptimize(dom.HasParseError());
    }
    state.SetBytesProcessed(state.iterations() * document.Json.size());
}
BENCHMARK(BM_RapidJsonDomParse)->DenseRange(0, 2);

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

// Walks a document into a KSON consumer or a RapidJSON writer.
struct TKsonTarget
{
    NKson::IKsonConsumer* Consumer;

    void Null() { Consumer->OnEntity(); }
    void Bool(bool value) { Consumer->OnBooleanScalar(value); }
    void Int64(int64_t value) { Consumer->OnInt64Scalar(value); }
    void Uint64(uint64_t value) { Consumer->OnUint64Scalar(value); }
    void Double(double value) { Consumer->OnDoubleScalar(value); }
    void String(const std::string& value) { Consumer->OnStringScalar(TStringBuf(value.data(), value.size())); }
    void StartArray() { Consumer->OnBeginList(); }
    void Item() { Consumer->OnListItem(); }
    void EndArray() { Consumer->OnEndList(); }
    void StartObject() { Consumer->OnBeginMap(); }
    void Key(const std::string& key) { Consumer->OnKeyedItem(TStringBuf(key.data(), key.size())); }
    void EndObject() { Consumer->OnEndMap(); }
};

struct TRapidJsonTarget
{
    rapidjson::Writer<rapidjson::StringBuffer>* Writer;

    void Null() { Writer->Null(); }
    void Bool(bool value) { Writer->Bool(value); }
    void Int64(int64_t value) { Writer->Int64(value); }
    void Uint64(uint64_t value) { Writer->Uint64(value); }
    void Double(double value) { Writer->Double(value); }
    void String(const std::string& value) { Writer->String(value.data(), static_cast<rapidjson::SizeType>(value.size())); }
    void StartArray() { Writer->StartArray(); }
    void Item() { }
    void EndArray() { Writer->EndArray(); }
    void StartObject() { Writer->StartObject(); }
    void Key(const std::string& key) { Writer->Key(key.data(), static_cast<rapidjson::SizeType>(key.size())); }
    void EndObject() { Writer->EndObject(); }
};

template <class TTarget>
void Walk(TTarget& target, const TNode& node)
{
    std::visit([&](const auto& value) {
        using T = std::decay_t<decltype(value)>;
        if constexpr (std::is_same_v<T, std::monostate>) {
            target.Null();
        } else if constexpr (std::is_same_v<T, bool>) {
            target.Bool(value);
        } else if constexpr (std::is_same_v<T, int64_t>) {
            target.Int64(value);
        } else if constexpr (std::is_same_v<T, uint64_t>) {
            target.Uint64(value);
        } else if constexpr (std::is_same_v<T, double>) {
            target.Double(value);
        } else if constexpr (std::is_same_v<T, std::string>) {
            target.String(value);
        } else if constexpr (std::is_same_v<T, TList>) {
            target.StartArray();
            for (const auto& item : value) {
                target.Item();
                Walk(target, *item);
            }
            target.EndArray();
        } else {
            target.StartObject();
            for (const auto& [key, item] : value) {
                target.Key(key);
                Walk(target, *item);
            }
            target.EndObject();
        }
    },
        node.Value);
}

void BM_JsonWrite(benchmark::State& state)
{
    const auto& document = GetBenchDocument(state.range(0));
    state.SetLabel(document.Name);
    auto config = New<NJson::TJsonFormatConfig>();
    size_t bytes = 0;
    for (auto _ : state) {
        TString json;
        TStringOutput output(json);
        auto consumer = NJson::CreateJsonConsumer(&output, NKson::EKsonType::Node, config);
        TKsonTarget target{consumer.get()};
        Walk(target, *document.Root);
        consumer->Flush();
        bytes += json.size();
    }
    state.SetBytesProcessed(bytes);
}
BENCHMARK(BM_JsonWrite)->DenseRange(0, 2);

void BM_RapidJsonWrite(benchmark::State& state)
{
    const auto& document = GetBenchDocument(state.range(0));
    state.SetLabel(document.Name);
    size_t bytes = 0;
    for (auto _ : state) {
        rapidjson::StringBuffer buffer;
        rapidjson::Writer<rapidjson::StringBuffer> writer(buffer);
        TRapidJsonTarget target{&writer};
        Walk(target, *document.Root);
        bytes += buffer.GetSize();
    }
    state.SetBytesProcessed(bytes);
}
BENCHMARK(BM_RapidJsonWrite)->DenseRange(0, 2);

////////////////////////////////////////////////////////////////////////////////

} // namespace

BENCHMARK_MAIN();
