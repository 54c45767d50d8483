/*
 * Checks TUtf8Transcoder in both directions: results byte for byte, round trips, rejected input,
 * and which inputs come back as the very view passed in, tested by comparing data() pointers.
 * Converted results lie in the transcoder's buffer, so tests that reuse one transcoder copy such a
 * result into a string before the next call; the last test holds on to a view to show the reuse.
 */
#include <zr/zr/core/misc/utf8_transcoder.h>

#include <zr/zr/core/misc/error.h>

#include <gtest/gtest.h>

#include <string>

namespace NZR {
namespace {

TEST(TUtf8TranscoderTest, EncodeDecodeTable)
{
    struct TCase
    {
        std::string Bytes;
        std::string Utf8;
    };
    // The pairs include the edges of the two lead bytes: 0x80 to 0xBF give 0xC2, and 0xC0 to 0xFF
    // give 0xC3. For 0xE9 the top two bits make 0xC0 | 3 = 0xC3 and the low six make 0x80 | 0x29 =
    // 0xA9. The last pair needs explicit lengths because of its zero byte.
    const TCase cases[] = {
        {"", ""},
        {"\xE9", "\xC3\xA9"},
        {"\x80", "\xC2\x80"},
        {"\xBF", "\xC2\xBF"},
        {"\xC0", "\xC3\x80"},
        {"\xFF", "\xC3\xBF"},
        {"caf\xE9!", "caf\xC3\xA9!"},
        {std::string("a\0\xA0z", 4), std::string("a\0\xC2\xA0z", 5)},
    };
    TUtf8Transcoder transcoder;
    for (const auto& testCase : cases) {
        EXPECT_EQ(std::string(transcoder.Encode(testCase.Bytes)), testCase.Utf8) << testCase.Utf8;
        EXPECT_EQ(std::string(transcoder.Decode(testCase.Utf8)), testCase.Bytes) << testCase.Utf8;
    }
}

TEST(TUtf8TranscoderTest, AllBytesRoundTrip)
{
    std::string bytes;
    for (int c = 0; c < 256; ++c) {
        bytes.push_back(static_cast<char>(c));
    }
    TUtf8Transcoder transcoder;
    std::string utf8(transcoder.Encode(bytes));
    // 128 ASCII bytes keep one byte each and the other 128 take two, 384 in all.
    EXPECT_EQ(utf8.size(), 128u + 2 * 128u);
    EXPECT_EQ(std::string(transcoder.Decode(utf8)), bytes);
}

// The byte above 0x7F is found wherever it stands, in strings of every length around the
// sizes of the word-wise tests; plain strings come back as the same view.
TEST(TUtf8TranscoderTest, EveryPositionInEveryLength)
{
    TUtf8Transcoder transcoder;
    // Lengths up to 40 cover two blocks of sixteen bytes with a word of eight behind them, and the
    // shorter tails.
    for (size_t length = 0; length <= 40; ++length) {
        std::string plain(length, 'a');
        for (size_t index = 0; index < length; ++index) {
            plain[index] = static_cast<char>('a' + index % 26);
        }
        EXPECT_EQ(transcoder.Encode(plain).data(), plain.data()) << length;
        EXPECT_EQ(transcoder.Decode(plain).data(), plain.data()) << length;
        for (size_t position = 0; position < length; ++position) {
            std::string bytes = plain;
            bytes[position] = '\xE9';
            std::string utf8 = plain.substr(0, position) + "\xC3\xA9" + plain.substr(position + 1);
            EXPECT_EQ(std::string(transcoder.Encode(bytes)), utf8) << length << " " << position;
            EXPECT_EQ(std::string(transcoder.Decode(utf8)), bytes) << length << " " << position;
        }
    }
}

TEST(TUtf8TranscoderTest, UnchangedInputIsTheSameView)
{
    TUtf8Transcoder enabled(true);
    TStringBuf ascii = "plain ascii \t\n";
    EXPECT_EQ(enabled.Encode(ascii).data(), ascii.data());
    EXPECT_EQ(enabled.Decode(ascii).data(), ascii.data());

    // Disabled: everything passes through, also invalid UTF-8.
    TUtf8Transcoder disabled(false);
    // An enabled transcoder would throw in Decode for each of these inputs.
    for (TStringBuf input : {TStringBuf("\xE9\xFF"), TStringBuf("\xE2\x82\xAC"), TStringBuf("\xC2")}) {
        auto encoded = disabled.Encode(input);
        EXPECT_EQ(encoded.data(), input.data());
        EXPECT_EQ(encoded.size(), input.size());
        auto decoded = disabled.Decode(input);
        EXPECT_EQ(decoded.data(), input.data());
        EXPECT_EQ(decoded.size(), input.size());
    }
}

TEST(TUtf8TranscoderTest, DecodeIsLenientAboutContinuationAndOverlongForms)
{
    // The result is the lead byte's low two bits above the second byte's low six: 0xC2 gives 0x80
    // and 0x41 gives 0x01, together 0x81.
    const std::pair<std::string, std::string> cases[] = {
        // Only the low six bits of the second byte are used.
        {"\xC2\x41", "\x81"},
        // Overlong lead bytes are accepted.
        {std::string("\xC0\x80", 2), std::string("\0", 1)},
        {"\xC1\xBF", "\x7F"},
    };
    TUtf8Transcoder transcoder;
    for (const auto& [input, expected] : cases) {
        EXPECT_EQ(std::string(transcoder.Decode(input)), expected);
    }
}

TEST(TUtf8TranscoderTest, DecodeRejectsCodePointsAbove255)
{
    TUtf8Transcoder transcoder;
    // In turn: a lead byte with nothing behind it, a three-byte sequence, a continuation byte in
    // lead position, and U+0100, the first code point above the range.
    for (TStringBuf input : {TStringBuf("ab\xC2"), TStringBuf("\xE2\x82\xAC"), TStringBuf("\x80"), TStringBuf("x\xC4\x80")}) {
        try {
            transcoder.Decode(input);
            ADD_FAILURE() << "no exception for " << std::string(input);
        } catch (const TErrorException& ex) {
            EXPECT_EQ(ex.Error().GetCode(), EErrorCode::Generic);
            const auto& message = ex.Error().GetMessage();
            EXPECT_TRUE(message.StartsWith("Unicode symbols with codes greater than 255 are not supported. Please refer to "))
                << message;
            EXPECT_TRUE(message.EndsWith(" and consider using encode_utf8=false in format options")) << message;
        }
    }
}

TEST(TUtf8TranscoderTest, NextTransformingCallOverwritesResult)
{
    TUtf8Transcoder transcoder;
    auto first = transcoder.Encode("\xE9");
    EXPECT_EQ(std::string(first), "\xC3\xA9");
    auto second = transcoder.Decode("\xC3\xBF");
    EXPECT_EQ(std::string(second), "\xFF");
    // Decode clears the buffer but needs one byte where Encode had stored two, so the vector does
    // not reallocate and both views share an address.
    EXPECT_EQ(first.data(), second.data());
    EXPECT_EQ(first[0], '\xFF');
}

} // namespace
} // namespace NZR
