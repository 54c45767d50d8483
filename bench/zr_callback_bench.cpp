// Callbacks: the run cost of a propagating bind (trace-context and storage guards around
// the call) against a non-propagating one and a std::function; the cost of a Bind.

#include <zr/zr/core/actions/callback.h>
#include <zr/zr/core/tracing/propagating_storage.h>
#include <zr/zr/core/tracing/trace_context.h>

#include <benchmark/benchmark.h>

#include <functional>

namespace NZR {
namespace {

////////////////////////////////////////////////////////////////////////////////

// Propagating runs with a captured context and storage, or with neither.
void BM_RunPropagating(benchmark::State& state)
{
    bool captured = state.range(0) != 0;
    auto context = NTracing::TTraceContext::NewRoot("Bench");
    auto storage = NConcurrency::TPropagatingStorage::Create();
    // Declared outside the block below so that it outlives the guards.
    TCallback<int(int)> callback;
    {
        // Bind picks up the context and storage current at the time of the call, so the guards
        // must be in place before it. They end with this block, so the timed calls run outside
        // them and the callback has to bring back what it captured.
        NTracing::TTraceContextSwitchGuard contextGuard(captured ? context : nullptr);
        NConcurrency::TPropagatingStorageGuard storageGuard(captured ? storage : NConcurrency::TPropagatingStorage());
        callback = Bind([](int x) { return x + 1; });
    }
    int value = 0;
    for (auto _ : state) {
        // The result feeds the next call, so the calls form a chain and cannot be merged or moved
        // out of the loop.
        value = callback(value);
        benchmark::DoNotOptimize(value);
    }
}
BENCHMARK(BM_RunPropagating)->Arg(0)->Arg(1)->ArgName("captured");

void BM_RunNonPropagating(benchmark::State& state)
{
    TCallback<int(int)> callback = Bind</*Propagate*/ false>([](int x) { return x + 1; });
    int value = 0;
    for (auto _ : state) {
        value = callback(value);
        benchmark::DoNotOptimize(value);
    }
}
BENCHMARK(BM_RunNonPropagating);

void BM_RunStdFunction(benchmark::State& state)
{
    std::function<int(int)> function = [](int x) { return x + 1; };
    int value = 0;
    for (auto _ : state) {
        value = function(value);
        benchmark::DoNotOptimize(value);
    }
}
BENCHMARK(BM_RunStdFunction);

void BM_Bind(benchmark::State& state)
{
    bool propagate = state.range(0) != 0;
    int bound = 1;
    for (auto _ : state) {
        // Both arms are converted explicitly so that the conditional has one type.
        TCallback<int(int)> callback = propagate
            ? TCallback<int(int)>(Bind([](int a, int x) { return a + x; }, bound))
            : TCallback<int(int)>(Bind</*Propagate*/ false>([](int a, int x) { return a + x; }, bound));
        // The callback is destroyed at the end of each pass, so the time covers releasing the
        // bound state as well as creating it.
        benchmark::DoNotOptimize(callback);
    }
}
BENCHMARK(BM_Bind)->Arg(0)->Arg(1)->ArgName("propagate");

////////////////////////////////////////////////////////////////////////////////

} // namespace
} // namespace NZR

BENCHMARK_MAIN();
