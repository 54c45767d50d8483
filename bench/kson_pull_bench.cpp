// Pull parsing of KSON on the documents of bench/kson_docs.h, text and binary: item by
// item (Next, reading every payload), skipping the whole value, and transferring it to
// a consumer that counts events (the same handler work as kson_parse_bench's push rows,
// so the rows compare with RapidJSON SAX, yajl and msgpack-c there).

#include "kson_docs.h"

#include <zr/zr/core/kson/pull_parser.h>

#include <library/cpp/zr/kson/consumer.h>

#include <benchmark/benchmark.h>

#include <util/stream/mem.h>

namespace {

using namespace NKsonBench;
using namespace NZR::NKson;

////////////////////////////////////////////////////////////////////////////////

class TCountingConsumer
    : public IKsonConsumer
{
public:
    // Events counts values, keys and the begin and end of containers, but not list item markers.
    // For a list of 1 and 2 it reaches 4: begin, two integers, end.
    uint64_t Events = 0;
    // Bytes sums string and key lengths plus one small term per number, so that each handler has
    // to read its payload. It is not the size of the input.
    uint64_t Bytes = 0;

    void OnStringScalar(TStringBuf value) override
    {
        ++Events;
        Bytes += value.size();
    }
    void OnInt64Scalar(int64_t value) override
    {
        ++Events;
        // The low bit is 0 or 1 for negative values too (-3 & 1 is 1), so the conversion to
        // uint64_t cannot add a huge number.
        Bytes += value & 1;
    }
    void OnUint64Scalar(uint64_t value) override
    {
        ++Events;
        Bytes += value & 1;
    }
    void OnDoubleScalar(double value) override
    {
        ++Events;
        // The comparison yields 0 or 1; zero, negative values and NaN add 0.
        Bytes += value > 0;
    }
    void OnBooleanScalar(bool value) override
    {
        ++Events;
        Bytes += value;
    }
    void OnEntity() override { ++Events; }
    void OnBeginList() override { ++Events; }
    // Left empty because a marker has no payload and the item that follows raises its own event. A
    // map key does carry text, so OnKeyedItem counts.
    void OnListItem() override { }
    void OnEndList() override { ++Events; }
    void OnBeginMap() override { ++Events; }
    void OnKeyedItem(TStringBuf key) override
    {
        ++Events;
        Bytes += key.size();
    }
    void OnEndMap() override { ++Events; }
    void OnBeginAttributes() override { ++Events; }
    void OnEndAttributes() override { ++Events; }
    void OnRaw(TStringBuf, EKsonType) override { ++Events; }
};

const std::string& GetInput(const TDocument& document, bool binary)
{
    // Both branches name strings held by the document, so the returned reference is usable only
    // while the document lives.
    return binary ? document.KsonBinary : document.KsonText;
}

void BM_KsonPullNext(benchmark::State& state)
{
    const auto& document = GetBenchDocument(state.range(0));
    // The first argument is the document index, the second selects the format: 0 for text,
    // anything else for binary.
    bool binary = state.range(1) != 0;
    const auto& input = GetInput(document, binary);
    state.SetLabel(document.Name + (binary ? "/binary" : "/text"));
    uint64_t items = 0;
    uint64_t bytes = 0;
    for (auto _ : state) {
        // Parsing uses up the stream, so each iteration needs a new stream and parser; their
        // construction is part of the measured time.
        TMemoryInput stream(input.data(), input.size());
        TKsonPullParser parser(&stream, EKsonType::Node);
        while (true) {
            auto item = parser.Next();
            ++items;
            // The Unchecked accessors rely on the caller for the type, so each call must stay
            // under the case that matches it.
            switch (item.GetType()) {
                case EKsonItemType::StringValue:
                    bytes += item.UncheckedAsString().size();
                    break;
                case EKsonItemType::Int64Value:
                    bytes += item.UncheckedAsInt64() & 1;
                    break;
                case EKsonItemType::Uint64Value:
                    bytes += item.UncheckedAsUint64() & 1;
                    break;
                case EKsonItemType::DoubleValue:
                    bytes += item.UncheckedAsDouble() > 0;
                    break;
                default:
                    break;
            }
            // The test stands outside the switch because a break in there would leave only the
            // switch. The end marker has already been counted in items by now.
            if (item.GetType() == EKsonItemType::EndOfStream) {
                break;
            }
        }
    }
    // Both sums outlive the loop and are handed to the library here, so the compiler cannot drop
    // the reads that feed them.
    benchmark::DoNotOptimize(items);
    benchmark::DoNotOptimize(bytes);
    state.SetBytesProcessed(state.iterations() * input.size());
}
// The product gives six runs; {2, 1} is the third document in binary.
BENCHMARK(BM_KsonPullNext)->ArgsProduct({{0, 1, 2}, {0, 1}});

void BM_KsonPullSkip(benchmark::State& state)
{
    const auto& document = GetBenchDocument(state.range(0));
    bool binary = state.range(1) != 0;
    const auto& input = GetInput(document, binary);
    state.SetLabel(document.Name + (binary ? "/binary" : "/text"));
    for (auto _ : state) {
        TMemoryInput stream(input.data(), input.size());
        TKsonPullParser parser(&stream, EKsonType::Node);
        TKsonPullParserCursor cursor(&parser);
        cursor.SkipComplexValue();
        // Reading the cursor after the skip ties the observed value to the work just done.
        benchmark::DoNotOptimize(cursor.GetCurrent().GetType());
    }
    state.SetBytesProcessed(state.iterations() * input.size());
}
BENCHMARK(BM_KsonPullSkip)->ArgsProduct({{0, 1, 2}, {0, 1}});

void BM_KsonPullTransfer(benchmark::State& state)
{
    const auto& document = GetBenchDocument(state.range(0));
    bool binary = state.range(1) != 0;
    const auto& input = GetInput(document, binary);
    state.SetLabel(document.Name + (binary ? "/binary" : "/text"));
    uint64_t events = 0;
    for (auto _ : state) {
        TMemoryInput stream(input.data(), input.size());
        TKsonPullParser parser(&stream, EKsonType::Node);
        TKsonPullParserCursor cursor(&parser);
        // A new consumer starts from zero, so its count can be added to the running total without
        // counting earlier iterations twice.
        TCountingConsumer consumer;
        cursor.TransferComplexValue(&consumer);
        events += consumer.Events;
    }
    benchmark::DoNotOptimize(events);
    state.SetBytesProcessed(state.iterations() * input.size());
}
BENCHMARK(BM_KsonPullTransfer)->ArgsProduct({{0, 1, 2}, {0, 1}});

////////////////////////////////////////////////////////////////////////////////

} // namespace

BENCHMARK_MAIN();
