// Push parsing of KSON against other event-based readers on the same documents
// (bench/kson_docs.h): text KSON against RapidJSON's SAX reader and yajl over the JSON
// form, binary KSON against msgpack-c's visitor parser over the msgpack form. Every
// reader feeds a handler that counts events. The KSON parser calls its consumer through
// a virtual interface; RapidJSON's and msgpack's handlers are templates and inline, so
// msgpack is also measured forwarding to the same virtual consumer.

#include "kson_docs.h"
#include "kson_msgpack.h"

#include <zr/zr/core/kson/parser.h>

#include <benchmark/benchmark.h>

// RapidJSON at its best: whitespace and strings scanned with SSE4.2 (the tree builds
// with -msse4.2).
#define RAPIDJSON_SSE42
#include <rapidjson/reader.h>
#include <yajl/yajl_parse.h>

#include <stdexcept>

namespace {

using namespace NKsonBench;

////////////////////////////////////////////////////////////////////////////////

class TCountingConsumer
    : public NZR::NKson::IKsonConsumer
{
public:
    // Begin and end of a container, each key and each scalar count as one event, the convention
    // the other counting handlers here follow too.
    uint64_t Events = 0;
    // Adds string and key lengths plus 0 or 1 per number or boolean, so that handlers use each
    // value. It is a checksum of sorts, not the size of the input.
    uint64_t Bytes = 0;

    void OnStringScalar(TStringBuf value) override
    {
        ++Events;
        Bytes += value.size();
    }
    void OnInt64Scalar(int64_t value) override
    {
        ++Events;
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
        Bytes += value > 0;
    }
    void OnBooleanScalar(bool value) override
    {
        ++Events;
        Bytes += value;
    }
    void OnEntity() override { ++Events; }
    void OnBeginList() override { ++Events; }
    // Left uncounted because the other handlers count no separate item event: a list of two
    // numbers is four events for each of them, namely begin, two scalars and end.
    void OnListItem() override { }
    void OnEndList() override { ++Events; }
    void OnBeginMap() override { ++Events; }
    void OnKeyedItem(TStringBuf key) override
    {
        ++Events;
        Bytes += key.size();
    }
    void OnEndMap() override { ++Events; }
    // The document writers emit no attributes, so these two serve to complete the interface.
    void OnBeginAttributes() override { ++Events; }
    void OnEndAttributes() override { ++Events; }
    void OnRaw(TStringBuf, NZR::NKson::EKsonType) override { ++Events; }
};

// The consumer is reached through a pointer the compiler cannot see through, as in
// real use.
NZR::NKson::IKsonConsumer* Opaque(NZR::NKson::IKsonConsumer* consumer)
{
    // The pointer counts as possibly changed here, so the virtual calls made through it cannot be
    // resolved at compile time and inlined.
    benchmark::DoNotOptimize(consumer);
    return consumer;
}

void BM_KsonPushText(benchmark::State& state)
{
    const auto& document = GetBenchDocument(state.range(0));
    state.SetLabel(document.Name);
    uint64_t events = 0;
    for (auto _ : state) {
        // A fresh consumer per iteration starts at zero; the counts are summed outside and
        // consumed after the loop.
        TCountingConsumer consumer;
        NZR::NKson::ParseKsonStringBuffer(document.KsonText, NZR::NKson::EKsonType::Node, Opaque(&consumer));
        events += consumer.Events;
    }
    benchmark::DoNotOptimize(events);
    // The rate is based on the size of this encoding, not of the JSON form, so bytes per second
    // across formats refer to different byte counts for the same document.
    state.SetBytesProcessed(state.iterations() * document.KsonText.size());
}
// The range is inclusive: indices 0, 1 and 2 select the three documents.
BENCHMARK(BM_KsonPushText)->DenseRange(0, 2);

void BM_KsonPushBinary(benchmark::State& state)
{
    const auto& document = GetBenchDocument(state.range(0));
    state.SetLabel(document.Name);
    uint64_t events = 0;
    for (auto _ : state) {
        TCountingConsumer consumer;
        NZR::NKson::ParseKsonStringBuffer(document.KsonBinary, NZR::NKson::EKsonType::Node, Opaque(&consumer));
        events += consumer.Events;
    }
    benchmark::DoNotOptimize(events);
    state.SetBytesProcessed(state.iterations() * document.KsonBinary.size());
}
BENCHMARK(BM_KsonPushBinary)->DenseRange(0, 2);

// Feeds one parser the document in pieces, so a token may be split between two Read calls and the
// parser has to carry its state across them.
void BM_KsonPushBinaryIncremental(benchmark::State& state)
{
    const auto& document = GetBenchDocument(state.range(0));
    state.SetLabel(document.Name + "/64KiB blocks");
    const size_t blockSize = 64 * 1024;
    uint64_t events = 0;
    for (auto _ : state) {
        TCountingConsumer consumer;
        NZR::NKson::TKsonParser parser(&consumer, NZR::NKson::EKsonType::Node);
        const auto& data = document.KsonBinary;
        for (size_t offset = 0; offset < data.size(); offset += blockSize) {
            // The last block is cut to what remains: 150000 bytes would go in as 65536, 65536 and
            // 18928.
            size_t size = std::min(blockSize, data.size() - offset);
            parser.Read(data.data() + offset, data.data() + offset + size);
        }
        // Marks the end of the input; the count is read only after it, when no further events can
        // arrive.
        parser.Finish();
        events += consumer.Events;
    }
    benchmark::DoNotOptimize(events);
    state.SetBytesProcessed(state.iterations() * document.KsonBinary.size());
}
BENCHMARK(BM_KsonPushBinaryIncremental)->DenseRange(0, 2);

////////////////////////////////////////////////////////////////////////////////

struct TRapidJsonHandler
    : public rapidjson::BaseReaderHandler<rapidjson::UTF8<>, TRapidJsonHandler>
{
    uint64_t Events = 0;
    uint64_t Bytes = 0;

    // Returning true lets the reader go on; false from any handler method would stop the parse
    // with an error.
    bool Null()
    {
        ++Events;
        return true;
    }
    bool Bool(bool value)
    {
        ++Events;
        Bytes += value;
        return true;
    }
    // The reader picks the method by sign and width: -5 arrives here, 5 in Uint, and numbers
    // beyond 32 bits in Int64 or Uint64. All four must count, or integers would go missing.
    bool Int(int value)
    {
        ++Events;
        Bytes += value & 1;
        return true;
    }
    bool Uint(unsigned value)
    {
        ++Events;
        Bytes += value & 1;
        return true;
    }
    bool Int64(int64_t value)
    {
        ++Events;
        Bytes += value & 1;
        return true;
    }
    bool Uint64(uint64_t value)
    {
        ++Events;
        Bytes += value & 1;
        return true;
    }
    bool Double(double value)
    {
        ++Events;
        Bytes += value > 0;
        return true;
    }
    // The length is that of the decoded string, after escapes are resolved.
    bool String(const char*, rapidjson::SizeType length, bool)
    {
        ++Events;
        Bytes += length;
        return true;
    }
    bool StartObject()
    {
        ++Events;
        return true;
    }
    // Keys have their own callback, counted like OnKeyedItem in the KSON consumer.
    bool Key(const char*, rapidjson::SizeType length, bool)
    {
        ++Events;
        Bytes += length;
        return true;
    }
    bool EndObject(rapidjson::SizeType)
    {
        ++Events;
        return true;
    }
    bool StartArray()
    {
        ++Events;
        return true;
    }
    bool EndArray(rapidjson::SizeType)
    {
        ++Events;
        return true;
    }
};

void BM_RapidJsonSax(benchmark::State& state)
{
    const auto& document = GetBenchDocument(state.range(0));
    state.SetLabel(document.Name);
    uint64_t events = 0;
    for (auto _ : state) {
        TRapidJsonHandler handler;
        rapidjson::Reader reader;
        // This stream has no length and reads up to the null terminator, so it needs c_str(). The
        // JSON writer escapes control characters, so no raw null can end the text early.
        rapidjson::StringStream stream(document.Json.c_str());
        // The result converts to true on success. After SkipWithError the benchmark may leave the
        // loop early, and no rate is set.
        if (!reader.Parse(stream, handler)) {
            state.SkipWithError("RapidJSON failed");
            return;
        }
        events += handler.Events;
    }
    benchmark::DoNotOptimize(events);
    state.SetBytesProcessed(state.iterations() * document.Json.size());
}
BENCHMARK(BM_RapidJsonSax)->DenseRange(0, 2);

void BM_RapidJsonSaxFullPrecision(benchmark::State& state)
{
    const auto& document = GetBenchDocument(state.range(0));
    state.SetLabel(document.Name);
    uint64_t events = 0;
    for (auto _ : state) {
        TRapidJsonHandler handler;
        rapidjson::Reader reader;
        rapidjson::StringStream stream(document.Json.c_str());
        // The flag changes only how doubles are read, so a difference from the default is to be
        // expected in the numbers document, the only one that contains doubles.
        if (!reader.Parse<rapidjson::kParseFullPrecisionFlag>(stream, handler)) {
            state.SkipWithError("RapidJSON failed");
            return;
        }
        events += handler.Events;
    }
    benchmark::DoNotOptimize(events);
    state.SetBytesProcessed(state.iterations() * document.Json.size());
}
BENCHMARK(BM_RapidJsonSaxFullPrecision)->DenseRange(0, 2);

////////////////////////////////////////////////////////////////////////////////

struct TYajlCounter
{
    // yajl hands its callbacks a plain void pointer; the address of this struct is given to
    // yajl_alloc and cast back in each of them.
    uint64_t Events = 0;
    uint64_t Bytes = 0;
};

// A non-zero return tells yajl to continue; zero would cancel the parse.
int YajlNull(void* ctx)
{
    ++static_cast<TYajlCounter*>(ctx)->Events;
    return 1;
}
int YajlBoolean(void* ctx, int value)
{
    auto* c = static_cast<TYajlCounter*>(ctx);
    ++c->Events;
    c->Bytes += value;
    return 1;
}
int YajlInteger(void* ctx, long long value)
{
    auto* c = static_cast<TYajlCounter*>(ctx);
    ++c->Events;
    c->Bytes += value & 1;
    return 1;
}
int YajlDouble(void* ctx, double value)
{
    auto* c = static_cast<TYajlCounter*>(ctx);
    ++c->Events;
    c->Bytes += value > 0;
    return 1;
}
// The text is not null-terminated, so only the length describes it.
int YajlString(void* ctx, const unsigned char*, size_t length)
{
    auto* c = static_cast<TYajlCounter*>(ctx);
    ++c->Events;
    c->Bytes += length;
    return 1;
}
int YajlStartMap(void* ctx)
{
    ++static_cast<TYajlCounter*>(ctx)->Events;
    return 1;
}
int YajlMapKey(void* ctx, const unsigned char*, size_t length)
{
    auto* c = static_cast<TYajlCounter*>(ctx);
    ++c->Events;
    c->Bytes += length;
    return 1;
}
int YajlEndMap(void* ctx)
{
    ++static_cast<TYajlCounter*>(ctx)->Events;
    return 1;
}
int YajlStartArray(void* ctx)
{
    ++static_cast<TYajlCounter*>(ctx)->Events;
    return 1;
}
int YajlEndArray(void* ctx)
{
    ++static_cast<TYajlCounter*>(ctx)->Events;
    return 1;
}

// The entries are positional and must keep the order of yajl's struct. The null one is the raw
// number callback: if it were set, numbers would arrive there as text instead of going to the
// integer and double callbacks.
const yajl_callbacks YajlCallbacks = {
    YajlNull,
    YajlBoolean,
    YajlInteger,
    YajlDouble,
    nullptr,
    YajlString,
    YajlStartMap,
    YajlMapKey,
    YajlEndMap,
    YajlStartArray,
    YajlEndArray,
};

void BM_Yajl(benchmark::State& state)
{
    const auto& document = GetBenchDocument(state.range(0));
    state.SetLabel(document.Name);
    uint64_t events = 0;
    for (auto _ : state) {
        TYajlCounter counter;
        // The handle keeps a pointer to the counter, which must outlive it. Allocation and release
        // fall inside the timed loop, so each iteration pays for them.
        yajl_handle handle = yajl_alloc(&YajlCallbacks, nullptr, &counter);
        auto status = yajl_parse(handle, reinterpret_cast<const unsigned char*>(document.Json.data()), document.Json.size());
        if (status == yajl_status_ok) {
            // Tells yajl that no more input follows, which lets it settle a pending token and
            // detect a truncated document. It is skipped after a failure so that the first status
            // is kept.
            status = yajl_complete_parse(handle);
        }
        // Freed before the status check, so the error return does not leak the handle.
        yajl_free(handle);
        if (status != yajl_status_ok) {
            state.SkipWithError("yajl failed");
            return;
        }
        events += counter.Events;
    }
    benchmark::DoNotOptimize(events);
    state.SetBytesProcessed(state.iterations() * document.Json.size());
}
BENCHMARK(BM_Yajl)->DenseRange(0, 2);

////////////////////////////////////////////////////////////////////////////////

const std::string& GetMsgpack(size_t index)
{
    // All documents are packed on the first call and kept until exit. Callers fetch theirs before
    // the timed loop, so packing is not measured.
    static const std::vector<std::string> packed = [] {
        std::vector<std::string> result;
        for (const auto& document : GetBenchDocuments()) {
            msgpack::sbuffer buffer;
            msgpack::packer<msgpack::sbuffer> packer(buffer);
            PackNode(&packer, *document.Root);
            // Copies the bytes out, because the buffer is destroyed at the end of each turn.
            result.emplace_back(buffer.data(), buffer.size());
        }
        return result;
    }();
    // Uses the same index order as GetBenchDocument, so one argument selects a document and its
    // packed form; an index out of range throws.
    return packed.at(index);
}

struct TMsgpackCounter
    : public msgpack::null_visitor
{
    uint64_t Events = 0;
    uint64_t Bytes = 0;

    // These methods hide the base's do-nothing versions and are found by name at compile time,
    // without virtual dispatch. A misspelled one would compile and silently drop its events.
    bool visit_nil()
    {
        ++Events;
        return true;
    }
    bool visit_boolean(bool value)
    {
        ++Events;
        Bytes += value;
        return true;
    }
    // Non-negative integers arrive here whether they were packed from int64_t or uint64_t.
    bool visit_positive_integer(uint64_t value)
    {
        ++Events;
        Bytes += value & 1;
        return true;
    }
    bool visit_negative_integer(int64_t value)
    {
        ++Events;
        Bytes += value & 1;
        return true;
    }
    bool visit_float64(double value)
    {
        ++Events;
        Bytes += value > 0;
        return true;
    }
    bool visit_float32(float value)
    {
        ++Events;
        Bytes += value > 0;
        return true;
    }
    // Keys come through here as well, since the visitor has no separate callback for their text,
    // so a key and its string value make two events.
    bool visit_str(const char*, uint32_t size)
    {
        ++Events;
        Bytes += size;
        return true;
    }
    bool start_array(uint32_t)
    {
        ++Events;
        return true;
    }
    bool end_array()
    {
        ++Events;
        return true;
    }
    bool start_map(uint32_t)
    {
        ++Events;
        return true;
    }
    bool end_map()
    {
        ++Events;
        return true;
    }
    // Throwing is how a bad input shows up, because the benchmark does not look at the result of
    // the parse call.
    void parse_error(size_t, size_t) { throw std::runtime_error("msgpack parse error"); }
    void insufficient_bytes(size_t, size_t) { throw std::runtime_error("msgpack insufficient bytes"); }
};

void BM_MsgpackVisitor(benchmark::State& state)
{
    const auto& document = GetBenchDocument(state.range(0));
    const auto& packed = GetMsgpack(state.range(0));
    state.SetLabel(document.Name);
    uint64_t events = 0;
    for (auto _ : state) {
        TMsgpackCounter counter;
        // The parse advances the offset past the object it read, so it has to start from zero in
        // each iteration.
        size_t offset = 0;
        msgpack::parse(packed.data(), packed.size(), offset, counter);
        events += counter.Events;
    }
    benchmark::DoNotOptimize(events);
    state.SetBytesProcessed(state.iterations() * packed.size());
}
BENCHMARK(BM_MsgpackVisitor)->DenseRange(0, 2);

// The same visitor parse, with every event sent on to a KSON consumer through its
// virtual interface as the push parser sends them: the per-event cost made equal.
struct TMsgpackToConsumer
    : public msgpack::null_visitor
{
    // Not owned and without a default; it must be set before parsing starts, as each event
    // dereferences it.
    NZR::NKson::IKsonConsumer* Consumer;
    // True between start_map_key and end_map_key. One flag is enough because the packed keys are
    // plain strings, with no containers inside them.
    bool InKey = false;

    bool visit_nil()
    {
        Consumer->OnEntity();
        return true;
    }
    bool visit_boolean(bool value)
    {
        Consumer->OnBooleanScalar(value);
        return true;
    }
    bool visit_positive_integer(uint64_t value)
    {
        // A signed value that is not negative also ends up here, so the consumer may see 5 as
        // unsigned where the KSON parser would report it as signed. The event count stays the
        // same.
        Consumer->OnUint64Scalar(value);
        return true;
    }
    bool visit_negative_integer(int64_t value)
    {
        Consumer->OnInt64Scalar(value);
        return true;
    }
    bool visit_float64(double value)
    {
        Consumer->OnDoubleScalar(value);
        return true;
    }
    bool visit_float32(float value)
    {
        // Widening a float to double is exact.
        Consumer->OnDoubleScalar(value);
        return true;
    }
    bool visit_str(const char* data, uint32_t size)
    {
        // For {"a":"b"} the flag is set around "a", which goes out as a keyed item, and cleared
        // before "b", which goes out as a string scalar.
        if (InKey) {
            Consumer->OnKeyedItem(TStringBuf(data, size));
        } else {
            Consumer->OnStringScalar(TStringBuf(data, size));
        }
        return true;
    }
    bool start_array(uint32_t)
    {
        Consumer->OnBeginList();
        return true;
    }
    // The KSON protocol announces each list item, so this is forwarded although the counting
    // consumer ignores it; the virtual call is part of the cost compared.
    bool start_array_item()
    {
        Consumer->OnListItem();
        return true;
    }
    bool end_array()
    {
        Consumer->OnEndList();
        return true;
    }
    bool start_map(uint32_t)
    {
        Consumer->OnBeginMap();
        return true;
    }
    bool start_map_key()
    {
        InKey = true;
        return true;
    }
    bool end_map_key()
    {
        InKey = false;
        return true;
    }
    bool end_map()
    {
        Consumer->OnEndMap();
        return true;
    }
    void parse_error(size_t, size_t) { throw std::runtime_error("msgpack parse error"); }
    void insufficient_bytes(size_t, size_t) { throw std::runtime_error("msgpack insufficient bytes"); }
};

void BM_MsgpackVisitorToConsumer(benchmark::State& state)
{
    const auto& document = GetBenchDocument(state.range(0));
    const auto& packed = GetMsgpack(state.range(0));
    state.SetLabel(document.Name);
    uint64_t events = 0;
    for (auto _ : state) {
        TCountingConsumer counting;
        NZR::NKson::IKsonConsumer* consumer = &counting;
        // Does the job of Opaque: the compiler can no longer tell which consumer the pointer
        // refers to.
        benchmark::DoNotOptimize(consumer);
        TMsgpackToConsumer visitor;
        visitor.Consumer = consumer;
        size_t offset = 0;
        msgpack::parse(packed.data(), packed.size(), offset, visitor);
        events += counting.Events;
    }
    benchmark::DoNotOptimize(events);
    state.SetBytesProcessed(state.iterations() * packed.size());
}
BENCHMARK(BM_MsgpackVisitorToConsumer)->DenseRange(0, 2);

// Builds a complete object tree instead of sending events, so it counts none. The handle owns the
// tree's memory and releases it at the end of each iteration, which puts both building and freeing
// into the measured time.
void BM_MsgpackUnpackObject(benchmark::State& state)
{
    const auto& document = GetBenchDocument(state.range(0));
    const auto& packed = GetMsgpack(state.range(0));
    state.SetLabel(document.Name);
    for (auto _ : state) {
        auto handle = msgpack::unpack(packed.data(), packed.size());
        // Reading the root's type gives the optimizer a visible use of the unpacked result.
        benchmark::DoNotOptimize(handle.get().type);
    }
    state.SetBytesProcessed(state.iterations() * packed.size());
}
BENCHMARK(BM_MsgpackUnpackObject)->DenseRange(0, 2);

////////////////////////////////////////////////////////////////////////////////

} // namespace
BENCHMARK_MAIN();
