/*
 * Feeds sequences of events to the binary, text and pretty KSON writers and compares the exact
 * bytes, or the exact error text, that come out. Make builds one of the writers over a string, and
 * Write runs a callback of events against that writer's consumer and returns what was collected.
 * The callbacks given to Write open the stream first and close it last; the error cases use Make
 * directly because they stop at the first refused event. The tests at the end check string quoting
 * and the wording of input errors without a writer.
 */
#include "writer.h"

#include "detail/cescape.h"

#include <library/cpp/kson_pull/exceptions.h>

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <functional>

using namespace NKsonPull;

namespace {

enum class EKind
{
    Binary,
    Text,
    Pretty,
};

// The string must outlive the returned writer, whose stream refers to it. The pretty indent is
// fixed at 4, and the expected strings below count on that. Each enumerator returns from the
// switch; a new EKind needs its own case, since running on to the end of the function is undefined
// behaviour.
TWriter Make(EKind kind, TString* out, EStreamType mode, size_t bufferSize = 1024)
{
    auto stream = NOutput::FromString(out, bufferSize);
    switch (kind) {
        case EKind::Binary:
            return MakeBinaryWriter(std::move(stream), mode);
        case EKind::Text:
            return NKsonPull::NDetail::make_writer<NKsonPull::NDetail::TTextWriterImpl>(std::move(stream), mode);
        case EKind::Pretty:
            return MakePrettyTextWriter(std::move(stream), mode, 4);
    }
    __builtin_unreachable();
}

// The string is declared before the writer, so it is destroyed after it. A small bufferSize only
// changes how the bytes are cut up on their way into the string, which BufferSizesGiveTheSameBytes
// relies on.
TString Write(EKind kind, EStreamType mode, const std::function<void(IConsumer&)>& events, size_t bufferSize = 1024)
{
    TString out;
    auto writer = Make(kind, &out, mode, bufferSize);
    events(writer.GetConsumer());
    return out;
}

// Holds a scalar, a nested list and two entries, so that separators, both kinds of bracket and a
// second level of indentation all occur in one value.
void WorkedMap(IConsumer& c)
{
    c.OnBeginStream();
    c.OnBeginMap();
    c.OnKey("a");
    c.OnScalarInt64(1);
    c.OnKey("b");
    c.OnBeginList();
    c.OnScalarBoolean(true);
    c.OnScalarString("x");
    c.OnEndList();
    c.OnEndMap();
    c.OnEndStream();
}

} // namespace

TEST(TWriter, WorkedLayouts)
{
    EXPECT_EQ(Write(EKind::Text, EStreamType::Node, WorkedMap), R"({"a" = 1; "b" = [%true; "x"]})");
    EXPECT_EQ(Write(EKind::Pretty, EStreamType::Node, WorkedMap),
        "{\n    \"a\" = 1;\n    \"b\" = [\n        %true;\n        \"x\"\n    ]\n}");
    // A string is the byte 01, its length as a zigzag varint, then its bytes: "a" has length 1,
    // which zigzag doubles to 2, giving 01 02 61. The integer 1 becomes 02 02 in the same way, and
    // true is the single byte 05.
    EXPECT_EQ(Write(EKind::Binary, EStreamType::Node, WorkedMap),
        TStringBuf("\x7B\x01\x02\x61\x3D\x02\x02\x3B\x01\x02\x62\x3D\x5B\x05\x3B\x01\x02\x78\x5D\x7D", 20));
}

TEST(TWriter, Fragments)
{
    const auto items = [](IConsumer& c) {
        c.OnBeginStream();
        c.OnScalarInt64(1);
        c.OnBeginList();
        c.OnScalarInt64(2);
        c.OnScalarUInt64(3);
        c.OnEndList();
        c.OnScalarString("x");
        c.OnEndStream();
    };
    // At the top level of a fragment the text form ends each item with a semicolon and a newline,
    // the last one too. Inside the list the semicolon only separates, and the suffix u marks the
    // unsigned 3.
    EXPECT_EQ(Write(EKind::Text, EStreamType::ListFragment, items), "1;\n[2; 3u];\n\"x\";\n");
    // The binary form expected here has semicolons between items and none after the last. Signed 2
    // is zigzagged to 04, while unsigned 3 stays 03.
    EXPECT_EQ(Write(EKind::Binary, EStreamType::ListFragment, items),
        TStringBuf("\x02\x02;[\x02\x04;\x06\x03];\x01\x02x"));
    // Top-level entries of a map fragment are not indented and end with a semicolon; the nested
    // map indents by one level and leaves its last entry bare.
    EXPECT_EQ(Write(EKind::Pretty, EStreamType::MapFragment,
                  [](IConsumer& c) {
                      c.OnBeginStream();
                      c.OnKey("a");
                      c.OnScalarInt64(1);
                      c.OnKey("b");
                      c.OnBeginMap();
                      c.OnKey("c");
                      c.OnScalarBoolean(true);
                      c.OnEndMap();
                      c.OnEndStream();
                  }),
        "\"a\" = 1;\n\"b\" = {\n    \"c\" = %true\n};\n");
    // Separators belong to items, so a fragment without items produces no bytes in any of the
    // three forms.
    for (auto kind : {EKind::Binary, EKind::Text, EKind::Pretty}) {
        EXPECT_EQ(Write(kind, EStreamType::ListFragment, [](IConsumer& c) {
            c.OnBeginStream();
            c.OnEndStream();
        }),
            "");
    }
}

TEST(TWriter, EmptyCollectionsAttributesAndScalars)
{
    const auto emptyList = [](IConsumer& c) {
        c.OnBeginStream();
        c.OnBeginList();
        c.OnEndList();
        c.OnEndStream();
    };
    // The pretty form breaks and indents the line after the opening bracket even when no item
    // follows, which leaves a line of four spaces.
    EXPECT_EQ(Write(EKind::Pretty, EStreamType::Node, emptyList), "[\n    \n]");
    EXPECT_EQ(Write(EKind::Text, EStreamType::Node, emptyList), "[]");
    EXPECT_EQ(Write(EKind::Binary, EStreamType::Node, emptyList), "[]");
    EXPECT_EQ(Write(EKind::Pretty, EStreamType::Node,
                  [](IConsumer& c) {
                      c.OnBeginStream();
                      c.OnScalarString("s");
                      c.OnEndStream();
                  }),
        "\"s\"");
    // Attributes and the value they belong to form one list item, so no separator stands between
    // the closing angle bracket and the inner list.
    EXPECT_EQ(Write(EKind::Text, EStreamType::Node,
                  [](IConsumer& c) {
                      c.OnBeginStream();
                      c.OnBeginList();
                      c.OnBeginAttributes();
                      c.OnKey("x");
                      c.OnEntity();
                      c.OnEndAttributes();
                      c.OnBeginList();
                      c.OnScalarFloat64(1.0);
                      c.OnEndList();
                      c.OnEndList();
                      c.OnEndStream();
                  }),
        R"([<"x" = #>[1.0000000000000000]])");

    // Finite values are printed with 17 significant digits and always with a decimal point, which
    // keeps them apart from integers. 1e16 uses up all 17 digits before the point and so ends in a
    // bare point, while 1e100 switches to exponent form.
    const struct
    {
        double Value;
        TStringBuf Text;
    } doubles[] = {{NAN, "%nan"}, {INFINITY, "%inf"}, {-INFINITY, "%-inf"}, {-0.0, "-0.0000000000000000"},
        {1e16, "10000000000000000."}, {0.1, "0.10000000000000001"}, {1e100, "1.0000000000000000e+100"}};
    for (const auto& d : doubles) {
        const auto one = [&](IConsumer& c) {
            c.OnBeginStream();
            c.OnScalarFloat64(d.Value);
            c.OnEndStream();
        };
        EXPECT_EQ(Write(EKind::Text, EStreamType::Node, one), d.Text);
        double back;
        const TString binary = Write(EKind::Binary, EStreamType::Node, one);
        // One marker byte plus the eight bytes of the double. This has to be an ASSERT, because
        // the copy below reads all nine bytes.
        ASSERT_EQ(binary.size(), 9u);
        std::memcpy(&back, binary.data() + 1, 8);
        // Only the sign is compared: NaN is not equal to itself, and -0.0 equals 0.0, so a plain
        // comparison would fail for the first and miss a lost sign in the second.
        EXPECT_EQ(std::signbit(back), std::signbit(d.Value));
    }
    // Signed values are zigzagged, so -1 becomes 1 and 1 becomes 2. Unsigned 300 is a plain
    // varint: its low seven bits are 2C, which with the continuation bit give AC, and the
    // remaining bits give 02.
    const struct
    {
        std::function<void(IConsumer&)> Value;
        TStringBuf Bytes;
    } binaries[] = {
        {[](IConsumer& c) { c.OnScalarInt64(-1); }, "\x02\x01"},
        {[](IConsumer& c) { c.OnScalarInt64(1); }, "\x02\x02"},
        {[](IConsumer& c) { c.OnScalarUInt64(300); }, "\x06\xAC\x02"},
        {[](IConsumer& c) { c.OnEntity(); }, "#"},
        {[](IConsumer& c) { c.OnScalarBoolean(false); }, "\x04"},
    };
    for (const auto& b : binaries) {
        EXPECT_EQ(Write(EKind::Binary, EStreamType::Node,
                      [&](IConsumer& c) {
                          c.OnBeginStream();
                          b.Value(c);
                          c.OnEndStream();
                      }),
            b.Bytes);
    }
    // A key of 200 bytes needs a length of two bytes: zigzag makes it 400, whose low seven bits
    // with the continuation bit are 90, and 400 >> 7 is 3.
    const TString key = Write(EKind::Binary, EStreamType::Node, [](IConsumer& c) {
        c.OnBeginStream();
        c.OnBeginMap();
        c.OnKey(TString(200, 'k'));
        c.OnEntity();
        c.OnEndMap();
        c.OnEndStream();
    });
    EXPECT_EQ(key.substr(0, 4), "{\x01\x90\x03");
}

TEST(TWriter, ShapeErrors)
{
    const struct
    {
        EKind Kind;
        EStreamType Mode;
        std::function<void(IConsumer&)> Events;
        const char* Error;
    } cases[] = {
        {EKind::Text, EStreamType::Node,
            [](IConsumer& c) {
                c.OnBeginStream();
                c.OnScalarInt64(1);
                c.OnBeginList();
            },
            "Invalid KSON at offset 4: Expected end_stream, got BeginList"},
        {EKind::Pretty, EStreamType::Node,
            [](IConsumer& c) {
                c.OnBeginStream();
                c.OnScalarInt64(1);
                c.OnBeginList();
            },
            "Invalid KSON at offset 4: Expected end_stream, got BeginList"},
        {EKind::Binary, EStreamType::Node,
            [](IConsumer& c) {
                c.OnBeginStream();
                c.OnScalarInt64(1);
                c.OnBeginList();
            },
            "Invalid KSON at offset 4: Expected end_stream, got BeginList"},
        {EKind::Text, EStreamType::Node,
            [](IConsumer& c) {
                c.OnBeginStream();
                c.OnEndStream();
            },
            "Invalid KSON at offset 0: Unexpected event EndStream (in value_*)"},
        {EKind::Text, EStreamType::Node,
            [](IConsumer& c) {
                c.OnBeginStream();
                c.OnBeginAttributes();
                // A closing event is reported by the opener it needs: OnEndMap looks for BeginMap,
                // but the innermost open event is BeginAttributes.
                c.OnEndMap();
            },
            "Invalid KSON at offset 1: Unpaired events: expected BeginMap, got BeginAttributes"},
        {EKind::Text, EStreamType::Node,
            [](IConsumer& c) {
                c.OnBeginStream();
                c.OnKey("k");
            },
            "Invalid KSON at offset 0: Unexpected event Key (in value_*)"},
        {EKind::Text, EStreamType::Node,
            [](IConsumer& c) {
                c.OnBeginStream();
                c.OnBeginMap();
                c.OnScalarInt64(1);
            },
            "Invalid KSON at offset 1: Unexpected event Scalar in maybe_key"},
        {EKind::Text, EStreamType::Node, [](IConsumer& c) { c.OnScalarInt64(1); },
            "Invalid KSON at offset 0: Expected begin_stream, got Scalar"},
        {EKind::Text, EStreamType::Node,
            [](IConsumer& c) {
                c.OnBeginStream();
                c.OnScalarInt64(1);
                c.OnEndStream();
                c.OnBeginList();
            },
            "Invalid KSON at offset 1: Attempted write past stream end"},
    };
    for (const auto& c : cases) {
        TString out;
        auto writer = Make(c.Kind, &out, c.Mode);
        // The last event of each row is the one its message names. Reaching ADD_FAILURE means that
        // the writer accepted it; an exception of another type is not caught here and fails the
        // test as well.
        try {
            c.Events(writer.GetConsumer());
            ADD_FAILURE() << c.Error;
        } catch (const NException::TBadOutput& e) {
            EXPECT_STREQ(e.what(), c.Error);
        }
    }
}

TEST(TWriter, BufferSizesGiveTheSameBytes)
{
    const TString big(5000, 'b');
    const auto events = [&](IConsumer& c) {
        c.OnBeginStream();
        c.OnBeginList();
        c.OnScalarString(big);
        c.OnScalarString("tail \"quoted\"\n");
        c.OnEndList();
        c.OnEndStream();
    };
    for (auto kind : {EKind::Binary, EKind::Pretty}) {
        const TString reference = Write(kind, EStreamType::Node, events, 1024);
        // The smallest sizes split tokens and escapes across buffers, 5003 lies close to the
        // length of the long string, and 100000 holds the whole output at once. Only agreement
        // with the 1024-byte run is checked, not the content.
        for (size_t size : {1, 2, 7, 64, 5003, 100000}) {
            EXPECT_EQ(Write(kind, EStreamType::Node, events, size), reference) << size;
        }
    }
}

TEST(TCEscape, LookAhead)
{
    // The form of an escape depends on the next character, which must not be read as part of it.
    // Zero before "a" can be \0, but before "1" it needs all three octal digits, \0001. Byte 1B
    // before "F" is written in octal, because a hex escape would swallow the F; before "z" the hex
    // form will do. The input literals are split for the same reason, and those with a zero byte
    // carry an explicit length.
    const struct
    {
        TStringBuf Input;
        TStringBuf Quoted;
    } cases[] = {
        {TStringBuf("\0a", 2), "\"\\0a\""},
        {TStringBuf("\0"
                    "1",
             2),
            "\"\\0001\""},
        {"\x1b"
         "F",
            "\"\\033F\""},
        {"\x1bz", "\"\\x1Bz\""},
        {"\x1b", "\"\\x1B\""},
        {"\xE9\x7F", "\"\xE9\x7F\""},
        {"a\"b\\", "\"a\\\"b\\\\\""},
        {"\r\n\t", "\"\\r\\n\\t\""},
        {"", "\"\""},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(NKsonPull::NDetail::NCEscape::quote(c.Input), c.Quoted);
    }
}

TEST(TBadStream, Texts)
{
    // Without a position the "at ..." part is left out. Nothing() as the offset selects the line
    // and column wording.
    EXPECT_STREQ(NException::TBadInput("m", TPositionInfo()).what(), "Invalid KSON: m");
    EXPECT_STREQ(NException::TBadInput("m", TPositionInfo(12)).what(), "Invalid KSON at offset 12: m");
    EXPECT_STREQ(NException::TBadInput("m", TPositionInfo(Nothing(), 3, 4)).what(), "Invalid KSON at line 3, column 4: m");
}
