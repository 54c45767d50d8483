/*
 * Checks how protobuf descriptors are reflected into types that know KSON names, and how wire
 * bytes read through such a type come out as KSON or as an error. Most parser tests are tables of
 * hex text: Unhex makes the bytes, ProtobufToKson converts them, and the result is compared as
 * KSON text, or as a message with a KPath caught by CatchError. A few tests drive ParseProtobuf
 * with a recording consumer or an input stream to see the order of events or the handling of size.
 * Reflected types, converters and register actions live as long as the process, so tests that
 * change the registry do so in a process of their own, and the others can compare types by
 * pointer.
 */
#include "interop_test_helpers.h"

#include <zr/zr/core/kson/consumer_test_helpers.h>

#include <util/system/testing/fresh_process.h>

#include <zr/zr/core/kson/interop_test/interop.pb.h>
#include <zr/zr/core/kson/interop_test/interop_derived.pb.h>

#include <zr/zr_proto/zr/core/ktree/proto/attributes.pb.h>
#include <zr/zr_proto/zr/core/misc/proto/error.pb.h>
#include <zr/zr_proto/zr/core/rpc/proto/rpc.pb.h>

#include <google/protobuf/io/zero_copy_stream.h>

#include <sys/resource.h>

#include <atomic>
#include <csignal>
#include <cstring>
#include <optional>
#include <thread>
#include <vector>

namespace NZR::NKson::NTest {
namespace {

////////////////////////////////////////////////////////////////////////////////

template <class T>
const TProtobufMessageType* TypeOf()
{
    // The result is a shared object for the descriptor, so two calls with the same T give equal
    // pointers. Several tests rely on this and compare types with a plain pointer check.
    return ReflectProtobufMessageType(T::descriptor());
}

// Each key is looked up by name, and a hit is then confirmed by number. The table covers names set
// by an option, aliases, names derived by case conversion and a field that comes from an
// extension.
TEST(TProtobufReflectionTest, FieldsAreFoundByKsonNamesAndAliases)
{
    struct TCase
    {
        const TProtobufMessageType* Type;
        TStringBuf Key;
        // No value means that the lookup has to return null. Otherwise this is the protobuf field
        // number, which identifies the field whatever KSON name it goes by.
        std::optional<int> Number;
    };
    // Misses matter as much as hits here. Lookup is case-sensitive, so "Int32_field" finds
    // nothing, and a replaced name stops working: "other_name" finds field 1 while "renamed" finds
    // nothing. An alias adds a key instead, so "aliased", "a1" and "a2" lead to field 2.
    const TCase cases[] = {
        {TypeOf<TScalars>(), "int32_field", 1},
        {TypeOf<TScalars>(), "Int32_field", std::nullopt},
        {TypeOf<TOptions>(), "other_name", 1},
        {TypeOf<TOptions>(), "renamed", std::nullopt},
        {TypeOf<TOptions>(), "aliased", 2},
        {TypeOf<TOptions>(), "a1", 2},
        {TypeOf<TOptions>(), "a2", 2},
        // An empty field_name counts as absent.
        {TypeOf<TOptions>(), "empty_name", 10},
        {TypeOf<TDerived>(), "foo_bar", 1},
        {TypeOf<TDerived>(), "fooBar", std::nullopt},
        {TypeOf<TDerived>(), "x_m_l_node", 2},
        {TypeOf<TDerived>(), "field1_name", 3},
        // field_name is never case-converted.
        {TypeOf<TDerived>(), "PlainName", 4},
        {TypeOf<TDerived>(), "plain_name", std::nullopt},
        // Extensions known to the descriptor pool, by name and number.
        {TypeOf<TExtended>(), "extra", 100},
    };
    for (const auto& testCase : cases) {
        const auto* field = testCase.Type->FindFieldByName(testCase.Key);
        if (!testCase.Number) {
            EXPECT_EQ(field, nullptr) << testCase.Key;
            // The checks below dereference both the field and the expected number, and neither
            // exists in a case that expects a miss.
            continue;
        }
        // A fatal check, unlike its neighbours, because the next line dereferences the pointer. It
        // ends the whole test, so later cases are not tried after such a failure.
        ASSERT_NE(field, nullptr) << testCase.Key;
        EXPECT_EQ(field->GetNumber(), *testCase.Number) << testCase.Key;
        // Comparing pointers, not just numbers, shows that lookup by name and lookup by number
        // lead to one and the same field object.
        EXPECT_EQ(testCase.Type->FindFieldByNumber(*testCase.Number), field);
    }

    // A field found through an alias still reports its main name, which is the one used for
    // writing. The aliases come back in a fixed order and leave out the main name.
    const auto* aliased = TypeOf<TOptions>()->FindFieldByName("a1");
    EXPECT_EQ(aliased->GetKsonName(), "aliased");
    EXPECT_EQ(aliased->GetKsonNameAliases(), (std::vector<TStringBuf>{"a1", "a2"}));
}

// Covers both directions between literals and numbers. They are not symmetric: several literals
// may read as one number, but a number writes as a single literal.
TEST(TProtobufReflectionTest, EnumLiterals)
{
    const auto* color = TypeOf<TScalars>()->FindFieldByName("enum_field")->GetEnumType();
    const auto* derived = TypeOf<TDerived>()->FindFieldByName("value")->GetEnumType();
    const auto* aliased = TypeOf<TScalars>()->FindFieldByName("aliased_enum")->GetEnumType();

    struct TCase
    {
        const TProtobufEnumType* Type;
        TStringBuf Literal;
        // A miss needs a state of its own because no integer is free to mark it: "Red" is 0 and
        // "Negative" is -1, both real values.
        std::optional<int> Value;
    };
    const TCase cases[] = {
        {color, "Red", 0},
        {color, "deep_blue", 2},
        {color, "Blue", std::nullopt},
        {color, "Negative", -1},
        {color, "red", std::nullopt},
        {derived, "value_one", 0},
        {derived, "v_a_l_u_e_t_w_o", 1},
        {derived, "KeptAsIs", 2},
        {derived, "ValueOne", std::nullopt},
        {aliased, "A", 1},
        {aliased, "B", 1},
        {aliased, "C", 2},
    };
    // Matching is exact, as with field names. "deep_blue" gives 2 while "Blue" gives nothing, and
    // "red" does not match "Red".
    for (const auto& testCase : cases) {
        EXPECT_EQ(testCase.Type->FindValueByLiteral(testCase.Literal), testCase.Value) << testCase.Literal;
    }

    EXPECT_EQ(color->FindLiteralByValue(2), "deep_blue");
    // A number without a literal gives an empty string instead of an error. Callers have to test
    // for it themselves; the parser turns the same situation into "Unknown value 7 for field
    // /enum_field".
    EXPECT_EQ(color->FindLiteralByValue(7), "");
    // Values sharing a number write as the first declared.
    EXPECT_EQ(aliased->FindLiteralByValue(1), "A");
}

// The flags decide how the parser treats a field: as a list, as a KSON map, as embedded KSON, or
// as something that must be present.
TEST(TProtobufReflectionTest, FieldFlagsAndRequiredNumbers)
{
    const auto* maps = TypeOf<TMaps>();
    const auto* plainMap = maps->FindFieldByName("plain_map");
    EXPECT_TRUE(plainMap->IsRepeated());
    // Without the annotation a protobuf map stays what it is on the wire, a repeated message. It
    // is therefore written as a list of entries with "key" and "value".
    EXPECT_FALSE(plainMap->IsKsonMap());
    const auto* ksonMap = maps->FindFieldByName("string_to_point");
    // An annotated map is deliberately not reported as repeated, though its entries do repeat on
    // the wire. Code that asks only IsRepeated would miss it and has to ask IsKsonMap as well.
    EXPECT_FALSE(ksonMap->IsRepeated());
    EXPECT_TRUE(ksonMap->IsKsonMap());
    // Protobuf fixes the layout of a map entry: field 1 is the key and field 2 the value.
    EXPECT_EQ(ksonMap->GetKsonMapKeyField()->GetNumber(), 1);
    EXPECT_EQ(ksonMap->GetKsonMapValueField()->GetMessageType(), TypeOf<TPoint>());

    const auto* options = TypeOf<TOptions>();
    EXPECT_TRUE(options->FindFieldByName("needed")->IsRequired());
    EXPECT_FALSE(options->FindFieldByName("needed")->IsOptional());
    EXPECT_TRUE(options->FindFieldByName("must")->IsRequired());
    EXPECT_TRUE(options->FindFieldByName("only_one")->IsRequired());
    // Required and repeated can hold together. For the parser this means exactly one element: an
    // empty list is reported as missing and a list of two as a duplicate.
    EXPECT_TRUE(options->FindFieldByName("only_one")->IsRepeated());
    EXPECT_TRUE(options->FindFieldByName("other_name")->IsOptional());
    EXPECT_TRUE(options->FindFieldByName("kson")->IsKsonString());
    // These are "needed", "must" and "only_one". The order is part of the contract, because the
    // parser reports the first missing field in this order: with empty input the error names
    // /needed.
    EXPECT_EQ(options->GetRequiredFieldNumbers(), (std::vector<int>{3, 4, 9}));

    // Attribute dictionaries are a special case for the parser, which writes their key-value
    // records as the entries of one map. An ordinary message must not carry the flag.
    EXPECT_TRUE(ReflectProtobufMessageType(NKTree::NProto::TAttributeDictionary::descriptor())->IsAttributeDictionary());
    EXPECT_FALSE(options->IsAttributeDictionary());
}

// Reserved numbers let the parser skip a field without being told to skip unknown ones, so both
// the members and the edges of the reserved set are checked.
TEST(TProtobufReflectionTest, ReservedNamesAndNumbers)
{
    const auto* type = TypeOf<TOptions>();
    EXPECT_TRUE(type->IsReservedFieldName("old_name"));
    EXPECT_FALSE(type->IsReservedFieldName("old"));
    // 19 and 25 lie just outside the reserved numbers tested below. 3005 is the number under which
    // other tests pass key-value pairs that are kept as unknown keys, and reserving it would be a
    // different matter from keeping it.
    for (int number : {19, 25, 3005}) {
        EXPECT_FALSE(type->IsReservedFieldNumber(number)) << number;
    }
    for (int number : {20, 22, 24}) {
        EXPECT_TRUE(type->IsReservedFieldNumber(number)) << number;
    }
    // Reservations belong to one message type: 20 is reserved in TOptions and means nothing here.
    EXPECT_FALSE(TypeOf<TScalars>()->IsReservedFieldNumber(20));
}

// A type that refers to itself, directly or through another, must be reachable before it is
// complete, or reflection would never end. The pointer checks show that the cycle closes on the
// same objects instead of on copies.
TEST(TProtobufReflectionTest, RecursiveMessagesReflect)
{
    const auto* tree = TypeOf<TTree>();
    EXPECT_EQ(tree->FindFieldByName("children")->GetMessageType(), tree);

    const auto* ping = TypeOf<TPing>();
    const auto* pong = ping->FindFieldByName("pong")->GetMessageType();
    EXPECT_EQ(pong->FindFieldByName("ping")->GetMessageType(), ping);
    // TPong was first reached through a field of TPing. Asking for it directly must give that same
    // object, not a second one.
    EXPECT_EQ(TypeOf<TPong>(), pong);

    // 0A 02 is field 1 of TPing with two bytes of content, and 0A 00 inside it is field 1 of TPong
    // with none. So "pong" holds a "ping" that is an empty map.
    EXPECT_EQ(ProtobufToKson(Unhex("0A 02 0A 00"), ping), "{\"pong\"={\"ping\"={};};}");
}

// Reflection throws on schemas that cannot be mapped to KSON without ambiguity or loss. A message
// that only contains a refused type fails too, with the error of the inner type, as the
// TContainsRefused case shows.
TEST(TProtobufReflectionTest, RefusedSchemasFailEveryTime)
{
    struct TCase
    {
        // The table holds raw descriptors, because obtaining the reflected type is the very step
        // that throws.
        const google::protobuf::Descriptor* Descriptor;
        TStringBuf Message;
    };
    const TCase cases[] = {
        {TKsonMapOnList::descriptor(), "Field NZR.NKson.NTest.TKsonMapOnList.points is not a map and cannot be annotated with \"kson_map\" option"},
        {TKsonMapWithBoolKeys::descriptor(), "Map field NZR.NKson.NTest.TKsonMapWithBoolKeys.flags has invalid key type"},
        {TAliasEqualsName::descriptor(), "Duplicate KSON name \"value\" of field NZR.NKson.NTest.TAliasEqualsName.value in message NZR.NKson.NTest.TAliasEqualsName"},
        {TDerivedClash::descriptor(), "Duplicate KSON name \"foo_bar\" of field NZR.NKson.NTest.TDerivedClash.foo_bar in message NZR.NKson.NTest.TDerivedClash"},
        {TContainsRefused::descriptor(), "Field NZR.NKson.NTest.TKsonMapOnList.points is not a map and cannot be annotated with \"kson_map\" option"},
    };
    for (const auto& testCase : cases) {
        // The second attempt guards the caches: a failed build must leave nothing behind that a
        // later call could take for a finished type. It has to fail again with the same message.
        for (int attempt = 0; attempt < 2; ++attempt) {
            auto error = CatchError([&] { ReflectProtobufMessageType(testCase.Descriptor); });
            EXPECT_EQ(error.GetMessage(), testCase.Message);
            EXPECT_EQ(error.GetCode(), EErrorCode::Generic);
        }
    }

    // A type built beside a refused one is built again and works.
    EXPECT_EQ(ProtobufToKson(Unhex("08 07"), TypeOf<TPoint>()), "{\"x\"=7;}");
}

// Threads that end after a reclamation of the read caches' snapshots meet a thread-local of
// the ref-counted tracker made during their exit, which LeakSanitizer reports: this suite
// runs under ThreadSanitizer only.
TEST(TProtobufReflectionConcurrencyTest, OneTypePerDescriptorAcrossThreads)
{
    // Framework schemas that the other tests leave alone.
    const google::protobuf::Descriptor* descriptors[] = {
        NRpc::NProto::TRequestHeader::descriptor(),
        NRpc::NProto::TStreamingParameters::descriptor(),
        NZR::NProto::TError::descriptor(),
    };
    // One slot per thread, all created up front. The threads keep references into this vector, so
    // it must not grow while they run, and as each writes only to its own slot they need no lock.
    std::vector<std::vector<const TProtobufMessageType*>> results(8);
    std::vector<std::thread> threads;
    for (auto& result : results) {
        // The capture refers to the vector element itself and not to the loop variable, so it
        // stays valid after the iteration ends. The descriptors are captured by reference too and
        // outlive the threads because of the joins below.
        threads.emplace_back([&] {
            for (const auto* descriptor : descriptors) {
                result.push_back(ReflectProtobufMessageType(descriptor));
            }
        });
    }
    // The results may be read only after all threads have finished; the joins provide the needed
    // ordering.
    for (auto& thread : threads) {
        thread.join();
    }
    // Equal vectors mean equal pointers at each position: however the threads race to build a
    // type, they all end up with one object per descriptor.
    for (const auto& result : results) {
        EXPECT_EQ(result, results[0]);
    }
    EXPECT_EQ(results[0][0]->GetUnderlying(), descriptors[0]);
    // Extensions of the header declared in other files take part.
    EXPECT_NE(results[0][0]->FindFieldByName("tracing_ext"), nullptr);
}

// Actions are stored when added and run when a type is next looked up that is not yet cached. Each
// runs once, in the order of adding. This lets converters be registered late, as long as their
// message types have not been reflected yet.
TEST(TProtobufReflectionTest, RegisterActionsRunOnTheNextMiss)
{
    // In a fresh process: a message type, once reflected, stays in the caches for the life of
    // the process, and so do the actions added.
    EXPECT_IN_FRESH_PROCESS({
        // Reflected before the converter exists: keeps having none.
        const auto* early = TypeOf<TConvertedEarly>();
        // In the read cache before the actions are added.
        TypeOf<TPoint>();

        std::vector<int> runs;
        AddProtobufConverterRegisterAction([&] {
            // The numbers pushed by the two actions record both that they ran and in which order,
            // hence the expected {1, 2}. A second run would lengthen the vector.
            runs.push_back(1);
            // This happens during the lookup of THoldsConverted, before its field type
            // TConvertedLate is built, so the type picks the converter up.
            RegisterCustomProtobufConverter(TConvertedLate::descriptor(), TProtobufMessageConverter{
                                                                              .Serializer = [](IKsonConsumer* consumer, const google::protobuf::Message* message) {
                                                                                  // The cast is valid because the converter is
                                                                                  // registered for the descriptor of TConvertedLate
                                                                                  // and so is handed messages of that type. The
                                                                                  // serializer writes one whole KSON value in place of
                                                                                  // the message: value 5 becomes "late 5".
                                                                                  consumer->OnStringScalar("late " + ::ToString(static_cast<const TConvertedLate*>(message)->value()));
                                                                              },
                                                                              .Parser = {},
                                                                          });
            // This registration succeeds but comes too late for a type already built. The output
            // below shows it: the field appears as {"value"=6;}, not as the string "early".
            RegisterCustomProtobufConverter(TConvertedEarly::descriptor(), TProtobufMessageConverter{
                                                                               .Serializer = [](IKsonConsumer* consumer, const google::protobuf::Message*) {
                                                                                   consumer->OnStringScalar("early");
                                                                               },
                                                                               .Parser = {},
                                                                           });
        });
        AddProtobufConverterRegisterAction([&] { runs.push_back(2); });
        EXPECT_TRUE(runs.empty());

        // A hit in the read cache runs nothing.
        TypeOf<TPoint>();
        EXPECT_TRUE(runs.empty());

        const auto* holder = TypeOf<THoldsConverted>();
        EXPECT_EQ(runs, (std::vector<int>{1, 2}));
        EXPECT_TRUE(holder->FindFieldByName("late")->GetMessageType()->GetConverter());
        EXPECT_FALSE(early->GetConverter());

        EXPECT_EQ(
            ProtobufToKson(Unhex("0A 02 08 05 12 02 08 06"), holder),
            "{\"late\"=\"late 5\";\"early\"={\"value\"=6;};}");

        TypeOf<TUntouchedByOtherTests>();
        EXPECT_EQ(runs, (std::vector<int>{1, 2}));
    });
}

using TProtobufReflectionDeathTest = ::testing::Test;

// GoogleTest runs suites whose names end in DeathTest before the others, which is why the fixture
// alias has that suffix. Forking is less risky while no test has started threads yet.
TEST_F(TProtobufReflectionDeathTest, BrokenInvariantsEndTheProcess)
{
    auto converter = TProtobufMessageConverter{
        .Serializer = [](IKsonConsumer*, const google::protobuf::Message*) {},
        .Parser = [](google::protobuf::Message*, const NKTree::INodePtr&) {},
    };
    // The first registration is accepted and the second, for the same descriptor, trips the check:
    // a message type has at most one converter. Both calls run in the child process, so the
    // registry of this process stays unchanged.
    EXPECT_EXIT(
        {
            RegisterCustomProtobufConverter(TUntouchedByOtherTests::descriptor(), converter);
            RegisterCustomProtobufConverter(TUntouchedByOtherTests::descriptor(), converter);
        },
        ::testing::KilledBySignal(SIGILL),
        "ZR_VERIFY\\(emplaced\\)");
    // InternString expects its caller to hold the registry's lock and verifies this. Calling it
    // bare, as here, ends the process instead of racing on the shared strings.
    EXPECT_EXIT(
        TProtobufTypeRegistry::Get()->InternString("x"),
        ::testing::KilledBySignal(SIGILL),
        "ZR_VERIFY\\(\\(Lock_\\).IsLocked\\(\\)\\)");
}

////////////////////////////////////////////////////////////////////////////////

struct TParseCase
{
    TStringBuf Description;
    // Hex text, with spaces allowed for reading. Unhex turns it into the raw wire bytes.
    TStringBuf Bytes;
    // The whole expected output, compared as text. Order of fields, suffixes such as "u" and
    // separators all count.
    TStringBuf Kson;
};

// Converts each case and compares the text. The options apply to all cases of a call, so tables
// that need different options are run separately.
void RunParseCases(const TProtobufMessageType* type, const std::vector<TParseCase>& cases, const TProtobufParserOptions& options = {})
{
    for (const auto& testCase : cases) {
        TString kson;
        try {
            kson = ProtobufToKson(Unhex(testCase.Bytes), type, options);
        } catch (const std::exception& ex) {
            // An exception fails only its own case. The loop goes on, so one run shows every
            // broken row of a table.
            ADD_FAILURE() << testCase.Description << ": " << ex.what();
            continue;
        }
        EXPECT_EQ(kson, testCase.Kson) << testCase.Description;
    }
}

// Adjacent records of one repeated field form a single list: one BeginList, then a ListItem before
// each value. The second half checks that the path follows the same counting from zero.
TEST(TProtobufParserTest, ItemsOfARepeatedMessageField)
{
    TRecordingKsonConsumer consumer;
    auto bytes = Unhex("0A 02 08 05 0A 02 08 06");
    // The stream reads from the given memory without copying it, so the bytes have to stay alive
    // in a variable of their own until parsing ends.
    google::protobuf::io::ArrayInputStream input(bytes.data(), bytes.size());
    ParseProtobuf(&consumer, &input, TypeOf<TItems>());
    EXPECT_EQ(consumer.Events, (std::vector<TString>{
                                   "BeginMap",
                                   "Key items",
                                   "BeginList",
                                   "ListItem",
                                   "BeginMap",
                                   "Key x",
                                   "Int64 5",
                                   "EndMap",
                                   "ListItem",
                                   "BeginMap",
                                   "Key x",
                                   "Int64 6",
                                   "EndMap",
                                   "EndList",
                                   "EndMap",
                               }));

    // The positions of the two values, named by errors raised there (x given as fixed32).
    struct TCase
    {
        TStringBuf Bytes;
        TStringBuf KPath;
    };
    const TCase cases[] = {
        {"0A 05 0D 05 00 00 00 0A 02 08 06", "/items/0/x"},
        {"0A 02 08 05 0A 05 0D 06 00 00 00", "/items/1/x"},
    };
    // 0D is field 1 with wire type 5, where x expects a varint. Putting the bad record first and
    // then second moves the reported index from 0 to 1.
    for (const auto& testCase : cases) {
        auto error = CatchError([&] { ProtobufToKson(Unhex(testCase.Bytes), TypeOf<TItems>()); });
        EXPECT_EQ(GetKPath(error), testCase.KPath);
        EXPECT_EQ(error.GetMessage(), TString("Unexpected \"fixed32\" value for field ") + testCase.KPath);
    }
}

// A tag is the field number times 8 plus the wire type, itself a varint: 08 is field 1 as a
// varint, and 80 01 is 128, so field 16 as a varint. Fields are written as they arrive, without
// sorting and without defaults for absent ones.
TEST(TProtobufParserTest, ScalarValues)
{
    // Some rows show how numbers are widened or cut. 80 80 80 80 80 20 is 32 * 2^35 =
    // 1099511627776 and passes through an int32 field unchanged. Zigzag types map 0, 1, 2, 3 to 0,
    // -1, 1, -2. For enums only the low 32 bits count: 81 80 80 80 10 is 2^32 + 1, which reads as
    // 1, "Green".
    RunParseCases(TypeOf<TScalars>(), {
                                          {"empty input", "", "{}"},
                                          {"int32 -1 in ten bytes", "08 FF FF FF FF FF FF FF FF FF 01", "{\"int32_field\"=-1;}"},
                                          {"int32 without a range check", "08 80 80 80 80 80 20", "{\"int32_field\"=1099511627776;}"},
                                          {"int64", "10 7F", "{\"int64_field\"=127;}"},
                                          {"uint32 without a range check", "18 80 80 80 80 20", "{\"uint32_field\"=8589934592u;}"},
                                          {"uint64 max", "20 FF FF FF FF FF FF FF FF FF 01", "{\"uint64_field\"=18446744073709551615u;}"},
                                          {"sint32 0", "28 00", "{\"sint32_field\"=0;}"},
                                          {"sint32 1", "28 01", "{\"sint32_field\"=-1;}"},
                                          {"sint32 2", "28 02", "{\"sint32_field\"=1;}"},
                                          {"sint32 3", "28 03", "{\"sint32_field\"=-2;}"},
                                          {"sint32 2^32-1", "28 FF FF FF FF 0F", "{\"sint32_field\"=-2147483648;}"},
                                          {"sint64 3", "30 03", "{\"sint64_field\"=-2;}"},
                                          {"fixed32 all ones", "3D FF FF FF FF", "{\"fixed32_field\"=4294967295u;}"},
                                          {"fixed64", "41 01 00 00 00 00 00 00 80", "{\"fixed64_field\"=9223372036854775809u;}"},
                                          {"sfixed32 all ones", "4D FF FF FF FF", "{\"sfixed32_field\"=-1;}"},
                                          {"sfixed64 all ones", "51 FF FF FF FF FF FF FF FF", "{\"sfixed64_field\"=-1;}"},
                                          {"float 1.5", "5D 00 00 C0 3F", "{\"float_field\"=1.5;}"},
                                          {"double -0.25", "61 00 00 00 00 00 00 D0 BF", "{\"double_field\"=-0.25;}"},
                                          {"double infinity", "61 00 00 00 00 00 00 F0 7F", "{\"double_field\"=%inf;}"},
                                          {"bool 2", "68 02", "{\"bool_field\"=%true;}"},
                                          {"bool 0", "68 00", "{\"bool_field\"=%false;}"},
                                          {"empty string", "72 00", "{\"string_field\"=\"\";}"},
                                          {"bytes that are not UTF-8", "7A 02 FF 00", "{\"bytes_field\"=\"\\xFF\\0\";}"},
                                          {"enum by literal", "80 01 01", "{\"enum_field\"=\"Green\";}"},
                                          {"enum with a renamed literal", "80 01 02", "{\"enum_field\"=\"deep_blue\";}"},
                                          {"negative enum value", "80 01 FF FF FF FF FF FF FF FF FF 01", "{\"enum_field\"=\"Negative\";}"},
                                          {"enum value from the low 32 bits", "80 01 81 80 80 80 10", "{\"enum_field\"=\"Green\";}"},
                                          {"aliased enum value", "B0 01 01", "{\"aliased_enum\"=\"A\";}"},
                                          {"fields in wire order", "68 00 08 01", "{\"bool_field\"=%false;\"int32_field\"=1;}"},
                                          {"empty nested message", "9A 01 00", "{\"nested\"={};}"},
                                          {"nested message", "9A 01 04 08 01 10 02", "{\"nested\"={\"int32_field\"=1;\"int64_field\"=2;};}"},
                                      });
}

// The parser streams its output and cannot return to a list it has closed. A repeated field
// interrupted by another one therefore appears as the same key twice, and this is not treated as a
// duplicate field.
TEST(TProtobufParserTest, RepeatedFields)
{
    // 88 01 is 136, field 17 as a varint. In the second row 08 05 comes between two such records,
    // so the list [1;] is closed, int32_field is written, and a new list [2;] begins.
    RunParseCases(TypeOf<TScalars>(), {
                                          {"three elements", "88 01 01 88 01 02 88 01 03", "{\"repeated_int32\"=[1;2;3;];}"},
                                          {"split by another field", "88 01 01 08 05 88 01 02", "{\"repeated_int32\"=[1;];\"int32_field\"=5;\"repeated_int32\"=[2;];}"},
                                          {"two repeated fields interleaved", "88 01 01 92 01 01 61 88 01 02", "{\"repeated_int32\"=[1;];\"repeated_string\"=[\"a\";];\"repeated_int32\"=[2;];}"},
                                          {"repeated messages", "A2 01 02 08 01 A2 01 00", "{\"repeated_nested\"=[{\"int32_field\"=1;};{};];}"},
                                      });
    // A skipped field does not split a list; a kept unknown key does.
    RunParseCases(TypeOf<TScalars>(), {
                                          {"skipped between", "88 01 01 F8 06 07 88 01 02", "{\"repeated_int32\"=[1;2;];}"},
                                          {"field 3005 between", "88 01 01 EA BB 01 07 0A 01 61 12 02 02 02 88 01 02", "{\"repeated_int32\"=[1;];\"a\"=1;\"repeated_int32\"=[2;];}"},
                                      },
        TProtobufParserOptions{.SkipUnknownFields = true});

    // The KPath of the third element, named by an error there.
    auto error = CatchError([&] { ProtobufToKson(Unhex("88 01 01 88 01 02 8D 01 00 00 00 00"), TypeOf<TScalars>()); });
    // 8D 01 is field 17 again but with wire type 5. Two good elements came before it, so the
    // failing one has index 2.
    EXPECT_EQ(GetKPath(error), "/repeated_int32/2");

    // The packed encoding is refused, after the key and the list have begun.
    TRecordingKsonConsumer consumer;
    // AA 01 is field 21 with wire type 2, followed by a length of 2 and the elements 1 and 2 in
    // one block.
    auto packed = Unhex("AA 01 02 01 02");
    google::protobuf::io::ArrayInputStream input(packed.data(), packed.size());
    error = CatchError([&] { ParseProtobuf(&consumer, &input, TypeOf<TScalars>()); });
    EXPECT_EQ(error.GetMessage(), "Unexpected \"length-delimited\" value for field /packed_int32/0");
    EXPECT_EQ(error.Attributes().Get<TString>("proto_field", ""), "NZR.NKson.NTest.TScalars.packed_int32");
    // Events already sent are not taken back when parsing fails. A consumer can be left with an
    // open map and list, so what it has collected is usable only if ParseProtobuf returns
    // normally.
    EXPECT_EQ(consumer.Events, (std::vector<TString>{"BeginMap", "Key packed_int32", "BeginList", "ListItem"}));
}

// Annotated maps become KSON maps whose keys are the decimal text of the protobuf key, decoded by
// its declared type: 09 as sint32 is zigzag for -5, so the key is "-5". Entries keep their wire
// order, and a key given twice is written twice, not merged.
TEST(TProtobufParserTest, MapFields)
{
    RunParseCases(TypeOf<TMaps>(), {
                                       {"plain map: a list of entries", "0A 05 0A 01 61 10 01", "{\"plain_map\"=[{\"key\"=\"a\";\"value\"=1;};];}"},
                                       {"sint32 key", "1A 05 08 09 12 01 78", "{\"sint32_to_string\"={\"-5\"=\"x\";};}"},
                                       {"int64 keys in wire order", "22 05 08 03 12 01 61 22 0E 08 FF FF FF FF FF FF FF FF FF 01 12 01 62", "{\"int64_to_string\"={\"3\"=\"a\";\"-1\"=\"b\";};}"},
                                       {"one key twice", "22 05 08 01 12 01 61 22 05 08 01 12 01 62", "{\"int64_to_string\"={\"1\"=\"a\";\"1\"=\"b\";};}"},
                                       {"uint32 key", "2A 09 08 FF FF FF FF 0F 12 01 61", "{\"uint32_to_string\"={\"4294967295\"=\"a\";};}"},
                                       {"int32 key -1 in ten bytes", "32 0E 08 FF FF FF FF FF FF FF FF FF 01 12 01 61", "{\"int32_to_string\"={\"-1\"=\"a\";};}"},
                                       {"fixed64 key", "3A 0C 09 FF FF FF FF FF FF FF FF 12 01 61", "{\"fixed64_to_string\"={\"18446744073709551615\"=\"a\";};}"},
                                       {"sfixed32 key", "42 07 0D FF FF FF FF 10 07", "{\"sfixed32_to_int32\"={\"-1\"=7;};}"},
                                       {"message values", "12 07 0A 01 61 12 02 08 01", "{\"string_to_point\"={\"a\"={\"x\"=1;};};}"},
                                       {"closed by another field", "22 05 08 03 12 01 61 0A 05 0A 01 61 10 01", "{\"int64_to_string\"={\"3\"=\"a\";};\"plain_map\"=[{\"key\"=\"a\";\"value\"=1;};];}"},
                                   });
}

// Key-value records carry a name and an encoded KSON value. They occur in attribute dictionaries
// and, as field 3005, in ordinary messages. The second row gives the value first, so the parser
// has to hold it until the key is known.
TEST(TProtobufParserTest, AttributeDictionariesAndKeptKeys)
{
    // {a=1; b="x"} as binary KSON values: 02 02 is int64 1, 01 02 78 the string "x".
    RunParseCases(ReflectProtobufMessageType(NKTree::NProto::TAttributeDictionary::descriptor()), {
                                                                                                      {"two keys in order", "0A 07 0A 01 61 12 02 02 02 0A 08 0A 01 62 12 03 01 02 78", "{\"a\"=1;\"b\"=\"x\";}"},
                                                                                                      {"value before key", "0A 07 12 02 02 02 0A 01 61", "{\"a\"=1;}"},
                                                                                                      {"text KSON value", "0A 0A 0A 01 63 12 05 5B 31 3B 32 5D", "{\"c\"=[1;2;];}"},
                                                                                                  });
    // Required fields are not checked because these inputs leave out "needed", "must" and
    // "only_one". In the guid row field 1 is 1 and field 2 is 2, and the text is "0-2-0-1": the
    // value of field 2 stands ahead of that of field 1.
    RunParseCases(TypeOf<TOptions>(), {
                                          {"nested dictionary", "32 09 0A 07 0A 01 61 12 02 02 02", "{\"attributes\"={\"a\"=1;};}"},
                                          {"kept unknown key", "08 01 EA BB 01 08 0A 01 6B 12 03 01 02 76", "{\"other_name\"=1;\"k\"=\"v\";}"},
                                          {"kson_string field", "2A 05 7B 61 3D 31 7D", "{\"kson\"={\"a\"=1;};}"},
                                          {"guid", "3A 12 09 01 00 00 00 00 00 00 00 11 02 00 00 00 00 00 00 00", "{\"id\"=\"0-2-0-1\";}"},
                                          {"guids in a list", "42 12 09 00 00 00 00 00 00 00 00 11 00 00 00 00 00 00 00 00", "{\"ids\"=[\"0-0-0-0\";];}"},
                                          {"extension set without registered extensions", "5A 06 0A 04 08 07 12 00", "{\"extensions\"={};}"},
                                      },
        TProtobufParserOptions{.SkipRequiredFields = true});
}

struct TErrorCase
{
    TStringBuf Description;
    TStringBuf Bytes;
    TStringBuf Message;
    // The path as stored in the error. At the root it is empty, while the message text says
    // "(root)".
    TStringBuf KPath;
};

// The counterpart of RunParseCases for input that must be refused. Message and path are compared
// exactly, so changing the wording of an error means changing these tables.
void RunErrorCases(const TProtobufMessageType* type, const std::vector<TErrorCase>& cases, const TProtobufParserOptions& options = {})
{
    for (const auto& testCase : cases) {
        auto error = CatchError([&] { ProtobufToKson(Unhex(testCase.Bytes), type, options); });
        EXPECT_EQ(error.GetMessage(), testCase.Message) << testCase.Description;
        EXPECT_EQ(GetKPath(error), testCase.KPath) << testCase.Description;
        EXPECT_EQ(error.GetCode(), EErrorCode::Generic) << testCase.Description;
    }
}

// A value is read by its wire type before that type is compared with the field. So 09 with eight
// bytes is an "Unexpected" fixed64 for an int32 field, while 09 with three bytes is an "Error
// reading" one.
TEST(TProtobufParserTest, MalformedFieldValues)
{
    // Duplicates are not reported at the moment they arrive. In 10 01 08 01 10 02 08 02 field 2
    // repeats first, yet the error names field 1, the smaller number.
    RunErrorCases(TypeOf<TScalars>(), {
                                          {"unknown field", "98 06 01", "Unknown field number 99 at (root)", ""},
                                          {"unknown field in a nested message", "9A 01 03 98 06 01", "Unknown field number 99 at /nested", "/nested"},
                                          {"varint cut off", "08 FF", "Error reading \"varint\" value for field /int32_field", "/int32_field"},
                                          {"varint of eleven bytes", "08 FF FF FF FF FF FF FF FF FF FF 01", "Error reading \"varint\" value for field /int32_field", "/int32_field"},
                                          {"fixed64 cut off", "41 01 02", "Error reading \"fixed64\" value for field /fixed64_field", "/fixed64_field"},
                                          {"fixed64 for a varint field", "09 01 02 03 04 05 06 07 08", "Unexpected \"fixed64\" value for field /int32_field", "/int32_field"},
                                          {"fixed64 for a varint field, cut off", "09 01 02 03", "Error reading \"fixed64\" value for field /int32_field", "/int32_field"},
                                          {"fixed32 cut off", "3D 01", "Error reading \"fixed32\" value for field /fixed32_field", "/fixed32_field"},
                                          {"varint for a string", "70 01", "Unexpected \"varint\" value for field /string_field", "/string_field"},
                                          {"string cut off", "72 05 61 62 63", "Error reading \"string\" value for field /string_field", "/string_field"},
                                          {"start of group", "0B", "Unexpected wire type tag b", "/int32_field"},
                                          {"wire type 7", "0F", "Unexpected wire type tag f", "/int32_field"},
                                          {"undeclared enum value", "80 01 07", "Unknown value 7 for field /enum_field", "/enum_field"},
                                          {"singular field twice", "08 01 08 02", "Duplicate field /int32_field", "/int32_field"},
                                          {"two fields twice: the smaller number", "10 01 08 01 10 02 08 02", "Duplicate field /int32_field", "/int32_field"},
                                          {"field 3005 as a varint", "E8 BB 01 01", "Invalid wire type 0 while parsing unknown field at (root)", ""},
                                      });
    // Skipping an unknown field still requires its encoding to be sound. FA 06 is field 111 with a
    // length, and 80 80 80 80 08 is 2^31, one more than a length may be. FB 06 is 0x37b, a group
    // tag, which is refused even when skipping.
    RunErrorCases(TypeOf<TScalars>(), {
                                          {"unknown length above 2^31-1", "FA 06 80 80 80 80 08", "Invalid length 2147483648 for unknown field 111", ""},
                                          {"unknown length 2^31-1, short input", "FA 06 FF FF FF FF 07 00", "Error skipping unknown length-delimited field 111", ""},
                                          {"unknown group", "FB 06", "Unexpected wire type tag 37b for unknown field 111", ""},
                                          {"unknown varint cut off", "F8 06 80", "Error reading \"varint\" value for unknown field 111", ""},
                                      },
        TProtobufParserOptions{.SkipUnknownFields = true});

    // The attribute keys depend on the kind of error: a bad value gives "proto_field", an unknown
    // number gives "proto_type", and a duplicate gives "protobuf_type". Code that reads these
    // attributes has to look for the right key.
    auto error = CatchError([&] { ProtobufToKson(Unhex("80 01 07"), TypeOf<TScalars>()); });
    EXPECT_EQ(GetKPath(error), "/enum_field");
    EXPECT_EQ(error.Attributes().Get<TString>("proto_field", ""), "NZR.NKson.NTest.TScalars.enum_field");
    error = CatchError([&] { ProtobufToKson(Unhex("98 06 01"), TypeOf<TScalars>()); });
    EXPECT_EQ(error.Attributes().Get<TString>("proto_type", ""), "NZR.NKson.NTest.TScalars");
    error = CatchError([&] { ProtobufToKson(Unhex("08 01 08 02"), TypeOf<TScalars>()); });
    EXPECT_EQ(error.Attributes().Get<TString>("protobuf_type", ""), "NZR.NKson.NTest.TScalars");

    // Unknown and reserved numbers are skipped when asked or reserved.
    RunParseCases(TypeOf<TScalars>(), {
                                          {"skipped unknown fields", "98 06 01 99 06 01 02 03 04 05 06 07 08 9A 06 01 00 9D 06 01 02 03 04 08 05", "{\"int32_field\"=5;}"},
                                      },
        TProtobufParserOptions{.SkipUnknownFields = true});
    // A0 01 is 160, field 20 as a varint. TOptions reserves that number, so it is skipped although
    // the options do not ask for skipping. The other three fields satisfy the required check and
    // come out in wire order.
    RunParseCases(TypeOf<TOptions>(), {
                                          {"reserved number", "A0 01 01 20 01 18 01 48 01", "{\"must\"=1;\"needed\"=1;\"only_one\"=[1;];}"},
                                      });
}

// Presence is judged when the message has been read, by counting occurrences. For a required list
// that means one element and no more.
TEST(TProtobufParserTest, RequiredFields)
{
    // When two fields are repeated, the one with the smaller number is named again: /other_name is
    // field 1 and /only_one field 9.
    RunErrorCases(TypeOf<TOptions>(), {
                                          {"nothing given: the first in the type's order", "", "Missing required field /needed", "/needed"},
                                          {"only needed given", "18 01", "Missing required field /must", "/must"},
                                          {"required list empty", "18 01 20 01", "Missing required field /only_one", "/only_one"},
                                          {"required list of two", "18 01 20 01 48 01 48 02", "Duplicate field /only_one", "/only_one"},
                                          {"optional twice reported first", "18 01 20 01 48 01 08 01 08 02 48 02", "Duplicate field /other_name", "/other_name"},
                                      });
    RunParseCases(TypeOf<TOptions>(), {
                                          {"all present", "18 01 20 02 48 03", "{\"needed\"=1;\"must\"=2;\"only_one\"=[3;];}"},
                                      });
    // With the check off, even empty input is a valid message and gives an empty map.
    RunParseCases(TypeOf<TOptions>(), {
                                          {"skipped check", "", "{}"},
                                      },
        TProtobufParserOptions{.SkipRequiredFields = true});
    // Duplicates are still refused when required fields are not checked.
    RunErrorCases(TypeOf<TOptions>(), {
                                          {"duplicate", "20 01 20 01", "Duplicate field /must", "/must"},
                                      },
        TProtobufParserOptions{.SkipRequiredFields = true});

    auto error = CatchError([&] { ProtobufToKson(Unhex("18 01"), TypeOf<TOptions>()); });
    EXPECT_EQ(error.Attributes().Get<TString>("protobuf_type", ""), "NZR.NKson.NTest.TOptions");
    EXPECT_EQ(error.Attributes().Get<TString>("protobuf_field", ""), "NZR.NKson.NTest.TOptions.must");
}

// An entry of a KSON map must hold its key and then its value, once each. The path shows how far
// parsing came: it ends at the map until the key is read, includes the key while the value is
// expected, and falls back to the map once the value is done.
TEST(TProtobufParserTest, MalformedMapsAndEntries)
{
    RunErrorCases(TypeOf<TMaps>(), {
                                       {"entry with a key only", "22 02 08 03", "Incomplete entry in protobuf map", "/int64_to_string/3"},
                                       {"entry starting with its value", "22 05 12 01 61 08 03", "Out-of-order protobuf map value", "/int64_to_string"},
                                       {"key twice", "22 04 08 03 08 04", "Out-of-order protobuf map key", "/int64_to_string/3"},
                                       {"third field", "22 07 08 03 12 01 61 18 01", "Unexpected field number 3 in protobuf map", "/int64_to_string"},
                                       {"key of a group", "22 01 0B", "Unexpected wire type tag b for protobuf map key", "/int64_to_string"},
                                       {"varint for a fixed64 key", "3A 05 08 01 12 01 61", "Unexpected \"varint\" value for protobuf map key of type \"fixed64\"", "/fixed64_to_string"},
                                       {"string key cut off", "12 03 0A 05 61", "Error reading \"string\" value for protobuf map key", "/string_to_point"},
                                   });

    auto dictionary = ReflectProtobufMessageType(NKTree::NProto::TAttributeDictionary::descriptor());
    // Key-value records are looser about order than map entries but just as strict about content:
    // key and value may come in either order, each exactly once, with no other field. Errors name
    // the place of the dictionary, not the key.
    RunErrorCases(dictionary, {
                                  {"record as varint", "08 01", "Invalid wire type 0 while parsing attribute dictionary (root)", ""},
                                  {"record numbered 2", "12 00", "Invalid field number 2 while parsing attribute dictionary (root)", ""},
                                  {"entry field 3 with a wrong wire type", "0A 02 18 01", "Invalid field number 3 while parsing key-value pair at (root)", ""},
                                  {"key as varint", "0A 02 08 01", "Invalid wire type 0 while parsing key-value pair at (root)", ""},
                                  {"two keys", "0A 06 0A 01 61 0A 01 62", "Duplicate key found while parsing key-value pair at(root)", ""},
                                  {"two values", "0A 08 12 02 02 02 12 02 02 02", "Duplicate value found while parsing key-value pair at (root)", ""},
                                  {"no key", "0A 04 12 02 02 02", "Missing key while parsing key-value pair at (root)", ""},
                                  {"no value", "0A 03 0A 01 61", "Missing value while parsing key-value pair (root)", ""},
                                  {"entry length cut off", "0A", "Error reading \"varint\" value while parsing key-value pair at (root)", ""},
                                  {"key cut off", "0A 04 0A 05 61 62", "Error reading \"string\" value while parsing key-value pair at (root)", ""},
                              });
}

// Faults of the wire data that earlier versions let through silently or met with a huge
// allocation.
TEST(TProtobufParserTest, TruncatedOrInconsistentInput)
{
    // The shortfall in the message is the declared length less what arrived: 9A 01 05 announces
    // five bytes and two follow, so the input ended 3 bytes early. This holds even where the cut
    // falls between two fields and each field by itself is complete.
    RunErrorCases(TypeOf<TScalars>(), {
                                          {"input ends inside a nested message", "9A 01 05 08 01", "Input ended 3 bytes before the end of the message at /nested", "/nested"},
                                          {"input ends inside a nested message at a field boundary", "A2 01 04 08 01", "Input ended 2 bytes before the end of the message at /repeated_nested/0", "/repeated_nested/0"},
                                          {"zero tag", "08 01 00 08 02", "Malformed field tag in message at (root)", ""},
                                          {"zero tag inside a nested message", "9A 01 03 00 08 01", "Malformed field tag in message at /nested", "/nested"},
                                          {"tag cut off", "88", "Malformed field tag in message at (root)", ""},
                                          {"nested length of 2^31", "9A 01 80 80 80 80 08", "Invalid length 2147483648 for field /nested", "/nested"},
                                          {"string length of 2^31", "72 80 80 80 80 08 61", "Invalid length 2147483648 for field /string_field", "/string_field"},
                                      });
    // The entry declares nine bytes, and key and value together take seven, which leaves 2
    // missing. Both parts are present, so only the length reveals the cut.
    RunErrorCases(ReflectProtobufMessageType(NKTree::NProto::TAttributeDictionary::descriptor()), {
                                                                                                      {"input ends inside a key-value pair", "0A 09 0A 01 61 12 02 02 02", "Input ended 2 bytes before the end of the key-value pair at (root)", ""},
                                                                                                      {"entry length of 2^31", "0A 80 80 80 80 08", "Invalid length 2147483648 while parsing key-value pair at (root)", ""},
                                                                                                  });
    RunErrorCases(TypeOf<TMaps>(), {
                                       {"map key length of 2^31", "12 06 0A 80 80 80 80 08", "Invalid length 2147483648 of protobuf map key", "/string_to_point"},
                                   });
    // A nested message or entry longer than what is left of the one around it: its tail
    // must not be read a second time as fields of the enclosing message.
    RunErrorCases(TypeOf<TTree>(), {
                                       {"child past its parent", "12 02 12 06 0A 01 61", "Invalid length 6 for field /children/0/children/0", "/children/0/children/0"},
                                   });
    // The entry of five bytes is used up by the key and by 12 06, the tag and length of the value.
    // Nothing is left of the entry, so a value of six bytes cannot fit, although the input itself
    // goes on.
    RunErrorCases(TypeOf<TMaps>(), {
                                       {"map value past its entry", "12 05 0A 01 61 12 06 12 05 0A 01 62 12 00", "Invalid length 6 for field /string_to_point/a", "/string_to_point/a"},
                                   });
    // The nested message has ten bytes. EA BB 01 0A takes four of them and announces ten more
    // where only six remain.
    RunErrorCases(TypeOf<TScalars>(), {
                                          {"key-value pair past its message", "9A 01 0A EA BB 01 0A 0A 01 61 12 01 23", "Invalid length 10 while parsing key-value pair at /nested", "/nested"},
                                          // At the root: a length that runs past the largest message is no limit
                                          // for the input, which would take the cut message for a whole one.
                                          {"nested length past the largest message", "9A 01 FF FF FF FF 07 08 01", "Invalid length 2147483647 for field /nested", "/nested"},
                                      });
    RunErrorCases(TypeOf<TMaps>(), {
                                       {"map entry past the largest message", "42 FF FF FF FF 07 0D 2B FF FF FF 10 07", "Invalid length 2147483647 for field /sfixed32_to_int32", "/sfixed32_to_int32"},
                                   });
    // Bytes that do not parse as a converter's message.
    RunErrorCases(TypeOf<TOptions>(), {
                                          {"guid without its second half", "20 01 18 02 3A 09 09 01 00 00 00 00 00 00 00", "Error parsing message \"NZR.NProto.TGuid\" of field /id", "/id"},
                                          {"guid of broken bytes", "20 01 18 02 3A 02 FF FF", "Error parsing message \"NZR.NProto.TGuid\" of field /id", "/id"},
                                      });
}

// Builds one length-delimited field. The prefix is hex text for the tag, while the body is taken
// as raw bytes and may contain NUL. The length is encoded as a varint, so bodies over 127 bytes
// work: 600 becomes D8 04.
TString WithLength(TStringBuf prefix, TStringBuf body)
{
    std::string varint;
    {
        // The streams need this inner scope. The coded stream hands its unused buffer space back
        // only when it is destroyed, and until then the string is longer than the bytes written.
        // It goes first, before the stream it writes to.
        google::protobuf::io::StringOutputStream stream(&varint);
        google::protobuf::io::CodedOutputStream coded(&stream);
        coded.WriteVarint64(body.size());
    }
    return Unhex(prefix) + TString(varint) + body;
}

// Embedded KSON is handed on as already encoded, so a broken fragment would damage the document
// around it. Each bad value is tried in the three places where such a fragment can occur: a
// kson_string field, a dictionary value and a kept unknown key.
TEST(TProtobufParserTest, EncodedKsonIsCheckedBeforeItPassesOn)
{
    const auto* dictionary = ReflectProtobufMessageType(NKTree::NProto::TAttributeDictionary::descriptor());
    // Not one KSON node where it will stand: an unclosed map, two nodes, a nesting of 300
    // levels, an int64 followed by NUL bytes (which the KSON parser tolerates at the end
    // of a whole input only).
    const TString values[] = {"{a=1", "1 2", TString(300, '[') + TString(300, ']'), TString("\x02\x01\x00", 3), TString("1\0 ", 3)};
    for (const auto& value : values) {
        // A complete key-value record for the key "a": field 1 holds the name and field 2 the
        // value under test. The dictionary wraps it as field 1, and the ordinary message as field
        // 3005.
        auto entry = Unhex("0A 01 61") + WithLength("12", value);

        // Only "must" and "needed" are given here. Leaving out "only_one" does no harm, because
        // the bad value raises its error before the required fields are checked.
        auto error = CatchError([&] { ProtobufToKson(Unhex("20 01 18 02") + WithLength("2A", value), TypeOf<TOptions>()); });
        EXPECT_EQ(error.GetMessage(), "Invalid KSON value of field /kson");
        EXPECT_EQ(GetKPath(error), "/kson");
        // The outer error says where the value stood; the cause is kept as its single inner error.
        EXPECT_EQ(error.InnerErrors().size(), 1u);

        error = CatchError([&] { ProtobufToKson(WithLength("0A", entry), dictionary); });
        EXPECT_EQ(error.GetMessage(), "Invalid KSON value of key \"a\" while parsing key-value pair at (root)");

        error = CatchError([&] { ProtobufToKson(Unhex("20 01 18 02") + WithLength("EA BB 01", entry), TypeOf<TOptions>()); });
        EXPECT_EQ(error.GetMessage(), "Invalid KSON value of key \"a\" while parsing key-value pair at (root)");
    }

    // A string that ends in a NUL byte is one node.
    for (TString fine : {TString(200, '[') + "{a=1}" + TString(200, ']'), TString("\x01\x02\x00", 3)}) {
        // These inputs must parse to the end, so 48 01 supplies the third required field. The 200
        // brackets around a map are within the nesting limit that the 300 above exceed.
        EXPECT_NO_THROW(ProtobufToKson(Unhex("20 01 18 02 48 01") + WithLength("2A", fine), TypeOf<TOptions>()));
    }
}

// A stream that holds the tag and length of one reserved field followed by `length`
// bytes, lent without copying.
class TLongInputStream
    : public google::protobuf::io::ZeroCopyInputStream
{
public:
    // The length counts only the bytes after the head. One zero-filled buffer of 1 MiB serves for
    // all of them, so a stream of almost 2 GiB needs little memory.
    TLongInputStream(TString head, int64_t length)
        : Head_(std::move(head))
        , Remaining_(length)
        , Zeros_(1 << 20, 0)
    { }

    // Lends the whole head on the first call, then pieces of the zero buffer of at most 1 MiB, the
    // last one cut to what remains. False marks the end of the stream.
    bool Next(const void** data, int* size) override
    {
        if (!HeadDone_) {
            HeadDone_ = true;
            *data = Head_.data();
            *size = Head_.size();
            Position_ += *size;
            return true;
        }
        if (Remaining_ == 0) {
            return false;
        }
        *size = std::min<int64_t>(Remaining_, Zeros_.size());
        *data = Zeros_.data();
        Remaining_ -= *size;
        Position_ += *size;
        return true;
    }

    // The lent zero bytes are all alike, so giving some back means only moving the two counters.
    // Their sum must stay the same, or the stream would change its length.
    void BackUp(int count) override
    {
        Remaining_ += count;
        Position_ -= count;
    }

    // Moves ahead without touching memory, which is what makes a value of this size cheap to skip.
    // If fewer than count bytes remain it goes to the end and returns false, as the interface
    // demands.
    bool Skip(int count) override
    {
        auto skipped = std::min<int64_t>(count, Remaining_);
        Remaining_ -= skipped;
        Position_ += skipped;
        return skipped == count;
    }

    int64_t ByteCount() const override
    {
        return Position_;
    }

private:
    const TString Head_;
    bool HeadDone_ = false;
    // Bytes of the zero tail not yet lent or skipped; the head is not included.
    int64_t Remaining_;
    // Total handed out, head included. It is 64 bits wide, so that a position at or beyond the
    // range of int can still be reported.
    int64_t Position_ = 0;
    // Lent out again and again, so its contents must stay unchanged after construction.
    std::vector<char> Zeros_;
};

// The input is well formed and complete, and only its size is wrong. It is one byte longer than
// the largest message accepted, so the test marks the exact limit.
TEST(TProtobufParserTest, MessagesOfTwoGibibytesAreRefused)
{
    // Field 20 is reserved in TOptions: its value is skipped without being read.
    auto head = Unhex("A2 01 F8 FF FF FF 07");
    // The head is 7 bytes long and declares a value of 2147483640 bytes. The tail has just that
    // length, which makes 2147483647 in total.
    TLongInputStream input(head, std::numeric_limits<int>::max() - static_cast<int64_t>(head.size()));
    TRecordingKsonConsumer consumer;
    auto error = CatchError([&] {
        // Without this option the fields missing from the message could be reported in place of
        // its size.
        ParseProtobuf(&consumer, &input, TypeOf<TOptions>(), TProtobufParserOptions{.SkipRequiredFields = true});
    });
    EXPECT_EQ(error.GetMessage(), "Protobuf message of 2147483647 bytes or more exceeds the limit of 2147483646 bytes");
}

// A length on the wire is a claim and must not be used to reserve memory before the bytes arrive.
// One input goes to a string field, the other to a field read through a converter.
TEST(TProtobufParserTest, DeclaredLengthsDoNotSizeBuffers)
{
    // Six bytes that declare values of almost 2 GiB.
    const std::pair<const TProtobufMessageType*, TStringBuf> inputs[] = {
        {TypeOf<TScalars>(), "72 FF FF FF FF 07"},
        {TypeOf<TOptions>(), "3A FF FF FF FF 07"},
    };
    for (const auto& entry : inputs) {
        const TProtobufMessageType* type = entry.first;
        TStringBuf input = entry.second;
        // The peak resident size is used because it also shows memory that was freed again before
        // the second reading.
        rusage before;
        getrusage(RUSAGE_SELF, &before);
        auto error = CatchError([&] { ProtobufToKson(Unhex(input), type); });
        rusage after;
        getrusage(RUSAGE_SELF, &after);
        // The field name differs between the two inputs, so only the common part of the message is
        // compared. The converter's message is also read as a "string" value.
        EXPECT_THAT(std::string(error.GetMessage()), testing::HasSubstr("Error reading \"string\" value for field"));
        // On Linux ru_maxrss is in KiB, so the bound is 64 MiB: far below the declared 2 GiB, with
        // room for ordinary growth. The peak never falls, so the difference is zero or more.
        EXPECT_LT(after.ru_maxrss - before.ru_maxrss, 64 * 1024) << input;
    }
}

////////////////////////////////////////////////////////////////////////////////

} // namespace
} // namespace NZR::NKson::NTest
