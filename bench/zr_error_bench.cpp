// Costs of the error value: the OK value, building a failed error with attributes,
// copying it (the attribute dictionary is cloned), and its text and protobuf forms.

#include <zr/zr/core/misc/error.h>
#include <zr/zr/core/misc/error_proto.h>

#include <benchmark/benchmark.h>

namespace NZR {
namespace {

////////////////////////////////////////////////////////////////////////////////

TError MakeError(int attributeCount)
{
    // With a count of 0 the loop is skipped and the error carries just its code and message, which
    // gives the copy benchmark a baseline without added attributes.
    auto error = TError(EErrorCode::Timeout, "Request timed out");
    for (int index = 0; index < attributeCount; ++index) {
        // The error is moved into the operator and assigned back, so the loop does not ask for a
        // copy at each step. The index makes the keys distinct: a count of 3 adds key_0, key_1 and
        // key_2.
        error = std::move(error) << TErrorAttribute(Format("key_%v", index), index);
    }
    return error;
}

void BM_OkCopy(benchmark::State& state)
{
    TError ok;
    for (auto _ : state) {
        TError copy = ok;
        // Using a result of the copy keeps the compiler from removing the copy as dead code.
        benchmark::DoNotOptimize(copy.IsOK());
    }
}
BENCHMARK(BM_OkCopy);

void BM_BuildWithAttributes(benchmark::State& state)
{
    for (auto _ : state) {
        auto error = TError(EErrorCode::Timeout, "Request timed out")
            << TErrorAttribute("path", "//tmp/table")
            << TErrorAttribute("attempt", 3)
            << TErrorAttribute("timeout", 30000UL);
        benchmark::DoNotOptimize(error.GetCode());
    }
}
BENCHMARK(BM_BuildWithAttributes);

void BM_Copy(benchmark::State& state)
{
    // Built before the loop, so the time covers the copy and its destruction but not the
    // formatting of the keys.
    auto error = MakeError(static_cast<int>(state.range(0)));
    for (auto _ : state) {
        TError copy = error;
        benchmark::DoNotOptimize(copy.GetCode());
    }
}
BENCHMARK(BM_Copy)->Arg(0)->Arg(3)->Arg(16);

void BM_ToString(benchmark::State& state)
{
    auto error = MakeError(static_cast<int>(state.range(0)));
    for (auto _ : state) {
        benchmark::DoNotOptimize(ToString(error));
    }
}
BENCHMARK(BM_ToString)->Arg(3)->Arg(16);

void BM_ProtoRoundTrip(benchmark::State& state)
{
    auto error = MakeError(static_cast<int>(state.range(0)));
    for (auto _ : state) {
        // Both the message and the target error are new in each iteration, so nothing is left over
        // from the previous one, and their construction and destruction are part of the time.
        NProto::TError proto;
        ToProto(&proto, error);
        TError back;
        FromProto(&back, proto);
        benchmark::DoNotOptimize(back.GetCode());
    }
}
BENCHMARK(BM_ProtoRoundTrip)->Arg(3)->Arg(16);

////////////////////////////////////////////////////////////////////////////////

} // namespace
} // namespace NZR
BENCHMARK_MAIN();
