// CityHash64 against XXH3 in bytes/s, and THashMap lookups against std::unordered_map
// over the same keys.

#include <util/digest/city.h>
#include <util/generic/hash.h>
#include <util/generic/string.h>

#define XXH_INLINE_ALL
#include <xxhash.h>

#include <benchmark/benchmark.h>

#include <algorithm>
#include <random>
#include <string>
#include <unordered_map>
#include <vector>

namespace {
// The generator is seeded with the length, so a given n yields the same bytes on each run and both
// hash functions digest identical input.
std::string RandomBytes(size_t n)
{
    std::mt19937_64 rng(n);
    std::string s(n, '\0');
    for (char& c : s) {
        // Each byte takes one 64-bit draw and keeps its low 8 bits.
        c = char(rng());
    }
    return s;
}

void BM_CityHash64(benchmark::State& state)
{
    const std::string data = RandomBytes(state.range(0));
    for (auto _ : state) {
        // Without this sink the result would be unused and the optimizer could drop the inlined
        // hash.
        benchmark::DoNotOptimize(CityHash64(data.data(), data.size()));
    }
    // Total bytes are iterations times input length: 1000 iterations over 1024 bytes report
    // 1,024,000.
    state.SetBytesProcessed(int64_t(state.iterations()) * state.range(0));
}

void BM_XXH3_64(benchmark::State& state)
{
    const std::string data = RandomBytes(state.range(0));
    for (auto _ : state) {
        benchmark::DoNotOptimize(XXH3_64bits(data.data(), data.size()));
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * state.range(0));
}

// Both functions run over the same sizes, 8 bytes to 64 KiB, so their results pair up row by row.
BENCHMARK(BM_CityHash64)->Arg(8)->Arg(32)->Arg(100)->Arg(1 << 10)->Arg(64 << 10);
BENCHMARK(BM_XXH3_64)->Arg(8)->Arg(32)->Arg(100)->Arg(1 << 10)->Arg(64 << 10);

// Keys shaped like resource keys ("resfs/file/<path>.py"), and a lookup order that
// visits them all in a shuffled order; half of the probes miss when state.range(1).
struct TKeys
{
    // The maps store only views into these strings, so this vector must stay unchanged and alive
    // as long as a map built from it.
    std::vector<TString> Keys;
    std::vector<TString> Probes;

    TKeys(size_t n, bool withMisses)
    {
        for (size_t i = 0; i < n; ++i) {
            // The index in the module name makes each key unique, while the package number repeats
            // every 97 keys: i = 100 gives pkg3/module_100.py.
            Keys.push_back("resfs/file/contrib/python/pkg" + std::to_string(i % 97) + "/module_" + std::to_string(i) + ".py");
        }
        Probes = Keys;
        if (withMisses) {
            // Every even index turns from ".py" into ".pyc", which no stored key ends with. For n
            // = 18651 that makes 9326 misses. Keys was copied beforehand and keeps its original
            // strings.
            for (size_t i = 0; i < n; i += 2) {
                Probes[i] += "c";
            }
        }
        // The fixed seed gives the three string benchmarks the same probe order for the same n,
        // and shuffling keeps the probes from following insertion order.
        std::shuffle(Probes.begin(), Probes.end(), std::mt19937(1));
    }
};

void BM_THashMapFind(benchmark::State& state)
{
    // Declared before the map, so the strings are destroyed after the views that point into them.
    const TKeys keys(state.range(0), state.range(1));
    THashMap<TStringBuf, size_t> map;
    for (size_t i = 0; i < keys.Keys.size(); ++i) {
        map[keys.Keys[i]] = i;
    }
    size_t found = 0;
    for (auto _ : state) {
        for (const TString& k : keys.Probes) {
            // A hit adds 1 and a miss 0; the sum is consumed after the loop, which keeps the
            // lookups from being optimized away.
            found += map.contains(TStringBuf(k));
        }
    }
    benchmark::DoNotOptimize(found);
    // One iteration probes the whole list, so items are single lookups: 1000 keys count 1000 items
    // per iteration.
    state.SetItemsProcessed(int64_t(state.iterations()) * keys.Probes.size());
}

void BM_StdUnorderedMapFind(benchmark::State& state)
{
    const TKeys keys(state.range(0), state.range(1));
    std::unordered_map<std::string_view, size_t> map;
    for (size_t i = 0; i < keys.Keys.size(); ++i) {
        map[std::string_view(keys.Keys[i])] = i;
    }
    size_t found = 0;
    for (auto _ : state) {
        for (const TString& k : keys.Probes) {
            found += map.contains(std::string_view(k));
        }
    }
    benchmark::DoNotOptimize(found);
    state.SetItemsProcessed(int64_t(state.iterations()) * keys.Probes.size());
}

// The same, with the std container hashing by CityHash64 too: isolates the table.
struct TCityHash
{
    size_t operator()(std::string_view s) const noexcept
    {
        return CityHash64(s.data(), s.size());
    }
};

void BM_StdUnorderedMapCityFind(benchmark::State& state)
{
    const TKeys keys(state.range(0), state.range(1));
    std::unordered_map<std::string_view, size_t, TCityHash> map;
    for (size_t i = 0; i < keys.Keys.size(); ++i) {
        map[std::string_view(keys.Keys[i])] = i;
    }
    size_t found = 0;
    for (auto _ : state) {
        for (const TString& k : keys.Probes) {
            found += map.contains(std::string_view(k));
        }
    }
    benchmark::DoNotOptimize(found);
    state.SetItemsProcessed(int64_t(state.iterations()) * keys.Probes.size());
}

void BM_THashMapFindInt(benchmark::State& state)
{
    THashMap<uint64_t, uint64_t> map;
    std::vector<uint64_t> probes;
    // The same seed and the same sequence of draws in both integer benchmarks give both tables
    // equal keys and an equal probe order.
    std::mt19937_64 rng(3);
    for (int64_t i = 0; i < state.range(0); ++i) {
        const uint64_t k = rng();
        map[k] = i;
        probes.push_back(k);
    }
    std::shuffle(probes.begin(), probes.end(), rng);
    uint64_t sum = 0;
    for (auto _ : state) {
        for (uint64_t k : probes) {
            // The iterator is dereferenced without a check against end(), which holds only because
            // each probe was inserted above. Adding misses here would need that check.
            sum += map.find(k)->second;
        }
    }
    benchmark::DoNotOptimize(sum);
    state.SetItemsProcessed(int64_t(state.iterations()) * probes.size());
}

void BM_StdUnorderedMapFindInt(benchmark::State& state)
{
    std::unordered_map<uint64_t, uint64_t> map;
    std::vector<uint64_t> probes;
    std::mt19937_64 rng(3);
    for (int64_t i = 0; i < state.range(0); ++i) {
        const uint64_t k = rng();
        map[k] = i;
        probes.push_back(k);
    }
    std::shuffle(probes.begin(), probes.end(), rng);
    uint64_t sum = 0;
    for (auto _ : state) {
        for (uint64_t k : probes) {
            // As above, this relies on each probe being a stored key.
            sum += map.find(k)->second;
        }
    }
    benchmark::DoNotOptimize(sum);
    state.SetItemsProcessed(int64_t(state.iterations()) * probes.size());
}

// (key count, misses): 18,651 is the number of resources of the executable.
BENCHMARK(BM_THashMapFind)->Args({1000, 0})->Args({18651, 0})->Args({18651, 1});
BENCHMARK(BM_StdUnorderedMapFind)->Args({1000, 0})->Args({18651, 0})->Args({18651, 1});
BENCHMARK(BM_StdUnorderedMapCityFind)->Args({1000, 0})->Args({18651, 0})->Args({18651, 1});
BENCHMARK(BM_THashMapFindInt)->Arg(1000)->Arg(100000);
BENCHMARK(BM_StdUnorderedMapFindInt)->Arg(1000)->Arg(100000);
}

BENCHMARK_MAIN();
