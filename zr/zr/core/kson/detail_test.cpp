/*
 * Checks the number conversion, the tail-keeping ring queue and the scalar readers of TLexerBase
 * against tables of inputs and expected results. Conversions are compared with FromString, and
 * varints both with fixed values and with a plain decoder written here. The reading tests run a
 * lexer over bytes in memory and compare the read pointer as well as the value, so a reader that
 * returns the right value but consumes the wrong number of bytes fails too. Inputs get a fresh
 * lexer each, while the queue and buffer-limit tests keep one object on purpose, since their later
 * steps depend on what earlier ones left.
 */
#include "detail.h"
#include "kson_corpus.h"
#include "parser_test_helpers.h"

#include <util/string/cast.h>

#include <gtest/gtest.h>

#include <cmath>
#include <optional>
#include <zr/zr/core/ktree/attributes.h>

namespace NZR::NKson::NDetail {
namespace {

using namespace NTesting;

////////////////////////////////////////////////////////////////////////////////

template <class T>
std::optional<T> TryConvert(T (*convert)(TStringBuf), TStringBuf text)
{
    // A refused text becomes an empty optional, and two empty optionals compare equal. The test
    // can thus require that both conversions refuse the same texts without comparing their error
    // messages.
    try {
        return convert(text);
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

// Every text goes through all three conversions, including those that cannot read it, because the
// quick path must refuse exactly what FromString refuses.
TEST(TKsonNumericTextTest, QuickPathAgreesWithFromString)
{
    // The long integers sit on the type limits: 9223372036854775808 is one past the int64_t
    // maximum but still fits uint64_t, and 18446744073709551616 is too large for both.
    const TStringBuf texts[] = {
        "0",
        "-0",
        "+0",
        "007",
        "-",
        "+",
        "",
        "1-2",
        "+-1",
        "--1",
        "12+",
        "123456789012345678",
        "-123456789012345678",
        "999999999999999999",
        "9223372036854775807",
        "9223372036854775808",
        "-9223372036854775808",
        "-9223372036854775809",
        "18446744073709551615",
        "18446744073709551616",
        "1.5",
        "-1.5",
        "+1.5",
        "1.",
        ".5",
        "-.5",
        "1e5",
        "1E-5",
        "1e+5",
        "1e",
        "1e+",
        "1.e5",
        "1.5e",
        "0.1",
        "2.2250738585072014e-308",
        "4.9e-324",
        "1e-400",
        "1e400",
        "-1e400",
        "1.7976931348623157e308",
        "123456789012345678901234567890",
        "0.30000000000000004",
        "1.5.5",
        "1e5e5",
        "e5",
        "1ee5",
    };
    // Runs of digits of every length up to 20 in each part of the forms, so that runs
    // end at every position of the eight-byte steps.
    std::vector<TString> generated;
    // The digits cycle through 1 to 9, so a run never has a leading zero and its length is its
    // true magnitude. Twenty digits give 12345678912345678912, which overflows int64_t but fits
    // uint64_t.
    auto digits = [](size_t count) {
        TString run;
        for (size_t index = 0; index < count; ++index) {
            run.push_back(static_cast<char>('1' + index % 9));
        }
        return run;
    };
    for (size_t count = 0; count <= 20; ++count) {
        for (TStringBuf sign : {"", "-"}) {
            for (TStringBuf tail : {"", ".", ".5", "e7", "E-3", ".25e+2", "x", "1.5", "e"}) {
                generated.push_back(TString(sign) + digits(count) + tail);
                generated.push_back(TString(sign) + "1." + digits(count) + tail);
                // Puts the run in the exponent. A count of 1 gives 2e11, while a count of 2
                // already gives 2e1212, far beyond the range of a double.
                generated.push_back(TString(sign) + "2e" + digits(count % 4) + digits(count) + tail);
            }
        }
    }
    std::vector<TStringBuf> allTexts(std::begin(texts), std::end(texts));
    // The list holds views into the strings of `generated`, so that vector must not be changed or
    // destroyed while the list is in use.
    allTexts.insert(allTexts.end(), generated.begin(), generated.end());
    // The unary plus turns the lambda into a function pointer; TryConvert cannot deduce its T from
    // a closure type.
    auto int64Convert = +[](TStringBuf text) { return ConvertNumericText<int64_t>(text); };
    auto int64Reference = +[](TStringBuf text) { return FromString<int64_t>(text); };
    auto uint64Convert = +[](TStringBuf text) { return ConvertNumericText<uint64_t>(text); };
    auto uint64Reference = +[](TStringBuf text) { return FromString<uint64_t>(text); };
    auto doubleConvert = +[](TStringBuf text) { return ConvertNumericText<double>(text); };
    auto doubleReference = +[](TStringBuf text) { return FromString<double>(text); };
    for (auto text : allTexts) {
        SCOPED_TRACE(text);
        EXPECT_EQ(TryConvert(int64Convert, text), TryConvert(int64Reference, text));
        EXPECT_EQ(TryConvert(uint64Convert, text), TryConvert(uint64Reference, text));
        auto quick = TryConvert(doubleConvert, text);
        auto reference = TryConvert(doubleReference, text);
        // Must be an ASSERT: it leaves the test on a mismatch, so `reference` is known to hold a
        // value when it is dereferenced below.
        ASSERT_EQ(quick.has_value(), reference.has_value());
        if (quick) {
            // Negative and positive zero compare equal, so only the sign bit can tell whether "-0"
            // kept its sign.
            EXPECT_EQ(std::signbit(*quick), std::signbit(*reference));
            // NaN is unequal to itself, so two NaN results need a case of their own.
            EXPECT_TRUE(*quick == *reference || (std::isnan(*quick) && std::isnan(*reference)));
        }
    }
}

// One queue lives through all the steps, so each Held is the last ten bytes of everything appended
// so far. After "abcdefgh", adding "ijk" makes eleven bytes and drops the "a". The 16-byte step
// exceeds the whole capacity, and only its own last ten bytes remain.
TEST(TKsonStaticRingQueueTest, KeepsTheLastBytes)
{
    TStaticRingQueue<char, 10> queue;
    EXPECT_EQ(queue.Size(), 0u);
    struct TStep
    {
        TStringBuf Appended;
        TStringBuf Held;
    };
    const TStep steps[] = {
        {"abc", "abc"},
        {"", "abc"},
        {"defgh", "abcdefgh"},
        {"ijk", "bcdefghijk"},
        {"lm", "defghijklm"},
        {"0123456789ABCDEF", "6789ABCDEF"},
        {"xyz", "9ABCDEFxyz"},
    };
    for (const auto& step : steps) {
        queue.Append(step.Appended.data(), step.Appended.data() + step.Appended.size());
        ASSERT_EQ(queue.Size(), step.Held.size());
        // Tries every tail length, from nothing to all that is held. Tail(n) drops the first n
        // bytes, so with ten bytes held and a count of 3 it drops 7 and leaves the last three.
        for (size_t count = 0; count <= queue.Size(); ++count) {
            char buffer[10] = {};
            queue.CopyTailTo(count, buffer);
            EXPECT_EQ(TStringBuf(buffer, count), step.Held.Tail(step.Held.size() - count));
        }
    }
}

using TTestLexer = TLexerBase<TStringReader, true>;

TEST(TKsonVarintTest, Reads)
{
    struct TCase
    {
        TStringBuf Bytes;
        uint64_t Value64;
        // The low 32 bits of Value64: the 32-bit read accepts longer varints and drops the higher
        // bits, so 1 << 32 reads as 0.
        uint32_t Value32;
        // May be less than the size of Bytes: in the last case 0x96 0x01 gives 22 + 128 = 150, and
        // the 0xFF after it must stay unread.
        size_t Consumed;
    };
    const TCase cases[] = {
        {KsonBytes("\x00"), 0, 0, 1},
        {KsonBytes("\x80\x01"), 128, 128, 2},
        {KsonBytes("\x80\x00"), 0, 0, 2},
        {KsonBytes("\xFF\xFF\xFF\xFF\xFF\xFF\xFF\xFF\xFF\x01"), ~0ull, ~0u, 10},
        {KsonBytes("\xFF\xFF\xFF\xFF\xFF\xFF\xFF\xFF\xFF\x7F"), ~0ull, ~0u, 10},
        {KsonBytes("\xFF\xFF\xFF\xFF\x0F"), 0xFFFFFFFFull, ~0u, 5},
        {KsonBytes("\x80\x80\x80\x80\x10"), 1ull << 32, 0, 5},
        // Trailing bytes keep the in-place path from being sure; the byte-by-byte one reads.
        {KsonBytes("\x96\x01\xFF"), 150, 150, 2},
    };
    for (const auto& testCase : cases) {
        SCOPED_TRACE(testCase.Consumed);
        const char* begin = testCase.Bytes.data();
        const char* end = begin + testCase.Bytes.size();
        // A memory limit of 0 means no limit.
        TTestLexer lexer64(TStringReader(begin, end), 0);
        EXPECT_EQ(lexer64.ReadVarint64(), testCase.Value64);
        EXPECT_EQ(static_cast<size_t>(lexer64.Current() - begin), testCase.Consumed);
        TTestLexer lexer32(TStringReader(begin, end), 0);
        EXPECT_EQ(lexer32.ReadVarint32(), testCase.Value32);
        EXPECT_EQ(static_cast<size_t>(lexer32.Current() - begin), testCase.Consumed);
    }
}

// Every length of varint read in place (ten bytes or more left, or the varint ending the
// block) against a plain byte-by-byte decoding, with the bits of each group set in turn.
TEST(TKsonVarintTest, EveryLengthAgreesWithPlainDecoding)
{
    std::vector<uint64_t> values = {0, 1, 0x7F, ~0ull};
    // Powers of two and their neighbours cross each change of length: 127 is the last one-byte
    // value and 128 the first of two bytes.
    for (int bit = 0; bit < 64; ++bit) {
        values.push_back(1ull << bit);
        values.push_back((1ull << bit) - 1);
        values.push_back(~0ull << bit);
        values.push_back(0x5555555555555555ull >> bit);
    }
    // Writes seven bits per byte, lowest group first, with the high bit set on every byte but the
    // last: 300 becomes 0xAC 0x02.
    auto encode = [](uint64_t value) {
        TString bytes;
        while (value >= 0x80) {
            bytes.push_back(static_cast<char>((value & 0x7F) | 0x80));
            value >>= 7;
        }
        bytes.push_back(static_cast<char>(value));
        return bytes;
    };
    // Ignores continuation bits and takes every byte it is given, so it must get the varint alone,
    // without a tail. Ten bytes is the most it can take, as the shift is then 63.
    auto decodePlainly = [](TStringBuf bytes) {
        uint64_t value = 0;
        for (size_t index = 0; index < bytes.size(); ++index) {
            value |= static_cast<uint64_t>(static_cast<uint8_t>(bytes[index]) & 0x7F) << (7 * index);
        }
        return value;
    };
    for (uint64_t value : values) {
        std::vector<TString> forms = {encode(value)};
        // The non-minimal form one byte longer: a zero group after a continuation bit.
        if (forms[0].size() < 10) {
            // This refers into `forms`, and the push_back below may reallocate the vector, so
            // everything needed from `minimal` is read before that call. As an example, 0x05
            // becomes 0x85 0x00.
            const auto& minimal = forms[0];
            auto longer = minimal.substr(0, minimal.size() - 1);
            longer.push_back(static_cast<char>(minimal.back() | 0x80));
            longer.push_back('\0');
            forms.push_back(longer);
        }
        for (const auto& bytes : forms) {
            // The tails put the varint at the end of the block, before bytes that all have the
            // continuation bit, and before bytes that have none, so reading past its last byte
            // would show.
            for (TStringBuf tail : {TStringBuf(), TStringBuf("\xFF\xFF\xFF\xFF\xFF\xFF\xFF\xFF\xFF\xFF"), TStringBuf("\x01\x02\x03\x04\x05\x06\x07\x08\x09\x0A")}) {
                auto input = bytes + tail;
                SCOPED_TRACE(::ToString(value) + " in " + ::ToString(input.size()) + " bytes");
                TTestLexer lexer(TStringReader(input.data(), input.data() + input.size()), 0);
                EXPECT_EQ(lexer.ReadVarint64(), decodePlainly(bytes));
                EXPECT_EQ(static_cast<size_t>(lexer.Current() - input.data()), bytes.size());
            }
        }
    }
}

TEST(TKsonVarintTest, Errors)
{
    struct TCase
    {
        TStringBuf Bytes;
        TStringBuf Message;
        // The error's offset attribute as text. It shows how much was consumed before the failure:
        // 1 for a lone 0x80, whose byte is taken before the input turns out to be over.
        TStringBuf Offset;
    };
    const TCase cases[] = {
        // Found in place: nothing consumed.
        {KsonBytes("\xFF\xFF\xFF\xFF\xFF\xFF\xFF\xFF\xFF\x80\x01"), "Error parsing varint value", "0"},
        {KsonBytes("\xFF\xFF\xFF\xFF\xFF\xFF\xFF\xFF\xFF\x80"), "Error parsing varint value", "0"},
        {KsonBytes("\x80"), "Premature end of stream", "1"},
        {KsonBytes(""), "Premature end of stream", "0"},
    };
    for (const auto& testCase : cases) {
        SCOPED_TRACE(testCase.Offset);
        // Both widths must fail alike, with the same message at the same position.
        for (bool wide : {false, true}) {
            const char* begin = testCase.Bytes.data();
            TTestLexer lexer(TStringReader(begin, begin + testCase.Bytes.size()), 0);
            try {
                if (wide) {
                    lexer.ReadVarint64();
                } else {
                    lexer.ReadVarint32();
                }
                ADD_FAILURE();
            } catch (const TErrorException& ex) {
                EXPECT_EQ(ex.Error().GetMessage(), testCase.Message);
                EXPECT_EQ(GetAttributeText(ex.Error(), "offset"), testCase.Offset);
                EXPECT_EQ(GetAttributeText(ex.Error(), "line"), "1");
            }
        }
    }
}

// The returned byte is only looked at, so Consumed counts the whitespace before it. NUL is no
// whitespace and stays unread, which makes a real NUL and the end of the input return the same
// value. The byte 0xA0 checks that only ASCII spaces are skipped.
TEST(TKsonLexerBaseTest, WhitespaceAndExpectedTokens)
{
    struct TCase
    {
        TStringBuf Text;
        char Expected;
        size_t Consumed;
    };
    const TCase cases[] = {
        {"   x", 'x', 3},
        {"\x0B\x0C\t\r\n y", 'y', 6},
        {KsonBytes(" \0"), '\0', 1},
        {"\xA0", '\xA0', 0},
        {"  ", '\0', 2},
        {"", '\0', 0},
    };
    for (const auto& testCase : cases) {
        const char* begin = testCase.Text.data();
        TTestLexer lexer(TStringReader(begin, begin + testCase.Text.size()), 0);
        EXPECT_EQ(lexer.SkipSpaceAndGetChar(), testCase.Expected);
        EXPECT_EQ(static_cast<size_t>(lexer.Current() - begin), testCase.Consumed);
    }

    TStringBuf closing = " ]";
    TTestLexer good(TStringReader(closing.data(), closing.data() + closing.size()), 0);
    good.SkipCharToken(']');
    EXPECT_EQ(good.Current(), closing.data() + 2);

    for (TStringBuf text : {TStringBuf(" ;"), TStringBuf(" ")}) {
        TTestLexer bad(TStringReader(text.data(), text.data() + text.size()), 0);
        try {
            bad.SkipCharToken(']');
            ADD_FAILURE();
        } catch (const TErrorException& ex) {
            // The size tells the two inputs apart: " ;" has a wrong byte to report, while " " runs
            // out and reports the end as NUL.
            EXPECT_EQ(
                ex.Error().GetMessage(),
                text.size() == 2 ? "Expected \"]\" but found \";\"" : "Expected \"]\" but found \"\\x00\"");
        }
        // The space is consumed but the unexpected byte is not, because SkipCharToken throws
        // before it advances.
        EXPECT_EQ(bad.Current(), text.data() + 1);
    }
}

TEST(TKsonLexerBaseTest, BufferLimit)
{
    TTestLexer lexer(TStringReader(), 100);
    // PushBack checks the limit only when the buffer is full. Reservations double from 1 to 64,
    // and the next is min(128, 100) = 100, so exactly 100 bytes fit and the next one has to ask
    // for more.
    for (int index = 0; index < 100; ++index) {
        lexer.PushBack('x');
    }
    try {
        lexer.PushBack('y');
        FAIL();
    } catch (const TErrorException& ex) {
        EXPECT_EQ(ex.Error().GetMessage(), "Memory limit exceeded while parsing KSON stream: allocated 101, limit 100");
        // The limit error is built without the lexer's position, unlike the errors for unexpected
        // bytes.
        EXPECT_FALSE(ex.Error().Attributes().Contains("offset"));
    }
    try {
        char bytes[200] = {};
        // The refused 'y' was never stored, so the buffer still holds 100 bytes and the message
        // reports 100 + 200 = 300.
        lexer.Insert(bytes, bytes + 200);
        FAIL();
    } catch (const TErrorException& ex) {
        EXPECT_EQ(ex.Error().GetMessage(), "Memory limit exceeded while parsing KSON stream: allocated 300, limit 100");
    }
}

////////////////////////////////////////////////////////////////////////////////

} // namespace
} // namespace NZR::NKson::NDetail
