/*
 * Checks how TAttributeConsumer fills a dictionary from KSON text, driven directly through OnRaw
 * and through ConvertToAttributes. Dump renders the result as event words, so most expectations
 * compare decoded content; one test looks at the stored bytes themselves. The failure tests also
 * inspect the dictionary after the exception, since values are stored one by one and earlier ones
 * remain.
 */
#include <zr/zr/core/ktree/attribute_consumer.h>
#include <zr/zr/core/ktree/attributes.h>
#include <zr/zr/core/ktree/convert.h>

#include <zr/zr/core/kson/kson_event_log.h>
#include <zr/zr/core/kson/parser.h>
#include <zr/zr/core/misc/error.h>

#include <gtest/gtest.h>

#include <algorithm>

namespace NZR::NKTree {
namespace {

using NKson::EKsonType;
using NKson::TKsonString;

////////////////////////////////////////////////////////////////////////////////

// The dictionary as "key:events" words sorted by key; values are decoded to events.
TString Dump(const IAttributeDictionary& attributes)
{
    // The dictionary promises no key order, so the keys are sorted to make the string comparable.
    auto keys = attributes.ListKeys();
    std::sort(keys.begin(), keys.end());
    TString result;
    for (const auto& key : keys) {
        auto value = attributes.FindKson(key);
        EXPECT_EQ(value.GetType(), EKsonType::Node);
        NKson::TKsonEventLog log;
        NKson::ParseKsonStringBuffer(value.AsStringBuf(), value.GetType(), &log);
        if (!result.empty()) {
            result += " | ";
        }
        result += key + ":" + log.GetLog();
    }
    return result;
}

// Errors of a consumer come out of the parser that drives it as its innermost error.
const TError& Innermost(const TError& error)
{
    // Follows the first inner error at each level: with A wrapping B wrapping C, the result is C.
    return error.InnerErrors().empty() ? error : Innermost(error.InnerErrors().front());
}

TEST(TAttributeConsumerTest, FillsDictionary)
{
    struct TCase
    {
        TString Kson;
        EKsonType Type;
        TString Expected;
    };
    // In the third case the keys of the attribute map and of the map land in one dictionary. The
    // fifth repeats a key: a is stored as 1, then overwritten by s. The sixth has no outer braces
    // and its second key is empty, so that word starts with a colon and sorts first.
    std::vector<TCase> cases{
        {"{a=1;b=[2;3]}", EKsonType::Node, "a:I:1 | b:[ * I:2 * I:3 ]"},
        {"{}", EKsonType::Node, ""},
        {"<x=%true>{a=1}", EKsonType::Node, "a:I:1 | x:B:true"},
        {"{a=<c=1>5}", EKsonType::Node, "a:< K:c I:1 > I:5"},
        {"{a=1;b=2;a=\"s\"}", EKsonType::Node, "a:S:s | b:I:2"},
        {"a={b=<c=#>[{}]};\"\"=-1.5", EKsonType::MapFragment, ":D:-1.5 | a:{ K:b < K:c # > [ * { } ] }"},
        {"", EKsonType::MapFragment, ""},
    };
    for (const auto& testCase : cases) {
        auto attributes = CreateEphemeralAttributes();
        TAttributeConsumer consumer(attributes.Get());
        consumer.OnRaw(testCase.Kson, testCase.Type);
        EXPECT_EQ(Dump(*attributes), testCase.Expected) << testCase.Kson;

        // The converting entry point goes the same way.
        auto converted = ConvertToAttributes(TKsonString(testCase.Kson, testCase.Type));
        EXPECT_EQ(Dump(*converted), testCase.Expected) << testCase.Kson;
    }
}

TEST(TAttributeConsumerTest, ValuesAreBinary)
{
    auto attributes = ConvertToAttributes(TKsonString(TStringBuf("{a=\"xy\"}"), EKsonType::Node));
    // The quoted xy is not kept as source text: it comes back as two prefix bytes and the two
    // characters, hence the explicit length of 4.
    EXPECT_EQ(attributes->FindKson("a").AsStringBuf(), TStringBuf("\x01\x04xy", 4));
}

TEST(TAttributeConsumerTest, NonMapsAreRejected)
{
    // The input [{a=1}] fails at its opening bracket, so the a inside is never stored.
    for (TStringBuf kson : {"1", "\"s\"", "#", "[]", "[{a=1}]", "%false", "1u", "2.5", "<a=1>7"}) {
        auto attributes = CreateEphemeralAttributes();
        TAttributeConsumer consumer(attributes.Get());
        try {
            consumer.OnRaw(kson, EKsonType::Node);
            ADD_FAILURE() << kson;
        } catch (const TErrorException& ex) {
            EXPECT_EQ(Innermost(ex.Error()).GetCode(), NZR::EErrorCode::Generic) << kson;
            EXPECT_EQ(Innermost(ex.Error()).GetMessage(), "Attributes can only be set from a map") << kson;
        }
        // An attribute map in front of a scalar is taken before the scalar fails.
        EXPECT_EQ(Dump(*attributes), kson == "<a=1>7" ? "a:I:1" : "") << kson;
    }
    EXPECT_THROW(ConvertToAttributes(TKsonString(TStringBuf("[1]"), EKsonType::Node)), TErrorException);
}

TEST(TAttributeConsumerTest, BrokenInputKeepsEarlierValues)
{
    auto attributes = CreateEphemeralAttributes();
    {
        TAttributeConsumer consumer(attributes.Get());
        // The input ends inside b, so the callback that would store b never runs; a was stored
        // when its own value ended.
        EXPECT_THROW(consumer.OnRaw("{a=1;b=[1;{c=", EKsonType::Node), TErrorException);
    }
    EXPECT_EQ(Dump(*attributes), "a:I:1");
}

////////////////////////////////////////////////////////////////////////////////

} // namespace
} // namespace NZR::NKTree
