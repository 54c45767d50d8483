/*
 * Checks the KSON writer and reader of types against each other and against fixed expectations:
 * exact text and bytes for the writer, hand-written documents and exact error messages for the
 * reader. Read puts a document through the heap factory, ExampleStruct and ExamplePretty are two
 * forms of one type, and TRandomTypes feeds the round trip, in which a type is written, read back
 * and compared for strict equality. Chain and the long bracket strings probe depth, which the
 * writer must cope with and the reader must limit. The pool entry points come last, on a reader
 * that keeps its position between calls.
 */
#include "test_helpers.h"

#include <library/cpp/type_info/builder.h>
#include <library/cpp/type_info/type_equivalence.h>
#include <library/cpp/type_info/type_io.h>

#include <library/cpp/kson_pull/exceptions.h>
#include <library/cpp/kson_pull/read_ops.h>

#include <util/string/cast.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <random>

using namespace NTi;
using NTiTest::Message;
using NTiTest::StructOf;
using NTiTest::TupleOf;

namespace {

TString Hex(TStringBuf bytes)
{
    static constexpr char digits[] = "0123456789abcdef";
    TString out;
    // The loop variable is unsigned because a byte such as 0xC3 would be negative in a signed
    // char, and c >> 4 would then index before the start of digits. As unsigned it gives 12 and 3,
    // hence "c3".
    for (unsigned char c : bytes) {
        out.append(digits[c >> 4]);
        out.append(digits[c & 15]);
    }
    return out;
}

// Exceptions pass through to the caller, which the error tests depend on. The dedup flag must not
// change the outcome: the round trip expects a strictly equal type with either value.
TTypePtr Read(TStringBuf kson, bool dedup = true)
{
    return NIo::DeserializeKson(*HeapFactory(), kson, dedup);
}

// The worked example: id, tags, price, attrs and a variant over a tuple with a tagged element.
TTypePtr ExampleStruct()
{
    return StructOf({
        {"id", Int64()},
        {"tags", Optional(List(Utf8()))},
        {"price", Decimal(10, 2)},
        {"attrs", Dict(String(), Kson())},
        {"v", Variant(TupleOf({{Null()}, {Tagged(String(), "url")}}))},
    });
}

// The exact text for ExampleStruct with tags written: four spaces per level, a semicolon between
// items but none after the last, and no line break at the end. It holds 52 line breaks, the figure
// from which the count without tags is derived.
constexpr TStringBuf ExamplePretty = R"({
    "type_name" = "struct";
    "members" = [
        {
            "name" = "id";
            "type" = "int64"
        };
        {
            "name" = "tags";
            "type" = {
                "type_name" = "optional";
                "item" = {
                    "type_name" = "list";
                    "item" = "utf8"
                }
            }
        };
        {
            "name" = "price";
            "type" = {
                "type_name" = "decimal";
                "precision" = 10;
                "scale" = 2
            }
        };
        {
            "name" = "attrs";
            "type" = {
                "type_name" = "dict";
                "key" = "string";
                "value" = "kson"
            }
        };
        {
            "name" = "v";
            "type" = {
                "type_name" = "variant";
                "elements" = [
                    {
                        "type" = "null"
                    };
                    {
                        "type" = {
                            "type_name" = "tagged";
                            "tag" = "url";
                            "item" = "string"
                        }
                    }
                ]
            }
        }
    ]
})";

// Random types for the round trip: every kind, names and tags with bytes that need
// escaping, nesting at most MaxLevels levels as the reader counts them.
class TRandomTypes
{
public:
    explicit TRandomTypes(uint32_t seed)
        : Rng_(seed)
    {
    }

    // Draws a type whose root sits at the given level, counted from 1. Components are made at
    // level + 1, and a variant shares its level with the struct or tuple inside it, so its
    // alternatives are also only one level further down.
    TTypePtr Make(size_t level, size_t maxLevels)
    {
        // The chance of a leaf grows with depth: 40 in 100 at level 1, 55 at level 2, and
        // certainty at level 5, where the bound reaches 100 and Pick(100) gives at most 99.
        // Make(1, 100) therefore never goes deeper than five levels, and recursion stays shallow.
        const bool leaf = level >= maxLevels || Pick(100) < 25 + 15 * level;
        if (leaf) {
            const int kind = static_cast<int>(Pick(26));
            if (kind == 25) {
                // Precision runs from 1 to 255 because the reader refuses 0, and scale from 0 to
                // precision because a larger scale is an illegal type. Both ends of each range can
                // be drawn.
                const auto precision = static_cast<uint8_t>(1 + Pick(255));
                return Decimal(precision, static_cast<uint8_t>(Pick(precision + 1u)));
            }
            // If the number drawn is that of Decimal itself, Null is used instead: Decimal needs
            // parameters, and draw 25 above already provides it.
            return Singleton(kind == static_cast<int>(ETypeName::Decimal) ? ETypeName::Null : static_cast<ETypeName>(kind));
        }
        switch (Pick(8)) {
            case 0:
                return Optional(Make(level + 1, maxLevels));
            case 1:
                return List(Make(level + 1, maxLevels));
            case 2: {
                // The key is made in a statement of its own so that it takes its random numbers
                // before the value does. As two arguments of one call, their order would be left
                // to the compiler.
                auto key = Make(level + 1, maxLevels);
                return Dict(key, Make(level + 1, maxLevels));
            }
            case 3:
                return Struct(Members(level, maxLevels, 0));
            case 4:
                return Tuple(Elements(level, maxLevels, 0));
            case 5:
                // A minimum of 1 is passed here and for the tuple below because a variant without
                // alternatives cannot be created. Plain structs and tuples pass 0 and may be
                // empty.
                return Variant(Struct(Members(level, maxLevels, 1)));
            case 6:
                return Variant(Tuple(Elements(level, maxLevels, 1)));
            default:
                return Tagged(Make(level + 1, maxLevels), Text());
        }
    }

    // A type of exactly `levels` levels: random one-component containers around a leaf.
    TTypePtr Deep(size_t levels)
    {
        // With both arguments equal, Make must return a leaf, which is the innermost level. The
        // loop then adds levels - 1 wrappers, so Deep(100) puts 99 containers around one leaf. The
        // argument must be at least 1, since levels - 1 is unsigned and would wrap around for 0.
        TTypePtr t = Make(levels, levels);
        for (size_t level = levels - 1; level > 0; --level) {
            switch (Pick(7)) {
                case 0:
                    t = Optional(t);
                    break;
                case 1:
                    t = List(t);
                    break;
                case 2:
                    // The key is a fresh leaf, so the dict grows deeper through its value alone
                    // and still adds exactly one level.
                    t = Dict(Make(levels, levels), t);
                    break;
                case 3:
                    t = Struct(TVector<TStructType::TOwnedMember>{{Text(), t}});
                    break;
                case 4:
                    t = Tuple(TVector<TTupleType::TOwnedElement>{{t}});
                    break;
                case 5:
                    // Variant and struct together count as one level. Were they two, a Deep(100)
                    // type could exceed the reader's limit and the round trip would fail.
                    t = Variant(Struct(TVector<TStructType::TOwnedMember>{{Text(), t}}));
                    break;
                default:
                    t = Tagged(t, Text());
                    break;
            }
        }
        return t;
    }

private:
    size_t Pick(size_t n)
    {
        // Gives a number from 0 to n - 1, as both bounds of the distribution are inclusive. The
        // caller must pass at least 1, because n - 1 wraps around for 0. How the distribution maps
        // the generator's output is up to the standard library, so one seed may give different
        // types on different platforms.
        return std::uniform_int_distribution<size_t>(0, n - 1)(Rng_);
    }

    static TTypePtr Singleton(ETypeName kind)
    {
        // Stays null for a kind that has no case below, which is why Make replaces Decimal before
        // calling.
        TTypePtr result;
        switch (kind) {
#define TI_CASE(Name) \
    case ETypeName::Name: \
        result = Name(); \
        break;
            // Expands TI_CASE once for each kind in the list, so that each case calls the builder
            // function with the same name as the kind.
            TI_FOR_EACH_PARAMETERLESS_KIND(TI_CASE)
#undef TI_CASE
            default:
                break;
        }
        return result;
    }

    TString Text()
    {
        // The literal is split after \x1b because the 7 would otherwise be read as part of the hex
        // escape. The length 14 is explicit because the text contains a zero byte, at which a
        // length taken from the terminator would stop, losing the space and question mark as well.
        static constexpr TStringBuf alphabet("ab\"\\\n\t\x01\x1b"
                                             "7\xC3\xA9\x00 ?",
            14);
        TString text;
        // Takes 0 to 5 bytes one at a time, so the text may be empty, and the two bytes of the
        // UTF-8 pair may appear apart or reversed. Names and tags must survive the round trip as
        // plain bytes, not only as valid UTF-8.
        for (size_t n = Pick(6); n > 0; --n) {
            text.append(alphabet[Pick(alphabet.size())]);
        }
        return text;
    }

    TVector<TStructType::TOwnedMember> Members(size_t level, size_t maxLevels, size_t minimum)
    {
        TVector<TStructType::TOwnedMember> members;
        const size_t n = minimum + Pick(4);
        for (size_t i = 0; i < n; ++i) {
            // The index keeps names distinct, since a struct with duplicate names is refused. The
            // alphabet has no '#', so two empty texts still give "#0" and "#1", and no random text
            // can imitate another member's suffix.
            members.emplace_back(Text() + "#" + ToString(i), Make(level + 1, maxLevels));
        }
        return members;
    }

    TVector<TTupleType::TOwnedElement> Elements(size_t level, size_t maxLevels, size_t minimum)
    {
        TVector<TTupleType::TOwnedElement> elements;
        for (size_t n = minimum + Pick(4); n > 0; --n) {
            elements.emplace_back(Make(level + 1, maxLevels));
        }
        return elements;
    }

    std::mt19937 Rng_;
};

// A chain of `levels` types: Optional around Optional ... around int8.
TTypePtr Chain(size_t levels)
{
    // The leaf counts as the first level, so the loop starts at 1: Chain(1) is plain int8, and
    // Chain(100) is 99 optionals around it.
    TTypePtr t = Int8();
    for (size_t i = 1; i < levels; ++i) {
        t = Optional(t);
    }
    return t;
}

} // namespace

TEST(TypeIo, PrettyExampleIsByteExact)
{
    const TTypePtr t = ExampleStruct();
    EXPECT_EQ(NIo::SerializeKson(t.Get(), true, true), ExamplePretty);

    const TString noTags = NIo::SerializeKson(t.Get(), true, false);
    // Without its tag, the tagged element's type shrinks from five lines to one, which turns the
    // 52 line breaks of ExamplePretty into 48.
    EXPECT_EQ(std::count(noTags.begin(), noTags.end(), '\n'), 48);
    EXPECT_NE(noTags.find(R"(                    {
                        "type" = "string"
                    }
                ])"),
        TString::npos);
    EXPECT_EQ(noTags.find("tagged"), TString::npos);
}

TEST(TypeIo, WrittenForms)
{
    const struct
    {
        // Decimal(0, 0) appears here only as output: it can be created and written, but the reader
        // refuses precision 0. An empty member list is written with an indented blank line between
        // its brackets. The control byte 0x1b becomes a three-digit octal escape, while the bytes
        // C3 A9 are written as they are.
        TTypePtr Type;
        bool Text;
        TString Expected;
    } cases[] = {
        {Optional(Int8()), false,
            "7b0112747970655f6e616d653d01106f7074696f6e616c3b01086974656d3d0108696e74387d"},
        {Bool(), false, "0108626f6f6c"},
        {Bool(), true, Hex("\"bool\"")},
        {Kson(), true, Hex("\"kson\"")},
        {TzTimestamp(), true, Hex("\"tz_timestamp\"")},
        {Decimal(0, 0), true,
            Hex("{\n    \"type_name\" = \"decimal\";\n    \"precision\" = 0;\n    \"scale\" = 0\n}")},
        {StructOf({}), true, Hex("{\n    \"type_name\" = \"struct\";\n    \"members\" = [\n        \n    ]\n}")},
        {Tagged(Tagged(String(), "b"), "a"), true,
            Hex("{\n    \"type_name\" = \"tagged\";\n    \"tag\" = \"a\";\n    \"item\" = {\n        \"type_name\" = "
                "\"tagged\";\n        \"tag\" = \"b\";\n        \"item\" = \"string\"\n    }\n}")},
        {StructOf({{"q\"\\\x1b"
                    "F\xC3\xA9",
             Null()}}),
            true,
            Hex("{\n    \"type_name\" = \"struct\";\n    \"members\" = [\n        {\n            \"name\" = "
                "\"q\\\"\\\\\\033F\xC3\xA9\";\n            \"type\" = \"null\"\n        }\n    ]\n}")},
    };
    for (const auto& c : cases) {
        // Comparing hex makes a failure show control bytes and indentation that a printed string
        // would hide.
        EXPECT_EQ(Hex(NIo::SerializeKson(c.Type.Get(), c.Text, true)), c.Expected);
    }
    const TString decimal = NIo::SerializeKson(Decimal(10, 2).Get(), false, true);
    // The two searches below look for an integer marker byte 0x02 followed by the value in zigzag
    // form, which doubles a number that is not negative: precision 10 is stored as 20 (0x14) and
    // scale 2 as 4.
    EXPECT_EQ(decimal.size(), 49u);
    EXPECT_NE(decimal.find("\x02\x14"), TString::npos);
    EXPECT_NE(decimal.find("\x02\x04"), TString::npos);
    EXPECT_EQ(NIo::SerializeKson(Tagged(Tagged(String(), "b"), "a").Get(), true, false), "\"string\"");
    // Names of structs and variants are not written.
    auto named = TStructType::Create(*HeapFactory(), TStringBuf("S"), TVector<TStructType::TOwnedMember>{{"a", Bool()}});
    EXPECT_EQ(NIo::SerializeKson(named.Get(), true, true), NIo::SerializeKson(StructOf({{"a", Bool()}}).Get(), true, true));
}

TEST(TypeIo, RandomTypesRoundTrip)
{
    TRandomTypes random(20240527);
    const NEq::TStrictlyEqual eq;
    size_t bytes = 0;
    for (int i = 0; i < 400; ++i) {
        // Every tenth type is a deep one, of 100 down to 81 levels, and each of these depths comes
        // up twice in the 400 rounds. The others come from Make, which stops at five levels and
        // gives breadth instead.
        const TTypePtr t = i % 10 == 0 ? random.Deep(100 - (i / 10) % 20) : random.Make(1, 100);
        for (const bool text : {false, true}) {
            const TString kson = NIo::SerializeKson(t.Get(), text, true);
            bytes += kson.size();
            for (const bool dedup : {false, true}) {
                const TTypePtr back = Read(kson, dedup);
                ASSERT_TRUE(eq(t, back)) << kson;
                // Only singletons have no factory. A parameterless type must come back as the
                // shared singleton, and a composite must come back owned by a factory.
                EXPECT_EQ(back->GetFactory() == nullptr, t->GetFactory() == nullptr);
            }
            // Without tags it reads back as the type with its tags stripped.
            const TTypePtr stripped = Read(NIo::SerializeKson(t.Get(), text, false));
            // There is no tagless copy of t to compare with, so the texts are compared instead.
            // The left side is written with tags on, so any tagged type that survived the
            // stripping would show up as a difference.
            EXPECT_EQ(NIo::SerializeKson(stripped.Get(), true, true), NIo::SerializeKson(t.Get(), true, false));
        }
    }
    EXPECT_GT(bytes, 400'000u); // the types are not all trivial
}

TEST(TypeIo, ReadingAcceptsLayoutFreedom)
{
    const NEq::TStrictlyEqual eq;
    const struct
    {
        // Keys may come in any order, even before type_name, and unknown keys are skipped whatever
        // their value, attributes included. A repeated members key adds to the list: members a and
        // b from two lists end up in one struct. A tuple element's name and an optional's tag are
        // ignored.
        TStringBuf Kson;
        TTypePtr Expected;
    } cases[] = {
        {"int8", Int8()},
        {"{type_name=int8}", Int8()},
        {"{type_name=int8; other=<a=1>{x=[1;{}]}}", Int8()},
        {"{item=bool; type_name=optional}", Optional(Bool())},
        {"{type_name=optional; tag=t; item=bool}", Optional(Bool())},
        {"{type_name=decimal; scale=2; precision=10}", Decimal(10, 2)},
        {"{type_name=decimal; precision=10; scale=0}", Decimal(10, 0)},
        {"{type_name=struct; members=[{name=a;type=bool}]; members=[{type=int8;name=b;x=1}]}",
            StructOf({{"a", Bool()}, {"b", Int8()}})},
        {"{type_name=tuple; elements=[{name=x; type=bool}]}", TupleOf({{Bool()}})},
        {"{type_name=variant; elements=[{type=bool}]}", Variant(TupleOf({{Bool()}}))},
        {"{type_name=tagged; item=bool; tag=\"\"}", Tagged(Bool(), "")},
        {"{type_name=struct;members=[{name=\"\";type=bool};{name=b;type=bool}]}", StructOf({{"", Bool()}, {"b", Bool()}})},
        {"  \"int8\"  ", Int8()},
    };
    for (const auto& c : cases) {
        EXPECT_TRUE(eq(Read(c.Kson), c.Expected)) << c.Kson;
    }
    // Compares pointers, not structure: reading gives the singleton itself rather than an equal
    // object.
    EXPECT_EQ(Read("int8").Get(), TInt8Type::InstanceRaw());
    // Decimals with scale 0 written by the writer come back.
    EXPECT_TRUE(eq(Read(NIo::SerializeKson(Decimal(5, 0).Get(), false, true)), Decimal(5, 0)));
}

TEST(TypeIo, ReadingErrors)
{
    const struct
    {
        // A bare name such as "list" is treated like a map without further keys, so it reports
        // what is missing. Keys are also checked against those before them: {item=bool; key=bool}
        // fails at "key", although the type_name it lacks would be an error too. Precision has to
        // fit in 0 to 255 and be written as a signed integer, so 256 and 10u are both refused.
        TStringBuf Kson;
        const char* Error;
    } cases[] = {
        {"Int8", "unknown type \"Int8\""},
        {"{type_name=int8; item=bool}", "unexpected key for type Int8"},
        {"{type_name=optional; tag=t}", "missing required key \"item\" for type Optional"},
        {"list", "missing required key \"item\" for type List"},
        {"decimal", "missing required keys \"precision\" and \"scale\" for type Decimal"},
        {"{type_name=decimal; precision=1}", "missing required key \"scale\" for type Decimal"},
        {"{type_name=decimal; scale=1}", "missing required key \"precision\" for type Decimal"},
        {"dict", "missing required keys \"key\" and \"value\" for type Dict"},
        {"{type_name=dict; value=bool}", "missing required key \"key\" for type Dict"},
        {"{type_name=dict; key=bool}", "missing required key \"value\" for type Dict"},
        {"struct", "missing required key \"members\" for type Struct"},
        {"tuple", "missing required key \"elements\" for type Tuple"},
        {"variant", "missing both keys \"members\" and \"elements\" for type Variant"},
        {"tagged", "missing required keys \"tag\" and \"item\" for type Tagged"},
        {"{type_name=tagged; tag=t}", "missing required key \"item\" for type Tagged"},
        {"{type_name=tagged; item=bool}", "missing required key \"tag\" for type Tagged"},
        {"{type_name=decimal; precision=256; scale=1}", "\"precision\" is too big"},
        {"{type_name=decimal; precision=0; scale=0}", "\"precision\" must be greater than zero"},
        {"{type_name=decimal; precision=5; scale=-1}", "\"scale\" must not be negative"},
        {"{type_name=decimal; precision=10u; scale=1}", "\"precision\" must contain a signed integer"},
        {"{type_name=decimal; precision=\"10\"; scale=1}", "\"precision\" must contain a signed integer"},
        {"{type_name=decimal; precision=10; precision=1}", "duplicate key \"precision\""},
        {"{item=bool; key=bool}", "unexpected key \"key\""},
        {"{type_name=variant; members=[{name=a;type=bool}]; elements=[]}", "unexpected key \"elements\""},
        {"{precision=1; item=bool}", "unexpected key \"item\""},
        {"{item=bool; item=bool}", "duplicate key \"item\""},
        {"{type_name=struct; members=[{}]}", "missing required key \"name\""},
        {"{type_name=struct; members=[{name=a}]}", "missing required key \"type\""},
        {"{type_name=struct; members=[{name=a; name=b}]}", "duplicate key \"name\""},
        {"{type_name=struct; members=[{type=bool; type=bool}]}", "duplicate key \"type\""},
        {"{type_name=struct; members=bool}", "\"members\" must contain a list"},
        {"{type_name=struct; members=[bool]}", "\"members\" must contain a list of maps"},
        {"{type_name=tuple; elements={}}", "\"elements\" must contain a list"},
        {"{type_name=tuple; elements=[[]]}", "\"elements\" must contain a list of maps"},
        {"{type_name=tuple; elements=[{}]}", "missing required key \"type\""},
        {"{type_name=int8; type_name=bool}", "duplicate key \"type_name\""},
        {"{type_name=1}", "\"type_name\" must contain a string"},
        {"{tag=1; type_name=tagged}", "\"tag\" must contain a string"},
        {"{type_name=struct; members=[{name=1}]}", "\"name\" must contain a string"},
        {"{}", "missing required key \"type_name\""},
        {"<a=1>int8", "type must be either a string or a map"},
        {"[int8]", "type must be either a string or a map"},
        {"1", "type must be either a string or a map"},
    };
    for (const auto& c : cases) {
        try {
            Read(c.Kson);
            // Records the failure and lets the loop go on to the remaining cases. An exception of
            // another type leaves the loop and fails the test.
            ADD_FAILURE() << "no exception for " << c.Kson;
        } catch (const TDeserializationException& e) {
            EXPECT_EQ(Message(e), c.Error) << c.Kson;
        }
    }
}

TEST(TypeIo, ErrorsFoundElsewherePassThrough)
{
    // Malformed input keeps the parser's own exception type, and a well-formed document of an
    // impossible type keeps the one from type creation, as with scale 2 above precision 1. Code
    // that catches only TDeserializationException misses both.
    EXPECT_THROW(Read(""), NKsonPull::NException::TBadInput);
    EXPECT_THROW(Read("{"), NKsonPull::NException::TBadInput);
    EXPECT_THROW(Read("{type_name=decimal; precision=1; scale=2}"), TIllegalTypeException);
    EXPECT_THROW(Read("{type_name=struct; members=[{name=a;type=bool};{name=a;type=bool}]}"), TIllegalTypeException);
}

TEST(TypeIo, NestingLimit)
{
    EXPECT_TRUE(NEq::TStrictlyEqual()(Read(NIo::SerializeKson(Chain(100).Get(), false, true)), Chain(100)));
    for (const bool text : {false, true}) {
        try {
            // One level more than the accepted chain above, which pins the limit at exactly 100 in
            // both the binary and the text form.
            Read(NIo::SerializeKson(Chain(101).Get(), text, true));
            FAIL() << "no exception";
        } catch (const TDeserializationException& e) {
            EXPECT_EQ(Message(e), "types are nested too deep");
        }
    }
}

TEST(TypeIo, DeepValuesAreSkippedIteratively)
{
    // An unknown key holding a value as deep as skipping allows is read past ...
    TString ok = "{type_name=int8; x=";
    // Opens and closes exactly MaxSkipDepth lists, the deepest value that must still be skipped.
    // The type around it is unaffected and is read as int8.
    ok += TString(NKsonPull::NReadOps::MaxSkipDepth, '[') + TString(NKsonPull::NReadOps::MaxSkipDepth, ']') + "}";
    EXPECT_EQ(Read(ok).Get(), TInt8Type::InstanceRaw());
    // ... and a deeper one (here far deeper than any stack) is refused with an error.
    const size_t deep = 2'000'000;
    const TString bad = "{type_name=int8; x=" + TString(deep, '[') + TString(deep, ']') + "}";
    EXPECT_THROW(Read(bad), kexception);
}

TEST(TypeIo, DeepTypesAreWrittenIteratively)
{
    TTypePtr t = Int8();
    for (int i = 0; i < 1'000'000; ++i) {
        // Even steps add a struct and odd steps an optional, so the writer has to return to both
        // kinds of container. The casts to TTypePtr give the two branches of the conditional a
        // common type.
        t = (i % 2) ? TTypePtr(Optional(t)) : TTypePtr(StructOf({{"m", t}}));
    }
    const TString binary = NIo::SerializeKson(t.Get(), false, true);
    EXPECT_GT(binary.size(), 1'000'000u);
    // Writing has no depth limit but reading does, so a document the writer produced can still be
    // refused.
    EXPECT_THROW(Read(binary), TDeserializationException);
}

TEST(TypeIo, StreamEntryPoints)
{
    auto pool = NTiTest::MakePool(false);
    {
        NKsonPull::TReader reader(NKsonPull::NInput::FromMemory("int8;string"), NKsonPull::EStreamType::ListFragment);
        EXPECT_TRUE(NIo::DeserializeKsonMultipleRaw(*pool, reader)->IsInt8());
        EXPECT_TRUE(NIo::DeserializeKsonMultipleRaw(*pool, reader)->IsString());
        // Null marks the end of the stream and is not an error, so a caller can loop until it
        // appears. The reader carries the position from one call to the next.
        EXPECT_EQ(NIo::DeserializeKsonMultipleRaw(*pool, reader), nullptr);
    }
    const struct
    {
        TStringBuf Input;
        bool SkipOne;
        const char* Error;
    } cases[] = {
        {"int8;string", false, "stream contains extraneous data"},
        {"", false, "unexpected end of stream"},
        {"int8", true, "stream contains extraneous data"},
    };
    for (const auto& c : cases) {
        NKsonPull::TReader reader(NKsonPull::NInput::FromMemory(c.Input), NKsonPull::EStreamType::ListFragment);
        if (c.SkipOne) {
            // Takes two events off the reader, so that DeserializeKsonRaw does not receive it at
            // its start. This is reported as extraneous data, whereas an untouched reader on empty
            // input reports the end of the stream.
            reader.NextEvent();
            reader.NextEvent();
        }
        try {
            NIo::DeserializeKsonRaw(*pool, reader);
            ADD_FAILURE() << c.Input;
        } catch (const TDeserializationException& e) {
            EXPECT_EQ(Message(e), c.Error) << c.Input;
        }
    }
}
