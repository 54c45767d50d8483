/*
 * Checks the KSON writers by playing event sequences into them and comparing the bytes that come
 * out with fixed texts, with independently computed references, or with another writer's output.
 * Most cases are a callback that emits events to a consumer, so one case can be run in several
 * formats and through both the stream writer and the buffered binary writer. Writers hold back
 * bytes, so output is read after a flush or after the writer is destroyed. A small-block output
 * exposes how the buffered writer uses lent memory, and seeded random documents close the loop by
 * parsing written output back.
 */
#include "writer.h"
#include "parser.h"

#include <zr/zr/core/misc/error.h>
#include <zr/zr/core/ktree/attributes.h>

#include <util/stream/str.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstring>
#include <functional>
#include <limits>
#include <random>
#include <vector>

namespace NZR::NKson {
namespace {

////////////////////////////////////////////////////////////////////////////////

using TProducer = std::function<void(IKsonConsumer*)>;

// Raw pieces are off by default here, so OnRaw goes through the parser unless a test asks for
// copying. WriteBuffered has the opposite default.
TString WriteText(const TProducer& producer, EKsonFormat format, EKsonType type = EKsonType::Node, bool enableRaw = false)
{
    TStringStream stream;
    TKsonWriter writer(&stream, format, type, enableRaw);
    producer(&writer);
    // The writer is still alive when the stream is read, so what it holds must be pushed out
    // first.
    writer.Flush();
    return stream.Str();
}

// Has no explicit flush: the writer's destructor has to hand over the remaining bytes, which makes
// every caller a check of that too.
TString WriteBuffered(const TProducer& producer, EKsonType type = EKsonType::Node, bool enableRaw = true)
{
    TStringStream stream;
    {
        // The inner scope ends the writer before stream.Str() is taken. Reading the stream inside
        // it could miss bytes still sitting in the block the writer has borrowed.
        TBufferedBinaryKsonWriter writer(&stream, type, enableRaw);
        producer(&writer);
    }
    return stream.Str();
}

// {a: 1, b: [2u, "x\nw", #], c: <p=%true>1.0, e: {}, f: []}
void SampleMap(IKsonConsumer* consumer, bool withAttributes)
{
    consumer->OnBeginMap();
    consumer->OnKeyedItem("a");
    consumer->OnInt64Scalar(1);
    consumer->OnKeyedItem("b");
    consumer->OnBeginList();
    consumer->OnListItem();
    consumer->OnUint64Scalar(2);
    consumer->OnListItem();
    // The newline inside the string forces an escape in the text formats, so the expected text has
    // a backslash and an n rather than a line break.
    consumer->OnStringScalar("x\nw");
    consumer->OnListItem();
    consumer->OnEntity();
    consumer->OnEndList();
    consumer->OnKeyedItem("c");
    // Attributes come after the key and before the value they belong to. The value that follows
    // must still be treated as the value of "c", with one separator after it.
    if (withAttributes) {
        consumer->OnBeginAttributes();
        consumer->OnKeyedItem("p");
        consumer->OnBooleanScalar(true);
        consumer->OnEndAttributes();
    }
    consumer->OnDoubleScalar(1.0);
    consumer->OnKeyedItem("e");
    // The empty map and the empty list make sure that the pretty form keeps both brackets on one
    // line, while filled collections are broken into lines.
    consumer->OnBeginMap();
    consumer->OnEndMap();
    consumer->OnKeyedItem("f");
    consumer->OnBeginList();
    consumer->OnEndList();
    consumer->OnEndMap();
}

// The items 1 and [2] of a list fragment.
void SampleListFragment(IKsonConsumer* consumer)
{
    // There is no OnBeginList around these items: the writer has to be created with the list
    // fragment type to treat them as items and end each with a separator.
    consumer->OnListItem();
    consumer->OnInt64Scalar(1);
    consumer->OnListItem();
    consumer->OnBeginList();
    consumer->OnListItem();
    consumer->OnInt64Scalar(2);
    consumer->OnEndList();
}

// Fixes the layout rules of each format. In text, items inside a collection end with ";" alone,
// while items at the top of a fragment end with ";" and a newline; binary adds no newline in
// either place. A single node at the top gets no separator at all.
TEST(TKsonWriterTest, Documents)
{
    struct TCase
    {
        TString Name;
        TProducer Producer;
        EKsonFormat Format;
        EKsonType Type;
        TStringBuf Expected;
    };
    // The binary expectations can be read by hand: \x02 starts a signed integer and \x01 a string,
    // and both the integer and the string length are zigzag varints. So the integer 1 is \x02\x02
    // and "x" is \x01\x02x, the length 1 being stored as 2.
    TCase cases[] = {
        {"text map", [](auto* c) { SampleMap(c, true); }, EKsonFormat::Text, EKsonType::Node,
            "{\"a\"=1;\"b\"=[2u;\"x\\nw\";#;];\"c\"=<\"p\"=%true;>1.;\"e\"={};\"f\"=[];}"},
        {"pretty map", [](auto* c) { SampleMap(c, false); }, EKsonFormat::Pretty, EKsonType::Node,
            "{\n"
            "    \"a\" = 1;\n"
            "    \"b\" = [\n"
            "        2u;\n"
            "        \"x\\nw\";\n"
            "        #;\n"
            "    ];\n"
            "    \"c\" = 1.;\n"
            "    \"e\" = {};\n"
            "    \"f\" = [];\n"
            "}"},
        {"pretty map with attributes", [](auto* c) { SampleMap(c, true); }, EKsonFormat::Pretty, EKsonType::Node,
            "{\n"
            "    \"a\" = 1;\n"
            "    \"b\" = [\n"
            "        2u;\n"
            "        \"x\\nw\";\n"
            "        #;\n"
            "    ];\n"
            "    \"c\" = <\n"
            "        \"p\" = %true;\n"
            "    > 1.;\n"
            "    \"e\" = {};\n"
            "    \"f\" = [];\n"
            "}"},
        {"text list fragment", SampleListFragment, EKsonFormat::Text, EKsonType::ListFragment, "1;\n[2;];\n"},
        {"pretty list fragment", SampleListFragment, EKsonFormat::Pretty, EKsonType::ListFragment, "1;\n[\n    2;\n];\n"},
        {"binary list fragment", [](auto* c) { c->OnListItem(); c->OnInt64Scalar(1); c->OnListItem(); c->OnStringScalar("x"); },
            EKsonFormat::Binary, EKsonType::ListFragment, "\x02\x02;\x01\x02x;"},
        {"text map fragment", [](auto* c) { c->OnKeyedItem("a"); c->OnInt64Scalar(1); }, EKsonFormat::Text, EKsonType::MapFragment, "\"a\"=1;\n"},
        {"pretty map fragment", [](auto* c) { c->OnKeyedItem("a"); c->OnInt64Scalar(1); }, EKsonFormat::Pretty, EKsonType::MapFragment, "\"a\" = 1;\n"},
        {"binary map", [](auto* c) { c->OnBeginMap(); c->OnKeyedItem("a"); c->OnInt64Scalar(1); c->OnEndMap(); },
            EKsonFormat::Binary, EKsonType::Node, "\x7B\x01\x02\x61\x3D\x02\x02\x3B\x7D"},
        {"empty attributes in pretty", [](auto* c) { c->OnBeginAttributes(); c->OnEndAttributes(); c->OnEntity(); },
            EKsonFormat::Pretty, EKsonType::Node, "<> #"},
        {"empty attributes in text", [](auto* c) { c->OnBeginAttributes(); c->OnEndAttributes(); c->OnEntity(); },
            EKsonFormat::Text, EKsonType::Node, "<>#"},
        {"top-level int", [](auto* c) { c->OnInt64Scalar(5); }, EKsonFormat::Text, EKsonType::Node, "5"},
        {"top-level string", [](auto* c) { c->OnStringScalar("a"); }, EKsonFormat::Pretty, EKsonType::Node, "\"a\""},
        {"empty list pretty", [](auto* c) { c->OnBeginList(); c->OnEndList(); }, EKsonFormat::Pretty, EKsonType::Node, "[]"},
        {"empty map pretty", [](auto* c) { c->OnBeginMap(); c->OnEndMap(); }, EKsonFormat::Pretty, EKsonType::Node, "{}"},
        {"empty map binary", [](auto* c) { c->OnBeginMap(); c->OnEndMap(); }, EKsonFormat::Binary, EKsonType::Node, "{}"},
        {"text list of scalars",
            [](auto* c) {
                c->OnBeginList();
                for (bool value : {true, false}) {
                    c->OnListItem();
                    c->OnBooleanScalar(value);
                }
                c->OnListItem();
                c->OnEntity();
                c->OnListItem();
                // An empty string must still produce its two quotes; otherwise the item would
                // vanish and leave a bare separator.
                c->OnStringScalar("");
                c->OnEndList();
            },
            EKsonFormat::Text, EKsonType::Node, "[%true;%false;#;\"\";]"},
    };
    for (const auto& testCase : cases) {
        EXPECT_EQ(WriteText(testCase.Producer, testCase.Format, testCase.Type), testCase.Expected) << testCase.Name;
    }
}

// A lone scalar has no layout, so the pretty form must equal the text form, and the two binary
// writers must agree byte for byte.
TEST(TKsonWriterTest, Scalars)
{
    struct TCase
    {
        TProducer Producer;
        TStringBuf Text;
        // Left empty when the bytes are not to be compared. NaN uses this, as it has many bit
        // patterns.
        TStringBuf Binary;
    };
    auto nan = std::numeric_limits<double>::quiet_NaN();
    auto inf = std::numeric_limits<double>::infinity();
    // Expectations that contain zero bytes are given with an explicit length, since a view built
    // from a plain literal would stop at the first zero. Worked example: -300 becomes 599 in
    // zigzag form; its low seven bits are 0x57, stored with the continuation bit as 0xD7, and 599
    // >> 7 leaves 4, hence \xD7\x04.
    TCase cases[] = {
        {[](auto* c) { c->OnInt64Scalar(0); }, "0", TStringBuf("\x02\x00", 2)},
        {[](auto* c) { c->OnInt64Scalar(-300); }, "-300", "\x02\xD7\x04"},
        {[](auto* c) { c->OnInt64Scalar(std::numeric_limits<int64_t>::min()); }, "-9223372036854775808",
            "\x02\xFF\xFF\xFF\xFF\xFF\xFF\xFF\xFF\xFF\x01"},
        {[](auto* c) { c->OnUint64Scalar(std::numeric_limits<uint64_t>::max()); }, "18446744073709551615u",
            "\x06\xFF\xFF\xFF\xFF\xFF\xFF\xFF\xFF\xFF\x01"},
        {[](auto* c) { c->OnUint64Scalar(0); }, "0u", TStringBuf("\x06\x00", 2)},
        {[](auto* c) { c->OnDoubleScalar(1.0); }, "1.", TStringBuf("\x03\x00\x00\x00\x00\x00\x00\xF0\x3F", 9)},
        {[nan](auto* c) { c->OnDoubleScalar(nan); }, "%nan", {}},
        {[inf](auto* c) { c->OnDoubleScalar(inf); }, "%inf", TStringBuf("\x03\x00\x00\x00\x00\x00\x00\xF0\x7F", 9)},
        {[inf](auto* c) { c->OnDoubleScalar(-inf); }, "%-inf", TStringBuf("\x03\x00\x00\x00\x00\x00\x00\xF0\xFF", 9)},
        {[](auto* c) { c->OnBooleanScalar(true); }, "%true", "\x05"},
        {[](auto* c) { c->OnBooleanScalar(false); }, "%false", "\x04"},
        {[](auto* c) { c->OnEntity(); }, "#", "#"},
        {[](auto* c) { c->OnStringScalar(""); }, "\"\"", TStringBuf("\x01\x00", 2)},
        {[](auto* c) { c->OnStringScalar("xyz"); }, "\"xyz\"", "\x01\x06xyz"},
    };
    for (const auto& testCase : cases) {
        EXPECT_EQ(WriteText(testCase.Producer, EKsonFormat::Text), testCase.Text);
        EXPECT_EQ(WriteText(testCase.Producer, EKsonFormat::Pretty), testCase.Text);
        // An empty expectation means skip, not that the writer should produce nothing.
        if (!testCase.Binary.empty()) {
            EXPECT_EQ(WriteText(testCase.Producer, EKsonFormat::Binary), testCase.Binary) << testCase.Text;
            EXPECT_EQ(WriteBuffered(testCase.Producer), testCase.Binary) << testCase.Text;
        }
    }
}

// The reference is std::to_chars, so the test does not depend on the writer's own digit code. Each
// value is written alone and as a list item, because the two may be formatted by different paths.
TEST(TKsonWriterTest, IntegerTextAtEveryDigitCount)
{
    // Every digit count, at both of its ends and next to them, with and without a sign,
    // and a spread of values of every magnitude.
    std::vector<uint64_t> values = {0, std::numeric_limits<uint64_t>::max(), std::numeric_limits<uint64_t>::max() - 1};
    uint64_t power = 1;
    for (int exponent = 0; exponent < 20; ++exponent) {
        // For power 100 this gives 99, 100, 101, 199 and 999, that is, both sides of a change in
        // length and the largest number of that length. At 10^19 the last two expressions wrap
        // modulo 2^64, which does no harm, as the expected text is computed from the wrapped
        // value.
        for (uint64_t value : {power - 1, power, power + 1, 2 * power - 1, 9 * power + (power - 1)}) {
            values.push_back(value);
        }
        // 10^19 is the largest power of ten that fits in 64 bits, so the multiplication stops
        // there.
        if (exponent < 19) {
            power *= 10;
        }
    }
    std::mt19937_64 rng(42);
    for (int index = 0; index < 2000; ++index) {
        // A plain random 64-bit number nearly always has 19 or 20 digits. Shifting by 0 to 63 bits
        // spreads the values over all lengths. The fixed seed keeps failures repeatable.
        values.push_back(rng() >> (rng() % 64));
    }
    for (uint64_t value : values) {
        char expected[32];
        // std::to_chars writes no terminating zero, so the end pointer it returns is what bounds
        // the text, here after adding the unsigned suffix. The longest case is 20 digits and the
        // suffix, well within the buffer.
        char* end = std::to_chars(expected, expected + sizeof(expected), value).ptr;
        *end++ = 'u';
        ASSERT_EQ(WriteText([&](auto* c) { c->OnUint64Scalar(value); }, EKsonFormat::Text), TStringBuf(expected, end))
            << value;
        ASSERT_EQ(WriteText([&](auto* c) { c->OnBeginList(); c->OnListItem(); c->OnUint64Scalar(value); c->OnEndList(); }, EKsonFormat::Text),
            "[" + TString(expected, end) + ";]")
            << value;

        // Values above the signed maximum turn negative here, so the same list also supplies large
        // negative numbers.
        auto signedValue = static_cast<int64_t>(value);
        // The smallest signed value has no positive counterpart and negating it would overflow, so
        // 0 stands in for its negation.
        for (int64_t item : {signedValue, signedValue == std::numeric_limits<int64_t>::min() ? 0 : -signedValue}) {
            end = std::to_chars(expected, expected + sizeof(expected), item).ptr;
            const TString text(expected, end);
            ASSERT_EQ(WriteText([&](auto* c) { c->OnInt64Scalar(item); }, EKsonFormat::Text), text) << item;
            // Items of a collection end with ";" (short ones take their own path).
            ASSERT_EQ(WriteText([&](auto* c) { c->OnBeginList(); c->OnListItem(); c->OnInt64Scalar(item); c->OnEndList(); }, EKsonFormat::Text),
                "[" + text + ";]")
                << item;
            ASSERT_EQ(WriteText([&](auto* c) { c->OnBeginList(); c->OnListItem(); c->OnInt64Scalar(item); c->OnEndList(); }, EKsonFormat::Pretty),
                "[\n    " + text + ";\n]")
                << item;
        }
    }
}

// Short integer items are made by pairs of digits for each digit count: every one of them.
TEST(TKsonWriterTest, EveryShortIntegerItem)
{
    // The range holds 2,000,001 values, from one to seven digits and with both signs, so each
    // two-digit group is met in each position of numbers up to six digits.
    constexpr int64_t Limit = 1000000;
    TString expected = "[";
    for (int64_t value = -Limit; value <= Limit; ++value) {
        char digits[32];
        expected.append(digits, std::to_chars(digits, digits + sizeof(digits), value).ptr);
        expected.append(';');
    }
    expected.append(']');
    // All values go into one list, so the whole range needs a single writer and a single
    // comparison.
    const TString text = WriteText([&](auto* c) {
        c->OnBeginList();
        for (int64_t value = -Limit; value <= Limit; ++value) {
            c->OnListItem();
            c->OnInt64Scalar(value);
        }
        c->OnEndList();
    },
        EKsonFormat::Text);
    // This has to stop the test on failure: the std::mismatch below is bounded by the first range
    // alone and would read past the end of a shorter expected text.
    ASSERT_EQ(text.size(), expected.size());
    // The first difference, not two megabytes of text.
    const auto mismatch = std::mismatch(text.begin(), text.end(), expected.begin());
    // On failure, shows up to 16 characters before the first difference and 16 from it on. The
    // start is clamped to 0 for a difference near the beginning.
    EXPECT_EQ(mismatch.first, text.end()) << expected.substr(std::max<ptrdiff_t>(0, mismatch.second - expected.begin() - 16), 32);
}

TEST(TKsonWriterTest, DoubleText)
{
    struct TCase
    {
        double Value;
        TStringBuf Text;
    };
    // The cases sit on both sides of the switch to an exponent: 1e20 is written out and 1e21 is
    // not, 1e-10 is written out and 1e-11 is not. The trailing point of "1." sets a double apart
    // from the integer 1, and the sign of -0.0 must survive.
    TCase cases[] = {
        {1.0, "1."},
        {0.0, "0."},
        {-0.0, "-0."},
        {100.0, "100."},
        {1e20, "100000000000000000000."},
        {1e21, "1e+21"},
        {0.5, "0.5"},
        {1e-10, "0.0000000001"},
        {1e-11, "1e-11"},
        {3e-05, "0.00003"},
        {1.0 / 3, "0.3333333333333333"},
        {9007199254740992.0, "9007199254740992."},
        {std::numeric_limits<double>::max(), "1.7976931348623157e+308"},
        {std::numeric_limits<double>::denorm_min(), "5e-324"},
        {-1.5e300, "-1.5e+300"},
    };
    for (const auto& testCase : cases) {
        EXPECT_EQ(WriteText([&](auto* c) { c->OnDoubleScalar(testCase.Value); }, EKsonFormat::Text), testCase.Text);
    }
}

// The text of a finite double from std::to_chars' shortest scientific digits: without an
// exponent for a decimal exponent from -10 to 20 ("." added to an integral text),
// otherwise d[.ddd]e(+|-)xx.
TString ExpectedDoubleText(double value)
{
    // Works only for finite values, because the text of an infinity or NaN has no exponent part
    // for the code below to find.
    char scientific[64];
    char* end = std::to_chars(scientific, scientific + sizeof(scientific), value, std::chars_format::scientific).ptr;
    TStringBuf text(scientific, end);
    TString sign;
    if (text.StartsWith('-')) {
        sign = "-";
        text.Skip(1);
    }
    const size_t e = text.find('e');
    TString digits(text.substr(0, e));
    // Removing the point leaves bare significant digits: "1.25e+01" gives "125". A single digit,
    // as in "1e+02", has no point to remove.
    if (digits.size() > 1) {
        digits.erase(1, 1);
    }
    int exponent = 0;
    // std::from_chars accepts a minus sign but not a plus, so a plus is stepped over together with
    // the 'e', while a minus is left in place to be parsed.
    std::from_chars(text.data() + e + (text[e + 1] == '+' ? 2 : 1), text.end(), exponent);
    // Outside the range the scientific text is already the expected one. It is taken from the
    // original buffer, so it still has the sign that was skipped in the view.
    if (exponent < -10 || exponent >= 21) {
        return TString(scientific, end);
    }
    // The number of digits that stand before the decimal point; zero or less means that the value
    // is below one.
    const int point = exponent + 1;
    if (point <= 0) {
        // For 3e-05 the digits are "3" and point is -4, so four zeros go between "0." and the
        // digit, giving 0.00003.
        return sign + "0." + TString(-point, '0') + digits;
    }
    // For 100 the digits are "1" and point is 3: two zeros fill up the integer and the point
    // closes it, giving "100.". Zero also ends here, as "0.".
    if (point >= static_cast<int>(digits.size())) {
        return sign + digits + TString(point - digits.size(), '0') + ".";
    }
    // The point falls inside the digits: "125" with point 2 gives 12.5.
    return sign + digits.substr(0, point) + "." + digits.substr(point);
}

TEST(TKsonWriterTest, DoubleTextOfEveryMagnitude)
{
    // Every binary exponent (random significands), the ends of the range written without
    // an exponent and their neighbours, integers around 2^53, powers of ten, and values
    // whose shortest digits round up to the next power of ten.
    std::vector<double> values;
    std::mt19937_64 rng(7);
    // Stops before exponent field 2047, which encodes infinities and NaN. Field 0 is included and
    // yields the subnormal numbers.
    for (uint64_t exponent = 0; exponent < 2047; ++exponent) {
        for (int index = 0; index < 40; ++index) {
            // The mask keeps the random sign and the 52 significand bits and clears the exponent
            // field, which is then filled from the loop. The shift binds tighter than the bitwise
            // or, so no further parentheses are needed.
            const uint64_t bits = (rng() & 0x800FFFFFFFFFFFFFull) | exponent << 52;
            double value;
            std::memcpy(&value, &bits, sizeof(value));
            values.push_back(value);
        }
    }
    for (double bound : {1e-11, 1e-10, 1e-9, 1e-8, 1e14, 1e15, 1e16, 1e20, 1e21, 9007199254740992.0}) {
        double below = bound;
        double above = bound;
        // Walks twenty representable values outwards in each direction, so a limit of the plain
        // notation that is off by a single step shows up. The first step adds the bound itself
        // twice.
        for (int step = 0; step < 20; ++step) {
            values.push_back(below);
            values.push_back(above);
            below = std::nextafter(below, 0.0);
            above = std::nextafter(above, INFINITY);
        }
    }
    for (int index = 0; index < 20000; ++index) {
        values.push_back(static_cast<double>(static_cast<int64_t>(rng() >> (rng() % 64))));
        values.push_back(static_cast<double>(rng() % 1000000000) / std::pow(10.0, rng() % 25));
        // The cast to int comes before the subtraction because the remainder is unsigned;
        // subtracting 15 from a smaller one would otherwise wrap to a huge exponent. The last
        // factor moves the value down by a few units in its last places.
        values.push_back(9.5 * std::pow(10.0, static_cast<int>(rng() % 40) - 15) * (1 - 1e-16 * (rng() % 8)));
    }
    for (double value : values) {
        // Both signs are written for each value, since the sign takes part in the length of the
        // text and must not change the digits.
        for (double signed_ : {value, -value}) {
            const TString expected = ExpectedDoubleText(signed_);
            ASSERT_EQ(WriteText([&](auto* c) { c->OnDoubleScalar(signed_); }, EKsonFormat::Text), expected) << expected;
            ASSERT_EQ(WriteText([&](auto* c) { c->OnBeginList(); c->OnListItem(); c->OnDoubleScalar(signed_); c->OnEndList(); }, EKsonFormat::Text),
                "[" + expected + ";]");
        }
    }
}

// The form of an escape depends on the byte after it, because a reader would take a following
// digit as part of the escape. The shortest form that cannot be misread is expected.
TEST(TKsonWriterTest, StringEscaping)
{
    struct TCase
    {
        TStringBuf Input;
        TStringBuf Output;
    };
    // Byte 1 before "A" is \1, as A is no octal digit, but byte 0 before "5" needs all three
    // digits, \000. Byte 0x1B is \x1B before "x" and \033 before "b", which is a hexadecimal
    // digit. The input literals are split in two for the same reason: the C++ compiler would also
    // absorb the next character into a hexadecimal escape.
    TCase cases[] = {
        {TStringBuf("\x00"
                    "5",
             2),
            "\\0005"},
        {"\x01"
         "A",
            "\\1A"},
        {"\x01"
         "8",
            "\\18"},
        {"\x08"
         "0",
            "\\0100"},
        {"\xC3\xA9", "\\xC3\\xA9"},
        {"\x07", "\\7"},
        {"\x7F", "\\x7F"},
        {"a\"b\\c", "a\\\"b\\\\c"},
        {"\r\n\t", "\\r\\n\\t"},
        {"\x1B"
         "x",
            "\\x1Bx"},
        {"\x1B"
         "b",
            "\\033b"},
        {"plain text ~", "plain text ~"},
    };
    for (const auto& testCase : cases) {
        auto expected = TString("\"") + testCase.Output + "\"";
        EXPECT_EQ(WriteText([&](auto* c) { c->OnStringScalar(testCase.Input); }, EKsonFormat::Text), expected);
        // Keys are escaped the same way.
        auto key = WriteText([&](auto* c) { c->OnBeginMap(); c->OnKeyedItem(testCase.Input); c->OnEntity(); c->OnEndMap(); },
            EKsonFormat::Text);
        EXPECT_EQ(key, "{" + expected + "=#;}");
    }
}

// Long strings are scanned in blocks of sixteen bytes: a byte to escape at every position
// of strings around the block sizes, alone and next to a second one, must come out as
// it does in a short string.
TEST(TKsonWriterTest, StringEscapingAtEveryPosition)
{
    // Covers the named escapes, the one-digit octal form and the hexadecimal form, with values at
    // the edges of the printable range and of the signed char range.
    const std::pair<char, TStringBuf> escapes[] = {
        {'"', "\\\""}, {'\\', "\\\\"}, {'\n', "\\n"}, {'\0', "\\0"}, {'\x01', "\\1"}, {'\x1F', "\\x1F"},
        {'\x7F', "\\x7F"}, {'\x80', "\\x80"}, {'\xFF', "\\xFF"}};
    // Each length from 1 to 40 is added below, which covers strings shorter than a block, whole
    // blocks and blocks with a tail. The values here add three whole blocks and both sides of 64.
    std::vector<size_t> lengths = {48, 63, 64, 65};
    for (size_t length = 1; length <= 40; ++length) {
        lengths.push_back(length);
    }
    for (size_t length : lengths) {
        for (size_t position = 0; position < length; ++position) {
            for (const auto& [byte, escaped] : escapes) {
                // 'z' is no hexadecimal or octal digit: the escapes do not depend on it.
                TString input(length, 'z');
                input[position] = byte;
                TString expected = "\"" + TString(position, 'z') + escaped + TString(length - position - 1, 'z') + "\"";
                ASSERT_EQ(WriteText([&](auto* c) { c->OnStringScalar(input); }, EKsonFormat::Text), expected)
                    << length << " " << position << " " << int(byte);
                // Keys and list items repeat the check because what follows the closing quote
                // differs: "=" after a key, ";" after an item, nothing after a lone string.
                ASSERT_EQ(WriteText([&](auto* c) { c->OnBeginMap(); c->OnKeyedItem(input); c->OnEntity(); c->OnEndMap(); }, EKsonFormat::Text),
                    "{" + expected + "=#;}")
                    << length << " " << position << " " << int(byte);
                ASSERT_EQ(WriteText([&](auto* c) { c->OnBeginList(); c->OnListItem(); c->OnStringScalar(input); c->OnEndList(); }, EKsonFormat::Text),
                    "[" + expected + ";]")
                    << length << " " << position << " " << int(byte);
                // The second escape needs a byte after the first one. Without this condition the
                // length of the tail, length - position - 2, would wrap around as an unsigned
                // number.
                if (position + 1 < length) {
                    input[position + 1] = '"';
                    expected = "\"" + TString(position, 'z') + escaped + "\\\"" + TString(length - position - 2, 'z') + "\"";
                    ASSERT_EQ(WriteText([&](auto* c) { c->OnStringScalar(input); }, EKsonFormat::Text), expected)
                        << length << " " << position << " " << int(byte);
                }
            }
        }
    }
    // Printable bytes only, in one long run.
    TString printable;
    // Leaves out the quote and the backslash, which are printable but need escaping, so 93 bytes
    // remain and the output must equal the input between quotes.
    for (int byte = 0x20; byte < 0x7F; ++byte) {
        if (byte != '"' && byte != '\\') {
            printable.push_back(static_cast<char>(byte));
        }
    }
    EXPECT_EQ(WriteText([&](auto* c) { c->OnStringScalar(printable); }, EKsonFormat::Text), "\"" + printable + "\"");
    // And in short runs that begin with the lowest printable byte or end with the highest.
    for (size_t length = 0; length <= 40; ++length) {
        // The first run begins with a space and the second ends with "~", the two ends of the
        // unescaped range. For length 0 both are empty and must give a pair of quotes.
        for (const TString& run : {printable.substr(0, length), printable.substr(printable.size() - length)}) {
            EXPECT_EQ(WriteText([&](auto* c) { c->OnStringScalar(run); }, EKsonFormat::Text), "\"" + run + "\"");
            EXPECT_EQ(WriteText([&](auto* c) { c->OnBeginList(); c->OnListItem(); c->OnStringScalar(run); c->OnEndList(); }, EKsonFormat::Text),
                "[\"" + run + "\";]");
            EXPECT_EQ(WriteText([&](auto* c) { c->OnBeginMap(); c->OnKeyedItem(run); c->OnEntity(); c->OnEndMap(); }, EKsonFormat::Text),
                "{\"" + run + "\"=#;}");
        }
    }
}

TEST(TKsonWriterTest, Raw)
{
    auto rawInList = [](TStringBuf bytes, EKsonType type) {
        // Captures by value, since the returned producer outlives this call and a reference to the
        // parameters would dangle. The view still points at the caller's bytes, which here are
        // literals.
        return [=](IKsonConsumer* c) {
            c->OnBeginList();
            c->OnListItem();
            c->OnRaw(bytes, type);
            c->OnEndList();
        };
    };
    // Enabled: copied as it is, text into binary too; ";" only after a node.
    EXPECT_EQ(WriteText(rawInList("[1;2]", EKsonType::Node), EKsonFormat::Binary, EKsonType::Node, true), "[[1;2];]");
    // A list fragment brings its own separators, so the writer must not add one; the last ";" is
    // the fragment's, not the writer's.
    EXPECT_EQ(WriteText(rawInList("1;2;", EKsonType::ListFragment), EKsonFormat::Text, EKsonType::Node, true), "[1;2;]");
    EXPECT_EQ(WriteText([](auto* c) { c->OnRaw("[1;2]", EKsonType::Node); }, EKsonFormat::Text, EKsonType::Node, true), "[1;2]");
    // At the top of a list fragment a raw node is ended like any other item, with ";" and a
    // newline.
    EXPECT_EQ(WriteText([](auto* c) { c->OnRaw("x", EKsonType::Node); }, EKsonFormat::Text, EKsonType::ListFragment, true), "x;\n");
    // Disabled: parsed and written in the writer's own format.
    EXPECT_EQ(WriteText(rawInList("[1; 2]", EKsonType::Node), EKsonFormat::Binary), "[[\x02\x02;\x02\x04;];]");
    // The fragment ends without a separator and still gets one: after parsing, only events are
    // left, and the writer applies its own rules to them.
    EXPECT_EQ(WriteText(rawInList("1;{a=b}", EKsonType::ListFragment), EKsonFormat::Text), "[1;{\"a\"=\"b\";};]");
    EXPECT_EQ(WriteText([](auto* c) { c->OnRaw("<x=1>#", EKsonType::Node); }, EKsonFormat::Pretty),
        "<\n    \"x\" = 1;\n> #");
    // With raw copying off, the piece is parsed while it is being written, so an unfinished list
    // surfaces as an exception from OnRaw.
    EXPECT_THROW(WriteText(rawInList("[1;", EKsonType::Node), EKsonFormat::Text), TErrorException);
}

TEST(TKsonWriterTest, BinaryStringLengthLimit)
{
    // A view whose size is never reached: the length is refused before any byte is read.
    const char* bytes = "x";
    // The first size is one above the limit. The second would become 1 if it were cut to 32 bits
    // and so look like a short string; the check has to be made on the full width.
    for (size_t size : {size_t(1) << 31, (size_t(1) << 32) + 1}) {
        TStringBuf huge(bytes, size);
        TStringStream stream;
        TKsonWriter writer(&stream, EKsonFormat::Binary);
        EXPECT_THROW(writer.OnStringScalar(huge), TErrorException);
        EXPECT_THROW(writer.OnKeyedItem(huge), TErrorException);
        // A refused string leaves no trace, not even its marker or length. A check made after the
        // first byte had gone out would leave the document broken.
        EXPECT_EQ(stream.Str(), "");

        TBufferedBinaryKsonWriter buffered(&stream);
        EXPECT_THROW(buffered.OnStringScalar(huge), TErrorException);
        // The buffered writer may keep bytes in its block, so it is flushed before the stream is
        // judged empty.
        buffered.Flush();
        EXPECT_EQ(stream.Str(), "");
    }
    try {
        ThrowIfBinaryKsonStringTooLong(size_t(1) << 31);
        // Reached only if nothing was thrown. FAIL marks the test as failed and returns from it.
        FAIL();
    } catch (const TErrorException& ex) {
        EXPECT_EQ(ex.Error().GetMessage(),
            "String of 2147483648 bytes is too long for binary KSON; at most 2147483647 bytes are allowed");
    }
    // The largest allowed length is tried on the check itself, because a writer that accepted such
    // a view would go on to read two gigabytes.
    EXPECT_NO_THROW(ThrowIfBinaryKsonStringTooLong(2147483647));
}

// Pins down which implementation the factory picks: the buffered writer for binary, the stream
// writer for the pretty form. Both are then used through the common interface, with an explicit
// flush because they are still alive when the stream is read.
TEST(TKsonWriterTest, CreateKsonWriter)
{
    TStringStream stream;
    auto binary = CreateKsonWriter(&stream, EKsonFormat::Binary, EKsonType::ListFragment, false);
    EXPECT_EQ(dynamic_cast<TKsonWriter*>(binary.get()), nullptr);
    EXPECT_NE(dynamic_cast<TBufferedBinaryKsonWriter*>(binary.get()), nullptr);
    SampleListFragment(binary.get());
    binary->Flush();
    EXPECT_EQ(stream.Str(), "\x02\x02;[\x02\x04;];");

    TStringStream text;
    // The last argument sets the indent, so the nested item stands two spaces in instead of the
    // usual four.
    auto pretty = CreateKsonWriter(&text, EKsonFormat::Pretty, EKsonType::ListFragment, false, 2);
    EXPECT_NE(dynamic_cast<TKsonWriter*>(pretty.get()), nullptr);
    SampleListFragment(pretty.get());
    pretty->Flush();
    EXPECT_EQ(text.Str(), "1;\n[\n  2;\n];\n");
}

TEST(TKsonWriterDeathTest, NullStreamIsAnInvariantFailure)
{
    // A null stream ends the process instead of throwing, so the construction runs in a child
    // process and the text it prints on dying is matched.
    EXPECT_DEATH(TKsonWriter(nullptr, EKsonFormat::Text), "ZR_ASSERT");
    EXPECT_DEATH(TBufferedBinaryKsonWriter(nullptr), "ZR_ASSERT");
}

TEST(TKsonWriterTest, EnumText)
{
    EXPECT_EQ(Format("%v %v %v", EKsonFormat::Binary, EKsonFormat::Text, EKsonFormat::Pretty), "Binary Text Pretty");
}

////////////////////////////////////////////////////////////////////////////////

TEST(TBufferedBinaryKsonWriterTest, Documents)
{
    struct TCase
    {
        TString Name;
        TProducer Producer;
        EKsonType Type;
        TStringBuf Expected;
    };
    // Several producers leave out OnListItem before a value inside a list and still expect correct
    // separators: the ";" depends on a value ending inside a collection, not on the item event.
    // The unbalanced case shows that a closing event without an opening one is written without an
    // exception, and that what follows is still handled as the top of a node.
    TCase cases[] = {
        {"int", [](auto* c) { c->OnInt64Scalar(5); }, EKsonType::Node, "\x02\x0A"},
        {"map", [](auto* c) { c->OnBeginMap(); c->OnKeyedItem("a"); c->OnInt64Scalar(1); c->OnEndMap(); },
            EKsonType::Node, "\x7B\x01\x02\x61\x3D\x02\x02\x3B\x7D"},
        {"list", [](auto* c) { c->OnBeginList(); c->OnListItem(); c->OnInt64Scalar(1); c->OnListItem(); c->OnStringScalar("x"); c->OnEndList(); },
            EKsonType::Node, "\x5B\x02\x02\x3B\x01\x02\x78\x3B\x5D"},
        {"attributes", [](auto* c) { c->OnBeginAttributes(); c->OnKeyedItem("a"); c->OnEntity(); c->OnEndAttributes(); c->OnInt64Scalar(5); },
            EKsonType::Node, "\x3C\x01\x02\x61\x3D\x23\x3B\x3E\x02\x0A"},
        {"list fragment", [](auto* c) { c->OnListItem(); c->OnInt64Scalar(1); c->OnListItem(); c->OnInt64Scalar(2); },
            EKsonType::ListFragment, "\x02\x02\x3B\x02\x04\x3B"},
        {"map fragment", [](auto* c) { c->OnKeyedItem("a"); c->OnInt64Scalar(1); },
            EKsonType::MapFragment, "\x01\x02\x61\x3D\x02\x02\x3B"},
        {"raw node in list", [](auto* c) { c->OnBeginList(); c->OnRaw("[1]", EKsonType::Node); c->OnEndList(); },
            EKsonType::Node, "[[1];]"},
        {"raw fragments in list", [](auto* c) { c->OnBeginList(); c->OnRaw("1;", EKsonType::ListFragment); c->OnEndList(); },
            EKsonType::Node, "[1;]"},
        {"raw map fragment", [](auto* c) { c->OnBeginMap(); c->OnRaw("a=1;", EKsonType::MapFragment); c->OnEndMap(); },
            EKsonType::Node, "{a=1;}"},
        {"raw node at top", [](auto* c) { c->OnRaw("%true", EKsonType::Node); }, EKsonType::Node, "%true"},
        {"raw node in fragment", [](auto* c) { c->OnRaw("%true", EKsonType::Node); }, EKsonType::ListFragment, "%true;"},
        {"unbalanced closing", [](auto* c) { c->OnEndMap(); c->OnInt64Scalar(1); }, EKsonType::Node, "}\x02\x02"},
    };
    for (const auto& testCase : cases) {
        // Raw copying is on here by default, so the raw cases expect their text unchanged within
        // the binary output.
        EXPECT_EQ(WriteBuffered(testCase.Producer, testCase.Type), testCase.Expected) << testCase.Name;
    }
    // Raw disabled: parsed and written back as canonical binary.
    EXPECT_EQ(
        WriteBuffered([](auto* c) { c->OnRaw("{a=1}", EKsonType::Node); }, EKsonType::Node, false),
        "{\x01\x02"
        "a=\x02\x02;}");
}

TEST(TBufferedBinaryKsonWriterTest, NestingLimit)
{
    struct TCase
    {
        std::optional<int> Limit;
        int Accepted;
    };
    // A limit of n admits n nested collections. Limit 0 refuses the very first one, yet leaves
    // scalars out of the question, as the check belongs to opening.
    TCase cases[] = {{1, 1}, {0, 0}, {3, 3}};
    for (const auto& testCase : cases) {
        TStringStream stream;
        TBufferedBinaryKsonWriter writer(&stream, EKsonType::Node, true, testCase.Limit);
        // Opens as many lists as the limit allows, without closing them. OnListItem produces no
        // bytes, which is why the final output is a plain row of brackets.
        for (int index = 0; index < testCase.Accepted; ++index) {
            writer.OnBeginList();
            writer.OnListItem();
        }
        try {
            writer.OnBeginMap();
            FAIL();
        } catch (const TErrorException& ex) {
            EXPECT_EQ(ex.Error().GetMessage(), "Depth limit exceeded while writing KSON");
            EXPECT_EQ(ex.Error().Attributes().FindKson("limit").ToString(), ConvertToKsonString(*testCase.Limit).ToString());
        }
        // The depth has already been raised when the exception is thrown, so it stands one above
        // the limit and a caller cannot take it for the number of open brackets in the output.
        EXPECT_EQ(writer.GetDepth(), testCase.Accepted + 1);
        writer.Flush();
        // The refused map left no "{" behind, although it was counted in the depth.
        EXPECT_EQ(stream.Str(), TString(testCase.Accepted, '['));
    }

    TStringStream stream;
    TBufferedBinaryKsonWriter writer(&stream);
    for (int index = 0; index < 1000; ++index) {
        // With no limit given, a thousand levels are accepted. The writer is then destroyed with
        // all of them open, so leaving a document unfinished must be harmless.
        writer.OnBeginAttributes();
    }
    EXPECT_EQ(writer.GetDepth(), 1000);
}

// A zero-copy output that lends blocks of a fixed size and records the calls. Each block
// is followed by guard bytes, checked when the block is given back or replaced: a writer
// that stores past the end of what it was lent fails the test.
class TSmallBlockOutput
    : public IZeroCopyOutput
{
public:
    explicit TSmallBlockOutput(size_t blockSize)
        : BlockSize_(blockSize)
    { }

    int NextCalls = 0;
    int WriteCalls = 0;
    //! The calls in order: "N" for a block lent, "U<n>" for n bytes given back, "W<n>"
    //! for n bytes written.
    TString Calls;

    //! What was written: the bytes given back so far and the whole of a lent block.
    TString Data() const
    {
        // While a block is lent, its unused tail is included and still holds the fill bytes. The
        // result is therefore the writer's output only once the writer has been flushed or
        // destroyed.
        TString data = Taken_;
        if (Lent_) {
            data.append(Block_.data(), BlockSize_);
        }
        return data;
    }

private:
    // The extra bytes really belong to the vector, so a store that runs up to this far past the
    // lent part stays inside owned memory and can be reported as a test failure.
    static constexpr size_t GuardSize = 16;
    static constexpr char Guard = '\xA5';

    const size_t BlockSize_;
    TString Taken_;
    std::vector<char> Block_;
    // True from the moment a block is handed out until it is taken back. It decides whether Block_
    // still has bytes that are missing from Taken_.
    bool Lent_ = false;

    // The common end of a block's life, reached when the writer asks for another one or returns
    // the rest. The gtest assertions that stop a function need a void return type, so the guard
    // check sits here and not in DoNext.
    void TakeBlock(size_t used)
    {
        for (size_t index = BlockSize_; index < Block_.size(); ++index) {
            ASSERT_EQ(Block_[index], Guard) << "a store " << index - BlockSize_ << " bytes past the block";
        }
        Taken_.append(Block_.data(), used);
        Lent_ = false;
    }

    size_t DoNext(void** ptr) override
    {
        ++NextCalls;
        Calls += "N ";
        // Asking for a new block means that the old one was filled completely, so all of its bytes
        // are taken before the storage is reused.
        if (Lent_) {
            TakeBlock(BlockSize_);
        }
        // The lent part is filled with the guard byte too, so a byte the writer claims but never
        // stored appears in the data as a visible wrong value.
        Block_.assign(BlockSize_ + GuardSize, Guard);
        Lent_ = true;
        *ptr = Block_.data();
        return BlockSize_;
    }

    // The count is of unused bytes at the end of the block: after "[" in a block of 16 the writer
    // returns 15 and one byte is taken. With nothing lent, only a return of zero bytes is
    // accepted, so a repeated flush is allowed.
    void DoUndo(size_t len) override
    {
        Calls += Format("U%v ", len);
        if (!Lent_) {
            ASSERT_EQ(len, 0u);
            return;
        }
        ASSERT_LE(len, BlockSize_);
        TakeBlock(BlockSize_ - len);
    }

    void DoWrite(const void* buf, size_t len) override
    {
        ++WriteCalls;
        Calls += Format("W%v ", len);
        // Bytes in a lent block are not yet in Taken_, so a direct write at that moment would put
        // later bytes in front of earlier ones. The writer must give the block back first.
        ASSERT_FALSE(Lent_) << "a write while a block is lent";
        Taken_.append(static_cast<const char*>(buf), len);
    }
};

TEST(TBufferedBinaryKsonWriterTest, SmallBlocksGiveTheSameBytes)
{
    auto producer = [](IKsonConsumer* c) {
        c->OnBeginMap();
        for (int index = 0; index < 20; ++index) {
            c->OnKeyedItem(TString(index, 'k'));
            c->OnBeginList();
            c->OnListItem();
            // Values near the two extremes need ten-byte varints, the longest possible, so
            // together with the marker they cannot fit into the smaller blocks below.
            c->OnInt64Scalar(std::numeric_limits<int64_t>::min() + index);
            c->OnListItem();
            c->OnUint64Scalar(std::numeric_limits<uint64_t>::max() - index);
            c->OnListItem();
            c->OnDoubleScalar(index / 7.0);
            c->OnListItem();
            c->OnStringScalar(TString(index * 13, 'v'));
            c->OnEndList();
        }
        c->OnEndMap();
    };
    // The stream writer's output is the reference. It is first matched with the buffered writer on
    // an ordinary stream, so a later difference can be put down to the block size.
    auto expected = WriteText(producer, EKsonFormat::Binary);
    EXPECT_EQ(WriteBuffered(producer), expected);
    // With blocks of one byte each byte crosses a boundary; the odd sizes make the boundaries
    // drift through the tokens instead of meeting them at the same place.
    for (size_t blockSize : {1, 2, 3, 5, 7, 11, 64}) {
        TSmallBlockOutput output(blockSize);
        {
            TBufferedBinaryKsonWriter writer(&output);
            producer(&writer);
        }
        EXPECT_EQ(output.Data(), expected) << blockSize;
    }
}

TEST(TBufferedBinaryKsonWriterTest, FlushGivesTheBlockBack)
{
    TSmallBlockOutput output(16);
    TBufferedBinaryKsonWriter writer(&output);
    writer.OnBeginList();
    writer.Flush();
    EXPECT_EQ(output.Data(), "[");
    // The block is already back, so a second flush in a row must neither add nor drop a byte.
    writer.Flush();
    EXPECT_EQ(output.Data(), "[");
    int writes = output.WriteCalls;
    writer.OnEntity();
    // The first token after a flush goes through the stream's write.
    EXPECT_EQ(output.WriteCalls, writes + 1);
    writer.OnEndList();
    writer.Flush();
    EXPECT_EQ(output.Data(), "[#;]");
}

// The varint of `value` a byte at a time, as the format defines it.
TString ReferenceVarint(uint64_t value)
{
    TString result;
    // Runs at least once, so that 0 gives one zero byte and not an empty string. For 300 the low
    // seven bits are 0x2C, stored as 0xAC because more follows, and then 2 ends the number.
    do {
        char byte = static_cast<char>(value & 0x7F);
        value >>= 7;
        if (value != 0) {
            byte |= static_cast<char>(0x80);
        }
        result.push_back(byte);
    } while (value != 0);
    return result;
}

TString ReferenceString(TStringBuf value)
{
    // A length is stored as a signed number, and zigzag doubles a value that is not negative. That
    // moves the point where the varint grows: 63 bytes give 126 and one byte of length, 64 give
    // 128 and two.
    return TString("\x01") + ReferenceVarint(2 * value.size()) + value;
}

// One binary event, the same event as tokens of the token writer, and its bytes.
struct TBinaryEventCase
{
    TString Name;
    TProducer Event;
    // Receives the lower-level writer and must make the same calls that the event stands for,
    // token by token, since the sequence of output calls is compared as well as the bytes.
    std::function<void(TUncheckedKsonTokenWriter*)> Tokens;
    // The event's bytes without the item separator.
    TString Bytes;
    // False for keys: a key is followed by its value, and the separator comes after that value.
    bool IsItem = true;
};

// Scalars at every varint length, strings and keys around the copy sizes, the lengths
// whose varint grows and the longest one a writer makes in place, doubles, booleans,
// entities and nested ends.
std::vector<TBinaryEventCase> BinaryEventCases()
{
    using TCase = TBinaryEventCase;
    std::vector<TCase> cases;
    // Every varint length, at both ends of each and past them.
    for (int bits = 0; bits <= 64; ++bits) {
        // Shifting a 64-bit number by 64 is undefined, so the last round uses 0 instead. Its three
        // values are then the unsigned maximum, 0 and 1.
        const uint64_t power = bits < 64 ? uint64_t(1) << bits : 0;
        for (uint64_t value : {power - 1, power, power + 1}) {
            cases.push_back({Format("uint64 %v", value), [=](auto* c) { c->OnUint64Scalar(value); }, [=](auto* w) { w->WriteBinaryUint64(value); }, "\x06" + ReferenceVarint(value)});
            const auto signedValue = static_cast<int64_t>(value);
            // Zigzag on unsigned numbers, where the shift cannot overflow: 1 becomes 2, and -1
            // becomes 1, as all bits are flipped after the shift.
            const uint64_t zigZag = (value << 1) ^ (signedValue < 0 ? ~uint64_t(0) : 0);
            cases.push_back({Format("int64 %v", signedValue), [=](auto* c) { c->OnInt64Scalar(signedValue); }, [=](auto* w) { w->WriteBinaryInt64(signedValue); }, "\x02" + ReferenceVarint(zigZag)});
            // Halving first makes the value fit into the signed type, so the negation cannot
            // overflow. For 128 this gives -64, whose zigzag form 127 is the largest one that fits
            // in a single varint byte.
            const int64_t negated = -static_cast<int64_t>(value >> 1);
            const uint64_t negatedZigZag = (static_cast<uint64_t>(negated) << 1) ^ (negated < 0 ? ~uint64_t(0) : 0);
            cases.push_back({Format("int64 %v", negated), [=](auto* c) { c->OnInt64Scalar(negated); }, [=](auto* w) { w->WriteBinaryInt64(negated); }, "\x02" + ReferenceVarint(negatedZigZag)});
        }
    }
    // Strings and keys around the copy sizes and the lengths whose varint grows.
    std::vector<size_t> lengths;
    for (size_t length = 0; length <= 70; ++length) {
        lengths.push_back(length);
    }
    // 8191 and 8192 lie on both sides of the step from two to three length bytes, because the
    // doubled lengths are 16382 and 16384.
    for (size_t length : {127, 128, 200, 501, 502, 503, 511, 8191, 8192, 8193}) {
        lengths.push_back(length);
    }
    for (size_t length : lengths) {
        TString value;
        for (size_t index = 0; index < length; ++index) {
            // A running alphabet rather than one repeated letter, so that a chunk copied twice,
            // dropped or shifted changes the content and not just the length.
            value.push_back(static_cast<char>('a' + index % 26));
        }
        cases.push_back({Format("string of %v", length), [=](auto* c) { c->OnStringScalar(value); }, [=](auto* w) { w->WriteBinaryString(value); }, ReferenceString(value)});
        // The "=" is part of the event's own bytes, and the final false keeps the tests from
        // expecting a ";" after it.
        cases.push_back({Format("key of %v", length), [=](auto* c) { c->OnKeyedItem(value); }, [=](auto* w) { w->WriteBinaryString(value); w->WriteKeyValueSeparator(); }, ReferenceString(value) + "=", false});
    }
    double doubleValue = -1.5;
    TString doubleBytes("\x03");
    // Takes the eight bytes as they lie in memory. On a little-endian machine this is the
    // low-byte-first order that the scalar expectations above spell out.
    doubleBytes.append(reinterpret_cast<const char*>(&doubleValue), sizeof(doubleValue));
    cases.push_back({"double", [=](auto* c) { c->OnDoubleScalar(doubleValue); }, [=](auto* w) { w->WriteBinaryDouble(doubleValue); }, doubleBytes});
    cases.push_back({"true", [](auto* c) { c->OnBooleanScalar(true); }, [](auto* w) { w->WriteBinaryBoolean(true); }, "\x05"});
    cases.push_back({"false", [](auto* c) { c->OnBooleanScalar(false); }, [](auto* w) { w->WriteBinaryBoolean(false); }, "\x04"});
    cases.push_back({"entity", [](auto* c) { c->OnEntity(); }, [](auto* w) { w->WriteEntity(); }, "#"});
    // The inner end is separated from what follows also in a node.
    cases.push_back({"lists",
        [](auto* c) { c->OnBeginList(); c->OnBeginList(); c->OnEndList(); c->OnEndList(); },
        [](auto* w) { w->WriteBeginList(); w->WriteBeginList(); w->WriteEndList(); w->WriteItemSeparator(); w->WriteEndList(); },
        "[[];]"});
    // The inner map is the value of a key, so a ";" has to follow its closing brace before the
    // outer one closes.
    cases.push_back({"maps",
        [](auto* c) { c->OnBeginMap(); c->OnKeyedItem("k"); c->OnBeginMap(); c->OnEndMap(); c->OnEndMap(); },
        [](auto* w) { w->WriteBeginMap(); w->WriteBinaryString("k"); w->WriteKeyValueSeparator(); w->WriteBeginMap(); w->WriteEndMap(); w->WriteItemSeparator(); w->WriteEndMap(); },
        "{\x01\x02k={};}"});
    return cases;
}

TEST(TBufferedBinaryKsonWriterTest, EveryEventAtEveryPlaceInABlock)
{
    // Each event is written after raw bytes that put it at every offset of a block and of
    // the next one, so that it lands whole in a block, just fits, or crosses an end. The
    // bytes and the output's calls must be those of the event's tokens given one by one
    // to the token writer.
    for (const auto& testCase : BinaryEventCases()) {
        for (auto type : {EKsonType::Node, EKsonType::ListFragment}) {
            // The same event gets a separator as an item of a fragment but not as a lone node.
            // Keys get none in either case.
            const TString expectedEvent = testCase.Bytes + (testCase.IsItem && type != EKsonType::Node ? ";" : "");
            for (size_t blockSize : {1, 2, 3, 5, 8, 11, 12, 13, 16, 24, 4096}) {
                // Two blocks' worth of starting offsets covers each position in a block, for
                // blocks up to 20 bytes. The cap of 40 keeps the run short for larger ones, where
                // it is the long strings that reach a block's end.
                const size_t maxLeadIn = std::min<size_t>(2 * blockSize, 40);
                for (size_t leadIn = 0; leadIn <= maxLeadIn; ++leadIn) {
                    TSmallBlockOutput output(blockSize);
                    {
                        TBufferedBinaryKsonWriter writer(&output, type);
                        // The first byte goes to the output directly and a block is
                        // lent after it; the others fill that block one at a time.
                        for (size_t index = 0; index <= leadIn; ++index) {
                            // A raw list fragment gets no added separator even at the top of a
                            // node, so the lead-in is exactly one byte per call.
                            writer.OnRaw("x", EKsonType::ListFragment);
                        }
                        testCase.Event(&writer);
                    }
                    // Read after the writer's scope has closed, when the unused tail of the last
                    // block has been returned.
                    ASSERT_EQ(output.Data(), TString(leadIn + 1, 'x') + expectedEvent)
                        << testCase.Name << ", block " << blockSize << ", after " << leadIn << ", " << Format("%v", type);

                    TSmallBlockOutput tokenOutput(blockSize);
                    {
                        TUncheckedKsonTokenWriter writer(&tokenOutput);
                        for (size_t index = 0; index <= leadIn; ++index) {
                            // The token writer adds no separators on its own, so this matches the
                            // lead-in of the first writer byte for byte and call for call.
                            writer.WriteRawNodeUnchecked("x");
                        }
                        testCase.Tokens(&writer);
                        if (testCase.IsItem && type != EKsonType::Node) {
                            writer.WriteItemSeparator();
                        }
                    }
                    // Equal bytes are not enough: the order and sizes of lends, returns and direct
                    // writes must match too. An event that is stored in one go may thus not ask
                    // for a block earlier or later than its separate tokens would.
                    ASSERT_EQ(output.Calls, tokenOutput.Calls)
                        << testCase.Name << ", block " << blockSize << ", after " << leadIn << ", " << Format("%v", type);
                }
            }
        }
    }
}

TEST(TKsonWriterTest, BinaryEventsOnAStream)
{
    // The same bytes from the stream writer, alone in a node or a fragment, as an item of
    // a list, and after the bytes of a longer event.
    const TString longString(9000, 'q');
    // Written as a lone node, these bytes have no separator and can be set into the expected list
    // below, which adds its own.
    const TString longStringBytes = WriteText([&](auto* c) { c->OnStringScalar(longString); }, EKsonFormat::Binary);
    for (const auto& testCase : BinaryEventCases()) {
        for (auto type : {EKsonType::Node, EKsonType::ListFragment}) {
            const TString separator = testCase.IsItem && type != EKsonType::Node ? ";" : "";
            EXPECT_EQ(WriteText(testCase.Event, EKsonFormat::Binary, type), testCase.Bytes + separator)
                << testCase.Name << ", " << Format("%v", type);
        }
        const auto inList = [&](IKsonConsumer* c) {
            c->OnBeginList();
            c->OnListItem();
            c->OnStringScalar(longString);
            c->OnListItem();
            // Keys are played here as well, although they have no place in a list: the writer does
            // not check the grammar, so the closing bracket follows the "=" directly.
            testCase.Event(c);
            c->OnEndList();
        };
        // Inside a list the separator is due whatever the writer's type, unlike at the top level
        // above.
        const TString itemSeparator = testCase.IsItem ? ";" : "";
        EXPECT_EQ(WriteText(inList, EKsonFormat::Binary), "[" + longStringBytes + ";" + testCase.Bytes + itemSeparator + "]")
            << testCase.Name;
    }
}

////////////////////////////////////////////////////////////////////////////////

// Random event streams (fixed seed): every format must parse back to the same events.
class TRandomDocument
{
public:
    // The seed fixes the whole document, because the methods draw from one generator in a fixed
    // order. Adding or moving a draw changes everything that comes after it.
    explicit TRandomDocument(uint64_t seed)
        : Rng_(seed)
    { }

    void WriteNode(IKsonConsumer* consumer, int depth)
    {
        // About one node in four gets attributes. The generator is consulted before the depth is
        // looked at, so a draw is used up even where attributes are no longer allowed.
        if (Rng_() % 4 == 0 && depth < 6) {
            consumer->OnBeginAttributes();
            WriteMapItems(consumer, depth + 1);
            consumer->OnEndAttributes();
        }
        // From depth 6 on only the first seven cases can come up, which leaves out lists and maps.
        // Together with the same limit on attributes, this ends the recursion.
        switch (Rng_() % (depth < 6 ? 9 : 7)) {
            case 0: consumer->OnEntity(); break;
            case 1: consumer->OnBooleanScalar(Rng_() % 2); break;
            case 2: consumer->OnInt64Scalar(RandomInt()); break;
            case 3: consumer->OnUint64Scalar(Rng_() >> (Rng_() % 64)); break;
            case 4: consumer->OnDoubleScalar(RandomDouble()); break;
            case 5:
            // Shares the string case, so strings come up twice as often as the other kinds of
            // value.
            case 6: consumer->OnStringScalar(RandomString()); break;
            case 7:
                consumer->OnBeginList();
                WriteListItems(consumer, depth + 1);
                consumer->OnEndList();
                break;
            case 8:
                consumer->OnBeginMap();
                WriteMapItems(consumer, depth + 1);
                consumer->OnEndMap();
                break;
        }
    }

    void WriteListItems(IKsonConsumer* consumer, int depth)
    {
        // Yields 0 to 4 items, so empty collections turn up regularly. The attributes of a node
        // are drawn in the same way and can be empty as well.
        int count = Rng_() % 5;
        for (int index = 0; index < count; ++index) {
            consumer->OnListItem();
            WriteNode(consumer, depth);
        }
    }

    void WriteMapItems(IKsonConsumer* consumer, int depth)
    {
        int count = Rng_() % 5;
        for (int index = 0; index < count; ++index) {
            // Keys are random strings, so they can be empty, need escaping, or occur twice in one
            // map. The events are passed on as they are, without merging.
            consumer->OnKeyedItem(RandomString());
            WriteNode(consumer, depth);
        }
    }

private:
    std::mt19937_64 Rng_;
    std::vector<TString> Strings_;

    int64_t RandomInt()
    {
        static constexpr int64_t Special[] = {0, -1, 1, std::numeric_limits<int64_t>::min(), std::numeric_limits<int64_t>::max()};
        if (Rng_() % 4 == 0) {
            return Special[Rng_() % std::size(Special)];
        }
        // The right shift keeps the sign, so negative numbers of all magnitudes occur along with
        // positive ones.
        return static_cast<int64_t>(Rng_()) >> (Rng_() % 64);
    }

    double RandomDouble()
    {
        static const double Special[] = {
            0.0,
            -0.0,
            1.0,
            1e21,
            1e-11,
            std::numeric_limits<double>::infinity(),
            -std::numeric_limits<double>::infinity(),
            std::numeric_limits<double>::denorm_min(),
            std::numeric_limits<double>::max(),
            std::numeric_limits<double>::lowest(),
        };
        if (Rng_() % 4 == 0) {
            return Special[Rng_() % std::size(Special)];
        }
        while (true) {
            uint64_t bits = Rng_();
            double value;
            std::memcpy(&value, &bits, sizeof(value));
            // NaN is drawn again because the text form %nan does not keep its bit pattern. After
            // parsing back, the binary bytes could differ although nothing went wrong. Infinities
            // are kept, as each has a single pattern.
            if (!std::isnan(value)) {
                return value;
            }
        }
    }

    TString RandomString()
    {
        TString result;
        int length = Rng_() % 12;
        for (int index = 0; index < length; ++index) {
            // Bytes near the escaping boundaries are drawn more often.
            static constexpr char Interesting[] = "\0\"\\\x01\x07\x08\t\n\r\x1f 079AFafgx\x7f\x80\xff";
            if (Rng_() % 2) {
                // The literal begins with a zero byte, so its size has to come from the array.
                // Subtracting one leaves out the terminator, which would otherwise be a second
                // zero in the draw.
                result.push_back(Interesting[Rng_() % (sizeof(Interesting) - 1)]);
            } else {
                result.push_back(static_cast<char>(Rng_() % 256));
            }
        }
        return result;
    }
};

TEST(TKsonWriterTest, EveryFormatParsesBackToTheSameEvents)
{
    auto canonical = [](TStringBuf kson, EKsonType type) {
        TStringStream stream;
        {
            // With raw copying off, each parsed event is encoded anew, so two inputs give the same
            // bytes when their events are the same, whatever format they came in.
            TBufferedBinaryKsonWriter writer(&stream, type, /*enableRaw*/ false);
            ParseKsonStringBuffer(kson, type, &writer);
        }
        return stream.Str();
    };
    for (uint64_t seed = 1; seed <= 300; ++seed) {
        for (auto type : {EKsonType::Node, EKsonType::ListFragment, EKsonType::MapFragment}) {
            auto producer = [&](IKsonConsumer* consumer) {
                // A new document is made on each call. A shared one would have its generator
                // advanced by the first writer, and the next would receive different events.
                TRandomDocument document(seed);
                switch (type) {
                    case EKsonType::Node: document.WriteNode(consumer, 0); break;
                    case EKsonType::ListFragment: document.WriteListItems(consumer, 0); break;
                    case EKsonType::MapFragment: document.WriteMapItems(consumer, 0); break;
                }
            };
            auto binary = WriteBuffered(producer, type);
            // The two binary writers are matched with each other first, so the buffered bytes can
            // serve as the reference for all three formats below.
            ASSERT_EQ(WriteText(producer, EKsonFormat::Binary, type), binary) << seed;
            for (auto format : {EKsonFormat::Binary, EKsonFormat::Text, EKsonFormat::Pretty}) {
                auto written = WriteText(producer, format, type);
                // The binary output takes the same way through the parser as the text forms, which
                // also shows that parsing and rewriting binary leaves it unchanged.
                ASSERT_EQ(canonical(written, type), binary) << seed << " " << Format("%v", format) << "\n"
                                                            << written;
            }
        }
    }
}

////////////////////////////////////////////////////////////////////////////////

} // namespace
} // namespace NZR::NKson
