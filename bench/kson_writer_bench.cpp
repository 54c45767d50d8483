// KSON writing (text through TKsonWriter, binary through TBufferedBinaryKsonWriter) and
// JSON writing (through the JSON consumer, default options) against RapidJSON's Writer and
// msgpack-c's packer, on the same documents walked node by node.

#include "kson_docs.h"
#include "kson_msgpack.h"

#include <zr/zr/core/json/json_writer.h>
#include <zr/zr/core/kson/writer.h>

#include <util/stream/str.h>

#include <benchmark/benchmark.h>

#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>

namespace {

using namespace NKsonBench;

////////////////////////////////////////////////////////////////////////////////

void WriteKson(NZR::NKson::IKsonConsumer* consumer, const TNode& node)
{
    // The visitor is instantiated once for each alternative of the variant, and if constexpr keeps
    // only the matching branch, so calls that would not compile for other types are discarded.
    // Containers recurse, so stack use grows with the nesting depth of the document.
    std::visit([&](const auto& value) {
        using T = std::decay_t<decltype(value)>;
        // T has to be decayed first: value is a const reference, and is_same_v against a plain
        // type would otherwise be false in every branch.
        if constexpr (std::is_same_v<T, std::monostate>) {
            consumer->OnEntity();
        } else if constexpr (std::is_same_v<T, bool>) {
            consumer->OnBooleanScalar(value);
        } else if constexpr (std::is_same_v<T, int64_t>) {
            consumer->OnInt64Scalar(value);
        } else if constexpr (std::is_same_v<T, uint64_t>) {
            consumer->OnUint64Scalar(value);
        } else if constexpr (std::is_same_v<T, double>) {
            consumer->OnDoubleScalar(value);
        } else if constexpr (std::is_same_v<T, std::string>) {
            consumer->OnStringScalar(TStringBuf(value.data(), value.size()));
        } else if constexpr (std::is_same_v<T, TList>) {
            consumer->OnBeginList();
            for (const auto& item : value) {
                // Each item is announced before its value. A list of 1 and 2 becomes begin, item,
                // 1, item, 2, end; an empty list is just begin and end.
                consumer->OnListItem();
                WriteKson(consumer, *item);
            }
            consumer->OnEndList();
        } else {
            // The final branch takes whatever alternative was not matched above and treats it as
            // key and node pairs. A new scalar type in the variant needs its own branch before
            // this one.
            consumer->OnBeginMap();
            // Entries go out in the container's iteration order, and each key must come directly
            // before its value.
            for (const auto& [key, item] : value) {
                consumer->OnKeyedItem(TStringBuf(key.data(), key.size()));
                WriteKson(consumer, *item);
            }
            consumer->OnEndMap();
        }
    },
        node.Value);
}

// The same walk as WriteKson, but the writer is a template parameter, so calls go to the concrete
// writer type instead of through the consumer interface. No item marker is sent, since RapidJSON's
// writer places commas and colons from its own nesting state.
template <class TWriter>
void WriteJson(TWriter* writer, const TNode& node)
{
    std::visit([&](const auto& value) {
        using T = std::decay_t<decltype(value)>;
        if constexpr (std::is_same_v<T, std::monostate>) {
            writer->Null();
        } else if constexpr (std::is_same_v<T, bool>) {
            writer->Bool(value);
        } else if constexpr (std::is_same_v<T, int64_t>) {
            writer->Int64(value);
        } else if constexpr (std::is_same_v<T, uint64_t>) {
            writer->Uint64(value);
        } else if constexpr (std::is_same_v<T, double>) {
            writer->Double(value);
        } else if constexpr (std::is_same_v<T, std::string>) {
            // The length is passed explicitly, so zero bytes inside a string do not cut it short.
            // SizeType is 32 bits wide by default, which limits a string to under 4 GiB.
            writer->String(value.data(), static_cast<rapidjson::SizeType>(value.size()));
        } else if constexpr (std::is_same_v<T, TList>) {
            writer->StartArray();
            for (const auto& item : value) {
                WriteJson(writer, *item);
            }
            writer->EndArray();
        } else {
            writer->StartObject();
            for (const auto& [key, item] : value) {
                // Key, not String, marks the name of a member; the next call must write exactly
                // one value for it.
                writer->Key(key.data(), static_cast<rapidjson::SizeType>(key.size()));
                WriteJson(writer, *item);
            }
            writer->EndObject();
        }
    },
        node.Value);
}

void BM_KsonWriteText(benchmark::State& state)
{
    const auto& document = GetBenchDocument(state.range(0));
    state.SetLabel(document.Name);
    // The sum is of bytes produced, not of input read, so the reported rate is output throughput.
    size_t bytes = 0;
    for (auto _ : state) {
        TStringStream stream;
        NZR::NKson::TKsonWriter writer(&stream, NZR::NKson::EKsonFormat::Text);
        WriteKson(&writer, *document.Root);
        bytes += stream.Size();
    }
    state.SetBytesProcessed(bytes);
}
// DenseRange includes both ends, so the runs use documents 0, 1 and 2.
BENCHMARK(BM_KsonWriteText)->DenseRange(0, 2);

void BM_KsonWritePretty(benchmark::State& state)
{
    const auto& document = GetBenchDocument(state.range(0));
    state.SetLabel(document.Name);
    size_t bytes = 0;
    for (auto _ : state) {
        TStringStream stream;
        NZR::NKson::TKsonWriter writer(&stream, NZR::NKson::EKsonFormat::Pretty);
        WriteKson(&writer, *document.Root);
        // Indentation and line breaks count as output here. A format with longer output can show a
        // higher byte rate while taking more time, so compare formats by time per iteration.
        bytes += stream.Size();
    }
    state.SetBytesProcessed(bytes);
}
BENCHMARK(BM_KsonWritePretty)->DenseRange(0, 2);

void BM_KsonWriteBinaryBuffered(benchmark::State& state)
{
    const auto& document = GetBenchDocument(state.range(0));
    state.SetLabel(document.Name);
    size_t bytes = 0;
    for (auto _ : state) {
        TStringStream stream;
        {
            // The inner block destroys the buffered writer before the stream's size is read, so
            // that bytes it hands over on destruction are included. Reading the size inside the
            // block could miss them.
            NZR::NKson::TBufferedBinaryKsonWriter writer(&stream);
            WriteKson(&writer, *document.Root);
        }
        bytes += stream.Size();
    }
    state.SetBytesProcessed(bytes);
}
BENCHMARK(BM_KsonWriteBinaryBuffered)->DenseRange(0, 2);

void BM_KsonWriteBinaryStream(benchmark::State& state)
{
    const auto& document = GetBenchDocument(state.range(0));
    state.SetLabel(document.Name);
    size_t bytes = 0;
    for (auto _ : state) {
        TStringStream stream;
        // The same binary format as the buffered benchmark above, but through the general writer,
        // so the two rows differ in the writer and not in the walk.
        NZR::NKson::TKsonWriter writer(&stream, NZR::NKson::EKsonFormat::Binary);
        WriteKson(&writer, *document.Root);
        bytes += stream.Size();
    }
    state.SetBytesProcessed(bytes);
}
BENCHMARK(BM_KsonWriteBinaryStream)->DenseRange(0, 2);

void BM_JsonConsumerWrite(benchmark::State& state)
{
    const auto& document = GetBenchDocument(state.range(0));
    state.SetLabel(document.Name);
    // The config is created once outside the loop and shared by all consumers, which keeps its
    // allocation out of the timing.
    auto config = NZR::New<NZR::NJson::TJsonFormatConfig>();
    size_t bytes = 0;
    for (auto _ : state) {
        TStringStream stream;
        // The JSON consumer accepts the same events as the KSON writers, so WriteKson can drive it
        // unchanged.
        auto consumer = NZR::NJson::CreateJsonConsumer(&stream, NZR::NKson::EKsonType::Node, config);
        WriteKson(consumer.get(), *document.Root);
        // Flush has to precede the size reading, or output still held by the consumer would not be
        // counted.
        consumer->Flush();
        bytes += stream.Size();
    }
    state.SetBytesProcessed(bytes);
}
BENCHMARK(BM_JsonConsumerWrite)->DenseRange(0, 2);

void BM_RapidJsonWrite(benchmark::State& state)
{
    const auto& document = GetBenchDocument(state.range(0));
    state.SetLabel(document.Name);
    size_t bytes = 0;
    for (auto _ : state) {
        // A buffer kept across iterations would still hold the earlier output: with a 100-byte
        // document the second pass would add 200 bytes instead of 100.
        rapidjson::StringBuffer buffer;
        rapidjson::Writer<rapidjson::StringBuffer> writer(buffer);
        WriteJson(&writer, *document.Root);
        bytes += buffer.GetSize();
    }
    state.SetBytesProcessed(bytes);
}
BENCHMARK(BM_RapidJsonWrite)->DenseRange(0, 2);

void BM_MsgpackWrite(benchmark::State& state)
{
    const auto& document = GetBenchDocument(state.range(0));
    state.SetLabel(document.Name);
    size_t bytes = 0;
    for (auto _ : state) {
        msgpack::sbuffer buffer;
        msgpack::packer<msgpack::sbuffer> packer(buffer);
        // PackNode does the walk here in place of WriteKson, over the same root node, and the
        // bytes again come from the finished buffer.
        PackNode(&packer, *document.Root);
        bytes += buffer.size();
    }
    state.SetBytesProcessed(bytes);
}
BENCHMARK(BM_MsgpackWrite)->DenseRange(0, 2);

////////////////////////////////////////////////////////////////////////////////

} // namespace

BENCHMARK_MAIN();
