// Protobuf wire bytes to JSON text: the framework's protobuf parser feeding its JSON
// consumer against libprotobuf's ParseFromString plus MessageToJsonString, on the same
// message (1000 nested messages of every scalar kind, repeated fields, strings). Beside
// them, the parser alone (into a consumer that drops the events) and into binary KSON,
// and libprotobuf's ParseFromString alone.

#include <zr/zr/core/json/json_writer.h>
#include <zr/zr/core/kson/interop_test/interop.pb.h>
#include <zr/zr/core/kson/null_consumer.h>
#include <zr/zr/core/kson/protobuf_interop.h>
#include <zr/zr/core/kson/writer.h>

#include <util/stream/str.h>

#include <benchmark/benchmark.h>

#include <google/protobuf/io/zero_copy_stream_impl_lite.h>
#include <google/protobuf/util/json_util.h>

namespace {

using namespace NZR;
using namespace NZR::NKson;

////////////////////////////////////////////////////////////////////////////////

const std::string& GetMessageBytes()
{
    // Built on the first call and kept for the life of the process, so the reference handed out
    // stays valid. The benchmarks call this before their timed loops, which keeps building and
    // serialising the message out of the results.
    static const std::string bytes = [] {
        NTest::TScalars message;
        for (int index = 0; index < 1000; ++index) {
            auto* item = message.add_repeated_nested();
            item->set_int32_field(index);
            item->set_int64_field(-static_cast<int64_t>(index) * 1000003);
            // The cast has to come before the shift, since a 32-bit int is too narrow to shift by
            // 40. Index 1 gives 2^40, or 1099511627776.
            item->set_uint64_field(static_cast<uint64_t>(index) << 40);
            item->set_sint32_field(-index);
            item->set_fixed64_field(index * 7);
            // Unless index is a multiple of 7 the quotient has no exact binary form, so the JSON
            // writers have long decimals to print; index 7 gives exactly 1.
            item->set_double_field(index / 7.0);
            item->set_float_field(index / 3.0f);
            item->set_bool_field(index % 2 == 0);
            item->set_string_field("item number " + std::to_string(index));
            item->set_enum_field(NTest::Green);
            item->add_repeated_int32(index);
            item->add_repeated_int32(index + 1);
            item->add_repeated_string("tag");
            // mutable_nested creates the submessage on first access, which adds a third level
            // below the root and the repeated item.
            item->mutable_nested()->set_string_field("inner");
        }
        return message.SerializeAsString();
    }();
    return bytes;
}

void BM_ProtobufToKsonNull(benchmark::State& state)
{
    const auto& bytes = GetMessageBytes();
    const auto* type = ReflectProtobufMessageType<NTest::TScalars>();
    for (auto _ : state) {
        // The stream keeps a read position that parsing uses up, so each pass needs a new one. It
        // points into bytes without copying them.
        google::protobuf::io::ArrayInputStream input(bytes.data(), bytes.size());
        ParseProtobuf(GetNullKsonConsumer(), &input, type);
    }
    // The rate counts wire bytes read, not output written. The other rows use the same figure, so
    // their rates compare directly.
    state.SetBytesProcessed(state.iterations() * bytes.size());
}
BENCHMARK(BM_ProtobufToKsonNull);

void BM_ProtobufToBinaryKson(benchmark::State& state)
{
    const auto& bytes = GetMessageBytes();
    const auto* type = ReflectProtobufMessageType<NTest::TScalars>();
    for (auto _ : state) {
        TString kson;
        TStringOutput output(kson);
        TBufferedBinaryKsonWriter writer(&output);
        google::protobuf::io::ArrayInputStream input(bytes.data(), bytes.size());
        ParseProtobuf(&writer, &input, type);
        // Flushed before the size is read, as the writer may still hold output in its buffer.
        writer.Flush();
        benchmark::DoNotOptimize(kson.size());
    }
    state.SetBytesProcessed(state.iterations() * bytes.size());
}
BENCHMARK(BM_ProtobufToBinaryKson);

void BM_ProtobufToJson(benchmark::State& state)
{
    const auto& bytes = GetMessageBytes();
    const auto* type = ReflectProtobufMessageType<NTest::TScalars>();
    // One config serves all passes, while the consumer is made inside the loop and its
    // construction is timed.
    auto config = New<NJson::TJsonFormatConfig>();
    for (auto _ : state) {
        TString json;
        TStringOutput output(json);
        auto consumer = NJson::CreateJsonConsumer(&output, EKsonType::Node, config);
        google::protobuf::io::ArrayInputStream input(bytes.data(), bytes.size());
        ParseProtobuf(consumer.get(), &input, type);
        consumer->Flush();
        benchmark::DoNotOptimize(json.size());
    }
    state.SetBytesProcessed(state.iterations() * bytes.size());
}
BENCHMARK(BM_ProtobufToJson);

void BM_LibprotobufParse(benchmark::State& state)
{
    const auto& bytes = GetMessageBytes();
    for (auto _ : state) {
        // A new message per pass puts the allocation and destruction of the whole tree into the
        // time; a reused one would keep memory from the pass before.
        NTest::TScalars message;
        benchmark::DoNotOptimize(message.ParseFromString(bytes));
    }
    state.SetBytesProcessed(state.iterations() * bytes.size());
}
BENCHMARK(BM_LibprotobufParse);

void BM_LibprotobufMessageToJsonString(benchmark::State& state)
{
    const auto& bytes = GetMessageBytes();
    google::protobuf::util::JsonPrintOptions options;
    // Without this libprotobuf prints lowerCamelCase keys, such as int32Field for int32_field, and
    // the output would differ in its names.
    options.preserve_proto_field_names = true;
    for (auto _ : state) {
        NTest::TScalars message;
        // Parsing stays inside the loop because the framework's JSON row also starts from wire
        // bytes.
        message.ParseFromString(bytes);
        std::string json;
        benchmark::DoNotOptimize(google::protobuf::util::MessageToJsonString(message, &json, options).ok());
    }
    state.SetBytesProcessed(state.iterations() * bytes.size());
}
BENCHMARK(BM_LibprotobufMessageToJsonString);

////////////////////////////////////////////////////////////////////////////////

} // namespace

BENCHMARK_MAIN();
