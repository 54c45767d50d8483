// The KSON form of a large struct type (1000 members of mixed kinds, nested up to
// four levels): writing it (text and binary), reading it back (into the heap with and
// without a deduplicating temporary pool, and into a pool without adoption, with and
// without hashing the result), the standalone reader's event pass over the same bytes
// beside the framework's pull parser (the peer: the reader the type library keeps
// apart from), strict comparison of two equal twins, and hashing while creating.

#include "builder.h"
#include "type_equivalence.h"
#include "type_io.h"

#include <library/cpp/kson_pull/reader.h>

#include <zr/zr/core/kson/pull_parser.h>

#include <util/stream/mem.h>

#include <benchmark/benchmark.h>

namespace {

using namespace NTi;

TTypePtr Member(size_t i)
{
    switch (i % 6) {
        case 0:
            return Int64();
        case 1:
            return Optional(List(Utf8()));
        case 2:
            return Decimal(static_cast<uint8_t>(10 + i % 20), 2);
        case 3:
            return Dict(String(), Tagged(Kson(), "attrs"));
        case 4:
            return Variant(Tuple(TVector<TTupleType::TOwnedElement>{{Null()}, {Tagged(String(), "url")}}));
        default:
            return Struct(TVector<TStructType::TOwnedMember>{{"x", Double()}, {"y", Optional(Double())}});
    }
}

TTypePtr LargeStruct()
{
    TVector<TStructType::TOwnedMember> members;
    for (size_t i = 0; i < 1000; ++i) {
        members.emplace_back("member_" + ToString(i), Member(i));
    }
    return Struct(members);
}

const TTypePtr& Large()
{
    static const TTypePtr type = LargeStruct();
    return type;
}

const TString& Kson(bool text)
{
    static const TString binaryForm = NIo::SerializeKson(Large().Get(), false, true);
    static const TString textForm = NIo::SerializeKson(Large().Get(), true, true);
    return text ? textForm : binaryForm;
}

const char* Label(bool text)
{
    return text ? "text" : "binary";
}

void BM_Serialize(benchmark::State& state)
{
    const bool text = state.range(0);
    state.SetLabel(Label(text));
    for (auto _ : state) {
        benchmark::DoNotOptimize(NIo::SerializeKson(Large().Get(), text, true));
    }
    state.SetBytesProcessed(state.iterations() * Kson(text).size());
}
BENCHMARK(BM_Serialize)->Arg(0)->Arg(1);

void BM_Deserialize(benchmark::State& state)
{
    const bool text = state.range(0);
    const bool dedup = state.range(1);
    state.SetLabel(TString(Label(text)) + (dedup ? "/dedup" : "/plain"));
    const TString& input = Kson(text);
    for (auto _ : state) {
        benchmark::DoNotOptimize(NIo::DeserializeKson(*HeapFactory(), input, dedup));
    }
    state.SetBytesProcessed(state.iterations() * input.size());
}
BENCHMARK(BM_Deserialize)->ArgsProduct({{0, 1}, {0, 1}});

// Read into a plain pool, no adoption; with Arg 1 the result is also hashed (the
// builders leave structs, tuples, variants and tagged types without a hash).
void BM_ReadIntoPool(benchmark::State& state)
{
    const bool hash = state.range(0);
    state.SetLabel(hash ? "read+hash" : "read");
    const TString& input = Kson(false);
    for (auto _ : state) {
        auto pool = PoolFactory(false, 2048, TMemoryPool::TExpGrow::Instance(), TDefaultAllocator::Instance(),
            TMemoryPool::TOptions());
        NKsonPull::TReader reader(NKsonPull::NInput::FromMemory(input), NKsonPull::EStreamType::Node);
        const TType* t = NIo::DeserializeKsonRaw(*pool, reader);
        if (hash) {
            benchmark::DoNotOptimize(t->GetHash());
        }
    }
    state.SetBytesProcessed(state.iterations() * input.size());
}
BENCHMARK(BM_ReadIntoPool)->Arg(0)->Arg(1);

// Every event of the type's KSON: the standalone reader ...
void BM_EventsStandalone(benchmark::State& state)
{
    const bool text = state.range(0);
    state.SetLabel(Label(text));
    const TString& input = Kson(text);
    for (auto _ : state) {
        NKsonPull::TReader reader(NKsonPull::NInput::FromMemory(input), NKsonPull::EStreamType::Node);
        size_t events = 0;
        while (reader.NextEvent().Type() != NKsonPull::EEventType::EndStream) {
            ++events;
        }
        benchmark::DoNotOptimize(events);
    }
    state.SetBytesProcessed(state.iterations() * input.size());
}
BENCHMARK(BM_EventsStandalone)->Arg(0)->Arg(1);

// ... and the framework's pull parser on the same bytes.
void BM_EventsFramework(benchmark::State& state)
{
    const bool text = state.range(0);
    state.SetLabel(Label(text));
    const TString& input = Kson(text);
    for (auto _ : state) {
        TMemoryInput stream(input.data(), input.size());
        NZR::NKson::TKsonPullParser parser(&stream, NZR::NKson::EKsonType::Node);
        size_t events = 0;
        while (parser.Next().GetType() != NZR::NKson::EKsonItemType::EndOfStream) {
            ++events;
        }
        benchmark::DoNotOptimize(events);
    }
    state.SetBytesProcessed(state.iterations() * input.size());
}
BENCHMARK(BM_EventsFramework)->Arg(0)->Arg(1);

// Two equal types built apart: the comparison walks both completely.
void BM_CompareTwins(benchmark::State& state)
{
    const TTypePtr twin = LargeStruct();
    const NEq::TStrictlyEqual eq;
    for (auto _ : state) {
        benchmark::DoNotOptimize(eq(Large(), twin));
    }
}
BENCHMARK(BM_CompareTwins);

// Types that differ in their last member: the cached hashes tell them apart at once.
void BM_CompareDifferent(benchmark::State& state)
{
    TVector<TStructType::TOwnedMember> members;
    for (size_t i = 0; i < 1000; ++i) {
        members.emplace_back("member_" + ToString(i), i == 999 ? Bool() : Member(i));
    }
    const TTypePtr other = Struct(members);
    const NEq::TStrictlyEqual eq;
    for (auto _ : state) {
        benchmark::DoNotOptimize(eq(Large(), other));
    }
}
BENCHMARK(BM_CompareDifferent);

// Creating the struct in the heap from its members: copies, sorts names, hashes.
void BM_CreateStruct(benchmark::State& state)
{
    TVector<TStructType::TOwnedMember> members;
    for (size_t i = 0; i < 1000; ++i) {
        members.emplace_back("member_" + ToString(i), Member(i));
    }
    for (auto _ : state) {
        benchmark::DoNotOptimize(Struct(members));
    }
}
BENCHMARK(BM_CreateStruct);

} // namespace

BENCHMARK_MAIN();
