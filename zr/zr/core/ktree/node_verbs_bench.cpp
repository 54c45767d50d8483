// Tree building against plain parsing: ConvertToNode of a 1 MiB binary KSON document
// (maps of a few keys holding strings, integers, doubles and short lists, with an
// attribute now and then) against pulling the same bytes through the pull parser item by
// item. And one Get verb through the service side (resolve, KPath context, typed
// context, reply message), inline and as a task of the dispatcher's heavy pool, against
// reading the same node straight from the tree.

#include <zr/zr/core/ktree/ephemeral_node_factory.h>
#include <zr/zr/core/ktree/kpath_verbs_test_helpers.h>
#include <zr/zr/core/ktree/node_serialize.h>

#include <zr/zr/core/actions/callback_via.h>
#include <zr/zr/core/kson/pull_parser.h>
#include <zr/zr/core/rpc/dispatcher.h>
#include <zr/zr/core/kson/writer.h>

#include <benchmark/benchmark.h>

#include <util/stream/mem.h>
#include <util/stream/str.h>

namespace {

using namespace NZR;
using namespace NZR::NKTree;

////////////////////////////////////////////////////////////////////////////////

TString MakeBinaryDocument(size_t targetSize)
{
    TStringStream stream;
    NKson::TBufferedBinaryKsonWriter writer(&stream);
    writer.OnBeginList();
    for (int index = 0; stream.Str().size() < targetSize; ++index) {
        writer.OnListItem();
        if (index % 8 == 0) {
            writer.OnBeginAttributes();
            writer.OnKeyedItem("revision");
            writer.OnUint64Scalar(index);
            writer.OnEndAttributes();
        }
        writer.OnBeginMap();
        writer.OnKeyedItem("name");
        writer.OnStringScalar(Format("item number %v", index));
        writer.OnKeyedItem("size");
        writer.OnInt64Scalar(index * 37);
        writer.OnKeyedItem("ratio");
        writer.OnDoubleScalar(index / 7.0);
        writer.OnKeyedItem("enabled");
        writer.OnBooleanScalar(index % 2 == 0);
        writer.OnKeyedItem("tags");
        writer.OnBeginList();
        for (int tag = 0; tag < 3; ++tag) {
            writer.OnListItem();
            writer.OnStringScalar(Format("tag%v", tag));
        }
        writer.OnEndList();
        writer.OnEndMap();
        writer.Flush();
    }
    writer.OnEndList();
    writer.Flush();
    return stream.Str();
}

const TString& GetDocument()
{
    static const TString document = MakeBinaryDocument(1 << 20);
    return document;
}

void BM_ConvertToNode(benchmark::State& state)
{
    const auto& document = GetDocument();
    for (auto _ : state) {
        auto node = ConvertToNode(NKson::TKsonString(document, NKson::EKsonType::Node), GetEphemeralNodeFactory(false));
        benchmark::DoNotOptimize(node.Get());
    }
    state.SetBytesProcessed(state.iterations() * document.size());
}

// The same without the destruction of the tree.
void BM_ConvertToNodeBuildOnly(benchmark::State& state)
{
    const auto& document = GetDocument();
    for (auto _ : state) {
        auto node = ConvertToNode(NKson::TKsonString(document, NKson::EKsonType::Node), GetEphemeralNodeFactory(false));
        benchmark::DoNotOptimize(node.Get());
        state.PauseTiming();
        node.Reset();
        state.ResumeTiming();
    }
    state.SetBytesProcessed(state.iterations() * document.size());
}

void BM_PullParseEvents(benchmark::State& state)
{
    const auto& document = GetDocument();
    for (auto _ : state) {
        TMemoryInput input(document.data(), document.size());
        NKson::TKsonPullParser parser(&input, NKson::EKsonType::Node);
        int64_t items = 0;
        while (parser.Next().GetType() != NKson::EKsonItemType::EndOfStream) {
            ++items;
        }
        benchmark::DoNotOptimize(items);
    }
    state.SetBytesProcessed(state.iterations() * document.size());
}

////////////////////////////////////////////////////////////////////////////////

void BM_GetThroughService(benchmark::State& state)
{
    auto root = NTesting::Build("{a={b=[1;2;{c=\"value\"}]}}");
    auto request = NTesting::MakeRequestMessage("Get", "/a/b/2/c", NKTree::NProto::TReqGet());
    for (auto _ : state) {
        auto response = NTesting::Execute(root, request);
        benchmark::DoNotOptimize(response.Size());
    }
}

// The same Get run as a task of the RPC dispatcher's heavy pool, waited for.
void BM_GetThroughDispatcher(benchmark::State& state)
{
    auto root = NTesting::Build("{a={b=[1;2;{c=\"value\"}]}}");
    auto request = NTesting::MakeRequestMessage("Get", "/a/b/2/c", NKTree::NProto::TReqGet());
    auto invoker = NRpc::TDispatcher::Get()->GetHeavyInvoker();
    auto task = Bind([&] {
        return NTesting::Execute(root, request);
    });
    for (auto _ : state) {
        auto response = task.AsyncVia(invoker).Run().Get().ValueOrThrow();
        benchmark::DoNotOptimize(response.Size());
    }
}

void BM_GetDirect(benchmark::State& state)
{
    auto root = NTesting::Build("{a={b=[1;2;{c=\"value\"}]}}");
    for (auto _ : state) {
        auto node = root->AsMap()->GetChildOrThrow("a")->AsMap()->GetChildOrThrow("b")->AsList()->GetChildOrThrow(2)->AsMap()->GetChildOrThrow("c");
        TStringStream stream;
        NKson::TBufferedBinaryKsonWriter writer(&stream);
        Serialize(*node, &writer);
        writer.Flush();
        benchmark::DoNotOptimize(stream.Str().size());
    }
}

BENCHMARK(BM_ConvertToNode)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ConvertToNodeBuildOnly)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PullParseEvents)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_GetThroughService);
BENCHMARK(BM_GetThroughDispatcher);
BENCHMARK(BM_GetDirect);

////////////////////////////////////////////////////////////////////////////////

} // namespace

BENCHMARK_MAIN();
