/*
 * Checks how errors are built, copied, printed, thrown, traversed and sent through protobuf. Many
 * expectations turn on one split: the origin, datetime and tracing ids live in fields of the
 * error, while free attributes live in a dictionary. The two share one list on the wire and are
 * separated again on reading. Helpers sort keys and pairs so that comparisons do not depend on the
 * dictionary's order. The protobuf tests either write a real error and read it back, or fill a
 * message by hand to control its entries exactly.
 */
#include <zr/zr/core/misc/error.h>
#include <zr/zr/core/misc/error_proto.h>
#include <zr/zr/core/tracing/trace_context.h>
#include <zr/zr/core/ktree/attributes.h>

#include <library/cpp/zr/exception/exception.h>
#include <library/cpp/zr/string/enum.h>

#include <util/generic/hash.h>
#include <util/system/getpid.h>
#include <util/system/thread.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <stdexcept>

namespace NZR {
namespace {

////////////////////////////////////////////////////////////////////////////////

TEST(TErrorTest, OkValues)
{
    TError ok;
    EXPECT_TRUE(ok.IsOK());
    EXPECT_EQ(ToString(ok), "OK");

    // An OK code with a message keeps the message in the object, but captures no origin and still
    // prints as plain "OK".
    TError zero(EErrorCode::OK, "details");
    EXPECT_TRUE(zero.IsOK());
    EXPECT_EQ(zero.GetMessage(), "details");
    EXPECT_FALSE(zero.HasOriginAttributes());
    EXPECT_EQ(ToString(zero), "OK");

    // Copying an OK error gives the plain OK value, so the message is lost on the way.
    TError copy(zero);
    EXPECT_TRUE(copy.IsOK());
    EXPECT_EQ(copy.GetMessage(), "");

    TError mutated;
    // Reading the attributes of an error without a dictionary yields the shared empty one, hence
    // the comparison by address. The first MutableAttributes call gives the error its own
    // dictionary without touching the code, and later calls return that same object.
    EXPECT_EQ(&mutated.Attributes(), &NKTree::EmptyAttributes());
    auto* attributes = mutated.MutableAttributes();
    EXPECT_TRUE(mutated.IsOK());
    EXPECT_EQ(mutated.GetCode(), 0);
    EXPECT_EQ(mutated.MutableAttributes(), attributes);
    EXPECT_EQ(&mutated.Attributes(), attributes);

    // SetCode on a default-made error makes it a failure but captures nothing. The origin fields
    // keep their defaults, which is why the pid reads as 0.
    TError noOrigin;
    noOrigin.SetCode(EErrorCode::Generic);
    EXPECT_FALSE(noOrigin.IsOK());
    EXPECT_FALSE(noOrigin.HasOriginAttributes());
    EXPECT_FALSE(noOrigin.HasDatetime());
    EXPECT_EQ(noOrigin.GetPid(), 0);
}

TEST(TErrorTest, FluentBuildingCapturesOrigin)
{
    // Taken before any error is built, so it is a lower bound for the captured datetime; the two
    // may be equal if the clock has not moved.
    auto before = TInstant::Now();
    TError inner("inner failure");
    TError error = TError(EErrorCode::Timeout, "Request %v timed out after %v attempts", "req", 3)
        << TErrorAttribute("path", TString("//tmp"))
        << TErrorAttribute("count", 1)
        << TErrorAttribute("count", 2)
        << TErrorAttribute("size", 5UL)
        << inner
        << TError();

    EXPECT_FALSE(error.IsOK());
    EXPECT_EQ(error.GetCode(), EErrorCode::Timeout);
    EXPECT_EQ(error.GetMessage(), "Request req timed out after 3 attempts");
    EXPECT_TRUE(error.HasOriginAttributes());
    EXPECT_FALSE(error.GetHost().empty());
    EXPECT_GE(error.GetDatetime(), before);
    EXPECT_EQ(error.GetPid(), GetPID());
    EXPECT_EQ(error.GetTid(), TThread::CurrentThreadId());
    EXPECT_EQ(error.GetFid(), 0u);
    // Four attributes went in under three keys: the second "count" replaced the first, leaving
    // path, count = 2 and size.
    ASSERT_EQ(error.Attributes().ListPairs().size(), 3u);
    EXPECT_EQ(error.Attributes().FindKson("count").ToString(), NKson::ConvertToKsonString(int64_t(2)).ToString());
    // An OK error streamed in is kept as an inner error like any other, so the trailing TError()
    // makes this two.
    ASSERT_EQ(error.InnerErrors().size(), 2u);
    EXPECT_EQ(error.InnerErrors()[0].GetMessage(), "inner failure");
    EXPECT_EQ(error.InnerErrors()[0].GetCode(), EErrorCode::Generic);
    EXPECT_TRUE(error.InnerErrors()[1].IsOK());

    // A literal without arguments is the message as is.
    EXPECT_EQ(TError("100%% sure").GetMessage(), "100%% sure");
    // With an argument the literal is a format string, so "%%" shrinks to "%" here, while it
    // stayed doubled in the check above.
    EXPECT_EQ(TError("%v%%", 100).GetMessage(), "100%");
}

// Two members are enough: one to show the conversion of a multi-word name, and the value 7 in the
// test below to stand outside the enum.
DEFINE_ENUM(ETestParserState,
    (AfterKey)(InsideListFragment));

TEST(TErrorTest, EnumAttributesAreWrittenInUnderscoreCase)
{
    auto error = TError("x")
        << TErrorAttribute("state", ETestParserState::InsideListFragment)
        << TErrorAttribute("unknown", static_cast<ETestParserState>(7));
    // InsideListFragment is stored as the string inside_list_fragment. A value without a name does
    // not fail; it is stored as the type name with the number, here ETestParserState(7).
    EXPECT_EQ(error.Attributes().FindKson("state").ToString(), NKson::ConvertToKsonString(TStringBuf("inside_list_fragment")).ToString());
    EXPECT_EQ(error.Attributes().FindKson("unknown").ToString(), NKson::ConvertToKsonString(TStringBuf("ETestParserState(7)")).ToString());
}

TEST(TErrorTest, ThrownAndCaughtAsException)
{
    auto original = TError(EErrorCode::Canceled, "stopped") << TErrorAttribute("key", "value") << TError("cause");
    try {
        original.ThrowOnError();
        // Reached only if ThrowOnError returned, which would otherwise let the test pass without
        // running the checks in the handler.
        FAIL();
    } catch (const TErrorException& ex) {
        EXPECT_EQ(TStringBuf(ex.what()), ToString(original));
        // Both sides are char pointers, so this compares addresses: repeated what() calls must
        // return the same buffer, not a newly built text.
        EXPECT_EQ(ex.what(), ex.what());
        // Building an error from a TErrorException takes over the error it carries instead of
        // wrapping it. The code, the datetime and the single inner error are therefore those of
        // the thrown one, with no extra level around them.
        TError back(ex);
        EXPECT_EQ(back.GetCode(), EErrorCode::Canceled);
        EXPECT_EQ(back.GetMessage(), "stopped");
        EXPECT_EQ(back.GetDatetime(), original.GetDatetime());
        EXPECT_EQ(back.InnerErrors().size(), 1u);
        EXPECT_EQ(ToString(back), ToString(original));
    }

    TErrorOr<int> value(42);
    EXPECT_EQ(value.ValueOrThrow(), 42);
    TErrorOr<int> failed(TError("bad"));
    EXPECT_THROW(failed.ValueOrThrow(), TErrorException);

    // The text follows the code, not the message: an OK error put into the exception reads "OK"
    // and the "x" does not show.
    EXPECT_STREQ((TErrorException() <<= TError(EErrorCode::OK, "x")).what(), "OK");
}

TEST(TErrorTest, FromExceptions)
{
    // A foreign exception has no code of its own, so it becomes Generic with what() as the
    // message.
    TError fromStd(std::runtime_error("boom"));
    EXPECT_EQ(fromStd.GetCode(), EErrorCode::Generic);
    EXPECT_EQ(fromStd.GetMessage(), "boom");

    try {
        try {
            throw std::runtime_error("inner");
        } catch (...) {
            // Thrown from inside the handler so that std::current_exception() still refers to the
            // runtime_error. The composite carries it along, and the conversion below turns it
            // into an inner error.
            throw TCompositeException("outer", std::current_exception());
        }
    } catch (const std::exception& ex) {
        TError error(ex);
        EXPECT_EQ(error.GetMessage(), "outer");
        ASSERT_EQ(error.InnerErrors().size(), 1u);
        EXPECT_EQ(error.InnerErrors()[0].GetMessage(), "inner");
    }

    auto system = TError::FromSystem(ENOENT);
    // The code is errno shifted by 4200, so ENOENT, which is 2 on Linux, gives 4202. The unshifted
    // number stays available as the "errno" attribute.
    EXPECT_EQ(static_cast<int>(system.GetCode()), 4200 + ENOENT);
    EXPECT_EQ(system.Attributes().FindKson("errno").ToString(), NKson::ConvertToKsonString(int64_t(ENOENT)).ToString());
}

TEST(TErrorTest, TextForm)
{
    // These errors are made with setters rather than message constructors, so they have no origin
    // or datetime. Their text holds nothing that varies between runs and can be compared in full.
    TError leaf;
    leaf.SetCode(EErrorCode::Generic).SetMessage("leaf");
    TError middle;
    middle.SetCode(-7).SetMessage("middle");
    middle = middle << leaf;
    TError top;
    top.SetCode(100).SetMessage("top");
    top = top
        << TErrorAttribute("a_very_long_attribute_key", -5)
        << TErrorAttribute("s", "text")
        << TErrorAttribute("flag", true)
        << middle;

    // Free attributes follow the dictionary's own order.
    THashMap<TString, TString> lines{
        {"a_very_long_attribute_key", "    a_very_long_attribute_key -5\n"},
        {"s", "    s               text\n"},
        {"flag", "    flag            true\n"},
    };
    // Joins the expected lines in the order the dictionary lists its keys. An unexpected key makes
    // at() throw, and the size check below catches a missing one.
    TString attributeLines;
    for (const auto& key : top.Attributes().ListKeys()) {
        attributeLines += lines.at(key);
    }
    EXPECT_EQ(top.Attributes().ListKeys().size(), lines.size());
    // Values start 16 columns after the line's indent, so "code" is followed by 12 spaces; a key
    // too long for that, such as a_very_long_attribute_key, gets a single space. Each nesting
    // level adds two spaces and is set off by an empty line. Codes 100 and -7 are printed, but the
    // leaf's Generic code is left out.
    EXPECT_EQ(ToString(top),
        "top\n"
        "    code            100\n" +
            attributeLines +
            "\n"
            "  middle\n"
            "      code            -7\n"
            "\n"
            "    leaf\n");

    // An error made from a message does have an origin, whose text depends on the machine and the
    // moment, so only fragments of it are searched for.
    auto withOrigin = TError("x");
    auto text = ToString(withOrigin);
    EXPECT_NE(text.find("\n    origin          "), TString::npos);
    // The tid is printed in hexadecimal; the cast gives the argument the exact type that %llx
    // expects.
    EXPECT_NE(text.find(Format("(pid %v, tid %llx, fid 0)", GetPID(), (unsigned long long)TThread::CurrentThreadId())), TString::npos);
    EXPECT_NE(text.find("\n    datetime        "), TString::npos);
    EXPECT_EQ(text.find("code"), TString::npos);
    EXPECT_EQ(Format("%v", leaf), "leaf\n");
}

// The pairs of a dictionary with the values' bytes, sorted by key.
std::vector<std::pair<TString, TString>> SortedPairs(const NKTree::IAttributeDictionary& attributes)
{
    std::vector<std::pair<TString, TString>> pairs;
    for (const auto& [key, value] : attributes.ListPairs()) {
        pairs.emplace_back(key, value.ToString());
    }
    // Keys are unique within a dictionary, so sorting gives one fixed sequence that can be
    // compared with a literal list.
    std::sort(pairs.begin(), pairs.end());
    return pairs;
}

std::vector<TString> SortedKeys(const NKTree::IAttributeDictionary& attributes)
{
    auto keys = attributes.ListKeys();
    std::sort(keys.begin(), keys.end());
    return keys;
}

// Appends the entry as given, without checking for the same key or keeping any order. Tests use
// this to build messages with repeated, unsorted or ill-typed entries.
void AddEntry(NProto::TError* proto, const TString& key, const NKson::TKsonString& value)
{
    auto* entry = proto->mutable_attributes()->add_attributes();
    entry->set_key(key);
    entry->set_value(value.ToString());
}

TEST(TErrorTest, TracingIdsComeFromTheCurrentTraceContext)
{
    // No trace context is current at this point, so there is nothing to capture.
    EXPECT_FALSE(TError("outside").HasTracingAttributes());

    auto traceContext = New<NTracing::TTraceContext>(
        NTracing::TSpanContext{.TraceId = TGuid(1u, 2u, 3u, 4u), .SpanId = 7},
        "span");
    TError inside;
    TError withoutCode;
    {
        // The context is current only until the end of this block. The checks come after it, so
        // they pass only if the ids were stored when the error was made, not looked up on access.
        NTracing::TTraceContextSwitchGuard guard(traceContext);
        inside = TError("inside");
        withoutCode = TError(EErrorCode::OK, "ok");
    }
    EXPECT_TRUE(inside.HasTracingAttributes());
    EXPECT_EQ(inside.GetTraceId(), TGuid(1u, 2u, 3u, 4u));
    EXPECT_EQ(inside.GetSpanId(), 7u);
    // An OK code skips the capture of tracing ids, even though a context was current, just as it
    // skips the origin.
    EXPECT_FALSE(withoutCode.HasTracingAttributes());

    // The tracing ids travel in the protobuf form and come back as fields.
    NProto::TError proto;
    ToProto(&proto, inside);
    TError back;
    FromProto(&back, proto);
    EXPECT_EQ(back.GetTraceId(), inside.GetTraceId());
    EXPECT_EQ(back.GetSpanId(), 7u);
    // trace_id and span_id were taken out of the list while reading, so neither is left behind as
    // a free attribute.
    EXPECT_TRUE(back.Attributes().ListKeys().empty());
}

TEST(TErrorAttributesTest, ValuesAreBinaryKsonNodes)
{
    struct TCase
    {
        TString Name;
        TErrorAttribute Attribute;
        TString Bytes;
    };
    // Lengths are given explicitly because a value may contain a zero byte, as the empty string
    // does. The "ab" literals are split since a hex escape takes in every hex digit that follows,
    // so "\x04ab" would be read as one escape. Signed and unsigned integers begin with different
    // bytes, and 300 takes one byte more than 5.
    std::vector<TCase> cases{
        {"int", TErrorAttribute("k", -1), TString("\x02\x01", 2)},
        {"long", TErrorAttribute("k", 300L), TString("\x02\xd8\x04", 3)},
        {"unsigned", TErrorAttribute("k", 5u), TString("\x06\x05", 2)},
        {"unsigned long", TErrorAttribute("k", 300UL), TString("\x06\xac\x02", 3)},
        {"TString", TErrorAttribute("k", TString("ab")), TString("\x01\x04"
                                                                 "ab",
                                                             4)},
        {"TStringBuf", TErrorAttribute("k", TStringBuf("ab")), TString("\x01\x04"
                                                                       "ab",
                                                                   4)},
        {"literal", TErrorAttribute("k", "ab"), TString("\x01\x04"
                                                        "ab",
                                                    4)},
        {"empty string", TErrorAttribute("k", ""), TString("\x01\x00", 2)},
        {"bool", TErrorAttribute("k", true), TString("\x05", 1)},
    };
    for (const auto& testCase : cases) {
        EXPECT_EQ(testCase.Attribute.Value.GetType(), NKson::EKsonType::Node) << testCase.Name;
        EXPECT_EQ(testCase.Attribute.Value.ToString(), testCase.Bytes) << testCase.Name;
        // Streaming the attribute into an error must store the very same bytes, with no conversion
        // in between.
        auto error = TError("x") << testCase.Attribute;
        EXPECT_EQ(error.Attributes().FindKson("k").ToString(), testCase.Bytes) << testCase.Name;
    }
}

TEST(TErrorAttributesTest, SameKeyReplacesEarlierValue)
{
    // A vector of attributes is applied front to back on top of what is already there. So k goes
    // from 1 to 2 across two operators, and s from "a" to "b" within the one vector.
    auto error = TError("x")
        << TErrorAttribute("k", 1)
        << std::vector<TErrorAttribute>{TErrorAttribute("k", 2), TErrorAttribute("s", "a"), TErrorAttribute("s", "b")};
    std::vector<std::pair<TString, TString>> expected{
        {"k", NKson::ConvertToKsonString(int64_t(2)).ToString()},
        {"s", NKson::ConvertToKsonString(TStringBuf("b")).ToString()},
    };
    EXPECT_EQ(SortedPairs(error.Attributes()), expected);
    // The second argument is the default for a missing key; a result of 2 rather than 0 shows that
    // the stored value was found and converted.
    EXPECT_EQ(error.Attributes().Get<int>("k", 0), 2);
}

TEST(TErrorAttributesTest, OriginIsNeverAnAttribute)
{
    // Errors made with an origin carry it in fields; only free attributes are listed.
    EXPECT_TRUE(TError(EErrorCode::Timeout, "t").Attributes().ListKeys().empty());
    // FromSystem adds a single free attribute of its own; the origin it captures is not listed.
    EXPECT_EQ(SortedKeys(TError::FromSystem(ENOENT).Attributes()), std::vector<TString>{"errno"});

    // A free attribute may reuse a system key; it stays apart from the field.
    auto error = TError("x") << TErrorAttribute("host", "free") << TErrorAttribute("pid", -1);
    // The getters read the fields, so the free "host" and "pid" neither overwrite them nor show
    // through.
    EXPECT_NE(error.GetHost(), "free");
    EXPECT_EQ(error.GetPid(), GetPID());
    EXPECT_EQ(SortedKeys(error.Attributes()), (std::vector<TString>{"host", "pid"}));
}

TEST(TErrorAttributesTest, CopiesCloneMovesTransfer)
{
    auto original = TError("x") << TErrorAttribute("k", 1) << TErrorAttribute("s", "a");
    auto snapshot = SortedPairs(original.Attributes());

    TError copy = original;
    EXPECT_NE(&copy.Attributes(), &original.Attributes());
    // Replaces, removes and adds a key in the copy, so that a dictionary shared between the two
    // errors would show up as a change in the first one.
    copy.MutableAttributes()->SetKson("k", NKson::ConvertToKsonString(int64_t(3)));
    copy.MutableAttributes()->Remove("s");
    copy.MutableAttributes()->SetKson("new", NKson::ConvertToKsonString(int64_t(4)));
    EXPECT_EQ(SortedPairs(original.Attributes()), snapshot);
    EXPECT_EQ(SortedKeys(copy.Attributes()), (std::vector<TString>{"k", "new"}));

    TError assigned("y");
    assigned = original;
    // The same check in the other direction: clearing the source must not reach the error that was
    // assigned from it.
    original.MutableAttributes()->Clear();
    EXPECT_EQ(SortedPairs(assigned.Attributes()), snapshot);

    const auto* dictionary = &assigned.Attributes();
    // A move hands over the dictionary object itself, so its address stays the same. The
    // moved-from error is read on purpose: it must fall back to the shared empty dictionary rather
    // than keep a pointer to the one it gave away.
    TError moved = std::move(assigned);
    EXPECT_EQ(&moved.Attributes(), dictionary);
    EXPECT_EQ(&assigned.Attributes(), &NKTree::EmptyAttributes());

    // An OK error's details, attributes included, do not survive a copy.
    TError okWithAttributes;
    okWithAttributes.MutableAttributes()->SetKson("k", NKson::ConvertToKsonString(int64_t(1)));
    TError okCopy = okWithAttributes;
    EXPECT_EQ(&okCopy.Attributes(), &NKTree::EmptyAttributes());
    // The copy has lost the attribute, while its source still has it.
    EXPECT_TRUE(okWithAttributes.Attributes().Contains("k"));
}

TEST(TErrorTest, TraverseVisitsDepthFirst)
{
    // The parentheses matter: << groups from the left, so without them A1 would become a child of
    // root instead of A.
    auto error = TError("root") << (TError("A") << TError("A1")) << TError("B");
    std::vector<std::pair<TString, int>> visited;
    TraverseError(error, [&](const TError& e, int depth) { visited.emplace_back(e.GetMessage(), depth); });
    // A parent comes before its children and siblings keep their order. A1 is therefore visited at
    // depth 2 before B is reached at depth 1.
    std::vector<std::pair<TString, int>> expected{{"root", 0}, {"A", 1}, {"A1", 2}, {"B", 1}};
    EXPECT_EQ(visited, expected);
}

TEST(TErrorProtoTest, RoundTrip)
{
    auto error = TError(EErrorCode::Timeout, "outer")
        << TErrorAttribute("zeta", 1)
        << TErrorAttribute("alpha", "a")
        << (TError("inner") << TError(EErrorCode::Canceled, "deepest"));

    NProto::TError proto;
    ToProto(&proto, error);
    EXPECT_EQ(proto.code(), 3);
    ASSERT_GE(proto.attributes().attributes_size(), 2);
    // The attributes were added as zeta, alpha but are written sorted by key, with the origin
    // entries following from index 2 on.
    EXPECT_EQ(proto.attributes().attributes(0).key(), "alpha");
    EXPECT_EQ(proto.attributes().attributes(1).key(), "zeta");
    EXPECT_EQ(proto.attributes().attributes(2).key(), "host");
    EXPECT_TRUE(proto.IsInitialized());

    // Goes through real bytes, so the test covers what survives serialization and not just the
    // message object in memory.
    auto bytes = proto.SerializeAsString();
    NProto::TError parsed;
    ASSERT_TRUE(parsed.ParseFromString(bytes));

    TError back;
    FromProto(&back, parsed);
    EXPECT_EQ(back.GetCode(), EErrorCode::Timeout);
    EXPECT_EQ(back.GetMessage(), "outer");
    EXPECT_EQ(back.GetHost(), error.GetHost());
    EXPECT_EQ(back.GetPid(), error.GetPid());
    EXPECT_EQ(back.GetTid(), error.GetTid());
    EXPECT_EQ(back.GetDatetime(), error.GetDatetime());
    // The list also carried host, pid, tid, fid and datetime. Reading moved those into fields,
    // which leaves alpha and zeta.
    EXPECT_EQ(back.Attributes().ListKeys().size(), 2u);
    ASSERT_EQ(back.InnerErrors().size(), 1u);
    ASSERT_EQ(back.InnerErrors()[0].InnerErrors().size(), 1u);
    EXPECT_EQ(back.InnerErrors()[0].InnerErrors()[0].GetMessage(), "deepest");
    EXPECT_EQ(back.Attributes().FindKson("alpha").ToString(), error.Attributes().FindKson("alpha").ToString());
    EXPECT_EQ(back.Attributes().FindKson("zeta").ToString(), error.Attributes().FindKson("zeta").ToString());

    // The copy owns its host text.
    TError copy;
    {
        // The temporary is gone before the host is compared, so a copy that merely pointed into
        // its text would be left dangling.
        TError temporary = back;
        copy = temporary;
    }
    EXPECT_EQ(copy.GetHost(), error.GetHost());
}

TEST(TErrorProtoTest, OkAndSystemKeys)
{
    NProto::TError proto;
    ToProto(&proto, TError());
    EXPECT_EQ(proto.code(), 0);
    // The plain OK value leaves the message field unset, which is not the same as setting it to an
    // empty string.
    EXPECT_FALSE(proto.has_message());

    NProto::TError okWithDetails;
    okWithDetails.set_code(0);
    okWithDetails.set_message("ignored");
    // Starts as a failure with a message, to show that reading replaces the old state instead of
    // merging into it.
    TError ok("x");
    FromProto(&ok, okWithDetails);
    EXPECT_TRUE(ok.IsOK());
    EXPECT_EQ(ok.GetMessage(), "");

    NProto::TError withPid;
    withPid.set_code(3);
    auto* entry = withPid.mutable_attributes()->add_attributes();
    entry->set_key("pid");
    entry->set_value(NKson::ConvertToKsonString(int64_t(7)).ToString());
    auto* trace = withPid.mutable_attributes()->add_attributes();
    trace->set_key("trace_id");
    trace->set_value(NKson::ConvertToKsonString(uint64_t(5)).ToString());
    TError error;
    FromProto(&error, withPid);
    // A pid without a host is stored and readable, yet it does not make the error count as having
    // an origin.
    EXPECT_EQ(error.GetPid(), 7);
    EXPECT_FALSE(error.HasOriginAttributes());
    EXPECT_TRUE(error.Attributes().ListKeys().empty());
    // A trace id sent as a plain number fills the first half of the guid and leaves the second at
    // zero, so 5 becomes (5, 0).
    EXPECT_EQ(error.GetTraceId(), TGuid(uint64_t(5), uint64_t(0)));

    NProto::TError badPid;
    badPid.set_code(3);
    auto* bad = badPid.mutable_attributes()->add_attributes();
    bad->set_key("pid");
    bad->set_value(NKson::ConvertToKsonString(TStringBuf("seven")).ToString());
    TError partial;
    try {
        FromProto(&partial, badPid);
        FAIL();
    } catch (const TErrorException& ex) {
        EXPECT_EQ(ex.Error().GetMessage(), "Error parsing attribute \"pid\"");
        EXPECT_EQ(ex.Error().InnerErrors().size(), 1u);
    }
    // The entry that could not be read stays in the dictionary, so its value can still be
    // inspected after the exception.
    EXPECT_TRUE(partial.Attributes().Contains("pid"));
}

TEST(TErrorProtoTest, AttributesOnTheWire)
{
    // Returns the keys in wire order, unsorted and with repeats, since both are part of what is
    // checked here.
    auto keysOf = [](const NProto::TError& proto) {
        std::vector<TString> keys;
        for (const auto& entry : proto.attributes().attributes()) {
            keys.push_back(entry.key());
        }
        return keys;
    };

    // Free attributes sorted by key, then the origin under fixed keys; a free "host"
    // goes out twice and only the origin's comes back, as the field.
    auto error = TError(EErrorCode::Timeout, "t")
        << TErrorAttribute("b", 2) << TErrorAttribute("host", "free") << TErrorAttribute("a", 1);
    NProto::TError proto;
    ToProto(&proto, error);
    EXPECT_EQ(keysOf(proto), (std::vector<TString>{"a", "b", "host", "host", "pid", "tid", "fid", "datetime"}));
    // Index 1 is "b" after sorting, although it was the first attribute added.
    EXPECT_EQ(proto.attributes().attributes(1).value(), NKson::ConvertToKsonString(int64_t(2)).ToString());
    TError back;
    FromProto(&back, proto);
    EXPECT_EQ(back.GetHost(), error.GetHost());
    EXPECT_EQ(SortedKeys(back.Attributes()), (std::vector<TString>{"a", "b"}));

    // No dictionary and no origin: no attributes at all; an owned empty dictionary: present.
    TError bare;
    // Built with setters, so there is no origin or datetime to append to the list.
    bare.SetCode(5).SetMessage("m");
    NProto::TError bareProto;
    ToProto(&bareProto, bare);
    EXPECT_FALSE(bareProto.has_attributes());
    // Called for its side effect: the error now owns a dictionary, though an empty one.
    bare.MutableAttributes();
    ToProto(&bareProto, bare);
    EXPECT_TRUE(bareProto.has_attributes());
    EXPECT_EQ(bareProto.attributes().attributes_size(), 0);

    // An OK error with details is written with them; the plain OK value without a message.
    TError okWithDetails(EErrorCode::OK, "details");
    okWithDetails.MutableAttributes()->SetKson("k", NKson::ConvertToKsonString(int64_t(1)));
    NProto::TError okProto;
    ToProto(&okProto, okWithDetails);
    // Writing keeps the message and attributes of an OK error, but FromProto stops at code 0, so
    // they do not come back as part of a TError.
    EXPECT_EQ(okProto.code(), 0);
    EXPECT_EQ(okProto.message(), "details");
    EXPECT_EQ(keysOf(okProto), std::vector<TString>{"k"});

    // Unsorted entries and a repeated key: the last value wins; values are kept unparsed.
    NProto::TError unsorted;
    unsorted.set_code(2);
    AddEntry(&unsorted, "z", NKson::ConvertToKsonString(int64_t(1)));
    // These bytes are not valid kson. Reading still accepts them because a free attribute's value
    // is carried over without being parsed.
    AddEntry(&unsorted, "a", NKson::TKsonString(TStringBuf("not kson ["), NKson::EKsonType::Node));
    AddEntry(&unsorted, "z", NKson::ConvertToKsonString(int64_t(3)));
    TError fromUnsorted;
    FromProto(&fromUnsorted, unsorted);
    std::vector<std::pair<TString, TString>> expected{
        {"a", "not kson ["},
        {"z", NKson::ConvertToKsonString(int64_t(3)).ToString()},
    };
    EXPECT_EQ(SortedPairs(fromUnsorted.Attributes()), expected);
    EXPECT_FALSE(fromUnsorted.HasOriginAttributes());
    EXPECT_FALSE(fromUnsorted.HasDatetime());
}

TEST(TErrorProtoTest, SystemKeysAreMovedIntoFields)
{
    auto guid = TGuid(1, 2, 3, 4);
    struct TCase
    {
        TString Name;
        NKson::TKsonString TraceId;
        TGuid Expected;
    };
    std::vector<TCase> cases{
        {"guid text", NKson::ConvertToKsonString(guid), guid},
        {"uint64 from an older writer", NKson::ConvertToKsonString(uint64_t(5)), TGuid(uint64_t(5), uint64_t(0))},
        {"int64 from an older writer", NKson::ConvertToKsonString(int64_t(6)), TGuid(uint64_t(6), uint64_t(0))},
    };
    for (const auto& testCase : cases) {
        NProto::TError proto;
        // The code must not be 0, or FromProto would return before looking at the attributes.
        proto.set_code(7);
        AddEntry(&proto, "free", NKson::ConvertToKsonString(TStringBuf("f")));
        AddEntry(&proto, "host", NKson::ConvertToKsonString(TStringBuf("h")));
        AddEntry(&proto, "datetime", NKson::ConvertToKsonString(TInstant::Seconds(2)));
        AddEntry(&proto, "pid", NKson::ConvertToKsonString(int64_t(-3)));
        AddEntry(&proto, "tid", NKson::ConvertToKsonString(uint64_t(4)));
        // Sent as a signed integer, while ToProto writes the fid as unsigned; the reader accepts
        // both kinds for this field.
        AddEntry(&proto, "fid", NKson::ConvertToKsonString(int64_t(5)));
        AddEntry(&proto, "trace_id", testCase.TraceId);
        AddEntry(&proto, "span_id", NKson::ConvertToKsonString(uint64_t(9)));
        TError error;
        FromProto(&error, proto);
        EXPECT_EQ(error.GetHost(), "h") << testCase.Name;
        EXPECT_EQ(error.GetDatetime(), TInstant::Seconds(2)) << testCase.Name;
        EXPECT_EQ(error.GetPid(), -3) << testCase.Name;
        EXPECT_EQ(error.GetTid(), 4u) << testCase.Name;
        EXPECT_EQ(error.GetFid(), 5u) << testCase.Name;
        EXPECT_EQ(error.GetTraceId(), testCase.Expected) << testCase.Name;
        EXPECT_EQ(error.GetSpanId(), 9u) << testCase.Name;
        // All seven system keys have left the dictionary, so the one free attribute is what
        // remains.
        EXPECT_EQ(SortedKeys(error.Attributes()), std::vector<TString>{"free"}) << testCase.Name;

        // The host read from the wire lives in the error itself, and in its copies.
        TError copy;
        {
            TError temporary = error;
            // The source is reset while the temporary is still alive, and the temporary ends with
            // the block. The last copy must therefore own its host text, with no earlier error
            // left to lean on.
            error = TError();
            copy = temporary;
        }
        EXPECT_EQ(copy.GetHost(), "h") << testCase.Name;
        EXPECT_EQ(copy.GetTraceId(), testCase.Expected) << testCase.Name;
    }
}

TEST(TErrorProtoTest, BadSystemKeyStopsTheExtraction)
{
    struct TCase
    {
        TString Name;
        std::vector<std::pair<TString, NKson::TKsonString>> Entries;
        TString FailingKey;
        std::vector<TString> KeysLeft;
        TString Host;
    };
    // Extraction follows a fixed order, not the order of entries: in the trace id case host comes
    // last in the message, yet it is already read and removed when trace_id fails. Keys after the
    // failing one stay as plain attributes, such as tid after a bad pid. A value of the right kind
    // may still fail on its range: 1 << 40 does not fit a pid.
    std::vector<TCase> cases{
        {
            "pid as a string",
            {{"host", NKson::ConvertToKsonString(TStringBuf("h"))}, {"pid", NKson::ConvertToKsonString(TStringBuf("seven"))},
                {"tid", NKson::ConvertToKsonString(uint64_t(1))}, {"free", NKson::ConvertToKsonString(int64_t(1))}},
            "pid",
            {"free", "pid", "tid"},
            "h",
        },
        {
            "host as a number",
            {{"host", NKson::ConvertToKsonString(int64_t(1))}, {"pid", NKson::ConvertToKsonString(int64_t(2))}},
            "host",
            {"host", "pid"},
            "",
        },
        {
            "trace id neither a guid nor a number",
            {{"trace_id", NKson::ConvertToKsonString(TStringBuf("xyz"))}, {"span_id", NKson::ConvertToKsonString(uint64_t(1))},
                {"host", NKson::ConvertToKsonString(TStringBuf("h"))}},
            "trace_id",
            {"span_id", "trace_id"},
            "h",
        },
        {
            "pid out of range",
            {{"pid", NKson::ConvertToKsonString(int64_t(1) << 40)}},
            "pid",
            {"pid"},
            "",
        },
    };
    for (const auto& testCase : cases) {
        NProto::TError proto;
        proto.set_code(3);
        proto.set_message("m");
        for (const auto& [key, value] : testCase.Entries) {
            AddEntry(&proto, key, value);
        }
        // Gives the message an inner error, so that finding none in the result below shows that
        // the exception came before inner errors were read.
        proto.add_inner_errors()->set_code(4);
        TError partial;
        try {
            FromProto(&partial, proto);
            // Records the failure without leaving the test, unlike FAIL(), so the remaining cases
            // still run.
            ADD_FAILURE() << testCase.Name;
        } catch (const TErrorException& ex) {
            EXPECT_EQ(ex.Error().GetCode(), EErrorCode::Generic) << testCase.Name;
            EXPECT_EQ(ex.Error().GetMessage(), Format("Error parsing attribute %Qv", testCase.FailingKey)) << testCase.Name;
            EXPECT_EQ(ex.Error().InnerErrors().size(), 1u) << testCase.Name;
        }
        // Code and message are set before the attributes are processed, so they survive the
        // exception.
        EXPECT_EQ(partial.GetCode(), 3) << testCase.Name;
        EXPECT_EQ(partial.GetMessage(), "m") << testCase.Name;
        EXPECT_EQ(SortedKeys(partial.Attributes()), testCase.KeysLeft) << testCase.Name;
        EXPECT_EQ(partial.GetHost(), testCase.Host) << testCase.Name;
        EXPECT_TRUE(partial.InnerErrors().empty()) << testCase.Name;
    }
}

TEST(TErrorProtoTest, DeepTreesRoundTripInFull)
{
    constexpr int Depth = 40;
    TError chain = TError(EErrorCode::Timeout, "leaf") << TErrorAttribute("depth", Depth);
    // Builds from the leaf outwards: each turn wraps the chain so far in a new node, ending with
    // the root at attribute value 0. With the leaf at 40 that makes 41 errors. The move passes the
    // growing chain on instead of cloning it every turn.
    for (int depth = Depth - 1; depth >= 0; --depth) {
        chain = TError(EErrorCode::Timeout, "node") << TErrorAttribute("depth", depth) << std::move(chain);
    }
    NProto::TError proto;
    ToProto(&proto, chain);
    NProto::TError parsed;
    // Protobuf's default limit on nested messages while parsing is 100, and 41 errors with their
    // attributes stay below it. A much larger Depth would fail here rather than in FromProto.
    ASSERT_TRUE(parsed.ParseFromString(proto.SerializeAsString()));
    TError back;
    FromProto(&back, parsed);

    std::vector<std::pair<int, std::vector<std::pair<TString, TString>>>> expected, actual;
    // Recording the depth along with the pairs compares the shape of the tree as well as its
    // contents.
    TraverseError(chain, [&](const TError& error, int depth) { expected.emplace_back(depth, SortedPairs(error.Attributes())); });
    TraverseError(back, [&](const TError& error, int depth) { actual.emplace_back(depth, SortedPairs(error.Attributes())); });
    EXPECT_EQ(actual.size(), static_cast<size_t>(Depth + 1));
    EXPECT_EQ(actual, expected);
    // The printed text includes origin and datetime, which the attribute pairs above leave out.
    EXPECT_EQ(ToString(back), ToString(chain));
}

////////////////////////////////////////////////////////////////////////////////

} // namespace
} // namespace NZR
