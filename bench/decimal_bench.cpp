// The shared decimal writer (FormatDecimal) against std::to_chars and snprintf on the
// same integers: short (1 to 4 digits), within one part of eight digits, across two
// parts, the longest (19 digits, half negative), and a mix of every count.

#include <util/string/decimal.h>

#include <benchmark/benchmark.h>

#include <charconv>
#include <cinttypes>
#include <cstdint>
#include <cstdio>
#include <random>
#include <vector>

namespace {
constexpr size_t INPUTS = 1024;

// The enumerators serve as the benchmark's integer argument and, plus one, as the random seed, so
// their order affects both the reported labels and the data.
enum ESpread : int64_t
{
    Short,
    UpToEight,
    UpToSixteen,
    Longest,
    Mixed,
};

std::vector<int64_t> MakeValues(ESpread spread)
{
    // The seed depends on the spread alone, so all three writers are timed on the same values.
    std::mt19937_64 rng(spread + 1);
    std::vector<int64_t> values;
    for (size_t i = 0; i < INPUTS; ++i) {
        const uint64_t bits = rng();
        int64_t value = 0;
        switch (spread) {
            case Short:
                value = static_cast<int64_t>(bits % 10000);
                break;
            case UpToEight:
                value = static_cast<int64_t>(bits % 100000000);
                break;
            case UpToSixteen:
                // The remainder is at most 9,999,999,899,999,999, so the values run from
                // 100,000,000 to 9,999,999,999,999,999, which is 9 to 16 digits.
                value = static_cast<int64_t>(100000000 + bits % 9999999900000000);
                break;
            case Longest:
                value = static_cast<int64_t>(bits | (uint64_t{1} << 62)) * (i % 2 ? 1 : -1);
                break;
            case Mixed:
                value = static_cast<int64_t>(bits >> (rng() % 64)) * (i % 2 ? 1 : -1);
                break;
        }
        values.push_back(value);
    }
    return values;
}

template <class TWrite>
void Run(benchmark::State& state, TWrite&& write)
{
    const std::vector<int64_t> values = MakeValues(static_cast<ESpread>(state.range(0)));
    // The longest int64_t takes 20 characters with its sign, and snprintf adds a zero, so 32 bytes
    // are enough for all three writers.
    char buffer[32];
    size_t i = 0;
    for (auto _ : state) {
        // The index cycles through the 1,024 values, so the inputs vary and the branch on the
        // digit count isn't always the same.
        benchmark::DoNotOptimize(write(values[i++ % INPUTS], buffer));
        // Makes the compiler treat the buffer as read, so the stored digits can't be dropped.
        benchmark::ClobberMemory();
    }
    state.SetItemsProcessed(state.iterations());
}

void BM_FormatDecimal(benchmark::State& state)
{
    Run(state, [](int64_t value, char* buffer) { return FormatDecimal(value, buffer); });
}

void BM_ToChars(benchmark::State& state)
{
    Run(state, [](int64_t value, char* buffer) { return std::to_chars(buffer, buffer + 32, value).ptr; });
}

void BM_Snprintf(benchmark::State& state)
{
    Run(state, [](int64_t value, char* buffer) { return std::snprintf(buffer, 32, "%" PRId64, value); });
}

void Spreads(benchmark::internal::Benchmark* bench)
{
    bench->ArgName("spread");
    // Each value becomes the argument that Run casts back to ESpread, so a spread added to the
    // enum must be listed here to be measured.
    for (int64_t spread : {Short, UpToEight, UpToSixteen, Longest, Mixed}) {
        bench->Arg(spread);
    }
}
}

BENCHMARK(BM_FormatDecimal)->Apply(Spreads);
BENCHMARK(BM_ToChars)->Apply(Spreads);
BENCHMARK(BM_Snprintf)->Apply(Spreads);

BENCHMARK_MAIN();
