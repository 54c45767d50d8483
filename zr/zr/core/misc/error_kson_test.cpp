/*
 * Checks the text, KSON and protobuf forms of TError, both as exact output and as round trips. The
 * helpers write an error as KSON and read it back by way of a protobuf message, so that FromProto
 * picks out the origin and tracing keys as it does for real messages. Depth tags of flattened
 * errors are kept beside the error and not among its attributes. Exact texts mostly start from
 * errors without an origin, as host, process and time differ from run to run.
 */
#include <zr/zr/core/misc/error.h>
#include <zr/zr/core/misc/error_proto.h>

#include <zr/zr/core/kson/parser.h>
#include <zr/zr/core/kson/pull_parser.h>
#include <zr/zr/core/kson/writer.h>
#include <zr/zr/core/ktree/attributes.h>

#include <util/stream/mem.h>
#include <util/stream/str.h>

#include <gtest/gtest.h>

#include <algorithm>

namespace NZR {
namespace {

using NKson::ConvertToKsonString;
using NKson::EKsonFormat;
using NKson::EKsonType;
using NKson::IKsonConsumer;
using NKson::TKsonPullParser;
using NKson::TKsonPullParserCursor;
using NKson::TKsonWriter;

////////////////////////////////////////////////////////////////////////////////

TString WriteKsonForm(const TError& error, const std::function<void(IKsonConsumer*)>* valueProducer = nullptr)
{
    TStringStream stream;
    // In raw mode stored attribute bytes reach the output as they are. The exact text [1;2] below
    // relies on this: a list written anew would end in ";]".
    TKsonWriter writer(&stream, EKsonFormat::Text, EKsonType::Node, /*enableRaw*/ true);
    Serialize(error, &writer, valueProducer, 0);
    // Flushed before the string is read, so that nothing is left behind in the writer.
    writer.Flush();
    return stream.Str();
}

TString ToBinaryValue(TKsonPullParserCursor* cursor)
{
    TStringStream stream;
    TKsonWriter writer(&stream, EKsonFormat::Binary, EKsonType::Node);
    // Copies one whole value, nested parts included, and leaves the cursor behind it, where the
    // enclosing map expects the next key.
    cursor->TransferComplexValue(&writer);
    writer.Flush();
    return stream.Str();
}

// One error read back from its KSON form, with the depth tag the form gave it.
struct TReadError
{
    TError Error;
    // Value of the original_error_depth attribute; empty if the key was absent, which the
    // flattening tests tell apart from any number.
    std::optional<int64_t> OriginalDepth;
    // Tells a missing inner_errors key from an empty list, as both leave Inner empty.
    bool HasInnerErrorsKey = false;
    // The same inner errors as those within Error, but with their depth tags.
    std::vector<TReadError> Inner;
};

// Reads the KSON form back through the protobuf reader, so the system keys go through the
// same extraction.
TReadError ReadKsonForm(TKsonPullParserCursor* cursor)
{
    TReadError result;
    NProto::TError proto;
    // The callback starts at a key and has to consume both the key and its value; leaving the
    // cursor elsewhere would make the map parser take a value for a key.
    cursor->ParseMap([&](TKsonPullParserCursor* cursor) {
        // Copied before the cursor moves on, since the current item is replaced by the next one.
        TString key(cursor->GetCurrent().UncheckedAsString());
        cursor->Next();
        if (key == "code") {
            // The unchecked getters do not test the item's type, so this reader suits only forms
            // that hold an integer here.
            proto.set_code(static_cast<int>(cursor->GetCurrent().UncheckedAsInt64()));
            cursor->Next();
        } else if (key == "message") {
            proto.set_message(TString(cursor->GetCurrent().UncheckedAsString()));
            cursor->Next();
        } else if (key == "attributes") {
            cursor->ParseMap([&](TKsonPullParserCursor* cursor) {
                TString attributeKey(cursor->GetCurrent().UncheckedAsString());
                cursor->Next();
                if (attributeKey == "original_error_depth") {
                    // The tag is taken out here and never reaches the message, so comparisons of
                    // attributes are not disturbed by it.
                    result.OriginalDepth = cursor->GetCurrent().UncheckedAsInt64();
                    cursor->Next();
                } else {
                    auto* entry = proto.mutable_attributes()->add_attributes();
                    entry->set_key(attributeKey);
                    entry->set_value(ToBinaryValue(cursor));
                }
            });
        } else if (key == "inner_errors") {
            result.HasInnerErrorsKey = true;
            cursor->ParseList([&](TKsonPullParserCursor* cursor) {
                // The recursion shares the cursor: each call consumes exactly one map of the list.
                result.Inner.push_back(ReadKsonForm(cursor));
            });
        } else {
            ADD_FAILURE() << "Unexpected key " << key;
            // Skips the value so that the remaining keys are still read after the reported
            // failure.
            cursor->SkipComplexValue();
        }
    });
    // The message holds no inner errors; they are appended below, once the error itself has been
    // filled in.
    FromProto(&result.Error, proto);
    for (auto& inner : result.Inner) {
        result.Error.MutableInnerErrors()->push_back(inner.Error);
    }
    return result;
}

// The cursor points to the parser and the parser to the input, so all three live until the result
// is complete. The result owns its strings and may outlive the given text.
TReadError ReadKsonForm(TStringBuf kson)
{
    TMemoryInput input(kson.data(), kson.size());
    TKsonPullParser parser(&input, EKsonType::Node);
    TKsonPullParserCursor cursor(&parser);
    return ReadKsonForm(&cursor);
}

// The pairs of a dictionary with the values re-written as text KSON, sorted by key: the
// KSON form gives values back in binary whatever they were stored in.
std::vector<std::pair<TString, TString>> SortedPairs(const NKTree::IAttributeDictionary& attributes)
{
    std::vector<std::pair<TString, TString>> pairs;
    for (const auto& [key, value] : attributes.ListPairs()) {
        TStringStream stream;
        TKsonWriter writer(&stream, EKsonFormat::Text, EKsonType::Node);
        // Parsing and writing again brings binary and text values to one spelling, so that equal
        // values compare equal as strings.
        NKson::ParseKsonStringBuffer(value.AsStringBuf(), EKsonType::Node, &writer);
        writer.Flush();
        pairs.emplace_back(key, stream.Str());
    }
    // Dictionaries need not list their pairs in the same order, so both sides of a comparison are
    // sorted.
    std::sort(pairs.begin(), pairs.end());
    return pairs;
}

// An error with a code and a message but no origin.
TError Bare(int code, TString message)
{
    // Starts from the default constructor, which captures no host, process or time, unlike
    // TError(code, message). That is what makes the exact texts below possible.
    TError error;
    error.SetCode(code).SetMessage(std::move(message));
    return error;
}

// Stores the text KSON bytes as they are: the forms must pass them on unchanged.
TError WithRawAttribute(TError error, const TString& key, TStringBuf textKson)
{
    // The bytes are not normalised on the way in, so a test can tell whether a form rewrote them.
    error.MutableAttributes()->SetKson(key, NKson::TKsonString(textKson, EKsonType::Node));
    return error;
}

////////////////////////////////////////////////////////////////////////////////

TEST(TErrorTextFormTest, AttributeValues)
{
    struct TCase
    {
        TString Name;
        TString Bytes;
        TString Expected;
    };
    // Plain scalars print without quotes or type suffix, so 5u gives 5. Lists, maps and values
    // with attributes are written anew as text KSON, while a composite that cannot be parsed comes
    // out as its own bytes, with unprintable ones escaped. For a scalar the first token is enough:
    // "7 garbage" gives 7.
    std::vector<TCase> cases{
        {"binary string", ConvertToKsonString(TStringBuf("a \"quoted\" text")).ToString(), "a \"quoted\" text"},
        {"text string", "\"abc\"", "abc"},
        {"int64", ConvertToKsonString(int64_t(-5)).ToString(), "-5"},
        {"uint64", ConvertToKsonString(uint64_t(5)).ToString(), "5"},
        {"text uint64", "5u", "5"},
        {"double", NKson::ConvertToKsonString(2.5).ToString(), "2.5"},
        {"boolean", NKson::ConvertToKsonString(false).ToString(), "false"},
        {"entity", "#", "#"},
        {"list", "[1; \"x\"]", "[1;\"x\";]"},
        {"map", "{a = %true}", "{\"a\"=%true;}"},
        {"scalar with attributes", "<x=1>2", "<\"x\"=1;>2"},
        {"only the first token decides", "7 garbage", "7"},
        {"empty", "", "<empty>"},
        {"malformed composite", "[1;", "[1;"},
        {"unprintable bytes", TString("[\x01\xff", 3), "[\\x01\\xff"},
    };
    for (const auto& testCase : cases) {
        auto error = Bare(1, "m");
        error.MutableAttributes()->SetKson("k", NKson::TKsonString(testCase.Bytes, EKsonType::Node));
        // The key is padded to 15 characters and followed by a space. Code 1 adds no line of its
        // own, so the attribute comes right after the message.
        EXPECT_EQ(ToString(error), "m\n    k               " + testCase.Expected + "\n") << testCase.Name;
    }
}

TEST(TErrorTextFormTest, KeyPaddingAndInnerIndentation)
{
    // The inner brackets matter: << groups to the left, so without them "deep" would become a
    // child of "top" instead of "first".
    auto error = Bare(100, "top")
        << TErrorAttribute("fifteen_chars__", 1)
        << (Bare(1, "first") << TErrorAttribute("fourteen_chars", 2) << Bare(2, "deep"))
        << Bare(1, "second");
    // Each level indents by two more spaces, with attributes four beyond their message. The
    // 15-character key gets one space after it and the 14-character key two. Codes 100 and 2 are
    // printed, code 1 is not.
    EXPECT_EQ(ToString(error),
        "top\n"
        "    code            100\n"
        "    fifteen_chars__ 1\n"
        "\n"
        "  first\n"
        "      fourteen_chars  2\n"
        "\n"
        "    deep\n"
        "        code            2\n"
        "\n"
        "  second\n");

    // An OK inner error ends the text without a newline.
    EXPECT_EQ(ToString(Bare(1, "m") << TError()), "m\n\nOK");
}

////////////////////////////////////////////////////////////////////////////////

TEST(TErrorKsonFormTest, ExactTexts)
{
    // The cases hold a pointer to this function object, so it has to outlive them.
    auto producer = std::function<void(IKsonConsumer*)>([](IKsonConsumer* consumer) {
        consumer->OnUint64Scalar(9);
    });
    TError noTrace = Bare(5, "s");
    struct TCase
    {
        TString Name;
        TError Error;
        const std::function<void(IKsonConsumer*)>* Producer;
        TString Expected;
    };
    // The attributes map is written even when empty, but inner_errors appears only if there are
    // any and value only with a producer. Unlike the text form, code 1 is written out here.
    std::vector<TCase> cases{
        {"ok", TError(), nullptr, "{\"code\"=0;\"message\"=\"\";\"attributes\"={};}"},
        {"free attributes", WithRawAttribute(Bare(7, "m"), "n", "1"), nullptr,
            "{\"code\"=7;\"message\"=\"m\";\"attributes\"={\"n\"=1;};}"},
        {"list attribute stays a list", WithRawAttribute(Bare(1, "m"), "l", "[1;2]"), nullptr,
            "{\"code\"=1;\"message\"=\"m\";\"attributes\"={\"l\"=[1;2];};}"},
        {"inner errors and value", Bare(1, "a") << Bare(2, "b"), &producer,
            "{\"code\"=1;\"message\"=\"a\";\"attributes\"={};"
            "\"inner_errors\"=[{\"code\"=2;\"message\"=\"b\";\"attributes\"={};};];\"value\"=9u;}"},
    };
    for (const auto& testCase : cases) {
        EXPECT_EQ(WriteKsonForm(testCase.Error, testCase.Producer), testCase.Expected) << testCase.Name;
    }
}

TEST(TErrorKsonFormTest, SystemKeys)
{
    // Origin captured at creation: host, pid, tid, fid and datetime, then the free attribute
    // whose key repeats a system key.
    auto error = WithRawAttribute(TError(EErrorCode::Timeout, "t"), "host", "\"free\"");
    auto text = WriteKsonForm(error);
    // Built from the error's own getters, as the values change from run to run. The text is
    // compared in full: the system keys come first in a fixed order, and the free "host" follows
    // as a second entry with the same key.
    auto expectedPrefix = Format(
        "{\"code\"=3;\"message\"=\"t\";\"attributes\"={\"host\"=\"%v\";\"pid\"=%v;\"tid\"=%vu;\"fid\"=0u;\"datetime\"=\"%v\";\"host\"=\"free\";};}",
        error.GetHost(), error.GetPid(), error.GetTid(), error.GetDatetime());
    EXPECT_EQ(text, expectedPrefix);

    // Read from the wire with a datetime but without a host: the datetime only.
    NProto::TError proto;
    proto.set_code(4);
    auto* entry = proto.mutable_attributes()->add_attributes();
    entry->set_key("datetime");
    entry->set_value(ConvertToKsonString(TInstant::Seconds(1)).ToString());
    // The span id is added without a trace id; the KSON form below then leaves it out.
    auto* span = proto.mutable_attributes()->add_attributes();
    span->set_key("span_id");
    span->set_value(ConvertToKsonString(uint64_t(8)).ToString());
    TError fromWire;
    FromProto(&fromWire, proto);
    EXPECT_EQ(WriteKsonForm(fromWire),
        "{\"code\"=4;\"message\"=\"\";\"attributes\"={\"datetime\"=\"1970-01-01T00:00:01.000000Z\";};}");

    // With a trace id, both tracing keys.
    auto* trace = proto.mutable_attributes()->add_attributes();
    // Joins the two entries already in the message, so the error is now read with datetime, span
    // and trace.
    trace->set_key("trace_id");
    trace->set_value(ConvertToKsonString(TGuid(1, 2, 3, 4)).ToString());
    FromProto(&fromWire, proto);
    // The trace id is written before the span id although the message held them the other way
    // round: the form sets the order.
    EXPECT_EQ(WriteKsonForm(fromWire), Format("{\"code\"=4;\"message\"=\"\";\"attributes\"={\"datetime\"=\"1970-01-01T00:00:01.000000Z\";\"trace_id\"=\"%v\";\"span_id\"=8u;};}", TGuid(1, 2, 3, 4)));
}

TEST(TErrorKsonFormTest, DeepChainIsFlattenedBelowTheLimit)
{
    constexpr int Count = 21;
    // The leading :: picks the global ToString for numbers, which the overloads in NZR would hide
    // from an unqualified call.
    TError chain = Bare(1, ::ToString(Count - 1));
    // Built from the innermost error outwards, so that each message is the depth of its error: "0"
    // at the top, "20" at the bottom.
    for (int depth = Count - 2; depth >= 0; --depth) {
        chain = Bare(1, ::ToString(depth)) << std::move(chain);
    }

    auto read = ReadKsonForm(WriteKsonForm(chain));
    const TReadError* current = &read;
    // Depths 0 to 14 keep their nesting, with one child each and no tag. The loop ends at the
    // error of depth 15.
    for (int depth = 0; depth < 15; ++depth) {
        EXPECT_EQ(current->Error.GetMessage(), ::ToString(depth));
        EXPECT_FALSE(current->OriginalDepth);
        ASSERT_EQ(current->Inner.size(), 1u) << depth;
        current = &current->Inner[0];
    }
    EXPECT_EQ(current->Error.GetMessage(), "15");
    // The five errors of depths 16 to 20 all sit directly in this list, in order of depth.
    ASSERT_EQ(current->Inner.size(), 5u);
    for (int index = 0; index < 5; ++index) {
        const auto& flat = current->Inner[index];
        int depth = 16 + index;
        EXPECT_EQ(flat.Error.GetMessage(), ::ToString(depth));
        // Depth 16 is a true child of depth 15 and needs no tag. Those from 17 to 20 were moved up
        // and carry the depth they came from.
        EXPECT_EQ(flat.OriginalDepth, depth == 16 ? std::nullopt : std::optional<int64_t>(depth));
        // A flattened error has no inner_errors key at all, not even an empty list.
        EXPECT_FALSE(flat.HasInnerErrorsKey);
    }
}

TEST(TErrorKsonFormTest, BranchesBelowTheLimitKeepPreOrder)
{
    // Depth 15 holds two subtrees: each is laid out after its root, in pre-order.
    TError deep = Bare(1, "15")
        << (Bare(1, "a16") << (Bare(1, "a17") << Bare(1, "a18")) << Bare(1, "b17"))
        << Bare(1, "c16");
    // Wraps the branching error in 15 more levels, 14 up to 0, which puts it exactly at the last
    // depth that keeps a list of children.
    for (int depth = 14; depth >= 0; --depth) {
        deep = Bare(1, ::ToString(depth)) << std::move(deep);
    }
    auto read = ReadKsonForm(WriteKsonForm(deep));
    const TReadError* current = &read;
    for (int depth = 0; depth < 15; ++depth) {
        // at() throws if the nesting ends too early, where [] would read past the end.
        current = &current->Inner.at(0);
    }
    // The whole subtree of a16 comes before c16. The tags tell the structure: b17 follows a18 but
    // has depth 17, so it belongs to a16, and the two errors without a tag are the direct
    // children.
    std::vector<std::pair<TString, std::optional<int64_t>>> expected{
        {"a16", std::nullopt}, {"a17", 17}, {"a18", 18}, {"b17", 17}, {"c16", std::nullopt}};
    std::vector<std::pair<TString, std::optional<int64_t>>> actual;
    for (const auto& flat : current->Inner) {
        actual.emplace_back(flat.Error.GetMessage(), flat.OriginalDepth);
    }
    EXPECT_EQ(actual, expected);
}

TEST(TErrorProtoFormTest, SystemKeysInTextKson)
{
    // Readers take text as well as binary KSON for the origin and tracing keys.
    NProto::TError proto;
    proto.set_code(9);
    // The fid is given without the u suffix, so a non-negative signed number is accepted for an
    // unsigned field as well.
    for (const auto& [key, value] : std::vector<std::pair<TString, TString>>{
             {"host", "\"h\""}, {"pid", "7"}, {"tid", "5u"}, {"fid", "6"}, {"datetime", "\"1970-01-01T00:00:01.000000Z\""}, {"span_id", "8u"}}) {
        auto* entry = proto.mutable_attributes()->add_attributes();
        entry->set_key(key);
        entry->set_value(value);
    }
    TError error;
    FromProto(&error, proto);
    EXPECT_EQ(error.GetHost(), "h");
    EXPECT_EQ(error.GetPid(), 7);
    EXPECT_EQ(error.GetTid(), 5u);
    EXPECT_EQ(error.GetFid(), 6u);
    EXPECT_EQ(error.GetDatetime(), TInstant::Seconds(1));
    // The span id is read even without a trace id; it is only the KSON writer that drops it in
    // that case.
    EXPECT_EQ(error.GetSpanId(), 8u);
    // Keys that were recognised do not stay behind as free attributes.
    EXPECT_TRUE(error.Attributes().ListKeys().empty());

    // A list, a quoted number and a negative number: none of them can be an unsigned thread id.
    for (TString bad : {"[7]", "\"7\"", "-1"}) {
        NProto::TError badProto;
        badProto.set_code(9);
        auto* entry = badProto.mutable_attributes()->add_attributes();
        entry->set_key("tid");
        entry->set_value(bad);
        TError partial;
        try {
            FromProto(&partial, badProto);
            // Reached only if FromProto accepted the bad value. The failure is recorded and the
            // loop goes on with the next one.
            ADD_FAILURE() << bad;
        } catch (const TErrorException& ex) {
            EXPECT_EQ(ex.Error().GetMessage(), "Error parsing attribute \"tid\"") << bad;
        }
    }
}

TEST(TErrorFormsTest, AttributeOrderInEachForm)
{
    // Text and KSON forms list the free attributes in the dictionary's own order; the
    // protobuf form sorts them by key and puts the origin after them.
    auto error = TError(EErrorCode::Timeout, "m");
    // Added from k11 down to k0, which is not the sorted order. As strings the keys sort k0, k1,
    // k10, k11, k2 and so on.
    for (int index = 11; index >= 0; --index) {
        error = WithRawAttribute(std::move(error), Format("k%v", index), ::ToString(index));
    }
    auto keys = error.Attributes().ListKeys();
    ASSERT_EQ(keys.size(), 12u);

    TString expectedLines;
    TString expectedKson;
    // The expected texts follow the order of ListKeys, so the test does not depend on what that
    // order is.
    for (const auto& key : keys) {
        auto value = error.Attributes().FindKson(key).ToString();
        expectedLines += Format("    %-15s %s\n", key, value);
        expectedKson += Format("\"%v\"=%v;", key, value);
    }
    auto text = ToString(error);
    // Finds the first attribute line whose key starts with k; code and the origin keys do not, so
    // this is where the free attributes begin.
    auto linesBegin = text.find("\n    k");
    ASSERT_NE(linesBegin, TString::npos);
    // Compares up to the end of the text, which also shows that nothing follows the free
    // attributes. The +1 skips the newline that was part of the search.
    EXPECT_EQ(text.substr(linesBegin + 1), expectedLines);

    auto kson = WriteKsonForm(error);
    auto ksonBegin = kson.find("\"k");
    ASSERT_NE(ksonBegin, TString::npos);
    // The closing part ends the attributes map and then the error's own map, so the free
    // attributes are last here too.
    EXPECT_EQ(kson.substr(ksonBegin), expectedKson + "};}");

    NProto::TError proto;
    ToProto(&proto, error);
    std::vector<TString> protoKeys;
    for (const auto& entry : proto.attributes().attributes()) {
        protoKeys.push_back(entry.key());
    }
    // Sorted in a copy, and only the free keys: the origin keys are appended afterwards in the
    // fixed order of the protobuf form.
    auto sortedKeys = keys;
    std::sort(sortedKeys.begin(), sortedKeys.end());
    for (TString systemKey : {"host", "pid", "tid", "fid", "datetime"}) {
        sortedKeys.push_back(systemKey);
    }
    EXPECT_EQ(protoKeys, sortedKeys);
}

TEST(TErrorKsonFormTest, RoundTripsThroughKsonAndProto)
{
    // The inner error has a child of its own, so the round trip covers two levels of nesting.
    auto error = TError(EErrorCode::Timeout, "outer")
        << TErrorAttribute("count", 3)
        << TErrorAttribute("name", "n")
        << TErrorAttribute("ratio", 0.25)
        << (TError("inner") << TErrorAttribute("flag", true) << Bare(7, "leaf"));
    error = WithRawAttribute(std::move(error), "list", "[1;{a=b}]");

    auto fromKson = ReadKsonForm(WriteKsonForm(error)).Error;
    EXPECT_EQ(fromKson.GetCode(), error.GetCode());
    EXPECT_EQ(fromKson.GetMessage(), error.GetMessage());
    // Compared as rewritten pairs, since the list was stored as text and comes back in binary.
    EXPECT_EQ(SortedPairs(fromKson.Attributes()), SortedPairs(error.Attributes()));
    EXPECT_EQ(fromKson.GetHost(), error.GetHost());
    // The written time has six decimal places, which is the full microsecond precision of
    // TInstant, so equality holds exactly.
    EXPECT_EQ(fromKson.GetDatetime(), error.GetDatetime());
    EXPECT_EQ(fromKson.GetTid(), error.GetTid());
    ASSERT_EQ(fromKson.InnerErrors().size(), 1u);
    // Comparing the text forms covers the attributes of the inner error and its leaf in one step.
    EXPECT_EQ(ToString(fromKson.InnerErrors()[0]), ToString(error.InnerErrors()[0]));

    NProto::TError proto;
    ToProto(&proto, error);
    NProto::TError parsed;
    // Goes through real serialised bytes, so the attribute values must survive the wire format and
    // not just a copy in memory.
    ASSERT_TRUE(parsed.ParseFromString(proto.SerializeAsString()));
    TError fromProto;
    FromProto(&fromProto, parsed);
    EXPECT_EQ(SortedPairs(fromProto.Attributes()), SortedPairs(error.Attributes()));
    EXPECT_EQ(fromProto.GetDatetime(), error.GetDatetime());
    EXPECT_EQ(fromProto.GetPid(), error.GetPid());
    ASSERT_EQ(fromProto.InnerErrors().size(), 1u);
    EXPECT_EQ(ToString(fromProto.InnerErrors()[0]), ToString(error.InnerErrors()[0]));
}

////////////////////////////////////////////////////////////////////////////////

} // namespace
} // namespace NZR
