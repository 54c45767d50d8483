/*
 * These tests pin down what becomes of map keys that the target message does not declare. A
 * resolver answers with a mode for the path of such a key: Fail raises an error, Skip drops the
 * value, Keep stores it as binary KSON in the message, and Forward passes the question on to the
 * children. Most tests send KSON text through KsonToProtobuf with a table of answers, then read
 * the bytes back as KSON or compare the error's message and path. The last two drive the writers
 * directly to check lifetimes, buffering and reuse.
 */
#include "interop_test_helpers.h"

#include <zr/zr/core/kson/interop_test/interop.pb.h>
#include <zr/zr/core/kson/protobuf_interop_unknown_fields.h>

#include <map>

namespace NZR::NKson::NTest {
namespace {

////////////////////////////////////////////////////////////////////////////////

const TProtobufMessageType* PointType()
{
    return ReflectProtobufMessageType(TPoint::descriptor());
}

// Answers by path from a table, Fail elsewhere; remembers what it was asked.
struct TTableResolver
{
    // A path missing here is answered with Fail, so a test has to list each position it expects to
    // be asked about.
    std::map<TString, EUnknownKsonFieldsMode> Modes;
    // Held by shared pointer so that the resolver and any copies of it log into the one vector the
    // test still holds.
    std::shared_ptr<std::vector<TString>> Asked = std::make_shared<std::vector<TString>>();

    TUnknownKsonFieldModeResolver Get() const
    {
        // The table is captured by value: Modes must be filled before Get() is called, as later
        // changes do not reach a resolver already handed out.
        return [modes = Modes, asked = Asked](const TString& path) {
            asked->push_back(path);
            auto it = modes.find(path);
            return it == modes.end() ? EUnknownKsonFieldsMode::Fail : it->second;
        };
    }
};

TProtobufWriterOptions WithResolver(TUnknownKsonFieldModeResolver resolver)
{
    TProtobufWriterOptions options;
    options.UnknownKsonFieldModeResolver = std::move(resolver);
    return options;
}

TProtobufWriterOptions WithMode(EUnknownKsonFieldsMode mode)
{
    return WithResolver(TProtobufWriterOptions::CreateConstantUnknownKsonFieldModeResolver(mode));
}

TEST(TUnknownKsonFieldsTest, ModesOfTopLevelKeys)
{
    // Default: Fail.
    auto error = CatchError([&] { KsonToProtobuf("{x=1; extra={u=1}}", PointType()); });
    EXPECT_EQ(error.GetMessage(), "Unknown field \"extra\" at (root)");
    EXPECT_EQ(GetKPath(error), "");
    EXPECT_EQ(error.Attributes().Get<TString>("proto_type", ""), "NZR.NKson.NTest.TPoint");

    // Nested: the position names the enclosing message.
    error = CatchError([&] { KsonToProtobuf("{nested={zz=1}}", ReflectProtobufMessageType(TScalars::descriptor())); });
    EXPECT_EQ(error.GetMessage(), "Unknown field \"zz\" at /nested");
    // The path stops at the enclosing message and leaves out the key zz. Errors below a Forward
    // position differ: there the path includes the key.
    EXPECT_EQ(GetKPath(error), "/nested");

    // 08 01 is x=1 and 10 02 is y=2; the skipped key leaves no bytes between them.
    EXPECT_EQ(Hex(KsonToProtobuf("{x=1; extra={u=1}; y=2}", PointType(), WithMode(EUnknownKsonFieldsMode::Skip))), "08 01 10 02");

    // Keep: field 3005 where the key stands, with the binary KSON of the whole value.
    auto kept = KsonToProtobuf("{x=1; extra={u=1}; y=2}", PointType(), WithMode(EUnknownKsonFieldsMode::Keep));
    // EA BB 01 is the varint 24042 = 3005 * 8 + 2, a length-delimited record. Its 18 bytes (12)
    // hold the key in field 1 (0A 05 and "extra", 7 bytes) and the value in field 2 (12 09 and 9
    // bytes of binary KSON, 11 in all).
    EXPECT_EQ(Hex(kept), "08 01 EA BB 01 12 0A 05 65 78 74 72 61 12 09 7B 01 02 75 3D 02 02 3B 7D 10 02");
    // The record stands between x and y in the bytes, so reading it back restores the key in its
    // old place.
    EXPECT_EQ(ProtobufToKson(kept, PointType()), "{\"x\"=1;\"extra\"={\"u\"=1;};\"y\"=2;}");

    // Under Fail a reserved name is dropped.
    EXPECT_EQ(
        Hex(KsonToProtobuf("{must=1; needed=1; only_one=[1]; old_name=5}", ReflectProtobufMessageType(TOptions::descriptor()))),
        "20 01 18 01 48 01");
}

TEST(TUnknownKsonFieldsTest, ResolverSeesEscapedPaths)
{
    TTableResolver resolver;
    // The path is /a\/b once C++ has read the literal. The slash inside the key is escaped so that
    // it cannot be taken for a step down to a child b.
    resolver.Modes["/a\\/b"] = EUnknownKsonFieldsMode::Skip;
    resolver.Modes["/nested/c"] = EUnknownKsonFieldsMode::Keep;
    auto bytes = KsonToProtobuf(
        "{\"a/b\"=1; nested={c=2}}",
        ReflectProtobufMessageType(TScalars::descriptor()),
        WithResolver(resolver.Get()));
    // The resolver is asked in input order and only about undeclared keys: nested is a field of
    // the message, so /nested itself does not appear.
    EXPECT_EQ(*resolver.Asked, (std::vector<TString>{"/a\\/b", "/nested/c"}));
    EXPECT_EQ(ProtobufToKson(bytes, ReflectProtobufMessageType(TScalars::descriptor())), "{\"nested\"={\"c\"=2;};}");
}

TEST(TUnknownKsonFieldsTest, ForwardDecidesPositionByPosition)
{
    struct TCase
    {
        TStringBuf Kson;
        std::map<TString, EUnknownKsonFieldsMode> Modes;
        TStringBuf Kept;
    };
    // In the first case /extra answers Forward, so u and w are asked about separately; u is kept,
    // w is dropped, and {u=1} remains. List items are asked about by their input index: in [a;b;c]
    // dropping item 0 does not renumber b and c, which are still /extra/1 and /extra/2. An empty
    // map or list has no children to ask about and survives as it is.
    const TCase cases[] = {
        {"{extra={u=1; w=2}}",
            {{"/extra", EUnknownKsonFieldsMode::Forward}, {"/extra/u", EUnknownKsonFieldsMode::Keep}, {"/extra/w", EUnknownKsonFieldsMode::Skip}},
            "{\"extra\"={\"u\"=1;};}"},
        {"{extra={}}", {{"/extra", EUnknownKsonFieldsMode::Forward}}, "{\"extra\"={};}"},
        {"{extra=[]}", {{"/extra", EUnknownKsonFieldsMode::Forward}}, "{\"extra\"=[];}"},
        {"{extra=[a;b;c]}",
            {{"/extra", EUnknownKsonFieldsMode::Forward}, {"/extra/0", EUnknownKsonFieldsMode::Skip}, {"/extra/1", EUnknownKsonFieldsMode::Keep}, {"/extra/2", EUnknownKsonFieldsMode::Keep}},
            "{\"extra\"=[\"b\";\"c\";];}"},
        // Kept whole, attributes and all levels included.
        {"{extra={u=<p=1>{v=[1]}}}",
            {{"/extra", EUnknownKsonFieldsMode::Forward}, {"/extra/u", EUnknownKsonFieldsMode::Keep}},
            "{\"extra\"={\"u\"=<\"p\"=1;>{\"v\"=[1;];};};}"},
        // Attributes at a Forward position are copied without asking.
        {"{extra=<p=1;q=2>{u=1}}",
            {{"/extra", EUnknownKsonFieldsMode::Forward}, {"/extra/u", EUnknownKsonFieldsMode::Keep}},
            "{\"extra\"=<\"p\"=1;\"q\"=2;>{\"u\"=1;};}"},
        {"{extra={a={b=1; c=2}}}",
            {{"/extra", EUnknownKsonFieldsMode::Forward}, {"/extra/a", EUnknownKsonFieldsMode::Forward}, {"/extra/a/c", EUnknownKsonFieldsMode::Keep}, {"/extra/a/b", EUnknownKsonFieldsMode::Skip}},
            "{\"extra\"={\"a\"={\"c\"=2;};};}"},
    };
    for (const auto& testCase : cases) {
        TTableResolver resolver;
        resolver.Modes = testCase.Modes;
        auto bytes = KsonToProtobuf(testCase.Kson, PointType(), WithResolver(resolver.Get()));
        EXPECT_EQ(ProtobufToKson(bytes, PointType()), testCase.Kept) << testCase.Kson;
        // Questions outside the table are failures too: nothing may be asked about attributes or
        // about the inside of a kept value, such as /extra/u/v. The check goes one way only, so a
        // listed path that was never asked about is not reported.
        for (const auto& asked : *resolver.Asked) {
            EXPECT_TRUE(testCase.Modes.contains(asked)) << testCase.Kson << ": " << asked;
        }
    }
}

TEST(TUnknownKsonFieldsTest, ForwardFailures)
{
    struct TCase
    {
        TStringBuf Kson;
        std::map<TString, EUnknownKsonFieldsMode> Modes;
        TStringBuf Message;
        // Path of the refused value itself, while Message names its parent: for {extra={u=1}} the
        // message says "at /extra" and the path is /extra/u. For a list item the index plays the
        // part of the field name.
        TStringBuf KPath;
    };
    const TCase cases[] = {
        // A leaf at a Forward position.
        {"{extra=1}", {{"/extra", EUnknownKsonFieldsMode::Forward}}, "Unknown field \"extra\" at (root)", "/extra"},
        {"{extra=<p=1>2}", {{"/extra", EUnknownKsonFieldsMode::Forward}}, "Unknown field \"extra\" at (root)", "/extra"},
        {"{extra={u=1}}", {{"/extra", EUnknownKsonFieldsMode::Forward}}, "Unknown field \"u\" at /extra", "/extra/u"},
        {"{extra=[a;b]}",
            {{"/extra", EUnknownKsonFieldsMode::Forward}, {"/extra/0", EUnknownKsonFieldsMode::Skip}},
            "Unknown field \"1\" at /extra", "/extra/1"},
        // The key stands unescaped in the message, escaped in the path.
        {"{extra={\"a/b\"=1}}", {{"/extra", EUnknownKsonFieldsMode::Forward}}, "Unknown field \"a/b\" at /extra", "/extra/a\\/b"},
    };
    for (const auto& testCase : cases) {
        TTableResolver resolver;
        resolver.Modes = testCase.Modes;
        auto error = CatchError([&] { KsonToProtobuf(testCase.Kson, PointType(), WithResolver(resolver.Get())); });
        EXPECT_EQ(error.GetMessage(), testCase.Message) << testCase.Kson;
        EXPECT_EQ(GetKPath(error), testCase.KPath) << testCase.Kson;
    }
}

TEST(TUnknownKsonFieldsTest, WriterKeepsItsOwnCopyOfTheOptions)
{
    std::string bytes;
    google::protobuf::io::StringOutputStream output(&bytes);
    std::unique_ptr<IKsonConsumer> writer;
    {
        // The resolver and the options die with this block, before any KSON is parsed, so a writer
        // that only referred to them would read freed objects.
        TTableResolver resolver;
        resolver.Modes["/extra"] = EUnknownKsonFieldsMode::Forward;
        resolver.Modes["/extra/u"] = EUnknownKsonFieldsMode::Keep;
        auto options = WithResolver(resolver.Get());
        writer = CreateProtobufWriter(&output, PointType(), options);
    }
    ParseKsonStringBuffer("{extra={u=1}; x=2}", EKsonType::Node, writer.get());
    // The bytes are read while the writer and the stream are still alive, so the whole message
    // must have arrived by the end of the top-level map.
    EXPECT_EQ(ProtobufToKson(bytes, PointType()), "{\"extra\"={\"u\"=1;};\"x\"=2;}");

    // Nothing reaches the stream until the top-level map ends.
    std::string unfinished;
    google::protobuf::io::StringOutputStream unfinishedOutput(&unfinished);
    auto unfinishedWriter = CreateProtobufWriter(&unfinishedOutput, PointType());
    unfinishedWriter->OnBeginMap();
    unfinishedWriter->OnKeyedItem("x");
    unfinishedWriter->OnInt64Scalar(1);
    // Destroying the writer with the map still open must discard x=1 rather than write out half a
    // message.
    unfinishedWriter.reset();
    EXPECT_TRUE(unfinished.empty());
}

TEST(TUnknownKsonFieldsTest, ForwardingWriterOnItsOwn)
{
    TString kept;
    TStringOutput output(kept);
    TBufferedBinaryKsonWriter ksonWriter(&output, EKsonType::Node, /*enableRaw*/ true);
    auto resolver = TProtobufWriterOptions::CreateConstantUnknownKsonFieldModeResolver(EUnknownKsonFieldsMode::Keep);
    // Used without a protobuf writer around it, this object needs its caller to do the steps in
    // the loop below for each value: set the path, reset the mode, feed the value, flush.
    TForwardingUnknownKsonFieldValueWriter writer(ksonWriter, resolver);

    // The second round checks that no state of the first value leaks into the next one written by
    // the same object.
    for (int round = 0; round < 2; ++round) {
        kept.clear();
        writer.MutableKPathStack() = {};
        writer.MutableKPathStack().Push(TString("key"));
        writer.ResetMode();
        ParseKsonStringBuffer("{a=[1;2]; b=<x=y>#}", EKsonType::Node, &writer);
        // The binary writer underneath is buffered, so kept may be read only after the flush.
        writer.Flush();
        TString text;
        TStringOutput textOutput(text);
        TKsonWriter textWriter(&textOutput, EKsonFormat::Text);
        ParseKsonStringBuffer(kept, EKsonType::Node, &textWriter);
        // Only the value comes out: "key" was pushed on the path alone and is not part of the
        // output.
        EXPECT_EQ(text, "{\"a\"=[1;2;];\"b\"=<\"x\"=\"y\";>#;}");
    }

    // A raw piece that is not KSON does not reach the binary writer.
    writer.MutableKPathStack() = {};
    writer.MutableKPathStack().Push(TString("key"));
    writer.ResetMode();
    writer.OnBeginMap();
    writer.OnKeyedItem("a");
    EXPECT_THROW(writer.OnRaw("[1;", EKsonType::Node), TErrorException);
}

////////////////////////////////////////////////////////////////////////////////

} // namespace
} // namespace NZR::NKson::NTest
