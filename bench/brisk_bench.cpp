// Brisk rows against Avro's C library and protobuf on the same rows: 10,000 rows of an
// int64 id, a string name (8-24 bytes), a double, a boolean, an optional int64 (present in
// half of the rows), a uint64 and a byte payload (0-128 bytes), held in TRow.
//
// Writing: each library encodes every row from TRow into one preallocated buffer (Brisk:
// the unchecked writer over a memory output; Avro: the fields of one generic record value
// set from TRow, then avro_value_write into a memory writer; protobuf: the fields of one
// message set from TRow, then SerializeToArray).
// Parsing: each library decodes every row of its own encoding into an object it can reuse
// (Brisk: the unchecked parser into TRow, strings copied; Avro: avro_value_read into one
// generic value; protobuf: ParseFromArray into one message, the message boundaries given).
// Brisk is also measured with its strings left as views, and through the multi-table parser
// (rows tagged with their table, fed in 64 KiB chunks as the Python module feeds it).
// Items are rows; bytes are each library's own encoding.

#include "row.pb.h"

#include <library/cpp/brisk/brisk.h>
#include <zr/zr/library/brisk_ext/parser.h>

#include <util/stream/mem.h>

#include <benchmark/benchmark.h>

#include <avro.h>

#include <cstdio>
#include <cstdlib>
#include <optional>
#include <random>
#include <string>
#include <vector>

namespace {

using namespace NBrisk;

////////////////////////////////////////////////////////////////////////////////

constexpr size_t RowCount = 10'000;
// Chunks are cut at plain byte offsets, so a row may begin in one Read call and end in the next.
constexpr size_t ChunkSize = 64 * 1024;

// One row in memory: the source for all three writers and the target of the Brisk copying parsers.
// The field order is also the column order of each encoding, so a field added or moved here has to
// change in the schemas, the writers and the parsers together.
struct TRow
{
    int64_t Id = 0;
    std::string Name;
    double Score = 0;
    bool Flag = false;
    // An empty value and a stored zero are different rows: the first is encoded as null or absent,
    // the second as a number.
    std::optional<int64_t> Count;
    uint64_t Tags = 0;
    std::string Payload;
};

// The rows are built on the first call and shared from then on. The benchmarks reach this before
// their timed loops, so generation isn't measured.
const std::vector<TRow>& Rows()
{
    static const std::vector<TRow> rows = [] {
        // The fixed seed gives every run the same rows. Values are taken with shifts and
        // remainders of the raw generator, whose sequence the standard defines, and not with the
        // standard distributions, whose results differ between libraries.
        std::mt19937_64 random(26);
        std::vector<TRow> result(RowCount);
        for (auto& row : result) {
            // Dropping 20 of the 64 bits leaves an id from 0 to 2^44 - 1, so the cast can't give a
            // negative number.
            row.Id = static_cast<int64_t>(random() >> 20);
            // The remainder runs from 0 to 16, which makes both 8 and 24 possible lengths; the 129
            // below likewise allows a payload of 0 or of 128 bytes.
            row.Name.resize(8 + random() % 17);
            for (auto& c : row.Name) {
                c = static_cast<char>('a' + random() % 26);
            }
            row.Score = static_cast<double>(random() % 1'000'000) / 7.0;
            row.Flag = random() % 2;
            // The second draw happens just for rows that have a count, so rows use different
            // numbers of draws. Adding or removing a draw anywhere changes all the data after it.
            if (random() % 2) {
                row.Count = static_cast<int64_t>(random() % 100'000);
            }
            // All 64 bits are used, so about half of the values are above the largest int64_t;
            // this matters for Avro, which has no unsigned type.
            row.Tags = random();
            row.Payload.resize(random() % 129);
            for (auto& c : row.Payload) {
                // Payload bytes can take any value, zero included, so each library has to be given
                // the length explicitly.
                c = static_cast<char>(random());
            }
        }
        return result;
    }();
    return rows;
}

// Ends the process in every build mode, unlike an assert, so a benchmark that produced wrong
// results reports no figures.
void Fail(const char* what)
{
    std::fprintf(stderr, "brisk_bench: %s\n", what);
    std::abort();
}

////////////////////////////////////////////////////////////////////////////////
// Brisk.

TBriskSchemaPtr RowSchema()
{
    const auto column = [](EWireType type, TString name) {
        return CreateSimpleTypeSchema(type)->SetName(std::move(name));
    };
    // The column order and the variant's alternatives must match what WriteBriskRow emits: tag 0
    // is Nothing, tag 1 is Int64. Just the multi-table parser is given this schema; the direct
    // parsers below rely on their order of calls.
    return CreateTupleSchema({
        column(EWireType::Int64, "id"),
        column(EWireType::String32, "name"),
        column(EWireType::Double, "score"),
        column(EWireType::Boolean, "flag"),
        CreateVariant8Schema({column(EWireType::Nothing, ""), column(EWireType::Int64, "")})->SetName("count"),
        column(EWireType::Uint64, "tags"),
        column(EWireType::String32, "payload"),
    });
}

// No column name or number is passed to the writer, so the sequence of calls is the row format.
// ParseBriskRow and BM_BriskParseViews have to make the matching calls in the same order.
inline void WriteBriskRow(TUncheckedBriskWriter& writer, const TRow& row)
{
    writer.WriteInt64(row.Id);
    writer.WriteString32(row.Name);
    writer.WriteDouble(row.Score);
    writer.WriteBoolean(row.Flag);
    if (row.Count) {
        writer.WriteVariant8Tag(1);
        writer.WriteInt64(*row.Count);
    } else {
        // Tag 0 selects Nothing, which has no value bytes, so the next thing written is already
        // the tags column.
        writer.WriteVariant8Tag(0);
    }
    writer.WriteUint64(row.Tags);
    writer.WriteString32(row.Payload);
}

inline void ParseBriskRow(TUncheckedBriskParser& parser, TRow& row)
{
    row.Id = parser.ParseInt64();
    const auto name = parser.ParseString32();
    // The parsed string is a view, and assign copies it into storage the row already has. Once the
    // row has held the longest name and payload, further rows need no allocation.
    row.Name.assign(name.data(), name.size());
    row.Score = parser.ParseDouble();
    row.Flag = parser.ParseBoolean();
    if (parser.ParseVariant8Tag() == 1) {
        row.Count = parser.ParseInt64();
    } else {
        // The row is reused, so without the reset a row with no count would keep the count of an
        // earlier row.
        row.Count.reset();
    }
    row.Tags = parser.ParseUint64();
    const auto payload = parser.ParseString32();
    row.Payload.assign(payload.data(), payload.size());
}

// multiTable: every row preceded by its table tag (0).
std::string EncodeBrisk(bool multiTable)
{
    // Names and payloads come to at most 24 + 128 = 152 bytes a row, or 1,520,000 bytes for all
    // rows, so 64 MiB leaves ample room for the other fields and the tags.
    std::string buffer(64 << 20, '\0');
    TMemoryOutput output(buffer.data(), buffer.size());
    {
        TUncheckedBriskWriter writer(&output);
        for (const auto& row : Rows()) {
            if (multiTable) {
                writer.WriteVariant16Tag(0);
            }
            WriteBriskRow(writer, row);
        }
        // Finish comes before the output position is read below, so that the position covers all
        // that was written.
        writer.Finish();
    }
    // Buf() is the next free position in the buffer, so its distance from the start is the encoded
    // length, and the unused tail is cut off.
    buffer.resize(output.Buf() - buffer.data());
    return buffer;
}

const std::string& BriskRows()
{
    static const std::string data = EncodeBrisk(false);
    return data;
}

void BM_BriskWrite(benchmark::State& state)
{
    // Asking for the reference encoding gives the buffer size and also builds the rows and that
    // encoding before the timed loop starts.
    std::string buffer(BriskRows().size() + 4096, '\0');
    for (auto _ : state) {
        // A new output starts again at the beginning of the buffer. Making it and the writer is
        // part of the measured time, spread over 10,000 rows.
        TMemoryOutput output(buffer.data(), buffer.size());
        TUncheckedBriskWriter writer(&output);
        for (const auto& row : Rows()) {
            WriteBriskRow(writer, row);
        }
        writer.Finish();
        benchmark::DoNotOptimize(buffer.data());
    }
    state.SetItemsProcessed(state.iterations() * RowCount);
    state.SetBytesProcessed(state.iterations() * BriskRows().size());
}
BENCHMARK(BM_BriskWrite);

void BM_BriskParse(benchmark::State& state)
{
    const auto& data = BriskRows();
    // Declared outside the loop so that its strings keep their capacity from one pass to the next.
    TRow row;
    for (auto _ : state) {
        TMemoryInput input(data.data(), data.size());
        TUncheckedBriskParser parser(&input);
        for (size_t index = 0; index < RowCount; ++index) {
            ParseBriskRow(parser, row);
            benchmark::DoNotOptimize(row);
        }
        // The row count isn't in the data, so the loop relies on RowCount; bytes left after it
        // mean that the writer and the parser disagree on the layout.
        if (parser.HasMoreData()) {
            Fail("Brisk rows left over");
        }
    }
    const auto& last = Rows().back();
    // Nothing separates the rows in the buffer, so a slip in an earlier row would normally disturb
    // the last one too. One comparison outside the timed loop therefore covers the whole pass
    // cheaply.
    if (row.Id != last.Id || row.Name != last.Name || row.Count != last.Count || row.Payload != last.Payload) {
        Fail("Brisk read other rows");
    }
    state.SetItemsProcessed(state.iterations() * RowCount);
    state.SetBytesProcessed(state.iterations() * data.size());
}
BENCHMARK(BM_BriskParse);

// Strings stay views into the input: what a consumer that only looks at the values pays.
void BM_BriskParseViews(benchmark::State& state)
{
    const auto& data = BriskRows();
    for (auto _ : state) {
        TMemoryInput input(data.data(), data.size());
        TUncheckedBriskParser parser(&input);
        // Each parsed value goes into the sum, which keeps the compiler from dropping the parsing.
        // The sum is unsigned, so overflow simply wraps, and its value has no meaning.
        uint64_t sum = 0;
        for (size_t index = 0; index < RowCount; ++index) {
            sum += parser.ParseInt64();
            sum += parser.ParseString32().size();
            // The comparison adds 0 or 1 and so uses the double without converting it to an
            // integer.
            sum += parser.ParseDouble() > 0;
            sum += parser.ParseBoolean();
            if (parser.ParseVariant8Tag() == 1) {
                sum += parser.ParseInt64();
            }
            sum += parser.ParseUint64();
            sum += parser.ParseString32().size();
        }
        benchmark::DoNotOptimize(sum);
    }
    state.SetItemsProcessed(state.iterations() * RowCount);
    state.SetBytesProcessed(state.iterations() * data.size());
}
BENCHMARK(BM_BriskParseViews);

// Fills TRow from the multi-table parser's calls.
class TRowConsumer
{
public:
    // One row serves the whole stream and OnBeginRow doesn't clear it, so each column's callback
    // has to overwrite its field.
    TRow Row;
    // Inside the class this counter hides the function Rows(). The benchmark compares it with
    // RowCount after the parser has finished.
    uint64_t Rows = 0;

    void OnBeginRow(uint16_t)
    { }
    void OnEndRow()
    {
        ++Rows;
        benchmark::DoNotOptimize(Row);
    }
    void OnEntity(uint16_t)
    {
        // Count is the one column that can be null, so the column id needn't be looked at.
        Row.Count.reset();
    }
    void OnInt64Scalar(int64_t value, uint16_t columnId)
    {
        // Two columns hold an int64: the id under 0 and the count under 4. Anything but 0 is
        // therefore the count.
        if (columnId == 0) {
            Row.Id = value;
        } else {
            Row.Count = value;
        }
    }
    void OnUint64Scalar(uint64_t value, uint16_t)
    {
        Row.Tags = value;
    }
    void OnDoubleScalar(double value, uint16_t)
    {
        Row.Score = value;
    }
    void OnBooleanScalar(bool value, uint16_t)
    {
        Row.Flag = value;
    }
    // The string columns have ids 1 (name) and 6 (payload). The bytes are copied, to match the
    // work of ParseBriskRow.
    void OnStringScalar(TStringBuf value, uint16_t columnId)
    {
        (columnId == 1 ? Row.Name : Row.Payload).assign(value.data(), value.size());
    }
    void OnKsonString(TStringBuf, uint16_t)
    { }
    void OnOtherColumns(TStringBuf)
    { }
};

void BM_BriskMultiTableParse(benchmark::State& state)
{
    static const std::string data = EncodeBrisk(true);
    // One table with its seven columns numbered by position. These are the ids the consumer's
    // callbacks compare with, so renumbering them means changing TRowConsumer as well.
    const std::vector<NZR::NBriskExt::TBriskTableColumnIds> columnIds = {{{0, 1, 2, 3, 4, 5, 6}, {}}};
    for (auto _ : state) {
        TRowConsumer consumer;
        // The parser keeps a pointer to the consumer, which is why the consumer is declared first
        // and destroyed last. Both, and the schema, are made anew in each pass and are part of the
        // measured time.
        NZR::NBriskExt::TBriskMultiTableParser<TRowConsumer> parser(&consumer, {RowSchema()}, columnIds, "", "");
        for (size_t offset = 0; offset < data.size(); offset += ChunkSize) {
            // substr shortens the last piece by itself: 150,000 bytes would be read as 65,536,
            // 65,536 and 18,928.
            parser.Read(TStringBuf(data).substr(offset, ChunkSize));
        }
        parser.Finish();
        if (consumer.Rows != RowCount) {
            Fail("multi-table parser lost rows");
        }
    }
    state.SetItemsProcessed(state.iterations() * RowCount);
    state.SetBytesProcessed(state.iterations() * data.size());
}
BENCHMARK(BM_BriskMultiTableParse);

////////////////////////////////////////////////////////////////////////////////
// Avro.

constexpr char AvroSchemaJson[] = R"({
  "type": "record", "name": "Row", "fields": [
    {"name": "id", "type": "long"},
    {"name": "name", "type": "string"},
    {"name": "score", "type": "double"},
    {"name": "flag", "type": "boolean"},
    {"name": "count", "type": ["null", "long"]},
    {"name": "tags", "type": "long"},
    {"name": "payload", "type": "bytes"}
  ]})";

// Owns the schema, the value class made from it and one value of that class. The benchmarks reuse
// that value for all rows, so building it isn't counted per row.
class TAvro
{
public:
    TAvro()
    {
        // The length leaves out the literal's terminating zero, which isn't part of the JSON.
        if (avro_schema_from_json_length(AvroSchemaJson, sizeof(AvroSchemaJson) - 1, &Schema_) != 0) {
            Fail(avro_strerror());
        }
        Class_ = avro_generic_class_from_schema(Schema_);
        avro_generic_value_new(Class_, &Value);
    }

    ~TAvro()
    {
        // References are released in the reverse order of their creation, the value before its
        // class and the class before the schema.
        avro_value_decref(&Value);
        avro_value_iface_decref(Class_);
        avro_schema_decref(Schema_);
    }

    // Each get_by_index points field at a member of Value, and the setter then writes through it.
    // All seven fields are set on every call, so nothing of the previous row remains and no reset
    // is needed.
    void Set(const TRow& row)
    {
        avro_value_t field;
        avro_value_t branch;
        avro_value_get_by_index(&Value, 0, &field, nullptr);
        avro_value_set_long(&field, row.Id);
        avro_value_get_by_index(&Value, 1, &field, nullptr);
        // The length of an Avro string counts its terminating zero.
        avro_value_set_string_len(&field, row.Name.c_str(), row.Name.size() + 1);
        avro_value_get_by_index(&Value, 2, &field, nullptr);
        avro_value_set_double(&field, row.Score);
        avro_value_get_by_index(&Value, 3, &field, nullptr);
        avro_value_set_boolean(&field, row.Flag);
        avro_value_get_by_index(&Value, 4, &field, nullptr);
        if (row.Count) {
            // Branch 1 is "long" in the schema's ["null", "long"]. Selecting it makes branch refer
            // to the value to fill.
            avro_value_set_branch(&field, 1, &branch);
            avro_value_set_long(&branch, *row.Count);
        } else {
            avro_value_set_branch(&field, 0, &branch);
            avro_value_set_null(&branch);
        }
        avro_value_get_by_index(&Value, 5, &field, nullptr);
        // Avro's long is signed, so the bits are reinterpreted: 2^64 - 1 is stored as -1, and
        // casting back to uint64_t restores it.
        avro_value_set_long(&field, static_cast<int64_t>(row.Tags));
        avro_value_get_by_index(&Value, 6, &field, nullptr);
        avro_value_set_bytes(&field, const_cast<char*>(row.Payload.data()), row.Payload.size());
    }

    avro_value_t Value;

private:
    avro_schema_t Schema_ = nullptr;
    avro_value_iface_t* Class_ = nullptr;
};

const std::string& AvroRows()
{
    static const std::string data = [] {
        TAvro avro;
        std::string buffer(64 << 20, '\0');
        avro_writer_t writer = avro_writer_memory(buffer.data(), buffer.size());
        for (const auto& row : Rows()) {
            avro.Set(row);
            if (avro_value_write(writer, &avro.Value) != 0) {
                Fail(avro_strerror());
            }
        }
        // The position has to be taken before the writer is freed. The writer just borrows the
        // buffer, which stays valid afterwards.
        buffer.resize(avro_writer_tell(writer));
        avro_writer_free(writer);
        return buffer;
    }();
    return data;
}

void BM_AvroWrite(benchmark::State& state)
{
    TAvro avro;
    std::string buffer(AvroRows().size() + 4096, '\0');
    avro_writer_t writer = avro_writer_memory(buffer.data(), buffer.size());
    for (auto _ : state) {
        // Moves the writer back to the start of the buffer, so one writer serves all passes.
        avro_writer_reset(writer);
        for (const auto& row : Rows()) {
            avro.Set(row);
            avro_value_write(writer, &avro.Value);
        }
        benchmark::DoNotOptimize(buffer.data());
    }
    // The writer was reset before each pass, so its position is the length of the last pass alone
    // and must equal the reference encoding.
    if (static_cast<size_t>(avro_writer_tell(writer)) != AvroRows().size()) {
        Fail("Avro wrote other bytes");
    }
    avro_writer_free(writer);
    state.SetItemsProcessed(state.iterations() * RowCount);
    state.SetBytesProcessed(state.iterations() * AvroRows().size());
}
BENCHMARK(BM_AvroWrite);

void BM_AvroParse(benchmark::State& state)
{
    const auto& data = AvroRows();
    TAvro avro;
    avro_reader_t reader = avro_reader_memory(data.data(), data.size());
    for (auto _ : state) {
        // Puts the reader back at the first row without allocating a new one.
        avro_reader_memory_set_source(reader, data.data(), data.size());
        for (size_t index = 0; index < RowCount; ++index) {
            if (avro_value_read(reader, &avro.Value) != 0) {
                Fail(avro_strerror());
            }
            benchmark::DoNotOptimize(avro.Value);
        }
    }
    avro_reader_free(reader);
    avro_value_t field;
    int64_t id = 0;
    // The value still holds the last row read, so its id can be compared with that of the last
    // source row.
    avro_value_get_by_index(&avro.Value, 0, &field, nullptr);
    avro_value_get_long(&field, &id);
    if (id != Rows().back().Id) {
        Fail("Avro read other rows");
    }
    state.SetItemsProcessed(state.iterations() * RowCount);
    state.SetBytesProcessed(state.iterations() * data.size());
}
BENCHMARK(BM_AvroParse);

////////////////////////////////////////////////////////////////////////////////
// Protobuf.

void SetMessage(NBriskBench::TRowMessage& message, const TRow& row)
{
    message.set_id(row.Id);
    message.set_name(row.Name);
    message.set_score(row.Score);
    message.set_flag(row.Flag);
    if (row.Count) {
        message.set_count(*row.Count);
    } else {
        // The message is reused, so a count set by an earlier row has to be removed for the field
        // to be absent.
        message.clear_count();
    }
    message.set_tags(row.Tags);
    message.set_payload(row.Payload);
}

// A protobuf message doesn't record its own length, so the boundaries are kept beside the joined
// bytes. Messages of 100 and 120 bytes give the pairs {0, 100} and {100, 120}.
struct TProtobufRows
{
    std::string Data;
    std::vector<std::pair<size_t, size_t>> Messages; // offset, size
};

const TProtobufRows& ProtobufRows()
{
    static const TProtobufRows rows = [] {
        TProtobufRows result;
        NBriskBench::TRowMessage message;
        for (const auto& row : Rows()) {
            SetMessage(message, row);
            const auto offset = result.Data.size();
            result.Data += message.SerializeAsString();
            result.Messages.emplace_back(offset, result.Data.size() - offset);
        }
        return result;
    }();
    return rows;
}

void BM_ProtobufWrite(benchmark::State& state)
{
    std::string buffer(ProtobufRows().Data.size() + 4096, '\0');
    NBriskBench::TRowMessage message;
    for (auto _ : state) {
        char* position = buffer.data();
        char* const end = buffer.data() + buffer.size();
        for (const auto& row : Rows()) {
            SetMessage(message, row);
            // SerializeToArray reports success and not a length, so the size is computed
            // separately to find where the next message starts.
            const auto size = message.ByteSizeLong();
            message.SerializeToArray(position, static_cast<int>(end - position));
            position += size;
        }
        benchmark::DoNotOptimize(buffer.data());
    }
    state.SetItemsProcessed(state.iterations() * RowCount);
    state.SetBytesProcessed(state.iterations() * ProtobufRows().Data.size());
}
BENCHMARK(BM_ProtobufWrite);

void BM_ProtobufParse(benchmark::State& state)
{
    const auto& rows = ProtobufRows();
    NBriskBench::TRowMessage message;
    for (auto _ : state) {
        for (const auto& [offset, size] : rows.Messages) {
            // ParseFromArray clears the message first, so a count from the previous row doesn't
            // carry over although the object is reused.
            if (!message.ParseFromArray(rows.Data.data() + offset, static_cast<int>(size))) {
                Fail("protobuf parse failed");
            }
            benchmark::DoNotOptimize(message);
        }
    }
    if (message.id() != Rows().back().Id || message.payload() != Rows().back().Payload) {
        Fail("protobuf read other rows");
    }
    state.SetItemsProcessed(state.iterations() * RowCount);
    state.SetBytesProcessed(state.iterations() * rows.Data.size());
}
BENCHMARK(BM_ProtobufParse);

////////////////////////////////////////////////////////////////////////////////

} // namespace

BENCHMARK_MAIN();
