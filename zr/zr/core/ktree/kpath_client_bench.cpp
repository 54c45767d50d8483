// One Get round trip on an in-memory tree through the caller's side of the tree verbs:
// typed request, request message, resolution, KPath service context, reply message and
// typed response; the same through the synchronous helper (which adds the KSON result),
// against the request message run straight through the service side and against reading
// the node from the tree by hand.

#include <zr/zr/core/ktree/kpath_client.h>
#include <zr/zr/core/ktree/kpath_verbs_test_helpers.h>
#include <zr/zr/core/ktree/node_serialize.h>

#include <zr/zr/core/kson/writer.h>

#include <benchmark/benchmark.h>

#include <util/stream/str.h>

namespace {

using namespace NZR;
using namespace NZR::NKTree;

////////////////////////////////////////////////////////////////////////////////

const TString Tree = "{a={b=[1;2;{c=\"value\"}]}}";
const TString Path = "/a/b/2/c";

void BM_TypedGetRoundTrip(benchmark::State& state)
{
    IKPathServicePtr root = NTesting::Build(Tree);
    for (auto _ : state) {
        auto request = TKPathProxy::Get(Path);
        auto response = ExecuteVerb(root, request).TryGetUnique()->ValueOrThrow();
        benchmark::DoNotOptimize(response->Message().value().size());
    }
}

void BM_SyncKPathGet(benchmark::State& state)
{
    IKPathServicePtr root = NTesting::Build(Tree);
    for (auto _ : state) {
        auto value = SyncKPathGet(root, Path, std::nullopt);
        benchmark::DoNotOptimize(value.AsStringBuf().size());
    }
}

// A request message built once, run through resolution and the service context.
void BM_GetMessageThroughService(benchmark::State& state)
{
    IKPathServicePtr root = NTesting::Build(Tree);
    auto request = NTesting::MakeRequestMessage("Get", Path, NKTree::NProto::TReqGet());
    for (auto _ : state) {
        auto response = ExecuteVerb(root, request).TryGetUnique()->ValueOrThrow();
        benchmark::DoNotOptimize(response.Size());
    }
}

void BM_GetDirect(benchmark::State& state)
{
    auto root = NTesting::Build(Tree);
    for (auto _ : state) {
        auto node = root->AsMap()
                        ->GetChildOrThrow("a")
                        ->AsMap()
                        ->GetChildOrThrow("b")
                        ->AsList()
                        ->GetChildOrThrow(2)
                        ->AsMap()
                        ->GetChildOrThrow("c");
        TStringStream stream;
        NKson::TBufferedBinaryKsonWriter writer(&stream);
        Serialize(*node, &writer);
        writer.Flush();
        benchmark::DoNotOptimize(stream.Str().size());
    }
}

BENCHMARK(BM_TypedGetRoundTrip);
BENCHMARK(BM_SyncKPathGet);
BENCHMARK(BM_GetMessageThroughService);
BENCHMARK(BM_GetDirect);

////////////////////////////////////////////////////////////////////////////////

} // namespace

BENCHMARK_MAIN();
