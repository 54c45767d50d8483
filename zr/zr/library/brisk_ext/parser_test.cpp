/*
 * Feeds streams to the parser in chosen chunks and compares the recorded consumer calls, the
 * outcome and the byte count with what is expected. Parse runs one stream through a fixture parser
 * and returns a TRun, whose "|" marks tell which Read made which calls; comparisons that must hold
 * for any chunking strip the marks first. MixedStream and MixedCalls describe the same rows and
 * have to change together. Construction, destruction, the ended state and consumer exceptions are
 * tested on parsers driven directly.
 */
#include "parser.h"
#include "parser_test_helpers.h"

#include <zr/zr/core/ktree/attributes.h>
#include <zr/zr/core/ktree/kson_serializable_test_helpers.h>

#include <util/system/testing/source_lines.h>

#include <gtest/gtest.h>

#include <random>

namespace NZR::NBriskExt {
namespace {

using namespace NTesting;
using NBrisk::EWireType;
using NBrisk::TUncheckedBriskWriter;

////////////////////////////////////////////////////////////////////////////////

struct TRun
{
    // Consumer calls; "|" after each Read that returned.
    std::vector<std::string> Calls;
    // "ok" or the text of the error and where it came out ("read: ...", "finish: ...").
    std::string Outcome = "ok";
    // Stays 0 when a Read fails, because Parse returns before asking for the count; a failure in
    // Finish still fills it in.
    uint64_t ReadBytes = 0;
};

// Returns only the message of a TErrorException; its attributes are lost, so a test that needs
// them has to catch the error itself.
std::string ErrorText(const std::exception& e)
{
    if (const auto* error = dynamic_cast<const TErrorException*>(&e)) {
        return error->Error().GetMessage();
    }
    // Other exceptions carry the source position in their text. The line number is masked as N, so
    // edits to the library do not change the expected strings.
    return ::NTesting::MaskSourceLines(e.what());
}

// Feeds the stream in chunks of the given sizes (the last repeats), then finishes.
TRun Parse(
    const std::string& stream,
    std::vector<size_t> chunkSizes = {1u << 30},
    std::vector<NBrisk::TBriskSchemaPtr> schemas = FixtureSchemas())
{
    TRun run;
    TRecordingConsumer consumer;
    auto parser = MakeFixtureParser(&consumer, std::move(schemas));
    size_t offset = 0;
    size_t chunkIndex = 0;
    try {
        while (offset < stream.size()) {
            // Takes the next size, or the last one when the list has run out, cut to what is left:
            // sizes {2} over five bytes give chunks of 2, 2 and 1.
            const size_t size = std::min(chunkSizes[std::min(chunkIndex, chunkSizes.size() - 1)], stream.size() - offset);
            ++chunkIndex;
            // The inner try tells a failing Read from a failing Finish, which the outer one
            // labels.
            try {
                parser->Read(TStringBuf(stream).substr(offset, size));
            } catch (const std::exception& e) {
                // Calls made before the exception are kept, but no mark follows them, since this
                // Read did not return.
                run.Calls.insert(run.Calls.end(), consumer.Calls.begin(), consumer.Calls.end());
                consumer.Calls.clear();
                run.Outcome = "read: " + ErrorText(e);
                return run;
            }
            offset += size;
            // The recorder is emptied after each Read, so the mark pushed next stands right behind
            // the calls of that Read.
            run.Calls.insert(run.Calls.end(), consumer.Calls.begin(), consumer.Calls.end());
            consumer.Calls.clear();
            run.Calls.push_back("|");
        }
        parser->Finish();
    } catch (const std::exception& e) {
        run.Outcome = "finish: " + ErrorText(e);
    }
    // Whatever Finish caused comes after the last mark.
    run.Calls.insert(run.Calls.end(), consumer.Calls.begin(), consumer.Calls.end());
    run.ReadBytes = parser->GetReadBytesCount();
    return run;
}

std::vector<std::string> WithoutReadMarks(std::vector<std::string> calls)
{
    std::erase(calls, "|");
    return calls;
}

// Writes all six dense fields of table 0 in schema order. The table has neither sparse fields nor
// other columns, so the row ends with the kson value and no terminator.
void WriteTable0Row(TUncheckedBriskWriter& w, int64_t id, bool withName)
{
    w.WriteVariant16Tag(0);
    w.WriteInt64(id);
    if (withName) {
        w.WriteVariant8Tag(1);
        w.WriteString32("row");
    } else {
        // A null is the tag alone.
        w.WriteVariant8Tag(0);
    }
    w.WriteDouble(0.5);
    w.WriteBoolean(true);
    w.WriteVariant8Tag(1);
    // The largest value would show up as -1 if it passed through a signed type on the way.
    w.WriteUint64(UINT64_MAX);
    w.WriteKson32("{a=1}");
}

// Three rows of tables 1, 0, 1 and one of table 2.
std::string MixedStream()
{
    // Covers a change of table in both directions, nulls and present values, sparse pairs, and
    // tables with and without other columns.
    return WriteBrisk([](TUncheckedBriskWriter& w) {
        w.WriteVariant16Tag(1);
        w.WriteBoolean(false);
        w.WriteVariant8Tag(1);
        w.WriteInt64(7);
        w.WriteString32("k1");
        // Sparse pairs in any order, one of them twice; "c" carries no variant8 tag.
        w.WriteVariant16Tag(2);
        w.WriteDouble(-1.25);
        w.WriteVariant16Tag(0);
        w.WriteInt64(-3);
        w.WriteVariant16Tag(0);
        w.WriteInt64(4);
        w.WriteVariant16Tag(NBrisk::EndOfSequenceTag16);
        // Other columns come after the sparse terminator, in the order in which the row loop reads
        // them.
        w.WriteKson32("{z=%true}");

        WriteTable0Row(w, 42, false);

        w.WriteVariant16Tag(1);
        w.WriteBoolean(true);
        w.WriteVariant8Tag(0); // null row index
        // An empty string is still a value: it has to arrive as a string call and not as an
        // entity.
        w.WriteString32("");
        w.WriteVariant16Tag(1);
        // The length is given because the literal contains a zero byte, where a view built from
        // the bare pointer would stop.
        w.WriteString32(TStringBuf("b\0\xFF", 3));
        w.WriteVariant16Tag(NBrisk::EndOfSequenceTag16);
        w.WriteKson32("{}");

        w.WriteVariant16Tag(2);
        w.WriteVariant8Tag(1);
        w.WriteInt64(0);
        w.WriteVariant16Tag(0);
        w.WriteBoolean(true);
        // Table 2 has no other columns, so the terminator is the last thing in its row.
        w.WriteVariant16Tag(NBrisk::EndOfSequenceTag16);
    });
}

// The number after @ is the column id: 100 + 10 * table + field for dense fields and 200 + 10 *
// table + index for sparse ones. Thus @212 is sparse field 2 of table 1, and @210 appears twice
// because its pair is written twice.
const std::vector<std::string> MixedCalls = {
    "begin 1",
    "boolean false @110",
    "int64 7 @111",
    "string \"k1\" @112",
    "double -1.25 @212",
    "int64 -3 @210",
    "int64 4 @210",
    "other \"{z=%true}\"",
    "end",
    "begin 0",
    "int64 42 @100",
    "entity @101",
    "double 0.5 @102",
    "boolean true @103",
    "uint64 18446744073709551615 @104",
    "kson \"{a=1}\" @105",
    "end",
    "begin 1",
    "boolean true @110",
    "entity @111",
    "string \"\" @112",
    "string \"b\\x00\\xFF\" @211",
    "other \"{}\"",
    "end",
    "begin 2",
    "int64 0 @120",
    "boolean true @220",
    "end",
};

////////////////////////////////////////////////////////////////////////////////

TEST(TBriskMultiTableParserTest, SwitchesTablesWhateverTheChunks)
{
    const auto stream = MixedStream();
    // The default chunk size is larger than the stream, so everything arrives in one Read; this
    // run is the baseline for the split ones.
    const auto whole = Parse(stream);
    EXPECT_EQ(whole.Outcome, "ok");
    EXPECT_EQ(WithoutReadMarks(whole.Calls), MixedCalls);
    EXPECT_EQ(whole.ReadBytes, stream.size());

    // A constant seed gives the same splits in each run, so a failure can be repeated.
    std::mt19937 random(26);
    // One-byte chunks suspend the parser inside every multi-byte tag and number. The last entry
    // leaves just the final byte to a second Read.
    std::vector<std::vector<size_t>> splits = {{1}, {2}, {3}, {7}, {stream.size() - 1, 1}};
    for (int i = 0; i < 20; ++i) {
        std::vector<size_t> sizes;
        for (int j = 0; j < 40; ++j) {
            // Sizes from 1 to 13 make chunk borders fall at varying places in tags, numbers and
            // strings.
            sizes.push_back(1 + random() % 13);
        }
        splits.push_back(sizes);
    }
    for (const auto& sizes : splits) {
        const auto run = Parse(stream, sizes);
        EXPECT_EQ(run.Outcome, "ok");
        EXPECT_EQ(WithoutReadMarks(run.Calls), MixedCalls) << "first chunk " << sizes[0];
        EXPECT_EQ(run.ReadBytes, stream.size());
    }
}

// The fixture's three tables written as KSON, sharing registry entries, drive the parser
// exactly as the hand-built schemas do.
TEST(TBriskMultiTableParserTest, SchemasFromKson)
{
    // A child such as "$nothing" refers to a registry entry by its key. The row_index entry uses
    // it before the text defines nothing, so the order of entries must not matter.
    const auto registry = NKTree::NTesting::Build(R"({
        optional_int64={wire_type=variant8; children=[{wire_type=nothing}; {wire_type=int64}]};
        row_index={name="$row_index"; wire_type=variant8; children=["$nothing"; {wire_type=int64}]};
        nothing={wire_type=nothing};
        sparse={name="$sparse_columns"; wire_type=repeated_variant16; children=[
            {name=a; wire_type=int64};
            {name=b; wire_type=string32};
            {name=c; wire_type=variant8; children=["$nothing"; {wire_type=double}]}]};
        other={name="$other_columns"; wire_type=kson32};
    })");
    // "$sparse" and "$other" stand for whole columns, whose column names come from the name inside
    // the entry, "$sparse_columns" and "$other_columns". Sparse field c is optional here, yet its
    // value in the stream is bare.
    const auto schemas = NKTree::NTesting::Build(R"([
        {wire_type=tuple; children=[
            {name=id; wire_type=int64};
            {name=name; wire_type=variant8; children=["$nothing"; {wire_type=string32}]};
            {name=score; wire_type=double};
            {name=flag; wire_type=boolean};
            {name=count; wire_type=variant8; children=["$nothing"; {wire_type=uint64}]};
            {name=doc; wire_type=kson32}]};
        {wire_type=tuple; children=[
            {name="$key_switch"; wire_type=boolean};
            "$row_index";
            {name=key; wire_type=string32};
            "$sparse";
            "$other"]};
        {wire_type=tuple; children=[
            {name="$range_index"; wire_type=variant8; children=["$nothing"; {wire_type=int64}]};
            {name="$sparse_columns"; wire_type=repeated_variant16; children=[{name=x; wire_type=boolean}]}]};
    ])");
    const auto parsed = ParseBriskSchemas(registry->AsMap(), schemas->AsList());
    ASSERT_EQ(parsed.size(), 3u);

    const auto stream = MixedStream();
    // One run takes the stream whole, the other byte by byte.
    for (const std::vector<size_t>& chunks : {std::vector<size_t>{1u << 30}, std::vector<size_t>{1}}) {
        const auto run = Parse(stream, chunks, parsed);
        EXPECT_EQ(run.Outcome, "ok");
        EXPECT_EQ(WithoutReadMarks(run.Calls), MixedCalls);
        EXPECT_EQ(run.ReadBytes, stream.size());
    }
}

TEST(TBriskMultiTableParserTest, RowEndsInTheReadThatSuppliesItsLastByte)
{
    std::string firstRow = WriteBrisk([](auto& w) { WriteTable0Row(w, 1, true); });
    // The rows differ in length because the second has a null name, so the two row ends cannot be
    // mixed up.
    const std::string stream = firstRow + WriteBrisk([](auto& w) { WriteTable0Row(w, 2, false); });

    // A chunk ends exactly at the row boundary: that Read delivers the whole row, the next
    // row begins in the next Read.
    const auto run = Parse(stream, {firstRow.size(), stream.size() - firstRow.size()});
    ASSERT_EQ(run.Outcome, "ok");
    const auto firstMark = std::find(run.Calls.begin(), run.Calls.end(), "|");
    // Makes sure that there is a call before the mark, which the next line steps back to.
    ASSERT_NE(firstMark, run.Calls.begin());
    EXPECT_EQ(*(firstMark - 1), "end");
    // The call right behind the mark belongs to the second Read, so the second row did not start
    // early.
    EXPECT_EQ(*(firstMark + 1), "begin 0");

    // Byte by byte: the row's OnEndRow is in the Read of its last byte.
    const auto bytewise = Parse(stream, {1});
    size_t reads = 0;
    for (const auto& call : bytewise.Calls) {
        if (call == "|") {
            ++reads;
        } else if (call == "end") {
            // With reads marks already seen, the current call belongs to Read number reads + 1,
            // which supplied the byte with that number. An end is therefore allowed only where
            // that number is the length of the first row or of the whole stream.
            EXPECT_TRUE(reads + 1 == firstRow.size() || reads + 1 == stream.size()) << reads;
        }
    }
    // One mark for each byte shows that no Read failed.
    EXPECT_EQ(reads, stream.size());
}

TEST(TBriskMultiTableParserTest, OptionalAndSparseEncodings)
{
    // A row of table 2 with a null range index and no sparse value: tag, 00, FF FF.
    const std::string empty = WriteBrisk([](auto& w) {
        w.WriteVariant16Tag(2);
        w.WriteVariant8Tag(0);
        w.WriteVariant16Tag(NBrisk::EndOfSequenceTag16);
    });
    // Pins the bytes themselves: a variant16 tag is two bytes with the low one first, so table 2
    // is 02 00. The explicit length keeps the zero bytes in the literal.
    EXPECT_EQ(empty, std::string("\x02\x00\x00\xFF\xFF", 5));
    // The mark comes last, so the row was completed by Read and nothing was left for Finish.
    EXPECT_EQ(Parse(empty).Calls, (std::vector<std::string>{"begin 2", "entity @120", "end", "|"}));

    // The same with a present range index: 01 and the value.
    const std::string present = std::string("\x02\x00\x01", 3) + std::string("\x05\0\0\0\0\0\0\0", 8) + "\xFF\xFF";
    EXPECT_EQ(Parse(present).Calls, (std::vector<std::string>{"begin 2", "int64 5 @120", "end", "|"}));
}

// Checks for each broken stream which call reports the error, its text, and which consumer calls
// were made before it.
TEST(TBriskMultiTableParserTest, StreamFailures)
{
    // A lack of bytes is only a pause for Read; it becomes an error when Finish says that no more
    // will come, hence the "finish:" label.
    const std::string premature = "finish: library/cpp/brisk/brisk.cpp:N: Premature end of stream while parsing Brisk";
    const auto row0 = WriteBrisk([](auto& w) { WriteTable0Row(w, 9, false); });
    // Calls lists what the consumer gets before the failure. The cut inside a value keeps 14
    // bytes: 2 of table tag, 8 of id, 1 of null tag and 3 of the 8 bytes of the double, so the
    // double is not delivered.
    const struct
    {
        std::string Name;
        std::string Stream;
        std::string Outcome;
        std::vector<std::string> Calls;
    } cases[] = {
        {"empty stream", "", "ok", {}},
        {"cut after the table tag", std::string("\x00\x00", 2), premature, {"begin 0"}},
        {"cut inside a value", row0.substr(0, 2 + 8 + 1 + 3), premature, {"begin 0", "int64 9 @100", "entity @101"}},
        {"cut before the sparse terminator", std::string("\x02\x00\x00", 3), premature, {"begin 2", "entity @120"}},
        {"table tag equal to the table count", std::string("\x03\x00\x01", 3),
            "read: Unknown table index varint16 tag", {}},
        {"optional tag 2", std::string("\x02\x00\x02", 3),
            "read: Found bad variant8 tag \"2\" when parsing optional field \"$range_index\"", {"begin 2"}},
        {"sparse index equal to the sparse count", std::string("\x02\x00\x00\x01\x00", 5),
            "read: Bad sparse field index \"1\", total sparse field count \"1\"", {"begin 2", "entity @120"}},
        {"invalid boolean", std::string("\x01\x00\x02", 3),
            "read: library/cpp/brisk/brisk.cpp:N: Invalid boolean value \"\x02\"", {"begin 1"}},
        // Table 0 has no sparse section: FF FF after its row is the next table tag.
        {"end tag where no sparse section is", row0 + "\xFF\xFF", "read: Unknown table index varint16 tag",
            {"begin 0", "int64 9 @100", "entity @101", "double 0.5 @102", "boolean true @103",
                "uint64 18446744073709551615 @104", "kson \"{a=1}\" @105", "end"}},
    };
    for (const auto& c : cases) {
        // Both the outcome and the calls must be the same whether the bad bytes arrive one at a
        // time or all at once.
        for (size_t chunk : {1, 1000}) {
            const auto run = Parse(c.Stream, {chunk});
            EXPECT_EQ(run.Outcome, c.Outcome) << c.Name << ", chunks of " << chunk;
            EXPECT_EQ(WithoutReadMarks(run.Calls), c.Calls) << c.Name << ", chunks of " << chunk;
        }
    }
}

TEST(TBriskMultiTableParserTest, ErrorDetailsAndTheEndedState)
{
    TRecordingConsumer consumer;
    auto parser = MakeFixtureParser(&consumer);
    try {
        // The low byte comes first, so 07 01 is 7 + 1 * 256 = 263, far above the three tables.
        parser->Read(TStringBuf("\x07\x01", 2));
        FAIL() << "no error";
    } catch (const TErrorException& e) {
        EXPECT_EQ(e.Error().GetCode(), EErrorCode::Generic);
        // The default of 0 makes a missing attribute show up as a wrong value.
        EXPECT_EQ(e.Error().Attributes().Get<uint64_t>("tag", 0), 263u);
    }
    // The index is checked before OnBeginRow, so the consumer never hears of the row.
    EXPECT_TRUE(consumer.Calls.empty());

    // A failed parser refuses further calls instead of resuming an ended row loop.
    const std::string ended = "Brisk stream has already been finished or has failed; no more data can be parsed";
    for (int i = 0; i < 2; ++i) {
        try {
            // The first pass tries Read and the second Finish; both must be refused with the same
            // message, and the first refusal must not alter the state.
            i == 0 ? parser->Read("\x00") : parser->Finish();
            FAIL() << "no error";
        } catch (const TErrorException& e) {
            EXPECT_EQ(e.Error().GetMessage(), ended);
        }
    }

    // So does a finished one; Finish without data makes no call.
    TRecordingConsumer idle;
    auto finished = MakeFixtureParser(&idle);
    // The row loop has not started, so there is no inner parser to ask yet.
    EXPECT_EQ(finished->GetReadBytesCount(), 0u);
    finished->Read("");
    // With no bytes at all the row loop sees the end between rows, which is a valid empty stream.
    finished->Finish();
    EXPECT_TRUE(idle.Calls.empty());
    EXPECT_THROW(finished->Read(TStringBuf("\x00", 1)), TErrorException);
}

// Destroys the parser while its row loop is suspended, which must neither fail nor make up the end
// of a row.
TEST(TBriskMultiTableParserTest, DestroyedWhileWaitingInsideARow)
{
    const auto stream = MixedStream();
    // The cuts stop inside the table tag, inside the row index value and twice further on. The
    // first row is longer than 40 bytes, so it is incomplete in all four cases.
    for (size_t cut : {1, 5, 20, 40}) {
        TRecordingConsumer consumer;
        {
            // The inner scope destroys the parser before the calls are examined, so calls made
            // during destruction would be seen too.
            auto parser = MakeFixtureParser(&consumer);
            parser->Read(TStringBuf(stream).substr(0, cut));
            // Bytes of an unfinished tag or value already count as read: the cut at 1 has taken
            // half of the table tag.
            EXPECT_EQ(parser->GetReadBytesCount(), cut);
        }
        // Only the cut at 1 leaves the table tag incomplete; from two bytes on, OnBeginRow has
        // been called.
        EXPECT_EQ(consumer.Calls.empty(), cut < 2);
        EXPECT_EQ(std::count(consumer.Calls.begin(), consumer.Calls.end(), "end"), 0) << cut;
    }
}

TEST(TBriskMultiTableParserTest, ConsumerErrorsPassThrough)
{
    struct TFailingConsumer
        : public TRecordingConsumer
    {
        // Hides the base method without overriding it. That is enough because the parser is
        // instantiated for this type and calls the method directly.
        void OnStringScalar(TStringBuf, uint16_t)
        {
            throw std::runtime_error("consumer refused");
        }
    };
    TFailingConsumer consumer;
    auto parser = MakeFixtureParser(&consumer);
    EXPECT_THROW(
        {
            try {
                // The temporary string lives until the end of this statement, so it covers the
                // whole Read.
                parser->Read(MixedStream());
            } catch (const std::runtime_error& e) {
                EXPECT_STREQ(e.what(), "consumer refused");
                // Rethrown so that EXPECT_THROW sees the exception as well: the inner catch checks
                // the text, the outer macro the type.
                throw;
            }
        },
        std::runtime_error);
    // The row in progress got no OnEndRow.
    EXPECT_EQ(consumer.Calls, (std::vector<std::string>{"begin 1", "boolean false @110", "int64 7 @111"}));
}

TEST(TBriskMultiTableParserTest, NoTables)
{
    TRecordingConsumer consumer;
    // Construction accepts empty lists, since there are no fields to refuse and both counts are
    // zero.
    TBriskMultiTableParser<TRecordingConsumer> parser(&consumer, {}, {}, "", "");
    try {
        // No Read came before, so Finish is what starts the row loop, and the schema error comes
        // out of it.
        parser.Finish();
        FAIL() << "no error";
    } catch (const NBrisk::TBriskException& e) {
        EXPECT_EQ(
            ::NTesting::MaskSourceLines(e.what()),
            "library/cpp/brisk/brisk_schema.cpp:N: \"variant16\" must have at least one child");
    }
}

TEST(TBriskMultiTableParserTest, ConstructionRefusesFieldsItCannotDeliver)
{
    // Two checks are behind these messages. "Cannot be represented" is for a field without a
    // simple wire type, such as a tuple or a variant8 of three children; "cannot be parsed" is for
    // a simple type with no consumer call, such as int32.
    const struct
    {
        NBrisk::TBriskSchemaPtr Field;
        std::string Expected;
    } cases[] = {
        {NBrisk::CreateTupleSchema({Column(EWireType::Int64)})->SetName("t"),
            "Column \"t\" cannot be represented with Brisk schema \"tuple<int64;>\""},
        {NBrisk::CreateVariant8Schema({Column(EWireType::Nothing), Column(EWireType::Int64), Column(EWireType::Nothing)})
                ->SetName("$row_index"),
            "Column \"$row_index\" cannot be represented with Brisk schema \"variant8<nothing;int64;nothing;>\""},
        {Column(EWireType::Int32, "small"),
            "Column \"small\" of Brisk wire type \"int32\" cannot be parsed: supported types are int64, uint64, double, "
            "boolean, string32 and kson32"},
        {OptionalColumn(EWireType::Nothing, "nil"),
            "Column \"nil\" cannot be represented with Brisk schema \"variant8<nothing;nothing;>\""},
        {Column(EWireType::Nothing, "nil"),
            "Column \"nil\" of Brisk wire type \"nothing\" cannot be parsed: supported types are int64, uint64, double, "
            "boolean, string32 and kson32"},
    };
    for (const auto& c : cases) {
        // Dense and sparse fields go through the same MakeField, so the message must be the same
        // in both places.
        for (bool sparse : {false, true}) {
            const auto schema = sparse
                ? NBrisk::CreateTupleSchema({NBrisk::CreateRepeatedVariant16Schema({c.Field})->SetName("$sparse_columns")})
                : NBrisk::CreateTupleSchema({c.Field});
            // The row index case is tried as a dense field only.
            if (sparse && c.Field->GetName() == "$row_index") {
                continue;
            }
            TRecordingConsumer consumer;
            try {
                // The single column id goes into the list that matches the schema, so the count
                // checks pass and the field itself is what gets refused. No data is fed: the
                // constructor alone has to throw.
                TBriskMultiTableParser<TRecordingConsumer> parser(
                    &consumer,
                    {schema},
                    {sparse ? TBriskTableColumnIds{{}, {1}} : TBriskTableColumnIds{{1}, {}}},
                    "",
                    "$row_index");
                ADD_FAILURE() << "no error for " << c.Expected;
            } catch (const TErrorException& e) {
                EXPECT_EQ(e.Error().GetMessage(), c.Expected) << (sparse ? "sparse" : "dense");
            }
        }
    }
}

TEST(TBriskMultiTableParserDeathTest, ColumnIdsMustMatchTheSchemas)
{
    TRecordingConsumer consumer;
    auto ids = FixtureColumnIds();
    // Leaves table 1 with two ids for its three sparse fields. Table 0 still matches, so the check
    // fails on the second pass of the constructor's loop.
    ids[1].SparseFieldColumnIds.pop_back();
    // A mismatch ends the process instead of throwing, hence a death test. The pattern repeats the
    // text of the condition, so rewording that check means changing it here too.
    EXPECT_DEATH(
        TBriskMultiTableParser<TRecordingConsumer>(&consumer, FixtureSchemas(), ids, "$range_index", "$row_index"),
        "tablesColumnIds\\[tableIndex\\].SparseFieldColumnIds.size\\(\\) == "
        "genericTableDescriptions\\[tableIndex\\].SparseFieldDescriptionList.size\\(\\)");
}

////////////////////////////////////////////////////////////////////////////////

} // namespace
} // namespace NZR::NBriskExt
