/*
 * Exercises the in-memory attribute dictionary through its interface: raw storage, merging and
 * cloning, typed reads, protobuf conversion, and the key and path validators. Tests share no
 * dictionary except the read-only empty one, so they can run in any order. Listings come back
 * unordered and are sorted before comparison. Where a throw is expected, an ADD_FAILURE usually
 * follows the call, so a missing throw fails the test instead of passing silently. The last test
 * drives SkipAttributes on a bare tokenizer, because the integer and string reads depend on where
 * it stops.
 */
#include <zr/zr/core/ktree/attributes.h>
#include <zr/zr/core/ktree/convert.h>

#include <zr/zr/core/kson/tokenizer.h>

#include <zr/zr_proto/zr/core/ktree/proto/attributes.pb.h>

#include <gtest/gtest.h>

#include <algorithm>

namespace NZR::NKTree {
namespace {

using NKson::EKsonType;
using NKson::TKsonString;

////////////////////////////////////////////////////////////////////////////////

TKsonString Text(TStringBuf text)
{
    // Only tags the bytes as one node; nothing is parsed here, so malformed text such as "<a=1"
    // still reaches the dictionary or conversion under test.
    return TKsonString(text, EKsonType::Node);
}

// Copies the pairs into plain strings and sorts them by key, since ListPairs promises no order and
// the tests compare against literal lists.
std::vector<std::pair<TString, TString>> SortedPairs(const IAttributeDictionary& attributes)
{
    std::vector<std::pair<TString, TString>> result;
    for (const auto& [key, value] : attributes.ListPairs()) {
        result.emplace_back(key, TString(value.AsStringBuf()));
    }
    std::sort(result.begin(), result.end());
    return result;
}

TEST(TAttributeDictionaryTest, EmptyDictionaries)
{
    auto ephemeral = CreateEphemeralAttributes();
    // Both implementations go through the same reads. The raw pointer from Get() stays valid
    // because `ephemeral` holds its reference for the whole test.
    for (const auto* attributes : std::vector<const IAttributeDictionary*>{ephemeral.Get(), &EmptyAttributes()}) {
        EXPECT_TRUE(attributes->ListKeys().empty());
        EXPECT_TRUE(attributes->ListPairs().empty());
        EXPECT_FALSE(attributes->FindKson("a"));
        EXPECT_FALSE(attributes->Contains("a"));
        EXPECT_FALSE(attributes->Find<int>("a"));
        // The default is true so that the fallback can be told apart from a value-initialised
        // bool.
        EXPECT_EQ(attributes->Get<bool>("a", true), true);
    }
    EXPECT_FALSE(ephemeral->Remove("a"));
    // Compares addresses, not contents: repeated calls must return one shared object.
    EXPECT_EQ(&EmptyAttributes(), &EmptyAttributes());
}

TEST(TAttributeDictionaryTest, SetRemoveMergeClearClone)
{
    auto target = CreateEphemeralAttributes();
    target->SetKson("b", Text("3"));
    target->SetKson("c", Text("4"));
    // The empty string is an ordinary key: it is stored, listed, cloned and removed like the
    // others.
    target->SetKson("", Text("5"));
    auto source = CreateEphemeralAttributes();
    source->SetKson("a", Text("1"));
    source->SetKson("b", Text("2"));

    // Only "b" is in both, so its 3 becomes 2; "a" is added, while "c" and the empty key stay,
    // which makes four entries.
    target->MergeFrom(*source);
    std::vector<std::pair<TString, TString>> expected{{"", "5"}, {"a", "1"}, {"b", "2"}, {"c", "4"}};
    EXPECT_EQ(SortedPairs(*target), expected);
    auto keys = target->ListKeys();
    std::sort(keys.begin(), keys.end());
    EXPECT_EQ(keys, (std::vector<TString>{"", "a", "b", "c"}));

    auto clone = target->Clone();
    // The first removal reports that the key was there, the second that it no longer was. The
    // clone still has all four entries, so it shares no storage with its source.
    EXPECT_TRUE(target->Remove(""));
    EXPECT_FALSE(target->Remove(""));
    EXPECT_EQ(SortedPairs(*clone), expected);

    // Independence in the other direction: clearing the clone leaves the three keys remaining in
    // the target.
    clone->Clear();
    EXPECT_TRUE(clone->ListKeys().empty());
    EXPECT_EQ(target->ListKeys().size(), 3u);
}

TEST(TAttributeDictionaryTest, NestingLimit)
{
    // With a limit of 2, one level of list is accepted and four levels are refused.
    auto limited = CreateEphemeralAttributes(2);
    limited->SetKson("k", Text("[1]"));
    try {
        limited->SetKson("k", Text("[[[[1]]]]"));
        ADD_FAILURE();
    } catch (const TErrorException& ex) {
        EXPECT_NE(ToString(ex.Error()).find("Depth limit exceeded while parsing KSON"), TString::npos) << ToString(ex.Error());
    }
    // A dictionary with a limit has to parse a value to check it, so an unclosed list is refused
    // at the write. Without a limit such text is stored and fails only when read.
    EXPECT_THROW(limited->SetKson("k", Text("[1;")), TErrorException);
    // Both refused writes must leave the earlier value in place, so checking has to come before
    // storing.
    EXPECT_EQ(limited->FindKson("k").AsStringBuf(), "[1]");

    // A clone carries no limit.
    auto clone = limited->Clone();
    // Five levels would break the source's limit of 2, so success here shows that the limit was
    // not copied.
    clone->SetKson("k", Text("[[[[[1]]]]]"));
    EXPECT_EQ(clone->FindKson("k").AsStringBuf(), "[[[[[1]]]]]");
}

TEST(TAttributeDictionaryTest, TypedReads)
{
    auto attributes = CreateEphemeralAttributes();
    // The explicit type makes the literal a TString. Set writes binary KSON, so the stored bytes
    // are compared with a direct conversion, not with the text "v".
    attributes->Set<TString>("s", "v");
    EXPECT_EQ(attributes->FindKson("s").AsStringBuf(), NKson::ConvertToKsonString(TStringBuf("v")).AsStringBuf());
    EXPECT_EQ(attributes->Find<TString>("s"), "v");

    // One column per type read. An empty column means that the read must throw, not that the key
    // is absent.
    struct TCase
    {
        TString Value;
        std::optional<int> Int;
        std::optional<uint64_t> Uint;
        std::optional<TString> String;
        std::optional<bool> Bool;
    };
    // The integer rows probe range and sign: 4294967296 is 2^32, too large for int but fine for
    // uint64_t, while -1 fits int only. A "u" suffix does not stop an int read, as 7u gives 7. In
    // the fourth row from the end and above, attributes in front of a scalar do not change the
    // result; the unclosed "<a=1" fails for all four types.
    std::vector<TCase> cases{
        {"7", 7, 7, std::nullopt, std::nullopt},
        {"7u", 7, 7, std::nullopt, std::nullopt},
        {"<a={b=<c=d>e}>7", 7, 7, std::nullopt, std::nullopt},
        {"-1", -1, std::nullopt, std::nullopt, std::nullopt},
        {"4294967296", std::nullopt, 4294967296ULL, std::nullopt, std::nullopt},
        {"\"x\"", std::nullopt, std::nullopt, "x", std::nullopt},
        {"<a=1>\"x\"", std::nullopt, std::nullopt, "x", std::nullopt},
        {"%true", std::nullopt, std::nullopt, std::nullopt, true},
        {"[1]", std::nullopt, std::nullopt, std::nullopt, std::nullopt},
        {"{a=1}", std::nullopt, std::nullopt, std::nullopt, std::nullopt},
        {"<a=1", std::nullopt, std::nullopt, std::nullopt, std::nullopt},
    };
    // Takes the read as a callable so that it runs after the value is stored and, for expected
    // failures, inside the try block.
    auto check = [&](const TString& value, auto read, const auto& expected) {
        attributes->SetKson("k", Text(value));
        if (expected) {
            EXPECT_EQ(read(), *expected) << value;
            return;
        }
        try {
            read();
            ADD_FAILURE() << value;
        } catch (const TErrorException& ex) {
            EXPECT_EQ(ex.Error().GetCode(), NZR::EErrorCode::Generic);
            // Find wraps whatever the conversion threw: the outer message names the key, and the
            // original error is kept as the single inner one.
            EXPECT_EQ(ex.Error().GetMessage(), "Error parsing attribute \"k\"") << value;
            EXPECT_EQ(ex.Error().InnerErrors().size(), 1u);
        }
    };
    for (const auto& testCase : cases) {
        // Dereferencing is fine because the key has just been set: Find then either returns a
        // value or throws, and is empty only for an absent key.
        check(
            testCase.Value, [&] { return *attributes->Find<int>("k"); }, testCase.Int);
        check(
            testCase.Value, [&] { return *attributes->Find<uint64_t>("k"); }, testCase.Uint);
        check(
            testCase.Value, [&] { return *attributes->Find<TString>("k"); }, testCase.String);
        // The default covers absent keys only; a present value that does not convert must throw,
        // not turn into false.
        check(
            testCase.Value, [&] { return attributes->Get<bool>("k", false); }, testCase.Bool);
    }
}

TEST(TAttributeDictionaryTest, ConversionMessages)
{
    // Conversions are called directly here, so the messages are the inner ones, without the "Error
    // parsing attribute" wrapper.
    struct TCase
    {
        TString Value;
        std::function<void(const TKsonString&)> Read;
        TString Message;
    };
    // The second name in a "Cannot parse" message is the first token after any leading attributes,
    // hence "left_bracket" for a list. The extra 1 after the timestamp is refused by the parser
    // itself, and the GUID row shows that attributes are skipped before the string is examined.
    std::vector<TCase> cases{
        {"\"x\"", [](const TKsonString& v) { ConvertTo<int>(v); }, "Cannot parse \"i32\" from \"string\""},
        {"[1]", [](const TKsonString& v) { ConvertTo<uint64_t>(v); }, "Cannot parse \"ui64\" from \"left_bracket\""},
        {"1", [](const TKsonString& v) { ConvertTo<TString>(v); }, "Cannot parse \"string\" from \"int64\""},
        {"\"2020-01-01T00:00:00Z\" 1", [](const TKsonString& v) { ConvertTo<TInstant>(v); },
            "Error occurred while parsing KSON"},
        {"<a=1>\"0\"", [](const TKsonString& v) { ConvertTo<TGuid>(v); }, "Error parsing GUID \"0\""},
    };
    for (const auto& testCase : cases) {
        try {
            testCase.Read(Text(testCase.Value));
            ADD_FAILURE() << testCase.Value;
        } catch (const std::exception& ex) {
            EXPECT_EQ(TError(ex).GetMessage(), testCase.Message);
        }
    }
    try {
        ConvertTo<int>(Text("\"x\""));
    } catch (const TErrorException& ex) {
        // The offending KSON travels with the error under "data", so a log shows what failed to
        // parse.
        EXPECT_TRUE(ex.Error().Attributes().Contains("data"));
    }
    // The six fractional digits check that microseconds survive the read.
    EXPECT_EQ(ConvertTo<TInstant>(Text("\"2020-01-02T03:04:05.000006Z\"")), TInstant::ParseIso8601("2020-01-02T03:04:05.000006Z"));
    TGuid guid(1, 2, 3, 4);
    EXPECT_EQ(ConvertTo<TGuid>(NKson::ConvertToKsonString(guid)), guid);
}

TEST(TAttributeDictionaryTest, GetAndRemove)
{
    auto attributes = CreateEphemeralAttributes();
    attributes->SetKson("s", Text("\"text\""));
    // Conversion comes before removal, so a read with the wrong type throws and the key can still
    // be read correctly later.
    EXPECT_THROW(attributes->GetAndRemove<int>("s", 0), TErrorException);
    EXPECT_TRUE(attributes->Contains("s"));
    EXPECT_EQ(attributes->GetAndRemove<int>("absent", 9), 9);
    EXPECT_EQ(attributes->GetAndRemove<TString>("s", ""), "text");
    EXPECT_FALSE(attributes->Contains("s"));
}

TEST(TAttributeDictionaryTest, Proto)
{
    auto attributes = CreateEphemeralAttributes();
    attributes->SetKson("b", Text("2"));
    // One binary value among text ones: ToProto must copy the stored bytes as they are, without
    // converting either form.
    attributes->SetKson("a", NKson::ConvertToKsonString(int64_t(1)));
    attributes->SetKson("ab", Text("3"));
    NProto::TAttributeDictionary proto;
    // An entry already in the message must be dropped; if ToProto appended, the count below would
    // be 4 instead of 3.
    proto.add_attributes()->set_key("stale");
    ToProto(&proto, *attributes);
    ASSERT_EQ(proto.attributes_size(), 3);
    // In byte order a prefix precedes its extensions, so "ab" falls between "a" and "b" although
    // it was inserted last.
    EXPECT_EQ(proto.attributes(0).key(), "a");
    EXPECT_EQ(proto.attributes(0).value(), NKson::ConvertToKsonString(int64_t(1)).ToString());
    EXPECT_EQ(proto.attributes(1).key(), "ab");
    EXPECT_EQ(proto.attributes(2).key(), "b");
    EXPECT_EQ(proto.attributes(2).value(), "2");

    // A second "a" after the first replaces its value, so the dictionary still has three keys. The
    // text is not valid KSON and is accepted because FromProto parses nothing.
    auto* repeated = proto.add_attributes();
    repeated->set_key("a");
    repeated->set_value("not kson [");
    auto back = FromProto(proto);
    EXPECT_EQ(back->FindKson("a").AsStringBuf(), "not kson [");
    EXPECT_EQ(back->FindKson("a").GetType(), EKsonType::Node);
    EXPECT_EQ(back->ListKeys().size(), 3u);
}

TEST(TAttributeDictionaryTest, ResolutionDepth)
{
    // The limit itself is allowed; the first depth refused is one above it.
    ValidateKPathResolutionDepth("//a", MaxKPathResolveIterations);
    try {
        ValidateKPathResolutionDepth("//a", MaxKPathResolveIterations + 1);
        ADD_FAILURE();
    } catch (const TErrorException& ex) {
        EXPECT_EQ(ex.Error().GetCode(), EErrorCode::ResolveError);
        // Pins the numeric code as well as the name, so that renumbering the enum is noticed.
        EXPECT_EQ(static_cast<int>(ex.Error().GetCode()), 500);
        EXPECT_EQ(ex.Error().GetMessage(), "Path //a exceeds resolve depth limit");
        EXPECT_EQ(ex.Error().Attributes().FindKson("limit").ToString(), NKson::ConvertToKsonString(int64_t(256)).ToString());
    }
    // Passes by not throwing: even an empty key is accepted.
    ValidateKTreeKey("");
    EXPECT_EQ(Format("%v", EErrorCode::ResolveError), "ResolveError");
}

TEST(TAttributeDictionaryTest, SkipAttributes)
{
    struct TCase
    {
        TString Input;
        NKson::ETokenType Type;
    };
    // In "<a=<b=1>2>3" the depth goes 1, 2, 1, 0, so the 1 and the 2 are passed over and 3 is
    // returned. Braces count like angle brackets, so "{b=2}" is skipped whole and the tokenizer
    // runs to the end of the stream.
    std::vector<TCase> cases{
        {"5", NKson::ETokenType::Int64},
        {"<a=<b=1>2>3", NKson::ETokenType::Int64},
        {"<a=1>[1]", NKson::ETokenType::LeftBracket},
        {"<a=1>{b=2}", NKson::ETokenType::EndOfStream},
        {"<a=1", NKson::ETokenType::EndOfStream},
        {"", NKson::ETokenType::EndOfStream},
    };
    for (const auto& testCase : cases) {
        NKson::TTokenizer tokenizer(testCase.Input);
        EXPECT_EQ(SkipAttributes(&tokenizer).GetType(), testCase.Type) << testCase.Input;
    }
    NKson::TTokenizer tokenizer("<a=<b=1>2>3");
    // Checks the value too, because the 1 and 2 inside the attributes are also Int64 tokens and
    // the type alone would not reveal a wrong stop.
    EXPECT_EQ(SkipAttributes(&tokenizer).GetInt64Value(), 3);
}

////////////////////////////////////////////////////////////////////////////////

} // namespace
} // namespace NZR::NKTree
