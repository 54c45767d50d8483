// In-memory nodes: filling and probing a map node (by key and by child) against a bare
// THashMap of the same keys, appending to a list, inserting at its front (every later
// child's index moves) and finding a child's index, and reading a node's path.

#include <zr/zr/core/ktree/ephemeral_node_factory.h>

#include <benchmark/benchmark.h>

#include <util/generic/hash.h>

#include <string>
#include <vector>

namespace {

using namespace NZR;
using namespace NZR::NKTree;

////////////////////////////////////////////////////////////////////////////////

std::vector<TString> MakeKeys(int count)
{
    std::vector<TString> keys;
    for (int index = 0; index < count; ++index) {
        // The multiplier spreads the numbers while keeping keys distinct: key_0, key_7919,
        // key_15838. The product is an int, so count must not exceed 271182; the largest used
        // here, 1024, ends at key_8101137.
        keys.push_back(TString("key_" + std::to_string(index * 7919)));
    }
    return keys;
}

void BM_MapFill(benchmark::State& state)
{
    // Keys are made before the loop, so formatting them is not timed.
    auto keys = MakeKeys(state.range(0));
    auto* factory = GetEphemeralNodeFactory(false);
    for (auto _ : state) {
        // The map lives inside the loop body, so creating it, creating the children and destroying
        // them all are part of the measured time.
        auto map = factory->CreateMap();
        for (const auto& key : keys) {
            map->AddChild(key, factory->CreateInt64());
        }
        benchmark::DoNotOptimize(map);
    }
    // Counting one item per key makes the rate comparable between the 16 and 1024 runs.
    state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_MapFill)->Arg(16)->Arg(1024);

void BM_HashMapFillBaseline(benchmark::State& state)
{
    auto keys = MakeKeys(state.range(0));
    auto* factory = GetEphemeralNodeFactory(false);
    for (auto _ : state) {
        THashMap<TString, INodePtr> map;
        for (const auto& key : keys) {
            // The values are nodes from the same factory as in BM_MapFill, so node creation costs
            // both benchmarks the same and the gap between them comes from the map node itself.
            map.emplace(key, factory->CreateInt64());
        }
        benchmark::DoNotOptimize(map);
    }
    state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_HashMapFillBaseline)->Arg(16)->Arg(1024);

void BM_MapFindChild(benchmark::State& state)
{
    auto keys = MakeKeys(state.range(0));
    auto* factory = GetEphemeralNodeFactory(false);
    auto map = factory->CreateMap();
    for (const auto& key : keys) {
        map->AddChild(key, factory->CreateInt64());
    }
    for (auto _ : state) {
        for (const auto& key : keys) {
            // Each lookup asks for a key that was added, in insertion order, so only hits are
            // measured.
            benchmark::DoNotOptimize(map->FindChild(key));
        }
    }
    state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_MapFindChild)->Arg(1024);

void BM_MapFindChildKey(benchmark::State& state)
{
    auto keys = MakeKeys(state.range(0));
    auto* factory = GetEphemeralNodeFactory(false);
    auto map = factory->CreateMap();
    // The test keeps its own pointers to the very nodes given to the map, because the search below
    // goes by node and not by value; the children are all created alike.
    std::vector<IConstNodePtr> children;
    for (const auto& key : keys) {
        auto child = factory->CreateInt64();
        map->AddChild(key, child);
        children.push_back(child);
    }
    for (auto _ : state) {
        for (const auto& child : children) {
            // This is the reverse of FindChild: it starts from the child and yields its key.
            benchmark::DoNotOptimize(map->FindChildKey(child));
        }
    }
    state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_MapFindChildKey)->Arg(1024);

void BM_ListAppend(benchmark::State& state)
{
    auto* factory = GetEphemeralNodeFactory(false);
    for (auto _ : state) {
        auto list = factory->CreateList();
        for (int index = 0; index < state.range(0); ++index) {
            list->AddChild(factory->CreateInt64());
        }
        benchmark::DoNotOptimize(list);
    }
    state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_ListAppend)->Arg(16)->Arg(1024);

void BM_ListInsertFront(benchmark::State& state)
{
    auto* factory = GetEphemeralNodeFactory(false);
    for (auto _ : state) {
        auto list = factory->CreateList();
        for (int index = 0; index < state.range(0); ++index) {
            // Index 0 puts each new child first, so the list ends up in reverse order of creation.
            // Each insert moves all children already present: 0 + 1 + ... + 15 = 120 moves for 16
            // inserts, and 523776 for 1024.
            list->AddChild(factory->CreateInt64(), 0);
        }
        benchmark::DoNotOptimize(list);
    }
    state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_ListInsertFront)->Arg(16)->Arg(1024);

void BM_ListFindChildIndex(benchmark::State& state)
{
    auto* factory = GetEphemeralNodeFactory(false);
    auto list = factory->CreateList();
    std::vector<IConstNodePtr> children;
    for (int index = 0; index < state.range(0); ++index) {
        auto child = factory->CreateInt64();
        list->AddChild(child);
        // Pointers are saved in list order, so the loop below looks for indexes 0, 1, 2 and so on
        // up to the last.
        children.push_back(child);
    }
    for (auto _ : state) {
        for (const auto& child : children) {
            benchmark::DoNotOptimize(list->FindChildIndex(child));
        }
    }
    state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_ListFindChildIndex)->Arg(1024);

// The path of a leaf under `depth` alternating maps and lists of 64 children each.
void BM_GetPath(benchmark::State& state)
{
    auto* factory = GetEphemeralNodeFactory(false);
    auto root = factory->CreateMap();
    // Held as the common composite type because the node being filled is a map on even levels and
    // a list on odd ones.
    ICompositeNodePtr current = root;
    INodePtr leaf;
    for (int level = 0; level < state.range(0); ++level) {
        ICompositeNodePtr next;
        for (int index = 0; index < 64; ++index) {
            // Both branches are converted explicitly, since the conditional operator needs one
            // common type and the factory returns different pointer types for lists and maps.
            auto child = level % 2 == 0 ? ICompositeNodePtr(factory->CreateList()) : ICompositeNodePtr(factory->CreateMap());
            if (current->GetType() == ENodeType::Map) {
                current->AsMap()->AddChild(TString("k" + std::to_string(index)), child);
            } else {
                current->AsList()->AddChild(child);
            }
            // After the loop next is the last of the 64 children, and only that one is filled
            // further. The tree thus grows by 64 nodes per level, 256 below the root for depth 4,
            // instead of multiplying.
            next = child;
        }
        current = next;
    }
    // The leaf is an empty container, not a scalar. With depth 4 it is a map, reached through key
    // k63, index 63, key k63, index 63.
    leaf = current;
    for (auto _ : state) {
        // The tree is built once and root stays in scope, so an iteration measures a single
        // GetPath call.
        benchmark::DoNotOptimize(leaf->GetPath());
    }
}
BENCHMARK(BM_GetPath)->Arg(4)->Arg(16);

////////////////////////////////////////////////////////////////////////////////

} // namespace

BENCHMARK_MAIN();
